// The metadata read of one file, end to end, on fixture files made here: a camera JPEG, a PNG
// screenshot, Google Takeout photos with edited and numbered names, a RAW file with an XMP
// sidecar, a sidecar and a JSON inside a ZIP archive, a truncated EXIF block and a Takeout
// JSON with text after it. Each case's whole record and rows are compared with a golden
// text, and no file the read looked at may change.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "metadata/file_meta.h"
#include "library/transfer.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_read_metadata_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::FileMeta;
using testing_support::TempDir;

// The record as lines: every field that is set, the flags, then the rows.
std::string golden_text(const FileMeta& m) {
    std::string out;
    // Tests whether a field is set, not whether its value is nonzero, so a stored 0 still gets its
    // line. A field that is not set leaves no line, so one that appears unexpectedly also breaks
    // the comparison.
    const auto line = [&out](std::string_view name, const auto& v) {
        if (v) out += fmt::format("{}={}\n", name, *v);
    };
    out += fmt::format("taken_at={} year={} month={}\n", m.taken_at, m.year, m.month);
    std::string flags;
    if (m.has_camera_exif) flags += " camera_exif";
    if (m.date_from_exif) flags += " date_from_exif";
    if (m.date_from_xmp) flags += " date_from_xmp";
    if (m.date_from_export_sidecar) flags += " date_from_export";
    if (m.location_from_export_sidecar) flags += " location_from_export";
    // Written even when no flag is set, so a golden always has a "flags:" line.
    out += "flags:" + flags + "\n";
    line("gps_lat", m.gps_lat);
    line("gps_lon", m.gps_lon);
    line("gps_alt", m.gps_alt);
    line("focal_len", m.focal_len);
    line("focal_len_35", m.focal_len_35);
    line("f_number", m.f_number);
    line("exposure_time", m.exposure_time);
    line("exposure_label", m.exposure_label);
    line("iso", m.iso);
    line("flash_fired", m.flash_fired);
    line("orientation", m.orientation);
    line("tz_offset_min", m.tz_offset_min);
    line("subsec_ms", m.subsec_ms);
    line("bit_depth", m.bit_depth);
    line("pixel_x", m.pixel_x);
    line("pixel_y", m.pixel_y);
    line("rating", m.rating);
    line("camera_make", m.camera_make);
    line("camera_model", m.camera_model);
    line("lens_model", m.lens_model);
    line("software", m.software);
    line("artist", m.artist);
    line("copyright", m.copyright);
    line("color_space", m.color_space);
    line("label", m.label);
    line("keywords", m.keywords);
    line("title", m.title);
    line("description", m.description);
    line("meta_json", m.meta_json);
    // Rows are printed in the order of the record, which makes their order part of the golden.
    for (const auto& r : m.rows) out += fmt::format("row {} {} = {}\n", library::group_word(r.grp), r.key, r.value);
    return out;
}

// Maps each regular file below root to the hash of its content. Comparing two such maps shows
// changed content as well as files added or removed. A file that cannot be hashed gets a fixed
// word, so it still takes part.
std::map<std::string, std::string> hashes_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        auto digest = library::hash_file(e.path());
        out[e.path().string()] = digest ? library::hash_hex(*digest) : "unreadable";
    }
    return out;
}

// An XMP sidecar with every field the program keeps.
std::string full_sidecar() {
    // Read together with the golden of the RAW case. Of the two titles the x-default one is kept,
    // so "Beach" and not "Strand". The date stays at 17:45:10 as written: the fraction and the
    // +01:00 are dropped, and it is not turned into Berlin time, which would be 18:45:10.
    return R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
 <rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/" xmp:Rating="4" xmp:Label="Green"
   xmp:CreatorTool="darktable 4.2.1" photoshop:DateCreated="2018-09-02T17:45:10.50+01:00">
  <dc:subject><rdf:Bag><rdf:li>beach</rdf:li><rdf:li>sunset</rdf:li></rdf:Bag></dc:subject>
  <dc:title><rdf:Alt><rdf:li xml:lang="de">Strand</rdf:li><rdf:li xml:lang="x-default">Beach</rdf:li></rdf:Alt></dc:title>
  <dc:description><rdf:Alt><rdf:li xml:lang="x-default">Low tide</rdf:li></rdf:Alt></dc:description>
  <dc:creator><rdf:Seq><rdf:li>Ada Lovelace</rdf:li></rdf:Seq></dc:creator>
  <dc:rights><rdf:Alt><rdf:li xml:lang="x-default">All rights reserved</rdf:li></rdf:Alt></dc:rights>
 </rdf:Description>
</rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)";
}

// Fills the camera JPEG. Each value below has its counterpart in that case's golden, so the two
// must be changed together.
void camera_exif(Exiv2::ExifData& ed) {
    ed["Exif.Image.Make"] = "ACME";
    ed["Exif.Image.Model"] = "Snapper 9";
    ed["Exif.Image.Orientation"] = uint16_t(6);
    ed["Exif.Image.Software"] = "Firmware 1.2";
    ed["Exif.Image.Artist"] = "Grace Hopper";
    ed["Exif.Image.Copyright"] = "(c) Grace";
    // The row shows all three numbers, while bit_depth keeps a single 8.
    add(ed, "Exif.Image.BitsPerSample", Exiv2::unsignedShort, "8 8 8");
    // The explicit length of 11 keeps the zero in the middle; the two pieces are joined as "North,
    // Pier".
    add_ascii_bytes(ed, "Exif.Image.ImageDescription", std::string("North\0Pier\0", 11));
    ed["Exif.Photo.DateTimeOriginal"] = "2016:05:04 03:02:01";
    ed["Exif.Photo.DateTimeDigitized"] = "2016:05:04 03:02:01";
    // Nine hours give tz_offset_min = 540. The offset is stored beside the capture time and does
    // not shift it: taken_at stays 03:02:01.
    ed["Exif.Photo.OffsetTimeOriginal"] = "+09:00";
    // These are digits after the decimal point, so "5" means half a second, 500 ms, and not 5 ms.
    ed["Exif.Photo.SubSecTimeOriginal"] = "5";
    // Not in lowest terms: 10/2500 is 0.004 s, and the label has to come out as 1/250.
    add(ed, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "10/2500");
    add(ed, "Exif.Photo.FNumber", Exiv2::unsignedRational, "28/10");
    ed["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
    // 0x19 is binary 11001: the lowest bit says the flash fired, and the two high bits say it was
    // in auto mode.
    ed["Exif.Photo.Flash"] = uint16_t(0x19);
    add(ed, "Exif.Photo.FocalLength", Exiv2::unsignedRational, "50/1");
    ed["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(75);
    ed["Exif.Photo.ColorSpace"] = uint16_t(1);
    ed["Exif.Photo.PixelXDimension"] = uint32_t(4000);
    ed["Exif.Photo.PixelYDimension"] = uint32_t(3000);
    ed["Exif.Photo.LensModel"] = "Zoom 24-70";
    // Far too long for a row, so only its size is shown.
    add_bytes(ed, "Exif.Photo.MakerNote", std::string(31000, '\x5a'));
    ed["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Degrees, minutes and seconds as fractions: 48 + 51/60 + 24/3600 = 48.856666..., since
    // 2400/100 is 24 seconds.
    add(ed, "Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, "48/1 51/1 2400/100");
    ed["Exif.GPSInfo.GPSLongitudeRef"] = "W";
    // 2 + 21/60 = 2.35, and the reference "W" above makes it negative.
    add(ed, "Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "2/1 21/1 0/1");
    add(ed, "Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, "355/10");
    ed["Exif.GPSInfo.GPSMapDatum"] = "WGS-84";
    // Differs from the main image's 6 on purpose of the check: the record must keep 6, and this
    // value may only appear in its own Thumbnail row.
    ed["Exif.Thumbnail.Orientation"] = uint16_t(1);
}

// A JPEG whose EXIF block breaks off inside its first directory.
void truncated_exif_jpeg(const fs::path& p) {
    // "Exif\0\0", a little-endian TIFF header, a directory announcing 12 entries of which
    // only the first arrives.
    std::string tiff("Exif\0\0II*\0\x08\0\0\0\x0c\0\x0f\x01\x02\0\x05\0\0\0\x1a\0\0\0", 28);
    std::string app1 = "\xFF\xE1";
    // The length counts its own two bytes: 28 + 2 = 30, stored high byte first as 00 1E. The
    // segment itself is therefore well formed, and the damage lies only inside the TIFF data.
    const std::size_t len = tiff.size() + 2;
    app1 += static_cast<char>(len >> 8);
    app1 += static_cast<char>(len & 0xFF);
    // The one entry that arrives is a text of 5 bytes at offset 26, but the TIFF data is only 22
    // bytes long. Its value is thus out of reach, and eleven announced entries are absent.
    app1 += tiff;
    const std::string jpeg(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg);
    // The segment goes right behind the two-byte start marker, ahead of the rest of the picture.
    write_file(p, jpeg.substr(0, 2) + app1 + jpeg.substr(2));
}

// One fixture with its expected result. make runs in an empty folder and must create whatever the
// read is to find there, as nothing else is prepared for it.
struct Case {
    const char* name;
    // Makes the files in the folder and answers the read path and the origin path.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> make;
    // Compared as a whole with the output of golden_text, so line order and the final newline
    // count.
    std::string golden;
};

constexpr std::time_t kMtime = 1679794200;  // 2023-03-26 01:30:00 UTC, just after Berlin's clocks went forward

TEST(ReadMetadataGolden, FixtureFiles) {
    // Must be in force before the first read, because export timestamps and modified times are
    // turned into local time. 1500000000 is 02:40 UTC on 14 July 2017 and stands as 04:40 in the
    // goldens.
    ZoneInForce zone("Europe/Berlin");
    const std::vector<Case> cases = {
        {"camera JPEG",
         [](const fs::path& d) {
             exif_jpeg(d / "camera.jpg", camera_exif);
             return std::pair{d / "camera.jpg", d / "camera.jpg"};
         },
         R"(taken_at=2016-05-04 03:02:01 year=2016 month=5
flags: camera_exif date_from_exif
gps_lat=48.85666666666667
gps_lon=-2.35
gps_alt=35.5
focal_len=50
focal_len_35=75
f_number=2.8
exposure_time=0.004
exposure_label=1/250
iso=200
flash_fired=1
orientation=6
tz_offset_min=540
subsec_ms=500
bit_depth=8
pixel_x=4000
pixel_y=3000
camera_make=ACME
camera_model=Snapper 9
lens_model=Zoom 24-70
software=Firmware 1.2
artist=Grace Hopper
copyright=(c) Grace
color_space=sRGB
description=North, Pier
meta_json={"DateTimeDigitized":"2016:05:04 03:02:01","GPSMapDatum":"WGS-84","ImageDescription":"North, Pier","PixelXDimension":"4000","PixelYDimension":"3000"}
row camera LensModel = Zoom 24-70
row camera Make = ACME
row camera MakerNote = [31000 bytes of vendor data - not decoded]
row camera Model = Snapper 9
row camera Software = Firmware 1.2
row exposure ExposureTime = 1/250 s
row exposure FNumber = F2.8
row exposure Flash = Yes, auto
row exposure FocalLength = 50.0 mm
row exposure FocalLengthIn35mmFilm = 75.0 mm
row exposure PhotographicSensitivity = 200
row location GPSAltitude = 35.5 m
row location GPSLatitude = 48deg 51' 24"
row location GPSLatitudeRef = N
row location GPSLongitude = 2deg 21' 0"
row location GPSLongitudeRef = W
row location GPSMapDatum = WGS-84
row rights Artist = Grace Hopper
row rights Copyright = (c) Grace
row keywords ImageDescription = North, Pier
row dates DateTimeDigitized = 2016:05:04 03:02:01
row dates DateTimeOriginal = 2016:05:04 03:02:01
row dates OffsetTimeOriginal = +09:00
row dates SubSecTimeOriginal = 5
row other BitsPerSample = 8 8 8
row other ColorSpace = sRGB
row other Orientation = right, top
row other PixelXDimension = 4000
row other PixelYDimension = 3000
row other Thumbnail:Orientation = top, left
row dates Note:DateSource = the photo's own EXIF capture time
row location Note:LocationSource = the photo's own EXIF GPS tags
)"},
        {"PNG screenshot",
         [](const fs::path& d) {
             // No date in the name, so the modified time dates it.
             write_png(d / "Screenshot.png");
             // Berlin went from 02:00 to 03:00 at 01:00 UTC that night. Half an hour later the
             // local time is 03:30; the winter offset would give 02:30, an hour that did not
             // exist.
             set_mtime(d / "Screenshot.png", kMtime);
             return std::pair{d / "Screenshot.png", d / "Screenshot.png"};
         },
         R"(taken_at=2023-03-26 03:30:00 year=2023 month=3
flags:
row dates Note:DateSource = the file's modified time — NOT a capture time
)"},
        {"Takeout edited copy",
         [](const fs::path& d) {
             write_jpeg(d / "IMG_5-edited.jpg");
             // The JSON carries the name of the unedited photo, so it is found only when "-edited"
             // is left out. photoTakenTime wins over creationTime, giving 2017 and not 2020. The
             // 0,0 in geoData counts as no place, so geoDataExif supplies the coordinates; its
             // altitude does not reach the record.
             write_file(d / "IMG_5.jpg.supplemental-metadata.json",
                        R"({"title":"IMG_5.jpg","photoTakenTime":{"timestamp":"1500000000","formatted":"x"},)"
                        R"("creationTime":{"timestamp":"1600000000"},)"
                        R"("geoData":{"latitude":0.0,"longitude":0.0,"altitude":0.0},)"
                        R"("geoDataExif":{"latitude":48.85,"longitude":2.35,"altitude":35.0}})");
             return std::pair{d / "IMG_5-edited.jpg", d / "IMG_5-edited.jpg"};
         },
         R"(taken_at=2017-07-14 04:40:00 year=2017 month=7
flags: date_from_export location_from_export
gps_lat=48.85
gps_lon=2.35
row dates Note:DateSource = an export sidecar (Google Takeout / Facebook)
row location Note:LocationSource = an export sidecar (Google Takeout / Facebook)
)"},
        {"Takeout numbered duplicate",
         [](const fs::path& d) {
             write_jpeg(d / "IMG_7(1).jpg");
             // Belongs to the photo without a number. Taking it by mistake would date the
             // duplicate to 2014.
             write_file(d / "IMG_7.jpg.json", R"({"photoTakenTime":{"timestamp":"1400000000"}})");
             // The export puts the number behind the extension here, while the photo has it
             // before: "IMG_7(1).jpg" goes with "IMG_7.jpg(1).json". There is only a creationTime,
             // given as a bare number: 1485000000 is 12:00 UTC, 13:00 in Berlin in winter.
             write_file(d / "IMG_7.jpg(1).json", R"({"creationTime":{"timestamp":1485000000}})");
             return std::pair{d / "IMG_7(1).jpg", d / "IMG_7(1).jpg"};
         },
         R"(taken_at=2017-01-21 13:00:00 year=2017 month=1
flags: date_from_export
row dates Note:DateSource = an export sidecar (Google Takeout / Facebook)
)"},
        {"RAW with an XMP sidecar",
         [](const fs::path& d) {
             write_tiff(d / "DSC_1.NEF");
             // Works on the file just written, so write_tiff has to come first.
             set_exif(d / "DSC_1.NEF", [](Exiv2::ExifData& ed) {
                 ed["Exif.Image.Make"] = "NIKON CORPORATION";
                 ed["Exif.Image.Model"] = "NIKON D750";
                 // Spaces alone count as no artist. The field gives no row, and the creator from
                 // the sidecar fills artist instead.
                 ed["Exif.Image.Artist"] = "   ";
             });
             write_file(d / "DSC_1.xmp", full_sidecar());
             // A second sidecar under the other naming style. The golden has rating 4, so
             // DSC_1.xmp is preferred and this 1 is not used.
             write_file(d / "DSC_1.NEF.xmp", R"(<x:xmpmeta><xmp:Rating>1</xmp:Rating></x:xmpmeta>)");
             return std::pair{d / "DSC_1.NEF", d / "DSC_1.NEF"};
         },
         R"(taken_at=2018-09-02 17:45:10 year=2018 month=9
flags: camera_exif date_from_xmp
rating=4
camera_make=NIKON CORPORATION
camera_model=NIKON D750
artist=Ada Lovelace
copyright=All rights reserved
label=Green
keywords=["beach","sunset"]
title=Beach
description=Low tide
meta_json={"ImageWidth":"1","XmpCreatorTool":"darktable 4.2.1"}
row camera Make = NIKON CORPORATION
row camera Model = NIKON D750
row other ImageWidth = 1
row keywords Xmp:Rating = 4
row keywords Xmp:Label = Green
row keywords Xmp:Subject = beach, sunset
row keywords Xmp:Title = Beach
row keywords Xmp:Description = Low tide
row rights Xmp:Creator = Ada Lovelace
row rights Xmp:Rights = All rights reserved
row camera Xmp:CreatorTool = darktable 4.2.1
row dates Xmp:DateCreated = 2018-09-02 17:45:10
row dates Note:DateSource = an .xmp sidecar
)"},
        {"sidecar and JSON inside a ZIP archive",
         [](const fs::path& d) {
             const std::string sidecar =
                 R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="5"><dc:title><rdf:Alt>)"
                 R"(<rdf:li xml:lang="x-default">Lake</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>)"
                 R"(</x:xmpmeta>)";
             // Both companions lie beside the photo inside the archive. The upper-case endings of
             // the archive and of the XMP entry must not keep them from being found. The longitude
             // is the integer 8, which has to be accepted as well as a fraction.
             write_zip(d / "export.ZIP",
                       {{"Photos/2019/IMG_9.jpg", std::string(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg)},
                        {"Photos/2019/IMG_9.XMP", sidecar},
                        {"Photos/2019/IMG_9.jpg.json",
                         R"({"photoTakenTime":{"timestamp":1561975200},"geoData":{"latitude":46.5,"longitude":8}})"}});
             // Stands for the photo's bytes outside the archive, under a name that tells nothing
             // about it.
             write_jpeg(d / "staging/qz_1_1.tmp");
             // If the companions were missed, this time would date the photo to 2023 instead of
             // 2019.
             set_mtime(d / "staging/qz_1_1.tmp", kMtime);
             // The read path gives the bytes; the origin gives the names to search by, as the
             // archive path, "::" and the entry. The entry is written with backslashes here
             // although the archive stores forward slashes, and both must meet.
             return std::pair{d / "staging/qz_1_1.tmp", fs::path((d / "export.ZIP").string() + "::Photos\\2019\\IMG_9.jpg")};
         },
         R"(taken_at=2019-07-01 12:00:00 year=2019 month=7
flags: date_from_export location_from_export
gps_lat=46.5
gps_lon=8
rating=5
title=Lake
row keywords Xmp:Rating = 5
row keywords Xmp:Title = Lake
row dates Note:DateSource = an export sidecar (Google Takeout / Facebook)
row location Note:LocationSource = an export sidecar (Google Takeout / Facebook)
)"},
        {"truncated EXIF block",
         [](const fs::path& d) {
             // The golden has the camera_exif flag but no field and no EXIF row, and the date
             // falls back to the modified time set below.
             truncated_exif_jpeg(d / "broken.jpg");
             set_mtime(d / "broken.jpg", kMtime);
             return std::pair{d / "broken.jpg", d / "broken.jpg"};
         },
         R"(taken_at=2023-03-26 03:30:00 year=2023 month=3
flags: camera_exif
row dates Note:DateSource = the file's modified time — NOT a capture time
)"},
        {"Takeout JSON with text after it",
         [](const fs::path& d) {
             write_jpeg(d / "IMG_3.jpg");
             // Words after the closing brace make the whole JSON unusable. Reading it anyway would
             // date the photo to 2020.
             write_file(d / "IMG_3.jpg.json", R"({"photoTakenTime":{"timestamp":"1600000000"}} and more)");
             // A single brace too many has the same effect.
             write_file(d / "IMG_3.jpg.supplemental-metadata.json", R"({"photoTakenTime":{"timestamp":"1600000000"}}})");
             // Blank space after the object is allowed, so this third name supplies the date,
             // 2017. The string is not a raw one because its line breaks and tab are written as
             // escapes.
             write_file(d / "IMG_3.json", "{\"creationTime\":{\"timestamp\":1500000000}}\n \t\r\n");
             return std::pair{d / "IMG_3.jpg", d / "IMG_3.jpg"};
         },
         R"(taken_at=2017-07-14 04:40:00 year=2017 month=7
flags: date_from_export
row dates Note:DateSource = an export sidecar (Google Takeout / Facebook)
)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the sidecars of one cannot be picked up by another.
        TempDir dir;
        // The two paths are the same except in the archive case.
        const auto [read_path, origin] = c.make(dir.path());
        // Taken after make has written the files and before the read, so a difference later can
        // only arise from the read on.
        const auto before = hashes_under(dir.path());
        const FileMeta meta = metadata::read_metadata(read_path, origin);
        std::string got = golden_text(meta);
        // Paths of this run's folder read the same in every run.
        for (std::size_t at; (at = got.find(dir.path().string())) != std::string::npos;)
            got.replace(at, dir.path().string().size(), "<dir>");
        // Prints the full text on a mismatch, which shows the differing line in its context.
        EXPECT_EQ(got, c.golden) << got;
        EXPECT_EQ(hashes_under(dir.path()), before) << "a file the read looked at changed";
    }
}

}  // namespace
