// The room archive staging asks for before it takes anything out: the photos' own entries and
// the side files those photos call for, as the archive declares them.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "importplan/archive_stage.h"
#include "importplan/plan_sources.h"
#include "support/hostile_zip.h"
#include "support/temp_dir.h"

namespace importplan_archive_stage_test {

namespace fs = std::filesystem;

TEST(ArchiveStagingRoom, TheSideFilesThePhotosCallForAreCountedBeforeAnythingComesOut) {
    // Far more than any test machine's drive holds, declared by the archive's directory.
    constexpr uint64_t kHuge = uint64_t{100} << 40;
    const struct {
        const char* what;
        const char* side_file;
        bool refused;
    } cases[] = {
        {"the photo's own sidecar", "DCIM/IMG_1.xmp", true},
        {"its export JSON", "DCIM/IMG_1.jpg.json", true},
        {"a side file of no photo in the plan", "DCIM/IMG_9.xmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        auto conn = catalog::create_catalog(dir / "library");
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(
            "INSERT INTO dup_plans(id, kind, rule, source_json) VALUES (1, 'import', 'import', '{}');"
            "INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, 'DCIM');"
            "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state, bytes) VALUES (1, 'original', 1, "
            "'DCIM/IMG_1.jpg', 'import_new', 'planned', 4)"));
        const fs::path zip = dir / "export.zip";
        hostile_zip::write(zip, hostile_zip::bytes({{"DCIM/IMG_1.jpg", "jpeg"}, {c.side_file, "{}", kHuge}}));
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
        const auto out =
            importplan::stage_archive_for_go(*conn, 1, zip, dir / "staging", 0, stop, pause, importplan::StageReport{});
        const std::string refusal = "Nothing was done: importing this archive means taking " +
                                    importplan::human_bytes(static_cast<int64_t>(kHuge) + 4) + " out of it first";
        if (c.refused) {
            EXPECT_FALSE(out.staged);
            EXPECT_EQ(out.stop.error.rfind(refusal, 0), 0u) << out.stop.error;
            EXPECT_EQ(*conn->query_text("SELECT state FROM dup_plan_files"), "planned") << "nothing was taken out";
        } else {
            ASSERT_TRUE(out.staged) << out.stop.error;
            EXPECT_EQ(out.staged->staged_rows, 1);
        }
    }
}

}  // namespace importplan_archive_stage_test
