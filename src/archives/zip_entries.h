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

#include "core/result.h"

struct archive;  // libarchive's reader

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

// A ZIP archive held in memory, walked entry by entry in the order of its directory, for a
// download that is proven whole before any of it is written. Nothing is read ahead: each
// entry's contents are read only when asked, after the caller has looked at its name and
// declared size.
class MemoryZip {
  public:
    // None when the bytes are not a ZIP archive whose end record and directory read.
    static std::optional<MemoryZip> open(std::string_view bytes);
    ~MemoryZip();
    MemoryZip(MemoryZip&& other) noexcept;
    MemoryZip& operator=(MemoryZip&&) = delete;
    MemoryZip(const MemoryZip&) = delete;

    struct Header {
        std::string name;      // exactly as the archive gives it
        uint64_t size = 0;     // the uncompressed size its directory declares
        bool regular = false;  // a plain file (not a folder, link or device)
    };
    // The next entry, none at the end, or the reason it cannot be opened (damaged local
    // header, encrypted, stored with a method the reader does not unpack).
    Result<std::optional<Header>> next();
    // The current entry's whole contents, in a buffer reserved at its declared size; fails when
    // the data is damaged, its checksum does not match, or it is not exactly that size.
    Result<std::string> read(uint64_t size);

  private:
    explicit MemoryZip(::archive* a) : a_(a) {}
    ::archive* a_ = nullptr;
};

}  // namespace archives
