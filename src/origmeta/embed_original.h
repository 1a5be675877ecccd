// Adding fields to a JPEG best copy without changing what it already says or one pixel of
// it, and making every file change undoable: the new bytes are made in memory (EXIF written
// by exiv2 with the file's own XMP packet kept byte for byte), proven (same picture data,
// EXIF and packet read back), the old bytes are backed up and verified under the run's
// folder with a recorded `original_meta_backups` row, and only then are the new bytes staged
// beside the file in a recorded temporary, flushed and renamed over it.
//
// Every refusal is a sentence; `passing` marks the ones a later run may well get past (a
// locked file, a full disk, a backup folder that cannot be written), whose fields stay owed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/sqlite.h"
#include "fullcopy/fullcopy_xmp.h"
#include "origmeta/field_text.h"

namespace file_guard {
class Proven;
}
namespace own_file {
class RecordedTemporary;
}

namespace origmeta {

struct Refusal {
    std::string sentence;
    bool passing = false;  // worth trying again on a later run
};

using Bytes = std::vector<uint8_t>;

// The fields to write go into the packet as the builder knows them; date and place never
// (they go into EXIF here and into a sidecar as attributes).
fullcopy_xmp::XmpFieldSet packet_fields_for(const PhotoMetaFields& photo, const std::vector<std::string>& fields);

// Nothing could be added to the file; `reason` says why, as the write is recorded.
struct Unchanged {
    std::string reason;
};
using RewriteOutcome = std::variant<Refusal, Unchanged, Bytes>;

// The JPEG's new bytes with the fields to write added (the caller has made sure the file
// carries none of them). `fingerprint` is the picture-data fingerprint of `bytes`.
RewriteOutcome rewrite_jpeg_metadata(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                                     const PhotoMetaFields& photo, const std::vector<std::string>& fields,
                                     const std::string& fingerprint);

// Whether the JPEG's packet reads back with the rating, label, title, description and
// keywords that were to be written.
bool packet_reads_back(std::span<const uint8_t> jpeg, const PhotoMetaFields& photo,
                       const std::vector<std::string>& fields);

bool same_keywords(const std::vector<std::string>& a, const std::vector<std::string>& b);

// <backup root>/<run id>/<photo id>.<kind>.<ext> (<photo id>.<kind>-<n>.<ext> when something
// already holds that name), its row recorded first, then created as a new file only, read
// back and compared by digest. A row that cannot be recorded, or a backup that cannot be
// made, refuses: no file is changed without a backup the undo can find.
std::optional<Refusal> make_undo_backup(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                                        std::string_view kind, const std::filesystem::path& file,
                                        std::span<const uint8_t> old_bytes, const std::filesystem::path& backup_root);

// What the catalog records of new bytes, written in the step that puts them in place.
using CatalogStep = std::function<bool(catalog::Connection&)>;

// Puts `bytes` in place of `file` (keeping its permission bits) through a recorded temporary
// (`own_file::RecordedTemporary`): recorded, created beside it under a name only this write
// uses, read back, flushed and renamed over `file`. A file the program may not write to is
// refused as locked and left alone. With `proven` (the photo's own file, proven by the
// guard), the rename happens only while the name still leads to it. With `follows`, that
// catalog write and the end of the temporary's record land in one step with the rename.
// Refuses (the temporary gone, `file` untouched) inside an open transaction.
// `before_rename` records with the rewrite what its launch needs (the row that proved the file),
// outside any transaction, once the temporary is staged.
std::optional<Refusal> put_in_place(catalog::Connection& conn, const std::filesystem::path& file,
                                    std::span<const uint8_t> bytes, const file_guard::Proven* proven = nullptr,
                                    const CatalogStep& follows = {},
                                    const std::function<Status(own_file::RecordedTemporary&)>& before_rename = {});

// Creates `path` as a new file only (never over anything, never through a link) holding
// `bytes`, flushed with its folder. Taken when anything already has the name; on any other
// failure the file made here is removed.
enum class NewFile { Written, Taken, Failed };
NewFile write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The extension a backup keeps: the text after the last dot as written, else "bin".
std::string backup_extension(const std::filesystem::path& file);

// The whole file, or none when it cannot be read.
std::optional<Bytes> read_whole_file(const std::filesystem::path& file);

}  // namespace origmeta
