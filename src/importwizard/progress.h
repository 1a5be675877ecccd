// How far a plan has got and how long it will still take. Progress is counted from the
// plan's rows whenever somebody asks, on two axes: work (rows, or for post-import work
// photos, dealt with) and catalog (what has reached the library). The time left is the
// estimate the plan's last job stored in `dup_plans.eta_json`, only rounded and held back
// here while too little is done for it to be trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace importwizard {

struct Axis {
    int64_t done = 0;
    int64_t total = 0;
};
struct PlanAxes {
    Axis work;
    Axis catalog;
};

// The axes of a plan of `kind`: "postprocess" counts post-import work, any other kind
// import work. Errors are the plan-query sentences of "reading work progress" and "reading
// catalog progress".
Result<PlanAxes> plan_row_counts(catalog::Connection& conn, int64_t plan_id, std::string_view kind);

// The axes of an import plan still being scanned: decided and recorded rows against the
// larger of the rows recorded and the files the scan said it would hand on. The error is
// the plan-query sentence of "reading scan progress".
Result<PlanAxes> scan_axes(catalog::Connection& conn, int64_t plan_id);

struct PlanEta {
    std::optional<int64_t> seconds;  // whole minutes in seconds, or 0; absent while not shown
    int64_t files_left = 0;
    int64_t bytes_left = 0;
};
// The stored estimate as shown: seconds raised to whole minutes, and left out while fewer
// than 50 units of the plan's work are done. Never fails: anything unreadable is no estimate.
PlanEta read_eta(catalog::Connection& conn, int64_t plan_id, int64_t work_done);

// {"seconds", "files_left", "bytes_left"} in this order, seconds null when absent.
core::Json eta_view(const PlanEta& eta);

// An integer member of a JSON object that fits 64 signed bits; none for anything else.
std::optional<int64_t> int_member(const core::Json& object, std::string_view key);

}  // namespace importwizard
