// Holds a job at the moment it is about to read one photo's file (imaging/proven_picture.h),
// until the test lets it go: for tests that pause, kill a helper or look at a job in the middle
// of its work. The watch ends when this goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "imaging/proven_picture.h"

namespace testing_support {

class HeldRead {
  public:
    // Holds the first read of the photo whose recorded path is `rel_path`.
    explicit HeldRead(std::string rel_path) : rel_(std::move(rel_path)) {
        imaging::watch_reads([this](const proven_read::Source& source) {
            if (source.photo.rel_path != rel_) return;
            std::unique_lock lock(mutex_);
            if (arrived_) return;
            arrived_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        });
    }
    ~HeldRead() {
        release();
        imaging::watch_reads({});
    }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // True once the job is held at the photo (generous, for a loaded machine).
    bool wait_for_reader() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return arrived_; });
    }
    // The job reads the photo's file and carries on.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::string rel_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool released_ = false;
};

}  // namespace testing_support
