// Carrying a decided plan out, row by row: the one engine under import Go and the execute
// phase of cleanup plans. It walks the plan's live rows in ascending id, 256 at a time,
// proves before each row that the file on disk is still the one the plan decided about,
// lets the plan's executor act on the row and writes the outcome into the row itself, so
// that the plan is its own checkpoint: a run that ends any way at all is resumed by running
// the plan again, which meets exactly the rows still live.
//
// Runs on the job's thread with the job's connection; the executor's operations are called
// on that thread too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "jobs/outcome.h"
#include "trashroom/trash_fit.h"

namespace planexec {

// One live row as the engine reads it.
struct PlanFileRow {
    int64_t id = 0;
    int64_t plan_id = 0;
    std::optional<int64_t> group_id, member_id, photo_id, dup_id, steward_photo_id;
    std::string role;
    int64_t dir_id = 0;
    std::string name;
    int64_t bytes = 0;
    std::optional<std::string> hash;
    std::string action;
    std::string refusal;
    std::string state;
    int64_t attempts = 0;
    std::optional<std::string> error;
    std::optional<std::string> acted_at;
};

// What the engine prepared for a row before the first row of its page was acted on.
struct PlanWorkItem {
    int64_t row_id = 0;
    std::string name;
    std::string action;
    std::optional<std::string> hash;
    std::string folder;       // the row's folder text; empty when it has none
    std::string fingerprint;  // as recorded; empty when none
    std::optional<std::string> meta_plan;
    std::optional<std::filesystem::path> path;  // where the executor says the file is
    int64_t bytes = 0;
};

struct RowOutcome {
    enum class Kind { Kept, Gone, Vanished, Failed };
    Kind kind = Kind::Kept;
    std::string message;  // stored in the row's `error` whatever the kind
    int64_t bytes = 0;    // a negative value counts as 0
};
// "kept", "gone", "vanished", "failed".
std::string_view state_name(RowOutcome::Kind kind);

class PlanExecutor {
  public:
    virtual ~PlanExecutor() = default;
    virtual std::string phase() = 0;
    virtual std::optional<std::filesystem::path> locate(const PlanFileRow& row, const std::string& folder) = 0;
    virtual RowOutcome act(catalog::Connection& conn, const PlanFileRow& row, const PlanWorkItem& item) = 0;
    // The items of the page from the row about to be acted on to the page's end; in the
    // page's last kAheadTail rows, the next page's items after them.
    virtual void look_ahead(std::span<const PlanWorkItem> items) = 0;
    // Why the run cannot go on, when looking ahead found it could not do its work; the run
    // then ends failed with this sentence before the row is acted on.
    virtual std::optional<std::string> cannot_go_on() { return std::nullopt; }
    // False: the row's outcome is not recorded and the run ends as cancelled.
    virtual bool row_settled(int64_t row_id) = 0;
    virtual void checkpoint(catalog::Connection& conn) = 0;
    virtual void finish(catalog::Connection& conn) = 0;
    virtual core::Json detail() = 0;
};

// Where progress goes: the job's reporter, or a wrapper adding members of its own.
// Progress between checkpoints is sent when this long has passed since the last report.
inline constexpr std::chrono::milliseconds kReportInterval{200};

struct ProgressSink {
    std::function<void(const std::string& phase)> phase_started;
    std::function<void(uint64_t done, uint64_t total, core::Json detail)> report;
    // Between checkpoints the count is reported file by file, at most once per this long.
    std::chrono::milliseconds every = kReportInterval;
};

// Points of a run a caller may follow (tests that cut a run short at a chosen place).
enum class RunPoint { Acted, Recorded };
using RunObserver = std::function<void(RunPoint point, int64_t row_id)>;

inline constexpr int64_t kPageRows = 256;
inline constexpr int64_t kReportEvery = 25;
inline constexpr std::size_t kAheadTail = 128;


// "<size in bytes>:<modification time in whole seconds since 1970>" of the file as it is
// now; 0 for what cannot be read (or a time not after 1970).
std::string file_fingerprint(const std::filesystem::path& path);

// The refusal of a row whose file is no longer the one the plan decided about.
std::string changed_file_refusal(std::string_view name, std::string_view recorded, std::string_view now);

// The plan row at the statement's current step, from its first 18 columns in this order: id,
// plan_id, group_id, member_id, photo_id, dup_id, steward_photo_id, role, dir_id, name, bytes,
// hash, action, refusal, state, attempts, error, acted_at.
PlanFileRow plan_file_row_at(const catalog::Statement& st);

// Up to `limit` live rows of the plan (planned, condemned or staged) with an id above
// `cursor`, in ascending id; the catalog's message when they cannot be read.
Result<std::vector<PlanFileRow>> read_live_rows(catalog::Connection& conn, int64_t plan_id, int64_t cursor,
                                                int64_t limit);

// One of the nine fields a metadata merge can owe to a photo's own file: its name as the
// catalog records it, the label people read, and whether EXIF and XMP have a form for it.
struct MetaFieldEntry {
    std::string_view name;
    std::string_view label;
    bool exif = false;
    bool xmp = false;
};
inline constexpr std::array<MetaFieldEntry, 9> kMetaFields{{
    {"description", "Caption", true, true},
    {"title", "Title", false, true},
    {"keywords", "Keywords", false, true},
    {"rating", "Star rating", false, true},
    {"label", "Colour label", false, true},
    {"artist", "Creator", true, true},
    {"copyright", "Copyright", true, true},
    {"taken_at", "Date taken", true, true},
    {"gps_lat", "Location", true, true},
}};
// The entry whose name equals `name` byte for byte; none for any other name.
std::optional<MetaFieldEntry> meta_field_entry(std::string_view name);

jobs::JobOutcome run_plan(catalog::Connection& conn, int64_t plan_id, PlanExecutor& executor,
                          const core::SharedFlag& stop, const core::SharedFlag& pause, const ProgressSink& sink,
                          const RunObserver& observe = {});

}  // namespace planexec
