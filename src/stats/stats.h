// The library's statistics: the quick totals the settings screens show, the stored
// measurement of what the library holds, sorted into seven buckets, and the home statistics
// worked out afresh from the lifetime counters, the import history and that measurement.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"
#include "stats/overview.h"
#include "stats/stats_records.h"

namespace stats {

// Every measurement writes one `stat_library` row per bucket, in this order.
inline constexpr std::array<std::string_view, 7> bucket_vocabulary = {"photos", "raw",     "screenshots", "videos",
                                                                      "other",  "derived", "catalog"};

struct HomeStats {
    overview::CounterList counters;
    std::optional<std::string> running_since;
    int64_t runs_recorded = 0;
    int64_t runs_timed = 0;
    int64_t files_recorded = 0;
    int64_t bytes_recorded = 0;
    double seconds_timed = 0.0;
    std::optional<stats_records::RunRecord> last;
    std::vector<stats_records::RunRecord> fastest;  // at most three, fastest first
    std::optional<stats_records::RunRecord> biggest_run;
    std::optional<stats_records::DayTotals> biggest_day;
    std::vector<stats_records::WindowTotals> windows;
    std::vector<stats_records::LibraryBucket> library;  // in vocabulary order
    std::optional<std::string> library_measured_at;
};
void to_json(core::Json& j, const HomeStats& h);

// Totals counted from the catalog and measured on disk at once, without a stored measurement.
struct LibraryTotals {
    int64_t photos = 0;          // rows of `photos`, videos included
    int64_t duplicates = 0;      // archived duplicate copies
    int64_t batches = 0;         // import batches
    int64_t library_bytes = 0;   // sum of the originals' catalogued sizes
    int64_t catalog_bytes = 0;   // the catalog's main file, without its write-ahead log
    int64_t staging_files = 0;   // entries directly inside the staging folder
};
void to_json(core::Json& j, const LibraryTotals& t);

// Entries directly inside a folder, files and folders alike, counted whether or not each can
// be read; 0 without a folder or when it cannot be listed. Never recursive.
int64_t count_folder_entries(const std::optional<std::filesystem::path>& folder);

// The library folder copied under the settings lock, or "no library configured".
Result<std::filesystem::path> library_root_or_err(const command::State& state);
// The same from a settings copy already taken.
Result<std::filesystem::path> library_root_or_err(const settings::Settings& s);

// Sorts every catalogued file into its bucket by the catalog's own sizes, adds the derived
// files and the catalog file, and replaces the seven `stat_library` rows in one
// transaction. The library's folders are never walked. On failure the previous rows stay.
Status refresh_library_stats(catalog::Connection& conn, const std::filesystem::path& library_root);

// The home statistics from an open catalog; only reads.
Result<HomeStats> import_run_totals(catalog::Connection& conn);

// ---- commands
Result<LibraryTotals> get_stats(command::CallContext& ctx);
Result<HomeStats> refresh_library_stats_command(command::CallContext& ctx);
Result<HomeStats> home_stats(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace stats
