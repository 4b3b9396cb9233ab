#include "service/web/fault.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define QUORVANE_HAVE_LIBBACKTRACE 1
#endif

#include "service/web/format.h"

namespace service::web {

namespace {

std::string demangle(const char* name) {
    if (name == nullptr) return "???";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

struct Location {
    std::string file;
    int line = 0;
    std::string function;
};

#ifdef QUORVANE_HAVE_LIBBACKTRACE
backtrace_state* symbolState() {
    static backtrace_state* state = backtrace_create_state(
        nullptr, 1, [](void*, const char*, int) {}, nullptr);
    return state;
}
#endif

// Where `pc` (a return address) was called from; inlined calls come first.
std::vector<Location> locate(std::uintptr_t pc) {
    std::vector<Location> out;
#ifdef QUORVANE_HAVE_LIBBACKTRACE
    if (backtrace_state* state = symbolState()) {
        backtrace_pcinfo(
            state, pc - 1,
            [](void* data, std::uintptr_t, const char* file, int line, const char* fn) -> int {
                if (file != nullptr)
                    static_cast<std::vector<Location>*>(data)->push_back(
                        {file, line, demangle(fn)});
                return 0;
            },
            [](void*, const char*, int) {}, &out);
    }
#endif
    if (out.empty()) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr)
            out.push_back({info.dli_fname, 0, demangle(info.dli_sname)});
        else
            out.push_back({"???", 0, "???"});
    }
    return out;
}

// Source files read once each; an unreadable one is remembered as such.
class SourceCache {
public:
    const std::vector<std::string>* Lines(const std::string& file) {
        std::lock_guard lock(mu_);
        auto it = files_.find(file);
        if (it == files_.end()) {
            std::optional<std::vector<std::string>> lines;
            std::ifstream in(file);
            if (in) {
                lines.emplace();
                std::string l;
                while (std::getline(in, l)) lines->push_back(l);
            }
            it = files_.emplace(file, std::move(lines)).first;
        }
        return it->second ? &*it->second : nullptr;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

std::string trim(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The name without its parameter list, as a frame listing wants it.
std::string shortName(const std::string& fn) {
    int depth = 0;
    for (std::size_t i = fn.size(); i-- > 0;) {
        if (fn[i] == ')') ++depth;
        if (fn[i] == '(' && --depth == 0) {
            if (i > 0 && fn.compare(0, i, "operator") != 0) return fn.substr(0, i);
            break;
        }
    }
    return fn;
}

}  // namespace

std::string CurrentFaultText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : "unknown fault";
    }
}

std::string CapturedStackListing() {
    static SourceCache cache;
    void* frames[64];
    const std::size_t n = CapturedThrowFrames(frames, 64);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        for (const Location& loc : locate(pc)) {
            char head[64];
            std::snprintf(head, sizeof head, ":%d (0x%jx)\n", loc.line,
                          static_cast<std::uintmax_t>(pc));
            out += loc.file;
            out += head;
            const std::vector<std::string>* lines = loc.line > 0 ? cache.Lines(loc.file) : nullptr;
            if (lines == nullptr) continue;
            const std::size_t idx = static_cast<std::size_t>(loc.line) - 1;
            out += '\t';
            out += shortName(loc.function);
            out += ": ";
            out += idx < lines->size() ? trim((*lines)[idx]) : "???";
            out += '\n';
        }
    }
    return out;
}

std::string FaultReport(std::string_view fault, std::string_view stack,
                        std::chrono::system_clock::time_point now) {
    std::string out = "\n\n\x1b[31m";
    out += LoggerPrefix(now);
    out += "[Recovery] ";
    out += LogTime(now);
    out += " panic recovered:\n";
    out += fault;
    out += '\n';
    out += stack;
    out += "\x1b[0m\n";
    return out;
}

}  // namespace service::web
