/*
 * Reads and checks an HTTP/1.x request head and turns a rejected head into the server's own answer
 * bytes. HeadReader::Read splits the received bytes into lines: the first goes to
 * ParseRequestLine, each later non-empty line to ParseFieldLine, and the empty line triggers
 * CheckHead. ParseRequestLine hands the target to parseTarget, which fills path, rawQuery and
 * absolutePrefix. CheckHead then settles the framing, closeAfter and Expect flags on that same
 * RequestHead. A verdict other than Ok is rendered by ServerAnswer.
 */
#include "service/web/request.h"

#include <array>

#include "service/web/format.h"

namespace service::web {

namespace {

// Begins with CRLF so that it ends the status line placed before it. With no Content-Length, the
// body that follows ends when the connection closes.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// RFC 9110 tchar.
constexpr auto kToken = [] {
    // Indexed by the unsigned byte, so every byte not listed, including any byte >= 0x80, is
    // false.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
}();

// Bytes a "Host" value may hold: letters, digits, sub-delims, and the
// characters of IPv6 literals, ports and percent escapes.
constexpr auto kHostByte = [] {
    // The Host header check uses only this table, so it refuses bytes >= 0x80. validAuthorityHost
    // also admits those bytes and "<", ">" and the double quote.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[c] = true;
    return t;
}();

// An empty string is no token. Used for methods and header names.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kToken[c]) return false;
    return true;
}

// HTAB and bytes >= 0x80 pass; every other control byte and DEL fail.
bool validValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool validHost(std::string_view s) {
    for (unsigned char c : s)
        if (!kHostByte[c]) return false;
    return true;
}

// Unlike validValue, this counts a tab as a control, so a target holding a tab is refused.
bool hasCtl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 for anything that is not a hex digit, which DecodePath treats as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scheme of an absolute target, as a URL parser reads it: letters first,
// then letters, digits, "+", "-", "."; a leading ":" is malformed.
enum class SchemeScan { None, Found, Malformed };
SchemeScan scanScheme(std::string_view s, std::string_view& scheme, std::string_view& rest) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return SchemeScan::None;
            continue;
        }
        if (c == ':') {
            if (i == 0) return SchemeScan::Malformed;
            scheme = s.substr(0, i);
            rest = s.substr(i + 1);
            return SchemeScan::Found;
        }
        return SchemeScan::None;
    }
    return SchemeScan::None;
}

// In bracketed form, anything after "]" must start with ":". Otherwise the last colon starts the
// port, so "a:b:c" fails on the port "c". A colon with no digits after it ("host:") passes.
bool validAuthorityHost(std::string_view host) {
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
    }
    if (!port.empty())
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
    for (unsigned char c : host) {
        if (c >= 0x80) continue;
        if (kHostByte[c] || c == '<' || c == '>' || c == '"') continue;
        return false;
    }
    return true;
}

// Reads the request target into path, query and, for an absolute URL, the
// "scheme://authority" prefix. False when it is no valid request target.
bool parseTarget(std::string_view method, std::string_view target, RequestHead& out) {
    // Only a CONNECT target that does not begin with "/" takes the authority form and leaves path
    // unset. "CONNECT /x" is parsed like any origin-form target.
    if (method == "CONNECT" && (target.empty() || target.front() != '/')) {
        // Authority form: nothing to route on.
        return !target.empty() && !hasCtl(target);
    }
    if (hasCtl(target) || target.empty()) return false;
    if (target == "*") {
        out.path = "*";
        return true;
    }
    std::string_view scheme, rest = target;
    switch (scanScheme(target, scheme, rest)) {
        case SchemeScan::Malformed:
            return false;
        case SchemeScan::None:
            rest = target;
            break;
        case SchemeScan::Found:
            break;
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        out.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // With a scheme and no leading "/", as in "mailto:x", the target is accepted with an empty
    // path. Without a scheme it is refused.
    if (rest.empty() || rest.front() != '/') {
        if (!scheme.empty()) return true;  // opaque URL: no path
        return false;
    }
    if (!scheme.empty() && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
        std::string_view host = authority;
        if (const auto at = host.rfind('@'); at != std::string_view::npos)
            host = host.substr(at + 1);
        if (!validAuthorityHost(host)) return false;
        out.absolutePrefix = std::string(scheme) + "://" + std::string(authority);
    }
    return DecodePath(rest, out.path);
}

}  // namespace

// Only ASCII A-Z are folded; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A decoded byte can be any value: "%2F" becomes "/" and "%00" a NUL. On failure, `out` keeps what
// was decoded before the bad escape.
bool DecodePath(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Two characters must follow "%": for "%4" (size 2) at i = 0, 2 >= 2 fails, while "%41"
        // decodes to "A".
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The pointer points into `fields` and is invalidated when that vector grows.
const std::string* RequestHead::First(std::string_view name) const {
    for (const auto& f : fields)
        if (EqualFold(f.name, name)) return &f.value;
    return nullptr;
}

std::size_t RequestHead::Count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& f : fields)
        if (EqualFold(f.name, name)) ++n;
    return n;
}

// Each matching field is split on commas and each element is compared after trimming. For
// instance, "keep-alive, Close" matches "close".
bool RequestHead::HasToken(std::string_view name, std::string_view token) const {
    for (const auto& f : fields) {
        if (!EqualFold(f.name, name)) continue;
        std::string_view v = f.value;
        while (true) {
            const auto comma = v.find(',');
            if (EqualFold(trimOws(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool RequestHead::WantsClose() const { return HasToken("Connection", "close"); }

bool RequestHead::Wants10KeepAlive() const {
    return major == 1 && minor == 0 && HasToken("Connection", "keep-alive");
}

// Separators are single spaces. "GET  / HTTP/1.1" yields an empty target and the protocol "/
// HTTP/1.1", which fails the length check. Any trailing byte after the version fails too.
HeadVerdict ParseRequestLine(std::string_view line, RequestHead& out) {
    const HeadVerdict bad{HeadVerdict::BadRequest, 400, {}};
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view rest = line.substr(sp1 + 1);
    const auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return bad;
    const std::string_view target = rest.substr(0, sp2);
    const std::string_view proto = rest.substr(sp2 + 1);
    if (!isToken(method)) return bad;
    // Any single digits pass here. "HTTP/2.0" gets through and CheckHead answers it with 505.
    if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.' || proto[5] < '0' ||
        proto[5] > '9' || proto[7] < '0' || proto[7] > '9')
        return bad;
    // These are set before the target is parsed, so a refused target leaves `out` partly filled.
    out.method = std::string(method);
    out.target = std::string(target);
    out.major = proto[5] - '0';
    out.minor = proto[7] - '0';
    if (!parseTarget(method, target, out)) return bad;
    return {};
}

// The name is not validated here. CheckHead checks names, so "Host : x" is stored under "Host "
// and is then refused as an invalid name, not counted as a Host.
HeadVerdict ParseFieldLine(std::string_view line, RequestHead& out) {
    const HeadVerdict bad{HeadVerdict::BadRequest, 400, {}};
    // A continuation line (obs-fold) is refused: joining it is how a head
    // gets read two ways by two parsers.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return bad;
    // The first colon splits name from value, so values may hold colons.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad;
    out.fields.push_back(
        {std::string(line.substr(0, colon)), std::string(trimOws(line.substr(colon + 1)))});
    return {};
}

// The checks run in this order: duplicate Host, then Transfer-Encoding, then Content-Length
// agreement, then version, then Host presence and form, then name and value bytes, then Expect. A
// head with several faults gets the answer of the first check it fails.
HeadVerdict CheckHead(RequestHead& head) {
    const HeadVerdict bad{HeadVerdict::BadRequest, 400, {}};
    if (head.Count("Host") > 1) return bad;

    const std::size_t teCount = head.Count("Transfer-Encoding");
    // Two Transfer-Encoding fields get 501 even when both say "chunked".
    if (teCount > 1) return {HeadVerdict::UnsupportedTE, 501, {}};
    // The single value must be exactly "chunked", ignoring case, so "gzip, chunked" gets 501.
    if (teCount == 1 && !EqualFold(*head.First("Transfer-Encoding"), "chunked"))
        return {HeadVerdict::UnsupportedTE, 501, {}};

    bool haveLength = false;
    std::string_view length;
    for (const auto& f : head.fields) {
        if (!EqualFold(f.name, "Content-Length")) continue;
        // Repeated Content-Length values must match byte for byte, so "5" and "05" together get
        // 400.
        if (haveLength && f.value != length) return bad;
        haveLength = true;
        length = f.value;
    }
    if (haveLength) {
        // Any run of digits up to 2^63 - 1, leading zeros included.
        constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
        if (length.empty()) return bad;
        std::uint64_t n = 0;
        for (char c : length) {
            if (c < '0' || c > '9') return bad;
            const std::uint64_t digit = std::uint64_t(c - '0');
            // This keeps n * 10 + digit at or below 2^63 - 1. For example, with n =
            // 922337203685477580, the bound for digit 7 is 9223372036854775800 / 10 =
            // 922337203685477580, so it passes and gives 9223372036854775807. For digit 8 the
            // bound is 922337203685477579, so the value is refused.
            if (n > (kMax - 1 - digit) / 10) return bad;
            n = n * 10 + digit;
        }
        head.contentLength = n;
    }
    if (teCount == 1) {
        head.framing = RequestHead::Framing::Chunked;
        // Both framings, or chunked on HTTP/1.0: served by Transfer-Encoding
        // alone and the connection closed after, so no byte after the body is
        // ever read as another request.
        if (haveLength || !head.AtLeast11()) head.closeAfter = true;
    } else if (haveLength && head.contentLength > 0) {
        head.framing = RequestHead::Framing::Length;
    }

    // Only "PRI * HTTP/2.0" passes as a major version other than 1, and it is then closed after.
    // Any minor under major 1 passes, and AtLeast11 counts "HTTP/1.5" as 1.1.
    const bool preface =
        head.major == 2 && head.minor == 0 && head.method == "PRI" && head.target == "*";
    if (head.major != 1 && !preface)
        return {HeadVerdict::Explained, 505, "unsupported protocol version"};
    if (preface) head.closeAfter = true;

    const std::size_t hosts = head.Count("Host");
    // CONNECT and the preface are exempt from requiring Host on HTTP/1.1 and later.
    if (head.AtLeast11() && hosts == 0 && !preface && head.method != "CONNECT")
        return {HeadVerdict::Explained, 400, "missing required Host header"};
    // An empty Host value passes, because the loop in validHost never runs.
    if (hosts == 1 && !validHost(*head.First("Host")))
        return {HeadVerdict::Explained, 400, "malformed Host header"};
    for (const auto& f : head.fields) {
        if (!isToken(f.name)) return {HeadVerdict::Explained, 400, "invalid header name"};
        if (!validValue(f.value)) return {HeadVerdict::Explained, 400, "invalid header value"};
    }

    // Any Expect field listing 100-continue sets expectContinue, but only for HTTP/1.1 and later
    // with a body. Otherwise, only a non-empty first Expect value sets expectFailed; an empty one
    // is ignored.
    if (const std::string* expect = head.First("Expect")) {
        if (head.HasToken("Expect", "100-continue")) {
            head.expectContinue = head.AtLeast11() && head.framing != RequestHead::Framing::None;
        } else if (!expect->empty()) {
            head.expectFailed = true;
        }
    }
    head.optionsStar = head.method == "OPTIONS" && head.target == "*";
    return {};
}

// The reason line is written twice, once as the status and once as the body. For an Explained 505,
// that line is "505 " plus StatusText(505) plus ": unsupported protocol version". The default
// branch covers BadRequest.
std::string ServerAnswer(const HeadVerdict& v) {
    std::string out = "HTTP/1.1 ";
    switch (v.kind) {
        case HeadVerdict::TooLarge:
            out += "431 Request Header Fields Too Large";
            out += kErrorHeaders;
            out += "431 Request Header Fields Too Large";
            break;
        case HeadVerdict::UnsupportedTE:
            out += "501 Not Implemented";
            out += kErrorHeaders;
            out += "Unsupported transfer encoding";
            break;
        case HeadVerdict::Explained: {
            std::string line = std::to_string(v.code) + " " + std::string(StatusText(v.code)) +
                               ": " + std::string(v.explanation);
            out += line;
            out += kErrorHeaders;
            out += line;
            break;
        }
        default:
            out += "400 Bad Request";
            out += kErrorHeaders;
            out += "400 Bad Request";
            break;
    }
    return out;
}

// `scan_` is where the search for the next "\n" resumes, and `lineStart_` is where the unfinished
// line begins. Both index into `received`, so earlier bytes must be unchanged between calls. A
// bare LF ends a line, and one CR before it is dropped.
HeadReader::Step HeadReader::Read(std::string_view received, std::size_t limit, RequestHead& head,
                                  HeadVerdict& verdict) {
    std::size_t nl;
    while ((nl = received.find('\n', scan_)) != std::string_view::npos) {
        std::string_view line = received.substr(lineStart_, nl - lineStart_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        scan_ = lineStart_ = nl + 1;
        // The limit is checked before a line is parsed, so the line that ends past it is never
        // parsed. With a limit of 8192, a head whose empty line ends at byte 8193 gets 431.
        if (nl + 1 > limit) {
            verdict = {HeadVerdict::TooLarge, 431, {}};
            return Step::Answer;
        }
        if (!haveRequestLine_) {
            haveRequestLine_ = true;
            verdict = ParseRequestLine(line, head);
            if (verdict.kind != HeadVerdict::Ok) return Step::Answer;
            continue;
        }
        if (line.empty()) {
            // Bytes after the empty line, such as a body or a pipelined request, are not part of
            // Length().
            length_ = nl + 1;
            verdict = CheckHead(head);
            return verdict.kind == HeadVerdict::Ok ? Step::Complete : Step::Answer;
        }
        verdict = ParseFieldLine(line, head);
        if (verdict.kind != HeadVerdict::Ok) return Step::Answer;
    }
    // The next call searches only bytes that arrive later.
    scan_ = received.size();
    // NeedMore is therefore returned only while fewer than `limit` bytes are held. With a limit of
    // 10, ten bytes without an end of head get 431 at once.
    if (received.size() >= limit) {
        verdict = {HeadVerdict::TooLarge, 431, {}};
        return Step::Answer;
    }
    return Step::NeedMore;
}

}  // namespace service::web
