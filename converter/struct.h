#pragma once
// The converter's tree: one Node per element, attribute and the document.
//
// Everything a conversion makes lives in one Tree: nodes, their texts and
// the interned keys, bump-allocated from one arena that is reused across
// conversions. Dropping the Tree drops it all at
// once, whatever the depth, with no destructor run per node.
//
// A node's Children keep the order nodes were added. Grouped by key, they
// give the key -> Nodes map: keys in the order they first entered it, each
// key's nodes in the order added (Grouper).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "converter/budget.h"
#include "converter/pages.h"

namespace converter {

// Copies n bytes. The texts and keys of a tree are mostly short: up to 32
// bytes go by loads from each end that may overlap, without a call.
[[gnu::always_inline]] inline void copyBytes(char* d, const char* s, std::size_t n) {
    struct W16 {
        std::uint64_t lo, hi;
    };
    auto copyEnds = [&](auto w) {
        decltype(w) head, tail;
        std::memcpy(&head, s, sizeof w);
        std::memcpy(&tail, s + n - sizeof w, sizeof w);
        std::memcpy(d, &head, sizeof w);
        std::memcpy(d + n - sizeof w, &tail, sizeof w);
    };
    if (n >= 16) {
        if (n > 32) {
            std::memcpy(d, s, n);
            return;
        }
        copyEnds(W16{});
    } else if (n >= 8) {
        copyEnds(std::uint64_t{});
    } else if (n >= 4) {
        copyEnds(std::uint32_t{});
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// Bump allocator over one reserved stretch of address space, committed as it
// fills: in small steps at first, so a small conversion holds a few pages, and
// with huge pages asked for only past kHugeFrom. A finished conversion's
// stretch goes back to a process-wide pool that keeps at most kWarmBytes of
// pages in all, so the next conversion, on whatever thread, mostly writes to
// pages already touched. What it may use is charged to its Account; the
// pool's pages count as spare (Account::ChargeSpare) and become the next
// owner's when taken.
class Arena {
public:
    // Every offset within it fits the tree's 32-bit links (units of 4 bytes).
    static constexpr std::size_t kReserve = std::size_t{2} << 30;
    static constexpr std::size_t kHugeFrom = std::size_t{8} << 20;
    static constexpr std::size_t kWarmBytes = std::size_t{128} << 20;

    explicit Arena(Account& account) : account_(account) {}
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* Allocate(std::size_t size, std::size_t align) {
        const auto p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
        if (p + size > reinterpret_cast<std::uintptr_t>(end_) || cur_ == nullptr) return grow(size, align);
        cur_ = reinterpret_cast<char*>(p + size);
        return reinterpret_cast<void*>(p);
    }

    // Makes the next `size` bytes of allocations (any alignment up to 8 included)
    // succeed without committing more, committing now if needed; false when
    // the account refuses the charge (Account::TryCharge) or this arena
    // would pass kReserve.
    bool Reserve(std::size_t size) {
        if (cur_ != nullptr && static_cast<std::size_t>(end_ - cur_) >= size + 8) return true;
        return reserveSlow(size + 8);
    }

    std::size_t BytesUsed() const { return static_cast<std::size_t>(cur_ - base_); }
    // What this arena has charged to its account: the bytes it may use.
    std::size_t BytesCharged() const { return static_cast<std::size_t>(end_ - base_); }

    // Unmaps the pooled stretches of finished conversions.
    static void ReleasePool();

private:
    void* grow(std::size_t size, std::size_t align);
    bool reserveSlow(std::size_t size);
    void take();
    bool commit(std::size_t need, bool must);

    Account& account_;
    char* base_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;       // end of the charged part, which allocations may use
    std::size_t committed_ = 0;  // writable bytes from base_: at least the charged ones
};

// Tree records refer to each other by 32-bit offsets from the referring field,
// in units of 4 bytes; all live in one Arena, so every offset fits. 0 is null.
namespace rel {
inline std::int32_t to(const void* from, const void* target) {
    if (target == nullptr) return 0;
    const std::intptr_t d = reinterpret_cast<std::intptr_t>(target) - reinterpret_cast<std::intptr_t>(from);
    return static_cast<std::int32_t>(d / 4);
}
template <class T>
inline T* at(const void* from, std::int32_t off) {
    if (off == 0) return nullptr;
    return reinterpret_cast<T*>(const_cast<char*>(static_cast<const char*>(from)) + std::intptr_t{off} * 4);
}
}  // namespace rel

// A text in the arena: its 32-bit length, then its bytes.
struct TextRef {
    const char* p = nullptr;
    std::string_view view() const {
        if (p == nullptr) return {};
        std::uint32_t n;
        std::memcpy(&n, p, sizeof n);
        return {p + sizeof n, n};
    }
};

// A node's text field; empty when never set. Tied to where it stands, so it
// is not copied, only assigned from a TextRef.
class Text {
public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    Text& operator=(TextRef t) {
        off_ = rel::to(this, t.p);
        return *this;
    }
    std::string_view view() const { return TextRef{rel::at<const char>(this, off_)}.view(); }
    operator std::string_view() const { return view(); }
    bool empty() const { return off_ == 0; }

private:
    std::int32_t off_ = 0;
};

// An interned key: equal keys of one Tree are one Key, so they compare by
// address; id numbers the keys of a Tree densely from 0.
struct Key {
    std::string_view text;
    std::uint32_t id;
    std::uint32_t hash;
};

struct Node;
using Nodes = std::span<const Node* const>;  // the nodes under one key, in the order added

class ChildMap {
public:
    ChildMap() = default;
    ChildMap(const ChildMap&) = delete;
    ChildMap& operator=(const ChildMap&) = delete;
    bool empty() const { return last_ == 0; }
    const Node* last() const { return rel::at<const Node>(this, last_); }

private:
    friend struct Node;
    std::int32_t last_ = 0;  // newest first, through Node::prev_
};

// 16 bytes: a node is the bulk of a tree.
struct Node {
    ChildMap Children;
    Text Data;

    void AddChild(const Key& key, Node& child) {
        child.key_ = rel::to(&child.key_, &key);
        child.prev_ = rel::to(&child.prev_, Children.last());
        Children.last_ = rel::to(&Children.last_, &child);
    }
    bool IsComplex() const { return !Children.empty(); }

    // While its element is open, a node is its own reader frame: the key it
    // will be added under and its parent wait in the fields AddChild sets.
    void Open(const Key& label, Node* parent) {
        key_ = rel::to(&key_, &label);
        prev_ = rel::to(&prev_, parent);
    }
    Node* openParent() const { return rel::at<Node>(&prev_, prev_); }

    const Key* key() const { return rel::at<const Key>(&key_, key_); }     // the key it was added under
    const Node* prev() const { return rel::at<const Node>(&prev_, prev_); }  // the sibling added before it

private:
    std::int32_t key_ = 0;
    std::int32_t prev_ = 0;
};
static_assert(sizeof(Node) == 16);

// Groups children by key. Used as a stack: each Group appends its result on
// top of the previous ones; Release drops everything above a mark.
class Grouper {
public:
    struct Entry {
        const Key* key;
        std::uint32_t begin;  // into nodes()
        std::uint32_t count;
    };
    struct Mark {
        std::size_t nodes, entries;
    };

    // Appends n's children grouped by key and one Entry per key. n is complex.
    Mark Group(const Node& n);
    void Release(Mark m) {
        nodes_.resize(m.nodes);
        entries_.resize(m.entries);
    }
    const BigVector<const Node*>& nodes() const { return nodes_; }
    const BigVector<Entry>& entries() const { return entries_; }
    Nodes nodesOf(const Entry& e) const { return {nodes_.data() + e.begin, e.count}; }
    std::size_t BytesHeld() const {
        return nodes_.capacity() * sizeof(const Node*) + entries_.capacity() * sizeof(Entry) +
               tmp_.capacity() * sizeof(const Node*) +
               (slot_.capacity() + entryOf_.capacity() + fill_.capacity()) * sizeof(std::uint32_t);
    }

private:
    std::uint32_t& slot(std::uint32_t keyId);

    BigVector<const Node*> nodes_;
    BigVector<Entry> entries_;
    BigVector<std::uint32_t> slot_;  // key id -> entry index during one Group, else kNone
    BigVector<std::uint32_t> entryOf_;
    BigVector<const Node*> tmp_;
    BigVector<std::uint32_t> fill_;
};

// One conversion's nodes, texts and keys, charged to `account`, or to an
// account of its own without a limit when none is given.
class Tree {
public:
    explicit Tree(Account* account = nullptr);
    ~Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    Node& NewNode() { return *new (arena_.Allocate(sizeof(Node), alignof(Node))) Node; }
    // See Arena::Reserve.
    bool Reserve(std::size_t size) { return arena_.Reserve(size); }
    Account& account() { return account_; }
    TextRef NewText(std::string_view s);
    // Room for the reader's own records, released with the tree.
    void* Allocate(std::size_t size, std::size_t align) { return arena_.Allocate(size, align); }
    // The key prefix + name, made once per Tree.
    const Key& Intern(std::string_view prefix, std::string_view name);
    std::size_t KeyCount() const { return keys_.size(); }
    std::size_t BytesUsed() const { return arena_.BytesUsed(); }

private:
    const Key* find(std::string_view prefix, std::string_view name, std::uint32_t h) const;
    void rehash();

    std::unique_ptr<Account> own_;  // before all that charges it
    Account& account_;
    Arena arena_;
    ChargedVector<const Key*> keys_;
    // Open addressing: the key's hash above its index + 1; 0 empty. The hash
    // beside the index spares a look at each key passed over.
    ChargedVector<std::uint64_t> table_;
    static constexpr std::size_t kCacheSize = 256;
    const Key* cache_[kCacheSize] = {};  // recent keys by a cheap, unkeyed hash
};

}  // namespace converter
