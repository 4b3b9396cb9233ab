/*
 * Decides per request whether libcurl connects directly or through a proxy taken from the
 * environment, and gives that proxy as a URL. FromEnvironment reads the variables once.
 * ChooseProxy then picks a value by scheme. Loopback hosts and NO_PROXY matches go direct. An HTTP
 * proxy is refused under CGI. NO_PROXY compares IP addresses and CIDR ranges as inet_pton bytes,
 * and names by label suffix.
 */
#include "service/fetch/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace service::fetch {
namespace {

// The upper-case name wins only when it is set and non-empty. The lower-case one is taken even
// when it is empty, which reads as no value.
std::string env(const char* upper, const char* lowerName) {
    if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
    if (const char* v = std::getenv(lowerName); v != nullptr) return v;
    return {};
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Ip {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
};

// Takes only what inet_pton accepts: four-part dotted decimal, or IPv6 text without brackets. A
// host name gives nullopt. IPv4 fills the first 4 of the 16 bytes.
std::optional<Ip> parseIp(std::string_view text) {
    std::string s(text);
    Ip ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        return ip;
    }
    return std::nullopt;
}

// Matches localhost in any case, any 127.x.x.x address, or exactly ::1.
bool isLoopback(std::string_view host) {
    if (lower(host) == "localhost") return true;
    const auto ip = parseIp(host);
    if (!ip) return false;
    if (ip->family == AF_INET) return ip->bytes[0] == 127;
    static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    return ip->bytes == kV6Loopback;
}

bool inRange(const Ip& ip, const Ip& net, int bits) {
    if (ip.family != net.family) return false;
    const int total = ip.family == AF_INET ? 32 : 128;
    if (bits < 0 || bits > total) return false;
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, mask = 0x80 >> (i % 8);
        if ((ip.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
    }
    return true;
}

// The conventional NO_PROXY list: "*", host names (a leading "." or "*."
// limits an entry to subdomains, a bare name matches itself and its
// subdomains), IP addresses, CIDR ranges, each optionally with ":port".
bool bypassed(std::string_view list, std::string_view hostIn, std::string_view port) {
    const std::string host = lower(hostIn);
    const auto hostIp = parseIp(host);
    std::size_t pos = 0;
    // The `<=` lets the last entry, which has no comma after it, be read. An empty list makes one
    // pass with an empty entry and returns false.
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string entry = lower(trim(list.substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A CIDR entry is tried before any port split, so it never carries a port. A host given as
        // a name never matches it.
        if (const auto slash = entry.find('/'); slash != std::string::npos) {
            const auto net = parseIp(entry.substr(0, slash));
            if (net && hostIp && inRange(*hostIp, *net, std::atoi(entry.c_str() + slash + 1)))
                return true;
            continue;
        }
        if (entry.front() == '[') {  // [v6]:port
            const auto close = entry.find(']');
            if (close == std::string::npos) continue;
            // A port is taken only when ':' directly follows ']'. A bare '[::1]' matches any port.
            const std::string entryPort =
                close + 2 <= entry.size() && entry[close + 1] == ':' ? entry.substr(close + 2) : "";
            if (!entryPort.empty() && entryPort != port) continue;
            entry = entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            const auto colon = entry.find(':');
            if (entry.substr(colon + 1) != port) continue;
            entry.resize(colon);
        }
        if (const auto ip = parseIp(entry)) {
            if (hostIp && hostIp->family == ip->family && hostIp->bytes == ip->bytes) return true;
            continue;
        }
        // '*.example.com' becomes '.example.com'. It then matches 'a.example.com' but not
        // 'example.com'.
        if (entry.starts_with("*.")) entry.erase(0, 1);
        if (entry.front() == '.') {
            if (host.size() > entry.size() && host.ends_with(entry)) return true;
            continue;
        }
        // The dot check keeps 'example.com' from matching 'badexample.com'.
        if (host == entry ||
            (host.size() > entry.size() && host.ends_with(entry) &&
             host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

std::string withScheme(std::string_view value) {
    const auto sep = value.find("://");
    if (sep != std::string_view::npos) {
        const std::string scheme = lower(value.substr(0, sep));
        if (scheme == "http" || scheme == "https") return std::string(value);
        // Remote name resolution, as a SOCKS5 proxy is asked for the host name.
        if (scheme == "socks5") return "socks5h://" + std::string(value.substr(sep + 3));
    }
    return "http://" + std::string(value);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
    ProxyEnv e;
    e.httpProxy = env("HTTP_PROXY", "http_proxy");
    e.httpsProxy = env("HTTPS_PROXY", "https_proxy");
    e.noProxy = env("NO_PROXY", "no_proxy");
    e.cgi = std::getenv("REQUEST_METHOD") != nullptr;
    return e;
}

ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        std::string_view port) {
    const std::string& value = scheme == "https" ? env.httpsProxy : env.httpProxy;
    // Loopback hosts and an empty proxy value go direct before NO_PROXY is read.
    if (value.empty() || isLoopback(host)) return {};
    // The port is filled in first, so an entry 'host:443' matches a URL that names no port.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    if (bypassed(env.noProxy, host, port)) return {};
    // Applies only to http, and only to hosts that NO_PROXY did not send direct.
    if (env.cgi && scheme == "http")
        return {{}, "refusing the HTTP_PROXY value while REQUEST_METHOD is set (CGI)"};
    return {withScheme(value), {}};
}

}  // namespace service::fetch
