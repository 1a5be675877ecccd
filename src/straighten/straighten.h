// Straightening a folder tree outside the library into five bucket folders made directly
// inside its root (RAW, NON-RAW, Screenshots, Memes, Others): the buckets, the decision of
// which bucket each file of a folder belongs in and which files travel together, and the one
// progress record the `archive_straighten` job sends in both its stages (planning, running).
//
// Deciding is pure computation on a folder's listing, except at thorough depth, where a
// candidate picture is decoded and shown to the meme detector; it never fails. Safe on any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"

namespace straighten {

// The buckets in their fixed order: counters and tables everywhere follow it.
enum class Category : uint8_t { raw = 0, non_raw = 1, screenshots = 2, memes = 3, others = 4 };
inline constexpr std::array<Category, 5> kCategories{Category::raw, Category::non_raw, Category::screenshots,
                                                     Category::memes, Category::others};
// "raw", "non_raw", "screenshots", "memes", "others".
std::string_view category_code(Category c);
// The bucket folder's name, which is also its label: "RAW", "NON-RAW", "Screenshots", "Memes", "Others".
std::string_view bucket_folder(Category c);
// The codes compared exactly; any other text reads as others.
Category parse_category(std::string_view code);

// The sidecar extensions that travel with a picture of the same stem or name.
bool is_sidecar_extension(std::string_view lower_extension);

// One file of the folder being planned, as its listing shows it.
struct PlannedFile {
    std::string name;
    std::string lower_name;
    std::string extension;  // ASCII-lower-cased text after the last dot; empty without one
    std::string stem;       // lower-cased name up to its last dot; the whole lower name without one
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool is_raw = false;
    bool is_sidecar = false;
};
PlannedFile planned_file(std::string name, uint64_t size, int64_t mtime_ns);

struct MoveDecision {
    std::size_t index = 0;                 // the file's place in the folder's list
    std::optional<std::size_t> principal;  // set for a companion: the index of the file it travels with
    std::string why;
    Category category = Category::others;
};

// The name-and-extension decision for one file that is not a sidecar.
std::pair<Category, std::string> classify_file(const PlannedFile& file);

// What the meme detector makes of one picture, for thorough depth: a score 0..100, whether it
// is flagged, the lean ("meme", "screenshot", anything else for cannot tell) and the evidence.
struct PictureLook {
    uint8_t score = 0;
    bool flagged = false;
    std::string verdict;
    std::vector<std::string> evidence;
};
// Decodes the file by its contents and hands it to the detector with no camera EXIF and no
// recognised text; none when it cannot be opened or decoded.
std::optional<PictureLook> look_at_picture(const std::filesystem::path& file, std::string_view name,
                                           std::string_view extension);

struct DecideOptions {
    bool thorough = false;
    uint8_t threshold = 98;  // clamped into 50..100 by the caller's settings
    // The learned lean replacing the detector's verdict (null: the detector's own stands).
    std::function<std::optional<std::string>(const std::vector<std::string>& evidence, bool flagged)> learned;
    // Stands in for `look_at_picture` in tests.
    std::function<std::optional<PictureLook>(const std::filesystem::path&, const PlannedFile&)> look;
};

// The folder's decisions in writing order: principals before their companions.
std::vector<MoveDecision> decide_folder(const std::vector<PlannedFile>& files, const std::filesystem::path& folder,
                                        const DecideOptions& options);

// The planning options of a walk: the threshold of the settings and, at thorough depth, the
// learning sorter's lean when it is switched on and has learned enough to apply.
DecideOptions decide_options(catalog::Connection& conn, uint8_t threshold_setting, bool thorough);

// ---- progress

inline constexpr std::size_t kKeptErrors = 50;

struct Progress {
    std::string phase;
    int64_t plan_id = 0;
    std::string root;
    uint64_t files_total = 0, files_done = 0, moved = 0, verified_not_yet_unlinked = 0, adopted = 0, skipped = 0,
             failed = 0, lost = 0, bytes_total = 0, bytes_done = 0;
    std::string current, current_category;
    uint64_t rate_files_per_s = 0, elapsed_s = 0;
    std::optional<uint64_t> eta_s;
    std::array<uint64_t, 5> buckets{};  // raw, non_raw, screenshots, memes, others
    uint64_t files_seen = 0, dirs_pruned = 0;
    bool drive_present = true;
    std::string drive_note;
    uint32_t retrying = 0;
    std::string retry_note;
    uint64_t media_errors = 0;
    bool stopped_early = false;
    std::string paused_reason;
    uint64_t error_count = 0;
    std::vector<std::string> errors;
    bool can_resume = false;

    // Counts every error; keeps the first 50 messages.
    void add_error(std::string message);
    // The rate and time left after `handled` moves of this run, `elapsed` whole seconds in.
    void set_rate(uint64_t handled, uint64_t elapsed);
    core::Json serialize() const;
};

}  // namespace straighten
