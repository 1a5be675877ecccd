// Whether a newer release of the program is published: the release listing asked for at
// most once a day (unless the user asks now), the check stamp that remembers the last
// attempt, and the sentence that tells the user what this request reveals.
//
// - The check downloads the listing alone (at most 65,536 bytes), with no header of the
//   program's own; it changes nothing but `check-stamp.json`.
// - Every attempt that reaches the shelf writes the stamp, failures included, so a failing
//   shelf is asked once a day rather than at every start.
// - It never fails: every outcome is an `UpdateCheck` object with a sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/result.h"

namespace update_check {

inline constexpr int64_t kIntervalSeconds = 86400;
inline constexpr uint64_t kListingLimit = 65536;

// The Settings screen that holds the switch (its row "Checking for updates"), as the sentences name it.
inline constexpr const char* kSwitchScreen = "What leaves this computer";

// The last attempt's time from `check-stamp.json`; none for a missing, unreadable or null stamp.
std::optional<int64_t> read_stamp(const std::filesystem::path& updates_dir);
void write_stamp(const std::filesystem::path& updates_dir, int64_t unix_seconds);

// The check, given the switch as read from the settings, the updates folder (or the
// sentence of its lookup) and the clock.
core::Json check_for_update(bool auto_update_check, const Result<std::filesystem::path>& updates_dir, bool force,
                            int64_t now_unix);

core::Json disclosure();

}  // namespace update_check
