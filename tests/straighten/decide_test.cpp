// Which bucket each file of a folder goes to, what travels with what and in which order the
// rows are written; the progress record's shape, error list and rate.
#include <gtest/gtest.h>

#include <map>

#include "straighten/straighten.h"
#include "support/meme_pictures.h"
#include "support/temp_dir.h"
#include "straighten_fixture.h"

namespace straighten_decide_test {

using namespace straighten;

// Feeds lists of file names to decide_folder and checks the bucket, companion and reason that come
// back; no such file has to exist on disk. The decide helper turns each decision's indexes into
// names, so a test can compare plain strings in a Row. Thorough decisions take their picture
// verdict from a hook the test supplies, while one test reads real image files in a temporary
// folder. The last tests call the threshold, category code and progress functions directly,
// without decide.
struct Row {
    std::string name;
    std::string bucket;
    std::string with;  // the principal's name, empty for a file on its own
    std::string why;
};

// Rows keep the order decide_folder returns, which need not be the order of the names passed in.
// The names are copied out because the planned files die with this call.
std::vector<Row> decide(const std::vector<std::string>& names, DecideOptions o = {}) {
    std::vector<PlannedFile> files;
    for (const auto& n : names) files.push_back(planned_file(n, 10, 0));
    std::vector<Row> out;
    // index and principal are both positions in files, so the list must stay as it was passed.
    // principal is tested for presence, not for its value: position 0 is a valid principal.
    for (const auto& d : decide_folder(files, "/nowhere", o))
        out.push_back({files[d.index].name, std::string(bucket_folder(d.category)),
                       d.principal ? files[*d.principal].name : "", d.why});
    return out;
}

TEST(StraightenDecide, RawJpegAndSidecarsTravelTogetherPrincipalFirst) {
    // The names go in with the RAW file last, so the expected order below can't come from the
    // input order.
    const auto rows = decide({"IMG_1.xmp", "IMG_1.JPG.xmp", "IMG_1.JPG", "IMG_1.CR2"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "IMG_1.CR2");
    EXPECT_EQ(rows[0].why, "a RAW file");
    EXPECT_EQ(rows[1].name, "IMG_1.xmp");  // found by stem, listed before the JPG
    EXPECT_EQ(rows[1].why, "travels with IMG_1.CR2");
    EXPECT_EQ(rows[2].name, "IMG_1.JPG");
    EXPECT_EQ(rows[2].why, "kept with its RAW file IMG_1.CR2");
    EXPECT_EQ(rows[3].name, "IMG_1.JPG.xmp");  // found by name, after its JPG
    EXPECT_EQ(rows[3].with, "IMG_1.JPG");
    // Companions take their principal's bucket: on its own a JPG would go to NON-RAW.
    for (const auto& r : rows) EXPECT_EQ(r.bucket, "RAW") << r.name;
}

TEST(StraightenDecide, NameAndExtensionRules) {
    struct Case {
        const char* name;
        const char* bucket;
        const char* why;
    };
    // Matching ignores case, as a.NEF and funny_MEME.gif show. When a name fits both words,
    // screenshot wins over meme (scrnshot-meme.jpg). A name without an extension still gets a
    // reason, with a bare dot in the brackets.
    const Case cases[] = {
        {"a.NEF", "RAW", "a RAW file"},
        {"clip.mov", "Others", "a video"},
        {"notes.zip", "Others", "not a picture Orrerium recognises (.zip)"},
        {"README", "Others", "not a picture Orrerium recognises (.)"},
        {"My Screen Shot 2.png", "Screenshots", "its own filename says it is a screenshot"},
        {"scrnshot-meme.jpg", "Screenshots", "its own filename says it is a screenshot"},
        {"funny_MEME.gif", "Memes", "its own filename says it is a meme"},
        {"holiday.jpeg", "NON-RAW", "a photo that is not a RAW"},
        {"lonely.xmp", "Others", "a sidecar with no picture beside it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = decide({c.name});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].bucket, c.bucket);
        EXPECT_EQ(rows[0].why, c.why);
        EXPECT_EQ(rows[0].with, "");
    }
}

TEST(StraightenDecide, PairsTakeTheFirstRawAndSidecarsTheLast) {
    // Two RAW files share one stem, so the JPG and the sidecar each have a choice: the JPG pairs
    // with the CR2, the xmp with the DNG.
    const auto rows = decide({"IMG_2.CR2", "IMG_2.DNG", "IMG_2.JPG", "IMG_2.xmp"});
    std::map<std::string, std::string> with;
    for (const auto& r : rows) with[r.name] = r.with;
    EXPECT_EQ(with["IMG_2.JPG"], "IMG_2.CR2");
    EXPECT_EQ(with["IMG_2.xmp"], "IMG_2.DNG");
}

TEST(StraightenDecide, AVideoKeepsItsThumbnailAndAPhotoItsTakeoutJson) {
    // The two companions are named differently: clip.thm shares the video's stem, while
    // trip.jpg.json holds the photo's whole name, extension included.
    const auto rows = decide({"clip.thm", "clip.mov", "trip.jpg.json", "trip.jpg"});
    std::map<std::string, Row> by;
    for (const auto& r : rows) by[r.name] = r;
    EXPECT_EQ(by["clip.thm"].with, "clip.mov");
    EXPECT_EQ(by["clip.thm"].bucket, "Others");
    // The import carries a Takeout JSON with its photo, so it lands beside it.
    EXPECT_EQ(by["trip.jpg.json"].with, "trip.jpg");
    EXPECT_EQ(by["trip.jpg.json"].bucket, "NON-RAW");
    EXPECT_EQ(by["trip.jpg.json"].why, "travels with trip.jpg");
}

TEST(StraightenDecide, ThoroughDepthLetsThePictureDecideAboveTheThreshold) {
    struct Case {
        const char* name;
        PictureLook look;
        std::optional<std::string> learned;
        const char* bucket;
        const char* why;
    };
    // With the threshold at 98, a meme scored 99 goes to Memes and one scored 97 stays with the
    // photos. The first case shows a low score overriding a name that says screenshot, the last a
    // learned answer replacing the look's own label.
    const Case cases[] = {
        {"Screenshot.png", {40, false, "screenshot", {}}, std::nullopt, "NON-RAW",
         "looked at the picture: it scores 40 and reads as an ordinary photo"},
        {"a.png", {99, true, "meme", {"x"}}, std::nullopt, "Memes", "looked at the picture: a meme (99)"},
        {"a.png", {99, true, "screenshot", {"x"}}, std::nullopt, "Screenshots", "looked at the picture: a screenshot (99)"},
        {"a.png", {97, true, "meme", {"x"}}, std::nullopt, "NON-RAW",
         "looked at the picture: it scores 97 and reads as an ordinary photo"},
        {"a.png", {99, true, "unsure", {"x"}}, std::nullopt, "NON-RAW",
         "looked at the picture and could not tell \u2014 filed with the photos"},
        {"a.png", {99, true, "meme", {"x"}}, std::string("screenshot"), "Screenshots",
         "looked at the picture: a screenshot (99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        DecideOptions o;
        o.thorough = true;
        o.threshold = 98;
        o.look = [&](const std::filesystem::path&, const PlannedFile&) { return std::optional<PictureLook>(c.look); };
        // The hook is left unset when a case has no learned answer, so those cases run without
        // one.
        if (c.learned) o.learned = [&](const std::vector<std::string>&, bool) { return c.learned; };
        const auto rows = decide({c.name}, o);
        EXPECT_EQ(rows[0].bucket, c.bucket);
        EXPECT_EQ(rows[0].why, c.why);
    }
    // A picture that cannot be looked at keeps its name's decision; RAW files are never opened.
    DecideOptions o;
    o.thorough = true;
    int opened = 0;
    // An empty result stands for a picture that could not be looked at. The counter shows which
    // files got this far: of the three names only the png does, so neither the RAW file nor the
    // video is opened.
    o.look = [&](const std::filesystem::path&, const PlannedFile&) {
        ++opened;
        return std::optional<PictureLook>();
    };
    const auto rows = decide({"x_screenshot.png", "y.CR2", "z.mov"}, o);
    EXPECT_EQ(rows[0].bucket, "Screenshots");
    EXPECT_EQ(opened, 1);
}

// The thorough look reads the picture found under its own name, once: a link at that name is
// not followed, so a folder's verdict is never another file's.
TEST(StraightenLook, APictureIsLookedAtUnderItsOwnNameAndALinkThereIsNotFollowed) {
    testing_support::TempDir dir;
    ASSERT_TRUE(meme_pictures::Canvas(900, 600, {128, 128, 128}).write_png(dir / "plain.png"));
    std::filesystem::create_symlink(dir / "plain.png", dir / "link.png");
    // Checked first so that the refusal below can only come from the link: its target is a picture
    // that reads well.
    const auto own = look_at_picture(dir / "plain.png", "plain.png", "png");
    ASSERT_TRUE(own);
    EXPECT_FALSE(look_at_picture(dir / "link.png", "link.png", "png"));
}

TEST(StraightenDecide, TheThresholdIsClampedIntoFiftyToAHundred) {
    // decide_options needs a catalog connection, which the fixture provides. 30 is raised to 50
    // and 255 lowered to 100.
    straighten_testing::Archive a;
    EXPECT_EQ(decide_options(a.conn, 30, false).threshold, 50);
    EXPECT_EQ(decide_options(a.conn, 255, true).threshold, 100);
}

TEST(StraightenDecide, ACategoryReadsBackFromItsCode) {
    for (Category c : kCategories) EXPECT_EQ(parse_category(category_code(c)), c);
    // "RAW" is the folder's name, not the category's code, so it falls back to others like an
    // empty text. The parser reports no error: a caller can't tell unknown text from a real
    // others.
    EXPECT_EQ(parse_category("RAW"), Category::others);
    EXPECT_EQ(parse_category(""), Category::others);
}

TEST(StraightenProgress, ThirtyFiveMembersInOrderAndFiftyErrorsKept) {
    Progress p;
    // Ten more than the list holds: the first fifty stay, so the last kept is e49, while
    // error_count still reaches 60.
    for (int i = 0; i < 60; ++i) p.add_error("e" + std::to_string(i));
    const auto j = p.serialize();
    std::vector<std::string> keys;
    // Keys are collected in the object's own order, so the comparison fails on a moved key as well
    // as on a missing or extra one.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> want{
        "phase", "plan_id", "root", "files_total", "files_done", "moved", "verified_not_yet_unlinked", "adopted",
        "skipped", "failed", "lost", "bytes_total", "bytes_done", "current", "current_category", "rate_files_per_s",
        "elapsed_s", "eta_s", "raw", "non_raw", "screenshots", "memes", "others", "files_seen", "dirs_pruned",
        "drive_present", "drive_note", "retrying", "retry_note", "media_errors", "stopped_early", "paused_reason",
        "error_count", "errors", "can_resume"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["errors"].size(), 50u);
    EXPECT_EQ(j["errors"][49], "e49");
    EXPECT_EQ(j["error_count"], 60);
    EXPECT_TRUE(j["eta_s"].is_null());
    EXPECT_EQ(j["drive_present"], true);
}

TEST(StraightenProgress, RateAndTimeLeft) {
    Progress p;
    p.files_total = 1000;
    p.files_done = 25;
    // 25 files in 10 seconds is 2.5, kept as 2. The time left uses that whole number: 975 files
    // remain, and 975 / 2 gives 487.
    p.set_rate(25, 10);
    EXPECT_EQ(p.rate_files_per_s, 2u);
    EXPECT_EQ(p.eta_s, std::optional<uint64_t>(487));
    // Half a file per second becomes 0, which leaves nothing to divide by, so the earlier estimate
    // is cleared.
    p.set_rate(5, 10);
    EXPECT_EQ(p.rate_files_per_s, 0u);
    EXPECT_FALSE(p.eta_s);
    // Zero elapsed seconds must give no estimate either.
    p.set_rate(5, 0);
    EXPECT_FALSE(p.eta_s);
}

}  // namespace straighten_decide_test
