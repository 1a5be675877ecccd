// The small routines of import plans that the scan, Go and the wizard's commands share:
// which queue entry a plan belongs to and what its scan is to read, the shared look-alike
// index of one run, free space and Go's copy workers, the reset of a plan whose Go ended
// before it touched a file, the Lightroom decision frozen on a plan, and Go's refusal when
// the library's drive has no room for an archive's entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "queue/known_sources.h"
#include "settings/settings.h"

namespace importplan {

struct PlanEntry {
    std::string kind;  // "folder" or "archive"
    int64_t id = 0;
};
// The queue entry of an import plan, only while its queue row still holds the path the plan
// was made for. Never fails: anything unreadable is no entry.
std::optional<PlanEntry> plan_sources(catalog::Connection& conn, int64_t plan_id);

// What a scan of the plan reads.
struct ScanSources {
    std::string entry_kind;   // "folder" unless the plan says "archive"
    std::string source_path;  // the queue row's path, or the plan's own when the row is gone
    bool lightroom_photos_only = false;
    std::optional<std::string> lightroom_images_rel;
    std::string walk_root;
    std::vector<std::string> leave_out;        // the library's own folders, comparable form
    queue::KnownSources already_imported;  // source paths the library accounted for
};
Result<ScanSources> scan_plan_sources(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id);

// A new look-alike index filled with every photo's perceptual hash, shared by the workers of
// one scan or Go.
Result<std::shared_ptr<lookalike_index::LockedIndex>> open_phash_index(catalog::Connection& conn);

// Bytes free to this user on the file system of an existing folder; none when it cannot be
// asked (the callers then skip their space test).
std::optional<uint64_t> free_space(const std::filesystem::path& folder);

// The actions that bring a file into the library, each in single quotes, for an SQL IN list.
inline constexpr std::string_view kCopyActions[] = {"'import_new'", "'import_replace'", "'hold_review'"};
std::string copy_actions_sql();

// The copy workers the governor grants an import now, at least 1.
uint64_t copy_worker_count(const std::string& folder, const std::string& library_root, settings::PerfMode fallback);

// What the governor grants Go now: how many files may be copied at once (the drives' share)
// and how many workers prepare rows (the processors' share, never fewer than the copies).
struct GoWorkers {
    uint64_t copies = 1;
    uint64_t workers = 1;
};
GoWorkers go_worker_counts(const std::string& folder, const std::string& library_root, settings::PerfMode fallback);

// The first column of the first row of `sql` with ?1 bound to `arg`; 0 when there is no row.
Result<int64_t> query_i64(catalog::Connection& conn, std::string_view sql, int64_t arg);

// Puts a plan whose Go ended before any of its rows left "planned" back to Review with a
// clean choice: no frozen transfer mode, no Lightroom decision on its batch or in the plan.
// A plan some of whose rows were dealt with is left alone. Failures are ignored.
void begin_go(catalog::Connection& conn, int64_t plan_id);

// The import batch Go recorded in the plan's facts, when it is a whole number.
std::optional<int64_t> recorded_batch(catalog::Connection& conn, int64_t plan_id);

// The `lightroom_decision` section of the plan's facts, when it is an object.
std::optional<core::Json> apply_lightroom_decision_at_go(catalog::Connection& conn, int64_t plan_id);

// Sizes for people: "<n> bytes", whole KB, whole MB, else GB with one decimal.
std::string human_bytes(int64_t bytes);

// Go's refusal when the library's drive cannot take an archive's entries out first.
std::string archive_space_refusal(int64_t needed, int64_t free);

// What a drive keeps unspent on top of what an import needs.
inline constexpr int64_t kImportMargin = int64_t{1} << 30;

}  // namespace importplan
