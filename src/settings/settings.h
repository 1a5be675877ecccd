// The user's whole configuration in one record, with its JSON reader and its two writers.
//
// Reading is lenient about what a record lacks (a missing key takes the default record's
// value; with a `governor` object present, its own missing keys take their "if absent"
// values) and strict about what it holds (a key twice, a wrong type, a number out of
// range or an unknown enumeration word refuses the whole value). Writing always puts
// every key, in the order the fields are declared here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/state.h"
#include "core/json.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace settings {

// How much of the computer background work may use, from least to most.
enum class PerfMode : std::uint8_t { LowPower, Balanced, Maximum };
// The device the user asks for the heavy image work.
enum class ProcessingDevice : std::uint8_t { Cpu, Gpu };
// Quality of the Quick-View Copies: JPEG quality 85, 92 or 95, or lossless TIFF.
enum class FullCopyQuality : std::uint8_t { Q85, Q92, Q95, Tiff };

std::string_view word(PerfMode m);
std::string_view word(ProcessingDevice d);
std::string_view word(FullCopyQuality q);
// "Low power", "Balanced", "Full power".
std::string_view label(PerfMode m);

// Limits of one situation of the resource governor.
struct IntentLimits {
    std::uint8_t ram_available_pct = 50;  // share of free memory jobs may use
    std::uint8_t cpu_reserve_pct = 10;    // share of logical processors kept free
    std::uint8_t gpu_queue = 1;           // jobs that may use the graphics card at once
    bool operator==(const IntentLimits&) const = default;
};

// The resource governor's settings. A default-constructed Governor is the record default
// (the three limits set); a `governor` object read from JSON starts instead from
// `if_absent()`, whose limits are null.
struct Governor {
    bool enabled = true;
    PerfMode while_using_mode = PerfMode::LowPower;
    PerfMode when_away_mode = PerfMode::Balanced;
    PerfMode overnight_mode = PerfMode::Maximum;
    std::uint32_t away_after_minutes = 3;
    bool overnight_enabled = true;
    std::uint32_t overnight_start_minute = 60;
    std::uint32_t overnight_end_minute = 420;
    std::uint8_t ram_available_pct = 50;
    std::uint8_t cpu_reserve_pct = 10;
    std::optional<IntentLimits> while_using_limits = IntentLimits{30, 25, 0};
    std::optional<IntentLimits> when_away_limits = IntentLimits{50, 10, 1};
    std::optional<IntentLimits> overnight_limits = IntentLimits{75, 10, 2};
    std::uint32_t disk_floor_gb = 10;
    std::uint8_t disk_floor_pct = 5;
    bool disk_floor_enforced = true;
    bool background_priority = true;

    static Governor if_absent();
    bool operator==(const Governor&) const = default;
};

struct WatchedFolder {
    std::string path;
    bool enabled = false;
    bool operator==(const WatchedFolder&) const = default;
};

struct Settings {
    std::optional<std::string> library_root;
    std::optional<std::string> staging_dir;
    std::optional<std::string> archive_dir;
    std::string theme = "dark";
    bool verify_copies = true;
    bool include_videos = false;
    std::optional<std::string> video_import_policy;
    std::uint8_t likeness_threshold = 98;
    bool auto_advance = true;
    bool generate_daily = false;
    std::uint32_t derivative_cache_mb = 25600;
    std::optional<std::uint32_t> working_copy_long_edge;
    bool raw_vault_enabled = false;
    std::optional<std::string> raw_vault_dir;
    std::uint8_t meme_threshold = 70;
    std::uint8_t meme_move_threshold = 98;
    bool meme_auto_route = true;
    std::optional<std::string> memes_dir;
    std::optional<std::string> memes_archive_dir;
    std::optional<std::string> screenshots_dir;
    std::optional<std::string> unsure_dir;
    std::optional<std::uint8_t> unsure_band;
    std::optional<std::string> video_folder_dir;
    std::optional<std::string> connected_library_address;
    std::optional<std::string> originals_vault_dir;
    std::optional<std::string> library_layout;
    bool auto_update_check = true;
    bool relay_checkin = false;
    PerfMode perf_mode = PerfMode::Balanced;
    ProcessingDevice processing_device = ProcessingDevice::Cpu;
    bool ads_enabled = false;
    bool ocr_on_import = false;
    FullCopyQuality full_copy_quality = FullCopyQuality::Q92;
    Governor governor;
    std::optional<std::string> governor_default_applied;
    std::vector<WatchedFolder> watched_folders;
    bool ai_enabled = false;
    bool auto_describe_full_copies = false;
    bool defender_tip = false;
    bool home_dashboard = true;
    std::optional<bool> analytics_enabled;
    std::optional<bool> steward_sharing;
    bool training_photos_opt_in = false;
    std::optional<bool> raw_import_planned;
    std::optional<std::string> originals_transfer_mode;
    std::optional<std::string> ai_features_answer;

    bool operator==(const Settings&) const = default;
};

// ---- the values every user of these fields takes, rather than the stored ones
std::uint8_t likeness_threshold_in_use(const Settings& s);   // clamped to 95..100
std::uint8_t meme_move_threshold_in_use(const Settings& s);  // clamped to 50..100
std::uint8_t unsure_band_in_use(const Settings& s);          // absent 0, at most 25
std::uint32_t working_copy_long_edge_in_use(const Settings& s);  // 640..32000, else 3840
bool analytics_in_use(const Settings& s);                    // absent counts as false: off until turned on
bool steward_sharing_in_use(const Settings& s);              // absent counts as false
bool originals_transfer_is_move(const Settings& s);          // trimmed, ASCII case-blind "move"
// The likeness threshold stored clamped, as the loader and every change store it.
void clamp_likeness_threshold(Settings& s);

// ---- reading and writing
// The readers of each type (found by the strict reader's templates).
Status read(const strict_json::Cursor& c, PerfMode& out);
Status read(const strict_json::Cursor& c, ProcessingDevice& out);
Status read(const strict_json::Cursor& c, FullCopyQuality& out);
Status read(const strict_json::Cursor& c, IntentLimits& out);
Status read(const strict_json::Cursor& c, Governor& out);
Status read(const strict_json::Cursor& c, WatchedFolder& out);
Status read(const strict_json::Cursor& c, Settings& out);

core::Json write_value(PerfMode m);
core::Json write_value(ProcessingDevice d);
core::Json write_value(FullCopyQuality q);
core::Json write_value(const IntentLimits& l);
core::Json write_value(const Governor& g);
core::Json write_value(const WatchedFolder& w);
core::Json write_value(const Settings& s);

// A JSON value read into a record; keys the value lacks take the defaults.
Result<Settings> deserialize(const core::Json& value);
// A whole record that must hold every key, at every depth (what `set_settings` receives).
Result<Settings> deserialize_whole(const core::Json& value);
// The text of settings.json: one JSON value, read as above; refusals end with the line
// and column.
Result<Settings> parse_settings(std::string_view text);

// All keys in declaration order, no white space.
std::string serialize(const Settings& s);
// All keys in declaration order, two-space indentation, no line break at the end.
std::string serialize_pretty(const Settings& s);

// For answers of commands (the compact form's value).
void to_json(core::Json& j, const Settings& s);

inline constexpr const char* kNoLibraryFolder = "Set a library folder in Settings first.";

// The library folder as stored in the settings (the disk is not consulted), or the
// refusal the user reads when none is set. An empty text counts as set.
Result<std::filesystem::path> library_root_or_refuse(const command::State& state);

}  // namespace settings
