#pragma once
// UTF-8 stepping and the Unicode classes the converter trims by.
//
// Decoding follows the table of well-formed UTF-8 byte sequences: a byte that
// begins no complete, shortest-form sequence of a scalar value decodes as one
// U+FFFD of length 1, and decoding resumes at the very next byte.

#include <cstddef>
#include <cstdint>

namespace converter {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Utf8Step {
    char32_t cp;
    std::uint32_t len;  // 1 to 4; 1 with kReplacement for an ill-formed byte
};

// Decodes one code point from [p, end); p < end and *p >= 0x80.
inline Utf8Step decodeUtf8(const unsigned char* p, const unsigned char* end) {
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

// Graphic (general category L, M, N, P, S or Zs) and not White_Space, by the
// Unicode version of the linked ICU.
bool isSignificant(char32_t cp);

// Bytes below 0x80 that are significant on their own: 0x21 to 0x7E.
inline bool isSignificantAscii(unsigned char b) { return b > 0x20 && b < 0x7F; }

}  // namespace converter
