// The decisions a restore parked because their photographs were not in the library: how many
// wait per section, and the reattach that applies each one whose photograph has arrived since
// (or discards it when the library has meanwhile been given its own answer).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "catbackup/library.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

// (section, parked rows), in byte order of the section.
Result<std::vector<std::pair<std::string, int64_t>>> pending_counts(catalog::Connection& conn);

struct ReattachReport {
    int64_t waiting = 0;
    int64_t attached = 0;
    int64_t superseded = 0;
    int64_t still_waiting = 0;
    std::vector<SectionOutcome> sections;  // byte order of the key
};
core::Json write_reattach_report(const ReattachReport& r);

// Rows are handled in the order they were parked; each attached or superseded row is deleted
// as soon as it is resolved, so a run that fails part-way keeps what it did.
Result<ReattachReport> reattach_parked(catalog::Connection& conn);

}  // namespace catbackup
