#include "converter/struct.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <utility>

namespace converter {

// ---- Arena -----------------------------------------------------------------

namespace {

constexpr std::size_t kFirstStep = std::size_t{64} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxStep = std::size_t{64} << 20;
// Stretches kept, however small: enough for every conversion of a burst, as
// unmapping a used stretch flushes the TLB of every core (and reserving a new
// one takes the process-wide mapping lock), which serialised bursts of
// thousands of small conversions. Idle, the pool is released as a whole.
constexpr std::size_t kMaxPooled = 8192;

// Finished conversions' stretches, each with its first `committed` bytes
// writable and none of them huge-page advised.
struct Pooled {
    char* base;
    std::size_t committed;
};
struct Pool {
    std::mutex lock;
    std::vector<Pooled> spare;
    std::size_t warm = 0;  // committed bytes of all spare stretches
};
Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: arenas may die after static destructors
    return *p;
}

// Puts fresh, unwritable, unadvised pages over [p, p + n): gives their memory
// back and ends any huge-page advice there.
void decommit(char* p, std::size_t n) {
    if (n == 0) return;
    void* q = mmap(p, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (q == MAP_FAILED) madvise(p, n, MADV_DONTNEED);
}

// A fresh stretch aligned to a huge page, so huge pages can back it past kHugeFrom.
char* reserveStretch() {
    const std::size_t size = Arena::kReserve + kHugePage;
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* raw = static_cast<char*>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    auto* base = reinterpret_cast<char*>((at + kHugePage - 1) & ~(kHugePage - 1));
    if (base != raw) munmap(raw, static_cast<std::size_t>(base - raw));
    const std::size_t tail = static_cast<std::size_t>(raw + size - (base + Arena::kReserve));
    if (tail != 0) munmap(base + Arena::kReserve, tail);
    return base;
}

}  // namespace

void Arena::take() {
    Pooled s{nullptr, 0};
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        if (!p.spare.empty()) {
            s = p.spare.back();
            p.spare.pop_back();
            p.warm -= s.committed;
        }
    }
    if (s.base != nullptr) {
        // Warm pages are resident whether used or not: this arena's from now.
        // While memory is short, a small conversion must not look large for
        // pages it may never use: all but the first step go back.
        std::size_t keep = s.committed;
        if (keep > kFirstStep && account_.Short()) {
            keep = kFirstStep;
            decommit(s.base + keep, s.committed - keep);
            Account::ReleaseSpare(s.committed - keep);
        }
        account_.Adopt(keep);
        base_ = cur_ = s.base;
        end_ = base_ + keep;
        committed_ = keep;
    }
    if (base_ == nullptr) {
        base_ = cur_ = end_ = reserveStretch();
        if (base_ == nullptr) throw std::bad_alloc();
    }
}

// Charges up to at least `need` bytes from base_, committing what is not yet;
// `must`: whatever the account's total (the bytes are needed now).
bool Arena::commit(std::size_t need, bool must) {
    const std::size_t have = BytesCharged();
    if (need > kReserve) return false;
    // Small steps first, then geometric; past kHugeFrom, whole huge pages.
    std::size_t want = std::max(need, have + std::clamp(have, kFirstStep, kMaxStep));
    want = (want + kFirstStep - 1) & ~(kFirstStep - 1);
    if (want > kHugeFrom) want = (want + kHugePage - 1) & ~(kHugePage - 1);
    want = std::min(want, kReserve);
    if (must)
        account_.Charge(want - have);
    else if (!account_.TryCharge(want - have))
        return false;
    if (want > committed_) {
        if (mprotect(base_ + committed_, want - committed_, PROT_READ | PROT_WRITE) != 0) {
            account_.Release(want - have);
            return false;
        }
        if (want > kHugeFrom && committed_ <= kHugeFrom)
            madvise(base_ + kHugeFrom, kReserve - kHugeFrom, MADV_HUGEPAGE);
        committed_ = want;
    }
    end_ = base_ + want;
    return true;
}

void* Arena::grow(std::size_t size, std::size_t align) {
    if (base_ == nullptr) take();
    const auto start = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
    const std::size_t need = start + size - reinterpret_cast<std::uintptr_t>(base_);
    if (need > BytesCharged() && !commit(need, true)) throw std::bad_alloc();
    cur_ = reinterpret_cast<char*>(start + size);
    return reinterpret_cast<void*>(start);
}

bool Arena::reserveSlow(std::size_t size) {
    if (base_ == nullptr) take();
    const std::size_t need = BytesUsed() + size;
    return need <= BytesCharged() || commit(need, false);
}

Arena::~Arena() {
    if (base_ == nullptr) return;
    const std::size_t committed = committed_;
    const std::size_t keep = std::min(committed, kHugeFrom);
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (p.spare.size() >= kMaxPooled || p.warm + keep > kWarmBytes) {
            munmap(base_, kReserve);
            account_.Release(BytesCharged());
            return;
        }
        p.warm += keep;  // claimed now, so the pool never holds more
    }
    // Counted as spare before the account lets go, so it is never uncounted.
    Account::ChargeSpare(keep);
    account_.Release(BytesCharged());
    // Past kHugeFrom the huge-page advice covers the rest of the stretch.
    if (committed > keep) decommit(base_ + keep, kReserve - keep);
    std::lock_guard<std::mutex> g(p.lock);
    p.spare.push_back({base_, keep});
}

void Arena::ReleasePool() {
    std::vector<Pooled> spare;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        spare.swap(p.spare);
        for (const Pooled& s : spare) p.warm -= s.committed;
    }
    for (const Pooled& s : spare) {
        munmap(s.base, kReserve);
        Account::ReleaseSpare(s.committed);
    }
}

void ReleaseSpareMemory() { Arena::ReleasePool(); }

// ---- Keys --------------------------------------------------------------------

namespace {

// SipHash-1-3 under a per-process random key: names are chosen by whoever
// wrote the document, so the table's probe lengths must not be theirs to pick.
struct SipKey {
    std::uint64_t k0, k1;
};

const SipKey& sipKey() {
    static const SipKey key = [] {
        std::random_device rd;
        auto word = [&] { return std::uint64_t{rd()} << 32 | rd(); };
        return SipKey{word(), word()};
    }();
    return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Hashes prefix + name as one byte string.
std::uint64_t sipHash(std::string_view prefix, std::string_view name) {
    const SipKey& k = sipKey();
    SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
               k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
    const std::size_t total = prefix.size() + name.size();
    std::uint64_t word = 0;
    unsigned filled = 0;
    auto feed = [&](std::string_view part) {
        const char* p = part.data();
        std::size_t n = part.size();
        if (filled == 0) {
            for (; n >= 8; p += 8, n -= 8) {
                std::uint64_t m;
                std::memcpy(&m, p, 8);
                s.absorb(m);
            }
        }
        for (; n > 0; ++p, --n) {
            word |= std::uint64_t{static_cast<unsigned char>(*p)} << (8 * filled);
            if (++filled == 8) {
                s.absorb(word);
                word = 0;
                filled = 0;
            }
        }
    };
    feed(prefix);
    feed(name);
    s.absorb(word | std::uint64_t{total & 0xFF} << 56);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Only picks a slot of the recent-key cache: a collision there costs a miss.
inline std::size_t cheapSlot(std::string_view prefix, std::string_view name) {
    std::size_t h = name.size() * 31 + prefix.size() * 7;
    if (!name.empty())
        h ^= static_cast<unsigned char>(name.front()) * 131u ^
             static_cast<unsigned char>(name.back()) * 17u ^
             static_cast<unsigned char>(name[name.size() / 2]);
    return h;
}

// Names are mostly short: two overlapping word loads from each end cover 4
// to 16 bytes, with neither a byte loop nor a call to memcmp.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
    auto word = [](const char* p, auto w) {
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        const std::uint64_t w = 0;
        return word(a, w) == word(b, w) && word(a + n - 8, w) == word(b + n - 8, w);
    }
    if (n >= 4) {
        const std::uint32_t w = 0;
        return word(a, w) == word(b, w) && word(a + n - 4, w) == word(b + n - 4, w);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool sameKey(const Key& k, std::string_view prefix, std::string_view name) {
    return k.text.size() == prefix.size() + name.size() &&
           sameBytes(k.text.data() + prefix.size(), name.data(), name.size()) &&
           sameBytes(k.text.data(), prefix.data(), prefix.size());
}

}  // namespace

Tree::Tree(Account* account)
    : own_(account ? nullptr : std::make_unique<Account>(~std::size_t{0})),
      account_(account ? *account : *own_),
      arena_(account_),
      keys_(ChargedAllocator<const Key*>(account_)),
      table_(64, 0, ChargedAllocator<std::uint64_t>(account_)) {}

TextRef Tree::NewText(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    auto* p = static_cast<char*>(arena_.Allocate(sizeof n + s.size(), alignof(std::uint32_t)));
    std::memcpy(p, &n, sizeof n);
    copyBytes(p + sizeof n, s.data(), s.size());
    return TextRef{p};
}

const Key* Tree::find(std::string_view prefix, std::string_view name, std::uint32_t h) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = table_[i];
        if (slot == 0) return nullptr;
        if (slot >> 32 != h) continue;
        const Key* k = keys_[static_cast<std::uint32_t>(slot) - 1];
        if (sameKey(*k, prefix, name)) return k;
    }
}

void Tree::rehash() {
    ChargedVector<std::uint64_t> bigger(table_.size() * 2, 0, table_.get_allocator());
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint64_t slot : table_) {
        if (slot == 0) continue;
        std::size_t i = (slot >> 32) & mask;
        while (bigger[i] != 0) i = (i + 1) & mask;
        bigger[i] = slot;
    }
    table_.swap(bigger);
}

const Key& Tree::Intern(std::string_view prefix, std::string_view name) {
    const std::size_t c = cheapSlot(prefix, name) & (kCacheSize - 1);
    if (const Key* k = cache_[c]; k != nullptr && sameKey(*k, prefix, name)) return *k;
    const auto h = static_cast<std::uint32_t>(sipHash(prefix, name));
    const Key* k = find(prefix, name, h);
    if (k == nullptr) {
        auto* bytes = static_cast<char*>(arena_.Allocate(prefix.size() + name.size(), 1));
        copyBytes(bytes, prefix.data(), prefix.size());
        copyBytes(bytes + prefix.size(), name.data(), name.size());
        auto* fresh = new (arena_.Allocate(sizeof(Key), alignof(Key)))
            Key{{bytes, prefix.size() + name.size()}, static_cast<std::uint32_t>(keys_.size()), h};
        keys_.push_back(fresh);
        if (keys_.size() * 2 > table_.size()) rehash();
        const std::size_t mask = table_.size() - 1;
        std::size_t i = h & mask;
        while (table_[i] != 0) i = (i + 1) & mask;
        table_[i] = std::uint64_t{h} << 32 | keys_.size();
        k = fresh;
    }
    cache_[c] = k;
    return *k;
}

// ---- Grouping ------------------------------------------------------------------

namespace {
constexpr std::uint32_t kNone = ~std::uint32_t{0};
}

Grouper::Mark Grouper::Group(const Node& n) {
    const Mark mark{nodes_.size(), entries_.size()};
    const Node* last = n.Children.last();
    if (last->prev() == nullptr) {  // a single child: the common leaf-holder
        nodes_.push_back(last);
        entries_.push_back({last->key(), static_cast<std::uint32_t>(mark.nodes), 1});
        return mark;
    }
    // One walk of the list, newest first, then turned around: each child is
    // a cold load, so the list is not walked twice.
    for (const Node* c = last; c != nullptr; c = c->prev()) nodes_.push_back(c);
    std::reverse(nodes_.begin() + static_cast<std::ptrdiff_t>(mark.nodes), nodes_.end());
    const std::size_t m = nodes_.size() - mark.nodes;

    // Entry of each child, by a short scan while the keys are few, then by
    // the per-key slot table so thousands of distinct keys stay linear.
    if (entryOf_.size() < m) entryOf_.resize(std::max(m, entryOf_.size() * 2));
    constexpr std::size_t kScanKeys = 16;
    bool slotted = false;
    for (std::size_t i = 0; i < m; ++i) {
        const Key* k = nodes_[mark.nodes + i]->key();
        std::uint32_t e = kNone;
        const std::size_t keys = entries_.size() - mark.entries;
        if (!slotted && keys <= kScanKeys) {
            for (std::size_t j = 0; j < keys; ++j)
                if (entries_[mark.entries + j].key == k) {
                    e = static_cast<std::uint32_t>(j);
                    break;
                }
        } else {
            if (!slotted) {  // move the keys seen so far into the slot table
                slotted = true;
                for (std::size_t j = 0; j < keys; ++j) slot(entries_[mark.entries + j].key->id) = static_cast<std::uint32_t>(j);
            }
            e = slot(k->id);
        }
        if (e == kNone) {
            e = static_cast<std::uint32_t>(entries_.size() - mark.entries);
            entries_.push_back({k, 0, 0});
            if (slotted) slot(k->id) = e;
        }
        ++entries_[mark.entries + e].count;
        entryOf_[i] = e;
    }
    const std::size_t keys = entries_.size() - mark.entries;
    auto at = static_cast<std::uint32_t>(mark.nodes);
    for (std::size_t e = mark.entries; e < entries_.size(); ++e) {
        entries_[e].begin = at;
        at += entries_[e].count;
    }
    // Already in key order when every key is distinct or there is only one.
    if (keys != m && keys != 1) {
        tmp_.assign(nodes_.begin() + static_cast<std::ptrdiff_t>(mark.nodes), nodes_.end());
        fill_.assign(keys, 0);
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t e = entryOf_[i];
            nodes_[entries_[mark.entries + e].begin + fill_[e]++] = tmp_[i];
        }
    }
    if (slotted)
        for (std::size_t e = mark.entries; e < entries_.size(); ++e) slot_[entries_[e].key->id] = kNone;
    return mark;
}

std::uint32_t& Grouper::slot(std::uint32_t id) {
    if (id >= slot_.size()) slot_.resize(std::max<std::size_t>(id + 1, slot_.size() * 2), kNone);
    return slot_[id];
}

}  // namespace converter
