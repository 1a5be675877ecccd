// A card with a meme, a screenshot and a camera photo, scanned and imported as the page does
// it: Review counts each under the category the import will file it in, Go files the meme and
// the screenshot into their folders at once (when the user lets imports do so), and the move
// is one Undo away.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "go_fixtures.h"
#include "support/go_library_test.h"
#include "support/meme_pictures.h"

namespace importplan_meme_import_test {

namespace fs = std::filesystem;
using core::Json;

class MemeImport : public testing_support::GoLibraryTest {
  protected:
    fs::path card;
    void SetUp() override {
        GoLibraryTest::SetUp();
        card = home.base() / "card";
        ASSERT_TRUE(meme_pictures::captioned_meme().write_png(card / "funny_meme.png"));
        ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(card / "Screenshot_2024.png"));
        go_fixtures::camera_jpeg(card / "IMG_0001.JPG", 640, "2024:03:07 10:00:00");
        auto s = c.state.settings_copy();
        s.meme_move_threshold = 90;
        c.state.replace_settings(s);
    }
    Json scan(int entry) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        return ok("import_plan_open", {{"entryId", entry}, {"entryKind", "folder"}});
    }
    void go(const Json& plan) {
        ok("import_plan_go", {{"planId", plan["plan_id"]}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    }
    // The photo's routed kind and the folder its file is filed under (the dated folders of
    // the PNGs follow the day the test runs).
    std::string where(const std::string& name) {
        return text(fmt::format("SELECT COALESCE(routed_kind,'-')||'|'||substr(rel_path, 1, instr(rel_path, "
                                "'/Originals/')+10)||'|'||(rel_path LIKE '%/{0}') FROM photos WHERE original_name='{0}'",
                                name));
    }
};

TEST_F(MemeImport, ReviewCountsTheMemeWhereGoFilesIt) {
    const Json plan = scan(3);
    std::map<std::string, int64_t> counts;
    for (const auto& c : plan["categories"]) counts[c["code"]] = c["count"];
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"library", 1}, {"memes", 1}, {"screenshots", 1}}));

    go(plan);
    EXPECT_EQ(where("funny_meme.png"), "memes|Memes/Originals/|1");
    EXPECT_EQ(where("Screenshot_2024.png"), "screenshots|Screenshots/Originals/|1");
    EXPECT_EQ(where("IMG_0001.JPG"), "-|Photographs/Originals/|1");
    EXPECT_TRUE(fs::is_regular_file(lib / text("SELECT rel_path FROM photos WHERE original_name='funny_meme.png'")));
    EXPECT_EQ(text("SELECT meme_score||' '||meme_routable FROM photos WHERE original_name='funny_meme.png'"), "92 1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_events WHERE kind='routed'"), "2");

    // Each photo was routed in a batch of its own; the newest goes back first.
    const Json undone = ok("memes_undo_move", Json::object());
    EXPECT_EQ(undone["moved"], 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE routed_kind IS NOT NULL"), "1");
}

TEST_F(MemeImport, WithoutAutoRouteTheMemeIsImportedLikeAnyPhoto) {
    auto s = c.state.settings_copy();
    s.meme_auto_route = false;
    c.state.replace_settings(s);
    go(scan(4));
    EXPECT_EQ(where("funny_meme.png"), "-|Photographs/Originals/|1");
    EXPECT_EQ(text("SELECT meme_score||' '||meme_routable FROM photos WHERE original_name='funny_meme.png'"), "92 1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM meme_moves"), "0");
}

}  // namespace importplan_meme_import_test
