// Where the photos lie against the layout: the six layouts and their fixed labels, the place
// root of a dated folder, both classifications of one photo, the layout-change and conform
// analyses with their counts, samples and room, the layout status, and the guard a change of
// the layout setting meets, through the settings command as the page calls it.
#include <gtest/gtest.h>

#include "restructure/analysis.h"
#include "restructure/layout_library.h"
#include "sorting/organize.h"

namespace restructure_analysis_test {

using layout_test::Json;
using layout_test::LayoutLibrary;
using layout_test::write_file;
using organize::LibraryLayout;
namespace fs = std::filesystem;

LibraryLayout L(const char* value) { return LibraryLayout::parse(std::string(value)); }

TEST(LibraryLayouts, SixInOrderEachLabelIsItsFolderForTheFifteenthOfJuly) {
    std::vector<std::string> values;
    for (const auto& layout : LibraryLayout::all()) {
        values.emplace_back(layout.value());
        EXPECT_EQ(fs::path(std::string(layout.label())), organize::dated_folder(layout, 2024, 7, 15)) << layout.value();
        EXPECT_EQ(LibraryLayout::parse(std::string(layout.value())), layout);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"yyyy_mm_mmm", "yyyy_mm_mmm_dd", "yyyy_mm", "yyyy_mmm", "yyyy_mm_dd", "yyyy"}));
    EXPECT_EQ(L("yyyy-mm").label(), "2024/07 JUL");
    EXPECT_EQ(LibraryLayout::parse(std::nullopt).label(), "2024/07 JUL");
}

TEST(PlaceRoot, TheFolderAboveTheDatedPartOrNone) {
    struct Case {
        const char* folder;
        const char* layout;
        int year, month, day;
        std::optional<const char*> root;
    };
    const Case cases[] = {
        {"/lib/Photographs/Originals/2024/07 JUL", "yyyy_mm_mmm", 2024, 7, 5, "/lib/Photographs/Originals"},
        {"/lib/2024/07 JUL/05", "yyyy_mm_mmm_dd", 2024, 7, 5, "/lib"},
        {"/lib/2024/07 JUL/", "yyyy_mm_mmm", 2024, 7, 5, "/lib"},
        {"/lib/2024", "yyyy", 2024, 7, 5, "/lib"},
        {"/lib/2024/07", "yyyy_mm", 2024, 7, 5, "/lib"},
        {"/lib/2024/JUL", "yyyy_mmm", 2024, 7, 5, "/lib"},
        // Names compare exactly: another letter case is another folder here.
        {"/lib/2024/07 jul", "yyyy_mm_mmm", 2024, 7, 5, std::nullopt},
        {"/lib/2024/08 AUG", "yyyy_mm_mmm", 2024, 7, 5, std::nullopt},
        {"/lib/2023/07 JUL", "yyyy_mm_mmm", 2024, 7, 5, std::nullopt},
        {"/2024", "yyyy", 2024, 7, 5, "/"},
        {"2024", "yyyy", 2024, 7, 5, std::nullopt},
        {"/lib/Memes", "yyyy_mm_mmm", 2024, 7, 5, std::nullopt},
        {"/lib/2024/07/..", "yyyy_mm", 2024, 7, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", c.folder, c.layout));
        const auto root = restructure::place_root(c.folder, L(c.layout), c.year, c.month, c.day);
        ASSERT_EQ(root.has_value(), c.root.has_value()) << (root ? root->string() : "none");
        if (root) EXPECT_EQ(*root, fs::path(*c.root));
    }
}

class Analysis : public LayoutLibrary {};

TEST_F(Analysis, ALayoutChangeCountsWhatMovesWhatIsFiledAndWhatCannotMove) {
    // Default layout in force; the target is year and month in numbers.
    for (int i = 0; i < 3; ++i) photo(fmt::format("Photographs/Originals/2024/07 JUL/IMG_{}.JPG", i), std::string(100 + i, 'a' + i));
    photo("Memes/Originals/2023/03 MAR/M.PNG", std::string(1'000'000, 'm'), "2023-03-05 09:00:00");
    photo("Photographs/Originals/2024/07/ALREADY.JPG", "already", "2024-07-01 10:00:00");
    photo("Memes/IMG_1.JPG", "loose");
    for (int i = 0; i < 20; ++i) {
        const int64_t id = photo(fmt::format("Photographs/Originals/2024/07 JUL/GONE_{}.JPG", i), "gone" + std::to_string(i));
        fs::remove(root / rel_of(id));
    }
    // A file an interrupted run already moved, under another name.
    const int64_t moved = photo("Photographs/Originals/2024/07 JUL/EARLY.JPG", "early bird");
    fs::create_directories(root / "Photographs/Originals/2024/07");
    fs::rename(root / rel_of(moved), root / "Photographs/Originals/2024/07/EARLY_0001.JPG");
    photo("RAWS/2024/07 JUL/LINKED.CR2", "linked", "2024-07-15 10:00:00", "raw_linked=1");

    const Json plan = call_ok("library_restructure_analyze", {{"target", "yyyy_mm"}});
    EXPECT_EQ(plan["library_path"], root.string());
    EXPECT_EQ(plan["current_layout"], "yyyy_mm_mmm");
    EXPECT_EQ(plan["current_layout_label"], "2024/07 JUL");
    EXPECT_EQ(plan["target_layout"], "yyyy_mm");
    EXPECT_EQ(plan["target_layout_label"], "2024/07");
    EXPECT_EQ(plan["photos_scanned"], 27);  // the linked RAW is never read
    EXPECT_EQ(plan["already_filed"], 1);
    EXPECT_EQ(plan["to_move"], 5);  // four files on disk and the one found moved
    EXPECT_EQ(plan["to_move_bytes"], 100 + 101 + 102 + 1'000'000);
    EXPECT_EQ(plan["place_roots"], (Json::array({(root / "Photographs/Originals").string(), (root / "Memes/Originals").string()})));
    EXPECT_EQ(plan["cannot_move"], 20);
    ASSERT_EQ(plan["cannot"].size(), 2u);
    EXPECT_EQ(plan["cannot"][0]["reason"], restructure::kLayoutMissing);
    EXPECT_EQ(plan["cannot"][0]["count"], 20);
    EXPECT_EQ(plan["cannot"][0]["samples"].size(), 8u);
    EXPECT_EQ(plan["cannot"][0]["samples"][0], (root / "Photographs/Originals/2024/07 JUL/GONE_0.JPG").string());
    EXPECT_EQ(plan["cannot"][1]["reason"], restructure::kLayoutNotDated);
    EXPECT_EQ(plan["cannot"][1]["count"], 1);
    EXPECT_EQ(plan["cannot"][1]["samples"], Json::array({(root / "Memes/IMG_1.JPG").string()}));
    EXPECT_EQ(plan["bytes_required"], 1'020'000);
    EXPECT_GT(plan["free_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(plan["fits"], true);

    // The layout in force as the target (and a text that is no layout, which means it):
    // every dated photo is already filed.
    for (const char* target : {"yyyy_mm_mmm", "../../yyyy", ""}) {
        const Json same = call_ok("library_restructure_analyze", {{"target", target}});
        EXPECT_EQ(same["to_move"], 0) << target;
        EXPECT_EQ(same["target_layout"], "yyyy_mm_mmm");
        EXPECT_EQ(same["place_roots"], Json::array());
        EXPECT_EQ(same["bytes_required"], 0);
    }
    // Nothing changed on disk or in the catalog.
    EXPECT_TRUE(fs::exists(root / "Photographs/Originals/2024/07 JUL/IMG_0.JPG"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events"), 0);
}

TEST_F(Analysis, ClassifyingAgainstTwoLayoutsPrefersTheTarget) {
    lib.consistency.opt_out("the classifier is handed rows that are not in the catalog, for files written without one");
    const auto row = [&](const std::string& rel, const std::string& taken) {
        restructure::PhotoRow p;
        p.rel_path = rel;
        p.taken_at = taken;
        p.year = std::stoi(taken.substr(0, 4));
        p.month = std::stoi(taken.substr(5, 2));
        return p;
    };
    using K = restructure::LayoutPlace::Kind;
    // 2024/07 is a dated folder of both yyyy_mm (its own) and nothing else; a photo of
    // January 2024 in 2024/01 moving from yyyy_mm to yyyy moves up one level.
    write_file(root / "2024/01/A.JPG", "a");
    auto p = restructure::classify_for_layout(row("2024/01/A.JPG", "2024-01-09 08:00:00"), root, L("yyyy_mm"), L("yyyy"));
    EXPECT_EQ(p.kind, K::ToMove);
    EXPECT_EQ(p.destination, root / "2024");
    // Already in the year folder when going from yyyy_mm to yyyy.
    write_file(root / "2024/B.JPG", "b");
    EXPECT_EQ(restructure::classify_for_layout(row("2024/B.JPG", "2024-01-09 08:00:00"), root, L("yyyy_mm"), L("yyyy")).kind,
              K::AlreadyFiled);
    // The day comes from the capture time: 2024-07-5 is day 5, a bad day is 1.
    write_file(root / "2024/07/05/C.JPG", "c");
    p = restructure::classify_for_layout(row("2024/07/05/C.JPG", "2024-07-5 10:00"), root, L("yyyy_mm_dd"), L("yyyy_mm_mmm_dd"));
    EXPECT_EQ(p.destination, root / "2024/07 JUL/05");
    write_file(root / "2024/07/01/D.JPG", "d");
    p = restructure::classify_for_layout(row("2024/07/01/D.JPG", "2024-07-32 10:00:00"), root, L("yyyy_mm_dd"), L("yyyy_mmm"));
    EXPECT_EQ(p.kind, K::ToMove);
    EXPECT_EQ(restructure::classify_for_layout(row("", "2024-07-01 10:00:00"), root, L("yyyy_mm_dd"), L("yyyy")).kind,
              K::NotDated);
    // A folder, or a link, where the file should be is no file.
    fs::create_directories(root / "2024/07/01/E.JPG");
    EXPECT_EQ(restructure::classify_for_layout(row("2024/07/01/E.JPG", "2024-07-01 10:00:00"), root, L("yyyy_mm_dd"), L("yyyy")).kind,
              K::Missing);
}

TEST_F(Analysis, TheConformAnalysisSortsEveryPhotoByItsHomeFolder) {
    const fs::path outside = lib.dir / "Elsewhere";
    auto s = lib.state.settings_copy();
    // A protected copy inside the library folder, as an older setting may still name it.
    s.originals_vault_dir = (root / "Backup").string();
    lib.state.replace_settings(s);

    photo("Photographs/Originals/2024/07 JUL/HOME.JPG", "home");
    // 13 photographs filed by the old numbers-only shape: each must move, 12 are listed.
    for (int i = 0; i < 13; ++i) photo(fmt::format("Photographs/Originals/2024/07/OLD_{}.JPG", i), "old" + std::to_string(i));
    // Sorted as a meme, still among the photographs: the wrong folder.
    photo("Photographs/Originals/2024/07 JUL/MEME.PNG", std::string(123'456'789 / 1000, 'x'), "2024-07-15 10:00:00",
          "routed_kind='memes'");
    photo("Photographs/Originals/2024/07 JUL/CLIP.MP4", "video", "2024-07-15 10:00:00", "is_video=1");
    photo(".orrerium/review/HELD.JPG", "held");
    photo("Backup/orrerium/pictures/originals/2024/JUL/P.JPG", "protected");
    photo((outside / "OUT.JPG").string(), "outside");
    photo("Photographs/Originals/2024/07 JUL/BLANK.JPG", "blank", "2024-07-15 10:00:00", "rel_path=''");
    const int64_t gone = photo("Photographs/Originals/2024/07/GONE.JPG", "gone");
    fs::remove(root / rel_of(gone));

    Json r = call_ok("library_conform_analyze");
    EXPECT_EQ(r["library_path"], root.string());
    EXPECT_EQ(r["layout_label"], "2024/07 JUL");
    EXPECT_EQ(r["photos_scanned"], 21);
    EXPECT_EQ(r["conformant"], 1);
    EXPECT_EQ(r["to_move"], 14);
    EXPECT_EQ(r["wrong_date"], 13);
    EXPECT_EQ(r["wrong_folder"], 1);
    ASSERT_EQ(r["changes"].size(), 12u);
    EXPECT_EQ(r["changes"][0], (Json{{"name", "OLD_0.JPG"},
                                     {"from", (root / "Photographs/Originals/2024/07").string()},
                                     {"to", (root / "Photographs/Originals/2024/07 JUL").string()}}));
    std::vector<std::string> reasons;
    for (const auto& row : r["cannot"]) reasons.push_back(row["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{restructure::kConformMissing, restructure::kConformVideo,
                                                 restructure::kConformWorkingFolder, restructure::kConformProtected,
                                                 restructure::kConformOutside, restructure::kConformNoHome}));
    EXPECT_EQ(r["cannot_move"], 6);
    EXPECT_EQ(r["cannot"][0]["samples"], Json::array({(root / "Photographs/Originals/2024/07/GONE.JPG").string()}));

    // A memes folder set outside the library: a meme whose home is there is never moved out.
    s = lib.state.settings_copy();
    s.memes_dir = (outside / "Memes").string();
    lib.state.replace_settings(s);
    r = call_ok("library_conform_analyze");
    EXPECT_EQ(r["to_move"], 13);
    EXPECT_EQ(r["wrong_folder"], 0);
    bool listed = false;
    for (const auto& row : r["cannot"])
        if (row["reason"] == restructure::kConformHomeOutside) {
            listed = true;
            EXPECT_EQ(row["count"], 1);
        }
    EXPECT_TRUE(listed) << r["cannot"].dump();
}

TEST_F(Analysis, TheStatusListsTheSixLayoutsAndSaysWhetherTheChoiceIsFree) {
    Json st = call_ok("library_layout_status");
    EXPECT_EQ(st["current"], "yyyy_mm_mmm");
    EXPECT_EQ(st["current_label"], "2024/07 JUL");
    ASSERT_EQ(st["options"].size(), 6u);
    EXPECT_EQ(st["options"][2], (Json{{"value", "yyyy_mm"}, {"label", "2024/07"}, {"is_current", false}}));
    EXPECT_EQ(st["options"][0]["is_current"], true);
    EXPECT_EQ(st["freely_changeable"], true);
    EXPECT_EQ(st["photos"], 0);
    photo("RAWS/L.CR2", "linked", "2024-07-15 10:00:00", "raw_linked=1");
    set_layout("  yyyy_mmm ");
    st = call_ok("library_layout_status");
    EXPECT_EQ(st["current"], "yyyy_mmm");
    EXPECT_EQ(st["options"][3]["is_current"], true);
    EXPECT_EQ(st["freely_changeable"], false);
    EXPECT_EQ(st["photos"], 1);

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    for (const char* name : {"library_layout_status", "library_conform_analyze"}) EXPECT_EQ(refusal(name), "no library configured");
    EXPECT_EQ(refusal("library_restructure_analyze", {{"target", "yyyy"}}), "no library configured");
}

TEST_F(Analysis, TheLayoutSettingRefusesWhilePhotosAreFiledTheOldWay) {
    const int64_t id = photo("Photographs/Originals/2024/07 JUL/IMG_1.JPG", "one");
    photo("Photographs/Originals/2024/07 JUL/IMG_2.JPG", "two", "2024-07-15 10:00:00", "raw_linked=1");
    auto conn = lib.catalog();
    auto refused = restructure::layout_setting_refusal(conn, root, L("yyyy_mm_mmm"), L("yyyy_mmm"));
    ASSERT_TRUE(refused);
    ASSERT_TRUE(*refused);
    EXPECT_EQ(**refused,
              "1 photo is still filed as 2024/07 JUL. Changing the folder structure means moving every one of them, "
              "which is a migration rather than a setting \u2014 run Reorganise library (it can be paused and resumed), "
              "and this setting will accept 2024/JUL once the files have actually moved.");
    EXPECT_FALSE(*restructure::layout_setting_refusal(conn, root, L("yyyy_mm_mmm"), L("yyyy_mm_mmm")));

    // Through the settings command, as the page saves it: refused, and the setting stays.
    Json settings = call_ok("get_settings");
    settings["library_layout"] = "yyyy_mmm";
    EXPECT_EQ(refusal("set_settings", {{"newSettings", settings}}), **refused);
    EXPECT_EQ(lib.state.settings_copy().library_layout, std::nullopt);
    // Once the photo lies in the new shape, the same change passes.
    fs::create_directories(root / "Photographs/Originals/2024/JUL");
    fs::rename(root / rel_of(id), root / "Photographs/Originals/2024/JUL/IMG_1.JPG");
    lib.exec(fmt::format("UPDATE photos SET rel_path='Photographs/Originals/2024/JUL/IMG_1.JPG' WHERE id={}", id));
    lib.setup_done();  // moved by hand: its copy row still names the old place
    call_ok("set_settings", {{"newSettings", settings}});
    EXPECT_EQ(lib.state.settings_copy().library_layout, "yyyy_mmm");
}

}  // namespace restructure_analysis_test
