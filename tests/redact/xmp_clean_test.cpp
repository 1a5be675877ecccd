// Cleaning XMP for a blacked-out copy: auxiliary pictures dropped by the streaming pass,
// named person regions over the painted area cut out byte for byte, the rest untouched.
#include <gtest/gtest.h>

#include "redact/xmp_clean.h"

namespace redact_xmp_clean_test {

using namespace redact;

// Feeds hand-built XMP packets to clean_xmp_packet and compares what comes back with text built by
// the same helpers, so a single changed byte outside the removed part fails a test. The result is
// optional: no value means the packet was refused, which differs from a packet returned unchanged.
// Most packets are a fixed wrapper around zero or more region entries, judged against one shared
// context whose paint covers x from 0 to 500. The last test checks the overlap geometry by itself.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::string s(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The painted region: the left half of a 1000 x 500 picture.
const XmpCleanContext kLeftHalf{{{{{0, 0}, {500, 0}, {500, 500}, {0, 500}}}}, 1000, 500, 1};

// Wraps region entries in one well-formed packet. The line break and two spaces before the Regions
// element and the title after it are deliberate: they show whether a removal also disturbs
// neighbouring text. Other tests search for the exact dimensions text written here, so changing
// its spelling breaks them.
std::string mwg(std::string regions) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:mwg-rs="http://www.metadataworkinggroup.com/schemas/regions/" )"
           R"(xmlns:stArea="http://ns.adobe.com/xmp/sType/Area#" xmlns:stDim="http://ns.adobe.com/xap/1.0/sType/Dimensions#">)"
           "\n  <mwg-rs:Regions rdf:parseType=\"Resource\"><mwg-rs:AppliedToDimensions stDim:w=\"1000\" stDim:h=\"500\"/>"
           "<mwg-rs:RegionList><rdf:Bag>" +
           regions + "</rdf:Bag></mwg-rs:RegionList></mwg-rs:Regions>\n<dc:title xmlns:dc=\"http://purl.org/dc/elements/1.1/\">Kept</dc:title>"
                     "</rdf:Description></rdf:RDF></x:xmpmeta>";
}
// x and y are the centre of the area, as fractions of the picture, and the size is fixed at a
// tenth each way. On the 1000 x 500 picture, 0.2 and 0.5 give 150 to 250 across and 225 to 275
// down, inside the paint; an x of 0.8 gives 750 to 850, clear of it. An empty name leaves the Name
// element out altogether.
std::string region(std::string name, double x, double y) {
    return "<rdf:li rdf:parseType=\"Resource\">" + (name.empty() ? std::string() : "<mwg-rs:Name>" + name + "</mwg-rs:Name>") +
           "<mwg-rs:Area stArea:x=\"" + std::to_string(x) + "\" stArea:y=\"" + std::to_string(y) +
           "\" stArea:w=\"0.1\" stArea:h=\"0.1\" stArea:unit=\"normalized\"/></rdf:li>";
}

TEST(RedactXmpClean, PacketsWithoutTheVocabulariesComeBackByteForByte) {
    const std::string plain = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"/>  <?xpacket end="w"?>)";
    EXPECT_EQ(clean_xmp_packet(b(plain), kLeftHalf), b(plain));
    // The mismatched tags matter here because the text mentions ImageRegion: a packet that may
    // hold regions but can't be parsed yields no value rather than its own bytes.
    EXPECT_FALSE(clean_xmp_packet(b("<a>ImageRegion<b></a>"), kLeftHalf));
}

TEST(RedactXmpClean, NamedRegionsOverThePaintGo) {
    // expect holds only the surviving entries, to be wrapped by mwg again; it is not read when
    // container_goes is set.
    struct Case {
        const char* what;
        std::string regions;
        std::string expect;  // what of the regions survives
        bool container_goes;
    };
    const Case cases[] = {
        {"a named region inside the paint goes, with the whole structure", region("Ann", 0.2, 0.5), "", true},
        {"a region that names nobody stays", region("", 0.2, 0.5), region("", 0.2, 0.5), false},
        {"a named region outside the paint stays", region("Bob", 0.8, 0.5), region("Bob", 0.8, 0.5), false},
        {"of two, only the one over the paint goes", region("Ann", 0.2, 0.5) + region("Bob", 0.8, 0.5),
         region("Bob", 0.8, 0.5), false},
        {"a named region with no readable area goes",
         "<rdf:li rdf:parseType=\"Resource\"><mwg-rs:Name>Cy</mwg-rs:Name></rdf:li>" + region("Bob", 0.8, 0.5),
         region("Bob", 0.8, 0.5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = clean_xmp_packet(b(mwg(c.regions)), kLeftHalf);
        ASSERT_TRUE(out);
        const std::string got = s(*out);
        if (c.container_goes) {
            EXPECT_EQ(got.find("mwg-rs:Regions"), std::string::npos) << got;
            EXPECT_EQ(got.find("\n  <mwg-rs:Regions"), std::string::npos);  // its indentation went with it
        } else {
            // Comparing the whole packet, not just the names, proves that the wrapper and the
            // surviving entry kept their exact bytes.
            EXPECT_EQ(got, mwg(c.expect));
        }
        EXPECT_NE(got.find("<dc:title"), std::string::npos);
    }
}

TEST(RedactXmpClean, RotatedPhotosReadTheirRegionsInTheDisplayedFrame) {
    // Stored 1000 x 500 turned by orientation 6: shown 500 wide, 1000 high. The painted
    // region is the stored left half, which is the top half on screen.
    XmpCleanContext turned = kLeftHalf;
    turned.orientation = 6;
    // On the 500 x 1000 display this area spans 225 to 275 across and 200 to 300 down. Turned back
    // to the stored frame, the distance down becomes x, so it covers x 200 to 300, inside the
    // painted half.
    std::string packet = mwg(region("Ann", 0.5, 0.25));
    const std::string dims = "stDim:w=\"1000\" stDim:h=\"500\"";
    // The packet must state its dimensions as displayed, to agree with the orientation. If mwg's
    // text no longer contained dims, find would return npos and replace would throw.
    packet.replace(packet.find(dims), dims.size(), "stDim:w=\"500\" stDim:h=\"1000\"");
    auto out = clean_xmp_packet(b(packet), turned);
    ASSERT_TRUE(out);
    EXPECT_EQ(s(*out).find("Ann"), std::string::npos);
}

TEST(RedactXmpClean, AuxiliaryPicturesAreDroppedAndTheRestKept) {
    const std::string packet =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/" )"
        R"(xmlns:Container="http://ns.google.com/photos/1.0/container/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
        R"(GCamera:MicroVideo="1" GCamera:MicroVideoOffset='12"3' xmp:CreatorTool="Cam">)"
        R"(<Container:Directory><rdf:Seq><rdf:li>video</rdf:li></rdf:Seq></Container:Directory>)"
        R"(<xmp:Thumbnails>thumb</xmp:Thumbnails></rdf:Description></rdf:RDF></x:xmpmeta>)";
    auto out = clean_xmp_packet(b(packet), kLeftHalf);
    ASSERT_TRUE(out);
    // CreatorTool stays while Thumbnails goes, though both use the xmp prefix, so the choice is by
    // property and not by namespace. The offset value is single-quoted with a double quote inside,
    // so the attribute must be cut at its matching quote. The Container declaration goes with its
    // element, while the GCamera one stays.
    EXPECT_EQ(s(*out),
              R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
              R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/" )"
              R"(xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:CreatorTool="Cam">)"
              R"(</rdf:Description></rdf:RDF></x:xmpmeta>)");
}

// Widens each char with a zero high byte, which is correct for ASCII text only.
std::vector<uint8_t> utf16le(std::string_view text, bool bom) {
    std::vector<uint8_t> out;
    if (bom) out = {0xFF, 0xFE};
    for (char c : text) out.push_back(static_cast<uint8_t>(c)), out.push_back(0);
    return out;
}

TEST(RedactXmpClean, Utf16PacketsAreCleanedInTheirOwnEncoding) {
    const std::string packet = mwg(region("Ann", 0.2, 0.5) + region("Bob", 0.8, 0.5));
    auto out = clean_xmp_packet(utf16le(packet, true), kLeftHalf);
    ASSERT_TRUE(out);
    // The byte order mark must survive the cleaning too; the packet below has none and must not
    // gain one.
    EXPECT_EQ(*out, utf16le(mwg(region("Bob", 0.8, 0.5)), true));
    const std::string quiet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    EXPECT_EQ(clean_xmp_packet(utf16le(quiet, false), kLeftHalf), utf16le(quiet, false));
}

TEST(RedactXmpClean, DeepOrBrokenRegionPacketsAreRefused) {
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "<a>";
    deep += "ImageRegion";
    for (int i = 0; i < 70; ++i) deep += "</a>";
    EXPECT_FALSE(clean_xmp_packet(b(deep), kLeftHalf));
    std::string quiet = deep;
    // Same depth without the word: nesting alone is no ground for refusal, and the packet returns
    // untouched.
    quiet.replace(quiet.find("ImageRegion"), 11, "nothing");
    EXPECT_EQ(clean_xmp_packet(b(quiet), kLeftHalf), b(quiet));
    // The word appears only inside an entity declaration, and the packet is still refused.
    EXPECT_FALSE(clean_xmp_packet(b("<!DOCTYPE x [<!ENTITY a 'ImageRegion'>]><x>&a;</x>"), kLeftHalf));
}

TEST(RedactXmpClean, OverlapOfBoxAndQuadrilateral) {
    const umbra::redact::Quad q{{{{10, 10}, {20, 10}, {20, 20}, {10, 20}}}};
    EXPECT_TRUE(box_overlaps_quad(0, 0, 100, 100, q));      // the quadrilateral inside the box
    EXPECT_TRUE(box_overlaps_quad(12, 12, 14, 14, q));      // the box inside the quadrilateral
    // The box starts at x = 20, exactly where the quadrilateral ends, so they share a line but no
    // area.
    EXPECT_FALSE(box_overlaps_quad(20, 0, 30, 30, q));      // touching an edge only
    EXPECT_FALSE(box_overlaps_quad(30, 30, 40, 40, q));
}

}  // namespace redact_xmp_clean_test
