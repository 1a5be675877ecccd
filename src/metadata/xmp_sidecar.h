// The XMP sidecar of a source file: found under the names of `sidecar_candidates` beside the
// file, or among the entries of the ZIP archive the file came from, and read with the XMP
// packet reader. A sidecar that cannot be read, is empty, too large or holds no value the
// program keeps counts as no sidecar.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "metadata/xmp.h"

namespace metadata {

using XmpFields = xmp::ParsedXmp;

// A sidecar is read only when it is 1 byte to 2 MiB long (inside an archive: uncompressed).
inline constexpr uint64_t kMaxSidecarBytes = 2 * 1024 * 1024;

// An origin "<archive>.zip::<entry>" (".zip" in any letter case) split into the archive's path
// and the entry's path inside it; nothing for any other origin.
struct ArchiveOrigin {
    std::filesystem::path archive;
    std::string entry;
};
std::optional<ArchiveOrigin> split_archive_origin(const std::filesystem::path& origin);

// An entry path as archives name entries: every "\" written as "/" (archives made on
// Windows may use either).
std::string zip_entry_path(std::string_view entry);

// The sidecar beside a file on disk: the first candidate that is a regular file (not a
// folder, not a link) decides; when it is empty, too large or unreadable there is none.
std::optional<XmpFields> read_xmp_sidecar(const std::filesystem::path& origin);

// The sidecar of an archive entry among the archive's entries ("\" read as "/"): the first
// candidate entry that reads and holds a value.
std::optional<XmpFields> read_xmp_sidecar_in_zip(const ArchiveOrigin& origin);

// Bytes as the packet reader takes them: UTF-8 text, invalid bytes replaced.
XmpFields parse_sidecar_bytes(std::string_view bytes);

// Reads a whole regular file of at most `cap` bytes; nothing when it is larger, cannot be
// read, or changed length while read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, uint64_t cap);

}  // namespace metadata
