// The rules that keep a photo out of meme sorting whatever its score: videos, RAW files and
// photos the user said are not memes.
#pragma once

#include <optional>
#include <string_view>

namespace meme {

// Why the photo may not be routed as a meme ("videos are never scored for memes", "a RAW
// file is never a meme", "you marked this as not a meme"), or none when it may.
std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme);

}  // namespace meme
