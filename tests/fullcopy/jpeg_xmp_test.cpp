// The packet a full copy carries, checked to the byte, and the JPEG XMP segment around it:
// where a new segment goes, that every other byte survives, the size limit, and that the
// packet reads back through the program's reader and through exiftool.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/meta_fixtures.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/xmp.h"
#include "support/temp_dir.h"

namespace fullcopy_jpeg_xmp_test {

using fullcopy_xmp::AutoDescription;
using fullcopy_xmp::XmpFieldSet;
using Bytes = std::vector<uint8_t>;

// Stops inside the open rdf:Description tag, with no closing bracket, because the simple fields
// are written as attributes of that tag. An expected packet adds its attributes, then the bracket,
// the child elements and kTail.
const std::string kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
const std::string kTail = "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// The payload is a string so that it can hold NULs. The length counts itself as well as the
// payload and has 16 bits, so a payload over 65533 bytes would get a wrong length here without any
// error.
Bytes segment(uint8_t marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    Bytes out{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes xmp_segment(const std::string& packet) {
    return segment(0xE1, std::string(fullcopy_xmp::kXmpSignature) + packet);
}
// Adds nothing of its own, so each picture has to list kSoi first.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kSoi{0xFF, 0xD8};
// The explicit sizes here and in the next two constants keep the embedded NULs, which would
// otherwise end the string at the first one. They must match the literals: 14 bytes here, for a
// length field of 16.
const Bytes kApp0 = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
const Bytes kExif = segment(0xE1, std::string("Exif\0\0MM\0*\0\0\0\x08\0\0", 16));
const Bytes kIcc = segment(0xE2, std::string("ICC_PROFILE\0\1\1abc", 17));
const Bytes kDqt = segment(0xDB, std::string(65, '\x01'));
// A scan header of length 8, two bytes of image data (12 34) and the end-of-image marker. The
// image data lies outside any segment length.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(FullCopyPacket, GoldenBytes) {
    XmpFieldSet f;
    f.rating = 3;
    f.label = "Red";
    f.keywords = {"a&<b"};
    // Rating and label come out as attributes, keywords as a bag element. The comparison is of the
    // whole string, so a change in the order of fields or in spacing fails it too.
    EXPECT_EQ(fullcopy_xmp::build_xmp_packet(f),
              kHead + " xmp:Rating=\"3\" xmp:Label=\"Red\"><dc:subject><rdf:Bag><rdf:li>a&amp;&lt;b</rdf:li>"
                      "</rdf:Bag></dc:subject>" + kTail);

    // With no field set there are no attributes and no child elements, and the qz namespace is not
    // declared either.
    EXPECT_EQ(fullcopy_xmp::build_xmp_packet({}), kHead + ">" + kTail);

    XmpFieldSet all;
    all.title = std::string("T\f\0i", 4);  // a form feed and a NUL are dropped
    all.description = "line\none";
    all.creator = "Ann \"Q\"";
    all.rights = "\xC2\xA9 A's";
    // The tag list is empty, so the expected packet has no qz:AutoTags element at all, not an
    // empty bag.
    all.auto_description = AutoDescription{"A sunny day.", {}, "gen"};
    const std::string p = fullcopy_xmp::build_xmp_packet(all);
    EXPECT_EQ(p, kHead + " xmlns:qz=\"" + std::string(fullcopy_xmp::kAutoNamespace) +
                     "\" qz:AutoDescriptionHumanAuthored=\"False\" qz:AutoDescriptionKnowsSubject=\"False\" "
                     "qz:AutoDescriptionGenerator=\"gen\">"
                     "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Ti</rdf:li></rdf:Alt></dc:title>"
                     "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">line\none</rdf:li></rdf:Alt>"
                     "</dc:description><dc:creator><rdf:Seq><rdf:li>Ann &quot;Q&quot;</rdf:li></rdf:Seq></dc:creator>"
                     "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">\xC2\xA9 A&apos;s</rdf:li></rdf:Alt></dc:rights>"
                     "<qz:AutoDescription><rdf:Alt><rdf:li xml:lang=\"x-default\">A sunny day.</rdf:li></rdf:Alt>"
                     "</qz:AutoDescription><qz:AutoDescriptionNote><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
                     fullcopy_xmp::xml_escape(
                         "Orrerium has not looked at what this picture shows. This description is assembled from "
                         "the camera's own metadata, any text read out of the image, and the file's shape "
                         "\xE2\x80\x94 nothing here identifies a subject, a place or a person.") +
                     "</rdf:li></rdf:Alt></qz:AutoDescriptionNote>" + kTail);
    // The expected note above goes through the same xml_escape as the packet, so a fault there
    // could cancel out. This literal checks the escaped apostrophe on its own.
    EXPECT_NE(p.find("the camera&apos;s own"), std::string::npos);
}

TEST(FullCopyPacket, ClampsAndReadsBack) {
    XmpFieldSet f;
    f.rating = 5;
    f.title = std::string(500, 'a') + "\xF0\x9F\x93\xB7";  // 501 characters, the last outside the BMP
    f.keywords = {"one", "two \"q\""};
    f.creator = "Me";
    f.rights = "(c) me";
    f.description = "desc";
    f.label = "Blue";
    AutoDescription a{"text", {}, "g"};
    // Forty tags, t0 to t39, of which the packet keeps the first 32.
    for (int i = 0; i < 40; ++i) a.tags.push_back("t" + std::to_string(i));
    f.auto_description = a;
    const std::string p = fullcopy_xmp::build_xmp_packet(f);
    // The title is cut by characters, not bytes: 500 are kept, and the four-byte character that is
    // number 501 goes whole, leaving no partial UTF-8 sequence.
    EXPECT_EQ(p.find("\xF0\x9F\x93\xB7"), std::string::npos);
    // The closing tags straight after t31 show that it is the last tag written.
    EXPECT_NE(p.find("<rdf:li>t31</rdf:li></rdf:Bag></qz:AutoTags>"), std::string::npos);

    const xmp::ParsedXmp r = xmp::parse_packet(p);
    EXPECT_EQ(r.rating, 5);
    EXPECT_EQ(r.label, "Blue");
    // The reader returns keywords as the text of a JSON array, so the quotes inside the second
    // keyword come back with backslashes.
    EXPECT_EQ(r.keywords, "[\"one\",\"two \\\"q\\\"\"]");
    EXPECT_EQ(r.title, std::string(500, 'a'));
    EXPECT_EQ(r.description, "desc");
    EXPECT_EQ(r.creator, "Me");
    EXPECT_EQ(r.rights, "(c) me");
}

TEST(JpegXmpSegment, PlacesTheNewSegmentAfterTheLeadingAppRun) {
    const std::string packet = "<x>new</x>";
    struct Case {
        const char* name;
        Bytes in;
        Bytes want;
    };
    // The new segment goes after the APP0 and APP1 segments that directly follow the start of the
    // image, and before an ICC profile in APP2. An old packet does not hold its place: one before
    // the Exif segment is dropped and the new one lands after it. With tables first that run is
    // empty, so the packet follows the start marker, and an Exif segment further on stays where it
    // is.
    const Case cases[] = {
        {"exif then old xmp then icc", join({kSoi, kApp0, kExif, xmp_segment("<old/>"), kIcc, kDqt, kScan}),
         join({kSoi, kApp0, kExif, xmp_segment(packet), kIcc, kDqt, kScan})},
        {"old xmp before exif", join({kSoi, kApp0, xmp_segment("<old/>"), kExif, kDqt, kScan}),
         join({kSoi, kApp0, kExif, xmp_segment(packet), kDqt, kScan})},
        {"tables first", join({kSoi, kDqt, kExif, kScan}), join({kSoi, xmp_segment(packet), kDqt, kExif, kScan})},
        {"xmp after the tables too", join({kSoi, kExif, kDqt, xmp_segment("<late/>"), kScan}),
         join({kSoi, kExif, xmp_segment(packet), kDqt, kScan})},
        {"bytes after the end kept", join({kSoi, kDqt, kScan, Bytes{'t', 'a', 'i', 'l'}}),
         join({kSoi, xmp_segment(packet), kDqt, kScan, Bytes{'t', 'a', 'i', 'l'}})},
    };
    for (const auto& c : cases) {
        const auto out = fullcopy_xmp::splice_xmp_jpeg(c.in, packet);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.want) << c.name;
        // Splicing again changes nothing, and the packet comes back out.
        EXPECT_EQ(fullcopy_xmp::splice_xmp_jpeg(*out, packet), *out) << c.name;
        EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(*out), packet) << c.name;
    }
}

TEST(JpegXmpSegment, RefusesWhatItCannotWalkAndOversizePackets) {
    const Bytes jpeg = join({kSoi, kApp0, kDqt, kScan});
    // The largest packet fills the length field exactly: two bytes for the field, the signature
    // and the packet make 65535. One more byte could not be expressed, so it has to be refused.
    const std::string max(fullcopy_xmp::kMaxJpegPacketBytes, 'x');
    const auto big = fullcopy_xmp::splice_xmp_jpeg(jpeg, max);
    ASSERT_TRUE(big);
    // The new segment starts at byte 20, after 2 bytes of kSoi and 18 of kApp0. Skipping its 0xFF
    // and marker puts the length field at bytes 22 and 23.
    EXPECT_EQ((*big)[kSoi.size() + kApp0.size() + 2], 0xFF);
    EXPECT_EQ((*big)[kSoi.size() + kApp0.size() + 3], 0xFF);  // length field 0xFFFF
    EXPECT_FALSE(fullcopy_xmp::splice_xmp_jpeg(jpeg, max + "x"));

    const Bytes png(meta_fixtures::kPng, meta_fixtures::kPng + sizeof meta_fixtures::kPng);
    // Ten bytes end inside kApp0, whose length then points past the data.
    const Bytes cut(jpeg.begin(), jpeg.begin() + 10);
    // A stray byte between segments is refused here, although jpeg_frame_info steps over such
    // bytes when it looks for a size.
    Bytes stray = join({kSoi, kApp0, Bytes{0x00}, kDqt, kScan});
    for (const Bytes& bad : {png, cut, stray, Bytes{0xFF, 0xD8}}) {
        EXPECT_FALSE(fullcopy_xmp::splice_xmp_jpeg(bad, "<x/>"));
        EXPECT_FALSE(fullcopy_xmp::extract_jpeg_xmp(bad));
    }
    EXPECT_FALSE(fullcopy_xmp::extract_jpeg_xmp(jpeg));  // walkable, but no packet
}

TEST(JpegXmpSegment, ExtractTakesTheFirstPacket) {
    const Bytes two = join({kSoi, xmp_segment("<first/>"), kExif, xmp_segment("<second/>"), kScan});
    EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(two), "<first/>");
    const Bytes empty = join({kSoi, xmp_segment(""), kScan});
    // An empty packet is still a packet: the result holds an empty string, which differs from the
    // empty optional returned when there is no XMP segment.
    EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(empty), "");
    // An APP1 whose signature lacks its NUL is not XMP.
    const Bytes near = join({kSoi, segment(0xE1, "http://ns.adobe.com/xap/1.0/x<p/>"), kScan});
    EXPECT_FALSE(fullcopy_xmp::extract_jpeg_xmp(near));
}

TEST(JpegXmpSegment, ExiftoolReadsTheSplicedPacket) {
    testing_support::TempDir dir;
    XmpFieldSet f;
    f.rating = 4;
    f.title = "Harbour & sea";
    f.keywords = {"boat", "sea"};
    const Bytes jpeg(meta_fixtures::kJpeg, meta_fixtures::kJpeg + sizeof meta_fixtures::kJpeg);
    const auto out = fullcopy_xmp::splice_xmp_jpeg(jpeg, fullcopy_xmp::build_xmp_packet(f));
    ASSERT_TRUE(out);
    const auto path = dir.path() / "a.jpg";
    meta_fixtures::write_file(path, text_of(*out));
    const auto j = meta_fixtures::exiftool(path, "-XMP:all");
    // A missing exiftool fails this test; it does not skip it.
    ASSERT_TRUE(j.is_object()) << "exiftool is installed by scripts/bootstrap";
    EXPECT_EQ(j["Rating"], 4);
    EXPECT_EQ(j["Title"], "Harbour & sea");
    // Keep at least two keywords here: exiftool's JSON gives a list of one as a plain string,
    // which would not equal an array.
    EXPECT_EQ(j["Subject"], core::Json::array({"boat", "sea"}));
}

}  // namespace
