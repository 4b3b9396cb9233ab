#pragma once
// Unbuffered output for the access log, the fault reports and the server's
// messages. Every entry goes out in one write(2), so entries written by
// concurrent requests never interleave, and nothing sits in a stdio buffer
// behind a line that another writer already put on the descriptor.

#include <string>
#include <string_view>

namespace service::web {

// Descriptors the web layer writes to: standard output and standard error,
// unless a test points them elsewhere before serving.
struct OutputFds {
    int out = 1;
    int err = 2;
};
OutputFds& Output();

// Hands `text` to `fd` in one write; continues only after a partial write.
// Failures are ignored: a log line that cannot be written is dropped.
void WriteAll(int fd, std::string_view text);
inline void WriteOut(std::string_view text) { WriteAll(Output().out, text); }
inline void WriteErr(std::string_view text) { WriteAll(Output().err, text); }

}  // namespace service::web
