/*
 * Runs an in-process web server for tests on loopback. The constructor swaps the web layer's
 * global output descriptors for two in-memory files, builds the router with optional access-log
 * and recovery layers, lets the caller add routes, then listens on an ephemeral port and runs the
 * io_context on `threads` worker threads. Out() and Err() read those files back. The destructor
 * stops the server, joins the threads, tears things down in dependency order and restores the
 * saved descriptors.
 */
#include "tests/support/web_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "service/web/output.h"

namespace testing_support {

namespace web = service::web;
namespace net = boost::asio;

// pread from offset 0 upward leaves the descriptor's own offset, which the writers advance,
// untouched; reading stops at end of data or on an error.
std::string ReadFd(int fd) {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

WebServer::WebServer(std::function<void(web::Router&)> routes, WebOptions options)
    : io_(std::make_unique<net::io_context>()) {
    // memfd_create gives anonymous in-memory files; MFD_CLOEXEC keeps them out of any child
    // process.
    outFd_ = ::memfd_create("access-log", MFD_CLOEXEC);
    errFd_ = ::memfd_create("fault-reports", MFD_CLOEXEC);
    // Saved so the destructor can put the previous descriptors back.
    savedOut_ = web::Output().out;
    savedErr_ = web::Output().err;
    web::Output().out = outFd_;
    web::Output().err = errFd_;
    std::vector<web::Layer> layers;
    if (options.layers) {
        layers.push_back(web::AccessLog(options.log));
        layers.push_back(web::Recovery());
    }
    router_ = std::make_unique<web::Router>(std::move(layers));
    // Routes are registered before the server exists, so no request can reach a partly built
    // router.
    routes(*router_);
    server_ = std::make_unique<web::Server>(
        *io_, [r = router_.get()](web::Exchange& ex) { r->Dispatch(ex); }, options.limits);
    server_->Listen(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = server_->LocalEndpoint().port();
    server_->Start({});
    // Every thread runs the same io_context; with threads set to 0, nothing serves.
    for (unsigned i = 0; i < options.threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

WebServer::~WebServer() {
    // Closing every connection lets each coroutine end by itself; none is
    // left suspended for the io_context to unwind.
    server_->Stop();
    for (auto& t : threads_) t.join();
    // The server's state lives on in the coroutines until the io_context
    // unwinds them; the router must outlive that.
    server_.reset();
    io_.reset();
    router_.reset();
    web::Output().out = savedOut_;
    web::Output().err = savedErr_;
    ::close(outFd_);
    ::close(errFd_);
}

std::string WebServer::Out() const { return ReadFd(outFd_); }
std::string WebServer::Err() const { return ReadFd(errFd_); }

// Polls every 5 ms until the output holds at least `lines` line feeds or the timeout passes, and
// returns whatever is there either way, so callers must check the content.
std::string WebServer::WaitOut(std::size_t lines, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string out = Out();
        if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines ||
            std::chrono::steady_clock::now() > deadline)
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testing_support
