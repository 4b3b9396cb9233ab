#pragma once
// Coroutine stacks, each with a guard page below it, kept for reuse. Mapping
// a fresh stack per connection and unmapping it at the end made every unmap
// flush the TLB of every core the process runs on; under a burst of new
// connections that was a fifth of the process's time.

#include <boost/context/stack_context.hpp>
#include <cstddef>

namespace service::web {

// A Boost.Context stack allocator over the process-wide pool of stacks of
// `kStackBytes` usable bytes.
class PooledStack {
public:
    static constexpr std::size_t kStackBytes = 256 * 1024;

    boost::context::stack_context allocate();
    void deallocate(boost::context::stack_context& sc) noexcept;
};

// Unmaps the stacks that stayed unused since the previous call, so the pool
// shrinks to what the load needs (call it about once a second).
void TrimStacks();

// Stacks free in the pool, for tests.
std::size_t PooledStacks();

}  // namespace service::web
