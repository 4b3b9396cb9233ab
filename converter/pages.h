#pragma once
// Storage for buffers that may grow large.
//
// A buffer of kMappedBytes or more is mapped on its own, so its memory goes
// straight back to the system when it is freed: the heap of an io thread
// would keep it, as malloc_trim does not shrink those. From kHugeBytes,
// huge pages are asked for: faulting in fresh 4 KiB pages costs far more
// than writing to them (about 5 ms per MiB on the service's hosts, against
// well under 0.5 ms on huge pages). Smaller ones come from the heap.

#include <cstddef>
#include <new>
#include <vector>

#include "converter/budget.h"

namespace converter {

constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
constexpr std::size_t kHugeBytes = std::size_t{4} << 20;

// Throws std::bad_alloc when nothing can be mapped, as operator new does.
void* AllocatePages(std::size_t bytes);
void FreePages(void* p, std::size_t bytes);
// What a mapping of `bytes` takes: whole pages, whole huge pages from kHugeBytes.
std::size_t MappedSize(std::size_t bytes);

inline void* AllocateBig(std::size_t bytes) {
    return bytes >= kMappedBytes ? AllocatePages(bytes) : ::operator new(bytes);
}
// What AllocateBig(bytes) really takes.
inline std::size_t BigSize(std::size_t bytes) {
    return bytes >= kMappedBytes ? MappedSize(bytes) : bytes;
}
inline void FreeBig(void* p, std::size_t bytes) {
    if (p == nullptr) return;
    if (bytes >= kMappedBytes)
        FreePages(p, bytes);
    else
        ::operator delete(p);
}

template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateBig(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { FreeBig(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BigAllocator<U>&) const {
        return true;
    }
};

// Charges what it holds to a conversion's Account, whatever the total: users
// check Account::Stopped before they grow.
template <class T>
struct ChargedAllocator {
    using value_type = T;
    explicit ChargedAllocator(Account& a) : account(&a) {}
    template <class U>
    ChargedAllocator(const ChargedAllocator<U>& o) : account(o.account) {}
    T* allocate(std::size_t n) {
        T* p = static_cast<T*>(AllocateBig(n * sizeof(T)));
        account->Charge(BigSize(n * sizeof(T)));
        return p;
    }
    void deallocate(T* p, std::size_t n) {
        account->Release(BigSize(n * sizeof(T)));
        FreeBig(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const ChargedAllocator<U>& o) const {
        return account == o.account;
    }
    Account* account;
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;
// For what a conversion holds while it reads.
template <class T>
using ChargedVector = std::vector<T, ChargedAllocator<T>>;

}  // namespace converter
