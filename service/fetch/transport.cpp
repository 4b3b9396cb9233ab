// Design: one shard per io_context loop of the service (one loop per core),
// each a curl multi handle driven on a strand of that loop. A fetch runs on
// the shard of the loop its caller's coroutine runs on, so socket events,
// curl's callbacks, the body's bytes and the wake-up of the reader all stay on
// one thread: no lock is contended and no other thread is woken per chunk.
// (One multi for the whole process, tried first, spent a third of its time
// waking threads across the loop under load.)
//
// libcurl cannot share a connection pool between threads, so each shard has
// its own, the 100 idle connections split between them; name lookups (curl's
// DNS cache) and TLS sessions are shared through one locked CURLSH, and the
// gate that keeps concurrent lookups few is process-wide. A reader never
// touches curl: body bytes reach it through a small locked queue per transfer,
// as sent (curl undoes no content coding; Body::Read inflates gzip straight
// into the reader's buffer, so the queue bounds what a paused fetch holds).
//
// The socket and timer glue follows curl's docs/examples/multi-event.c: every
// socket stays armed until CURL_POLL_REMOVE, curl_multi_info_read is drained
// after every curl_multi_socket_action, and curl owns each fd: the Asio
// descriptor is release()d, never closed.
#include "service/fetch/transport.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/fetch/curl.h"
#include "service/fetch/gunzip.h"
#include "service/fetch/redirect.h"
#include "service/url/quote.h"

namespace service::fetch {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRedirectDrainBytes = 2048;
constexpr int kMaxRequests = 10;
constexpr long kDnsCacheSeconds = 60;
// Shorter than curl's cache lifetime, so a host we take as resolved is still
// in curl's cache: a burst at the edge must not start one lookup per transfer.
constexpr auto kLookupReuse = std::chrono::seconds(kDnsCacheSeconds - 5);
// curl's receive buffer per transfer; with pauseAbove it bounds the memory a
// fetch holds while its reader is slow.
constexpr long kReceiveBuffer = 16 * 1024;

// A suspended coroutine's completion handler, type-erased and move-only.
struct Waker {
    virtual ~Waker() = default;
    virtual void Wake() = 0;
};
template <class Handler>
struct WakerOf final : Waker {
    explicit WakerOf(Handler h) : handler(std::move(h)) {}
    void Wake() override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The slist node's own copy is edited in place: "1.1" and "2.0" have the
// same length, and curl reads the list only when it builds a request.
constexpr const char* kUserAgent = "User-Agent: Quorvane-http-client/1.1";

// Whether ALPN chose h2 on the connection the transfer is about to use.
// curl reports the origin's TLS here (a proxy's own TLS is a separate one).
bool speaksH2(CURL* e) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
        info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
        return false;
    const unsigned char* alpn = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &len);
    return len == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

bool isIpLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
}

}  // namespace

struct Shard;

// One request of a fetch. Fields marked "strand" are touched only on its
// shard's strand, "gate" under the lookup gate's mutex, the rest under `m`.
struct Transfer {
    Shard* shard = nullptr;
    CurlHeaders headers;
    CurlEasy easy;  // after the headers: dies first
    char errbuf[CURL_ERROR_SIZE]{};
    std::string url, proxy, referer, lookupHost;
    // The "1.1" inside the User-Agent line of `headers`, rewritten in place
    // once the connection's protocol is known (onPrereq).
    char* userAgentVersion = nullptr;
    bool https = false;
    Clock::time_point fetchStart;

    // gate
    bool queued = false;
    // strand
    bool inMulti = false, gated = false;
    Clock::time_point sentAt{}, tcpAt{}, lastByte{};
    int lastSocket = -1;  // the socket opened last, to see when TCP connects
    std::size_t headBytes = 0;
    bool headTooLarge = false;
    int parsingStatus = 0;
    std::string parsingLocation, parsingEncoding;
    long long parsingLength = -1;
    bool parsingEncodingSeen = false;

    std::mutex m;
    bool headDone = false, finished = false, failed = false;
    std::string error;
    int status = 0;
    std::string location;
    long long contentLength = -1;  // -1 also when gzip is undone: the length is not the reader's
    bool gzip = false;             // chunks hold the body as sent; Body::Read inflates it
    std::deque<std::string> chunks;
    std::size_t front = 0;     // bytes of chunks.front() already read
    std::size_t buffered = 0;  // unread bytes in chunks
    bool paused = false, resumePosted = false;
    std::unique_ptr<Waker> waiter;

    // Caller side, holding `lk` on m, once `ready()` is false: suspend until
    // woken. The initiation below runs on the thread's own stack once the
    // coroutine has left its stack, so `lk` is let go first and m is taken
    // again in there: no lock is held across a stack switch (ThreadSanitizer,
    // which sees each stack as a thread, would find it unlocked by a thread
    // that does not hold it). `ready()` is asked again under that lock, so a
    // wake in between is not lost.
    template <class Ready>
    void Wait(std::unique_lock<std::mutex>& lk, asio::yield_context yield, Ready ready) {
        lk.unlock();
        asio::async_initiate<asio::yield_context, void()>(
            [&](auto handler) {
                auto w = std::make_unique<WakerOf<std::decay_t<decltype(handler)>>>(std::move(handler));
                std::unique_lock relock(m);
                if (!ready()) {
                    waiter = std::move(w);
                    return;
                }
                relock.unlock();
                w->Wake();
            },
            yield);
        lk.lock();
    }
    // Holding `lk`: resume the waiting coroutine, if any.
    void WakeLocked(std::unique_lock<std::mutex>& lk) {
        auto w = std::move(waiter);
        lk.unlock();
        if (w) w->Wake();
    }
    // A failure before any head: the caller gets `text`.
    void FailBeforeHead(const std::string& text) {
        std::unique_lock lk(m);
        if (finished) return;
        finished = true;
        error = text;
        WakeLocked(lk);
    }
};

// What every shard shares: settings, counters, the TLS session and DNS caches,
// and the gate that keeps name lookups (each a resolver thread in curl) few.
struct Transport::Impl {
    Impl(const std::vector<asio::io_context*>& loops, TransportOptions o);
    ~Impl();

    Shard& shardFor(const asio::any_io_executor& ex);

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        static_cast<Impl*>(userp)->shareLocks[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* userp) {
        static_cast<Impl*>(userp)->shareLocks[data].unlock();
    }

    std::string failureText(Transfer& t, CURLcode code) const {
        if (t.headTooLarge)
            return "http: response head larger than " + std::to_string(opts.maxHeadBytes) + " bytes";
        const std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
        if (code == CURLE_SSL_CONNECT_ERROR && t.https && t.proxy.empty() &&
            (detail.find("wrong version number") != std::string::npos ||
             detail.find("packet length too long") != std::string::npos))
            return "http: server gave HTTP response to HTTPS client";
        return detail;
    }

    // ---- the lookup gate ----

    // Whether `t` may start now; if not, it waits in the queue until the
    // lookup it needs (or a free lookup slot) is done.
    bool enterGate(const std::shared_ptr<Transfer>& t) {
        if (t->lookupHost.empty() || isIpLiteral(t->lookupHost) || t->lookupHost == "localhost") return true;
        std::lock_guard lk(gateMutex);
        if (const auto it = resolvedAt.find(t->lookupHost);
            it != resolvedAt.end() && Clock::now() - it->second <= kLookupReuse)
            return true;
        if (lookupsInFlight >= opts.maxConcurrentLookups || resolving.count(t->lookupHost)) {
            t->queued = true;
            lookupQueue.push_back(t);
            return false;
        }
        ++lookupsInFlight;
        resolving.insert(t->lookupHost);
        t->gated = true;
        return true;
    }

    // The gated transfer reached a socket or sent: its name is in the DNS cache.
    void lookupDone(Transfer& t) {
        if (!t.gated) return;
        t.gated = false;
        std::lock_guard lk(gateMutex);
        ungateLocked(t);
        if (resolvedAt.size() > 10'000) resolvedAt.clear();
        resolvedAt[t.lookupHost] = Clock::now();
        restartQueuedLocked();
    }

    // The gated transfer ended before any socket: its lookup failed (or was
    // cut short). Transfers queued behind it for the same host joined that
    // lookup, so they end with the same text rather than each starting a
    // lookup (and a resolver thread) of its own.
    void lookupFailed(Transfer& t, CURLcode code, const std::string& reason) {
        t.gated = false;
        std::vector<std::shared_ptr<Transfer>> joined;
        {
            std::lock_guard lk(gateMutex);
            ungateLocked(t);
            if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
                for (auto& w : lookupQueue)
                    if (w->queued && w->lookupHost == t.lookupHost) {
                        w->queued = false;
                        joined.push_back(w);
                    }
            }
            restartQueuedLocked();
        }
        if (joined.empty()) return;
        const std::string text = !reason.empty() ? reason : failureText(t, code);
        for (auto& w : joined) w->FailBeforeHead(text);  // in no multi: safe from here
    }

    void ungateLocked(Transfer& t) {
        --lookupsInFlight;
        resolving.erase(t.lookupHost);
    }

    // Every queued transfer tries the gate again on its own shard; this runs
    // inside curl callbacks, where no handle may be added.
    void restartQueuedLocked();

    // Out of the queue, if it is there; true if it was.
    bool leaveQueue(const std::shared_ptr<Transfer>& t) {
        std::lock_guard lk(gateMutex);
        if (!t->queued) return false;
        t->queued = false;
        lookupQueue.erase(std::remove(lookupQueue.begin(), lookupQueue.end(), t), lookupQueue.end());
        return true;
    }

    // ---- caller side helpers ----

    const ProxyEnv& proxyEnv() {
        std::call_once(proxyOnce, [this] {
            proxyValue = opts.proxy ? *opts.proxy : ProxyEnv::FromEnvironment();
        });
        return proxyValue;
    }

    std::shared_ptr<Transfer> makeTransfer(Shard& shard, const url::URL& u, const std::string& authorization,
                                           const std::string& referer, const std::string& proxy,
                                           Clock::time_point fetchStart);

    TransportOptions opts;
    TransportStats stats;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    CurlShare share;
    std::once_flag proxyOnce;
    ProxyEnv proxyValue;
    std::mutex gateMutex;
    std::deque<std::shared_ptr<Transfer>> lookupQueue;
    std::size_t lookupsInFlight = 0;
    std::unordered_set<std::string> resolving;
    std::unordered_map<std::string, Clock::time_point> resolvedAt;
    std::vector<std::unique_ptr<Shard>> shards;
};

// One curl multi handle and its connection pool, driven on one strand of one
// io_context. A fetch runs on the shard of the loop its caller runs on, so
// the body's bytes reach the reader without crossing threads.
struct Shard {
    struct Socket {
        Socket(asio::strand<asio::io_context::executor_type> s, int fd) : d(s, fd) {}
        asio::posix::stream_descriptor d;
        int want = 0;
        bool reading = false, writing = false, closed = false;
    };

    Shard(Transport::Impl& s, asio::io_context& io, long idle)
        : shared(s), context(io), strand(asio::make_strand(io)), idleCap(idle), timer(strand),
          sweepTimer(strand) {
        multi.reset(curl_multi_init());
        CURLM* mh = multi.get();
        curl_multi_setopt(mh, CURLMOPT_SOCKETFUNCTION, &Shard::onSocket);
        curl_multi_setopt(mh, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(mh, CURLMOPT_TIMERFUNCTION, &Shard::onTimer);
        curl_multi_setopt(mh, CURLMOPT_TIMERDATA, this);
        keepIdle();
        // h2 over TLS multiplexes onto a connection already known to speak it;
        // CURLOPT_PIPEWAIT stays off, so no transfer waits on another caller's
        // connection to find out (http targets are HTTP/1.1 only anyway).
        curl_multi_setopt(mh, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // Idle connections are closed after 90 s by CURLOPT_MAXAGE_CONN, which
        // curl checks when it next looks into its pool (any new transfer), not
        // with a timer of its own: an idle process keeps them until then.
    }

    ~Shard() {
        for (auto& [p, t] : active) {
            curl_multi_remove_handle(multi.get(), t->easy.get());
            curl_easy_setopt(t->easy.get(), CURLOPT_SHARE, nullptr);
            t->inMulti = false;
        }
        active.clear();
        multi.reset();  // closes pooled connections: CURL_POLL_REMOVE for each
        sockets.clear();
    }

    // curl's cap counts busy connections too and closes the oldest idle one
    // beyond it; kept at "busy + idleCap" it caps the idle ones alone. curl
    // has no idle-per-host cap (CURLMOPT_MAX_HOST_CONNECTIONS caps busy ones
    // too and would queue fetches), so only this one applies.
    void keepIdle() {
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(active.size()) + idleCap);
    }

    // ---- curl callbacks (all on the strand) ----

    static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Shard*>(userp);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
                auto& s = *it->second;
                s.closed = true;
                boost::system::error_code ec;
                s.d.cancel(ec);
                (void)s.d.release();  // curl closes the fd itself
                self->sockets.erase(it);
            }
            return 0;
        }
        auto& slot = self->sockets[fd];
        if (!slot) {
            try {
                slot = std::make_shared<Socket>(self->strand, fd);
            } catch (const boost::system::system_error&) {
                self->sockets.erase(fd);
                return -1;  // curl fails the transfers on this socket
            }
        }
        slot->want = what;
        self->arm(fd, slot);
        return 0;
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
        watch(fd, s, CURL_POLL_IN, &Socket::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
        watch(fd, s, CURL_POLL_OUT, &Socket::writing, asio::posix::stream_descriptor::wait_write,
              CURL_CSELECT_OUT);
    }

    // One wait per direction curl wants, at most one in flight each.
    void watch(curl_socket_t fd, const std::shared_ptr<Socket>& s, int poll, bool Socket::*waiting,
               asio::posix::stream_descriptor::wait_type what, int event) {
        if (!(s->want & poll) || (*s).*waiting) return;
        (*s).*waiting = true;
        s->d.async_wait(what, [this, fd, s, waiting, event](boost::system::error_code ec) {
            (*s).*waiting = false;
            onReady(fd, s, ec, event);
        });
    }

    void onReady(curl_socket_t fd, const std::shared_ptr<Socket>& s, boost::system::error_code ec,
                 int event) {
        if (s->closed || ec == asio::error::operation_aborted) return;
        int running = 0;
        curl_multi_socket_action(multi.get(), fd, event | (ec ? CURL_CSELECT_ERR : 0), &running);
        drainInfo();
        // The call may have removed or replaced this socket: look it up again.
        if (auto it = sockets.find(fd); it != sockets.end() && it->second == s) arm(fd, s);
    }

    static int onTimer(CURLM*, long ms, void* userp) {
        auto* self = static_cast<Shard*>(userp);
        if (ms < 0) {
            self->timer.cancel();
            return 0;
        }
        self->timer.expires_after(Millis(ms));
        self->timer.async_wait([self](boost::system::error_code ec) {
            if (ec) return;
            int running = 0;
            curl_multi_socket_action(self->multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
            self->drainInfo();
        });
        return 0;
    }

    static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
        auto* t = static_cast<Transfer*>(clientp);
        t->shard->shared.lookupDone(*t);
        const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        t->shard->shared.stats.socketsOpened.fetch_add(1, std::memory_order_relaxed);
        t->lastSocket = fd;
        return fd;
    }

    // Called on a connection made or reused (TLS done), before curl builds
    // the request from `headers`: the one point where the protocol is known
    // and the User-Agent can still name it.
    static int onPrereq(void* clientp, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(clientp);
        if (t->https) std::memcpy(t->userAgentVersion, speaksH2(t->easy.get()) ? "2.0" : "1.1", 3);
        t->shard->shared.lookupDone(*t);
        t->sentAt = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        const std::size_t len = size * n;
        t->headBytes += len;
        if (t->headBytes > t->shard->shared.opts.maxHeadBytes) {
            t->headTooLarge = true;
            return 0;
        }
        const std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {  // a new head (after any 1xx)
            const auto sp = line.find(' ');
            t->parsingStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            t->parsingLocation.clear();
            t->parsingEncoding.clear();
            t->parsingEncodingSeen = false;
            t->parsingLength = -1;
            return len;
        }
        if (trim(line).empty()) {
            if (t->parsingStatus >= 200 || t->parsingStatus == 0) headComplete(*t);
            return len;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "location") {
            t->parsingLocation = std::string(value);
        } else if (name == "content-length") {
            t->parsingLength = std::strtoll(std::string(value).c_str(), nullptr, 10);
        } else if (name == "content-encoding" && !t->parsingEncodingSeen) {  // the first one counts
            t->parsingEncoding = lower(value);
            t->parsingEncodingSeen = true;
        }
        return len;
    }

    static void headComplete(Transfer& t) {
        t.lastByte = Clock::now();
        std::unique_lock lk(t.m);
        if (t.headDone) return;
        t.headDone = true;
        t.status = t.parsingStatus;
        t.location = t.parsingLocation;
        // Only "gzip" is asked for and undone; a body in any other coding
        // (deflate, br, a list of codings) reaches the reader as sent.
        t.gzip = t.parsingEncoding == "gzip";
        t.contentLength = t.gzip ? -1 : t.parsingLength;
        t.WakeLocked(lk);
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        const std::size_t len = size * n;
        if (len == 0) return 0;
        std::unique_lock lk(t->m);
        if (!t->headDone) {  // a body without a head line we saw (HTTP/0.9 is off)
            return 0;
        }
        // Bytes arrive as sent (curl decodes no content coding), so one call
        // brings at most one receive buffer: a resume, posted once half the
        // queue is read, always finds room for what curl held meanwhile.
        auto& stats = t->shard->shared.stats;
        if (t->buffered >= t->shard->shared.opts.pauseAbove) {
            t->paused = true;
            stats.pauses.fetch_add(1, std::memory_order_relaxed);
            return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again
        }
        t->chunks.emplace_back(data, len);
        t->buffered += len;
        for (auto most = stats.mostQueued.load(std::memory_order_relaxed);
             t->buffered > most &&
             !stats.mostQueued.compare_exchange_weak(most, t->buffered, std::memory_order_relaxed);) {
        }
        t->lastByte = Clock::now();
        t->WakeLocked(lk);
        return len;
    }

    // ---- transfer lifecycle (strand) ----

    void drainInfo() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = msg->data.result;  // msg is invalid after remove_handle
            finish(*t, code, {});
        }
    }

    // Ends a transfer: taken out of the multi (mid-transfer that closes an
    // HTTP/1.1 connection), its reader woken with the outcome.
    void finish(Transfer& t, CURLcode code, std::string reason) {
        if (t.gated) shared.lookupFailed(t, code, reason);
        auto keep = active.count(&t) ? active[&t] : nullptr;
        if (t.inMulti) {
            if (code != CURLE_OK) curl_easy_setopt(t.easy.get(), CURLOPT_FORBID_REUSE, 1L);
            curl_multi_remove_handle(multi.get(), t.easy.get());
            curl_easy_setopt(t.easy.get(), CURLOPT_SHARE, nullptr);
            t.inMulti = false;
        }
        active.erase(&t);
        keepIdle();
        std::unique_lock lk(t.m);
        if (t.finished) return;
        t.finished = true;
        if (!t.headDone) {
            t.error = !reason.empty() ? reason : shared.failureText(t, code);
        } else {
            t.failed = code != CURLE_OK || !reason.empty();
        }
        t.WakeLocked(lk);  // `keep`, declared first, dies after the lock
    }

    void start(const std::shared_ptr<Transfer>& t) {
        if (shared.enterGate(t)) add(t);
    }

    void add(const std::shared_ptr<Transfer>& t) {
        active[t.get()] = t;
        keepIdle();
        t->inMulti = true;
        // Attached only while in the multi: a share still attached to a
        // handle cannot be cleaned up.
        curl_easy_setopt(t->easy.get(), CURLOPT_SHARE, shared.share.get());
        if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) {
            t->inMulti = false;
            finish(*t, CURLE_FAILED_INIT, "cannot start the transfer");
            return;
        }
        armSweep();
    }

    void abort(const std::shared_ptr<Transfer>& t) {
        shared.leaveQueue(t);
        if (active.count(t.get())) finish(*t, CURLE_ABORTED_BY_CALLBACK, "closed");
    }

    void resume(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lk(t->m);
            t->resumePosted = false;
            if (!t->paused) return;
            t->paused = false;
        }
        if (!t->inMulti) return;
        shared.stats.resumes.fetch_add(1, std::memory_order_relaxed);
        t->lastByte = Clock::now();
        curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);  // may deliver data right here
        drainInfo();
    }

    void armSweep() {
        if (sweeping || active.empty()) return;
        sweeping = true;
        sweepTimer.expires_after(shared.opts.deadlines.sweep);
        sweepTimer.async_wait([this](boost::system::error_code ec) {
            sweeping = false;
            if (ec) return;
            sweep();
            armSweep();
        });
    }

    void sweep() {
        const auto now = Clock::now();
        const auto& d = shared.opts.deadlines;
        std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> expired;
        for (auto& [p, t] : active) {
            bool headDone, paused;
            {
                std::lock_guard lk(t->m);
                headDone = t->headDone;
                paused = t->paused;
            }
            if (now - t->fetchStart > d.total) {
                expired.emplace_back(t, "fetch took longer than " + std::to_string(d.total.count()) + "ms");
            } else if (!headDone && t->sentAt != Clock::time_point{} && now - t->sentAt > d.responseHead) {
                expired.emplace_back(t, "timeout awaiting response head");
            } else if (headDone && !paused && now - t->lastByte > d.bodyIdle) {
                expired.emplace_back(t, "body stalled");
            } else if (t->https && t->sentAt == Clock::time_point{}) {
                if (t->tcpAt == Clock::time_point{}) {
                    // curl reports the connect time only once TLS is done too;
                    // a socket with a peer has finished its TCP handshake.
                    sockaddr_storage peer{};
                    socklen_t len = sizeof peer;
                    if (t->lastSocket >= 0 &&
                        getpeername(t->lastSocket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                        t->tcpAt = now;
                } else if (now - t->tcpAt > d.tlsHandshake) {
                    expired.emplace_back(t, "TLS handshake timeout");
                }
            }
        }
        for (auto& [t, why] : expired) finish(*t, CURLE_OPERATION_TIMEDOUT, why);
    }

    // Caller side: waits on its coroutine until the head or the failure.
    void send(const std::shared_ptr<Transfer>& t, asio::yield_context yield) {
        asio::post(strand, [this, t] { start(t); });
        std::unique_lock lk(t->m);
        const auto ready = [&] { return t->headDone || t->finished; };
        while (!ready()) t->Wait(lk, yield, ready);
    }

    // Hands the transfer to the strand for its end: the easy handle is only
    // ever cleaned up there, after it left the multi.
    void release(std::shared_ptr<Transfer> t) {
        asio::post(strand, [this, t = std::move(t)]() mutable {
            abort(t);
            t.reset();
        });
    }

    Transport::Impl& shared;
    asio::io_context& context;
    asio::strand<asio::io_context::executor_type> strand;
    const long idleCap;
    CurlMulti multi;
    asio::steady_timer timer;
    asio::steady_timer sweepTimer;
    bool sweeping = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
};

Transport::Impl::Impl(const std::vector<asio::io_context*>& loops, TransportOptions o) : opts(std::move(o)) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share.reset(curl_share_init());
    // Name lookups and TLS sessions are shared by every shard; connections
    // are not (curl cannot share a pool between threads).
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // 100 idle connections in all, split between the shards.
    const long idle = std::max(2L, 100L / static_cast<long>(loops.size()));
    for (auto* io : loops) shards.push_back(std::make_unique<Shard>(*this, *io, idle));
}

Transport::Impl::~Impl() { shards.clear(); }  // before the share they use

Shard& Transport::Impl::shardFor(const asio::any_io_executor& ex) {
    const auto& ctx = asio::query(ex, asio::execution::context);
    for (auto& s : shards)
        if (&static_cast<asio::execution_context&>(s->context) == &ctx) return *s;
    return *shards.front();  // a caller on a loop of its own: correct, only not local
}

void Transport::Impl::restartQueuedLocked() {
    for (auto& w : lookupQueue) {
        if (!w->queued) continue;
        asio::post(w->shard->strand, [this, w] {
            {
                std::lock_guard lk(gateMutex);
                if (!w->queued) return;  // aborted or failed meanwhile
                w->queued = false;
            }
            w->shard->start(w);
        });
    }
    lookupQueue.clear();
}

std::shared_ptr<Transfer> Transport::Impl::makeTransfer(Shard& shard, const url::URL& u,
                                                        const std::string& authorization,
                                                        const std::string& referer, const std::string& proxy,
                                                        Clock::time_point fetchStart) {
    auto t = std::make_shared<Transfer>();
    t->shard = &shard;
    t->https = u.Scheme == "https";
    t->url = RequestUrl(u);
    t->proxy = proxy;
    t->referer = referer;
    t->fetchStart = fetchStart;
    if (proxy.empty()) {
        t->lookupHost = lower(u.Hostname());
    } else if (auto p = url::Parse(proxy); p.url) {
        t->lookupHost = lower(p.url->Hostname());
    }
    curl_slist* h = curl_slist_append(nullptr, kUserAgent);
    t->userAgentVersion = h->data + std::strlen(h->data) - 3;
    h = curl_slist_append(h, "Accept:");  // curl's default "*/*" stays off
    h = curl_slist_append(h, "Accept-Encoding: gzip");  // exactly this: the only coding we undo
    if (!authorization.empty()) h = curl_slist_append(h, ("Authorization: " + authorization).c_str());
    t->headers.reset(h);

    t->easy.reset(curl_easy_init());
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the URL is already resolved
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     t->https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // The smallest allowed: a GET sends no body.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16L * 1024);
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
    // Content codings are ours to undo (Body::Read), so that what a paused
    // transfer holds is bounded by what was sent, not by what it inflates to.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);  // never to a proxy's CONNECT
    if (!referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, t->referer.c_str());
    // Our own proxy choice; "" turns off curl's reading of the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.deadlines.connect.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts.caFile.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Shard::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Shard::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Shard::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Shard::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    return t;
}

// ---- Body ----

Body::Body(std::shared_ptr<Transfer> t, asio::yield_context yield)
    : t_(std::move(t)), yield_(std::move(yield)) {}

Body::~Body() { t_->shard->release(std::move(t_)); }

converter::ReadResult Body::Read(char* buf, std::size_t n) {
    Transfer& t = *t_;
    std::unique_lock lk(t.m);
    if (t.gzip && !gunzip_) gunzip_ = std::make_unique<Gunzip>();  // ~40 KiB: gzip bodies only
    for (;;) {
        std::size_t copied = 0, taken = 0;  // bytes to the caller, bytes off the queue
        while (copied < n && !(gunzip_ && gunzip_->Failed())) {
            std::string_view in;
            if (!t.chunks.empty()) in = std::string_view(t.chunks.front()).substr(t.front);
            std::size_t k;
            if (gunzip_) {
                const auto step = gunzip_->Inflate(in, buf + copied, n - copied);
                if (step.consumed == 0 && step.produced == 0) break;  // needs more input
                copied += step.produced;
                k = step.consumed;
            } else {
                if (in.empty()) break;
                k = std::min(n - copied, in.size());
                std::memcpy(buf + copied, in.data(), k);
                copied += k;
            }
            taken += k;
            t.front += k;
            if (!t.chunks.empty() && t.front == t.chunks.front().size()) {
                t.chunks.pop_front();
                t.front = 0;
            }
        }
        t.buffered -= taken;
        if (taken > 0 && t.paused && !t.resumePosted && t.buffered <= t.shard->shared.opts.pauseAbove / 2) {
            t.resumePosted = true;
            lk.unlock();
            auto* shard = t.shard;
            asio::post(shard->strand, [shard, keep = t_] { shard->resume(keep); });
            lk.lock();
        }
        if (copied > 0) return {converter::ReadResult::Data, copied};
        if (gunzip_ && gunzip_->Failed()) return {converter::ReadResult::Failed, 0};
        if (t.buffered == 0 && t.finished) {
            // A gzip body that ends inside a member was cut short.
            const bool cut = gunzip_ && !gunzip_->AtBoundary();
            return {t.failed || cut ? converter::ReadResult::Failed : converter::ReadResult::End, 0};
        }
        t.Wait(lk, yield_, [&] { return t.buffered > 0 || t.finished; });
    }
}

// ---- Transport ----

Transport::Transport(asio::io_context& io, TransportOptions options)
    : Transport(std::vector<asio::io_context*>{&io}, std::move(options)) {}

Transport::Transport(const std::vector<asio::io_context*>& loops, TransportOptions options)
    : impl_(std::make_unique<Impl>(loops, std::move(options))) {}

Transport::~Transport() = default;

const TransportStats& Transport::Stats() const { return impl_->stats; }

Response Transport::Get(const url::URL& target, std::string_view authorization,
                        asio::yield_context yield) {
    const auto fetchStart = Clock::now();
    RedirectWalk walk(target, std::string(authorization));
    auto fail = [](const std::string& shownUrl, const std::string& cause) {
        Response r;
        r.error = "Get " + url::Quote(shownUrl) + ": " + cause;
        return r;
    };
    for (int sent = 1;; ++sent) {
        const url::URL& u = walk.Url();
        if (auto refusal = walk.Refusal(); !refusal.empty()) return fail(u.Redacted(), refusal);
        const ProxyChoice route = ChooseProxy(impl_->proxyEnv(), u.Scheme, u.Hostname(), u.Port());
        if (!route.error.empty()) return fail(u.Redacted(), route.error);

        Shard& shard = impl_->shardFor(yield.get_executor());
        auto t = impl_->makeTransfer(shard, u, walk.Authorization(), walk.Referer(), route.proxy,
                                     fetchStart);
        shard.send(t, yield);
        bool headDone;
        int status;
        std::string location, error;
        long long length;
        {
            std::lock_guard lk(t->m);
            headDone = t->headDone;
            error = t->error;
            status = t->status;
            location = t->location;
            length = t->contentLength;
        }
        if (!headDone) {  // released only after the lock above is let go
            shard.release(std::move(t));
            return fail(u.Redacted(), error);
        }
        auto body = std::make_unique<Body>(std::move(t), yield);
        if (!IsRedirect(status) || location.empty()) return Response{std::move(body), status, {}};

        // A Location that does not parse leaves the walk, and `u`, where they were.
        if (auto cause = walk.Follow(location)) return fail(u.Redacted(), *cause);
        if (sent >= kMaxRequests) return fail(location, "stopped after 10 redirects");
        if (length < 0 || length <= static_cast<long long>(kRedirectDrainBytes)) {
            char sink[kRedirectDrainBytes];
            std::size_t left = kRedirectDrainBytes;
            while (left > 0) {
                const auto r = body->Read(sink, left);
                if (r.status != converter::ReadResult::Data) break;
                left -= r.count;
            }
        }
        body.reset();
    }
}

}  // namespace service::fetch
