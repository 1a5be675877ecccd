// A file written whole into a folder of the user's (a profile saved where the user chose) by way
// of a temporary beside it, which a kill must never leave there. The temporary is recorded in
// the data home's own store of intents (move_intent::open_home_store: the folder belongs to no
// library, so no catalog can hold the record) before it is made, under a name only this write
// uses (own_file::staging_path, with a fresh token), made new and never over anything, its
// identity recorded as made before anything is written into it and again once it is forced to
// disk, and only then renamed to the file's name. A file already
// standing at the file's name is never replaced unless the user confirmed replacing it, and
// nothing else in the folder is touched.
//
// At the next launch (move_intent::recover_home) a write a kill cut short is settled: its own
// temporary goes, while it is still the file recorded (its whole identity once it was written;
// while it was being written, the file made then: its inode and birth time, one name, no more
// bytes than the write's); a file at that name nothing recorded tells as the write's (a kill
// before its identity was recorded, another program's file put there since), or anything at the
// file's own name, stays as it is.
//
// Synchronous, on the caller's thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/result.h"
#include "library/held_folder.h"

namespace recorded_write {

// The kind of the data home's intent that records such a temporary.
inline constexpr const char* kTemporaryKind = "user_folder_temporary";

// Writes `bytes` as `name` in the held `folder` (the folder the destination check held), over a
// file standing at `name` only when `replace` (the user confirmed it); `shown` names the file in
// sentences.
Status write_whole(const library::HeldFolder& folder, std::string_view name, std::string_view bytes, bool replace,
                   std::string_view shown);

// Registers the launch's settler of kTemporaryKind. Idempotent, called from start-up registration.
void register_settler();

// The point a test stops a write at: the temporary made, written, forced to disk and recorded,
// not yet renamed to the file's name. Process-wide, on the writing thread; none is set in the
// program.
void observe_temporary_made(std::function<void()> observer);

}  // namespace recorded_write
