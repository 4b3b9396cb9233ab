// Unit tests of the web layer's texts: durations, entry layout, client
// address, trusted proxies, path cleaning and the trailing-slash redirect.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "service/web/format.h"
#include "service/web/layers.h"
#include "service/web/request.h"
#include "service/web/router.h"
#include "service/web/server.h"

namespace {

using namespace std::chrono_literals;
namespace web = service::web;
namespace ip = boost::asio::ip;

struct DurationCase {
    std::chrono::nanoseconds d;
    const char* text;
};
const DurationCase kDurations[] = {
    {0ns, "0s"},
    {1ns, "1ns"},
    {999ns, "999ns"},
    {1000ns, "1\u00b5s"},
    {845200ns, "845.2\u00b5s"},
    {1500ns, "1.5\u00b5s"},
    {999999ns, "999.999\u00b5s"},
    {1ms, "1ms"},
    {12345678ns, "12.345678ms"},
    {999999999ns, "999.999999ms"},
    {1s, "1s"},
    {1500ms, "1.5s"},
    {1s + 1ns, "1.000000001s"},
    {59s, "59s"},
    {60s, "1m0s"},
    {123s, "2m3s"},
    {3605s, "1h0m5s"},
    {100h, "100h0m0s"},
    {-1500ms, "-1.5s"},
};

TEST(DurationText, Table) {
    for (const auto& c : kDurations) EXPECT_EQ(web::DurationText(c.d), c.text) << c.d.count();
}

TEST(HttpDate, ImfFixdate) {
    const auto t = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(web::HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

web::Entry entry(int status, std::chrono::nanoseconds latency, std::string_view method,
                 std::string_view path, std::string_view query = "") {
    web::Entry e;
    e.tag = "QUORVANE";
    e.when = std::chrono::system_clock::now();
    e.status = status;
    e.latency = latency;
    e.client = "127.0.0.1";
    e.method = method;
    e.path = path;
    e.rawQuery = query;
    return e;
}

// Drops the 21 characters of the local time, which the layout test does not fix.
std::string withoutTime(std::string s) {
    const std::string prefix = "[QUORVANE] ";
    EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
    return s.erase(prefix.size(), 21);
}

TEST(FormatEntry, PlainLayout) {
    EXPECT_EQ(
        withoutTime(web::FormatEntry(entry(200, 1234567ns, "GET", "/quorvane", "target=x"), false)),
        "[QUORVANE]  | 200 |    1.234567ms |       127.0.0.1 | GET      \"/quorvane?target=x\"\n");
    EXPECT_EQ(withoutTime(web::FormatEntry(entry(404, 845200ns, "OPTIONS", "/"), false)),
              "[QUORVANE]  | 404 |       845.2\u00b5s |       127.0.0.1 | OPTIONS  \"/\"\n");
    // Longer values push the rest of the line along.
    auto e = entry(500, 65250ms, "PROPFIND", "/a\"b\n");
    e.client = "2001:db8::1234:5678:9abc";
    EXPECT_EQ(withoutTime(web::FormatEntry(e, false)),
              "[QUORVANE]  | 500 |          1m5s | 2001:db8::1234:5678:9abc | PROPFIND  "
              "\"/a\\\"b\\n\"\n");
}

TEST(FormatEntry, TimeIsLocalLogForm) {
    const std::string s = web::FormatEntry(entry(200, 1ns, "GET", "/"), false);
    const std::string time = s.substr(11, 21);
    EXPECT_EQ(time, web::LogTime(std::chrono::system_clock::now()))
        << "(fails only across a second boundary)";
    EXPECT_EQ(time.size(), 21u);
    EXPECT_EQ(time[4], '/');
    EXPECT_EQ(time.substr(10, 3), " - ");
}

TEST(FormatEntry, LatencyAboveAMinuteInWholeSeconds) {
    EXPECT_NE(web::FormatEntry(entry(200, 65250ms, "GET", "/"), false).find("|          1m5s |"),
              std::string::npos);
    EXPECT_NE(web::FormatEntry(entry(200, 60s, "GET", "/"), false).find("|          1m0s |"),
              std::string::npos);
    EXPECT_NE(web::FormatEntry(entry(200, 59500ms, "GET", "/"), false).find("|         59.5s |"),
              std::string::npos);
}

TEST(FormatEntry, Colours) {
    EXPECT_EQ(withoutTime(web::FormatEntry(entry(200, 1ms, "GET", "/"), true)),
              "[QUORVANE]  |\x1b[97;42m 200 \x1b[0m|           1ms |       127.0.0.1 |\x1b[97;44m "
              "GET     "
              "\x1b[0m \"/\"\n");
    struct {
        int status;
        const char* colour;
    } statuses[] = {{200, "\x1b[97;42m"},
                    {301, "\x1b[90;47m"},
                    {404, "\x1b[90;43m"},
                    {500, "\x1b[97;41m"},
                    {100, "\x1b[97;41m"}};
    for (auto s : statuses)
        EXPECT_NE(web::FormatEntry(entry(s.status, 1ms, "GET", "/"), true)
                      .find(std::string("|") + s.colour),
                  std::string::npos)
            << s.status;
    struct {
        const char* method;
        const char* colour;
    } methods[] = {{"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
                   {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
                   {"OPTIONS", "\x1b[90;47m"}, {"PRI", "\x1b[0m"}};
    for (auto m : methods)
        EXPECT_NE(web::FormatEntry(entry(200, 1ms, m.method, "/"), true)
                      .find(std::string(" |") + m.colour + " " + m.method),
                  std::string::npos)
            << m.method;
}

TEST(FormatEntry, PrivateErrorLines) {
    auto e = entry(200, 1ms, "GET", "/quorvane");
    e.errors = {"write tcp 127.0.0.1:8123->127.0.0.1:5000: write: broken pipe", "second"};
    const std::string s = web::FormatEntry(e, false);
    EXPECT_NE(s.find("\"/quorvane\"\nError #01: write tcp 127.0.0.1:8123->127.0.0.1:5000: write: "
                     "broken pipe\n"
                     "Error #02: second\n"),
              std::string::npos)
        << s;
}

TEST(FormatEntry, PasswordOfATargetUrlIsHidden) {
    EXPECT_EQ(web::RedactQuery("target=http://user:secret@example.com/a&x=1"),
              "target=http://user:***@example.com/a&x=1");
    EXPECT_EQ(web::RedactQuery("target=http%3A%2F%2Fuser%3Asecret%40example.com%2Fa"),
              "target=http%3A%2F%2Fuser%3A***%40example.com%2Fa");
    EXPECT_EQ(web::RedactQuery("target=http://user@example.com/"),
              "target=http://user@example.com/");
    EXPECT_EQ(web::RedactQuery("target=http://example.com/a@b:c"),
              "target=http://example.com/a@b:c");
    EXPECT_EQ(web::RedactQuery("a=b"), "a=b");
}

struct ClientCase {
    const char* name;
    const char* trusted;
    const char* peer;
    const char* forwardedFor;
    const char* realIp;
    const char* client;
};
const ClientCase kClients[] = {
    {"NoProxiesIgnoresHeaders", "", "127.0.0.1", "10.0.0.1, 10.0.0.2", "", "127.0.0.1"},
    {"PeerAndLastHopTrusted", "127.0.0.1,10.0.0.2", "127.0.0.1", "10.0.0.1, 10.0.0.2", "",
     "10.0.0.1"},
    {"OnlyPeerTrusted", "127.0.0.1", "127.0.0.1", "10.0.0.1, 10.0.0.2", "", "10.0.0.2"},
    {"UnusableFallsToRealIp", "127.0.0.1", "127.0.0.1", "10.0.0.1, x", "10.9.9.9", "10.9.9.9"},
    {"UnusableFallsToPeer", "127.0.0.1", "127.0.0.1", "10.0.0.1, x", "", "127.0.0.1"},
    {"AllTrustedTakesFirst", "10.0.0.0/8,127.0.0.1", "127.0.0.1", " 10.0.0.1 ,10.0.0.2", "",
     "10.0.0.1"},
    {"CidrRange", "127.0.0.0/8", "127.0.0.1", "192.0.2.7", "", "192.0.2.7"},
    {"PeerOutsideRange", "10.0.0.0/8", "127.0.0.1", "192.0.2.7", "", "127.0.0.1"},
    {"Ipv6Peer", "", "::1", "", "", "::1"},
    {"MappedPeerIsIpv4", "127.0.0.1", "::ffff:127.0.0.1", "192.0.2.8", "", "192.0.2.8"},
    {"Ipv6Item", "::1", "::1", "2001:db8::1", "", "2001:db8::1"},
};

TEST(ClientAddress, Table) {
    for (const auto& c : kClients) {
        std::string error;
        const auto trusted = web::TrustedProxies::Parse(c.trusted, error);
        ASSERT_TRUE(trusted) << c.name << ": " << error;
        EXPECT_EQ(web::ClientAddress(ip::make_address(c.peer), c.forwardedFor, c.realIp, *trusted),
                  c.client)
            << c.name;
    }
}

TEST(ClientAddress, ZonedPeerIsEmpty) {
    std::string error;
    const auto trusted = web::TrustedProxies::Parse("", error);
    EXPECT_EQ(web::ClientAddress(ip::make_address("fe80::1%1"), "", "", *trusted), "");
}

TEST(TrustedProxies, Parse) {
    std::string error;
    for (const char* ok : {"", "  ", "10.0.0.1", "10.0.0.0/8, ::1", "2001:db8::/32,192.0.2.1/32"})
        EXPECT_TRUE(web::TrustedProxies::Parse(ok, error)) << ok;
    for (const char* bad :
         {"10.0.0", "x", "10.0.0.1/33", "::1/129", "10.0.0.1,", "10.0.0.0/", "localhost"}) {
        error.clear();
        EXPECT_FALSE(web::TrustedProxies::Parse(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(ColoursWanted, DumbTerminalOrFile) {
    EXPECT_FALSE(web::ColoursWanted(-1, "xterm"));
    EXPECT_FALSE(web::ColoursWanted(-1, nullptr));
}

struct CleanCase {
    const char* in;
    const char* out;
};
const CleanCase kCleans[] = {
    {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"},    {"a/./b", "a/b"},
    {"/../a", "/a"}, {"a/../..", ".."}, {"../../a", "../../a"}, {"/a/b/..", "/a"},
    {"api", "api"},  {"/a b", "/a b"},
};

TEST(CleanPath, Table) {
    for (const auto& c : kCleans) EXPECT_EQ(web::CleanPath(c.in), c.out) << c.in;
}

struct RedirectCase {
    const char* prefix;
    const char* query;
    const char* location;
};
const RedirectCase kRedirects[] = {
    {"", "", "/quorvane"},
    {"", "target=a&b=c", "/quorvane?target=a&b=c"},
    {"/api", "", "/api/quorvane"},
    {"/a b", "", "/ab/quorvane"},
    {"/", "", "/quorvane"},
    {"api", "", "api/api/quorvane"},
    {"/x/../y//z/", "q", "/y/z/quorvane?q"},
    {"/<script>", "", "/script/quorvane"},
};

TEST(TrailingSlashRedirect, Table) {
    for (const auto& c : kRedirects)
        EXPECT_EQ(web::TrailingSlashRedirect("/quorvane", c.prefix, "", c.query).location,
                  c.location)
            << c.prefix;
}

TEST(TrailingSlashRedirect, BodyAndEscapes) {
    const auto r = web::TrailingSlashRedirect("/quorvane", "", "", "target=a&b=c");
    EXPECT_EQ(r.body, "<a href=\"/quorvane?target=a&amp;b=c\">Moved Permanently</a>.\n\n");
    const auto u = web::TrailingSlashRedirect("/quorvane", "", "", "q=\xc3\xa9'\"<>");
    EXPECT_EQ(u.location, "/quorvane?q=%c3%a9'\"<>");
    EXPECT_EQ(u.body,
              "<a href=\"/quorvane?q=\xc3\xa9&#39;&#34;&lt;&gt;\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(web::TrailingSlashRedirect("/quorvane", "/api", "http://h:1", "").location,
              "http://h:1/api//quorvane");
}

TEST(TransientAcceptError, RetriesOnlyPassingFailures) {
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED})
        EXPECT_TRUE(web::TransientAcceptError({e, boost::system::system_category()})) << e;
    for (int e : {EBADF, EINVAL, ENOTSOCK})
        EXPECT_FALSE(web::TransientAcceptError({e, boost::system::system_category()})) << e;
}

}  // namespace
