// Where the library's catalog backups lie, and the form of the temporary an older version wrote
// a backup through. The backup itself is made by upkeep/catalog_backup.h, by the shared rule of
// a run's own file.
//
// An older version named its backup's temporary after the writing process's id, as every
// writer's temporary was (library/temporaries.h): a kill before the copy took its name left
// that one file, which a launch removes once its writer has ended (library/orphan_scan.h,
// remove_cache_leftovers), and nothing else of the backups folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace catalog {

// <library>/.orrerium/backups
std::filesystem::path backups_folder(const std::filesystem::path& library_root);
// Whether `file_name` has the form of an older backup's temporary, "catalog.<hex>.qz_<pid>_<n>.tmp"
// (the name proves nothing by itself of who made it, nor whether its writer has ended).
bool is_backup_temporary(std::string_view file_name);

}  // namespace catalog
