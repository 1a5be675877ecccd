// The rules that keep a photo out of meme sorting whatever its score: videos, RAW files and
// photos the user said are not memes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace meme {

// Why the photo may not be routed as a meme ("videos are never scored for memes", "a RAW
// file is never a meme", "you marked this as not a meme"), or none when it may.
std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme);

// The batch number for a run that may move files: one above the highest in the move log
// (reversed rows included), 1 for an empty log. A log that cannot be read is an error, never
// batch 1: a number shared with an earlier run would make undo put back both runs at once.
Result<int64_t> next_move_batch(catalog::Connection& conn);

}  // namespace meme
