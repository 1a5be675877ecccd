// Usage counts: while the user's usage-count switch is on, a few facts about the program's
// own use (an import finished, photos sorted by hand, a screen opened, the switch flipped)
// are each appended as one line of JSON to a per-day file of the outbox channel `analytics`
// under a base folder (the data home, or a library's `.orrerium` folder). Nothing here sends
// anything anywhere. Each base folder has its own install id, a random-looking number made
// once on this computer that says nothing about the user.
//
// The recorder never fails and never reports: a switch that is off, a folder or file that
// cannot be written, each drops the one record and the caller goes on. It reads only the
// process-wide switch (`settings::ANALYTICS_ACTIVE`), never the settings, so callers may hold
// the settings lock while they record. Records from several threads append to the same day
// file without waiting for one another; each line is written by one append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace analytics {

struct ImportCompleted {
    uint64_t imported = 0, auto_sorted = 0, unsure = 0, duplicates_found = 0;
};
struct ClassifyAction {
    uint64_t corrected = 0;
};
struct FeatureUsed {
    std::string feature;
};
struct OptOutChanged {
    bool enabled = true;
};
using AnalyticsEvent = std::variant<ImportCompleted, ClassifyAction, FeatureUsed, OptOutChanged>;

inline constexpr const char* kRecordName = "orrerium.analytics.v1";
inline constexpr const char* kChannel = "analytics";
inline constexpr const char* kInstallIdFile = "install_id.txt";

// The one line a record is written as (without its line feed): record, app_version, os,
// install_id, day, event, then the event's own fields.
core::Json record_of(std::string_view install_id, std::string_view day, const AnalyticsEvent& event);

// Appends the event to `<base>/outbox/analytics/<day>.jsonl` when the switch is on, then
// trims the channel to its cap. `day` is "%Y-%m-%d"; any other text drops the record.
void record_event(const std::filesystem::path& base, std::string_view day, const AnalyticsEvent& event);

// The base folder's install id: the trimmed text of `<base>/install_id.txt` when it holds
// any, else a new one (64 lower-case hexadecimal characters) written there, the folder made
// first. The file system's error when neither works.
Result<std::string> install_id(const std::filesystem::path& base);

// The page opened a screen: `feature_used` with that name in the library's `.orrerium`
// folder for today; nothing without a library folder. Answers null either way.
Status analytics_note_feature_used(command::CallContext& ctx, std::string feature);

// Binds the command and hands the settings change its recorder of the switch's own event.
void register_commands(command::CommandTable& table);

}  // namespace analytics
