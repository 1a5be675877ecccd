// The survey job body on a small library: the plan it creates and the groups it covers at a
// likeness floor, progress every 25 groups, a pause between groups, taking an interrupted
// plan up again from its last group, and the notes it keeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "catalog/catalog.h"
#include "cleanup/survey_phase.h"
#include "command/call_context.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace cleanup_survey_phase_test {

namespace fs = std::filesystem;
using core::Json;
using Kind = jobs::JobOutcome::Kind;

// Keeps the progress reports of the survey and may act on one as it arrives.
class ProgressHost final : public command::Host {
  public:
    // The host registers itself under a single program-wide pointer and the destructor clears it,
    // so two hosts must not overlap in time. The tests that loop build a new Survey per pass, and
    // the old one is gone before the next registers.
    ProgressHost() { command::store_host(this); }
    ~ProgressHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        // The event name is tested first, so payloads of other events are not searched for a
        // "detail" key.
        if (event != "job_progress" || payload["detail"].value("phase", "") != "surveying") return;
        // The lock is still held while on_report runs. A callback that led to another survey
        // report on the same thread would lock this non-recursive mutex twice, so callbacks should
        // do no more than raise a flag.
        std::lock_guard lock(mutex_);
        reports.push_back(fmt::format("{}/{}", payload["done"].get<int64_t>(), payload["total"].get<int64_t>()));
        if (on_report) on_report(payload);
    }
    void set_asset_scope(std::vector<fs::path>) override {}
    std::vector<std::string> reports;
    std::function<void(const Json&)> on_report;

  private:
    std::mutex mutex_;
};

// Member order matters: root is built from dir, and since members are destroyed in reverse, the
// host unregisters and the connection goes before the temporary directory does.
struct Survey {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn;
    ProgressHost host;
    settings::Settings settings;
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

    Survey() {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
        settings.library_root = root.string();
    }
    // ASSERT_TRUE leaves this helper but not the test that called it, so a failed statement is
    // reported and the test carries on.
    void exec(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    // SQL NULL comes back as "<null>", which lets a test tell a missing value from an empty
    // string. A failed query gives the same text after recording a failure.
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    // A group of two library photos on disk (the second kept); `format` names both files' kind.
    void group(int64_t id, const std::string& kind = "exact", int64_t threshold = 100,
               const std::string& format = "jpg", bool on_disk = true) {
        // Photo ids are the group id times ten plus 0 or 1, so group 5 owns photos 50 and 51. Both
        // rows carry the group id as a 64-digit hex hash, which makes them equal within a group
        // and different between groups.
        exec(fmt::format("INSERT INTO dup_groups(id, kind, threshold) VALUES ({}, '{}', {})", id, kind, threshold));
        for (int64_t k : {0, 1}) {
            const int64_t photo = id * 10 + k;
            const std::string rel = fmt::format("2024/05/g{}_{}.{}", id, k, format);
            exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                             "VALUES ({0}, '{1:064x}', 10, '2024-05-01', 2024, 5, '{2}', 'x')",
                             photo, id, rel));
            exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES "
                             "({}, {}, {}, 40, 30, '{}')",
                             id, photo, 5 + k, format));
            // Without files the catalog rows still exist, which is how a test gets a group that
            // cannot be crowned.
            if (on_disk) {
                testing_support::touch(root / rel);
                // The row describes the file: the survey reads each copy as its row proves it.
                testing_support::describe_file(conn, photo, "x");
            }
        }
    }
    // Each call gets a fresh reporter and heartbeat but shares the catalog and both flags, so a
    // second call acts like a later start on the same data. A raised flag stays raised. The job_id
    // that ends up on the plan comes from params, not from the 1 given to the reporter.
    jobs::JobOutcome run(Json params) {
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        const std::string kind = "dup_plan";
        jobs::BodyChoice choice{"dup_plan:survey", {}, {}, {}, {}};
        jobs::JobInputs in{conn, kind, root, settings, params, choice, stop, pause, progress};
        return cleanup::run_survey_phase(in);
    }
    // A plan holds one row per file, hence the DISTINCT. The ordered subquery feeds group_concat
    // ascending ids, giving text such as "1 2 3", and a plan without rows yields "<null>".
    std::string surveyed_groups(int64_t plan) {
        return text("SELECT group_concat(group_id, ' ') FROM (SELECT DISTINCT group_id FROM dup_plan_files WHERE "
                    "plan_id=" + std::to_string(plan) + " ORDER BY group_id)");
    }
};

TEST(SurveyPhase, WithoutGroupsThePlanIsMadeAndMovesOnToScoring) {
    Survey s;
    s.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
           "(41, 'h', 1, '', 2024, 1, 'a.jpg', 'a.jpg')");
    auto out = s.run(Json{{"rule", "smart"}, {"permanent", false}, {"job_id", 12}});
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    // Comparing the dumped text pins the key order too: the outcome keeps the order in which its
    // keys were set, while the stored summary below has them sorted by name.
    EXPECT_EQ(out.progress.dump(),
              R"({"phase":"surveying","plan_id":1,"groups_surveyed":0,"open_groups":0,"files_surveyed":0,)"
              R"("rows_committed":0,"groups_without_a_crown":0,"notes":[]})");
    // The version is read from the catalog so that a schema change does not break the expected
    // fingerprint. Its p41 comes from a library with a single photo whose id is 41, so that part
    // follows the id and not the number of photos.
    const std::string version = s.text("SELECT value FROM schema_meta WHERE key='schema_version'");
    EXPECT_EQ(s.text("SELECT kind || '|' || rule || '|' || permanent || '|' || job_id || '|' || phase || '|' || "
                     "library_fp FROM dup_plans"),
              "cleanup|smart|0|12|scoring|p41.d0.g0.v" + version);
    EXPECT_EQ(s.text("SELECT preflight_json FROM dup_plans"),
              R"({"survey":{"artifacts":{"agree":0,"file_without_row":0,"row_only_tier":0,"row_without_file":0},)"
              R"("files_surveyed":0,"groups_surveyed":0,"groups_without_a_crown":0,"last_group_id":0,"notes":[],)"
              R"("rows_committed":0}})");
    EXPECT_EQ(s.host.reports, (std::vector<std::string>{"0/0", "0/0"}));  // the start, the end
}

TEST(SurveyPhase, ALikenessFloorLeavesOutLooserGroupsAndRawFiles) {
    struct Case {
        Json min_likeness;
        const char* scope;
        const char* groups;
    };
    // An integer floor is brought into 95 to 100: 90 becomes 95 and lets in group 3 at 96, while
    // 250 becomes 100 and leaves just group 1. Groups 4 and 5 also stand at 100 but are dropped
    // under any floor because they involve RAW files. A negative number, a fraction or null means
    // no floor, and then no scope is stored.
    const Case cases[] = {
        {97, R"({"min_likeness":97})", "1 2"},
        {90, R"({"min_likeness":95})", "1 2 3"},
        {250, R"({"min_likeness":100})", "1"},
        {-3, "<null>", "1 2 3 4 5"},   // no floor: every open group, RAW files too
        {97.5, "<null>", "1 2 3 4 5"},
        {nullptr, "<null>", "1 2 3 4 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min_likeness.dump());
        Survey s;
        s.group(1);
        s.group(2, "similar", 98);
        s.group(3, "similar", 96);
        s.group(4, "exact", 100, "NEF");
        s.group(5);
        // Group 5 keeps the jpg format and a threshold of 100, so the RAW link alone is what
        // excludes it, whereas group 4 is excluded by its format.
        s.exec("UPDATE dup_members SET is_raw_linked=1 WHERE group_id=5");
        s.exec("UPDATE photos SET original_abs_path='" + s.root.string() + "/' || rel_path WHERE id IN (50, 51)");
        // A set resolved_at means the group is no longer open, so 6 is missing from each expected
        // list, even without a floor.
        s.exec("INSERT INTO dup_groups(id, kind, threshold, resolved_at) VALUES (6, 'exact', 100, '2024-01-01')");
        auto out = s.run(Json{{"job_id", 3}, {"min_likeness", c.min_likeness}});
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(s.text("SELECT json_extract(preflight_json, '$.scope') FROM dup_plans"), c.scope);
        EXPECT_EQ(s.surveyed_groups(1), c.groups);
    }
}

TEST(SurveyPhase, ProgressComesEveryTwentyFiveGroupsAndAtTheEnd) {
    Survey s;
    for (int64_t g = 1; g <= 60; ++g) s.group(g);
    auto out = s.run(Json{{"job_id", 3}});
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    // The first 0/0 goes out before the groups are counted and 0/60 before the first group. After
    // that a report comes at each multiple of 25, and the last one at 60 although 60 is not such a
    // multiple.
    EXPECT_EQ(s.host.reports, (std::vector<std::string>{"0/0", "0/60", "25/60", "50/60", "60/60"}));
    EXPECT_EQ(out.progress["groups_surveyed"], 60);
    EXPECT_EQ(out.progress["rows_committed"], 120);
    // The count rises by eight per member, 960 for 120 photos, while a single plan row is stored
    // for each of them.
    EXPECT_EQ(out.progress["files_surveyed"], 60 * 2 * 8);
    EXPECT_EQ(s.text("SELECT COUNT(*) FROM dup_plan_files"), "120");
}

TEST(SurveyPhase, APauseBetweenGroupsKeepsThePlanAndItsSummary) {
    Survey s;
    for (int64_t g = 1; g <= 30; ++g) s.group(g);
    s.host.on_report = [&](const Json& p) {
        if (p["done"] == 25) s.pause->store(true);
    };
    auto out = s.run(Json{{"job_id", 3}});
    ASSERT_EQ(out.kind, Kind::Paused);
    // The report before group 26 goes out before the flag is looked at again: group 26 is
    // surveyed, then the run pauses.
    EXPECT_EQ(out.progress["groups_surveyed"], 26);
    // The phase stays at survey and the summary is stored on the pause as well, so a later run can
    // find the plan unfinished and take it up.
    EXPECT_EQ(s.text("SELECT phase || '|' || json_extract(preflight_json, '$.survey.groups_surveyed') || '|' || "
                     "json_extract(preflight_json, '$.survey.last_group_id') FROM dup_plans"),
              "survey|26|26");
}

TEST(SurveyPhase, AnInterruptedPlanGoesOnFromItsLastGroupWithTheFloorItWasMadeWith) {
    Survey s;
    for (int64_t g = 1; g <= 60; ++g) s.group(g);
    // At 96 this group is below the first run's floor of 98 but above the 95 given to the second
    // run. It would raise the total to 61 if the second floor were used.
    s.group(61, "similar", 96);
    ASSERT_EQ(s.run(Json{{"job_id", 3}, {"min_likeness", 98}}).kind, Kind::Done);
    // As if the program had closed while group 57 was being written.
    s.exec("DELETE FROM dup_plan_files WHERE group_id > 57");
    // Group 57 is left with one of its two rows, so 113 rows remain: 56 whole groups and a
    // half-written one.
    s.exec("DELETE FROM dup_plan_files WHERE group_id = 57 AND role = 'duplicate'");
    s.exec("UPDATE dup_plans SET phase='survey'");
    s.host.reports.clear();
    auto out = s.run(Json{{"job_id", 3}, {"min_likeness", 95}});
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(s.text("SELECT COUNT(*) FROM dup_plans"), "1");
    // The count restarts at 56, not 57, because the last group with rows may be incomplete and is
    // surveyed again.
    EXPECT_EQ(s.host.reports, (std::vector<std::string>{"0/0", "56/60", "60/60"}));
    EXPECT_EQ(out.progress["rows_committed"], 8);  // groups 57 to 60, anew
    // 112 rows of the untouched groups plus the 8 new ones make 120, so the leftover row of group
    // 57 was replaced and not doubled.
    EXPECT_EQ(s.text("SELECT COUNT(*) || '|' || COUNT(DISTINCT group_id) FROM dup_plan_files"), "120|60");
    // The summary counts the groups of this run, 57 to 60, while the floor remains the 98 the plan
    // was made with.
    EXPECT_EQ(s.text("SELECT json_extract(preflight_json, '$.survey.groups_surveyed') || '|' || "
                     "json_extract(preflight_json, '$.scope.min_likeness') FROM dup_plans"),
              "4|98");
}

TEST(SurveyPhase, APlanTheLaterStepsTookOverIsNotSurveyedAgain) {
    Survey s;
    s.group(1);
    ASSERT_EQ(s.run(Json{{"job_id", 3}}).kind, Kind::Done);
    s.exec("UPDATE dup_plans SET phase='executing'");
    // These values mark the rows as handled by a later step. Had the second run written the rows
    // anew, the DISTINCT list below would no longer be the single entry "recyclegone".
    s.exec("UPDATE dup_plan_files SET action='recycle', state='gone'");
    auto out = s.run(Json{{"job_id", 3}});
    EXPECT_EQ(out.kind, Kind::Done);
    EXPECT_EQ(s.text("SELECT phase || '|' || group_concat(DISTINCT f.action || f.state) FROM dup_plans p JOIN "
                     "dup_plan_files f ON f.plan_id = p.id"),
              "executing|recyclegone");
}

TEST(SurveyPhase, AFlagRaisedBeforeTheStartMakesNoPlan) {
    for (const bool stop : {false, true}) {
        Survey s;
        s.group(1);
        (stop ? s.stop : s.pause)->store(true);
        auto out = s.run(Json{{"job_id", 3}});
        EXPECT_EQ(out.kind, stop ? Kind::Cancelled : Kind::Paused);
        // A plan_id of 0 in the outcome stands for no plan, which the empty table confirms.
        EXPECT_EQ(out.progress["plan_id"], 0);
        EXPECT_EQ(s.text("SELECT COUNT(*) FROM dup_plans"), "0");
    }
}

TEST(SurveyPhase, NotesStopAtFiftyAndTheRunGoesOn) {
    Survey s;
    for (int64_t g = 1; g <= 51; ++g) s.group(g, "exact", 100, "jpg", false);
    auto out = s.run(Json{{"job_id", 3}});
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["groups_surveyed"], 51);
    EXPECT_EQ(out.progress["groups_without_a_crown"], 51);
    ASSERT_EQ(out.progress["notes"].size(), 50u);
    // Index 49 is the last note kept, the one for group 50. Group 51 is still counted in both
    // totals but adds no note.
    EXPECT_EQ(out.progress["notes"][49],
              "group 50 cannot be crowned yet (not one member's file is on disk) — nothing is planned for it");
    // A survey that could plan nothing for any group still counts as finished and hands over to
    // scoring.
    EXPECT_EQ(s.text("SELECT phase FROM dup_plans"), "scoring");
}

}  // namespace
