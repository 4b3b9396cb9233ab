#include "service/url/form.h"

#include <algorithm>
#include <map>
#include <vector>

#include "service/url/url.h"

namespace service::url {

const std::string* Values::First(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

std::optional<std::string> ParseQuery(std::string_view raw, Values& out) {
    std::optional<std::string> first;
    const auto fail = [&](std::string text) {
        if (!first) first = std::move(text);
    };
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        const auto pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            fail("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const auto rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string key, value, error;
        if (!QueryUnescape(pair.substr(0, eq), key, error) ||
            !QueryUnescape(rawValue, value, error)) {
            fail(std::move(error));
            continue;
        }
        out.items.emplace_back(std::move(key), std::move(value));
    }
    return first;
}

namespace {

// --- Media types (RFC 2045 5.1, RFC 2231 parameter values) ---

bool isSeparator(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) { return c > 0x20 && c < 0x7F && !isSeparator(c); }

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view consumeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    const auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A token or a quoted string. A backslash escapes only a separator: before
// anything else it is a literal backslash, as in unescaped Windows paths.
bool consumeValue(std::string_view& s, std::string& value) {
    if (s.empty()) return false;
    if (s[0] != '"') {
        value = consumeToken(s);
        return !value.empty();
    }
    value.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\' && i + 1 < s.size() && isSeparator(s[i + 1])) {
            value += s[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return false;
        value += c;
    }
    return false;  // no closing quote
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
        out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        i += 2;
    }
    return true;
}

// charset'language'percent-encoded, in a charset that is UTF-8 or ASCII.
bool decodeExtended(std::string_view v, std::string& out) {
    const auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    const auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    const auto charset = lower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return false;
    return percentDecode(v.substr(q2 + 1), out);
}

using Params = std::map<std::string, std::string>;

// Parses "type/subtype; name=value; ..." (or a disposition such as
// "form-data; name=x"): the type lower case, parameter names lower case.
// RFC 2231 continuations and extended values are joined and decoded.
bool parseMediaType(std::string_view v, std::string& type, Params& params) {
    const auto semi = v.find(';');
    type = lower(trim(v.substr(0, semi)));
    {
        std::string_view t = type;
        if (consumeToken(t).empty()) return false;
        if (!t.empty()) {
            if (t[0] != '/') return false;
            t.remove_prefix(1);
            if (consumeToken(t).empty() || !t.empty()) return false;
        }
    }
    params.clear();
    std::map<std::string, Params> continued;  // base name -> "name*n" pieces
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
    while (!(rest = trimLeft(rest)).empty()) {
        if (trim(rest) == ";") break;  // a trailing semicolon is tolerated
        if (rest[0] != ';') return false;
        rest = trimLeft(rest.substr(1));
        const auto name = lower(consumeToken(rest));
        if (name.empty()) return false;
        rest = trimLeft(rest);
        if (rest.empty() || rest[0] != '=') return false;
        rest = trimLeft(rest.substr(1));
        std::string value;
        if (!consumeValue(rest, value)) return false;
        const auto star = name.find('*');
        Params& into = star == std::string::npos ? params : continued[name.substr(0, star)];
        if (const auto it = into.find(name); it != into.end() && it->second != value) return false;
        into[name] = std::move(value);
    }
    for (const auto& [base, pieces] : continued) {
        if (const auto it = pieces.find(base + "*"); it != pieces.end()) {
            if (std::string decoded; decodeExtended(it->second, decoded)) params[base] = decoded;
            continue;
        }
        std::string joined;
        bool valid = false;
        for (std::size_t n = 0;; ++n) {
            const auto simple = base + "*" + std::to_string(n);
            if (const auto it = pieces.find(simple); it != pieces.end()) {
                valid = true;
                joined += it->second;
                continue;
            }
            const auto it = pieces.find(simple + "*");
            if (it == pieces.end()) break;
            valid = true;
            std::string decoded;
            if (n == 0 ? decodeExtended(it->second, decoded) : percentDecode(it->second, decoded))
                joined += decoded;
        }
        if (valid) params[base] = joined;
    }
    return true;
}

// --- multipart/form-data (RFC 7578 over RFC 2046 5.1) ---

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kMaxLine = 8192;  // a line outside part bodies, beyond the boundary
constexpr std::size_t kMaxPartHeader = 16384;

constexpr char kTruncated[] = "multipart: body ends before the closing boundary";
constexpr char kStreamFailed[] = "multipart: body could not be read";

// Streams the body through a buffer that holds at most one line (outside
// part bodies) or one possible delimiter (inside them), so memory stays
// bounded whatever the body's size; only text field values are kept.
class MultipartReader {
public:
    MultipartReader(converter::InputStream& in, std::string_view boundary, Values& out,
                    const MultipartLimits& limits)
        : in_(in), out_(out), limits_(limits), dashBoundary_("--" + std::string(boundary)) {}

    std::optional<std::string> Run() {
        for (std::size_t parts = 0;;) {
            bool done = false;
            if (auto f = nextPart(done)) return f;
            if (done) break;
            if (++parts > limits_.maxParts)
                return "multipart: more than " + std::to_string(limits_.maxParts) + " parts";
            std::string name;
            bool text = false;
            if (auto f = readHeader(name, text)) return f;
            std::string value;
            if (text && (textBytes_ += name.size()) > limits_.maxTextBytes) return tooMuchText();
            if (auto f = readBody(text ? &value : nullptr)) return f;
            if (text) out_.items.emplace_back(std::move(name), std::move(value));
        }
        // The epilogue means nothing, but the body is read to its end.
        while (fill() == Fill::Ok) pos_ = used_;
        return std::nullopt;
    }

private:
    enum class Fill { Ok, End, Failed };
    enum class Line { Full, Partial, TooLong, Failed };  // Partial: the body ended without '\n'

    // Appends one read, first moving the unread bytes to the front when
    // the room behind them runs short (so tiny reads cost no copying each).
    Fill fill() {
        if (ended_) return Fill::End;
        if (buf_.size() - used_ < kReadSize) {
            std::copy(buf_.begin() + pos_, buf_.begin() + used_, buf_.begin());
            used_ -= pos_;
            pos_ = 0;
            if (buf_.size() - used_ < kReadSize) buf_.resize(used_ + kReadSize);
        }
        const auto r = in_.Read(buf_.data() + used_, buf_.size() - used_);
        if (r.status == converter::ReadResult::Data) {
            used_ += r.count;
            return Fill::Ok;
        }
        ended_ = true;
        return r.status == converter::ReadResult::End ? Fill::End : Fill::Failed;
    }

    std::string_view available() const { return {buf_.data() + pos_, used_ - pos_}; }

    // The next line with its '\n'; valid until the next fill.
    Line readLine(std::string_view& line, std::size_t maxLen) {
        for (std::size_t scanned = 0;;) {
            const auto avail = available();
            if (const auto nl = avail.find('\n', scanned); nl != std::string_view::npos) {
                if (nl + 1 > maxLen) return Line::TooLong;
                line = avail.substr(0, nl + 1);
                pos_ += nl + 1;
                return Line::Full;
            }
            scanned = avail.size();
            if (scanned > maxLen) return Line::TooLong;
            switch (fill()) {
                case Fill::Ok:
                    break;
                case Fill::Failed:
                    return Line::Failed;
                case Fill::End:
                    line = available();
                    pos_ = used_;
                    return Line::Partial;
            }
        }
    }

    static std::string_view skipLinearSpace(std::string_view s) {
        while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
        return s;
    }

    // "--boundary", optional blanks, line break. The first such line also
    // decides whether lines end in CRLF or, against the standard but seen
    // in practice, in LF alone.
    bool isDelimiterLine(std::string_view line) {
        if (!line.starts_with(dashBoundary_)) return false;
        const auto rest = skipLinearSpace(line.substr(dashBoundary_.size()));
        if (partsRead_ == 0 && rest == "\n") nl_ = "\n";
        return rest == nl_;
    }

    bool isFinalBoundary(std::string_view line) const {
        if (!line.starts_with(dashBoundary_) || line.substr(dashBoundary_.size(), 2) != "--")
            return false;
        const auto rest = skipLinearSpace(line.substr(dashBoundary_.size() + 2));
        return rest.empty() || rest == nl_;
    }

    // Skips the preamble, or the line break after a part's body, up to the
    // next delimiter line (done stays false) or the closing one (done).
    std::optional<std::string> nextPart(bool& done) {
        bool expectNewPart = false;
        for (;;) {
            std::string_view line;
            const auto got = readLine(line, kMaxLine + dashBoundary_.size());
            if (got == Line::Failed) return kStreamFailed;
            if (got == Line::TooLong) return "multipart: line too long outside a part";
            if (got == Line::Partial) {
                if (!isFinalBoundary(line)) return kTruncated;
                done = true;
                return std::nullopt;
            }
            if (isDelimiterLine(line)) {
                ++partsRead_;
                return std::nullopt;
            }
            if (isFinalBoundary(line)) {
                done = true;
                return std::nullopt;
            }
            if (expectNewPart) return "multipart: expected a boundary line";
            if (partsRead_ == 0) continue;  // preamble
            if (line != nl_) return "multipart: unexpected line after a part";
            expectNewPart = true;
        }
    }

    // Reads the part's header block; `text` is set for a named form field
    // without a filename. Parts of other kinds are read and dropped.
    std::optional<std::string> readHeader(std::string& name, bool& text) {
        std::string disposition;
        bool haveDisposition = false, inDisposition = false, anyField = false;
        for (std::size_t total = 0;;) {
            std::string_view line;
            const auto got = readLine(line, kMaxPartHeader - total);
            if (got == Line::Failed) return kStreamFailed;
            if (got == Line::Partial) return kTruncated;
            if (got == Line::TooLong || (total += line.size()) > kMaxPartHeader)
                return "multipart: part header over " + std::to_string(kMaxPartHeader) + " bytes";
            line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) break;
            if (line[0] == ' ' || line[0] == '\t') {  // folded onto the previous field
                if (!anyField) return "multipart: malformed part header";
                if (inDisposition) (disposition += ' ') += trim(line);
                continue;
            }
            const auto colon = line.find(':');
            const auto key = line.substr(0, colon);
            if (colon == std::string_view::npos || key.empty() ||
                !std::all_of(key.begin(), key.end(), isTokenChar))
                return "multipart: malformed part header";
            anyField = true;
            inDisposition = !haveDisposition && iequals(key, "Content-Disposition");
            if (inDisposition) {
                haveDisposition = true;
                disposition = trim(line.substr(colon + 1));
            }
        }
        std::string type;
        Params params;
        text = false;
        if (!haveDisposition || !parseMediaType(disposition, type, params) || type != "form-data")
            return std::nullopt;
        name = params["name"];
        text = !name.empty() && params["filename"].empty();
        return std::nullopt;
    }

    // After the delimiter's prefix: +1 it is a delimiter, -1 it is not, 0
    // the bytes to tell have not arrived yet.
    int matchAfter(std::string_view avail, std::size_t prefix) const {
        if (avail.size() == prefix) return ended_ ? +1 : 0;
        const char c = avail[prefix];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
        if (c == '-') {
            if (avail.size() == prefix + 1) return ended_ ? -1 : 0;
            if (avail[prefix + 1] == '-') return +1;
        }
        return -1;
    }

    std::string tooMuchText() const {
        return "multipart: text fields over " + std::to_string(limits_.maxTextBytes) + " bytes";
    }

    // Hands the body's bytes to `sink` (or drops them) up to the line
    // break before the next boundary, which stays unread.
    std::optional<std::string> readBody(std::string* sink) {
        const std::string delimiter = nl_ + dashBoundary_;
        bool atStart = true;
        const auto emit = [&](std::size_t n) {
            if (sink != nullptr) {
                if ((textBytes_ += n) > limits_.maxTextBytes) return false;
                sink->append(buf_.data() + pos_, n);
            }
            pos_ += n;
            return true;
        };
        for (;;) {
            auto avail = available();
            bool needMore = false;
            if (atStart) {
                // An empty body may have no line break before the boundary.
                if (avail.starts_with(dashBoundary_)) {
                    const int m = matchAfter(avail, dashBoundary_.size());
                    if (m > 0) return std::nullopt;
                    needMore = m == 0;
                } else {
                    needMore = !ended_ && std::string_view(dashBoundary_).starts_with(avail);
                }
                atStart = needMore;
            }
            if (!needMore) {
                if (const auto k = avail.find(delimiter); k != std::string_view::npos) {
                    if (!emit(k)) return tooMuchText();
                    const int m = matchAfter(available(), delimiter.size());
                    if (m > 0) return std::nullopt;
                    if (m < 0 && !emit(1)) return tooMuchText();
                    if (m < 0) continue;
                } else {
                    const auto keep = std::min(avail.size(), delimiter.size() - 1);
                    if (!emit(avail.size() - keep)) return tooMuchText();
                    if (ended_) return kTruncated;
                }
            }
            if (fill() == Fill::Failed) return kStreamFailed;
        }
    }

    converter::InputStream& in_;
    Values& out_;
    const MultipartLimits& limits_;
    const std::string dashBoundary_;
    std::string nl_ = "\r\n";
    std::vector<char> buf_;
    std::size_t pos_ = 0;   // start of the unread bytes in buf_
    std::size_t used_ = 0;  // end of the bytes read into buf_
    bool ended_ = false;    // the stream reported End or Failed
    std::size_t partsRead_ = 0;
    std::size_t textBytes_ = 0;
};

}  // namespace

std::optional<std::string> ParseMultipart(std::string_view contentType,
                                          converter::InputStream& body, Values& out,
                                          const MultipartLimits& limits) {
    std::string type;
    Params params;
    // A content type that does not parse declares no multipart body.
    if (!parseMediaType(contentType, type, params) || type != "multipart/form-data")
        return std::nullopt;
    const auto boundary = params.find("boundary");
    if (boundary == params.end()) return "multipart: no boundary in the content type";
    if (boundary->second.empty()) return "multipart: empty boundary in the content type";
    return MultipartReader(body, boundary->second, out, limits).Run();
}

}  // namespace service::url
