// Routing and the two layers in-process: which requests reach the handler,
// the access-log entries they leave, and the recovery from a fault.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "service/web/output.h"
#include "tests/service/web_test_handlers.h"
#include "tests/support/http_client.h"
#include "tests/support/slowdown.h"
#include "tests/support/web_fixture.h"

namespace {

using testing_support::MaskDate;
using testing_support::RawConnection;
using testing_support::RoundTrip;
using testing_support::WebServer;

// One table row: the raw request bytes, the status expected at the start of the answer, and the
// text expected after the client address in the access-log entry; an empty logged field means the
// test expects no output at all.
struct Route {
    const char* name;
    std::string request;
    int status;
    std::string logged;  // "" when nothing is logged
};

// Host "a" and Connection: close make the server answer one request and close, which is what
// RoundTrip reads to. Each extra header must end in CRLF because the blank line follows it.
// Example: req("GET", "/") gives "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".
std::string req(const std::string& method, const std::string& target,
                const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + extra + "\r\n";
}

// Only GET on /quorvane reaches the handler (200); other methods, case or slashes get 404. In the
// entry the method is padded so the quoted path starts in the same column ("GET" plus six spaces,
// "OPTIONS" plus two). The path is logged decoded (%76 becomes v), an absolute-form target is cut
// to path and query, quote and line feed are escaped, bytes that are not valid UTF-8 show as \x
// escapes, and a password in the query shows as ***.
const Route kRoutes[] = {
    {"Route", req("GET", "/quorvane?target=x"), 200, "GET      \"/quorvane?target=x\""},
    {"NoQuery", req("GET", "/quorvane"), 200, "GET      \"/quorvane\""},
    {"Decoded", req("GET", "/quor%76ane"), 200, "GET      \"/quorvane\""},
    {"Head", req("HEAD", "/quorvane"), 404, "HEAD     \"/quorvane\""},
    {"Post", req("POST", "/quorvane"), 404, "POST     \"/quorvane\""},
    {"Put", req("PUT", "/quorvane"), 404, "PUT      \"/quorvane\""},
    {"Options", req("OPTIONS", "/quorvane"), 404, "OPTIONS  \"/quorvane\""},
    {"UpperCase", req("GET", "/QUORVANE"), 404, "GET      \"/QUORVANE\""},
    {"LowerMethod", req("get", "/quorvane"), 404, "get      \"/quorvane\""},
    {"DoubleSlash", req("GET", "//quorvane"), 404, "GET      \"//quorvane\""},
    {"TwoTrailing", req("GET", "/quorvane//"), 404, "GET      \"/quorvane//\""},
    {"Root", req("GET", "/"), 404, "GET      \"/\""},
    {"PostSlash", req("POST", "/quorvane/"), 404, "POST     \"/quorvane/\""},
    {"HeadSlash", req("HEAD", "/quorvane/"), 404, "HEAD     \"/quorvane/\""},
    {"Redirect", req("GET", "/quorvane/"), 301, ""},
    {"AbsoluteForm", req("GET", "http://example.com/quorvane?a"), 200, "GET      \"/quorvane?a\""},
    {"EncodedQuoteAndLineFeed", req("GET", "/a%22b%0Ac"), 404, "GET      \"/a\\\"b\\nc\""},
    {"OddBytes", req("GET", "/%C3%A9%FF%7F"), 404, "GET      \"/\u00e9\\xff\\x7f\""},
    {"Password", req("GET", "/quorvane?target=http://u:pw@h/"), 200,
     "GET      \"/quorvane?target=http://u:***@h/\""},
};

// Makes gtest print a failing parameter as its case name instead of a byte dump of the struct.
void PrintTo(const Route& c, std::ostream* os) { *os << c.name; }

class Routing : public testing::TestWithParam<Route> {};

// Each case starts its own server, so the log holds only this request's entry.
TEST_P(Routing, StatusAndEntry) {
    const Route& r = GetParam();
    WebServer server(web_test::routes);
    const std::string answer = RoundTrip(server.Port(), r.request);
    // The first 13 bytes, e.g. "HTTP/1.1 200 ", include the space after the code, so the check
    // covers exactly three digits.
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 " + std::to_string(r.status) + " ") << answer;
    // Out() is read without waiting because no entry is expected at all.
    if (r.logged.empty()) {
        EXPECT_EQ(server.Out(), "");
        return;
    }
    const std::string log = server.WaitOut(1);
    EXPECT_TRUE(testing_support::Like(log, "[QUORVANE] ####/##/## - ##:##:## | " +
                                               std::to_string(r.status) +
                                               " | * |       127.0.0.1 | " + r.logged + "\n"))
        << log;
}

// Each instance is named after its case, so one case can be selected by name in a test filter.
INSTANTIATE_TEST_SUITE_P(Router, Routing, testing::ValuesIn(kRoutes),
                         [](const auto& i) { return std::string(i.param.name); });

// The body "404 page not found" is 18 bytes, matching Content-Length; MaskDate replaces the Date
// value with <date> so the whole answer compares byte for byte.
TEST(Router, NotFoundBody) {
    WebServer server(web_test::routes);
    EXPECT_EQ(MaskDate(RoundTrip(server.Port(), req("POST", "/quorvane"))),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
              "<date>\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\n404 page not found");
}

// One redirect case: the target requested, the X-Forwarded-Prefix value (empty to send none), the
// expected Location header, and the href in the HTML body, which differs from Location only in
// that & is written as &amp;.
struct RedirectCase {
    const char* name;
    std::string target;
    std::string prefix;
    std::string location;
    std::string href;
};
// The trailing slash is dropped and the query kept. A forwarded prefix is put in front, with its
// space removed ("/a b" gives "/ab"). A prefix of "/" adds nothing, and an encoded slash counts as
// a trailing slash.
const RedirectCase kRedirects[] = {
    {"Plain", "/quorvane/", "", "/quorvane", "/quorvane"},
    {"Query", "/quorvane/?target=a&b=c", "", "/quorvane?target=a&b=c",
     "/quorvane?target=a&amp;b=c"},
    {"Prefix", "/quorvane/", "/api", "/api/quorvane", "/api/quorvane"},
    {"PrefixSpace", "/quorvane/", "/a b", "/ab/quorvane", "/ab/quorvane"},
    {"PrefixRoot", "/quorvane/", "/", "/quorvane", "/quorvane"},
    {"PrefixRelative", "/quorvane/", "api", "api/api/quorvane", "api/api/quorvane"},
    {"EncodedSlash", "/quorvane%2F", "", "/quorvane", "/quorvane"},
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class Redirects : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, LocationAndBody) {
    const auto& r = GetParam();
    WebServer server(web_test::routes);
    // The header is left out when the prefix is empty, so the Plain and Query cases also cover a
    // request without it.
    const std::string extra = r.prefix.empty() ? "" : "X-Forwarded-Prefix: " + r.prefix + "\r\n";
    // Content-Length in the expectation is computed from this body. Example: href "/quorvane"
    // gives 9 + 9 + 24 + 2 = 44 bytes.
    const std::string body = "<a href=\"" + r.href + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(
        MaskDate(RoundTrip(server.Port(), req("GET", r.target, extra))),
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
            r.location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
    // Redirects leave no access-log entry, in line with the Redirect row of kRoutes.
    EXPECT_EQ(server.Out(), "");
}

INSTANTIATE_TEST_SUITE_P(Router, Redirects, testing::ValuesIn(kRedirects),
                         [](const auto& i) { return std::string(i.param.name); });

// rfind with position 0 can only match at the start, so this asserts that the handler's own line
// is the first thing in the log and that the entry begins right after it.
TEST(AccessLog, HandlerLineComesBeforeTheEntry) {
    WebServer server(web_test::routes);
    RoundTrip(server.Port(), req("GET", "/quorvane?line"));
    const std::string log = server.WaitOut(2);
    EXPECT_EQ(
        log.rfind(
            "Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n[QUORVANE] ",
            0),
        0u)
        << log;
}

// One case: the trusted-proxy list as text, the forwarding headers sent, and the client address
// the entry must show.
struct ForwardCase {
    const char* name;
    const char* trusted;
    std::string headers;
    const char* client;
};
const ForwardCase kForwards[] = {
    {"Untrusted", "", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "127.0.0.1"},
    {"PeerAndHopTrusted", "127.0.0.1, 10.0.0.2", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n",
     "10.0.0.1"},
    {"PeerTrusted", "127.0.0.0/8", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.2"},
    {"UnusableThenRealIp", "127.0.0.1", "X-Forwarded-For: 10.0.0.1, x\r\nX-Real-IP: 10.0.0.9\r\n",
     "10.0.0.9"},
    {"UnusableThenPeer", "127.0.0.1", "X-Forwarded-For: 10.0.0.1, x\r\n", "127.0.0.1"},
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class Forwarded : public testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, ClientAddress) {
    testing_support::WebOptions options;
    std::string error;
    // The result is dereferenced and error is never examined, so every trusted string in the table
    // has to parse.
    options.log.trusted = *service::web::TrustedProxies::Parse(GetParam().trusted, error);
    WebServer server(web_test::routes, options);
    RoundTrip(server.Port(), req("GET", "/quorvane", GetParam().headers));
    const std::string log = server.WaitOut(1);
    char field[32];
    // %15s right-aligns the address the way the entry does. The surrounding "| " and " |" make the
    // match cover the whole field, not part of a longer address. 15 columns plus four separator
    // characters and the terminator fit in 32 bytes.
    std::snprintf(field, sizeof field, "| %15s |", GetParam().client);
    EXPECT_NE(log.find(field), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(AccessLog, Forwarded, testing::ValuesIn(kForwards),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AccessLog, ColoursWhenAsked) {
    testing_support::WebOptions options;
    options.log.colours = true;
    WebServer server(web_test::routes, options);
    RoundTrip(server.Port(), req("GET", "/quorvane"));
    const std::string log = server.WaitOut(1);
    // With colours on, the status sits inside its escape sequence with a space on each side, and
    // the method is padded inside its own sequence before the quoted path.
    EXPECT_NE(log.find("|\x1b[97;42m 200 \x1b[0m|"), std::string::npos) << log;
    EXPECT_NE(log.find("|\x1b[97;44m GET     \x1b[0m \"/quorvane\""), std::string::npos) << log;
}

// Closing with a zero linger timeout resets the connection while the handler is still streaming.
// The expected log is the 200 entry followed by an error line for the failed write. Either errno
// text is accepted because which one the write reports depends on when it runs relative to the
// reset.
TEST(AccessLog, FailedBodyWriteIsAnErrorLine) {
    WebServer server(web_test::routes);
    {
        // The block scope makes the connection close right after the linger option is set.
        RawConnection c(server.Port());
        c.Send(req("GET", "/quorvane?slow-stream"));
        linger l{1, 0};  // reset on close: the server's writes fail at once
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    const std::string log = server.WaitOut(2);
    const std::string head =
        "[QUORVANE] * | 200 | * | GET      \"/quorvane?slow-stream\"\n"
        "Error ?01: write tcp 127.0.0.1:*->127.0.0.1:*: write: ";
    EXPECT_TRUE(testing_support::Like(log, head + "broken pipe\n") ||
                testing_support::Like(log, head + "connection reset by peer\n"))
        << log;
}

// How long the answer behind a process's first fault report may take: the
// report reads the test binary's debug information first.
constexpr auto kFirstReport = std::chrono::seconds(5) * testing_support::kSlowdown;

// The first request has no Connection: close, so the second request on the same connection shows
// that the server keeps serving after the handler throws. The 500 answer has no Content-Type and
// an empty body.
TEST(Recovery, ReportThen500ThenNextRequest) {
    testing_support::WebOptions options;
    WebServer server(web_test::routes, options);
    // Both streams into one descriptor, to see their order.
    service::web::Output().err = service::web::Output().out;
    RawConnection c(server.Port());
    c.Send("GET /quorvane?throw HTTP/1.1\r\nHost: a\r\n\r\n");
    // kFirstReport gives the first fault report time to read the debug information before the
    // answer comes.
    EXPECT_EQ(MaskDate(c.ReadAnswer(false, kFirstReport)),
              "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    c.Send("GET /quorvane?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nx"), std::string::npos);
    const std::string out = server.WaitOut(8);
    const std::string head =
        "\n\n\x1b[31m####/##/## ##:##:## [Recovery] ####/##/## - ##:##:## panic recovered:\nboom\n";
    // stackStart is the length of the header with a sample date filled in; each # in head stands
    // for one character, so both have the same length.
    const std::size_t stackStart = std::string(
                                       "\n\n\x1b[31m2006/01/02 15:04:05 [Recovery] 2006/01/02 - "
                                       "15:04:05 panic recovered:\nboom\n")
                                       .size();
    ASSERT_TRUE(testing_support::Like(out.substr(0, stackStart), head)) << out;
    // The stack ends at the first colour reset followed by a newline.
    const std::size_t stackEnd = out.find("\x1b[0m\n");
    ASSERT_NE(stackEnd, std::string::npos) << out;
    std::string_view stack = std::string_view(out).substr(stackStart, stackEnd - stackStart);
    ASSERT_FALSE(stack.empty());
    // Every stack line must end in a newline and look either like a frame "*:* (0x*)" or like a
    // tab-indented "*: *" source line beneath it.
    while (!stack.empty()) {
        const std::size_t nl = stack.find('\n');
        ASSERT_NE(nl, std::string_view::npos);
        const std::string_view frameLine = stack.substr(0, nl + 1);
        EXPECT_TRUE(testing_support::Like(frameLine, "*:* (0x*)\n") ||
                    testing_support::Like(frameLine, "\t*: *\n"))
            << frameLine;
        stack.remove_prefix(nl + 1);
    }
    // After the reset, the 500 entry for the faulting request comes before the 200 entry for the
    // next one, because both streams share one descriptor.
    EXPECT_TRUE(
        testing_support::Like(out.substr(stackEnd),
                              "\x1b[0m\n[QUORVANE] * | 500 | * | GET      \"/quorvane?throw\"\n"
                              "[QUORVANE] * | 200 | * | GET      \"/quorvane?n=1\"\n"))
        << out;
    // The first frame is the throw in the test handler, with its source line.
    EXPECT_NE(out.find("web_test_handlers.h:"), std::string::npos) << out;
    EXPECT_NE(out.find("throw std::runtime_error(\"boom\");"), std::string::npos) << out;
}

// The handler sends 201 with the body "early" and then throws "late". The client still gets the
// 201 answer unchanged, the report is written, and the entry records 201 rather than 500.
TEST(Recovery, StatusAlreadyHandedOverStays) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send("GET /quorvane?throw-after-write HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(MaskDate(c.ReadAnswer(false, kFirstReport)),
              "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\nContent-Length: 5\r\n\r\nearly");
    const std::string report = server.Err();
    EXPECT_NE(report.find("panic recovered:\nlate\n"), std::string::npos) << report;
    // Setting SHOW_REPORT in the environment copies the captured report to the test's stderr for
    // reading by hand.
    if (std::getenv("SHOW_REPORT")) std::fputs(report.c_str(), stderr);
    EXPECT_NE(server.WaitOut(1).find("| 201 |"), std::string::npos);
}

}  // namespace
