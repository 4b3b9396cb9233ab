// Fetches from a real HTTP/2 server over TLS: nginx, started here on loopback
// with a configuration of its own in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "converter/converter.h"
#include "service/fetch/transport.h"
#include "tests/support/fetch_harness.h"
#include "tests/support/slowdown.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;
using service::fetch::Transport;
using service::fetch::TransportOptions;
namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";

// One nginx process in the foreground on two loopback ports: `h2Port` offers
// h2 and http/1.1 by ALPN, `h1Port` only http/1.1. Both answer /ua with the
// request's User-Agent and protocol; the h2 one serves doc.xml only as its
// gzip file (there is no plain one), so a client that does not ask for gzip
// gets 404. The access log records protocol, Accept-Encoding and User-Agent.
class Nginx {
public:
    Nginx() : h2Port(FreePort()), h1Port(FreePort()) {
        char tmpl[] = "/tmp/quorvane-nginx-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "www");
        fs::create_directories(dir_ / "tmp");
        fs::copy_file(TestDataPath("fetch/doc.xml.gz"), dir_ / "www/doc.xml.gz");
        const std::string d = dir_.string(), tls = TestDataPath("fetch/tls/");
        const std::string ua =
            "location = /ua { default_type text/xml; "
            "return 200 \"<r><ua>$http_user_agent</ua><proto>$server_protocol</proto></r>\"; }\n";
        std::ofstream(dir_ / "nginx.conf") << "user root;\n"
                                           << "error_log " << d << "/error.log;\n"
                                           << "pid " << d << "/nginx.pid;\n"
                                           << "events { worker_connections 256; }\n"
                                           << "http {\n"
                                           << "  log_format seen '$request_uri $server_protocol "
                                              "\"$http_accept_encoding\" \"$http_user_agent\"';\n"
                                           << "  access_log " << d << "/access.log seen;\n"
                                           << "  client_body_temp_path " << d << "/tmp/body;\n"
                                           << "  proxy_temp_path " << d << "/tmp/proxy;\n"
                                           << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
                                           << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
                                           << "  scgi_temp_path " << d << "/tmp/scgi;\n"
                                           << "  types { text/xml xml; }\n"
                                           << "  ssl_certificate " << tls << "server.pem;\n"
                                           << "  ssl_certificate_key " << tls << "server.key;\n"
                                           << "  server {\n"
                                           << "    listen 127.0.0.1:" << h2Port << " ssl http2;\n"
                                           << "    root " << d << "/www;\n"
                                           << "    location / { gzip_static on; }\n"
                                           << "    " << ua << "  }\n"
                                           << "  server {\n"
                                           << "    listen 127.0.0.1:" << h1Port << " ssl;\n"
                                           << "    " << ua << "  }\n"
                                           << "}\n";
        const std::string conf = d + "/nginx.conf";  // made before fork: the child only execs
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even if it crashes
            ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", conf.c_str(), "-g",
                    "daemon off; master_process off;", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether both ports take connections within a few seconds; if nginx
    // exited instead, its error log says why.
    bool Ready(std::string& why) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5) * kSlowdown;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "nginx exited: " + ReadFile((dir_ / "error.log").string());
                return false;
            }
            if (accepts(h2Port) && accepts(h1Port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "nginx did not listen: " + ReadFile((dir_ / "error.log").string());
        return false;
    }
    std::string AccessLog() const { return ReadFile((dir_ / "access.log").string()); }

    const unsigned short h2Port, h1Port;

private:
    static bool accepts(unsigned short port) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        return !ec;
    }
    fs::path dir_;
    pid_t pid_ = -1;
};

class NginxTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kNginx))
            << kNginx << " is missing: scripts/setup installs nginx-light";
        nginx = std::make_unique<Nginx>();
        std::string why;
        ASSERT_TRUE(nginx->Ready(why)) << why;
        TransportOptions o;
        o.proxy = service::fetch::ProxyEnv{};
        o.caFile = TestDataPath("fetch/tls/ca.pem");
        transport = std::make_unique<Transport>(loop.Io(), o);
    }
    void TearDown() override {
        loop.Stop();
        transport.reset();
        other.reset();
    }
    std::string url(unsigned short port, const std::string& path) const {
        return "https://localhost:" + std::to_string(port) + path;
    }

    std::unique_ptr<Nginx> nginx;  // dies last: killed whatever the test did
    Loop loop;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Transport> other;  // lives until the loop has stopped
};

TEST_F(NginxTest, GzipDocumentOverHttp2Converts) {
    std::string json;
    loop.Run([&](boost::asio::yield_context y) {
        auto r = transport->Get(*service::url::Parse(url(nginx->h2Port, "/doc.xml")).url, "", y);
        ASSERT_TRUE(r.body) << r.error;
        EXPECT_EQ(r.status, 200);
        json = converter::Convert(*r.body);
    });
    const std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    converter::MemoryStream plain(doc);
    EXPECT_EQ(json, converter::Convert(plain));
    const std::string seen = nginx->AccessLog();
    EXPECT_NE(seen.find("/doc.xml HTTP/2.0 \"gzip\" \"Quorvane-http-client/2.0\""),
              std::string::npos)
        << seen;
}

// Through a proxy the request goes inside a CONNECT tunnel, and the version
// is still the one ALPN chose with the target; our headers never reach the
// proxy's CONNECT. ("localhost." is no loopback name to the proxy rules, and
// the certificate still matches it.)
TEST_F(NginxTest, ThroughAProxyTunnel) {
    TargetServer proxy;
    TransportOptions o;
    o.proxy = service::fetch::ProxyEnv{};
    o.proxy->httpsProxy = proxy.Origin();
    o.caFile = TestDataPath("fetch/tls/ca.pem");
    other = std::make_unique<Transport>(loop.Io(), o);
    const auto f =
        FetchAll(*other, loop, "https://localhost.:" + std::to_string(nginx->h2Port) + "/ua",
                 "Bearer secret");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(field(f.body, "ua"), "Quorvane-http-client/2.0");
    EXPECT_EQ(field(f.body, "proto"), "HTTP/2.0");
    const auto connects = proxy.ConnectRequests();
    ASSERT_EQ(connects.size(), 1u);
    for (const char* header : {"user-agent", "accept-encoding", "authorization", "accept"})
        EXPECT_EQ(field(connects[0], header), "(none)") << connects[0];
}

struct VersionCase {
    const char* name;
    bool h2;  // the server offers h2
    const char* userAgent;
    const char* protocol;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
class UserAgentTest : public NginxTest, public testing::WithParamInterface<VersionCase> {};

// The first request already names the protocol ALPN chose, and so do later
// ones on the reused connection and ones multiplexed beside each other.
TEST_P(UserAgentTest, NamesTheProtocolInUse) {
    const auto& c = GetParam();
    const std::string u = url(c.h2 ? nginx->h2Port : nginx->h1Port, "/ua");
    for (int i = 0; i < 2; ++i) {
        const auto f = FetchAll(*transport, loop, u);
        ASSERT_EQ(f.error, "");
        EXPECT_EQ(field(f.body, "ua"), c.userAgent) << "request " << i;
        EXPECT_EQ(field(f.body, "proto"), c.protocol) << "request " << i;
    }
    EXPECT_EQ(transport->Stats().socketsOpened.load(), 1u);

    constexpr int kAtOnce = 8;
    std::vector<std::string> bodies(kAtOnce);
    std::atomic<int> left{kAtOnce};
    std::promise<void> done;
    for (int i = 0; i < kAtOnce; ++i) {
        boost::asio::spawn(
            boost::asio::make_strand(loop.Io()),
            [&, i](boost::asio::yield_context y) {
                auto r = transport->Get(*service::url::Parse(u).url, "", y);
                char buf[4096];
                while (r.body) {
                    const auto got = r.body->Read(buf, sizeof buf);
                    if (got.status != converter::ReadResult::Data) break;
                    bodies[i].append(buf, got.count);
                }
                r.body.reset();
                if (left.fetch_sub(1) == 1) done.set_value();
            },
            boost::asio::detached);
    }
    done.get_future().wait();
    for (const auto& b : bodies) EXPECT_EQ(field(b, "ua"), c.userAgent) << b;
}

const VersionCase kVersions[] = {
    {"Http2", true, "Quorvane-http-client/2.0", "HTTP/2.0"},
    {"Http11Only", false, "Quorvane-http-client/1.1", "HTTP/1.1"},
};
INSTANTIATE_TEST_SUITE_P(Alpn, UserAgentTest, testing::ValuesIn(kVersions),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
