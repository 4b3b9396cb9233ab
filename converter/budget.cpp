#include "converter/budget.h"

#include <mutex>

namespace converter {

namespace {
std::atomic<std::size_t> total{0};
std::atomic<std::size_t> spare{0};
}  // namespace

// The accounts that hold over kTrackFrom. One lock guards the list and every
// choice of whom to stop, so two askers never both stop someone for the same
// excess.
struct Registry {
    std::mutex lock;
    Account* head = nullptr;

    static Registry& get() {
        static Registry* r = new Registry;  // never destroyed: accounts may outlive statics
        return *r;
    }
};

Account::~Account() {
    if (listed_) {
        Registry& r = Registry::get();
        std::lock_guard<std::mutex> g(r.lock);
        (prev_ ? prev_->next_ : r.head) = next_;
        if (next_) next_->prev_ = prev_;
    }
    total.fetch_sub(Held(), std::memory_order_relaxed);
}

void Account::enroll() {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> g(r.lock);
    next_ = r.head;
    if (next_) next_->prev_ = this;
    r.head = this;
    listed_ = true;
}

bool Account::TryCharge(std::size_t n) {
    if (Stopped()) return false;
    const std::size_t now = total.fetch_add(n, std::memory_order_relaxed) + n;
    add(n);
    if (!listed_ && Grown() > kTrackFrom) enroll();
    if (now <= limit_ || makeRoom(false)) return true;
    Release(n);
    return false;
}

void Account::Charge(std::size_t n) {
    const std::size_t now = total.fetch_add(n, std::memory_order_relaxed) + n;
    add(n);
    if (!listed_ && Grown() > kTrackFrom) enroll();
    if (now > limit_) makeRoom(true);
}

void Account::Release(std::size_t n) {
    held_.store(Held() - n, std::memory_order_relaxed);
    total.fetch_sub(n, std::memory_order_relaxed);
}

void Account::Adopt(std::size_t n) {
    spare.fetch_sub(n, std::memory_order_relaxed);
    add(n);
    adopted_.store(adopted_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Account::ChargeSpare(std::size_t n) {
    spare.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
}

void Account::ReleaseSpare(std::size_t n) {
    spare.fetch_sub(n, std::memory_order_relaxed);
    total.fetch_sub(n, std::memory_order_relaxed);
}

std::size_t Account::Total() { return total.load(std::memory_order_relaxed); }

// The total is past the limit with this account's charge in it. Returns
// whether the charge may stay: false only when this conversion is stopped.
bool Account::makeRoom(bool must) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> g(r.lock);
    if (spare.load(std::memory_order_relaxed) != 0) ReleaseSpareMemory();
    const bool reading = !done_.load(std::memory_order_relaxed) && !Stopped();
    for (;;) {
        const std::size_t now = total.load(std::memory_order_relaxed);
        if (now <= limit_) return true;
        if (now > limit_ + limit_ / 2) {
            // Stopped conversions that do not come back to read hold this
            // much: nothing may grow now but what must.
            if (reading) stop_.store(true, std::memory_order_relaxed);
            return must;
        }
        std::size_t leaving = 0;
        Account* largest = nullptr;
        for (Account* a = r.head; a != nullptr; a = a->next_) {
            // An answer goes as its caller reads it; a stopped conversion at
            // its next charge or read.
            if (a->done_.load(std::memory_order_relaxed) || a->Stopped()) {
                leaving += a->Held();
            } else if (a != this && (largest == nullptr || a->Grown() > largest->Grown())) {
                largest = a;
            }
        }
        // Those still reading fit: the excess is on its way back.
        if (now - leaving <= limit_) return true;
        if (largest != nullptr && (!reading || largest->Grown() > Grown())) {
            largest->stop_.store(true, std::memory_order_relaxed);
            continue;
        }
        if (!reading) return true;  // nobody left to stop
        stop_.store(true, std::memory_order_relaxed);
        return must;
    }
}

}  // namespace converter
