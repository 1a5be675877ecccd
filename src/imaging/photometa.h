// The metadata viewer's building blocks: where a photo's file is, the fields a file yields
// when read now, the fields the catalog keeps for a photo, and the view that sorts fields into
// seven fixed groups with the sentences that say why a file shows little. Also the
// re-collection that replaces a photo's stored fields with what its file holds now.
//
// Everything runs on the caller's thread with the caller's catalog connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/meta_row.h"
#include "settings/settings.h"

namespace photometa {

namespace fs = std::filesystem;

struct PhotoPaths {
    fs::path library_file;
    fs::path source;  // the path it came from; the library file again when none is recorded
};
// None when the photo has no row or the row cannot be read.
std::optional<PhotoPaths> photo_paths(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id);

// True when `path` names an ordinary file that opens for reading now. A folder, a pipe, a
// device, a name with a NUL byte or a file that cannot be opened is false, and the test never
// blocks: a pipe without a writer is refused without waiting for one.
bool opens_now(const fs::path& path);

// The fields a read of the file gives now (its EXIF, its side files, the notes on where the
// capture time and place came from).
std::vector<library::MetaRow> read_file_metadata(const fs::path& path, const fs::path& source);

// The fields of the photo's own file read now, once the guard has proven it to be the file
// the photo's row means (its recorded length and content hash) and while its name still leads
// to that file after the read; none otherwise: a stranger at its place, a file away, changed
// or swapped during the read yields nothing of the photo's.
std::optional<std::vector<library::MetaRow>> read_proven_photo_metadata(catalog::Connection& conn,
                                                                       const fs::path& library_root,
                                                                       const settings::Settings& settings,
                                                                       int64_t photo_id);

// The fields of an archived duplicate's file read now (with the path it was imported from),
// once the guard has proven it to be the copy its `duplicates` row records (its length and
// content hash) and while its name still leads to that file after the read; none otherwise.
// The row's `archive_path` as `shown`, when the row names one.
struct DuplicateView {
    std::optional<std::string> shown;
    std::optional<std::vector<library::MetaRow>> rows;
    bool row_found = false;  // false: the row is missing or cannot be read
};
DuplicateView read_proven_duplicate_metadata(catalog::Connection& conn, const fs::path& library_root,
                                             const settings::Settings& settings, int64_t duplicate_id);

// The photo's stored fields, ordered by group code and key; a group code the viewer does not
// know shows under "Everything else", a row that cannot be read is skipped.
std::vector<library::MetaRow> catalog_fields(catalog::Connection& conn, int64_t photo_id);

// "catalog", "file" or "none" as `source`; `path` as the caller names it.
core::Json build_metadata_view(const std::vector<library::MetaRow>& fields, std::string_view source,
                              const std::optional<std::string>& path);

inline constexpr std::size_t kMaxRecollect = 10000;

// Reads each photo's file again (the first 10,000 ids) and replaces its stored fields; the
// number of photos that now have at least one. Only a file that opened both before and after
// its read replaces anything: a photo whose file is away, unreadable or not an ordinary file,
// even for a moment, keeps its fields.
Result<int64_t> metadata_recollect(command::CallContext& ctx, std::vector<int64_t> photo_ids);

void register_commands(command::CommandTable& table);

}  // namespace photometa
