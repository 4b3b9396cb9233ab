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
Utf8Step decodeUtf8(const unsigned char* p, const unsigned char* end);

// Graphic (general category L, M, N, P, S or Zs) and not White_Space, by the
// Unicode version of the linked ICU.
bool isSignificant(char32_t cp);

// Bytes below 0x80 that are significant on their own: 0x21 to 0x7E.
inline bool isSignificantAscii(unsigned char b) { return b > 0x20 && b < 0x7F; }

}  // namespace converter
