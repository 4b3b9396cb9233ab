// Through the real process: the answer and the lines on standard output. The
// process runs in a network namespace of its own, so the target server is
// opened inside that namespace too: nothing else on the machine (another
// service on port 8123 included) can make these tests skip or collide.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "converter/converter.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;

#define SKIP_UNLESS_STARTED(p) \
    if (!(p).SkipReason().empty()) GTEST_SKIP() << (p).SkipReason()

// The access-log line follows the handler's line; wait for it to land.
std::string stdoutAfter(QuorvaneProcess& p, std::size_t lines) {
    for (int i = 0; i < 250; ++i) {
        const std::string out = p.Out();
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p.Out();
}

// A target server listening inside the process's network namespace, found
// through a socket connected to the process (a socket keeps the namespace it
// was made in, and setns changes only the calling thread).
std::unique_ptr<TargetServer> targetBeside(QuorvaneProcess& p) {
    const int probe = p.Connect();
    if (probe < 0) return nullptr;
    const int ns = ::ioctl(probe, SIOCGSKNS);
    ::close(probe);
    if (ns < 0) return nullptr;
    std::unique_ptr<TargetServer> target;
    std::thread([&] {
        if (::setns(ns, CLONE_NEWNET) == 0) target = std::make_unique<TargetServer>();
    }).join();
    ::close(ns);
    return target;
}

std::string get(QuorvaneProcess& p, const std::string& target,
                const std::string& authorization = "") {
    RawConnection c(p.Connect());
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nConnection: close\r\n";
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    c.Send(req + "\r\n");
    return c.ReadAll(std::chrono::seconds(10));
}

std::string bodyOf(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_STARTED(service);
        target = targetBeside(service);
        ASSERT_NE(target, nullptr) << "no target server beside the process";
    }
    QuorvaneProcess service{ProcessOptions{}};
    std::unique_ptr<TargetServer> target;
};

TEST_F(ProcessTest, ConvertsAFetchedDocument) {
    const std::string a = get(service, "/quorvane?target=" + target->Origin() + "/doc");
    const std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    converter::MemoryStream in(doc);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 ")) << a;
    EXPECT_NE(a.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << a;
    EXPECT_EQ(bodyOf(a), converter::Convert(in));
    const std::string out = stdoutAfter(service, 1);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST_F(ProcessTest, MissingTargetPrintsTheSendFailureFirst) {
    const std::string a = get(service, "/quorvane");
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 ")) << a;
    EXPECT_EQ(bodyOf(a), "");
    const std::string out = stdoutAfter(service, 2);
    EXPECT_TRUE(
        out.starts_with("Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"))
        << out;
}

TEST_F(ProcessTest, BadQueryIs400WithTheSameLine) {
    const std::string a = get(service, "/quorvane?target=" + target->Origin() + "/doc&x=%zz");
    EXPECT_TRUE(a.starts_with("HTTP/1.1 400 ")) << a;
    EXPECT_EQ(bodyOf(a), "");
    const std::string out = stdoutAfter(service, 2);
    EXPECT_TRUE(
        out.starts_with("Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n"))
        << out;
}

TEST_F(ProcessTest, AuthorizationIsCarriedToTheTarget) {
    const std::string a =
        get(service, "/quorvane?target=" + target->Origin() + "/echo", "Bearer e2e");
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 ")) << a;
    EXPECT_NE(a.find("Bearer e2e"), std::string::npos) << a;
    EXPECT_NE(a.find("Quorvane-http-client/1.1"), std::string::npos) << a;
}

}  // namespace
