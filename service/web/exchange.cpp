/*
 * Writes one request's answer and reads its body on demand. Write holds body bytes back until they
 * pass kHeldBackBody; it then commits the head and streams, chunked to HTTP/1.1 or close-delimited
 * to HTTP/1.0. Finish sends whatever is still held, with a Content-Length. The request body goes
 * through a Beast parser that is only shown the framing. The flags committed_, closeAfter_,
 * connBroken_ and bodyState_ are shared by both sides and decide whether the connection can carry
 * another request. The handler writes first, and Finish runs last.
 */
#include "service/web/exchange.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <cstdio>
#include <span>

#include "service/web/format.h"

namespace service::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Held bytes stay back while the total stays at or under this. For example, 2,000 held plus 100
// more makes 2,100, which commits streaming.
constexpr std::size_t kHeldBackBody = 2048;     // longer bodies stream
// Each slice gets a fresh writeTimeout, so a large body only fails when one 64 KiB slice stalls.
constexpr std::size_t kWriteSlice = 64 * 1024;  // the write deadline restarts per slice

// Only the first ASCII letter is lowered, turning a system message such as "Broken pipe" into
// "broken pipe".
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

net::ip::address Unmapped(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a;
}

std::string EndpointText(const net::ip::tcp::endpoint& ep) {
    const auto a = Unmapped(ep.address());
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

// Feeds Beast a made-up POST head carrying only the framing header, so the parser then expects raw
// body bytes from the connection buffer.
bool StartBody(const RequestHead& head, BodyParser& parser) {
    parser.body_limit(boost::none);  // the handler caps what it reads
    std::string framing = "POST / HTTP/1.1\r\n";
    if (head.framing == RequestHead::Framing::Chunked)
        framing += "Transfer-Encoding: chunked\r\n";
    else
        framing += "Content-Length: " + std::to_string(head.contentLength) + "\r\n";
    framing += "\r\n";
    beast::error_code ec;
    parser.put(net::buffer(framing), ec);
    return !ec && parser.is_header_done();
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, const RequestHead& head,
                   const net::ip::tcp::endpoint& peer, const net::ip::tcp::endpoint& local,
                   net::yield_context yield, const ServerLimits& limits)
    : stream_(stream),
      buffer_(buffer),
      head_(head),
      peer_(peer),
      local_(local),
      yield_(std::move(yield)),
      limits_(limits) {
    if (head_.closeAfter) closeAfter_ = true;
}

Exchange::~Exchange() = default;

std::string_view Exchange::Header(std::string_view name) const {
    const std::string* v = head_.First(name);
    return v ? std::string_view(*v) : std::string_view();
}

converter::InputStream& Exchange::Body() { return body_; }

void Exchange::SetStatus(int status) {
    if (!handedOver_) status_ = status;
}

void Exchange::SetHeader(std::string name, std::string value) {
    // Keys keep their given case, so "content-type" and "Content-Type" would be two entries.
    // HasHeader folds case when checking.
    if (!committed_ && !sealed_) headers_[std::move(name)] = std::move(value);
}

bool Exchange::HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (EqualFold(k, name)) return true;
    return false;
}

void Exchange::BindingFailed(std::string text) {
    // Seal hands status 400 over unless one was already handed over, and it makes later writes
    // drop.
    AddError(std::move(text), ErrorKind::Binding);
    Seal(400);
}

void Exchange::Seal(int status) {
    if (!handedOver_) status_ = status;
    handedOver_ = true;
    sealed_ = true;
}

void Exchange::String(int status, std::string_view text) {
    SetStatus(status);
    if (!HasHeader("Content-Type")) SetHeader("Content-Type", "text/plain; charset=utf-8");
    Write(text);
}

void Exchange::Write(std::string_view bytes) {
    // The status is handed over even when the bytes are then dropped.
    handedOver_ = true;
    if (sealed_ || connBroken_) return;
    std::string head, held;
    if (!committed_) {
        if (pending_.size() + bytes.size() <= kHeldBackBody) {
            pending_.append(bytes);
            return;
        }
        // The held bytes and the new bytes go out together as the first chunk.
        head = commitStreaming();
        held = std::move(pending_);
        pending_.clear();
    }
    // A HEAD answer sends only the head. Empty bytes after commit send nothing, since a zero-size
    // chunk would end a chunked body.
    const bool body = head_.method != "HEAD" && held.size() + bytes.size() > 0;
    if (!body) {
        if (!head.empty() && !writeParts({head})) AddError(writeErrorText(), ErrorKind::Private);
        return;
    }
    // Chunk sizes are hex, so 3,000 bytes gives "bb8\r\n".
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", held.size() + bytes.size());
    // The head, the chunk's framing and its bytes go out in one gathered write.
    if (!(chunked_ ? writeParts({head, size, held, bytes, "\r\n"}) : writeParts({head, held, bytes})))
        AddError(writeErrorText(), ErrorKind::Private);
}

// Builds the status line, the sorted headers, Date and, when withLength is set, Content-Length. It
// also settles closeAfter_, so its result must be sent.
std::string Exchange::headText(bool withLength, std::size_t length) {
    const bool is11 = head_.AtLeast11();
    std::string out = is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    const std::string_view reason = StatusText(status_);
    // A code without a known reason, such as 599, reads "status code 599".
    out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    out += "\r\n";
    for (const auto& [k, v] : headers_) out += k + ": " + v + "\r\n";
    out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
    if (withLength && !HasHeader("Content-Length"))
        out += "Content-Length: " + std::to_string(length) + "\r\n";
    const bool knownLength = withLength || HasHeader("Content-Length");
    if (!is11) {
        // HTTP/1.0 stays open only when the client asked for keep-alive and the end of the body is
        // known without closing.
        if (head_.Wants10KeepAlive() && !closeAfter_ && (knownLength || head_.method == "HEAD")) {
            if (!HasHeader("Connection")) out += "Connection: keep-alive\r\n";
        } else {
            closeAfter_ = true;
        }
    } else {
        if (head_.WantsClose()) closeAfter_ = true;
        if (closeAfter_ && !HasHeader("Connection")) out += "Connection: close\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
}

std::string Exchange::commitStreaming() {
    // The handler is still running, so any body not fully read forces a close. This runs before
    // headText so that "Connection: close" is written.
    settleUnreadBody(false);
    committed_ = true;
    if (head_.method != "HEAD") {
        if (head_.AtLeast11())
            chunked_ = true;
        else
            closeAfter_ = true;  // the body ends when the connection does
    }
    return headText(false, 0);
}

// Returns false when the write failed or the connection must close.
bool Exchange::Finish() {
    handedOver_ = true;
    if (connBroken_) return false;
    if (!committed_) {
        // Here the handler is done, so an unread body may be skipped to keep the connection.
        settleUnreadBody(true);
        committed_ = true;
        std::string out = headText(true, pending_.size());
        if (head_.method != "HEAD") out += pending_;
        if (!writeParts({out})) return false;
    } else if (chunked_) {
        if (!writeParts({"0\r\n\r\n"})) return false;
    }
    return !closeAfter_;
}

void Exchange::settleUnreadBody(bool handlerDone) {
    // Nothing to settle when there is no body, the body was fully read, or closing is already
    // decided.
    if (head_.framing == RequestHead::Framing::None || bodyState_ == BodyState::Done) return;
    if (closeAfter_) return;
    if (bodyState_ == BodyState::Unread && head_.framing == RequestHead::Framing::Length &&
        head_.contentLength > limits_.discardLimit) {
        // More than would ever be skipped: close now rather than wait for it.
        closeAfter_ = true;
        return;
    }
    if (bodyState_ == BodyState::Failed || !handlerDone ||
        (head_.expectContinue && !continueSent_)) {
        // The rest of the body is still on its way, or never coming: the
        // connection cannot carry another request.
        closeAfter_ = true;
        return;
    }
    // Skipping fails, and the connection closes, when more than discardLimit bytes remain or the
    // read fails.
    if (!DiscardBody(limits_.discardLimit)) closeAfter_ = true;
}

bool Exchange::DiscardBody(std::size_t limit) {
    char scratch[4096];
    // The total is checked after each 4 KiB read, so up to limit plus one read's worth is consumed
    // before false.
    std::size_t total = 0;
    for (;;) {
        const auto r = readBody(scratch, sizeof scratch);
        if (r.status == converter::ReadResult::End) return true;
        if (r.status == converter::ReadResult::Failed) return false;
        total += r.count;
        if (total > limit) return false;
    }
}

converter::ReadResult Exchange::readBody(char* buf, std::size_t n) {
    using converter::ReadResult;
    if (head_.framing == RequestHead::Framing::None || bodyState_ == BodyState::Done)
        return {ReadResult::End, 0};
    if (bodyState_ == BodyState::Failed || connBroken_ || n == 0) return {ReadResult::Failed, 0};
    beast::error_code ec;
    // On the first read the parser is started and the body deadline fixed. That deadline covers
    // the whole body, not each read.
    if (bodyState_ == BodyState::Unread) {
        bodyState_ = BodyState::Reading;
        bodyDeadline_ = std::chrono::steady_clock::now() + limits_.bodyTimeout;
        parser_.emplace();
        if (!StartBody(head_, *parser_)) {
            bodyState_ = BodyState::Failed;
            return {ReadResult::Failed, 0};
        }
        // 100 Continue is sent only before the answer's head. After the head, the client gets no
        // prompt.
        if (head_.expectContinue && !committed_) {
            continueSent_ = true;
            if (!writeParts({"HTTP/1.1 100 Continue\r\n\r\n"})) {
                bodyState_ = BodyState::Failed;
                return {ReadResult::Failed, 0};
            }
        }
    }
    for (;;) {
        if (parser_->is_done()) {
            bodyState_ = BodyState::Done;
            return {ReadResult::End, 0};
        }
        // buffer_body writes straight into the caller's buffer. Its remaining size after the read
        // gives the bytes received.
        parser_->get().body().data = buf;
        parser_->get().body().size = n;
        stream_.expires_at(bodyDeadline_);
        http::async_read_some(stream_, buffer_, *parser_, yield_[ec]);
        stream_.expires_never();
        // need_buffer only means the caller's buffer is full.
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = n - parser_->get().body().size;
        if (ec) {
            bodyState_ = BodyState::Failed;
            closeAfter_ = true;
            // Bytes that arrived before the error are still returned. The next call reports
            // Failed.
            if (got > 0) return {ReadResult::Data, got};
            return {ReadResult::Failed, 0};
        }
        // A read may consume only framing, such as a chunk size line, with no body bytes, so it
        // reads again.
        if (got > 0) return {ReadResult::Data, got};
    }
}

// Empty parts are skipped, and the rest go out as one gathered write per slice.
bool Exchange::writeParts(std::initializer_list<std::string_view> parts) {
    std::array<net::const_buffer, 5> seq;
    std::size_t n = 0;
    for (std::string_view part : parts)
        if (!part.empty() && n < seq.size()) seq[n++] = net::buffer(part.data(), part.size());
    beast::buffers_suffix<std::span<const net::const_buffer>> rest(std::span(seq.data(), n));
    while (beast::buffer_bytes(rest) > 0) {
        beast::error_code ec;
        stream_.expires_after(limits_.writeTimeout);
        const std::size_t wrote =
            net::async_write(stream_, beast::buffers_prefix(kWriteSlice, rest), yield_[ec]);
        stream_.expires_never();
        if (ec) {
            lastWriteError_ = ec;
            connBroken_ = true;
            closeAfter_ = true;
            return false;
        }
        // A slice may end mid-part. The suffix resumes at that byte.
        rest.consume(wrote);
    }
    return true;
}

std::string Exchange::writeErrorText() const {
    const auto& ec = lastWriteError_;
    std::string cause = ec == beast::error::timeout ? "i/o timeout" : lowerFirst(ec.message());
    return "write tcp " + EndpointText(local_) + "->" + EndpointText(peer_) + ": write: " + cause;
}

}  // namespace service::web
