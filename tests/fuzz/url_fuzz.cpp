// Parse never crashes; what it accepts it writes in a form that parses back
// to the same written form and the same decoded parts; resolving one parsed input against another
// never crashes. A NUL byte (which no URL holds) separates base and reference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/url/url.h"

namespace {

void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(), int(b.size()),
                 b.data());
    std::abort();
}

void roundTrip(const service::url::URL& u) {
    const auto written = u.String();
    const auto again = service::url::Parse(written);
    if (!again.url) fail("written form does not parse", written, again.error);
    if (again.url->String() != written) fail("written form changes", written, again.url->String());
    auto a = u, b = *again.url;
    a.RawPath = b.RawPath = a.RawFragment = b.RawFragment = "";
    if (b.Path == "./" + a.Path) b.Path = a.Path;  // the guard of a colon in a first segment
    if (!(a == b)) fail("decoded parts change", u.String(), written);
    (void)u.Redacted();
    (void)u.RequestURI();
    (void)u.Hostname();
    (void)u.Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto cut = in.find('\0');
    const auto a = service::url::Parse(in.substr(0, cut));
    if (a.url) roundTrip(*a.url);
    if (cut == std::string_view::npos) return 0;
    const auto b = service::url::Parse(in.substr(cut + 1));
    if (b.url) roundTrip(*b.url);
    if (a.url && b.url) {
        const auto r = a.url->ResolveReference(*b.url);
        (void)r.String();
        (void)r.RequestURI();
    }
    return 0;
}
