// The library's statistics for the Home page: the stored measurement of what the library
// holds, sorted into seven buckets, and the home statistics worked out afresh from the
// lifetime counters, the import history and that measurement.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/overview.h"
#include "app/result.h"
#include "app/stats_records.h"
#include "catalog/sqlite.h"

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
void to_json(lib::Json& j, const HomeStats& h);

// The library folder copied under the settings lock, or "no library configured".
Result<std::filesystem::path> library_root_or_err(const lib::AppState& state);

// Sorts every catalogued file into its bucket by the catalog's own sizes, adds the derived
// files and the catalog file, and replaces the seven `stat_library` rows in one
// transaction. The library's folders are never walked. On failure the previous rows stay.
Status refresh_library_stats(db::Connection& conn, const std::filesystem::path& library_root);

// The home statistics from an open catalog; only reads.
Result<HomeStats> import_run_totals(db::Connection& conn);

// ---- commands
Result<HomeStats> refresh_library_stats_command(lib::CallContext& ctx);
Result<HomeStats> home_stats(lib::CallContext& ctx);

void register_commands(lib::CommandTable& table);

}  // namespace stats
