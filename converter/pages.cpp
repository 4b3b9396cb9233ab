/*
 * Maps anonymous memory for big buffers, rounding sizes up to 4 KiB pages, or to 2 MiB huge pages
 * from kHugeBytes. FreePages recomputes that rounded size, so it must be given the byte count the
 * buffer was allocated with.
 */
#include "converter/pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace converter {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t kPage = 4096;

}  // namespace

std::size_t MappedSize(std::size_t bytes) {
    const std::size_t unit = bytes >= kHugeBytes ? kHugePage : kPage;
    // Both units are powers of two, so the mask rounds up: 5000 bytes with unit 4096 gives (5000 +
    // 4095) & ~4095 = 8192.
    return (bytes + unit - 1) & ~(unit - 1);
}

void* AllocatePages(std::size_t bytes) {
    if (bytes < kHugeBytes) {
        void* p = mmap(nullptr, MappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    // Mapped one huge page larger, then trimmed to a huge-page boundary, so
    // huge pages can back all of it.
    const std::size_t size = MappedSize(bytes);
    void* p = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* raw = static_cast<char*>(p);
    // Rounds raw up to the next 2 MiB boundary; the extra huge page mapped keeps base + size
    // inside the mapping.
    auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (base != raw) munmap(raw, static_cast<std::size_t>(base - raw));
    if (const std::size_t tail = static_cast<std::size_t>(raw + size + kHugePage - (base + size)); tail != 0)
        munmap(base + size, tail);
    madvise(base, size, MADV_HUGEPAGE);
    return base;
}

void FreePages(void* p, std::size_t bytes) { munmap(p, MappedSize(bytes)); }

}  // namespace converter
