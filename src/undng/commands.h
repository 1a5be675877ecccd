// The commands of the Unpack DNGs page: the analysis, the file lists and the ticked check
// (read-only, on the command thread), the scan and the unpacking run (background work behind
// the work gate, followed through `job_progress` under negative ids), the undo of the latest
// run, and the hand-over of the folders of recovered RAW files to the import queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/result.h"

namespace undng {

// The checks of a request to unpack and the start of the run: its id or the refusal.
Result<int64_t> start_recover(const command::State& state, const std::optional<std::string>& confirm,
                              const std::optional<std::vector<std::string>>& paths);

// The run id a new run takes: the paused or cut-short run's (when `open_recover_run` names one
// this program began), else one above the largest in the journal.
int64_t open_recover_run(catalog::Connection& conn);

// The room a run needs where its files land: a library photo's RAW file is written into the
// library, the others at the destination; one sum when both are on one drive. The refusal
// naming the drive that is short, or none.
struct RoomNeeded {
    int64_t library_bytes = 0;
    int64_t outside_bytes = 0;
};
struct RoomFree {
    int64_t library = 0;
    int64_t destination = 0;
    bool one_drive = false;
};
std::optional<std::string> room_refusal(const RoomNeeded& needed, const RoomFree& free, const std::string& library_text,
                                        const std::string& destination_text);

// An unpacking run that did not come to an end (a kill, a crash, a pause): its id, the DNGs
// still waiting to be unpacked and the run's whole count (those plus the ones it settled).
// None when no run is open or nothing is left for it. Whatever it left half written is set
// right at launch and at the next start (`settle_interrupted`).
struct InterruptedUnpack {
    int64_t run_id = 0;
    int64_t left = 0;
    int64_t total = 0;
};
std::optional<InterruptedUnpack> interrupted_unpack(catalog::Connection& conn, const settings::Settings& s);

void register_commands(command::CommandTable& table);

}  // namespace undng
