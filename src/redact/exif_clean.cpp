/*
 * Replaces the preview pictures held inside an Exif block, so that a copy of the block shows the
 * painted picture and not the earlier one. The cleaner works on a copy of the same layout: it
 * wipes old pixels where they lie, redraws a JPEG thumbnail where the directory can be patched,
 * and otherwise cuts the link to the thumbnail directory. Wiping comes before redrawing, because
 * the sweep for embedded JPEGs would also erase the new thumbnail. The other two functions pull
 * the Exif block out of a whole image file and read the orientation from it.
 */
#include "redact/exif_clean.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/resample.h"
#include "redact/blocks.h"

namespace redact {

namespace {

// Both ends are clamped, so ranges taken from file data need no check: in 100 bytes, 90 to 120
// clears 90 to 99, and a reversed range does nothing.
void zero(Bytes& b, std::size_t from, std::size_t to) {
    from = std::min(from, b.size());
    to = std::min(to, b.size());
    if (from < to) std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to), 0);
}

// A thumbnail of the painted picture fitting the box, as a JPEG without application segments.
std::optional<Bytes> redrawn_thumbnail(const umbra::Picture& painted, uint32_t box_w, uint32_t box_h) {
    if (painted.width == 0 || painted.height == 0) return std::nullopt;
    // The smaller ratio keeps the proportions: 3000x4000 in a 160x120 box gives 0.03, so 90x120.
    // Capping it at 1 below avoids enlarging, and the floor of 1 covers thin pictures, as 10000x10
    // would round to a height of 0.
    const double ratio = std::min(double(box_w) / painted.width, double(box_h) / painted.height);
    const uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(painted.width * std::min(1.0, ratio))));
    const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(painted.height * std::min(1.0, ratio))));
    auto small = imaging::resample_rgb8(painted, w, h, imaging::Filter::Average);
    if (!small) return std::nullopt;
    auto jpeg = encode_jpeg(*small, 85, std::nullopt);
    if (!jpeg) return std::nullopt;
    auto walk = jpeg_segments(*jpeg);
    if (!walk) return std::nullopt;
    Bytes out{0xFF, 0xD8};
    for (const auto& s : walk->segments)
        if (s.marker < 0xE0 || s.marker > 0xEF) out.insert(out.end(), jpeg->begin() + static_cast<std::ptrdiff_t>(s.start), jpeg->begin() + static_cast<std::ptrdiff_t>(s.end));
    // From the scan header on, the data is copied as one piece.
    out.insert(out.end(), jpeg->begin() + static_cast<std::ptrdiff_t>(walk->sos), jpeg->end());
    return out;
}

}  // namespace

// Returns nullopt when the header or first directory can't be read. Existing bytes never move, so
// offsets elsewhere in the block stay valid; the copy grows only when a new thumbnail is appended,
// and only then is the limit checked.
std::optional<Bytes> clean_exif_block(ByteSpan block, const umbra::Picture& painted, uint64_t limit) {
    auto order_opt = tiff_header_order(block);
    if (!order_opt) return std::nullopt;
    const ByteOrder o = *order_opt;
    auto ifd0 = read_ifd(block, o, read_u32(block, 4, o));
    if (!ifd0) return std::nullopt;
    Bytes copy(block.begin(), block.end());
    bool unlink = false, renderable = false;
    std::optional<std::pair<uint32_t, uint32_t>> old_size;
    std::size_t offset_field = 0, length_field = 0;
    std::size_t old_start = 0, old_end = 0;
    if (ifd0->next != 0) {
        auto ifd1 = read_ifd(block, o, ifd0->next);
        if (!ifd1) {
            unlink = true;
        } else {
            const IfdEntry *off = nullptr, *len = nullptr, *strips = nullptr, *counts = nullptr;
            for (const auto& e : ifd1->entries) {
                // With duplicate tags the first entry counts. 513 and 514 give offset and length
                // of a JPEG thumbnail, 273 and 279 those of a thumbnail stored in strips.
                if (e.tag == 513 && !off) off = &e;
                if (e.tag == 514 && !len) len = &e;
                if (e.tag == 273 && !strips) strips = &e;
                if (e.tag == 279 && !counts) counts = &e;
            }
            if (off && len) {
                auto ov = ifd_u32_values(*off, o), lv = ifd_u32_values(*len, o);
                if (!ov || ov->empty() || !lv || lv->empty()) {
                    unlink = true;
                } else {
                    old_start = std::min<std::size_t>(copy.size(), (*ov)[0]);
                    old_end = std::min<std::size_t>(copy.size(), old_start + std::size_t{(*lv)[0]});
                    // The size has to be read before the next line wipes the JPEG.
                    old_size = jpeg_frame_size(ByteSpan(copy).subspan(old_start, old_end - old_start));
                    zero(copy, old_start, old_end);
                    // Only a single 32-bit value can be patched in place: it lies in the entry
                    // itself, after 2 bytes of tag, 2 of type and 4 of count.
                    if (off->type == 4 && off->count == 1 && len->type == 4 && len->count == 1) {
                        offset_field = off->position + 8;
                        length_field = len->position + 8;
                        renderable = true;
                    } else {
                        unlink = true;
                    }
                }
            }
            if (strips && counts) {
                auto sv = ifd_u32_values(*strips, o), cv = ifd_u32_values(*counts, o);
                if (sv && cv)
                    for (std::size_t i = 0; i < std::min(sv->size(), cv->size()); ++i) {
                        const std::size_t a = std::min<std::size_t>(copy.size(), (*sv)[i]);
                        zero(copy, a, a + std::size_t{(*cv)[i]});
                    }
                // Strips are wiped but not redrawn, so the directory is unlinked.
                unlink = true;
            }
        }
    }
    // Any complete JPEG left in the block (maker-note previews) is erased.
    for (std::size_t i = 0; copy.size() >= 3 && i + 3 <= copy.size();) {
        if (copy[i] == 0xFF) {
            if (auto end = embedded_jpeg_end(copy, i)) {
                zero(copy, i, *end);
                // Taking at least one step guarantees that the loop ends.
                i = std::max(*end, i + 1);
                continue;
            }
        }
        ++i;
    }
    if (renderable) {
        uint32_t bw = 160, bh = 120;
        // Keeps the old thumbnail's size as the box if both sides are 8 to 1024, otherwise
        // 160x120.
        if (old_size && old_size->first >= 8 && old_size->first <= 1024 && old_size->second >= 8 && old_size->second <= 1024)
            bw = old_size->first, bh = old_size->second;
        auto thumb = redrawn_thumbnail(painted, bw, bh);
        if (!thumb) {
            unlink = true;
        } else {
            std::size_t at = old_start;
            bool placed = true;
            // The old range is already zeroed, so a shorter thumbnail leaves only zeros behind it.
            if (thumb->size() <= old_end - old_start) {
                std::copy(thumb->begin(), thumb->end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                // Keeps the appended thumbnail at an even offset: a 1001-byte block gets one pad
                // byte and the JPEG starts at 1002.
                const std::size_t pad = copy.size() % 2;
                if (copy.size() + pad + thumb->size() > limit) {
                    placed = false;
                    unlink = true;
                } else {
                    if (pad) copy.push_back(0);
                    at = copy.size();
                    copy.insert(copy.end(), thumb->begin(), thumb->end());
                }
            }
            if (placed) {
                write_u32(copy, offset_field, static_cast<uint32_t>(at), o);
                write_u32(copy, length_field, static_cast<uint32_t>(thumb->size()), o);
            }
        }
    }
    // A next offset of 0 ends the directory chain after the first one.
    if (unlink) write_u32(copy, ifd0->next_field, 0, o);
    return copy;
}

// The result starts at the TIFF header, without the "Exif" prefix. JPEG and PNG yield their first
// match, WebP its last; a TIFF is itself such a block and is returned whole.
std::optional<Bytes> exif_block_of(ByteSpan f) {
    const auto format = sniff_format(f);
    if (!format) return std::nullopt;
    switch (*format) {
        case ImageFormat::Jpeg: {
            auto walk = jpeg_segments(f);
            if (!walk) return std::nullopt;
            for (const auto& s : walk->segments)
                if (s.marker == 0xE1 && s.end - s.payload >= 6 && std::memcmp(f.data() + s.payload, "Exif\0\0", 6) == 0)
                    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(s.payload + 6), f.begin() + static_cast<std::ptrdiff_t>(s.end));
            return std::nullopt;
        }
        case ImageFormat::Png: {
            auto chunks = png_chunks(f);
            if (!chunks) return std::nullopt;
            for (const auto& c : *chunks)
                if (c.type == "eXIf") return Bytes(c.data.begin(), c.data.end());
            return std::nullopt;
        }
        case ImageFormat::Webp: {
            auto chunks = riff_chunks(f);
            if (!chunks) return std::nullopt;
            std::optional<Bytes> last;
            for (const auto& c : *chunks)
                if (c.id == "EXIF") {
                    ByteSpan d = c.data;
                    // The prefix is optional here, whereas a JPEG segment without it is passed
                    // over.
                    if (d.size() >= 6 && std::memcmp(d.data(), "Exif\0\0", 6) == 0) d = d.subspan(6);
                    last = Bytes(d.begin(), d.end());
                }
            return last;
        }
        case ImageFormat::Tiff: return Bytes(f.begin(), f.end());
        default: return std::nullopt;
    }
}

// The stored number is returned as it stands, without a check that it lies in 1 to 8.
std::optional<uint32_t> exif_orientation_of_bytes(ByteSpan f) {
    auto block = exif_block_of(f);
    if (!block) return std::nullopt;
    auto order = tiff_header_order(*block);
    if (!order) return std::nullopt;
    auto ifd0 = read_ifd(*block, *order, read_u32(*block, 4, *order));
    if (!ifd0) return std::nullopt;
    for (const auto& e : ifd0->entries) {
        if (e.tag != 274) continue;
        if (e.value.empty()) return std::nullopt;
        // Types 1, 3 and 4 are 8, 16 and 32 bits wide; big-endian bytes 00 06 of type 3 give 6.
        // The first orientation entry decides, even if unusable.
        if (e.type == 1) return e.value[0];
        if (e.type == 3 && e.value.size() >= 2) return read_u16(e.value, 0, *order);
        if (e.type == 4 && e.value.size() >= 4) return read_u32(e.value, 0, *order);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace redact
