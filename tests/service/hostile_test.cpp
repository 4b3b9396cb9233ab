// Hostile callers against the real executable: malformed and unusual request
// heads, each with the exact answer, whether the access log shows it, and the
// state of the connection after it; then callers too slow to be served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/fetch_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

#define SKIP_UNLESS_STARTED(p) \
    if (!(p).SkipReason().empty()) GTEST_SKIP() << (p).SkipReason()

constexpr std::size_t kHeadLimit = (std::size_t{1} << 20) + 4096;

const std::string kBlock =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
const std::string kPlain400 = "HTTP/1.1 400 Bad Request" + kBlock + "400 Bad Request";
const std::string k501 = "HTTP/1.1 501 Not Implemented" + kBlock + "Unsupported transfer encoding";
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large" + kBlock + "431 Request Header Fields Too Large";
const std::string k417 =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
    "0\r\n\r\n";

std::string explained(int code, const std::string& why) {
    const std::string line = std::to_string(code) + " " +
                             (code == 400 ? "Bad Request" : "HTTP Version Not Supported") + ": " +
                             why;
    return "HTTP/1.1 " + line + kBlock + line;
}

// The router's answer to an unmatched request; `extra` header lines follow
// the length.
std::string notFound(const std::string& version = "HTTP/1.1", const std::string& extra = "",
                     bool body = true) {
    return version +
           " 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 18\r\n" +
           extra + "\r\n" + (body ? "404 page not found" : "");
}

// A request head: the request line, then header lines, each ended by CRLF.
std::string head(const std::string& line, const std::string& fields = "Host: a\r\n") {
    return line + "\r\n" + fields + "\r\n";
}

const std::string kGet = "GET /nothing HTTP/1.1";
const std::string kPost = "POST /nothing HTTP/1.1";

// A head of exactly `size` bytes, padded in one header value.
std::string headOfSize(std::size_t size) {
    const std::string start = "GET /nothing HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string redirect(const std::string& location) {
    const std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; "
           "charset=utf-8\r\nLocation: " +
           location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

enum After { Closed, Open };

struct Row {
    const char* name;
    std::string request;
    std::string answer;  // the Date value masked
    After after;
    int logged;  // access-log entries the request leaves
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    // Host.
    {"HostMissing", head(kGet, ""), explained(400, "missing required Host header"), Closed, 0},
    {"HostWithSpace", head(kGet, "Host: a b\r\n"), explained(400, "malformed Host header"), Closed,
     0},
    {"HostWithSlash", head(kGet, "Host: a/b\r\n"), explained(400, "malformed Host header"), Closed,
     0},
    {"HostWithUserInfo", head(kGet, "Host: u@a\r\n"), explained(400, "malformed Host header"),
     Closed, 0},
    {"HostTwice", head(kGet, "Host: a\r\nHost: a\r\n"), kPlain400, Closed, 0},
    {"HostEmpty", head(kGet, "Host:\r\n"), notFound(), Open, 1},
    {"HostIpv6WithPort", head(kGet, "Host: [::1]:8123\r\n"), notFound(), Open, 1},
    {"HostMissingOnHttp10", head("GET /nothing HTTP/1.0", ""), notFound("HTTP/1.0"), Closed, 1},

    // Header names and values.
    {"NameWithSpace", head(kGet, "Host: a\r\nBad Name: x\r\n"),
     explained(400, "invalid header name"), Closed, 0},
    {"SpaceBeforeColon", head(kGet, "Host: a\r\nX : y\r\n"), explained(400, "invalid header name"),
     Closed, 0},
    {"EmptyName", head(kGet, "Host: a\r\n: y\r\n"), explained(400, "invalid header name"), Closed,
     0},
    {"NulInName", head(kGet, "Host: a\r\nX\0Y: z\r\n"s), explained(400, "invalid header name"),
     Closed, 0},
    {"NonAsciiName", head(kGet, "Host: a\r\nX\xc3\xa9: z\r\n"),
     explained(400, "invalid header name"), Closed, 0},
    {"NulInValue", head(kGet, "Host: a\r\nX: a\0b\r\n"s), explained(400, "invalid header value"),
     Closed, 0},
    {"DelInValue", head(kGet, "Host: a\r\nX: a\x7f b\r\n"), explained(400, "invalid header value"),
     Closed, 0},
    {"BareCrInValue", head(kGet, "Host: a\r\nX: a\rb\r\n"), explained(400, "invalid header value"),
     Closed, 0},
    {"NonAsciiValue", head(kGet, "Host: a\r\nX: caf\xc3\xa9\r\n"), notFound(), Open, 1},
    {"TabInValue", head(kGet, "Host: a\r\nX: a\tb\r\n"), notFound(), Open, 1},
    {"LineWithoutColon", head(kGet, "Host: a\r\nNoColon\r\n"), kPlain400, Closed, 0},
    {"ObsFold", head(kGet, "Host: a\r\nX: a\r\n b\r\n"), kPlain400, Closed, 0},
    {"FoldBeforeAnyField", head(kGet, " Host: a\r\n"), kPlain400, Closed, 0},

    // Versions.
    {"Http09Line", "GET /nothing\r\n", kPlain400, Closed, 0},
    {"Version09", head("GET /nothing HTTP/0.9"), explained(505, "unsupported protocol version"),
     Closed, 0},
    {"Version10", head("GET /nothing HTTP/1.0"), notFound("HTTP/1.0"), Closed, 1},
    {"Version10KeepAlive", head("GET /nothing HTTP/1.0", "Connection: keep-alive\r\n"),
     notFound("HTTP/1.0", "Connection: keep-alive\r\n"), Open, 1},
    {"Version11", head(kGet), notFound(), Open, 1},
    {"Version12", head("GET /nothing HTTP/1.2"), notFound(), Open, 1},
    {"Version20", head("GET /nothing HTTP/2.0"), explained(505, "unsupported protocol version"),
     Closed, 0},
    {"Version20WithoutHost", head("GET /quorvane HTTP/2.0", ""),
     explained(505, "unsupported protocol version"), Closed, 0},
    {"Version30", head("GET /nothing HTTP/3.0"), explained(505, "unsupported protocol version"),
     Closed, 0},
    {"VersionTwoDigitMinor", head("GET /nothing HTTP/1.10"), kPlain400, Closed, 0},
    {"VersionWithoutMinor", head("GET /nothing HTTP/1"), kPlain400, Closed, 0},
    {"VersionLowerCase", head("GET /nothing http/1.1"), kPlain400, Closed, 0},
    {"VersionTrailingSpace", head("GET /nothing HTTP/1.1 "), kPlain400, Closed, 0},

    // Request-line shapes.
    {"DoubleSpace", head("GET  /nothing HTTP/1.1"), kPlain400, Closed, 0},
    {"LeadingSpace", head(" GET /nothing HTTP/1.1"), kPlain400, Closed, 0},
    {"TabsForSpaces", head("GET\t/nothing\tHTTP/1.1"), kPlain400, Closed, 0},
    {"SpaceInTarget", head("GET /a b HTTP/1.1"), kPlain400, Closed, 0},
    {"MissingTarget", head("GET HTTP/1.1"), kPlain400, Closed, 0},
    {"EmptyLineFirst", "\r\n" + head(kGet), kPlain400, Closed, 0},
    {"BadEscapeInPath", head("GET /a%2 HTTP/1.1"), kPlain400, Closed, 0},
    {"NulInTarget", head("GET /a\0b HTTP/1.1"s), kPlain400, Closed, 0},
    {"AbsoluteForm", head("GET http://a/nothing HTTP/1.1"), notFound(), Open, 1},
    {"AbsoluteFormRedirect", head("GET http://a/quorvane/?x=1 HTTP/1.1"),
     redirect("http://a/quorvane?x=1"), Open, 0},
    {"AbsoluteFormBadHost", head("GET http://[::1/x HTTP/1.1"), kPlain400, Closed, 0},
    {"AsteriskOnGet", head("GET * HTTP/1.1"), notFound(), Open, 1},
    {"OptionsAsterisk", head("OPTIONS * HTTP/1.1"),
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Open, 0},
    {"OptionsOnTheRoute", head("OPTIONS /quorvane HTTP/1.1"), notFound(), Open, 1},
    {"LongTargetWithinTheLimit", head("GET /" + std::string(64 << 10, 't') + " HTTP/1.1"),
     notFound(), Open, 1},
    {"TargetOverTheLimit", head("GET /" + std::string(kHeadLimit, 't') + " HTTP/1.1"), k431, Closed,
     0},

    // Methods.
    {"HeadOnTheRoute", head("HEAD /quorvane HTTP/1.1"), notFound("HTTP/1.1", "", false), Open, 1},
    {"HeadWithTrailingSlash", head("HEAD /quorvane/ HTTP/1.1"), notFound("HTTP/1.1", "", false),
     Open, 1},
    {"UnknownMethod", head("BREW /quorvane HTTP/1.1"), notFound(), Open, 1},
    {"LowerCaseGet", head("get /quorvane HTTP/1.1"), notFound(), Open, 1},
    {"SeparatorInMethod", head("G@T /nothing HTTP/1.1"), kPlain400, Closed, 0},
    {"ControlInMethod", head("G\x01T /nothing HTTP/1.1"), kPlain400, Closed, 0},
    {"ConnectWithoutHost", head("CONNECT a:443 HTTP/1.1", ""), notFound(), Open, 1},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},
    {"UpgradeToH2c",
     head(kGet,
          "Host: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
          "HTTP2-Settings: AAMAAABkAAQAAP__\r\n"),
     notFound(), Open, 1},
    {"ConnectionClose", head(kGet, "Host: a\r\nConnection: close\r\n"),
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},

    // Content-Length.
    {"LengthSigned", head(kPost, "Host: a\r\nContent-Length: +5\r\n") + "hello", kPlain400, Closed,
     0},
    {"LengthNegative", head(kPost, "Host: a\r\nContent-Length: -1\r\n"), kPlain400, Closed, 0},
    {"LengthHex", head(kPost, "Host: a\r\nContent-Length: 0x5\r\n") + "hello", kPlain400, Closed,
     0},
    {"LengthEmpty", head(kPost, "Host: a\r\nContent-Length:\r\n"), kPlain400, Closed, 0},
    {"LengthList", head(kPost, "Host: a\r\nContent-Length: 5, 5\r\n") + "hello", kPlain400, Closed,
     0},
    {"LengthTwiceEqual",
     head(kPost, "Host: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n") + "hello", notFound(),
     Open, 1},
    {"LengthTwiceDifferent",
     head(kPost, "Host: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n") + "hello", kPlain400,
     Closed, 0},
    {"LengthLeadingZeros",
     head(kPost, "Host: a\r\nContent-Length: 000000000000000000005\r\n") + "hello", notFound(),
     Open, 1},
    {"LengthLargestAccepted", head(kPost, "Host: a\r\nContent-Length: 9223372036854775807\r\n"),
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},
    {"LengthOverflowing", head(kPost, "Host: a\r\nContent-Length: 9223372036854775808\r\n"),
     kPlain400, Closed, 0},

    // Transfer codings.
    {"Chunked",
     head(kPost, "Host: a\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
     notFound(), Open, 1},
    {"ChunkedBadSize",
     head(kPost, "Host: a\r\nTransfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n",
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},
    {"Gzip", head(kPost, "Host: a\r\nTransfer-Encoding: gzip\r\n"), k501, Closed, 0},
    {"GzipThenChunked", head(kPost, "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n"), k501,
     Closed, 0},
    {"ChunkedNotLast", head(kPost, "Host: a\r\nTransfer-Encoding: chunked, gzip\r\n"), k501, Closed,
     0},
    {"ChunkedTwice",
     head(kPost, "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), k501,
     Closed, 0},
    {"Identity", head(kPost, "Host: a\r\nTransfer-Encoding: identity\r\n"), k501, Closed, 0},
    {"ChunkedAndLength",
     head(kPost, "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
         "5\r\nhello\r\n0\r\n\r\n",
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},
    {"ChunkedOnHttp10",
     head("POST /nothing HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n") +
         "5\r\nhello\r\n0\r\n\r\n",
     notFound("HTTP/1.0"), Closed, 1},

    // Expect.
    {"ContinueBodyNeverSent",
     head(kPost, "Host: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"),
     notFound("HTTP/1.1", "Connection: close\r\n"), Closed, 1},
    {"ContinueWithoutBody", head(kGet, "Host: a\r\nExpect: 100-continue\r\n"), notFound(), Open, 1},
    {"ContinueInCapitals", head(kGet, "Host: a\r\nExpect: 100-Continue\r\n"), notFound(), Open, 1},
    {"ContinueOnHttp10",
     head("POST /nothing HTTP/1.0",
          "Connection: keep-alive\r\nContent-Length: 5\r\nExpect: 100-continue\r\n") +
         "hello",
     notFound("HTTP/1.0", "Connection: keep-alive\r\n"), Open, 1},
    {"ExpectOther", head(kGet, "Host: a\r\nExpect: something\r\n"), k417, Closed, 0},
    {"ExpectEmpty", head(kGet, "Host: a\r\nExpect:\r\n"), notFound(), Open, 1},

    // Head size and line endings.
    {"HeadAtTheLimit", headOfSize(kHeadLimit), notFound(), Open, 1},
    {"HeadOneByteOver", headOfSize(kHeadLimit + 1), k431, Closed, 0},
    {"BareLineFeeds", "GET /nothing HTTP/1.1\nHost: a\n\n", notFound(), Open, 1},
    {"MixedLineEndings", "GET /nothing HTTP/1.1\r\nHost: a\n\r\n", notFound(), Open, 1},
};

const std::string kNext = head("GET /next HTTP/1.1");

std::size_t lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

class Hostile : public testing::TestWithParam<Row> {};

TEST_P(Hostile, ExactAnswerThenConnectionState) {
    const Row& row = GetParam();
    QuorvaneProcess p(ProcessOptions{});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    ASSERT_GE(c.Fd(), 0);
    ASSERT_TRUE(c.Send(row.request));
    const bool headOnly = row.request.starts_with("HEAD ");
    EXPECT_EQ(MaskDate(c.ReadAnswer(headOnly)), row.answer);
    // The entry is written before the last byte of the answer is sent.
    const std::string out = p.Out();
    EXPECT_EQ(lines(out), static_cast<std::size_t>(row.logged)) << out;
    if (row.after == Closed) {
        EXPECT_TRUE(c.Closed()) << "the server keeps the connection";
        return;
    }
    c.Send(kNext);
    EXPECT_EQ(MaskDate(c.ReadAnswer()), notFound()) << "no following request served";
}

INSTANTIATE_TEST_SUITE_P(Process, Hostile, testing::ValuesIn(kRows),
                         [](const auto& i) { return std::string(i.param.name); });

// Whether the process holds, by a descriptor of its own, the TCP connection
// from the local port `peerPort` to its port 8123. A socket it has closed may
// linger in the kernel (an orphan still draining), but no longer as its own.
bool holdsConnection(int pid, unsigned short peerPort) {
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto port = [](const std::string& address) {
                return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if (port(local) == 8123 && port(remote) == peerPort && inode != "0")
                inodes.insert("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && inodes.count(target.string())) return true;
    }
    return false;
}

unsigned short localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The head deadline runs from the first byte of a head: a caller that sends
// one byte a second is let go 20 s after its first, with no answer.
TEST(SlowCallers, HeadAtOneBytePerSecondIsDroppedAtTheHeadDeadline) {
    QuorvaneProcess p(ProcessOptions{});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    ASSERT_GE(c.Fd(), 0);
    const unsigned short port = localPort(c.Fd());
    const std::string request = head(kGet, "Host: a\r\nX-Slow: " + std::string(40, 's') + "\r\n");
    const auto start = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        c.Send(request.substr(i, 1));
        if (i == 10) {
            EXPECT_TRUE(holdsConnection(p.Pid(), port)) << "the probe sees nothing";
        }
        closed = c.Closed(std::chrono::duration_cast<std::chrono::milliseconds>(
            start + (i + 1) * 1s - Clock::now()));
    }
    const double held = secondsSince(start);
    std::printf("slow head: let go after %.2f s\n", held);
    EXPECT_TRUE(closed);
    EXPECT_GE(held, 19.5);
    EXPECT_LE(held, 21.0);
    EXPECT_EQ(p.Wait(10ms), -1) << "the process ended: " << p.Err();
    EXPECT_EQ(c.ReadAll(0ms), "") << "answered";
    // The server shuts the connection down before it closes its descriptor.
    for (int i = 0; i < 100 && holdsConnection(p.Pid(), port); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(holdsConnection(p.Pid(), port));
    RawConnection next(p.Connect());
    next.Send(kNext);
    EXPECT_EQ(MaskDate(next.ReadAnswer()), notFound());
}

// A caller that asks for a large answer and never reads it: once its
// receive window is shut, the server's writes make no progress, and 60 s
// later the server drops the connection and logs the failed write.
TEST(SlowCallers, CallerThatNeverReadsIsDroppedAtTheWriteDeadline) {
    if (std::getenv("QUORVANE_SLOW_TESTS") == nullptr)
        GTEST_SKIP() << "takes over a minute; bench/faults/slow_callers.sh runs it";
    QuorvaneProcess p(ProcessOptions{});
    SKIP_UNLESS_STARTED(p);
    std::unique_ptr<TargetServer> target;
    int fd = -1;
    p.InNamespace([&] {
        target = std::make_unique<TargetServer>();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;  // before connecting, so the window stays small
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
    ASSERT_GE(p.Connect(), 0) << "not listening";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8123);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    RawConnection c(fd);
    const unsigned short port = localPort(fd);
    c.Send(
        head("GET /quorvane?target=" + encode(target->Origin() + "/big?kb=16384") + " HTTP/1.1"));
    for (int i = 0; i < 500 && !holdsConnection(p.Pid(), port); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(holdsConnection(p.Pid(), port)) << "never accepted";
    // The bytes waiting in our receive queue stop growing when the server
    // stops making progress.
    const auto start = Clock::now();
    auto lastGrowth = start;
    int queued = -1;
    while (holdsConnection(p.Pid(), port) && secondsSince(start) < 120) {
        int now = 0;
        ::ioctl(fd, SIOCINQ, &now);
        if (now != queued) {
            queued = now;
            lastGrowth = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    const double held = secondsSince(lastGrowth);
    std::printf(
        "never reads: %d bytes received, let go %.2f s after the last one (%.2f s in all)\n",
        queued, held, secondsSince(start));
    EXPECT_GE(held, 58.0);
    EXPECT_LE(held, 62.0);
    const std::string answer = c.ReadAll(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
    EXPECT_FALSE(answer.ends_with("\r\n0\r\n\r\n")) << "the whole answer arrived";
    EXPECT_NE(p.Out().find(": write: i/o timeout\n"), std::string::npos) << p.Out();
}

}  // namespace
