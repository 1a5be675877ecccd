/*
 * Turns a photo into a blacked-out copy in the same format, and builds JPEGs for cut-out pictures.
 * The black-out path sniffs the format, surveys the metadata to keep, decodes, paints the quad
 * black, encodes afresh, splices the kept details into the new file and reads the result back to
 * check it. Each format has its own writer, chosen by which alternative the kept details hold. The
 * writers let the encoder produce a plain file first and then insert metadata at a place the
 * format allows. Failures travel back as finished sentences for the user, and nothing here writes
 * to disk.
 */
#include "redact/writers.h"

#include <umbra/bmp.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/utf8.h"
#include "redact/exif_clean.h"
#include "umbra/bmp.h"

namespace redact {

using umbra::Picture;
using umbra::PixelLayout;

namespace {

// The explicit length keeps the closing zero byte, which is part of the segment's signature; a
// view built from the bare literal would stop before it.
constexpr std::string_view kXmpSegmentHeader{"http://ns.adobe.com/xap/1.0/\0", 29};

// Wraps a short detail into the full sentence with the closing line. Pass it a bare detail, not a
// message that has already been through here, or the sentence nests.
std::string made_failed(std::string_view detail) {
    return "Orrerium could not make the blacked-out copy (" + std::string(detail) + "). " + std::string(kClosing);
}

bool is_luma(PixelLayout l) {
    return l == PixelLayout::L8 || l == PixelLayout::La8 || l == PixelLayout::L16 || l == PixelLayout::La16;
}
// These are the four-character colour space codes an ICC profile holds at bytes 16 to 19, so the
// space after RGB is needed for the comparison to match.
std::string_view expected_space(PixelLayout l) { return is_luma(l) ? "GRAY" : "RGB "; }

// Encodes first, then gathers the kept details in one block of ready segments that goes in with a
// single insertion. One segment over the size limit fails the whole copy, so a detail is not
// dropped silently for being too large.
Made<Bytes> jpeg_branch(const JpegKept& k, const Picture& painted) {
    auto encoded = encode_jpeg_q95(painted, k.density);
    if (!encoded) return std::unexpected(made_failed(encoded.error()));
    Bytes block;
    const auto too_large = [] { return std::unexpected(made_failed("a detail block grew too large")); };
    if (k.exif) {
        // A block that cannot be cleaned stops the copy; it is neither carried over raw nor left
        // out. The painted picture goes in, so this has to run after the blackening.
        auto cleaned = clean_exif_block(*k.exif, painted, kExifLimitJpeg);
        if (!cleaned) return std::unexpected(made_failed("the EXIF block could not be cleaned"));
        if (!push_jpeg_segment(block, 0xE1, concat_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("Exif\0\0"), 6), *cleaned)))
            return too_large();
    }
    for (const auto& x : k.xmp)
        if (!push_jpeg_segment(block, 0xE1, concat_bytes(std::span(reinterpret_cast<const uint8_t*>(kXmpSegmentHeader.data()), kXmpSegmentHeader.size()), x)))
            return too_large();
    // The photo's layout after encoding: grey stays grey, everything else becomes RGB.
    const Picture* probe = &painted;
    const bool luma_out = painted.layout == PixelLayout::L8 || painted.layout == PixelLayout::La8 ||
                          painted.layout == PixelLayout::L16 || painted.layout == PixelLayout::La16;
    (void)probe;
    // A profile is kept just when its colour space still fits the new pixels. A CMYK photo is
    // re-encoded as RGB, for example, so its CMYK profile would describe the wrong channels and is
    // left out.
    if (k.icc_space && *k.icc_space == (luma_out ? "GRAY" : "RGB "))
        for (const auto& c : k.icc_chunks)
            if (!push_jpeg_segment(block, 0xE2, c)) return too_large();
    if (k.photoshop && !k.photoshop->empty()) {
        static const uint8_t header[14] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
        // Each piece repeats the 14-byte header, and 14 + 65519 is 65533, the largest payload
        // push_jpeg_segment accepts. A block of 100000 bytes becomes pieces of 65519 and 34481.
        for (std::size_t at = 0; at < k.photoshop->size(); at += 65519) {
            const std::size_t n = std::min<std::size_t>(65519, k.photoshop->size() - at);
            if (!push_jpeg_segment(block, 0xED, concat_bytes(header, std::span(k.photoshop->data() + at, n)))) return too_large();
        }
    }
    for (const auto& c : k.comments)
        if (!push_jpeg_segment(block, 0xFE, c)) return too_large();
    auto out = insert_after_app0(*encoded, block);
    if (!out) return std::unexpected(made_failed("the new JPEG could not be read back"));
    return std::move(*out);
}

// Appends the id, a little-endian 32-bit length, the data and, for odd sizes, a zero byte so the
// next chunk starts on an even offset. The length leaves the padding out: 5 data bytes store a 5
// but take up 6. The id must be four characters long.
void riff_chunk(Bytes& o, std::string_view id, std::span<const uint8_t> data) {
    o.insert(o.end(), id.begin(), id.end());
    const auto n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(n >> (8 * i)));
    o.insert(o.end(), data.begin(), data.end());
    if (data.size() % 2) o.push_back(0);
}

// Returns the encoder's simple file when there is nothing to add; otherwise takes its image chunks
// and rebuilds the container in the extended layout, which metadata chunks need.
Made<Bytes> webp_branch(const WebpKept& k, const Picture& painted) {
    const bool alpha = umbra::has_alpha(painted.layout);
    auto simple = encode_webp_lossless(painted);
    if (!simple) return std::unexpected(made_failed(simple.error()));
    std::optional<Bytes> icc;
    // The colour space sits at bytes 16 to 19, so at least 20 bytes must exist before the
    // comparison. A profile for another colour space is left out, because the picture data here is
    // RGB.
    if (k.icc && k.icc->size() >= 20 && std::memcmp(k.icc->data() + 16, "RGB ", 4) == 0) icc = k.icc;
    if (!icc && !k.exif && !k.xmp) return std::move(*simple);
    std::optional<Bytes> exif;
    if (k.exif) {
        exif = clean_exif_block(*k.exif, painted, kNoExifLimit);
        if (!exif) return std::unexpected(made_failed("the EXIF block could not be cleaned"));
    }
    auto chunks = riff_chunks(*simple);
    if (!chunks) return std::unexpected(made_failed("the new WebP could not be read back"));
    // The body starts with the form type because the RIFF size written further down counts those
    // four bytes, but not the eight bytes of the outer id and size.
    Bytes body{'W', 'E', 'B', 'P'};
    // The flags announce which chunks follow, so each bit must agree with what is written below. A
    // profile plus alpha gives 0x30.
    uint8_t flags = 0;
    if (icc) flags |= 0x20;
    if (alpha) flags |= 0x10;
    if (exif) flags |= 0x08;
    if (k.xmp) flags |= 0x04;
    Bytes vp8x{flags, 0, 0, 0};
    // The canvas is stored as width and height minus one in three little-endian bytes each. A
    // width of 1920 becomes 1919, or 0x77F, written as 7F 07 00. A zero width or height would wrap
    // around here.
    const uint32_t cw = painted.width - 1, ch = painted.height - 1;
    for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<uint8_t>(cw >> (8 * i)));
    for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<uint8_t>(ch >> (8 * i)));
    riff_chunk(body, "VP8X", vp8x);
    if (icc) riff_chunk(body, "ICCP", *icc);
    // Just the image chunks are taken over, so a header chunk from the encoder cannot appear
    // twice. The format wants the profile before the image data, with EXIF and XMP after it.
    for (const auto& c : *chunks)
        if (c.id == "ALPH" || c.id == "VP8L" || c.id == "VP8 ") riff_chunk(body, c.id, c.data);
    if (exif) riff_chunk(body, "EXIF", *exif);
    if (k.xmp) riff_chunk(body, "XMP ", *k.xmp);
    Bytes out{'R', 'I', 'F', 'F'};
    const auto size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Counts the distinct colours before encoding and refuses a picture that would not fit one
// palette, since merging colours would change parts outside the black area.
Made<Bytes> gif_branch(const GifKept& k, const Picture& painted, std::string_view ext) {
    const Picture rgba = umbra::to_rgba8(painted);
    std::vector<uint32_t> seen;
    seen.reserve(257);
    bool transparent = false;
    std::size_t count = 0;
    // One bit for each possible 24-bit colour, about 2 MiB, makes the test for a colour already
    // seen a plain lookup.
    std::vector<bool> bitmap(1u << 24, false);
    for (std::size_t i = 0; i < std::size_t{rgba.width} * rgba.height; ++i) {
        const uint8_t* px = rgba.data.data() + i * 4;
        // Fully transparent pixels share one palette entry whatever colour lies beneath them, so
        // they add at most one to the count.
        if (px[3] == 0) {
            if (!transparent) transparent = true, ++count;
        } else {
            const uint32_t key = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
            if (!bitmap[key]) bitmap[key] = true, ++count;
        }
        // A palette holds 256 entries, the transparent one included. 255 opaque colours plus
        // transparency pass, while 256 plus transparency make 257 and are refused. Stopping here
        // also spares the scan of the remaining pixels.
        if (count >= 257)
            return std::unexpected("Orrerium can't black out this ." + std::string(ext) +
                                   " yet without changing some of its other colours. " + std::string(kClosing));
    }
    auto encoded = encode_gif_exact(rgba);
    if (!encoded) return std::unexpected(made_failed(encoded.error()));
    const Bytes& g = *encoded;
    const std::string whole = "Orrerium could not make the blacked-out copy. " + std::string(kClosing);
    if (g.size() < 13 || !(std::memcmp(g.data(), "GIF87a", 6) == 0 || std::memcmp(g.data(), "GIF89a", 6) == 0))
        return std::unexpected(whole);
    // The signature takes 6 bytes and the screen descriptor 7. When the top bit of byte 10 is set,
    // a global colour table follows, with its size in the low three bits: a value of 7 means 256
    // entries of 3 bytes, so the header ends at 781.
    std::size_t header = 13;
    if (g[10] & 0x80) header += 3 * (std::size_t{1} << ((g[10] & 7) + 1));
    if (header > g.size()) return std::unexpected(whole);
    Bytes out(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(header));
    // The kept extensions go between the colour table and the first block of the new file. Any
    // earlier and they would split the header; any later and they would follow image data.
    for (const auto& e : k.extensions) out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), g.begin() + static_cast<std::ptrdiff_t>(header), g.end());
    return out;
}

// Brings the picture to an 8-bit layout before encoding. Layouts that are 8-bit grey or RGB
// already go through unchanged, deeper ones without alpha become RGB, and the rest become RGBA so
// that an alpha channel is kept.
Made<Bytes> bmp_branch(const Picture& painted) {
    Picture p;
    switch (painted.layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: p = painted; break;
        case PixelLayout::L16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: p = umbra::to_rgb8(painted); break;
        default: p = umbra::to_rgba8(painted); break;
    }
    auto out = umbra::bmp::encode(p);
    if (!out) return std::unexpected(made_failed(out.error()));
    return std::move(*out);
}

}  // namespace

// The stored length is big-endian and counts its own two bytes, so 65533 payload bytes give 65535,
// the most that fits. On false the buffer is left untouched, and callers may ignore the result
// when they have bounded the size themselves.
bool push_jpeg_segment(Bytes& b, uint8_t marker, std::span<const uint8_t> payload) {
    if (payload.size() > 65533) return false;
    const std::size_t len = payload.size() + 2;
    b.push_back(0xFF);
    b.push_back(marker);
    b.push_back(static_cast<uint8_t>(len >> 8));
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), payload.begin(), payload.end());
    return true;
}

// Puts the block after the first APP0 segment, because a JFIF header is expected directly behind
// the start marker. Without an APP0 it goes in at offset 2, right after that marker. Returns
// nothing when the segments cannot be walked.
std::optional<Bytes> insert_after_app0(std::span<const uint8_t> jpeg, std::span<const uint8_t> block) {
    auto walk = jpeg_segments(jpeg);
    if (!walk) return std::nullopt;
    std::size_t at = 2;
    for (const auto& s : walk->segments)
        if (s.marker == 0xE0) {
            at = s.end;
            break;
        }
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

// Errors are returned as bare details; encode_blacked_out_copy wraps them into the full sentence.
Made<Bytes> write_png_copy(const Picture& painted, const PngKept& kept) {
    auto encoded = encode_png_plain(painted);
    if (!encoded) return std::unexpected(encoded.error());
    auto chunks = png_chunks(*encoded);
    if (!chunks) return std::unexpected("the new PNG could not be read back");
    // Holds the encoder's own chunk types, which win over kept ones. Kept chunks are not added to
    // it, so two kept text chunks of the same type both go in.
    std::vector<std::string> present;
    for (const auto& c : *chunks) present.push_back(c.type);
    Bytes inserted;
    for (const auto& c : kept.chunks) {
        if (std::find(present.begin(), present.end(), c.type) != present.end()) continue;
        if (c.type == "iCCP") {
            // A profile that could not be read, or whose colour space does not match the painted
            // layout, is skipped without failing the copy.
            if (!c.icc_read || c.icc_space != expected_space(painted.layout)) continue;
        }
        if (c.type == "eXIf") {
            auto cleaned = clean_exif_block(c.data, painted, kNoExifLimit);
            if (!cleaned) return std::unexpected("the EXIF block could not be cleaned");
            const Bytes chunk = png_chunk_bytes("eXIf", *cleaned);
            inserted.insert(inserted.end(), chunk.begin(), chunk.end());
            continue;
        }
        const Bytes chunk = png_chunk_bytes(c.type, c.data);
        inserted.insert(inserted.end(), chunk.begin(), chunk.end());
    }
    auto again = png_chunks(*encoded);
    if (!again) return std::unexpected("the new PNG could not be read back");
    const auto ihdr = std::find_if(again->begin(), again->end(), [](const PngChunk& c) { return c.type == "IHDR"; });
    if (ihdr == again->end()) return std::unexpected("the new PNG could not be read back");
    // Everything kept goes in directly after IHDR. That is before the palette and image data,
    // where chunks such as iCCP are required to be.
    Bytes out(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(ihdr->end));
    out.insert(out.end(), inserted.begin(), inserted.end());
    out.insert(out.end(), encoded->begin() + static_cast<std::ptrdiff_t>(ihdr->end), encoded->end());
    return out;
}

// Lets the encoder write a plain TIFF, merges its directory with the kept entries and writes a new
// directory that the header is then pointed at. Errors are bare details, as in write_png_copy.
Made<Bytes> write_tiff_copy(const Picture& painted_in, const TiffKept& kept) {
    Picture painted = painted_in;
    // Grey with alpha is widened to RGBA. The profile test further down uses this converted
    // picture, so for such a photo it expects an RGB profile and leaves a grey one out.
    if (painted.layout == PixelLayout::La8) painted = convert(painted_in, PixelLayout::Rgba8);
    else if (painted.layout == PixelLayout::La16) painted = convert(painted_in, PixelLayout::Rgba16);
    auto encoded = encode_tiff_plain(painted);
    if (!encoded) return std::unexpected(encoded.error());
    Bytes file = std::move(*encoded);
    const std::string unreadable = "the new TIFF could not be read back";
    if (file.size() < 4) return std::unexpected(unreadable);
    auto order_opt = tiff_header_order(file);
    if (!order_opt) return std::unexpected(unreadable);
    const ByteOrder o = *order_opt;
    // Bytes 4 to 7 of the header hold the offset of the first directory, in the file's own byte
    // order.
    auto own = read_ifd(file, o, read_u32(file, 4, o));
    if (!own) return std::unexpected(unreadable);
    const auto kept_has = [&](uint16_t tag) {
        return std::any_of(kept.first.begin(), kept.first.end(), [&](const IfdEntry& e) { return e.tag == tag; });
    };
    // The two resolution values and their unit are treated as a set. If the photo had any one of
    // them, the encoder's three are all dropped; otherwise a kept value in one unit could end up
    // beside the encoder's different unit.
    const bool source_resolution = kept_has(282) || kept_has(283) || kept_has(296);
    IfdTree tree;
    // The encoder's entries describe how the new pixels are stored, and they stay unless the photo
    // kept the same tag. Skipping those avoids writing a tag twice.
    for (const auto& e : own->entries) {
        if (kept_has(e.tag)) continue;
        if (source_resolution && (e.tag == 282 || e.tag == 283 || e.tag == 296)) continue;
        auto f = entry_to_field(e, o, o);
        if (!f) return std::unexpected(unreadable);
        tree.fields.push_back(std::move(*f));
    }
    for (const auto& e : kept.first) {
        // Kept entries are in the source photo's byte order, which may differ from the new file's,
        // so they are converted from kept.order to o. The encoder's entries above pass o for both.
        auto f = entry_to_field(e, kept.order, o);
        if (!f) return std::unexpected(unreadable);
        tree.fields.push_back(std::move(*f));
    }
    if (kept.xmp) tree.fields.push_back(blob_field(700, 1, *kept.xmp));
    if (kept.iptc) tree.fields.push_back(blob_field(33723, 7, *kept.iptc));
    if (kept.photoshop && !kept.photoshop->empty()) tree.fields.push_back(blob_field(34377, 7, *kept.photoshop));
    if (kept.icc && kept.icc->size() >= 20 &&
        std::string_view(reinterpret_cast<const char*>(kept.icc->data() + 16), 4) == expected_space(painted.layout))
        tree.fields.push_back(blob_field(34675, 7, *kept.icc));
    const auto sub = [&](const std::vector<IfdEntry>& entries) -> std::optional<IfdTree> {
        IfdTree t;
        for (const auto& e : entries) {
            auto f = entry_to_field(e, kept.order, o);
            if (!f) return std::nullopt;
            t.fields.push_back(std::move(*f));
        }
        return t;
    };
    if (kept.exif) {
        auto exif = sub(*kept.exif);
        if (!exif) return std::unexpected(unreadable);
        // The interop directory hangs below the EXIF one, so it has to be attached before the EXIF
        // tree is moved into the main tree. Without EXIF it has no parent and is not written.
        if (kept.interop) {
            auto interop = sub(*kept.interop);
            if (!interop) return std::unexpected(unreadable);
            attach_sub_ifd(*exif, 40965, std::move(*interop));
        }
        attach_sub_ifd(tree, 34665, std::move(*exif));
    }
    if (kept.gps) {
        auto gps = sub(*kept.gps);
        if (!gps) return std::unexpected(unreadable);
        attach_sub_ifd(tree, 34853, std::move(*gps));
    }
    // The entries copied from the encoder still hold offsets to the pixel data, so bytes already
    // in the file must stay where they are. The header is redirected last, once the new
    // directory's offset is known.
    auto at = write_ifd(file, o, tree);
    if (!at) return std::unexpected(unreadable);
    write_u32(file, 4, *at, o);
    return file;
}

// Picks the writer from the kept details, not from the extension, which is used just for wording.
// PNG and TIFF errors are wrapped here; the other writers already return whole sentences, and
// wrapping those would double the text. Details that match none of the tested types go to BMP.
Made<Bytes> encode_blacked_out_copy(const KeptDetails& kept, const Picture& painted, std::string_view ext) {
    if (const auto* j = std::get_if<JpegKept>(&kept)) return jpeg_branch(*j, painted);
    if (const auto* p = std::get_if<PngKept>(&kept)) {
        auto out = write_png_copy(painted, *p);
        if (!out) return std::unexpected(made_failed(out.error()));
        return out;
    }
    if (const auto* w = std::get_if<WebpKept>(&kept)) return webp_branch(*w, painted);
    if (const auto* t = std::get_if<TiffKept>(&kept)) {
        auto out = write_tiff_copy(painted, *t);
        if (!out) return std::unexpected(made_failed(out.error()));
        return out;
    }
    if (const auto* g = std::get_if<GifKept>(&kept)) return gif_branch(*g, painted, ext);
    return bmp_branch(painted);
}

// Returns nothing when the copy passes and a message for the user when it does not.
std::optional<std::string> verify_blacked_out_copy(std::span<const uint8_t> photo, std::span<const uint8_t> copy,
                                                   ImageFormat format, const Picture& painted) {
    const std::string closing(kClosing);
    auto back = decode_with_limit(copy, format);
    if (!back) return "Orrerium made the blacked-out copy but could not read it back (" + back.error() + "). " + closing;
    if (back->width != painted.width || back->height != painted.height)
        return "The blacked-out copy came out a different size. " + closing;
    // JPEG is lossy, so its pixels cannot be expected to match exactly. GIF is left out too: its
    // writer treats all fully transparent pixels as one entry, so colours hidden beneath them need
    // not survive.
    if (format != ImageFormat::Jpeg && format != ImageFormat::Gif) {
        bool same;
        // A format may hand back another layout than the one painted, such as RGBA for grey with
        // alpha in a TIFF. Widening both sides to 16-bit RGBA compares the values instead of the
        // storage.
        if (back->layout == painted.layout) same = back->data == painted.data;
        else same = to_rgba16(*back) == to_rgba16(painted);
        if (!same) return "The blacked-out copy did not come out exactly as painted. " + closing;
    }
    // A missing orientation and an orientation of 1 count as different here, so the copy may not
    // gain a note the photo lacked.
    if (exif_orientation_of_bytes(photo) != exif_orientation_of_bytes(copy))
        return "Orrerium could not keep this photo's orientation note through the black-out. " + closing;
    return std::nullopt;
}

std::string write_failed_message(const std::filesystem::path& photo, std::string_view system_error) {
    return "Orrerium could not write the blacked-out copy beside " + core::path_text(photo) + " (" + std::string(system_error) +
           "). " + std::string(kClosing);
}

std::string open_failed_message(const std::filesystem::path& photo, std::string_view error) {
    return "Orrerium could not open " + core::path_text(photo) + " to black it out (" + std::string(error) + ").";
}

// Runs the whole black-out in memory and returns the new file with the number of pixels that
// blacken_quad reports. The first step that fails ends the work with its message.
Made<BlackedOut> make_blacked_out_copy(std::span<const uint8_t> bytes, std::string_view ext,
                                       const umbra::redact::Quad& quad, const std::filesystem::path& photo) {
    const auto format = sniff_format(bytes);
    if (!format)
        return std::unexpected("Orrerium does not black out a ." + std::string(ext) + " file in place yet. " + std::string(kClosing));
    auto size = image_size(bytes, *format);
    if (!size) return std::unexpected(open_failed_message(photo, size.error()));
    auto orientation = exif_orientation_of_bytes(bytes).value_or(1);
    // A missing or out-of-range orientation counts as 1, upright, so the cleaning context holds a
    // value from 1 to 8.
    if (orientation < 1 || orientation > 8) orientation = 1;
    const XmpCleanContext context{quad, size->first, size->second, orientation};
    // The survey comes before decoding, so a photo whose details cannot be carried over is refused
    // without the cost of unpacking its pixels. An empty kept means refusal holds the reason.
    Survey survey = survey_kept_details(*format, bytes, ext, context);
    if (!survey.kept) return std::unexpected(std::move(survey.refusal));
    auto picture = decode_with_limit(bytes, *format);
    if (!picture) return std::unexpected(open_failed_message(photo, picture.error()));
    const uint64_t pixels = umbra::redact::blacken_quad(*picture, quad);
    auto fresh = encode_blacked_out_copy(*survey.kept, *picture, ext);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The copy is checked against the painted picture before it is handed out, so a caller never
    // receives one that failed the check.
    if (auto refused = verify_blacked_out_copy(bytes, *fresh, *format, *picture)) return std::unexpected(std::move(*refused));
    return BlackedOut{std::move(*fresh), pixels};
}

// Carries over a chosen few details from the source. Unlike the black-out path, source details
// that are missing or unreadable are left out and the cut is still made; the errors come from
// encoding and from the final insertion.
Made<Bytes> make_cut_jpeg(const Picture& straightened, std::span<const uint8_t> source, std::string_view taken_at) {
    auto encoded = encode_jpeg_q95(straightened);
    if (!encoded) return std::unexpected("Orrerium could not encode the cut as a JPEG (" + encoded.error() + ").");
    // Little-endian applies when the source has no readable EXIF. Otherwise the source's order is
    // taken over, so its values can be copied without swapping.
    ByteOrder o = ByteOrder::Little;
    IfdTree first, exif, gps;
    if (auto block = exif_block_of(source); block) {
        if (auto order = tiff_header_order(*block)) {
            o = *order;
            if (auto ifd0 = read_ifd(*block, o, read_u32(*block, 4, o))) {
                for (const auto& e : ifd0->entries) {
                    if (e.tag == 271 || e.tag == 272) {
                        if (auto f = entry_to_field(e, o, o)) first.fields.push_back(std::move(*f));
                    } else if (e.tag == 34665 || e.tag == 34853) {
                        // The entry's value is the offset of a sub-directory inside the same
                        // block. An unreadable one is skipped while the other entries are still
                        // collected.
                        auto v = ifd_u32_values(e, o);
                        if (!v || v->empty()) continue;
                        auto d = read_ifd(*block, o, (*v)[0]);
                        if (!d) continue;
                        for (const auto& x : d->entries) {
                            // From the EXIF directory just the version, the capture time with its
                            // zone and sub-seconds, and the lens tags are taken, since others
                            // could describe the uncut picture. GPS entries are all wanted except
                            // type 13, whose value is an offset into the old block and would point
                            // nowhere in the new one.
                            const bool wanted = e.tag == 34665 ? (x.tag == 0x9000 || x.tag == 0x9003 || x.tag == 0x9011 ||
                                                                  x.tag == 0x9291 || x.tag == 0xA432 || x.tag == 0xA433 ||
                                                                  x.tag == 0xA434)
                                                               : x.type != 13;
                            if (!wanted) continue;
                            if (auto f = entry_to_field(x, o, o)) (e.tag == 34665 ? exif : gps).fields.push_back(std::move(*f));
                        }
                    }
                }
            }
        }
    }
    // The capture time in the source's EXIF wins; taken_at is used when there is none.
    const bool has_date = std::any_of(exif.fields.begin(), exif.fields.end(), [](const IfdField& f) { return f.tag == 0x9003; });
    if (!has_date) {
        std::string_view t = taken_at;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
        const auto space = t.find(' ');
        // Expects the form YYYY-MM-DD hh:mm:ss, where the first space is at index 10 and the
        // seconds end at 19. Later characters, such as a zone, are cut off, and the date's dashes
        // become colons as EXIF wants. Text in another form adds no date.
        if (space == 10 && t.size() >= 19) {
            std::string value(t.substr(0, 10));
            std::replace(value.begin(), value.end(), '-', ':');
            value += ' ';
            value += t.substr(11, 8);
            // The time must not end inside a character.
            if (core::utf8_valid(value)) {
                Bytes bytes(value.begin(), value.end());
                bytes.push_back(0);
                // EXIF dates are ASCII, type 2, and the count includes the closing zero: 19
                // characters give 20.
                exif.fields.push_back(IfdField{bytes, static_cast<uint32_t>(bytes.size()), 0x9003, 2});
            }
        }
    }
    // The pixels arrive already upright, so orientation is written as 1. Copying the source's
    // value would make viewers turn the picture a second time.
    first.fields.push_back(IfdField{u16_bytes(1, o), 1, 274, 3});
    if (!exif.fields.empty()) attach_sub_ifd(first, 34665, std::move(exif));
    if (!gps.fields.empty()) attach_sub_ifd(first, 34853, std::move(gps));
    Bytes segments;
    // Six header bytes plus at most 65527 make 65533, the segment limit, so the push cannot fail.
    // A larger block is left out and the cut goes on without EXIF.
    if (auto block = tiff_block(o, first); block && block->size() < 65528) {
        static const uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
        push_jpeg_segment(segments, 0xE1, concat_bytes(header, *block));
    }
    // The colour profile, when it is an RGB one.
    std::optional<Bytes> profile;
    if (auto f = sniff_format(source)) {
        if (*f == ImageFormat::Png) {
            if (auto chunks = png_chunks(source))
                for (const auto& c : *chunks)
                    if (c.type == "iCCP") {
                        // The chunk holds a profile name, a zero byte, one byte for the
                        // compression method and then the compressed profile, so the data starts
                        // two bytes past the zero.
                        const auto nul = std::find(c.data.begin(), c.data.end(), 0);
                        if (nul != c.data.end() && nul + 1 != c.data.end())
                            profile = inflate_limited(c.data.subspan(static_cast<std::size_t>(nul - c.data.begin()) + 2));
                        break;
                    }
        } else if (*f == ImageFormat::Jpeg) {
            if (auto walk = jpeg_segments(source)) {
                // The pieces keep their 12-byte tag and the numbering behind it, so
                // join_icc_profile receives whole payloads.
                std::vector<Bytes> chunks;
                for (const auto& s : walk->segments)
                    if (s.marker == 0xE2 && s.end - s.payload >= 12 && std::memcmp(source.data() + s.payload, "ICC_PROFILE\0", 12) == 0)
                        chunks.emplace_back(source.begin() + static_cast<std::ptrdiff_t>(s.payload), source.begin() + static_cast<std::ptrdiff_t>(s.end));
                profile = join_icc_profile(chunks);
            }
        } else if (*f == ImageFormat::Webp) {
            if (auto chunks = riff_chunks(source))
                for (const auto& c : *chunks)
                    if (c.id == "ICCP") {
                        profile = Bytes(c.data.begin(), c.data.end());
                        break;
                    }
        } else if (*f == ImageFormat::Tiff) {
            if (auto order = tiff_header_order(source))
                if (auto d = read_ifd(source, *order, read_u32(source, 4, *order)))
                    for (const auto& e : d->entries)
                        if (e.tag == 34675) {
                            profile = e.value;
                            break;
                        }
        }
    }
    if (profile && profile->size() >= 20 && std::memcmp(profile->data() + 16, "RGB ", 4) == 0) {
        // Rounds up: a profile of 70000 bytes needs 2 pieces, of 65517 and 4483 bytes. Number and
        // total are stored in one byte each, so a profile needing more than 255 pieces is left out
        // entirely.
        const std::size_t pieces = (profile->size() + 65516) / 65517;
        if (pieces <= 255)
            for (std::size_t i = 0; i < pieces; ++i) {
                // Pieces are numbered from 1. The 14 header bytes and 65517 data bytes come to
                // 65531, within the segment limit.
                Bytes payload{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, static_cast<uint8_t>(i + 1),
                              static_cast<uint8_t>(pieces)};
                const std::size_t at = i * 65517, n = std::min<std::size_t>(65517, profile->size() - at);
                payload.insert(payload.end(), profile->begin() + static_cast<std::ptrdiff_t>(at), profile->begin() + static_cast<std::ptrdiff_t>(at + n));
                push_jpeg_segment(segments, 0xE2, payload);
            }
    }
    auto out = insert_after_app0(*encoded, segments);
    if (!out) return std::unexpected("Orrerium could not put the photo's details into the cut.");
    return std::move(*out);
}

}  // namespace redact
