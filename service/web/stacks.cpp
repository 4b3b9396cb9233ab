#include "service/web/stacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace service::web {
namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// What serving one request writes at the top of a stack.
constexpr std::size_t kPrefaultBytes = 12 * 1024;

// Usable bytes plus the guard page.
std::size_t mappedBytes() { return PooledStack::kStackBytes + pageSize(); }

struct Pool {
    std::mutex lock;
    std::vector<void*> free;  // lowest addresses of the mappings
    std::size_t leastFree = 0;  // fewest free since the last trim: never needed
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: coroutines may end after static destructors
    return *p;
}

}  // namespace

boost::context::stack_context PooledStack::allocate() {
    void* base = nullptr;
    {
        Pool& p = pool();
        std::lock_guard lk(p.lock);
        if (!p.free.empty()) {
            base = p.free.back();
            p.free.pop_back();
            p.leastFree = std::min(p.leastFree, p.free.size());
        }
    }
    if (base == nullptr) {
        base = mmap(nullptr, mappedBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                    -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        mprotect(base, pageSize(), PROT_NONE);  // stacks grow down onto it
        // The top pages every request writes, put in by one call: a page
        // fault costs ten times as much per page on the service's hosts.
        // Old kernels refuse the advice; the pages then fault in as usual.
        madvise(static_cast<char*>(base) + mappedBytes() - kPrefaultBytes, kPrefaultBytes,
                MADV_POPULATE_WRITE);
    }
    boost::context::stack_context sc;
    sc.size = mappedBytes();
    sc.sp = static_cast<char*>(base) + sc.size;
    return sc;
}

void PooledStack::deallocate(boost::context::stack_context& sc) noexcept {
    void* base = static_cast<char*>(sc.sp) - sc.size;
#if defined(__SANITIZE_ADDRESS__)
    // Frames left poisoned by the last coroutine must not trip the next one.
    __asan_unpoison_memory_region(static_cast<char*>(base) + pageSize(), PooledStack::kStackBytes);
#endif
    Pool& p = pool();
    std::lock_guard lk(p.lock);
    p.free.push_back(base);
}

void TrimStacks() {
    std::vector<void*> unused;
    {
        Pool& p = pool();
        std::lock_guard lk(p.lock);
        // The most recently freed stacks are reused first; the ones at the
        // bottom of the list were not needed at all since the last trim.
        const auto n = static_cast<std::ptrdiff_t>(p.leastFree);
        unused.assign(p.free.begin(), p.free.begin() + n);
        p.free.erase(p.free.begin(), p.free.begin() + n);
        p.leastFree = p.free.size();
    }
    for (void* base : unused) munmap(base, mappedBytes());
}

std::size_t PooledStacks() {
    Pool& p = pool();
    std::lock_guard lk(p.lock);
    return p.free.size();
}

}  // namespace service::web
