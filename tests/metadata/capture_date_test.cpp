// Where a file's capture time comes from when it carries no camera EXIF: a video's own movie
// header, a date in the file's name, and the modified time of the file the import found (not
// of the copy it took), in that order after the EXIF block and the side files; and the movie
// header reader on hostile bytes made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "metadata/file_meta.h"
#include "metadata/movie_time.h"
#include "metadata/takeout.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_capture_date_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(DateInName, TheFormsPhonesAndToolsWrite) {
    const struct {
        const char* name;
        const char* taken_at;  // "" for no date
    } cases[] = {
        {"Screenshot_20240211-101500.png", "2024-02-11 10:15:00"},
        {"IMG_20230704_183012.jpg", "2023-07-04 18:30:12"},
        {"VID_20230704_183012.mp4", "2023-07-04 18:30:12"},
        {"PXL_20240211_101500123.jpg", "2024-02-11 10:15:00"},
        {"IMG-20240211-WA0001.jpg", "2024-02-11 00:00:00"},
        {"Screenshot 2024-02-11 at 10.15.00.png", "2024-02-11 10:15:00"},
        {"WhatsApp Image 2024-02-11 at 10.15.00.jpeg", "2024-02-11 10:15:00"},
        {"2019-12-31_23-59-59.jpg", "2019-12-31 23:59:59"},
        {"scan 1965.07.04.tif", "1965-07-04 00:00:00"},
        {"20240211101500.jpg", "2024-02-11 10:15:00"},
        {"2024-02-29 leap.png", "2024-02-29 00:00:00"},
        {"IMG_20240211_256000.jpg", "2024-02-11 00:00:00"},  // no such time of day
        {"IMG_1234.jpg", ""},
        {"DSC01234.JPG", ""},
        {"123456789012.jpg", ""},     // twelve digits are a number, not a date
        {"1707646500123.jpg", ""},    // nor are thirteen
        {"IMG_20241340_1.jpg", ""},   // month 13
        {"2023-02-29.png", ""},       // not a leap year
        {"picnic 1899-05-01.jpg", ""},
        {"2024_02-11.png", ""},       // two different separators
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = metadata::date_in_name(c.name);
        EXPECT_EQ(d ? d->taken_at : "", c.taken_at);
        if (d) {
            EXPECT_EQ(d->year, std::stoi(std::string(c.taken_at).substr(0, 4)));
            EXPECT_EQ(d->month, std::stoi(std::string(c.taken_at).substr(5, 2)));
        }
    }
}

// ---- movies made here, box by box

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
std::string box(const char* type, const std::string& body) { return be32(uint32_t(8 + body.size())) + type + body; }
// A movie header of version 0 or 1 with the creation time in seconds since 1904.
std::string mvhd(uint64_t since_1904, int version = 0) {
    std::string body = std::string(1, char(version)) + std::string(3, '\0');
    body += version == 1 ? be64(since_1904) + be64(since_1904) : be32(uint32_t(since_1904)) + be32(uint32_t(since_1904));
    body += std::string(80, '\0');  // time scale, duration, rates, matrix: not read
    return box("mvhd", body);
}
constexpr uint64_t k1904 = 2082844800;        // 1970 in seconds since 1904
constexpr int64_t kRecorded = 1688495400;     // 2023-07-04 18:30:00 UTC
std::string ftyp() { return box("ftyp", std::string("isom") + be32(512) + "isomiso2mp41"); }
// The layout phones write: the media first, the movie box at the end.
std::string movie(uint64_t since_1904, int version = 0) {
    return ftyp() + box("mdat", std::string(5000, 'x')) + box("moov", mvhd(since_1904, version) + box("trak", ""));
}
std::optional<int64_t> created(const std::string& bytes) {
    return metadata::movie_creation_time(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(MovieTime, TheMovieHeaderSaysWhenItWasRecorded) {
    EXPECT_EQ(created(movie(k1904 + kRecorded)), kRecorded);
    EXPECT_EQ(created(movie(k1904 + kRecorded, 1)), kRecorded);
    // A QuickTime file without a file-type box, its movie box first.
    EXPECT_EQ(created(box("wide", "") + box("moov", mvhd(k1904 + kRecorded))), kRecorded);
    // A 64-bit box size for the media.
    const std::string large = be32(1) + "mdat" + be64(16 + 3000) + std::string(3000, 'y');
    EXPECT_EQ(created(ftyp() + large + box("moov", box("udta", "") + mvhd(k1904 + kRecorded))), kRecorded);
}

// A video read through the descriptor its proof holds open is dated by its header, as one read
// by its path; a link at a video's name is not followed.
TEST(MovieTime, AVideoHeldOpenIsReadThroughItsDescriptorAndALinkIsNot) {
    TempDir dir;
    const fs::path video = dir.path() / "clip.mp4";
    {
        std::ofstream out(video, std::ios::binary);
        out << movie(k1904 + kRecorded);
    }
    EXPECT_EQ(metadata::movie_creation_time(video), kRecorded);
    const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(metadata::movie_creation_time(fs::path("/proc/self/fd") / std::to_string(fd)), kRecorded);
    ::close(fd);
    const fs::path link = dir.path() / "link.mp4";
    fs::create_symlink(video, link);
    EXPECT_EQ(metadata::movie_creation_time(link), std::nullopt);
}

TEST(MovieTime, HostileBytesGiveNoTimeAndReadNothingOutside) {
    const std::string good = movie(k1904 + kRecorded);
    const std::string moov_body = mvhd(k1904 + kRecorded);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"seven bytes", good.substr(0, 7)},
        {"cut inside the movie header", good.substr(0, good.size() - 60)},
        {"a JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, '\0')},
        {"a box claiming more than the file", ftyp() + be32(1u << 30) + "moov" + moov_body},
        {"a box smaller than its header", ftyp() + be32(4) + "moov" + moov_body},
        {"a 64-bit size below its header", ftyp() + be32(1) + "moov" + be64(8) + moov_body},
        {"a 64-bit size past the end", ftyp() + be32(1) + "moov" + be64(~uint64_t{0}) + moov_body},
        {"an inner box larger than its parent", ftyp() + be32(16) + "moov" + be32(200) + "mvhd" + std::string(8, '\0')},
        {"a header of four bytes", ftyp() + box("moov", box("mvhd", std::string(4, '\0')))},
        {"version 2", ftyp() + box("moov", mvhd(k1904 + kRecorded, 2))},
        {"a clock never set", movie(0)},
        {"a time in 1970", movie(k1904 + 100)},
        {"a time after 2200", movie(k1904 + 8000000000ull, 1)},
        {"no movie box", ftyp() + box("mdat", std::string(64, 'z'))},
        {"ten thousand empty boxes", ftyp() + [] {
             std::string s;
             for (int i = 0; i < 10000; ++i) s += box("free", "");
             return s;
         }() + box("moov", moov_body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(created(c.bytes), std::nullopt);
    }
}

// ---- the order of the sources in a whole read

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
void set_mtime(const fs::path& p, int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
std::string local(int64_t seconds) { return metadata::local_time_from_unix(seconds)->taken_at; }

TEST(CaptureDate, AVideoANamedScreenshotAndACopyAreDatedByWhatTheySay) {
    TempDir dir;
    constexpr int64_t kOld = 1546300800;  // 2019-01-01 00:00:00 UTC
    // A video that says when it was recorded, found with a file time of its own.
    write(dir / "card/clip.mp4", movie(k1904 + kRecorded));
    set_mtime(dir / "card/clip.mp4", kOld);
    auto m = metadata::read_metadata(dir / "card/clip.mp4", dir / "card/clip.mp4");
    EXPECT_EQ(m.taken_at, local(kRecorded));
    EXPECT_EQ(m.year, 2023);
    EXPECT_TRUE(m.date_from_movie);
    EXPECT_EQ(metadata::date_source_text(m), "the video's own recording time");
    EXPECT_FALSE(m.has_camera_exif);

    // A screenshot without EXIF, its date in its name, copied to the staging folder just now.
    write(dir / "card/Screenshot_20240211-101500.png", "\x89PNG\r\n\x1a\n not really");
    write(dir / "staging/qz_1_1.tmp", "\x89PNG\r\n\x1a\n not really");
    m = metadata::read_metadata(dir / "staging/qz_1_1.tmp", dir / "card/Screenshot_20240211-101500.png");
    EXPECT_EQ(m.taken_at, "2024-02-11 10:15:00");
    EXPECT_EQ(m.month, 2);
    EXPECT_EQ(metadata::date_source_text(m), "the date in the file's name");

    // A picture with neither: the time of the file the import found, not of its fresh copy.
    write(dir / "card/holiday.png", "pixels");
    set_mtime(dir / "card/holiday.png", kOld);
    write(dir / "staging/qz_1_2.tmp", "pixels");
    m = metadata::read_metadata(dir / "staging/qz_1_2.tmp", dir / "card/holiday.png");
    EXPECT_EQ(m.taken_at, local(kOld));
    EXPECT_EQ(metadata::date_source_text(m), "the file's modified time \u2014 NOT a capture time");

    // A video whose header says nothing falls back on its name's date.
    write(dir / "card/VID_20220105_080910.mp4", movie(0));
    m = metadata::read_metadata(dir / "card/VID_20220105_080910.mp4", dir / "card/VID_20220105_080910.mp4");
    EXPECT_EQ(m.taken_at, "2022-01-05 08:09:10");
    EXPECT_FALSE(m.date_from_movie);

    // The camera's own EXIF time wins over the name.
    meta_fixtures::exif_jpeg(dir / "card/IMG_20240211_101500.jpg", [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2016:05:04 03:02:01");
    });
    m = metadata::read_metadata(dir / "card/IMG_20240211_101500.jpg", dir / "card/IMG_20240211_101500.jpg");
    EXPECT_EQ(m.taken_at, "2016-05-04 03:02:01");
}

}  // namespace metadata_capture_date_test
