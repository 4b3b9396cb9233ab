#include "service/web/layers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>  // forced_unwind, wherever the fiber flavour defines it
#include <cstring>

#include "service/url/quote.h"
#include "service/web/fault.h"
#include "service/web/format.h"
#include "service/web/output.h"

namespace service::web {

namespace ip = boost::asio::ip;

namespace {

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A plain IP address (no zone), as an IPv4 address when it is one mapped into IPv6.
std::optional<ip::address> parseIp(std::string_view s) {
    const std::string text(s);
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), buf, 4);
        return ip::address(ip::address_v4(b));
    }
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), buf, 16);
        return Unmapped(ip::address(ip::address_v6(b)));
    }
    return std::nullopt;
}

void padLeft(std::string& out, std::string_view s, std::size_t width) {
    for (std::size_t n = CharCount(s); n < width; ++n) out += ' ';
    out += s;
}

void padRight(std::string& out, std::string_view s, std::size_t width) {
    out += s;
    for (std::size_t n = CharCount(s); n < width; ++n) out += ' ';
}

std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view m) {
    if (m == "GET") return "\x1b[97;44m";
    if (m == "POST") return "\x1b[97;46m";
    if (m == "PUT") return "\x1b[90;43m";
    if (m == "DELETE") return "\x1b[97;41m";
    if (m == "PATCH") return "\x1b[97;42m";
    if (m == "HEAD") return "\x1b[97;45m";
    if (m == "OPTIONS") return "\x1b[90;47m";
    return "\x1b[0m";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One query value with its password hidden, kept in its raw (escaped) form.
std::string redactValue(std::string_view raw) {
    // Decode, remembering where each decoded byte starts in the raw text.
    std::string dec;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < raw.size();) {
        at.push_back(i);
        if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
            hexValue(raw[i + 2]) >= 0) {
            dec += char(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
            i += 3;
        } else {
            dec += raw[i] == '+' ? ' ' : raw[i];
            ++i;
        }
    }
    at.push_back(raw.size());
    const std::size_t sep = dec.find("://");
    if (sep == std::string::npos) return std::string(raw);
    const std::size_t start = sep + 3;
    const std::size_t end = std::min(dec.find_first_of("/?#", start), dec.size());
    const std::size_t atSign = dec.rfind('@', end == 0 ? 0 : end - 1);
    if (atSign == std::string::npos || atSign < start) return std::string(raw);
    const std::size_t colon = dec.find(':', start);
    if (colon == std::string::npos || colon > atSign) return std::string(raw);
    std::string out(raw.substr(0, at[colon + 1]));
    out += "***";
    out += raw.substr(at[atSign]);
    return out;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::Parse(std::string_view text, std::string& error) {
    TrustedProxies t;
    if (trimSpace(text).empty()) return t;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trimSpace(text.substr(0, comma));
        std::string_view addr = item;
        unsigned bits = 0;
        bool haveBits = false;
        if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
            addr = item.substr(0, slash);
            const std::string_view b = item.substr(slash + 1);
            if (b.empty() || b.size() > 3) addr = {};
            for (char c : b) {
                if (c < '0' || c > '9') addr = {};
                bits = bits * 10 + unsigned(c - '0');
            }
            haveBits = true;
        }
        Net net;
        unsigned char buf[16];
        const std::string a(addr);
        if (!a.empty() && inet_pton(AF_INET, a.c_str(), buf) == 1) {
            net.v4 = true;
            std::memcpy(net.bytes.data(), buf, 4);
            net.bits = haveBits ? bits : 32;
        } else if (!a.empty() && inet_pton(AF_INET6, a.c_str(), buf) == 1) {
            std::memcpy(net.bytes.data(), buf, 16);
            net.bits = haveBits ? bits : 128;
        } else {
            error = "invalid entry \"" + std::string(item) +
                    "\": neither an IP address nor a CIDR range";
            return std::nullopt;
        }
        if (net.bits > (net.v4 ? 32u : 128u)) {
            error = "invalid entry \"" + std::string(item) + "\": prefix length out of range";
            return std::nullopt;
        }
        t.nets_.push_back(net);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return t;
}

bool TrustedProxies::Contains(const ip::address& raw) const {
    const ip::address a = Unmapped(raw);
    for (const Net& n : nets_) {
        std::array<unsigned char, 16> bytes{};
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            if (n.v4) {
                std::copy(b.begin(), b.end(), bytes.begin());
            } else {
                continue;
            }
        } else {
            if (n.v4) continue;
            const auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), bytes.begin());
        }
        bool match = true;
        for (unsigned bit = 0; bit < n.bits && match; bit += 8) {
            const unsigned take = std::min(8u, n.bits - bit);
            const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
            if ((bytes[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) match = false;
        }
        if (match) return true;
    }
    return false;
}

bool ColoursWanted(int fd, const char* term) {
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(fd) == 1;
}

std::string ClientAddress(const ip::address& rawPeer, std::string_view forwardedFor,
                          std::string_view realIp, const TrustedProxies& trusted) {
    if (rawPeer.is_v6() && rawPeer.to_v6().scope_id() != 0) return "";
    const ip::address peer = Unmapped(rawPeer);
    if (!trusted.Contains(peer)) return peer.to_string();
    for (std::string_view header : {forwardedFor, realIp}) {
        if (header.empty()) continue;
        std::vector<std::string_view> items;
        for (std::size_t i = 0;;) {
            const std::size_t comma = header.find(',', i);
            items.push_back(header.substr(
                i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            if (comma == std::string_view::npos) break;
            i = comma + 1;
        }
        for (std::size_t i = items.size(); i-- > 0;) {
            const std::string_view item = trimSpace(items[i]);
            const auto a = parseIp(item);
            if (!a) break;  // not an address: this header names no one
            if (i == 0 || !trusted.Contains(*a)) return std::string(item);
        }
    }
    return peer.to_string();
}

std::string FormatEntry(const Entry& e, bool colours) {
    std::string out;
    out.reserve(128);
    out += '[';
    out += e.tag;
    out += "] ";
    out += LogTime(e.when);
    out += " |";
    if (colours) out += statusColour(e.status);
    out += ' ';
    padLeft(out, std::to_string(e.status), 3);
    out += ' ';
    if (colours) out += "\x1b[0m";
    out += "| ";
    auto latency = e.latency;
    if (latency > std::chrono::minutes(1))
        latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    padLeft(out, DurationText(latency), 13);
    out += " | ";
    padLeft(out, e.client, 15);
    out += " |";
    if (colours) out += methodColour(e.method);
    out += ' ';
    padRight(out, e.method, 7);
    out += ' ';
    if (colours) out += "\x1b[0m";
    out += ' ';
    std::string target(e.path);
    if (!e.rawQuery.empty()) target += "?" + RedactQuery(e.rawQuery);
    out += url::Quote(target);
    out += '\n';
    for (std::size_t i = 0; i < e.errors.size(); ++i) {
        char num[32];
        std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
        out += num;
        out += e.errors[i];
        out += '\n';
    }
    return out;
}

std::string RedactQuery(std::string_view raw) {
    if (raw.find('@') == std::string_view::npos && raw.find("%40") == std::string_view::npos)
        return std::string(raw);
    std::string out;
    for (std::size_t i = 0;;) {
        const std::size_t amp = raw.find('&', i);
        const std::string_view pair =
            raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            out += pair;
        } else {
            out += pair.substr(0, eq + 1);
            out += redactValue(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        i = amp + 1;
    }
    return out;
}

Layer AccessLog(AccessLogSettings settings) {
    auto shared = std::make_shared<const AccessLogSettings>(std::move(settings));
    return [shared](Chain next) -> Chain {
        return [shared, next = std::move(next)](Exchange& ex) {
            const auto start = std::chrono::steady_clock::now();
            next(ex);
            const auto latency = std::chrono::steady_clock::now() - start;
            const std::string client =
                ClientAddress(ex.Peer().address(), ex.Header("X-Forwarded-For"),
                              ex.Header("X-Real-IP"), shared->trusted);
            Entry e;
            e.tag = shared->tag;
            e.when = std::chrono::system_clock::now();
            e.status = ex.Status();
            e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
            e.client = client;
            e.method = ex.Method();
            e.path = ex.Path();
            e.rawQuery = ex.RawQuery();
            for (const auto& err : ex.Errors())
                if (err.kind == ErrorKind::Private) e.errors.push_back(err.text);
            WriteOut(FormatEntry(e, shared->colours));
        };
    };
}

Layer Recovery() {
    return [](Chain next) -> Chain {
        return [next = std::move(next)](Exchange& ex) {
            try {
                next(ex);
            } catch (const boost::context::detail::forced_unwind&) {
                throw;  // the coroutine is being torn down, not a fault
            } catch (...) {
                WriteErr(FaultReport(CurrentFaultText(), CapturedStackListing(),
                                     std::chrono::system_clock::now()));
                ex.Seal(500);
            }
        };
    };
}

}  // namespace service::web
