// The status object the import card polls for an import plan (and, with the same shape, for
// a post-import plan): its stage, its last job's state and refusal, the two progress axes,
// the time left and the companion-file counts of Go; and what the Lightroom catalogs found
// by an import yielded. Everything here only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "importwizard/progress.h"

namespace importwizard {

struct CompanionCounts {
    int64_t companions = 0;
    int64_t staged = 0;
    int64_t refusals = 0;
};

// What the status takes from the plan's last job. Never fails: no job, a row that cannot be
// read or a progress object of the wrong shape all degrade to "none" and absent members.
struct JobFacts {
    std::string job_state = "none";
    std::optional<std::string> last_refusal;
    std::optional<std::string> substage;
    std::optional<CompanionCounts> companions;  // only when the progress carries all three
};
JobFacts job_facts(catalog::Connection& conn, std::optional<int64_t> job_id);

struct PlanStatus {
    std::string stage;
    std::string job_state;
    PlanAxes axes;
    PlanEta eta;
    std::optional<std::string> last_refusal;
    std::optional<std::string> substage;
    CompanionCounts companions;
    // Files of an import plan that Go found to be byte-for-byte copies of photos already in
    // the library (often of another file of the same source) and so did not import again.
    int64_t copies_not_imported = 0;
};
void to_json(core::Json& j, const PlanStatus& s);

// The status of the plan of `kind` ("import" or "postprocess"); a plan of the other kind is
// not found. Fails only when the plan or its row counts cannot be read.
Result<PlanStatus> plan_status(catalog::Connection& conn, int64_t plan_id, std::string_view kind);

struct LightroomSummary {
    std::vector<std::string> notes;  // at most 20, in catalog order
    int64_t catalogs = 0;
    int64_t images = 0;
    int64_t matched = 0;
};
void to_json(core::Json& j, const LightroomSummary& s);
// Never fails: a catalog without the Lightroom tables has no notes and zero counts.
LightroomSummary lightroom_notes(catalog::Connection& conn, int64_t plan_id);

}  // namespace importwizard
