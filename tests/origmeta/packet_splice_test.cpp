// Adding to an XMP packet's text: what goes where, what is never repeated, and that every
// byte already there stays; and the field texts the write-back compares.
#include <gtest/gtest.h>

#include <string>

#include "origmeta/field_text.h"
#include "origmeta/packet_splice.h"

namespace origmeta_packet_splice_test {

using origmeta::XmpAdditions;

// Checks the text-level splice into a packet's rdf:Description, then the plain texts of the field
// values. Both splice tests feed this same set of additions to packets that differ in what they
// already hold, and compare the whole output, so a single moved or lost byte shows. The xmp
// namespace is added twice on purpose: the expected outputs declare it at most once.
XmpAdditions rating_and_title() {
    XmpAdditions a;
    a.add_namespace("xmp", "http://ns.adobe.com/xap/1.0/");
    a.add_namespace("dc", "http://purl.org/dc/elements/1.1/");
    a.add_namespace("xmp", "http://ns.adobe.com/xap/1.0/");
    a.attributes = {{"xmp:Rating", "4"}};
    a.elements = "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li></rdf:Alt></dc:title>";
    return a;
}

TEST(AddToDescription, SelfClosingDescriptionGainsOnlyWhatItLacks) {
    const std::string head = "<?xpacket begin=\"\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" xmlns:dc=\"outer\">"
                             "<rdf:RDF xmlns:rdf=\"r\">\n  ";
    const std::string tail = "\n</rdf:RDF></x:xmpmeta>";
    // The packet already has a rating of 2 while the additions bring 4; the existing attribute
    // wins. To hold the title, the self-closing tag has to be opened and given an end tag.
    const std::string in =
        head + "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\"/>" + tail;
    const auto out = origmeta::add_to_description(in, rating_and_title());
    ASSERT_TRUE(out);
    // dc is declared on an outer element only, so it is declared again; the rating stays 2.
    EXPECT_EQ(*out, head +
                        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\" "
                        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li></rdf:Alt></dc:title>"
                        "</rdf:Description>" +
                        tail);
}

TEST(AddToDescription, OpenDescriptionQuotesAndRefusals) {
    // The ">" inside a='x>y' does not end the tag, and the apostrophe in "it's" does not close a
    // double-quoted value, so the search for the tag's end has to remember which quote is open.
    // Only the first of the two descriptions takes the additions.
    const std::string in = "<r><rdf:Description a='x>y' b=\"it's\">\n<old/></rdf:Description>"
                           "<rdf:Description/></r>";
    const auto out = origmeta::add_to_description(in, rating_and_title());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<r><rdf:Description a='x>y' b=\"it's\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\">"
                    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li></rdf:Alt></dc:title>"
                    "\n<old/></rdf:Description><rdf:Description/></r>");

    // Each refusal returns no text: nothing to add, no description to add to, a quote that
    // swallows the closing ">", and a tag cut off before its end.
    EXPECT_FALSE(origmeta::add_to_description(in, XmpAdditions{}));
    EXPECT_FALSE(origmeta::add_to_description("<x:xmpmeta><rdf:RDF/></x:xmpmeta>", rating_and_title()));
    EXPECT_FALSE(origmeta::add_to_description("<rdf:Description a=\"never closes>", rating_and_title()));
    EXPECT_FALSE(origmeta::add_to_description("<rdf:Description", rating_and_title()));
}

TEST(FieldText, ValuesAsTheWriteBackRecordsThem) {
    origmeta::PhotoMetaFields f;
    EXPECT_FALSE(origmeta::field_value_text(f, "keywords"));
    EXPECT_FALSE(origmeta::field_value_text(f, "rating"));
    f.keywords = {"Paris", "Tower"};
    // Zero is a rating, unlike the unset one above, which has no text.
    f.rating = 0;
    f.location = std::pair{48.8584, 2.2945};
    f.title = "   ";
    EXPECT_EQ(origmeta::field_value_text(f, "keywords"), "Paris, Tower");
    EXPECT_EQ(origmeta::field_value_text(f, "rating"), "0");
    // The place is one value under gps_lat, holding both coordinates; gps_lon on its own yields
    // nothing.
    EXPECT_EQ(origmeta::field_value_text(f, "gps_lat"), "48.8584, 2.2945");
    // The blank title is passed on as it stands; nonblank_text is what treats it as no value.
    EXPECT_EQ(origmeta::field_value_text(f, "title"), "   ");
    EXPECT_FALSE(origmeta::nonblank_text(f.title));
    EXPECT_FALSE(origmeta::field_value_text(f, "gps_lon"));
    f.location = std::pair{-33.0, 1e-7};
    // Plain decimals, with neither an exponent for 1e-7 nor a trailing ".0" for -33.
    EXPECT_EQ(origmeta::field_value_text(f, "gps_lat"), "-33, 0.0000001");
    // Only wholly blank text is dropped; surrounding spaces are kept, not trimmed.
    EXPECT_EQ(origmeta::nonblank_text(std::string(" a ")), " a ");
}

}  // namespace
