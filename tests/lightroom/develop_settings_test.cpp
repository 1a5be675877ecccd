// The develop settings read from a Lightroom image's XMP packet: attributes and lists, the
// first occurrence winning, the stop at malformed markup, entities that would multiply the
// text, and the bounds on the number of settings and the length of a value.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lightroom/develop_settings.h"
#include "lightroom/lrcat.h"

namespace lightroom_develop_settings_test {

std::string settings_of(const std::string& packet) { return lrcat::read_develop_settings(packet).value_or("none"); }

TEST(LrDevelopSettings, ReadsAttributesAndListsFirstOneWinning) {
    EXPECT_EQ(settings_of(R"(<d crs:A="1" crs:="x" xcrs:B="2" CRS:C="3" crs:B=" two "><crs:A>9</crs:A>)"
                          R"(<crs:Empty crs:C="c"/><crs:List><s><li>x</li><!-- y --><li><![CDATA[z]]></li>)"
                          R"(<li>   </li><li>&lt;w&gt;</li></s></crs:List></d>)"),
              R"({"A":"1","B":"two","C":"c","List":"x, <w>"})");
    // Nested crs elements belong to the list open outside them.
    EXPECT_EQ(settings_of("<d><crs:Outer><crs:Inner>a</crs:Inner>b</crs:Outer><crs:Inner>c</crs:Inner></d>"),
              R"({"Inner":"c","Outer":"a, b"})");
    EXPECT_EQ(settings_of("<d title='no settings'>text</d>"), "none");
    EXPECT_EQ(settings_of(""), "none");
}

TEST(LrDevelopSettings, StopsAtMalformedMarkupKeepingWhatCameBefore) {
    EXPECT_EQ(settings_of(R"(<d crs:A="1"><crs:L><li>x</li></crs:L><e crs:B="2"></d><f crs:C="3"/>)"),
              R"({"A":"1","B":"2","L":"x"})");
    EXPECT_EQ(settings_of("<d crs:A=\"1\"><e crs:B='&bogus;'/></d>"), R"({"A":"1"})");
    // A document type whose entities would multiply the text gives nothing from them.
    std::string bomb = "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c)
        bomb += fmt::format("<!ENTITY {0} \"&{1};&{1};&{1};&{1};&{1};&{1};&{1};&{1};&{1};&{1};\">", c, char(c - 1));
    bomb += "]><d crs:X=\"1\"><crs:L><li>&k;</li></crs:L></d>";
    const auto read = lrcat::develop_settings(bomb);
    EXPECT_EQ(read.count("L"), 0u);
    for (const auto& [k, v] : read) EXPECT_LE(v.size(), lrcat::kClipBytes) << k;
}

TEST(LrDevelopSettings, KeepsWithinItsBounds) {
    std::string separate = "<d>", one_tag = "<d";
    for (int i = 0; i < 500; ++i) {
        separate += fmt::format("<e crs:S{:03}=\"{}\"/>", i, i);
        one_tag += fmt::format(" crs:S{:03}=\"{}\"", i, i);
    }
    separate += "</d>";
    one_tag += "/>";
    const auto first = lrcat::develop_settings(separate);
    EXPECT_EQ(first.size(), 400u);
    EXPECT_TRUE(first.count("S399"));
    EXPECT_FALSE(first.count("S400"));
    EXPECT_EQ(lrcat::develop_settings(one_tag).size(), 500u);

    // A long value is trimmed and cut on a character boundary.
    const std::string long_value = "  " + std::string(1023, 'v') + "\u00e9" + std::string(974, 'w');
    const auto clipped = lrcat::develop_settings("<d crs:Long=\"" + long_value + "\"/>");
    EXPECT_EQ(clipped.at("Long"), std::string(1023, 'v'));
}

}  // namespace lightroom_develop_settings_test
