#include "converter/converter.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "converter/budget.h"
#include "converter/decoder.h"
#include "converter/encoder.h"
#include "converter/struct.h"

namespace converter {

namespace {

// A large text is written into fresh pages; asking for huge pages halves
// what faulting them in costs.
void adviseHugePages(std::string& out) {
    constexpr std::uintptr_t kPage = 4096;
    if (out.capacity() < (std::size_t{4} << 20)) return;
    const auto lo = (reinterpret_cast<std::uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
    const auto hi = (reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity()) & ~(kPage - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// Counts conversions started and finished, and those running, so a timer can
// tell that none ran since its last tick (a slow document may run for minutes
// without starting or finishing anything).
std::atomic<std::uint64_t> activity{0};
std::atomic<std::uint64_t> activitySeen{~std::uint64_t{0}};
std::atomic<std::uint64_t> activityReleased{~std::uint64_t{0}};
std::atomic<std::uint64_t> running{0};

struct ActivityMark {
    ActivityMark() {
        activity.fetch_add(1, std::memory_order_relaxed);
        running.fetch_add(1, std::memory_order_relaxed);
    }
    ~ActivityMark() {
        running.fetch_sub(1, std::memory_order_relaxed);
        activity.fetch_add(1, std::memory_order_relaxed);
    }
};

// The conversion proper, charged to `account`; out receives the JSON text.
void convertInto(InputStream& input, const Limits& limits, Account& account, std::string& out) {
    const ActivityMark mark;
    // On the heap: the caller's stack may be a small coroutine stack.
    auto tree = std::make_unique<Tree>(&account);
    Node& root = tree->NewNode();
    Decoder decoder = NewDecoder(input, *tree, limits);
    decoder.Decode(root);
    // Past here nothing can stop: what is held is the answer in the making.
    account.FinishReading();

    out.reserve(decoder.JsonSizeHint() + decoder.JsonSizeHint() / 8);
    adviseHugePages(out);
    // The text now charged for itself, in place of what reading reserved.
    if (out.capacity() >= decoder.HintCharged())
        account.Charge(out.capacity() - decoder.HintCharged());
    else
        account.Release(decoder.HintCharged() - out.capacity());
    Encoder encoder = NewEncoder(out, &account);
    encoder.Encode(&root);
}

}  // namespace

std::string Convert(InputStream& input, const Limits& limits) {
    Account account(limits.maxInFlightBytes);
    std::string out;
    convertInto(input, limits, account, out);
    return out;
}

Answer::Answer() = default;
Answer::Answer(Answer&&) noexcept = default;
Answer::~Answer() = default;

Answer ConvertHeld(InputStream& input, const Limits& limits) {
    Answer answer;
    answer.held = std::make_unique<Account>(limits.maxInFlightBytes);
    convertInto(input, limits, *answer.held, answer.json);
    return answer;
}

void ReleaseIdleMemory() {
    Arena::ReleasePool();
    Encoder::ReleaseScratch();
    malloc_trim(0);
}

bool ReleaseIdleMemoryIfQuiet() {
    const auto now = activity.load(std::memory_order_relaxed);
    if (activitySeen.exchange(now, std::memory_order_relaxed) != now ||
        running.load(std::memory_order_relaxed) != 0)
        return false;
    // Once per quiet spell: trimming walks every heap, and an idle process
    // that did it every tick spent its time in madvise.
    if (activityReleased.exchange(now, std::memory_order_relaxed) == now) return false;
    ReleaseIdleMemory();
    return true;
}

}  // namespace converter
