// `full_copy_backfill_start` through the dispatcher: a category's photos settled as background
// work behind the work gate (a RAW's missing copy made), a stop left raised by earlier work not
// mistaken for the user's, the gate's refusal while an import runs, and hostile arguments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "support/job_fixture.h"
#include "jobs/labels.h"
#include "settings/settings.h"

namespace fullcopy_backfill_command_test {

namespace fs = std::filesystem;
using core::Json;

class FullCopyBackfill : public ::testing::Test {
  protected:
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";

    int64_t photo(const std::string& name, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        auto conn = lib.catalog();
        auto ok = conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name{}) VALUES ('{}', 1, "
            "'2024-01-01 00:00:00', 2024, 1, '2024/01/{}', '{}'{})",
            extra_cols, fmt::format("{:064}", conn.query_int("SELECT COUNT(*) FROM photos")->value_or(0) + 1), name,
            name, extra_vals));
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        return conn.last_insert_rowid();
    }
    // Starts the backfill and waits for it; its final event.
    Json backfill(const std::string& code) {
        auto id = commands.call("full_copy_backfill_start", Json{{"code", code}});
        EXPECT_TRUE(id) << (id ? "" : id.error());
        if (!id) return Json();
        lib.wait_gate_free();
        const auto finals = lib.finals(id->get<int64_t>());
        EXPECT_EQ(finals.size(), 1u);
        return finals.empty() ? Json() : finals[0];
    }
    std::string states() {
        return lib.text("SELECT group_concat(COALESCE(fullcopy_state,'-')) FROM (SELECT fullcopy_state FROM photos "
                        "ORDER BY id)");
    }
};

TEST_F(FullCopyBackfill, SettlesEveryPhotoOfTheCategoryAndMakesTheMissingRawCopy) {
    picture_files::write_file_making_folders(root / "2024/01/IMG_1.dng", tiff_test::camera_dng({}));
    photo("IMG_1.dng");                                                // others (never routed): RAW
    photo("IMG_2.jpg", ", quality_auto_tier", ", 'high'");             // wants one, made when opened
    photo("IMG_3.jpg", ", quality_auto_tier", ", 'medium'");           // wants none
    photo("IMG_4.jpg");                                                // never assessed
    photo("IMG_5.dng", ", routed_kind", ", 'tickets'");                // another category: untouched
    photo("IMG_6.dng", ", routed_kind", ", 'others'");                 // its file is missing

    // A stop raised by earlier work is not this run's.
    lib.state.stop_requested->store(true);
    const Json end = backfill("others");
    EXPECT_EQ(end["kind"], "full_copy_backfill");
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"], (Json{{"on_demand_only", 1},
                                   {"pending", 2},
                                   {"policy_excluded", 1},
                                   {"present", 1},
                                   {"scanned", 5}}));
    EXPECT_EQ(states(), "present,pending,policy_excluded,on_demand_only,-,pending");
    EXPECT_EQ(lib.text("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND photo_id=1"), "1");
    EXPECT_FALSE(lib.state.stop_requested->load());

    // In a category that wants no copies every photo is excluded, whatever copies exist.
    EXPECT_EQ(commands.call("category_set_needs_full_copy", Json{{"code", "others"}, {"needsFullCopy", false}})->at(
                  "existing_copies_left_alone"),
              1);
    EXPECT_EQ(backfill("others")["detail"]["policy_excluded"], 5);
    EXPECT_TRUE(fs::exists(root / ".orrerium/derived/full/00"));
}

TEST_F(FullCopyBackfill, RefusedByTheGateWhileAnImportRuns) {
    photo("IMG_1.dng");
    auto held = jobs::enter_work_gate(lib.state, jobs::new_gate_holder("import_plan", "", ""));
    ASSERT_TRUE(held);
    const std::string expected = jobs::gate_refusal_message(false);
    auto second = commands.call("full_copy_backfill_start", Json{{"code", "others"}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), expected);
    EXPECT_EQ(states(), "-");
    held->release();
}

TEST_F(FullCopyBackfill, HostileArguments) {
    photo("IMG_1.jpg", ", quality_auto_tier", ", 'medium'");
    // A code is only ever a bound value: no photo carries this one.
    EXPECT_EQ(backfill("others' OR '1'='1")["detail"]["scanned"], 0);
    EXPECT_EQ(backfill("x\"); DROP TABLE photos; --")["detail"]["scanned"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(states(), "-");

    struct Case {
        const char* name;
        Json args;
    };
    const Case cases[] = {
        {"missing", Json::object()},
        {"a number", Json{{"code", 42}}},
        {"null", Json{{"code", nullptr}}},
        {"a list", Json{{"code", Json::array({"others"})}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto a = commands.call("full_copy_backfill_start", k.args);
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().starts_with("invalid args `code` for command `full_copy_backfill_start`")) << a.error();
    }
    EXPECT_FALSE(lib.state.work_gate->load());

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    auto none = commands.call("full_copy_backfill_start", Json{{"code", "others"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Set a library folder in Settings first.");
}

}  // namespace
