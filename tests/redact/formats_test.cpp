// A photo blacked out in its own format: per format, the paint, the encoding and the
// read-back (lossless formats come back exactly as painted), the details carried and
// cleaned, and the refusals that leave the photo alone.
#include <gtest/gtest.h>

#include <cstring>

#include "redact/blocks.h"
#include "redact/codecs.h"
#include "redact/exif_clean.h"
#include "redact/writers.h"
#include "umbra/bmp.h"

namespace redact_formats_test {

using namespace redact;
using umbra::Picture;
using umbra::PixelLayout;
using umbra::redact::Quad;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills a picture with repeatable bytes. The OR with 0x21 keeps each byte non-zero, so integer
// pixels are not black and not fully transparent before painting, and a missed paint shows up.
Picture pattern(PixelLayout layout, uint32_t w, uint32_t h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.layout = layout;
    p.data.resize(p.row_bytes() * h);
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<uint8_t>((i * 37 + i / 7) | 0x21);
    // Raw pattern bytes could read as NaN or huge floats, so float layouts are overwritten with
    // 0/97 up to 96/97, which stays within [0, 1).
    if (layout == PixelLayout::Rgb32F || layout == PixelLayout::Rgba32F)
        for (std::size_t i = 0; i + 4 <= p.data.size(); i += 4) {
            const float v = static_cast<float>((i / 4) % 97) / 97.0f;
            std::memcpy(p.data.data() + i, &v, 4);
        }
    return p;
}

// Spans x 2 to 10 and y 2 to 9, which paints 8 × 7 = 56 pixels. Pictures that are really painted
// must be at least 10 wide and 9 high to hold it; the smallest here is 12 × 10.
const Quad kBox{{{{2, 2}, {10, 2}, {10, 9}, {2, 9}}}};

// An EXIF block with Orientation 6, a GPS directory and an IFD1 JPEG thumbnail.
Bytes exif_with_thumbnail() {
    Picture t = pattern(PixelLayout::Rgb8, 16, 12);
    const Bytes thumb = *encode_jpeg_q95(t);
    IfdTree first;
    // Tag 274 is Orientation, type 3 is SHORT, with one value. The tests look for this 6 again to
    // see that the EXIF block was carried over.
    first.fields.push_back(IfdField{u16_bytes(6, ByteOrder::Little), 1, 274, 3});
    IfdTree gps;
    // The explicit length 2 keeps the closing NUL, which TIFF counts as part of an ASCII value; a
    // conversion from the bare literal would stop before it.
    gps.fields.push_back(blob_field(1, 2, text(std::string_view("N\0", 2))));
    // 34853 is the tag in the main directory that points at the GPS directory.
    attach_sub_ifd(first, 34853, std::move(gps));
    Bytes block = *tiff_block(ByteOrder::Little, first);
    // IFD1 after it, pointing at the thumbnail appended at the end.
    const std::size_t ifd1 = block.size() + (block.size() % 2);
    // Pads to an even offset, since TIFF wants a directory to begin on a word boundary. A block of
    // 101 bytes would put IFD1 at 102.
    block.resize(ifd1, 0);
    const auto put16 = [&](uint16_t v) { block.push_back(static_cast<uint8_t>(v)), block.push_back(static_cast<uint8_t>(v >> 8)); };
    const auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    put16(2);
    // Tag 513 holds the thumbnail's offset from the start of the block. The JPEG follows the
    // 2-byte entry count, two 12-byte entries and the 4-byte next pointer, so it starts 30 bytes
    // after ifd1. Another entry here would need the 24 raised by 12.
    put16(513), put16(4), put32(1), put32(static_cast<uint32_t>(ifd1 + 2 + 24 + 4));
    put16(514), put16(4), put32(1), put32(static_cast<uint32_t>(thumb.size()));
    // A zero next pointer ends the directory chain.
    put32(0);
    block.insert(block.end(), thumb.begin(), thumb.end());
    // IFD1 is reachable only once IFD0's next pointer names it. The pointer is overwritten in
    // place, so the offsets worked out above stay valid.
    auto ifd0 = read_ifd(block, ByteOrder::Little, read_u32(block, 4, ByteOrder::Little));
    write_u32(block, ifd0->next_field, static_cast<uint32_t>(ifd1), ByteOrder::Little);
    return block;
}

// Splices ready-made chunks in straight after the first chunk, IHDR, in the order given. They
// therefore sit ahead of the image data, where chunks such as acTL have to be.
Bytes png_with(const Picture& p, std::vector<Bytes> extra) {
    Bytes png = *encode_png_plain(p);
    auto chunks = *png_chunks(png);
    Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(chunks[0].end));
    for (const auto& c : extra) out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(chunks[0].end), png.end());
    return out;
}

// The expected picture is made by decoding the source file and painting it with blacken_quad, not
// from the pattern itself. Whatever the test encoder did to the pixels is thus on both sides, and
// a difference can only come from making the copy.
TEST(RedactFormats, LosslessCopiesComeBackExactlyAsPainted) {
    struct Case {
        const char* what;
        Bytes file;
        std::string ext;
    };
    std::vector<Case> cases;
    for (PixelLayout l : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb16, PixelLayout::Rgba16})
        cases.push_back({"png", *encode_png_plain(pattern(l, 14, 11)), "png"});
    for (PixelLayout l : {PixelLayout::L16, PixelLayout::La8, PixelLayout::Rgba8, PixelLayout::Rgb32F})
        cases.push_back({"tiff", *encode_tiff_plain(pattern(l, 14, 11)), "tif"});
    cases.push_back({"webp", *encode_webp_lossless(pattern(PixelLayout::Rgba8, 14, 11)), "webp"});
    cases.push_back({"bmp 24", *umbra::bmp::encode(pattern(PixelLayout::Rgb8, 14, 11)), "bmp"});
    cases.push_back({"bmp 32", *umbra::bmp::encode(pattern(PixelLayout::Rgba8, 14, 11)), "bmp"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = make_blacked_out_copy(c.file, c.ext, kBox, "/photos/x");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->pixels, 8u * 7u);
        const auto format = *sniff_format(c.file);
        EXPECT_EQ(sniff_format(made->bytes), format);
        auto source = *decode_with_limit(c.file, format);
        auto back = *decode_with_limit(made->bytes, format);
        umbra::redact::blacken_quad(source, kBox);
        // Both sides go through the same conversion, so the pixels are compared in one common form
        // whatever layout each decode returned.
        EXPECT_EQ(to_rgba16(back), to_rgba16(source));
    }
}

// JPEG is lossy, so this test checks size, segments and EXIF instead of comparing pixels. The GIF
// half checks which extension blocks survive.
TEST(RedactFormats, JpegAndGifKeepTheirSizeAndTheirDetails) {
    const Picture p = pattern(PixelLayout::Rgb8, 40, 30);
    Bytes jpeg = *encode_jpeg_q95(p);
    Bytes segments;
    // In a JPEG the EXIF block travels in an APP1 segment behind the six bytes "Exif\0\0"; the
    // offsets inside the block count from after that prefix.
    push_jpeg_segment(segments, 0xE1, concat_bytes(text(std::string_view("Exif\0\0", 6)), exif_with_thumbnail()));
    push_jpeg_segment(segments, 0xFE, text("a comment"));
    push_jpeg_segment(segments, 0xEE, text("Adobe\0\0\0\0\0\1"));
    jpeg = *insert_after_app0(jpeg, segments);
    auto made = make_blacked_out_copy(jpeg, "jpg", kBox, "/photos/x.jpg");
    ASSERT_TRUE(made) << made.error();
    // Orientation 6 means a quarter turn for display. The copy must keep the tag and the stored 40
    // × 30; turning the pixels as well would give 30 × 40.
    EXPECT_EQ(jpeg_frame_size(made->bytes), (std::pair<uint32_t, uint32_t>{40, 30}));
    EXPECT_EQ(exif_orientation_of_bytes(made->bytes), 6u);
    EXPECT_TRUE(contains(made->bytes, "a comment"));
    EXPECT_FALSE(contains(made->bytes, "Adobe"));
    // The old thumbnail is gone; the one drawn in its place is of the painted picture.
    auto exif = exif_block_of(made->bytes);
    ASSERT_TRUE(exif);
    auto ifd0 = read_ifd(*exif, ByteOrder::Little, read_u32(*exif, 4, ByteOrder::Little));
    ASSERT_TRUE(ifd0);
    ASSERT_NE(ifd0->next, 0u);
    auto ifd1 = read_ifd(*exif, ByteOrder::Little, ifd0->next);
    ASSERT_TRUE(ifd1);
    // TIFF entries are sorted by tag, so the offset (513) and length (514) are read by position. A
    // lower tag written into IFD1, such as 259, would shift both indexes.
    const uint32_t at = read_u32(ifd1->entries[0].value, 0, ByteOrder::Little);
    const uint32_t len = read_u32(ifd1->entries[1].value, 0, ByteOrder::Little);
    auto thumb = decode_with_limit(ByteSpan(*exif).subspan(at, len), ImageFormat::Jpeg);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 16u);
    EXPECT_EQ(thumb->height, 12u);

    Picture gif_picture = pattern(PixelLayout::Rgba8, 12, 10);
    // Gives pixels the opaque greys 0, 80 and 160 in turn, so the picture fits a GIF palette
    // without any colour being changed.
    for (std::size_t i = 0; i < gif_picture.data.size(); i += 4) gif_picture.data[i] = gif_picture.data[i + 1] = gif_picture.data[i + 2] = static_cast<uint8_t>((i / 4) % 3 * 80), gif_picture.data[i + 3] = 255;
    Bytes gif = *encode_gif_exact(gif_picture);
    // A comment block and an animation loop block after the header.
    std::size_t header = 13 + ((gif[10] & 0x80) ? 3 * (std::size_t{1} << ((gif[10] & 7) + 1)) : 0);
    // An extension is 0x21, a label, length-prefixed sub-blocks and a closing 0. This is a comment
    // (0xFE) with one 3-byte sub-block.
    Bytes blocks = {0x21, 0xFE, 3, 'h', 'i', '!', 0};
    const Bytes loop = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    blocks.insert(blocks.end(), loop.begin(), loop.end());
    // The insertion point is after the 13 bytes of signature and screen descriptor and after the
    // global colour table, if bit 7 of byte 10 announces one. With 0x81 there, the table has 4
    // colours of 3 bytes, so blocks go in at 25.
    gif.insert(gif.begin() + static_cast<std::ptrdiff_t>(header), blocks.begin(), blocks.end());
    auto blacked = make_blacked_out_copy(gif, "gif", kBox, "/photos/x.gif");
    ASSERT_TRUE(blacked) << blacked.error();
    EXPECT_TRUE(contains(blacked->bytes, "hi!"));
    EXPECT_FALSE(contains(blacked->bytes, "NETSCAPE"));
}

TEST(RedactFormats, PngDetailsAreCarriedAfterTheHeaderAndCleaned) {
    const Picture p = pattern(PixelLayout::Rgb8, 14, 11);
    // Holds one attribute that must be removed, GCamera:MotionPhoto, and one that must stay,
    // a="b", so dropping the whole packet would fail the test too.
    const std::string region_xmp =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description xmlns:GCamera="http://ns.google.com/photos/1.0/camera/" GCamera:MotionPhoto="1" a="b"/>)"
        R"(</rdf:RDF></x:xmpmeta>)";
    // The 22 bytes are the 17-letter keyword and its NUL, the compression flag and method, both 0
    // for plain text, and the NULs ending an empty language and an empty translated keyword.
    const Bytes itxt = png_chunk_bytes("iTXt", concat_bytes(text(std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22)), text(region_xmp)));
    const Bytes latin = png_chunk_bytes("tEXt", concat_bytes(text(std::string_view("XMP\0", 4)), text(region_xmp)));
    const Bytes time = png_chunk_bytes("tIME", Bytes{7, 0xE6, 1, 2, 3, 4, 5});
    // Unlike the JPEG segment, an eXIf chunk holds the block with no "Exif\0\0" prefix.
    const Bytes exif = png_chunk_bytes("eXIf", exif_with_thumbnail());
    auto made = make_blacked_out_copy(png_with(p, {itxt, latin, time, exif, png_chunk_bytes("bKGD", Bytes(6, 0))}), "png", kBox, "/p.png");
    ASSERT_TRUE(made) << made.error();
    auto chunks = *png_chunks(made->bytes);
    std::vector<std::string> types;
    for (const auto& c : chunks) types.push_back(c.type);
    // Must stop the test when it fails, because the range of five types and chunks[3] below would
    // otherwise run past the end.
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5),
              (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tIME", "eXIf"}));
    EXPECT_EQ(std::find(types.begin(), types.end(), "bKGD"), types.end());
    EXPECT_FALSE(contains(made->bytes, "MotionPhoto"));  // cleaned in both text chunks
    EXPECT_TRUE(contains(made->bytes, "a=\"b\""));
    EXPECT_EQ(exif_orientation_of_bytes(made->bytes), 6u);
    EXPECT_EQ(Bytes(chunks[3].data.begin(), chunks[3].data.end()), (Bytes{7, 0xE6, 1, 2, 3, 4, 5}));
}

// Each file breaks one rule and must come back with its exact message. The 4 × 4 pictures are
// smaller than kBox, yet the error expected is still the one about the format.
TEST(RedactFormats, RefusalsComeBeforeAnyPaint) {
    const std::string closing = "The cut copy is safe, and the best copy was left untouched.";
    const Picture p = pattern(PixelLayout::Rgb8, 14, 11);
    Bytes two_images = *encode_gif_exact(pattern(PixelLayout::Rgba8, 4, 4));
    {
        // Copies all that lies between the colour table and the one-byte trailer, which is the
        // complete first image.
        Bytes frame(two_images.begin() + 13 + ((two_images[10] & 0x80) ? 3 * (std::size_t{1} << ((two_images[10] & 7) + 1)) : 0),
                    two_images.end() - 1);
        // Goes in before the trailer, as a reader stops there. The separate frame copy matters,
        // since a vector can't insert a range of its own elements.
        two_images.insert(two_images.end() - 1, frame.begin(), frame.end());
    }
    // The eight bytes give a frame count of 0, and the file is still expected to be refused as
    // animated.
    Bytes animated = png_with(p, {png_chunk_bytes("acTL", Bytes(8, 0))});
    Bytes tiff_private;
    {
        Bytes t = *encode_tiff_plain(p);
        auto d = *read_ifd(t, ByteOrder::Little, read_u32(t, 4, ByteOrder::Little));
        IfdTree tree;
        // The existing entries are rebuilt as fields so the new directory still describes the same
        // picture and differs only by the added tag.
        for (const auto& e : d.entries) tree.fields.push_back(*entry_to_field(e, ByteOrder::Little, ByteOrder::Little));
        tree.fields.push_back(blob_field(33550, 7, Bytes(8, 1)));  // a GeoTIFF tag
        const auto at = *write_ifd(t, ByteOrder::Little, tree);
        // Byte 4 of the header holds the offset of the first directory. Until it is changed,
        // readers would follow the old one without the private tag.
        write_u32(t, 4, at, ByteOrder::Little);
        tiff_private = t;
    }
    Bytes bmp5 = *umbra::bmp::encode(pattern(PixelLayout::Rgba8, 4, 4));
    // Offset 70 is the 14-byte file header plus 56 bytes into the info header, where the colour
    // space type is stored.
    std::memcpy(bmp5.data() + 70, "DEBM", 4);  // PROFILE_EMBEDDED, little-endian
    struct Case {
        const char* what;
        Bytes file;
        std::string ext;
        std::string text;
    };
    const Case cases[] = {
        {"an animated PNG", animated, "png", "This .png holds more than one picture. Orrerium can't black out a file like that yet. " + closing},
        {"a GIF with a second frame", two_images, "gif", "This .gif holds more than one picture. Orrerium can't black out a file like that yet. " + closing},
        {"a TIFF with a private tag", tiff_private, "tiff", "Orrerium can't black out this .tiff yet without losing some of its details. " + closing},
        {"a BMP with an embedded profile", bmp5, "bmp", "Orrerium can't black out this .bmp yet without losing its colour profile. " + closing},
        {"a HEIF named .jpg", text("\0\0\0\x18" "ftypheic"), "jpg", "Orrerium does not black out a .jpg file in place yet. " + closing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = make_blacked_out_copy(c.file, c.ext, kBox, "/p");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.text);
    }
}

// Calls the encoding step directly with empty kept details, so only the colour count decides the
// outcome.
TEST(RedactFormats, AGifOfMoreThan256ColoursIsNotQuantised) {
    // 256 opaque colours pass; one transparent pixel more is refused.
    Picture p;
    p.width = 16;
    p.height = 17;
    p.layout = PixelLayout::Rgba8;
    p.data.assign(16 * 17 * 4, 0);
    // Pixels 0 to 255 differ only in red, which makes 256 distinct opaque colours.
    for (std::size_t i = 0; i < 256; ++i) p.data[i * 4] = static_cast<uint8_t>(i), p.data[i * 4 + 3] = 255;
    for (std::size_t i = 256; i < 272; ++i) p.data[i * 4] = 255, p.data[i * 4 + 3] = 255;  // repeats a colour
    auto fine = encode_blacked_out_copy(KeptDetails{GifKept{}}, p, "gif");
    EXPECT_TRUE(fine) << (fine ? "" : fine.error());
    // The last pixel was a repeat, so the 256 opaque colours all remain in use and transparency
    // would need a 257th palette entry.
    p.data[271 * 4 + 3] = 0;
    auto refused = encode_blacked_out_copy(KeptDetails{GifKept{}}, p, "gif");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Orrerium can't black out this .gif yet without changing some of its other colours. The cut copy is safe, "
              "and the best copy was left untouched.");
}

TEST(RedactFormats, DecodingIsBoundedAndTheCheckCatchesADifferentCopy) {
    const Bytes png = *encode_png_plain(pattern(PixelLayout::Rgba16, 64, 64));
    // The picture needs 64 × 64 × 8 = 32768 bytes once decoded, far above the limit of 1000.
    auto refused = decode_with_limit(png, ImageFormat::Png, 1000);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("memory limit"), std::string::npos);
    Picture painted = *decode_with_limit(png, ImageFormat::Png);
    Picture other = painted;
    // One flipped bit in the first pixel is the smallest possible difference, so a check with any
    // tolerance would miss it.
    other.data[5] ^= 1;
    const Bytes changed = *encode_png_plain(other);
    EXPECT_EQ(verify_blacked_out_copy(png, changed, ImageFormat::Png, painted),
              "The blacked-out copy did not come out exactly as painted. The cut copy is safe, and the best copy was left "
              "untouched.");
    // The matching case: nullopt means no complaint, which shows that the error above came from
    // the changed bit.
    EXPECT_EQ(verify_blacked_out_copy(png, png, ImageFormat::Png, painted), std::nullopt);
}

}  // namespace redact_formats_test
