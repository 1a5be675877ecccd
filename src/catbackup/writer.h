// Writing a decisions backup of the open library to a file the user chose, outside the
// library folder. The file is written under a temporary name beside the destination, which the
// data home records before it is made (library/recorded_write.h), forced to disk and renamed
// into place (over an earlier file only when the user confirmed replacing it), so a write that
// fails part-way leaves the earlier file of that name as it was, and one a kill cuts short
// leaves a temporary the next launch removes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catbackup/library.h"
#include "core/result.h"
#include "settings/settings.h"

namespace catbackup {

// The path with ".qzbackup" added when its final name has no dot after its first character;
// a path that ends in no name ("/", a final "/", "." or "..") is kept as it is.
std::string with_backup_extension(const std::string& path);

// Where writing to `path` would land: every existing folder on the way resolved (links
// followed, ".." taken from the folder actually reached), the names that do not exist yet
// appended as they would be created.
std::filesystem::path landing_place(const std::filesystem::path& path);

// The destination written, or the sentence that refuses it. The destination passes the
// library's one check of a file to write (never inside the library, the protected copy,
// Orrerium's own data folder or a system folder, never on a drive that is not connected);
// an existing file is replaced only when `replace` says the user confirmed replacing it.
Result<std::string> export_backup(OpenLibrary& library, const std::string& path,
                                  const std::vector<std::string>& sections, const settings::Settings& settings,
                                  bool replace);

// The point a test stops an export at: the body written into the temporary, its checksum not
// yet in place. Process-wide, on the writing thread; none is set in the program.
void observe_body_written(std::function<void()> observer);

}  // namespace catbackup
