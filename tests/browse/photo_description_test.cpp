// The photo description command through the dispatcher, as the detail panel calls it, on a
// fixture catalog in a temporary library: each write-back state and the null answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "catalog/catalog.h"
#include "platform/digest.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/vault_env.h"

namespace browse_photo_description_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::string_literals;

// The sentence expected for the row that described_photo inserts: 6000 is wider than 4000, hence
// landscape, and 19:05 becomes 7:05 pm. The fingerprint test hashes the same text, so a change of
// wording reaches both tests.
const std::string kSentence =
    "Photograph from a Canon EOS R5. 6000 \u00d7 4000 pixels, landscape. This image has not been read for text yet. "
    "Taken 07JUL2023 at 7:05 pm.";

// The length comes from the string and not from a terminator, so zero bytes inside the text are
// hashed as well.
std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class PhotoDescription : public testing_support::LibraryTest {
  protected:
    // Read when the fixture is constructed, before SetUp changes it. The switch is one for the
    // whole process, so TearDown puts this value back for the tests that follow.
    bool switch_was = settings::AUTO_DESCRIBE_ACTIVE.load();

    void SetUp() override {
        LibraryTest::SetUp();
        // Each test starts with the switch on, whatever the process had before. Those about the
        // off state turn it off themselves.
        settings::AUTO_DESCRIBE_ACTIVE = true;
    }
    void TearDown() override { settings::AUTO_DESCRIBE_ACTIVE = switch_was; }

    // A described photo: a camera and a shape, rated 4.
    void described_photo(int64_t id) {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
             "camera_model, width, height, rating) VALUES (" +
             std::to_string(id) +
             ", 'h', 1, '2023-07-07 19:05:00', 2023, 7, 'r', 'IMG.CR3', 'Canon', 'Canon EOS R5', 6000, 4000, 4)");
    }
    // xmp_fp_sql goes into the statement as SQL and not as a value: the caller passes NULL, a blob
    // such as X'00', or a text with its own quotes.
    void full_copy(int64_t id, const std::string& rel_path, const std::string& xmp_fp_sql = "NULL") {
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, xmp_fp) VALUES (" + std::to_string(id) +
             ", 'full', '" + rel_path + "', 10, " + xmp_fp_sql + ")");
    }
    // A refused call is recorded as a failure and gives back a null Json, so a test that expects
    // null still fails when the command refuses.
    Json describe(int64_t id) {
        auto a = c.call("photo_description", Json{{"photoId", id}});
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : Json();
    }
    Json embed(int64_t id) { return describe(id)["embed"]; }
};

TEST_F(PhotoDescription, AnswerCarriesDescriptionSceneEmbedAndNote) {
    described_photo(1);
    const Json a = describe(1);
    std::vector<std::string> keys;
    // Gathered in the order of the answer, so a key that is missing, added or moved makes the
    // lists differ.
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "scene", "embed", "embed_note"}));

    // The template fixes the keys and their order. The three texts are left blank here and filled
    // in below, which leaves their keys where they stand.
    const Json expected_description = Json::parse(R"({
        "sentence": "",
        "tags": [{"code": "landscape", "label": "landscape", "because": "", "source": "geometry"}],
        "sources": ["exif", "geometry", "clock"],
        "knows_subject": false,
        "subject_note": "",
        "describer": "orrerium-signals v1",
        "has_substance": true})");
    Json description = expected_description;
    description["sentence"] = kSentence;
    description["tags"][0]["because"] = "The stored dimensions are 6000 \u00d7 4000 pixels.";
    description["subject_note"] =
        "Orrerium has not looked at what this picture shows. This description is assembled from the camera's own "
        "metadata, any text read out of the image, and the file's shape \u2014 nothing here identifies a subject, a "
        "place or a person.";
    // Comparing the dumped text also checks the order of the keys and the exact form of each
    // value.
    EXPECT_EQ(a["description"].dump(), description.dump());  // keys in their order

    const std::string reason =
        "Orrerium has no scene-description model, so it cannot tell you what a photo is OF. What you see below is "
        "assembled from your camera's own metadata and any text read out of the image \u2014 every word of it is "
        "checkable against the file itself.";
    EXPECT_EQ(a["scene"].dump(), Json({{"state", "no_model_in_registry"}, {"reason", reason}}).dump());
    EXPECT_EQ(a["embed_note"],
              "A Full-Quality Copy can be self-describing, or it can be a byte-for-byte copy of the file your camera "
              "wrote, but for an adopted camera JPEG it cannot be both. Orrerium already writes your OWN metadata "
              "into it \u2014 a rating, a keyword or a title is enough \u2014 so a described photo's full copy is not "
              "byte-identical to the camera's file whatever this is set to. This switch decides one further thing: "
              "whether Orrerium's own machine-written description goes in as well. It ships off.");
}

TEST_F(PhotoDescription, PhotoNotInTheCatalogAnswersNull) {
    // No photo with this id was inserted, and the answer is null instead of a refusal.
    EXPECT_TRUE(describe(404).is_null());
    // A row that cannot be read is the same as no row.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, width) "
         "VALUES (5, 'h', 1, 't', 2023, 7, 'r', 'n', 'wide')");
    // The width is a word. SQLite stores it all the same, so the insert succeeds and the trouble
    // only shows when the row is read as a number.
    EXPECT_TRUE(describe(5).is_null());
}

TEST_F(PhotoDescription, NothingToSayIsNothingToWriteWhateverTheSwitch) {
    // The row has a date but no camera, no dimensions and no rating. A date alone is not enough
    // for a description to be written.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
         "VALUES (1, 'h', 1, '2024-01-05 23:10:00', 2024, 1, 'r', 'n')");
    full_copy(1, "derived/full/h.jpg");
    EXPECT_EQ(embed(1), Json({{"state", "nothing_to_write"}}));
    // The answer stays the same with the switch off, so having nothing to write is decided before
    // the switch is looked at.
    settings::AUTO_DESCRIBE_ACTIVE = false;
    EXPECT_EQ(embed(1), Json({{"state", "nothing_to_write"}}));
}

TEST_F(PhotoDescription, SwitchOffIsReported) {
    described_photo(1);
    full_copy(1, "derived/full/h.jpg");
    // The copy is there and has no fingerprint, which with the switch on would be not_written_yet.
    // The switch is therefore judged before the fingerprint.
    settings::AUTO_DESCRIBE_ACTIVE = false;
    EXPECT_EQ(embed(1), Json({{"state", "switch_off"}}));
}

TEST_F(PhotoDescription, NoFullCopyWhenThereIsNoReadableRow) {
    described_photo(1);
    // Three ways to the same state: no artifact row at all, a full row whose fingerprint is a
    // blob, and a row of the hq tier only.
    EXPECT_EQ(embed(1), Json({{"state", "no_full_copy"}}));
    described_photo(2);
    full_copy(2, "derived/full/h.jpg", "X'00'");  // a fingerprint that is not text
    EXPECT_EQ(embed(2), Json({{"state", "no_full_copy"}}));
    described_photo(3);
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (3, 'hq', 'derived/hq/h.jpg', 1)");
    EXPECT_EQ(embed(3), Json({{"state", "no_full_copy"}}));  // another tier is not the full copy
}

TEST_F(PhotoDescription, CopiesThatAreNotJpegsNameTheirExtension) {
    // Only the last part of the path counts and in it only the last extension, given in upper
    // case: h.jpg.png is PNG, and a name that is just .jpg has none. JPEG names pass in any case
    // of letters and then stop at the missing fingerprint.
    const std::vector<std::pair<std::string, Json>> table = {
        {"derived/full/h.TIF", {{"state", "not_a_jpeg_copy"}, {"ext", "TIF"}}},
        {"derived/full/h.tiff", {{"state", "not_a_jpeg_copy"}, {"ext", "TIFF"}}},
        {"derived/full/h", {{"state", "not_a_jpeg_copy"}, {"ext", ""}}},
        {"derived/full/.jpg", {{"state", "not_a_jpeg_copy"}, {"ext", ""}}},
        {"derived/full.jpg/h", {{"state", "not_a_jpeg_copy"}, {"ext", ""}}},
        {"derived/full/h.jpg.png", {{"state", "not_a_jpeg_copy"}, {"ext", "PNG"}}},
        {"derived/full/h.JPEG", {{"state", "not_written_yet"}}},
        {"derived/full/h.Jpe", {{"state", "not_written_yet"}}},
        {"derived/full/h.jpg", {{"state", "not_written_yet"}}},
    };
    // A new photo for each path, so no photo ever has two full copies.
    int64_t id = 1;
    for (const auto& [path, state] : table) {
        described_photo(id);
        full_copy(id, path);
        EXPECT_EQ(embed(id), state) << path;
        ++id;
    }
}

TEST_F(PhotoDescription, WrittenWhileTheStoredFingerprintMatchesTheCurrentFields) {
    // The field set of the described photo: rating 4, no other value, and its automatic
    // description (sentence, tag codes, generator), laid out byte by byte.
    const std::string fp = digest_of("4"s + std::string(7, '\0') + kSentence + "\x1elandscape\x1f\x1e" +
                                     "orrerium-signals v1");
    described_photo(1);
    full_copy(1, "derived/full/h.jpg", "'" + fp + "'");
    EXPECT_EQ(embed(1), Json({{"state", "written"}}));

    // Only the photo changes and the artifact row stays as it was. Going back to 4 gives written
    // again, so the state is worked out anew from the current fields on each call.
    exec("UPDATE photos SET rating=5 WHERE id=1");  // a covered field changed since the copy was written
    EXPECT_EQ(embed(1), Json({{"state", "not_written_yet"}}));
    exec("UPDATE photos SET rating=4 WHERE id=1");
    EXPECT_EQ(embed(1), Json({{"state", "written"}}));
    // The same digits in capitals no longer match, so the stored fingerprint has to be in lower
    // case as the digest function writes it.
    exec("UPDATE artifacts SET xmp_fp=upper(xmp_fp) WHERE photo_id=1");  // compared byte for byte
    EXPECT_EQ(embed(1), Json({{"state", "not_written_yet"}}));
}

TEST_F(PhotoDescription, SceneIsTheNoModelStateForEveryPhoto) {
    described_photo(1);
    // A video with an empty date and no camera, as far from the described photo as a row can be,
    // has the same scene state.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
         "VALUES (2, 'h', 1, '', 0, 0, 'r', 'n', 1)");
    for (int64_t id : {1, 2}) EXPECT_EQ(describe(id)["scene"]["state"], "no_model_in_registry");
}

TEST_F(PhotoDescription, RefusalsWithoutLibraryOrIdentifier) {
    // The library is set up at this point, so these refusals can only come from the argument:
    // first a missing id, then one given as text.
    auto missing = c.call("photo_description", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `photoId` for command `photo_description`")) << missing.error();
    auto text = c.call("photo_description", Json{{"photoId", "7"}});
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("invalid args `photoId`")) << text.error();

    auto s = c.state.settings_copy();
    // Takes the library away in a copy of the settings and puts the copy back, after which a valid
    // id is refused for want of a library.
    s.library_root.reset();
    c.state.replace_settings(s);
    auto none = c.call("photo_description", Json{{"photoId", 1}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no library configured");
}

}  // namespace
