// Proxy choice, host matching, Authorization across hosts (through a forward
// proxy that routes by host name) and TLS verification.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "service/fetch/hosts.h"
#include "service/fetch/proxy.h"
#include "service/fetch/redirect.h"
#include "service/fetch/transport.h"
#include "tests/support/fetch_harness.h"
#include "tests/support/slowdown.h"
#include "tests/support/target_server.h"

namespace {

using namespace testing_support;
using service::fetch::ChooseProxy;
using service::fetch::ProxyEnv;

// One row per ChooseProxy call: the environment, the request's scheme, host and port, then the
// expected proxy URL (empty means a direct connection) and whether an error is expected.
struct ProxyCase {
    const char* name;
    ProxyEnv env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* proxy;
    bool fails;
};

// The http proxy, the https proxy, a no-proxy list and a flag that the Cgi cases set to true; the
// list mixes a bare host, a dot domain, a CIDR range, one address and a host:port entry, and each
// kind is checked by a NoProxy case below.
const ProxyEnv kEnv{"proxy.test:3128", "https://secure.test:443", "skip.test, .domain.test, 10.0.0.0/8, 192.168.1.1, only.test:8080", false};

const ProxyCase kProxyCases[] = {
    {"HttpUsesHttpProxy", kEnv, "http", "a.test", "", "http://proxy.test:3128", false},
    {"HttpsUsesHttpsProxy", kEnv, "https", "a.test", "", "https://secure.test:443", false},
    {"Localhost", kEnv, "http", "localhost", "", "", false},
    {"Loopback4", kEnv, "http", "127.0.0.9", "80", "", false},
    {"Loopback6", kEnv, "http", "::1", "", "", false},
    {"NoProxyHost", kEnv, "http", "skip.test", "", "", false},
    {"NoProxySubdomainOfHost", kEnv, "http", "x.skip.test", "", "", false},
    {"NoProxyDotDomain", kEnv, "http", "x.domain.test", "", "", false},
    {"NoProxyDotDomainNotItself", kEnv, "http", "domain.test", "", "http://proxy.test:3128", false},
    {"NoProxyRange", kEnv, "http", "10.1.2.3", "", "", false},
    {"NoProxyAddress", kEnv, "http", "192.168.1.1", "", "", false},
    {"NoProxyPortMatches", kEnv, "http", "only.test", "8080", "", false},
    {"NoProxyPortDiffers", kEnv, "http", "only.test", "", "http://proxy.test:3128", false},
    {"NoProxyStar", {"p.test", "", "*", false}, "http", "a.test", "", "", false},
    {"NoHttpsProxy", {"p.test", "", "", false}, "https", "a.test", "", "", false},
    {"Socks5", {"socks5://s.test:1080", "", "", false}, "http", "a.test", "", "socks5h://s.test:1080", false},
    {"OtherSchemeReadAsHttp", {"ftp://f.test", "", "", false}, "http", "a.test", "", "http://ftp://f.test", false},
    {"CgiRefusesHttpProxy", {"p.test", "", "", true}, "http", "a.test", "", "", true},
    {"CgiKeepsHttpsProxy", {"", "p.test", "", true}, "https", "a.test", "", "http://p.test", false},
    {"CgiLoopbackIsDirect", {"p.test", "", "", true}, "http", "127.0.0.1", "", "", false},
};

class ProxyChoiceTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyChoiceTest, Chooses) {
    const auto& c = GetParam();
    // The port is passed as a string; an empty string means the URL named no port.
    const auto choice = ChooseProxy(c.env, c.scheme, c.host, c.port);
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(!choice.error.empty(), c.fails);
}
INSTANTIATE_TEST_SUITE_P(Environment, ProxyChoiceTest, testing::ValuesIn(kProxyCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A subdomain must end in "." plus the parent, so "suba.test" is not one. An IPv6 literal matches
// only itself. AsciiHost lowercases the name and writes a non-ASCII label in its xn-- form.
TEST(Hosts, SubdomainRule) {
    using service::fetch::IsDomainOrSubdomain;
    EXPECT_TRUE(IsDomainOrSubdomain("a.test", "a.test"));
    EXPECT_TRUE(IsDomainOrSubdomain("sub.a.test", "a.test"));
    EXPECT_FALSE(IsDomainOrSubdomain("suba.test", "a.test"));
    EXPECT_FALSE(IsDomainOrSubdomain("a.test", "sub.a.test"));
    EXPECT_TRUE(IsDomainOrSubdomain("::1", "::1"));
    EXPECT_FALSE(IsDomainOrSubdomain("x::1", "1"));
    EXPECT_EQ(service::fetch::AsciiHost("B\xC3\xBC" "cher.Example"), "xn--bcher-kva.example");
    EXPECT_EQ(service::fetch::AsciiHost("Plain.TEST"), "plain.test");
}

// Found by tests/fuzz/redirect_fuzz: curl reads "10.127.1" as 10.127.0.1, so
// the caller's Authorization went to another address than "127.1" (127.0.0.1).
TEST(Hosts, AnIpAddressHasNoSubdomains) {
    using service::fetch::IsDomainOrSubdomain;
    // Every parent here is something that could be read as an IPv4 address: dotted, with a
    // trailing dot, in hex, or a single number. Each one equals itself, but no label put in front
    // of it makes a subdomain.
    for (const char* parent : {"127.1", "1.2.3.4", "1.2.3.4.", "0x7f.1", "a.0X1F", "7"}) {
        EXPECT_TRUE(IsDomainOrSubdomain(parent, parent)) << parent;
        EXPECT_FALSE(IsDomainOrSubdomain(std::string("10.") + parent, parent)) << parent;
        EXPECT_FALSE(IsDomainOrSubdomain(std::string("x.") + parent, parent)) << parent;
    }
    // A last label with letters in it, such as "b1" or "0xg" (g is not a hex digit), keeps the
    // usual subdomain rule.
    EXPECT_TRUE(IsDomainOrSubdomain("a.b1.test", "b1.test"));
    EXPECT_TRUE(IsDomainOrSubdomain("a.0xg", "0xg"));

    // The walk starts at 127.1 with the caller's header. Following to 10.127.1 drops the header,
    // and coming back to 127.1 does not restore it.
    service::fetch::RedirectWalk walk(*service::url::Parse("http://127.1/").url, "Bearer x");
    EXPECT_EQ(walk.Authorization(), "Bearer x");
    ASSERT_FALSE(walk.Follow("http://10.127.1/"));
    EXPECT_EQ(walk.Authorization(), "");
    ASSERT_FALSE(walk.Follow("http://127.1/back"));
    EXPECT_EQ(walk.Authorization(), "") << "never again once left off";
}

// Every host name reaches the one target server through it, as a proxy.
class ProxiedTest : public testing::Test {
protected:
    // Only the http proxy is set, and it points at the target server itself, so names like a.test
    // need no DNS: the server answers them all and reports the Host it saw.
    void SetUp() override {
        service::fetch::TransportOptions o;
        o.proxy = ProxyEnv{server.Origin(), "", "", false};
        transport = std::make_unique<service::fetch::Transport>(loop.Io(), o);
    }
    void TearDown() override {
        loop.Stop();
        transport.reset();
    }
    std::string at(const std::string& host, const std::string& path) const {
        // Each URL uses the server's own port, so a request that skips the proxy still lands on
        // the same server.
        return "http://" + host + ":" + std::to_string(server.Port()) + path;
    }
    // A chain through the given URLs, ending at /echo on the last.
    std::string chain(std::vector<std::string> hosts) const {
        std::string url = at(hosts.back(), "/echo");
        for (auto it = hosts.rbegin() + 1; it != hosts.rend(); ++it) url = at(*it, "/to?loc=" + encode(url));
        return url;
    }

    // Declared before loop and transport, so it is destroyed after both of them.
    TargetServer server;
    Loop loop;
    std::unique_ptr<service::fetch::Transport> transport;
};

struct AuthCase {
    const char* name;
    std::vector<std::string> hosts;
    // "(none)" is the value the echo reports when no such header arrived.
    const char* authorization;  // what the last request carries
};

class AuthorizationTest : public ProxiedTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(AuthorizationTest, FollowsOnlyToTheFirstHostAndItsSubdomains) {
    const auto& c = GetParam();
    const auto f = FetchAll(*transport, loop, chain(c.hosts), "Bearer t");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(field(f.body, "proxied"), "yes");
    const std::string last = c.hosts.back().substr(c.hosts.back().find('@') + 1);
    EXPECT_EQ(field(f.body, "host"), last + ":" + std::to_string(server.Port()));
    EXPECT_EQ(field(f.body, "authorization"), c.authorization);
}

// The header stays while each hop is the first host or one of its subdomains. It is dropped for
// good at the first other host. After it is dropped, user info in the URL produces a Basic header
// of its own.
const AuthCase kAuthCases[] = {
    {"SameHost", {"a.test", "a.test"}, "Bearer t"},
    {"Subdomain", {"a.test", "sub.a.test"}, "Bearer t"},
    {"DeepSubdomain", {"a.test", "x.sub.a.test", "a.test"}, "Bearer t"},
    {"OtherHost", {"a.test", "b.test"}, "(none)"},
    {"ParentDomain", {"sub.a.test", "a.test"}, "(none)"},
    {"LookAlike", {"a.test", "xa.test"}, "(none)"},
    {"NeverBackOnceDropped", {"a.test", "b.test", "a.test"}, "(none)"},
    {"CaseIgnored", {"a.test", "A.TEST"}, "Bearer t"},
    {"UserInfoAfterDrop", {"a.test", "u:p@b.test"}, "Basic dTpw"},
};
INSTANTIATE_TEST_SUITE_P(Redirects, AuthorizationTest, testing::ValuesIn(kAuthCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ProxiedTest, PortsAreIgnored) {
    // Only the port changes, so the header is kept. Port 1 is never dialled: the request goes
    // through the proxy, which reports "a.test:1" as the Host.
    const std::string url = at("a.test", "/to?loc=" + encode("http://a.test:1/echo"));
    const auto f = FetchAll(*transport, loop, url, "Bearer t");
    EXPECT_EQ(field(f.body, "authorization"), "Bearer t");
    EXPECT_EQ(field(f.body, "host"), "a.test:1");
}

TEST_F(ProxiedTest, LoopbackIsNeverProxied) {
    // Origin() names a loopback address, so ChooseProxy goes direct even though a proxy is set,
    // and the server counts no proxied request.
    const auto f = FetchAll(*transport, loop, server.Origin() + "/echo");
    EXPECT_EQ(field(f.body, "proxied"), "no");
    EXPECT_EQ(server.ProxiedRequests(), 0u);
}

// An https origin: openssl s_server serving tests/data/fetch with the test
// certificate for 127.0.0.1 and localhost.
class TlsServer {
public:
    // In -WWW mode s_server serves files from the folder it runs in. The chdir lets the relative
    // certificate paths and /doc.xml resolve there, and a failed chdir or exec exits the child
    // with 127.
    TlsServer() : port_(FreePort()) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(TestDataPath("fetch").c_str()) != 0) _exit(127);
            const std::string accept = std::to_string(port_);
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
                   "tls/server.pem", "-key", "tls/server.key", "-WWW", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls for up to 100 × 50 ms = 5 s and then returns whether or not the server listens; if
        // it never does, the fetch in the test fails.
        for (int i = 0; i < 100; ++i) {  // until it listens
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~TlsServer() {
        // waitpid reaps the child after SIGTERM, so no zombie is left between tests.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    unsigned short Port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_ = -1;
};

class TlsTest : public testing::Test {
protected:
    void start(std::string caFile) {
        service::fetch::TransportOptions o;
        o.proxy = ProxyEnv{};
        o.caFile = std::move(caFile);
        // A 1 s handshake deadline, scaled by kSlowdown, keeps the silent-server test short; the
        // sweep interval is set well below it.
        o.deadlines.tlsHandshake = std::chrono::milliseconds(1000) * kSlowdown;
        o.deadlines.sweep = std::chrono::milliseconds(100);
        transport = std::make_unique<service::fetch::Transport>(loop.Io(), o);
    }
    void TearDown() override {
        loop.Stop();
        transport.reset();
    }
    // "localhost" is one of the names the test certificate covers.
    std::string url() const { return "https://localhost:" + std::to_string(tls.Port()) + "/doc.xml"; }

    TlsServer tls;
    Loop loop;
    std::unique_ptr<service::fetch::Transport> transport;
};

TEST_F(TlsTest, TrustedTestRoot) {
    start(TestDataPath("fetch/tls/ca.pem"));
    const auto f = FetchAll(*transport, loop, url());
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.body, ReadFile(TestDataPath("fetch/doc.xml")));
}

TEST_F(TlsTest, UnknownRootFailsVerification) {
    // With no CA file the test root is not trusted. The error keeps the Get "<url>": prefix and
    // names the certificate.
    start("");
    const auto f = FetchAll(*transport, loop, url());
    EXPECT_TRUE(f.error.starts_with("Get \"" + url() + "\": ")) << f.error;
    EXPECT_NE(f.error.find("certificate"), std::string::npos) << f.error;
}

TEST_F(TlsTest, SilentServerHitsTheHandshakeDeadline) {
    start(TestDataPath("fetch/tls/ca.pem"));
    // The kernel completes the TCP handshake on a listening socket that
    // never accepts: TLS then waits for an answer that never comes.
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free port. Nothing ever calls accept and io is never run, so
    // connections complete only at the TCP level.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    const auto t0 = std::chrono::steady_clock::now();
    const auto f = FetchAll(*transport, loop, url);
    EXPECT_EQ(f.error, "Get \"" + url + "\": TLS handshake timeout");
    // The fetch must end well before 5 s (scaled) against the 1 s deadline; this bound rules out a
    // fetch that hangs until some later timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5) * kSlowdown);
}

}  // namespace
