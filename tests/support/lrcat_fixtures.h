// Lightroom Classic catalogs made from SQL at test time: the four core tables with the
// columns a real catalog has, a row helper for photos, and a writer of stored RAR 4 archives
// (Debian carries no RAR writer) for catalogs that travel in one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "catalog/sqlite.h"

namespace lrcat_fixtures {

namespace fs = std::filesystem;

// The core tables, spelt as Lightroom spells them, with one root folder (id 1) "C:\Photos\"
// and one folder (id 2) "2019/Trip/" in it.
inline constexpr const char* kCoreTables =
    "CREATE TABLE Adobe_variablesTable(id_local INTEGER PRIMARY KEY, name, value);"
    "INSERT INTO Adobe_variablesTable(name, value) VALUES ('Adobe_DBVersion', '0300025');"
    "CREATE TABLE AgLibraryRootFolder(id_local INTEGER PRIMARY KEY, absolutePath, name);"
    "INSERT INTO AgLibraryRootFolder VALUES (1, 'C:\\Photos\\', 'Photos');"
    "CREATE TABLE AgLibraryFolder(id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);"
    "INSERT INTO AgLibraryFolder VALUES (2, '2019/Trip/', 1);"
    "CREATE TABLE AgLibraryFile(id_local INTEGER PRIMARY KEY, baseName, extension, idx_filename, originalFilename, "
    "folder);"
    "CREATE TABLE Adobe_images(id_local INTEGER PRIMARY KEY, rootFile, rating, pick, colorLabels, captureTime, "
    "orientation, copyName);";

// Runs `sql` against a new catalog file at `path` (made afresh).
inline void make_catalog(const fs::path& path, const std::string& sql, bool core = true) {
    // The folders above `path` are made as needed, so a test can name a catalog in a place that
    // does not exist yet.
    fs::create_directories(path.parent_path());
    // A catalog left from an earlier call would make the CREATE TABLE statements fail on tables
    // already there. Nothing happens when there is no such file.
    fs::remove(path);
    auto conn = catalog::Connection::open(path);
    // A failed ASSERT returns from this helper only: the calling test is marked as failed but goes
    // on, unless it looks at HasFatalFailure itself.
    ASSERT_TRUE(conn) << conn.error();
    // One transaction: a fixture of many rows is written in one go, not one sync per row.
    ASSERT_TRUE(conn->exec("PRAGMA synchronous=OFF; BEGIN;"));
    // The core tables come before `sql`, so the script can insert into them and name folder 2.
    // With `core` false the script starts from an empty database and has to create every table it
    // uses.
    if (core) {
        ASSERT_TRUE(conn->exec(kCoreTables));
    }
    // The script runs inside the transaction opened above, so it must not hold a BEGIN of its own:
    // SQLite refuses one transaction within another.
    auto ran = conn->exec(sql);
    ASSERT_TRUE(ran) << ran.error() << "\n" << sql;
    // Until this runs, another connection sees none of the rows. A statement that fails above
    // returns before it, so a half-run script is never committed.
    ASSERT_TRUE(conn->exec("COMMIT;"));
}

// One photo: its file row (id `id` + 1000) in folder 2 and its image row.
inline std::string photo(int64_t id, const std::string& file_name, const std::string& capture,
                         const std::string& rating = "NULL") {
    // photo(7, "a.jpg", ...) writes file row 1007 and image row 7, whose rootFile is 1007. The
    // text goes into the statement as it is: an apostrophe in `file_name` or `capture` must come
    // already doubled, and `rating` stands without quotes, so "NULL" is a real null and "3" a
    // number. Columns not named here, such as pick, colorLabels and copyName, stay null. Folder 2
    // comes from kCoreTables; with other tables the script has to supply it.
    return fmt::format(
        "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES ({0}, '{1}', 2);"
        "INSERT INTO Adobe_images(id_local, rootFile, rating, captureTime) VALUES ({2}, {0}, {3}, '{4}');",
        id + 1000, file_name, id, rating, capture);
}

// The XMP packet Lightroom Classic keeps for a photo in `Adobe_AdditionalMetadata`, about
// 5 KB as in a real catalog: the camera's EXIF and TIFF facts, Lightroom's dates and document
// ids, the develop settings as `crs:` attributes, the tone curves and the history as lists.
// Neither rating, label, title, description, creator, rights nor subject is in it unless
// `descriptive` adds them (a title, a creator, a description, rights and two keywords).
inline std::string lightroom_xmp(int64_t n, const std::string& taken, bool descriptive = false) {
    // Gathers the develop settings as attribute text. It is placed inside the opening tag of
    // rdf:Description, before its closing bracket, which is why these are attributes and the
    // curves further down are elements.
    std::string crs;
    static const char* const kSettings[] = {
        "Version=\"12.3\"", "ProcessVersion=\"11.0\"", "WhiteBalance=\"As Shot\"", "Temperature=\"5200\"",
        "Tint=\"+7\"", "Saturation=\"0\"", "Sharpness=\"40\"", "LuminanceSmoothing=\"0\"",
        "ColorNoiseReduction=\"25\"", "VignetteAmount=\"0\"", "ShadowTint=\"0\"", "RedHue=\"0\"",
        "RedSaturation=\"0\"", "GreenHue=\"0\"", "GreenSaturation=\"0\"", "BlueHue=\"0\"", "BlueSaturation=\"0\"",
        "Vibrance=\"+12\"", "HueAdjustmentRed=\"0\"", "HueAdjustmentOrange=\"0\"", "HueAdjustmentYellow=\"0\"",
        "HueAdjustmentGreen=\"0\"", "HueAdjustmentAqua=\"0\"", "HueAdjustmentBlue=\"0\"",
        "HueAdjustmentPurple=\"0\"", "HueAdjustmentMagenta=\"0\"", "SaturationAdjustmentRed=\"0\"",
        "SaturationAdjustmentOrange=\"0\"", "SaturationAdjustmentYellow=\"0\"", "SaturationAdjustmentGreen=\"0\"",
        "SaturationAdjustmentAqua=\"0\"", "SaturationAdjustmentBlue=\"0\"", "SaturationAdjustmentPurple=\"0\"",
        "SaturationAdjustmentMagenta=\"0\"", "LuminanceAdjustmentRed=\"0\"", "LuminanceAdjustmentOrange=\"0\"",
        "LuminanceAdjustmentYellow=\"0\"", "LuminanceAdjustmentGreen=\"0\"", "LuminanceAdjustmentAqua=\"0\"",
        "LuminanceAdjustmentBlue=\"0\"", "LuminanceAdjustmentPurple=\"0\"", "LuminanceAdjustmentMagenta=\"0\"",
        "SplitToningShadowHue=\"0\"", "SplitToningShadowSaturation=\"0\"", "SplitToningHighlightHue=\"0\"",
        "SplitToningHighlightSaturation=\"0\"", "SplitToningBalance=\"0\"", "ParametricShadows=\"0\"",
        "ParametricDarks=\"0\"", "ParametricLights=\"0\"", "ParametricHighlights=\"0\"",
        "ParametricShadowSplit=\"25\"", "ParametricMidtoneSplit=\"50\"", "ParametricHighlightSplit=\"75\"",
        "SharpenRadius=\"+1.0\"", "SharpenDetail=\"25\"", "SharpenEdgeMasking=\"0\"", "PostCropVignetteAmount=\"0\"",
        "GrainAmount=\"0\"", "ColorNoiseReductionDetail=\"50\"", "ColorNoiseReductionSmoothness=\"50\"",
        "LensProfileEnable=\"1\"", "LensManualDistortionAmount=\"0\"", "PerspectiveVertical=\"0\"",
        "PerspectiveHorizontal=\"0\"", "PerspectiveRotate=\"0.0\"", "PerspectiveScale=\"100\"",
        "PerspectiveAspect=\"0\"", "PerspectiveUpright=\"0\"", "PerspectiveX=\"0.00\"", "PerspectiveY=\"0.00\"",
        "AutoLateralCA=\"1\"", "Exposure2012=\"+0.35\"", "Contrast2012=\"+8\"", "Highlights2012=\"-42\"",
        "Shadows2012=\"+31\"", "Whites2012=\"+6\"", "Blacks2012=\"-4\"", "Clarity2012=\"+10\"",
        "DefringePurpleAmount=\"0\"", "DefringePurpleHueLo=\"30\"", "DefringePurpleHueHi=\"70\"",
        "DefringeGreenAmount=\"0\"", "DefringeGreenHueLo=\"40\"", "DefringeGreenHueHi=\"60\"", "Dehaze=\"0\"",
        "Texture=\"0\"", "ToneMapStrength=\"0\"", "ConvertToGrayscale=\"False\"", "OverrideLookVignette=\"False\"",
        "ToneCurveName2012=\"Linear\"", "CameraProfile=\"Adobe Standard\"",
        "CameraProfileDigest=\"D6AF5AEA62557FCE88BC099788BBD3CC\"", "LensProfileSetup=\"LensDefaults\"",
        "LensProfileName=\"Adobe (Canon EF 24-105mm f/4 L IS USM)\"",
        "LensProfileFilename=\"Canon EOS-1Ds Mark III (Canon EF 24-105mm f4 L IS USM) - RAW.lcp\"",
        "LensProfileDigest=\"C2C2C7F9F0F0F3B2B0DE1C1DB4F9C3F1\"", "LensProfileDistortionScale=\"100\"",
        "LensProfileChromaticAberrationScale=\"100\"", "LensProfileVignettingScale=\"100\"",
        "HasSettings=\"True\"", "CropTop=\"0\"", "CropLeft=\"0\"", "CropBottom=\"1\"", "CropRight=\"1\"",
        "CropAngle=\"0\"", "CropConstrainToWarp=\"0\"", "HasCrop=\"False\"", "AlreadyApplied=\"False\""};
    // Each entry already has its name, equals sign and quoted value, and only the line break and
    // the prefix are added. Nothing is escaped, so a new entry must be valid XML attribute text as
    // written, without a bare ampersand or less-than sign.
    for (const char* s : kSettings) crs += fmt::format("\n   crs:{}", s);
    // Four elements, one per curve name, all with the same four points. The name fills both the
    // opening and the closing tag, so the two cannot differ.
    std::string curve;
    for (const char* c : {"ToneCurvePV2012", "ToneCurvePV2012Red", "ToneCurvePV2012Green", "ToneCurvePV2012Blue"})
        curve += fmt::format("   <crs:{0}>\n    <rdf:Seq>\n     <rdf:li>0, 0</rdf:li>\n     <rdf:li>64, 60</rdf:li>\n"
                             "     <rdf:li>128, 131</rdf:li>\n     <rdf:li>255, 255</rdf:li>\n    </rdf:Seq>\n"
                             "   </crs:{0}>\n",
                             c);
    // Stays empty unless `descriptive` is set, and its place in the packet then adds nothing, not
    // even a blank line.
    std::string extra;
    if (descriptive)
        extra = fmt::format(
            "   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">Harbour at dusk {0}</rdf:li>\n"
            "    </rdf:Alt>\n   </dc:title>\n"
            "   <dc:description>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">Boats coming in, frame {0}</rdf:li>\n"
            "    </rdf:Alt>\n   </dc:description>\n"
            "   <dc:creator>\n    <rdf:Seq>\n     <rdf:li>Ada Lindqvist</rdf:li>\n    </rdf:Seq>\n   </dc:creator>\n"
            "   <dc:rights>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">© Ada Lindqvist</rdf:li>\n"
            "    </rdf:Alt>\n   </dc:rights>\n"
            "   <dc:subject>\n    <rdf:Bag>\n     <rdf:li>harbour</rdf:li>\n     <rdf:li>boats</rdf:li>\n"
            "    </rdf:Bag>\n   </dc:subject>\n",
            n);
    // Index 10 is the character between date and time: "2019-07-14 10:20:30" becomes
    // "2019-07-14T10:20:30", and a text already in that form is unchanged. The packet adds ".25"
    // straight after it in three of its dates, so `taken` needs its seconds and must carry neither
    // a fraction nor a time zone.
    std::string iso = taken;
    if (iso.size() > 10) iso[10] = 'T';
    // The numbered fields let one value fill several places; the arguments at the end are counted
    // from 0. The photo's number varies the facts: n = 7 gives an exposure of 1/67, a sensitivity
    // of 100 << 2 = 400, a focal length of 31 and the file name IMG_0007.CR2. The remainders keep
    // them plausible (sensitivity 100 to 1600, focal length 24 to 103) and make them repeat, the
    // file name after 10000 photos, while the serial number and document ids use n whole. `n` must
    // not be negative, as it would make the shift count negative.
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000 1.000000, 0000/00/00-00:00:00        \">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\"\n"
        "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
        "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
        "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
        "    xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"\n"
        "    xmlns:exifEX=\"http://cipa.jp/exif/1.0/\"\n"
        "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
        "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
        "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
        "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
        "   xmp:ModifyDate=\"{1}\"\n   xmp:CreateDate=\"{1}.25\"\n   xmp:MetadataDate=\"2021-03-02T18:04:11+01:00\"\n"
        "   xmp:CreatorTool=\"Canon EOS 5D Mark IV\"\n"
        "   tiff:Make=\"Canon\"\n   tiff:Model=\"Canon EOS 5D Mark IV\"\n   tiff:Orientation=\"1\"\n"
        "   tiff:ImageWidth=\"6720\"\n   tiff:ImageLength=\"4480\"\n   tiff:XResolution=\"300/1\"\n"
        "   tiff:YResolution=\"300/1\"\n   tiff:ResolutionUnit=\"2\"\n"
        "   exif:ExifVersion=\"0231\"\n   exif:ExposureTime=\"1/{2}\"\n   exif:ShutterSpeedValue=\"7965784/1000000\"\n"
        "   exif:FNumber=\"8/1\"\n   exif:ApertureValue=\"6/1\"\n   exif:ExposureProgram=\"3\"\n"
        "   exif:SensitivityType=\"2\"\n   exif:RecommendedExposureIndex=\"{3}\"\n"
        "   exif:ExposureBiasValue=\"0/1\"\n   exif:MaxApertureValue=\"4/1\"\n   exif:MeteringMode=\"5\"\n"
        "   exif:FocalLength=\"{4}/1\"\n   exif:CustomRendered=\"0\"\n   exif:ExposureMode=\"0\"\n"
        "   exif:WhiteBalance=\"0\"\n   exif:SceneCaptureType=\"0\"\n   exif:FocalPlaneXResolution=\"6720/1\"\n"
        "   exif:FocalPlaneYResolution=\"4480/1\"\n   exif:FocalPlaneResolutionUnit=\"2\"\n"
        "   exif:DateTimeOriginal=\"{1}.25\"\n   exif:PixelXDimension=\"6720\"\n   exif:PixelYDimension=\"4480\"\n"
        "   aux:SerialNumber=\"0{0:011}\"\n   aux:LensInfo=\"24/1 105/1 0/0 0/0\"\n"
        "   aux:Lens=\"EF24-105mm f/4L IS USM\"\n   aux:LensID=\"237\"\n   aux:LensSerialNumber=\"0000000000\"\n"
        "   aux:ImageNumber=\"0\"\n   aux:ApproximateFocusDistance=\"4294967295/1\"\n   aux:FlashCompensation=\"0/1\"\n"
        "   aux:Firmware=\"1.0.4\"\n   exifEX:LensModel=\"EF24-105mm f/4L IS USM\"\n"
        "   photoshop:DateCreated=\"{1}.25\"\n"
        "   xmpMM:DocumentID=\"xmp.did:{0:08x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b\"\n"
        "   xmpMM:PreservedFileName=\"IMG_{5:04}.CR2\"\n"
        "   xmpMM:OriginalDocumentID=\"{0:032X}\"\n"
        "   xmpMM:InstanceID=\"xmp.iid:{0:08x}-6a7b-4c8d-9e0f-1a2b3c4d5e6f\"{6}>\n"
        "{7}"
        "   <xmpMM:History>\n    <rdf:Seq>\n"
        "     <rdf:li stEvt:action=\"derived\" stEvt:parameters=\"converted from image/x-canon-cr2 to image/dng\"/>\n"
        "     <rdf:li stEvt:action=\"saved\" stEvt:instanceID=\"xmp.iid:{0:08x}-6a7b-4c8d-9e0f-1a2b3c4d5e6f\"\n"
        "      stEvt:when=\"2021-03-02T18:04:11+01:00\" stEvt:softwareAgent=\"Adobe Photoshop Lightroom Classic 10.2\"\n"
        "      stEvt:changed=\"/metadata\"/>\n"
        "    </rdf:Seq>\n   </xmpMM:History>\n"
        "{8}"
        "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n",
        n, iso, 60 + n % 1000, 100 << (n % 5), 24 + n % 80, n % 10000, crs, curve, extra);
}

// A RAR 4 archive of stored entries: marker, main header, one file block per entry, end.
struct RarItem {
    // Written into the entry's header byte for byte. The header's 16-bit size covers it too, with
    // 32 bytes of fixed fields, so a name can have at most 65503 bytes.
    std::string name;
    // Stored without compression; both size fields have 32 bits, so the content must stay below 4
    // GiB.
    std::string bytes;
    // Changes only the entry's flags and attributes. `bytes` would still be written if given, so
    // it is left empty for a folder.
    bool folder = false;
};
inline void write_rar(const fs::path& path, const std::vector<RarItem>& items) {
    // Writes the low 16 bits, low byte first, whatever the host's byte order: 0x8000 becomes the
    // bytes 00 80. Anything above 16 bits is dropped.
    auto le16 = [](std::string& s, uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    // Low half first, so all four bytes run from lowest to highest: 0x58A10000 becomes 00 00 A1
    // 58.
    auto le32 = [&](std::string& s, uint32_t v) {
        le16(s, v & 0xFFFF);
        le16(s, v >> 16);
    };
    // Builds one header. An entry's content is not part of it: neither the size nor the checksum
    // here covers the content, so the caller appends it after the block.
    auto block = [&](uint8_t type, uint16_t flags, const std::string& body) {
        std::string rest;
        rest.push_back(static_cast<char>(type));
        le16(rest, flags);
        // The 7 are the bytes every header starts with: checksum 2, type 1, flags 2 and this size
        // 2. The 6-byte body of the main header makes 13.
        le16(rest, static_cast<uint32_t>(7 + body.size()));
        rest += body;
        // Taken over everything after the checksum field itself, which is why `rest` is complete
        // before `out` is begun. The header keeps only the low 16 bits of the CRC-32.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
        std::string out;
        le16(out, crc & 0xFFFF);
        return out + rest;
    };
    // The length is given because the marker ends in a zero byte; read as a plain C string it
    // would lose that byte and every later block would start one byte early.
    std::string out("Rar!\x1a\x07\x00", 7);
    // Six reserved bytes, all zero.
    std::string main_body;
    le16(main_body, 0);
    le32(main_body, 0);
    out += block(0x73, 0, main_body);
    for (const auto& item : items) {
        std::string body;
        // The order and width of the fields from here to the name are the format's: a reader finds
        // them by position, so none can be left out or moved. They come to 25 bytes, which makes
        // the whole header of an entry named "a.txt" 7 + 25 + 5 = 37 bytes.
        le32(body, static_cast<uint32_t>(item.bytes.size()));  // packed size
        le32(body, static_cast<uint32_t>(item.bytes.size()));  // unpacked size
        body.push_back(2);                                     // host OS
        // The checksum of the content as unpacked, kept in full 32 bits, unlike the header's. A
        // reader compares it after extracting, so it must be taken from the same bytes that are
        // appended below.
        le32(body, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(item.bytes.data()), static_cast<uInt>(item.bytes.size()))));
        // The same time for every entry, so equal items give an archive equal to the byte.
        le32(body, 0x58A10000);  // DOS time
        body.push_back(29);      // version
        body.push_back(0x30);    // method: stored
        le16(body, static_cast<uint32_t>(item.name.size()));
        // Windows attributes, in keeping with the host OS above: 0x10 marks a directory, 0x20 an
        // ordinary file.
        le32(body, item.folder ? 0x10 : 0x20);
        body += item.name;
        // 0x8000 tells a reader that data follows the header, as many bytes as the packed size
        // says, so it can step to the next block; an empty entry has none. 0xE0 marks a folder.
        out += block(0x74, static_cast<uint16_t>(0x8000 | (item.folder ? 0xE0 : 0)), body) + item.bytes;
    }
    // An empty body leaves the bare 7-byte header, which closes the archive.
    out += block(0x7B, 0x4000, "");
    // Replaces a file already at `path`. The folder must exist, as nothing here creates it, unlike
    // in make_catalog.
    std::ofstream f(path, std::ios::binary);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
}

// The whole file as bytes, with no newline translation, so that archives and catalogs can be
// compared exactly. A file that cannot be opened gives an empty string, the same answer as an
// empty file; a test that needs to tell them apart checks that the file exists.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lrcat_fixtures
