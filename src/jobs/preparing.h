// The step every preparing loop takes once per item (working out what a long operation will
// do before doing it): progress at a fixed stride, and the stop or pause the user asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace jobs {

inline constexpr uint64_t kPrepareStride = 64;

// What the loop's caller lends it for the length of the loop.
struct PrepareContext {
    const std::atomic<bool>& stop;
    const std::atomic<bool>& pause;
    const std::function<void(uint64_t done, uint64_t total, core::Json detail)>& progress;
};

// Reports {"phase", "prepared", "to_prepare"} when `prepared` is a multiple of 64 (0
// included) or equals `to_prepare` (0 when unknown); then answers the stop marker when the
// stop flag is raised, else the pause marker when the pause flag is, else none. The loop
// ends at once on a marker and hands it up as its error text.
std::optional<std::string> materialize_progress(const PrepareContext& context, const std::string& phase,
                                                uint64_t prepared, uint64_t to_prepare);

}  // namespace jobs
