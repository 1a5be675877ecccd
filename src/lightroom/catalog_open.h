// Finding the Lightroom Classic catalogs of an import source (a folder, or a ZIP or RAR
// archive) and opening each for reading without ever writing to it or to its side files.
//
// A catalog is read where it lies, through SQLite's immutable read-only mode, unless
// Lightroom left work in its side files: unsaved changes in "-wal", or an unfinished change
// in "-journal". Then the catalog and those side files are copied into the scratch folder and
// the private copy is opened so that SQLite applies the write-ahead log or rolls the
// unfinished change back, as Lightroom would on its next start. When no copy can be made, a
// catalog with unsaved changes is read as last saved and the handle's note says so; one with
// an unfinished change is not read at all, since its file may hold half of that change.
// A catalog inside an archive is always read from entries taken out into the scratch folder.
//
// Every connection to a foreign catalog is opened guarded, before its first statement: its
// schema is not trusted (no function it names runs unless SQLite deems it harmless), the
// defensive mode is on, its triggers and views never run, no extension loads, nothing is
// attached, and no single value may be larger than `kMaxCatalogValueBytes`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/held_folder.h"

namespace lightroom {

inline constexpr std::size_t kMaxCatalogsPerSource = 64;
inline constexpr uint64_t kMaxWalkEntries = 400000;
inline constexpr int kMaxWalkLevels = 8;
inline constexpr uint64_t kMaxCatalogCopyBytes = 17179869184ULL;  // 16 GiB, equal allowed
// The largest text or blob a foreign catalog's connection reads, its XMP packets aside (the
// reader lets those be larger while it reads one); a larger value ends the statement that
// meets it. A catalog's names and texts are far shorter, and a value it joins to many rows
// is read again for each of them.
inline constexpr int kMaxCatalogValueBytes = 64 * 1024;

struct LrCatalogRef {
    std::string catalog_path;  // as recorded and shown: the file's path, or "<archive>!<entry>"
    std::string location;      // what to open: the file's path, or the entry's name ("/" separators)
};

struct LrCatalogHandle {
    catalog::Connection conn;
    std::vector<std::filesystem::path> temp_files;  // the private copy and its side files
    std::optional<std::string> note;  // the catalog was read as last saved, without Lightroom's unsaved changes
    // Where the private copy was made, held open, and the token every one of its names carries:
    // only a file made new under such a name is the copy's, and only those are removed.
    std::shared_ptr<library::HeldFolder> scratch_folder;
    std::string scratch_token;
};

// "zip" for .zip/.cbz, "rar" for .rar/.cbr (ASCII letters in any case); none otherwise.
std::optional<std::string> archive_kind(std::string_view path);

// The catalogs of a source, sorted by `catalog_path` byte for byte; an unreadable source
// gives none. `source_kind` "archive" reads an archive, any other a folder.
std::vector<LrCatalogRef> list_catalogs(std::string_view source_kind, const std::filesystem::path& source);

// `scratch`: the scratch folder, or why there is none.
Result<LrCatalogHandle> open_catalog(std::string_view source_kind, const std::filesystem::path& source,
                                     const LrCatalogRef& ref, const Result<std::filesystem::path>& scratch);

// Closes the connection, then removes the temporary files (a file that will not go stays).
void release_catalog(LrCatalogHandle& handle);

// An immutable, read-only open of a catalog file where it lies, or "Orrerium could not open
// this Lightroom catalog: <error>".
Result<catalog::Connection> open_catalog_readonly(const std::filesystem::path& path);

// The name of a private copy in the scratch folder: "qz_lrcat_<process id>_<token>.lrcat", the
// token fresh for each copy (a file or a link already standing at a name is never the copy's).
std::string temporary_name(std::string_view token);

}  // namespace lightroom
