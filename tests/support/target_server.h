#pragma once
// A loopback origin for fetch tests, run on its own thread: answers by path,
// and doubles as a forward proxy (an absolute-form request target is served as
// if it had come straight, its Host header kept), so tests can use any host
// name without touching system files. CONNECT host:port opens a tunnel to
// 127.0.0.1:port.
//
// Paths:
//   /doc                 the static test document (tests/data/fetch/doc.xml)
//   /echo...             an XML record of the request: target, host, headers
//   /r/CODE/N            N > 0: CODE to /r/CODE/N-1; N == 0: as /echo
//   /to?loc=URL          302 with "Location: URL" (percent-decoded)
//   /badloc              302 with a Location that does not parse
//   /gzip, /gzip-corrupt, /gzip-truncated   the document gzip-encoded
//   /gzip-spaces         32 MiB of spaces in one element, gzip-encoded (32 KiB)
//   /gzip-bomb?mb=N      N MiB of spaces in one element, gzip-encoded (~1 KiB per MiB),
//                        streamed
//   /coded?ce=C&body=B   "Content-Encoding: C" (none if empty) over B: plain (the document),
//                        gz, gz2 (two gzip members), gzjunk, gzzeros (gz, then other
//                        bytes) or empty
//   /head?lines=N&size=S a response head with N extra lines of S bytes each
//   /status/CODE         CODE with an XML page
//   /big?kb=N            an N KiB document with Content-Length
//   /reset?kb=N          promises more than N KiB, sends N, then resets
//   /stall?kb=N          sends N KiB of a longer body, then nothing for 20 s
//   /nohead              reads the request and answers nothing for 20 s
//   /redirect-body?len=N 302 to /echo with an N-byte body

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class TargetServer {
public:
    TargetServer();  // listens on 127.0.0.1 at a free port
    ~TargetServer();
    unsigned short Port() const;
    std::string Origin() const;  // "http://127.0.0.1:PORT"
    std::uint64_t Connections() const;  // accepted so far
    std::uint64_t ProxiedRequests() const;
    std::vector<std::string> ConnectRequests() const;  // each as an /echo record

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string TestDataPath(const std::string& relative);
std::string ReadFile(const std::string& path);
unsigned short FreePort();

// Escapes &, <, > and quotes for XML text.
std::string XmlEscape(const std::string& s);

}  // namespace testing_support
