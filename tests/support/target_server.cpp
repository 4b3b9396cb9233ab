/*
 * Runs a loopback HTTP origin and forward proxy on one background thread, using Boost.Asio
 * stackful coroutines on a single io_context. The constructor spawns the accept loop and starts
 * the thread. Each accepted connection gets its own session coroutine, which reads requests in a
 * loop and hands each one either to serve, which picks an answer by path, or to tunnel, for
 * CONNECT. Sockets and timers that can block are registered in sets that only the server thread
 * touches, so the destructor posts stop() there to close them and then joins once every coroutine
 * has returned. The test thread reads only the counters and the CONNECT log, through atomics and a
 * mutex.
 */
#include "tests/support/target_server.h"

#include <boost/asio.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Joins the relative path onto the QUORVANE_TEST_DATA directory with one slash, e.g.
// "fetch/doc.xml" becomes that directory followed by "/fetch/doc.xml".
std::string TestDataPath(const std::string& relative) {
    return std::string(QUORVANE_TEST_DATA) + "/" + relative;
}

// Reads the whole file in binary mode, so gzip data and line endings come back byte for byte.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned short FreePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Each of the four characters becomes its entity and everything else is copied, e.g. a<b & "c"
// becomes a&lt;b &amp; &quot;c&quot;; apostrophes pass through unchanged.
std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Turns each %XX into the byte with that hex value, e.g. "%2Fdoc" becomes "/doc"; '+' is not
// turned into a space.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Requiring two characters after the '%' keeps the substr inside the string; a '%' near
        // the end is copied as is.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns the decoded value of the first pair in the query whose key equals `key`. It returns an
// empty string when there is no '?', no such key, or the matching pair has no '='. For
// "/to?x=1&loc=%2Fdoc" and key "loc", it yields "/doc".
std::string queryValue(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos)
            return percentDecode(pair.substr(pair.find('=') + 1));
    }
    return {};
}

// Builds a document of exactly kb*1024 bytes: "<doc>", then as many 1007-byte <i> items as fit
// with room left for "</doc>", then spaces. For kb=1: 5 plus one item gives 1012, and a second
// item would pass the limit, so 6 spaces and the 6-byte close make 1024.
std::string bigDocument(std::size_t kb) {
    std::string s = "<doc>";
    const std::string item = "<i>" + std::string(1000, 'x') + "</i>";
    while (s.size() + item.size() + 6 < kb * 1024) s += item;
    s += std::string(kb * 1024 - s.size() - 6, ' ');
    s += "</doc>";
    return s;
}

// Raw deflate with the gzip header and trailer written by hand, so that a
// block compressed once can be sent many times: after a full flush the
// compressor starts afresh, so the same text compresses to the same bytes.
class Deflater {
public:
    // Negative window bits give raw deflate with no zlib wrapper, which is what lets the gzip
    // header and trailer be added by hand; level 9 and memory level 9 are zlib's maximums.
    Deflater() { deflateInit2(&z_, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    // Compresses `in` with the given flush mode and returns all output produced. The loop keeps
    // draining while the 16 KiB buffer comes back full or input remains, so a Z_FULL_FLUSH or
    // Z_FINISH result is complete on return.
    std::string push(std::string_view in, int flush) {
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buf[16384];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            deflate(&z_, flush);
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0 || z_.avail_in > 0);
        return out;
    }

private:
    z_stream z_{};
};

// The fixed 10-byte gzip member header placed in front of every raw deflate stream built here.
const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// Encodes the low 32 bits of v little-endian, as the gzip trailer stores its CRC-32 and length;
// e.g. 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(uLong v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// "<bomb>", `mb` MiB of spaces, "</bomb>" as one gzip member: about 1 KiB
// sent per MiB it inflates to. `head` and `tail` frame `mb` copies of `block`.
struct GzipBomb {
    std::string head, block, tail;
};
// The 1 MiB block is compressed only once, and its bytes are repeated `mb` times by the sender.
// The CRC of the whole text is assembled with crc32_combine, so no buffer of mb MiB is ever
// allocated.
GzipBomb gzipBomb(std::size_t mb) {
    const std::string open = "<bomb>", close = "</bomb>", spaces(std::size_t{1} << 20, ' ');
    Deflater d;
    GzipBomb b{kGzipHeader + d.push(open, Z_FULL_FLUSH), d.push(spaces, Z_FULL_FLUSH), {}};
    const auto crcOf = [](std::string_view t) {
        return crc32(0, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size()));
    };
    uLong crc = crcOf(open);
    const uLong block = crcOf(spaces);
    // Appends one block's CRC per MiB; passing the block's length to each combine makes the result
    // equal the CRC of the concatenated text.
    for (std::size_t i = 0; i < mb; ++i) crc = crc32_combine(crc, block, static_cast<z_off_t>(spaces.size()));
    crc = crc32_combine(crc, crcOf(close), static_cast<z_off_t>(close.size()));
    // The tail holds the final deflate block, the CRC and the uncompressed size. For mb=2 the size
    // is 6 + 7 + 2097152 = 2097165 bytes, and le32 keeps its low 32 bits.
    b.tail = d.push(close, Z_FINISH) + le32(crc) + le32(static_cast<uLong>(open.size() + close.size() + (mb << 20)));
    return b;
}

// One complete gzip member for `text`: header, deflate with Z_FINISH, CRC and length; /coded uses
// it to build the two-member body.
std::string gzipOf(std::string_view text) {
    Deflater d;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return kGzipHeader + d.push(text, Z_FINISH) + le32(crc) + le32(static_cast<uLong>(text.size()));
}

}  // namespace

// Only coroutines on `io` use this state, apart from the atomics and the mutex-guarded CONNECT
// list, which the test thread reads.
struct TargetServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::atomic<std::uint64_t> connections{0}, proxied{0};
    std::mutex connectsMutex;
    std::vector<std::string> connects;
    // The fixtures are read once, when the server is built, and reused for every request.
    std::string doc = ReadFile(TestDataPath("fetch/doc.xml"));
    std::string gz = ReadFile(TestDataPath("fetch/doc.xml.gz"));
    std::string spaces = ReadFile(TestDataPath("fetch/spaces.xml.gz"));
    std::thread thread;
    // Touched on the server thread only: what stop() closes so that every
    // coroutine returns by itself (a coroutine destroyed while suspended
    // unwinds with an exception, which ASan misreads on these stacks).
    std::set<tcp::socket*> liveSockets;
    std::set<asio::steady_timer*> liveTimers;
    bool stopping = false;

    // Runs on the server thread, since only that thread touches liveSockets and liveTimers.
    // Closing the acceptor ends accept's loop, closing each socket fails its pending I/O, and
    // cancelling the timers ends their waits, so every coroutine returns and io.run() can return.
    void stop() {
        stopping = true;
        beast::error_code ec;
        acceptor.close(ec);
        for (auto* s : liveSockets) s->close(ec);
        for (auto* t : liveTimers) t->cancel();
    }

    // Accepts until the acceptor is closed, counting each connection and spawning a detached
    // session coroutine that takes ownership of the socket.
    void accept(asio::yield_context yield) {
        for (;;) {
            beast::error_code ec;
            tcp::socket s(io);
            acceptor.async_accept(s, yield[ec]);
            if (ec) return;
            connections.fetch_add(1);
            asio::spawn(io, [this, s = std::move(s)](asio::yield_context y) mutable { session(std::move(s), y); },
                        asio::detached);
        }
    }

    // Handles several requests on one kept-alive connection; `buffer` carries bytes read past one
    // request over to the next. The session returns on a clean close, on an error, or when serve
    // reports that the connection is done.
    void session(tcp::socket socket, asio::yield_context yield) {
        // A session that started after stop() would register a socket that nothing closes later,
        // so it returns at once.
        if (stopping) return;
        liveSockets.insert(&socket);
        // Erases the pointer on every return path, before the socket itself is destroyed.
        struct Forget {
            Impl* self;
            tcp::socket* s;
            ~Forget() { self->liveSockets.erase(s); }
        } forget{this, &socket};
        beast::error_code ec;
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            http::async_read(socket, buffer, req, yield[ec]);
            // A clean close by the client between requests ends the session with no answer.
            if (ec == http::error::end_of_stream) return;
            // While stopping, a read error comes from stop() closing the socket, so no answer is
            // attempted.
            if (ec && stopping) return;
            if (ec) {  // e.g. a TLS hello: answer as plain HTTP servers do
                rawWrite(socket, "HTTP/1.0 400 Bad Request\r\n\r\n", yield);
                return;
            }
            if (req.method() == http::verb::connect) return tunnel(socket, req, yield);
            std::string target(req.target());
            if (target.starts_with("http://")) {  // forward-proxy form
                proxied.fetch_add(1);
                const auto slash = target.find('/', 7);
                target = slash == std::string::npos ? "/" : target.substr(slash);
            }
            // False, from a failed write or from a path that ends the connection on purpose,
            // closes the connection.
            if (!serve(socket, req, target, yield)) return;
        }
    }

    // prepare_payload sets Content-Length from the body; true means the write succeeded and the
    // connection may continue.
    template <class Body>
    bool send(tcp::socket& s, http::response<Body>& res, asio::yield_context yield) {
        beast::error_code ec;
        res.prepare_payload();
        http::async_write(s, res, yield[ec]);
        return !ec;
    }

    // Every answer here is HTTP/1.1 with type application/xml, gzip bodies included. An empty
    // location or encoding leaves that header out.
    bool plain(tcp::socket& s, unsigned status, std::string body, asio::yield_context yield,
               std::string_view location = {}, std::string_view encoding = {}) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/xml");
        if (!location.empty()) res.set(http::field::location, location);
        if (!encoding.empty()) res.set(http::field::content_encoding, encoding);
        res.body() = std::move(body);
        return send(s, res, yield);
    }

    // bigDocument(kb) behind its head, written 64 KiB at a time: the head
    // leaves at once, and no megabytes of fresh memory are touched first
    // (slow on some machines, several times slower under ThreadSanitizer).
    bool big(tcp::socket& s, std::size_t kb, asio::yield_context yield) {
        constexpr std::size_t kWrite = 64 * 1024;
        const std::size_t size = kb * 1024;
        const std::string item = "<i>" + std::string(1000, 'x') + "</i>";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n<doc>";
        // Counts document bytes only, starting with the 5 of "<doc>"; the head in `out` is not
        // counted.
        std::size_t written = 5;  // of the document
        beast::error_code ec;
        while (written + item.size() + 6 < size) {
            out += item;
            written += item.size();
            if (out.size() >= kWrite) {
                asio::async_write(s, asio::buffer(out), yield[ec]);
                if (ec) return false;
                out.clear();
            }
        }
        // Pads so the body is exactly `size` bytes, as announced in Content-Length, with the same
        // layout bigDocument(kb) builds.
        out.append(size - written - 6, ' ');
        out += "</doc>";
        asio::async_write(s, asio::buffer(out), yield[ec]);
        return !ec;
    }

    // A gzip bomb streamed from one compressed block: the whole body is
    // never in memory on either side.
    bool bomb(tcp::socket& s, std::size_t mb, asio::yield_context yield) {
        const GzipBomb b = gzipBomb(mb);
        // Content-Length is known before streaming starts: head, plus `mb` copies of the block,
        // plus tail.
        const std::size_t size = b.head.size() + b.block.size() * mb + b.tail.size();
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Encoding: gzip\r\n"
                          "Content-Length: " + std::to_string(size) + "\r\n\r\n" + b.head;
        beast::error_code ec;
        for (std::size_t i = 0; i < mb; ++i) {
            out += b.block;
            if (out.size() >= 64 * 1024) {
                asio::async_write(s, asio::buffer(out), yield[ec]);
                if (ec) return false;
                out.clear();
            }
        }
        // The leftover bytes plus the tail end the gzip member.
        asio::async_write(s, asio::buffer(out + b.tail), yield[ec]);
        return !ec;
    }

    // CONNECT host:port, as a proxy for https: a tunnel to 127.0.0.1:port,
    // whatever the host, until either side closes.
    void tunnel(tcp::socket& client, const http::request<http::string_body>& req, asio::yield_context yield) {
        const std::string target(req.target());
        {
            // The mutex is needed because ConnectRequests() copies this list from the test thread.
            std::lock_guard lk(connectsMutex);
            connects.push_back(echo(req, target));
        }
        beast::error_code ec;
        tcp::socket upstream(io);
        const auto port = static_cast<unsigned short>(std::stoul(target.substr(target.rfind(':') + 1)));
        upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, yield[ec]);
        // When nothing listens on that port, the client gets a 502 and the session ends.
        if (ec) return rawWrite(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", yield);
        // Registered so stop() can close it; session has already registered the client socket.
        liveSockets.insert(&upstream);
        rawWrite(client, "HTTP/1.1 200 Connection established\r\n\r\n", yield);
        bool back = false;  // the other direction has ended
        // Never expires on its own and serves only as a signal: the spawned coroutine cancels it
        // when its direction ends.
        asio::steady_timer done(io, asio::steady_timer::time_point::max());
        // The spawned coroutine copies upstream to client while this one copies client to
        // upstream. It captures this frame's locals by reference, so this frame must not return
        // before it has finished.
        asio::spawn(
            io,
            [&](asio::yield_context y) {
                pump(upstream, client, y);
                back = true;
                done.cancel();
            },
            asio::detached);
        pump(client, upstream, yield);
        // Each pump closes both sockets when it ends, so the other direction fails soon after.
        // Closing them in stop() ends both directions as well.
        if (!back) done.async_wait(yield[ec]);  // it refers to both sockets
        liveSockets.erase(&upstream);
    }

    // Copies until either side ends, then closes both, which ends the other
    // direction too.
    static void pump(tcp::socket& from, tcp::socket& to, asio::yield_context yield) {
        char buf[16384];
        beast::error_code ec;
        for (;;) {
            const std::size_t n = from.async_read_some(asio::buffer(buf), yield[ec]);
            if (ec) break;
            asio::async_write(to, asio::buffer(buf, n), yield[ec]);
            if (ec) break;
        }
        from.close(ec);
        to.close(ec);
    }

    // Builds the record that /echo returns and CONNECT logs: the target, whether the
    // request-target was absolute-form, then one element per header with a lowercased name and an
    // escaped value, e.g. "Host: a.test" gives <host>a.test</host>. For CONNECT the target is
    // host:port, so proxied reads no.
    std::string echo(const http::request<http::string_body>& req, const std::string& target) {
        std::string x = "<echo><target>" + XmlEscape(target) + "</target>";
        x += "<proxied>" + std::string(std::string_view(req.target()).starts_with("http://") ? "yes" : "no") + "</proxied>";
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            x += "<" + name + ">" + XmlEscape(std::string(f.value())) + "</" + name + ">";
        }
        return x + "</echo>";
    }

    // Write errors are dropped: every caller either returns next or goes on to I/O that fails on
    // the same socket.
    void rawWrite(tcp::socket& s, const std::string& bytes, asio::yield_context yield) {
        beast::error_code ec;
        asio::async_write(s, asio::buffer(bytes), yield[ec]);
    }

    // Sleeps for `d` unless the server is stopping; the timer is registered so stop() can cancel
    // it and cut a 20 s wait short.
    void wait(asio::yield_context yield, std::chrono::seconds d) {
        if (stopping) return;
        asio::steady_timer t(io, d);
        liveTimers.insert(&t);
        beast::error_code ec;
        t.async_wait(yield[ec]);
        liveTimers.erase(&t);
    }

    bool serve(tcp::socket& s, const http::request<http::string_body>& req, const std::string& target,
               asio::yield_context yield) {
        // Dispatch ignores the query; handlers that need it read it from the full target.
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/doc") return plain(s, 200, doc, yield);
        if (path.starts_with("/echo")) return plain(s, 200, echo(req, target), yield);
        // /r/CODE/N answers with CODE and a Location one step lower: "/r/301/2" gives a 301 to
        // /r/301/1, and /r/301/0 gives the echo record.
        if (path.starts_with("/r/")) {
            const auto slash = path.find('/', 3);
            const std::string code = path.substr(3, slash - 3);
            const int n = std::stoi(path.substr(slash + 1));
            if (n == 0) return plain(s, 200, echo(req, target), yield);
            return plain(s, std::stoi(code), "<moved/>", yield,
                         "/r/" + code + "/" + std::to_string(n - 1));
        }
        if (path == "/to") return plain(s, 302, "", yield, queryValue(target, "loc"));
        if (path == "/badloc") return plain(s, 302, "", yield, "/%zz");
        if (path == "/gzip") return plain(s, 200, gz, yield, {}, "gzip");
        if (path == "/gzip-corrupt") {
            std::string bad = gz;
            // XORs every byte between the first 12 and the last 10 with 0x5a, so the member still
            // starts as gzip while the deflate data in between is scrambled.
            for (std::size_t i = 12; i < bad.size() - 10; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
            return plain(s, 200, bad, yield, {}, "gzip");
        }
        if (path == "/gzip-spaces") return plain(s, 200, spaces, yield, {}, "gzip");
        // Half of the gzip file, with the encoding name written in upper case.
        if (path == "/gzip-truncated") return plain(s, 200, gz.substr(0, gz.size() / 2), yield, {}, "GZIP");
        if (path.starts_with("/status/")) {
            const int code = std::stoi(path.substr(8));
            return plain(s, code, "<page><status>" + std::to_string(code) + "</status></page>", yield);
        }
        if (path == "/big") return big(s, std::stoul(queryValue(target, "kb")), yield);
        // Announces the full length of a document four times kb KiB but sends only its first kb
        // KiB; for kb=8 that is Content-Length 32768 and 8192 bytes sent. /stall first idles for
        // 20 s.
        if (path == "/reset" || path == "/stall") {
            const std::size_t kb = std::stoul(queryValue(target, "kb"));
            const std::string body = bigDocument(kb * 4);
            rawWrite(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, kb * 1024),
                     yield);
            if (path == "/stall") wait(yield, std::chrono::seconds(20));
            beast::error_code ec;
            s.set_option(asio::socket_base::linger(true, 0), ec);
            s.close(ec);  // with linger 0: a reset
            // False ends the session, whose socket is already closed.
            return false;
        }
        // Reads the request and sends nothing; after 20 s, or at stop(), returning false closes
        // the connection.
        if (path == "/nohead") {
            wait(yield, std::chrono::seconds(20));
            return false;
        }
        if (path == "/coded") {
            const std::string kind = queryValue(target, "body");
            // A missing or unknown kind gives an empty body; gzjunk and gzzeros append bytes after
            // a valid member.
            std::string body = kind == "plain" ? doc : kind == "gz" ? gz : kind == "gz2" ? gz + gzipOf(doc) : "";
            if (kind == "gzjunk") body = gz + "junk";
            if (kind == "gzzeros") body = gz + std::string(8, '\0');
            // An empty ce leaves Content-Encoding out.
            return plain(s, 200, body, yield, {}, queryValue(target, "ce"));
        }
        if (path == "/gzip-bomb") return bomb(s, std::stoul(queryValue(target, "mb")), yield);
        if (path == "/head") {
            const std::size_t lines = std::stoul(queryValue(target, "lines"));
            const std::size_t size = std::stoul(queryValue(target, "size"));
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
            for (std::size_t i = 0; i < lines; ++i) {
                std::string line = "X-" + std::to_string(i) + ": ";
                // Pads each extra line with 'h' so that, with its CRLF, it is `size` bytes long:
                // i=0 and size=10 give "X-0: hhh" plus CRLF. A size too small for the prefix gets
                // no padding.
                line.append(size > line.size() + 2 ? size - line.size() - 2 : 0, 'h');
                head += line + "\r\n";
            }
            beast::error_code ec;
            // The body "<ok/>" is exactly the 5 bytes announced.
            asio::async_write(s, asio::buffer(head + "\r\n<ok/>"), yield[ec]);
            return !ec;
        }
        if (path == "/redirect-body")
            return plain(s, 302, std::string(std::stoul(queryValue(target, "len")), 'z'), yield, "/echo");
        // Any other path gets a 404.
        return plain(s, 404, "<missing/>", yield);
    }
};

// Spawning accept before starting the thread gives io.run() work, so it does not return at once.
TargetServer::TargetServer() : impl_(std::make_unique<Impl>()) {
    asio::spawn(impl_->io, [this](asio::yield_context y) { impl_->accept(y); }, asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

TargetServer::~TargetServer() {
    // Posted rather than called here, since stop() touches sets that only the server thread may
    // use.
    asio::post(impl_->io, [this] { impl_->stop(); });
    impl_->thread.join();  // run() returns once every coroutine has
}

unsigned short TargetServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TargetServer::Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }
std::uint64_t TargetServer::Connections() const { return impl_->connections.load(); }
std::uint64_t TargetServer::ProxiedRequests() const { return impl_->proxied.load(); }
// Returns a copy taken under the mutex, so the caller's list does not change as more tunnels open.
std::vector<std::string> TargetServer::ConnectRequests() const {
    std::lock_guard lk(impl_->connectsMutex);
    return impl_->connects;
}

}  // namespace testing_support
