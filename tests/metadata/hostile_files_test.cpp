// Files built to hurt the metadata read: EXIF blocks with bytes changed or cut off at many
// places, things that are not files, files that vanish. The read must answer, keep its
// limits, and never change what it reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "metadata/file_meta.h"
#include "metadata/meta_rows.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_hostile_files_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::FileMeta;
using testing_support::TempDir;

// Shared check for each record the tests below read; it expects a usable record whatever the input
// was. A taken_at of the form "2016-05-04 03:02:01" is 19 characters long. ASSERT_FALSE needs a
// function that returns void, so this one must stay void.
void check_limits(const FileMeta& m) {
    EXPECT_EQ(m.taken_at.size(), 19u) << m.taken_at;
    EXPECT_LE(m.rows.size(), metadata::kMaxMetaRows);
    for (const auto& r : m.rows) {
        EXPECT_FALSE(r.value.empty()) << r.key;
        // The 5 extra bytes are the "[...]" that marks a cut value, which comes on top of the kept
        // bytes.
        EXPECT_LE(r.value.size(), metadata::kMaxRowValueBytes + 5) << r.key;
    }
    if (m.meta_json) EXPECT_LE(m.meta_json->size(), 4096u);
    // Stops here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(m.rows.empty());
    // The source notes come last: the date note ends the list, or the location note after it when
    // the record has a place.
    EXPECT_EQ(m.rows.back().key == "Note:DateSource" || m.rows.back().key == "Note:LocationSource", true);
}

std::string camera_jpeg_bytes(const fs::path& dir) {
    const fs::path p = dir / "seed.jpg";
    exif_jpeg(p, [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "ACME";
        ed["Exif.Image.Model"] = "Snapper";
        ed["Exif.Photo.DateTimeOriginal"] = "2016:05:04 03:02:01";
        ed["Exif.Photo.UserComment"] = "charset=Ascii hello";
        add(ed, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/250");
        add(ed, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, "48/1 51/1 2400/100");
        add(ed, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "2/1 21/1 0/1");
        add_bytes(ed, "Exif.Photo.MakerNote", std::string(300, 'm'));
        ed["Exif.Thumbnail.Orientation"] = uint16_t(1);
    });
    return read_file(p);
}

TEST(HostileFiles, ChangedAndTruncatedExifBlocks) {
    TempDir dir;
    const std::string seed = camera_jpeg_bytes(dir.path());
    // The changes fall in bytes 20 to 719, or up to the end of a shorter seed. When the EXIF
    // segment directly follows the start marker, 20 is where the first directory begins: 2 for the
    // start marker, 2 for the segment marker, 2 for the length, 6 for "Exif\0\0" and 8 for the
    // TIFF header.
    const std::size_t exif_end = std::min<std::size_t>(seed.size(), 20 + 700);
    const fs::path p = dir / "mutant.jpg";
    // The start value is fixed, so a failing round gives the same bytes in the next run. It must
    // not be zero, since the shifts and XORs below would then yield zero for ever.
    uint32_t x = 2463534242u;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 400; ++round) {
        std::string bytes = seed;
        // One to six changes; two may hit the same byte. The order of the next() calls matters,
        // because one call more or less shifts all later rounds.
        const int changes = 1 + static_cast<int>(next() % 6);
        for (int k = 0; k < changes; ++k) {
            const std::size_t at = 20 + next() % (exif_end - 20);
            switch (next() % 3) {
                case 0: bytes[at] = static_cast<char>(next()); break;
                // 0xFF inflates counts, sizes and offsets, while the zero below empties them or
                // ends a string early.
                case 1: bytes[at] = '\xFF'; break;
                default: bytes[at] = '\0';
            }
        }
        write_file(p, bytes);
        const FileMeta m = metadata::read_metadata(p, p);
        SCOPED_TRACE(round);
        check_limits(m);
        ASSERT_EQ(read_file(p), bytes) << "the read changed the file";
    }
    // Steps of 13 move the cut by one byte against the 12-byte directory entries, so the cuts land
    // at different places inside an entry. The first round, n = 0, writes an empty file.
    for (std::size_t n = 0; n < seed.size(); n += 13) {
        write_file(p, seed.substr(0, n));
        const FileMeta m = metadata::read_metadata(p, p);
        SCOPED_TRACE(n);
        check_limits(m);
    }
}

TEST(HostileFiles, ThingsThatAreNotFiles) {
    TempDir dir;
    const auto now = std::time(nullptr);
    // Compares in local time, as taken_at is local; tm_year counts from 1900.
    const auto near_now = [now](const FileMeta& m) {
        std::tm local{};
        const std::time_t t = now;
        ::localtime_r(&t, &local);
        return m.year == local.tm_year + 1900;
    };

    // A pipe in the photo's place: no read blocks on it.
    const fs::path fifo = dir / "pipe.jpg";
    // A plain open for reading waits on a pipe that has no writer, and nothing here ever writes to
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto started = std::chrono::steady_clock::now();
    const FileMeta m = metadata::read_metadata(fifo, fifo);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(m.has_camera_exif);
    check_limits(m);

    // A path that does not exist: the current time stands in, still told as the modified time.
    const FileMeta gone = metadata::read_metadata(dir / "gone.jpg", dir / "gone.jpg");
    EXPECT_TRUE(near_now(gone));
    // No place is known for this path, so the date note is the last row.
    EXPECT_EQ(gone.rows.back().value, metadata::kDateFromModifiedTime);

    // A folder, an empty file, a file of zeros, and an origin that is not UTF-8.
    fs::create_directory(dir / "folder.jpg");
    check_limits(metadata::read_metadata(dir / "folder.jpg", dir / "folder.jpg"));
    write_file(dir / "empty.jpg", "");
    check_limits(metadata::read_metadata(dir / "empty.jpg", dir / "empty.jpg"));
    // A TIFF starts with "II" or "MM", so the zeros match the name's extension but not its format.
    write_file(dir / "zeros.tif", std::string(100000, '\0'));
    check_limits(metadata::read_metadata(dir / "zeros.tif", dir / "zeros.tif"));
    write_file(dir / "\xFF\xFE.jpg", std::string(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg));
    // Had this JSON been matched to the photo, it would have dated it to 2017; the flag checked
    // below shows that it was not used.
    write_file(dir / "\xFF\xFE.jpg.json", R"({"photoTakenTime":{"timestamp":1500000000}})");
    const FileMeta odd = metadata::read_metadata(dir / "\xFF\xFE.jpg", dir / "\xFF\xFE.jpg");
    EXPECT_FALSE(odd.date_from_export_sidecar) << "a name that is not text has no export names";
    check_limits(odd);

    // "Exif" headers over nonsense, in a JPEG segment.
    for (const std::string& tiff : {std::string("II*\0\xFF\xFF\xFF\x7F", 8), std::string("MM\0*\0\0\0\x08\xFF\xFF", 10),
                                   std::string("II*\0\x08\0\0\0\xFF\xFF", 10) + std::string(64, '\x01')}) {
        // The first block points to a directory at 0x7FFFFFFF, far past its end. The other two
        // place one at offset 8 that announces 65535 entries.
        std::string app1 = "\xFF\xE1";
        const std::string payload = std::string("Exif\0\0", 6) + tiff;
        // The segment length is big-endian and counts its own two bytes but not the marker: a
        // payload of 14 bytes gives 16, stored as 00 10.
        app1 += static_cast<char>((payload.size() + 2) >> 8);
        app1 += static_cast<char>((payload.size() + 2) & 0xFF);
        const std::string jpeg(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg);
        write_file(dir / "nonsense.jpg", jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2));
        check_limits(metadata::read_metadata(dir / "nonsense.jpg", dir / "nonsense.jpg"));
    }
}

}  // namespace
