// A copy of the open library's catalog, written with VACUUM INTO as
// <library>/.orrerium/backups/catalog-<local time>.db (catalog-<local time>-<n>.db when that
// name is taken). The backups folder is reached from the library folder without following a
// link below it (a link in place of `.orrerium` or of the folder is refused).
//
// The copy is one of the run's own files by the shared rule (recorded_write::Temporary): its
// temporary is recorded in the data home's store of intents before it is made, made new under
// a name only this backup uses, and its identity recorded before a byte goes into it, so the
// next launch removes what a kill leaves of it, and only that file. Once the copy is whole,
// forced to disk and hashed through its descriptor, its row in `catalog_backups` (its name,
// length and BLAKE3) is committed, and only then does it take that name, without replacing
// anything; a name someone else holds (a file, a link) stays as it is and the next is tried,
// its row following. That row, not the form of a name, is what makes a file of the backups
// folder the program's own (Remove all data proves a backup by it before sending it away).
// Before the row is written the catalog records the copy and the name it is about to take (its
// identity, length and hash), and that record then stands for the data home's: a kill between
// the row and the name has the next launch give the copy its name, without replacing anything,
// while it is still the very file made holding the row's bytes, or else drop the row, so that no
// row names a backup that is not there; never a backup without its row.
//
// Synchronous, on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "command/call_context.h"
#include "core/result.h"

namespace upkeep {

Result<std::string> backup_catalog(command::CallContext& ctx);

// Tests and kill points: called once the copy is whole, forced to disk and recorded under its
// temporary name, before its row is written and it takes its own. Process-wide, on the writing
// thread; none is set in the program.
void observe_backup_copied(std::function<void(const std::filesystem::path& temporary)> observer);
// The same, once its row is committed, before it takes its name.
void observe_backup_recorded(std::function<void()> observer);

// Registers the launch's settling of a backup cut short between its row and its name.
// Idempotent, called from start-up registration.
void register_backup_settler();

}  // namespace upkeep
