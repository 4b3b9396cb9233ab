#include "converter/unicode.h"

#include <unicode/uchar.h>

#include <array>

namespace converter {

Utf8Step decodeUtf8(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
        if (left >= 2 && cont(p[1])) return {char32_t((b & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    } else if (b >= 0xE0 && b <= 0xEF) {
        // The second byte's range rules out overlong forms (E0) and surrogates (ED).
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (left >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2]))
            return {char32_t((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 needs 90..BF (no overlong), F4 needs 80..8F (nothing above U+10FFFF).
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (left >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]))
            return {char32_t((b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                             (p[3] & 0x3F)),
                    4};
    }
    return {kReplacement, 1};
}

namespace {

// U+0000 to U+00FF: significant except controls, the spaces and U+00AD.
constexpr auto kLatin1Significant = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c <= 0x7E; ++c) t[c] = true;
    for (int c = 0xA1; c <= 0xFF; ++c) t[c] = c != 0xAD;
    return t;
}();

}  // namespace

bool isSignificant(char32_t cp) {
    if (cp < 0x100) return kLatin1Significant[cp];
    const auto cp32 = static_cast<UChar32>(cp);
    constexpr std::uint32_t kGraphic =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK;
    return (U_GET_GC_MASK(cp32) & kGraphic) != 0 && !u_isUWhiteSpace(cp32);
}

}  // namespace converter
