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
// Hostname() forms (no port, no brackets); an IPv6 literal matches only itself.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace service::fetch
