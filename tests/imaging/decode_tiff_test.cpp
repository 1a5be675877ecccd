// Decoding by content: the signature test, the TIFF directory reader and its tag readers,
// the choice between previews and sensor data, and the pictures made from either, over
// TIFF-structured files built byte by byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "imaging/decode.h"
#include "imaging/decode_tiff.h"
#include "support/picture_files.h"
#include "support/temp_dir.h"
#include "support/tiff_builder.h"

namespace imaging_decode_tiff_test {

namespace fs = std::filesystem;
using decode::ByteOrder;
using decode::TiffPick;
using tiff_test::Cfa;
using tiff_test::TiffBuilder;
using tiff_test::cfa_dir;
using tiff_test::jpeg_dir;
using tiff_test::rgb_dir;
using umbra::PixelLayout;

// The whole sentence is compared, so these tests tell a file with nothing to picture apart from a
// recognised format whose decoder failed, whose sentence goes on to name that format.
const std::string kNoPicture = "the image data could not be decoded: this file holds no picture Orrerium can read";

void save(const fs::path& p, const std::vector<uint8_t>& bytes) { picture_files::write_file(p, bytes); }
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each row is saved under a name without an extension, so only the leading bytes can decide the
// answer. The near misses lack one byte or change one: seven of PNG's eight signature bytes, or an
// 8 where GIF needs a 7 or a 9.
TEST(DecodeByContent, SignatureTestNeedsItsWholeSignature) {
    testing_support::TempDir dir;
    using namespace std::string_literals;
    // The s suffix builds each string from the literal's full length, so the zero bytes inside the
    // RIFF headers reach the file. Without it the text would end at the first zero and the WebP
    // rows would test something shorter.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"\xFF\xD8\xFF\xE0"s, "JPEG"},
        {"\x89PNG\r\n\x1a\n...."s, "PNG"},
        {"GIF87a"s, "GIF"},
        {"GIF89a"s, "GIF"},
        {"BM"s, "BMP"},
        {"RIFF\x10\0\0\0WEBP"s, "WebP"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
        {"RIFF\x10\0\0\0WEB"s, std::nullopt},  // 11 bytes: the WebP test needs all 12
        {"B"s, std::nullopt},
        {"\x89PNG\r\n\x1a"s, std::nullopt},
        {"GIF88a"s, std::nullopt},
        {"II*\0"s, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto p = dir / ("f" + std::to_string(i));
        save(p, text_bytes(cases[i].first));
        EXPECT_EQ(decode::sniff_image_signature(p), cases[i].second);
    }
    // A file that is not there gets the same empty answer as unknown content. The signature test
    // alone cannot tell the two apart; decode_by_content reports the difference below.
    EXPECT_EQ(decode::sniff_image_signature(dir / "missing"), std::nullopt);
}

TEST(DecodeByContent, SignatureFilesGoToTheGeneralDecodersWhateverTheirName) {
    testing_support::TempDir dir;
    ASSERT_TRUE(picture_files::write_card(dir / "a.jpg", 32, 24));
    ASSERT_TRUE(picture_files::write_card(dir / "a.png", 32, 24, 4));
    // The two files swap extensions after being written, so a decoder chosen by name would meet
    // the wrong format. The layouts then show which file was read: three channels for the JPEG,
    // four for the PNG.
    fs::rename(dir / "a.jpg", dir / "jpeg-named.png");
    fs::rename(dir / "a.png", dir / "png-named.jpg");
    auto jpeg = decode::decode_by_content(dir / "jpeg-named.png");
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().sentence();
    EXPECT_EQ(jpeg->layout, PixelLayout::Rgb8);
    auto png = decode::decode_by_content(dir / "png-named.jpg");
    ASSERT_TRUE(png.has_value()) << png.error().sentence();
    EXPECT_EQ(png->layout, PixelLayout::Rgba8);

    auto whole = picture_files::jpeg_bytes(256, 256);
    // Half the file keeps the signature at its start, so it still goes to the JPEG decoder. The
    // failure must then carry that decoder's name and not end in kNoPicture.
    whole.resize(whole.size() / 2);
    save(dir / "cut", whole);
    const auto cut = decode::decode_by_content(dir / "cut");
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().sentence().starts_with("the image data could not be decoded: JPEG: ")) << cut.error().sentence();

    const auto missing = decode::decode_by_content(dir / "missing.dng");
    EXPECT_EQ(missing.error().sentence(), "could not read the file: " + (dir / "missing.dng").string() + " is not a file");
    // A folder counts as unreadable, not as a file without a picture. Callers can go by the kind
    // without parsing the sentence.
    EXPECT_EQ(decode::decode_by_content(dir.path()).error().kind, decode::DecodeError::Kind::Unreadable);
    // A link is followed to its target here: decoding does not refuse links by itself.
    fs::create_symlink(dir / "jpeg-named.png", dir / "link");
    EXPECT_TRUE(decode::decode_by_content(dir / "link").has_value());
}

TEST(DecodeByContent, FilesWithNothingToPicture) {
    testing_support::TempDir dir;
    // 0x42 is the letter B, half of the two-byte BMP signature, so the file is too short for that
    // test and for a TIFF header.
    save(dir / "one-byte", {0x42});
    save(dir / "riff11", text_bytes("RIFF\x10\0\0\0WEB"));
    TiffBuilder past;
    // The header is well formed, but its first directory would start at byte 1000000 of a far
    // smaller file, so there is no directory to choose from.
    past.set_first_offset(1000000);
    save(dir / "past-end.tif", past.build());
    // BigTIFF carries version 43 in its header where classic TIFF has 42, and has wider offsets.
    // The result must be the ordinary refusal, not directories misread with the classic layout.
    ASSERT_TRUE(picture_files::write_card(dir / "big.tif", 16, 16, 3, "[bigtiff]"));
    TiffBuilder compressed;
    Cfa c;
    // Sensor data with compression 7 falls between both choices: its colour filter photometric
    // keeps it from being a preview, and the rendering does not take compressed samples.
    c.compression = 7;
    compressed.add_ifd(cfa_dir(compressed, c));
    save(dir / "compressed-cfa.dng", compressed.build());
    for (const char* name : {"one-byte", "riff11", "past-end.tif", "big.tif", "compressed-cfa.dng"}) {
        SCOPED_TRACE(name);
        const auto got = decode::decode_by_content(dir / name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().sentence(), kNoPicture);
    }
}

TEST(DecodeByContent, TheLargestPreviewIsPictured) {
    testing_support::TempDir dir;
    const auto big_jpeg = picture_files::jpeg_bytes(160, 120);
    const auto small_rgb = picture_files::card_pixels(16, 12, 3);
    // A DNG: a small RGB thumbnail in IFD0, a larger JPEG preview and the sensor data in its SubIFDs.
    TiffBuilder b;
    auto first = rgb_dir(b, small_rgb, 16, 12);
    // The numbers are positions in the order of the add_ifd calls, counted from 0: 1 is the JPEG
    // preview and 2 the sensor data, both added further down. Reordering those calls would change
    // what the SubIFDs tag points at.
    first.push_back(b.sub_ifds({1, 2}));
    b.add_ifd(first);
    b.add_ifd(jpeg_dir(b, big_jpeg, 160, 120));
    b.add_ifd(cfa_dir(b, Cfa{}));
    save(dir / "with-preview.dng", b.build());
    const auto got = decode::decode_by_content(dir / "with-preview.dng");
    ASSERT_TRUE(got.has_value()) << got.error().sentence();
    // 160 x 120 can only come from the JPEG: the thumbnail in the first directory is 16 x 12, so
    // neither the first directory nor the sensor data was taken.
    EXPECT_EQ(got->width, 160u);
    EXPECT_EQ(got->height, 120u);

    // Only the uncompressed thumbnail: its exact pixels.
    TiffBuilder only_rgb;
    only_rgb.add_ifd(rgb_dir(only_rgb, small_rgb, 16, 12));
    save(dir / "rgb.tif.raw", only_rgb.build());
    const auto rgb = decode::decode_by_content(dir / "rgb.tif.raw");
    ASSERT_TRUE(rgb.has_value()) << rgb.error().sentence();
    EXPECT_EQ(rgb->layout, PixelLayout::Rgb8);
    // Uncompressed samples must come through byte for byte. A JPEG preview could not be compared
    // this way, as its coding is lossy.
    EXPECT_EQ(rgb->data, small_rgb);
}

TEST(DecodeByContent, EqualPreviewsGoToTheOneReadFirstAndStripsAreJoined) {
    testing_support::TempDir dir;
    // Both previews have the same size and differ only in channels, so the layout of the result
    // tells which directory won the tie.
    const auto grey = picture_files::jpeg_bytes(32, 24, 1);
    const auto colour = picture_files::jpeg_bytes(32, 24, 3);
    TiffBuilder b;
    // The second argument is the position of the next directory in the chain; without it the chain
    // ends here and the colour preview would not be reached.
    b.add_ifd(jpeg_dir(b, grey, 32, 24), 1);
    b.add_ifd(jpeg_dir(b, colour, 32, 24));
    save(dir / "two.tif", b.build());
    const auto got = decode::decode_by_content(dir / "two.tif");
    ASSERT_TRUE(got.has_value()) << got.error().sentence();
    EXPECT_EQ(got->layout, PixelLayout::L8);

    // A JPEG preview stored in three strips, placed out of order in the file.
    TiffBuilder s;
    // Integer division may leave a remainder, which the last part takes: 1000 bytes would split
    // into 333, 333 and 334.
    const std::size_t third = colour.size() / 3;
    const std::vector<uint8_t> parts[3] = {{colour.begin(), colour.begin() + third},
                                           {colour.begin() + third, colour.begin() + 2 * third},
                                           {colour.begin() + 2 * third, colour.end()}};
    // Declarators are evaluated from left to right, so the file holds the last part first, then
    // the first and the middle. Tag 273 still lists the offsets in picture order; joining by
    // position in the file would give a broken JPEG.
    const uint32_t at2 = s.add_data(parts[2]), at0 = s.add_data(parts[0]), at1 = s.add_data(parts[1]);
    s.add_ifd({s.longs(256, {32}), s.longs(257, {24}), s.shorts(259, {7}), s.shorts(262, {6}),
               s.longs(273, {at0, at1, at2}),
               s.longs(279, {static_cast<uint32_t>(parts[0].size()), static_cast<uint32_t>(parts[1].size()),
                             static_cast<uint32_t>(parts[2].size())})});
    save(dir / "strips.tif", s.build());
    const auto joined = decode::decode_by_content(dir / "strips.tif");
    ASSERT_TRUE(joined.has_value()) << joined.error().sentence();
    EXPECT_EQ(joined->width, 32u);
    EXPECT_EQ(joined->layout, PixelLayout::Rgb8);
}

TEST(DecodeByContent, SensorDataRendersAtReducedSize) {
    testing_support::TempDir dir;
    struct SizeCase {
        uint32_t w, h;
        std::optional<std::pair<uint32_t, uint32_t>> out;
    };
    // Each 2 x 2 cell of the colour pattern gives one pixel, so 40 x 40 becomes 20 x 20. A half
    // width of 1024 is kept without a further step, and an empty out means the rendering must
    // refuse the size.
    for (const auto& c : std::vector<SizeCase>{{40, 40, std::pair{20u, 20u}}, {30, 4000, std::nullopt}, {2048, 40, std::pair{1024u, 20u}}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TiffBuilder b;
        Cfa cfa;
        cfa.width = c.w;
        cfa.height = c.h;
        b.add_ifd(cfa_dir(b, cfa));
        save(dir / "s.dng", b.build());
        const auto got = decode::decode_by_content(dir / "s.dng");
        if (!c.out) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().sentence(), kNoPicture);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().sentence();
        EXPECT_EQ(got->width, c.out->first);
        EXPECT_EQ(got->height, c.out->second);
        EXPECT_EQ(got->layout, PixelLayout::Rgb8);
    }

    // 6000 x 4000 16-bit sensor data in a sparse file: 1000 x 666 (half width 3000, step 3).
    TiffBuilder b;
    // The samples start at 1 MiB, well clear of the header and directory. The strip offset is
    // written by hand because the sample bytes themselves are never passed to the builder.
    const uint32_t data_at = 1 << 20;
    const uint32_t row = 6000 * 2;
    b.add_ifd({b.longs(256, {6000}), b.longs(257, {4000}), b.shorts(258, {16}), b.shorts(259, {1}),
               b.shorts(262, {32803}), b.longs(273, {data_at}), b.shorts(277, {1}), b.longs(278, {4000}),
               b.longs(279, {row * 4000}), b.bytes(33422, {0, 1, 1, 2})});
    save(dir / "big.dng", b.build());
    // Growing the file to 1,048,576 + 12,000 x 4000 = 49,048,576 bytes leaves a hole that reads as
    // zeros. The picture is therefore black, and only its size is worth checking.
    fs::resize_file(dir / "big.dng", data_at + uint64_t{row} * 4000);
    const auto big = decode::decode_by_content(dir / "big.dng");
    ASSERT_TRUE(big.has_value()) << big.error().sentence();
    EXPECT_EQ(big->width, 1000u);
    // The height is halved to 2000 and divided by the same step of 3; the remainder is dropped,
    // giving 666 and not 667.
    EXPECT_EQ(big->height, 666u);

    // A header claiming a sensor far taller than any camera's, whose strips all point at the
    // same few bytes: refused before it can claim gigabytes of output.
    TiffBuilder tall;
    // One row is 64 samples of two bytes, 128 bytes in all. Each of the 20000 one-row strips
    // points at it, so no strip offset leads outside the file.
    const std::vector<uint8_t> one_row(64 * 2, 0x40);
    const uint32_t row_at = tall.add_data(one_row);
    tall.add_ifd({tall.longs(256, {64}), tall.longs(257, {20000}), tall.shorts(258, {16}), tall.shorts(259, {1}),
                  tall.shorts(262, {32803}), tall.longs(273, std::vector<uint32_t>(20000, row_at)), tall.shorts(277, {1}),
                  tall.longs(278, {1}), tall.bytes(33422, {0, 1, 1, 2})});
    save(dir / "tall.dng", tall.build());
    EXPECT_EQ(decode::decode_by_content(dir / "tall.dng").error().sentence(), kNoPicture);

    // The same header over a file that ends early: a row that cannot be read fails the rendering.
    fs::resize_file(dir / "big.dng", data_at + uint64_t{row} * 100);
    EXPECT_EQ(decode::decode_by_content(dir / "big.dng").error().sentence(), kNoPicture);
}

TEST(DecodeByContent, SensorColoursBlackWhiteAndGain) {
    testing_support::TempDir dir;
    // Builds a one-directory file from the sensor settings and the extra tags, then decodes it.
    // The extra entries arrive already encoded, so they must come from a builder with the same
    // byte order as little, or their values would be read with swapped bytes.
    auto render = [&](const Cfa& c, std::vector<tiff_test::Entry> extra, bool little = true) {
        TiffBuilder b(little);
        auto entries = cfa_dir(b, c, little);
        for (auto& e : extra) entries.push_back(e);
        b.add_ifd(entries);
        save(dir / "c.dng", b.build());
        return decode::decode_by_content(dir / "c.dng");
    };
    // A very dark frame: green at 2% of white. The brightening stops at 16 times, not 50.
    Cfa dark;
    dark.value[0] = 655;   // 0.01 of 65535 (rounded)
    dark.value[1] = 1311;  // 0.02
    dark.value[2] = 1966;  // 0.03
    // This builder is never built into a file; it only encodes extra entries in little-endian
    // order, which is render's default.
    TiffBuilder tags;
    const auto got = render(dark, {tags.longs(50717, {65535})});
    ASSERT_TRUE(got.has_value()) << got.error().sentence();
    // Red is 0.01 x 16 = 0.16, which the sRGB curve turns into about 0.437, or 111 of 255. Green
    // at 0.32 gives 153 and blue at 0.48 gives 184. A gain of 50 would have pushed green to full
    // white.
    EXPECT_NEAR(got->data[0], 111, 1);
    EXPECT_NEAR(got->data[1], 153, 1);
    EXPECT_NEAR(got->data[2], 184, 1);

    // Black level, white level and the as-shot white balance: red 0.25 and blue 0.125 of the
    // range, gained by G/R = 2 and G/B = 4, meet green at 0.5; brightened by 1/0.5 to white.
    Cfa balanced;
    balanced.bits = 16;
    // The range is 17000 - 1000 = 16000, so 4000 above black is 0.25, 8000 is 0.5 and 2000 is
    // 0.125.
    balanced.value[0] = 1000 + 4000;
    balanced.value[1] = 1000 + 8000;
    balanced.value[2] = 1000 + 2000;
    // Both byte orders must give the same picture, for the samples as well as for the tags.
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        TiffBuilder e(little);
        const auto lit = render(balanced,
                                {e.shorts(50714, {1000, 1000, 1000, 1000}), e.longs(50717, {17000}),
                                 e.rationals(50728, {{1, 2}, {1, 1}, {1, 4}})},
                                little);
        ASSERT_TRUE(lit.has_value()) << lit.error().sentence();
        EXPECT_EQ(lit->data[0], 255);
        EXPECT_EQ(lit->data[1], 255);
        EXPECT_EQ(lit->data[2], 255);
        // Without the white balance, red and blue stay below green.
        const auto plain = render(balanced, {e.shorts(50714, {1000}), e.longs(50717, {17000})}, little);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->data[1], 255);
        EXPECT_EQ(plain->data[0], 188);  // 0.25 x 2 = 0.5 in sRGB
        // Blue ends at 0.125 x 2 = 0.25, half of red before the sRGB curve.
        EXPECT_LT(plain->data[2], plain->data[0]);
    }

    // Patterns the rendering refuses.
    Cfa no_blue;
    // Colour code 2 does not occur, so there would be no samples to fill the blue channel.
    no_blue.pattern = {0, 1, 1, 1};
    EXPECT_EQ(render(no_blue, {}).error().sentence(), kNoPicture);
    Cfa code3;
    // All of 0, 1 and 2 are present, so the refusal rests on the extra code 3 alone.
    code3.pattern = {0, 1, 3, 2};
    EXPECT_EQ(render(code3, {}).error().sentence(), kNoPicture);
    Cfa short_pattern;
    // All three colours are named, but a 2 x 2 cell needs four codes.
    short_pattern.pattern = {0, 1, 2};
    EXPECT_EQ(render(short_pattern, {}).error().sentence(), kNoPicture);
    // The pattern itself is the default one; the declared repeat of 2 x 4 is enough to refuse it.
    EXPECT_EQ(render(Cfa{}, {tags.shorts(33421, {2, 4})}).error().sentence(), kNoPicture);
    EXPECT_TRUE(render(Cfa{}, {tags.shorts(33421, {2, 2, 2})}).has_value());  // only a pair is checked
    Cfa eight;
    eight.bits = 8;
    eight.value[0] = 50;
    eight.value[1] = 100;
    eight.value[2] = 150;
    EXPECT_TRUE(render(eight, {}).has_value());
}

TEST(TiffDirectories, ChainsSubIfdsLoopsAndDamage) {
    testing_support::TempDir dir;
    // Gives each directory an identity that survives reading, so the tests can check which ones
    // came back and in what order.
    auto marker = [](TiffBuilder& b, uint32_t id) { return b.longs(65000, {id}); };
    // IFD0 (SubIFDs A, B) -> IFD1. Reading order: IFD0, B, A, IFD1.
    TiffBuilder b;
    b.add_ifd({marker(b, 0), b.sub_ifds({2, 3})}, 1);
    b.add_ifd({marker(b, 1)});
    b.add_ifd({marker(b, 2)});
    b.add_ifd({marker(b, 3)});
    save(dir / "tree.tif", b.build());
    auto tree = decode::read_tiff_directories(dir / "tree.tif");
    ASSERT_TRUE(tree.has_value());
    std::vector<uint32_t> order;
    for (const auto& d : tree->directories) order.push_back(decode::tiff_uints(d, tree->order, 65000).at(0));
    // The SubIFDs come before the next directory of the chain, and the one listed last comes
    // first, as if taken from a stack. The order matters beyond this test, because equal previews
    // go to the directory read first.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 3, 2, 1}));

    // A chain that points back to its start ends, each directory read once.
    TiffBuilder loop(false);
    loop.add_ifd({marker(loop, 0)}, 1);
    // The second directory names position 0 as its next, closing the loop. A reader that did not
    // remember visited offsets would not stop at two.
    loop.add_ifd({marker(loop, 1)}, 0);
    save(dir / "loop.tif", loop.build());
    auto looped = decode::read_tiff_directories(dir / "loop.tif");
    ASSERT_TRUE(looped.has_value());
    EXPECT_EQ(looped->order, ByteOrder::Big);
    EXPECT_EQ(looped->directories.size(), 2u);

    // At most 64 directories.
    TiffBuilder many;
    // Links 70 directories in one chain, with -1 marking its end. The reader stops at 64 and
    // returns those; it does not fail the file.
    for (int i = 0; i < 70; ++i) many.add_ifd({marker(many, static_cast<uint32_t>(i))}, i + 1 < 70 ? i + 1 : -1);
    save(dir / "many.tif", many.build());
    EXPECT_EQ(decode::read_tiff_directories(dir / "many.tif")->directories.size(), 64u);

    // A value stored past the end of the file drops its entry only; a directory claiming
    // more than 512 entries is skipped and the chain's others are still read.
    TiffBuilder damaged;
    // Three longs take 12 bytes, too many for an entry's four-byte value field, so the entry holds
    // an offset that can be damaged. The marker's single long fits inside its entry and has no
    // offset to go wrong.
    damaged.add_ifd({marker(damaged, 0), damaged.longs(701, {1, 2, 3})}, -1);
    auto bytes = damaged.build();
    // Point tag 701's value offset past the end.
    for (std::size_t i = 0; i + 12 <= bytes.size(); ++i)
        if (bytes[i] == 0xBD && bytes[i + 1] == 0x02 && bytes[i + 2] == 4 && bytes[i + 4] == 3) {
            // A 12-byte entry keeps its offset in bytes 8 to 11, low byte first in this file.
            // Three bytes of 0x7F make it at least 0x7F7F7F, over eight million, far past the end
            // of this small file.
            bytes[i + 8] = bytes[i + 9] = bytes[i + 10] = 0x7F;
            break;
        }
    save(dir / "damaged.tif", bytes);
    auto d = decode::read_tiff_directories(dir / "damaged.tif");
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->directories.size(), 1u);
    EXPECT_TRUE(d->directories[0].contains(65000));
    EXPECT_FALSE(d->directories[0].contains(701));

    TiffBuilder wide;
    std::vector<tiff_test::Entry> entries;
    // 513 distinct tags are one more than the limit, so this checks the boundary itself.
    for (uint16_t t = 1; t <= 513; ++t) entries.push_back(wide.shorts(t, {t}));
    wide.add_ifd(entries, 1);
    wide.add_ifd({marker(wide, 9)});
    save(dir / "wide.tif", wide.build());
    auto w = decode::read_tiff_directories(dir / "wide.tif");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->directories.size(), 0u);  // the next pointer sits in the skipped directory

    // Not classic TIFF: none.
    save(dir / "x", text_bytes("IM*\0\x08\0\0\0"));
    EXPECT_FALSE(decode::read_tiff_directories(dir / "x").has_value());
    save(dir / "y", text_bytes("II+\0\x08\0\0\0"));
    EXPECT_FALSE(decode::read_tiff_directories(dir / "y").has_value());
    save(dir / "z", text_bytes("II*\0"));
    EXPECT_FALSE(decode::read_tiff_directories(dir / "z").has_value());
}

TEST(TiffDirectories, TagReadersAndRowOffsets) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        TiffBuilder b(little);
        decode::TiffDirectory dir;
        const auto order = little ? ByteOrder::Little : ByteOrder::Big;
        // Puts entries straight into a directory, without a file in between. That allows counts
        // and types the builder would not write by itself.
        auto add = [&](const tiff_test::Entry& e) { dir[e.tag] = decode::TiffEntry{e.type, e.count, e.value}; };
        add(b.shorts(1, {7, 65535}));
        add(b.longs(2, {70000, 4}));
        add(b.bytes(3, {1, 2, 3}, tiff_test::UNDEFINED));
        add(b.rationals(4, {{1, 2}, {5, 0}, {9, 3}}));
        tiff_test::Entry shortened = b.longs(5, {1, 2});
        // Together with the next entry this fixes the rule: the reader returns as many values as
        // both the declared count and the stored bytes allow. Five declared and two stored give
        // two; two declared and three stored also give two.
        shortened.count = 5;  // declares more than it holds
        add(shortened);
        tiff_test::Entry fewer = b.shorts(6, {1, 2, 3});
        fewer.count = 2;
        add(fewer);
        tiff_test::Entry sshort = b.shorts(7, {0xFFFF});
        // Type 8 is TIFF's signed short. The bits are returned unsigned, so 0xFFFF reads as 65535
        // and not as a negative number.
        sshort.type = 8;
        add(sshort);
        EXPECT_EQ(decode::tiff_uints(dir, order, 1), (std::vector<uint32_t>{7, 65535}));
        EXPECT_EQ(decode::tiff_uints(dir, order, 2), (std::vector<uint32_t>{70000, 4}));
        EXPECT_EQ(decode::tiff_uints(dir, order, 3), (std::vector<uint32_t>{1, 2, 3}));
        // Rationals are not rounded to integers. The answer is empty, just as for a tag that is
        // absent, so a caller cannot tell the two cases apart.
        EXPECT_TRUE(decode::tiff_uints(dir, order, 4).empty());
        EXPECT_EQ(decode::tiff_uints(dir, order, 5), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(decode::tiff_uints(dir, order, 6), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(decode::tiff_uints(dir, order, 7), (std::vector<uint32_t>{65535}));
        EXPECT_TRUE(decode::tiff_uints(dir, order, 99).empty());
        // The pair 5/0 is left out, so the result is shorter than the declared count and 9/3 moves
        // up to second place. Code that matches values to channels by position must check the
        // length first.
        EXPECT_EQ(decode::tiff_reals(dir, order, 4), (std::vector<double>{0.5, 3.0}));
        EXPECT_EQ(decode::tiff_reals(dir, order, 1), (std::vector<double>{7, 65535}));
    }
    const std::vector<uint32_t> strips = {100, 5000, 9000};
    EXPECT_EQ(decode::strip_row_offset(strips, 10, 20, 0), 100u);
    // With 10 rows to a strip, row 13 is row 3 of the second strip: 5000 + 3 x 20 = 5060. Row 30
    // would need a fourth strip, so below it has no offset.
    EXPECT_EQ(decode::strip_row_offset(strips, 10, 20, 13), 5000u + 3 * 20);
    EXPECT_EQ(decode::strip_row_offset(strips, 10, 20, 29), 9000u + 9 * 20);
    EXPECT_EQ(decode::strip_row_offset(strips, 10, 20, 30), std::nullopt);
}

TEST(TiffDirectories, PreviewTestAndPick) {
    TiffBuilder b;
    auto dir_of = [](std::vector<tiff_test::Entry> entries) {
        decode::TiffDirectory d;
        for (auto& e : entries) d[e.tag] = decode::TiffEntry{e.type, e.count, e.value};
        return d;
    };
    const auto o = ByteOrder::Little;
    auto rgb = [&](std::vector<uint16_t> bits, uint16_t photometric = 2, uint16_t compression = 1) {
        return dir_of({b.shorts(262, {photometric}), b.shorts(259, {compression}), b.shorts(277, {3}),
                       b.shorts(258, bits), b.longs(256, {10}), b.longs(257, {10})});
    };
    EXPECT_TRUE(decode::is_preview_directory(o, rgb({8, 8, 8})));
    // Uncompressed previews need eight bits in every sample; one wider channel is enough to refuse
    // the directory.
    EXPECT_FALSE(decode::is_preview_directory(o, rgb({8, 8, 16})));
    EXPECT_FALSE(decode::is_preview_directory(o, rgb({8, 8, 8}, 6, 1)));
    // With JPEG compression the bit depth tag is not held against the directory, and photometric
    // 6, refused uncompressed just above, is accepted.
    EXPECT_TRUE(decode::is_preview_directory(o, rgb({16}, 6, 6)));
    EXPECT_TRUE(decode::is_preview_directory(o, rgb({16}, 2, 7)));
    // Compression 7 alone does not make a preview: compressed sensor data uses it too, and the
    // photometric value rules it out.
    EXPECT_FALSE(decode::is_preview_directory(o, rgb({8, 8, 8}, 32803, 7)));
    EXPECT_FALSE(decode::is_preview_directory(o, dir_of({b.shorts(262, {2})})));

    auto jpeg = [&](uint32_t w, uint32_t h) {
        return dir_of({b.shorts(262, {6}), b.shorts(259, {7}), b.longs(256, {w}), b.longs(257, {h})});
    };
    auto raw = dir_of({b.shorts(262, {32803}), b.shorts(259, {1}), b.shorts(277, {1}), b.shorts(258, {16}),
                       b.longs(256, {100}), b.longs(257, {100}), b.longs(273, {8})});
    using K = TiffPick::Kind;
    EXPECT_EQ(decode::pick_tiff_directory(o, {rgb({8, 8, 8}), jpeg(1600, 1200), raw}), (TiffPick{K::Preview, 1}));
    EXPECT_EQ(decode::pick_tiff_directory(o, {jpeg(40, 30), jpeg(40, 30)}), (TiffPick{K::Preview, 0}));
    // A preview with a zero side has no area to compare and is passed over, which leaves the
    // choice to the sensor data at position 1.
    EXPECT_EQ(decode::pick_tiff_directory(o, {jpeg(0, 30), raw}), (TiffPick{K::RawSensor, 1}));
    EXPECT_EQ(decode::pick_tiff_directory(o, {}), (TiffPick{K::Nothing, 0}));
    auto raw12 = raw;
    // Type 3, one value, stored as the bytes 12 and 0 in little-endian order. Only the bit depth
    // differs from raw, so the refusal is due to 12-bit samples.
    raw12[258] = decode::TiffEntry{3, 1, {12, 0}};
    EXPECT_EQ(decode::pick_tiff_directory(o, {raw12}), (TiffPick{K::Nothing, 0}));
}

}  // namespace
