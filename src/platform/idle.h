// How long the user has been away from keyboard and mouse, and whether a program has asked
// the desktop to stay awake (a video, a presentation, a game), read from the desktop session
// over D-Bus. Sources, in order: GNOME's Mutter idle monitor, the freedesktop ScreenSaver
// service, then logind's idle hint for this session. When none answers, the idle time is
// unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

struct UserActivity {
    std::optional<uint64_t> idle_seconds;  // absent: nothing would say
    bool presence = false;                 // a program holds an idle inhibitor for this user
};

// Keeps its bus connections between readings; safe to call from several threads (one
// reading at a time). Each source answers within a quarter of a second or counts as silent.
class SessionActivity {
  public:
    SessionActivity();
    ~SessionActivity();
    SessionActivity(const SessionActivity&) = delete;
    SessionActivity& operator=(const SessionActivity&) = delete;

    UserActivity read();

  private:
    struct Buses;
    std::mutex mutex_;
    std::unique_ptr<Buses> buses_;
};

}  // namespace platform
