// Callers the service must put up with, all on one thread:
//   idle_conns burst HOST PORT PATH N [EXPECT_FILE] [TIMEOUT_S]
//       N concurrent GETs; every answer must be 200 and alike (or equal EXPECT_FILE).
//   idle_conns hold HOST PORT PATH N SECONDS [REFRESH_S]
//       N keep-alive connections, one request each, then idle (a request again every
//       REFRESH_S, 0 = never); prints "ready" once all are open, its counts at
//       SECONDS or on SIGINT.
//   idle_conns slow-head HOST PORT PATH [MAX_S]
//       sends its request head one byte per second; reports when the server lets go.
//   idle_conns no-read HOST PORT PATH SECONDS
//       sends a request and reads nothing for SECONDS; prints its local port so the
//       caller can watch the server's side of the connection.
// Results are printed as key=value words for the scripts.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Target {
    std::string host, port, path;
    tcp::endpoint endpoint;
};

std::string request(const Target& t, bool close) {
    return "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

struct Answer {
    int status = 0;  // 0: no complete head
    std::string body;
    bool complete = false;
};

// Reads one response: the head, then Content-Length bytes or up to the end of
// the connection. `buf` keeps what was read past it.
net::awaitable<Answer> readAnswer(tcp::socket& s, std::string& buf) {
    Answer a;
    auto [ec, n] = co_await net::async_read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return a;
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.size() > 12) a.status = std::atoi(head.c_str() + 9);
    std::optional<std::size_t> length;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // Chunk by chunk: a size line, the data, CRLF; size 0 ends the body.
        for (;;) {
            auto [e1, k] = co_await net::async_read_until(s, net::dynamic_buffer(buf), "\r\n", kTuple);
            if (e1) co_return a;
            const std::size_t size = std::strtoull(buf.c_str(), nullptr, 16);
            buf.erase(0, k);
            if (buf.size() < size + 2) {
                auto [e2, m] = co_await net::async_read(s, net::dynamic_buffer(buf), net::transfer_exactly(size + 2 - buf.size()), kTuple);
                if (e2) co_return a;
            }
            a.body.append(buf, 0, size);
            buf.erase(0, size + 2);  // a size-0 chunk's CRLF ends the body (no trailers expected)
            if (size == 0) break;
        }
        a.complete = true;
    } else if (length) {
        if (buf.size() < *length) {
            auto [e2, m] = co_await net::async_read(s, net::dynamic_buffer(buf), net::transfer_exactly(*length - buf.size()), kTuple);
            if (e2) co_return a;
        }
        a.body = buf.substr(0, *length);
        buf.erase(0, *length);
        a.complete = true;
    } else {
        auto [e2, m] = co_await net::async_read(s, net::dynamic_buffer(buf), kTuple);
        a.complete = e2 == net::error::eof;
        a.body = std::move(buf);
        buf.clear();
    }
    co_return a;
}

// --- burst -------------------------------------------------------------------

struct Outcome {
    Answer answer;
    double seconds = 0;
    std::string error;
};

net::awaitable<void> oneCall(const Target& t, Outcome& out) {
    const auto t0 = Clock::now();
    tcp::socket s(co_await net::this_coro::executor);
    auto [ec] = co_await s.async_connect(t.endpoint, kTuple);
    if (ec) {
        out.error = "connect: " + ec.message();
        co_return;
    }
    auto [ew, n] = co_await net::async_write(s, net::buffer(request(t, true)), kTuple);
    if (ew) {
        out.error = "write: " + ew.message();
        co_return;
    }
    std::string buf;
    out.answer = co_await readAnswer(s, buf);
    out.seconds = since(t0);
    if (!out.answer.complete) out.error = "incomplete answer";
}

int burst(net::io_context& io, const Target& t, int n, const std::string& expectFile, int timeout) {
    std::optional<std::string> expect;
    if (!expectFile.empty()) {
        std::ifstream in(expectFile, std::ios::binary);
        expect = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<Outcome> outs(n);
    const auto t0 = Clock::now();
    int done = 0;
    for (auto& o : outs) net::co_spawn(io, oneCall(t, o), [&done](std::exception_ptr) { ++done; });
    net::steady_timer guard(io, std::chrono::seconds(timeout));
    guard.async_wait([&io](auto) { io.stop(); });
    while (done < n && io.run_one()) {
    }
    const double wall = since(t0);
    std::map<std::string, int> bodies, errors;
    std::vector<double> times;
    int ok = 0;
    for (const auto& o : outs) {
        if (!o.error.empty()) ++errors[o.error];
        else if (o.seconds == 0) ++errors["timed out"];
        if (o.answer.complete) ++bodies[o.answer.body], times.push_back(o.seconds);
        const bool good = o.answer.complete && o.answer.status == 200 && (expect ? o.answer.body == *expect : !o.answer.body.empty());
        ok += good;
    }
    std::sort(times.begin(), times.end());
    auto pct = [&](double p) { return times.empty() ? 0.0 : times[std::min(times.size() - 1, std::size_t(p * times.size()))]; };
    std::printf("calls=%d ok=%d distinct_bodies=%zu wall_s=%.2f p50_s=%.2f p99_s=%.2f max_s=%.2f", n, ok, bodies.size(), wall,
                pct(0.5), pct(0.99), times.empty() ? 0.0 : times.back());
    for (const auto& [e, c] : errors) std::printf(" error[%s]=%d", e.c_str(), c);
    if (ok < n && !bodies.empty()) {  // one wrong answer, to show what went wrong
        const auto bad = std::find_if(outs.begin(), outs.end(), [&](const Outcome& o) {
            return o.answer.complete && (o.answer.status != 200 || (expect && o.answer.body != *expect));
        });
        if (bad != outs.end())
            std::printf(" sample_status=%d sample_body=\"%s\"", bad->answer.status,
                        bad->answer.body.substr(0, 60).c_str());
    }
    std::printf("\n");
    return ok == n && bodies.size() == 1 ? 0 : 1;
}

// --- hold --------------------------------------------------------------------

struct HoldStats {
    int opened = 0, failed = 0, dropped = 0, badAnswers = 0, requests = 0;
    double firstDrop = -1;
};

net::awaitable<void> holdOne(const Target& t, HoldStats& st, Clock::time_point until, std::chrono::seconds refresh,
                             Clock::time_point t0) {
    tcp::socket s(co_await net::this_coro::executor);
    auto [ec] = co_await s.async_connect(t.endpoint, kTuple);
    if (ec) {
        ++st.failed;
        co_return;
    }
    std::string buf;
    bool counted = false;
    auto drop = [&] {
        ++st.dropped;
        if (st.firstDrop < 0) st.firstDrop = since(t0);
    };
    for (;;) {
        auto [ew, n] = co_await net::async_write(s, net::buffer(request(t, false)), kTuple);
        const Answer a = ew ? Answer{} : co_await readAnswer(s, buf);
        ++st.requests;
        if (!a.complete) {
            counted ? drop() : void(++st.failed);
            co_return;
        }
        if (a.status == 0 || a.status >= 500) ++st.badAnswers;
        if (!counted) ++st.opened, counted = true;
        // Idle: wait for the next refresh or the end, noticing a close by the server.
        const auto wake = refresh.count() > 0 ? std::min(until, Clock::now() + refresh) : until;
        net::steady_timer timer(co_await net::this_coro::executor, wake);
        char sink[256];
        auto r = co_await (timer.async_wait(kTuple) || s.async_read_some(net::buffer(sink), kTuple));
        if (r.index() == 1) {  // the server closed it (or spoke unasked)
            drop();
            co_return;
        }
        if (Clock::now() >= until) co_return;
    }
}

int hold(net::io_context& io, const Target& t, int n, int seconds, int refresh) {
    HoldStats st;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::seconds(seconds);
    // Open in waves so the accept backlog is not the thing under test.
    for (int spawned = 0; spawned < n;) {
        for (int i = 0; i < 500 && spawned < n; ++i, ++spawned)
            net::co_spawn(io, holdOne(t, st, until, std::chrono::seconds(refresh), t0), net::detached);
        while (st.opened + st.failed < spawned && since(t0) < seconds && io.run_one()) {
        }
    }
    std::printf("ready opened=%d failed=%d after_s=%.2f\n", st.opened, st.failed, since(t0));
    std::fflush(stdout);
    // Ends at SECONDS, or earlier on SIGINT/SIGTERM once the load it was held for is over.
    net::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](auto, int) { io.stop(); });
    net::steady_timer end(io, until);
    end.async_wait([&io](auto) { io.stop(); });
    io.run();
    std::printf("opened=%d failed=%d dropped=%d first_drop_s=%.1f requests=%d bad_answers=%d held_s=%.1f\n", st.opened,
                st.failed, st.dropped, st.firstDrop, st.requests, st.badAnswers, since(t0));
    std::fflush(stdout);
    // Stopped mid-wait: unwinding thousands of suspended sessions buys nothing here.
    std::_Exit(st.failed == 0 && st.dropped == 0 && st.badAnswers == 0 ? 0 : 1);
}

// --- slow callers ------------------------------------------------------------

net::awaitable<void> slowHead(const Target& t, int maxSeconds) {
    const auto t0 = Clock::now();
    tcp::socket s(co_await net::this_coro::executor);
    if (auto [ec] = co_await s.async_connect(t.endpoint, kTuple); ec) {
        std::printf("error=connect:%s\n", ec.message().c_str());
        co_return;
    }
    // Long enough that the head is never finished within maxSeconds.
    std::string head = request(t, true);
    head.insert(head.size() - 2, "X-Pad: " + std::string(static_cast<std::size_t>(maxSeconds) + 10, 'p') + "\r\n");
    std::size_t sent = 0;
    std::string got;
    char sink[4096];
    std::string how = "still open";
    while (since(t0) < maxSeconds) {
        auto [ew, n] = co_await net::async_write(s, net::buffer(head.data() + sent, 1), kTuple);
        if (ew) {
            how = "write failed: " + ew.message();
            break;
        }
        ++sent;
        net::steady_timer timer(s.get_executor(), 1s);
        auto r = co_await (timer.async_wait(kTuple) || s.async_read_some(net::buffer(sink), kTuple));
        if (r.index() == 1) {
            auto [er, m] = std::get<1>(r);
            got.append(sink, m);
            if (er) {
                how = er == net::error::eof ? "closed by server" : "read failed: " + er.message();
                break;
            }
        }
    }
    const auto eol = got.find("\r\n");
    std::printf("held_s=%.1f head_bytes_sent=%zu of=%zu end=\"%s\" answer=\"%s\"\n", since(t0), sent, head.size(), how.c_str(),
                got.substr(0, eol).c_str());
}

net::awaitable<void> noRead(const Target& t, int seconds) {
    tcp::socket s(co_await net::this_coro::executor);
    s.open(tcp::v4());
    s.set_option(net::socket_base::receive_buffer_size(64 * 1024));  // so the server's writes stall early
    if (auto [ec] = co_await s.async_connect(t.endpoint, kTuple); ec) {
        std::printf("error=connect:%s\n", ec.message().c_str());
        co_return;
    }
    std::printf("local_port=%u\n", s.local_endpoint().port());
    std::fflush(stdout);
    co_await net::async_write(s, net::buffer(request(t, true)), kTuple);
    net::steady_timer timer(s.get_executor(), std::chrono::seconds(seconds));
    co_await timer.async_wait(kTuple);
    // Now drain what is left, to tell a cut answer from a whole one.
    std::string buf;
    net::steady_timer limit(s.get_executor(), 30s);
    auto r = co_await (limit.async_wait(kTuple) || readAnswer(s, buf));
    if (r.index() == 0) std::printf("drain=timed-out\n");
    else {
        const Answer& a = std::get<1>(r);
        std::printf("status=%d complete=%d body_bytes=%zu\n", a.status, a.complete ? 1 : 0, a.body.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: idle_conns burst|hold|slow-head|no-read HOST PORT PATH [args]\n");
        return 2;
    }
    rlimit nofile{};  // one descriptor per held connection
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    const std::string mode = argv[1];
    net::io_context io(1);
    Target t{argv[2], argv[3], argv[4], {}};
    tcp::resolver resolver(io);
    t.endpoint = *resolver.resolve(t.host, t.port).begin();
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "burst") return burst(io, t, arg(5, 100), argc > 6 ? argv[6] : "", arg(7, 60));
    if (mode == "hold") return hold(io, t, arg(5, 1000), arg(6, 30), arg(7, 10));
    if (mode == "slow-head") net::co_spawn(io, slowHead(t, arg(5, 60)), net::detached);
    else if (mode == "no-read") net::co_spawn(io, noRead(t, arg(5, 90)), net::detached);
    else return 2;
    io.run();
}
