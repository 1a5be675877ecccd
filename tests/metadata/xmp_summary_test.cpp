// The tolerant reading of XMP packets: list items, edit histories, other editors' develop
// settings and crops, coordinates, and the flags that tell the write-back a field is there.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "metadata/xmp_summary.h"

namespace metadata_xmp_summary_test {

using xmp::summarize_packet;

// The attributes are pasted straight into the start tag, so a non-empty argument must begin with a
// blank. Only the prefixes x and rdf are declared. Names such as dc:title or crs:HasCrop reach the
// reader with unbound prefixes, and it has to accept them.
std::string packet(const std::string& attributes, const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\"" +
           attributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST(XmpSummary, CountsKeywordsAndHistoryItems) {
    // Of the four keyword items the blank and the empty one do not count, which leaves two.
    // History items count even when empty, so all three are included.
    const auto s = summarize_packet(packet(
        "", "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li> </rdf:li><rdf:li/><rdf:li>b &amp; c</rdf:li></rdf:Bag>"
            "</dc:subject>"
            "<darktable:history><rdf:Seq><rdf:li/><rdf:li></rdf:li><rdf:li darktable:operation=\"exposure\"/>"
            "</rdf:Seq></darktable:history>"));
    EXPECT_EQ(s.keyword_count, 2u);
    EXPECT_EQ(s.history_count, 3u);
    // The history's own items carry darktable attributes, which are develop settings.
    EXPECT_TRUE(s.has_develop);

    // The same number of items as above but without attributes: the history element alone does not
    // mark the photo as developed.
    const auto bare = summarize_packet(packet("", "<darktable:history><rdf:Seq><rdf:li/><rdf:li/><rdf:li/></rdf:Seq>"
                                                  "</darktable:history>"));
    EXPECT_EQ(bare.history_count, 3u);
    EXPECT_FALSE(bare.has_develop);

    // The outer item and the one nested in the title's rdf:Alt make two.
    const auto mm = summarize_packet(packet("", "<xmpMM:History><rdf:Seq><rdf:li><dc:title><rdf:Alt><rdf:li>x</rdf:li></rdf:Alt></dc:title></rdf:li>"
                                                "</rdf:Seq></xmpMM:History>"));
    EXPECT_EQ(mm.history_count, 2u);  // every li start tag under the history counts
    // A title inside an open history is not the photo's title.
    EXPECT_FALSE(mm.has_title);
}

TEST(XmpSummary, DevelopSettingsAndCrops) {
    struct Case {
        std::string attributes, body;
        bool develop, crop;
    };
    // Version and file name alone are no develop settings, while a real setting such as
    // Exposure2012 is. HasSettings and HasCrop go by their value, whatever its letter case, and
    // blanks around it are ignored. A crop edge counts once it is not blank, and a crop does not
    // set the develop flag. The tone curve has its text in a nested list item and still counts.
    const Case cases[] = {
        {" crs:Version=\"15.0\" crs:RawFileName=\"a.CR2\"", "", false, false},
        {" crs:Exposure2012=\"+0.5\"", "", true, false},
        {" crs:HasSettings=\"False\"", "", false, false},
        {"", "<crs:HasSettings>True</crs:HasSettings>", true, false},
        {"", "<crs:HasSettings>false</crs:HasSettings>", false, false},
        {" crs:HasCrop=\"False\"", "", false, false},
        {" crs:HasCrop=\" TRUE \"", "", false, true},
        {" crs:CropTop=\"0.1\"", "", false, true},
        {" crs:CropTop=\" \"", "", false, false},
        {"", "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li></rdf:Seq></crs:ToneCurvePV2012>", true, false},
        {" darktable:xmp_version=\"5\"", "", true, false},
    };
    for (const auto& c : cases) {
        const auto s = summarize_packet(packet(c.attributes, c.body));
        EXPECT_EQ(s.has_develop, c.develop) << c.attributes << c.body;
        EXPECT_EQ(s.has_crop, c.crop) << c.attributes << c.body;
    }
}

TEST(XmpSummary, GpsCoordinates) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Degrees, minutes and seconds add up: "33,52,4.8S" is 33 + 52/60 + 4.8/3600, negated for S. A
    // minus sign together with W does not cancel out, so "-10,30W" is -10.5. Minutes and seconds
    // must lie from 0 to below 60, and unreadable parts after the degrees are dropped. The total
    // may reach 180 but not pass it, on either axis, which is why 91 with an "n" is accepted.
    // Values that are not finite are refused.
    const Case cases[] = {
        {"51,30.5N", 51.0 + 30.5 / 60},
        {"33,52,4.8S", -(33.0 + 52.0 / 60 + 4.8 / 3600)},
        {"-10,30W", -10.5},
        {"12.5", 12.5},
        {" 91,0n ", 91.0},
        {"180,0E", 180.0},
        {"10,x,y", 10.0},
        {"10,60N", std::nullopt},
        {"10,30,60N", std::nullopt},
        {"10,-1N", std::nullopt},
        {"180,0.1E", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"N", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = xmp::parse_gps_coordinate(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) EXPECT_NEAR(*got, *c.want, 1e-9) << c.text;
    }

    // A latitude alone sets its own field; has_gps needs both coordinates.
    const auto one = summarize_packet(packet(" exif:GPSLatitude=\"51,30.5N\"", ""));
    EXPECT_TRUE(one.gps_lat);
    EXPECT_FALSE(one.has_gps);
    // The unreadable attribute does not block the element that follows it. "0,7.5W" is 7.5/60 of a
    // degree west, which gives -0.125.
    const auto both = summarize_packet(
        packet(" exif:GPSLatitude=\"51,30.5N\" exif:GPSLongitude=\"bad\"", "<exif:GPSLongitude>0,7.5W</exif:GPSLongitude>"));
    EXPECT_TRUE(both.has_gps);
    EXPECT_NEAR(*both.gps_lon, -0.125, 1e-12);
}

TEST(XmpSummary, FieldsInTheirForms) {
    // Zero is a rating that is present, not a missing one, whereas -1 and 7 do not count as
    // ratings.
    EXPECT_TRUE(summarize_packet(packet(" xmp:Rating=\"0\"", "")).has_rating);
    EXPECT_FALSE(summarize_packet(packet(" xmp:Rating=\"-1\"", "")).has_rating);
    EXPECT_FALSE(summarize_packet(packet(" xmp:Rating=\"7\"", "")).has_rating);
    EXPECT_TRUE(summarize_packet(packet("", "<xmp:Label>Red</xmp:Label>")).has_label);
    EXPECT_FALSE(summarize_packet(packet(" xmp:Label=\"  \"", "")).has_label);
    EXPECT_TRUE(summarize_packet(packet(" photoshop:DateCreated=\"2021-06-15\"", "")).has_date);
    EXPECT_TRUE(summarize_packet(packet("", "<exif:DateTimeOriginal>2021-06-15T10:00:00</exif:DateTimeOriginal>")).has_date);
    EXPECT_FALSE(summarize_packet(packet(" xmp:CreateDate=\"someday\"", "")).has_date);
    // A title written as a plain attribute, or as text straight in the element, still counts.
    EXPECT_TRUE(summarize_packet(packet(" dc:title=\"T\"", "")).has_title);
    EXPECT_TRUE(summarize_packet(packet("", "<dc:rights>me</dc:rights>")).has_rights);
    // The creator has text in its list item and counts; the description has an item too, but a
    // blank one, so it does not.
    const auto alt = summarize_packet(packet("", "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>"
                                                 "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\"> </rdf:li>"
                                                 "</rdf:Alt></dc:description>"));
    EXPECT_TRUE(alt.has_creator);
    EXPECT_FALSE(alt.has_description);
    // The prefix decides: Dublin Core bound to another prefix is not recognised.
    EXPECT_FALSE(summarize_packet("<r xmlns:d=\"http://purl.org/dc/elements/1.1/\"><d:title><rdf:Alt><rdf:li>T</rdf:li>"
                                  "</rdf:Alt></d:title></r>")
                     .has_title);
}

TEST(XmpSummary, MalformedInputKeepsWhatCameBefore) {
    EXPECT_EQ(summarize_packet(""), xmp::XmpSummary{});
    EXPECT_EQ(summarize_packet("not xml at all"), xmp::XmpSummary{});
    const std::string full = packet(" xmp:Rating=\"3\"", "<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li>"
                                                         "</rdf:Bag></dc:subject><dc:title><rdf:Alt><rdf:li>T</rdf:li>");
    // Cuts before the second keyword, adds that item again in full and ends inside a start tag.
    // The keyword list is therefore never closed, so the count of two holds only if each item is
    // counted as it ends, not when the list does. The title is never reached.
    const std::string cut = full.substr(0, full.find("<rdf:li>b")) + "<rdf:li>b</rdf:li><dc:ti";
    const auto s = summarize_packet(cut);
    EXPECT_TRUE(s.has_rating);
    EXPECT_EQ(s.keyword_count, 2u);
    EXPECT_FALSE(s.has_title);
    // An undefined entity ends the reading; what came before stays.
    const auto e = summarize_packet(packet(" xmp:Label=\"Red\"", "<dc:rights>&bogus;</dc:rights>"));
    EXPECT_TRUE(e.has_label);
    // The text of the element breaks off at the unknown entity, so the field is not reported,
    // while the label from the earlier start tag is kept.
    EXPECT_FALSE(e.has_rights);
}

TEST(XmpSummary, CarriedFlags) {
    xmp::CarriedFields none;
    // An empty packet leaves the caller's struct as it was.
    xmp::carried_flags("", none);
    EXPECT_EQ(none, xmp::CarriedFields{});

    xmp::CarriedFields c;
    xmp::carried_flags(packet(" xmp:Rating=\"0\" photoshop:DateCreated=\"2020-01-02\" exif:GPSLatitude=\"1,0N\" "
                              "exif:GPSLongitude=\"2,0E\"",
                              "<dc:subject><rdf:Bag><rdf:li>k</rdf:li></rdf:Bag></dc:subject>"),
                       c);
    // Rating 0 is carried as well: the flag tells that the field is there, not that its value is
    // above zero.
    EXPECT_TRUE(c.rating);
    EXPECT_TRUE(c.taken_at);
    EXPECT_TRUE(c.gps_lat);
    EXPECT_TRUE(c.keywords);
    EXPECT_FALSE(c.title);
    EXPECT_FALSE(c.artist);

    // Flags are only ever set.
    xmp::carried_flags(packet(" dc:title=\"x\"", ""), c);
    EXPECT_TRUE(c.title);
    // The second packet has no rating, yet the flag from the first one stays. Calls on one struct
    // add up over several packets; to learn about a single packet, start with a fresh struct.
    EXPECT_TRUE(c.rating);
}

TEST(XmpSummary, SplitsQualifiedNames) {
    // The split is at the first colon, so "a:b:c" keeps "b:c" as its local name. Without a colon
    // the prefix is empty and the whole text is the local name.
    EXPECT_EQ(xmp::split_qname("dc:title"), (std::pair<std::string, std::string>{"dc", "title"}));
    EXPECT_EQ(xmp::split_qname("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
    EXPECT_EQ(xmp::split_qname("plain"), (std::pair<std::string, std::string>{"", "plain"}));
    // A byte that is not valid UTF-8 is replaced by U+FFFD, so the parts that come back are valid
    // text.
    EXPECT_EQ(xmp::split_qname("d\xFF:x"), (std::pair<std::string, std::string>{"d\xEF\xBF\xBD", "x"}));
}

}  // namespace
