/*
 * Accepts TCP connections and serves HTTP/1.x on them in Boost.Asio stackful coroutines.
 * acceptLoop runs on a strand of the main io_context and gives each connection the next loop in
 * turn. It posts a spawn of session onto that loop. session registers the stream in State::open
 * under mu so that Stop can close it, runs serve, and then unregisters and closes the socket.
 * serve repeats readHead until the connection ends: a rejected head gets ServerAnswer and the
 * connection ends. Otherwise the request takes an in-flight slot and is handed to the dispatcher
 * through an Exchange. The flat_buffer carries pipelined bytes from one request to the next.
 */
#include "service/web/server.h"
#include "service/web/stacks.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "service/web/format.h"
#include "service/web/output.h"

namespace service::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A head is read into what the buffer already holds, from a small first
// read up: most heads fit in one, and a buffer of a full read chunk per
// connection took a page of memory each that thousands of slow callers held.
constexpr std::size_t kFirstRead = 1024;
// Upper bound on one read while a head is incomplete.
constexpr std::size_t kReadChunk = 16 * 1024;
// How often a coroutine waiting on the in-flight cap checks again.
constexpr auto kCapPoll = std::chrono::milliseconds(5);

// A request counted against the in-flight cap for as long as it lives.
class InFlightSlot {
public:
    // Increments first and tests the old value. With a cap of 2 and a count of 2, fetch_add
    // returns 2, so the add is undone and the coroutine sleeps one poll interval before retrying.
    // The slot is held only when an increment saw a value below the cap.
    InFlightSlot(std::atomic<std::size_t>& count, std::size_t cap, net::yield_context& yield)
        : count_(count) {
        while (count_.fetch_add(1) >= cap) {
            count_.fetch_sub(1);
            net::steady_timer t(yield.get_executor(), kCapPoll);
            beast::error_code ec;
            t.async_wait(yield[ec]);
        }
    }
    ~InFlightSlot() { count_.fetch_sub(1); }
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;

private:
    std::atomic<std::size_t>& count_;
};

// Lowers the first letter of a system error message, for example "Too many open files" to "too
// many open files", for the accept error log line.
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

enum class HeadRead { Complete, Answer, Closed };

// Reads one request head into `head`; its length goes to `headLen`. On
// Answer, `verdict` holds the server's own answer.
HeadRead readHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                  std::size_t& headLen, HeadVerdict& verdict, bool firstRequest,
                  const ServerLimits& limits, net::yield_context& yield) {
    // A fresh reader starts at offset 0, which holds because serve consumes each earlier head
    // before calling again.
    HeadReader reader;
    Clock::time_point deadline{};
    // Pipelined bytes already count as the head's first byte. Otherwise the deadline starts when
    // the first byte arrives, so headTimeout bounds the whole head, not each read.
    if (buffer.size() > 0) deadline = Clock::now() + limits.headTimeout;
    for (;;) {
        const auto* data = static_cast<const char*>(buffer.data().data());
        const std::string_view bytes(data, buffer.size());
        switch (reader.Read(bytes, limits.headLimit, head, verdict)) {
            case HeadReader::Step::Complete:
                headLen = reader.Length();
                return HeadRead::Complete;
            case HeadReader::Step::Answer:
                return HeadRead::Answer;
            case HeadReader::Step::NeedMore:
                break;
        }
        if (bytes.empty()) {
            // Before any byte of a head, the wait is headTimeout on the first request and
            // idleTimeout on later ones.
            stream.expires_after(firstRequest ? limits.headTimeout : limits.idleTimeout);
        } else {
            if (deadline == Clock::time_point{}) deadline = Clock::now() + limits.headTimeout;
            stream.expires_at(deadline);
        }
        beast::error_code ec;
        // Traced with headLimit 8192: an empty buffer reads 1024 bytes; with capacity 4096 and
        // 1024 held, it reads 3072. Read returns NeedMore only below headLimit bytes, so the last
        // term is at least 2. The buffer never holds more than headLimit + 1 bytes of a head,
        // which lets Read answer 431.
        const std::size_t room = std::min({std::max(kFirstRead, buffer.capacity() - bytes.size()),
                                           kReadChunk, limits.headLimit + 1 - bytes.size()});
        const std::size_t n = stream.async_read_some(buffer.prepare(room), yield[ec]);
        // Cleared so that no timer is left on the stream while the request is handled.
        stream.expires_never();
        // A read error, end of stream or timeout ends the connection with no answer.
        if (ec) return HeadRead::Closed;
        buffer.commit(n);
        if (deadline == Clock::time_point{}) deadline = Clock::now() + limits.headTimeout;
    }
}

}  // namespace

// Only system-category errors with one of these errno values count as transient; any other error
// ends the accept loop.
bool TransientAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case EPROTO:
        case EPERM:
        case ECONNRESET:
            return true;
        default:
            return false;
    }
}

// Delegates with the main io_context as the only loop.
Server::Server(net::io_context& io, Dispatch dispatch, ServerLimits limits)
    : Server(io, {&io}, std::move(dispatch), limits) {}

Server::Server(net::io_context& io, std::vector<net::io_context*> loops, Dispatch dispatch,
               ServerLimits limits)
    : state_(std::make_shared<State>(io, std::move(loops), std::move(dispatch), limits)) {}

// If opening the IPv6 wildcard fails, it listens on the IPv4 wildcard at the same port instead.
boost::system::error_code Server::Listen(const tcp::endpoint& ep) {
    auto& acceptor = state_->acceptor;
    boost::system::error_code ec;
    tcp::endpoint where = ep;
    acceptor.open(where.protocol(), ec);
    if (ec && where.address().is_v6() && where.address().is_unspecified()) {
        where = tcp::endpoint(tcp::v4(), ep.port());
        ec = {};
        acceptor.open(where.protocol(), ec);
    }
    if (ec) return ec;
    // Errors from these options are discarded; only open, bind and listen report failure.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (where.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    ec = {};
    acceptor.bind(where, ec);
    if (ec) return ec;
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    return ec;
}

tcp::endpoint Server::LocalEndpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

// onEnd is stored before the loop can end. Exceptions escaping the coroutine are dropped by the
// completion handler.
void Server::Start(std::function<void()> onEnd) {
    state_->onEnd = std::move(onEnd);
    net::spawn(
        net::make_strand(state_->io), std::allocator_arg,
        PooledStack(),
        [state = state_](net::yield_context yield) { acceptLoop(state, yield); },
        [](std::exception_ptr) {});
}

// Setting `stopping` under mu keeps any session that has not yet registered from doing so. Closing
// the acceptor on its own executor makes the pending accept fail, which ends the loop unless
// TransientAcceptError lists that error.
void Server::Stop() {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    net::post(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ec;
        state->acceptor.close(ec);
    });
    // mu is held while posting. Each close is looked up again because the session may have ended
    // before the post ran.
    for (const auto& [id, entry] : state_->open) {
        net::post(entry.first, [state = state_, id = id] {
            // Runs on the connection's strand, as its session does: while the
            // entry is there, the stream is alive.
            std::lock_guard inner(state->mu);
            if (const auto it = state->open.find(id); it != state->open.end()) {
                boost::system::error_code ec;
                it->second.second->socket().close(ec);
            }
        });
    }
}

void Server::acceptLoop(const std::shared_ptr<State>& state, net::yield_context yield) {
    std::chrono::milliseconds delay{0};
    boost::system::error_code ignored;
    const std::string where =
        "accept tcp " + EndpointText(state->acceptor.local_endpoint(ignored)) + ": accept4: ";
    for (;;) {
        {
            std::lock_guard lock(state->mu);
            if (state->stopping) break;
        }
        while (state->inFlight.load() >= state->limits.maxInFlight) {
            // At the cap, callers wait in the listen backlog.
            net::steady_timer t(yield.get_executor(), kCapPoll);
            t.async_wait(yield[ignored]);
        }
        beast::error_code ec;
        tcp::endpoint peer;  // taken now: a reset connection no longer tells its peer
        // Round-robin: with 4 loops and nextLoop at 5, the connection goes to loop 1.
        net::io_context& loop = *state->loops[state->nextLoop++ % state->loops.size()];
        tcp::socket socket = state->acceptor.async_accept(net::make_strand(loop), peer, yield[ec]);
        if (ec) {
            if (!TransientAcceptError(ec)) break;
            // Backoff of 5, 10, 20 and so on ms, capped at 1000. It is reset after a successful
            // accept.
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            WriteErr(LoggerPrefix(std::chrono::system_clock::now()) +
                     "http: Accept error: " + where + lowerFirst(ec.message()) + "; retrying in " +
                     DurationText(delay) + "\n");
            net::steady_timer t(yield.get_executor(), delay);
            t.async_wait(yield[ignored]);
            continue;
        }
        delay = std::chrono::milliseconds(0);
        // The connection's own loop makes its coroutine: a stack and its
        // first pages were most of what accepting cost, and made here they
        // left the backlog of a burst to drain at the pace of this one loop.
        const auto executor = socket.get_executor();
        net::post(executor, [state, peer, s = std::move(socket)]() mutable {
            const auto own = s.get_executor();
            net::spawn(
                own, std::allocator_arg, PooledStack(),
                [state, peer, s = std::move(s)](net::yield_context y) mutable {
                    session(state, std::move(s), peer, y);
                },
                [](std::exception_ptr) {});
        });
    }
    if (state->onEnd) state->onEnd();
}

// Registers a pointer to the local `stream`. The entry is erased before the stream is closed and
// destroyed, and Stop's closes run on this same strand, so they never reach a destroyed stream.
void Server::session(const std::shared_ptr<State>& state, tcp::socket socket,
                     const tcp::endpoint& peer, net::yield_context yield) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(net::socket_base::keep_alive(true), ec);
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t id;
    {
        std::lock_guard lock(state->mu);
        // A connection accepted during Stop is dropped without being served.
        if (state->stopping) return;
        id = state->nextId++;
        state->open.emplace(id,
                            std::make_pair(net::any_io_executor(stream.get_executor()), &stream));
    }
    serve(*state, stream, peer, yield);
    {
        std::lock_guard lock(state->mu);
        state->open.erase(id);
    }
    // Errors are ignored; the connection is over either way.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

void Server::serve(State& state, beast::tcp_stream& stream, const tcp::endpoint& peer,
                   net::yield_context yield) {
    const ServerLimits& limits = state.limits;
    beast::error_code ec;
    const tcp::endpoint local = stream.socket().local_endpoint(ec);
    beast::flat_buffer buffer;  // outlives one request: it may hold the start of the next
    bool first = true;
    for (;;) {
        RequestHead head;
        std::size_t headLen = 0;
        HeadVerdict verdict;
        const HeadRead r = readHead(stream, buffer, head, headLen, verdict, first, limits, yield);
        // Only the first head of a connection waits headTimeout for its first byte; later ones
        // wait idleTimeout.
        first = false;
        if (r == HeadRead::Closed) return;
        if (r == HeadRead::Answer) {
            const std::string answer = ServerAnswer(verdict);
            stream.expires_after(limits.writeTimeout);
            net::async_write(stream, net::buffer(answer), yield[ec]);
            stream.expires_never();
            // Only a successful 431 lingers. Every answer from the server ends the connection,
            // matching the "Connection: close" it sends.
            if (!ec && verdict.kind == HeadVerdict::TooLarge) {
                // Give the client time to read the answer before the close
                // turns its unread request bytes into a reset.
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                net::steady_timer t(yield.get_executor(), limits.lingerAfter431);
                t.async_wait(yield[ec]);
            }
            return;
        }
        // After this, the buffer starts at the body or at the next pipelined request.
        buffer.consume(headLen);
        // The slot is taken only after the head has arrived and is released at the end of this
        // iteration. An idle connection waiting for its next head holds none.
        InFlightSlot slot(state.inFlight, limits.maxInFlight, yield);
        Exchange ex(stream, buffer, head, peer, local, yield, limits);
        if (head.expectFailed) {
            ex.SetHeader("Connection", "close");
            ex.SetStatus(417);
            ex.Finish();
            return;
        }
        // OPTIONS * is answered here without the dispatcher. When DiscardBody(4096) returns false,
        // the answer carries "Connection: close" and the connection ends.
        if (head.optionsStar) {
            ex.SetHeader("Content-Length", "0");
            if (head.framing != RequestHead::Framing::None && !ex.DiscardBody(4096)) {
                ex.SetHeader("Connection", "close");
                ex.Finish();
                return;
            }
        } else {
            state.dispatch(ex);
        }
        // A false result from Finish ends the connection.
        if (!ex.Finish()) return;
        if (buffer.size() == 0) buffer.shrink_to_fit();  // idle connections hold no buffer
    }
}

}  // namespace service::web
