// The server's own answers and the framing of routed answers, over raw
// loopback sockets against an in-process server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "tests/service/web_test_handlers.h"
#include "tests/support/http_client.h"
#include "tests/support/web_fixture.h"

namespace {

using testing_support::MaskDate;
using testing_support::RawConnection;
using testing_support::RoundTrip;
using testing_support::WebServer;

// The header block of the server's own error answers, ended by the blank line. These answers carry
// no Date or Content-Length and end when the server closes.
const std::string kBlock =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status line's text after the version is repeated as the body. Example: 400, "Bad Request",
// "missing required Host header" gives the status line "HTTP/1.1 400 Bad Request: missing required
// Host header" and that same text as the body.
std::string explained(int code, const std::string& reason, const std::string& why) {
    const std::string line = std::to_string(code) + " " + reason + ": " + why;
    return "HTTP/1.1 " + line + kBlock + line;
}
// Used for parse failures that have no explanation after the reason.
const std::string kPlain400 = "HTTP/1.1 400 Bad Request" + kBlock + "400 Bad Request";

// One malformed or special request and the exact bytes expected back after MaskDate.
struct OwnAnswer {
    const char* name;
    std::string request;
    std::string answer;
};

// Most rows are parse failures answered before routing. Others are an unsupported transfer coding
// (501), an Expect value other than 100-continue (417), and OPTIONS *, which the server itself
// answers with an empty 200.
const OwnAnswer kOwnAnswers[] = {
    {"SingleWord", "GET\r\n\r\n", kPlain400},
    {"MissingHost", "GET /quorvane HTTP/1.1\r\n\r\n",
     explained(400, "Bad Request", "missing required Host header")},
    {"Version2", "GET /quorvane HTTP/2.0\r\nHost: a\r\n\r\n",
     explained(505, "HTTP Version Not Supported", "unsupported protocol version")},
    {"Version3", "GET / HTTP/3.1\r\nHost: a\r\n\r\n",
     explained(505, "HTTP Version Not Supported", "unsupported protocol version")},
    {"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     explained(400, "Bad Request", "malformed Host header")},
    {"HeaderName", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
     explained(400, "Bad Request", "invalid header name")},
    {"HeaderValue", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
     explained(400, "Bad Request", "invalid header value")},
    {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kPlain400},
    {"BadLength", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", kPlain400},
    {"SignedLength", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", kPlain400},
    {"TwoLengths", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     kPlain400},
    {"ObsFold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", kPlain400},
    {"NoColon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kPlain400},
    {"BadEscape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
    {"BadVersion", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", kPlain400},
    {"BadProtocol", "GET / FTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
    {"BadMethod", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
    {"RelativeTarget", "GET quorvane HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
    {"Gzip", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 501 Not Implemented" + kBlock + "Unsupported transfer encoding"},
    {"Expect", "GET /quorvane HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
     "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
     "0\r\n\r\n"},
    {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n"},
};

void PrintTo(const OwnAnswer& c, std::ostream* os) { *os << c.name; }

class OwnAnswers : public testing::TestWithParam<OwnAnswer> {};

TEST_P(OwnAnswers, ExactBytesThenClose) {
    WebServer server(web_test::routes);
    EXPECT_EQ(MaskDate(RoundTrip(server.Port(), GetParam().request)), GetParam().answer);
    // None of these answers reaches the access log, so the output stays empty.
    EXPECT_EQ(server.Out(), "") << "not logged";
}

INSTANTIATE_TEST_SUITE_P(Server, OwnAnswers, testing::ValuesIn(kOwnAnswers),
                         [](const auto& i) { return std::string(i.param.name); });

// The padding alone, (1 << 20) + 4096 = 1,052,672 bytes, is larger than the head the next test
// shows being accepted, so the server answers 431 and closes.
TEST(Server, HeadTooLarge) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    std::string req =
        "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n";
    c.Send(req);
    EXPECT_EQ(c.ReadAll(), "HTTP/1.1 431 Request Header Fields Too Large" + kBlock +
                               "431 Request Header Fields Too Large");
}

TEST(Server, HeadAtTheLimitIsRead) {
    WebServer server(web_test::routes);
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    // The head's prefix is 28 bytes and the final "\r\n\r\n" is 4, so the fill is 1,052,672 − 28 −
    // 4 = 1,052,640 and the whole head is exactly 1,052,672 bytes. It is read and routed, and "/"
    // gets a 404.
    const std::size_t fill = (1u << 20) + 4096 - start.size() - 4;
    RawConnection c(server.Port());
    c.Send(start + std::string(fill, 'a') + "\r\n\r\n");
    const std::string answer = c.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer.substr(0, 60);
}

TEST(Server, NothingForAnUnfinishedHead) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    // The head lacks its ending blank line; after the write side is shut, the server sends nothing
    // and closes.
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
    c.CloseWrite();
    EXPECT_EQ(c.ReadAll(), "");
}

// The HTTP/2 connection preface is parsed as an HTTP/1.1 request with method PRI and target *. It
// is routed to a 404 and logged with "*" as its path.
TEST(Server, Http2PrefaceIsRoutedAndClosed) {
    WebServer server(web_test::routes);
    EXPECT_EQ(MaskDate(RoundTrip(server.Port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
              "<date>\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\n404 page not found");
    EXPECT_NE(server.WaitOut(1).find("| PRI      \"*\"\n"), std::string::npos) << server.Out();
}

// A 10-byte body is discarded and the connection kept. After the 5000-byte body the server answers
// with Connection: close and then closes.
TEST(Server, OptionsStarDiscardsASmallBodyAndClosesAfterALargeOne) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(c.Closed());
}

// Unlike req, this adds no Connection header, so connections stay open by default on HTTP/1.1; the
// version can be changed to test HTTP/1.0.
std::string get(const std::string& target, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: a\r\n" + extra + "\r\n";
}

// When the handler writes nothing, the answer has no Content-Type and its Content-Length is 0.
TEST(Framing, EmptyAnswerWhenTheHandlerWritesNothing) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?none"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// A 2048-byte body is sent whole, with its length in Content-Length.
TEST(Framing, BodyUpTo2048BytesHasALength) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=2048"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
              "Content-Length: 2048\r\n\r\n" +
                  std::string(2048, 'x'));
}

// At 2049 bytes the body goes out as a single chunk of hex size 801 (2049), then the terminating
// zero chunk. The next request on the same connection shows that chunking keeps it open.
TEST(Framing, LongerBodyIsChunkedToHttp11) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=2049"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
              "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                  std::string(2049, 'x') + "\r\n0\r\n\r\n");
    c.Send(get("/quorvane?n=1"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nx"), std::string::npos) << "connection kept";
}

// HTTP/1.0 has no chunking, so a body this long ends where the connection closes. Keep-alive is
// dropped, and the answer has no Connection header.
TEST(Framing, LongerBodyIsCloseDelimitedToHttp10) {
    WebServer server(web_test::routes);
    EXPECT_EQ(MaskDate(RoundTrip(server.Port(), get("/quorvane?n=3000",
                                                    "Connection: keep-alive\r\n", "HTTP/1.0"))),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                  std::string(3000, 'x'));
}

TEST(Framing, HeadGetsTheHeadersAndNoBody) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send("HEAD /quorvane HTTP/1.1\r\nHost: a\r\n\r\n");
    // The HEAD answer carries the same Content-Length 18 as a GET would but no body. The correct
    // parse of the next answer on this connection shows that no body bytes were sent.
    EXPECT_EQ(MaskDate(c.ReadAnswer(true)),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
              "<date>\r\nContent-Length: 18\r\n\r\n");
    c.Send(get("/quorvane?n=1"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
              "Content-Length: 1\r\n\r\nx");
}

// HTTP/1.0 closes after each answer unless keep-alive is asked for. In that case the answer
// repeats the header and the connection carries a second request.
TEST(Framing, Http10ClosesUnlessAskedToKeepAlive) {
    WebServer server(web_test::routes);
    {
        RawConnection c(server.Port());
        c.Send(get("/quorvane?n=1", "", "HTTP/1.0"));
        EXPECT_EQ(MaskDate(c.ReadAnswer()),
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Date: <date>\r\nContent-Length: 1\r\n\r\nx");
        EXPECT_TRUE(c.Closed());
    }
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=1", "Connection: keep-alive\r\n", "HTTP/1.0"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx");
    c.Send(get("/quorvane?n=2", "Connection: keep-alive\r\n", "HTTP/1.0"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nxx"), std::string::npos);
}

// Connection: close is repeated in the answer, and the server then closes.
TEST(Framing, ConnectionCloseIsHonoured) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=1", "Connection: close\r\n"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    EXPECT_TRUE(c.Closed());
}

// All three requests go in one send; the answers come back in order, told apart by body length.
TEST(Framing, PipelinedRequestsAnsweredInOrder) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=1") + get("/quorvane?n=2") + get("/quorvane?n=3"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nx"), std::string::npos);
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nxx"), std::string::npos);
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nxxx"), std::string::npos);
}

// ?echo returns the request body. The chunk extension ";ext=1" is skipped, so the chunks join to
// "abcde". The final request shows the connection is still in step after both bodies.
TEST(Body, ReadOnDemandByLengthAndChunks) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?echo", "Content-Length: 5\r\n") + "hello");
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nhello"), std::string::npos);
    c.Send(get("/quorvane?echo", "Transfer-Encoding: chunked\r\n") +
           "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nabcde"), std::string::npos);
    c.Send(get("/quorvane?n=1"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nx"), std::string::npos);
}

// The handler does not read the 11-byte body "GET / HTTP/". The server discards it, so it is not
// taken as the start of the next request, which is answered normally.
TEST(Body, UnreadBodyIsDiscardedBeforeTheNextRequest) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?n=1", "Content-Length: 11\r\n") + "GET / HTTP/");
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nx"), std::string::npos);
    c.Send(get("/quorvane?n=2"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nxx"), std::string::npos);
}

// The interim "100 Continue" is sent before the client sends any body; the real answer follows
// once the 2 body bytes arrive.
TEST(Body, ExpectContinue) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?echo", "Content-Length: 2\r\nExpect: 100-continue\r\n"));
    EXPECT_EQ(c.ReadAnswer(true), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("ok");
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\nok"), std::string::npos);
}

// With both Content-Length and chunked, the chunked framing decides the body ("ab", not 4 bytes).
// The answer carries Connection: close and the connection closes, so the GET sent behind it is
// never answered.
TEST(Smuggling, BothFramingsServedByChunksThenClosed) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?echo", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") +
           "2\r\nab\r\n0\r\n\r\n" + get("/quorvane?n=1"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
    EXPECT_TRUE(c.Closed());
}

// A chunked body on HTTP/1.0 is read and answered. The connection is then closed despite
// keep-alive, and the answer carries no Connection header.
TEST(Smuggling, ChunkedOnHttp10ServedThenClosed) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?echo", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
               "HTTP/1.0") +
           "2\r\nab\r\n0\r\n\r\n");
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Date: <date>\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_TRUE(c.Closed());
}

// ?bind makes binding fail, which gives a 400 with an empty body. The entry records 400, but no
// "Error #" line is printed.
TEST(Binding, FailureAnswers400EmptyWhateverFollows) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?bind"));
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    const std::string log = server.WaitOut(1);
    EXPECT_NE(log.find("| 400 |"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error #"), std::string::npos) << "binding errors are not printed";
}

// Header names are matched regardless of letter case, and of two matching headers the first one's
// value, "one", is returned.
TEST(Headers, LookupIgnoresLetterCaseAndTakesTheFirst) {
    WebServer server(web_test::routes);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?header", "AUTHORIZATION: one\r\nAuthorization: two\r\n"));
    EXPECT_NE(c.ReadAnswer().find("\r\n\r\none"), std::string::npos);
}

// After an answer, a kept-alive connection with no new request is closed once idleTimeout passes.
// A connection whose head never completes gets no answer once headTimeout passes. Each check waits
// up to 2 s.
TEST(Limits, IdleConnectionIsClosedWithoutAnAnswer) {
    testing_support::WebOptions options;
    options.limits.idleTimeout = std::chrono::milliseconds(200);
    options.limits.headTimeout = std::chrono::milliseconds(300);
    WebServer server(web_test::routes, options);
    RawConnection idle(server.Port());
    idle.Send(get("/quorvane?n=1"));
    EXPECT_FALSE(idle.ReadAnswer().empty());
    EXPECT_TRUE(idle.Closed(std::chrono::seconds(2)));
    RawConnection slow(server.Port());
    slow.Send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(slow.ReadAll(std::chrono::seconds(2)), "");
}

// The body stops 8 bytes short of its 10; after bodyTimeout the connection ends with no answer.
TEST(Limits, StalledBodyEndsTheConnectionWithoutAnAnswer) {
    testing_support::WebOptions options;
    options.limits.bodyTimeout = std::chrono::milliseconds(200);
    WebServer server(web_test::routes, options);
    RawConnection c(server.Port());
    c.Send(get("/quorvane?echo", "Content-Length: 10\r\n") + "ab");
    EXPECT_EQ(c.ReadAll(std::chrono::seconds(3)), "");
    EXPECT_TRUE(c.Closed());
}

TEST(Limits, CallerThatNeverReadsIsDroppedAfterTheWriteDeadline) {
    testing_support::WebOptions options;
    options.limits.writeTimeout = std::chrono::milliseconds(500);
    WebServer server(web_test::routes, options);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // before connecting, so the window stays small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    RawConnection c(fd);
    // A 32 MiB body (33,554,432 bytes) is far larger than the socket buffers can hold, so the
    // server's writes stall while this side does not read.
    c.Send(get("/quorvane?n=33554432"));
    // Our receive queue stops growing when the server's writes stop making
    // progress; the entry is written once the handler's write has failed.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastGrowth = start;
    // -1 makes the first reading count as a change.
    int queued = -1;
    // Polls every 5 ms and gives up after 20 s. The loop ends once the entry appears, which
    // happens after the handler's write has failed.
    while (server.Out().empty() && Clock::now() - start < std::chrono::seconds(20)) {
        int now = 0;
        ::ioctl(fd, SIOCINQ, &now);
        if (now != queued) {
            queued = now;
            lastGrowth = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // held is the time from the queue's last change to the entry appearing. It is expected between
    // 0.3 s and 1.5 s for the 500 ms write deadline.
    const double held = std::chrono::duration<double>(Clock::now() - lastGrowth).count();
    EXPECT_GE(held, 0.3);
    EXPECT_LE(held, 1.5);
    // The failed write leaves an error line ending in "write: i/o timeout".
    EXPECT_NE(server.WaitOut(2).find(": write: i/o timeout\n"), std::string::npos) << server.Out();
    const std::string answer = c.ReadAll();
    EXPECT_TRUE(c.Closed());
    // Whatever arrived must stop before the closing zero chunk, which shows the body was cut off
    // rather than finished.
    EXPECT_FALSE(answer.ends_with("\r\n0\r\n\r\n")) << "the whole answer arrived";
}

// With maxInFlight at 1 and the first request sleeping in its handler, the second one waits and is
// then answered. Up to 10 s is allowed for its answer.
TEST(Limits, AtTheCapCallersWaitInsteadOfFailing) {
    testing_support::WebOptions options;
    options.limits.maxInFlight = 1;
    WebServer server(web_test::routes, options);
    RawConnection slow(server.Port());
    slow.Send(get("/quorvane?sleep"));
    RawConnection next(server.Port());
    next.Send(get("/quorvane?n=1"));
    EXPECT_NE(next.ReadAnswer(false, std::chrono::seconds(10)).find("\r\n\r\nx"),
              std::string::npos);
}

}  // namespace
