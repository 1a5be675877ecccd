// The picture helpers: JPEG streams found inside files and the best of them, decoding bytes,
// pixel size and orientation from EXIF alone, and the safe JPEG writer.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "fullcopy/jpeg_frame.h"
#include "fullcopy/srgb_icc.h"
#include "imaging/colormanage.h"
#include "support/picture_files.h"
#include "imaging/pictures.h"
#include "library/file_acts.h"
#include "support/temp_dir.h"

namespace imaging_pictures_test {

namespace fs = std::filesystem;
using picture_files::jpeg_bytes;
using picture_files::read_file;
using picture_files::write_file;

// Joins the parts end to end with nothing between them, so each part starts where the sizes before
// it add up to. The tests use it to bury streams at known places among other bytes.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Holds a stray end marker (FF D9) and an FF 00 pair but no start marker (FF D8), so a scan must
// neither open nor close a stream in it.
const std::vector<uint8_t> kJunk = {0x00, 0x11, 0xFF, 0x00, 0x42, 0xFF, 0xD9, 0x13};

TEST(EmbeddedPreviews, FoundInFileOrderAndTheBestChosen) {
    testing_support::TempDir dir;
    const auto thumb = jpeg_bytes(160, 120);
    const auto big = jpeg_bytes(1200, 800);
    // The smaller stream comes first and junk surrounds both, so file order and size order differ.
    write_file(dir / "camera.nef", concat({kJunk, thumb, kJunk, big, kJunk}));
    const auto found = imaging::embedded_previews(dir / "camera.nef");
    ASSERT_EQ(found.size(), 2u);
    // Comparing whole byte vectors shows that a stream runs from its start marker through its end
    // marker, with no junk byte taken in on either side.
    EXPECT_EQ(found[0].bytes, thumb);
    EXPECT_EQ(found[1].bytes, big);
    EXPECT_EQ(found[1].frame, (fullcopy_xmp::JpegFrame{1200, 800, 3}));
    // The second stream wins on its size: 1200 x 800 against 160 x 120.
    EXPECT_EQ(imaging::best_embedded_preview(dir / "camera.nef"), big);

    // A larger greyscale stream is tried only after a colour one.
    const auto grey = jpeg_bytes(1200, 800, 1);
    // The grey stream is both first and larger here, so only its single channel can put it behind
    // the thumbnail.
    write_file(dir / "grey.raw", concat({grey, kJunk, thumb}));
    EXPECT_EQ(imaging::best_embedded_preview(dir / "grey.raw"), thumb);
    // Colour streams that do not decode fall through to the next: this one's header is
    // whole but it ends before its scan.
    auto broken = big;
    // Starts past the file's own start marker and looks for FF DA, the marker that opens the scan.
    // The bound `i + 1 < size` keeps the second byte of the pair in range.
    for (std::size_t i = 2; i + 1 < broken.size(); ++i)
        if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
            // Everything from the scan marker on is cut, then an end marker is put back. Without
            // it the stream would have no end of its own and would run on to the FF D9 inside
            // kJunk.
            broken.resize(i);
            broken.insert(broken.end(), {0xFF, 0xD9});
            break;
        }
    // Checks the premise: the header still reads as a 1200 x 800 colour picture. If it did not,
    // the stream could be passed over for its header and the fall-through after a failed decode
    // would go untested.
    ASSERT_EQ(fullcopy_xmp::jpeg_frame_info(broken), (fullcopy_xmp::JpegFrame{1200, 800, 3}));
    write_file(dir / "broken.raw", concat({broken, kJunk, grey}));
    // The only colour stream fails to decode, so the grey one is returned: colour decides the
    // order of trying, and does not rule grey out.
    EXPECT_EQ(imaging::best_embedded_preview(dir / "broken.raw"), grey);

    // No stream gives an empty list and no best preview. A file that does not exist gives the same
    // empty list, not an exception.
    write_file(dir / "none.raw", kJunk);
    EXPECT_TRUE(imaging::embedded_previews(dir / "none.raw").empty());
    EXPECT_FALSE(imaging::best_embedded_preview(dir / "none.raw").has_value());
    EXPECT_TRUE(imaging::embedded_previews(dir / "missing.raw").empty());
}

TEST(EmbeddedPreviews, LimitsOnCountAndSize) {
    testing_support::TempDir dir;
    // The smallest thing that counts as a stream here: start marker, one filler byte, end marker.
    // It has no frame header, so the count below rests on the markers alone.
    const std::vector<uint8_t> tiny = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
    std::vector<uint8_t> thirty;
    for (int i = 0; i < 30; ++i) thirty.insert(thirty.end(), tiny.begin(), tiny.end());
    write_file(dir / "thirty", thirty);
    // 30 streams lie in the file and 24 come back, which pins the limit on the count.
    EXPECT_EQ(imaging::embedded_previews(dir / "thirty").size(), 24u);

    // A start marker followed by more than 80 MiB without an end is dropped; the scan goes on.
    const auto small = jpeg_bytes(16, 16);
    write_file(dir / "long", std::vector<uint8_t>{0xFF, 0xD8});
    // Growing the file fills it with zero bytes, which hold no marker. 84,000,000 bytes is just
    // over 80 MiB (83,886,080), so the open stream passes the limit before the next marker is met.
    fs::resize_file(dir / "long", 84 * 1000 * 1000);
    {
        // Append mode keeps the 84 MB already there, and the block closes the stream so that the
        // small JPEG is on disk before the scan reads the file.
        std::ofstream out(dir / "long", std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
    }
    const auto found = imaging::embedded_previews(dir / "long");
    // The one result lies wholly behind the overlong stretch, so giving up on a start marker must
    // not end the scan or swallow what follows.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes, small);

    // An open stream at the end of the file is not a stream.
    write_file(dir / "open", std::vector<uint8_t>{0xFF, 0xD8, 0x01, 0x02});
    EXPECT_TRUE(imaging::embedded_previews(dir / "open").empty());
}

TEST(EmbeddedPreviews, AJpegWithAnExifThumbnailEndsAtTheThumbnail) {
    testing_support::TempDir dir;
    write_file(dir / "photo.jpg", jpeg_bytes(200, 150));
    const auto thumb = jpeg_bytes(32, 24);
    {
        // The image object lives only in this block, so the file is finished with before it is
        // read back. Reading the metadata first means the write adds to what the file holds.
        auto image = Exiv2::ImageFactory::open((dir / "photo.jpg").string());
        image->readMetadata();
        // ExifThumb works on the image's own EXIF data by reference, so the thumbnail set through
        // it is what writeMetadata then stores.
        Exiv2::ExifThumb t(image->exifData());
        t.setJpegThumbnail(thumb.data(), static_cast<long>(thumb.size()));
        image->writeMetadata();
    }
    const auto file = read_file(dir / "photo.jpg");
    const auto found = imaging::embedded_previews(dir / "photo.jpg");
    // The thumbnail's start marker lies inside a stream that is already open and starts no second
    // one. After its end marker the rest of the photo has no start marker, so nothing more is
    // found.
    ASSERT_EQ(found.size(), 1u);
    // From the file's start marker to the thumbnail's end marker.
    EXPECT_EQ(std::vector<uint8_t>(found[0].bytes.end() - static_cast<std::ptrdiff_t>(thumb.size()), found[0].bytes.end()), thumb);
    // The piece stops inside the EXIF block, ahead of the main picture's data, so it must be
    // shorter than the file.
    EXPECT_LT(found[0].bytes.size(), file.size());
    // That cut piece holds no complete main picture, so it cannot serve as a preview.
    EXPECT_FALSE(imaging::best_embedded_preview(dir / "photo.jpg").has_value());

    // The counterpart without a thumbnail: the first end marker is the file's last, and the stream
    // found is the whole file.
    write_file(dir / "plain.jpg", jpeg_bytes(200, 150));
    const auto plain = imaging::embedded_previews(dir / "plain.jpg");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].bytes, read_file(dir / "plain.jpg"));
}

TEST(DecodeImageBytes, FormatFromTheBytesAndTheMemoryLimit) {
    // Not const, because the frame header is patched further down and the same bytes are decoded
    // again.
    auto jpeg = jpeg_bytes(30, 20);
    const auto got = imaging::decode_image_bytes(jpeg);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->width, 30u);
    // Bytes of no known format and an empty buffer both come back as errors, so a caller need not
    // check for emptiness first.
    EXPECT_FALSE(imaging::decode_image_bytes(std::vector<uint8_t>{1, 2, 3}).has_value());
    EXPECT_FALSE(imaging::decode_image_bytes({}).has_value());
    // A frame header claiming 20000 x 20000 pixels would need 1.2 GB: refused before decoding.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // After the FF C0 marker come two length bytes and one for precision, then height at i
            // + 5 and width at i + 7, high byte first. 0x4E20 is 20000, so both sides are set; at
            // three bytes a pixel that is 1,200,000,000 bytes.
            jpeg[i + 5] = jpeg[i + 7] = 0x4E;
            jpeg[i + 6] = jpeg[i + 8] = 0x20;
            break;
        }
    const auto vast = imaging::decode_image_bytes(jpeg);
    ASSERT_FALSE(vast.has_value());
    // The exact text is compared, so changing the limit or the wording means changing this line
    // too.
    EXPECT_EQ(vast.error(), "the picture would need more than 512 MiB of memory");
}

// A JPEG whose EXIF holds exactly the given fields.
void with_exif(const fs::path& p, const std::function<void(Exiv2::ExifData&)>& fill) {
    // The real picture is 16 x 16, a size that none of the EXIF cases expects, so a reader that
    // fell back to the frame header would be noticed.
    write_file(p, jpeg_bytes(16, 16));
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    // A fresh container replaces whatever the file had, so only the fields set by `fill` are
    // written.
    Exiv2::ExifData exif;
    fill(exif);
    image->setExifData(exif);
    image->writeMetadata();
}

// The header gives a picture's size, its bands and whether a HEIF decoder takes it, before a
// pixel is decoded, whatever the file's name says.
TEST(PictureHeader, SizeBandsAndDecoderFromTheHeaderAlone) {
    testing_support::TempDir dir;
    // A picture of w x h with `bands` bands, saved by libvips to `name` (its suffix picks the
    // format; `as` saves under another name afterwards).
    const auto save = [&](const std::string& name, int w, int h, int bands, const std::string& as = {}) {
        std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * bands);
        // Multiplying by 7 and keeping the low byte gives changing pixels: index 36 gives 252,
        // index 37 wraps to 3.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
        // libvips does not copy this memory, so `px` must stay alive until the image is released
        // below.
        VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(vips_image_write_to_file(img, (dir / name).c_str(), nullptr), 0) << vips_error_buffer();
        g_object_unref(img);
        // libvips reads a "[" in a file name as the start of options, so a name with brackets can
        // only be reached by saving under a plain one and renaming. The same step puts PNG bytes
        // under a HEIC name.
        if (!as.empty()) fs::rename(dir / name, dir / as);
    };
    save("rgb.jpg", 64, 48, 3);
    save("grey.png", 30, 20, 1);
    save("alpha.png", 31, 21, 4);
    save("phone.heic", 128, 96, 3);
    save("named.jpg", 40, 30, 3, "named[1].jpg");
    save("really.png", 50, 40, 3, "really.HEIC");
    // Plain text under a picture's suffix: the name alone must not yield a header.
    write_file(dir / "notes.jpg", std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    struct Case {
        const char* name;
        std::optional<imaging::PictureHeader> header;
    };
    const Case cases[] = {
        {"rgb.jpg", imaging::PictureHeader{64, 48, 3, false}},
        {"grey.png", imaging::PictureHeader{30, 20, 1, false}},
        {"alpha.png", imaging::PictureHeader{31, 21, 4, false}},
        {"phone.heic", imaging::PictureHeader{128, 96, 3, true}},
        // Read by its name alone: a "[" is no start of load options.
        {"named[1].jpg", imaging::PictureHeader{40, 30, 3, false}},
        // By what the bytes are, not by the name.
        {"really.HEIC", imaging::PictureHeader{50, 40, 3, false}},
        {"notes.jpg", std::nullopt},
        {"missing.jpg", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = imaging::read_picture_header(dir / c.name);
        // Must be an ASSERT: the lines below read both optionals, and after it they are known to
        // be both filled or both empty.
        ASSERT_EQ(got.has_value(), c.header.has_value());
        if (!got) continue;
        EXPECT_EQ(got->width, c.header->width);
        EXPECT_EQ(got->height, c.header->height);
        EXPECT_EQ(got->bands, c.header->bands);
        EXPECT_EQ(got->heif, c.header->heif);
    }
}

TEST(ExifSize, ThePairWithTheLongestSideWins) {
    testing_support::TempDir dir;
    using Size = std::optional<std::pair<uint32_t, uint32_t>>;
    // Wraps a number as an unsigned 32-bit EXIF value, the plain type for most cases; the others
    // pick a different type on purpose.
    auto u32 = [](uint32_t v) { return Exiv2::ULongValue(v); };
    struct Case {
        const char* name;
        std::function<void(Exiv2::ExifData&)> fill;
        Size want;
    };
    // Each case fills the EXIF fields and names the expected pair. Width and height are taken
    // together from one source, and the pair with the larger longest side wins.
    const std::vector<Case> cases = {
        {"pixel pair, larger image pair",
         [&](Exiv2::ExifData& e) {
             e["Exif.Photo.PixelXDimension"] = u32(4000);
             e["Exif.Photo.PixelYDimension"] = u32(3000);
             // 6000 beats 4000, so the image pair is taken although the pixel pair is present and
             // valid.
             e["Exif.Image.ImageWidth"] = u32(6000);
             e["Exif.Image.ImageLength"] = u32(4000);
         },
         std::pair{6000u, 4000u}},
        {"thumbnail-sized image pair",
         [&](Exiv2::ExifData& e) {
             e["Exif.Photo.PixelXDimension"] = u32(4000);
             e["Exif.Photo.PixelYDimension"] = u32(3000);
             e["Exif.Image.ImageWidth"] = u32(160);
             e["Exif.Image.ImageLength"] = u32(120);
         },
         std::pair{4000u, 3000u}},
        {"zero pixel width ignored",
         [&](Exiv2::ExifData& e) {
             // One zero spoils the whole pair: its 3000 would beat 160, yet 160 x 120 is expected.
             e["Exif.Photo.PixelXDimension"] = u32(0);
             e["Exif.Photo.PixelYDimension"] = u32(3000);
             e["Exif.Image.ImageWidth"] = u32(160);
             e["Exif.Image.ImageLength"] = u32(120);
         },
         std::pair{160u, 120u}},
        {"equal longer side keeps the first",
         [&](Exiv2::ExifData& e) {
             e["Exif.Photo.PixelXDimension"] = u32(4000);
             e["Exif.Photo.PixelYDimension"] = u32(3000);
             // Both longest sides are 4000, so only the heights, 3000 and 2000, tell which pair
             // was kept.
             e["Exif.Image.ImageWidth"] = u32(4000);
             e["Exif.Image.ImageLength"] = u32(2000);
         },
         std::pair{4000u, 3000u}},
        {"default crop size",
         [&](Exiv2::ExifData& e) {
             Exiv2::ULongValue crop;
             // One field carries both numbers here, parsed from a single string. Its 5000 beats
             // the pixel pair's 4000.
             crop.read("5000 3300");
             e["Exif.Image.DefaultCropSize"] = crop;
             e["Exif.Photo.PixelXDimension"] = u32(4000);
             e["Exif.Photo.PixelYDimension"] = u32(3000);
         },
         std::pair{5000u, 3300u}},
        {"rationals divide, zero denominators do not count",
         [&](Exiv2::ExifData& e) {
             // 9000/2 and 6000/2 give 4500 x 3000. The image pair has a width of 8000/0, so it
             // drops out, even though its length of 6000 is the larger number.
             e["Exif.Photo.PixelXDimension"] = Exiv2::URationalValue({9000, 2});
             e["Exif.Photo.PixelYDimension"] = Exiv2::URationalValue({6000, 2});
             e["Exif.Image.ImageWidth"] = Exiv2::URationalValue({8000, 0});
             e["Exif.Image.ImageLength"] = u32(6000);
         },
         std::pair{4500u, 3000u}},
        {"negative signed values and values past 200000 do not count",
         [&](Exiv2::ExifData& e) {
             // A signed type is needed to store -5. That drops the pixel pair, and 200001, one
             // past the limit, drops the image pair, so no size is left.
             Exiv2::ShortValue neg;
             neg.read("-5");
             e["Exif.Photo.PixelXDimension"] = neg;
             e["Exif.Photo.PixelYDimension"] = u32(300);
             e["Exif.Image.ImageWidth"] = u32(200001);
             e["Exif.Image.ImageLength"] = u32(100);
         },
         std::nullopt},
        {"text does not count",
         [&](Exiv2::ExifData& e) {
             // The text would read as 4000, but its type is not a number, and no second pair is
             // there to stand in.
             e["Exif.Photo.PixelXDimension"] = Exiv2::AsciiValue("4000");
             e["Exif.Photo.PixelYDimension"] = u32(3000);
         },
         std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Files are named by index because the case names hold spaces and commas; the trace above
        // shows which case failed.
        const auto p = dir / ("f" + std::to_string(i) + ".jpg");
        with_exif(p, cases[i].fill);
        EXPECT_EQ(imaging::exif_pixel_dimensions(p), cases[i].want);
    }
    write_file(dir / "bare.jpg", jpeg_bytes(16, 16));
    // A JPEG without EXIF has no EXIF size, and its real 16 x 16 is not used instead. Missing
    // files and junk also give an empty result.
    EXPECT_EQ(imaging::exif_pixel_dimensions(dir / "bare.jpg"), std::nullopt);
    EXPECT_EQ(imaging::exif_pixel_dimensions(dir / "missing.jpg"), std::nullopt);
    write_file(dir / "junk.jpg", kJunk);
    EXPECT_EQ(imaging::exif_pixel_dimensions(dir / "junk.jpg"), std::nullopt);
}

TEST(ExifOrientation, OneToEightOnly) {
    testing_support::TempDir dir;
    // 6 and 1 pass and 9 lies outside the range. 8/0 has no value, while 16/2 divides to 8 and
    // counts. The last case has EXIF but no orientation field.
    const std::vector<std::pair<std::function<void(Exiv2::ExifData&)>, std::optional<uint32_t>>> cases = {
        {[](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = Exiv2::UShortValue(6); }, 6u},
        {[](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = Exiv2::UShortValue(1); }, 1u},
        {[](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = Exiv2::UShortValue(9); }, std::nullopt},
        {[](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = Exiv2::URationalValue({8, 0}); }, std::nullopt},
        {[](Exiv2::ExifData& e) { e["Exif.Image.Orientation"] = Exiv2::URationalValue({16, 2}); }, 8u},
        {[](Exiv2::ExifData& e) { e["Exif.Image.Make"] = Exiv2::AsciiValue("Cam"); }, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto p = dir / ("o" + std::to_string(i) + ".jpg");
        with_exif(p, cases[i].first);
        EXPECT_EQ(imaging::exif_orientation(p), cases[i].second);
    }
}

TEST(WriteJpeg, Quality85WithTheSrgbProfileAndNothingElse) {
    testing_support::TempDir dir;
    // 16-bit grey with alpha goes in; 8-bit RGB comes out.
    std::vector<uint8_t> px(40 * 30 * 4);
    // Two channels of two bytes each make 4 bytes a pixel, 4800 in all. The values run through
    // every byte and wrap at 256.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    const auto picture = *umbra::Picture::from_buffer(40, 30, umbra::PixelLayout::La16, px);
    // Neither "thumbs" nor "ab" exists yet, so the writer has to create the folders itself.
    const fs::path dest = dir / "thumbs" / "ab" / "abcdef.jpg";
    ASSERT_TRUE(imaging::write_jpeg(picture, dest));
    const auto bytes = read_file(dest);
    EXPECT_EQ(fullcopy_xmp::jpeg_frame_info(bytes), (fullcopy_xmp::JpegFrame{40, 30, 3}));
    // Quality 85 scales the standard luminance table to 5, 3, 4, ... (zigzag order).
    bool found_dqt = false;
    // Looks for the first quantisation table (marker FF DB). Two length bytes follow the marker,
    // then the table's precision and number at i + 4 and its entries from i + 5.
    for (std::size_t i = 2; i + 7 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDB) {
            EXPECT_EQ(bytes[i + 4], 0);  // table 0, 8-bit
            // The usual libjpeg scaling for quality 85 is 200 - 2 * 85 = 30 percent, rounded. The
            // standard entries 16, 11 and 12 become (480 + 50) / 100 = 5, (330 + 50) / 100 = 3 and
            // (360 + 50) / 100 = 4.
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + i + 5, bytes.begin() + i + 8), (std::vector<uint8_t>{5, 3, 4}));
            found_dqt = true;
            break;
        }
    // Without this check a file with no table at all would skip the comparisons and pass.
    EXPECT_TRUE(found_dqt);
    VipsImage* back = nullptr;
    ASSERT_EQ(vips_jpegload(dest.c_str(), &back, nullptr), 0);
    const void* icc = nullptr;
    size_t icc_len = 0;
    // The pointer leads into memory that belongs to `back`, so the profile is copied and compared
    // before the image is released.
    ASSERT_EQ(vips_image_get_blob(back, VIPS_META_ICC_NAME, &icc, &icc_len), 0);
    const auto profile = fullcopy::srgb_icc_profile();
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(icc), static_cast<const uint8_t*>(icc) + icc_len), profile);
    // The type of a field that is not there is 0, so false means the file has no EXIF.
    EXPECT_FALSE(vips_image_get_typeof(back, VIPS_META_EXIF_NAME)) << "no EXIF block of the encoder's own";
    g_object_unref(back);
    // Nothing but the destination is left in its folder.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"abcdef.jpg"});
}

// A new JPEG never takes the place of a file already there (a link included); only a writer
// that rewrites its own file replaces one, and a failure leaves no temporary behind.
TEST(WriteJpeg, ReplacesAnOldFileOnlyWhenToldAndFailsCleanly) {
    testing_support::TempDir dir;
    const auto small = *umbra::Picture::from_buffer(2, 2, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(12, 200));
    // Three bytes that are no JPEG, so that even a partial write would change what is read back.
    write_file(dir / "t.jpg", std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "t.jpg"));
    EXPECT_EQ(read_file(dir / "t.jpg"), (std::vector<uint8_t>{1, 2, 3}));
    write_file(dir / "users.jpg", std::vector<uint8_t>{4, 5});
    // Writing through the link would overwrite the file it points to, so the test reads that file
    // afterwards, not the link.
    fs::create_symlink(dir / "users.jpg", dir / "link.jpg");
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "link.jpg"));
    EXPECT_EQ(read_file(dir / "users.jpg"), (std::vector<uint8_t>{4, 5}));
    fs::remove(dir / "link.jpg");
    fs::remove(dir / "users.jpg");
    // The same destination that was refused above is now accepted, so the mode alone makes the
    // difference.
    ASSERT_TRUE(imaging::write_jpeg(small, dir / "t.jpg", imaging::JpegWrite::Replace));
    EXPECT_EQ(fullcopy_xmp::jpeg_frame_info(read_file(dir / "t.jpg")), (fullcopy_xmp::JpegFrame{2, 2, 3}));
    // A file where a folder must be, a destination without a folder, an empty picture.
    write_file(dir / "blocker", std::vector<uint8_t>{0});
    // A plain file stands where the parent folder should be, so the folder cannot be made. The
    // bare name "t.jpg" has no parent path, and the default picture has no pixels; both are
    // refused as well.
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "blocker" / "t.jpg"));
    EXPECT_FALSE(imaging::write_jpeg(small, "t.jpg"));
    EXPECT_FALSE(imaging::write_jpeg(umbra::Picture{}, dir / "empty.jpg"));
    // A folder standing at the destination: the rename fails and the temporary is removed.
    fs::create_directories(dir / "taken.jpg" / "inside");
    // Replace covers files only: a folder at the destination is refused in both modes.
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "taken.jpg"));
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "taken.jpg", imaging::JpegWrite::Replace));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"blocker", "t.jpg", "taken.jpg"}));
}

// The temporary's name can be foreseen (process id and a counter): a second name of a user's
// file planted under it is never written into, and not removed either.
TEST(WriteJpeg, NeverWritesIntoAFilePlantedUnderItsTemporaryName) {
    testing_support::TempDir dir;
    const auto small = *umbra::Picture::from_buffer(2, 2, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(12, 200));
    const std::vector<uint8_t> users{'m', 'i', 'n', 'e'};
    write_file(dir / "users.jpg", users);
    fs::create_directories(dir / "thumbs");
    // Taking a number moves the counter on, so the writer's next one is expected to be one higher.
    // Another use of the counter before the write would shift the names planted here.
    const uint64_t next = imaging::next_temp_number() + 1;
    std::vector<fs::path> planted;
    // Four names in a row are taken, so trying the next number or two does not help the writer.
    for (uint64_t n = next; n < next + 4; ++n) {
        planted.push_back(dir / "thumbs" / fmt::format("t.{}.{}.tmp", ::getpid(), n));
        // A hard link is the same file under a second name: opening it for writing would change
        // users.jpg itself.
        fs::create_hard_link(dir / "users.jpg", planted.back());
    }
    // With all the planted names taken the write gives up, which shows that it does not go on past
    // four numbers in search of a free one.
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "thumbs" / "t.jpg"));
    EXPECT_EQ(read_file(dir / "users.jpg"), users);
    for (const auto& p : planted) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(dir / "thumbs" / "t.jpg"));
}

// A temporary left unplaced (a folder stands at the destination) goes only as the file the
// writer made: another file put at its name in the instant before its removal stays there.
TEST(WriteJpeg, AnUnplacedTemporaryGoesOnlyAsTheFileItMade) {
    testing_support::TempDir dir;
    const auto small = *umbra::Picture::from_buffer(2, 2, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(12, 200));
    // The folder at the destination makes the final rename fail, which leads the writer to the
    // removal of its temporary.
    fs::create_directories(dir / "taken.jpg" / "inside");
    const std::vector<uint8_t> users{'m', 'i', 'n', 'e'};
    std::vector<fs::path> put;
    // The callback receives the temporary's path, swaps in a different file under the same name
    // and records the path for the checks below.
    const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
        fs::remove(at);
        write_file(at, users);
        put.push_back(at);
    });
    EXPECT_FALSE(imaging::write_jpeg(small, dir / "taken.jpg"));
    // The callback ran exactly once. Without this check the lines below could index an empty
    // vector and the test could not tell that the removal was reached.
    ASSERT_EQ(put.size(), 1u);
    // The temporary is made in the destination's own folder, so putting it in place is a rename
    // within one directory.
    EXPECT_EQ(put[0].parent_path(), dir.path());
    EXPECT_EQ(read_file(put[0]), users);
    EXPECT_TRUE(fs::is_directory(dir / "taken.jpg" / "inside"));
}

TEST(ToSrgb, OrientationOnlyWhenAsked) {
    const auto picture = *umbra::Picture::from_buffer(400, 300, umbra::PixelLayout::L8, std::vector<uint8_t>(400 * 300, 7));
    // Orientation 6 is passed but the flag is false, so the width stays 400.
    const auto kept = colormanage::to_srgb(picture, false, 6, std::nullopt, std::nullopt);
    EXPECT_EQ(kept.width, 400u);
    // Orientation 6 is a quarter turn, so 400 x 300 becomes 300 x 400. With no colour information
    // given, the grey layout is kept.
    const auto turned = colormanage::to_srgb(picture, true, 6, std::nullopt, std::nullopt);
    EXPECT_EQ(turned.width, 300u);
    EXPECT_EQ(turned.height, 400u);
    EXPECT_EQ(turned.layout, umbra::PixelLayout::L8);
    // With the last argument given, the same grey picture comes out as Rgb8. Orientation 3 is a
    // half turn, which does not swap the sides.
    const auto converted = colormanage::to_srgb(picture, true, 3, std::nullopt, std::string_view("2"));
    EXPECT_EQ(converted.layout, umbra::PixelLayout::Rgb8);
}

}  // namespace
