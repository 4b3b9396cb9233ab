// Through the real process: the answer and the lines on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "converter/converter.h"
#include "tests/support/service_process.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;

// The access-log line follows the handler's line; wait for it to land.
std::string stdoutAfter(ServiceProcess& p, std::size_t lines) {
    for (int i = 0; i < 100; ++i) {
        const std::string out = p.Stdout();
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p.Stdout();
}

class ProcessTest : public testing::Test {
protected:
    TargetServer target;
    ServiceProcess service;
};

TEST_F(ProcessTest, ConvertsAFetchedDocument) {
    if (!service.Ready()) GTEST_SKIP() << "port 8123 is held by a process these tests did not start";
    const auto a = Get8123("/quorvane?target=" + target.Origin() + "/doc");
    const std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    converter::MemoryStream in(doc);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, converter::Convert(in));
    const std::string out = stdoutAfter(service, 1);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST_F(ProcessTest, MissingTargetPrintsTheSendFailureFirst) {
    if (!service.Ready()) GTEST_SKIP() << "port 8123 is held by a process these tests did not start";
    const auto a = Get8123("/quorvane");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    const std::string out = stdoutAfter(service, 2);
    EXPECT_TRUE(out.starts_with("Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n")) << out;
}

TEST_F(ProcessTest, BadQueryIs400WithTheSameLine) {
    if (!service.Ready()) GTEST_SKIP() << "port 8123 is held by a process these tests did not start";
    const auto a = Get8123("/quorvane?target=" + target.Origin() + "/doc&x=%zz");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
    const std::string out = stdoutAfter(service, 2);
    EXPECT_TRUE(out.starts_with("Error sending HTTP request: Get \"\": unsupported protocol scheme \"\"\n")) << out;
}

TEST_F(ProcessTest, AuthorizationIsCarriedToTheTarget) {
    if (!service.Ready()) GTEST_SKIP() << "port 8123 is held by a process these tests did not start";
    const auto a = Get8123("/quorvane?target=" + target.Origin() + "/echo", "Bearer e2e");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("Bearer e2e"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Quorvane-http-client/1.1"), std::string::npos) << a.body;
}

}  // namespace
