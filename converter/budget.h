#pragma once
// The memory all conversions in flight hold together, and who gives way when
// it runs short.
//
// Each conversion charges one Account for what it holds: its tree's arena,
// its read buffers, the JSON text it is going to write (reserved while it
// reads) and that text itself until the caller lets go of it. The accounts
// share one total. Past the limit, the conversions still reading must fit
// in it by themselves: when they do not, the one that has grown the most
// (Grown) is told to stop, and the asker goes on; only when the asker has
// grown the most does it stop itself. A stopped conversion sees Stopped() at
// its next charge and before each read, then ends as at a failed read and
// gives its memory back. So the total passes the limit only by what stopped
// conversions and answers being written still hold, until the former read
// again and callers read the latter. Should they not (targets that stall),
// past limit + limit / 2 no conversion may grow at all: whoever asks then
// stops, whatever its size. A conversion that has finished reading is never
// told to stop: it cannot stop any more, and what it holds is its answer.
//
// A charge that keeps the total within the limit is at most one relaxed
// atomic add; only a conversion that comes to hold over kTrackFrom takes a lock, once to
// be listed and once to leave the list, and only a charge past the limit
// takes the lock to choose whom to stop. Thread-safe; an Account itself is
// used by the one task that runs its conversion.

#include <atomic>
#include <cstddef>

namespace converter {

class Account {
public:
    // Past this, an account is listed: among those that may be told to
    // stop, and counted in what stopped conversions and answers hold.
    static constexpr std::size_t kTrackFrom = std::size_t{1} << 20;
    // The total counts each account ahead of what it holds by up to twice
    // this, never behind: small charges then touch no shared cache line.
    static constexpr std::size_t kAhead = std::size_t{16} << 10;

    explicit Account(std::size_t limit) : limit_(limit) {}
    ~Account();  // gives back whatever it still holds
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Adds n bytes unless, the total past the limit, this conversion is the
    // one to stop (see above): then nothing is added, it is stopped and false
    // comes back. Always false once stopped.
    bool TryCharge(std::size_t n);
    // Adds n bytes whatever the total, for memory already taken or that a
    // finished reading must have (the JSON text of what was read); past the
    // limit it chooses whom to stop as TryCharge does, which may be this one.
    void Charge(std::size_t n);
    void Release(std::size_t n);
    // Makes n bytes already counted in the total as spare this account's.
    void Adopt(std::size_t n);

    // Whether this conversion may grow at all: TryCharge(0), without
    // writing to the total while it is within the limit.
    bool MayGrow() {
        return !Stopped() && (total_.load(std::memory_order_relaxed) <= limit_ || makeRoom(false));
    }

    // Whether memory runs short: the total past half the limit.
    bool Short() const { return total_.load(std::memory_order_relaxed) > limit_ / 2; }

    bool Stopped() const { return stop_.load(std::memory_order_relaxed); }
    // Reading is over: from now on this account is never told to stop.
    void FinishReading() { done_.store(true, std::memory_order_relaxed); }
    std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
    // What it holds beyond the warm memory it adopted: how large it has
    // grown, which decides who holds the most. A small conversion handed a
    // big conversion's warm pages does not count as big.
    std::size_t Grown() const {
        const std::size_t held = Held(), adopted = adopted_.load(std::memory_order_relaxed);
        return held > adopted ? held - adopted : 0;
    }

    // Bytes held by no account but counted in the total: memory kept warm for
    // the next conversions, which a charge past the limit gives back first.
    static void ChargeSpare(std::size_t n);
    static void ReleaseSpare(std::size_t n);

    // Everything counted: all accounts and the spare.
    static std::size_t Total();

private:
    friend struct Registry;
    bool makeRoom(bool must);
    void enroll();
    std::size_t post();
    void add(std::size_t n) { held_.store(Held() + n, std::memory_order_relaxed); }

    static std::atomic<std::size_t> total_;

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};  // written by the owner only; read by whoever chooses
    std::atomic<std::size_t> adopted_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::size_t posted_ = 0;   // what the total counts for this account; owner only
    bool listed_ = false;      // owner only
    Account* prev_ = nullptr;  // in the registry's list, under its lock
    Account* next_ = nullptr;
};

// Gives back the memory conversions keep warm for the next ones (the
// tree arena's pool). Called by a charge past the limit, before anyone is
// told to stop.
void ReleaseSpareMemory();

}  // namespace converter
