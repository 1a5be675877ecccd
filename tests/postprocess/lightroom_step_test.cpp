// The Lightroom step of Processing Accepted Images after a fixture Go whose scan harvested a
// catalog: the option is accepted alone only when the catalogs matched a file, rows are
// planned for the photos with facts only, the details go in with the import's bring-all
// switch, and a post-import plan that names no import fails its rows with the sentence. The
// harvest summary command. A run paused in the middle of a step carries on from the next row
// when run again, and the time left appears only once 50 rows were timed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/threads.h"
#include "jobs/executor.h"
#include "jobs/progress.h"
#include "lightroom/lrcat.h"
#include "postprocess/postprocess.h"
#include "support/job_fixture.h"
#include "support/vault_env.h"

namespace postprocess_lightroom_step_test {

using core::Json;

struct HomeFirst {
    testing_support::TempHome home;
};

// A finished import of `photos` photos; the first `harvested` have a Lightroom image matched
// to their import row, whose facts give each a title.
struct Harvested : HomeFirst, testing_support::JobLibrary {
    std::unique_ptr<testing_support::JobCommands> page;

    explicit Harvested(int photos = 3, int harvested = 2, bool bring_all = true) {

        consistency.opt_out("the Lightroom step writes rows only, for photos whose files the tests never write");
        page = std::make_unique<testing_support::JobCommands>(*this);
        bodies = jobs::program_kind_table();
        install();
        exec(fmt::format("INSERT INTO dup_plans(id, kind, rule, phase, preflight_json) VALUES (1, 'import', 'import', "
                         "'done', '{{\"lightroom_decision\":{{\"bring_all\":{},\"scope\":\"photos_only\"}}}}'), "
                         "(2, 'import', 'import', 'done', '{{}}')",
                         bring_all ? "true" : "false"));
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, ''), (2, 2, '')");
        exec("INSERT INTO lr_catalogs(id, plan_id, catalog_path, note) VALUES (1, 1, '/card/Main.lrcat', ''), "
             "(2, 1, '/card/Old.lrcat', 'Old.lrcat could not be read: it is not a Lightroom catalog.')");
        auto c = catalog();
        for (int i = 1; i <= photos; ++i) {
            EXPECT_TRUE(c.exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                "({0}, 'h{0}', 1, '2019-07-14 21:03:00', 2019, 7, '2019/p{0}.jpg', 'p{0}.jpg'); "
                "INSERT INTO dup_plan_files(id, plan_id, role, dir_id, name, action, state, photo_id) "
                "VALUES ({0}, 1, 'original', 1, 'p{0}.jpg', 'import_new', 'kept', {0})",
                i)));
            if (i > harvested) continue;
            lrcat::LrFacts f;
            f.catalog_path = "/card/Main.lrcat";
            f.lr_path = fmt::format("/card/Main Image Files/2019/p{}.jpg", i);
            f.file_name = fmt::format("p{}.jpg", i);
            f.title = fmt::format("Lightroom title {}", i);
            auto st = c.prepare(
                "INSERT INTO lr_harvest(plan_id, catalog_id, lr_image_id, facts_json, xmp, plan_file_id) VALUES "
                "(1, 1, ?1, ?2, ?3, ?1)");
            if (!st) {
                ADD_FAILURE() << st.error();
                return;
            }
            st->bind(1, int64_t{i}).bind(2, f.serialize()).bind(3, "<x crs:Exposure2012='+1.0'/>");
            EXPECT_TRUE(st->run());
        }
    }
    ~Harvested() { wait_gate_free(); }
    Json call(const std::string& name, Json args) {
        auto a = page->call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refusal(const std::string& name, Json args) {
        auto a = page->call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    int64_t run(int64_t plan, Json options) {
        const Json job = call("postprocess_run", {{"planId", plan}, {"options", std::move(options)}});
        wait_gate_free();
        return job.is_number_integer() ? job.get<int64_t>() : -1;
    }
    std::string rows() {
        return text("SELECT COALESCE(group_concat(action||':'||photo_id||':'||state, ' '), '') FROM (SELECT * FROM "
                    "dup_plan_files WHERE plan_id IN (SELECT id FROM dup_plans WHERE kind='postprocess') ORDER BY id)");
    }
};

Json options(std::optional<bool> lightroom, bool ocr = false) {
    return {{"ocr", ocr}, {"tags", false}, {"working_copies", false}, {"gps", false},
            {"lightroom", lightroom ? Json(*lightroom) : Json(nullptr)}};
}

TEST(PostImportLightroom, TheStepPutsTheHarvestIntoThePhotosWithFactsOnly) {
    Harvested lib;
    // Nothing else ticked: a no is nothing to do, and an import without a matched catalog
    // image has nothing for the question left open.
    EXPECT_EQ(lib.refusal("postprocess_run", {{"planId", 1}, {"options", options(false)}}), postprocess::kNothingTicked);
    EXPECT_EQ(lib.refusal("postprocess_run", {{"planId", 2}, {"options", options(std::nullopt)}}),
              postprocess::kNothingTicked);
    EXPECT_EQ(lib.refusal("postprocess_run", {{"planId", 2}, {"options", options(true)}}), postprocess::kNothingTicked);

    const int64_t job = lib.run(1, options(std::nullopt));
    ASSERT_GT(job, 0);
    EXPECT_EQ(lib.job_state(job), "done") << lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(job));
    EXPECT_EQ(lib.rows(), "lightroom:1:kept lightroom:2:kept");
    EXPECT_EQ(lib.text("SELECT group_concat(COALESCE(title,'-'), '|') FROM (SELECT title FROM photos ORDER BY id)"),
              "Lightroom title 1|Lightroom title 2|-");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance WHERE field='title' AND from_kind='lightroom'"), 2);
    // The import's decision asked for everything the catalog knows.
    EXPECT_EQ(lib.text("SELECT group_concat(photo_id||':'||develop_json, ' ') FROM photo_lightroom"),
              "1:{\"Exposure2012\":\"+1.0\"} 2:{\"Exposure2012\":\"+1.0\"}");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM lr_harvest WHERE merged_at IS NOT NULL"), 2);
    EXPECT_EQ(lib.job_result(job)["worked"], 2);

    // A later run with text reading adds its rows and leaves the Lightroom rows as the record.
    lib.run(1, options(std::nullopt, true));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE action='lightroom'"), 2);
    // Unticking it drops only rows still waiting.
    lib.exec("UPDATE dup_plan_files SET state='planned' WHERE action='lightroom' AND photo_id=2");
    lib.run(1, options(false, true));
    EXPECT_EQ(lib.text("SELECT group_concat(photo_id) FROM dup_plan_files WHERE action='lightroom'"), "1");
}

TEST(PostImportLightroom, UsualDetailsOnlyWithoutBringAllAndTheUnknownImportSentence) {
    Harvested lib(2, 2, false);
    lib.run(1, options(true));
    EXPECT_EQ(lib.rows(), "lightroom:1:kept lightroom:2:kept");
    EXPECT_EQ(lib.text("SELECT title FROM photos WHERE id=2"), "Lightroom title 2");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_lightroom"), 0);

    // A post-import plan that names no import cannot place its Lightroom rows.
    lib.exec("UPDATE dup_plans SET source_json='{}' WHERE kind='postprocess'");
    lib.exec("UPDATE dup_plan_files SET state='planned' WHERE action='lightroom'");
    auto conn = lib.catalog();
    const auto settings = lib.state.settings_copy();
    jobs::BodyChoice choice{"postprocess", {}, {}, {}, {}};
    const std::string kind = "postprocess";
    const int64_t plan = lib.number("SELECT id FROM dup_plans WHERE kind='postprocess'");
    const Json params{{"plan_id", plan}};
    jobs::ProgressReporter progress("postprocess", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock());
    jobs::JobInputs in{conn, kind, lib.dir / "library", settings, params, choice, core::make_flag(false),
                       core::make_flag(false), progress};
    EXPECT_EQ(postprocess::run_postprocess(in).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(lib.text("SELECT group_concat(DISTINCT state||': '||error) FROM dup_plan_files WHERE action='lightroom'"),
              std::string("failed: ") + std::string(postprocess::kUnknownImport));
}

TEST(PostImportLightroom, TheHarvestSummaryCommand) {
    Harvested lib;
    EXPECT_EQ(lib.call("lightroom_harvest_summary", {{"planId", 1}}).dump(),
              R"({"catalogs":2,"images":2,"matched":2,"notes":["Old.lrcat could not be read: it is not a Lightroom catalog."]})");
    EXPECT_EQ(lib.call("lightroom_harvest_summary", {{"planId", 77}}).dump(),
              R"({"catalogs":0,"images":0,"matched":0,"notes":[]})");
    EXPECT_NE(lib.refusal("lightroom_harvest_summary", {{"planId", "1"}}).find("planId"), std::string::npos);
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    EXPECT_EQ(lib.refusal("lightroom_harvest_summary", {{"planId", 1}}), "Set a library folder in Settings first.");
}

// A post-import plan of `n` Lightroom rows, run by the job body itself with a pause raised
// by the page's events once `pause_after` rows are done; the time left read after each row.
struct Stepped : Harvested {
    static constexpr int64_t plan = 10;
    explicit Stepped(int n) : Harvested(n, n) {
        exec("INSERT INTO dup_plans(id, kind, rule, phase, source_json) VALUES (10, 'postprocess', 'postprocess', "
             "'survey', '{\"import_plan_id\":1}')");
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (10, 10, '')");
        exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, photo_id) "
                         "SELECT 10, 'original', 10, 'p' || i || '.jpg', 'lightroom', i FROM n",
                         n));
    }
    struct Seen {
        std::vector<std::string> etas;  // eta_json after each row
        jobs::JobOutcome outcome;
    };
    Seen go(int pause_after) {
        auto conn = catalog();
        const auto settings = state.settings_copy();
        jobs::BodyChoice choice{"postprocess", {}, {}, {}, {}};
        const std::string kind = "postprocess";
        const Json params{{"plan_id", plan}};
        jobs::ProgressReporter progress("postprocess", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        auto pause = core::make_flag(false);
        Seen seen;
        int rows = 0;
        auto reader = catalog();
        host.on_emit = [&](std::string_view event, const Json& payload) {
            if (event != "job_progress" || payload["detail"].value("phase", "") != "lightroom") return;
            ++rows;
            auto eta = reader.query_text("SELECT COALESCE(eta_json, 'none') FROM dup_plans WHERE id=10");
            seen.etas.push_back(eta && *eta ? **eta : "<unread>");
            if (rows == pause_after) pause->store(true);
        };
        jobs::JobInputs in{conn, kind, dir / "library", settings, params, choice, core::make_flag(false), pause, progress};
        seen.outcome = postprocess::run_postprocess(in);
        host.on_emit = nullptr;
        return seen;
    }
};

TEST(PostImportLightroom, APauseMidStepCarriesOnFromTheNextRowAndTheTimeLeftWaitsForFiftyRows) {
    Stepped lib(53);
    const auto first = lib.go(51);
    EXPECT_EQ(first.outcome.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(first.outcome.progress["phase"], "lightroom");
    ASSERT_EQ(first.etas.size(), 51u);
    // No time left until 50 rows were timed; from the fiftieth on, seconds beside the rows left.
    const Json at49 = Json::parse(first.etas[48]);
    const Json at50 = Json::parse(first.etas[49]);
    EXPECT_TRUE(at49["seconds"].is_null()) << first.etas[48];
    EXPECT_EQ(at49["files_left"], 4);
    EXPECT_TRUE(at50["seconds"].is_number_integer()) << first.etas[49];
    EXPECT_EQ(at50["files_left"], 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=10 AND state='kept'"), 51);
    EXPECT_EQ(lib.text("SELECT phase FROM dup_plans WHERE id=10"), "executing");
    // The time left stays for the card while paused.
    EXPECT_EQ(Json::parse(lib.text("SELECT eta_json FROM dup_plans WHERE id=10"))["files_left"], 2);

    // Run again: the two rows left are done, none twice; a fresh run times from nothing again.
    const auto second = lib.go(0);
    EXPECT_EQ(second.outcome.kind, jobs::JobOutcome::Kind::Done);
    ASSERT_EQ(second.etas.size(), 2u);
    EXPECT_TRUE(Json::parse(second.etas[1])["seconds"].is_null());
    EXPECT_EQ(second.outcome.progress["worked"], 2);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=10 AND state='kept'"), 53);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance WHERE field='title'"), 53);
    EXPECT_EQ(lib.text("SELECT COALESCE(eta_json, 'none') || ' ' || phase FROM dup_plans WHERE id=10"), "none done");
}

}  // namespace postprocess_lightroom_step_test
