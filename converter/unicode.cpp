#include "converter/unicode.h"

#include <unicode/uchar.h>

#include <array>

namespace converter {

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
