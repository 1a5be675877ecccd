// The viewer rows of a file: keys by directory, groups by tag name, how values are rendered
// and cut, their order, the duplicates, and the limits on fields and rows.
#include <gtest/gtest.h>

#include <cstring>

#include "metadata/file_meta.h"
#include "metadata/meta_rows.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_meta_rows_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using metadata::FileMeta;
using library::MetaGroup;
using library::MetaRow;
using testing_support::TempDir;

// One directory entry as a TIFF file stores it.
struct Entry {
    uint16_t tag;
    uint16_t type;
    // Number of values, not bytes. It is written as given, while tiff() lays the data out by
    // bytes.size(), so a caller must keep the two in step.
    uint32_t count;
    std::string bytes;  // the value, count × the type's size
};

// Low byte first, as the "II" header promises: 0x0112 becomes 12 01.
void put16(std::string& s, uint16_t v) { s.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A little-endian TIFF with these directories chained one after another, entries exactly as
// given (duplicates, unknown types and all).
std::string tiff(const std::vector<std::vector<Entry>>& directories) {
    std::string out = "II*";
    // The zero is the high byte of the 16-bit number 42. It is added as a character because a
    // string literal assigned as text ends at its first zero.
    out += '\0';
    // The first directory follows the 8-byte header directly.
    put32(out, 8);
    for (std::size_t d = 0; d < directories.size(); ++d) {
        const auto& entries = directories[d];
        // Offsets in a TIFF count from the start of the file, and out holds the file from its
        // first byte, so its size is the position of this directory.
        const std::size_t dir_at = out.size();
        // Two bytes of entry count, 12 for each entry and 4 for the offset of the next directory.
        // Five entries take 66 bytes, so the values of a first directory start at 8 + 66 = 74.
        const std::size_t dir_size = 2 + entries.size() * 12 + 4;
        std::string data;
        std::string dir;
        put16(dir, static_cast<uint16_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(dir, e.tag);
            put16(dir, e.type);
            put32(dir, e.count);
            // A value of up to four bytes sits in the entry itself, padded with zeros at its end;
            // a longer one goes behind the directory and the entry holds its offset.
            if (e.bytes.size() <= 4) {
                std::string inline_value = e.bytes;
                inline_value.resize(4, '\0');
                dir += inline_value;
            } else {
                // Must be worked out before the value is appended, as data.size() is then the
                // value's own start. In a first directory of five entries, "ACME" with its zero
                // lands at 74 and the next long value at 80.
                put32(dir, static_cast<uint32_t>(dir_at + dir_size + data.size()));
                data += e.bytes;
                // TIFF wants values and directories at even offsets. The 5 bytes of "ACME"
                // therefore take up 6.
                if (data.size() % 2) data += '\0';
            }
        }
        const bool last = d + 1 == directories.size();
        // Zero ends the chain. Otherwise the next directory starts where this one's values end,
        // which is known only after the loop over the entries.
        put32(dir, last ? 0 : static_cast<uint32_t>(dir_at + dir_size + data.size()));
        out += dir + data;
    }
    return out;
}

// Type 2 is text, and its count includes the closing zero: "ACME" has a count of 5.
Entry ascii(uint16_t tag, const std::string& text) {
    std::string bytes = text;
    bytes += '\0';
    return {tag, 2, static_cast<uint32_t>(bytes.size()), bytes};
}
// Type 3 is a 16-bit number, so a single value always fits inside the entry.
Entry short_value(uint16_t tag, uint16_t v) {
    std::string b;
    put16(b, v);
    return {tag, 3, 1, b};
}

// The way in for entries that must reach the reader exactly as written, such as duplicates or
// unknown types. The same path is given twice, since the file is its own origin and not a copy
// taken out of an archive.
FileMeta read_tiff(const std::vector<std::vector<Entry>>& directories) {
    TempDir dir;
    write_file(dir / "f.tif", tiff(directories));
    return metadata::read_metadata(dir / "f.tif", dir / "f.tif");
}

// The way in for ordinary fields, written by the EXIF library from what fill sets.
FileMeta read_jpeg(const std::function<void(Exiv2::ExifData&)>& fill) {
    TempDir dir;
    exif_jpeg(dir / "f.jpg", fill);
    return metadata::read_metadata(dir / "f.jpg", dir / "f.jpg");
}

// Returns the first row with this key, or null. The pointer goes into m.rows, so m must outlive it
// and its rows must not change meanwhile.
const MetaRow* row(const FileMeta& m, const std::string& key) {
    for (const auto& r : m.rows)
        if (r.key == key) return &r;
    return nullptr;
}

std::vector<std::string> keys(const FileMeta& m) {
    std::vector<std::string> out;
    for (const auto& r : m.rows) out.push_back(r.key);
    return out;
}

TEST(MetaRows, KeysByDirectoryAndOrder) {
    // Three image directories: the primary image, the thumbnail, and a third.
    const FileMeta m = read_tiff({
        {short_value(0x0100, 640), ascii(0x010F, "ACME"), short_value(0x0112, 6), ascii(0x0110, "First"),
         ascii(0x0110, "Second")},
        {short_value(0x0100, 160), short_value(0x0112, 1)},
        {short_value(0x0100, 32)},
    });
    // "Ifd2:ImageWidth" comes before "ImageWidth" because "f" is a lower byte than "m". A key from
    // the primary image has no prefix; the date note follows after the sorted rows.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"Make", "Model", "Ifd2:ImageWidth", "ImageWidth", "Orientation",
                                                 "Thumbnail:ImageWidth", "Thumbnail:Orientation", "Note:DateSource"}))
        << "camera rows first, then the other group in byte order of keys";
    // A missing row is a null pointer, so the test has to stop before the lines that read through
    // it.
    ASSERT_TRUE(row(m, "Model"));
    EXPECT_EQ(row(m, "Model")->value, "First") << "of a tag met twice in one directory the first stays";
    EXPECT_EQ(row(m, "Thumbnail:Orientation")->grp, MetaGroup::Other);
    EXPECT_EQ(row(m, "Model")->grp, MetaGroup::Camera);
}

TEST(MetaRows, ValueRendering) {
    // One text field holding 70 pieces, each ended by a zero; the reader gives their number
    // instead of the list.
    std::string seventy_strings;
    for (int i = 0; i < 70; ++i) seventy_strings += "s" + std::to_string(i) + '\0';
    std::string long_description(511, 'a');
    long_description += "\xC3\xA9" + std::string(100, 'b');  // byte 512 falls inside "é"
    const FileMeta m = read_jpeg([&](Exiv2::ExifData& ed) {
        // EXIF puts an 8-byte character code in front of the comment text. With the code left at
        // zero the text counts as binary, and the 100 bytes reported are 8 + 92.
        add_bytes(ed, "Exif.Photo.UserComment", std::string(8, '\0') + std::string(92, 'c'));
        add_bytes(ed, "Exif.Photo.SceneType", std::string(1, '\x01'));
        add_ascii_bytes(ed, "Exif.Image.ImageDescription", long_description);
        add_ascii_bytes(ed, "Exif.Image.Software", seventy_strings);
        // The length is explicit because the constructor would otherwise stop at the first zero.
        // The empty pieces between and after the zeros drop out, which leaves "North, Pier".
        add_ascii_bytes(ed, "Exif.Image.DocumentName", std::string("North\0\0Pier\0\0\0\0", 15));
        add_ascii_bytes(ed, "Exif.Image.PageName", std::string("  \0\0", 4));
        // 0xE9 and 0xFF are not valid UTF-8 here. Each becomes one replacement character, the
        // three bytes EF BF BD, and the text around them stays.
        add_ascii_bytes(ed, "Exif.Image.HostComputer", std::string("caf\xE9 \xFF", 6));
        // The library parses the values from text, so this builds "1 1 1 ..." with 100 numbers and
        // no leading space.
        add(ed, "Exif.Image.0xc201", Exiv2::unsignedShort, [] {
            std::string t;
            for (int i = 0; i < 100; ++i) t += i ? " 1" : "1";
            return t;
        }());
        add(ed, "Exif.GPSInfo.GPSVersionID", Exiv2::unsignedByte, "2 3 0 0");
        add_bytes(ed, "Exif.GPSInfo.GPSProcessingMethod", std::string("ASCII\0\0\0GPS", 11));
        add_bytes(ed, "Exif.Photo.MakerNote", std::string(31000, 'm'));
    });
    ASSERT_TRUE(row(m, "UserComment"));
    EXPECT_EQ(row(m, "UserComment")->value, "[100 bytes of binary]");
    EXPECT_EQ(row(m, "UserComment")->grp, MetaGroup::Keywords);
    ASSERT_TRUE(row(m, "SceneType"));
    EXPECT_FALSE(row(m, "SceneType")->value.starts_with("[")) << "short opaque values show as the reader renders them";
    // The é takes bytes 512 and 513. A cut at 512 would leave half a character, so the cut moves
    // back to 511 before the marker is added.
    EXPECT_EQ(row(m, "ImageDescription")->value, std::string(511, 'a') + "[...]");
    EXPECT_EQ(row(m, "Software")->value, "[70 values]");
    EXPECT_EQ(row(m, "DocumentName")->value, "North, Pier");
    EXPECT_FALSE(row(m, "PageName")) << "a value that trims to nothing gives no row";
    EXPECT_EQ(row(m, "HostComputer")->value, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    ASSERT_TRUE(row(m, "0xc201"));
    EXPECT_EQ(row(m, "0xc201")->value, "[100 values]");
    EXPECT_EQ(row(m, "0xc201")->grp, MetaGroup::Other);
    EXPECT_EQ(row(m, "MakerNote")->value, "[31000 bytes of vendor data - not decoded]");
    EXPECT_EQ(row(m, "MakerNote")->grp, MetaGroup::Camera);
    // The first is a list of numbers and the second opaque bytes, yet both belong to the location
    // group.
    for (const char* gps : {"GPSVersionID", "GPSProcessingMethod"}) {
        ASSERT_TRUE(row(m, gps)) << gps;
        EXPECT_EQ(row(m, gps)->grp, MetaGroup::Location) << gps;
    }
    for (const auto& r : m.rows) EXPECT_LE(r.value.size(), metadata::kMaxRowValueBytes + 5) << r.key;
}

TEST(MetaRows, UnknownValueTypes) {
    // Type 99 is no EXIF type: the row says so instead of guessing at the bytes.
    const FileMeta m = read_tiff({{short_value(0x0100, 1), Entry{0xC300, 99, 3, "abc"}}});
    const MetaRow* r = row(m, "0xc300");
    ASSERT_TRUE(r);
    // Both the type and the count come straight from the entry, and the unknown tag appears as its
    // number in lower-case hex.
    EXPECT_EQ(r->value, "[unreadable field: type 99, 3 values]");
}

TEST(MetaRows, FieldLimitAndRowOrder) {
    // 450 fields in two directories (the EXIF library reads no directory of more than 256).
    std::vector<Entry> primary, thumbnail;
    // 225 entries stay below the library's 256 for one directory, so only the reader's own limit
    // of 400 comes into play.
    for (int i = 0; i < 225; ++i) primary.push_back(short_value(static_cast<uint16_t>(0xE000 + i), 7));
    for (int i = 0; i < 225; ++i) thumbnail.push_back(short_value(static_cast<uint16_t>(0xE000 + i), 8));
    TempDir dir;
    write_file(dir / "many.tif", tiff({primary, thumbnail}));
    write_file(dir / "many.xmp",
               "<x:xmpmeta><rdf:Description xmp:Rating=\"2\"><dc:subject><rdf:Bag><rdf:li>beach</rdf:li>"
               "<rdf:li>sunset</rdf:li></rdf:Bag></dc:subject></rdf:Description></x:xmpmeta>");
    const FileMeta m = metadata::read_metadata(dir / "many.tif", dir / "many.tif");
    // 400 fields, the note on truncation, two XMP rows and the date note.
    ASSERT_EQ(m.rows.size(), 400u + 1 + 2 + 1);
    EXPECT_TRUE(std::is_sorted(m.rows.begin(), m.rows.begin() + 400,
                               [](const MetaRow& a, const MetaRow& b) { return a.key < b.key; }));
    EXPECT_EQ(m.rows[224].key, "0xe0e0");
    // The primary directory is met first and gives all its 225 fields. The thumbnail adds 175
    // more, the last being 0xE000 + 174 = 0xE0AE. In the sorted list "0" comes before "T", so the
    // primary fields also stand first.
    EXPECT_EQ(m.rows[399].key, "Thumbnail:0xe0ae") << "the first 400 fields met, then sorted";
    // Only the fields are sorted. This note and the rows after it keep the order in which they
    // were added.
    EXPECT_EQ(m.rows[400].key, "Note:FieldsTruncated");
    EXPECT_EQ(m.rows[400].value, "this file carries more than 400 fields; the rest were not read");
    EXPECT_EQ(m.rows[401].key, "Xmp:Rating");
    EXPECT_EQ(m.rows[402].key, "Xmp:Subject");
    EXPECT_EQ(m.rows[402].value, "beach, sunset");
    EXPECT_EQ(m.rows[403].key, "Note:DateSource");
    EXPECT_EQ(m.rows[403].value, "the file's modified time \u2014 NOT a capture time");
    EXPECT_FALSE(row(m, "Note:LocationSource"));
}

TEST(MetaRows, PushAndXmpRows) {
    std::vector<MetaRow> rows;
    metadata::push_meta_row(rows, MetaGroup::Other, "empty", "");
    EXPECT_TRUE(rows.empty());
    // The list is full at 512 rows, and later pushes are dropped without replacing earlier ones:
    // k0 to k511 stay and k512 to k599 are lost.
    for (int i = 0; i < 600; ++i) metadata::push_meta_row(rows, MetaGroup::Other, "k" + std::to_string(i), "v");
    EXPECT_EQ(rows.size(), metadata::kMaxMetaRows);
    EXPECT_EQ(rows.back().key, "k511");

    std::vector<MetaRow> cut;
    metadata::push_meta_row(cut, MetaGroup::Keywords, "long", std::string(600, 'x'));
    EXPECT_EQ(cut[0].value, std::string(512, 'x') + "[...]");
    // Exactly 512 bytes is still within the limit, so no marker is added.
    metadata::push_meta_row(cut, MetaGroup::Keywords, "exact", std::string(512, 'y'));
    EXPECT_EQ(cut[1].value, std::string(512, 'y'));

    metadata::XmpFields x;
    // Keywords normally hold a JSON list, shown joined by commas; text that is no such list is
    // shown as it stands.
    x.keywords = "not a list";
    x.date_created = xmp::XmpDate{"2001-02-03 04:05:06", 2001, 2};
    x.creator = "Ada";
    x.creator_tool = "Tool";
    // Zero is a rating that was set, not a missing one, so it must give a row.
    x.rating = 0;
    std::vector<MetaRow> xr;
    metadata::append_xmp_rows(xr, x);
    // Five fields are set and five rows come out: an unset field such as the title leaves none.
    // The order is fixed by append_xmp_rows, not by the keys, so the creation date comes last.
    ASSERT_EQ(xr.size(), 5u);
    EXPECT_EQ(xr[0].key, "Xmp:Rating");
    EXPECT_EQ(xr[0].value, "0");
    EXPECT_EQ(xr[1].key, "Xmp:Subject");
    EXPECT_EQ(xr[1].value, "not a list");
    EXPECT_EQ(xr[2].grp, MetaGroup::Rights);
    EXPECT_EQ(xr[3].grp, MetaGroup::Camera);
    EXPECT_EQ(xr[4].key, "Xmp:DateCreated");
    EXPECT_EQ(xr[4].grp, MetaGroup::Dates);

    // Groups of names the directory prefix does not change.
    EXPECT_EQ(metadata::exif_group("GPSAnything"), MetaGroup::Location);
    EXPECT_EQ(metadata::exif_group("SubSecTimeDigitized"), MetaGroup::Dates);
    EXPECT_EQ(metadata::exif_group("RelatedSoundFile"), MetaGroup::Keywords);
    EXPECT_EQ(metadata::exif_group("BodySerialNumber"), MetaGroup::Camera);
    EXPECT_EQ(metadata::exif_group("StandardOutputSensitivity"), MetaGroup::Exposure);
    // The prefix outweighs the name: Make alone is a camera row, but the thumbnail's Make goes to
    // the other group.
    EXPECT_EQ(metadata::exif_group("Thumbnail:Make"), MetaGroup::Other);
}

}  // namespace
