// A new user's pictures, made here as a user makes them (a camera photo, memes with big white
// outlined captions, 1170 × 2532 phone screenshots with a status bar and interface text, a
// boarding pass in an airline app, a printed boarding pass and a train ticket), imported
// through the commands the Import page calls and then read for text as "Processing Accepted
// Images" does it: each lands where sorting's rules put it, the text read after the import
// scores memes and passes as text read at import would, a boarding pass waits for the user's
// answer instead of being filed as a screenshot, and the Memes page's two figures (the
// flagged list and the "Process all" plan) never contradict each other.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "importplan/go_fixtures.h"
#include "passes/passes.h"
#include "settings/published.h"
#include "support/go_library_test.h"
#include "support/user_pictures.h"

#include <vips/vips.h>
#include <iostream>

namespace sorting_user_pictures_test {

namespace fs = std::filesystem;
using core::Json;

class UserPictures : public testing_support::GoLibraryTest {
  protected:
    fs::path card;
    Json plan;
    void SetUp() override {
        GoLibraryTest::SetUp();
        card = home.base() / "card";
        ASSERT_TRUE(user_pictures::phone_screenshot(1).write(card / "Screenshot_20240211-101500.png"));
        ASSERT_TRUE(user_pictures::phone_screenshot(4, "Settings").write(card / "IMG_3002.PNG"));
        ASSERT_TRUE(user_pictures::mobile_boarding_pass().write(card / "IMG_4001.PNG"));
        ASSERT_TRUE(user_pictures::train_ticket().write(card / "ticket.png"));
    }
    void TearDown() override {
        settings::publish_mode_and_switches(settings::Settings{});
        GoLibraryTest::TearDown();
    }
    void read_text_at_import() {
        auto s = c.state.settings_copy();
        s.ocr_on_import = true;
        c.state.replace_settings(s);
        settings::publish_mode_and_switches(s);
    }
    void import_card() {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (3, '{}')", card.string()));
        ok("import_plan_scan", {{"entryId", 3}, {"entryKind", "folder"}});
        wait_for_gate();
        plan = ok("import_plan_open", {{"entryId", 3}, {"entryKind", "folder"}});
        ok("import_plan_go", {{"planId", plan["plan_id"]}, {"transferMode", "copy"}});
        wait_for_gate();
        ASSERT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done");
    }
    void process_accepted_images() {
        ok("postprocess_run", {{"planId", plan["plan_id"]},
                               {"options", {{"ocr", true}, {"tags", false}, {"working_copies", false}, {"gps", false},
                                            {"lightroom", nullptr}}}});
        wait_for_gate();
    }
    // Its category (or "-") and the folder of its file.
    std::string where(const std::string& name) {
        return text(fmt::format("SELECT COALESCE(routed_kind,'-')||' '||substr(rel_path, 1, instr(rel_path, "
                                "'/Originals/')-1) FROM photos WHERE original_name='{}'",
                                name));
    }
    std::string pass_of(const std::string& name) {
        return text(fmt::format("SELECT COALESCE((SELECT pp.code||' '||COALESCE(pp.verdict,'waiting') FROM photo_passes "
                                "pp WHERE pp.photo_id=p.id),'-') FROM photos p WHERE original_name='{}'",
                                name));
    }
    int64_t id_of(const std::string& name) {
        return std::stoll(text(fmt::format("SELECT id FROM photos WHERE original_name='{}'", name)));
    }
    // The Memes page's two figures must agree: a flagged photo whose score reaches the floor is
    // either one "Process all" would move or one it gives a reason for, and then the plan never
    // says that nothing clears the floor.
    void expect_memes_page_agrees() {
        const Json flagged = ok("memes_in_library", {{"offset", 0}, {"limit", 60}});
        const Json preflight = ok("meme_autotrust_preflight", {{"scope", {{"kind", "library"}}}});
        bool flagged_at_floor = false;
        for (const auto& item : flagged["items"])
            if (item["score"].get<int64_t>() >= preflight["floor"].get<int64_t>()) flagged_at_floor = true;
        if (flagged_at_floor) {
            EXPECT_EQ(preflight["nothing_because"].get<std::string>().find("clears the confidence floor"),
                      std::string::npos)
                << preflight.dump();
        }
        uint64_t counted = preflight["eligible"];
        for (const auto& r : preflight["left_reasons"]) counted += r["count"].get<uint64_t>();
        EXPECT_EQ(counted, preflight["library_total"].get<uint64_t>());
    }
};

TEST_F(UserPictures, EachLandsWhereSortingPutsItAndTextReadAfterwardsCounts) {
    import_card();
    // A screenshot named as one scores 100 and goes to Screenshots, under the date in its name.
    EXPECT_EQ(where("Screenshot_20240211-101500.png"), "screenshots Screenshots");
    EXPECT_EQ(text("SELECT taken_at||' '||rel_path FROM photos WHERE original_name='Screenshot_20240211-101500.png'"),
              "2024-02-11 10:15:00 Screenshots/Originals/2024/02 FEB/Screenshot_20240211-101500.png");
    // Without its text a screenshot under a camera's name scores below the move score: it stays
    // and is flagged.
    EXPECT_EQ(where("IMG_3002.PNG"), "- Photographs");
    EXPECT_EQ(text("SELECT meme_score FROM photos WHERE original_name='IMG_3002.PNG'"), "70");
    expect_memes_page_agrees();

    // Reading the text after the import scores every photo with it, as text read at import
    // does: the screenshot's text makes it certain, and the passes and the ticket are found.
    process_accepted_images();
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_text"), "4");
    EXPECT_EQ(text("SELECT meme_score||' '||meme_routable||' '||(meme_reasons LIKE 'text_density,%') FROM photos "
                   "WHERE original_name='IMG_3002.PNG'"),
              "100 1 1");
    EXPECT_EQ(pass_of("IMG_4001.PNG"), "boarding_passes waiting");
    EXPECT_EQ(pass_of("ticket.png"), "tickets waiting");
    EXPECT_EQ(pass_of("IMG_3002.PNG"), "-");
    EXPECT_EQ(pass_of("Screenshot_20240211-101500.png"), "-");
    expect_memes_page_agrees();

    // "Process all" files the screenshot the text made certain.
    const Json preflight = ok("meme_autotrust_preflight", {{"scope", {{"kind", "library"}}}});
    EXPECT_EQ(preflight["into"], (Json{{"memes", 0}, {"screenshots", 1}, {"unsure", 0}})) << preflight.dump();
    ok("meme_autotrust_start", {{"scope", {{"kind", "library"}}}, {"confirm", "MOVE"}});
    wait_for_gate();
    EXPECT_EQ(where("IMG_3002.PNG"), "screenshots Screenshots");

    // The boarding pass the import filed as a screenshot before its text was read goes into
    // Boarding Passes when the user says what it is; tickets are not filed until the user
    // switches their folder on, so the answer is kept and the ticket stays.
    const Json filed = ok("passes_decide", {{"photoIds", {id_of("IMG_4001.PNG")}}, {"kind", "boarding_passes"}});
    EXPECT_EQ(filed["filed"], 1) << filed.dump();
    EXPECT_EQ(where("IMG_4001.PNG"), "boarding_passes Boarding Passes");
    const Json kept = ok("passes_decide", {{"photoIds", {id_of("ticket.png")}}, {"kind", "tickets"}});
    EXPECT_EQ(kept["labelled_only"], 1) << kept.dump();
}

TEST_F(UserPictures, WithTextReadAtImportABoardingPassWaitsForTheUsersAnswer) {
    ASSERT_TRUE(user_pictures::captioned_meme(2000, 1500, 3).write(card / "IMG_2001.jpg"));
    ASSERT_TRUE(user_pictures::captioned_meme(1200, 1200, 4, "ME EXPLAINING", "WHY I NEED ANOTHER CAMERA")
                    .write(card / "IMG_2002.jpg"));
    ASSERT_TRUE(user_pictures::printed_boarding_pass().write(card / "pass.jpg"));
    go_fixtures::camera_jpeg(card / "IMG_0001.JPG", 11, "2024:03:07 10:00:00", 640, 480);
    read_text_at_import();
    import_card();
    // Found as a pass at import, it is not filed as a screenshot: it waits for the answer.
    EXPECT_EQ(pass_of("IMG_4001.PNG"), "boarding_passes waiting");
    EXPECT_EQ(where("IMG_4001.PNG"), "- Photographs");
    EXPECT_EQ(pass_of("pass.jpg"), "boarding_passes waiting");
    EXPECT_EQ(where("pass.jpg"), "- Photographs");
    EXPECT_EQ(where("ticket.png"), "- Photographs");
    // At the recommended move score (98) a captioned photograph is not moved, its caption read
    // or not: it scores far below it, so it stays among the photographs.
    EXPECT_EQ(where("IMG_0001.JPG"), "- Photographs");
    EXPECT_EQ(where("IMG_2001.jpg"), "- Photographs");
    EXPECT_EQ(where("IMG_2002.jpg"), "- Photographs");
    // The screenshot whose text was read before it was judged goes straight to Screenshots.
    EXPECT_EQ(where("IMG_3002.PNG"), "screenshots Screenshots");
    // "Process all" says why it leaves the passes alone, and leaves them.
    const Json preflight = ok("meme_autotrust_preflight", {{"scope", {{"kind", "library"}}}});
    bool said = false;
    for (const auto& r : preflight["left_reasons"])
        if (r["reason"] == std::string(passes::kWaitingForAnswer)) said = r["count"] == 3;
    EXPECT_TRUE(said) << preflight.dump();
    expect_memes_page_agrees();
    const Json filed = ok("passes_decide", {{"photoIds", {id_of("IMG_4001.PNG"), id_of("pass.jpg")}},
                                            {"kind", "boarding_passes"}});
    EXPECT_EQ(filed["filed"], 2) << filed.dump();
    EXPECT_EQ(where("IMG_4001.PNG"), "boarding_passes Boarding Passes");
    EXPECT_EQ(where("pass.jpg"), "boarding_passes Boarding Passes");
}

TEST_F(UserPictures, APhotoFlaggedAtFullScoreThatMayNotBeFiledIsExplainedNotDenied) {
    import_card();
    // A screenshot the detector scored 100 but would not let be filed automatically.
    exec("UPDATE photos SET meme_score=100, meme_routable=0 WHERE original_name='IMG_3002.PNG'");
    const Json flagged = ok("memes_in_library", {{"offset", 0}, {"limit", 60}});
    ASSERT_EQ(flagged["items"][0]["score"], 100);
    const Json preflight = ok("meme_autotrust_preflight", {{"scope", {{"kind", "library"}}}});
    EXPECT_EQ(preflight["eligible"], 0);
    EXPECT_EQ(preflight["nothing_because"],
              "Nothing in your library can be filed right now: 1 photo reaches the confidence floor but is left alone "
              "for the reasons below \u2014 Orrerium would leave everything exactly where it is.");
    expect_memes_page_agrees();
}

// A first day's memes and screenshots, through the import as the page runs it: memes named as
// messaging apps name the pictures they receive, screenshots named by the phone and by a
// camera's counter, a GIF, and a photograph under a screenshot's name. Each lands where the
// detector and the routing put it, for the reason its score and evidence give, and the scan's
// forecast of where each goes is where the import then files it.
TEST_F(UserPictures, AFirstDaysMemesAndScreenshotsLandWhereTheForecastSaid) {
    const struct {
        const char* name;
        uint32_t w, h;
    } memes[] = {{"IMG-20230104-WA0003.jpg", 1080, 1080}, {"IMG-20230212-WA0011.jpg", 800, 600},
                 {"FB_IMG_1589211111111.jpg", 720, 720}, {"received_1234567890.jpeg", 900, 900},
                 {"Screenshot_20230101-101010.jpg", 800, 600}};
    uint32_t seed = 20;
    for (const auto& m : memes) ASSERT_TRUE(user_pictures::captioned_meme(m.w, m.h, ++seed).write(card / m.name));
    ASSERT_TRUE(user_pictures::phone_screenshot(8, "Chats").write(card / "Screenshot_20231010-180909.jpg"));
    ASSERT_TRUE(user_pictures::captioned_meme(480, 480, 30).write(card / "gif.png"));
    {
        VipsImage* in = vips_image_new_from_file((card / "gif.png").c_str(), nullptr);
        ASSERT_TRUE(in);
        ASSERT_EQ(vips_image_write_to_file(in, (card / "funny.gif").c_str(), nullptr), 0);
        g_object_unref(in);
        fs::remove(card / "gif.png");
    }
    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (3, '{}')", card.string()));
    ok("import_plan_scan", {{"entryId", 3}, {"entryKind", "folder"}});
    wait_for_gate();
    plan = ok("import_plan_open", {{"entryId", 3}, {"entryKind", "folder"}});
    ok("import_plan_go", {{"planId", plan["plan_id"]}, {"transferMode", "copy"}});
    wait_for_gate();

    // score|routable|where it went, and the signals that explain it.
    const auto fate = [&](const std::string& name) {
        return text(fmt::format("SELECT meme_score||'|'||meme_routable||'|'||COALESCE(routed_kind,'-') FROM photos "
                                "WHERE original_name='{}'",
                                name));
    };
    const auto reasons = [&](const std::string& name) {
        return text(fmt::format("SELECT meme_reasons FROM photos WHERE original_name='{}'", name));
    };
    // Memes: routable, leaning to meme, but at 52 to 60 far below the move score of 98. No
    // signal a plain meme can show reaches it without its text read: they stay, flagged.
    for (const char* name : {"IMG-20230104-WA0003.jpg", "received_1234567890.jpeg"}) {
        EXPECT_EQ(fate(name), "60|1|-") << name;
        EXPECT_EQ(reasons(name), "no_exif,name_hit,caption_band,screen_dims,#meme,~photo_interior,~screen_dims,~caption_band")
            << name;
    }
    EXPECT_EQ(fate("IMG-20230212-WA0011.jpg"), "52|1|-");
    // A meme whose caption the bands do not catch has its name as its one visual signal: it
    // is not routable at all.
    EXPECT_EQ(fate("FB_IMG_1589211111111.jpg"), "48|0|-");
    EXPECT_EQ(reasons("FB_IMG_1589211111111.jpg"), "no_exif,name_hit,screen_dims");
    // The GIF is judged like any picture: a caption band is its only visual signal.
    EXPECT_EQ(fate("funny.gif"), "45|0|-");
    EXPECT_EQ(reasons("funny.gif"), "no_exif,caption_band,screen_dims");
    // Screenshots named by the phone score 100 and go to Screenshots; one under a camera's
    // counter, without its text read, scores 70 and stays.
    EXPECT_EQ(fate("Screenshot_20231010-180909.jpg"), "100|1|screenshots");
    EXPECT_EQ(fate("Screenshot_20240211-101500.png"), "100|1|screenshots");
    EXPECT_EQ(fate("IMG_3002.PNG"), "70|1|-");
    // A captioned photo under a screenshot's name: the name is one signal, not a verdict.
    EXPECT_EQ(fate("Screenshot_20230101-101010.jpg"), "52|1|-");

    // The forecast the scan showed is where each photo went.
    const std::string disagreements = text(
        "SELECT COALESCE(group_concat(p.original_name || ': forecast ' || f.category || ', filed ' || "
        "COALESCE(p.routed_kind,'library'), '; '), '') FROM photos p JOIN dup_plan_files f ON f.name = "
        "p.original_name WHERE f.category IN ('library','memes','screenshots','unsure') AND f.category <> "
        "COALESCE(p.routed_kind,'library')");
    EXPECT_EQ(disagreements, "");
    int64_t forecast_screenshots = 0;
    for (const auto& c : plan["categories"])
        if (c["code"] == "screenshots") forecast_screenshots = c["count"];
    EXPECT_EQ(forecast_screenshots, std::stoll(text("SELECT COUNT(*) FROM photos WHERE routed_kind='screenshots'")));
}

}  // namespace sorting_user_pictures_test
