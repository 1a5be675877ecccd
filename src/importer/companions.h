// The small files that travel with a photo: its XMP sidecar, the JSON of a Google Takeout
// export, a camera's THM thumbnail, an AAE edit file or an edited copy. When a photo is
// imported its companions are put beside its library file under the photo's own name and
// recorded in `photo_companions`; one that cannot be carried never stops the import, it only
// adds a sentence to the file's outcome.
//
// Paths are compared exactly (two names differing only in case are two files). The user's
// own companion files are only read; staged ones are moved. Synchronous, on the caller's
// thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "importer/go_run.h"

namespace importer {

// Places the companions of the new photo beside it: the staged ones of an archive entry
// (a source key with "::"), else those beside the source file. Returns `outcome` with one
// sentence added per companion that could not be carried.
std::string carry_companions(GoRun& run, catalog::Connection& conn, int64_t photo_id, std::string_view source_key,
                             std::string outcome);

// The companion's name beside the photo: the photo's stem or whole name with the
// companion's (inner) extension, as in IMG_0001.XMP → IMG_0001_0003.xmp beside
// IMG_0001_0003.CR3 and IMG_0001.CR3.xmp → IMG_0001_0003.CR3.xmp.
std::string companion_name(std::string_view photo_name, std::string_view photo_stem, std::string_view companion);

// The destination to use for a companion now at `current`, or the refusal sentence.
Result<std::filesystem::path> place_companion(catalog::Connection& conn, int64_t photo_id,
                                              const std::filesystem::path& current,
                                              const std::filesystem::path& wanted);

// Moves a staged companion (rename, else copy and remove); the bytes at the destination.
Result<std::optional<uint64_t>> move_companion_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// The photo owning a placed companion at exactly this path.
std::optional<int64_t> companion_owner(catalog::Connection& conn, const std::filesystem::path& path);

// Both paths name the same file: equal comparable forms.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace importer
