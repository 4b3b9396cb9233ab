/*
 * Holds one fetch's state across redirects: the current URL, the previous URL, the caller's
 * Authorization, the first host in ASCII form, and whether those credentials were dropped. Before
 * each request, Refusal, Authorization and Referer are asked. Follow moves the walk on each
 * Location and may drop the credentials for good.
 */
#include "service/fetch/redirect.h"

#include "service/fetch/hosts.h"
#include "service/url/quote.h"

namespace service::fetch {
namespace {

// Base64 with '=' padding. Example: 4 input bytes give one group of 4 characters plus 2 characters
// and '==', 8 in all, as reserved.
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// firstHost_ reads url_, which is declared before it and so already holds the target.
RedirectWalk::RedirectWalk(url::URL target, std::string authorization)
    : url_(std::move(target)),
      callerAuth_(std::move(authorization)),
      firstHost_(AsciiHost(url_.Hostname())) {}

std::string RedirectWalk::Refusal() const {
    if (url_.Scheme != "http" && url_.Scheme != "https")
        return "unsupported protocol scheme " + url::Quote(url_.Scheme);
    if (url_.Hostname().empty()) return "http: no Host in request URL";
    return {};
}

std::string RedirectWalk::Authorization() const {
    // A non-empty caller header wins until it is dropped. After that, user information in the
    // current URL, if any, goes as Basic.
    if (!callerAuth_.empty() && !authDropped_) return callerAuth_;
    if (url_.User) return "Basic " + base64(url_.User->username + ":" + url_.User->password);
    return {};
}

std::string RedirectWalk::Referer() const {
    if (!previous_ || (previous_->Scheme == "https" && url_.Scheme == "http")) return {};
    url::URL r = *previous_;
    r.User.reset();
    return r.String();
}

std::optional<std::string> RedirectWalk::Follow(std::string_view location) {
    auto ref = url::Parse(location);
    if (!ref.url)
        return "failed to parse Location header " + url::Quote(location) + ": " + ref.error;
    // previous_ changes only once the Location has parsed.
    previous_ = url_;
    url_ = url_.ResolveReference(*ref.url);
    // The drop is sticky: a later redirect back to the first host does not restore the caller's
    // header.
    if (!IsDomainOrSubdomain(AsciiHost(url_.Hostname()), firstHost_)) authDropped_ = true;
    return std::nullopt;
}

std::string RequestUrl(const url::URL& u) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = u.Scheme + "://" + u.Host;
    for (const char ch : u.RequestURI()) {
        const auto c = static_cast<unsigned char>(ch);
        // Space, control bytes and DEL become %XX, so a space becomes '%20'. Bytes from 0x80 up
        // pass unchanged.
        if (c <= 0x20 || c == 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace service::fetch
