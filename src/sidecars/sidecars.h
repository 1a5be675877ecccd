// Which files count as a photo's XMP sidecar for the writers (the full file name plus
// ".xmp" first, then the stem form; names compare exactly), how an existing one is found,
// which name a new one gets, how a file's place is split into folder and name for catalog
// rows, and the fingerprint of a JPEG's picture data that every metadata rewrite is checked
// against. Pure functions of paths, bytes and the file system; nothing is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sidecars {

// <name>.xmp, <name>.XMP, <stem>.xmp, <stem>.XMP, in the photo's folder; made without
// touching the disk (a name without extension gives <name>.xmp twice).
std::vector<std::filesystem::path> sidecar_path_variants(const std::filesystem::path& photo);

// The first candidate that is a regular file: not a folder, not a symbolic link.
std::optional<std::filesystem::path> find_sidecar_file(const std::filesystem::path& photo);

// Whether the photo's folder holds another entry (file or folder, not an .xmp) with the
// photo's stem, compared after lower-casing A-Z only. False when the folder cannot be listed.
bool stem_shared_in_folder(const std::filesystem::path& photo);

// The name a new sidecar gets: <name>.xmp when the stem is shared, else <stem>.xmp.
std::filesystem::path new_sidecar_path(const std::filesystem::path& photo);

// (folder, name) as text for catalog rows: the folder relative to `library_root` when the
// file lies under it ("" directly in it), else absolute; none without a name or a parent.
std::optional<std::pair<std::string, std::string>> split_folder_and_name(const std::filesystem::path& library_root,
                                                                         const std::filesystem::path& file);

// BLAKE3 (64 lower-case hex) of the bytes from the first start-of-scan marker to the end;
// none when the markers cannot be walked up to a scan.
std::optional<std::string> jpeg_scan_fingerprint(std::span<const uint8_t> bytes);

}  // namespace sidecars
