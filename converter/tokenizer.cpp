#include "converter/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "converter/charset.h"
#include "converter/pages.h"
#include "converter/struct.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the tokenizer holds its input: one buffer holds every byte from the
// start of the token being read (tok) to the end of what has been read
// (end), followed by a NUL sentinel so that scanning loops stop at the end
// without a bounds check. A token that does not fit yet is read again from
// its start after the next fill, except text, CDATA, comments, directives,
// processing instructions and the attributes of a start tag, which resume
// where they stopped. A fill before a token is read again at least doubles
// what is held, so re-reading costs O(n) overall; a fill before a resumed
// scan reads about one chunk more, so a run stopped by a cap is not read far
// past it. The buffer and the open-name stack are charged to the conversion's
// Account: when it refuses, or tells this conversion to stop, the input ends
// as at a failed read.
//
// Text and attribute values are rewritten in place (references, CR): what a
// reference or a CR gives is never longer than what it replaces, so the
// write cursor never overtakes the read cursor.

namespace converter {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Most documents are small: the buffer starts at this and takes whole chunks
// once the input has filled it. A chunk-sized buffer from the start cost a
// page of memory per conversion, which thousands of slow fetches held.
constexpr std::size_t kFirstChunk = 4 * 1024;
constexpr std::size_t kSlack = 32;
// Each declared character set stacks one decoder on the ones before it.
constexpr std::size_t kMaxCharsetSwitches = 8;

using u8 = unsigned char;

// ---------------------------------------------------------------------------
// Byte classes.

enum : std::uint8_t {
    kSpace = 1,       // XML S: space, tab, CR, LF
    kNameStart = 2,   // ASCII that may start a name: letters, _ and :
    kName = 4,        // ASCII that may continue a name but a colon: letters, digits, _ . -
    kTextStop = 8,    // in text: < & ] CR, C0 controls but tab and LF, NUL, >= 0x80
    kAttrStop = 16,   // in an attribute value: < & ' " CR, the same controls, >= 0x80
    kCDataStop = 32,  // in CDATA: ] CR, the same controls, >= 0x80
    kBlank = 64,      // white space that text keeps as it is: space, tab, LF
};

constexpr auto kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    auto mark = [&](int lo, int hi, std::uint8_t f) {
        for (int c = lo; c <= hi; ++c) t[c] |= f;
    };
    auto each = [&](std::string_view s, std::uint8_t f) {
        for (char c : s) t[static_cast<u8>(c)] |= f;
    };
    each(" \t\r\n", kSpace);
    each(" \t\n", kBlank);
    mark('a', 'z', kNameStart | kName);
    mark('A', 'Z', kNameStart | kName);
    each("_", kNameStart | kName);
    each(":", kNameStart);  // counted apart: a name may hold one
    mark('0', '9', kName);
    each(".-", kName);
    constexpr std::uint8_t kStops = kTextStop | kAttrStop | kCDataStop;
    mark(0x00, 0x08, kStops);  // not Char; NUL is also the end sentinel
    mark(0x0B, 0x0C, kStops);
    mark(0x0E, 0x1F, kStops);
    mark(0x80, 0xFF, kStops);  // UTF-8 to check
    each("\r", kStops);
    each("<&]", kTextStop);
    each("<&'\"", kAttrStop);
    each("]", kCDataStop);
    return t;
}();

inline bool has(u8 c, std::uint8_t f) { return (kByteClass[c] & f) != 0; }

// ---------------------------------------------------------------------------
// Name characters of XML 1.0 (Appendix B), one bit per BMP code point.

struct Range {
    char16_t lo, hi;
};

constexpr Range kBaseChar[] = {
    {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x00FF},
    {0x0100, 0x0131}, {0x0134, 0x013E}, {0x0141, 0x0148}, {0x014A, 0x017E}, {0x0180, 0x01C3},
    {0x01CD, 0x01F0}, {0x01F4, 0x01F5}, {0x01FA, 0x0217}, {0x0250, 0x02A8}, {0x02BB, 0x02C1},
    {0x0386, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE},
    {0x03D0, 0x03D6}, {0x03DA, 0x03DA}, {0x03DC, 0x03DC}, {0x03DE, 0x03DE}, {0x03E0, 0x03E0},
    {0x03E2, 0x03F3}, {0x0401, 0x040C}, {0x040E, 0x044F}, {0x0451, 0x045C}, {0x045E, 0x0481},
    {0x0490, 0x04C4}, {0x04C7, 0x04C8}, {0x04CB, 0x04CC}, {0x04D0, 0x04EB}, {0x04EE, 0x04F5},
    {0x04F8, 0x04F9}, {0x0531, 0x0556}, {0x0559, 0x0559}, {0x0561, 0x0586}, {0x05D0, 0x05EA},
    {0x05F0, 0x05F2}, {0x0621, 0x063A}, {0x0641, 0x064A}, {0x0671, 0x06B7}, {0x06BA, 0x06BE},
    {0x06C0, 0x06CE}, {0x06D0, 0x06D3}, {0x06D5, 0x06D5}, {0x06E5, 0x06E6}, {0x0905, 0x0939},
    {0x093D, 0x093D}, {0x0958, 0x0961}, {0x0985, 0x098C}, {0x098F, 0x0990}, {0x0993, 0x09A8},
    {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9}, {0x09DC, 0x09DD}, {0x09DF, 0x09E1},
    {0x09F0, 0x09F1}, {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10}, {0x0A13, 0x0A28}, {0x0A2A, 0x0A30},
    {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39}, {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E},
    {0x0A72, 0x0A74}, {0x0A85, 0x0A8B}, {0x0A8D, 0x0A8D}, {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8},
    {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9}, {0x0ABD, 0x0ABD}, {0x0AE0, 0x0AE0},
    {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10}, {0x0B13, 0x0B28}, {0x0B2A, 0x0B30}, {0x0B32, 0x0B33},
    {0x0B36, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B61}, {0x0B85, 0x0B8A},
    {0x0B8E, 0x0B90}, {0x0B92, 0x0B95}, {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F},
    {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA}, {0x0BAE, 0x0BB5}, {0x0BB7, 0x0BB9}, {0x0C05, 0x0C0C},
    {0x0C0E, 0x0C10}, {0x0C12, 0x0C28}, {0x0C2A, 0x0C33}, {0x0C35, 0x0C39}, {0x0C60, 0x0C61},
    {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9},
    {0x0CDE, 0x0CDE}, {0x0CE0, 0x0CE1}, {0x0D05, 0x0D0C}, {0x0D0E, 0x0D10}, {0x0D12, 0x0D28},
    {0x0D2A, 0x0D39}, {0x0D60, 0x0D61}, {0x0E01, 0x0E2E}, {0x0E30, 0x0E30}, {0x0E32, 0x0E33},
    {0x0E40, 0x0E45}, {0x0E81, 0x0E82}, {0x0E84, 0x0E84}, {0x0E87, 0x0E88}, {0x0E8A, 0x0E8A},
    {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97}, {0x0E99, 0x0E9F}, {0x0EA1, 0x0EA3}, {0x0EA5, 0x0EA5},
    {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB}, {0x0EAD, 0x0EAE}, {0x0EB0, 0x0EB0}, {0x0EB2, 0x0EB3},
    {0x0EBD, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0F40, 0x0F47}, {0x0F49, 0x0F69}, {0x10A0, 0x10C5},
    {0x10D0, 0x10F6}, {0x1100, 0x1100}, {0x1102, 0x1103}, {0x1105, 0x1107}, {0x1109, 0x1109},
    {0x110B, 0x110C}, {0x110E, 0x1112}, {0x113C, 0x113C}, {0x113E, 0x113E}, {0x1140, 0x1140},
    {0x114C, 0x114C}, {0x114E, 0x114E}, {0x1150, 0x1150}, {0x1154, 0x1155}, {0x1159, 0x1159},
    {0x115F, 0x1161}, {0x1163, 0x1163}, {0x1165, 0x1165}, {0x1167, 0x1167}, {0x1169, 0x1169},
    {0x116D, 0x116E}, {0x1172, 0x1173}, {0x1175, 0x1175}, {0x119E, 0x119E}, {0x11A8, 0x11A8},
    {0x11AB, 0x11AB}, {0x11AE, 0x11AF}, {0x11B7, 0x11B8}, {0x11BA, 0x11BA}, {0x11BC, 0x11C2},
    {0x11EB, 0x11EB}, {0x11F0, 0x11F0}, {0x11F9, 0x11F9}, {0x1E00, 0x1E9B}, {0x1EA0, 0x1EF9},
    {0x1F00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2126, 0x2126},
    {0x212A, 0x212B}, {0x212E, 0x212E}, {0x2180, 0x2182}, {0x3041, 0x3094}, {0x30A1, 0x30FA},
    {0x3105, 0x312C}, {0xAC00, 0xD7A3},
};

constexpr Range kIdeographic[] = {{0x4E00, 0x9FA5}, {0x3007, 0x3007}, {0x3021, 0x3029}};

constexpr Range kCombiningChar[] = {
    {0x0300, 0x0345}, {0x0360, 0x0361}, {0x0483, 0x0486}, {0x0591, 0x05A1}, {0x05A3, 0x05B9},
    {0x05BB, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C4}, {0x064B, 0x0652},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DD, 0x06DF}, {0x06E0, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x0901, 0x0903}, {0x093C, 0x093C}, {0x093E, 0x094C}, {0x094D, 0x094D},
    {0x0951, 0x0954}, {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09BE},
    {0x09BF, 0x09BF}, {0x09C0, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CD}, {0x09D7, 0x09D7},
    {0x09E2, 0x09E3}, {0x0A02, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A3E}, {0x0A3F, 0x0A3F},
    {0x0A40, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71}, {0x0A81, 0x0A83},
    {0x0ABC, 0x0ABC}, {0x0ABE, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD}, {0x0B01, 0x0B03},
    {0x0B3C, 0x0B3C}, {0x0B3E, 0x0B43}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B56, 0x0B57},
    {0x0B82, 0x0B83}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCD}, {0x0BD7, 0x0BD7},
    {0x0C01, 0x0C03}, {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
    {0x0C82, 0x0C83}, {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6},
    {0x0D02, 0x0D03}, {0x0D3E, 0x0D43}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4D}, {0x0D57, 0x0D57},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9},
    {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F3E, 0x0F3E}, {0x0F3F, 0x0F3F}, {0x0F71, 0x0F84}, {0x0F86, 0x0F8B},
    {0x0F90, 0x0F95}, {0x0F97, 0x0F97}, {0x0F99, 0x0FAD}, {0x0FB1, 0x0FB7}, {0x0FB9, 0x0FB9},
    {0x20D0, 0x20DC}, {0x20E1, 0x20E1}, {0x302A, 0x302F}, {0x3099, 0x3099}, {0x309A, 0x309A},
};

constexpr Range kDigit[] = {
    {0x0030, 0x0039}, {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x0966, 0x096F}, {0x09E6, 0x09EF},
    {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE7, 0x0BEF}, {0x0C66, 0x0C6F},
    {0x0CE6, 0x0CEF}, {0x0D66, 0x0D6F}, {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9}, {0x0F20, 0x0F29},
};

constexpr Range kExtender[] = {
    {0x00B7, 0x00B7}, {0x02D0, 0x02D0}, {0x02D1, 0x02D1}, {0x0387, 0x0387},
    {0x0640, 0x0640}, {0x0E46, 0x0E46}, {0x0EC6, 0x0EC6}, {0x3005, 0x3005},
    {0x3031, 0x3035}, {0x309D, 0x309E}, {0x30FC, 0x30FE},
};

constexpr Range kNamePunct[] = {{'_', '_'}, {':', ':'}, {'.', '.'}, {'-', '-'}};

using CodePointSet = std::array<std::uint64_t, 0x10000 / 64>;

template <std::size_t... N>
constexpr CodePointSet makeSet(const Range (&... tables)[N]) {
    CodePointSet s{};
    auto add = [&](const auto& table) {
        for (const Range& r : table)
            for (std::uint32_t c = r.lo; c <= r.hi; ++c) s[c >> 6] |= std::uint64_t{1} << (c & 63);
    };
    (add(tables), ...);
    return s;
}

constexpr Range kStartPunct[] = {{'_', '_'}, {':', ':'}};
// Letter | '_' | ':'
constexpr CodePointSet kNameStartSet = makeSet(kBaseChar, kIdeographic, kStartPunct);
// Letter | Digit | '.' | '-' | '_' | ':' | CombiningChar | Extender
constexpr CodePointSet kNameSet =
    makeSet(kBaseChar, kIdeographic, kDigit, kCombiningChar, kExtender, kNamePunct);

inline bool inSet(const CodePointSet& s, std::uint32_t c) { return (s[c >> 6] >> (c & 63)) & 1; }

// ---------------------------------------------------------------------------
// UTF-8.

// Length of the well-formed sequence at p that XML's Char allows, 0 when the
// bytes there are not one, or -1 when the sequence runs past e (more bytes
// may complete it). p[0] >= 0x80.
inline int charLength(const u8* p, const u8* e) {
    const u8 c = p[0];
    int n;
    u8 lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        n = 2;
    } else if (c < 0xF0) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c < 0xF5) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    const std::ptrdiff_t avail = e - p;
    if (avail < 2) return -1;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i < n; ++i) {
        if (avail <= i) return -1;
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return n;
}

inline char* putUtf8(char* w, std::uint32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}

bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// ---------------------------------------------------------------------------
// Runs: text, attribute values and CDATA, rewritten in place.

enum class Scan : std::uint8_t { Done, More, Fault };

enum class RunKind : std::uint8_t { Text, Attr, CData };

template <RunKind K>
[[maybe_unused]] constexpr std::uint8_t kStopOf = K == RunKind::Text   ? kTextStop
                                                  : K == RunKind::Attr ? kAttrStop
                                                                       : kCDataStop;

// The first byte at or after q that a run of kind K must look at. Reads up
// to 15 bytes past it, so the buffer keeps that much slack after its end.
template <RunKind K>
inline const u8* skipPlain(const u8* q) {
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20);  // signed: also catches bytes >= 0x80
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i lf = _mm_set1_epi8('\n');
    for (;; q += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __m128i m = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                     _mm_cmplt_epi8(v, below));
        auto also = [&](char c) { m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c))); };
        if constexpr (K == RunKind::Text) {
            also('<');
            also('&');
            also(']');
        } else if constexpr (K == RunKind::Attr) {
            also('<');
            also('&');
            also('\'');
            also('"');
        } else {
            also(']');
        }
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
        if (bits != 0) return q + __builtin_ctz(bits);
    }
#else
    while (!has(*q, kStopOf<K>)) ++q;
    return q;
#endif
}

// Reads the reference at r ("&..."), writes its character at w and moves
// both past it. More when e cuts it short and more input may follow.
inline Scan reference(const u8*& r, const u8* e, char*& w, bool final) {
    const u8* p = r + 1;
    auto cut = [&] { return final ? Scan::Fault : Scan::More; };
    if (p == e) return cut();
    std::uint32_t c = 0;
    if (*p == '#') {
        ++p;
        if (p == e) return cut();
        bool hex = false;
        if (*p == 'x') {
            hex = true;
            ++p;
        }
        const u8* digits = p;
        for (;; ++p) {
            if (p == e) return cut();
            unsigned d;
            if (*p >= '0' && *p <= '9') {
                d = *p - '0';
            } else if (hex && (*p | 0x20) >= 'a' && (*p | 0x20) <= 'f') {
                d = (*p | 0x20) - 'a' + 10;
            } else {
                break;
            }
            c = c * (hex ? 16 : 10) + d;
            if (c > 0x10FFFF) return Scan::Fault;
        }
        if (p == digits || *p != ';') return Scan::Fault;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (!isXmlChar(c)) return Scan::Fault;
    } else {
        // The five predefined entities; the longest name has four letters.
        const u8* semi = p;
        while (semi != e && *semi != ';' && semi - p < 4) ++semi;
        if (semi == e) return cut();
        const std::string_view name(reinterpret_cast<const char*>(p), semi - p);
        if (*semi != ';') return Scan::Fault;
        if (name == "lt") {
            c = '<';
        } else if (name == "gt") {
            c = '>';
        } else if (name == "amp") {
            c = '&';
        } else if (name == "apos") {
            c = '\'';
        } else if (name == "quot") {
            c = '"';
        } else {
            return Scan::Fault;
        }
        p = semi;
    }
    r = p + 1;
    w = putUtf8(w, c);
    return Scan::Done;
}

// Decodes the run from r up to e into w (w <= r): references replaced (not in
// CDATA), line ends normalised, every character checked against Char.
// Stops at e, or for text at '<' (r is left there). For text, `final` says the
// input ends at e; other runs are always whole. On More, r is left at the
// first byte that needs what follows e. *e must be a stop byte of K.
template <RunKind K>
Scan decodeRun(const u8*& rp, const u8* e, char*& wp, bool final) {
    const u8* r = rp;
    char* w = wp;
    Scan result;
    for (;;) {
        const u8* q = skipPlain<K>(r);
        if (reinterpret_cast<const u8*>(w) == r) {
            w += q - r;
            r = q;
        } else if (q - r < 32) {  // short spans between references: no call
            while (r != q) *w++ = static_cast<char>(*r++);
        } else {
            std::memmove(w, r, q - r);
            w += q - r;
            r = q;
        }
        if (r == e) {
            result = (K == RunKind::Text && !final) ? Scan::More : Scan::Done;
            break;
        }
        const u8 c = *r;
        if (c == '<') {
            result = K == RunKind::Text ? Scan::Done : Scan::Fault;
            break;
        }
        if (c == '&') {
            result = reference(r, e, w, final || K != RunKind::Text);
            if (result != Scan::Done) break;
            continue;
        }
        if (c == '\r') {
            if (r + 1 == e && K == RunKind::Text && !final) {
                result = Scan::More;
                break;
            }
            *w++ = '\n';
            r += (r + 1 != e && r[1] == '\n') ? 2 : 1;
            continue;
        }
        if (c == ']') {  // text or CDATA
            if constexpr (K == RunKind::Text) {
                if (e - r < 3 && !final) {
                    result = Scan::More;
                    break;
                }
                if (e - r >= 3 && r[1] == ']' && r[2] == '>') {
                    result = Scan::Fault;
                    break;
                }
            }
            *w++ = ']';
            ++r;
            continue;
        }
        if (c == '\'' || c == '"') {  // attribute values: the other quote
            *w++ = static_cast<char>(c);
            ++r;
            continue;
        }
        if (c >= 0x80) {
            int n;
            do {
                n = charLength(r, e);
                if (n <= 0) break;
                if (reinterpret_cast<const u8*>(w) != r) {
                    for (int i = 0; i < n; ++i) w[i] = static_cast<char>(r[i]);
                }
                w += n;
                r += n;
            } while (*r >= 0x80);
            if (n > 0) continue;
            result = (n < 0 && K == RunKind::Text && !final) ? Scan::More : Scan::Fault;
            break;
        }
        result = Scan::Fault;  // a control character, or NUL before the end
        break;
    }
    rp = r;
    wp = w;
    return result;
}

// ---------------------------------------------------------------------------
// Names.

struct Name {
    const char* begin;
    const char* end;
    int colons;
    const char* colon;  // the last colon, if any

    // The local part when there is at most one colon: a colon first or last
    // belongs to the local name.
    std::string_view local() const {
        if (colons == 0 || colon == begin || colon + 1 == end)
            return {begin, std::size_t(end - begin)};
        return {colon + 1, std::size_t(end - colon - 1)};
    }
};

// Reads the name at p. Returns Done with n.end at the first byte that is no
// name character (n.end == p when p starts no name), More when the name may
// go on past e, Fault when it is longer than `maxBytes`.
Scan readName(const u8* p, const u8* e, bool final, std::size_t maxBytes, Name& n) {
    const u8* const start = p;
    bool first = true;
    n.colons = 0;
    n.colon = nullptr;
    for (;;) {
        if (!first) {
            while (has(*p, kName)) ++p;
        } else if (has(*p, kNameStart)) {
            if (*p == ':') {
                ++n.colons;
                n.colon = reinterpret_cast<const char*>(p);
            }
            ++p;
            first = false;
            continue;
        }
        const u8 c = *p;
        if (c == ':' && !first) {
            ++n.colons;
            n.colon = reinterpret_cast<const char*>(p);
            ++p;
            continue;
        }
        // Bound what a name that goes on and on makes us hold.
        const bool tooLong = static_cast<std::size_t>(p - start) > maxBytes;
        if (c < 0x80) {
            if (p == e && !final) return tooLong ? Scan::Fault : Scan::More;
            break;
        }
        // Only 2- and 3-byte sequences can be name characters: none lies
        // above U+FFFF.
        const int len = charLength(p, e);
        if (len < 0) {
            if (!final) return tooLong ? Scan::Fault : Scan::More;
            break;
        }
        if (len != 2 && len != 3) break;
        const std::uint32_t cp = len == 2
                                     ? ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu)
                                     : ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if (!inSet(first ? kNameStartSet : kNameSet, cp)) break;
        p += len;
        first = false;
    }
    if (static_cast<std::size_t>(p - start) > maxBytes) return Scan::Fault;
    n.begin = reinterpret_cast<const char*>(start);
    n.end = reinterpret_cast<const char*>(p);
    return Scan::Done;
}

// Whether p starts with the bytes of s. Names are short: two overlapping
// word loads from each end cover 4 to 16 bytes without a call.
inline bool sameBytes(const u8* p, std::string_view s) {
    const std::size_t n = s.size();
    auto word = [](const void* at, auto w) {
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    if (n >= 8) {
        if (n > 16) return std::memcmp(p, s.data(), n) == 0;
        const std::uint64_t w = 0;
        return word(p, w) == word(s.data(), w) && word(p + n - 8, w) == word(s.data() + n - 8, w);
    }
    if (n >= 4) {
        const std::uint32_t w = 0;
        return word(p, w) == word(s.data(), w) && word(p + n - 4, w) == word(s.data() + n - 4, w);
    }
    for (const char c : s)
        if (*p++ != static_cast<u8>(c)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The input stream, cut off after Limits::maxInputBytes.

class CappedStream final : public InputStream {
public:
    CappedStream(InputStream& in, std::size_t cap) : in_(in), left_(cap) {}

    ReadResult Read(char* buf, std::size_t n) override {
        if (done_) return {ReadResult::End, 0};
        // One byte past the cap tells a document of exactly the cap from a
        // longer one.
        const std::size_t ask = left_ < n ? left_ + 1 : n;
        const ReadResult r = in_.Read(buf, ask);
        if (r.status != ReadResult::Data || r.count == 0 || r.count > ask) {
            done_ = true;
            return {ReadResult::End, 0};
        }
        if (r.count > left_) {
            // Over the cap: the document ends here, as at a failed read.
            done_ = true;
            const std::size_t keep = left_;
            left_ = 0;
            return keep > 0 ? ReadResult{ReadResult::Data, keep} : ReadResult{ReadResult::End, 0};
        }
        left_ -= r.count;
        return r;
    }

private:
    InputStream& in_;
    std::size_t left_;
    bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Tokenizer::Impl {
    Impl(InputStream& input, const Limits& lim, Account* acct)
        : limits(lim),
          own(acct ? nullptr : std::make_unique<Account>(lim.maxInFlightBytes)),
          account(acct ? *acct : *own),
          base(input, lim.maxInputBytes),
          src(&base),
          names(ChargedAllocator<char>(account)),
          opens(ChargedAllocator<Open>(account)),
          rawAttrs(ChargedAllocator<RawAttr>(account)),
          attrs(ChargedAllocator<Attribute>(account)) {
        if (!grow(kFirstChunk)) done = true;  // refused before the first read
    }
    ~Impl() {
        FreeBig(buf, cap + kSlack);
        account.Release(charged);
    }

    const Token& next();

    // What the tokenizer is in the middle of between fills.
    enum class State : std::uint8_t { Idle, Text, CData, Comment, Directive, PI };

    Scan step();
    Scan markup();
    Scan startTag();
    Scan endTag();
    Scan bang();
    Scan piStart();
    Scan text();
    Scan cdata();
    Scan comment();
    Scan directive();
    Scan pi();
    Scan declaration(std::string_view content);

    void fill();
    bool grow(std::size_t capacity);
    void rebaseTag(std::ptrdiff_t by);
    u8* at(std::size_t off) { return reinterpret_cast<u8*>(buf) + off; }
    Scan cut() const { return eof ? Scan::Fault : Scan::More; }

    Limits limits;
    std::unique_ptr<Account> own;  // before all that charges it
    Account& account;
    CappedStream base;
    std::vector<std::unique_ptr<CharsetStream>> charsets;  // each reads the one before
    InputStream* src;

    // buf[tok, end) is held; buf[end] is always NUL.
    char* buf = nullptr;
    std::size_t cap = 0;
    std::size_t charged = 0;  // to the account, for buf
    std::size_t end = 0;
    std::size_t pos = 0;   // next byte to read at a token boundary
    std::size_t tok = 0;   // first byte to keep across a fill
    std::size_t w = 0;     // text and CDATA: end of the output so far
    std::size_t scan = 0;  // where a resumable scan goes on
    std::size_t piContent = 0;
    bool eof = false;   // the source has nothing more
    bool done = false;  // None from now on

    State state = State::Idle;
    // Directive scanning.
    int depth = 0;
    u8 quote = 0;
    bool inComment = false;
    bool piIsXml = false;

    // Open elements: their qualified names end to end. Deep documents make
    // these long, so they are kept small and on big-buffer storage.
    ChargedVector<char> names;
    struct Open {
        std::uint32_t begin;  // of the qualified name in `names`
        std::uint32_t local;  // where its local part starts, from begin
    };
    ChargedVector<Open> opens;
    std::string_view namesFrom(std::size_t begin) const { return {names.data() + begin, names.size() - begin}; }
    bool pendingEnd = false;  // an empty-element tag still owes its end element
    bool popPending = false;  // the top name is still viewed by the last token

    struct RawAttr {
        Name name;
        u8* value;
        u8* valueEnd;
        bool plain;  // nothing to rewrite or check
    };
    ChargedVector<RawAttr> rawAttrs;
    ChargedVector<Attribute> attrs;
    // Before a charged vector grows: whether the account lets this
    // conversion grow at all (its allocator then charges what it takes).
    bool mayGrow() { return account.MayGrow(); }
    template <class V>
    bool roomFor(const V& v) {
        return v.size() < v.capacity() || mayGrow();
    }
    // A start tag cut short by the end of the buffer: its name and the
    // attributes read stay in rawAttrs; reading goes on at tagNext.
    bool tagResume = false;
    std::size_t tagAt = 0;
    std::size_t tagNext = 0;
    Name tagName{};
    Token token;
};

// The held bytes moved by `by`: so do the views of a start tag cut short.
void Tokenizer::Impl::rebaseTag(std::ptrdiff_t by) {
    auto move = [by](auto*& p) {
        if (p != nullptr) p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(reinterpret_cast<std::uintptr_t>(p) + by);
    };
    auto moveName = [&](Name& n) {
        move(n.begin);
        move(n.end);
        move(n.colon);
    };
    moveName(tagName);
    for (RawAttr& a : rawAttrs) {
        moveName(a.name);
        move(a.value);
        move(a.valueEnd);
    }
}

bool Tokenizer::Impl::grow(std::size_t capacity) {
    // What the mapping really takes, huge-page rounding included.
    const std::size_t takes = BigSize(capacity + kSlack);
    if (takes > charged) {
        if (!account.TryCharge(takes - charged)) return false;
        charged = takes;
    }
    // One byte for the sentinel, and slack for the 16-byte loads of skipPlain.
    char* bigger = static_cast<char*>(AllocateBig(capacity + kSlack));
    if (end > 0) std::memcpy(bigger, buf, end);
    std::memset(bigger + end, 0, kSlack);
    FreeBig(buf, cap + kSlack);
    buf = bigger;
    cap = capacity;
    return true;
}

void Tokenizer::Impl::fill() {
    const char* const heldWas = buf + tok;
    const bool outgrown = end == cap;  // the last fill filled the buffer: more is coming
    if (tok > 0) {
        tagAt -= std::min(tagAt, tok);
        tagNext -= std::min(tagNext, tok);
        std::memmove(buf, buf + tok, end - tok);
        end -= tok;
        pos -= tok;
        w -= tok;
        scan -= tok;
        piContent -= tok;
        tok = 0;
    }
    // Room for at least as much again as is held, so that a token read
    // again from its start costs no more than the bytes that led to it.
    const std::size_t chunk = cap < kChunk && !outgrown ? cap : kChunk;
    // Refused, or told to stop: the input ends here, as at a failed read.
    if (account.Stopped() ||
        (cap - end < std::max(chunk / 2, end) && !grow(std::max(2 * cap, 2 * end + chunk)))) {
        eof = true;
    }
    // A token read again from its start waits for a full buffer; a scan that
    // resumes where it stopped goes on after each chunk, so a run cut by a cap
    // is not read much past it.
    if (tagResume && buf != heldWas) rebaseTag(buf - heldWas);
    const std::size_t target = state == State::Idle ? cap : std::min(cap, end + kChunk);
    while (end < target && !eof) {
        const ReadResult r = src->Read(buf + end, cap - end);
        if (r.status != ReadResult::Data || r.count == 0) {
            eof = true;
        } else {
            end += std::min(r.count, cap - end);
        }
    }
    std::memset(buf + end, 0, kSlack);  // the sentinel, and no unset bytes in the slack
}

const Token& Tokenizer::Impl::next() {
    token = Token{};
    if (popPending) {
        popPending = false;
        names.erase(names.begin() + opens.back().begin, names.end());
        opens.pop_back();
    }
    if (done) return token;
    if (pendingEnd) {
        pendingEnd = false;
        token.kind = TokenKind::EndElement;
        token.local = namesFrom(opens.back().begin + opens.back().local);
        popPending = true;
        return token;
    }
    for (;;) {
        const Scan s = step();
        if (s == Scan::Done) return token;
        if (s == Scan::More && !eof) {
            fill();
            continue;
        }
        done = true;
        token = Token{};
        return token;
    }
}

Scan Tokenizer::Impl::step() {
    switch (state) {
        case State::Idle:
            break;
        case State::Text:
            return text();
        case State::CData:
            return cdata();
        case State::Comment:
            return comment();
        case State::Directive:
            return directive();
        case State::PI:
            return pi();
    }
    tok = pos;
    if (pos == end) return eof ? Scan::Fault : Scan::More;  // Fault here: a clean end
    if (*at(pos) == '<') return markup();
    // Indentation between tags is most of the text in many documents: it
    // needs neither rewriting nor checking.
    const u8* q = at(pos);
    while (has(*q, kBlank)) ++q;
    if (*q == '<') {
        token.kind = TokenKind::CharData;
        token.text = std::string_view(buf + pos, q - at(pos));
        token.blank = true;
        pos = q - at(0);
        return Scan::Done;
    }
    state = State::Text;
    w = scan = pos;
    return text();
}

Scan Tokenizer::Impl::markup() {
    const u8 c = *at(pos + 1);
    if (c == '/') return endTag();
    if (c == '?') return piStart();
    if (c == '!') return bang();
    if (c == 0 && pos + 1 == end) return cut();
    return startTag();
}

Scan Tokenizer::Impl::text() {
    const u8* r = at(scan);
    char* out = buf + w;
    const Scan s = decodeRun<RunKind::Text>(r, at(end), out, eof);
    const std::size_t len = out - (buf + tok);
    if (s == Scan::Fault || len > limits.maxTextBytes) return Scan::Fault;
    const std::size_t rOff = r - at(0);
    w = out - buf;
    if (s == Scan::More) {
        // Close the gap between output and unread input before the fill.
        std::memmove(buf + w, buf + rOff, end - rOff);
        end -= rOff - w;
        buf[end] = 0;
        scan = w;
        return Scan::More;
    }
    state = State::Idle;
    pos = rOff;
    token.kind = TokenKind::CharData;
    token.text = std::string_view(buf + tok, len);
    return Scan::Done;
}

Scan Tokenizer::Impl::bang() {
    const u8* p = at(pos + 2);
    if (*p == '-') {
        if (p[1] != '-') return (p[1] == 0 && p + 1 == at(end)) ? cut() : Scan::Fault;
        state = State::Comment;
        scan = pos + 4;
        return comment();
    }
    if (*p == '[') {
        static constexpr std::string_view kCData = "CDATA[";
        for (std::size_t i = 0; i < kCData.size(); ++i) {
            if (p[1 + i] != static_cast<u8>(kCData[i]))
                return (p + 1 + i == at(end)) ? cut() : Scan::Fault;
        }
        state = State::CData;
        tok = w = scan = pos + 9;
        return cdata();
    }
    if (*p == 0 && p == at(end)) return cut();
    state = State::Directive;
    depth = 1;
    quote = 0;
    inComment = false;
    scan = pos + 2;
    return directive();
}

Scan Tokenizer::Impl::comment() {
    // Comments are not kept: only the bytes that may begin "--" stay held.
    for (;;) {
        const u8* p = at(scan);
        const u8* e = at(end);
        const u8* dash = static_cast<const u8*>(std::memchr(p, '-', e - p));
        if (!dash) {
            scan = tok = end;
            return cut();
        }
        if (e - dash < 3) {
            scan = tok = dash - at(0);
            // "-" or "--" at the very end: input ending inside the comment.
            return cut();
        }
        if (dash[1] != '-') {
            scan = dash + 1 - at(0);
            continue;
        }
        if (dash[2] != '>') return Scan::Fault;  // "--" inside a comment
        state = State::Idle;
        pos = dash + 3 - at(0);
        token.kind = TokenKind::Comment;
        return Scan::Done;
    }
}

Scan Tokenizer::Impl::cdata() {
    for (;;) {
        const u8* p = at(scan);
        const u8* e = at(end);
        const u8* br = static_cast<const u8*>(std::memchr(p, ']', e - p));
        if (!br || e - br < 3) {
            if (!br) br = e;
            scan = br - at(0);
            // CR LF pairs make the raw section at most twice its text.
            if ((scan - tok) / 2 > limits.maxTextBytes) return Scan::Fault;
            return cut();
        }
        if (br[1] != ']' || br[2] != '>') {
            scan = br + 1 - at(0);
            continue;
        }
        const u8* r = at(tok);
        char* out = buf + tok;
        if (decodeRun<RunKind::CData>(r, br, out, true) != Scan::Done) return Scan::Fault;
        const std::size_t len = out - (buf + tok);
        if (len > limits.maxTextBytes) return Scan::Fault;
        state = State::Idle;
        pos = br + 3 - at(0);
        token.kind = TokenKind::CharData;
        token.text = std::string_view(buf + tok, len);
        return Scan::Done;
    }
}

Scan Tokenizer::Impl::directive() {
    // A document type declaration with its internal subset: nested markup,
    // quoted literals and comments, up to the '>' that matches "<!".
    const u8* p = at(scan);
    const u8* const e = at(end);
    while (p != e) {
        const u8 c = *p;
        if (inComment) {
            if (c == '-') {
                if (e - p < 3 && !eof) break;  // the sentinel ends the test at the end
                if (p[1] == '-' && p[2] == '>') {
                    inComment = false;
                    p += 3;
                    continue;
                }
            }
            ++p;
            continue;
        }
        if (quote != 0) {
            if (c == quote) quote = 0;
            ++p;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '<') {
            if (e - p < 4 && !eof) break;
            if (p[1] == '!' && p[2] == '-' && p[3] == '-') {
                inComment = true;
                p += 4;
                continue;
            }
            ++depth;
        } else if (c == '>') {
            if (--depth == 0) {
                state = State::Idle;
                pos = p + 1 - at(0);
                token.kind = TokenKind::Directive;
                return Scan::Done;
            }
        }
        ++p;
    }
    scan = tok = p - at(0);
    return cut();
}

Scan Tokenizer::Impl::piStart() {
    Name target;
    const Scan s = readName(at(pos + 2), at(end), eof, limits.maxNameBytes, target);
    if (s != Scan::Done) return s;
    if (target.begin == target.end) return Scan::Fault;  // no target
    const u8* p = reinterpret_cast<const u8*>(target.end);
    // The target ends at white space or at "?>".
    if (*p == 0 && p == at(end)) return cut();
    if (!has(*p, kSpace)) {
        if (*p != '?') return Scan::Fault;
        if (p[1] == 0 && p + 1 == at(end)) return cut();
        if (p[1] != '>') return Scan::Fault;
    }
    piIsXml = std::string_view(target.begin, target.end - target.begin) == "xml";
    state = State::PI;
    piContent = scan = p - at(0);
    return pi();
}

Scan Tokenizer::Impl::pi() {
    for (;;) {
        const u8* p = at(scan);
        const u8* e = at(end);
        const u8* q = static_cast<const u8*>(std::memchr(p, '?', e - p));
        if (!q || e - q < 2) {
            scan = (q ? q : e) - at(0);
            // An XML declaration is kept whole; other instructions are not.
            if (!piIsXml) {
                tok = scan;
            } else if (scan - piContent > limits.maxTextBytes) {
                return Scan::Fault;
            }
            return cut();
        }
        if (q[1] != '>') {
            scan = q + 1 - at(0);
            continue;
        }
        pos = q + 2 - at(0);
        state = State::Idle;
        if (piIsXml) {
            const Scan s =
                declaration(std::string_view(buf + piContent, (q - at(0)) - piContent));
            if (s != Scan::Done) return s;
        }
        token.kind = TokenKind::ProcInst;
        return Scan::Done;
    }
}

namespace {

// The value of the first "name=" in the declaration's contents when a quote
// follows the "=" and comes again; absent otherwise.
bool pseudoAttribute(std::string_view content, std::string_view name, std::string_view& value) {
    const std::size_t at = content.find(name);
    if (at == std::string_view::npos) return false;
    std::size_t p = at + name.size();
    if (p >= content.size()) return false;
    const char q = content[p];
    if (q != '"' && q != '\'') return false;
    const std::size_t close = content.find(q, p + 1);
    if (close == std::string_view::npos) return false;
    value = content.substr(p + 1, close - p - 1);
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

Scan Tokenizer::Impl::declaration(std::string_view content) {
    std::string_view version, encoding;
    if (pseudoAttribute(content, "version=", version) && version != "1.0") return Scan::Fault;
    if (!pseudoAttribute(content, "encoding=", encoding) || equalsIgnoringCase(encoding, "utf-8"))
        return Scan::Done;
    if (charsets.size() >= kMaxCharsetSwitches) return Scan::Fault;
    CharsetDecoder decoder = CharsetDecoder::ForLabel(encoding);
    if (!decoder) return Scan::Fault;
    // Whatever was read past "?>" is still in the old encoding: it goes
    // through the new decoder first.
    const std::string_view ahead(buf + pos, end - pos);
    charsets.push_back(std::make_unique<CharsetStream>(std::move(decoder), *src, ahead, eof));
    src = charsets.back().get();
    end = pos;
    buf[end] = 0;
    eof = false;
    return Scan::Done;
}

Scan Tokenizer::Impl::startTag() {
    const u8* const e = at(end);
    Name qn;
    const u8* p;
    if (tagResume && tagAt == pos) {
        // The attributes read before the last fill stand: go on after them.
        qn = tagName;
        p = at(tagNext);
    } else {
        const Scan s = readName(at(pos + 1), e, eof, limits.maxNameBytes, qn);
        if (s != Scan::Done) return s;
        if (qn.begin == qn.end || qn.colons > 1) return Scan::Fault;
        p = reinterpret_cast<const u8*>(qn.end);
        rawAttrs.clear();
    }
    tagResume = false;
    bool empty = false;
    for (;;) {
        const u8* const from = p;
        // Cut short: what is read so far is kept for after the fill.
        auto more = [&] {
            if (eof) return Scan::Fault;
            tagResume = true;
            tagAt = pos;
            tagName = qn;
            tagNext = from - at(0);
            return Scan::More;
        };
        while (has(*p, kSpace)) ++p;
        if (*p == '>') {
            ++p;
            break;
        }
        if (*p == '/') {
            if (p[1] != '>') return (p[1] == 0 && p + 1 == e) ? more() : Scan::Fault;
            p += 2;
            empty = true;
            break;
        }
        if (*p == 0 && p == e) return more();
        RawAttr a;
        const Scan s = readName(p, e, eof, limits.maxNameBytes, a.name);
        if (s == Scan::More) return more();
        if (s != Scan::Done) return s;
        if (a.name.begin == a.name.end || a.name.colons > 1) return Scan::Fault;
        p = reinterpret_cast<const u8*>(a.name.end);
        while (has(*p, kSpace)) ++p;
        if (*p != '=') return (*p == 0 && p == e) ? more() : Scan::Fault;
        ++p;
        while (has(*p, kSpace)) ++p;
        const u8 q = *p;
        if (q != '"' && q != '\'') return (q == 0 && p == e) ? more() : Scan::Fault;
        a.value = const_cast<u8*>(++p);
        a.plain = true;
        for (;;) {
            p = skipPlain<RunKind::Attr>(p);
            const u8 c = *p;
            if (c == q) break;
            if (c == '<') return Scan::Fault;
            if (c == 0 && p == e) {
                // A plain value is delivered as it stands: no need to hold
                // more of it than the cap.
                const bool over = a.plain && std::size_t(p - a.value) > limits.maxTextBytes;
                return over ? Scan::Fault : more();
            }
            // The other quote stays as it is; anything else is rewritten or
            // checked once the whole tag is in.
            if (c != '"' && c != '\'') a.plain = false;
            ++p;
        }
        a.valueEnd = const_cast<u8*>(p);
        ++p;
        if (!roomFor(rawAttrs)) return Scan::Fault;
        rawAttrs.push_back(a);
    }
    // The whole tag is in: now rewrite the values in place.
    if (attrs.capacity() < rawAttrs.size() && !mayGrow()) return Scan::Fault;
    attrs.clear();
    for (RawAttr& a : rawAttrs) {
        const u8* r = a.valueEnd;
        char* out = reinterpret_cast<char*>(a.valueEnd);
        if (!a.plain) {
            r = a.value;
            out = reinterpret_cast<char*>(a.value);
            if (decodeRun<RunKind::Attr>(r, a.valueEnd, out, true) != Scan::Done)
                return Scan::Fault;
        }
        const std::size_t len = out - reinterpret_cast<char*>(a.value);
        if (len > limits.maxTextBytes) return Scan::Fault;
        attrs.push_back({a.name.local(), std::string_view(reinterpret_cast<char*>(a.value), len)});
    }
    const std::string_view qname(qn.begin, qn.end - qn.begin);
    if (names.size() + qname.size() > UINT32_MAX) return Scan::Fault;
    const bool namesGrow = names.size() + qname.size() > names.capacity();
    if (!roomFor(opens) || (namesGrow && !mayGrow())) return Scan::Fault;
    opens.push_back({static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(qn.local().data() - qn.begin)});
    names.insert(names.end(), qname.begin(), qname.end());
    pendingEnd = empty;
    pos = p - at(0);
    token.kind = TokenKind::StartElement;
    token.local = qn.local();
    token.attributes = attrs;
    return Scan::Done;
}

Scan Tokenizer::Impl::endTag() {
    if (opens.empty()) return Scan::Fault;
    const Open top = opens.back();
    const std::string_view open = namesFrom(top.begin);
    const u8* const e = at(end);
    const u8* const name = at(pos + 2);
    const u8* p = name + open.size();
    // Mostly the tag repeats the open name and '>' or white space ends it.
    const bool same = static_cast<std::size_t>(e - name) > open.size() && sameBytes(name, open) &&
                      (*p == '>' || has(*p, kSpace));
    if (!same) {
        Name n;
        const Scan s = readName(name, e, eof, limits.maxNameBytes, n);
        if (s != Scan::Done) return s;
        if (std::string_view(n.begin, n.end - n.begin) != open) return Scan::Fault;
        p = reinterpret_cast<const u8*>(n.end);
    }
    while (has(*p, kSpace)) ++p;
    if (*p != '>') return (*p == 0 && p == e) ? cut() : Scan::Fault;
    pos = p + 1 - at(0);
    // A view of the tag itself, so that the open name can go now.
    token.kind = TokenKind::EndElement;
    token.local =
        std::string_view(reinterpret_cast<const char*>(name) + top.local, open.size() - top.local);
    names.erase(names.begin() + top.begin, names.end());
    opens.pop_back();
    return Scan::Done;
}

// ---------------------------------------------------------------------------

Tokenizer::Tokenizer(InputStream& input, const Limits& limits, Account* account)
    : impl_(std::make_unique<Impl>(input, limits, account)) {}

Tokenizer::~Tokenizer() = default;

const Token& Tokenizer::Next() { return impl_->next(); }

}  // namespace converter
