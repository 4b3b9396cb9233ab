// The outbound fetch against loopback targets: headers sent, redirects,
// encodings, failures, deadlines, pooling and back-pressure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <sys/resource.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <chrono>
#include <cstring>
#include <thread>

#include "service/fetch/transport.h"
#include "tests/support/fetch_harness.h"
#include "tests/support/slowdown.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;
using service::fetch::Transport;
using service::fetch::TransportOptions;
using Status = converter::ReadResult::Status;

TransportOptions quickOptions() {
    TransportOptions o;
    o.proxy = service::fetch::ProxyEnv{};  // never the test runner's environment
    o.deadlines.responseHead = std::chrono::milliseconds(3000) * kSlowdown;  // a loaded sanitizer run is slow
    o.deadlines.bodyIdle = std::chrono::milliseconds(1000) * kSlowdown;
    o.deadlines.sweep = std::chrono::milliseconds(100);
    return o;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class FetchTest : public testing::Test {
protected:
    void SetUp() override { transport = std::make_unique<Transport>(loop.Io(), quickOptions()); }
    void TearDown() override {
        loop.Stop();
        transport.reset();
        other.reset();
    }
    std::string origin() const { return server.Origin(); }

    TargetServer server;
    Loop loop;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Transport> other;  // lives until the loop has stopped
};

TEST_F(FetchTest, StaticDocument) {
    const auto f = FetchAll(*transport, loop, origin() + "/doc");
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, ReadFile(TestDataPath("fetch/doc.xml")));
    EXPECT_EQ(f.end, Status::End);
}

TEST_F(FetchTest, SendsOnlyTheExpectedHeaders) {
    const auto f = FetchAll(*transport, loop, origin() + "/echo?x=1#frag", "Bearer abc");
    EXPECT_EQ(field(f.body, "target"), "/echo?x=1");
    EXPECT_EQ(field(f.body, "host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(field(f.body, "user-agent"), "Quorvane-http-client/1.1");
    EXPECT_EQ(field(f.body, "accept-encoding"), "gzip");
    EXPECT_EQ(field(f.body, "authorization"), "Bearer abc");
    EXPECT_EQ(field(f.body, "accept"), "(none)");
    EXPECT_EQ(field(f.body, "referer"), "(none)");
    EXPECT_EQ(field(f.body, "proxied"), "no");
}

TEST_F(FetchTest, UserInfoBecomesBasicCredentials) {
    const auto url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(server.Port()) + "/echo";
    EXPECT_EQ(field(FetchAll(*transport, loop, url).body, "authorization"), "Basic dXNlcjpwYSBzcw==");
    // A caller's Authorization wins over user information.
    EXPECT_EQ(field(FetchAll(*transport, loop, url, "Bearer x").body, "authorization"), "Bearer x");
}

struct RedirectCase {
    int code;
    int hops;
    bool ok;
};
class RedirectTest : public FetchTest, public testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowsUpToTenRequests) {
    const auto [code, hops, ok] = GetParam();
    const std::string path = "/r/" + std::to_string(code) + "/" + std::to_string(hops);
    const auto f = FetchAll(*transport, loop, origin() + path);
    if (ok) {
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(field(f.body, "target"), "/r/" + std::to_string(code) + "/0");
        if (hops > 0) {
            EXPECT_EQ(field(f.body, "referer"), origin() + "/r/" + std::to_string(code) + "/1");
        }
    } else {
        // The 10th request gets the Location that would have been the 11th.
        EXPECT_EQ(f.error, "Get \"/r/" + std::to_string(code) + "/" + std::to_string(hops - 10) +
                               "\": stopped after 10 redirects");
        EXPECT_EQ(f.body, "");
    }
}

std::vector<RedirectCase> redirectCases() {
    std::vector<RedirectCase> cases;
    for (int code : {301, 302, 303, 307, 308})
        for (int hops : {0, 1, 2, 5, 9, 10, 11}) cases.push_back({code, hops, hops <= 9});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Chains, RedirectTest, testing::ValuesIn(redirectCases()),
                         [](const auto& i) {
                             return "Status" + std::to_string(i.param.code) + "Hops" + std::to_string(i.param.hops);
                         });

TEST_F(FetchTest, RedirectWithoutLocationIsFinal) {
    const auto f = FetchAll(*transport, loop, origin() + "/to");  // empty Location
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 302);
}

TEST_F(FetchTest, BadLocation) {
    const auto f = FetchAll(*transport, loop, origin() + "/badloc");
    EXPECT_EQ(f.error, "Get \"" + origin() +
                           "/badloc\": failed to parse Location header \"/%zz\": parse \"/%zz\": invalid URL "
                           "escape \"%zz\"");
}

TEST_F(FetchTest, RedirectToAnotherSchemeFails) {
    const auto f = FetchAll(*transport, loop, origin() + "/to?loc=" + encode("ftp://x/y"));
    EXPECT_EQ(f.error, "Get \"ftp://x/y\": unsupported protocol scheme \"ftp\"");
}

TEST_F(FetchTest, RefererDropsUserInfo) {
    const auto url = "http://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/r/302/1";
    const auto f = FetchAll(*transport, loop, url);
    EXPECT_EQ(field(f.body, "referer"), origin() + "/r/302/1");
    EXPECT_EQ(field(f.body, "authorization"), "Basic dTpw");  // the resolved URL keeps the user information
}

// What the reader gets for each Content-Encoding: "gzip" (any letter case)
// is undone, every other coding passes as sent.
struct CodingCase {
    enum Match { Whole, Prefix, Anything };  // how much of `body` the reader gets
    const char* name;
    std::string path;
    std::string body;  // "{doc}": the test document; "{gz}": its gzip form as sent
    Status end;
    Match match = Whole;
};
void PrintTo(const CodingCase& c, std::ostream* os) { *os << c.name; }
class CodingTest : public FetchTest, public testing::WithParamInterface<CodingCase> {};

TEST_P(CodingTest, ReaderGetsTheDocument) {
    const auto& c = GetParam();
    const std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    const std::string gz = ReadFile(TestDataPath("fetch/doc.xml.gz"));
    std::string want = c.body;
    for (const auto& [mark, text] : {std::pair{"{doc}", doc}, std::pair{"{gz}", gz}})
        for (auto at = want.find(mark); at != std::string::npos; at = want.find(mark))
            want.replace(at, std::strlen(mark), text);
    const auto f = FetchAll(*transport, loop, origin() + c.path);
    EXPECT_EQ(f.error, "");
    if (c.match == CodingCase::Prefix) {
        EXPECT_TRUE(want.starts_with(f.body)) << f.body;
    } else if (c.match == CodingCase::Whole) {
        EXPECT_EQ(f.body, want);
    }
    EXPECT_EQ(f.end, c.end);
}

const CodingCase kCodings[] = {
    {"Gzip", "/gzip", "{doc}", Status::End},
    {"GzipUpperCase", "/coded?ce=GZIP&body=gz", "{doc}", Status::End},
    {"GzipMembersInARow", "/coded?ce=gzip&body=gz2", "{doc}{doc}", Status::End},
    {"EmptyGzipBody", "/coded?ce=gzip&body=empty", "", Status::End},
    {"DeflateLabelOnPlainXml", "/coded?ce=deflate&body=plain", "{doc}", Status::End},
    {"BrotliLabelOnPlainXml", "/coded?ce=br&body=plain", "{doc}", Status::End},
    {"Identity", "/coded?ce=identity&body=plain", "{doc}", Status::End},
    {"GzipUnderDeflateLabel", "/coded?ce=deflate&body=gz", "{gz}", Status::End},
    {"CodingList", "/coded?ce=gzip%2C%20deflate&body=gz", "{gz}", Status::End},
    {"JunkAfterMember", "/coded?ce=gzip&body=gzjunk", "{doc}", Status::Failed},
    {"ZerosAfterMember", "/coded?ce=gzip&body=gzzeros", "{doc}", Status::Failed},
    {"Corrupt", "/gzip-corrupt", "", Status::Failed, CodingCase::Anything},  // inflated until found out
    {"CutShort", "/gzip-truncated", "{doc}", Status::Failed, CodingCase::Prefix},
};
INSTANTIATE_TEST_SUITE_P(Codings, CodingTest, testing::ValuesIn(kCodings),
                         [](const auto& i) { return std::string(i.param.name); });

// Where a response head stops being accepted. Debian's libcurl 7.88 caps one
// line below 100 KiB and the whole head at 300 KiB, both well under our own
// cap (maxHeadBytes, 10 MiB), which applies only when set lower.
struct HeadCase {
    const char* name;
    std::size_t lines, lineBytes;  // extra head lines, each with its CRLF
    std::size_t maxHeadBytes;
    bool fails;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
class HeadSizeTest : public FetchTest, public testing::WithParamInterface<HeadCase> {};

TEST_P(HeadSizeTest, LargeHeadIsASendFailure) {
    const auto& c = GetParam();
    auto o = quickOptions();
    o.maxHeadBytes = c.maxHeadBytes;
    other = std::make_unique<Transport>(loop.Io(), o);
    const std::string path = "/head?lines=" + std::to_string(c.lines) + "&size=" + std::to_string(c.lineBytes);
    const auto f = FetchAll(*other, loop, origin() + path);
    if (!c.fails) {
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.body, "<ok/>");
    } else if (c.maxHeadBytes < (std::size_t{10} << 20)) {
        EXPECT_EQ(f.error, "Get \"" + origin() + path + "\": http: response head larger than " +
                               std::to_string(c.maxHeadBytes) + " bytes");
    } else {
        EXPECT_TRUE(f.error.starts_with("Get \"" + origin() + path + "\": ")) << f.error;
        EXPECT_GT(f.error.size(), ("Get \"" + origin() + path + "\": ").size()) << f.error;
    }
}

constexpr std::size_t kDefaultHeadCap = std::size_t{10} << 20;
const HeadCase kHeads[] = {
    {"LineUnder100KiB", 1, 102'399, kDefaultHeadCap, false},
    {"LineOf100KiB", 1, 102'400, kDefaultHeadCap, true},
    {"HeadUnder300KiB", 300, 1000, kDefaultHeadCap, false},
    {"HeadOver300KiB", 308, 1000, kDefaultHeadCap, true},
    {"OwnCapWhenLower", 10, 1000, 8192, true},
    {"UnderOwnCap", 4, 1000, 8192, false},
};
INSTANTIATE_TEST_SUITE_P(Sizes, HeadSizeTest, testing::ValuesIn(kHeads),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(FetchTest, ErrorPagesAreBodies) {
    for (int code : {404, 500}) {
        const auto f = FetchAll(*transport, loop, origin() + "/status/" + std::to_string(code));
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.status, code);
        EXPECT_EQ(f.body, "<page><status>" + std::to_string(code) + "</status></page>");
    }
}

TEST_F(FetchTest, ResetMidBodyIsAReadFailure) {
    const auto f = FetchAll(*transport, loop, origin() + "/reset?kb=64");
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.end, Status::Failed);
    EXPECT_LE(f.body.size(), 64u * 1024);
}

TEST_F(FetchTest, StalledBodyEndsAsAReadFailure) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto f = FetchAll(*transport, loop, origin() + "/stall?kb=16");
    EXPECT_EQ(f.end, Status::Failed);
    EXPECT_EQ(f.body.size(), 16u * 1024);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5) * kSlowdown);
}

TEST_F(FetchTest, MissingHeadIsASendFailure) {
    const auto f = FetchAll(*transport, loop, origin() + "/nohead");
    EXPECT_EQ(f.error, "Get \"" + origin() + "/nohead\": timeout awaiting response head");
}

TEST_F(FetchTest, RefusedConnection) {
    const auto port = std::to_string(FreePort());
    const auto f = FetchAll(*transport, loop, "http://u:secret@127.0.0.1:" + port + "/");
    EXPECT_TRUE(f.error.starts_with("Get \"http://u:***@127.0.0.1:" + port + "/\": ")) << f.error;
}

TEST_F(FetchTest, HttpsUrlOnAPlainServer) {
    const auto f = FetchAll(*transport, loop, "https://127.0.0.1:" + std::to_string(server.Port()) + "/doc");
    EXPECT_EQ(f.error, "Get \"https://127.0.0.1:" + std::to_string(server.Port()) +
                           "/doc\": http: server gave HTTP response to HTTPS client");
}

TEST_F(FetchTest, BodyReadToItsEndReturnsTheConnection) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FetchAll(*transport, loop, origin() + "/doc").error, "");
    EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(FetchTest, BodyClosedEarlyClosesTheConnection) {
    loop.Run([&](boost::asio::yield_context y) {
        auto r = transport->Get(*service::url::Parse(origin() + "/big?kb=4096").url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        char buf[1024];
        ASSERT_EQ(r.body->Read(buf, sizeof buf).status, Status::Data);
    });
    EXPECT_EQ(FetchAll(*transport, loop, origin() + "/doc").error, "");
    EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(FetchTest, RedirectBodyDrainedUpTo2048Bytes) {
    EXPECT_EQ(FetchAll(*transport, loop, origin() + "/redirect-body?len=2048").error, "");
    EXPECT_EQ(server.Connections(), 1u);  // drained: the connection was reused
    EXPECT_EQ(FetchAll(*transport, loop, origin() + "/redirect-body?len=4000000").error, "");
    EXPECT_EQ(server.Connections(), 2u);  // too long to drain: closed, /echo on a new one
}

TEST_F(FetchTest, BackPressurePausesAndResumes) {
    std::string body;
    loop.Run([&](boost::asio::yield_context y) {
        auto r = transport->Get(*service::url::Parse(origin() + "/big?kb=8192").url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        boost::asio::steady_timer timer(y.get_executor());
        char buf[16384];
        for (int i = 0;; ++i) {
            const auto got = r.body->Read(buf, sizeof buf);
            if (got.status != Status::Data) break;
            body.append(buf, got.count);
            if (i % 64 == 0) {  // a slow converter
                timer.expires_after(std::chrono::milliseconds(5));
                timer.async_wait(y);
            }
        }
    });
    EXPECT_EQ(body.size(), 8192u * 1024);
    std::printf("8 MiB through a slow reader: %llu pauses, %llu resumes\n",
                static_cast<unsigned long long>(transport->Stats().pauses.load()),
                static_cast<unsigned long long>(transport->Stats().resumes.load()));
    EXPECT_GT(transport->Stats().pauses.load(), 0u);
    EXPECT_GT(transport->Stats().resumes.load(), 0u);
    EXPECT_EQ(server.Connections(), 1u);
}

// The transfer queues a gzip body as sent and the reader inflates it, so a
// slow reader of a body that inflates 1000-fold costs a resume per half
// queue of compressed bytes, not one per 128 KiB of inflated text.
TEST_F(FetchTest, InflatedBodyThroughASlowReaderResumesPerRead) {
    auto o = quickOptions();
    o.pauseAbove = 8 * 1024;  // the body is 32 KiB as sent
    other = std::make_unique<Transport>(loop.Io(), o);
    std::size_t size = 0;
    loop.Run([&](boost::asio::yield_context y) {
        auto r = other->Get(*service::url::Parse(origin() + "/gzip-spaces").url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        boost::asio::steady_timer timer(y.get_executor());
        char buf[65536];
        for (int i = 0;; ++i) {
            const auto got = r.body->Read(buf, sizeof buf);
            if (got.status != Status::Data) break;
            size += got.count;
            if (i % 64 == 0) {
                timer.expires_after(std::chrono::milliseconds(1));
                timer.async_wait(y);
            }
        }
    });
    EXPECT_EQ(size, (std::size_t{32} << 20) + 7);
    EXPECT_GT(other->Stats().pauses.load(), 0u);
    EXPECT_LT(other->Stats().resumes.load(), 16u);  // 32 MiB / 128 KiB = 256 before
}

// 1 GiB that arrives as 1 MB, read slowly: the transfer holds at most the
// pause threshold plus one receive buffer of it, and reading it through
// costs about what inflating it does.
TEST_F(FetchTest, GzipBombHoldsItsTransferNearThePauseThreshold) {
    constexpr std::size_t kMiB = 1024;
    std::size_t size = 0;
    Status end = Status::Data;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    loop.Run([&](boost::asio::yield_context y) {
        auto r = transport->Get(*service::url::Parse(origin() + "/gzip-bomb?mb=" + std::to_string(kMiB)).url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        boost::asio::steady_timer timer(y.get_executor());
        std::vector<char> buf(64 * 1024);
        for (int i = 0;; ++i) {
            const auto got = r.body->Read(buf.data(), buf.size());
            if (got.status != Status::Data) {
                end = got.status;
                break;
            }
            size += got.count;
            if (i % 256 == 0) {  // a slow converter
                timer.expires_after(std::chrono::milliseconds(2));
                timer.async_wait(y);
            }
        }
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const auto& stats = transport->Stats();
    std::printf("1 GiB gzip bomb: %.2f s wall, %.2f s CPU, %llu pauses, %llu bytes held at most\n", wall, cpu,
                static_cast<unsigned long long>(stats.pauses.load()),
                static_cast<unsigned long long>(stats.mostQueued.load()));
    EXPECT_EQ(size, (kMiB << 20) + 13);
    EXPECT_EQ(end, Status::End);
    EXPECT_GT(stats.pauses.load(), 0u);
    EXPECT_LE(stats.mostQueued.load(), quickOptions().pauseAbove + 16 * 1024);
    EXPECT_LT(cpu, 30.0 * kSlowdown);  // inflating 1 GiB of spaces takes well under a second
}

// Prints the latency of fetching and reading a 100 KiB document over a pooled
// connection, for the record; asserts only that it is not absurd.
TEST_F(FetchTest, LatencyOf100KiBDocument) {
    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto f = FetchAll(*transport, loop, origin() + "/big?kb=100");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(f.body.size(), 100u * 1024);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("100 KiB fetch: median %.0f us, p90 %.0f us\n", micros[100], micros[180]);
    EXPECT_LT(micros[100], 100'000.0);
}

TEST_F(FetchTest, PausedTransferDoesNotSpin) {
    double used = 0;
    loop.Run([&](boost::asio::yield_context y) {
        auto r = transport->Get(*service::url::Parse(origin() + "/big?kb=8192").url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        char buf[1024];
        ASSERT_EQ(r.body->Read(buf, sizeof buf).status, Status::Data);
        boost::asio::steady_timer timer(y.get_executor());
        for (int i = 0; i < 100 && transport->Stats().pauses.load() == 0; ++i) {
            timer.expires_after(std::chrono::milliseconds(50));  // let the buffer fill and the transfer pause
            timer.async_wait(y);
        }
        const double before = cpuSeconds();
        timer.expires_after(std::chrono::milliseconds(700));  // < bodyIdle: paused time does not count anyway
        timer.async_wait(y);
        used = cpuSeconds() - before;
        for (;;) {
            const auto got = r.body->Read(buf, sizeof buf);
            if (got.status != Status::Data) {
                EXPECT_EQ(got.status, Status::End);
                break;
            }
        }
    });
    EXPECT_GT(transport->Stats().pauses.load(), 0u);
    EXPECT_LT(used, 0.2) << "CPU seconds while paused";
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST_F(FetchTest, ThousandConcurrentFetchesUseNoExtraThreads) {
    // The single-threaded target is slow to serve 1000 at once: keep the
    // real deadlines here, not the quick ones.
    TransportOptions o;
    o.proxy = service::fetch::ProxyEnv{};
    other = std::make_unique<Transport>(loop.Io(), o);
    Transport& slow = *other;
    const int before = threadCount();
    constexpr int kFetches = 1000;
    std::mutex errorsMutex;
    std::set<std::string> errors;
    std::atomic<int> ok{0}, maxThreads{0}, left{kFetches};
    std::promise<void> done;
    for (int i = 0; i < kFetches; ++i) {
        boost::asio::spawn(boost::asio::make_strand(loop.Io()), [&](boost::asio::yield_context y) {
            auto r = slow.Get(*service::url::Parse(origin() + "/big?kb=100").url, "", y);
            std::size_t n = 0;
            if (r.body) {
                char buf[16384];
                for (;;) {
                    const auto got = r.body->Read(buf, sizeof buf);
                    if (got.status != Status::Data) break;
                    n += got.count;
                }
            }
            r.body.reset();
            if (n == 100 * 1024) {
                ok.fetch_add(1);
            } else {
                std::lock_guard lk(errorsMutex);
                errors.insert(r.error.empty() ? "short body" : r.error);
            }
            int seen = threadCount(), m = maxThreads.load();
            while (seen > m && !maxThreads.compare_exchange_weak(m, seen)) {
            }
            if (left.fetch_sub(1) == 1) done.set_value();
        }, boost::asio::detached);
    }
    done.get_future().wait();
    EXPECT_EQ(ok.load(), kFetches);
    for (const auto& e : errors) ADD_FAILURE() << e;
    std::printf("threads: %d before, %d at most during %d concurrent fetches\n", before, maxThreads.load(),
                kFetches);
    EXPECT_LE(maxThreads.load(), before + 1);
}

// Runs `n` fetches of `url` at once, each on its own coroutine, and returns
// their errors (empty texts for fetches that succeeded), the wall time and the
// largest thread count seen meanwhile.
struct Burst {
    std::vector<std::string> errors;
    std::chrono::milliseconds wall{};
    int maxThreads = 0;
};
Burst burst(Transport& t, Loop& loop, const std::string& url, int n) {
    Burst b;
    std::mutex m;
    std::atomic<int> left{n}, maxThreads{0};
    std::atomic<bool> sampling{true};
    std::promise<void> done;
    std::thread sampler([&] {
        while (sampling.load()) {
            const int seen = threadCount();
            if (seen > maxThreads.load()) maxThreads.store(seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        boost::asio::spawn(boost::asio::make_strand(loop.Io()), [&](boost::asio::yield_context y) {
            auto r = t.Get(*service::url::Parse(url).url, "", y);
            if (r.body) {
                char buf[4096];
                while (r.body->Read(buf, sizeof buf).status == Status::Data) {
                }
                r.body.reset();
            }
            {
                std::lock_guard lk(m);
                b.errors.push_back(r.error);
            }
            if (left.fetch_sub(1) == 1) done.set_value();
        }, boost::asio::detached);
    }
    done.get_future().wait();
    b.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    sampling = false;
    sampler.join();
    b.maxThreads = maxThreads.load();
    return b;
}

// Fetches to one host that stay without an answer must each get their own
// connection at once and their own head deadline from their own send: none
// waits for another caller's connection to learn whether it multiplexes.
TEST_F(FetchTest, ConcurrentFetchesToOneHostStartAtOnce) {
    constexpr int kFetches = 32;
    const auto b = burst(*transport, loop, origin() + "/nohead", kFetches);
    for (const auto& e : b.errors) EXPECT_EQ(e, "Get \"" + origin() + "/nohead\": timeout awaiting response head");
    EXPECT_EQ(server.Connections(), static_cast<std::uint64_t>(kFetches));
    // One head deadline plus the sweep, not one per fetch in turn.
    EXPECT_LT(b.wall, quickOptions().deadlines.responseHead + std::chrono::milliseconds(1500) * kSlowdown);
}

// The same through the name "localhost", which curl answers itself: neither
// the lookup limit nor a resolver thread per fetch comes into it.
TEST_F(FetchTest, ConcurrentFetchesToLocalhostStartAtOnce) {
    constexpr int kFetches = 32;
    const int before = threadCount();
    const std::string url = "http://localhost:" + std::to_string(server.Port()) + "/nohead";
    const auto b = burst(*transport, loop, url, kFetches);
    for (const auto& e : b.errors) EXPECT_EQ(e, "Get \"" + url + "\": timeout awaiting response head");
    EXPECT_LT(b.wall, quickOptions().deadlines.responseHead + std::chrono::milliseconds(1500) * kSlowdown);
    EXPECT_LE(b.maxThreads, before + 1);  // + the sampler
}

// A name the system resolver must look up: fetches queued behind its one
// lookup all go as soon as it is done (from the shared cache), and at most
// `maxConcurrentLookups` resolver threads run at any time.
TEST_F(FetchTest, FetchesWaitingOnOneLookupAllGoWhenItEnds) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    bool loopback = false;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        loopback = ntohl(a->sin_addr.s_addr) == INADDR_LOOPBACK;
        ::freeaddrinfo(found);
    }
    if (!loopback) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
    const int before = threadCount();
    constexpr int kFetches = 200;
    const std::string url = "http://" + std::string(name) + ":" + std::to_string(server.Port()) + "/doc";
    const auto b = burst(*transport, loop, url, kFetches);
    for (const auto& e : b.errors) EXPECT_EQ(e, "");
    EXPECT_LT(b.wall, std::chrono::seconds(5) * kSlowdown);
    EXPECT_LE(b.maxThreads, before + 1 + 4);
}

// Callers queued behind a lookup that fails share its failure: no caller
// starts a lookup of its own for a name just found not to resolve.
TEST_F(FetchTest, FetchesWaitingOnAFailedLookupShareItsFailure) {
    const int before = threadCount();
    constexpr int kFetches = 50;
    const std::string url = "http://no-such-host.invalid/doc";
    const auto b = burst(*transport, loop, url, kFetches);
    ASSERT_EQ(b.errors.size(), static_cast<std::size_t>(kFetches));
    for (const auto& e : b.errors) EXPECT_TRUE(e.starts_with("Get \"" + url + "\": ")) << e;
    EXPECT_LE(b.maxThreads, before + 1 + 4);
}

}  // namespace
