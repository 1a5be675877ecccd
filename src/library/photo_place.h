// Where the catalog says a photo's own file stands: `photos.rel_path` and the photo's
// original_copy artifact, which names the same file. Every writer that moves a photo's file
// points its row at the new place through here, so the two never disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace library {

// Points photo `photo_id` at `rel_path`: its row and its original_copy artifact, whose length is
// the one the photo's row records now. A length the mover remembered from before (an undo item,
// a journal written when the move began) is not taken: the file may have been rewritten in
// place since, and its row then records the new length. Fails, writing nothing the caller's
// transaction keeps, when no row holds the photo. Call it in the transaction of the move's
// other catalog writes.
Status point_photo_at(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path);

// The photo whose row names the file at `p` as its own, wherever the library files it: in the
// library, or in a folder of the library's that the settings put elsewhere (the RAW vault, the
// video folder, a sorting folder), whose files a row names by their whole path. Looked up by the
// place a row stores for that file, under the library root and under each of those folders the
// path lies in, judged by what the folders are (so a folder reached by a second name finds its
// rows too). None when no row names it; the catalog's sentence when it cannot be read (a caller
// about to send the file away keeps it then).
Result<std::optional<int64_t>> photo_naming(catalog::Connection& conn, const settings::Settings& s,
                                            const std::filesystem::path& library_root, const std::filesystem::path& p);

}  // namespace library
