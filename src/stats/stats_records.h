// The records the home statistics and the storage report are made of: one import run, the
// biggest day, a time window's totals, a library bucket, and the space each kind of file
// uses. Each is written as a JSON object with its keys in the order listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace stats_records {

struct RunRecord {
    std::string kind;
    std::string source;
    int64_t files = 0;
    int64_t bytes = 0;
    std::optional<double> secs;  // none when the run was not timed
    std::string outcome;
    std::string at;
};
// `secs` is null when absent or not a finite number.
void to_json(core::Json& j, const RunRecord& r);

struct DayTotals {
    std::string day;
    int64_t runs = 0;
    int64_t files = 0;
    int64_t bytes = 0;
};
void to_json(core::Json& j, const DayTotals& d);

struct WindowTotals {
    std::string label;
    int64_t runs = 0;
    int64_t files = 0;
    int64_t bytes = 0;
};
void to_json(core::Json& j, const WindowTotals& w);

struct LibraryBucket {
    std::string bucket;
    int64_t files = 0;
    int64_t bytes = 0;
};
void to_json(core::Json& j, const LibraryBucket& b);

struct TierUsage {
    std::string tier;
    int64_t count = 0;
    int64_t bytes = 0;
};
void to_json(core::Json& j, const TierUsage& t);

// Every tier of `artifacts` with its row count and summed bytes, in the order the query
// yields them. All or nothing: a NULL tier or an unreadable column fails with the
// database's text, which the storage report puts after its own sentence.
Result<std::vector<TierUsage>> read_tier_usage(catalog::Connection& conn);

}  // namespace stats_records
