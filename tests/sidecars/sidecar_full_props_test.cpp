// The full sidecar's property list, the value texts it is made of, the packet text built
// from it, and the date and MakerNote facts read from EXIF tags.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "sidecars/sidecar_full.h"

namespace sidecars_sidecar_full_props_test {

using sidecar_full::PropertyEntry;
using sidecar_full::SidecarFields;

// Exercises the sidecar_full builders purely in memory: a SidecarFields record or a map of EXIF
// tags goes in, and the returned lists, texts and enums are compared. build_property_list yields
// the ordered rows; missing_properties and fresh_full_packet turn a record into text for an
// existing or a new packet, and xmp's own parser reads results back. The list and packet tests
// share one rich record, so a changed value there shifts expectations in both. The clock below is
// handed in as a constant so that whole texts can be compared.
const std::string kNow = "2026-09-16T11:22:05+02:00";

// Keeps order and repeats, so comparing the result checks the sequence of rows and also names that
// occur twice.
std::vector<std::string> names(const std::vector<PropertyEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
}

// Returns the first row of that name, or null. The pointer points into the list, so it must not
// outlive it; with a temporary list it is good only until the end of the full expression.
const PropertyEntry* find(const std::vector<PropertyEntry>& list, const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

// Values are picked to reach branches: an ampersand to escape, keywords and tags that differ only
// in case, a western longitude, an altitude below zero, and catalog make and lens texts that
// differ from their EXIF counterparts.
SidecarFields full_record() {
    SidecarFields f;
    f.title = "Title";
    f.description = "Caption";
    f.rights = "\xC2\xA9 2024 A & B";
    f.creator = "Ann";
    f.keywords = {"Paris", "paris"};
    f.auto_tags = {"PARIS", "Tower"};
    f.auto_tags_generator = "gen";
    f.rating = 4;
    f.label = "Red";
    f.creator_tool = "Cam 1.0";
    f.document_id = "abc";
    f.camera_make = "Canon EOS";
    f.camera_model = "R5";
    f.lens_model = "RF 50";
    f.color_space = "sRGB";
    f.orientation = 1;
    f.width = 6000;
    f.height = 4000;
    f.bit_depth = 8;
    f.iso = 100;
    f.focal_len_35 = 50;
    f.f_number = 2.8;
    f.exposure_time = 0.004;
    f.focal_len = 50;
    f.gps = std::pair{48.858370, -2.2945};
    f.gps_alt = -12.5;
    // False is a recorded fact, not a missing one: it still yields an exif:Flash row.
    f.flash_fired = false;
    f.maker_note = {sidecar_full::MakerNote::Kind::SeenWithSize, 8192};
    f.read_text = "EXIT";
    f.text_engine = "tesseract eng";
    f.dates = sidecar_full::SidecarDates{"2021-07-04T18:30:05", "2021-07-04T18:30:06", "2021-07-05T09:00:00",
                                         sidecar_full::DateSource::ExifOriginal};
    f.exif_tags = {{"Make", "Canon"}, {"Copyright", " "}, {"ExposureProgram", "2"}, {"DateTimeOriginal", "x"},
                   {"MakerNote", "[8192 bytes]"}, {"LensModel", "RF 50mm"}, {"Zeta", "z<"}};
    return f;
}

TEST(SidecarPropertyList, EmptyRecordGivesTheFiveAlwaysRows) {
    const auto list = sidecar_full::build_property_list({}, kNow);
    // These rows need no input: the time of writing, and four statements about what was or was not
    // read. They are why even an empty record gives a non-empty list.
    EXPECT_EQ(names(list), (std::vector<std::string>{"xmp:MetadataDate", "qzm:MakerNote", "qzm:EmbeddedXmpPacket",
                                                     "qzm:IptcIim", "qzm:MwgWriterRule"}));
    EXPECT_EQ(list[0].content, kNow);
    EXPECT_EQ(list[1].content, "no vendor MakerNote was seen in this file. Orrerium does not decode MakerNotes in any case");
    // Row content is already escaped for XML, so the apostrophe appears as an entity here and must
    // not be escaped again when the packet is put together.
    EXPECT_NE(list[2].content.find("the image&apos;s own APP1"), std::string::npos);
    EXPECT_EQ(list[4].content, "XMP: written; EXIF: kept in step by the file&apos;s own writer; IPTC IIM: never "
                               "\xE2\x80\x94 Orrerium does not read that container, so it does not rewrite it");
    // Without a clock handed in, the local time now in its XMP form.
    EXPECT_TRUE(std::regex_match(sidecar_full::build_property_list({})[0].content,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST(SidecarPropertyList, FullRecordInOrder) {
    const auto list = sidecar_full::build_property_list(full_record(), kNow);
    // aux:Lens and tiff:Make occur twice: once from the catalog, then again from the differing
    // EXIF texts, placed after the GPS rows.
    EXPECT_EQ(names(list),
              (std::vector<std::string>{
                  "dc:title", "dc:description", "dc:rights", "dc:creator", "dc:subject", "xmp:Rating", "xmp:Label",
                  "xmp:CreatorTool", "xmp:CreateDate", "xmp:ModifyDate", "xmp:MetadataDate", "xmpRights:Marked",
                  "xmpRights:UsageTerms", "xmpMM:DocumentID", "xmpMM:InstanceID", "photoshop:DateCreated", "tiff:Make",
                  "tiff:Model", "tiff:Orientation", "tiff:ImageWidth", "tiff:ImageLength", "tiff:BitsPerSample",
                  "exif:DateTimeOriginal", "exif:ISOSpeedRatings", "exif:FNumber", "exif:ExposureTime",
                  "exif:FocalLength", "exif:FocalLengthIn35mmFilm", "exif:ColorSpace", "exif:PixelXDimension",
                  "exif:PixelYDimension", "exif:Flash", "exif:GPSLatitude", "exif:GPSLongitude", "exif:GPSAltitude",
                  "exif:GPSAltitudeRef", "aux:Lens", "aux:Lens", "tiff:Make", "Iptc4xmpCore:AltTextAccessibility",
                  "qzm:AccessibilityTextIsMachineRead", "qzm:AccessibilityTextRecogniser", "qz:AutoTags",
                  "qz:AutoTagsHumanAuthored", "qz:AutoTagsGenerator", "qzm:MakerNote", "qzm:EmbeddedXmpPacket",
                  "qzm:IptcIim", "qzm:MwgDateSource", "qzm:MwgIptcDigestGate", "qzm:MwgWriterRule", "qzm:AsRead"}));
    // Dereferences without a null check, so ask it only for names known to be in the list. For a
    // repeated name it gives the first row.
    auto content = [&](const std::string& n) { return find(list, n)->content; };
    // The user's keywords are both kept although they differ only in case. The automatic tag PARIS
    // matches one of them when case is ignored and is dropped, while Tower is new and goes last.
    EXPECT_EQ(content("dc:subject"),
              "<dc:subject><rdf:Bag><rdf:li>Paris</rdf:li><rdf:li>paris</rdf:li><rdf:li>Tower</rdf:li></rdf:Bag>"
              "</dc:subject>");
    // A structured property holds its complete element as content, tags included, whereas a simple
    // one such as xmp:Rating holds just the value.
    EXPECT_EQ(content("dc:rights"),
              "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">\xC2\xA9 2024 A &amp; B</rdf:li></rdf:Alt></dc:rights>");
    EXPECT_EQ(content("xmpRights:Marked"), "True");
    EXPECT_EQ(content("xmpMM:InstanceID"), "xmp.iid:abc");
    EXPECT_EQ(content("tiff:Make"), "Canon EOS");  // the catalog's make comes first
    EXPECT_EQ(content("tiff:BitsPerSample"), "<tiff:BitsPerSample><rdf:Seq><rdf:li>8</rdf:li></rdf:Seq></tiff:BitsPerSample>");
    EXPECT_EQ(content("exif:FNumber"), "28/10");
    EXPECT_EQ(content("exif:ExposureTime"), "1/250");
    EXPECT_EQ(content("exif:FocalLength"), "50/1");
    EXPECT_EQ(content("exif:Flash"),
              "<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>False</exif:Fired></exif:Flash>");
    // Degrees, then decimal minutes to four places: 0.858370 * 60 = 51.5022. The sign becomes the
    // letter, so -2.2945 gives 2 degrees, 0.2945 * 60 = 17.6700, and W.
    EXPECT_EQ(content("exif:GPSLatitude"), "48,51.5022N");
    EXPECT_EQ(content("exif:GPSLongitude"), "2,17.6700W");
    // The rational carries only the magnitude, 12.5 as 125/10; the minus sign of -12.5 moves to
    // GPSAltitudeRef, where 1 means below sea level.
    EXPECT_EQ(content("exif:GPSAltitude"), "125/10");
    EXPECT_EQ(content("exif:GPSAltitudeRef"), "1");
    EXPECT_EQ(content("qzm:MwgDateSource"), "EXIF");
    EXPECT_EQ(content("qzm:AsRead"),
              "<qzm:AsRead><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><qzm:key>ExposureProgram</qzm:key>"
              "<qzm:value>2</qzm:value></rdf:li><rdf:li rdf:parseType=\"Resource\"><qzm:key>Zeta</qzm:key>"
              "<qzm:value>z&lt;</qzm:value></rdf:li></rdf:Bag></qzm:AsRead>");
    EXPECT_NE(content("qzm:MakerNote").find("carries a 8192-byte vendor MakerNote"), std::string::npos);
    EXPECT_EQ(find(list, "tiff:Copyright"), nullptr);  // blank EXIF values are skipped
    // A prefix without a namespace URI could not be declared in the packet, which would make its
    // XML unusable to a namespace-aware reader.
    for (const auto& e : list) EXPECT_FALSE(sidecar_full::namespace_uri(e.prefix).empty()) << e.name;
}

TEST(SidecarPropertyList, TextLengthsTagCapAndZeroAltitude) {
    SidecarFields f;
    f.read_text = std::string(249, 'a') + "\xC3\xA9";  // 250 characters, 251 bytes
    EXPECT_TRUE(find(sidecar_full::build_property_list(f, kNow), "Iptc4xmpCore:AltTextAccessibility"));
    // Also 251 bytes, like the text before it, but 251 characters: the limit of 250 for the short
    // property counts characters, so this one moves to the extended description.
    f.read_text = std::string(251, 'a');
    const auto longer = sidecar_full::build_property_list(f, kNow);
    EXPECT_TRUE(find(longer, "Iptc4xmpCore:ExtDescrAccessibility"));
    EXPECT_FALSE(find(longer, "qzm:AccessibilityTextRecogniser"));  // no engine recorded

    SidecarFields tags;
    // Three-digit padding makes the map's text order equal the numeric order. The cap of 512
    // entries therefore keeps Tag000 to Tag511 and cuts from Tag512 on.
    for (int i = 0; i < 600; ++i) tags.exif_tags[fmt::format("Tag{:03}", i)] = "v";
    // The plain auto copies the string before the temporary list is destroyed; a reference here
    // would dangle.
    const auto as_read = find(sidecar_full::build_property_list(tags, kNow), "qzm:AsRead")->content;
    EXPECT_NE(as_read.find("<qzm:key>Tag511</qzm:key>"), std::string::npos);
    EXPECT_EQ(as_read.find("<qzm:key>Tag512</qzm:key>"), std::string::npos);

    SidecarFields level;
    // Zero is set, not absent, yet it gives no row: neither altitude nor its reference is written,
    // and a zero exposure has no rational text.
    level.gps_alt = 0;
    level.exposure_time = 0;
    const auto l = sidecar_full::build_property_list(level, kNow);
    EXPECT_FALSE(find(l, "exif:GPSAltitude"));
    EXPECT_FALSE(find(l, "exif:GPSAltitudeRef"));
    EXPECT_FALSE(find(l, "exif:ExposureTime"));
}

TEST(SidecarPropertyList, RationalTexts) {
    // Whole numbers go over 1. Fractions such as 0.3 become one over the rounded reciprocal, 1/0.3
    // = 3.33 giving 1/3. Others use a decimal denominator, unreduced, so 2.8 is 28/10 and 1.23456
    // rounds to 1235/1000. The extremes are pinned too: 1e-7 falls to 0/1, and 1e30 is held at the
    // largest signed 64-bit value.
    const std::pair<double, const char*> cases[] = {
        {0.004, "1/250"}, {0.3, "1/3"}, {2.8, "28/10"}, {50, "50/1"}, {1.23456, "1235/1000"}, {2, "2/1"},
        {0.5, "1/2"},     {1e-7, "0/1"}, {1e30, "9223372036854775807/1"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(sidecar_full::rational_text(x), want) << x;
    // Zero, negative and non-finite input gives no text at all, so callers must handle an empty
    // result.
    for (double x : {0.0, -1.0, std::nan(""), double(INFINITY)}) EXPECT_FALSE(sidecar_full::rational_text(x)) << x;
}

TEST(SidecarPropertyList, GpsTextReadsBackEvenNearAWholeDegree) {
    // The flag picks the letters: true for latitude (N or S), false for longitude (E or W).
    EXPECT_EQ(sidecar_full::gps_coordinate_text(-33.8568, true), "33,51.4080S");
    EXPECT_EQ(sidecar_full::gps_coordinate_text(151.2153, false), "151,12.9180E");
    // 0.9999999° would print 60.0000 minutes, which no reader accepts: carried into the degree.
    const std::string near = sidecar_full::gps_coordinate_text(47.9999999, true);
    EXPECT_EQ(near, "48,0.0000N");
    // Passed as longitudes because -179.99999999 lies outside the latitude range. Minutes are
    // printed to four places, an error of at most about 0.00000083 degrees, well inside the
    // tolerance of 1e-5.
    for (double v : {47.9999999, -0.00000001, 12.345678, -179.99999999}) {
        const auto back = xmp::parse_gps_coordinate(sidecar_full::gps_coordinate_text(v, false));
        ASSERT_TRUE(back) << v;
        EXPECT_NEAR(*back, v, 1e-5) << v;
    }
}

TEST(SidecarPackets, PropertyTestsAndMissingProperties) {
    // The check scans text and does not parse: a name counts when a delimiter follows it. The scan
    // goes on past the longer name dc:titles, a name cut off at the end of the text does not
    // count, and one inside an XML comment does.
    EXPECT_TRUE(sidecar_full::packet_has_property("<a dc:title=\"x\"/>", "dc:title"));
    EXPECT_TRUE(sidecar_full::packet_has_property("<dc:title>\n", "dc:title"));
    EXPECT_TRUE(sidecar_full::packet_has_property("<dc:titles/><dc:title/>", "dc:title"));
    EXPECT_FALSE(sidecar_full::packet_has_property("<dc:titles/>", "dc:title"));
    EXPECT_FALSE(sidecar_full::packet_has_property("<dc:title", "dc:title"));
    EXPECT_TRUE(sidecar_full::packet_has_property("<!-- <dc:title> -->", "dc:title"));

    SidecarFields f;
    f.title = "New";
    f.rating = 3;
    f.camera_make = "Canon EOS";
    // Both makes produce a tiff:Make row, but an element may not carry the same attribute twice,
    // so only the first, the catalog's, may be added.
    f.exif_tags = {{"Make", "Canon"}};
    // A title in a second description counts; the rating is already there as an attribute.
    const std::string existing = "<rdf:Description xmp:Rating=\"1\"/><rdf:Description><dc:title/></rdf:Description>";
    const auto add = sidecar_full::missing_properties(f, existing, kNow);
    std::vector<std::string> attrs;
    for (const auto& [n, v] : add.attributes) attrs.push_back(n + "=" + v);
    EXPECT_EQ(attrs, (std::vector<std::string>{"xmp:MetadataDate=" + kNow, "tiff:Make=Canon EOS",
                                               "qzm:MakerNote=" + sidecar_full::build_property_list({}, kNow)[1].content,
                                               "qzm:EmbeddedXmpPacket=" + sidecar_full::build_property_list({}, kNow)[2].content,
                                               "qzm:IptcIim=" + sidecar_full::build_property_list({}, kNow)[3].content,
                                               "qzm:MwgWriterRule=" + sidecar_full::build_property_list({}, kNow)[4].content}));
    // The title is the one property of this record written as an element, and the packet already
    // has it.
    EXPECT_EQ(add.elements, "");
    // Only prefixes that the added properties use are listed, sorted by prefix; dc is absent
    // because the title is not added.
    EXPECT_EQ(add.namespaces, (std::vector<std::pair<std::string, std::string>>{
                                  {"qzm", std::string(sidecar_full::kQzmNamespace)},
                                  {"tiff", "http://ns.adobe.com/tiff/1.0/"},
                                  {"xmp", "http://ns.adobe.com/xap/1.0/"}}));
}

TEST(SidecarPackets, TemplateAndFreshPacket) {
    EXPECT_EQ(sidecar_full::kEmptyPacket.size(), 226u);
    // Compared whole, so any change to spacing, attribute order or wording shows here. Namespace
    // declarations come before the properties, and only the two prefixes in use are declared.
    EXPECT_EQ(sidecar_full::fresh_full_packet({}, kNow),
              "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
              "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
              "xmlns:qzm=\"" + std::string(sidecar_full::kQzmNamespace) + "\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
              "xmp:MetadataDate=\"" + kNow + "\" qzm:MakerNote=\"no vendor MakerNote was seen in this file. Orrerium "
              "does not decode MakerNotes in any case\" qzm:EmbeddedXmpPacket=\"Orrerium reads the .xmp sidecar beside "
              "a photo, not an XMP packet spliced into the image&apos;s own APP1 segment. If this file carries one, "
              "nothing from it is in this sidecar.\" qzm:IptcIim=\"Orrerium does not read the legacy IPTC IIM "
              "(Photoshop APP13 / 8BIM) block. If this file carries one, nothing from it is in this sidecar \xE2\x80\x94 "
              "and because it was never read, its IPTCDigest could not be computed and the MWG digest gate could not "
              "be evaluated.\" qzm:MwgWriterRule=\"XMP: written; EXIF: kept in step by the file&apos;s own writer; IPTC "
              "IIM: never \xE2\x80\x94 Orrerium does not read that container, so it does not rewrite it\">"
              "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");

    const std::string full = sidecar_full::fresh_full_packet(full_record(), kNow);
    const auto p = xmp::parse_packet(full);
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.rights, "\xC2\xA9 2024 A & B");
    // The automatic tag Tower was merged into dc:subject, so on reading back it cannot be told
    // from the user's keywords by this field alone.
    EXPECT_EQ(p.keywords, "[\"Paris\",\"paris\",\"Tower\"]");
    EXPECT_EQ(p.rating, 4);
    EXPECT_EQ(p.creator, "Ann");
    EXPECT_EQ(p.date_created->text, "2021-07-04 18:30:05");
    const auto s = xmp::summarize_packet(full);
    EXPECT_TRUE(s.has_gps);
    EXPECT_NEAR(*s.gps_lat, 48.858370, 1e-5);
    EXPECT_EQ(s.keyword_count, 3u);
    EXPECT_EQ(sidecar_full::key_properties_present(full).size(), 10u);  // all but the extended description
    // Filling in is idempotent: a packet built from a record lacks nothing of that record, so a
    // second pass adds nothing.
    EXPECT_TRUE(sidecar_full::missing_properties(full_record(), full, kNow).empty());
}

TEST(SidecarDates, ExifDatesToIso) {
    using sidecar_full::exif_date_to_iso;
    EXPECT_EQ(exif_date_to_iso("2021:07:04 18:30:05", "042", "+02:00"), "2021-07-04T18:30:05.042+02:00");
    EXPECT_EQ(exif_date_to_iso("2021:07:04 18:30:05", std::nullopt, "+02:00"), "2021-07-04T18:30:05+02:00");
    // Outer spaces are trimmed, and only the digits of the sub-second text are used, so a1b gives
    // .1.
    EXPECT_EQ(exif_date_to_iso(" 2021:07:04 18:30:05 ", "a1b", "Z"), "2021-07-04T18:30:05.1Z");
    // Unusable extras are dropped without losing the date: no digits means no fraction, and an
    // offset of four digits without a colon is left out, while hours alone are accepted below.
    EXPECT_EQ(exif_date_to_iso("2021:07:04 18:30:05", "xx", "+0200"), "2021-07-04T18:30:05");
    EXPECT_EQ(exif_date_to_iso("2021:07:04 18:30:05", std::nullopt, "-05"), "2021-07-04T18:30:05-05");
    EXPECT_FALSE(exif_date_to_iso("2021/07/04 18:30:05", std::nullopt, std::nullopt));
    EXPECT_FALSE(exif_date_to_iso("2021:07:04 18:30", std::nullopt, std::nullopt));
    EXPECT_FALSE(exif_date_to_iso("2021:07:04", std::nullopt, std::nullopt));
    // A time cut inside a character gives no date rather than broken text.
    EXPECT_FALSE(exif_date_to_iso("2021:07:04 18:30:0\xC3\xA9", std::nullopt, std::nullopt));

    using sidecar_full::DateSource;
    // An EXIF original date that is present but malformed still claims the source. The catalog's
    // time is not used in its place, so there is a source but no date.
    std::map<std::string, std::string> tags{{"DateTimeOriginal", "2021/07/04 18:30:05"}};
    auto d = sidecar_full::dates_for(tags, "2019-03-02 10:00:00");
    EXPECT_FALSE(d.date_created);
    EXPECT_EQ(d.source, DateSource::ExifOriginal);
    // Each date uses its own companions: the original takes its sub-seconds but not the digitized
    // date's offset Z. The blank DateTime counts as missing, hence no modify date.
    tags = {{"DateTimeOriginal", "2021:07:04 18:30:05"}, {"SubSecTimeOriginal", "042"}, {"DateTime", " "},
            {"DateTimeDigitized", "2021:07:04 18:30:06"}, {"OffsetTimeDigitized", "Z"}};
    d = sidecar_full::dates_for(tags, std::nullopt);
    EXPECT_EQ(d.date_created, "2021-07-04T18:30:05.042");
    EXPECT_EQ(d.source, DateSource::ExifOriginalWithSubsec);
    EXPECT_EQ(d.create_date, "2021-07-04T18:30:06Z");
    EXPECT_FALSE(d.modify_date);
    d = sidecar_full::dates_for({}, "2019-03-02 10:00:00");
    EXPECT_EQ(d.date_created, "2019-03-02T10:00:00");
    EXPECT_EQ(d.source, DateSource::CatalogCaptureTime);
    // A blank catalog time is treated like none.
    EXPECT_EQ(sidecar_full::dates_for({}, "  ").source, DateSource::None);
}

TEST(SidecarDates, MakerNoteSizes) {
    using K = sidecar_full::MakerNote::Kind;
    // The size is the first number that fits 64 bits, whatever punctuation stands before it. The
    // twenty-digit number overflows and is passed over, so the scan reaches 7. Text without a
    // usable number, even an empty one, still means a MakerNote was seen, with size 0.
    const std::pair<const char*, std::pair<K, uint64_t>> cases[] = {
        {"[8192 bytes of vendor data - not decoded]", {K::SeenWithSize, 8192}},
        {"[binary]", {K::SeenUnrecorded, 0}},
        {"[[+12 bytes]", {K::SeenWithSize, 12}},
        {"- + [99999999999999999999 bytes] 7", {K::SeenWithSize, 7}},
        {"", {K::SeenUnrecorded, 0}},
    };
    for (const auto& [text, want] : cases) {
        const auto m = sidecar_full::maker_note_of({{"MakerNote", text}});
        EXPECT_EQ(m.kind, want.first) << text;
        EXPECT_EQ(m.size, want.second) << text;
    }
    // Only a missing tag means not seen.
    EXPECT_EQ(sidecar_full::maker_note_of({}).kind, K::NotSeen);
}

}  // namespace
