// Reading single entries of a ZIP archive by name, for the side files (XMP sidecars, export
// JSON) that travel beside a photo inside an archive.
//
// An archive's directory is read once and kept for the archives read most recently, together
// with the bytes of its small side files (names ending in ".json", ".xmp" or ".XMP", at most
// 2 MiB each, 64 MiB in all), so that reading every photo of a large export archive does not
// walk the whole archive again for each photo. A kept directory is used only while the
// archive's file is unchanged (same device, inode, size and modified time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace archives {

struct ZipIndex;

class ZipArchive {
  public:
    // The archive with its directory read; nothing when the file cannot be opened or is not
    // a ZIP archive whose directory reads.
    static std::optional<ZipArchive> open(const std::filesystem::path& archive);

    // The uncompressed size of the regular-file entry named exactly `name` ("/" separators,
    // letter case significant); nothing when there is no such entry.
    std::optional<uint64_t> entry_size(std::string_view name) const;

    // The whole contents of that entry, its checksum verified, when its uncompressed size is
    // at most `cap`; nothing when it is missing, larger, or cannot be read whole.
    std::optional<std::string> read_entry(std::string_view name, uint64_t cap) const;

  private:
    ZipArchive(std::filesystem::path path, std::shared_ptr<const ZipIndex> index)
        : path_(std::move(path)), index_(std::move(index)) {}
    std::filesystem::path path_;
    std::shared_ptr<const ZipIndex> index_;
};

}  // namespace archives
