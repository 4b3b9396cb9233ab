#include "service/web/output.h"

#include <unistd.h>

#include <cerrno>

namespace service::web {

OutputFds& Output() {
    static OutputFds fds;
    return fds;
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace service::web
