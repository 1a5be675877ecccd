// The sidecar journal: `sidecar_scan` (one row per XMP sidecar found beside a photo, with
// what it holds and its grade) and `sidecar_embed` (one row per photo whose library copy
// received a sidecar's data, with the backup that undoes it). The tables belong to this
// module, not to the catalog's numbered schema steps: every sidecar command creates them
// when missing, so a catalog of any age gains them on first use and never loses a row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"

namespace sidecars {

// The creation batch; harmless to run any number of times.
Status create_sidecar_tables(catalog::Connection& conn);

struct SidecarLibrary {
    catalog::Connection conn;
    std::filesystem::path root;
};

inline constexpr const char* kChooseLibrary = "Choose a library folder first.";

// The settings' library folder, its catalog and the two tables; the refusal text otherwise.
Result<SidecarLibrary> open_sidecar_library(const command::State& state);

// The newest run whose backups are still held (rows in state `embedded`); 0 when none or
// when the query fails.
int64_t last_embedded_run(catalog::Connection& conn);

// One `embedded` row of a run, as the undo reads it.
struct UndoRow {
    int64_t photo_id = 0;
    std::string rel_path;
    std::string backup_path;
    std::string before_hash;
    int64_t before_bytes = 0;
    // What the embed left in the file; empty when the embed recorded none.
    std::string after_hash;
};
// Columns photo_id, rel_path, backup_path, before_hash, before_bytes and, when selected,
// after_hash; none when a value has the wrong type (the row is then passed over).
std::optional<UndoRow> read_undo_row(const catalog::Statement& st);

// What moves into a photo, digested: the field reading's rating, label, keywords, title,
// caption, creator, rights and date, then the summary's latitude and longitude to six
// decimals, each followed by a NUL. Develop settings, crops and history do not count.
std::string sidecar_fingerprint(std::string_view text);

// Sidecars larger than this are never read.
inline constexpr uint64_t kMaxSidecarBytes = 2097152;

// The whole file as UTF-8 text when it is 1 byte .. 2 MiB long and valid UTF-8.
std::optional<std::string> read_sidecar_text(const std::filesystem::path& path);

// The library file a catalog-relative path names, refused when the text is absolute or
// climbs out of the library with "..": a catalog row must never steer a write elsewhere.
std::optional<std::filesystem::path> library_file(const std::filesystem::path& root, std::string_view rel_path);


}  // namespace sidecars
