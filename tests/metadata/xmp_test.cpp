// The XMP packet reader: what it takes from a packet, by local name, with its language
// alternatives, limits and value parsers, and what it does with packets that are broken or
// built to hurt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/xmp.h"

namespace metadata_xmp_test {

using xmp::parse_packet;
using xmp::ParsedXmp;

// A packet around `body`, the properties of one rdf:Description.
std::string packet(const std::string& body, const std::string& attributes = "") {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"" +
           attributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

std::string alt(const std::string& element, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "<" + element + "><rdf:Alt>";
    for (const auto& [lang, text] : items) out += "<rdf:li xml:lang=\"" + lang + "\">" + text + "</rdf:li>";
    return out + "</rdf:Alt></" + element + ">";
}

std::string bag(const std::string& element, const std::vector<std::string>& items, const char* kind = "rdf:Bag") {
    std::string out = "<" + element + "><" + kind + ">";
    for (const auto& item : items) out += "<rdf:li>" + item + "</rdf:li>";
    return out + "</" + kind + "></" + element + ">";
}

TEST(XmpPacket, ReadsEveryKeptFieldWhateverThePrefix) {
    const ParsedXmp p = parse_packet(packet(
        "<xmp:Rating>4</xmp:Rating><xmp:Label> Red </xmp:Label><xmp:CreatorTool>Darktable 4.2</xmp:CreatorTool>"
        "<photoshop:DateCreated>2021-06-15T10:20:30.123+02:00</photoshop:DateCreated>" +
        bag("dc:subject", {"beach", "sunset"}) + alt("dc:title", {{"x-default", "Pier"}}) +
        alt("dc:description", {{"x-default", "North pier at dusk"}}) + bag("dc:creator", {"Ada"}, "rdf:Seq") +
        alt("dc:rights", {{"x-default", "CC BY 4.0"}})));
    EXPECT_EQ(p.rating, 4);
    EXPECT_EQ(p.label, "Red");
    EXPECT_EQ(p.creator_tool, "Darktable 4.2");
    EXPECT_EQ(p.date_created, (xmp::XmpDate{"2021-06-15 10:20:30", 2021, 6}));
    EXPECT_EQ(p.keywords, R"(["beach","sunset"])");
    EXPECT_EQ(p.title, "Pier");
    EXPECT_EQ(p.description, "North pier at dusk");
    EXPECT_EQ(p.creator, "Ada");
    EXPECT_EQ(p.rights, "CC BY 4.0");

    // Another prefix for the same local names, and no namespace declarations at all.
    const ParsedXmp q = parse_packet(
        "<a:root><b:Rating>2</b:Rating><zz:title><q:Alt><q:li q:lang=\"x-default\">T</q:li></q:Alt></zz:title></a:root>");
    EXPECT_EQ(q.rating, 2);
    EXPECT_EQ(q.title, "T");
}

TEST(XmpPacket, LanguageAlternatives) {
    struct Case {
        std::string body;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {alt("dc:title", {{"de", "Hallo"}, {"x-default", "Hello"}}), "Hello"},
        {alt("dc:title", {{"de", "Hallo"}, {"fr", "Bonjour"}}), "Hallo"},
        {alt("dc:title", {{"X-Default", "Caps"}, {"de", "Hallo"}}), "Caps"},  // not the default: first item
        {alt("dc:title", {{"de", "Hallo"}, {"X-DEFAULT", "Caps"}}), "Hallo"},
        {alt("dc:title", {{"x-default", "First"}}) + alt("dc:title", {{"x-default", "Second"}}), "First"},
        {"<dc:title><rdf:Alt></rdf:Alt></dc:title>" + alt("dc:title", {{"x-default", "Second"}}), "Second"},
        {"<dc:title>Plain text title</dc:title>", std::nullopt},
        {"<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\"><![CDATA[In CDATA]]></rdf:li></rdf:Alt></dc:title>",
         std::nullopt},
        // Text outside any li inside the element is not a value.
        {"<dc:title><rdf:Alt>stray<rdf:li xml:lang=\"de\">Hallo</rdf:li></rdf:Alt></dc:title>", "Hallo"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_packet(packet(c.body)).title, c.title) << c.body;
}

TEST(XmpPacket, FirstValueWinsAndAttributesCount) {
    // The attribute on rdf:Description comes before the element.
    const ParsedXmp p = parse_packet(packet("<xmp:Rating>2</xmp:Rating><xmp:Label>Blue</xmp:Label>",
                                            " xmp:Rating=\"5\" xmp:Label=\"  \" xmp:CreatorTool=\"Cam 1.0\""
                                            " photoshop:DateCreated=\"2019\""));
    EXPECT_EQ(p.rating, 5);
    EXPECT_EQ(p.label, "Blue");  // a blank attribute is no value
    EXPECT_EQ(p.creator_tool, "Cam 1.0");
    EXPECT_EQ(p.date_created, (xmp::XmpDate{"2019-01-01 00:00:00", 2019, 1}));

    // A rejected rating leaves room for a later one; creator is the first li of the packet.
    const ParsedXmp q = parse_packet(packet("<xmp:Rating>-1</xmp:Rating><xmp:Rating>3</xmp:Rating>" +
                                            bag("dc:creator", {"Ada", "Grace"}, "rdf:Seq") +
                                            bag("dc:creator", {"Later"}, "rdf:Seq")));
    EXPECT_EQ(q.rating, 3);
    EXPECT_EQ(q.creator, "Ada");

    // rdf:Description is not dc:description; a CreateDate is not read.
    const ParsedXmp r = parse_packet(packet("<xmp:CreateDate>2020-01-01</xmp:CreateDate>"));
    EXPECT_FALSE(r.description);
    EXPECT_FALSE(r.date_created);
    EXPECT_TRUE(r.empty());
}

TEST(XmpPacket, SubjectLimits) {
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("k" + std::to_string(i));
    const ParsedXmp p = parse_packet(packet(bag("dc:subject", many)));
    ASSERT_TRUE(p.keywords);
    EXPECT_LE(p.keywords->size(), xmp::kMaxKeywordsBytes);
    // The list ends at the first item that would pass 2048 bytes, in order from the first.
    EXPECT_TRUE(p.keywords->starts_with(R"(["k0","k1","k2",)"));
    std::vector<std::string> kept;
    for (int i = 0; i < 600 && xmp::keywords_json(kept).size() <= xmp::kMaxKeywordsBytes; ++i) kept.push_back(many[i]);
    kept.pop_back();
    EXPECT_EQ(*p.keywords, xmp::keywords_json(kept));

    // 600 one-letter items: 512 are collected, and the byte limit keeps 511 of them (512
    // would need 2049 bytes).
    std::vector<std::string> tiny(600, "a");
    const ParsedXmp q = parse_packet(packet(bag("dc:subject", tiny)));
    ASSERT_TRUE(q.keywords);
    EXPECT_EQ(std::count(q.keywords->begin(), q.keywords->end(), 'a'), 511);
    EXPECT_EQ(q.keywords->size(), 2045u);

    // A long item after short ones ends the list; later short ones are not tried.
    const ParsedXmp r = parse_packet(packet(bag("dc:subject", {"x", std::string(3000, 'y'), "z"})));
    EXPECT_EQ(r.keywords, R"(["x"])");

    const ParsedXmp s = parse_packet(packet(bag("dc:subject", {"say &quot;hi&quot;", "back\\slash"})));
    EXPECT_EQ(s.keywords, R"(["say \"hi\"","back\\slash"])");
}

TEST(XmpPacket, KeywordsJsonEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(xmp::keywords_json({}), "[]");
    EXPECT_EQ(xmp::keywords_json({"a\"b", "c\\d", "\b\f\n\r\t", std::string("\x01\x1f", 2), "caf\xC3\xA9 \xE2\x82\xAC/"}),
              "[\"a\\\"b\",\"c\\\\d\",\"\\b\\f\\n\\r\\t\",\"\\u0001\\u001f\",\"caf\xC3\xA9 \xE2\x82\xAC/\"]");
}

TEST(XmpPacket, RatingTexts) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"5", 5},          {"3.6", 4},     {"2.5", 3},     {"+4", 4},        {" 1 ", 1},     {"0", 0},
        {"\xE2\x80\x83" "2\xC2\xA0", 2},   {"4.4999", 4},  {"-0.4", 0},      {"5e0", 5},     {".5", 1},
        {"NaN", 0},        {"inf", std::nullopt},          {"-1", std::nullopt},             {"6", std::nullopt},
        {"high", std::nullopt},            {"", std::nullopt},               {"+", std::nullopt},
        {"+-3", std::nullopt},             {"0x3", std::nullopt},            {"nan(1)", std::nullopt},
        {"99999999999999999999", std::nullopt},                              {"1e-400", 0},
        {"1e400", std::nullopt},           {"3 stars", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(xmp::parse_rating(text), want) << "'" << text << "'";
}

TEST(XmpPacket, DateTexts) {
    using D = xmp::XmpDate;
    const std::vector<std::pair<std::string, std::optional<D>>> cases = {
        {"2021-06-15T10:20:30.123+02:00", D{"2021-06-15 10:20:30", 2021, 6}},
        {"2021", D{"2021-01-01 00:00:00", 2021, 1}},
        {"2021-06", D{"2021-06-01 00:00:00", 2021, 6}},
        {"2021-06-15T25:61", D{"2021-06-15 23:59:00", 2021, 6}},
        {"2021-02-31", D{"2021-02-31 00:00:00", 2021, 2}},
        {"2021-06-15 10:20:30", D{"2021-06-01 00:00:00", 2021, 6}},
        {"2021-06-15T10:20:30Z", D{"2021-06-15 10:20:30", 2021, 6}},
        {"2021-06-15T10:20:30-05:00", D{"2021-06-15 10:20:30", 2021, 6}},
        {"2021-06-15T7", D{"2021-06-15 07:00:00", 2021, 6}},
        {"2021-06-15T10:20:30:40", D{"2021-06-15 10:20:00", 2021, 6}},
        {"  2021-06-15T10:20  ", D{"2021-06-15 10:20:00", 2021, 6}},
        {"+2021-+06-+07", D{"2021-06-07 00:00:00", 2021, 6}},
        {"2021-06-", D{"2021-06-01 00:00:00", 2021, 6}},
        {"1899-12-31", std::nullopt},
        {"2201-01-01", std::nullopt},
        {"2021-13-01", std::nullopt},
        {"2021-00-10", std::nullopt},
        {"2021-June-10", std::nullopt},
        {"2021-06-32", std::nullopt},
        {"2021-06-00", std::nullopt},
        {"-2021", std::nullopt},
        {"", std::nullopt},
        {"T10:00", std::nullopt},
        {"99999999999-01-01", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(xmp::parse_date(text), want) << "'" << text << "'";
}

TEST(XmpPacket, TrimmedText) {
    EXPECT_EQ(xmp::trimmed_text(" \t a b \n"), "a b");
    EXPECT_EQ(xmp::trimmed_text("\xE3\x80\x80" "x" "\xE2\x80\xA8"), "x");
    EXPECT_EQ(xmp::trimmed_text(" \xC2\xA0 "), std::nullopt);
}

TEST(XmpPacket, BrokenPacketsKeepWhatCameBefore) {
    // Breaks off inside dc:description after a whole title.
    const std::string whole = packet(alt("dc:title", {{"x-default", "Kept"}}) +
                                     alt("dc:description", {{"x-default", "Lost"}}) + "<xmp:Rating>3</xmp:Rating>");
    const std::string broken = whole.substr(0, whole.find("Lost") + 2);
    const ParsedXmp p = parse_packet(broken);
    EXPECT_EQ(p.title, "Kept");
    EXPECT_FALSE(p.description);
    EXPECT_FALSE(p.rating);

    // A malformed tag stops the reading there.
    const ParsedXmp q = parse_packet(packet("<xmp:Label>Green</xmp:Label><xmp:Rating 3</xmp:Rating><xmp:CreatorTool>X"
                                            "</xmp:CreatorTool>"));
    EXPECT_EQ(q.label, "Green");
    EXPECT_FALSE(q.rating);
    EXPECT_FALSE(q.creator_tool);

    // Every prefix of a packet reads without harm and never invents a value.
    const ParsedXmp full = parse_packet(whole);
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        const ParsedXmp part = parse_packet(std::string_view(whole).substr(0, n));
        if (part.title) EXPECT_EQ(part.title, full.title);
        if (part.description) EXPECT_EQ(part.description, full.description);
        if (part.rating) EXPECT_EQ(part.rating, full.rating);
    }

    EXPECT_TRUE(parse_packet("").empty());
    EXPECT_TRUE(parse_packet("not xml at all").empty());
    EXPECT_TRUE(parse_packet(std::string("<a>\xFF\xFE</a>")).empty());
}

TEST(XmpPacket, HostilePackets) {
    // Entities a document type declares are not expanded: no billion laughs, and text that
    // holds one is not read.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"hahahahahahahahahaha\">";
    const char* prev = "a";
    std::string names[10] = {"b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    for (const auto& n : names) {
        laughs += "<!ENTITY " + n + " \"";
        for (int i = 0; i < 10; ++i) laughs += std::string("&") + prev + ";";
        laughs += "\">";
        prev = n.c_str();
    }
    laughs += "]><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><xmp:Label>&k;</xmp:Label><xmp:CreatorTool>ok</xmp:CreatorTool>"
              "</x:xmpmeta>";
    const ParsedXmp p = parse_packet(laughs);
    EXPECT_FALSE(p.label);
    EXPECT_EQ(p.creator_tool, "ok");

    // An external entity is never fetched.
    const ParsedXmp q = parse_packet(
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
        "<x><xmp:Label>&secret;</xmp:Label><xmp:Rating>1</xmp:Rating></x>");
    EXPECT_FALSE(q.label);

    // An undeclared entity is an error of the XML: reading stops, earlier values stay.
    const ParsedXmp r = parse_packet("<x><xmp:Rating>2</xmp:Rating><xmp:Label>a &nope; b</xmp:Label></x>");
    EXPECT_EQ(r.rating, 2);
    EXPECT_FALSE(r.label);

    // Numeric references and the predefined entities are read.
    EXPECT_EQ(parse_packet("<x><xmp:Label>R&#233;d &amp; &#x42;lue</xmp:Label></x>").label, "R\xC3\xA9" "d & Blue");

    // Very deep nesting and a very long text.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_TRUE(parse_packet(deep).empty());
    const ParsedXmp s = parse_packet("<x><xmp:Label>" + std::string(3 << 20, 'L') + "</xmp:Label></x>");
    ASSERT_TRUE(s.label);
    EXPECT_EQ(s.label->size(), std::size_t{3} << 20);

    // Empty-element tags open nothing: an empty x-default item marks the language of the
    // items after it, and an empty Rating leaves the packet's structure as it was.
    const ParsedXmp t = parse_packet(
        packet("<dc:title><rdf:Alt><rdf:li xml:lang=\"de\">Erst</rdf:li><rdf:li xml:lang=\"x-default\"/>"
               "<rdf:li>Second</rdf:li></rdf:Alt></dc:title><xmp:Rating/><xmp:Label>L</xmp:Label>"));
    EXPECT_EQ(t.title, "Second");
    EXPECT_EQ(t.label, "L");
}

}  // namespace
