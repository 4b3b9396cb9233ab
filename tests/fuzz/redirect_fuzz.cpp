// Redirect resolution as the fetch does it: RedirectWalk driven as
// Transport::Get drives it, from a target and the Location of each answer,
// for a caller with an Authorization and one without. Checks, per request:
// - its scheme is http or https and it has a host;
// - the caller's Authorization goes only to the first host or a subdomain of
//   it, as curl reads the URL it is handed (IDNA in ASCII form, IPv4 in the
//   dotted form it connects to); an IP address has no subdomains;
// - Basic credentials from user information go only to the host they were
//   written with;
// - the Referer is a URL without user information, never from https to http,
//   whose written form parses back to itself, with no control byte;
// - the URL's written form parses back to itself, and the URL handed to curl
//   holds no control byte;
// and a Location that does not parse leaves the walk where it was.
// Input: the target, then each Location, separated by NUL bytes.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/fetch/redirect.h"
#include "service/url/url.h"

namespace {

namespace fetch = service::fetch;
namespace url = service::url;

constexpr int kMaxRequests = 10;
constexpr std::string_view kCallerAuth = "Bearer fuzz-secret";

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
    std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(), int(b.size()),
                 b.data());
    std::abort();
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The host curl connects to for `u`, lower case, IDNA in ASCII form; none when
// curl refuses the URL, so that no request is made.
std::optional<std::string> curlHost(const std::string& u) {
    CURLU* h = curl_url();
    std::optional<std::string> out;
    char* host = nullptr;
    if (curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK)
        out = lower(host);
    curl_free(host);
    curl_url_cleanup(h);
    return out;
}

bool isIp(const std::string& host) {
    in_addr a;
    return host.starts_with('[') || inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool inScope(const std::string& host, const std::string& first) {
    if (host == first) return true;
    if (isIp(host) || isIp(first)) return false;
    return host.size() > first.size() && host.ends_with(first) &&
           host[host.size() - first.size() - 1] == '.';
}

bool hasCtl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

void roundTrip(const std::string& written) {
    const auto again = url::Parse(written);
    if (!again.url) fail("written form does not parse", written, again.error);
    if (again.url->String() != written) fail("written form changes", written, again.url->String());
}

// Basic credentials, encoded here rather than by the code under test.
std::string basic(const url::Userinfo& u) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = u.username + ":" + u.password;
    std::string out = "Basic ";
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (i + k < in.size() ? static_cast<unsigned char>(in[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= in.size() - i ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

void walk(const std::vector<std::string_view>& texts, std::string_view callerAuth) {
    const auto target = url::Parse(texts[0]);
    if (!target.url) return;
    fetch::RedirectWalk w(*target.url, std::string(callerAuth));
    // Each user information written, with the host written beside it.
    std::vector<std::pair<url::Userinfo, std::string>> written;
    if (target.url->User) written.emplace_back(*target.url->User, target.url->Host);
    std::optional<url::URL> previous;
    std::string firstHost;
    for (int sent = 1; sent <= kMaxRequests; ++sent) {
        const url::URL u = w.Url();
        if (!w.Refusal().empty()) return;
        if (u.Scheme != "http" && u.Scheme != "https")
            fail("request to another scheme", u.String());
        if (u.Hostname().empty()) fail("request without a host", u.String());
        const std::string request = fetch::RequestUrl(u);
        if (hasCtl(request)) fail("control byte in the URL handed to curl", request);
        const auto host = curlHost(request);
        if (!host) return;  // curl refuses it: the fetch fails here
        if (sent == 1) firstHost = *host;
        roundTrip(u.String());

        const std::string auth = w.Authorization();
        if (!callerAuth.empty() && auth == callerAuth && !inScope(*host, firstHost))
            fail("Authorization carried out of scope", firstHost, *host);
        if (auth.starts_with("Basic ") && auth != callerAuth) {
            bool found = false;
            for (const auto& [user, at] : written)
                found = found || (at == u.Host && basic(user) == auth);
            if (!found) fail("user information sent to another host", u.String(), auth);
        }
        const std::string referer = w.Referer();
        if (!previous && !referer.empty()) fail("Referer on the first request", referer);
        if (!referer.empty()) {
            if (hasCtl(referer)) fail("control byte in the Referer", referer);
            if (previous->Scheme == "https" && u.Scheme == "http")
                fail("Referer from https to http", referer);
            roundTrip(referer);
            if (url::Parse(referer).url->User) fail("user information in the Referer", referer);
        }

        if (std::size_t(sent) >= texts.size()) return;
        const std::string_view location = texts[std::size_t(sent)];
        if (location.empty()) return;  // the answer is final
        const std::string before = u.String();
        if (w.Follow(location)) {
            if (w.Url().String() != before) fail("a bad Location moved the walk", location);
            return;
        }
        const auto ref = url::Parse(location);
        if (ref.url->User) written.emplace_back(*ref.url->User, ref.url->Host);
        previous = u;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> texts;
    for (std::size_t at = 0;;) {
        const auto cut = in.find('\0', at);
        texts.push_back(in.substr(at, cut == std::string_view::npos ? cut : cut - at));
        if (cut == std::string_view::npos || texts.size() > kMaxRequests) break;
        at = cut + 1;
    }
    walk(texts, kCallerAuth);
    walk(texts, "");
    return 0;
}
