#include "service/url/quote.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

namespace service::url {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// What each ASCII byte becomes: 0 kept as is, 'x' written \xNN, any other
// letter written as a backslash and that letter ('"' and '\\' stand for
// themselves).
constexpr auto kAsciiEscape = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'x';
    t[0x7F] = 'x';
    t[0x07] = 'a';
    t[0x08] = 'b';
    t[0x0C] = 'f';
    t[0x0A] = 'n';
    t[0x0D] = 'r';
    t[0x09] = 't';
    t[0x0B] = 'v';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Decodes one well-formed UTF-8 sequence (shortest form, no surrogates, at
// most U+10FFFF) at s[i]; returns its length, or 0 when the byte there
// starts none, so the caller escapes that one byte and goes on.
std::size_t decodeUtf8(std::string_view s, std::size_t i, UChar32& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

bool isPrintable(UChar32 cp) {
    constexpr auto kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return (U_GET_GC_MASK(cp) & kPrintable) != 0;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);  // most texts need no escapes
    out += '"';
    std::size_t clean = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (const char e = kAsciiEscape[b]; e != 0) {
                out.append(s, clean, i - clean);
                out += '\\';
                out += e;
                if (e == 'x') appendHex(out, b, 2);
                clean = i + 1;
            }
            ++i;
            continue;
        }
        UChar32 cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        if (len != 0 && isPrintable(cp)) {
            i += len;
            continue;
        }
        out.append(s, clean, i - clean);
        if (len == 0) {
            out += "\\x";
            appendHex(out, b, 2);
            i += 1;
        } else {
            out += cp > 0xFFFF ? "\\U" : "\\u";
            appendHex(out, static_cast<std::uint32_t>(cp), cp > 0xFFFF ? 8 : 4);
            i += len;
        }
        clean = i;
    }
    out.append(s, clean);
    out += '"';
    return out;
}

}  // namespace service::url
