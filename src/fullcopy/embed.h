// Keeping a full-quality JPEG copy's embedded XMP packet in step with the catalog. Called
// right after a JPEG copy is recorded, and by every feature that changes a photo's
// descriptive values afterwards (reprocessing, metadata write-back, RAW+JPEG adoption).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "catalog/sqlite.h"

namespace fullcopy_xmp {

// True when the copy at `copy_path` now carries the photo's current values (it already did,
// it was rewritten, or a packet of ours was taken out because every value was cleared);
// false otherwise, with the copy file and its `artifacts` row exactly as they were. Before
// anything is written the file at `copy_path` is proven to be the copy the photo's `full` row
// names, of the length it records (a refusal is said on the error stream). The copy is only
// ever replaced whole by one rename, after the new file was proven readable, and the row's
// length and fingerprint change in the same step. A camera JPEG the photo adopted in an action
// the user can still undo is left holding the camera's bytes (false), so that the undo brings
// that photo back as it was; one that carries an XMP packet the camera wrote (none of this
// program's recorded) keeps its bytes for good (false), since ours would replace that packet.
bool embed_xmp(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& copy_path);

// The rewrite records a file intent (the copy's place and a token, committed) before it
// creates its temporary file exclusively under `own_file::staging_path(copy, token)` beside the
// copy, and ends the intent in the step that records the new bytes. At launch an intent still
// recorded belongs to a rewrite a kill cut short (`move_intent::recover`): its own temporary
// file, and nothing else, is removed; the copy stays as it was. It also registers the repair
// of the other in-place rewriters' recorded temporaries (own_file::RecordedTemporary).
// Registered once at start-up;
// call `embed_xmp` outside any transaction, as every intent is recorded.
void register_rewrite_recovery();

// The point of the rewrite a crash test stops the program at: the temporary file written,
// forced to disk and proven, not yet renamed over the copy. Process-wide, on the writing
// thread; none is set in the program.
enum class RewriteStep { Written };
void observe_rewrite_steps(std::function<void(RewriteStep)> observer);

}  // namespace fullcopy_xmp
