// What a DNG's first directory says about the camera RAW file embedded in it, read without
// touching the embedded data (only its first four bytes), so that a scan over many DNGs
// costs a few small reads per file; and the other few things the unpacking reads from a
// TIFF-based file by position: the capture date and the DNG's own XMP packet.
//
// Every operation takes a file the caller opened and keeps, and the length the caller
// measured; reads are positioned absolutely and nothing is written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "imaging/decode_tiff.h"

namespace undng {

inline constexpr uint16_t kOriginalRawFileName = 50827;
inline constexpr uint16_t kOriginalRawFileData = 50828;
inline constexpr uint16_t kOriginalRawFileDigest = 50973;
inline constexpr uint32_t kMostDirectoryEntries = 4096;

struct TiffHeader {
    bool big_endian = false;
    uint64_t ifd0_offset = 0;
};

// One directory entry whose value lies inside the file.
struct IfdEntry {
    uint16_t tag = 0;
    uint64_t value_offset = 0;
    uint64_t byte_len = 0;
};

struct EmbeddedOriginal {
    std::string original_name;
    uint64_t data_offset = 0;
    uint64_t data_len = 0;          // at least 8
    uint32_t uncompressed_len = 0;  // the container's first four bytes, big-endian; never 0
    std::optional<std::array<uint8_t, 16>> digest;
};

struct Found {
    EmbeddedOriginal original;
};
struct NameOnly {
    std::string name;
};
struct NoOriginal {};
struct NotADng {
    std::string reason;
};
struct Unsupported {
    std::string reason;
};
using DngProbe = std::variant<Found, NameOnly, NoOriginal, NotADng, Unsupported>;

// The journal's word for an outcome: "found", "name_only", "no_original", "not_a_dng",
// "unsupported".
std::string probe_state(const DngProbe& probe);

// The header, or the final outcome for the file (NotADng or Unsupported).
std::variant<TiffHeader, DngProbe> read_tiff_header(int fd, uint64_t file_len);
// The directory's entries in stored order, or the reason it cannot be read.
Result<std::vector<IfdEntry>> read_ifd_entries(int fd, bool big_endian, uint64_t ifd_offset, uint64_t file_len);
// Exactly `len` bytes at `offset`, or the read's failure.
Result<std::vector<uint8_t>> read_bytes_at(int fd, uint64_t offset, uint64_t len);

// The probe of one file; fails only when the recorded name or digest cannot be read.
Result<DngProbe> read_original_raw_tags(int fd, uint64_t file_len);

// The digest as 32 lower-case hexadecimal characters; empty without one.
std::string digest_hex(const EmbeddedOriginal& original);
std::string digest_hex(const DngProbe& probe);

struct CaptureDate {
    int32_t year = 0, month = 0, day = 0;
    bool operator==(const CaptureDate&) const = default;
};
// An EXIF date "YYYY:MM:DD hh:mm:ss" (NULs at the end and white space dropped): year
// 1900..2999 and month 1..12, a missing or impossible day read as 1; none otherwise.
std::optional<CaptureDate> parse_exif_date(std::string_view text);
// DateTimeOriginal of the EXIF directory that IFD0 points to, else IFD0's DateTime.
std::optional<CaptureDate> read_capture_date(int fd, uint64_t file_len);
// "YYYY-MM-DD", or "-" for none: how the journal keeps it.
std::string capture_date_text(const std::optional<CaptureDate>& date);

// IFD0's XMP packet (tag 700) when it is 1 byte to 2 MiB of valid UTF-8 that is not empty
// once NULs at the end and white space are dropped; none otherwise.
std::optional<std::string> read_dng_xmp(int fd, uint64_t file_len);

}  // namespace undng
