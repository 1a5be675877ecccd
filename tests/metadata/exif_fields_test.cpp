// The rules by which EXIF tags become the fields of the metadata record: which capture time
// is usable, GPS positions, exposure labels, zone offsets, sub-seconds, tags of the wrong
// type, the XMP sidecar's share, `meta_json` and its limit, and the carrier of the merge.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "metadata/exif.h"
#include "metadata/file_meta.h"
#include "support/picture_files.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_exif_fields_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::FileMeta;
using testing_support::TempDir;

// Set on every file whose record may fall back to the file's own time, so a `taken_at` of
// "2020-09-13 12:26:40" in these tests means that no better date was found. It reads that way only
// while the zone in force is UTC.
constexpr std::time_t kMtime = 1600000000;  // 2020-09-13 12:26:40 UTC

// Reads a JPEG carrying the EXIF `fill` writes (and, when given, an XMP sidecar).
FileMeta read_with(const std::function<void(Exiv2::ExifData&)>& fill, const std::string& sidecar = "",
                   const std::string& export_json = "") {
    // Each call works in a directory of its own, so a sidecar from one case can't leak into the
    // next. The record is returned by value.
    TempDir dir;
    const fs::path photo = dir / "p.jpg";
    exif_jpeg(photo, fill);
    // Must follow `exif_jpeg`: writing the picture would replace the file time with the present.
    set_mtime(photo, kMtime);
    // An empty string means no sidecar at all, not an empty one. The two kinds are named
    // differently: the XMP sidecar replaces the photo's extension (p.xmp), the export JSON is
    // appended to the full name (p.jpg.json).
    if (!sidecar.empty()) write_file(dir / "p.xmp", sidecar);
    if (!export_json.empty()) write_file(dir / "p.jpg.json", export_json);
    return metadata::read_metadata(photo, photo);
}

// `body` goes in unescaped, so it must already be valid markup. The prefixes are not declared as
// namespaces, so these tests also rely on the sidecar reader matching prefixed names as they are
// written.
std::string sidecar_with(const std::string& body) {
    return "<x:xmpmeta><rdf:RDF><rdf:Description>" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

void date_original(Exiv2::ExifData& ed, const std::string& text) { ed["Exif.Photo.DateTimeOriginal"] = text; }

TEST(ExifFields, CaptureTimeTags) {
    // The file time and the export timestamp are instants, and become text in the local zone;
    // without a fixed zone the expected strings would vary by machine. EXIF times are plain text
    // and come through unshifted.
    ZoneInForce zone("UTC");
    struct Case {
        std::string original, datetime;
        std::string taken_at;
        bool from_exif;
    };
    // A date needs a year in range (1899 and 2201 both fail), a real month and a day above zero,
    // plus a time part: "2016:05:04" alone gives way to DateTime. The time's own numbers are not
    // range-checked, so 25:61:99 passes through. Dashes and a T are accepted as separators, while
    // the fraction and the +02:00 are dropped without moving the hour.
    const std::vector<Case> cases = {
        {"2016:05:04 03:02:01", "", "2016-05-04 03:02:01", true},
        {"0000:00:00 00:00:00", "2015:01:02 03:04:05", "2015-01-02 03:04:05", true},
        {"2016:05:04", "2015:01:02 03:04:05", "2015-01-02 03:04:05", true},
        {"1899:12:31 10:00:00", "", "2020-09-13 12:26:40", false},
        {"2201:01:01 10:00:00", "", "2020-09-13 12:26:40", false},
        {"2016:13:01 10:00:00", "", "2020-09-13 12:26:40", false},
        {"2016:05:00 10:00:00", "", "2020-09-13 12:26:40", false},
        {"2016:05:04 25:61:99", "", "2016-05-04 25:61:99", true},
        {"2016-05-04T03:02:01.123+02:00", "", "2016-05-04 03:02:01", true},
        {"    :  :     :  :  ", "garbage", "2020-09-13 12:26:40", false},
    };
    for (const auto& c : cases) {
        const FileMeta m = read_with([&c](Exiv2::ExifData& ed) {
            date_original(ed, c.original);
            // An empty `datetime` leaves the tag out, so those cases test an absent DateTime
            // rather than a blank one.
            if (!c.datetime.empty()) ed["Exif.Image.DateTime"] = c.datetime;
        });
        EXPECT_EQ(m.taken_at, c.taken_at) << c.original;
        EXPECT_EQ(m.date_from_exif, c.from_exif) << c.original;
        EXPECT_TRUE(m.has_camera_exif) << "DateTimeOriginal is present, whatever its value";
    }
    const FileMeta m = read_with([](Exiv2::ExifData& ed) { date_original(ed, "2016:05:04 03:02:01"); });
    EXPECT_EQ(m.year, 2016);
    EXPECT_EQ(m.month, 5);

    // Neither tag usable: the sidecar's DateCreated, then the export JSON, then the file's time.
    const FileMeta x = read_with([](Exiv2::ExifData& ed) { date_original(ed, "0000:00:00 00:00:00"); },
                                 sidecar_with("<photoshop:DateCreated>2019-08-07</photoshop:DateCreated>"),
                                 R"({"photoTakenTime":{"timestamp":"1500000000"}})");
    // A date without a time is taken as midnight. The export JSON is present here too, with a 2017
    // date, so this also shows that the sidecar comes first.
    EXPECT_EQ(x.taken_at, "2019-08-07 00:00:00");
    EXPECT_TRUE(x.date_from_xmp);
    // Make gives the photo EXIF without any date, so the JSON's 1500000000 seconds are used:
    // 02:40:00 on 14 July 2017 in UTC. `date_from_exif` must stay false although EXIF was read.
    const FileMeta j = read_with([](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "ACME"; }, "",
                                 R"({"photoTakenTime":{"timestamp":"1500000000"}})");
    EXPECT_EQ(j.taken_at, "2017-07-14 02:40:00");
    EXPECT_TRUE(j.date_from_export_sidecar);
    EXPECT_FALSE(j.date_from_exif);
}

// A null argument leaves its tag out. Coordinates are three rationals in one string, degrees,
// minutes and seconds, and need the explicit type given to `add`.
void gps(Exiv2::ExifData& ed, const char* lat_ref, const char* lat, const char* lon_ref, const char* lon) {
    if (lat_ref) ed["Exif.GPSInfo.GPSLatitudeRef"] = lat_ref;
    if (lat) add(ed, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, lat);
    if (lon_ref) ed["Exif.GPSInfo.GPSLongitudeRef"] = lon_ref;
    if (lon) add(ed, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, lon);
}

TEST(ExifFields, GpsPositions) {
    struct Case {
        const char *lat_ref, *lat, *lon_ref, *lon;
        // Both are set or both are empty in each row, since a position is kept or dropped as a
        // pair: a latitude without a longitude yields neither.
        std::optional<double> want_lat, want_lon;
    };
    // Worked through, the first row is 33 + 51/60 + 24.48/3600 = 33.8568, negated for S, and 151 +
    // 12/60 + 36/3600 = 151.21. The fourth is 0.18/3600 = 0.00005, so small values must not be
    // mistaken for the empty position 0, 0. A zero denominator, a latitude above 90 or a longitude
    // above 180 discards the whole position, even when the other half is good.
    const std::vector<Case> cases = {
        {"S", "33/1 51/1 24480/1000", "E", "151/1 12/1 3600/100", -33.8568, 151.21},
        {"s", "10/1 30/1 0/1", "w", "20/1 0/1 0/1", 10.5, 20.0},           // only capital S and W negate
        {nullptr, "10/1 30/1 0/1", nullptr, "20/1 0/1 0/1", 10.5, 20.0},  // no reference: positive
        {"N", "0/1 0/1 18/100", "E", "10/1 0/1 0/1", 0.00005, 10.0},     // near the equator is a place
        {"N", "0/1 0/1 0/1", "E", "0/1 0/1 0/1", std::nullopt, std::nullopt},
        {"N", "10/1 30/1", "E", "20/1 0/1 0/1", std::nullopt, std::nullopt},  // two parts
        {"N", "10/0 30/1 0/1", "E", "20/1 0/1 0/1", std::nullopt, std::nullopt},
        {"N", "91/1 0/1 0/1", "E", "20/1 0/1 0/1", std::nullopt, std::nullopt},
        {"N", "10/1 0/1 0/1", "E", "181/1 0/1 0/1", std::nullopt, std::nullopt},
        {"N", "10/1 0/1 0/1", nullptr, nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const FileMeta m = read_with([&c](Exiv2::ExifData& ed) { gps(ed, c.lat_ref, c.lat, c.lon_ref, c.lon); });
        // The null checks matter: building a `std::string` from a null pointer is undefined.
        SCOPED_TRACE(std::string(c.lat ? c.lat : "-") + " / " + (c.lon ? c.lon : "-"));
        // ASSERT, because the lines below dereference the optionals; a failure here ends the whole
        // test, not just this case.
        ASSERT_EQ(m.gps_lat.has_value(), c.want_lat.has_value());
        if (c.want_lat) {
            // The tolerance absorbs the rounding of the divisions by 60 and 3600.
            EXPECT_NEAR(*m.gps_lat, *c.want_lat, 1e-9);
            EXPECT_NEAR(*m.gps_lon, *c.want_lon, 1e-9);
            EXPECT_FALSE(m.location_from_export_sidecar);
        }
    }

    // A zero position gives way to the export JSON's; an EXIF position is kept over it.
    const std::string json = R"({"geoData":{"latitude":48.85,"longitude":2.35}})";
    const FileMeta z = read_with([](Exiv2::ExifData& ed) { gps(ed, "N", "0/1 0/1 0/1", "E", "0/1 0/1 0/1"); }, "", json);
    EXPECT_EQ(z.gps_lat, 48.85);
    EXPECT_TRUE(z.location_from_export_sidecar);
    const FileMeta e = read_with([](Exiv2::ExifData& ed) { gps(ed, "N", "1/1 0/1 0/1", "E", "2/1 0/1 0/1"); }, "", json);
    EXPECT_EQ(e.gps_lat, 1.0);
    EXPECT_FALSE(e.location_from_export_sidecar);

    // No latitude or longitude is written, so this also shows that the altitude is read
    // independently of a position.
    const FileMeta alt = read_with([](Exiv2::ExifData& ed) {
        add(ed, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, "1234/10");
        add(ed, "Exif.GPSInfo.GPSAltitudeRef", Exiv2::unsignedByte, "1");  // below sea level: not consulted
    });
    EXPECT_EQ(alt.gps_alt, 123.4);
}

TEST(ExifFields, ExposureLabels) {
    // From one second up the label is the seconds with one decimal. Below that it is 1/N, with N
    // the rounded reciprocal: 3/10 gives 3.33, hence 1/3, and 2/3 gives 1.5, hence 1/2. Zero has
    // no reciprocal and is labelled in seconds; a zero denominator leaves both label and value
    // empty.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"1/250", "1/250"}, {"10/2500", "1/250"}, {"2/1", "2.0s"}, {"1/1", "1.0s"}, {"0/1", "0.0s"},
        {"25/10", "2.5s"},  {"3/10", "1/3"},      {"2/3", "1/2"},  {"30/1", "30.0s"}, {"1/0", std::nullopt},
    };
    for (const auto& [time, label] : cases) {
        const FileMeta m =
            read_with([&](Exiv2::ExifData& ed) { add(ed, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, time); });
        EXPECT_EQ(m.exposure_label, label) << time;
        EXPECT_EQ(m.exposure_time.has_value(), label.has_value()) << time;
    }
}

TEST(ExifFields, OffsetsAndSubSeconds) {
    struct Offset {
        const char* original;  // nullptr: tag absent
        const char* plain;
        std::optional<int64_t> minutes;
    };
    // The sign covers the minutes too: -05:30 is -(5 * 60 + 30) = -330. Minutes may be missing or
    // unreadable and then count as zero, but unreadable or overflowing hours give no offset. A
    // blank OffsetTimeOriginal lets OffsetTime stand in, whereas "abc" blocks it.
    const std::vector<Offset> offsets = {
        {"+09:00", nullptr, 540}, {"-05:30", nullptr, -330},    {"+02", nullptr, 120},
        {"abc", "+01:00", std::nullopt},                        {" ", "+01:00", 60},
        {nullptr, "-03:00", -180}, {"+05:xx", nullptr, 300},    {"+99999999999999999999:00", nullptr, std::nullopt},
    };
    for (const auto& o : offsets) {
        const FileMeta m = read_with([&o](Exiv2::ExifData& ed) {
            if (o.original) ed["Exif.Photo.OffsetTimeOriginal"] = o.original;
            if (o.plain) ed["Exif.Photo.OffsetTime"] = o.plain;
        });
        EXPECT_EQ(m.tz_offset_min, o.minutes) << (o.original ? o.original : "(none)");
    }
    // The digits are a decimal fraction of a second, not a count of milliseconds: "5" is 0.5 s, so
    // 500, and "07" is 70. Digits past the third are cut off. Text without digits gives 0 rather
    // than no value, and the plain tag is used when the original one is absent.
    const std::vector<std::tuple<const char*, const char*, std::optional<int64_t>>> subsecs = {
        {"5", nullptr, 500}, {"07", nullptr, 70}, {"123456", nullptr, 123}, {"abc", nullptr, 0}, {nullptr, "25", 250},
    };
    for (const auto& [original, plain, ms] : subsecs) {
        const FileMeta m = read_with([&](Exiv2::ExifData& ed) {
            if (original) ed["Exif.Photo.SubSecTimeOriginal"] = original;
            if (plain) ed["Exif.Photo.SubSecTime"] = plain;
        });
        EXPECT_EQ(m.subsec_ms, ms) << (original ? original : "(none)");
    }
}

TEST(ExifFields, TagsOfTheWrongTypeCountAsMissing) {
    const FileMeta m = read_with([](Exiv2::ExifData& ed) {
        // The tags down to DateTimeOriginal carry plausible values in a type their field does not
        // accept, so a reader that converted freely would fill them. The last three have accepted
        // types and show that the rest of the record is still read.
        add(ed, "Exif.Image.Make", Exiv2::unsignedShort, "7");
        add(ed, "Exif.Image.Orientation", Exiv2::asciiString, "6");
        add(ed, "Exif.Photo.ISOSpeedRatings", Exiv2::signedShort, "200");
        add(ed, "Exif.Photo.FocalLength", Exiv2::unsignedShort, "50");
        add(ed, "Exif.Photo.FNumber", Exiv2::asciiString, "2.8");
        add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::unsignedLong, "20160504");
        add(ed, "Exif.Photo.ColorSpace", Exiv2::unsignedShort, "65535");
        add(ed, "Exif.Photo.Flash", Exiv2::unsignedShort, "16");
        add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedShort, "640");
    });
    // Presence is enough here, as with unusable dates: the tags count as camera EXIF although
    // their values are refused.
    EXPECT_TRUE(m.has_camera_exif);
    EXPECT_FALSE(m.camera_make);
    EXPECT_FALSE(m.orientation);
    EXPECT_FALSE(m.iso);
    EXPECT_FALSE(m.focal_len);
    EXPECT_FALSE(m.f_number);
    EXPECT_FALSE(m.date_from_exif);
    EXPECT_EQ(m.color_space, "uncalibrated");
    // Whether the flash fired is the lowest bit of the tag. 16 has other bits set but not that
    // one, so testing for non-zero would be wrong.
    EXPECT_EQ(m.flash_fired, 0);
    EXPECT_EQ(m.pixel_x, 640);
    // The `uint16_t` cast makes Exiv2 store an unsigned short. A value without a name of its own
    // is shown as a bracketed number instead of being dropped.
    EXPECT_EQ(read_with([](Exiv2::ExifData& ed) { ed["Exif.Photo.ColorSpace"] = uint16_t(2); }).color_space,
              "[colour space 2]");
}

TEST(ExifFields, SidecarFillsWhatExifLacks) {
    const std::string sidecar = sidecar_with(
        "<dc:creator><rdf:Seq><rdf:li>Ada</rdf:li></rdf:Seq></dc:creator>"
        "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">CC0</rdf:li></rdf:Alt></dc:rights>"
        "<xmp:CreatorTool>Lightroom</xmp:CreatorTool><xmp:Rating>3</xmp:Rating>");
    // An Artist tag that is present but empty counts as missing, so the sidecar's creator is used.
    const FileMeta empty_artist = read_with([](Exiv2::ExifData& ed) { ed["Exif.Image.Artist"] = ""; }, sidecar);
    EXPECT_EQ(empty_artist.artist, "Ada");
    EXPECT_EQ(empty_artist.copyright, "CC0");
    EXPECT_EQ(empty_artist.rating, 3);
    const FileMeta both = read_with(
        [](Exiv2::ExifData& ed) {
            ed["Exif.Image.Artist"] = "Grace";
            ed["Exif.Image.Copyright"] = "(c) Grace";
        },
        sidecar);
    EXPECT_EQ(both.artist, "Grace");
    EXPECT_EQ(both.copyright, "(c) Grace");
    // The rows show the sidecar's creator even where the EXIF Artist won.
    EXPECT_TRUE(std::any_of(both.rows.begin(), both.rows.end(),
                            [](const library::MetaRow& r) { return r.key == "Xmp:Creator" && r.value == "Ada"; }));

    // A file the EXIF reader does not know, with only a creator tool in its sidecar.
    TempDir dir;
    // The explicit length of 12 is needed because the text starts with NUL bytes, which would
    // otherwise end it at once. The literal is split because a hex escape takes every hex digit
    // that follows, and the f of "ftyp" is one.
    write_file(dir / "clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(200, '\x11'));
    write_file(dir / "clip.xmp", sidecar_with("<xmp:CreatorTool>Phone 3</xmp:CreatorTool>"
                                              "<photoshop:DateCreated>2020-02-03T04:05:06</photoshop:DateCreated>"));
    const FileMeta video = metadata::read_metadata(dir / "clip.mp4", dir / "clip.mp4");
    // The creator tool alone is enough to produce `meta_json`. The date goes to `taken_at` and is
    // not repeated there.
    EXPECT_EQ(video.meta_json, R"({"XmpCreatorTool":"Phone 3"})");
    EXPECT_EQ(video.taken_at, "2020-02-03 04:05:06");
    EXPECT_TRUE(video.date_from_xmp);
    EXPECT_FALSE(video.has_camera_exif);
}

// A phone's HEIC keeps its EXIF and XMP in blocks of the container's own, which the EXIF
// reader alone does not open: read through them, the photo has its camera, its capture time,
// its place and its title, and the camera facts sorting looks for. A sidecar beside it still
// wins over its own packet; a HEIC without EXIF is dated by its file.
TEST(ExifFields, AHeicCarriesItsExifAndXmpInBlocksOfItsOwn) {
    ZoneInForce zone("UTC");
    TempDir dir;
    const fs::path jpeg = dir / "card.jpg";
    ASSERT_TRUE(picture_files::write_card(jpeg, 64, 48));
    set_exif(jpeg, [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "Apple";
        ed["Exif.Image.Model"] = "iPhone 12";
        date_original(ed, "2023:05:06 07:08:09");
        add(ed, "Exif.GPSInfo.GPSLatitudeRef", Exiv2::asciiString, "N");
        add(ed, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, "51/1 30/1 0/1");
        add(ed, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::asciiString, "W");
        add(ed, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "0/1 6/1 0/1");
    });
    {
        // `open` takes over ownership of `io`. The surrounding block destroys the image before
        // libvips opens the same file.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(jpeg.string()));
        auto image = Exiv2::ImageFactory::open(io);
        // Needed before writing: `writeMetadata` stores what the image object holds, so without
        // this read the EXIF set above would be lost.
        image->readMetadata();
        // The "lang=x-default" prefix is Exiv2's notation for a language alternative, not part of
        // the title, and is gone when the title is read back.
        image->xmpData()["Xmp.dc.title"] = "lang=x-default Harbour at dusk";
        image->writeMetadata();
    }
    // libvips carries both blocks over into the HEIC it writes.
    const auto to_heic = [](const fs::path& from, const fs::path& to) {
        // A null image means the file could not be opened, and skips both the write and the unref.
        // The trailing nullptr ends libvips's variable argument list.
        VipsImage* in = vips_image_new_from_file(from.c_str(), nullptr);
        const bool written = in && vips_image_write_to_file(in, to.c_str(), nullptr) == 0;
        if (in) g_object_unref(in);
        // libvips gathers error text in a buffer shared by the process; clearing it keeps this
        // failure out of later messages.
        if (!written) vips_error_clear();
        return written;
    };
    const fs::path heic = dir / "IMG_0001.HEIC";
    // Leaves the whole test, so the second HEIC further down is written only where an encoder is
    // known to exist, and its failure can be an ASSERT.
    if (!to_heic(jpeg, heic)) GTEST_SKIP() << "this libheif has no HEIC encoder";
    set_mtime(heic, kMtime);

    const FileMeta m = metadata::read_metadata(heic, heic);
    EXPECT_EQ(m.taken_at, "2023-05-06 07:08:09");
    EXPECT_TRUE(m.date_from_exif);
    EXPECT_EQ(m.camera_make, "Apple");
    EXPECT_EQ(m.camera_model, "iPhone 12");
    ASSERT_TRUE(m.gps_lat && m.gps_lon);
    EXPECT_NEAR(*m.gps_lat, 51.5, 1e-9);
    // 0 + 6/60 = 0.1, negated for W.
    EXPECT_NEAR(*m.gps_lon, -0.1, 1e-9);
    EXPECT_TRUE(m.has_camera_exif);
    EXPECT_TRUE(metadata::has_camera_exif(heic));
    EXPECT_EQ(m.title, "Harbour at dusk");
    EXPECT_TRUE(m.xmp_in_file);
    EXPECT_TRUE(std::any_of(m.rows.begin(), m.rows.end(),
                            [](const library::MetaRow& r) { return r.key == "Make" && r.value == "Apple"; }));

    // Holds just a title, enough to show which source won. It is written after the first read,
    // which had to find the packet inside the file.
    write_file(dir / "IMG_0001.xmp", sidecar_with("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Pier</rdf:li>"
                                                  "</rdf:Alt></dc:title>"));
    const FileMeta with_sidecar = metadata::read_metadata(heic, heic);
    EXPECT_EQ(with_sidecar.title, "Pier");
    EXPECT_FALSE(with_sidecar.xmp_in_file);

    const fs::path plain = dir / "plain.heic";
    ASSERT_TRUE(picture_files::write_card(plain, 64, 48));
    set_mtime(plain, kMtime);
    const FileMeta bare = metadata::read_metadata(plain, plain);
    EXPECT_FALSE(bare.has_camera_exif);
    EXPECT_FALSE(bare.camera_make);
    EXPECT_EQ(bare.taken_at, "2020-09-13 12:26:40");
    EXPECT_FALSE(metadata::has_camera_exif(plain));
}

TEST(ExifFields, MetaJsonLimit) {
    // About 5 KB of other tags: dropped whole, never cut.
    const auto many = [](Exiv2::ExifData& ed) {
        for (int i = 0; i < 50; ++i) {
            char key[40];
            std::snprintf(key, sizeof key, "Exif.Image.0x%04x", 0xC100 + i);
            add(ed, key, Exiv2::asciiString, std::string(90, static_cast<char>('a' + i % 26)));
        }
    };
    // 50 values of 90 characters make 4500 before keys and punctuation, past the limit of 4096.
    EXPECT_FALSE(read_with(many).meta_json);

    // Just under the limit: the creator tool that would pass it is not added.
    const auto near = [](Exiv2::ExifData& ed) { add(ed, "Exif.Image.0xc100", Exiv2::asciiString, std::string(4070, 'x')); };
    const FileMeta before = read_with(near);
    ASSERT_TRUE(before.meta_json);
    // Checks the setup itself: the addition is 44 characters long, so the equality below proves
    // something only if the existing text leaves less room than that.
    EXPECT_GT(before.meta_json->size() + std::string(R"(,"XmpCreatorTool":"A long creator tool name")").size(), 4096u);
    const FileMeta after = read_with(near, sidecar_with("<xmp:CreatorTool>A long creator tool name</xmp:CreatorTool>"));
    // Unlike too many tags, an addition that does not fit costs only itself; the text already
    // built is kept.
    EXPECT_EQ(after.meta_json, before.meta_json);
    // Keys stay in byte order when the creator tool is added.
    const FileMeta sorted = read_with([](Exiv2::ExifData& ed) { ed["Exif.Photo.DateTimeDigitized"] = "2001:01:01 00:00:00"; },
                                      sidecar_with("<xmp:CreatorTool>T</xmp:CreatorTool>"));
    EXPECT_EQ(sorted.meta_json, R"({"DateTimeDigitized":"2001:01:01 00:00:00","XmpCreatorTool":"T"})");
}

TEST(ExifFields, CarrierOfTheMerge) {
    FileMeta m;
    m.camera_make = "ACME";
    m.focal_len = 50.0;
    m.iso = 200;
    m.gps_lat = 1.5;
    m.description = "d";
    m.taken_at = "2016-05-04 03:02:01";
    m.meta_json = "{}";
    m.date_from_exif = true;
    const metadata::CarriedMeta c = metadata::meta_sql_params(m, "IMG_1.jpg", "/in/IMG_1.jpg");
    // ASSERT, since the lines below index up to 24. The positions are a contract with whatever
    // consumes the list: moving a field shifts values into the wrong places without a type error.
    ASSERT_EQ(c.values.size(), metadata::kCarriedValueCount);
    EXPECT_EQ(c.values[0], metadata::SqlValue(std::string("ACME")));
    EXPECT_EQ(c.values[3], metadata::SqlValue(50.0));
    // `SqlValue` is a variant, so equality also requires the same alternative: an integer 200
    // would not match a double 200.0.
    EXPECT_EQ(c.values[8], metadata::SqlValue(int64_t{200}));
    EXPECT_EQ(c.values[11], metadata::SqlValue(1.5));
    EXPECT_EQ(c.values[24], metadata::SqlValue(std::string("d")));
    // Together with the five positions above, this covers 0 to 24. A field left unset must arrive
    // as an explicit null in its own place, so that the later ones do not move up.
    for (const std::size_t null_at : {1u, 2u, 4u, 5u, 6u, 7u, 9u, 10u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u,
                                      21u, 22u, 23u})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(c.values[null_at])) << null_at;
    EXPECT_EQ(c.from_kind, "import");
    EXPECT_EQ(c.from_name, "IMG_1.jpg");
    EXPECT_EQ(c.from_path, "/in/IMG_1.jpg");
    EXPECT_FALSE(c.from_id);
    // No rating was set on `m`, and it is carried as 0.
    EXPECT_EQ(c.rating, 0);
    // Follows from `date_from_exif` being set on `m`. The time, its standing and `meta_json`
    // travel as fields of their own beside the value list.
    EXPECT_TRUE(c.taken_at_is_capture);
    EXPECT_EQ(c.taken_at, m.taken_at);
    EXPECT_EQ(c.meta_json, m.meta_json);
}

}  // namespace
