// A JPEG's header segments and its XMP APP1 segment: listing the segments before the
// scan, putting one packet in (replacing every XMP segment the file had, every other byte
// kept in order) and taking the first packet back out. Pure functions of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fullcopy_xmp {

// The XMP basic namespace name and its NUL: what opens the payload of an XMP APP1 segment.
inline constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
// The largest packet one APP1 segment can hold (length field 0xFFFF).
inline constexpr std::size_t kMaxJpegPacketBytes = 65504;

struct JpegSegment {
    std::size_t start = 0;  // the segment's first 0xFF (fill bytes belong to the segment)
    std::size_t end = 0;    // just after the segment
    uint8_t marker = 0;
    bool operator==(const JpegSegment&) const = default;
};

struct JpegHeader {
    std::size_t scan_start = 0;  // the start-of-scan segment's first byte, or just after EOI
    std::vector<JpegSegment> segments;
    bool at_scan = false;  // the walk stopped at a start of scan, not at an end of image
};

// The segments from the start-of-image marker up to the first scan (or the end of image);
// none when the bytes do not start FF D8 or the walk meets a byte that is not a marker, a
// length that does not fit, or the end of the data first.
std::optional<JpegHeader> jpeg_segments(std::span<const uint8_t> bytes);
// The same walk begun at `from` (a marker's 0xFF) instead of just after the start of image,
// for the markers that follow a scan's coded data.
std::optional<JpegHeader> jpeg_segments_from(std::span<const uint8_t> bytes, std::size_t from);
// Where a listed segment's payload starts (after fill bytes, marker and length); its end for
// the markers that stand alone.
std::size_t segment_payload(std::span<const uint8_t> bytes, const JpegSegment& segment);

// Whether a listed segment is an XMP APP1 segment.
bool is_xmp_segment(std::span<const uint8_t> bytes, const JpegSegment& segment);

// New file contents with `packet` as the one XMP segment, placed right after the leading
// run of APP0/APP1 segments; none when the header cannot be walked or the packet is longer
// than kMaxJpegPacketBytes.
std::optional<std::vector<uint8_t>> splice_xmp_jpeg(std::span<const uint8_t> jpeg, std::string_view packet);

// New file contents without any XMP segment, every other byte kept in order; none when the
// header cannot be walked.
std::optional<std::vector<uint8_t>> strip_xmp_jpeg(std::span<const uint8_t> jpeg);

// The packet bytes of the first XMP segment; none when the header cannot be walked or no
// such segment exists.
std::optional<std::string> extract_jpeg_xmp(std::span<const uint8_t> bytes);

}  // namespace fullcopy_xmp
