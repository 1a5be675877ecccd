// One running Orrerium per data home: an exclusive lock on "orrerium.lock" and a Unix
// socket beside it. A later start hands over to the running one ("focus") and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/result.h"

namespace shell {

class SingleInstance {
  public:
    // The lock decides: whoever holds it is the running instance. When another holds it and
    // cannot be reached, acquire() refuses, and no second instance ever runs.
    enum class Role {
        Primary,     // we hold the lock and listen for later starts
        HandedOver,  // another instance runs and took the hand-over; `running_reply` has its answer
    };

    // Called in the running instance for each hand-over; returns the reply for the later start.
    using OnSecondStart = std::function<std::string()>;

    ~SingleInstance();

    Result<Role> acquire(const std::filesystem::path& folder);
    // Starts answering later starts (Primary only).
    void serve(OnSecondStart on_second_start);
    const std::string& running_reply() const { return reply_; }

  private:
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
    std::string reply_;
    std::jthread thread_;
};

}  // namespace shell
