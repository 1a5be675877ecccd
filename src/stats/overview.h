// The library overview the home and review pages read: what waits in review and among the
// duplicates, the source folders imports came from, the import history and the six
// lifetime counters. Everything here only reads the current library's catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace overview {

struct ConflictsSummary {
    int64_t to_review = 0;
    int64_t open_groups = 0;
    int64_t reclaimable_bytes = 0;
    int64_t archived = 0;
};
void to_json(core::Json& j, const ConflictsSummary& s);

struct ImportFolderRow {
    int64_t id = 0;
    std::string path;
    int64_t photos = 0;
    int64_t original_bytes = 0;
    int64_t derived_bytes = 0;
    std::optional<std::string> first_import_at;
    std::optional<std::string> last_import_at;
};
void to_json(core::Json& j, const ImportFolderRow& r);

struct BatchRow {
    int64_t id = 0;
    std::string sources;
    std::string status;
    int64_t total = 0;
    int64_t new_count = 0;
    int64_t dup_count = 0;
    int64_t declined_count = 0;
    int64_t error_count = 0;
    std::string errors_json;
    std::string error_summary_json;
    int64_t size_bytes = 0;
    bool archived = false;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> transfer_mode;
    std::optional<std::string> lightroom_json;
    // What of the import is in the library now, measured as a folder's photos are: its photos
    // and the bytes of their library copies.
    int64_t photos_now = 0;
    int64_t photo_bytes = 0;
};
void to_json(core::Json& j, const BatchRow& r);

// The six lifetime counters, always all six and in this order.
inline constexpr const char* kCounterKeys[] = {"photos_ever_added", "duplicates_ever_removed", "bytes_ever_reclaimed",
                                               "files_ever_recycled", "imports_ever_run",        "undos_ever_run"};

// (key, value) pairs, written as an array of two-element arrays. A counter that is missing,
// not an integer, or cannot be read counts 0; reading never fails.
using CounterList = std::vector<std::pair<std::string, int64_t>>;
CounterList lifetime_counter_values(catalog::Connection& conn);

// The readers behind the commands, on an open catalog.
Result<ConflictsSummary> read_conflicts_summary(catalog::Connection& conn);
Result<std::vector<ImportFolderRow>> read_import_folders(catalog::Connection& conn);
Result<std::vector<BatchRow>> read_batches(catalog::Connection& conn);

// ---- commands
Result<ConflictsSummary> conflicts_summary(command::CallContext& ctx);
Result<std::vector<ImportFolderRow>> list_folders(command::CallContext& ctx);
Result<std::vector<BatchRow>> list_batches(command::CallContext& ctx);
Result<core::Json> lifetime_counters(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace overview
