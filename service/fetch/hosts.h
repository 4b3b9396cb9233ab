#pragma once
// Host name helpers for the redirect rules: ASCII (IDNA) form and the
// "same host or a subdomain of it" test that decides whether Authorization
// may follow a redirect.

#include <string>
#include <string_view>

namespace service::fetch {

// Lower-case ASCII form of a host name (UTS #46 ToASCII); the input lower-cased
// when it is not a valid IDNA name. Never throws.
std::string AsciiHost(std::string_view host);

// True when `sub` equals `parent` or ends with "." + parent. Both are
// Hostname() forms (no port, no brackets). An IP address matches only itself:
// an IPv6 literal, or a name whose last label is a number, which curl and the
// resolver read as an IPv4 address in any of its forms ("10.127.1" is
// 10.127.0.1, no subdomain of "127.1").
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace service::fetch
