// Putting back a batch of filing moves (routing, review moves, verdicts, category filings):
// the batch's moves not yet put back, newest first, each through organize::undo_move_batch,
// as one direct filing change of the user.
#pragma once

#include <cstdint>
#include <optional>

#include "command/call_context.h"
#include "core/result.h"
#include "sorting/meme.h"

namespace undo {

// Undoes batch `batch`, or the newest batch with a move still standing when none is given.
// Stops at the first move that cannot be put back and answers its sentence; the moves put back
// before it stay put back, and a later call goes on with the rest. "There is nothing to undo."
// when no move of the batch stands.
Result<meme::MemeMoveOutcome> memes_undo_move(command::CallContext& ctx, std::optional<int64_t> batch);

}  // namespace undo
