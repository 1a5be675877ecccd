/*
 * One strict walk splits the header into segments that touch end to end, and the other functions
 * work on that list. Splicing and stripping build a new buffer from the first two bytes, the
 * listed segments that are not XMP, and everything from scan_start on, so the coded image data is
 * copied without being parsed. Offsets in a segment are only meaningful for the same bytes that
 * were walked.
 */
#include "fullcopy/jpeg_xmp.h"

#include <algorithm>
#include <cstring>

namespace fullcopy_xmp {

std::optional<JpegHeader> jpeg_segments(std::span<const uint8_t> b) {
    if (b.size() <= 3 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    return jpeg_segments_from(b, 2);
}

std::size_t segment_payload(std::span<const uint8_t> b, const JpegSegment& s) {
    std::size_t i = s.start;
    while (i < s.end && b[i] == 0xFF) ++i;
    const uint8_t marker = i < s.end ? b[i] : 0;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) return s.end;
    return std::min(s.end, i + 3);
}

std::optional<JpegHeader> jpeg_segments_from(std::span<const uint8_t> b, std::size_t from) {
    const std::size_t n = b.size();
    if (from > n) return std::nullopt;
    JpegHeader header;
    std::size_t pos = from;
    // The subtraction cannot wrap: `from` was checked against n, and each step moves pos only to a
    // segment end already known to lie within the data.
    while (n - pos >= 2) {
        if (b[pos] != 0xFF) return std::nullopt;
        const std::size_t start = pos;
        std::size_t i = pos + 1;
        while (i < n && b[i] == 0xFF) ++i;  // fill
        if (i >= n) return std::nullopt;
        const uint8_t marker = b[i];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            header.segments.push_back({start, i + 1, marker});
            pos = i + 1;
            continue;
        }
        if (marker == 0xD9) {
            header.segments.push_back({start, i + 1, marker});
            // The end-of-image marker is itself listed, so scan_start lies after it; copying the
            // list and then the tail writes it once.
            header.scan_start = i + 1;
            return header;
        }
        if (marker == 0xDA) {
            // The scan's own segment is not listed, so the tail copied from here must include its
            // marker and any fill before it.
            header.scan_start = start;
            header.at_scan = true;
            return header;
        }
        if (i + 2 >= n) return std::nullopt;
        const std::size_t length = (std::size_t{b[i + 1]} << 8) | b[i + 2];
        if (length < 2 || i + 1 + length > n) return std::nullopt;
        header.segments.push_back({start, i + 1 + length, marker});
        pos = i + 1 + length;
    }
    return std::nullopt;
}

bool is_xmp_segment(std::span<const uint8_t> b, const JpegSegment& s) {
    // 33 is the smallest size without fill: two marker bytes, two length bytes and the 29-byte
    // signature.
    if (s.marker != 0xE1 || s.end - s.start < 33) return false;
    // Fill bytes before the marker shift the payload: it starts after marker and length.
    std::size_t marker_at = s.start;
    while (marker_at < s.end && b[marker_at] == 0xFF) ++marker_at;
    const std::size_t payload = marker_at + 3;
    if (payload + kXmpSignature.size() > s.end) return false;
    return std::memcmp(b.data() + payload, kXmpSignature.data(), kXmpSignature.size()) == 0;
}

std::optional<std::vector<uint8_t>> splice_xmp_jpeg(std::span<const uint8_t> jpeg, std::string_view packet) {
    const auto header = jpeg_segments(jpeg);
    if (!header || packet.size() > kMaxJpegPacketBytes) return std::nullopt;

    std::size_t insert_at = 2;
    // An XMP segment neither ends the leading run nor moves the insertion point. With E0, XMP, E1,
    // DB the new packet goes after E1; with no leading APP0 or APP1 it goes right after FF D8.
    for (const auto& s : header->segments) {
        if (is_xmp_segment(jpeg, s)) continue;
        if (s.marker != 0xE0 && s.marker != 0xE1) break;
        insert_at = s.end;
    }

    // The length field counts its own 2 bytes and the 29 of the signature, so the largest packet,
    // 65504 bytes, gives exactly 65535.
    const std::size_t length = packet.size() + 31;
    std::vector<uint8_t> out;
    out.reserve(jpeg.size() + packet.size() + 33);
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
    auto keep = [&](const JpegSegment& s) { out.insert(out.end(), jpeg.begin() + s.start, jpeg.begin() + s.end); };
    for (const auto& s : header->segments)
        if (s.start < insert_at && !is_xmp_segment(jpeg, s)) keep(s);
    out.push_back(0xFF);
    out.push_back(0xE1);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.insert(out.end(), kXmpSignature.begin(), kXmpSignature.end());
    out.insert(out.end(), packet.begin(), packet.end());
    for (const auto& s : header->segments)
        if (s.start >= insert_at && !is_xmp_segment(jpeg, s)) keep(s);
    out.insert(out.end(), jpeg.begin() + header->scan_start, jpeg.end());
    return out;
}

std::optional<std::vector<uint8_t>> strip_xmp_jpeg(std::span<const uint8_t> jpeg) {
    const auto header = jpeg_segments(jpeg);
    if (!header) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(jpeg.size());
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
    for (const auto& s : header->segments)
        if (!is_xmp_segment(jpeg, s)) out.insert(out.end(), jpeg.begin() + s.start, jpeg.begin() + s.end);
    out.insert(out.end(), jpeg.begin() + header->scan_start, jpeg.end());
    return out;
}

std::optional<std::string> extract_jpeg_xmp(std::span<const uint8_t> bytes) {
    const auto header = jpeg_segments(bytes);
    if (!header) return std::nullopt;
    for (const auto& s : header->segments) {
        if (!is_xmp_segment(bytes, s)) continue;
        // No bounds check is needed, since is_xmp_segment has already found the marker and whole
        // signature inside the segment. A segment with nothing after the signature returns an
        // empty string, not none.
        std::size_t marker_at = s.start;
        while (bytes[marker_at] == 0xFF) ++marker_at;
        const std::size_t from = marker_at + 3 + kXmpSignature.size();
        return std::string(reinterpret_cast<const char*>(bytes.data()) + from, s.end - from);
    }
    return std::nullopt;
}

}  // namespace fullcopy_xmp
