// A host that keeps every event sent to the page, installed as the process-wide host for
// the lifetime of one test.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command/host.h"

namespace testing_support {

class RecordingHost final : public command::Host {
  public:
    RecordingHost() { command::store_host(this); }
    ~RecordingHost() override { command::store_host(nullptr); }

    void emit(std::string_view event, const core::Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), payload);
        }
        if (on_emit) on_emit(event, payload);
    }
    // Called on the emitting thread after the event is kept; set before the work that emits.
    std::function<void(std::string_view, const core::Json&)> on_emit;
    void set_asset_scope(std::vector<std::filesystem::path>) override {}

    std::vector<core::Json> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<core::Json> out;
        for (const auto& [name, payload] : events_)
            if (name == event) out.push_back(payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

}  // namespace testing_support
