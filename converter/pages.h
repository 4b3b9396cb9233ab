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

namespace converter {

constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
constexpr std::size_t kHugeBytes = std::size_t{4} << 20;

// Throws std::bad_alloc when nothing can be mapped, as operator new does.
void* AllocatePages(std::size_t bytes);
void FreePages(void* p, std::size_t bytes);

inline void* AllocateBig(std::size_t bytes) {
    return bytes >= kMappedBytes ? AllocatePages(bytes) : ::operator new(bytes);
}
inline void FreeBig(void* p, std::size_t bytes) {
    if (p == nullptr) return;
    if (bytes >= kMappedBytes)
        FreePages(p, bytes);
    else
        ::operator delete(p);
}

// The bytes held in charged vectors count against the budget all
// conversions share (MemoryBudget); their users check it as they grow.
void ChargeBudget(std::size_t n);
void ReleaseBudget(std::size_t n);

template <class T, bool Charged = false>
struct BigAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BigAllocator<U, Charged>;
    };
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U, Charged>&) {}
    T* allocate(std::size_t n) {
        T* p = static_cast<T*>(AllocateBig(n * sizeof(T)));
        if constexpr (Charged) ChargeBudget(n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) {
        if constexpr (Charged) ReleaseBudget(n * sizeof(T));
        FreeBig(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const BigAllocator<U, Charged>&) const {
        return true;
    }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;
// For what a conversion holds while it reads.
template <class T>
using ChargedVector = std::vector<T, BigAllocator<T, true>>;

}  // namespace converter
