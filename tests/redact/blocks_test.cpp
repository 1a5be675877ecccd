// The byte toolkit of redaction: chunk walks, TIFF directories read, converted and written,
// the JPEG walks, Photoshop resources, split profiles and the capped inflater.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "redact/blocks.h"
#include "redact/codecs.h"
#include "redact/xmp_clean.h"

namespace redact_blocks_test {

using namespace redact;

Bytes png_of(std::vector<Bytes> chunks) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}
// A plain literal becomes a view that ends at its first zero byte. Where zeros belong to the data,
// as in the RIFF header and the ICC marker, the caller passes a view with its length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RedactBlocks, PngChunksWalkAndRefuse) {
    const Bytes ok = png_of({png_chunk_bytes("IHDR", Bytes(13, 1)), png_chunk_bytes("IEND", {})});
    Bytes trailing = ok;
    trailing.insert(trailing.end(), {1, 2, 3});
    auto chunks = png_chunks(trailing);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 2u);
    EXPECT_EQ((*chunks)[0].type, "IHDR");
    // The walk stops at IEND: the chunk ends where the sound file did, and the three bytes after
    // it are neither a chunk nor an error.
    EXPECT_EQ((*chunks)[1].end, ok.size());
    // The CRC is the standard one over type and data.
    const Bytes iend = png_chunk_bytes("IEND", {});
    EXPECT_EQ(Bytes(iend.end() - 4, iend.end()), (Bytes{0xAE, 0x42, 0x60, 0x82}));
    Bytes cut = ok;
    // Twenty bytes are the signature, the IHDR header and 4 of its 13 data bytes, so the declared
    // length runs past the end.
    cut.resize(20);
    EXPECT_FALSE(png_chunks(cut));
    // A bare signature is a walk with no chunks, not a refusal; a missing IEND is not an error
    // here.
    EXPECT_TRUE(png_chunks(Bytes(ok.begin(), ok.begin() + 8))->empty());
}

TEST(RedactBlocks, RiffChunksPadOddSizes) {
    Bytes b = text(std::string_view("RIFF\0\0\0\0WEBP", 12));
    // ABCD has 3 bytes and a pad byte, so EFGH begins on an even offset. Without skipping the pad,
    // its id would be read one byte early. EFGH has an odd size too, but as the last chunk it may
    // end without its pad.
    b.insert(b.end(), {'A', 'B', 'C', 'D', 3, 0, 0, 0, 1, 2, 3, 0, 'E', 'F', 'G', 'H', 1, 0, 0, 0, 9});
    auto chunks = riff_chunks(b);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 2u);
    EXPECT_EQ((*chunks)[1].id, "EFGH");
    EXPECT_EQ((*chunks)[1].data[0], 9);
    b.push_back(0);
    // The chunk claims 9 bytes and none follow. The zero pushed before it pads EFGH, so the
    // refusal comes from the length and not from a shifted id.
    b.insert(b.end(), {'I', 'J', 'K', 'L', 9, 0, 0, 0});
    EXPECT_FALSE(riff_chunks(b));
}

TEST(RedactBlocks, DirectoriesWrittenSortedReadBackAndConverted) {
    IfdTree tree;
    // The fields go in as 274, 271, 34665, out of order on purpose: TIFF wants entries sorted by
    // tag, and the writer must see to it.
    tree.fields.push_back(IfdField{u16_bytes(1, ByteOrder::Big), 1, 274, 3});
    tree.fields.push_back(blob_field(271, 2, text("Camera\0")));
    tree.fields.push_back(IfdField{u32_bytes(99, ByteOrder::Big), 1, 34665, 4});  // replaced by the pointer
    IfdTree sub;
    Bytes rational = u32_bytes(1, ByteOrder::Big);
    const Bytes d = u32_bytes(72, ByteOrder::Big);
    rational.insert(rational.end(), d.begin(), d.end());
    sub.fields.push_back(IfdField{rational, 1, 0x829A, 5});
    attach_sub_ifd(tree, 34665, std::move(sub));
    auto block = tiff_block(ByteOrder::Big, tree);
    ASSERT_TRUE(block);
    ASSERT_TRUE(is_readable_tiff_block(*block));
    // TIFF directories begin on an even offset. Bytes 4 to 7 of the header hold the offset of the
    // first one.
    EXPECT_EQ(read_u32(*block, 4, ByteOrder::Big) % 2, 0u);
    auto first = read_ifd(*block, ByteOrder::Big, read_u32(*block, 4, ByteOrder::Big));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 3u);
    EXPECT_EQ(first->entries[0].tag, 271);
    EXPECT_EQ(first->entries[1].tag, 274);
    EXPECT_EQ(first->entries[2].tag, 34665);
    EXPECT_EQ(read_u32(first->entries[2].value, 0, ByteOrder::Big), 8u);  // the sub-directory comes first
    auto exif = read_ifd(*block, ByteOrder::Big, 8);
    ASSERT_TRUE(exif);
    auto le = entry_to_field(exif->entries[0], ByteOrder::Big, ByteOrder::Little);
    ASSERT_TRUE(le);
    // A rational is two 4-byte numbers, each swapped by itself. Reversing all 8 bytes as one would
    // also exchange the 1 and the 72.
    EXPECT_EQ(le->value, (Bytes{1, 0, 0, 0, 72, 0, 0, 0}));
    // Unknown types are read without a value and cannot be converted.
    Bytes odd = *block;
    // Past the entry count (2 bytes) and the first entry (12), byte 3 is the low byte of the
    // second entry's big-endian type. This turns tag 274 from type 3 into 16, which the reader
    // does not know.
    odd[read_u32(*block, 4, ByteOrder::Big) + 2 + 12 + 3] = 16;
    auto again = read_ifd(odd, ByteOrder::Big, read_u32(odd, 4, ByteOrder::Big));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->entries[1].known);
    EXPECT_FALSE(entry_to_field(again->entries[1], ByteOrder::Big, ByteOrder::Little));
    // Offset 4 lies inside the 8-byte header, where no directory can be.
    EXPECT_FALSE(read_ifd(*block, ByteOrder::Big, 4));
    auto empty = tiff_block(ByteOrder::Little, IfdTree{});
    ASSERT_TRUE(empty);
    // An empty directory still takes a 2-byte count and the 4-byte offset of the next one.
    EXPECT_EQ(empty->size(), 8u + 6u);
}

Bytes tiny_jpeg() {
    umbra::Picture p;
    p.width = 8;
    p.height = 8;
    p.layout = umbra::PixelLayout::Rgb8;
    p.data.assign(8 * 8 * 3, 128);
    return *encode_jpeg_q95(p);
}

TEST(RedactBlocks, JpegWalksFindPicturesInsideOtherBytes) {
    const Bytes jpeg = tiny_jpeg();
    auto walk = jpeg_segments(jpeg);
    ASSERT_TRUE(walk);
    EXPECT_EQ(jpeg[walk->sos + 1], 0xDA);
    EXPECT_EQ(jpeg_frame_size(jpeg), (std::pair<uint32_t, uint32_t>{8, 8}));
    Bytes inside = text("maker note: ");
    const std::size_t at = inside.size();
    inside.insert(inside.end(), jpeg.begin(), jpeg.end());
    inside.insert(inside.end(), {'t', 'a', 'i', 'l'});
    // The end is counted from the start of the outer bytes and stops before "tail".
    EXPECT_EQ(embedded_jpeg_end(inside, at), at + jpeg.size());
    // Start-of-image bytes with no frame before the scan are not a picture.
    const Bytes fake{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 1, 2, 0xFF, 0xD9};
    EXPECT_FALSE(embedded_jpeg_end(fake, 0));
    // An end of image before any scan refuses the walk.
    EXPECT_FALSE(jpeg_segments(Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
}

Bytes resource(uint16_t id, Bytes data, std::string_view sig = "8BIM") {
    Bytes b(sig.begin(), sig.end());
    b.push_back(static_cast<uint8_t>(id >> 8));
    b.push_back(static_cast<uint8_t>(id));
    b.push_back(0);
    b.push_back(0);
    const Bytes n = u32_bytes(static_cast<uint32_t>(data.size()), ByteOrder::Big);
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), data.begin(), data.end());
    // The length field above holds the size without this pad, so a reader must round odd sizes up
    // to find the next resource.
    if (data.size() % 2) b.push_back(0);
    return b;
}

TEST(RedactBlocks, PhotoshopResourcesLoseEveryPictureOfThePhoto) {
    const XmpCleanContext ctx{{}, 100, 100, 1};
    const Bytes keep = resource(0x03ED, {1, 2, 3});
    const Bytes two = resource(0x0400, {7, 7});
    // The picture begins two bytes into the data, so it is found only by searching the data, not
    // by looking at its start.
    Bytes hidden = text("xx");
    const Bytes jpeg = tiny_jpeg();
    hidden.insert(hidden.end(), jpeg.begin(), jpeg.end());
    Bytes stream = concat_bytes(keep, resource(0x040C, {9, 9, 9, 9}), resource(0x0422, {1}));
    stream = concat_bytes(stream, resource(0x0999, hidden), two);
    stream.insert(stream.end(), 6, 0);  // padding at the end
    auto cleaned = clean_photoshop_resources(stream, ctx);
    ASSERT_TRUE(cleaned);
    // 0x040C and 0x0422 go by their ids, 0x0999 for the JPEG inside it. The others stay byte for
    // byte and in order, and the zeros at the end are dropped.
    EXPECT_EQ(*cleaned, concat_bytes(keep, two));
    Bytes bad = keep;
    bad[0] = 'X';
    EXPECT_FALSE(clean_photoshop_resources(bad, ctx));
    Bytes cut = keep;
    // Takes the pad and two of the three data bytes. A damaged stream is refused whole, with no
    // partly cleaned result.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(clean_photoshop_resources(cut, ctx));
}

TEST(RedactBlocks, ProfilesJoinedInOrderAndInflatingIsCapped) {
    const auto chunk = [](uint8_t seq, Bytes body) {
        Bytes b = text(std::string_view("ICC_PROFILE\0", 12));
        b.push_back(seq);
        b.push_back(2);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // The chunks are handed over in reverse, and their sequence numbers decide the order.
    EXPECT_EQ(join_icc_profile({chunk(2, {3, 4}), chunk(1, {1, 2})}), (Bytes{1, 2, 3, 4}));
    // The chunk says it is one of two, and a profile with a part missing is not joined.
    EXPECT_FALSE(join_icc_profile({chunk(1, {})}));
    Bytes big(kInflateLimit + 1000, 'a');
    uLongf size = compressBound(static_cast<uLong>(big.size()));
    Bytes packed(size);
    ASSERT_EQ(compress2(packed.data(), &size, big.data(), static_cast<uLong>(big.size()), 9), Z_OK);
    packed.resize(size);
    auto out = inflate_limited(packed);
    ASSERT_TRUE(out);
    // Data over the limit is cut off there and still counts as success, so a result of exactly
    // this size may be incomplete.
    EXPECT_EQ(out->size(), kInflateLimit);
    packed.resize(packed.size() / 2);
    // Here the input runs out before the stream ends or the limit is reached, which is a failure.
    EXPECT_FALSE(inflate_limited(packed));
}

TEST(RedactBlocks, RawProfileDumps) {
    // The dump is a name, a decimal byte count and the bytes in hex: 45 78 69 66 gives the four
    // letters.
    EXPECT_EQ(raw_profile_bytes("\nexif\n      4\n45786966\n"), (Bytes{'E', 'x', 'i', 'f'}));
    EXPECT_FALSE(raw_profile_bytes("\nexif\n 4\n4578zz66"));
    EXPECT_EQ(kept_details_refusal("png"),
              "Orrerium can't black out this .png yet without losing details it can't read. The cut copy is safe, and "
              "the best copy was left untouched.");
}

}  // namespace redact_blocks_test
