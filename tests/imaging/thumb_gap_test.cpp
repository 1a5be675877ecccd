// Why a photo has no thumbnail: every explanation the page can show, each from a file that
// really meets that obstacle, asked through the command as the page asks it.
#include <gtest/gtest.h>

#include <zlib.h>

#include "imaging/decode.h"
#include "support/photo_fixtures.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/tiff_builder.h"

namespace imaging_thumb_gap_test {

namespace fs = std::filesystem;
using core::Json;

// Starts with a space because it is appended straight to a finished sentence. The answers for a
// file that cannot be found, a video and a thumbnail not made yet go without it.
const std::string kClosing = " Your photo file is safe and unchanged. Its tile stays grey.";
// Has no leading space, unlike kClosing: the text put before it ends with its own.
const std::string kRebuild = "Open Import, then History, and press Rebuild thumbnails.";

// A PNG whose header claims 20000 × 20000 pixels: refused before any pixel is read.
std::vector<uint8_t> huge_png() {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while
    // the checksum covers the type and the data, hence the joined body.
    auto chunk = [&](const char* type, std::vector<uint8_t> data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        // zlib's crc32 is the checksum PNG uses, so the chunks are well formed and the claimed
        // size is left as the reason to refuse the file.
        const uint32_t crc = static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    };
    // 20000 is 0x4E20, written high byte first as 0, 0, 0x4E, 0x20. At three bytes a pixel the
    // whole picture would take 1.2 GB.
    const uint32_t side = 20000;
    chunk("IHDR", {uint8_t(side >> 24), uint8_t(side >> 16), uint8_t(side >> 8), uint8_t(side), uint8_t(side >> 24),
                   uint8_t(side >> 16), uint8_t(side >> 8), uint8_t(side), 8, 2, 0, 0, 0});
    // A little image data, so the header is taken as a whole picture's.
    std::vector<uint8_t> zeros(16, 0), packed(64);
    // Goes in as the room in the buffer and comes back as the number of bytes written; 64 is ample
    // for 16 packed zeros.
    uLongf packed_size = packed.size();
    ::compress(packed.data(), &packed_size, zeros.data(), zeros.size());
    // Without this cut the chunk would carry the unused rest of the buffer after the compressed
    // data.
    packed.resize(packed_size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return out;
}

// A camera file whose only picture directory is sensor data as described.
std::vector<uint8_t> sensor_only(uint16_t photometric, uint16_t compression, uint16_t bits) {
    tiff_test::TiffBuilder b;
    tiff_test::Cfa cfa;
    cfa.bits = bits;
    cfa.compression = compression;
    auto dir = tiff_test::cfa_dir(b, cfa);
    // The photometric entry is replaced where it stands, so the directory keeps its tag order and
    // does not end up with a second 262.
    for (auto& e : dir)
        if (e.tag == 262) e = b.shorts(262, {photometric});
    b.add_ifd(dir);
    return b.build();
}

// Rows and files are made separately: photo() writes only to the catalog and file() only to the
// disk, so a test can have a row whose file is missing.
struct GapReasons : testing_support::LibraryTest {
    // GoogleTest builds a new fixture for each test, so ids start at 1 every time and follow the
    // order of the photo() calls.
    int64_t next = 1;
    // A photo row for a file (relative to the library, or linked where it lies).
    int64_t photo(const std::string& rel, bool has_thumb = false, std::optional<std::string> linked = std::nullopt) {
        const int64_t id = next++;
        // The names go into the SQL text as they are, so neither rel nor linked may contain a
        // single quote. A linked path is quoted here, and its absence becomes a bare NULL.
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb, "
                         "raw_linked, original_abs_path) VALUES ({}, 'h{}', 1, '2024-01-01 00:00:00', 2024, 1, '{}', "
                         "'{}', {}, {}, {})",
                         id, id, rel, fs::path(rel).filename().string(), has_thumb ? 1 : 0, linked ? 1 : 0,
                         linked ? "'" + *linked + "'" : "NULL"));
        return id;
    }
    void file(const std::string& rel, const std::vector<uint8_t>& bytes) { picture_files::write_file(lib / rel, bytes); }
    std::string reason(int64_t id) {
        const Json j = ok("thumb_gap_reason", Json{{"photoId", id}});
        // An answer that is not a string becomes a text no case expects, so it fails the
        // comparison, even where the empty string is wanted, instead of throwing.
        return j.is_string() ? j.get<std::string>() : "<not text>";
    }
    // The codec list is set through a free function and outlives the fixture. Forgetting it here,
    // which also happens after a failed test, keeps an emptied list from reaching later tests in
    // the same process.
    void TearDown() override { decode::forget_codec_extensions(); }
};

TEST_F(GapReasons, EachObstacleHasItsSentence) {
    // The same bytes go under several names, so the name alone makes the difference: .heic blames
    // the decoders, .cr3 says the CR3 holds no picture, and no extension gives the general
    // sentence.
    const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
    photo_fixtures::card_jpeg(lib / "fine.jpg", 64, 48);
    file("clip.mov", junk);
    file("broken.heic", junk);
    file("huge.png", huge_png());
    file("noextension", junk);
    file("odd.cr3", junk);
    // These three have no preview, so the answer turns on the sensor data: compression 7 gets the
    // sentence about compressed data, while 12-bit samples and linear data get the one about how
    // it is stored.
    file("cfa12.nef", sensor_only(32803, 1, 12));
    file("cfa-packed.nef", sensor_only(32803, 7, 16));
    file("linear.dng", sensor_only(34892, 1, 16));
    {
        // The directory promises a 160 × 120 JPEG but points at junk. A preview is found and fails
        // to decode, which is a different answer from finding none, as in odd.cr3.
        tiff_test::TiffBuilder b;
        b.add_ifd(tiff_test::jpeg_dir(b, junk, 160, 120));
        file("badpreview.nef", b.build());
    }
    struct Case {
        std::string what;
        int64_t id;
        std::string want;
    };
    // The photo() calls run in row order while the table is built. The folder row uses the comma
    // operator to create the directory first, so something exists at the path but is not a file.
    // photo() writes no is_video value, so clip.mov is known as a video by its name.
    const Case cases[] = {
        {"a linked RAW whose drive is gone", photo("x.nef", false, "/media/nobody/Card/x.nef"),
         "Orrerium cannot find this file. The drive it is on may not be connected."},
        {"a folder where the file should be", (fs::create_directories(lib / "folder.jpg"), photo("folder.jpg")),
         "Orrerium cannot find this file. The drive it is on may not be connected."},
        {"a video", photo("clip.mov"), "Orrerium does not make thumbnails for videos."},
        {"a photo that decodes", photo("fine.jpg"), "Orrerium has not made this thumbnail yet. " + kRebuild},
        {"a codec-only picture the decoders refuse", photo("broken.heic"),
         "The decoders installed on this computer could not read this .heic picture." + kClosing},
        {"too large", photo("huge.png"), "This picture is too large for Orrerium to open on this computer." + kClosing},
        {"no extension, no picture", photo("noextension"), "Orrerium could not read a picture out of this file." + kClosing},
        {"a RAW name, no picture", photo("odd.cr3"), "This CR3 holds no picture Orrerium can read." + kClosing},
        {"a preview that does not decode", photo("badpreview.nef"),
         "Orrerium could not read the preview picture inside this NEF." + kClosing},
        {"12-bit sensor data", photo("cfa12.nef"),
         "This NEF has no preview picture. Orrerium cannot yet read the way its sensor data is stored." + kClosing},
        {"linear raw data", photo("linear.dng"),
         "This DNG has no preview picture. Orrerium cannot yet read the way its sensor data is stored." + kClosing},
        {"compressed sensor data", photo("cfa-packed.nef"),
         "This NEF has no preview picture. Orrerium cannot yet read the compressed sensor data inside it." + kClosing},
        {"it has a thumbnail (even with no file on disk)", photo("gone.jpg", true), ""},
        {"not in the catalog", 9999, ""},
        {"a negative id", -5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reason(c.id), c.want);
    }
}

TEST_F(GapReasons, AMissingCodecNamesTheDebianPackageThatBringsIt) {
    // One byte is enough: the file must exist, but for .heic and .avif the answer comes from the
    // missing codec and not from the content.
    for (const char* name : {"photo.heic", "photo.avif", "photo.jxl"}) file(name, {'x'});
    const int64_t heic = photo("photo.heic"), avif = photo("photo.avif"), jxl = photo("photo.jxl");
    decode::set_codec_extensions({});  // a computer without those decoders
    EXPECT_EQ(reason(heic), "This computer cannot read a .heic picture yet. Install the free \"libheif-plugin-libde265\" "
                            "from Debian's packages. " + kRebuild);
    EXPECT_EQ(reason(avif),
              "This computer cannot read a .avif picture yet. Install the free \"libheif-plugin-dav1d\" from Debian's packages. " +
                  kRebuild);
    // No package is named for JPEG XL, so the file is looked at further.
    EXPECT_EQ(reason(jxl), "The decoders installed on this computer could not read this .jxl picture." + kClosing);
}

// The id asked for has no row either; what matters is that both commands still answer, with an
// empty reason and zero counts, when no library is set.
TEST_F(GapReasons, WithoutALibraryThereIsNothingToExplain) {
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(reason(1), "");
    // Compared as text, so the order of the keys is pinned too. The thumbnail size and quality are
    // reported even without a library.
    EXPECT_EQ(ok("thumb_regen_status").dump(),
              R"({"photos":0,"thumbs":0,"bytes":0,"thumb_px":360,"quality":85,"missing":0,"missing_dng":0})");
}

}  // namespace
