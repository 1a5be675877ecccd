/*
 * Runs the reprocessing job to its end and then rebuilds the look-alike groups, both on the same
 * connection, flags, index and progress reporter.
 */
#include "backfill/rescan.h"

#include "backfill/backfill_job.h"
#include "imaging/lookalike_index.h"

namespace rescan {

jobs::JobOutcome run_rescan_job(groups::RescanInputs& in) {
    backfill::BackfillInputs prepare{in.conn, in.root, in.settings, in.stop, in.pause, in.lookalikes, in.progress};
    auto prepared = backfill::run_backfill_job(prepare);
    // Only a finished pass leads on to the rebuild, which would otherwise work from partly filled
    // hashes.
    if (prepared.kind != jobs::JobOutcome::Kind::Done) return prepared;
    return groups::rebuild_similar_groups(in);
}

void install_rescan_body() {
    jobs::install_program_body("rescan", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        // A job started without a threshold uses 98.
        groups::RescanInputs inputs{in.conn,  in.root,  in.settings, in.choice.threshold.value_or(98), in.stop, in.pause,
                                    lookalike_index::process_index(), in.progress};
        return run_rescan_job(inputs);
    });
}

}  // namespace rescan
