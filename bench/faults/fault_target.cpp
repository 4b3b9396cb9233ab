// A loopback HTTP/1.1 server whose request path picks a hostile behaviour, so
// the service can be shown to survive bad targets. Large documents are streamed
// from small precomputed blocks: the process itself stays at a few MiB.
//
//   fault_target PORT [THREADS [DOC]]   (PORT 0 picks a free port; the chosen port
//                                         is printed as "listening on PORT"; the
//                                         file DOC, if named, is served at /doc)
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Raw deflate; the gzip header and trailer are written by hand so that a
// compressed block can be replayed many times (see Bomb).
class Deflater {
public:
    Deflater() { deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::string push(std::string_view in, int flush) {
        std::string out;
        char buf[1 << 16];
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            deflate(&z_, flush);
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0);
        return out;
    }

private:
    z_stream z_{};
};

const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

std::string gzipTrailer(uLong crc, std::uint64_t size) {
    std::string t;
    for (int i = 0; i < 4; ++i) t += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) t += static_cast<char>((size >> (8 * i)) & 0xff);  // size mod 2^32
    return t;
}

uLong crcOf(std::string_view s) { return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())); }

// A document sent as head + block * repeats + tail. For the gzip bombs the
// block is compressed once after a full flush, which leaves no reference to
// earlier data, so its bytes are valid again at every repetition.
struct Stream {
    std::string head, block, tail;
    std::size_t repeats = 0;
    std::uint64_t size() const { return head.size() + block.size() * repeats + tail.size(); }
};

Stream gzipBomb(std::string_view open, std::string_view unit, std::string_view close) {
    const std::string text = repeat(unit, kMiB / unit.size());
    const std::size_t repeats = kGiB / text.size();
    Deflater d;
    Stream s{kGzipHeader + d.push(open, Z_FULL_FLUSH), d.push(text, Z_FULL_FLUSH), d.push(close, Z_FINISH), repeats};
    uLong crc = crcOf(open);
    const uLong blockCrc = crcOf(text);
    for (std::size_t i = 0; i < repeats; ++i) crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(text.size()));
    crc = crc32_combine(crc, crcOf(close), static_cast<z_off_t>(close.size()));
    s.tail += gzipTrailer(crc, open.size() + text.size() * repeats + close.size());
    return s;
}

// Two complete top-level elements, then one that never closes: what a cut-off
// body must still yield is the first two.
const std::string kDone = R"(<?xml version="1.0"?><done>1</done><also>2</also>)";
const std::string kOpen = "<open><x>" + std::string(8192, 'z') + "</x>";

struct Documents {
    std::string ok, okJson, trickle, trickleJson, deepClosed, deepClosedJson;
    std::string gzDone, gzOpen;  // gzDone ends at a sync flush, so it decodes on its own
    Stream bombSpaces, bombElements, huge, deepOpen, longName, big;
};

Documents makeDocuments() {
    Documents d;
    d.ok = "<?xml version=\"1.0\"?>\n<note><line>alpha</line><line>beta gamma</line></note>\n";
    d.okJson = "{\"note\": {\"line\": [\"alpha\", \"beta gamma\"]}}\n";

    d.trickle = "<?xml version=\"1.0\"?>\n<doc>";
    d.trickleJson = "{\"doc\": {\"item\": [";
    for (int i = 1; i <= 32; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "line %02d: the quick brown fox jumps over the lazy dog", i);
        d.trickle += std::string("<item>") + line + "</item>\n";
        d.trickleJson += (i > 1 ? ", \"" : "\"") + std::string(line) + "\"";
    }
    d.trickle += "</doc>\n";
    d.trickleJson += "]}}\n";

    constexpr std::size_t kDeep = 100'000;
    d.deepClosed = repeat("<a>", kDeep) + repeat("</a>", kDeep);
    d.deepClosedJson = repeat("{\"a\": ", kDeep - 1) + "{\"a\": \"\"" + repeat("}", kDeep) + "\n";

    Deflater z;
    d.gzDone = kGzipHeader + z.push(kDone, Z_SYNC_FLUSH);
    d.gzOpen = z.push(kOpen, Z_SYNC_FLUSH);

    d.bombSpaces = gzipBomb("<?xml version=\"1.0\"?><bomb>", " ", "</bomb>");
    d.bombElements = gzipBomb("<?xml version=\"1.0\"?><bomb>", "<b/>", "</bomb>");

    std::string line = "<p>" + std::string(56, 'h') + "</p>\n";  // 64 bytes, 16384 to the MiB
    d.huge = {"<?xml version=\"1.0\"?><huge>", repeat(line, kMiB / line.size()), "</huge>", kGiB / kMiB};
    d.deepOpen = {"<?xml version=\"1.0\"?>", repeat("<a>", 20'000), "", 500};  // 10,000,000 levels
    d.longName = {"<", std::string(kMiB, 'n'), "/>", 64};                        // a 64 MiB name
    d.big = {"<big>", repeat("<i>" + std::string(64, 'b') + "</i>", 1000), "</big>", 500};  // ~35 MiB of JSON
    return d;
}

const Documents& docs() {
    static const Documents d = makeDocuments();
    return d;
}

std::string fileDoc;  // set once before serving

struct Request {
    std::string path, query;
    bool close = false;
};

Request parseHead(std::string_view head) {
    Request r;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return {"", "", true};
    std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const auto q = target.find('?'); q != std::string_view::npos) {
        r.query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    r.path = target;
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.close = lower.find("\r\nconnection: close") != std::string::npos;
    return r;
}

long queryNumber(std::string_view query, std::string_view key, long fallback) {
    const std::string k = std::string(key) + "=";
    const auto at = query.find(k);
    if (at == std::string_view::npos) return fallback;
    long v = fallback;
    std::from_chars(query.data() + at + k.size(), query.data() + query.size(), v);
    return v;
}

std::string head(std::string_view status, std::string_view fields, const std::uint64_t* length) {
    std::string h = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/xml\r\n" + std::string(fields);
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    else h += "Connection: close\r\n";  // the body ends where the connection does
    return h + "\r\n";
}

net::awaitable<bool> put(tcp::socket& s, std::string_view data) {
    auto [ec, n] = co_await net::async_write(s, net::buffer(data), kTuple);
    co_return !ec;
}

net::awaitable<void> pause(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

// Holds the connection open and silent until the peer gives up on it.
net::awaitable<void> holdUntilPeerCloses(tcp::socket& s) {
    char sink[512];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(sink), kTuple);
        if (ec) co_return;
    }
}

net::awaitable<bool> sendStream(tcp::socket& s, const Stream& doc, bool gzip) {
    const std::uint64_t len = doc.size();
    if (!co_await put(s, head("200 OK", gzip ? "Content-Encoding: gzip\r\n" : "", &len))) co_return false;
    if (!co_await put(s, doc.head)) co_return false;
    for (std::size_t i = 0; i < doc.repeats; ++i)
        if (!co_await put(s, doc.block)) co_return false;  // the reader stopped: a cap hit or a crash
    co_return co_await put(s, doc.tail);
}

net::awaitable<bool> sendWhole(tcp::socket& s, std::string_view body) {
    const std::uint64_t len = body.size();
    co_return co_await put(s, head("200 OK", "", &len)) && co_await put(s, body);
}

net::awaitable<bool> redirect(tcp::socket& s, std::string_view location) {
    const std::uint64_t zero = 0;
    co_return co_await put(s, head("302 Found", "Location: " + std::string(location) + "\r\n", &zero));
}

// The body arrives in pieces spread over `ms`; the connection stays reusable.
net::awaitable<bool> trickle(tcp::socket& s, long ms) {
    const std::string& doc = docs().trickle;
    const std::uint64_t len = doc.size();
    constexpr std::size_t kPieces = 50;
    const std::size_t piece = (doc.size() + kPieces - 1) / kPieces;
    if (!co_await put(s, head("200 OK", "", &len))) co_return false;
    for (std::size_t at = 0; at < doc.size(); at += piece) {
        co_await pause(std::chrono::milliseconds(ms / static_cast<long>(kPieces)));
        if (!co_await put(s, std::string_view(doc).substr(at, piece))) co_return false;
    }
    co_return true;
}

net::awaitable<void> manyAttributes(tcp::socket& s) {
    if (!co_await put(s, head("200 OK", "", nullptr))) co_return;
    std::string chunk = "<?xml version=\"1.0\"?><many";
    for (int i = 0; i < 1'000'000; ++i) {
        chunk += " a" + std::to_string(i) + "=\"\"";
        if (chunk.size() > 60'000) {
            if (!co_await put(s, chunk)) co_return;
            chunk.clear();
        }
    }
    co_await put(s, chunk + "></many>");
}

// Returns whether the connection may serve another request.
net::awaitable<bool> serve(tcp::socket& s, const Request& r) {
    const Documents& d = docs();
    const std::string_view p = r.path;
    const std::uint64_t partial = 100'000;  // declared, never all sent
    if (p == "/ok") co_return co_await sendWhole(s, d.ok);
    if (p == "/doc" && !fileDoc.empty()) co_return co_await sendWhole(s, fileDoc);
    if (p == "/trickle") co_return co_await trickle(s, std::clamp(queryNumber(r.query, "ms", 5000), 0L, 600'000L));
    if (p == "/big") co_return co_await sendStream(s, d.big, false);
    if (p == "/expect/ok") co_return co_await sendWhole(s, d.okJson);
    if (p == "/expect/trickle") co_return co_await sendWhole(s, d.trickleJson);
    if (p == "/expect/deep-closed") co_return co_await sendWhole(s, d.deepClosedJson);
    if (p == "/silent") {
        co_await holdUntilPeerCloses(s);
    } else if (p == "/stall-body") {
        if (co_await put(s, head("200 OK", "", &partial) + kDone + kOpen)) co_await holdUntilPeerCloses(s);
    } else if (p == "/reset" || p == "/short") {
        if (!co_await put(s, head("200 OK", "", &partial) + kDone)) co_return false;
        co_await pause(200ms);  // so the completed part is read before the end arrives
        if (!co_await put(s, kOpen)) co_return false;
        co_await pause(200ms);
        boost::system::error_code ec;
        if (p == "/reset") s.set_option(tcp::socket::linger(true, 0), ec);  // close() then sends RST
        else s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    } else if (p == "/gzip-truncated" || p == "/gzip-corrupt") {
        const bool corrupt = p == "/gzip-corrupt";
        // 0xff starts a block of the reserved type 3: "invalid block type".
        const std::string rest = corrupt ? std::string(1024, '\xff') : d.gzOpen.substr(0, d.gzOpen.size() / 2);
        if (!co_await put(s, head("200 OK", "Content-Encoding: gzip\r\n", nullptr) + d.gzDone)) co_return false;
        co_await pause(200ms);
        co_await put(s, rest);
    } else if (p == "/bomb-spaces") {
        co_return co_await sendStream(s, d.bombSpaces, true);
    } else if (p == "/bomb-elements") {
        co_return co_await sendStream(s, d.bombElements, true);
    } else if (p == "/huge") {
        co_return co_await sendStream(s, d.huge, false);
    } else if (p == "/deep-closed") {
        co_return co_await sendWhole(s, d.deepClosed);
    } else if (p == "/deep-open") {
        co_return co_await sendStream(s, d.deepOpen, false);
    } else if (p == "/many-attributes") {
        co_await manyAttributes(s);
    } else if (p == "/long-name") {
        co_return co_await sendStream(s, d.longName, false);
    } else if (p == "/loop") {
        co_return co_await redirect(s, "/loop");
    } else if (p == "/to-file") {
        co_return co_await redirect(s, "file:///etc/passwd");
    } else if (p == "/to-ftp") {
        co_return co_await redirect(s, "ftp://127.0.0.1/x");
    } else {
        const std::string body = "no such fault\n";
        const std::uint64_t len = body.size();
        co_return co_await put(s, head("404 Not Found", "", &len) + body);
    }
    co_return false;
}

net::awaitable<void> session(tcp::socket s) {
    std::string buf;  // may hold the start of the next request
    for (;;) {
        auto [ec, n] = co_await net::async_read_until(s, net::dynamic_buffer(buf, 64 * 1024), "\r\n\r\n", kTuple);
        if (ec) co_return;
        const Request r = parseHead(std::string_view(buf).substr(0, n));
        buf.erase(0, n);
        if (!co_await serve(s, r) || r.close) co_return;
    }
}

net::awaitable<void> listen(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec == net::error::no_descriptors || ec == net::error::connection_aborted) {
            co_await pause(10ms);  // out of descriptors: let some close
            continue;
        }
        if (ec) co_return;
        s.set_option(tcp::no_delay(true), ec);
        net::co_spawn(acceptor.get_executor(), session(std::move(s)), net::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fault_target PORT [THREADS]\n");
        return 2;
    }
    rlimit nofile{};  // thousands of concurrent callers each hold a descriptor here
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    if (argc > 3) {
        std::ifstream in(argv[3], std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        fileDoc = all.str();
        if (!in || fileDoc.empty()) {
            std::fprintf(stderr, "fault_target: cannot read %s\n", argv[3]);
            return 2;
        }
    }
    docs();  // build everything before the first caller
    net::io_context io(threads);
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(net::socket_base::max_listen_connections);
    std::printf("listening on %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    net::co_spawn(io, listen(acceptor), net::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}
