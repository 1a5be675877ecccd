// Triage: every open duplicate group sorted into a pattern of six words that say how its
// copies relate (exact or similar; pixel size; file type; byte size; capture time; source
// folder), so that groups alike can be shown and approved together.
//
// The scan is the background job of kind "triage_scan". It reads the open groups 512 at a
// time in ascending id, assesses each batch on worker threads sized by the governor (the
// workers only assess; the job thread alone reads and writes the catalog), and every 8
// batches and at the end saves its totals in `triage_patterns` and `triage_scan_meta`
// together with the job's checkpoint, in one transaction. A pause or stop drops a batch
// caught half-way and everything folded since the last save, so a resumed scan looks again
// at exactly the groups the stored totals do not cover.
//
// The read side (status, board, samples) opens its own connection per call and writes
// nothing; it sees the scan's last committed save.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "duplicates/conflicts.h"
#include "jobs/executor.h"
#include "library/file_guard.h"

namespace triage {

inline constexpr int64_t kBatchSize = 512;
inline constexpr int kBatchesPerSave = 8;

struct PatternKey {
    std::string kind;             // exact, similar
    std::string dims_relation;    // same, differ, unknown
    std::string format_relation;  // same, differ, unknown
    std::string bytes_bucket;     // near-identical, 2x, 10x+, unknown
    std::string time_relation;    // same-second, same-day, differ, unknown
    std::string folder_relation;  // same-folder, cross-folder, unknown
    auto operator<=>(const PatternKey&) const = default;
};

// The six words joined by "|".
std::string key_text(const PatternKey& key);
// Exactly six pieces split at "|", each a word its position admits, byte for byte (no
// trimming, no case folding); none otherwise.
std::optional<PatternKey> parse_pattern_key(std::string_view text);

// The key of a group of kind `kind` (at least one member, the first the lowest member id).
PatternKey pattern_key_of_group(std::string_view kind, std::span<const catalog::GroupMemberRow> members);

struct PatternTotals {
    int64_t group_count = 0;
    int64_t member_count = 0;
    int64_t reclaimable_bytes = 0;
    std::vector<int64_t> sample_group_ids;  // the lowest four, ascending
    bool operator==(const PatternTotals&) const = default;
};
using PatternMap = std::map<PatternKey, PatternTotals>;

struct ScanCounters {
    int64_t groups_scanned = 0;
    int64_t skipped_pairs = 0;
    int64_t skipped_edited = 0;
    int64_t skipped_incomplete = 0;
};

struct WorkItem {
    int64_t id = 0;
    std::string kind;
    std::string note;
    std::vector<catalog::GroupMemberRow> members;  // ascending member id
};

struct GroupOutcome {
    enum class Kind { Pattern, Pair, Edited, Incomplete } kind = Kind::Incomplete;
    PatternKey key;
    int64_t member_count = 0;
    int64_t reclaimable_bytes = 0;
};

// Incomplete (no member, or a member without a file name), else edited (a note), else a
// RAW+JPEG pair, else its pattern with what keeping the largest copy frees (RAW files never
// counted as freed).
GroupOutcome assess_group(const WorkItem& item);

// Zeros when the row is missing or unreadable.
ScanCounters load_scan_counters(catalog::Connection& conn);
// The stored totals; rows whose words are not a key are left out (and left in the table).
Result<PatternMap> load_pattern_totals(catalog::Connection& conn);
// Writes every pattern, the meta row and (with a job id) the checkpoint in one transaction;
// the checkpoint's own failure is ignored. The error is the catalog's message.
Status save_scan_state(catalog::Connection& conn, std::optional<int64_t> job_id, const PatternMap& map,
                       const ScanCounters& counters, int64_t groups_total, int64_t cursor, std::string_view state,
                       bool finished);
core::Json progress_detail(uint64_t workers, const ScanCounters& counters, const PatternMap& map,
                           int64_t groups_total);

// The governor's worker count for each batch; tests give their own.
struct ScanTools {
    std::function<uint64_t()> workers;
};
jobs::JobOutcome run_triage_scan_job(jobs::JobInputs& in, const ScanTools& tools = {});

// The stored totals of one pattern, or none (no row, or it cannot be read).
std::optional<PatternTotals> pattern_totals(catalog::Connection& conn, const PatternKey& key);

// ---- the board

struct PatternCard {
    PatternKey key;
    std::string headline;
    std::string meaning;
    PatternTotals totals;
    std::string scanned_at;
};
void to_json(core::Json& j, const PatternCard& card);

// The headline and the plain-words meaning of a pattern.
std::pair<std::string_view, std::string_view> describe_pattern(const PatternKey& key);

struct TriageStatus {
    std::string state = "never";
    int64_t groups_total = 0;
    int64_t groups_scanned = 0;
    int64_t skipped_pairs = 0;
    int64_t skipped_edited = 0;
    int64_t skipped_incomplete = 0;
    int64_t patterns = 0;
    int64_t reclaimable_bytes = 0;
    std::string started_at;
    std::string finished_at;
    int64_t open_groups_now = 0;
};
void to_json(core::Json& j, const TriageStatus& s);

TriageStatus read_status(catalog::Connection& conn);
Result<std::vector<PatternCard>> read_board(catalog::Connection& conn);
// Up to `limit` (1..4) of the pattern's sample groups that are still open, as conflict entries;
// `roots`: the folders their files and thumbnails lie under.
Result<std::vector<conflicts::ConflictGroup>> read_samples(catalog::Connection& conn, const file_guard::Roots& roots,
                                                           const PatternKey& key, int64_t limit);

// ---- commands
Result<int64_t> triage_scan_start(command::CallContext& ctx);
Result<TriageStatus> triage_status(command::CallContext& ctx);
Result<std::vector<PatternCard>> triage_patterns(command::CallContext& ctx);
Result<std::vector<conflicts::ConflictGroup>> triage_samples(command::CallContext& ctx, std::string pattern_key,
                                                             int64_t limit);

void register_commands(command::CommandTable& table);

}  // namespace triage
