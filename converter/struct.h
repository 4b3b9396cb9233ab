#pragma once
// The converter's tree: one Node per element, attribute and the document.
//
// Everything a conversion makes lives in one Tree: nodes, their texts and
// the interned keys, bump-allocated from an arena whose blocks are reused
// across conversions on the same thread. Dropping the Tree drops it all at
// once, whatever the depth, with no destructor run per node.
//
// A node's Children keep the order nodes were added. Grouped by key, they
// give the key -> Nodes map: keys in the order they first entered it, each
// key's nodes in the order added (Grouper).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace converter {

// Bump allocator over large blocks. Blocks come from, and go back to, a small
// per-thread cache, so a conversion mostly writes to pages already touched.
class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* Allocate(std::size_t size, std::size_t align) {
        auto p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
        if (cur_ == nullptr || size > static_cast<std::size_t>(end_ - cur_) ||
            p + size > reinterpret_cast<std::uintptr_t>(end_))
            return grow(size, align);
        cur_ = reinterpret_cast<char*>(p + size);
        return reinterpret_cast<void*>(p);
    }

    std::size_t BytesReserved() const { return reserved_; }

    struct Block;

private:
    void* grow(std::size_t size, std::size_t align);

    char* cur_ = nullptr;
    char* end_ = nullptr;
    Block* blocks_ = nullptr;
    std::size_t reserved_ = 0;
};

// A byte string kept in the arena behind its 32-bit length; empty when null.
class Text {
public:
    Text() = default;
    std::string_view view() const {
        if (p_ == nullptr) return {};
        std::uint32_t n;
        std::memcpy(&n, p_, sizeof n);
        return {p_ + sizeof n, n};
    }
    operator std::string_view() const { return view(); }
    bool empty() const { return p_ == nullptr; }
    friend class Tree;

private:
    explicit Text(const char* p) : p_(p) {}
    const char* p_ = nullptr;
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
    bool empty() const { return last_ == nullptr; }
    const Node* last() const { return last_; }

private:
    friend struct Node;
    Node* last_ = nullptr;  // newest first, through Node::prev_
};

struct Node {
    ChildMap Children;
    Text Data;

    void AddChild(const Key& key, Node& child) {
        child.key_ = &key;
        child.prev_ = Children.last_;
        Children.last_ = &child;
    }
    bool IsComplex() const { return !Children.empty(); }

    const Key* key() const { return key_; }      // the key this node was added under
    const Node* prev() const { return prev_; }  // the sibling added before it

private:
    const Key* key_ = nullptr;
    Node* prev_ = nullptr;
};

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
    const std::vector<const Node*>& nodes() const { return nodes_; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<const Node*> nodes_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slot_;  // key id -> entry index during one Group, else kNone
    std::vector<const Node*> tmp_;
    std::vector<std::uint32_t> fill_;
};

// One conversion's nodes, texts and keys.
class Tree {
public:
    Tree();
    ~Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    Node& NewNode() { return *new (arena_.Allocate(sizeof(Node), alignof(Node))) Node; }
    Text NewText(std::string_view s);
    // The key prefix + name, made once per Tree.
    const Key& Intern(std::string_view prefix, std::string_view name);
    std::size_t KeyCount() const { return keys_.size(); }
    std::size_t BytesReserved() const { return arena_.BytesReserved(); }

private:
    const Key* find(std::string_view prefix, std::string_view name, std::uint32_t h) const;
    void rehash();

    Arena arena_;
    std::vector<const Key*> keys_;
    std::vector<std::uint32_t> table_;  // open addressing: key index + 1, 0 empty
    static constexpr std::size_t kCacheSize = 256;
    const Key* cache_[kCacheSize] = {};  // recent keys by a cheap, unkeyed hash
};

}  // namespace converter
