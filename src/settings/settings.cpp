/*
 * Maps the settings record to and from JSON through field tables, and computes the values that
 * callers use in place of the raw stored ones. Each table pairs members with their keys and serves
 * both the reader and the writer, so the two cannot drift apart. Reading goes from text through a
 * parsed document and a cursor to the read overloads, which nest: Settings holds a Governor, which
 * holds modes and IntentLimits. Writing goes the other way, through write_value and then one of
 * two dump functions.
 */
#include "settings/settings.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace settings {

namespace {

using strict_json::field;
using strict_json::Field;

// A word's position is its enumerator's number, for reading and writing alike: "maximum" is at
// index 2 and PerfMode::Maximum is 2. Reorder or extend this array and the enum together, or
// stored words would change meaning.
constexpr std::array<std::string_view, 3> kPerfWords{"lowpower", "balanced", "maximum"};
constexpr std::array<std::string_view, 2> kDeviceWords{"cpu", "gpu"};
constexpr std::array<std::string_view, 4> kQualityWords{"q85", "q92", "q95", "tiff"};

// Serves the enums whose words sit in an array in enumerator order; the cast from index to
// enumerator relies on that order. On a refusal it returns before the assignment, so out keeps its
// former value.
template <class E, std::size_t N>
Status read_enum(const strict_json::Cursor& c, std::string_view name, const std::array<std::string_view, N>& words,
                 E& out) {
    std::size_t index = 0;
    if (auto ok = strict_json::read_variant(c, name, words, index); !ok) return ok;
    out = static_cast<E>(index);
    return {};
}

const std::array<Field<IntentLimits>, 3> kLimitFields{
    field<&IntentLimits::ram_available_pct>("ram_available_pct"),
    field<&IntentLimits::cpu_reserve_pct>("cpu_reserve_pct"),
    field<&IntentLimits::gpu_queue>("gpu_queue"),
};

const std::array<Field<Governor>, 17> kGovernorFields{
    field<&Governor::enabled>("enabled"),
    field<&Governor::while_using_mode>("while_using_mode"),
    field<&Governor::when_away_mode>("when_away_mode"),
    field<&Governor::overnight_mode>("overnight_mode"),
    field<&Governor::away_after_minutes>("away_after_minutes"),
    field<&Governor::overnight_enabled>("overnight_enabled"),
    field<&Governor::overnight_start_minute>("overnight_start_minute"),
    field<&Governor::overnight_end_minute>("overnight_end_minute"),
    field<&Governor::ram_available_pct>("ram_available_pct"),
    field<&Governor::cpu_reserve_pct>("cpu_reserve_pct"),
    field<&Governor::while_using_limits>("while_using_limits"),
    field<&Governor::when_away_limits>("when_away_limits"),
    field<&Governor::overnight_limits>("overnight_limits"),
    field<&Governor::disk_floor_gb>("disk_floor_gb"),
    field<&Governor::disk_floor_pct>("disk_floor_pct"),
    field<&Governor::disk_floor_enforced>("disk_floor_enforced"),
    field<&Governor::background_priority>("background_priority"),
};

const std::array<Field<WatchedFolder>, 2> kWatchedFields{
    field<&WatchedFolder::path>("path"),
    field<&WatchedFolder::enabled>("enabled"),
};

// A new Settings member needs a line here too: without one it is neither read nor written, and a
// save followed by a load returns it to its default. The length is written by hand, and more lines
// than it says do not compile. Line order sets the order of the written keys, so keep it in step
// with the struct.
const std::array<Field<Settings>, 46> kSettingsFields{
    field<&Settings::library_root>("library_root"),
    field<&Settings::staging_dir>("staging_dir"),
    field<&Settings::archive_dir>("archive_dir"),
    field<&Settings::theme>("theme"),
    field<&Settings::verify_copies>("verify_copies"),
    field<&Settings::include_videos>("include_videos"),
    field<&Settings::video_import_policy>("video_import_policy"),
    field<&Settings::likeness_threshold>("likeness_threshold"),
    field<&Settings::auto_advance>("auto_advance"),
    field<&Settings::generate_daily>("generate_daily"),
    field<&Settings::derivative_cache_mb>("derivative_cache_mb"),
    field<&Settings::working_copy_long_edge>("working_copy_long_edge"),
    field<&Settings::raw_vault_enabled>("raw_vault_enabled"),
    field<&Settings::raw_vault_dir>("raw_vault_dir"),
    field<&Settings::meme_threshold>("meme_threshold"),
    field<&Settings::meme_move_threshold>("meme_move_threshold"),
    field<&Settings::meme_auto_route>("meme_auto_route"),
    field<&Settings::memes_dir>("memes_dir"),
    field<&Settings::memes_archive_dir>("memes_archive_dir"),
    field<&Settings::screenshots_dir>("screenshots_dir"),
    field<&Settings::unsure_dir>("unsure_dir"),
    field<&Settings::unsure_band>("unsure_band"),
    field<&Settings::video_folder_dir>("video_folder_dir"),
    field<&Settings::connected_library_address>("connected_library_address"),
    field<&Settings::originals_vault_dir>("originals_vault_dir"),
    field<&Settings::library_layout>("library_layout"),
    field<&Settings::auto_update_check>("auto_update_check"),
    field<&Settings::relay_checkin>("relay_checkin"),
    field<&Settings::perf_mode>("perf_mode"),
    field<&Settings::processing_device>("processing_device"),
    field<&Settings::ads_enabled>("ads_enabled"),
    field<&Settings::ocr_on_import>("ocr_on_import"),
    field<&Settings::full_copy_quality>("full_copy_quality"),
    field<&Settings::governor>("governor"),
    field<&Settings::governor_default_applied>("governor_default_applied"),
    field<&Settings::watched_folders>("watched_folders"),
    field<&Settings::ai_enabled>("ai_enabled"),
    field<&Settings::auto_describe_full_copies>("auto_describe_full_copies"),
    field<&Settings::defender_tip>("defender_tip"),
    field<&Settings::home_dashboard>("home_dashboard"),
    field<&Settings::analytics_enabled>("analytics_enabled"),
    field<&Settings::steward_sharing>("steward_sharing"),
    field<&Settings::training_photos_opt_in>("training_photos_opt_in"),
    field<&Settings::raw_import_planned>("raw_import_planned"),
    field<&Settings::originals_transfer_mode>("originals_transfer_mode"),
    field<&Settings::ai_features_answer>("ai_features_answer"),
};

}  // namespace

// The index is not checked, so the value must be one of the declared enumerators.
std::string_view word(PerfMode m) { return kPerfWords[static_cast<std::size_t>(m)]; }
std::string_view word(ProcessingDevice d) { return kDeviceWords[static_cast<std::size_t>(d)]; }
std::string_view word(FullCopyQuality q) { return kQualityWords[static_cast<std::size_t>(q)]; }

std::string_view label(PerfMode m) {
    switch (m) {
        case PerfMode::LowPower: return "Low power";
        case PerfMode::Balanced: return "Balanced";
        case PerfMode::Maximum: return "Full power";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "Balanced";
}

// For example, {"governor":{"enabled":false}} read leniently ends with three null limits, while a
// record without a governor key keeps 30/25/0, 50/10/1 and 75/10/2. The other members start the
// same in both cases.
Governor Governor::if_absent() {
    Governor g;
    g.while_using_limits.reset();
    g.when_away_limits.reset();
    g.overnight_limits.reset();
    return g;
}

// A stored 90 is used as 95, and 98 stays 98. The explicit type argument is needed because the
// literals are int and would not deduce to the same type as the field.
std::uint8_t likeness_threshold_in_use(const Settings& s) {
    return std::clamp<std::uint8_t>(s.likeness_threshold, 95, 100);
}
std::uint8_t meme_move_threshold_in_use(const Settings& s) {
    return std::clamp<std::uint8_t>(s.meme_move_threshold, 50, 100);
}
// A stored 40 is used as 25; a stored 0 has the same effect as an absent value.
std::uint8_t unsure_band_in_use(const Settings& s) {
    return s.unsure_band ? std::min<std::uint8_t>(*s.unsure_band, 25) : 0;
}
std::uint32_t working_copy_long_edge_in_use(const Settings& s) {
    const auto v = s.working_copy_long_edge;
    // A value out of range is replaced, not clamped: 500 and 40000 both give 3840, while 640 and
    // 32000 themselves are kept. Presence is tested first because the other tests dereference.
    return v && *v >= 640 && *v <= 32000 ? *v : 3840;
}
// Usage counts are kept only once the user has said yes: an unanswered switch is off.
bool analytics_in_use(const Settings& s) { return s.analytics_enabled.value_or(false); }
bool steward_sharing_in_use(const Settings& s) { return s.steward_sharing.value_or(false); }
bool originals_transfer_is_move(const Settings& s) {
    if (!s.originals_transfer_mode) return false;
    const std::string_view t = core::trim_ascii_space(*s.originals_transfer_mode);
    // The length test also guards std::equal, which reads as many characters from the literal as t
    // holds. " MOVE " is trimmed to four characters and matches; "moved" fails on length.
    return t.size() == 4 && std::equal(t.begin(), t.end(), "move", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}
// A clamped value maps to itself, so applying this again at each load or change alters nothing
// more.
void clamp_likeness_threshold(Settings& s) { s.likeness_threshold = likeness_threshold_in_use(s); }

Status read(const strict_json::Cursor& c, PerfMode& out) { return read_enum(c, "PerfMode", kPerfWords, out); }
Status read(const strict_json::Cursor& c, ProcessingDevice& out) {
    return read_enum(c, "ProcessingDevice", kDeviceWords, out);
}
Status read(const strict_json::Cursor& c, FullCopyQuality& out) {
    return read_enum(c, "FullCopyQuality", kQualityWords, out);
}

Status read(const strict_json::Cursor& c, IntentLimits& out) {
    // Filled in a local and assigned only at the end, so a refusal halfway leaves out as it was.
    // The readers of Governor, WatchedFolder and Settings below keep the same rule.
    IntentLimits v;
    if (auto ok = strict_json::read_record<IntentLimits>(c, "IntentLimits", kLimitFields, v); !ok) return ok;
    out = v;
    return {};
}

Status read(const strict_json::Cursor& c, Governor& out) {
    // Keys a present `governor` object lacks take their "if absent" values.
    Governor v = Governor::if_absent();
    if (auto ok = strict_json::read_record<Governor>(c, "Governor", kGovernorFields, v); !ok) return ok;
    out = v;
    return {};
}

Status read(const strict_json::Cursor& c, WatchedFolder& out) {
    WatchedFolder v;
    if (auto ok = strict_json::read_record<WatchedFolder>(c, "WatchedFolder", kWatchedFields, v); !ok) return ok;
    out = std::move(v);
    return {};
}

Status read(const strict_json::Cursor& c, Settings& out) {
    // Keys the object lacks keep the default record's values, `governor` included.
    Settings v;
    if (auto ok = strict_json::read_record<Settings>(c, "Settings", kSettingsFields, v); !ok) return ok;
    out = std::move(v);
    return {};
}

// Enums are written as their words, so the enumerator numbers never reach the JSON.
core::Json write_value(PerfMode m) { return core::Json(word(m)); }
core::Json write_value(ProcessingDevice d) { return core::Json(word(d)); }
core::Json write_value(FullCopyQuality q) { return core::Json(word(q)); }
core::Json write_value(const IntentLimits& l) { return strict_json::write_record<IntentLimits>(kLimitFields, l); }
core::Json write_value(const Governor& g) { return strict_json::write_record<Governor>(kGovernorFields, g); }
core::Json write_value(const WatchedFolder& w) { return strict_json::write_record<WatchedFolder>(kWatchedFields, w); }
core::Json write_value(const Settings& s) { return strict_json::write_record<Settings>(kSettingsFields, s); }

Result<Settings> deserialize(const core::Json& value) {
    return strict_json::read_whole<Settings>(strict_json::Cursor(value), strict_json::Missing::TakeDefault);
}

// Under the lenient reading, a caller that left keys out would silently reset those settings to
// their defaults; refusing makes it send the complete record.
Result<Settings> deserialize_whole(const core::Json& value) {
    return strict_json::read_whole<Settings>(strict_json::Cursor(value), strict_json::Missing::Refuse, Settings{},
                                       ". Send every key of the settings, as get_settings answers them.");
}

// Refusals come from two stages: parse rejects the text itself, and read_whole rejects what the
// parsed value holds. The document stays alive until the record is read, since the cursor is built
// over it.
Result<Settings> parse_settings(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return fail(doc.error());
    return strict_json::read_whole<Settings>(strict_json::Cursor(*doc), strict_json::Missing::TakeDefault);
}

// Both texts come from the same value tree, so a change to the field tables reaches them together.
std::string serialize(const Settings& s) { return strict_json::dump_compact(write_value(s)); }
std::string serialize_pretty(const Settings& s) { return strict_json::dump_pretty(write_value(s)); }

void to_json(core::Json& j, const Settings& s) { j = write_value(s); }

Result<std::filesystem::path> library_root_or_refuse(const command::State& state) {
    // Works on a copy of the settings, so a change made meanwhile does not affect the path being
    // returned.
    auto root = state.settings_copy().library_root;
    if (!root) return fail(kNoLibraryFolder);
    return std::filesystem::path(*root);
}

}  // namespace settings
