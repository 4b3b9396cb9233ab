// Records the call stack of every C++ throw on this thread, then throws as
// usual. Kept apart from anything that includes <cxxabi.h>, whose
// declaration of the same entry would clash with this definition.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstddef>
#include <cstring>

namespace std {
class type_info;
}

namespace {
constexpr int kMaxFrames = 64;
thread_local void* tFrames[kMaxFrames];
thread_local int tCount = 0;
}  // namespace

namespace service::web {
std::size_t CapturedThrowFrames(void** out, std::size_t max) {
    // The first frame is this hook itself.
    const int skip = tCount > 0 ? 1 : 0;
    std::size_t n = 0;
    for (int i = skip; i < tCount && n < max; ++i) out[n++] = tFrames[i];
    return n;
}
}  // namespace service::web

extern "C" {
using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    tCount = backtrace(tFrames, kMaxFrames);
    static const ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    next(object, type, destroy);
    __builtin_unreachable();
}
}
