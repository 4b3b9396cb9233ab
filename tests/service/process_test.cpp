// The real executable: start-up failures, and a few requests through the
// whole process (each test in a network namespace of its own when allowed).
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/http_client.h"

namespace {

using testing_support::MaskDate;
using testing_support::ProcessOptions;
using testing_support::QuorvaneProcess;
using testing_support::RawConnection;

#define SKIP_UNLESS_STARTED(p) \
    if (!(p).SkipReason().empty()) GTEST_SKIP() << (p).SkipReason()

std::string waitFor(QuorvaneProcess& p, std::size_t lines) {
    std::string out;
    for (int i = 0; i < 500; ++i) {
        out = p.Out();
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

TEST(Process, PortInUseEndsAtOnceWithStatusZeroAndNoOutput) {
    QuorvaneProcess p({.env = {}, .occupyPort = true, .terminal = false});
    SKIP_UNLESS_STARTED(p);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Out(), "");
    EXPECT_EQ(p.Err(), "");
}

TEST(Process, InvalidTrustedProxiesRefusesStartUp) {
    QuorvaneProcess p({.env = {"QUORVANE_TRUSTED_PROXIES=10.0.0.1,not-an-address"},
                       .occupyPort = false,
                       .terminal = false});
    SKIP_UNLESS_STARTED(p);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Out(), "");
    EXPECT_EQ(p.Err(),
              "quorvane: QUORVANE_TRUSTED_PROXIES: invalid entry \"not-an-address\": neither an IP "
              "address nor a "
              "CIDR range\n");
}

TEST(Process, ServesAndLogsWithoutColoursToAFile) {
    QuorvaneProcess p({.env = {"TERM=xterm"}, .occupyPort = false, .terminal = false});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    ASSERT_GE(c.Fd(), 0);
    c.Send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(MaskDate(c.ReadAnswer()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: "
              "<date>\r\nContent-Length: 18\r\n\r\n"
              "404 page not found");
    const std::string out = waitFor(p, 1);
    EXPECT_TRUE(testing_support::Like(
        out,
        "[QUORVANE] ####/##/## - ##:##:## | 404 | * |       127.0.0.1 | GET      \"/nothing\"\n"))
        << out;
    EXPECT_EQ(p.Err(), "");
}

TEST(Process, ColoursOnATerminal) {
    QuorvaneProcess p({.env = {"TERM=xterm"}, .occupyPort = false, .terminal = true});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    c.Send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    c.ReadAnswer();
    const std::string out = waitFor(p, 1);
    EXPECT_NE(out.find("|\x1b[90;43m 404 \x1b[0m|"), std::string::npos) << out;
    EXPECT_NE(out.find("|\x1b[97;44m GET     \x1b[0m \"/nothing\"\n"), std::string::npos) << out;
}

TEST(Process, NoColoursOnADumbTerminal) {
    QuorvaneProcess p({.env = {"TERM=dumb"}, .occupyPort = false, .terminal = true});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    c.Send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    c.ReadAnswer();
    const std::string out = waitFor(p, 1);
    EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(Process, TrustedProxiesNameTheForwardedClient) {
    QuorvaneProcess p({.env = {"QUORVANE_TRUSTED_PROXIES=127.0.0.1, 10.0.0.2"},
                       .occupyPort = false,
                       .terminal = false});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    c.Send("GET /x HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n\r\n");
    c.ReadAnswer();
    const std::string out = waitFor(p, 1);
    EXPECT_NE(out.find("|        10.0.0.1 |"), std::string::npos) << out;
}

TEST(Process, ServerAnswersItselfAndLogsNothing) {
    QuorvaneProcess p(ProcessOptions{});
    SKIP_UNLESS_STARTED(p);
    RawConnection c(p.Connect());
    c.Send("GET /quorvane HTTP/1.1\r\n\r\n");
    EXPECT_EQ(
        c.ReadAll(),
        "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
    RawConnection o(p.Connect());
    o.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(MaskDate(o.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.Out(), "");
}

TEST(Process, AcceptErrorsAreRetriedWithAGrowingDelay) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors, which this test uses up";
#endif
    // Each loop (one per core) holds five descriptors of its own.
    const unsigned limit = 24 + 5 * std::thread::hardware_concurrency();
    QuorvaneProcess p({.env = {}, .occupyPort = false, .terminal = false, .fileLimit = limit});
    SKIP_UNLESS_STARTED(p);
    std::vector<std::unique_ptr<RawConnection>> held;
    held.push_back(std::make_unique<RawConnection>(p.Connect()));
    for (unsigned i = 0; i < limit; ++i) held.push_back(std::make_unique<RawConnection>(p.Connect()));
    std::string err;
    for (int i = 0; i < 300 && err.find("retrying in 20ms") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        err = p.Err();
    }
    EXPECT_TRUE(testing_support::Like(
        err.substr(0, err.find('\n') + 1),
        "####/##/## ##:##:## http: Accept error: accept tcp [::]:8123: accept4: too "
        "many open files; retrying in 5ms\n"))
        << err;
    EXPECT_NE(err.find("; retrying in 10ms\n"), std::string::npos) << err;
    EXPECT_NE(err.find("; retrying in 20ms\n"), std::string::npos) << err;
    // Freed descriptors let the waiting callers in.
    held.resize(5);
    RawConnection c(p.Connect());
    c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.ReadAnswer(false, std::chrono::seconds(5)).find("404 page not found"),
              std::string::npos)
        << p.Err();
}

}  // namespace
