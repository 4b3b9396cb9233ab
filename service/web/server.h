#pragma once
// The HTTP/1.x server: accepts connections and serves each on a stackful
// coroutine of its own (on a strand), reading requests one after the other,
// answering malformed ones itself and passing the rest to `dispatch`.
//
// Limits: 20 s to receive a head, 75 s idle between requests, 60 s of writing
// without progress (each closes the connection without an answer); at most
// `maxInFlight` requests at once, beyond which accepting pauses.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <functional>
#include <memory>

#include "service/web/exchange.h"

namespace service::web {

class Server {
public:
    using Dispatch = std::function<void(Exchange&)>;

    Server(boost::asio::io_context& io, Dispatch dispatch, ServerLimits limits = {});

    // Binds and listens. For the unspecified IPv6 address the socket takes
    // IPv4 as well; where IPv6 is missing, the IPv4 wildcard is used instead.
    boost::system::error_code Listen(const boost::asio::ip::tcp::endpoint& ep);
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

    // Starts accepting. `onEnd` runs when accepting fails for good.
    void Start(std::function<void()> onEnd);

    std::size_t InFlight() const { return inFlight_.load(); }

private:
    void acceptLoop(boost::asio::yield_context yield);
    void session(boost::asio::ip::tcp::socket socket, boost::asio::yield_context yield);
    void serve(boost::beast::tcp_stream& stream, boost::asio::yield_context yield);

    boost::asio::io_context& io_;
    Dispatch dispatch_;
    ServerLimits limits_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::function<void()> onEnd_;
    std::atomic<std::size_t> inFlight_{0};
};

// Whether an accept failure is passing (out of descriptors or memory, an
// aborted connection): the server retries after a growing delay.
bool TransientAcceptError(const boost::system::error_code& ec);

}  // namespace service::web
