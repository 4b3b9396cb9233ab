#include "converter/encoder.h"

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <vector>

#include "converter/unicode.h"

namespace converter {

namespace {

constexpr std::string_view hex = "0123456789abcdef";

// What a byte below 0x80 becomes: 0 itself, 'u' the six-byte \u00XX form,
// any other value the letter of a two-byte escape.
constexpr auto kEscape = [] {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    t['<'] = t['>'] = t['&'] = 'u';
    return t;
}();

// Index of the first byte in [p, end) that is not copied as it stands
// (below 0x20, '"', '\\', '<', '>', '&', or 0x80 and up), or end - p.
inline std::size_t cleanRun(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - q >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Signed compare: bytes from 0x80 are negative, so they count as below 0x20.
        __m128i hit = _mm_cmplt_epi8(v, space);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(mask));
        q += 16;
    }
    while (q != end && *q < 0x80 && kEscape[*q] == 0) ++q;
    return static_cast<std::size_t>(q - p);
}

}  // namespace

void sanitiseString(std::string_view text, std::string& out) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = begin + text.size();
    const unsigned char* run = begin;  // start of the bytes copied unchanged
    const unsigned char* p = begin;
    out += '"';
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
    while (p != end) {
        p += cleanRun(p, end);
        if (p == end) break;
        const unsigned char b = *p;
        if (b < 0x80) {
            flush();
            const char e = kEscape[b];
            if (e == 'u') {
                const char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
                out.append(u, 6);
            } else {
                const char two[2] = {'\\', e};
                out.append(two, 2);
            }
            run = ++p;
            continue;
        }
        const Utf8Step s = decodeUtf8(p, end);
        if (s.len == 1) {
            flush();
            out.append("\\ufffd", 6);
            run = ++p;
        } else if (s.cp == 0x2028 || s.cp == 0x2029) {
            flush();
            const char u[6] = {'\\', 'u', '2', '0', '2', hex[s.cp & 0xF]};
            out.append(u, 6);
            p += s.len;
            run = p;
        } else {
            p += s.len;
        }
    }
    flush();
    out += '"';
}

std::string sanitiseString(std::string_view text) {
    std::string out;
    sanitiseString(text, out);
    return out;
}

void Encoder::Encode(const Node* root) {
    if (root == nullptr) return;
    if (contentKeyPrefix.empty()) contentKeyPrefix.push_back('#');
    format(*root);
    write("\n");
}

void Encoder::format(const Node& root) {
    // One entry per open object: where its grouped children sit in grouper_,
    // which key's list is being written and the place within it.
    struct Open {
        Grouper::Mark mark;
        std::size_t entry;
        std::uint32_t i;
    };
    std::vector<Open> open;
    const Node* n = &root;
    for (;;) {
        if (!n->IsComplex()) {
            sanitiseString(n->Data, out_);
        } else {
            write("{");
            if (!n->Data.empty()) {
                write("\"");
                write(contentKeyPrefix);
                write("content\": ");
                sanitiseString(n->Data, out_);
                write(", ");
            }
            const Grouper::Mark mark = grouper_.Group(*n);
            const Grouper::Entry& e = grouper_.entries()[mark.entries];
            write("\"");
            write(e.key->text);
            write(e.count > 1 ? "\": [" : "\": ");
            open.push_back({mark, mark.entries, 0});
            n = grouper_.nodes()[e.begin];
            continue;
        }
        // n's value is complete: move to the next value, closing what ends here.
        for (;;) {
            if (open.empty()) return;
            Open& o = open.back();
            const Grouper::Entry& e = grouper_.entries()[o.entry];
            if (++o.i < e.count) {
                write(", ");
                n = grouper_.nodes()[e.begin + o.i];
                break;
            }
            if (e.count > 1) write("]");
            if (++o.entry < grouper_.entries().size()) {
                const Grouper::Entry& next = grouper_.entries()[o.entry];
                write(", \"");
                write(next.key->text);
                write(next.count > 1 ? "\": [" : "\": ");
                o.i = 0;
                n = grouper_.nodes()[next.begin];
                break;
            }
            write("}");
            grouper_.Release(o.mark);
            open.pop_back();
        }
    }
}

}  // namespace converter
