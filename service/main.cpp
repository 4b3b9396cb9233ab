// The process entry: the router with its two layers, the one route, and the
// server on ":8123" (every local IPv4 and IPv6 address).
//
// Prints nothing at start-up. A port that cannot be bound ends the process at
// once with status 0; an unreadable QUORVANE_TRUSTED_PROXIES ends it with
// status 2 and a message, since a mistyped security setting must not
// silently trust nobody or everybody.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "converter/converter.h"
#include "service/quorvane.h"
#include "service/web/layers.h"
#include "service/web/output.h"
#include "service/web/router.h"
#include "service/web/server.h"
#include "service/web/stacks.h"

namespace {

namespace net = boost::asio;
namespace web = service::web;

constexpr unsigned short kPort = 8123;

// Idle keep-alive connections each hold a descriptor: allow as many as the
// hard limit does.
void raiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

constexpr int kLargestFromHeap = 32 << 20;  // bigger blocks are mapped on their own
constexpr int kBusyTrim = 32 << 20;          // free heap top kept under load
constexpr int kQuietTrim = 128 << 10;

// malloc_trim gives back free pages inside every heap but leaves the free top
// of each thread's heap in place; glibc shrinks that top only when a block of
// 64 KiB or more is freed on the heap's thread, and then only past
// M_TRIM_THRESHOLD. So once quiet, every loop frees one such block under a
// low threshold, and the last one trims again.
void trimThreadHeaps(const std::vector<net::io_context*>& loops) {
    mallopt(M_TRIM_THRESHOLD, kQuietTrim);
    auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
    for (auto* loop : loops)
        net::post(*loop, [left] {
            void* volatile block = malloc(kQuietTrim);  // volatile: the pair must not be elided
            free(block);
            if (left->fetch_sub(1) != 1) return;
            malloc_trim(0);  // the shrunk tops' pages go back only now
            mallopt(M_TRIM_THRESHOLD, kBusyTrim);
        });
}

// Gives memory back to the system once conversions have gone quiet, so a
// burst of large documents does not leave the process at its peak.
void releaseMemoryWhenQuiet(net::steady_timer& timer, const std::vector<net::io_context*>& loops) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer, &loops](const boost::system::error_code& ec) {
        if (ec) return;
        if (converter::ReleaseIdleMemoryIfQuiet()) trimThreadHeaps(loops);
        web::TrimStacks();
        releaseMemoryWhenQuiet(timer, loops);
    });
}

}  // namespace

int main() {
    const char* proxies = std::getenv("QUORVANE_TRUSTED_PROXIES");
    std::string error;
    auto trusted = web::TrustedProxies::Parse(proxies ? proxies : "", error);
    if (!trusted) {
        web::WriteErr("quorvane: QUORVANE_TRUSTED_PROXIES: " + error + "\n");
        return 2;
    }
    raiseFileLimit();
    // Under load, freed memory stays in the heaps for the next request: handing
    // it back at every free (and mapping large blocks afresh) made each
    // request fault in fresh pages, costly on virtual machines. The timer
    // below returns it once conversions have gone quiet.
    mallopt(M_MMAP_THRESHOLD, kLargestFromHeap);
    mallopt(M_TRIM_THRESHOLD, kBusyTrim);
    tzset();
    // A closed standard output must not end the process: failed log writes are dropped.
    std::signal(SIGPIPE, SIG_IGN);

    // One loop per core, each run by one thread: a connection, its fetch and
    // its conversion stay on one loop, so no thread wakes another per request.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::io_context*> loopPointers;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<net::io_context>(1));
        loopPointers.push_back(loops.back().get());
        busy.push_back(net::make_work_guard(*loops.back()));
    }
    net::io_context& io = *loops.front();
    service::StartTransport(loopPointers);

    web::AccessLogSettings settings;
    settings.colours = web::ColoursWanted(1, std::getenv("TERM"));
    settings.trusted = std::move(*trusted);
    web::Router router({web::AccessLog(std::move(settings)), web::Recovery()});
    router.Get("/quorvane", service::quorvane);

    web::Server server(io, loopPointers, [&router](web::Exchange& ex) { router.Dispatch(ex); });
    if (server.Listen(net::ip::tcp::endpoint(net::ip::address_v6::any(), kPort))) std::_Exit(0);
    server.Start([&loops] {
        for (auto& l : loops) l->stop();
    });
    net::steady_timer releaseTimer(io);
    releaseMemoryWhenQuiet(releaseTimer, loopPointers);

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([l = loops[i].get()] { l->run(); });
    io.run();
    // Serving has failed for good: end without waiting for requests in flight.
    std::_Exit(0);
}
