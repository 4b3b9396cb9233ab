// The server's reading of a connection, from raw bytes to what it decides:
// HeadReader over the bytes received so far, then the body by the framing the
// head settled (Beast's parser, set up by StartBody as the server does), then
// the next pipelined head, until the server would close. Checks:
// - the outcome is the same whether the bytes arrive at once or in pieces;
// - an accepted head is what its bytes say: it ends with an empty line within
//   the limit, its request line and fields stand in it, and its framing is the
//   one its Transfer-Encoding and Content-Length set;
// - a body framed by length is exactly that long; a chunked one ends where,
//   and holds what, a strict reading of its chunks says, when that reading
//   takes it; Beast takes every framing the head check settles;
// - a refused head gets one of the server's fixed answers;
// - nothing reads past the bytes received (each read gets them in a heap
//   block of their exact size).
// Input: one byte for the piece size, one for the head limit, then the bytes.
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "service/web/exchange.h"
#include "service/web/request.h"

namespace {

namespace web = service::web;
namespace http = boost::beast::http;

constexpr int kMaxRequests = 16;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n  %.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

const std::set<std::string>& fixedAnswers() {
    using V = web::HeadVerdict;
    static const std::set<std::string> answers = [] {
        std::set<std::string> s;
        for (const V& v :
             {V{V::BadRequest, 400, {}}, V{V::TooLarge, 431, {}}, V{V::UnsupportedTE, 501, {}},
              V{V::Explained, 505, "unsupported protocol version"},
              V{V::Explained, 400, "missing required Host header"},
              V{V::Explained, 400, "malformed Host header"},
              V{V::Explained, 400, "invalid header name"},
              V{V::Explained, 400, "invalid header value"}})
            s.insert(web::ServerAnswer(v));
        return s;
    }();
    return answers;
}

bool digitsOf(std::string_view s, std::uint64_t n) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v == n;
}

void checkAccepted(const web::RequestHead& h, std::string_view text, std::size_t limit) {
    if (text.size() > limit) fail("head longer than the limit", text);
    if (!text.ends_with("\n\n") && !text.ends_with("\n\r\n"))
        fail("head does not end with an empty line", text);
    if (h.method.empty() || text.find(h.method + " " + h.target + " HTTP/") != 0)
        fail("request line is not the head's first", text);
    if (h.major != 1 && !(h.method == "PRI" && h.major == 2))
        fail("accepted an unsupported version", text);
    for (const auto& f : h.fields) {
        if (f.name.empty() || text.find(f.name + ":") == std::string_view::npos)
            fail("field name not in the head", f.name);
        if (!f.value.empty() && text.find(f.value) == std::string_view::npos)
            fail("field value not in the head", f.value);
        for (unsigned char c : f.name)
            if (c <= 0x20 || c == ':' || c >= 0x7F) fail("field name with a bad byte", f.name);
        for (unsigned char c : f.value)
            if ((c < 0x20 && c != '\t') || c == 0x7F) fail("field value with a bad byte", f.value);
        if (!f.value.empty() && (f.value.front() == ' ' || f.value.front() == '\t' ||
                                 f.value.back() == ' ' || f.value.back() == '\t'))
            fail("field value not trimmed", f.value);
    }
    if (h.Count("Host") > 1) fail("accepted two Host fields", text);
    using F = web::RequestHead::Framing;
    const std::size_t te = h.Count("Transfer-Encoding");
    const std::size_t lengths = h.Count("Content-Length");
    for (const auto& f : h.fields)
        if (web::EqualFold(f.name, "Content-Length") && !digitsOf(f.value, h.contentLength))
            fail("Content-Length differs from the framing", text);
    switch (h.framing) {
        case F::Chunked:
            if (te != 1 || !web::EqualFold(*h.First("Transfer-Encoding"), "chunked"))
                fail("chunked without Transfer-Encoding: chunked", text);
            if ((lengths > 0 || !h.AtLeast11()) && !h.closeAfter)
                fail("ambiguous framing kept the connection", text);
            break;
        case F::Length:
            if (te != 0 || lengths == 0 || h.contentLength == 0) fail("length framing unset", text);
            break;
        case F::None:
            if (te != 0 || h.contentLength != 0) fail("body framing lost", text);
            break;
    }
    if (h.expectContinue && (!h.AtLeast11() || h.framing == F::None))
        fail("100-continue without a body", text);
}

std::string describe(const web::RequestHead& h, std::size_t length) {
    std::string s = "head " + std::to_string(length) + " " + h.method + " " + h.target + " [" +
                    h.path + "] [" + h.rawQuery + "] [" + h.absolutePrefix + "] " +
                    std::to_string(h.major) + "." + std::to_string(h.minor) + " framing " +
                    std::to_string(int(h.framing)) + " " + std::to_string(h.contentLength) +
                    (h.closeAfter ? " close" : "") + (h.expectContinue ? " continue" : "") +
                    (h.expectFailed ? " 417" : "") + (h.optionsStar ? " options*" : "") + "\n";
    for (const auto& f : h.fields) s += "  " + f.name + ": " + f.value + "\n";
    return s;
}

// A chunked body read strictly by RFC 9112 (7.1), as the yardstick for
// Beast's: where the body ends and what it holds.
enum class Strict { Done, NeedMore, Invalid };

bool tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos);
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool chunkExt(std::string_view e) {
    std::size_t i = 0;
    const auto bws = [&] {
        while (i < e.size() && (e[i] == ' ' || e[i] == '\t')) ++i;
    };
    const auto token = [&] {
        const std::size_t from = i;
        while (i < e.size() && tchar(e[i])) ++i;
        return i > from;
    };
    for (;;) {
        if (i == e.size()) return true;
        bws();
        if (i == e.size() || e[i++] != ';') return false;
        bws();
        if (!token()) return false;
        const std::size_t afterName = i;
        bws();
        if (i == e.size() || e[i] != '=') {
            i = afterName;  // white space only before another ";"
            continue;
        }
        ++i;
        bws();
        if (i < e.size() && e[i] == '"') {
            for (++i;; ++i) {
                if (i == e.size()) return false;
                const auto c = static_cast<unsigned char>(e[i]);
                if (c == '"') break;
                if (c == '\\') {
                    if (++i == e.size()) return false;
                    const auto q = static_cast<unsigned char>(e[i]);
                    if (q < 0x20 ? q != '\t' : q == 0x7F) return false;
                } else if (c < 0x20 ? c != '\t' : c == 0x7F) {
                    return false;
                }
            }
            ++i;
        } else if (!token()) {
            return false;
        }
    }
}

bool trailerField(std::string_view l) {
    const auto colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (unsigned char c : l.substr(0, colon))
        if (!tchar(c)) return false;
    // Fields that frame or steer a connection have no place in a trailer
    // (RFC 9110, 6.5.1); Beast checks their values there as in a head.
    for (const char* name :
         {"Connection", "Proxy-Connection", "Content-Length", "Transfer-Encoding", "Upgrade"})
        if (web::EqualFold(l.substr(0, colon), name)) return false;
    for (unsigned char c : l.substr(colon + 1))
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

Strict strictChunked(std::string_view s, std::size_t& consumed, std::string& body) {
    std::size_t p = 0;
    std::string_view l;
    // One line ended by CRLF; a CR or LF on its own anywhere in it is invalid.
    const auto line = [&]() -> int {
        const auto lf = s.find('\n', p);
        const auto cr = s.find('\r', p);
        if (lf == std::string_view::npos)
            return cr == std::string_view::npos || cr + 1 == s.size() ? 0 : -1;
        if (cr != lf - 1) return -1;
        l = s.substr(p, cr - p);
        p = lf + 1;
        return 1;
    };
    for (;;) {
        if (const int r = line(); r <= 0) return r == 0 ? Strict::NeedMore : Strict::Invalid;
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < l.size() && std::isxdigit(static_cast<unsigned char>(l[i])); ++i) {
            if (size >> 59) return Strict::Invalid;
            const char c = l[i];
            size = size * 16 + std::uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (i == 0 || !chunkExt(l.substr(i))) return Strict::Invalid;
        if (size == 0) {
            for (;;) {
                if (const int r = line(); r <= 0)
                    return r == 0 ? Strict::NeedMore : Strict::Invalid;
                if (l.empty()) {
                    consumed = p;
                    return Strict::Done;
                }
                if (!trailerField(l)) return Strict::Invalid;
            }
        }
        if (s.size() - p < size) return Strict::NeedMore;
        body.append(s.substr(p, size));
        p += size;
        const auto end = s.substr(p, 2);
        if (end != std::string_view("\r\n").substr(0, end.size())) return Strict::Invalid;
        if (end.size() < 2) return Strict::NeedMore;
        p += 2;
    }
}

// The connection's receive buffer: bytes arrive in pieces of `piece` (0: all
// that is left), at most `room` at a time while a head is read, as the server
// reads at most up to one byte past its limit.
class Connection {
public:
    Connection(std::string_view stream, std::size_t piece) : in_(stream), piece_(piece) {}

    // The bytes received and not yet consumed, in a block of their exact size.
    std::string_view Received() {
        exact_.reset(new char[buf_.size()]);
        if (!buf_.empty()) std::memcpy(exact_.get(), buf_.data(), buf_.size());
        return {exact_.get(), buf_.size()};
    }
    bool Arrive(std::size_t room = SIZE_MAX) {
        std::size_t n = std::min(in_.size() - pos_, piece_ == 0 ? SIZE_MAX : piece_);
        n = std::min(n, room);
        if (n == 0) return false;
        buf_.append(in_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    void Consume(std::size_t n) { buf_.erase(0, n); }
    // Every byte not consumed, received or still to come.
    std::string Rest() const { return buf_ + std::string(in_.substr(pos_)); }
    std::size_t Buffered() const { return buf_.size(); }

private:
    std::string_view in_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::string buf_;
    std::unique_ptr<char[]> exact_;
};

// Reads the body as Exchange::readBody does: Beast's parser over the buffer,
// more bytes when it needs them, the caller's block filled at most.
bool readBody(const web::RequestHead& h, Connection& conn, std::string& out) {
    web::BodyParser parser;
    if (!web::StartBody(h, parser)) fail("Beast refused the framing", describe(h, 0));
    const bool chunked = h.framing == web::RequestHead::Framing::Chunked;
    std::size_t strictLength = 0;
    std::string strictBody;
    const std::string rest = chunked ? conn.Rest() : std::string();
    const Strict strict =
        chunked ? strictChunked(rest, strictLength, strictBody) : Strict::NeedMore;
    const auto differs = [&](const char* what) { fail(what, rest.substr(0, strictLength)); };
    std::size_t consumed = 0;
    std::string body;
    char block[64];  // small, so that a body takes several puts
    for (int idle = 0; !parser.is_done();) {
        parser.get().body().data = block;
        parser.get().body().size = sizeof block;
        boost::beast::error_code ec;
        std::size_t used = 0;
        for (;;) {
            const std::string_view got = conn.Received();
            ec = http::error::need_more;
            if (!got.empty()) used = parser.put(boost::asio::buffer(got.data(), got.size()), ec);
            conn.Consume(used);
            consumed += used;
            if (ec != http::error::need_more) break;
            if (!conn.Arrive()) {
                if (strict == Strict::Done) differs("Beast wants more of a complete chunked body");
                out += "unfinished body " + std::to_string(body.size()) + "\n";
                return false;
            }
        }
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = sizeof block - parser.get().body().size;
        body.append(block, got);
        if (ec) {
            if (strict == Strict::Done)
                differs(("Beast refused a valid chunked body: " + ec.message()).c_str());
            out += "body failed " + ec.message() + "\n";
            return false;
        }
        idle = used == 0 && got == 0 ? idle + 1 : 0;
        if (idle > 2) fail("body read makes no progress", describe(h, 0));
    }
    if (h.framing == web::RequestHead::Framing::Length && body.size() != h.contentLength)
        fail("body length differs from Content-Length", describe(h, 0));
    // Beast may take what the strict reading refuses, but where both read a
    // body they must read the same one.
    if (strict == Strict::Done && (consumed != strictLength || body != strictBody))
        differs("Beast ends the chunked body elsewhere");
    if (strict == Strict::NeedMore && chunked) differs("Beast ends a chunked body early");
    out += "body " + std::to_string(body.size()) + " " + body + "\n";
    return true;
}

// What the server makes of `stream` delivered in pieces of `piece` bytes.
std::string serve(std::string_view stream, std::size_t piece, std::size_t limit) {
    Connection conn(stream, piece);
    std::string out;
    for (int n = 0; n < kMaxRequests; ++n) {
        web::HeadReader reader;
        web::RequestHead head;
        web::HeadVerdict verdict;
        web::HeadReader::Step step;
        while ((step = reader.Read(conn.Received(), limit, head, verdict)) ==
               web::HeadReader::Step::NeedMore) {
            const std::size_t have = conn.Buffered();
            if (have >= limit) fail("the limit buffered without an answer", "");
            if (!conn.Arrive(limit + 1 - have)) return out + "unfinished head\n";
        }
        if (step == web::HeadReader::Step::Answer) {
            const std::string answer = web::ServerAnswer(verdict);
            if (!fixedAnswers().count(answer)) fail("not one of the fixed answers", answer);
            return out + "answer " + answer + "\n";
        }
        const std::string_view received = conn.Received();
        if (reader.Length() == 0 || reader.Length() > received.size())
            fail("head length outside the bytes received", std::to_string(reader.Length()));
        checkAccepted(head, received.substr(0, reader.Length()), limit);
        out += describe(head, reader.Length());
        conn.Consume(reader.Length());
        if (head.expectFailed) return out + "417\n";
        if (head.framing != web::RequestHead::Framing::None && !readBody(head, conn, out))
            return out;
        if (head.closeAfter || head.WantsClose() || (!head.AtLeast11() && !head.Wants10KeepAlive()))
            return out + "close\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::size_t limit =
        data[1] == 0 ? web::ServerLimits{}.headLimit : 16 + std::size_t{data[1]} * 8;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string whole = serve(stream, 0, limit);
    const std::string pieces = serve(stream, piece, limit);
    if (whole != pieces) {
        std::fprintf(stderr, "piece size %zu changes the outcome\n--- whole:\n%s--- pieces:\n%s",
                     piece, whole.c_str(), pieces.c_str());
        std::abort();
    }
    return 0;
}
