// The handler end to end in-process: binding, the failure lines on standard
// output byte for byte, and answers for fetched documents.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <future>

#include "converter/converter.h"
#include "service/fetch/transport.h"
#include "service/quorvane.h"
#include "tests/support/fetch_harness.h"
#include "tests/support/slowdown.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;

std::string convert(const std::string& xml) {
    converter::MemoryStream in(xml);
    return converter::Convert(in);
}

class HandlerTest : public testing::Test {
protected:
    void SetUp() override {
        service::fetch::TransportOptions o;
        o.proxy = service::fetch::ProxyEnv{};
        o.deadlines.responseHead = std::chrono::milliseconds(1000) * kSlowdown;
        o.deadlines.bodyIdle = std::chrono::milliseconds(1000) * kSlowdown;
        o.deadlines.sweep = std::chrono::milliseconds(100);
        transport = std::make_unique<service::fetch::Transport>(loop.Io(), o);
        service::SetTransportForTesting(transport.get());
    }
    void TearDown() override {
        loop.Stop();
        service::SetTransportForTesting(nullptr);
        transport.reset();
    }
    std::string port() const { return std::to_string(server.Port()); }

    TargetServer server;
    Loop loop;
    std::unique_ptr<service::fetch::Transport> transport;
};

struct LineCase {
    const char* name;
    std::string query;  // "{port}" stands for the target server's port
    int status;
    std::string line;
};

const LineCase kLineCases[] = {
    {"NoTarget", "", 200, "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"},
    {"OtherKeyOnly", "Target=http://x/", 200,
     "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"},
    {"BadEscapeBesideTarget", "target=http://127.0.0.1:{port}/doc&x=%zz", 400,
     "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"},
    {"SemicolonInPair", "target=http://127.0.0.1:{port}/doc;x=1", 400,
     "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"},
    {"NoScheme", "target=example.com/path", 200,
     "Error sending HTTP request: Get \"example.com/path\": unsupported protocol scheme \"\"\n"},
    {"HostColonPort", "target=localhost:80", 200,
     "Error sending HTTP request: Get \"localhost:80\": unsupported protocol scheme \"localhost\"\n"},
    {"AddressColonPort", "target=127.0.0.1:80", 200,
     "Error creating HTTP request: parse \"127.0.0.1:80\": first path segment in URL cannot contain colon\n"},
    {"Ftp", "target=ftp://example.com/x", 200,
     "Error sending HTTP request: Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\"\n"},
    {"EmptyHost", "target=http:///path", 200,
     "Error sending HTTP request: Get \"http:///path\": http: no Host in request URL\n"},
    {"LeadingColon", "target=:foo", 200,
     "Error creating HTTP request: parse \":foo\": missing protocol scheme\n"},
    {"TenRedirects", "target=http://127.0.0.1:{port}/r/302/10", 200,
     "Error sending HTTP request: Get \"/r/302/0\": stopped after 10 redirects\n"},
    {"BadLocation", "target=http://127.0.0.1:{port}/badloc", 200,
     "Error sending HTTP request: Get \"http://127.0.0.1:{port}/badloc\": failed to parse Location header "
     "\"/%zz\": parse \"/%zz\": invalid URL escape \"%zz\"\n"},
    {"NoHead", "target=http://127.0.0.1:{port}/nohead", 200,
     "Error sending HTTP request: Get \"http://127.0.0.1:{port}/nohead\": timeout awaiting response head\n"},
};

std::string withPort(std::string s, const std::string& port) {
    for (auto at = s.find("{port}"); at != std::string::npos; at = s.find("{port}"))
        s.replace(at, 6, port);
    return s;
}

class FailureLineTest : public HandlerTest, public testing::WithParamInterface<LineCase> {};

TEST_P(FailureLineTest, PrintsOneLineAndAnswersNothing) {
    const auto& c = GetParam();
    const auto h = RunHandler(loop, withPort(c.query, port()));
    EXPECT_EQ(h.stdoutText, withPort(c.line, port()));
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.answer, "");
}
INSTANTIATE_TEST_SUITE_P(Edges, FailureLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(HandlerTest, PasswordIsRedactedInTheLine) {
    const std::string free = std::to_string(FreePort());
    const auto h = RunHandler(loop, "target=http://u:secret@127.0.0.1:" + free + "/");
    const std::string prefix = "Error sending HTTP request: Get \"http://u:***@127.0.0.1:" + free + "/\": ";
    EXPECT_TRUE(h.stdoutText.starts_with(prefix)) << h.stdoutText;
    EXPECT_TRUE(h.stdoutText.ends_with("\n"));
    EXPECT_EQ(h.stdoutText.find('\n'), h.stdoutText.size() - 1);
    EXPECT_EQ(h.answer, "");
}

struct DocCase {
    const char* name;
    std::string path;
    std::string document;  // what the target sends, before any gzip
};

class DocumentTest : public HandlerTest, public testing::WithParamInterface<DocCase> {};

TEST_P(DocumentTest, AnswersTheConvertedBody) {
    const auto& c = GetParam();
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + c.path);
    EXPECT_EQ(h.stdoutText, "");
    EXPECT_EQ(h.status, 200);
    const std::string doc = c.document == "{doc}" ? ReadFile(TestDataPath("fetch/doc.xml")) : c.document;
    EXPECT_EQ(h.answer, convert(doc));
}

const DocCase kDocCases[] = {
    {"Static", "/doc", "{doc}"},
    {"Gzip", "/gzip", "{doc}"},
    {"NotFoundPage", "/status/404", "<page><status>404</status></page>"},
    {"ServerErrorPage", "/status/500", "<page><status>500</status></page>"},
    {"RedirectWithoutLocation", "/to", ""},
};
INSTANTIATE_TEST_SUITE_P(Targets, DocumentTest, testing::ValuesIn(kDocCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(HandlerTest, FirstTargetWins) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/status/404&target=http://127.0.0.1:" +
                                        port() + "/status/500");
    EXPECT_EQ(h.answer, convert("<page><status>404</status></page>"));
}

TEST_F(HandlerTest, UnescapedTargetLosesItsQueryAfterTheAmpersand) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/echo?a=1&b=2");
    EXPECT_NE(h.answer.find("/echo?a=1"), std::string::npos) << h.answer;
    EXPECT_EQ(h.answer.find("b=2"), std::string::npos) << h.answer;
}

TEST_F(HandlerTest, PlusInTargetBecomesASpace) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/echo/a+b");
    EXPECT_NE(h.answer.find("/echo/a%20b"), std::string::npos) << h.answer;
}

TEST_F(HandlerTest, PlusInTargetQueryIsSentEscaped) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/echo?q=a+b");
    EXPECT_EQ(h.stdoutText, "");
    EXPECT_NE(h.answer.find("/echo?q=a%20b"), std::string::npos) << h.answer;
}

TEST_F(HandlerTest, FirstAuthorizationValueIsCarried) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/echo",
                              {{"authorization", "Bearer one"}, {"Authorization", "Bearer two"}});
    EXPECT_NE(h.answer.find("Bearer one"), std::string::npos) << h.answer;
    EXPECT_EQ(h.answer.find("Bearer two"), std::string::npos) << h.answer;
}

TEST_F(HandlerTest, EmptyAuthorizationFallsBackToUserInfo) {
    const auto h = RunHandler(loop, "target=http://u:p@127.0.0.1:" + port() + "/echo", {{"Authorization", ""}});
    EXPECT_NE(h.answer.find("Basic dTpw"), std::string::npos) << h.answer;
}

TEST_F(HandlerTest, ResetBodyAnswersWhatWasConverted) {
    const auto h = RunHandler(loop, "target=http://127.0.0.1:" + port() + "/reset?kb=8");
    EXPECT_EQ(h.stdoutText, "");
    EXPECT_EQ(h.status, 200);
}

// Requests on several threads at once share the transport and the
// converter's pools (arenas, the encoder's spare scratch); each still answers
// its own document.
TEST_F(HandlerTest, ConcurrentRequestsGetTheirOwnAnswers) {
    const std::string big = "target=http://127.0.0.1:" + port() + "/big?kb=512";
    const std::string bigAnswer = RunHandler(loop, big).answer;
    ASSERT_GT(bigAnswer.size(), 500u * 1024);  // the text of the items
    constexpr int kRequests = 32;
    std::vector<std::string> answers(kRequests);
    std::atomic<int> left{kRequests};
    std::promise<void> done;
    for (int i = 0; i < kRequests; ++i) {
        const std::string query =
            i % 2 ? big : "target=http://127.0.0.1:" + port() + "/echo?n=" + std::to_string(i);
        boost::asio::spawn(
            boost::asio::make_strand(loop.Io()), std::allocator_arg,
            boost::context::fixedsize_stack(256 * 1024),
            [&, i, query](boost::asio::yield_context y) {
                FakeContext c(y, query);
                service::quorvane(c);
                answers[i] = c.answer;
                if (left.fetch_sub(1) == 1) done.set_value();
            },
            boost::asio::detached);
    }
    done.get_future().wait();
    for (int i = 0; i < kRequests; ++i) {
        if (i % 2) {
            EXPECT_EQ(answers[i], bigAnswer) << "request " << i;
        } else {
            EXPECT_NE(answers[i].find("\"/echo?n=" + std::to_string(i) + "\""), std::string::npos)
                << answers[i];
        }
    }
}

}  // namespace
