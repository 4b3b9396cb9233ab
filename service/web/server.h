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
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "service/web/exchange.h"

namespace service::web {

class Server {
public:
    using Dispatch = std::function<void(Exchange&)>;

    Server(boost::asio::io_context& io, Dispatch dispatch, ServerLimits limits = {});
    // Accepts on `io` and serves each connection on the next of `loops` in
    // turn (one loop per core, each run by one thread).
    Server(boost::asio::io_context& io, std::vector<boost::asio::io_context*> loops, Dispatch dispatch,
           ServerLimits limits = {});

    // Binds and listens. For the IPv6 wildcard address the socket takes
    // IPv4 as well; where IPv6 is missing, the IPv4 wildcard is used instead.
    boost::system::error_code Listen(const boost::asio::ip::tcp::endpoint& ep);
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

    // Starts accepting. `onEnd` runs when accepting fails for good.
    void Start(std::function<void()> onEnd);

    // Stops accepting and closes every connection, so that every coroutine
    // ends by itself (a coroutine destroyed while suspended would be unwound
    // by an exception instead). io_context::run returns once they have.
    void Stop();

    std::size_t InFlight() const { return state_->inFlight.load(); }

private:
    // Shared with every coroutine, so that a coroutine unwound when the
    // io_context is destroyed never outlives what it uses.
    struct State {
        State(boost::asio::io_context& context, std::vector<boost::asio::io_context*> l, Dispatch d,
              ServerLimits lim)
            : io(context), loops(std::move(l)), dispatch(std::move(d)), limits(lim), acceptor(context) {}
        boost::asio::io_context& io;
        std::vector<boost::asio::io_context*> loops;
        std::size_t nextLoop = 0;  // the accept coroutine's own
        Dispatch dispatch;
        ServerLimits limits;
        boost::asio::ip::tcp::acceptor acceptor;
        std::function<void()> onEnd;
        std::atomic<std::size_t> inFlight{0};
        // Open connections, for Stop; each entry is touched only on its own strand.
        std::mutex mu;
        bool stopping = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::pair<boost::asio::any_io_executor, boost::beast::tcp_stream*>>
            open;
    };
    static void acceptLoop(const std::shared_ptr<State>& state, boost::asio::yield_context yield);
    static void session(const std::shared_ptr<State>& state, boost::asio::ip::tcp::socket socket,
                        const boost::asio::ip::tcp::endpoint& peer,
                        boost::asio::yield_context yield);
    static void serve(State& state, boost::beast::tcp_stream& stream,
                      const boost::asio::ip::tcp::endpoint& peer, boost::asio::yield_context yield);

    std::shared_ptr<State> state_;
};

// Whether an accept failure is passing (out of descriptors or memory, an
// aborted connection): the server retries after a growing delay.
bool TransientAcceptError(const boost::system::error_code& ec);

}  // namespace service::web
