// The byte-level toolkit of redaction: PNG and RIFF chunks, classic TIFF directories read
// from and written into memory (EXIF blocks, rebuilt TIFF files), the JPEG structure walks,
// Photoshop image resources, split colour profiles, capped inflating and the raw-profile
// text dumps. Pure functions over buffers: no files, no state; every reader answers none
// instead of reaching outside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fullcopy/jpeg_xmp.h"
#include "imaging/decode_tiff.h"

namespace redact {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using decode::ByteOrder;

inline constexpr std::string_view kClosing = "The cut copy is safe, and the best copy was left untouched.";

// ---- PNG and RIFF chunks --------------------------------------------------------------------

struct PngChunk {
    std::string type;  // 4 bytes
    ByteSpan data;     // inside the walked buffer
    uint32_t length = 0;
    std::size_t start = 0;  // the length field
    std::size_t end = 0;    // just past the CRC
};
std::optional<std::vector<PngChunk>> png_chunks(ByteSpan bytes);
Bytes png_chunk_bytes(std::string_view type, ByteSpan data);

struct RiffChunk {
    std::string id;
    ByteSpan data;
    uint32_t size = 0;
};
std::optional<std::vector<RiffChunk>> riff_chunks(ByteSpan bytes);

// ---- TIFF directories -----------------------------------------------------------------------

using IfdEntry = decode::BufferEntry;
struct Ifd {
    std::vector<IfdEntry> entries;
    std::size_t next_field = 0;
    uint32_t next = 0;
};
std::optional<Ifd> read_ifd(ByteSpan bytes, ByteOrder order, uint64_t offset);

struct IfdField {
    Bytes value;  // in the target byte order
    uint32_t count = 0;
    uint16_t tag = 0;
    uint16_t type = 0;
};
struct IfdTree {
    std::vector<IfdField> fields;
    // Sub-directories, each under its pointer tag (sub_tags[i] points to subs[i]).
    std::vector<uint16_t> sub_tags;
    std::vector<IfdTree> subs;
};

std::optional<IfdField> entry_to_field(const IfdEntry& entry, ByteOrder from, ByteOrder to);
IfdField blob_field(uint16_t tag, uint16_t type, ByteSpan bytes);
void attach_sub_ifd(IfdTree& tree, uint16_t tag, IfdTree sub);
// Appends the tree at the end of `buffer`; the offset of the tree's own directory.
std::optional<uint32_t> write_ifd(Bytes& buffer, ByteOrder order, const IfdTree& tree);
std::optional<Bytes> tiff_block(ByteOrder order, const IfdTree& tree);

// The byte order of a TIFF header ("II" 42 or "MM" 42, at least 8 bytes), or none.
std::optional<ByteOrder> tiff_header_order(ByteSpan bytes);
uint32_t read_u32(ByteSpan bytes, std::size_t at, ByteOrder order);
uint16_t read_u16(ByteSpan bytes, std::size_t at, ByteOrder order);
void write_u32(Bytes& bytes, std::size_t at, uint32_t value, ByteOrder order);
Bytes u16_bytes(uint16_t value, ByteOrder order);
Bytes u32_bytes(uint32_t value, ByteOrder order);

// SHORT values widened, LONG and IFD as they are; none for other types.
std::optional<std::vector<uint32_t>> ifd_u32_values(const IfdEntry& entry, ByteOrder order);

// ---- JPEG structure ---------------------------------------------------------------------------

struct JpegSegmentRecord {
    std::size_t payload = 0;  // first payload byte
    std::size_t end = 0;      // just past the payload
    std::size_t start = 0;    // the segment's 0xFF
    uint8_t marker = 0;
};
struct JpegWalk {
    std::vector<JpegSegmentRecord> segments;  // before the first scan
    std::size_t sos = 0;                      // the start of scan's 0xFF
};
// Segments up to the first start of scan; none on a malformed marker sequence, a marker 00
// or D8, an end of image first, or the end of the bytes first.
std::optional<JpegWalk> jpeg_segments(ByteSpan bytes);
// Whether a complete JPEG picture (start of image, a frame header, its scans) starts at
// `offset`, and where it ends.
std::optional<std::size_t> embedded_jpeg_end(ByteSpan bytes, std::size_t offset);
std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(ByteSpan bytes);
bool is_frame_marker(uint8_t marker);

// ---- metadata blocks ----------------------------------------------------------------------------

struct XmpCleanContext;  // xmp_clean.h
std::optional<Bytes> clean_photoshop_resources(ByteSpan stream, const XmpCleanContext& context);
std::optional<Bytes> join_icc_profile(const std::vector<Bytes>& payloads);
inline constexpr std::size_t kInflateLimit = 67108864;
std::optional<Bytes> inflate_limited(ByteSpan zlib_stream);
bool is_readable_tiff_block(ByteSpan bytes);
// Values of a SHORT, LONG or IFD entry; the "details it can't read" refusal when the type is
// unknown or the number of values read differs from the count.
std::optional<std::vector<uint32_t>> ifd_entry_numbers(ByteOrder order, const IfdEntry& entry, std::string& refusal,
                                                       std::string_view ext);
std::optional<uint64_t> pixel_count(ByteOrder order, const std::vector<IfdEntry>& entries);
// The sub-directory the entry points to; a refusal text when it cannot be carried.
struct SubIfd {
    std::optional<std::vector<IfdEntry>> entries;
    std::string refusal;
};
SubIfd read_sub_ifd(ByteSpan bytes, ByteOrder order, const IfdEntry& pointer, std::string_view ext);
bool u16_list_contains(std::span<const uint16_t> list, uint16_t value);
IfdEntry take_ifd_entry(std::vector<IfdEntry>& entries, std::size_t at);
// The bytes of a raw-profile text dump after its header lines; none when not hexadecimal.
std::optional<Bytes> raw_profile_bytes(std::string_view text);
std::optional<char> next_hex_char(std::string_view text, std::size_t& at);
std::optional<uint8_t> next_hex_byte(std::string_view text, std::size_t& at, bool& done);
// "Orrerium can't black out this .<ext> yet without losing <what>. <closing>"
std::string kept_details_refusal(std::string_view ext, std::string_view what = "details it can't read");

Bytes concat_bytes(ByteSpan a, ByteSpan b, ByteSpan c = {});
bool contains(ByteSpan haystack, std::string_view needle);

}  // namespace redact
