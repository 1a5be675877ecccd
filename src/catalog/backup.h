// A copy of the open library's catalog, written with VACUUM INTO as
// <library>/.orrerium/backups/catalog-<local time>.db (catalog-<local time>-<n>.db when that
// name is taken). The copy is written into a temporary created new in the backups folder,
// through no link (a link in place of the folder is refused), and then given its name without
// replacing anything: a file or a link already at a name stays as it is.
//
// Each backup is recorded in the catalog's `catalog_backups` as it takes its name: its name,
// its length and the BLAKE3 of the bytes written, hashed through the temporary's descriptor.
// That row, not the form of a name, is what makes a file of the backups folder the program's
// own (Remove all data proves a backup by it before sending it away). A kill between the name
// and the row leaves a backup with no row, which stays as a file of someone else's would.
//
// The temporary's name carries the writing process's id, as every writer's temporary does
// (library/temporaries.h): a kill before the copy takes its name leaves that one file, which
// the next launch removes once its writer has ended (library/orphan_scan.h,
// remove_cache_leftovers), and nothing else of the backups folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "core/result.h"

namespace catalog {

Result<std::string> backup_catalog(command::CallContext& ctx);

// <library>/.orrerium/backups
std::filesystem::path backups_folder(const std::filesystem::path& library_root);
// Whether `file_name` has the form of a backup's temporary, "catalog.<hex>.qz_<pid>_<n>.tmp" (the
// name proves nothing by itself of who made it, nor whether its writer has ended).
bool is_backup_temporary(std::string_view file_name);

// Tests: called once the copy is whole under its temporary name, before it takes its own.
// Process-wide, on the writing thread; none is set in the program.
void observe_backup_copied(std::function<void(const std::filesystem::path& temporary)> observer);

}  // namespace catalog
