// What the TIFF conversion commands share: the list of conversions whose source TIFF may
// later go to the Trash (kept in the data home, rewritten whole through a temporary file and
// a rename, so a reader sees the old list or the new one), the library's TIFF sources, the
// JPEG quality, and the shared start that opens the catalog.
//
// Nothing here holds a lock; each caller opens its own catalog connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace tiffconvert {

inline constexpr const char* kChooseLibrary = "Choose a library folder first.";

// One converted TIFF whose JPEG was handed to the import queue.
struct PendingTiffConversion {
    std::string source_tiff;
    std::string jpeg_hash;    // BLAKE3 of the JPEG as written, 64 lower-case hex characters
    std::string staged_jpeg;  // where the JPEG waits for the import
    int64_t converted_at = 0; // Unix seconds
    bool recycled = false;
    // BLAKE3 of the TIFF as it was converted; empty in lists written before it was kept.
    std::string source_hash;
    bool operator==(const PendingTiffConversion&) const = default;
};

// <data home>/pending/tiff-convert-pending.json (the folder made when missing); a bare file
// name, relative to the current folder, when the data home cannot be had.
std::filesystem::path pending_file_path();
// The list, or an empty one when the file is missing, unreadable or breaks any rule of its
// format (the whole file is dropped, never just one entry).
std::vector<PendingTiffConversion> load_pending(const std::filesystem::path& file);
// Written to "<file>.tmp", forced to disk, renamed over the file.
Status save_pending(const std::filesystem::path& file, const std::vector<PendingTiffConversion>& list);

// Whether a JPEG with this content hash is a recorded conversion of `tiff` that has not
// been recycled: the converted copy, not a lesser look-alike of its source.
bool is_converted_copy_of(std::string_view jpeg_hash, const std::filesystem::path& tiff);
// The TIFFs (as recorded) a JPEG with this content hash is a recorded, not yet recycled
// conversion of; none for any other file.
std::vector<std::string> converted_from(std::string_view jpeg_hash);

// Two paths naming the same file: compared name by name, "/" and "\" both separating,
// letter case significant.
bool same_path(std::string_view a, std::string_view b);

// The library's root and its catalog, or "Choose a library folder first." / the catalog's
// error.
struct OpenLibrary {
    std::filesystem::path root;
    catalog::Connection conn;
};
Result<OpenLibrary> open_catalog(const command::State& state);

// The JPEG quality for the Quick-View setting, and the note when another was substituted.
std::pair<uint8_t, std::string> jpeg_quality(settings::FullCopyQuality quality);

// A .tif/.tiff name (any case, not a bare ".tif"); nothing is opened.
bool has_tiff_name(const std::filesystem::path& path);
// A .tif/.tiff name whose first bytes are a classic TIFF header.
bool is_tiff_file(const std::filesystem::path& path);
// The file open at `fd` begins with a classic TIFF header.
bool has_tiff_header(int fd);

// A library TIFF: its file and the photo whose file it is, with the row that proves it. A row
// whose file the guard cannot prove (a link on its way, another file at its place) is listed
// unproven, with the guard's refusal: nothing of what stands there was read.
struct TiffSource {
    std::filesystem::path path;
    int64_t photo_id = 0;
    file_guard::PhotoRow row;
    std::optional<file_guard::Refusal> unproven;
};
// The library files of the catalog's photos that are TIFFs, in the catalog's order. Always
// the library's own file: the protected copy is a backup that nothing converts or removes.
// Each is judged a TIFF by its first bytes, read through the file the guard proves its row's
// (by its place and length: only the header is read); a photo whose file is not there, or is
// no ordinary file, is left out. Nothing is written to the catalog.
std::vector<TiffSource> list_tiff_sources(catalog::Connection& conn, const file_guard::Roots& roots);

// <data home>/tiff-converted, or "tiff-converted" relative to the current folder.
std::filesystem::path default_destination();

}  // namespace tiffconvert
