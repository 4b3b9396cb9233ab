#pragma once
// An in-process web server on an ephemeral loopback port, with the access
// log and fault reports captured instead of going to the test's own output.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/web/layers.h"
#include "service/web/router.h"
#include "service/web/server.h"

namespace testing_support {

struct WebOptions {
    service::web::AccessLogSettings log{};
    service::web::ServerLimits limits{};
    bool layers = true;
    unsigned threads = 2;
};

class WebServer {
public:
    // `routes` registers the handlers on the router before serving.
    explicit WebServer(std::function<void(service::web::Router&)> routes, WebOptions options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    unsigned short Port() const { return port_; }
    // What the layers wrote on "standard output" and "standard error" so far.
    std::string Out() const;
    std::string Err() const;
    // Waits until the output holds `lines` lines (entries end with a line feed).
    std::string WaitOut(std::size_t lines,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    std::unique_ptr<service::web::Router> router_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<service::web::Server> server_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    int outFd_ = -1, errFd_ = -1;
    int savedOut_ = 1, savedErr_ = 2;
};

// The whole content of a descriptor opened on a regular file.
std::string ReadFd(int fd);

}  // namespace testing_support
