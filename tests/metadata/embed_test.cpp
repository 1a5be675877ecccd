// Embedding an export's capture time and place into library copies: what is written (read
// back by exiftool, an independent reader), which files are left alone, and that every
// failure leaves the library file exactly as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "metadata/embed.h"
#include "metadata/file_meta.h"
#include "support/meta_fixtures.h"
#include "support/killed_at_temporary.h"
#include "support/library_test.h"
#include "support/temp_dir.h"

namespace metadata_embed_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::DegreesMinutesSeconds;
using metadata::FileMeta;
using testing_support::TempDir;

FileMeta from_export(std::optional<std::string> taken_at, std::optional<double> lat, std::optional<double> lon) {
    FileMeta m;
    if (taken_at) {
        m.taken_at = *taken_at;
        m.date_from_export_sidecar = true;
    }
    if (lat || lon) {
        m.gps_lat = lat;
        m.gps_lon = lon;
        m.location_from_export_sidecar = true;
    }
    return m;
}

// No temporary of an embed is left in the file's folder.
bool no_temporary_beside(const fs::path& file) {
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (own_file::is_staging_name(e.path().filename().string())) return false;
    return true;
}

// Runs the embed on the file proven as it stands now (a catalog of its own records the
// rewrite), with the standard error stream captured.
std::pair<bool, std::string> embed(const fs::path& file, const FileMeta& m) {
    TempDir home;
    auto conn = catalog::create_catalog(home / "library");
    EXPECT_TRUE(conn);
    if (!conn) return {false, conn.error()};
    std::string hash;
    uint64_t size = 0;
    if (auto digest = library::hash_file(file)) {
        hash = library::hash_hex(*digest);
        size = fs::file_size(file);
    }
    testing::internal::CaptureStderr();
    std::optional<metadata::Embedded> replaced;
    auto proven = file_guard::prove_file(file_guard::Roots::library_only(file.parent_path()), file.filename().string(),
                                         size, hash, file_guard::Act::Paint);
    if (proven) replaced = metadata::embed_metadata(*conn, *proven, m, {});
    const std::string err = testing::internal::GetCapturedStderr();
    if (replaced) {
        // What it answers is what the file holds now.
        auto digest = library::hash_file(file);
        EXPECT_TRUE(digest);
        if (digest) EXPECT_EQ(replaced->hash, library::hash_hex(*digest));
        EXPECT_EQ(replaced->size, std::filesystem::file_size(file));
    }
    return {replaced.has_value(), err};
}

core::Json read_back(const fs::path& file) {
    core::Json j = exiftool(file, "-DateTimeOriginal -GPSLatitude -GPSLongitude -GPSLatitudeRef -GPSLongitudeRef");
    EXPECT_FALSE(j.is_null()) << "exiftool is installed by scripts/bootstrap";
    return j;
}

TEST(EmbedMetadata, DegreesMinutesSeconds) {
    const std::vector<std::pair<double, DegreesMinutesSeconds>> cases = {
        {-33.8568, {33, 51, 24480}},
        {48.85, {48, 51, 0}},
        {0.0, {0, 0, 0}},
        {151.2093, {151, 12, 33480}},
        // Seconds that round to a whole minute carry into the minutes, and on into degrees.
        {10.99999999, {11, 0, 0}},
        {-0.01666666666, {0, 1, 0}},
        {45.2999999999, {45, 18, 0}},
        {179.9999999999, {180, 0, 0}},
    };
    for (const auto& [value, want] : cases) {
        const DegreesMinutesSeconds got = metadata::to_dms(value);
        EXPECT_EQ(got, want) << value;
        EXPECT_LT(got.minutes, 60);
        EXPECT_LT(got.milliseconds, 60000);
    }
    EXPECT_EQ(metadata::exif_date_text("2019-07-04 18:30:00"), "2019:07:04 18:30:00");
    EXPECT_EQ(metadata::exif_date_text("2019-07-04"), "");
}

TEST(EmbedMetadata, WrittenValuesReadBackByExiftool) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> files = {
        {"IMG_1.jpg", write_jpeg},
        {"IMG_2.JPEG", [](const fs::path& p) {
             exif_jpeg(p, [](Exiv2::ExifData& ed) {
                 ed["Exif.Image.Make"] = "ACME";
                 ed["Exif.Image.Orientation"] = uint16_t(6);
             });
         }},
        {"Screenshot.png", write_png},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path p = dir / f.name;
        f.make(p);
        const auto [replaced, err] = embed(p, from_export("2019-07-04 18:30:00", -33.8568, 151.2093));
        ASSERT_TRUE(replaced) << err;
        EXPECT_EQ(err, "");
        const core::Json j = read_back(p);
        EXPECT_EQ(j.value("DateTimeOriginal", ""), "2019:07:04 18:30:00");
        EXPECT_EQ(j.value("GPSLatitudeRef", ""), "S");
        EXPECT_EQ(j.value("GPSLongitudeRef", ""), "E");
        EXPECT_NEAR(j.value("GPSLatitude", 0.0), -33.8568, 1e-6);  // signed by its reference
        EXPECT_NEAR(j.value("GPSLongitude", 0.0), 151.2093, 1e-6);
        EXPECT_TRUE(no_temporary_beside(p));

        // What the program itself reads from the rewritten copy.
        const FileMeta again = metadata::read_metadata(p, p);
        EXPECT_TRUE(again.date_from_exif);
        EXPECT_EQ(again.taken_at, "2019-07-04 18:30:00");
        ASSERT_TRUE(again.gps_lat);
        EXPECT_NEAR(*again.gps_lat, -33.8568, 1e-6);
    }
    // The camera's own tags stay.
    const FileMeta kept = metadata::read_metadata(dir / "IMG_2.JPEG", dir / "IMG_2.JPEG");
    EXPECT_EQ(kept.camera_make, "ACME");
    EXPECT_EQ(kept.orientation, 6);

    // A position whose seconds would round up to 60 is written with the minute carried.
    const fs::path p = dir / "carry.jpg";
    write_jpeg(p);
    ASSERT_TRUE(embed(p, from_export(std::nullopt, 10.99999999, -0.5)).first);
    const core::Json j = exiftool(p, "-GPSLatitude -GPSLongitude -GPSLongitudeRef -DateTimeOriginal");
    EXPECT_NEAR(j.value("GPSLatitude", 0.0), 11.0, 1e-9);
    EXPECT_EQ(j.value("GPSLongitudeRef", ""), "W");
    EXPECT_FALSE(j.contains("DateTimeOriginal")) << "only what came from the export is written";
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(p.string()));
    auto image = Exiv2::ImageFactory::open(io);
    image->readMetadata();
    EXPECT_EQ(image->exifData()["Exif.GPSInfo.GPSLatitude"].toString(), "11/1 0/1 0/1000");
    EXPECT_EQ(image->exifData()["Exif.GPSInfo.GPSLongitude"].toString(), "0/1 30/1 0/1000");
}

TEST(EmbedMetadata, FilesLeftAlone) {
    TempDir dir;
    const auto untouched = [&dir](const std::string& name, const std::function<void(const fs::path&)>& make,
                                  const FileMeta& m) {
        SCOPED_TRACE(name);
        const fs::path p = dir / name;
        make(p);
        const std::string before = read_file(p);
        const auto [replaced, err] = embed(p, m);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(read_file(p), before);
        EXPECT_TRUE(no_temporary_beside(p));
        return err;
    };
    // Date and place both from the file's own EXIF: nothing to write, even beside a JSON.
    FileMeta own;
    own.taken_at = "2019-07-04 18:30:00";
    own.date_from_exif = true;
    own.gps_lat = 1.0;
    own.gps_lon = 2.0;
    EXPECT_EQ(untouched("own.jpg", write_jpeg, own), "");
    // Only JPEG and PNG copies are rewritten.
    EXPECT_EQ(untouched("IMG_1.heic", write_jpeg, from_export("2019-07-04 18:30:00", 1.0, 2.0)), "");
    EXPECT_EQ(untouched("DSC_1.NEF", write_tiff, from_export("2019-07-04 18:30:00", 1.0, 2.0)), "");
    EXPECT_EQ(untouched("noext", write_jpeg, from_export("2019-07-04 18:30:00", 1.0, 2.0)), "");
    // A latitude without a longitude and a time without a blank give nothing to write.
    EXPECT_EQ(untouched("half.jpg", write_jpeg, from_export("2019-07-04", 1.0, std::nullopt)), "");

    // A latitude without a longitude writes the date alone.
    const fs::path p = dir / "date_only.jpg";
    write_jpeg(p);
    ASSERT_TRUE(embed(p, from_export("2001-02-03 04:05:06", 1.0, std::nullopt)).first);
    const core::Json j = read_back(p);
    EXPECT_EQ(j.value("DateTimeOriginal", ""), "2001:02:03 04:05:06");
    EXPECT_FALSE(j.contains("GPSLatitude"));
}

TEST(EmbedMetadata, FailuresKeepTheLibraryFile) {
    TempDir dir;
    const FileMeta m = from_export("2019-07-04 18:30:00", 48.85, 2.35);

    // Not a picture the EXIF writer knows, named as one.
    const fs::path junk = dir / "junk.jpg";
    write_file(junk, std::string(4000, '\x13'));
    auto [replaced, err] = embed(junk, m);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read_file(junk), std::string(4000, '\x13'));
    EXPECT_TRUE(err.starts_with("metadata embed skipped for " + junk.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_TRUE(no_temporary_beside(junk));

    // A JPEG whose structure breaks off: the writer refuses it, the file keeps its bytes.
    const fs::path cut = dir / "cut.jpg";
    write_jpeg(cut);
    const std::string whole = read_file(cut);
    write_file(cut, whole.substr(0, 40));
    std::tie(replaced, err) = embed(cut, m);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(read_file(cut), whole.substr(0, 40));
    EXPECT_TRUE(no_temporary_beside(cut));


    // A library file that is gone.
    EXPECT_FALSE(embed(dir / "gone.jpg", m).first);

    // A folder the program may not write into: the copy cannot be made (only as a user
    // whom permissions bind).
    if (::geteuid() != 0) {
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        write_jpeg(locked / "a.jpg");
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(embed(locked / "a.jpg", m).first);
        fs::permissions(locked, fs::perms::owner_all);
    }
}

// Files of the user's under the name the embed's copy used to have, and under a name like a
// staging name, keep their bytes while the embed goes through, recorded or not.
TEST(EmbedMetadata, FilesOfTheUsersBesideThePhotoStayWhileTheEmbedGoesThrough) {
    TempDir dir;
    const fs::path photo = dir / "IMG_9.jpg";
    write_jpeg(photo);
    const std::map<std::string, std::string> theirs = {
        {"IMG_9.qz_embed_tmp.jpg", "the user's own IMG_9.qz_embed_tmp.jpg"},
        {".qz-own-" + std::string(32, '0') + "-IMG_9.jpg", "a look-alike of a staging name"},
    };
    for (const auto& [name, bytes] : theirs) write_file(dir / name, bytes);
    const auto [replaced, err] = embed(photo, from_export("2019-07-04 18:30:00", 48.85, 2.35));
    ASSERT_TRUE(replaced) << err;
    EXPECT_EQ(read_back(photo).value("DateTimeOriginal", ""), "2019:07:04 18:30:00");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++files;
        const std::string name = e.path().filename().string();
        if (name != "IMG_9.jpg") EXPECT_EQ(read_file(e.path()), theirs.at(name)) << name;
    }
    EXPECT_EQ(files, theirs.size() + 1);
}

class EmbedMetadataRecorded : public testing_support::LibraryTest {
  protected:
    fs::path photo() const { return lib / "2019" / "IMG_9.jpg"; }
    void SetUp() override {
        LibraryTest::SetUp();
        write_jpeg(photo());
        write_file(lib / "2019" / "IMG_9.qz_embed_tmp.jpg", "the user's own IMG_9.qz_embed_tmp.jpg");
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(1, 'h1', 1, '2019-07-04 18:30:00', 2019, 7, '2019/IMG_9.jpg', 'IMG_9.jpg')");
        auto conn = catalog();
        testing_support::describe_file(conn, 1, read_file(photo()));
        setup_done();
    }
    file_guard::Proven proven() {
        auto conn = catalog();
        auto p = file_guard::prove_photo(conn, file_guard::Roots::library_only(lib), 1, file_guard::Act::Paint);
        EXPECT_TRUE(p) << (p ? "" : p.error().sentence);
        return p ? std::move(*p) : file_guard::Proven{};
    }
    std::map<std::string, std::string> beside() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(photo().parent_path())) out[e.path().filename().string()] = read_file(e.path());
        return out;
    }
    int64_t intents() {
        auto conn = catalog();
        auto n = conn.query_int("SELECT COUNT(*) FROM file_intents");
        return n && *n ? **n : -1;
    }
};

// The recorded embed: the user's file stays, the copy and its record are gone once placed.
TEST_F(EmbedMetadataRecorded, GoesThroughBesideAFileOfTheUsersAndLeavesNoRecord) {
    const auto before = beside();
    auto conn = catalog();
    before_act();
    const auto replaced = metadata::embed_metadata(conn, proven(), from_export("2019-07-04 18:30:00", 48.85, 2.35),
                                                   [](catalog::Connection& c, const metadata::Embedded& e) {
                                                       return file_guard::record_content(c, 1, e.hash, e.size);
                                                   });
    ASSERT_TRUE(replaced);
    EXPECT_EQ(read_back(photo()).value("DateTimeOriginal", ""), "2019:07:04 18:30:00");
    auto after = beside();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after["IMG_9.qz_embed_tmp.jpg"], before.at("IMG_9.qz_embed_tmp.jpg"));
    EXPECT_EQ(intents(), 0);
}

// A kill after the copy is written, before it replaces the photo: the next launch removes
// that copy, by its record, and nothing else.
TEST_F(EmbedMetadataRecorded, AKillBeforeTheCopyIsPlacedLeavesOnlyItsCopyWhichTheNextLaunchRemoves) {
    const auto before = beside();
    const auto repaired = testing_support::killed_at_the_temporary_then_repaired(
        lib, c.state.settings_copy(), [&](catalog::Connection& conn) {
            auto p = file_guard::prove_photo(conn, file_guard::Roots::library_only(lib), 1, file_guard::Act::Paint);
            ASSERT_TRUE(p) << p.error().sentence;
            (void)metadata::embed_metadata(conn, *p, from_export("2019-07-04 18:30:00", 48.85, 2.35), {});
        });
    EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_EQ(beside(), before);
    EXPECT_EQ(intents(), 0);
}

// The photo's file replaced by another picture after it was proven (a new file at its name):
// the embed writes nothing over it, the other picture keeps its bytes and no copy or record
// of the embed is left.
TEST_F(EmbedMetadataRecorded, AFileSwappedInAfterTheProofIsNeverReplaced) {
    auto conn = catalog();
    before_act();
    file_guard::Proven p = proven();
    const std::string photo_bytes = read_file(photo());
    const fs::path other = lib / "2019" / "other.jpg";
    exif_jpeg(other, [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "OTHER"; });
    const std::string stranger = read_file(other);
    ASSERT_NE(stranger, photo_bytes);
    fs::rename(other, photo());
    testing::internal::CaptureStderr();
    const auto replaced = metadata::embed_metadata(conn, p, from_export("2019-07-04 18:30:00", 48.85, 2.35),
                                                   [](catalog::Connection& c, const metadata::Embedded& e) {
                                                       return file_guard::record_content(c, 1, e.hash, e.size);
                                                   });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(replaced);
    EXPECT_NE(err.find("metadata embed skipped for"), std::string::npos) << err;
    EXPECT_EQ(read_file(photo()), stranger);
    EXPECT_TRUE(no_temporary_beside(photo()));
    EXPECT_EQ(intents(), 0);
    // The photo's file is the stranger now: the test put it there, not the embed.
    write_file(photo(), photo_bytes);
}

}  // namespace
