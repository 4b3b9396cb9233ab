#include "converter/budget.h"

#include <mutex>

namespace converter {

std::atomic<std::size_t> Account::total_{0};

namespace {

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
    if (posted_ != 0) total_.fetch_sub(posted_, std::memory_order_relaxed);
}

void Account::enroll() {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> g(r.lock);
    next_ = r.head;
    if (next_) next_->prev_ = this;
    r.head = this;
    listed_ = true;
}

// Posts to the total what this account holds beyond what it posted, and
// kAhead more, so that the small charges that follow touch no shared line.
// Returns the total after it.
std::size_t Account::post() {
    const std::size_t delta = Held() + kAhead - posted_;
    posted_ += delta;
    if (!listed_ && Grown() > kTrackFrom) enroll();
    return total_.fetch_add(delta, std::memory_order_relaxed) + delta;
}

bool Account::TryCharge(std::size_t n) {
    if (Stopped()) return false;
    add(n);
    if (Held() <= posted_) return true;  // admitted with an earlier post
    if (post() <= limit_ || makeRoom(false)) return true;
    Release(n);
    return false;
}

void Account::Charge(std::size_t n) {
    add(n);
    if (Held() > posted_ && post() > limit_) makeRoom(true);
}

void Account::Release(std::size_t n) {
    held_.store(Held() - n, std::memory_order_relaxed);
    if (posted_ > Held() + 2 * kAhead) {
        const std::size_t delta = posted_ - Held() - kAhead;
        posted_ -= delta;
        total_.fetch_sub(delta, std::memory_order_relaxed);
    }
}

void Account::Adopt(std::size_t n) {
    spare.fetch_sub(n, std::memory_order_relaxed);  // already in the total
    add(n);
    posted_ += n;
    adopted_.store(adopted_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Account::ChargeSpare(std::size_t n) {
    spare.fetch_add(n, std::memory_order_relaxed);
    total_.fetch_add(n, std::memory_order_relaxed);
}

void Account::ReleaseSpare(std::size_t n) {
    spare.fetch_sub(n, std::memory_order_relaxed);
    total_.fetch_sub(n, std::memory_order_relaxed);
}

std::size_t Account::Total() { return total_.load(std::memory_order_relaxed); }

// The total is past the limit with this account's charge in it. Returns
// whether the charge may stay: false only when this conversion is stopped.
bool Account::makeRoom(bool must) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> g(r.lock);
    if (spare.load(std::memory_order_relaxed) != 0) ReleaseSpareMemory();
    const bool reading = !done_.load(std::memory_order_relaxed) && !Stopped();
    for (;;) {
        const std::size_t now = total_.load(std::memory_order_relaxed);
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
