/*
 * Talks raw HTTP over loopback TCP. RawConnection sends bytes untouched and keeps what it reads in
 * buf_, so bytes past one answer stay there for the next ReadAnswer, ReadAll or Closed. fill is
 * the only reader: it waits with poll up to a deadline shared by the calling method and sets eof_
 * once the peer ends the stream. Like and MaskDate let tests compare answers against patterns
 * while ignoring the changing Date value.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

RawConnection::RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, so Send fails and fill returns false at once, making
    // every read return empty.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; after a
        // partial write the loop sends the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Reads one chunk of up to 64 KiB; false means nothing was added, whether the deadline passed,
// poll timed out or the stream ended.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The time left becomes the poll timeout, so every fill in one call shares a single deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // recv returns 0 on an orderly close; an error is treated the same way and also sets eof_.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

std::string RawConnection::ReadAnswer(bool headOnly, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) {
            // When the head is not complete by the deadline, the partial bytes are returned and
            // the buffer emptied.
            std::string all = std::move(buf_);
            buf_.clear();
            return all;
        }
    const std::size_t headLen = end + 4;
    const std::string head = buf_.substr(0, headLen);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t total = headLen;
    // A head-only read and an interim 100 answer take just the head, and any final answer stays
    // buffered for the next call.
    if (headOnly || head.rfind("HTTP/1.1 100 ", 0) == 0) {
    } else if (const auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
        // 18 is the length of "\r\ncontent-length: "; the number is read from the head in its
        // original case, and stoull stops at the CR after the digits.
        total += std::stoull(head.substr(cl + 18));
        while (buf_.size() < total && fill(deadline)) {
        }
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // Starting at headLen - 2 lets the CRLF that ends the head also serve as the CRLF before
        // the zero-size chunk, as in "\r\n\r\n0\r\n\r\n"; 7 is the length of that terminator.
        while (buf_.find("\r\n0\r\n\r\n", headLen - 2) == std::string::npos && fill(deadline)) {
        }
        const auto z = buf_.find("\r\n0\r\n\r\n", headLen - 2);
        total = z == std::string::npos ? buf_.size() : z + 7;
    } else {
        // With no framing header, the body runs until the peer closes or the deadline passes.
        while (fill(deadline)) {
        }
        total = buf_.size();
    }
    // A Content-Length larger than what arrived by the deadline yields only the bytes actually
    // read.
    total = std::min(total, buf_.size());
    std::string out = buf_.substr(0, total);
    buf_.erase(0, total);
    return out;
}

std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

bool RawConnection::Closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // True only when the end of the stream was read; if the peer is still open at the timeout this
    // is false, and any bytes received stay in buf_.
    return eof_;
}

std::string RoundTrip(unsigned short port, std::string_view request,
                      std::chrono::milliseconds timeout) {
    RawConnection c(port);
    c.Send(request);
    return c.ReadAll(timeout);
}

bool Like(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return text.empty();
    const char p = pattern.front();
    if (p == '*') {
        // The star tries every split, first matching nothing and then one more byte at a time; it
        // stops at the end of the text or before a line feed, so a star never spans lines.
        for (std::size_t i = 0;; ++i) {
            if (Like(text.substr(i), pattern.substr(1))) return true;
            if (i == text.size() || text[i] == '\n') return false;
        }
    }
    if (text.empty()) return false;
    const char t = text.front();
    // '#' matches only a digit and never a literal '#'; any other pattern byte matches only
    // itself.
    const bool one = p == '?' || (p == '#' && t >= '0' && t <= '9') || (p != '#' && p == t);
    return one && Like(text.substr(1), pattern.substr(1));
}

std::string MaskDate(std::string answer) {
    const std::string key = "\r\nDate: ";
    for (std::size_t at = answer.find(key); at != std::string::npos;
         at = answer.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        // The 31 bytes are the 29-byte date (a three-letter day, comma, two-digit day, month,
        // year, time and GMT) plus CRLF; only the 29 are replaced, so the line ending stays.
        if (answer.size() >= start + 31 &&
            Like(answer.substr(start, 31), "???, ## ??? #### ##:##:## GMT\r\n"))
            answer.replace(start, 29, "<date>");
    }
    return answer;
}

}  // namespace testing_support
