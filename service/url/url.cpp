#include "service/url/url.h"

#include "service/url/quote.h"

namespace service::url {
namespace {

// Which component a text belongs to; each allows its own set of bytes
// unescaped, and percent escapes mean different things in each.
enum class Part { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool shouldEscape(char c, Part part) {
    if (isAlnum(c) || in(c, "-_.~")) return false;
    // Sub-delims of a reg-name, ':' of the port, brackets of an IPv6 literal,
    // and < > " which no host can use escaped either.
    if ((part == Part::Host || part == Part::Zone) && in(c, "!$&'()*+,;=:[]<>\"")) return false;
    if (in(c, "$&+,/:;=?@")) {  // reserved: each part lets its own through
        switch (part) {
            case Part::Path:  // the path is handled whole, so only '?' would mislead
                return c == '?';
            case Part::UserPassword:  // ':' separates the password
                return in(c, "@/?:");
            case Part::Fragment:
                return false;
            default:
                return true;
        }
    }
    return !(part == Part::Fragment && in(c, "!()*"));
}

std::string escape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ' && part == Part::QueryComponent) {
            out += '+';
        } else if (shouldEscape(c, part)) {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kUpperHex[b >> 4];
            out += kUpperHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + Quote(s); }

// Decodes the percent escapes of `s` into `out`; on a bad escape or a byte
// that the part cannot hold, returns false with the cause in `err`.
bool unescape(std::string_view s, Part part, std::string& out, std::string& err) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                err = escapeError(s.substr(i, 3));
                return false;
            }
            const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            const bool pct25 = s.substr(i, 3) == "%25";
            // A host may escape only non-ASCII bytes, but "%25" brings in the
            // zone of an IPv6 literal.
            if (part == Part::Host && v < 0x80 && !pct25) {
                err = escapeError(s.substr(i, 3));
                return false;
            }
            // A zone may escape only bytes it could hold unescaped (and the
            // space that some systems put in zone names); non-ASCII bytes
            // too, so that the written form of such a zone parses back.
            if (part == Part::Zone && !pct25 && v != ' ' && v < 0x80 &&
                shouldEscape(static_cast<char>(v), Part::Host)) {
                err = escapeError(s.substr(i, 3));
                return false;
            }
            i += 3;
            continue;
        }
        if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 &&
            shouldEscape(c, part)) {
            err = "invalid character " + Quote(s.substr(i, 1)) + " in host name";
            return false;
        }
        ++i;
    }
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && part == Part::QueryComponent) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return true;
}

// Whether `s` may stand as the written form of a component as it is: every
// byte allowed unescaped there, or a sub-delim, or a percent sign.
bool validEncoded(std::string_view s, Part part) {
    for (char c : s)
        if (!in(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, part)) return false;
    return true;
}

bool hasControlByte(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

struct Failure {
    std::string cause;
};

// Splits off a leading scheme; `rest` is what follows its colon, or the
// whole text when it has none.
bool getScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest, Failure& f) {
    scheme = {};
    rest = raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return true;
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                f.cause = "missing protocol scheme";
                return false;
            }
            scheme = raw.substr(0, i);
            rest = raw.substr(i + 1);
        }
        return true;
    }
    return true;
}

bool parseHost(std::string_view host, std::string& out, Failure& f) {
    if (!host.empty() && host[0] == '[') {
        const auto close = host.rfind(']');
        if (close == std::string_view::npos) {
            f.cause = "missing ']' in host";
            return false;
        }
        const auto colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) {
            f.cause = "invalid port " + Quote(colonPort) + " after host";
            return false;
        }
        // The zone (RFC 6874) may escape more than the address around it.
        if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
            std::string a, z, b;
            if (!unescape(host.substr(0, zone), Part::Host, a, f.cause) ||
                !unescape(host.substr(zone, close - zone), Part::Zone, z, f.cause) ||
                !unescape(host.substr(close), Part::Host, b, f.cause))
                return false;
            out = a + z + b;
            return true;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const auto colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) {
            f.cause = "invalid port " + Quote(colonPort) + " after host";
            return false;
        }
    }
    return unescape(host, Part::Host, out, f.cause);
}

bool validUserinfo(std::string_view s) {
    for (char c : s)
        if (!isAlnum(c) && !in(c, "-._:~!$&'()*+,;=%@")) return false;
    return true;
}

bool parseAuthority(std::string_view authority, URL& u, Failure& f) {
    const auto at = authority.rfind('@');
    const auto hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!parseHost(hostPart, u.Host, f)) return false;
    if (at == std::string_view::npos) return true;
    const auto info = authority.substr(0, at);
    if (!validUserinfo(info)) {
        f.cause = "net/url: invalid userinfo";
        return false;
    }
    Userinfo user;
    const auto colon = info.find(':');
    if (!unescape(info.substr(0, colon), Part::UserPassword, user.username, f.cause)) return false;
    if (colon != std::string_view::npos) {
        if (!unescape(info.substr(colon + 1), Part::UserPassword, user.password, f.cause))
            return false;
        user.passwordSet = true;
    }
    u.User = std::move(user);
    return true;
}

// Keeps the written path in RawPath only when the default escaping of the
// decoded path would write it differently.
bool setPath(URL& u, std::string_view p, std::string& err) {
    if (!unescape(p, Part::Path, u.Path, err)) return false;
    if (escape(u.Path, Part::Path) == p)
        u.RawPath.clear();
    else
        u.RawPath = p;
    return true;
}

bool setFragment(URL& u, std::string_view f, std::string& err) {
    if (!unescape(f, Part::Fragment, u.Fragment, err)) return false;
    if (escape(u.Fragment, Part::Fragment) == f)
        u.RawFragment.clear();
    else
        u.RawFragment = f;
    return true;
}

// Everything before the fragment.
bool parseNoFragment(std::string_view raw, URL& u, Failure& f) {
    if (hasControlByte(raw)) {
        f.cause = "net/url: invalid control character in URL";
        return false;
    }
    if (raw == "*") {
        u.Path = "*";
        return true;
    }
    std::string_view scheme, rest;
    if (!getScheme(raw, scheme, rest, f)) return false;
    u.Scheme.assign(scheme);
    for (char& c : u.Scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        if (q + 1 == rest.size()) {
            u.ForceQuery = true;
        } else {
            u.RawQuery = rest.substr(q + 1);
        }
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!u.Scheme.empty()) {  // a rootless path after a scheme is opaque
            u.Opaque = rest;
            return true;
        }
        // A colon in the first segment would read as a scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            f.cause = "first path segment in URL cannot contain colon";
            return false;
        }
    }

    const bool slash2 = rest.substr(0, 2) == "//";
    if (slash2 && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
        auto authority = rest.substr(2);
        rest = {};
        if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (!parseAuthority(authority, u, f)) return false;
    } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.OmitHost = true;
    }
    return setPath(u, rest, f.cause);
}

std::string parseError(std::string_view text, std::string_view cause) {
    return "parse " + Quote(text) + ": " + std::string(cause);
}

// Removes dot segments (RFC 3986, 5.2.4) from base's directory joined with
// ref; both are written (escaped) paths.
std::string resolvePath(std::string_view base, std::string_view ref) {
    std::string full;
    if (ref.empty()) {
        full = base;
    } else if (ref[0] != '/') {
        const auto slash = base.rfind('/');
        full = slash == std::string_view::npos ? std::string()
                                               : std::string(base.substr(0, slash + 1));
        full += ref;
    } else {
        full = ref;
    }
    if (full.empty()) return {};

    std::string dst = "/";
    bool first = true;
    std::string_view remaining = full, elem;
    bool found = true;
    while (found) {
        const auto slash = remaining.find('/');
        found = slash != std::string_view::npos;
        elem = remaining.substr(0, slash);
        remaining = found ? remaining.substr(slash + 1) : std::string_view();
        if (elem == ".") {
            first = false;
            continue;
        }
        if (elem == "..") {
            const auto cut = dst.rfind('/');  // dst always starts with '/'
            if (cut == 0) {
                dst = "/";
                first = true;
            } else {
                dst.resize(cut);
            }
        } else {
            if (!first) dst += '/';
            dst += elem;
            first = false;
        }
    }
    if (elem == "." || elem == "..") dst += '/';
    // The leading '/' written above must not double one already there.
    if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
    return dst;
}

}  // namespace

std::string URL::EscapedPath() const {
    if (!RawPath.empty() && validEncoded(RawPath, Part::Path)) {
        std::string p, err;
        if (unescape(RawPath, Part::Path, p, err) && p == Path) return RawPath;
    }
    if (Path == "*") return "*";  // the asterisk request target
    return escape(Path, Part::Path);
}

std::string URL::EscapedFragment() const {
    if (!RawFragment.empty() && validEncoded(RawFragment, Part::Fragment)) {
        std::string f, err;
        if (unescape(RawFragment, Part::Fragment, f, err) && f == Fragment) return RawFragment;
    }
    return escape(Fragment, Part::Fragment);
}

std::string URL::write(bool redact) const {
    std::string buf;
    if (!Scheme.empty()) {
        buf += Scheme;
        buf += ':';
    }
    if (!Opaque.empty()) {
        buf += Opaque;
    } else {
        bool slashes = false;
        if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
            if (!Host.empty() || !Path.empty() || User) {
                buf += "//";
                slashes = true;
            }
            if (User) {
                buf += escape(User->username, Part::UserPassword);
                if (User->passwordSet) {
                    buf += ':';
                    buf += redact ? "***" : escape(User->password, Part::UserPassword);
                }
                buf += '@';
            }
            buf += escape(Host, Part::Host);
        }
        std::string path = EscapedPath();
        if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
        // A colon in the first segment of a relative path would read as a
        // scheme (RFC 3986, 4.2).
        if (buf.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos)
            buf += "./";
        // Without an authority, a path starting "//" would read as one (a
        // relative "///" is read as a path).
        if (!slashes && path.starts_with("//") && (!Scheme.empty() || !path.starts_with("///")))
            path.replace(1, 1, "%2F");
        buf += path;
    }
    if (ForceQuery || !RawQuery.empty()) {
        buf += '?';
        buf += RawQuery;
    }
    if (!Fragment.empty()) {
        buf += '#';
        buf += EscapedFragment();
    }
    return buf;
}

std::string URL::String() const { return write(false); }

std::string URL::Redacted() const { return write(true); }

namespace {

// Host and port of "host:port" or "[v6]:port"; the port only when it is
// digits.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
    std::string_view host = hostPort, port;
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

std::string URL::RequestURI() const {
    std::string result = Opaque;
    if (result.empty()) {
        result = EscapedPath();
        if (result.empty()) result = "/";
    } else if (result.substr(0, 2) == "//") {
        result = Scheme + ":" + result;
    }
    if (ForceQuery || !RawQuery.empty()) {
        result += '?';
        result += RawQuery;
    }
    return result;
}

URL URL::ResolveReference(const URL& ref) const {
    URL url = ref;
    std::string ignored;  // a written path always decodes
    if (ref.Scheme.empty()) url.Scheme = Scheme;
    if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
        setPath(url, resolvePath(ref.EscapedPath(), ""), ignored);
        return url;
    }
    if (!ref.Opaque.empty()) {
        url.User.reset();
        url.Host.clear();
        url.Path.clear();
        return url;
    }
    if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
        url.RawQuery = RawQuery;
        if (ref.Fragment.empty()) {
            url.Fragment = Fragment;
            url.RawFragment = RawFragment;
        }
    }
    if (ref.Path.empty() && !Opaque.empty()) {
        url.Opaque = Opaque;
        url.User.reset();
        url.Host.clear();
        url.Path.clear();
        return url;
    }
    url.Host = Host;
    url.User = User;
    setPath(url, resolvePath(EscapedPath(), ref.EscapedPath()), ignored);
    return url;
}

bool QueryUnescape(std::string_view s, std::string& out, std::string& error) {
    return unescape(s, Part::QueryComponent, out, error);
}

std::string QueryEscape(std::string_view s) { return escape(s, Part::QueryComponent); }

ParseResult Parse(std::string_view raw) {
    const auto hash = raw.find('#');
    const auto beforeHash = raw.substr(0, hash);
    URL u;
    Failure f;
    if (!parseNoFragment(beforeHash, u, f)) return {std::nullopt, parseError(beforeHash, f.cause)};
    if (hash == std::string_view::npos || hash + 1 == raw.size()) return {std::move(u), {}};
    const auto frag = raw.substr(hash + 1);
    // Rejected here too, though the fragment is never sent: a control byte
    // has no place in a target.
    if (hasControlByte(frag))
        return {std::nullopt, parseError(raw, "net/url: invalid control character in URL")};
    if (!setFragment(u, frag, f.cause)) return {std::nullopt, parseError(raw, f.cause)};
    return {std::move(u), {}};
}

}  // namespace service::url
