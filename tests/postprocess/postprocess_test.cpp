// Processing Accepted Images through the commands, as the import card calls them, after a
// finished Go of three photos and a video: the text of a page is read and its rows kept, a
// file gone from the library fails with the number of what happened kept beside it, the tags
// step is put aside while AI is off and runs once AI is on with a search model, a later run
// plans the options now chosen and drops the waiting rows of the ones unticked; the refusals
// of bad options, an unfinished import and a start the gate refuses; and the failure
// sentences by the kept error number.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "jobs/executor.h"
#include "jobs/progress.h"
#include "postprocess/postprocess.h"
#include "semsearch/encoders.h"
#include "support/job_fixture.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/photo_fixtures.h"
#include "support/search_model.h"
#include "support/text_pictures.h"
#include "support/vault_env.h"

namespace postprocess_test {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kInt8 = "clip-vit-b32-int8";

struct HomeFirst {
    testing_support::TempHome home;
};

struct Imported : HomeFirst, testing_support::JobLibrary {
    fs::path root = dir / "library";
    std::unique_ptr<testing_support::JobCommands> page;

    Imported() {

        consistency.opt_out("the post-import steps tested here write rows only, for made-up files");
        page = std::make_unique<testing_support::JobCommands>(*this);
        bodies = jobs::program_kind_table();
        install();
        semsearch::forget_encoders();
        // A finished import of a page of text, a blank picture, a video and a photo whose file
        // has since gone from the library.
        fs::create_directories(root / "2024");
        EXPECT_TRUE(text_pictures::write(text_pictures::page("INVOICE NUMBER 4711\nTOTAL AMOUNT DUE"),
                                         root / "2024" / "page.png"));
        photo_fixtures::waves_jpeg(root / "2024" / "red.jpg", 64, 48, {220, 30, 30});
        add(1, "page.png");
        add(2, "red.jpg");
        add(3, "clip.mp4", true);
        add(4, "gone.jpg");
        exec("INSERT INTO dup_plans(id, kind, rule, phase) VALUES (1, 'import', 'import', 'done')");
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, '')");
        for (int id = 1; id <= 4; ++id)
            exec(fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state, photo_id) VALUES "
                             "(1, 'original', 1, 'f{0}', 'import_new', 'kept', {0})",
                             id));
        // Declined and unfinished rows bring nothing to process.
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state, photo_id) VALUES "
             "(1, 'original', 1, 'x', 'decline_skip', 'kept', 2), (1, 'original', 1, 'y', 'import_new', 'planned', 2)");
    }
    ~Imported() {
        wait_gate_free();
        semsearch::forget_encoders();
    }
    void add(int64_t id, const std::string& name, bool video = false) {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
                         "VALUES ({0}, '{0:064x}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/{1}', '{1}', {2})",
                         id, name, video ? 1 : 0));
        // The row describes the file at its place (each step reads only a file its row proves).
        if (fs::is_regular_file(root / "2024" / name)) {
            auto c = catalog();
            testing_support::describe_file(c, id, file_fixtures::read(root / "2024" / name));
        }
    }
    void set(auto change) {
        auto s = state.settings_copy();
        change(s);
        state.replace_settings(s);
    }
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
    int64_t run(Json options) {
        const Json job = call("postprocess_run", {{"planId", 1}, {"options", std::move(options)}});
        wait_gate_free();
        return job.is_number_integer() ? job.get<int64_t>() : -1;
    }
    // action:photo:state rows of the post-import plan, in row order.
    std::string rows() {
        return text("SELECT COALESCE(group_concat(action||':'||photo_id||':'||state, ' '), '') FROM (SELECT * FROM "
                    "dup_plan_files WHERE plan_id = (SELECT id FROM dup_plans WHERE kind='postprocess') ORDER BY id)");
    }
};

Json opts(bool ocr, bool tags, bool wc, bool gps = false) {
    return {{"ocr", ocr}, {"tags", tags}, {"working_copies", wc}, {"gps", gps}};
}

TEST(PostImport, ARunReadsTextPutsTagsAsideWhileAiIsOffAndALaterRunPlansTheNewChoice) {
    Imported lib;
    EXPECT_EQ(lib.call("postprocess_open", {{"planId", 1}}), Json(nullptr));
    EXPECT_EQ(lib.refusal("postprocess_status", {{"planId", 1}}),
              "no Processing Accepted Images run has started for import plan 1");

    const int64_t job = lib.run(opts(true, true, false));
    ASSERT_GT(job, 0);
    EXPECT_EQ(lib.job_state(job), "done");
    // Each chosen step for each accepted photo, photo by photo; tags wait while AI is off.
    EXPECT_EQ(lib.rows(),
              "ocr:1:kept ocr:2:kept ocr:3:kept ocr:4:failed rotate:1:kept rotate:2:kept rotate:3:kept "
              "rotate:4:kept tags:1:planned tags:2:planned tags:3:planned tags:4:planned");
    EXPECT_NE(lib.text("SELECT text FROM photo_text WHERE photo_id=1").find("INVOICE"), std::string::npos);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_text WHERE photo_id=3"), 0);  // a video is never read
    // The file that went away failed with the number of what happened to it.
    EXPECT_EQ(lib.number("SELECT os_errno FROM dup_plan_files WHERE action='ocr' AND photo_id=4"), ENOENT);

    const Json result = lib.job_result(job);
    EXPECT_EQ(result["total"], 8);
    EXPECT_EQ(result["processed"], 8);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(result["worked"], 8);
    EXPECT_EQ(result["skipped"], Json::array({{{"detail", postprocess::kAiOff}, {"kind", "ai_off"}, {"step", "tags"}}}));

    const Json view = lib.call("postprocess_open", {{"planId", 1}});
    EXPECT_EQ(view["stage"], "done");
    EXPECT_EQ(view["job_state"], "done");
    EXPECT_EQ(view["options"].dump(),
              R"({"gps":false,"lightroom":null,"ocr":true,"tags":true,"working_copies":false})");
    EXPECT_EQ(view["photo_count"], 4);
    EXPECT_EQ(view["report"]["worked"], 8);
    EXPECT_EQ(view["report"]["skipped"].dump(),
              Json::array({{{"step", "tags"}, {"kind", "ai_off"}, {"detail", postprocess::kAiOff}, {"waiting", 4}}})
                  .dump());
    EXPECT_EQ(view["report"]["failures"].dump(),
              R"([{"step":"ocr","reason":"Could not be found where Orrerium expected it.","count":1,"example":"gone.jpg"}])");
    const Json status = lib.call("postprocess_status", {{"planId", 1}});
    EXPECT_EQ(status["stage"], "done");

    // With AI on and the search model installed, the waiting tags rows run; working copies
    // are now chosen and planned; OCR unticked plans nothing more for it.
    lib.set([](settings::Settings& s) { s.ai_enabled = true; });
    const fs::path scenes = testing_support::colour_encoders() / "variants" / "scenes";
    testing_support::install_colour_model(lib.home.data_home() / "models", kInt8,
                                          {{"tokenizer.json", scenes / "tokenizer.json"}, {"text.onnx", scenes / "text.onnx"}});
    const int64_t second = lib.run(opts(false, true, true));
    EXPECT_EQ(lib.job_state(second), "done") << lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(second));
    EXPECT_EQ(lib.text("SELECT group_concat(action||':'||photo_id||':'||state, ' ') FROM (SELECT * FROM dup_plan_files "
                       "WHERE action='tags' ORDER BY id)"),
              "tags:1:kept tags:2:kept tags:3:kept tags:4:failed");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE action='working_copy' AND state<>'planned'"), 4);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan WHERE photo_id IN (1, 2)"), 2);
    EXPECT_EQ(lib.job_result(second)["skipped"], Json::array());
    EXPECT_EQ(lib.call("postprocess_open", {{"planId", 1}})["report"]["skipped"], Json::array());

    // Unticking a step drops its rows still waiting; worked rows stay as the record.
    lib.exec("UPDATE dup_plan_files SET state='planned', error=NULL WHERE action='working_copy' AND photo_id=2");
    lib.set([](settings::Settings& s) { s.ai_enabled = false; });
    lib.run(opts(true, false, false));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE action='working_copy'"), 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_plans WHERE kind='postprocess'"), 1);
}

// A photo whose file is not the one its row means when the steps read it (another page of text
// copied over it, or a link to one at its place) gets neither that page's text nor its tags:
// both its rows fail saying why, and with its own file back a later run reads it as itself.
TEST(PostImport, AFileThatIsNotThePhotosOwnGivesItNoTextAndNoTags) {
    enum class Swap { OtherBytes, Link };
    for (const Swap swap : {Swap::OtherBytes, Swap::Link}) {
        SCOPED_TRACE(swap == Swap::OtherBytes ? "other bytes" : "a link");
        Imported lib;
        lib.set([](settings::Settings& s) { s.ai_enabled = true; });
        const fs::path scenes = testing_support::colour_encoders() / "variants" / "scenes";
        testing_support::install_colour_model(lib.home.data_home() / "models", kInt8,
                                              {{"tokenizer.json", scenes / "tokenizer.json"}, {"text.onnx", scenes / "text.onnx"}});
        const fs::path page = lib.root / "2024/page.png", other = lib.dir / "other.png";
        ASSERT_TRUE(text_pictures::write(text_pictures::page("PASSWORD HUNTER2\nACCOUNT 0042"), other));
        // The fixture's rows for a video and a photo whose files are gone are its own.
        const auto before = testing_support::library_discrepancies(lib.root, lib.state.settings_copy());
        const std::string bytes = file_fixtures::read(page);
        fs::remove(page);
        if (swap == Swap::Link) fs::create_symlink(other, page);
        else fs::copy_file(other, page);

        const int64_t job = lib.run(opts(true, true, false));
        ASSERT_GT(job, 0);
        EXPECT_EQ(lib.job_state(job), "done") << lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(job));
        EXPECT_EQ(lib.text("SELECT group_concat(action||':'||photo_id||':'||state, ' ') FROM (SELECT * FROM "
                           "dup_plan_files WHERE action IN ('ocr','tags') AND photo_id IN (1,2) ORDER BY id)"),
                  "ocr:1:failed ocr:2:kept tags:1:failed tags:2:kept");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_text WHERE photo_id=1"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan WHERE photo_id=1"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE photo_id=1"), 0);
        for (const char* step : {"ocr", "tags"}) {
            const std::string error =
                lib.text(fmt::format("SELECT error FROM dup_plan_files WHERE action='{}' AND photo_id=1", step));
            EXPECT_NE(error.find("Orrerium did not read 2024/page.png: "), std::string::npos) << step << ": " << error;
        }

        fs::remove(page);
        file_fixtures::write(page, bytes);
        EXPECT_EQ(testing_support::library_discrepancies(lib.root, lib.state.settings_copy()), before);
        lib.exec("UPDATE dup_plan_files SET state='planned', error=NULL WHERE state='failed' AND photo_id=1");
        lib.run(opts(true, true, false));
        EXPECT_NE(lib.text("SELECT text FROM photo_text WHERE photo_id=1").find("INVOICE"), std::string::npos);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan WHERE photo_id=1"), 1);
    }
}

TEST(PostImport, RunRefusesBadOptionsAnUnfinishedImportAndPutsThePhaseBackWhenTheGateRefuses) {
    Imported lib;
    struct Case {
        Json options;
        std::string sentence;
    };
    const std::string prefix = "invalid args `options` for command `postprocess_run`: ";
    const Case cases[] = {
        {Json{{"ocr", true}, {"tags", false}, {"working_copies", false}}, "missing field `gps`"},
        {Json{{"ocr", "yes"}, {"tags", false}, {"working_copies", false}, {"gps", false}},
         "invalid type: string \"yes\", expected a boolean"},
        {Json::array({true, false, false}), "invalid length 3, expected struct PostprocessOptions with 5 elements"},
        {Json(7), "invalid type: integer `7`, expected struct PostprocessOptions"},
        {opts(false, false, false, true), "Tick at least one option to start."},
        {Json{{"ocr", false}, {"tags", false}, {"working_copies", false}, {"gps", false}, {"lightroom", nullptr}},
         "Tick at least one option to start."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        const std::string got = lib.refusal("postprocess_run", {{"planId", 1}, {"options", c.options}});
        EXPECT_TRUE(got == c.sentence || got.find(c.sentence) != std::string::npos) << got;
    }
    // An array of four values reads as the record without Lightroom.
    for (const auto& [phase, word] : {std::pair{"scoring", "review"}, {"executing", "go"}, {"survey", "scan"},
                                      {"abandoned", "scan"}}) {
        lib.exec(fmt::format("UPDATE dup_plans SET phase='{}' WHERE id=1", phase));
        EXPECT_EQ(lib.refusal("postprocess_run", {{"planId", 1}, {"options", Json::array({true, false, false, false})}}),
                  fmt::format("this import is at stage \"{}\" \u2014 it must finish (Go) before Processing Accepted "
                              "Images can start",
                              word));
    }
    lib.exec("UPDATE dup_plans SET phase='done' WHERE id=1");
    EXPECT_EQ(lib.refusal("postprocess_run", {{"planId", 99}, {"options", opts(true, false, false)}}).rfind("import plan 99: ", 0), 0u);

    // Other work holds the gate: the refusal is the gate's, the plan keeps its rows and its
    // phase, and the next run starts from them.
    lib.state.work_gate->store(true);
    const std::string gate = lib.refusal("postprocess_run", {{"planId", 1}, {"options", opts(false, false, true)}});
    lib.state.work_gate->store(false);
    EXPECT_FALSE(gate.empty());
    EXPECT_EQ(lib.text("SELECT phase FROM dup_plans WHERE kind='postprocess'"), "survey");
    EXPECT_EQ(lib.rows(), "working_copy:1:planned working_copy:2:planned working_copy:3:planned working_copy:4:planned");
    EXPECT_EQ(lib.call("postprocess_open", {{"planId", 1}})["stage"], "running");
}

TEST(PostImport, TheOptionsRecordRefusesADuplicateMember) {
    // Text read where a repeated key does not refuse the whole text: the record still does.
    strict_json::ParseOptions lenient;
    lenient.later_key_wins = true;
    auto doc = strict_json::parse(R"({"ocr":true,"tags":false,"working_copies":false,"gps":false,"ocr":false})", lenient);
    ASSERT_TRUE(doc) << doc.error();
    auto read = postprocess::read_options(strict_json::Cursor(*doc));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("duplicate field `ocr`"), std::string::npos) << read.error();
    auto five = postprocess::read_options(strict_json::Cursor(Json::array({false, true, false, false, nullptr})));
    ASSERT_TRUE(five) << five.error();
    EXPECT_TRUE(five->tags);
    EXPECT_FALSE(five->lightroom.has_value());
}

TEST(PostImport, FailuresAreGroupedByTheKeptErrorNumberNotByWindowsWording) {
    struct Case {
        std::string error;
        std::optional<int> os_errno;
        std::string sentence;
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        // The number kept with the failure decides.
        {"a.jpg: something went wrong", EIO, "Orrerium could not read this picture's data."},
        {"a.jpg: whatever", ENOENT, "Could not be found where Orrerium expected it."},
        {"a.jpg: whatever", EBUSY, "Locked by another program."},
        {"a.jpg: whatever", EACCES, "The computer would not let Orrerium open this file."},
        // A Windows number in the text means nothing here.
        {"a.jpg: read failed (os error 5)", std::nullopt, "Could not be processed (read failed (os error 5))."},
        {"a.jpg: No such file or directory", std::nullopt, "Could not be found where Orrerium expected it."},
        {"photo 4 is no longer in the catalog", std::nullopt, "No longer in your library."},
        {"a.jpg: over the memory limit", std::nullopt, "Too large for Orrerium to open on this computer."},
        {"a.jpg: the file is corrupt", std::nullopt, "Orrerium could not read this picture's data."},
        {"  a.jpg:  odd  ", std::nullopt, "Could not be processed (a.jpg:  odd)."},
        {"a.jpg: " + long_text, std::nullopt, "Could not be processed (" + long_text.substr(0, 120) + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(postprocess::failure_reason("a.jpg", c.error, c.os_errno), c.sentence);
    }
}

TEST(PostImport, TheJobRefusesAMissingPlanIdAndTheClauseHoldsOnlyStepNames) {
    Imported lib;
    auto conn = lib.catalog();
    const auto settings = lib.state.settings_copy();
    jobs::BodyChoice choice{"postprocess", {}, {}, {}, {}};
    const std::string kind = "postprocess";
    jobs::ProgressReporter progress("postprocess", 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock());
    for (const Json& params : {Json::object(), Json{{"plan_id", "1"}}, Json{{"plan_id", 1.5}}}) {
        jobs::JobInputs in{conn, kind, lib.root, settings, params, choice, core::make_flag(false),
                           core::make_flag(false), progress};
        const auto outcome = postprocess::run_postprocess(in);
        EXPECT_EQ(outcome.kind, jobs::JobOutcome::Kind::Failed);
        EXPECT_EQ(outcome.error, postprocess::kNoPlanId);
    }
    EXPECT_EQ(postprocess::action_not_in_clause(postprocess::steps_for_option("ocr")), " AND action NOT IN ('ocr','rotate')");
    EXPECT_EQ(postprocess::steps_for_option("OCR").size(), 0u);
    const std::string_view hostile[] = {"tags", "x') OR 1=1 --", "lightroom"};
    EXPECT_EQ(postprocess::action_not_in_clause(hostile), " AND action NOT IN ('tags','lightroom')");
    EXPECT_EQ(postprocess::action_not_in_clause({}), "");
}

}  // namespace postprocess_test
