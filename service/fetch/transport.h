#pragma once
// The process-wide outbound HTTP transport: libcurl's multi interface driven by
// the service's Asio io_contexts, with our own redirect rules, proxy choice and
// deadlines.
//
// Connections are pooled per event loop, not per process: each loop has its
// own curl multi (curl cannot share a pool between threads) and a fetch uses
// the pool of its caller's loop, so two callers on different loops open two
// connections to one target. 100 idle connections in all are split between
// the loops; TLS sessions and name lookups are shared by all of them.
//
// Get() runs on a caller's stackful coroutine and suspends it (never the
// thread) until the final response head arrives or the send fails. The body
// then streams into the caller through Body, with back-pressure: the transfer
// pauses while more than `pauseAbove` bytes wait unread. A "gzip" body is
// queued as sent and inflated by Body::Read; any other coding passes as sent.
// Nothing here throws for network failures; they come back as texts.

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/stream.h"
#include "service/fetch/proxy.h"
#include "service/url/url.h"

namespace service::fetch {

using Millis = std::chrono::milliseconds;

// Time limits; injectable so tests of stalled targets take seconds.
struct Deadlines {
    Millis connect{30'000};       // TCP connect, name resolution included
    Millis tlsHandshake{10'000};  // from TCP connected to TLS done
    Millis responseHead{30'000};  // from request sent to response head: a send failure
    Millis bodyIdle{30'000};      // no body byte while not paused: a read failure
    Millis total{300'000};        // the whole fetch, redirects included
    Millis sweep{1'000};          // how often the deadlines above are checked
};

struct TransportOptions {
    std::optional<ProxyEnv> proxy;  // unset: the process environment, read at the first fetch
    std::string caFile;             // "" = the system's trusted roots
    Deadlines deadlines;
    // Unread bytes (as sent, before any gzip is undone) a transfer may queue
    // before it pauses: with curl's 16 KiB receive buffer, what one fetch
    // holds at most while its reader lags (thousands of fetches may be in
    // flight at once). It resumes once the reader has taken half, so a fast
    // reader does not pause every chunk.
    std::size_t pauseAbove = std::size_t{256} << 10;
    std::size_t maxHeadBytes = std::size_t{10} << 20;
    std::size_t maxConcurrentLookups = 4;
};

// Counters for tests and the report; read them, never rely on exact timing.
struct TransportStats {
    std::atomic<std::uint64_t> socketsOpened{0};
    std::atomic<std::uint64_t> pauses{0};
    std::atomic<std::uint64_t> resumes{0};
    std::atomic<std::uint64_t> mostQueued{0};  // the most unread bytes one transfer ever held
};

struct Transfer;
class Gunzip;

// The response body, a "gzip" one inflated. Read suspends the calling
// coroutine until bytes, the end or a failure (reset, corrupt or cut-short
// gzip, a deadline) arrive. Destroying a Body before its end closes its
// connection; a body read to its end has already handed its connection back
// to the pool.
class Body final : public converter::InputStream {
public:
    Body(std::shared_ptr<Transfer> t, boost::asio::yield_context yield);
    ~Body() override;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    converter::ReadResult Read(char* buf, std::size_t n) override;

private:
    std::shared_ptr<Transfer> t_;
    boost::asio::yield_context yield_;
    std::unique_ptr<Gunzip> gunzip_;  // set for a "gzip" body at its first read
};

struct Response {
    std::unique_ptr<Body> body;  // set exactly when error is empty
    int status = 0;
    std::string error;  // `Get "url": cause`
};

class Transport {
public:
    explicit Transport(boost::asio::io_context& io, TransportOptions options = {});
    // One shard (a curl multi and its pool) per loop; a fetch runs on the
    // shard of the loop its caller runs on, so no byte crosses threads.
    explicit Transport(const std::vector<boost::asio::io_context*>& loops, TransportOptions options = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // GET `target` with "Authorization: authorization" when that is not empty,
    // following redirects. Must run on a coroutine; safe from many at once.
    Response Get(const url::URL& target, std::string_view authorization,
                 boost::asio::yield_context yield);

    const TransportStats& Stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace service::fetch
