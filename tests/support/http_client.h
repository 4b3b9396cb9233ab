#pragma once
// A raw loopback HTTP client for tests: sends bytes as given and reads
// answers back byte for byte.

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

class RawConnection {
public:
    // Connects to 127.0.0.1:port (or adopts a connected socket).
    explicit RawConnection(unsigned short port);
    explicit RawConnection(int fd) : fd_(fd) {}
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Send(std::string_view bytes);
    // Reads one answer: the head, then a body framed by Content-Length,
    // chunked coding or the close; "" on a timeout before any byte.
    std::string ReadAnswer(bool headOnly = false,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the peer closes (or the timeout).
    std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the peer has closed: a read sees the end within `timeout`.
    bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    void CloseWrite();
    int Fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// Sends `request` on a fresh connection and returns everything until close.
std::string RoundTrip(unsigned short port, std::string_view request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether `text` matches `pattern` whole: "#" is one ASCII digit, "?" any one
// byte, "*" any run of bytes other than a line feed; all else stands for itself.
bool Like(std::string_view text, std::string_view pattern);

// Replaces the value of each "Date: ..." line by "<date>" once it matches
// the IMF-fixdate pattern, so answers compare byte for byte.
std::string MaskDate(std::string answer);

}  // namespace testing_support
