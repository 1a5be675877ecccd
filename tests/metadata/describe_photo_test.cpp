// The plain-words description of a photo from its recorded facts alone: a table of fact
// sets with the sentence, facts and sources each must give, worked out from the rules of
// the describer by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metadata/photo_facts.h"

namespace metadata_describe_photo_test {

using metadata::PhotoFacts;
using metadata::PhotoTextFacts;

// Expected form of one metadata::PhotoFact. The test below copies the four strings across in this
// order, so swapping two of them still compiles but compares the wrong fields.
struct Tag {
    std::string code, label, because, source;
};

// One row of the table: the facts that go in and everything the describer must answer for them.
// Tags and sources are compared as whole vectors, so their order counts as well as their content.
struct Case {
    std::string name;
    PhotoFacts facts;
    std::string sentence;
    std::vector<Tag> tags;
    // These are not simply the sources named by the tags. The row without a camera carries a tag
    // whose source is "exif", yet "exif" is missing here because no EXIF fact was used.
    std::vector<std::string> sources;
    bool substance;
};

// Starts with a blank because it is joined straight onto "The recorded time was 23:00-ish." in the
// expected tags.
const std::string kDark =
    " This is the CLOCK, not the light \u2014 Orrerium has not worked out where the sun was.";
const std::string kCannot =
    "Orrerium cannot describe this file. It has no camera metadata, no stored dimensions and no recognised text for "
    "it, so there is nothing it could say that would be true.";

// Counts copies of the whole string, not bytes: 170 copies of a two-byte letter are 170 characters
// but 340 bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each block fills its own PhotoFacts, so no setting leaks from one row into the next. push_back
// copies the facts, so a block may change them afterwards and push a second row, as the meme block
// does.
std::vector<Case> cases() {
    std::vector<Case> all;
    {
        PhotoFacts f;
        f.camera_make = "Canon";
        f.camera_model = "Canon EOS R5";
        // The blanks around the lens name must be trimmed, since the sentence has it directly
        // between commas.
        f.lens_model = " RF24-105mm F4 L IS USM ";
        f.focal_len = 50.0;
        // Equal to the real focal length, so the sentence says "50 mm" once and adds no
        // equivalent.
        f.focal_len_35 = 50;
        f.f_number = 1.8;
        // A known time wins over the label set next: 1 / 0.004 = 250, hence "1/250 s".
        f.exposure_time = 0.004;
        f.exposure_label = "ignored while a time is known";
        f.iso = 100;
        // A recorded "did not fire" is said in the sentence but earns no tag; only a flash that
        // fired is tagged.
        f.flash_fired = false;
        f.width = 6000;
        f.height = 4000;
        // Hour 19 is still before the after-dark range that starts at 20, so there is no clock
        // tag. The time is used in the sentence all the same, which puts "clock" among the
        // sources.
        f.taken_at = "2023-07-07 19:05:00";
        all.push_back({"camera photo with every setting", f,
                       "Photograph from a Canon EOS R5. 6000 \u00d7 4000 pixels, landscape. RF24-105mm F4 L IS USM, "
                       "50 mm, f/1.8, 1/250 s, ISO 100, flash did not fire. This image has not been read for text "
                       "yet. Taken 07JUL2023 at 7:05 pm.",
                       {{"landscape", "landscape", "The stored dimensions are 6000 \u00d7 4000 pixels.", "geometry"},
                        {"wide-aperture", "Wide aperture", "The aperture was f/1.8.", "exif"}},
                       {"exif", "geometry", "clock"},
                       true});
    }
    {
        PhotoFacts f;
        // A time alone is not substance. The refusal comes first, the time is added to it, and no
        // missing-camera tag appears. The tag keeps the hour and drops the minutes: 23:10 becomes
        // "23:00-ish".
        f.taken_at = "2024-01-05 23:10:00";
        all.push_back({"only a time", f,
                       kCannot + " The only thing recorded is when it was taken: 05JAN2024 at 11:10 pm.",
                       {{"clock-after-dark", "Clock says after dark", "The recorded time was 23:00-ish." + kDark,
                         "clock"}},
                       {"clock"},
                       false});
    }
    {
        PhotoFacts f;
        f.routed_kind = "memes";
        f.camera_make = "Apple";
        // The model does not begin with the make, so both are named: "Apple iPhone 12".
        f.camera_model = "iPhone 12";
        all.push_back({"meme from a camera whose model does not begin with the make", f,
                       "Captioned image over a photograph, by Orrerium's meme detector. Camera metadata says Apple "
                       "iPhone 12. This image has not been read for text yet.",
                       {{"captioned-image", "Captioned image",
                         "Orrerium's meme detector found text laid over a photograph.", "classifier"}},
                       {"classifier", "exif"},
                       true});
        // The same facts with the user's answer added. The classifier's sentence, tag and source
        // must all go together, and the camera then opens the sentence as it does for any
        // photograph.
        f.not_a_meme = true;
        all.push_back({"meme the user said is not one", f,
                       "Photograph from an Apple iPhone 12. This image has not been read for text yet.",
                       {},
                       {"exif"},
                       true});
    }
    {
        PhotoFacts f;
        f.routed_kind = "memes";
        f.not_a_meme = true;
        // One to two upright is plain "portrait", while 6000 by 3000 further down is "panoramic".
        // The panorama rule therefore looks at width over height, not at the longer side over the
        // shorter.
        f.width = 3000;
        f.height = 6000;
        all.push_back({"not a meme, no camera, a tall picture", f,
                       "Image. 3000 \u00d7 6000 pixels, portrait. This image has not been read for text yet. No "
                       "camera or lens was recorded for this file.",
                       {{"portrait", "portrait", "The stored dimensions are 3000 \u00d7 6000 pixels.", "geometry"},
                        {"no-camera-metadata", "No camera metadata",
                         "Neither an EXIF make nor an EXIF model is stored for this file.", "exif"}},
                       {"geometry"},
                       true});
    }
    {
        PhotoFacts f;
        f.routed_kind = "screenshots";
        f.width = 1170;
        f.height = 2532;
        // The values are snippet, words, lines and covered share. The snippet's lines are trimmed,
        // the empty one is dropped and the rest are joined with a middle dot, giving "Boarding
        // pass · GATE 12"; 0.25 reads as 25% and is enough for the text-heavy tag.
        f.text = PhotoTextFacts{"  Boarding pass \r\n\n GATE 12  \r\n", 4, 2, 0.25f};
        f.taken_at = "2024-03-10 02:30:00";
        all.push_back({"screenshot with text at night", f,
                       "Screenshot, by Orrerium's screenshot detector. 1170 \u00d7 2532 pixels, portrait. Recognised "
                       "text: 4 words on 2 lines, covering about 25% of the frame \u2014 beginning \u201cBoarding pass "
                       "\u00b7 GATE 12\u201d. Taken 10MAR2024 at 2:30 am. No camera or lens was recorded for this "
                       "file.",
                       {{"screenshot", "Screenshot", "Orrerium's screenshot detector classified this file as a screenshot.",
                         "classifier"},
                        {"portrait", "portrait", "The stored dimensions are 1170 \u00d7 2532 pixels.", "geometry"},
                        {"has-text", "Contains text", "The text recogniser read 4 words here.", "ocr"},
                        {"text-heavy", "Text heavy", "Recognised words cover about 25% of the frame.", "ocr"},
                        {"clock-after-dark", "Clock says after dark", "The recorded time was 02:00-ish." + kDark, "clock"},
                        {"no-camera-metadata", "No camera metadata",
                         "Neither an EXIF make nor an EXIF model is stored for this file.", "exif"}},
                       {"classifier", "geometry", "ocr", "clock"},
                       true});
    }
    {
        PhotoFacts f;
        f.is_video = true;
        f.routed_kind = "unsure";
        // A date without a clock time gives no "at" part and no after-dark tag.
        f.taken_at = "2020-02-02";
        all.push_back({"video with a date only: the classifier says nothing about videos", f,
                       kCannot + " The only thing recorded is when it was taken: 02FEB2020.",
                       {},
                       {"clock"},
                       false});
    }
    {
        PhotoFacts f;
        f.routed_kind = "unsure";
        f.camera_make = "OLYMPUS IMAGING CORP.";
        f.camera_model = "E-M10";
        // A text record with zero words means the image was read and nothing was found. That
        // differs from an unset text, which reads "has not been read for text yet". It adds no tag
        // but still makes "ocr" a source.
        f.text = PhotoTextFacts{"", 0, 0, 0.0f};
        all.push_back({"undecided kind, corporate make kept, read without text", f,
                       "Orrerium's screenshot detector could not decide whether this is a screenshot or a photograph. "
                       "Camera metadata says OLYMPUS IMAGING CORP. E-M10. Orrerium read this image for text and found "
                       "none.",
                       {{"kind-unsure", "Kind unsure",
                         "The screenshot detector's evidence did not favour either answer by enough to call it.",
                         "classifier"}},
                       {"classifier", "exif", "ocr"},
                       true});
    }
    {
        PhotoFacts f;
        f.camera_model = "Pixel 7";
        // Rounded to one decimal, 4.3 mm. It differs from the equivalent of 26, so both lengths
        // are printed, and the wide-angle tag goes by the equivalent.
        f.focal_len = 4.26;
        f.focal_len_35 = 26;
        f.f_number = 2.2;
        f.exposure_time = 1.0 / 3.0;
        // The lowest value tagged as high ISO in this table; the next row has 3199 and gets no
        // such tag.
        f.iso = 3200;
        f.flash_fired = true;
        f.has_gps = true;
        f.width = 4000;
        f.height = 4000;
        all.push_back({"phone settings: wide angle, high ISO, flash, coordinates", f,
                       "Photograph from a Pixel 7. 4000 \u00d7 4000 pixels, square. 4.3 mm, 26 mm equivalent, f/2.2, "
                       "1/3 s, ISO 3200, flash fired. Coordinates are recorded in this file. This image has not been "
                       "read for text yet.",
                       {{"square", "square", "The stored dimensions are 4000 \u00d7 4000 pixels.", "geometry"},
                        {"wide-angle", "Wide angle", "26 mm in 35 mm-equivalent terms.", "exif"},
                        {"high-iso", "High ISO", "The camera recorded ISO 3200.", "exif"},
                        {"flash-fired", "Flash fired", "The camera recorded that the flash fired.", "exif"},
                        {"geotagged", "Geotagged",
                         "The file carries GPS coordinates. Orrerium has not looked up what place they are.", "exif"}},
                       {"exif", "geometry"},
                       true});
    }
    {
        PhotoFacts f;
        f.camera_model = "OM-1";
        f.focal_len_35 = 200;
        // Printed without a trailing zero, as "f/2", and still a wide aperture, whereas f/2.2 in
        // the row above is not.
        f.f_number = 2.0;
        // One full second is tagged as a long exposure; the third of a second in the row above is
        // not.
        f.exposure_time = 1.0;
        f.iso = 3199;
        f.width = 6000;
        f.height = 3000;
        all.push_back({"telephoto, long exposure, panorama, a name starting with O", f,
                       "Photograph from an OM-1. 6000 \u00d7 3000 pixels, panoramic. 200 mm equivalent, f/2, 1 s, ISO "
                       "3199. This image has not been read for text yet.",
                       {{"panorama", "panoramic", "The stored dimensions are 6000 \u00d7 3000 pixels.", "geometry"},
                        {"telephoto", "Telephoto", "200 mm in 35 mm-equivalent terms.", "exif"},
                        {"wide-aperture", "Wide aperture", "The aperture was f/2.", "exif"},
                        {"long-exposure", "Long exposure", "The shutter was open for 1 s.", "exif"}},
                       {"exif", "geometry"},
                       true});
    }
    {
        PhotoFacts f;
        f.camera_make = "Yashica";
        f.lens_model = "   ";
        f.focal_len = 50.0;
        f.focal_len_35 = 50;
        // Used here because no exposure time is set, with its blanks trimmed.
        f.exposure_label = " 1/60 ";
        // The cut counts characters, not bytes: 160 of the 170 letters stay, followed by an
        // ellipsis. A cut at 160 bytes would leave only 80 of them. A share of 0.05 is too small
        // for the text-heavy tag, while 0.1 in the next row is enough.
        f.text = PhotoTextFacts{repeat("\u00e9", 170), 1, 1, 0.05f};
        all.push_back({"exposure label, equal focal lengths, one word cut after 160 characters", f,
                       "Photograph from a Yashica. 50 mm, 1/60. Recognised text: 1 word on 1 line, covering about 5% "
                       "of the frame \u2014 beginning \u201c" +
                           repeat("\u00e9", 160) + "\u2026\u201d.",
                       {{"has-text", "Contains text", "The text recogniser read 1 words here.", "ocr"}},
                       {"exif", "ocr"},
                       true});
    }
    {
        PhotoFacts f;
        f.camera_make = "  ";
        f.camera_model = "uCam";
        // Infinity, not-a-number and ISO 0 must each be dropped silently, leaving no settings
        // sentence and no tags from them. The blank make likewise counts as not recorded.
        f.f_number = std::numeric_limits<double>::infinity();
        f.focal_len = std::nan("");
        f.iso = 0;
        // Nothing but white space, so the "beginning" part is left out while the word and line
        // counts are still reported.
        f.text = PhotoTextFacts{" \r\n ", 3, 1, 0.1f};
        all.push_back({"blank make, no usable setting, text without a snippet", f,
                       "Photograph from an uCam. Recognised text: 3 words on 1 line, covering about 10% of the "
                       "frame.",
                       {{"has-text", "Contains text", "The text recogniser read 3 words here.", "ocr"},
                        {"text-heavy", "Text heavy", "Recognised words cover about 10% of the frame.", "ocr"}},
                       {"exif", "ocr"},
                       true});
    }
    return all;
}

TEST(DescribePhoto, FactSetsGiveTheirSentenceFactsAndSources) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const metadata::PhotoDescription d = metadata::describe_photo(c.facts);
        EXPECT_EQ(d.sentence, c.sentence);
        // The expected tags are built as the describer's own type so that a single comparison
        // covers number, order and all four strings.
        std::vector<metadata::PhotoFact> expected;
        for (const auto& t : c.tags) expected.push_back({t.code, t.label, t.because, t.source});
        EXPECT_EQ(d.tags, expected);
        EXPECT_EQ(d.sources, c.sources);
        EXPECT_EQ(d.has_substance, c.substance);
        // From here on the values are the same for every row: whatever the facts, the describer
        // never claims to know the subject.
        EXPECT_FALSE(d.knows_subject);
        EXPECT_EQ(d.describer, "orrerium-signals v1");
        EXPECT_EQ(d.subject_note,
                  "Orrerium has not looked at what this picture shows. This description is assembled from the "
                  "camera's own metadata, any text read out of the image, and the file's shape \u2014 nothing here "
                  "identifies a subject, a place or a person.");
    }
}

// The article goes by the letter, not the sound: "u-Cam" takes "an" although it is spoken with a
// "y". Case does not matter, and a digit or a Y takes "a".
TEST(DescribePhoto, ArticleFollowsTheFirstLetter) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Olympus PEN", "an"}, {"olympus pen", "an"}, {"u-Cam", "an"}, {"Ebony 45", "an"},  {"Yashica", "a"},
        {"7artisans", "a"},    {"Hasselblad", "a"},   {"iPhone", "an"}, {"Zeiss", "a"},
    };
    for (const auto& [name, article] : names) {
        PhotoFacts f;
        f.camera_model = name;
        // The full stop belongs to the check: it proves that nothing follows the name.
        EXPECT_TRUE(metadata::describe_photo(f).sentence.starts_with("Photograph from " + article + " " + name + "."))
            << name;
    }
}

// The make is compared without regard to case, and what is printed is the model in its own
// spelling, "Nikon Z 6".
TEST(DescribePhoto, MakeBeginningTheModelIsDroppedWhateverItsCase) {
    PhotoFacts f;
    f.camera_make = "NIKON";
    f.camera_model = "Nikon Z 6";
    EXPECT_TRUE(metadata::describe_photo(f).sentence.starts_with("Photograph from a Nikon Z 6."));
    // With no model left there is nothing to compare with, so the make stands alone, spelled as
    // recorded.
    f.camera_model.reset();
    EXPECT_TRUE(metadata::describe_photo(f).sentence.starts_with("Photograph from a NIKON."));
}

// The make does not appear in the sentence, but it is a recorded fact: "exif" becomes a source and
// the description has substance, unlike the video in the table that has only a date. The routed
// kind adds no sentence, tag or source.
TEST(DescribePhoto, VideoWithACameraNamesItWithoutAClassifierSentence) {
    PhotoFacts f;
    f.is_video = true;
    f.routed_kind = "screenshots";
    f.camera_make = "GoPro";
    const auto d = metadata::describe_photo(f);
    EXPECT_EQ(d.sentence, "Video. This image has not been read for text yet.");
    EXPECT_TRUE(d.tags.empty());
    EXPECT_EQ(d.sources, std::vector<std::string>{"exif"});
    EXPECT_TRUE(d.has_substance);
}

TEST(DescribePhoto, ExposureWords) {
    EXPECT_EQ(metadata::format_exposure(2.0), "2 s");
    EXPECT_EQ(metadata::format_exposure(2.5), "2.5 s");
    EXPECT_EQ(metadata::format_exposure(1.0), "1 s");
    EXPECT_EQ(metadata::format_exposure(30.0), "30 s");
    EXPECT_EQ(metadata::format_exposure(0.004), "1/250 s");
    EXPECT_EQ(metadata::format_exposure(1.0 / 3.0), "1/3 s");
    // Zero and negative times are not exposures and give an empty text, so no division by zero is
    // reached.
    EXPECT_EQ(metadata::format_exposure(0.0), "");
    EXPECT_EQ(metadata::format_exposure(-1.0), "");
    // A vanishingly short time still reads as a fraction, without overflowing.
    const std::string tiny = metadata::format_exposure(1e-300);
    // 1 / 1e-300 is about 1e300, far beyond a 64-bit integer, and converting such a double is
    // undefined in C++. The denominator is therefore held at the largest unsigned 64-bit value.
    EXPECT_EQ(tiny, "1/18446744073709551615 s");
}

// Two levels of fallback are checked. A bad hour or minute, such as 24:00 or 10:60, drops the
// clock and keeps the date. A bad month or day, or a text that is no full date, comes back
// unchanged. Hour 0 reads as 12 am and hour 12 as 12 pm.
TEST(DescribePhoto, TakenAtWords) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"2023-07-07 19:05:00", "07JUL2023 at 7:05 pm"},
        {"2023-07-07 00:00:00", "07JUL2023 at 12:00 am"},
        {"2023-07-07 12:30:00", "07JUL2023 at 12:30 pm"},
        {"2023-12-31 11:59:59", "31DEC2023 at 11:59 am"},
        {"2023-07-07", "07JUL2023"},
        {"2023-07-07 24:00:00", "07JUL2023"},
        {"2023-07-07 10:60:00", "07JUL2023"},
        {"2023-07-07T+9:05", "07JUL2023 at 9:05 am"},
        {"2023-13-07 10:00:00", "2023-13-07 10:00:00"},
        {"2023-07-32 10:00:00", "2023-07-32 10:00:00"},
        {"2023-07-00", "2023-07-00"},
        {"2023-07", "2023-07"},
        {"yesterday at noon", "yesterday at noon"},
        {"", ""},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(metadata::format_taken_at(in), out) << in;
}

// Pins both edges of the dark hours: 05:59 is dark and 06:00 is not, 19:59 is not and 20:00 is. An
// hour that is no number gives no tag, while "+3" is read as 3.
TEST(DescribePhoto, DayHoursAreNotAfterDark) {
    for (const auto& [taken, dark] : std::vector<std::pair<std::string, bool>>{{"2023-07-07 05:59:00", true},
                                                                               {"2023-07-07 06:00:00", false},
                                                                               {"2023-07-07 19:59:00", false},
                                                                               {"2023-07-07 20:00:00", true},
                                                                               {"2023-07-07 +3:00:00", true},
                                                                               {"2023-07-07 xx:00:00", false}}) {
        PhotoFacts f;
        // With a camera named, no missing-camera tag can follow the clock tag, as it does in the
        // screenshot row. The check below looks only at the last tag.
        f.camera_model = "X";
        f.taken_at = taken;
        const auto d = metadata::describe_photo(f);
        // The empty test must come first, since back() on an empty vector is undefined.
        const bool has = !d.tags.empty() && d.tags.back().code == "clock-after-dark";
        EXPECT_EQ(has, dark) << taken;
    }
}

}  // namespace
