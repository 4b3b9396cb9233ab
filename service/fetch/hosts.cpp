/*
 * Puts host names into a lowercase ASCII form and checks whether one host equals or lies under
 * another. Names with any byte at or above 0x80 go through one process-wide ICU UTS #46 converter.
 * If that converter is missing or reports an error, the name is only ASCII-lowercased. The
 * subdomain test refuses a sub containing a colon and any parent whose last label reads as a
 * number.
 */
#include "service/fetch/hosts.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace service::fetch {
namespace {

// Only A to Z change, so UTF-8 bytes pass through untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

const UIDNA* idna() {
    // One converter for the process: uidna_nameToASCII_UTF8 is const and
    // thread-safe on a shared UIDNA.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // A failed open leaves the instance null, and AsciiHost then only lowercases.
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return instance;
}

// The last label (a trailing dot aside) is decimal digits or "0x" and hex
// digits: the name reads as an IPv4 address.
bool endsInNumber(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole host is the last label.
    std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.empty()) return false;
    // A bare "0x" counts as a number, since all_of over an empty range is true.
    if (last.starts_with("0x") || last.starts_with("0X"))
        return std::all_of(last.begin() + 2, last.end(),
                           [](unsigned char c) { return std::isxdigit(c); });
    return std::all_of(last.begin(), last.end(),
                       [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string AsciiHost(std::string_view host) {
    const bool ascii = std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; });
    if (ascii || idna() == nullptr) return lower(host);
    std::string out(host.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna(), host.data(), static_cast<int32_t>(host.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &status);
    // A failed conversion keeps the original bytes, non-ASCII included.
    if (U_FAILURE(status) || info.errors != 0) return lower(host);
    out.resize(static_cast<std::size_t>(n));
    return lower(out);
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
    if (sub == parent) return true;
    if (sub.find(':') != std::string_view::npos) return false;  // IPv6 literal
    if (endsInNumber(parent)) return false;
    // The dot check lets "a.example.com" match "example.com" but not "myexample.com".
    return sub.size() > parent.size() && sub.ends_with(parent) &&
           sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace service::fetch
