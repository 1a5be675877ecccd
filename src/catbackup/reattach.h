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
    int64_t unreadable = 0;  // held rows whose payload this build cannot read: skipped, kept
    std::vector<SectionOutcome> sections;  // byte order of the key
};
core::Json write_reattach_report(const ReattachReport& r);

// Rows are handled in the order they were parked, a page at a time; each attached or
// superseded row is deleted as soon as it is resolved, so a run that fails part-way keeps
// what it did. A row whose payload cannot be read is skipped and kept, and the section's
// entry names it with the reader's reason, so one bad row never holds back the rest.
Result<ReattachReport> reattach_parked(catalog::Connection& conn);

}  // namespace catbackup
