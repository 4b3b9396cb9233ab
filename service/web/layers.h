#pragma once
// The two layers around every routed and every unmatched request: the access
// log (outer) and the recovery from faults that escape the handler (inner).

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/router.h"

namespace service::web {

// Addresses and ranges whose forwarding headers name the client.
class TrustedProxies {
public:
    // Comma-separated IP addresses and CIDR ranges; blank text is the empty
    // list. Nothing when an entry is neither; `error` then names it.
    static std::optional<TrustedProxies> Parse(std::string_view text, std::string& error);
    bool Contains(const boost::asio::ip::address& a) const;
    bool Empty() const { return nets_.empty(); }

private:
    struct Net {
        std::array<unsigned char, 16> bytes{};
        bool v4 = false;
        unsigned bits = 0;
    };
    std::vector<Net> nets_;
};

struct AccessLogSettings {
    std::string tag = "QUORVANE";
    bool colours = false;
    TrustedProxies trusted;
};

// Whether entries are coloured: standard output is a terminal and TERM is not "dumb".
bool ColoursWanted(int fd, const char* term);

Layer AccessLog(AccessLogSettings settings);
Layer Recovery();

// The client address of an entry: the peer, or a forwarded address when the
// peer is a trusted proxy. Empty for a peer with an IPv6 zone.
std::string ClientAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                          std::string_view realIp, const TrustedProxies& trusted);

struct Entry {
    std::string_view tag;
    std::chrono::system_clock::time_point when;
    int status = 200;
    std::chrono::nanoseconds latency{0};
    std::string_view client;
    std::string_view method;
    std::string_view path;
    std::string_view rawQuery;
    std::vector<std::string_view> errors;  // private errors, in order
};
std::string FormatEntry(const Entry& e, bool colours);

// The raw query with the password of any URL in it (user information of a
// value such as "http://user:secret@host/") shown as "***".
std::string RedactQuery(std::string_view rawQuery);

}  // namespace service::web
