#include "sorting/meme.h"

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"

namespace meme {

std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme) {
    if (is_video) return "videos are never scored for memes";
    const auto ext = core::file_extension(original_name);
    if (raw_linked || (ext && decode::is_raw_extension(false, core::ascii_lower(*ext))))
        return "a RAW file is never a meme";
    if (not_a_meme) return "you marked this as not a meme";
    return std::nullopt;
}

Result<int64_t> next_move_batch(catalog::Connection& conn) {
    auto next = conn.query_int("SELECT COALESCE(MAX(batch),0)+1 FROM meme_moves");
    if (!next) return fail("Orrerium could not read the move log: " + next.error());
    return next->value_or(1);
}

}  // namespace meme
