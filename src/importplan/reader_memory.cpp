#include "importplan/reader_memory.h"

#include <algorithm>

namespace importplan {

std::size_t ReaderMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

ReaderMemory::Share::~Share() {
    if (reading_) done_reading(0);
    give_back();
}

void ReaderMemory::Share::ask_for(std::size_t need, const std::function<void()>& let_go) {
    ReaderMemory& m = memory_;
    {
        std::lock_guard lock(m.mutex_);
        // What this share keeps already covers the file, or the budget has room for the rest.
        if (need <= mine_ || m.held_ - mine_ + need <= m.budget_) {
            m.held_ = m.held_ - mine_ + std::max(need, mine_);
            mine_ = std::max(need, mine_);
            reading_ = true;
            ++m.reading_;
            return;
        }
    }
    // No room: what this share keeps is let go before waiting, so that no reader waits while
    // holding memory another reader waits for.
    if (let_go) let_go();
    std::unique_lock lock(m.mutex_);
    m.held_ -= mine_;
    mine_ = 0;
    m.changed_.notify_all();
    m.changed_.wait(lock, [&] { return m.held_ + need <= m.budget_ || m.reading_ == 0; });
    m.held_ += need;
    mine_ = need;
    reading_ = true;
    ++m.reading_;
}

void ReaderMemory::Share::done_reading(std::size_t keep) {
    ReaderMemory& m = memory_;
    std::lock_guard lock(m.mutex_);
    if (reading_) {
        reading_ = false;
        --m.reading_;
    }
    // What the reader keeps is held whatever the estimate was: it is there.
    m.held_ = m.held_ - mine_ + keep;
    mine_ = keep;
    m.changed_.notify_all();
}

void ReaderMemory::Share::give_back() {
    ReaderMemory& m = memory_;
    std::lock_guard lock(m.mutex_);
    m.held_ -= mine_;
    mine_ = 0;
    m.changed_.notify_all();
}

}  // namespace importplan
