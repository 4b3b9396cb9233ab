/*
 * Routes requests by exact GET path, answers everything else with 404, and redirects a
 * trailing-slash GET to its bare route. Get stores each handler already wrapped in the layers. The
 * unmatched chain is wrapped the same way once, in the constructor. Dispatch tries an exact match,
 * then the trailing-slash redirect, and otherwise runs the unmatched chain with status 404 preset.
 * The redirect's Location comes from TrailingSlashRedirect, which cleans paths with CleanPath and
 * escapes them for the header and the HTML body.
 */
#include "service/web/router.h"

namespace service::web {

namespace {

// Only these bytes of X-Forwarded-Prefix reach the Location; all others are dropped.
bool safePrefixChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '-';
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only bytes >= 0x80 become %xx. ASCII bytes, spaces included, pass through.
std::string hexEscapeNonAscii(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> segs;
    std::size_t i = 0;
    // `<=` lets the last segment be read: for the final segment find returns npos, which min turns
    // into the size. A trailing "/" yields an empty segment, which is skipped.
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        const std::string_view seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Traced: "/a/./b/../c//" gives "/a/c". "../../x" keeps both "..", because a ".."
            // never removes another "..". "/../x" drops the ".." and gives "/x".
            if (!segs.empty() && segs.back() != "..")
                segs.pop_back();
            else if (!rooted)
                segs.push_back(seg);
            continue;
        }
        segs.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k > 0) out += '/';
        out += segs[k];
    }
    return out.empty() ? "." : out;
}

Redirect TrailingSlashRedirect(std::string_view routePath, std::string_view forwardedPrefix,
                               std::string_view absolutePrefix, std::string_view rawQuery) {
    std::string path(routePath);
    // "." means the prefix was empty or cleaned to nothing, so no prefix is added.
    if (const std::string prefix = CleanPath(forwardedPrefix); prefix != ".") {
        std::string safe;
        for (char c : prefix) {
            if (!safePrefixChar(c)) continue;
            // Dropped bytes can leave doubled slashes: "/a/%/b" becomes "/a//b" once "%" is
            // dropped, and this collapses it to "/a/b".
            if (c == '/' && !safe.empty() && safe.back() == '/') continue;
            safe += c;
        }
        path = safe + "/" + path;
    }
    std::string target = std::string(absolutePrefix) + path;
    if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
    // Only a relative Location is cleaned. Traced: route "/docs", prefix "/api/" and query "a=1"
    // give "/api//docs?a=1", which cleans to "/api/docs?a=1". With an absolute prefix, the path is
    // used as built.
    if (absolutePrefix.empty()) {
        // A target not starting with "/" gets the part of `path` up to its last "/" put in front.
        // When there is no "/", rfind's npos + 1 is 0 and nothing is added.
        if (target.empty() || target.front() != '/')
            target = path.substr(0, path.rfind('/') + 1) + target;
        const std::size_t q = target.find('?');
        const std::string query = q == std::string::npos ? "" : target.substr(q);
        std::string p = target.substr(0, q);
        const bool trailing = !p.empty() && p.back() == '/';
        p = CleanPath(p);
        // CleanPath drops a trailing "/", so one that was there is put back.
        if (trailing && p.back() != '/') p += '/';
        target = p + query;
    }
    // The body escapes the unencoded target for HTML, not the %xx form used in the Location.
    return {hexEscapeNonAscii(target),
            "<a href=\"" + htmlEscape(target) + "\">Moved Permanently</a>.\n\n"};
}

Router::Router(std::vector<Layer> layers) : layers_(std::move(layers)) {
    unmatched_ = wrap([](Exchange&) {});
}

// Runs in reverse so that the first layer ends up outermost: layers A, B give A(B(inner)).
Chain Router::wrap(Chain inner) const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) inner = (*it)(std::move(inner));
    return inner;
}

// Registering the same path again replaces the earlier chain.
void Router::Get(const std::string& path, Handler handler) {
    get_[path] = wrap([h = std::move(handler)](Exchange& ex) { h(ex); });
}

void Router::Dispatch(Exchange& ex) const {
    const std::string_view path = ex.Path();
    if (ex.Method() == "GET") {
        if (const auto it = get_.find(path); it != get_.end()) {
            it->second(ex);
            ex.HandOver();
            return;
        }
        // "/" itself never redirects, and only one slash is removed: for "/a//" the lookup is
        // "/a/".
        if (path.size() > 1 && path.back() == '/') {
            const std::string_view bare = path.substr(0, path.size() - 1);
            if (get_.find(bare) != get_.end()) {
                redirect(ex, std::string(bare));
                return;
            }
        }
    }
    // The status is set before the chain runs so that layers see 404. The default body is written
    // only if no layer handed over or changed the status.
    ex.SetStatus(404);
    unmatched_(ex);
    if (!ex.HandedOver() && ex.Status() == 404) {
        ex.SetHeader("Content-Type", "text/plain");
        ex.Write("404 page not found");
    }
    ex.HandOver();
}

// Called directly, so no layer sees the redirect.
void Router::redirect(Exchange& ex, const std::string& routePath) const {
    const Redirect r = TrailingSlashRedirect(routePath, ex.Header("X-Forwarded-Prefix"),
                                             ex.Head().absolutePrefix, ex.RawQuery());
    ex.SetStatus(301);
    ex.SetHeader("Location", r.location);
    ex.SetHeader("Content-Type", "text/html; charset=utf-8");
    ex.Write(r.body);
}

}  // namespace service::web
