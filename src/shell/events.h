// Events to the page: every emitted event is serialised once and queued for each
// connected page. A page that connects late first receives the latest value of the
// events that describe a standing state (whether new work may start), so it never has to
// guess what it missed.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"

namespace shell {

class EventHub {
  public:
    // Called, under the hub's lock, each time frames arrive for a subscription or the hub
    // closes: it must only hand the news on (post it to the connection), never block.
    using Wake = std::function<void()>;

    class Subscription {
      public:
        // Moves every queued Server-Sent-Events frame to the end of `out`; false when none was queued.
        bool take(std::string& out);
        bool closed() const;

      private:
        friend class EventHub;
        mutable std::mutex mutex_;
        std::deque<std::string> frames_;
        bool closed_ = false;
        Wake wake_;
    };

    explicit EventHub(std::set<std::string> standing_events = {"gate_status"});

    void emit(std::string_view event, const core::Json& payload);
    // The new subscription starts with the standing states queued; `wake` is called at once
    // when there are any.
    std::shared_ptr<Subscription> subscribe(Wake wake);
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);
    // Ends every subscription (at shutdown).
    void close();

    static std::string frame(std::string_view event, const core::Json& payload);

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
