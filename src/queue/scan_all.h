// The scan-all runner: counts every queued source that has no count yet, oldest first, one
// at a time, on a thread of its own that holds the work gate from before it starts until it
// ends. Reports through the scans' events, `import_error` for a source that failed (the run
// goes on) and one `scan_all_done` at the end. A stop request ends the run after the
// current source, which goes back to queued uncounted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "core/result.h"

namespace queue {

// (is a folder, queue id) in scanning order.
using ScanAllList = std::vector<std::pair<bool, int64_t>>;

// Starts the runner; refused without a library, with nothing left to count, or by the gate.
Status start_scan_all(command::State& state);

Status scan_all_start(command::CallContext& ctx);

}  // namespace queue
