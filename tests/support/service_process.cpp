#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

ServiceProcess::ServiceProcess() {
    // The same lock as the web layer's process tests take.
    lockFd_ = ::open("/tmp/quorvane-port-8123.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
    {  // someone else's process on the port would answer in our child's place
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(asio::ip::tcp::v6(), ec);
        probe.set_option(asio::socket_base::reuse_address(true), ec);
        probe.bind({asio::ip::address_v6::any(), 8123}, ec);
        if (ec) return;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execl(QUORVANE_BINARY, QUORVANE_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    outFd_ = pipeFds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(outFd_, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lk(m_);
            out_.append(buf, static_cast<std::size_t>(n));
        }
    });
    for (int i = 0; i < 200 && !ready_; ++i) {
        // A port held by someone else makes the child end at once, status 0:
        // then the port answers, but not for us.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), 8123}, ec);
        if (!ec) ready_ = ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the flock
}

std::string ServiceProcess::Stdout() {
    std::lock_guard lk(m_);
    return out_;
}

HttpAnswer Get8123(const std::string& target, const std::string& authorization) {
    // Error codes, not exceptions: an exception thrown near Boost.Context
    // stacks trips ASan's known false positive.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), 8123}, ec);
    if (ec) return {};
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:8123");
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    http::write(s, req, ec);
    if (ec) return {};
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    if (ec) return {};
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

}  // namespace testing_support
