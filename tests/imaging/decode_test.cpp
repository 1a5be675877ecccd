// The decoding entry over a corpus made at test time: every format it reads gives pixels of
// the right size and layout, and every file it cannot read gives the exact sentence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "imaging/decode.h"
#include "core/filekinds.h"
#include "imaging/decode_psd.h"
#include "imaging/resample.h"
#include "imaging/imaging.h"
#include "imaging/picture_spare.h"
#include "imaging/pictures.h"
#include "support/picture_files.h"
#include "support/temp_dir.h"
#include "support/tiff_builder.h"

namespace imaging_decode_test {

namespace fs = std::filesystem;
using decode::DecodeError;
using umbra::PixelLayout;

// A Photoshop header: 8BPS, version, channels, height, width, depth, RGB, then empty colour
// mode, resources and layer sections, the compression field and `tail` bytes of data.
std::vector<uint8_t> psd_bytes(uint16_t version, uint32_t width, uint32_t height, uint16_t compression,
                               std::size_t tail, uint16_t channels = 3, uint16_t depth = 8) {
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    auto be = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be(version, 2);
    be(0, 6);
    be(channels, 2);
    be(height, 4);
    be(width, 4);
    be(depth, 2);
    be(3, 2);  // RGB
    be(0, 4);  // colour mode data
    be(0, 4);  // image resources
    be(0, 4);  // layers and masks
    be(compression, 2);
    b.resize(b.size() + tail, 0x11);
    return b;
}

// A DNG as a camera converter writes one without a preview: IFD0 is the 16-bit sensor data
// with the colour facts a raw developer needs.
std::vector<uint8_t> sensor_dng(uint32_t w, uint32_t h) {
    tiff_test::TiffBuilder b;
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t v = static_cast<uint16_t>(1000 + x * 30 + y * 20);
            data.push_back(static_cast<uint8_t>(v));
            data.push_back(static_cast<uint8_t>(v >> 8));
        }
    const uint32_t at = b.add_data(data);
    auto matrix = b.rationals(50721, {});
    matrix.type = tiff_test::SRATIONAL;
    for (double v : {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259, 1.0572252}) {
        b.put(matrix.value, static_cast<uint32_t>(static_cast<int32_t>(v * 10000)), 4);
        b.put(matrix.value, 10000, 4);
        ++matrix.count;
    }
    b.add_ifd({b.longs(254, {0}), b.longs(256, {w}), b.longs(257, {h}), b.shorts(258, {16}), b.shorts(259, {1}),
               b.shorts(262, {32803}), b.bytes(271, {'T', 'e', 's', 't', 0}, tiff_test::ASCII),
               b.bytes(272, {'C', 'a', 'm', '0', '1', 0}, tiff_test::ASCII), b.longs(273, {at}), b.shorts(277, {1}),
               b.longs(278, {h}), b.longs(279, {static_cast<uint32_t>(data.size())}), b.shorts(33421, {2, 2}),
               b.bytes(33422, {0, 1, 1, 2}), b.bytes(50706, {1, 4, 0, 0}),
               b.bytes(50708, {'T', 'e', 's', 't', ' ', 'C', 'a', 'm', '1', 0}, tiff_test::ASCII), matrix,
               b.longs(50717, {65535}), b.shorts(50778, {21})});
    return b.build();
}

class DecodeCorpus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing_support::TempDir();
        using namespace picture_files;
        const auto& d = dir_->path();
        ASSERT_TRUE(write_card(d / "photo.jpg", 64, 48));
        ASSERT_TRUE(write_card16(d / "deep.png", 64, 48));
        ASSERT_TRUE(write_card(d / "grey.png", 64, 48, 1));
        ASSERT_TRUE(write_card(d / "anim.gif", 64, 48));
        ASSERT_TRUE(write_card(d / "photo.webp", 64, 48, 3, "[lossless]"));
        ASSERT_TRUE(write_card(d / "photo.tif", 64, 48));
        ASSERT_TRUE(write_card(d / "big.tif", 64, 48, 3, "[bigtiff]"));
        fs::copy_file(d / "big.tif", d / "big.dat");
        ASSERT_TRUE(write_card_magick(d / "layered.psd", 64, 48, "PSD"));
        ASSERT_TRUE(write_card_magick(d / "huge.psb", 64, 48, "PSB"));
        fs::copy_file(d / "huge.psb", d / "huge-named.psd");
        ASSERT_TRUE(write_card_magick(d / "photo.bmp", 64, 48, "BMP"));
        ASSERT_TRUE(write_card(d / "photo.heic", 64, 48));
        ASSERT_TRUE(write_card(d / "photo.avif", 64, 48));
        ASSERT_TRUE(write_card(d / "photo.jxl", 64, 48));
        fs::copy_file(d / "photo.heic", d / "phone.jpg");
        fs::copy_file(d / "photo.heic", d / "no-extension");
        fs::copy_file(d / "photo.jxl", d / "jxl-inside.png");
        fs::copy_file(d / "photo.jpg", d / "brackets[1]");
        // Names libvips and ImageMagick would read as a name followed by load options.
        fs::copy_file(d / "photo.heic", d / "phone [2]");
        fs::copy_file(d / "layered.psd", d / "layered [edit]");
        fs::copy_file(d / "photo.webp", d / "web[shrink=2]");
        ASSERT_TRUE(write_card(d / "long.jpg", 256, 256));
        auto whole = read_file(d / "long.jpg");
        whole.resize(whole.size() / 2);
        write_file(d / "truncated.jpg", whole);
        write_file(d / "empty.jpg", {});
        const std::string junk = "this is not a picture at all, only words";
        write_file(d / "camera.nef", std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
        write_file(d / "notes", std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
        write_file(d / "flat.psd", psd_bytes(1, 64, 48, 1, 10));
        write_file(d / "vast.psd", psd_bytes(1, 20000, 20000, 0, 10));
        write_file(d / "blank.psd", psd_bytes(1, 0, 48, 0, 10));
        fs::create_directory(d / "folder.jpg");
        write_file(d / "sensor.dng", sensor_dng(64, 64));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path at(const std::string& name) { return dir_->path() / name; }
    static testing_support::TempDir* dir_;
};
testing_support::TempDir* DecodeCorpus::dir_ = nullptr;

struct Pixels {
    uint32_t width, height;
    PixelLayout layout;
};
struct Sentence {
    std::string text;
    bool whole = true;  // false: the sentence starts with `text` and goes on with a library's words
};
struct Case {
    std::string file;
    std::variant<Pixels, Sentence> expect;
};

TEST_F(DecodeCorpus, EveryFileGivesPixelsOrItsSentence) {
    const std::string undecodable = "the image data could not be decoded: ";
    const std::vector<Case> cases = {
        {"photo.jpg", Pixels{64, 48, PixelLayout::Rgb8}},
        {"deep.png", Pixels{64, 48, PixelLayout::Rgba16}},
        {"grey.png", Pixels{64, 48, PixelLayout::L8}},
        {"anim.gif", Pixels{64, 48, PixelLayout::Rgb8}},
        {"photo.webp", Pixels{64, 48, PixelLayout::Rgb8}},
        {"photo.tif", Pixels{64, 48, PixelLayout::Rgb8}},
        {"big.tif", Pixels{64, 48, PixelLayout::Rgb8}},
        {"big.dat", Pixels{64, 48, PixelLayout::Rgb8}},  // through the BigTIFF stage
        {"photo.bmp", Pixels{64, 48, PixelLayout::Rgb8}},
        {"layered.psd", Pixels{64, 48, PixelLayout::Rgba8}},
        {"photo.heic", Pixels{64, 48, PixelLayout::Rgba8}},
        {"photo.avif", Pixels{64, 48, PixelLayout::Rgba8}},
        {"photo.jxl", Pixels{64, 48, PixelLayout::Rgba8}},
        {"phone.jpg", Pixels{64, 48, PixelLayout::Rgba8}},       // HEIC under a JPEG name
        {"no-extension", Pixels{64, 48, PixelLayout::Rgba8}},    // HEIC without a name to go by
        {"jxl-inside.png", Pixels{64, 48, PixelLayout::Rgba8}},  // JPEG XL under a PNG name
        {"brackets[1]", Pixels{64, 48, PixelLayout::Rgb8}},      // a name libvips could take for options
        {"phone [2]", Pixels{64, 48, PixelLayout::Rgba8}},
        {"layered [edit]", Pixels{64, 48, PixelLayout::Rgba8}},
        {"web[shrink=2]", Pixels{64, 48, PixelLayout::Rgb8}},
        {"huge.psb", Sentence{"no decoder on this computer can read a .psb image"}},
        {"huge-named.psd", Sentence{"no decoder on this computer can read a .psb image"}},
        {"flat.psd",
         Sentence{undecodable +
                  "this Photoshop file has no flattened composite in it \u2014 re-save it from Photoshop with "
                  "\"Maximize Compatibility\" turned on and Orrerium can preview it"}},
        {"vast.psd",
         Sentence{undecodable + "the Photoshop file declares a 20000x20000 canvas, which is past what Orrerium will decode"}},
        {"blank.psd", Sentence{undecodable + "the Photoshop file declares an empty canvas"}},
        {"camera.nef", Sentence{undecodable + "the file's format could not be recognised"}},
        // libtiff would give the sensor mosaic as a grey picture; callers take RAW pictures from previews.
        {"sensor.dng", Sentence{undecodable + "this TIFF holds camera sensor data, which the TIFF decoder does not read"}},
        {"notes", Sentence{undecodable + "the file's format could not be recognised"}},
        {"truncated.jpg", Sentence{undecodable, false}},
        {"empty.jpg", Sentence{undecodable, false}},
        {"missing.jpg", Sentence{"could not read the file: No such file or directory"}},
        {"folder.jpg", Sentence{"could not read the file: Is a directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto got = decode::decode_image(at(c.file));
        if (const auto* px = std::get_if<Pixels>(&c.expect)) {
            ASSERT_TRUE(got.has_value()) << got.error().sentence();
            EXPECT_EQ(got->width, px->width);
            EXPECT_EQ(got->height, px->height);
            EXPECT_EQ(got->layout, px->layout);
            EXPECT_EQ(got->data.size(), got->row_bytes() * got->height);
        } else {
            const auto& s = std::get<Sentence>(c.expect);
            ASSERT_FALSE(got.has_value());
            const std::string sentence = got.error().sentence();
            if (s.whole) {
                EXPECT_EQ(sentence, s.text);
            } else {
                EXPECT_TRUE(sentence.starts_with(s.text)) << sentence;
                EXPECT_GT(sentence.size(), s.text.size() + 3) << "the decoder's own words are missing";
            }
        }
    }
}

// The pixels come out where they belong, not just in the right number.
TEST_F(DecodeCorpus, LosslessFormatsKeepEveryPixel) {
    const auto card = picture_files::card_pixels(64, 48, 3);
    for (const char* name : {"photo.tif", "big.dat", "photo.bmp", "photo.webp"}) {
        SCOPED_TRACE(name);
        const auto got = decode::decode_image(at(name));
        ASSERT_TRUE(got.has_value()) << got.error().sentence();
        ASSERT_EQ(got->layout, PixelLayout::Rgb8);
        EXPECT_EQ(got->data, card);
    }
    // The Photoshop composite comes as RGBA with the same colours.
    const auto psd = decode::decode_image(at("layered.psd"));
    ASSERT_TRUE(psd.has_value());
    for (std::size_t i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(psd->data[4 * i], card[3 * i]) << i;
        ASSERT_EQ(psd->data[4 * i + 1], card[3 * i + 1]) << i;
        ASSERT_EQ(psd->data[4 * i + 2], card[3 * i + 2]) << i;
    }
    // 16 bits stay 16 bits: 255 becomes 65535, not 255.
    const auto deep = decode::decode_image(at("deep.png"));
    ASSERT_TRUE(deep.has_value());
    uint16_t last_red;
    std::memcpy(&last_red, &deep->data[(63) * 8], 2);
    EXPECT_EQ(last_red, 65535);
}

// A buffer given back after a thumbnail is filled afresh by the next decode on that thread:
// nothing of the earlier picture stays before, after or among the new pixels.
TEST_F(DecodeCorpus, AGivenBackBufferCarriesNothingIntoTheNextPicture) {
    const auto card = picture_files::card_pixels(64, 48, 3);
    for (const std::size_t spare : {std::size_t{100000}, card.size()}) {
        SCOPED_TRACE(spare);
        imaging::reuse_pixels(std::vector<uint8_t>(spare, 0xEE));
        const auto got = decode::decode_image(at("photo.tif"));
        ASSERT_TRUE(got.has_value()) << got.error().sentence();
        EXPECT_GE(got->data.capacity(), spare);  // the given-back buffer was the one filled
        EXPECT_EQ(got->data, card);
    }
    // One too small for the picture is not used, and the decode is whole all the same.
    imaging::reuse_pixels(std::vector<uint8_t>(16, 0xEE));
    const auto got = decode::decode_image(at("photo.tif"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, card);
}

// A whole picture's buffer is kept only while a WholePictureSpare lives on the thread, and
// let go when it ends: a thread that lives on holds no more than the usual limit.
TEST_F(DecodeCorpus, AWholePictureBufferIsKeptOnlyWhileTheThreadAsksForIt) {
    const auto card = picture_files::card_pixels(64, 48, 3);
    const std::size_t big = imaging::kMaxSparePixelBytes + 4096;
    const auto decode_after_giving_back = [&](std::size_t bytes) {
        imaging::reuse_pixels(std::vector<uint8_t>(bytes, 0xEE));
        auto got = decode::decode_image(at("photo.tif"));
        EXPECT_TRUE(got.has_value());
        if (got) EXPECT_EQ(got->data, card);
        return got ? got->data.capacity() : std::size_t{0};
    };
    EXPECT_LT(decode_after_giving_back(big), big);  // over the usual limit: not kept
    {
        const imaging::WholePictureSpare spare(2 * big);
        EXPECT_GE(decode_after_giving_back(big), big);  // kept and filled afresh
        imaging::reuse_pixels(std::vector<uint8_t>(big, 0xEE));
    }
    // The spare given back inside is gone with it: the next decode does not get it.
    const auto after = decode::decode_image(at("photo.tif"));
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(after->data.capacity(), big);
    EXPECT_EQ(after->data, card);
}

// The stored size is read from the file's headers by libvips, which would take "[1]" for options.
TEST_F(DecodeCorpus, AJpegsStoredSizeIsReadWhateverItsNameEndsIn) {
    for (const char* name : {"photo.jpg", "brackets[1]"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(imaging::jpeg_stored_size(at(name)), (std::pair<uint32_t, uint32_t>{64, 48}));
    }
    EXPECT_EQ(imaging::jpeg_stored_size(at("missing[1]")), std::nullopt);
}

TEST_F(DecodeCorpus, ATruncatedJpegIsRefusedNotPaddedWithGrey) {
    const auto got = decode::decode_image(at("truncated.jpg"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, DecodeError::Kind::Undecodable);
}

TEST_F(DecodeCorpus, ShrinkOnLoadKeepsTheLongerSideAtLeastAsAsked) {
    const auto full = decode::decode_image(at("long.jpg"));
    const auto half = decode::decode_image(at("long.jpg"), 100);  // 256 / 2 = 128 >= 100; / 4 = 64 < 100
    ASSERT_TRUE(full && half);
    EXPECT_EQ(full->width, 256u);
    EXPECT_EQ(half->width, 128u);
    EXPECT_EQ(half->height, 128u);
    // Other formats ignore the wish.
    EXPECT_EQ(decode::decode_image(at("photo.tif"), 8)->width, 64u);
}

// Without the codecs, each extension names the package that brings its decoder, or says
// that nothing here reads it.
TEST_F(DecodeCorpus, MissingCodecsAreNamed) {
    decode::set_codec_extensions({"png"});
    const std::string tail = " from Debian's packages, which is not installed on this computer";
    EXPECT_EQ(decode::decode_image(at("photo.heic")).error().sentence(),
              ".heic needs the free \"libheif-plugin-libde265\"" + tail);
    EXPECT_EQ(decode::decode_image(at("phone.jpg")).error().sentence(),
              ".heic needs the free \"libheif-plugin-libde265\"" + tail);
    EXPECT_EQ(decode::decode_image(at("photo.avif")).error().sentence(),
              ".avif needs the free \"libheif-plugin-dav1d\"" + tail);
    EXPECT_EQ(decode::decode_image(at("photo.jxl")).error().sentence(),
              "no decoder on this computer can read a .jxl image");
    const auto missing = decode::decode_image(at("photo.heic")).error();
    EXPECT_EQ(missing.kind, DecodeError::Kind::MissingCodec);
    EXPECT_EQ(missing.text, "heic");
    EXPECT_EQ(missing.codec, "libheif-plugin-libde265");
    decode::forget_codec_extensions();
    EXPECT_TRUE(decode::decode_image(at("photo.heic")).has_value());
}

TEST_F(DecodeCorpus, RawFilesAreDevelopedByLibRaw) {
    const auto developed = decode::decode_with_codecs(at("sensor.dng"));
    ASSERT_TRUE(developed.has_value()) << developed.error();
    EXPECT_EQ(developed->width, 64u);
    EXPECT_EQ(developed->height, 64u);
    EXPECT_EQ(developed->layout, PixelLayout::Rgba8);
    const auto junk = decode::decode_with_codecs(at("camera.nef"));
    ASSERT_FALSE(junk.has_value());
    EXPECT_TRUE(junk.error().starts_with("LibRaw could not open this image: ")) << junk.error();
    // The same DNG by its content: the quick sensor rendering at half size.
    const auto quick = decode::decode_by_content(at("sensor.dng"));
    ASSERT_TRUE(quick.has_value()) << quick.error().sentence();
    EXPECT_EQ(quick->width, 32u);
}

// Workers decode side by side: every thread gets the same answers as one thread alone.
TEST_F(DecodeCorpus, ManyThreadsAtOnce) {
    decode::forget_codec_extensions();
    const std::vector<std::string> names = {"photo.jpg", "photo.heic", "truncated.jpg", "layered.psd", "phone.jpg",
                                            "flat.psd",  "big.dat",    "camera.nef",    "photo.avif"};
    std::vector<std::optional<std::string>> alone;  // none: pixels; else the sentence's kind
    for (const auto& n : names) {
        const auto r = decode::decode_image(at(n));
        alone.push_back(r ? std::nullopt : std::optional<std::string>(std::to_string(static_cast<int>(r.error().kind))));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            if (t % 2) decode::forget_codec_extensions();  // the claimed set rebuilt while others read it
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const auto r = decode::decode_image(at(names[(i + static_cast<std::size_t>(t)) % names.size()]));
                    const auto kind =
                        r ? std::nullopt : std::optional<std::string>(std::to_string(static_cast<int>(r.error().kind)));
                    if (kind != alone[(i + static_cast<std::size_t>(t)) % names.size()]) ++mismatches;
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(DecodeCodecs, TheInstalledLoadersClaimTheirExtensions) {
    decode::forget_codec_extensions();
    for (const char* ext : {"jpg", "PNG", "webp", "tif", "heic", "HEIF", "avif", "jxl", "nef", "dng", "cr3"})
        EXPECT_TRUE(decode::codecs_can_decode(ext)) << ext;
    for (const char* ext : {"", "txt", "psd", "xyz"}) EXPECT_FALSE(decode::codecs_can_decode(ext)) << ext;
    // RAW development is LibRaw's; anything else is never asked.
    EXPECT_TRUE(imaging::codecs_develop_raw("NEF"));
    EXPECT_TRUE(imaging::codecs_develop_raw("dng"));
    EXPECT_FALSE(imaging::codecs_develop_raw("jpg"));
    decode::set_codec_extensions({"jpg"});
    EXPECT_FALSE(imaging::codecs_develop_raw("nef"));
    decode::forget_codec_extensions();
}

TEST(DecodeCodecs, DecodingThroughTheCodecsChecksTheSizeFirst) {
    testing_support::TempDir dir;
    // A JPEG whose frame header claims 20000 x 20000 pixels: refused from its header, before any pixel.
    auto jpeg = picture_files::jpeg_bytes(16, 16);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = jpeg[i + 7] = 0x4E;  // 0x4E20 = 20000
            jpeg[i + 6] = jpeg[i + 8] = 0x20;
            break;
        }
    picture_files::write_file(dir / "vast.png", jpeg);
    const auto got = decode::decode_with_codecs(dir / "vast.png");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "the image claims 20000x20000 pixels, past the size Orrerium will decode");
    const auto missing = decode::decode_with_codecs(dir / "missing.heic");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("libvips could not open this image: ")) << missing.error();
}

TEST(DecodeErrors, SentencesAndTables) {
    EXPECT_EQ(DecodeError::unreadable("Permission denied").sentence(), "could not read the file: Permission denied");
    EXPECT_EQ(DecodeError::no_decoder("jxl").sentence(), "no decoder on this computer can read a .jxl image");
    EXPECT_EQ(DecodeError::undecodable("broken").sentence(), "the image data could not be decoded: broken");
    EXPECT_EQ(decode::missing_codec_error("HEIC"), "libheif-plugin-libde265");
    EXPECT_EQ(decode::missing_codec_error("avifs"), "libheif-plugin-dav1d");
    EXPECT_EQ(decode::missing_codec_error("jxl"), std::nullopt);
    EXPECT_EQ(decode::missing_codec_error(""), std::nullopt);
    EXPECT_EQ(decode::missing_codec_error("png"), std::nullopt);
    ASSERT_TRUE(decode::store_codec_for("jxl").has_value());
    EXPECT_FALSE(decode::store_codec_for("jxl")->codec.has_value());
    EXPECT_FALSE(decode::store_codec_for("HEIC").has_value());  // the table wants lower case
    EXPECT_TRUE(decode::is_raw_extension(false, "NEF"));
    EXPECT_TRUE(decode::is_raw_extension(false, "gpr"));
    EXPECT_FALSE(decode::is_raw_extension(false, "jpg"));
    EXPECT_TRUE(decode::is_raw_extension(true, "jpg"));
    EXPECT_EQ(core::lower_extension("/p/IMG.JPG"), "jpg");
    EXPECT_EQ(core::lower_extension("a.tar.gz"), "gz");
    EXPECT_EQ(core::lower_extension("/p/.hidden"), "");
    EXPECT_EQ(core::lower_extension("README"), "");
    EXPECT_EQ(core::lower_extension("/p/.."), "");
    EXPECT_EQ(core::lower_extension("/p/x.\xff\xfe"), "");
}

// The Photoshop checks on the header alone, at their boundaries.
TEST(DecodePhotoshop, HeaderChecksAtTheirBoundaries) {
    auto check = [](const std::vector<uint8_t>& b) {
        const decode::ReadAt read = [&](uint64_t off, std::size_t n, uint8_t* out) {
            if (off + n > b.size()) return false;
            std::memcpy(out, b.data() + off, n);
            return true;
        };
        auto r = decode::psd_precheck(read, b.size());
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("ok");
    };
    const std::string no_composite =
        "this Photoshop file has no flattened composite in it \u2014 re-save it from Photoshop with \"Maximize "
        "Compatibility\" turned on and Orrerium can preview it";
    // 16384 x 16384 is exactly 2^28 pixels: accepted when its data is there (run-length: 3 bytes per row and channel).
    EXPECT_EQ(check(psd_bytes(1, 16384, 16384, 1, 16384 * 3 * 3)), "ok");
    EXPECT_EQ(check(psd_bytes(1, 16384, 16385, 1, 10)),
              "the Photoshop file declares a 16384x16385 canvas, which is past what Orrerium will decode");
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 1, 10 * 3 * 3 - 1)), no_composite);
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 1, 10 * 3 * 3)), "ok");
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 0, 10 * 10 * 3 - 1)), no_composite);
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 0, 10 * 10 * 3 * 2, 3, 16)), "ok");
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 0, 10 * 10 * 3 * 2 - 1, 3, 16)), no_composite);
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 2, 1)), "ok");  // any other compression needs one byte
    EXPECT_EQ(check(psd_bytes(1, 10, 10, 2, 0)), no_composite);
    // Sections that run past the file.
    auto b = psd_bytes(1, 10, 10, 0, 0);
    b.resize(29);
    EXPECT_EQ(check(b), "the file ends inside its own header");
    b = psd_bytes(1, 10, 10, 0, 400);
    b[29] = 0xFF;  // colour mode data of 255 bytes: 34 + 255 > length
    b.resize(200);
    EXPECT_EQ(check(b), "the file ends inside its own header");
    b = psd_bytes(1, 10, 10, 0, 400);
    b[37] = 0xF0;  // layer section of 240 bytes, past the end
    b.resize(200);
    EXPECT_EQ(check(b), "the file ends before its picture data");
    b = psd_bytes(1, 10, 10, 0, 0);
    b.resize(17);
    EXPECT_EQ(check(b), "the Photoshop file declares an empty canvas");
}

TEST(DecodePhotoshop, VersionComesFromTheFirstSixBytes) {
    testing_support::TempDir dir;
    picture_files::write_file(dir / "a.psd", psd_bytes(1, 1, 1, 0, 3));
    picture_files::write_file(dir / "b.psb", psd_bytes(2, 1, 1, 0, 3));
    picture_files::write_file(dir / "short", std::vector<uint8_t>{'8', 'B', 'P', 'S', 0});
    picture_files::write_file(dir / "other", std::vector<uint8_t>{'8', 'B', 'P', 'X', 0, 1});
    EXPECT_EQ(decode::psd_version(dir / "a.psd"), 1);
    EXPECT_EQ(decode::psd_version(dir / "b.psb"), 2);
    EXPECT_EQ(decode::psd_version(dir / "short"), std::nullopt);
    EXPECT_EQ(decode::psd_version(dir / "other"), std::nullopt);
    EXPECT_EQ(decode::psd_version(dir / "missing"), std::nullopt);
}

}  // namespace
