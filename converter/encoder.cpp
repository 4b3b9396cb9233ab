#include "converter/encoder.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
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

// Bytes of v that are not copied as they stand: below 0x20, '"', '\\', '<',
// '>', '&', or 0x80 and up; one bit each.
inline unsigned stopBits(__m128i v) {
    // Signed compare: bytes from 0x80 are negative, so they count as below 0x20.
    __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

constexpr std::uintptr_t kPageBytes = 4096;

// Index of the first byte in [p, end) that is not copied as it stands, or
// end - p. With PageRead, a tail shorter than 16 bytes is read as one
// 16-byte load when that load stays within the page it starts in: reading
// memory that is not the text's cannot fault then, and only the text's bits
// are looked at. Only for texts in a tree's arena, which is not heap memory
// a checker watches.
template <bool PageRead>
inline std::size_t cleanRun(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    while (end - q >= 16) {
        if (const unsigned mask = stopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))); mask != 0)
            return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(mask));
        q += 16;
    }
    if constexpr (PageRead) {
        if (q != end && (reinterpret_cast<std::uintptr_t>(q) & (kPageBytes - 1)) <= kPageBytes - 16) {
            const auto left = static_cast<unsigned>(end - q);
            const unsigned mask = stopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))) & ((1u << left) - 1);
            return static_cast<std::size_t>(q - p) + (mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : left);
        }
    }
    while (q != end && *q < 0x80 && kEscape[*q] == 0) ++q;
    return static_cast<std::size_t>(q - p);
}

// Writes the escaped form of [p, end) at out, which has room for six bytes
// per input byte; a sequence that starts before stop may run past it, up to
// end. Returns the new cursor; *next is where the input was left.
template <bool PageRead>
char* sanitiseInto(const unsigned char* p, const unsigned char* stop, const unsigned char* end, char* out,
                   const unsigned char** next) {
    while (p < stop) {
        const std::size_t clean = cleanRun<PageRead>(p, stop);
        copyBytes(out, reinterpret_cast<const char*>(p), clean);
        out += clean;
        p += clean;
        if (p == stop) break;
        const unsigned char b = *p;
        if (b < 0x80) {
            const char e = kEscape[b];
            if (e == 'u') {
                const char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
                std::memcpy(out, u, 6);
                out += 6;
            } else {
                out[0] = '\\';
                out[1] = e;
                out += 2;
            }
            ++p;
            continue;
        }
        const Utf8Step s = decodeUtf8(p, end);
        if (s.len == 1) {
            std::memcpy(out, "\\ufffd", 6);
            out += 6;
        } else if (s.cp == 0x2028 || s.cp == 0x2029) {
            const char u[6] = {'\\', 'u', '2', '0', '2', hex[s.cp & 0xF]};
            std::memcpy(out, u, 6);
            out += 6;
        } else {
            copyBytes(out, reinterpret_cast<const char*>(p), s.len);
            out += s.len;
        }
        p += s.len;
    }
    *next = p;
    return out;
}

constexpr std::size_t kEscapeBlock = std::size_t{64} << 10;  // input bytes escaped per room check
constexpr std::size_t kMaxEscape = 6;                       // output bytes per input byte, at most

}  // namespace

void sanitiseString(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    const std::size_t at = out.size();
    out.resize(at + text.size() * kMaxEscape + 2);
    char* w = out.data() + at;
    *w++ = '"';
    w = sanitiseInto<false>(p, end, end, w, &p);
    *w++ = '"';
    out.resize(static_cast<std::size_t>(w - out.data()));
}

std::string sanitiseString(std::string_view text) {
    std::string out;
    sanitiseString(text, out);
    return out;
}

void Encoder::grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    // Within the reserved capacity, lengthen in steps so only pages about to
    // be written are touched; beyond it, let the string double.
    const std::size_t step = std::clamp<std::size_t>(out_.size(), 64, std::size_t{1} << 20);
    std::size_t size = std::max(used + n, out_.size() + step);
    if (size > out_.capacity() && used + n <= out_.capacity()) size = out_.capacity();
    out_.resize(size);
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
    if (account_ != nullptr && out_.capacity() > outCharged_) {
        account_->Charge(out_.capacity() - outCharged_);
        outCharged_ = out_.capacity();
    }
}

void Encoder::charge() {
    const std::size_t held =
        scratch_->open.capacity() * sizeof(Open) + scratch_->grouper.BytesHeld();
    if (held > scratchSeen_) {
        account_->Charge(held - scratchSeen_);
        scratchCharged_ += held - scratchSeen_;
        scratchSeen_ = held;
    }
}

void Encoder::writeString(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    room(2);
    *cur_++ = '"';
    while (p != end) {
        const std::size_t block = std::min(kEscapeBlock, static_cast<std::size_t>(end - p));
        room((block + 4) * kMaxEscape + 1);
        cur_ = sanitiseInto<true>(p, p + block, end, cur_, &p);
    }
    room(1);
    *cur_++ = '"';
}

namespace {

constexpr std::size_t kSpareLimit = std::size_t{8} << 20;  // scratch kept for the next layout, at most

// One spare for the whole process: a conversion may suspend and resume on
// another thread, and a spare per thread would multiply what is kept.
std::mutex spareLock;
std::unique_ptr<Encoder::Scratch>& spare() {
    static auto* s = new std::unique_ptr<Encoder::Scratch>;  // never destroyed
    return *s;
}

}  // namespace

std::unique_ptr<Encoder::Scratch> Encoder::takeScratch() {
    std::lock_guard<std::mutex> g(spareLock);
    return std::move(spare());
}

void Encoder::ReleaseScratch() {
    std::unique_ptr<Scratch> dropped;
    std::lock_guard<std::mutex> g(spareLock);
    dropped = std::move(spare());
}

Encoder::Encoder(std::string& out, Account* account)
    : out_(out), scratch_(takeScratch()), account_(account) {
    if (scratch_ == nullptr) scratch_ = std::make_unique<Scratch>();
    scratch_->open.clear();
    scratch_->grouper.Release({0, 0});
    // What the caller reserved is its to charge; only growth from here on is ours.
    outCharged_ = out_.capacity();
    scratchSeen_ = scratch_->open.capacity() * sizeof(Open) + scratch_->grouper.BytesHeld();
}

Encoder::~Encoder() {
    if (account_ != nullptr) account_->Release(scratchCharged_);
    if (scratch_->open.capacity() * sizeof(Open) + scratch_->grouper.BytesHeld() > kSpareLimit) return;
    std::lock_guard<std::mutex> g(spareLock);
    if (spare() == nullptr) spare() = std::move(scratch_);
}

void Encoder::Encode(const Node* root) {
    if (root == nullptr) return;
    if (contentKeyPrefix.empty()) contentKeyPrefix.push_back('#');
    const std::size_t at = out_.size();
    cur_ = end_ = out_.data() + at;
    format(*root);
    write("\n");
    out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
}

namespace {

// Brings in the records of the node after `at` in a list: each node's
// subtree lies in the arena right after it, in document order, and siblings
// in one list mostly take about as much room as the one before. Grouping a
// node walks its children's links, one dependent load each, so they are
// best in cache by then.
// Always inlined: a function that only prefetches counts as pure, and GCC
// drops calls to it.
[[gnu::always_inline]] inline void prefetchNext(const Node* const* at, std::uint32_t left) {
    if (left < 2) return;
    const auto* cur = reinterpret_cast<const char*>(at[0]);
    const auto* next = reinterpret_cast<const char*>(at[1]);
    if (next <= cur) return;
    // Written out, for the same reason: GCC drops a loop that only prefetches.
    const auto span = static_cast<std::size_t>(next - cur);
    __builtin_prefetch(next);
    if (span > 64) __builtin_prefetch(next + 64);
    if (span > 128) __builtin_prefetch(next + 128);
    if (span > 192) __builtin_prefetch(next + 192);
    if (span > 256) __builtin_prefetch(next + 256);
    if (span > 320) __builtin_prefetch(next + 320);
    if (span > 384) __builtin_prefetch(next + 384);
    if (span > 448) __builtin_prefetch(next + 448);
}

}  // namespace

void Encoder::format(const Node& root) {
    std::vector<Open>& open = scratch_->open;
    Grouper& grouper = scratch_->grouper;
    // Key opening, key, key closing and, for a list of several, the array start.
    auto keyOf = [this](const Grouper::Entry& e) {
        room(e.key->text.size() + 6);
        *cur_++ = '"';
        putText(e.key->text);
        // Four bytes either way, so the copy has a fixed size; a single node
        // takes back the '['.
        put("\": [");
        if (e.count == 1) --cur_;
    };
    const Node* n = &root;
    for (;;) {
        if (!n->IsComplex()) {
            writeString(n->Data);
        } else {
            if (!n->Data.empty()) {
                room(contentKeyPrefix.size() + 12);
                put("{\"");
                put(contentKeyPrefix);
                put("content\": ");
                writeString(n->Data);
                write(", ");
            } else {
                write("{");
            }
            const Grouper::Mark mark = grouper.Group(*n);
            // The scratch grows with its two largest vectors, so those say
            // when to look at the rest.
            if (account_ != nullptr &&
                grouper.nodes().capacity() + grouper.entries().capacity() != scratchCaps_) {
                scratchCaps_ = grouper.nodes().capacity() + grouper.entries().capacity();
                charge();
            }
            const Grouper::Entry& e = grouper.entries()[mark.entries];
            keyOf(e);
            open.push_back({mark, mark.entries, 0});
            n = grouper.nodes()[e.begin];
            continue;
        }
        // n's value is complete: move to the next value, closing what ends here.
        for (;;) {
            if (open.empty()) return;
            Open& o = open.back();
            const Grouper::Entry& e = grouper.entries()[o.entry];
            if (++o.i < e.count) {
                write(", ");
                n = grouper.nodes()[e.begin + o.i];
                prefetchNext(&grouper.nodes()[e.begin + o.i], e.count - o.i);
                break;
            }
            if (e.count > 1) write("]");
            if (++o.entry < grouper.entries().size()) {
                const Grouper::Entry& next = grouper.entries()[o.entry];
                write(", ");
                keyOf(next);
                o.i = 0;
                n = grouper.nodes()[next.begin];
                break;
            }
            write("}");
            grouper.Release(o.mark);
            open.pop_back();
        }
    }
}

}  // namespace converter
