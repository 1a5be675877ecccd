// Where the catalog says a photo's own file stands: `photos.rel_path` and the photo's
// original_copy artifact, which names the same file. Every writer that moves a photo's file
// points its row at the new place through here, so the two never disagree.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace library {

// Points photo `photo_id` at `rel_path`: its row and its original_copy artifact, whose length is
// the one the photo's row records now. A length the mover remembered from before (an undo item,
// a journal written when the move began) is not taken: the file may have been rewritten in
// place since, and its row then records the new length. Fails, writing nothing the caller's
// transaction keeps, when no row holds the photo. Call it in the transaction of the move's
// other catalog writes.
Status point_photo_at(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path);

}  // namespace library
