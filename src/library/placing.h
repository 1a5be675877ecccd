// The one way the program moves a file to a new name in its library folders: a staged copy
// into its dated folder, a held file into the review area, a duplicate into the archive.
// Nothing is overwritten and nothing is lost: an existing destination is refused (also one
// that turns up while the file is being placed), a move within one file system is a rename,
// and a move across file systems is a copy proven byte for byte before the destination name
// comes into being and before the source is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/transfer.h"

namespace library {

// Moves `source` to `destination`, whose folder must exist. Refusals: "refusing to replace
// <destination>" (AlreadyExists), a name that is not valid UTF-8 (InvalidData), "the copy of
// <source> that landed on <destination> is not the bytes we wrote — nothing was placed and
// nothing was removed" (InvalidData), or the file system's error. After a failure the
// destination does not exist (unless it existed before) and the source is untouched. When
// only the removal of the source fails, the placement succeeds and a line on stderr says so.
//
// Across file systems the copy is made under `own_file::staging_path(destination, token)`,
// created exclusively, proven, and renamed into place without replacing anything; `record`
// receives the copy's identity before it gets its real name (a failed record leaves nothing).
// A caller that records `token` with the destination before the call (a move intent's token,
// or its own item's) leaves nothing after a kill that its repair cannot tell as its own
// (`own_file::inspect`, `move_intent::recover`). Without a token a fresh one is made: the
// temporary a kill leaves is then nobody's record, and no repair removes it. Nothing already
// standing beside the destination is ever removed or replaced.
IoResult<void> place_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                          std::string_view token = {}, const own_file::RecordIdentity& record = {});
// The same into `name` of a folder held open (`hold_filing_folder`): the rename, or the copy
// and its placing, go through the folder's descriptor, so a folder swapped at its path since it
// was held (for a link into the library, say) leads nothing elsewhere.
IoResult<void> place_file(const std::filesystem::path& source, const HeldFolder& into, std::string_view name,
                          std::string_view token = {}, const own_file::RecordIdentity& record = {});

// The proven file copied from another drive into `name` of the folder held open: made under
// `own_file::staging_path(<into>/<name>, token)` exclusively, proven by the bytes the proof
// holds (`file.hash()`, read again from the disk), recorded through `record` and renamed into
// place without replacing anything, no link followed on the way in. The file it was copied from
// stays: the caller removes it, as the file proven, once its catalog follows. A caller that
// recorded `token` before the call tells what a kill leaves under it as its own (without one a
// fresh one is made, as for `place_file`). The same
// observers as `place_file`'s copy are reached (`observe_staged`, `observe_placed_across`).
IoResult<void> copy_proven_across(const file_guard::Proven& file, const HeldFolder& into, std::string_view name,
                                  std::string_view token, const own_file::RecordIdentity& record = {});

// Takes a file just placed at `name` in the held folder `into` back to `from`, where it came from
// (a placing whose folder was renamed away meanwhile: its path no longer leads to it), by a rename
// through that very folder, never over anything, only while `name` is still the file `placed`
// names, whole. 0 when it is back; else the system's error number (ESTALE when another file
// stands at `name`, EEXIST when `from` is taken, EXDEV for a file copied from another drive), and
// the file stays where that folder went: nothing is ever removed for it.
int take_back_placed(const HeldFolder& into, std::string_view name, const std::filesystem::path& from,
                     const own_file::Identity& placed);

// The point a crash test stops a copy across file systems at: the copy proven under its
// staging name, just before `record` receives it. Process-wide, on the placing thread; none
// is set in the program.
void observe_staged(std::function<void(const std::filesystem::path& staged)> observer);
// The point a crash test stops a copy across file systems at once it has its real name and
// before the file it was copied from goes: the file then stands at both places. Process-wide,
// on the placing thread; none is set in the program.
void observe_placed_across(std::function<void(const std::filesystem::path& placed)> observer);
// The same point for a placer that makes such a copy itself (through a held folder): the copy
// proven under `staged`, just before its record receives it.
void reached_staged(const std::filesystem::path& staged);

// The first name in `folder` (a folder of the library at `library_root`) for `name`, a name
// already made safe to join, at which nothing stands (no link followed) and that no row of the
// catalog records for a photo, one of its files or a file held for review: a photo whose file was renamed or moved away
// by hand still holds its name, so a newcomer placed there would be taken for it. Tries `name`,
// then `stem_0001.ext` and on. The rows of the protected copy and of archived duplicates hold
// their names too; `own_photo`'s own protected-copy row does not keep a name from it (its copy
// made again where the one it had is gone). The error is the catalog's.
Result<std::filesystem::path> free_library_name(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                const std::filesystem::path& folder, std::string_view name,
                                                int64_t own_photo = 0);
// The same in the folder held open (made and held by the walk that checked it), looked into
// through its descriptor, never by its path again: the name answered is `folder.path()` joined
// with the free name, for the rows and the records, and is placed through that very folder.
Result<std::filesystem::path> free_library_name(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                const HeldFolder& folder, std::string_view name, int64_t own_photo = 0);

// Whether a row of the catalog records `path` (in the library at `library_root`, or one of its
// kept copies) for a photo, one of its files, a file held for review, a protected copy's file
// (but `own_photo`'s) or an archived duplicate: the name is held then, even while nothing
// stands there, and a newcomer never takes it. The name rule of `free_library_name`, for a
// writer with a naming of its own. The error is the catalog's.
Result<bool> name_recorded(catalog::Connection& conn, const std::filesystem::path& library_root,
                           const std::filesystem::path& path, int64_t own_photo = 0);

}  // namespace library
