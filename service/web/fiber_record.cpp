// Sanitizer builds run coroutines on Boost.Context's ucontext fibers, which
// announce every stack switch to ASan and TSan. The installed Boost.Context
// library is built for fcontext and lacks the one function that flavour
// needs: each thread's record of the fiber now running.
#if defined(BOOST_USE_UCONTEXT)
#include <boost/context/fiber.hpp>

namespace boost::context::detail {

namespace {
// The thread's own (main) context, made the first time the thread switches.
struct MainRecord {
    fiber_activation_record* record = new fiber_activation_record();
    ~MainRecord() { delete record; }
};
}  // namespace

fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local MainRecord main;
    thread_local fiber_activation_record* running = main.record;
    return running;
}

}  // namespace boost::context::detail
#endif
