/*
 * Turns events into Server-Sent-Events text and queues it for each subscriber, whose wake call
 * prompts it to collect the text with take. Where both locks are needed the hub's comes first,
 * then the subscription's; new code must keep that order to avoid a deadlock.
 */
#include "shell/events.h"

#include <fmt/format.h>

namespace shell {

bool EventHub::Subscription::take(std::string& out) {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return false;
    for (auto& frame : frames_) out += frame;
    frames_.clear();
    return true;
}

bool EventHub::Subscription::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

EventHub::EventHub(std::set<std::string> standing_events) : standing_(std::move(standing_events)) {}

// Invalid UTF-8 in the payload is replaced, where the library's default would throw. The blank
// line ends the frame.
std::string EventHub::frame(std::string_view event, const core::Json& payload) {
    // dump() never emits a raw line break, so one data line carries the whole payload.
    return fmt::format("event: {}\ndata: {}\n\n", event,
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventHub::emit(std::string_view event, const core::Json& payload) {
    std::string text = frame(event, payload);
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Kept even when nobody is subscribed, so that a later subscriber can start from it.
    if (standing_.contains(std::string(event))) latest_.insert_or_assign(std::string(event), text);
    for (const auto& sub : subscribers_) {
        std::lock_guard sub_lock(sub->mutex_);
        // A full queue loses its oldest frame, so a slow page misses old events, not new ones.
        if (sub->frames_.size() >= kMaxQueued) sub->frames_.pop_front();
        sub->frames_.push_back(text);
        // Runs with both locks held: calling take from inside the wake would deadlock.
        if (sub->wake_) sub->wake_();
    }
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(Wake wake) {
    auto sub = std::make_shared<Subscription>();
    sub->wake_ = std::move(wake);
    std::lock_guard lock(mutex_);
    // Copying and joining happen under one hub lock, so no event can slip in between and be lost.
    for (const auto& [name, text] : latest_) sub->frames_.push_back(text);
    if (closed_) sub->closed_ = true;
    else subscribers_.insert(sub);
    if ((closed_ || !sub->frames_.empty()) && sub->wake_) sub->wake_();
    return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(subscription);
    // No wake after this: the connection that listened may be gone.
    std::lock_guard sub_lock(subscription->mutex_);
    // Wakes run under the hub's lock, so none is still running once this returns.
    subscription->wake_ = nullptr;
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& sub : subscribers_) {
        std::lock_guard sub_lock(sub->mutex_);
        sub->closed_ = true;
        if (sub->wake_) sub->wake_();
    }
    // Queued frames survive in the subscriptions their holders still own and can still be taken.
    subscribers_.clear();
}

}  // namespace shell
