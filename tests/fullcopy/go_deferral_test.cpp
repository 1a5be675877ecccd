// Go puts the full copies of the RAW files it places off and makes them at its finish on the
// full-copy pool, showing them to the page as work winding down ("Quick-View Copies").
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fullcopy/make.h"
#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "support/job_fixture.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/vault_env.h"

namespace fullcopy_go_deferral_test {

namespace fs = std::filesystem;
using core::Json;

// A Go over n DNGs on a card; the finishing records the page was shown.
struct RawGo {
    testing_support::TempHome home;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    testing_support::JobLibrary lib;
    fs::path library = lib.dir / "library";
    fs::path card = lib.dir / "card";

    std::vector<Json> run(uint32_t n, uint32_t side) {
        for (uint32_t i = 0; i < n; ++i)
            picture_files::write_file_making_folders(card / fmt::format("IMG_{:03}.dng", i),
                                                     tiff_test::camera_dng({side, side, std::nullopt, {}, 40 * i}));
        const Json source = {{"entry_id", 7}, {"entry_kind", "folder"}, {"path", card.string()}};
        int64_t plan = 0;
        {
            auto conn = lib.catalog();
            auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
            st->bind(1, source.dump());
            EXPECT_TRUE(st->run());
            plan = conn.last_insert_rowid();
        }
        const auto s = lib.state.settings_copy();
        {
            auto conn = lib.catalog();
            const Json params{{"mode", "scan"}, {"plan_id", plan}};
            importplan::ScanInputs in{conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
            EXPECT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
        }
        lib.exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));

        auto conn = lib.catalog();
        const Json params{{"mode", "go"}, {"plan_id", plan}};
        importplan::GoInputs in{conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}, {}};
        // The page is shown the finishing record while the gate it watches winds down: a held
        // gate with a pause asked of it (the run's own flags stay down, so it renders them all).
        in.gate = jobs::GateFlags{core::make_flag(true), core::make_flag(), core::make_flag(true)};
        // While Go places its first rows, nothing is rendered yet.
        int64_t recorded = 0;
        in.observe = [&](planexec::RunPoint p, int64_t) {
            if (p == planexec::RunPoint::Recorded && ++recorded < 25) {
                EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 0);
            }
        };
        const auto out = importplan::run_import_go(in);
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_FALSE(fullcopy::deferral_list_open());  // released with the executor
        EXPECT_FALSE(jobs::winding_down_state());
        in.gate->work_gate->store(false);
        jobs::emit_gate_status(*in.gate);

        std::vector<Json> finishing;
        for (const auto& g : lib.host.payloads("gate_status"))
            if (g.contains("finishing") && g["finishing"].is_object()) finishing.push_back(g["finishing"]);
        return finishing;
    }
};

TEST(GoDeferral, RawCopiesAreMadeAtTheFinishAsWorkWindingDown) {
    RawGo t;
    const auto finishing = t.run(3, 48);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND gen_quality='q92'"), 3);
    EXPECT_EQ(t.lib.text("SELECT group_concat(DISTINCT fullcopy_state) FROM photos"), "present");

    // The page saw the copies counted down to the last, and the record cleared afterwards.
    ASSERT_FALSE(finishing.empty());
    EXPECT_EQ(finishing.front()["what"], "Quick-View Copies");
    EXPECT_EQ(finishing.front()["done"], 0);
    EXPECT_EQ(finishing.back()["done"], 3);
    EXPECT_EQ(finishing.back()["total"], 3);
}

TEST(GoDeferral, ALargeBatchIsMadeAtACheckpointAndOnlyTheRestAtTheFinish) {
    RawGo t;
    const auto finishing = t.run(101, 32);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 101);
    EXPECT_EQ(t.lib.text("SELECT group_concat(DISTINCT fullcopy_state) FROM photos"), "present");
    // The first hundred went at the checkpoint after row 100; the finish had one left.
    ASSERT_FALSE(finishing.empty());
    for (const auto& f : finishing) EXPECT_EQ(f["total"], 1);
}

}  // namespace
