// Reading TIFF-structured files (TIFF itself, DNG and the camera RAW files built on it)
// without trusting their extension: the signature test, the directory reader with its tag
// readers, the choice between a stored preview and raw sensor data, and the pictures made
// from either. Every reader answers none on damage instead of reporting it; a damaged part
// costs only that part. Limits bound what any file can claim: 64 directories, 512 entries
// per directory, 256 KiB per value, 64 MiB per read.
//
// No shared state: each call opens its own handles; a TiffDirectories closes its file when
// it is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "imaging/tiff_tags.h"
#include "umbra/picture.h"

namespace decode {

enum class ByteOrder : uint8_t { Little, Big };

struct TiffEntry {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // at most 262,144 bytes
    uint32_t data_offset = 0;    // where a value longer than 4 bytes starts; 0 when held in the entry
};
using TiffDirectory = std::map<uint16_t, TiffEntry>;

// A file opened for reading, closed when released.
class TiffFile {
  public:
    explicit TiffFile(int fd);
    ~TiffFile();
    TiffFile(TiffFile&& other) noexcept;
    TiffFile& operator=(TiffFile&& other) noexcept;
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The first fault met on the main directory chain (SubIFDs not included). The readers that
// take what they can ignore it; a reader that must judge the whole file refuses on it.
enum class ChainDamage : uint8_t { None, Cycle, TooManyDirectories, TooManyEntries, TruncatedEntries };

struct TiffDirectories {
    TiffFile file;
    ByteOrder order = ByteOrder::Little;
    std::vector<TiffDirectory> directories;  // in reading order, at most 64
    std::size_t chain_length = 0;            // directories read on the main chain
    ChainDamage chain_damage = ChainDamage::None;
};

struct TiffPick {
    enum class Kind : uint8_t { Nothing, Preview, RawSensor };
    Kind kind = Kind::Nothing;
    std::size_t index = 0;
    bool operator==(const TiffPick&) const = default;
};

// "JPEG", "PNG", "GIF", "BMP" or "WebP" from one read of at most 12 bytes, or none.
std::optional<std::string_view> sniff_image_signature(const std::filesystem::path& path);

std::optional<TiffDirectories> read_tiff_directories(const std::filesystem::path& path);
// The same over an open descriptor, which the result takes over (closed on failure too).
std::optional<TiffDirectories> read_tiff_directories_fd(int fd);

// Exactly `length` bytes (1 to 64 MiB) at `offset`, or none.
std::optional<std::vector<uint8_t>> read_exact_at(const TiffFile& file, uint64_t offset, uint64_t length);

// ---- one directory of an open file, by position -------------------------------------------

// What the first 8 bytes of a file say: "II"/"MM", the magic number, the first directory.
struct TiffHead {
    ByteOrder order = ByteOrder::Little;
    uint16_t magic = 0;
    uint32_t first_directory = 0;
};
// The head when the file starts with a matching "II" or "MM"; none for anything else. `first`
// holds the two bytes read (zero when fewer than 8 bytes could be read).
struct TiffHeadRead {
    std::optional<TiffHead> head;
    uint8_t first[2] = {0, 0};
    bool read = false;  // all 8 bytes arrived
};
TiffHeadRead read_tiff_head(int fd);

// One entry of a directory as it stands in the file: where its value lies (inside the entry
// for 4 bytes or fewer) and how long it is. Values are not read.
struct EntryPlace {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t value_offset = 0;
    uint64_t byte_len = 0;
};
// The entries of the directory at `offset` of a file of `file_len` bytes, in stored order,
// leaving out entries of an unknown type and entries whose value runs past the end of the
// file. Refusals, as sentences: "the directory offset points outside the file", "<n>
// directory entries is not a real image" (more than `max_entries`), "the directory runs off
// the end of the file", or the read's own failure.
Result<std::vector<EntryPlace>> read_directory_places(int fd, ByteOrder order, uint64_t offset, uint64_t file_len,
                                                      uint32_t max_entries);

// Exactly `out.size()` bytes at `offset` (reading again after an interruption): "failed to
// fill whole buffer" when the file ends first, else the system's text.
Status pread_exact(int fd, uint64_t offset, std::span<uint8_t> out);

// A 16- or 32-bit number in the file's byte order.
uint16_t tiff_u16(const uint8_t* p, ByteOrder order);
uint32_t tiff_u32(const uint8_t* p, ByteOrder order);

// ---- a TIFF structure held in memory (EXIF blocks, files being rewritten) ----------------

// Bytes per value of a TIFF field type 1 to 13; 0 for any other type.
uint64_t tiff_type_size(uint16_t type);

// One directory entry as stored: the value copied in the buffer's byte order (empty for an
// unknown type or a count of 0), and where its 12-byte record lies.
struct BufferEntry {
    std::vector<uint8_t> value;
    std::size_t position = 0;
    uint32_t count = 0;
    uint16_t tag = 0;
    uint16_t type = 0;
    bool known = false;
};
struct BufferDirectory {
    std::vector<BufferEntry> entries;  // in stored order, duplicates kept
    std::size_t next_field = 0;        // where the next-directory offset is stored
    uint32_t next = 0;
};
// The directory at `offset` (at least 8) of a TIFF structure in memory, or none when its
// records or any value of a known type run outside the buffer.
std::optional<BufferDirectory> read_directory_in(std::span<const uint8_t> bytes, ByteOrder order, uint64_t offset);

std::vector<uint32_t> tiff_uints(const TiffDirectory& dir, ByteOrder order, uint16_t tag);
std::vector<double> tiff_reals(const TiffDirectory& dir, ByteOrder order, uint16_t tag);

// File offset of sensor row `row`, or none when it lies past the last strip.
std::optional<uint64_t> strip_row_offset(std::span<const uint32_t> strip_offsets, uint32_t rows_per_strip,
                                         uint64_t row_length, uint32_t row);

bool is_preview_directory(ByteOrder order, const TiffDirectory& dir);
TiffPick pick_tiff_directory(ByteOrder order, const std::vector<TiffDirectory>& dirs);

// A preview directory's picture: JPEG-compressed (Compression 6 or 7) or not.
bool is_jpeg_preview(ByteOrder order, const TiffDirectory& dir);
// Its bytes: the JPEGInterchangeFormat range when it has one, else its strips joined.
std::optional<std::vector<uint8_t>> preview_bytes(const TiffDirectories& tiff, std::size_t index);
// An uncompressed 8-bit RGB preview from its bytes.
std::optional<umbra::Picture> uncompressed_rgb_preview(ByteOrder order, const TiffDirectory& dir,
                                                       std::span<const uint8_t> bytes);
// A quick reduced rendering (half size or smaller, at most 1024 pixels wide) of a raw sensor
// directory's uncompressed 2 × 2 colour filter array, as 8-bit sRGB.
std::optional<umbra::Picture> render_cfa(const TiffDirectories& tiff, std::size_t index);

}  // namespace decode
