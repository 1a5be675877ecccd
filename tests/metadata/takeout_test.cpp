// Finding and reading a photo's side files: XMP sidecars beside it or inside its ZIP
// archive, and the JSON of Google Takeout and Facebook exports; local times of export
// timestamps; and archives and JSON files that are damaged or built to hurt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "metadata/file_meta.h"
#include "metadata/takeout.h"
#include "metadata/xmp_sidecar.h"
#include "archives/zip_entries.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_takeout_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::ExportSidecarFacts;
using metadata::LocalTime;
using testing_support::TempDir;

// Tests give each file its own rating, so the number that comes back tells which file was read.
// The packet declares no namespaces; the reader has to go by the prefixes.
std::string rating_packet(int rating) {
    return "<x:xmpmeta><rdf:Description xmp:Rating=\"" + std::to_string(rating) + "\"/></x:xmpmeta>";
}
// Well-formed, but without a field the sidecar reader keeps. Beside a photo such a file ends the
// search with no result; inside an archive it is passed over.
const std::string kOrientationOnly = "<x:xmpmeta><rdf:Description tiff:Orientation=\"6\"/></x:xmpmeta>";

// Folds "no sidecar" and "a sidecar without a rating" into the same empty value, so an empty
// result alone does not tell the two apart.
std::optional<int64_t> sidecar_rating(const fs::path& photo) {
    const auto x = metadata::read_xmp_sidecar(photo);
    return x ? x->rating : std::nullopt;
}

// The steps build on each other in one folder. IMG_1.JPG.xmp, second in the candidate order, stays
// in place as the fallback while IMG_1.xmp, the first candidate, changes its content and then its
// file type. Reordering steps changes what the later ones prove.
TEST(XmpSidecar, FirstRealFileBesideThePhotoDecides) {
    TempDir dir;
    const fs::path photo = dir / "IMG_1.JPG";
    write_jpeg(photo);
    EXPECT_FALSE(metadata::read_xmp_sidecar(photo));

    write_file(dir / "IMG_1.JPG.xmp", rating_packet(2));
    EXPECT_EQ(sidecar_rating(photo), 2);
    write_file(dir / "IMG_1.xmp", rating_packet(4));
    EXPECT_EQ(sidecar_rating(photo), 4) << "the replaced-extension name comes first";

    // The file with rating 2 is still in second place, so an empty result, not 2, shows that a
    // regular first file ends the search even when it holds nothing.
    write_file(dir / "IMG_1.xmp", "");
    EXPECT_EQ(sidecar_rating(photo), std::nullopt) << "an empty first sidecar means none";
    write_file(dir / "IMG_1.xmp", kOrientationOnly);
    EXPECT_EQ(sidecar_rating(photo), std::nullopt) << "a packet with no kept field means none";
    write_file(dir / "IMG_1.xmp", std::string(3 * 1000 * 1000, ' '));
    EXPECT_EQ(sidecar_rating(photo), std::nullopt) << "3 MB is too large";
    // The markup around the blanks is 3 + 30 bytes, so this file is three bytes over
    // kMaxSidecarBytes. Ten blanks fewer, as in the next write, bring it to seven bytes under.
    write_file(dir / "IMG_1.xmp", "<x>" + std::string(metadata::kMaxSidecarBytes - 30, ' ') + "<xmp:Rating>1</xmp:Rating></x>");
    EXPECT_EQ(sidecar_rating(photo), std::nullopt);
    write_file(dir / "IMG_1.xmp", "<x>" + std::string(metadata::kMaxSidecarBytes - 40, ' ') + "<xmp:Rating>1</xmp:Rating></x>");
    EXPECT_EQ(sidecar_rating(photo), 1) << "2 MiB exactly is still read";

    // The regular file has to go first, since a directory cannot be created over it.
    fs::remove(dir / "IMG_1.xmp");
    fs::create_directory(dir / "IMG_1.xmp");
    EXPECT_EQ(sidecar_rating(photo), 2) << "a folder in the first place is passed over";
    fs::remove(dir / "IMG_1.xmp");
    fs::create_symlink(dir / "IMG_1.JPG.xmp", dir / "IMG_1.xmp");
    write_file(dir / "IMG_1.JPG.xmp", rating_packet(3));
    EXPECT_EQ(sidecar_rating(photo), 3) << "a link is passed over; the real file after it is read";
    // Removes the link itself and not its target, so the file with rating 3 is still there to be
    // found in the next step.
    fs::remove(dir / "IMG_1.xmp");
    // Nobody writes to this pipe, so a plain blocking open for reading would wait forever and the
    // test would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "IMG_1.xmp").c_str(), 0644), 0);
    EXPECT_EQ(sidecar_rating(photo), 3) << "a pipe is passed over without blocking";

    // Bytes that are not UTF-8 are read as text with replacements.
    write_file(dir / "IMG_1.JPG.xmp", "<x><xmp:Label>caf\xE9</xmp:Label></x>");
    // The pipe still holds the first place, so this reads the second candidate. The byte E9 starts
    // a three-byte UTF-8 sequence that never continues; it becomes U+FFFD, the bytes EF BF BD
    // expected below.
    const auto x = metadata::read_xmp_sidecar(photo);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->label, "caf\xEF\xBF\xBD");
}

TEST(XmpSidecar, ArchiveOrigins) {
    struct Case {
        const char* origin;
        std::optional<std::pair<std::string, std::string>> split;
    };
    // The split falls at the first "::" that directly follows ".zip" in any letter case. The entry
    // name comes back untouched, with its backslashes and any further "::". No split is made for
    // another archive type, for "zip" without its dot, for a longer ending such as ".zipx", or
    // when no separator follows.
    const std::vector<Case> cases = {
        {"/exports/takeout.ZIP::Photos\\2019\\IMG_1.jpg",
         std::pair{"/exports/takeout.ZIP", "Photos\\2019\\IMG_1.jpg"}},
        {"/e/a.zip::x.jpg", std::pair{"/e/a.zip", "x.jpg"}},
        {".zip::x.jpg", std::pair{".zip", "x.jpg"}},
        {"/e/a.zip::b::c.jpg", std::pair{"/e/a.zip", "b::c.jpg"}},
        {"/exports/photos.7z::IMG_1.jpg", std::nullopt},
        {"zip::x.jpg", std::nullopt},
        {"/e/a.zip", std::nullopt},
        {"/e/a.zipx::x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = metadata::split_archive_origin(c.origin);
        // ASSERT leaves the test at the first mismatch, which keeps the comparison of the two
        // parts from reading an empty optional.
        ASSERT_EQ(got.has_value(), c.split.has_value()) << c.origin;
        if (got) {
            EXPECT_EQ(got->archive.string(), c.split->first) << c.origin;
            EXPECT_EQ(got->entry, c.split->second) << c.origin;
        }
    }
}

TEST(XmpSidecar, InsideTheArchive) {
    TempDir dir;
    const fs::path zip = dir / "takeout.zip";
    // Each photo probes one rule. IMG_1 has a first candidate without kept fields and a second
    // with a rating; img_2 differs from the requested name only in case; IMG_3 is reachable only
    // through the upper-case candidate.
    write_zip(zip, {{"Photos/2019/IMG_1.jpg", "jpeg"},
                    {"Photos/2019/IMG_1.xmp", kOrientationOnly},
                    {"Photos/2019/IMG_1.jpg.xmp", rating_packet(5)},
                    {"Photos/2019/img_2.xmp", rating_packet(1)},
                    {"Photos/2019/IMG_3.XMP", rating_packet(3)}});
    const auto in = [&zip](const std::string& entry) {
        const auto x = metadata::read_xmp_sidecar_in_zip({zip, entry});
        return x ? x->rating : std::nullopt;
    };
    // The requested name has backslashes and the stored one has slashes, so the two spellings must
    // be treated as equal. The 5 comes from IMG_1.jpg.xmp, the second candidate.
    EXPECT_EQ(in("Photos\\2019\\IMG_1.jpg"), 5) << "an empty packet is passed over inside an archive";
    EXPECT_EQ(in("Photos/2019/IMG_2.jpg"), std::nullopt) << "letter case matters inside an archive";
    EXPECT_EQ(in("Photos/2019/IMG_3.jpg"), 3);
    // The folder is part of the match: the same file name without "Photos/2019/" finds nothing.
    EXPECT_EQ(in("IMG_3.jpg"), std::nullopt);
    // An archive that cannot be opened counts as having no sidecar.
    EXPECT_FALSE(metadata::read_xmp_sidecar_in_zip({dir / "missing.zip", "IMG_1.jpg"}));
}

TEST(ZipEntries, DamagedAndHostileArchives) {
    TempDir dir;
    const std::string body = "<x:xmpmeta><rdf:Description xmp:Rating=\"4\"/></x:xmpmeta>";

    // A changed byte in a stored entry fails its checksum: the entry does not read.
    const fs::path bad_crc = dir / "crc.zip";
    // Stored without compression, so the word "Rating" stands readable in the file and a single
    // byte of it can be changed below. The 3 MiB entry serves the size checks.
    write_zip(bad_crc, {{"a.xmp", body}, {"b.bin", std::string(3 << 20, 'z')}}, /*store=*/true);
    {
        // The archive object lives only in this block, so it is gone before the same file is
        // rewritten.
        auto ok = archives::ZipArchive::open(bad_crc);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->read_entry("a.xmp", 1 << 20), body);
        EXPECT_EQ(ok->entry_size("b.bin"), uint64_t{3} << 20);
        // The second argument is the largest size the caller accepts. The 3 MiB entry is refused
        // under a cap of 1 MiB and read in full under one of 4 MiB.
        EXPECT_FALSE(ok->read_entry("b.bin", 1 << 20)) << "larger than the cap";
        EXPECT_EQ(ok->read_entry("b.bin", 4 << 20)->size(), std::size_t{3} << 20) << "read on demand, not kept";
    }
    std::string bytes = read_file(bad_crc);
    // Finds the first occurrence, which lies in the data of a.xmp. Swapping one letter keeps every
    // length and offset valid, so the checksum is the only thing that no longer fits.
    const auto at = bytes.find("Rating");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'r';
    write_file(bad_crc, bytes);
    {
        auto damaged = archives::ZipArchive::open(bad_crc);
        ASSERT_TRUE(damaged) << "the directory still reads";
        EXPECT_FALSE(damaged->read_entry("a.xmp", 1 << 20));
        // The same damage seen from the sidecar search: a.jpg leads to a.xmp, whose failed read
        // ends as "no sidecar".
        EXPECT_FALSE(metadata::read_xmp_sidecar_in_zip({bad_crc, "a.jpg"}));
    }

    // Not an archive, a truncated one, an empty file, a folder.
    write_file(dir / "junk.zip", std::string(5000, '\x42'));
    EXPECT_FALSE(archives::ZipArchive::open(dir / "junk.zip"));
    const fs::path good = dir / "good.zip";
    write_zip(good, {{"IMG_1.xmp", body}});
    const std::string whole = read_file(good);
    // A ZIP file is read from the end record of its directory. Without the last ten bytes that
    // record is incomplete, so the entry cannot be looked up although its data is still in the
    // file.
    write_file(dir / "cut.zip", whole.substr(0, whole.size() - 10));
    EXPECT_FALSE(metadata::read_xmp_sidecar_in_zip({dir / "cut.zip", "IMG_1.jpg"}));
    write_file(dir / "empty.zip", "");
    EXPECT_FALSE(archives::ZipArchive::open(dir / "empty.zip"));
    fs::create_directory(dir / "folder.zip");
    EXPECT_FALSE(archives::ZipArchive::open(dir / "folder.zip"));

    // An archive replaced under the same name is read again, not answered from memory.
    ASSERT_EQ(metadata::read_xmp_sidecar_in_zip({good, "IMG_1.jpg"})->rating, 4);
    // Built under another name and then renamed over the old file, so the path stays the same
    // while the file behind it changes. The pad entry also adds to its size.
    write_zip(dir / "next.zip", {{"IMG_1.xmp", rating_packet(2)}, {"pad", "x"}});
    fs::rename(dir / "next.zip", good);
    EXPECT_EQ(metadata::read_xmp_sidecar_in_zip({good, "IMG_1.jpg"})->rating, 2);

    // Entry names that climb out of the archive are only names here: nothing is written.
    write_zip(dir / "climb.zip", {{"../../IMG_1.xmp", body}});
    EXPECT_EQ(metadata::read_xmp_sidecar_in_zip({dir / "climb.zip", "../../IMG_1.jpg"})->rating, 4);
    // Two levels above the temporary folder is where "../../IMG_1.xmp" would land if the entry
    // name were ever resolved as a path from there.
    EXPECT_FALSE(fs::exists(dir.path().parent_path().parent_path() / "IMG_1.xmp"));
}

TEST(ExportSidecar, TimestampsInLocalTime) {
    // The expected texts hold only while this zone is in force. 1500000000 is 02:40 in UTC and
    // 04:40 in Berlin's summer time, two hours ahead; 1485000000 is 12:00 in UTC and 13:00 in
    // winter, one hour ahead.
    ZoneInForce zone("Europe/Berlin");
    EXPECT_EQ(metadata::local_time_from_unix(1500000000), (LocalTime{"2017-07-14 04:40:00", 2017, 7}));  // summer
    EXPECT_EQ(metadata::local_time_from_unix(1485000000), (LocalTime{"2017-01-21 13:00:00", 2017, 1}));  // winter
    EXPECT_EQ(metadata::local_time_from_unix(1), (LocalTime{"1970-01-01 01:00:01", 1970, 1}));
    // Zero and negative numbers mean "no date", so one second after the epoch is the earliest time
    // that converts.
    EXPECT_FALSE(metadata::local_time_from_unix(0));
    EXPECT_FALSE(metadata::local_time_from_unix(-5));
    // The two neighbouring values mark the upper end of what can be converted at all. Beyond it,
    // up to the largest 64-bit number, the result is empty. The JSON reader below sets a much
    // earlier limit of its own.
    EXPECT_TRUE(metadata::local_time_from_unix(185'480'451'503'999));
    EXPECT_FALSE(metadata::local_time_from_unix(185'480'451'504'000));
    EXPECT_FALSE(metadata::local_time_from_unix(INT64_MAX));
    // Takes over while the Berlin object still exists. Local objects are destroyed in reverse
    // order, so this one ends first and the outer one after it.
    ZoneInForce utc("UTC");
    EXPECT_EQ(metadata::local_time_from_unix(1500000000)->taken_at, "2017-07-14 02:40:00");
}

TEST(ExportSidecar, ParsingOneJson) {
    ZoneInForce zone("UTC");
    // Expected values come from the conversion checked in the test above, so these cases show
    // which timestamp was chosen, not how it is turned into a date.
    const auto at = [](int64_t s) { return metadata::local_time_from_unix(s); };
    struct Case {
        const char* name;
        std::string json;
        std::optional<LocalTime> capture;
        std::optional<std::pair<double, double>> location;
        // True when the parser must return no facts at all. That differs from facts with an empty
        // capture, as in the "location only" case.
        bool nothing = false;
    };
    // A Takeout timestamp may be an integer or digits in quotes with an optional sign. Zero,
    // negative and fractional values are passed over, and creationTime gets its turn. In
    // Facebook's media list only integers count. A place of 0,0 counts as missing, so geoDataExif
    // is used. Anything that makes the whole text invalid, such as trailing characters, a
    // byte-order mark, a repeated key or bad UTF-8, discards all facts, even a good timestamp. The
    // 100000 nested brackets must end in an ordinary refusal and not exhaust the stack.
    const std::vector<Case> cases = {
        {"text first, integer second",
         R"({"photoTakenTime":{"timestamp":"1500000000"},"creationTime":{"timestamp":1600000000}})", at(1500000000)},
        {"integer", R"({"photoTakenTime":{"timestamp":1500000000}})", at(1500000000)},
        {"signed text", R"({"photoTakenTime":{"timestamp":"+1500000000"}})", at(1500000000)},
        {"zero passed over", R"({"photoTakenTime":{"timestamp":0},"creationTime":{"timestamp":"1600000000"}})",
         at(1600000000)},
        {"negative passed over", R"({"photoTakenTime":{"timestamp":"-5"},"creationTime":{"timestamp":1600000000}})",
         at(1600000000)},
        {"real passed over", R"({"photoTakenTime":{"timestamp":1500000000.5},"creationTime":{"timestamp":1600000000}})",
         at(1600000000)},
        {"text with a point or blank",
         R"({"photoTakenTime":{"timestamp":"1500000000.0"},"creationTime":{"timestamp":" 1600000000"}})", std::nullopt,
         std::nullopt, true},
        {"Facebook media", R"({"media":[{"creation_timestamp":1500000000,"uri":"x.jpg"}]})", at(1500000000)},
        {"Facebook text passed over", R"({"media":[{"creation_timestamp":"1500000000"}]})", std::nullopt, std::nullopt,
         true},
        {"top level before media", R"({"creation_timestamp":1400000000,"media":[{"creation_timestamp":1500000000}]})",
         at(1400000000)},
        {"geoData zero, geoDataExif used",
         R"({"geoData":{"latitude":0.0,"longitude":0.0},"geoDataExif":{"latitude":48.85,"longitude":2.35}})",
         std::nullopt, std::pair{48.85, 2.35}},
        {"location only", R"({"geoData":{"latitude":-33.5,"longitude":151}})", std::nullopt, std::pair{-33.5, 151.0}},
        {"place out of range", R"({"geoData":{"latitude":91,"longitude":0}})", std::nullopt, std::nullopt, true},
        {"place as text", R"({"geoData":{"latitude":"48.85","longitude":"2.35"}})", std::nullopt, std::nullopt, true},
        {"white space after", "{\"photoTakenTime\":{\"timestamp\":1500000000}}\n\t ", at(1500000000)},
        {"text after", R"({"photoTakenTime":{"timestamp":1500000000}} x)", std::nullopt, std::nullopt, true},
        {"two values", R"({"a":1}{"photoTakenTime":{"timestamp":1500000000}})", std::nullopt, std::nullopt, true},
        {"byte-order mark", "\xEF\xBB\xBF{\"photoTakenTime\":{\"timestamp\":1500000000}}", std::nullopt, std::nullopt,
         true},
        {"a key twice", R"({"photoTakenTime":{"timestamp":1},"photoTakenTime":{"timestamp":1500000000}})",
         std::nullopt, std::nullopt, true},
        {"array at the top", R"([{"photoTakenTime":{"timestamp":1500000000}}])", std::nullopt, std::nullopt, true},
        {"huge integer", R"({"photoTakenTime":{"timestamp":99999999999999999999999}})", std::nullopt, std::nullopt,
         true},
        {"huge text", R"({"photoTakenTime":{"timestamp":"99999999999999999999999"}})", std::nullopt, std::nullopt,
         true},
        {"not UTF-8", "{\"title\":\"caf\xE9\",\"photoTakenTime\":{\"timestamp\":1500000000}}", std::nullopt,
         std::nullopt, true},
        {"empty", "", std::nullopt, std::nullopt, true},
        {"deep", std::string(100000, '[') + std::string(100000, ']'), std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto facts = metadata::parse_export_sidecar(c.json);
        if (c.nothing) {
            EXPECT_FALSE(facts) << c.name;
            // Skips the checks below, which would dereference an empty result.
            continue;
        }
        ASSERT_TRUE(facts) << c.name;
        EXPECT_EQ(facts->capture, c.capture) << c.name;
        // Doubles are compared exactly here, because the decimal text in the JSON and the literal
        // in the table stand for the same nearest value.
        EXPECT_EQ(facts->location, c.location) << c.name;
    }
}

// A timestamp past any year a camera saw gives no date, so the photo is never filed under
// year 5879611; the next key with a plausible time is used instead.
TEST(ExportSidecar, TimestampsBeyondThePlausibleYearsAreNoDate) {
    ZoneInForce zone("UTC");
    // The timestamp is pasted into the JSON as it stands, so a row with its own quotation marks
    // tests a text value and the others test integers. The limit lies between neighbouring rows:
    // 7289654399, the last second of 2200, gives a date and 7289654400 gives none.
    const struct {
        const char* timestamp;
        std::optional<LocalTime> capture;
    } cases[] = {
        {"185480451503999", std::nullopt},            // the calendar's last second: year 5879611
        {"\"185480451503999\"", std::nullopt},
        {"253402300799", std::nullopt},               // 9999-12-31 23:59:59
        {"7289654400", std::nullopt},                 // 2201-01-01 00:00:00
        {"7289654399", LocalTime{"2200-12-31 23:59:59", 2200, 12}},
        {"1500000000", LocalTime{"2017-07-14 02:40:00", 2017, 7}},
    };
    for (const auto& k : cases) {
        const auto facts = metadata::parse_export_sidecar(std::string(R"({"photoTakenTime":{"timestamp":)") +
                                                          k.timestamp + "}}");
        // A JSON without a usable date may yield no facts at all; both that and an empty capture
        // count as "no date" here.
        EXPECT_EQ(facts ? facts->capture : std::nullopt, k.capture) << k.timestamp;
        // Facebook's key goes through the same rule, and a later plausible time still counts.
        const auto media = metadata::parse_export_sidecar(std::string(R"({"creation_timestamp":)") + k.timestamp +
                                                          R"(,"media":[{"creation_timestamp":1400000000}]})");
        // The row in quotation marks is left out, so this check is about integers only.
        if (k.timestamp[0] != '"') {
            ASSERT_TRUE(media) << k.timestamp;
            // A plausible top-level time wins over the one in the media list; a refused one gives
            // way to 1400000000 from the list.
            EXPECT_EQ(media->capture, k.capture ? k.capture : metadata::local_time_from_unix(1400000000))
                << k.timestamp;
        }
    }

    // What the import reads of a photo with such a side file: no date from it.
    TempDir dir;
    write_jpeg(dir / "IMG_9.jpg");
    write_file(dir / "IMG_9.jpg.json", R"({"photoTakenTime":{"timestamp":"185480451503999"}})");
    const auto meta = metadata::read_metadata(dir / "IMG_9.jpg", dir / "IMG_9.jpg");
    EXPECT_FALSE(meta.date_from_export_sidecar);
    // The text need not be empty, since a date may come from elsewhere; only the year from the
    // side file must not appear in it.
    EXPECT_EQ(meta.taken_at.find("5879611"), std::string::npos) << meta.taken_at;
}

TEST(ExportSidecar, SearchBesideTheFileAndInTheArchive) {
    ZoneInForce zone("UTC");
    TempDir dir;
    const fs::path photo = dir / "IMG_1.jpg";
    write_jpeg(photo);
    EXPECT_FALSE(metadata::read_takeout_json(photo));

    // The first candidate that yields anything ends the search.
    write_file(dir / "IMG_1.json", R"({"photoTakenTime":{"timestamp":1500000000}})");
    // This name comes before IMG_1.json in the search and holds only a place. The capture below
    // stays empty although the later file has a date: facts of two files are never merged.
    write_file(dir / "IMG_1.jpg.json", R"({"geoData":{"latitude":1.5,"longitude":2.5}})");
    auto facts = metadata::read_takeout_json(photo);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->capture);
    EXPECT_EQ(facts->location, (std::pair{1.5, 2.5}));

    // One that yields nothing, or is too large, is passed over.
    write_file(dir / "IMG_1.jpg.json", R"({"title":"IMG_1.jpg"})");
    // Valid JSON with only a title yields no facts, so the search goes on to IMG_1.json and its
    // date.
    EXPECT_EQ(metadata::read_takeout_json(photo)->capture, metadata::local_time_from_unix(1500000000));
    // Over 600000 bytes, past the limit of 512 KiB (524288). Its date differs from the one in
    // IMG_1.json, so the result shows which file was read.
    write_file(dir / "IMG_1.jpg.json", R"({"photoTakenTime":{"timestamp":1400000000},"pad":")" +
                                           std::string(600 * 1000, 'p') + "\"}");
    EXPECT_EQ(metadata::read_takeout_json(photo)->capture, metadata::local_time_from_unix(1500000000));
    // mkfifo fails when the name is already taken, so the large file has to be removed first.
    fs::remove(dir / "IMG_1.jpg.json");
    ASSERT_EQ(::mkfifo((dir / "IMG_1.jpg.json").c_str(), 0644), 0);
    EXPECT_EQ(metadata::read_takeout_json(photo)->capture, metadata::local_time_from_unix(1500000000))
        << "a pipe in a candidate's place is passed over without blocking";

    // Inside an archive, the entry's own folder and the upload's name.
    const fs::path zip = dir / "takeout-001.zip";
    // Every timestamp but one marks its source: IMG_4 has 1400000000 in the oversized first
    // candidate and 1300000000 in the small later one. IMG_2 can be found only with its number
    // behind the extension.
    write_zip(zip, {{"Takeout/Google Photos/2019/IMG_1.jpg.json", R"({"photoTakenTime":{"timestamp":1500000000}})"},
                    {"Takeout/Google Photos/2019/IMG_2.jpg(1).json", R"({"creationTime":{"timestamp":1400000000}})"},
                    {"Takeout/Google Photos/2019/IMG_4.jpg.json",
                     R"({"photoTakenTime":{"timestamp":1400000000}, "pad":")" + std::string(600 * 1000, 'p') + "\"}"},
                    {"Takeout/Google Photos/2019/IMG_4.json", R"({"photoTakenTime":{"timestamp":1300000000}})"}});
    const auto in = [&zip](const std::string& entry) {
        const auto f = metadata::read_takeout_json_in_zip({zip, entry});
        return f ? f->capture : std::nullopt;
    };
    EXPECT_EQ(in("Takeout/Google Photos/2019/IMG_1.jpg"), metadata::local_time_from_unix(1500000000));
    // Two rules at once: backslashes match the stored slashes, and without "-edited" the name
    // leads to IMG_1.jpg.json of the unedited photo.
    EXPECT_EQ(in("Takeout\\Google Photos\\2019\\IMG_1-edited.jpg"), metadata::local_time_from_unix(1500000000));
    // The number moves from IMG_2(1).jpg to IMG_2.jpg(1).json, whose only time is creationTime.
    EXPECT_EQ(in("Takeout/Google Photos/2019/IMG_2(1).jpg"), metadata::local_time_from_unix(1400000000));
    EXPECT_EQ(in("Takeout/Google Photos/2019/IMG_4.jpg"), metadata::local_time_from_unix(1300000000))
        << "an entry over 512 KiB is passed over";
    // IMG_1.jpg has its JSON under 2019 only; a side file in a neighbouring folder is not used.
    EXPECT_EQ(in("Takeout/Google Photos/2020/IMG_1.jpg"), std::nullopt);
}

}  // namespace
