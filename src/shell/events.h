// Events to the page: every emitted event is serialised once and queued for each
// connected page. A page that connects late first receives the latest value of the
// events that describe a standing state (whether new work may start), so it never has to
// guess what it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/json.h"

namespace shell {

class EventHub {
  public:
    class Subscription {
      public:
        // Waits up to `timeout` for the next Server-Sent-Events frame. False on timeout or
        // when the hub closed (then `closed()` is true).
        bool next(std::string& frame, std::chrono::milliseconds timeout);
        bool closed() const;

      private:
        friend class EventHub;
        mutable std::mutex mutex_;
        std::condition_variable ready_;
        std::deque<std::string> frames_;
        bool closed_ = false;
    };

    explicit EventHub(std::set<std::string> standing_events = {"gate_status"});

    void emit(std::string_view event, const lib::Json& payload);
    std::shared_ptr<Subscription> subscribe();
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);
    // Ends every subscription (at shutdown).
    void close();

    static std::string frame(std::string_view event, const lib::Json& payload);

  private:
    // A page that stops reading must not make the program grow without bound.
    static constexpr std::size_t kMaxQueued = 4096;

    std::mutex mutex_;
    std::set<std::string> standing_;
    std::map<std::string, std::string, std::less<>> latest_;
    std::set<std::shared_ptr<Subscription>> subscribers_;
    bool closed_ = false;
};

}  // namespace shell
