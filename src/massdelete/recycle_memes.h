// Sending photos flagged as memes, or files a meme scan found, to the Trash from the Memes
// page: a check that no chosen photo waits in the Unsure or Unknown folder (neither is ever a
// delete queue), then the mass deletion of exactly those photos or files, with its guards,
// undo entry and Trash checks.
#pragma once

#include <cstdint>
#include <vector>

#include "command/call_context.h"
#include "core/result.h"

namespace massdelete {

// The id of the started `mass_recycle` job, or the refusal sentence; nothing is deleted when
// any chosen photo is in Unsure or Unknown.
Result<int64_t> recycle_flagged_memes(command::CallContext& ctx, const std::vector<int64_t>& photo_ids);

Result<int64_t> recycle_memes(command::CallContext& ctx, std::vector<int64_t> photo_ids);

// The id of the started `mass_recycle` job for files a meme scan found outside the library,
// or the refusal sentence. The job passes over a file inside the library (those leave only
// as photos) and one whose size is no longer what the scan saw.
Result<int64_t> recycle_meme_files(command::CallContext& ctx, std::vector<int64_t> candidate_ids);

}  // namespace massdelete
