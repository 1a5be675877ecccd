// Scene tags through the commands, as the page calls them, on a library of coloured photos and
// the colour search model whose phrase side gives "dog" red, "snow" blue and "beach" magenta:
// the job writes photo_tag_scan and photo_tag, counts a missing file as unreadable and writes
// nothing for it, pauses mid-chunk and carries on, and outlives a helper that was killed; the
// status and the start refuse as the user is told; confirm and reject decide an open
// suggestion once, and a decided phrase is never suggested again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "semsearch/encoders.h"
#include "support/gate_wait.h"
#include "support/held_read.h"
#include "support/helper_children.h"
#include "support/job_fixture.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/photo_fixtures.h"
#include "support/search_model.h"
#include "support/vault_env.h"

namespace tags_autotag_commands_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::install_colour_model;
using testing_support::JobCommands;
using testing_support::JobLibrary;

// Runs the tagging job and the tag commands end to end. TagLibrary sets up a catalog, photo files
// and a model and sends commands through the page's dispatcher; the tests then compare the jobs,
// photo_tag_scan and photo_tag rows with exact values. Starting a job answers with its id while
// the work still runs, so a test waits for the gate before it reads what the job wrote. Two tests
// instead hold the read of one photo, act while the job stands there, and then release it. The
// encoders belong to the process, so TagLibrary drops them at both ends of its life.
constexpr std::string_view kInt8 = "clip-vit-b32-int8";
// The whole vocab_id a scan row must hold. It starts with the model id and ends with the phrase
// count, 40, which the job also reports as vocabulary, so a change in the number of phrases
// touches both expectations.
constexpr const char* kVocab = "clip-vit-b32-int8/d15189d7028b43f1d3e65039190477f6af591c2a/40 phrases";
// Compared whole, so a reworded message has to be changed here too. Only the start is expected to
// give it; autotag_status answers ready with the switch off.
constexpr const char* kAiOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them on "
    "in Settings when you want them — every other part of the app is unaffected either way.";
// Expected in three places: as the status's reason, as the start's refusal, and as the error of a
// resumed job whose parameters name no store_dir.
constexpr const char* kNoModel =
    "Tagging needs the same picture model that “Search your photos by describing them” uses, and this machine has not "
    "installed one yet. Turn AI on and install a search model on the AI page — tagging then needs no further download, "
    "because it reads the model that is already there.";

// A base class so that HOME is already redirected when JobLibrary is built: bases are built in the
// order they are listed, before the members of TagLibrary. They are destroyed in reverse, so HOME
// is restored only after JobLibrary is gone.
struct HomeFirst {
    testing_support::TempHome home;
};

struct TagLibrary : HomeFirst, JobLibrary {
    fs::path root = dir / "library";
    fs::path models = home.data_home() / "models";
    // Empty until the constructor's body fills it, after the opt_out. As the last member it is
    // destroyed first, while the library it was built on still exists.
    std::unique_ptr<JobCommands> page;

    // With false the models folder starts without a model, though AI is still switched on;
    // install_model can add one later, as the refusal test does.
    TagLibrary(bool with_model = true) {

        consistency.opt_out("tagging writes rows only; the tests' rows stand for made-up files");
        page = std::make_unique<JobCommands>(*this);  // registers every body of the program
        // Keep this after page is made: a table taken earlier could lack the job bodies which that
        // line registers.
        bodies = jobs::program_kind_table();
        install();
        set([](settings::Settings& s) { s.ai_enabled = true; });
        // What an earlier test loaded must not answer for this library, least of all when it is
        // built without a model.
        semsearch::forget_encoders();
        if (with_model) install_model();
    }
    // The wait comes first because a running job may still use the encoders and this library's
    // files. This body runs before page and the other members are destroyed.
    ~TagLibrary() {
        wait_gate_free();
        semsearch::forget_encoders();
    }
    void install_model() {
        // The tokenizer and the text model come from the scenes variant and are handed over as
        // pairs of file name and source.
        const fs::path scenes = testing_support::colour_encoders() / "variants" / "scenes";
        install_colour_model(models, kInt8, {{"tokenizer.json", scenes / "tokenizer.json"}, {"text.onnx", scenes / "text.onnx"}});
    }
    // Edits a copy and then replaces the settings as a whole; without the last call the edit would
    // be lost with the copy.
    void set(auto change) {
        auto s = state.settings_copy();
        change(s);
        state.replace_settings(s);
    }
    // A photo of mostly one colour with its row; no file when `rgb` is black.
    void add(int64_t id, const std::string& name, std::array<uint8_t, 3> rgb, bool video = false) {
        // Made even when no picture is written, so that a test can put a file of its own there
        // after add.
        fs::create_directories(root / "2024");
        if (rgb != std::array<uint8_t, 3>{0, 0, 0}) photo_fixtures::waves_jpeg(root / "2024" / name, 64, 48, rgb);
        // The hash is the id as 64 hex digits (id 10 gives 63 zeros and an a), so it differs for
        // each id, and the size is 1. Neither is taken from the file, which is why describe
        // follows.
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
                         "VALUES ({0}, '{0:064x}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/{1}', '{1}', {2})",
                         id, name, video ? 1 : 0));
        describe(id, name);
    }
    // The photo's row describes the file at its place (the tagger reads only a file its row proves).
    void describe(int64_t id, const std::string& name) {
        // A row without a file keeps its made-up hash and size.
        if (!fs::is_regular_file(root / "2024" / name)) return;
        auto c = catalog();
        testing_support::describe_file(c, id, file_fixtures::read(root / "2024" / name));
    }
    // A refusal is recorded as a failure and gives a null Json, so the test goes on. A command
    // that answers null, such as tag_confirm, gives the same value without the failure.
    Json call(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The reverse of call: here an answer is the failure, and the empty string it gives makes a
    // comparison with the expected message fail as well.
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto a = page->call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // Returns once the job has ended, so its rows can be read at once. A start that gave no id
    // comes back as -1, which a check for a positive id catches.
    int64_t tag_all() {
        const Json id = call("autotag_scan_start");
        wait_gate_free();
        return id.is_number_integer() ? id.get<int64_t>() : -1;
    }
    // The progress last stored in the job's row, so the final counts are there only after the job
    // has ended.
    Json progress(int64_t job) { return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job))); }
    // photo:tag:state rows, in photo and tag order.
    std::string tags() {
        // The sorting sits in the inner query because an ORDER BY beside the aggregate would sort
        // only its single result row. With no rows group_concat gives NULL, which becomes an empty
        // string.
        return text("SELECT COALESCE(group_concat(photo_id||':'||tag||':'||state, ' | '), '') FROM "
                    "(SELECT * FROM photo_tag ORDER BY photo_id, tag)");
    }
    // A photo that was looked at without any find still has an entry with found 0, which sets it
    // apart from a photo with no scan.
    std::string scans() {
        return text("SELECT COALESCE(group_concat(photo_id||':'||found||':'||vocab_id||':'||model_id, ' | '), '') FROM "
                    "(SELECT * FROM photo_tag_scan ORDER BY photo_id)");
    }
};

// Six photos, one of them a video, leave 5 to scan. Three can be read and two cannot, which gives
// tagged 2, untagged 1 and unreadable 2.
TEST(AutoTag, TheJobWritesScansAndSuggestionsAndTheStatusCountsThem) {
    TagLibrary lib;
    lib.add(1, "red.jpg", {230, 20, 30});
    lib.add(2, "blue.jpg", {20, 30, 230});
    lib.add(3, "green.jpg", {20, 220, 40});
    lib.add(4, "clip.mov", {0, 0, 0}, true);
    lib.add(5, "missing.jpg", {0, 0, 0});
    // Black makes the row without a JPEG; the bytes are then written by hand and described. Row
    // and file agree, so it is the decoding that fails here and not the check of the file against
    // its row.
    lib.add(7, "broken.jpg", {0, 0, 0});
    { std::ofstream(lib.root / "2024" / "broken.jpg") << "not a picture at all"; }
    lib.describe(7, "broken.jpg");

    Json before = lib.call("autotag_status");
    EXPECT_EQ(before["ready"], true);
    EXPECT_EQ(before["reason"], "");
    EXPECT_EQ(before["model_id"], "clip-vit-b32-int8");
    EXPECT_EQ(before["download_bytes"], 0);
    EXPECT_EQ(before["scanned"], 0);
    EXPECT_EQ(before["remaining"], 5) << "videos are never counted";
    EXPECT_EQ(before["suggested"], 0);
    EXPECT_EQ(before["floor"].dump(), "0.24");
    // The long texts are pinned by their length in bytes, not in letters, so an edit that changes
    // the length has to change the number here.
    EXPECT_EQ(before["floor_note"].get<std::string>().size(), 391u);
    EXPECT_EQ(before["law"].get<std::string>().size(), 164u);
    EXPECT_EQ(before["privacy"].get<std::string>().size(), 395u);
    EXPECT_EQ(before["privacy"].get<std::string>().rfind("Tagging runs entirely on this computer.", 0), 0u);

    const int64_t job = lib.tag_all();
    ASSERT_GT(job, 0);
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(Json::parse(lib.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)))["store_dir"],
              lib.models.string())
        << "the data home's models folder";
    const Json detail = lib.progress(job);
    EXPECT_EQ(detail["phase"], "auto_tag");
    EXPECT_EQ(detail["model"], "clip-vit-b32-int8");
    EXPECT_EQ(detail["model_name"], "Everyday search");
    EXPECT_EQ(detail["vocabulary"], 40);
    // The 32-bit float nearest to 0.24, widened to a double. The status prints the same floor as
    // 0.24, and comparing the dumped text pins both forms.
    EXPECT_EQ(detail["floor"].dump(), "0.23999999463558197");
    EXPECT_EQ(detail["tagged"], 2);
    EXPECT_EQ(detail["untagged"], 1);
    EXPECT_EQ(detail["unreadable"], 2);
    // This run is through with the unreadable photos, so nothing remains for it, while the status
    // below counts the same two photos as remaining.
    EXPECT_EQ(detail["remaining"], 0);
    EXPECT_EQ(detail["current"], "");
    ASSERT_EQ(detail["errors"].size(), 2u);
    EXPECT_EQ(detail["errors"][0],
              "missing.jpg: Orrerium did not read 2024/missing.jpg: the file is no longer there. Nothing was changed.");
    EXPECT_EQ(detail["errors"][1].get<std::string>().rfind("broken.jpg: ", 0), 0u) << detail["errors"][1];

    // There is no entry for 4, 5 or 7. An unreadable photo without a scan row is what a later run
    // picks up again.
    EXPECT_EQ(lib.scans(), fmt::format("1:2:{0}:clip-vit-b32-int8 | 2:2:{0}:clip-vit-b32-int8 | 3:0:{0}:clip-vit-b32-int8",
                                       kVocab));
    // The photo is 64 by 48, and a square as high as the photo covers 48/64 = 0.75 of it.
    EXPECT_NEAR(std::stod(lib.text("SELECT seen_fraction FROM photo_tag_scan WHERE photo_id=1")), 0.75, 0.01);
    // Magenta is part red and part blue, so the beach phrase passes the floor for both photos;
    // green passes it for none.
    EXPECT_EQ(lib.tags(), "1:a beach:suggested | 1:a dog:suggested | 2:a beach:suggested | 2:snow:suggested");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE model_id='clip-vit-b32-int8'"), 4);
    EXPECT_TRUE(fs::is_regular_file(lib.models / std::string(kInt8) / "tag-vocab.bin"));

    const Json red = lib.call("photo_tags", {{"photoId", 1}});
    ASSERT_EQ(red.size(), 2u);
    // The command lists by score, so the dog comes first, the reverse of the tag order that tags()
    // uses.
    EXPECT_EQ(red[0]["tag"], "a dog");
    EXPECT_EQ(red[0]["state"], "suggested");
    EXPECT_GT(red[0]["score"].get<double>(), 0.95);
    EXPECT_EQ(red[1]["tag"], "a beach");
    // A photo scanned without a find and an id that has no row both give an empty list, not a
    // refusal.
    EXPECT_EQ(lib.call("photo_tags", {{"photoId", 3}}), Json::array());
    EXPECT_EQ(lib.call("photo_tags", {{"photoId", 99}}), Json::array());

    Json after = lib.call("autotag_status");
    EXPECT_EQ(after["scanned"], 3);
    EXPECT_EQ(after["remaining"], 2) << "the unreadable photos are tried again";
    EXPECT_EQ(after["suggested"], 4);

    // The photo's file comes back: a new run looks at it alone.
    lib.add(6, "late.jpg", {20, 30, 230});
    // Photo 5 now points at the file just made for photo 6, so both can be read and only photo 7
    // cannot: tagged 2, unreadable 1, and 3 + 2 = 5 scan rows.
    lib.exec("UPDATE photos SET rel_path='2024/late.jpg' WHERE id=5");
    lib.describe(5, "late.jpg");
    const int64_t again = lib.tag_all();
    EXPECT_EQ(lib.job_state(again), "done");
    EXPECT_EQ(lib.progress(again)["tagged"], 2);
    EXPECT_EQ(lib.progress(again)["unreadable"], 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan"), 5);

    // Everything scanned: one report with done = total, counts all 0.
    const int64_t idle = lib.tag_all();
    EXPECT_EQ(lib.job_state(idle), "done");
    EXPECT_EQ(lib.progress(idle)["tagged"], 0);
    EXPECT_EQ(lib.progress(idle)["remaining"], 0);
}

// A photo whose file is not the one its row means when the tagger reads it (another photo's
// bytes over it, or a link to one at its place) gets no tags and no scan: the job names it and
// says why, and with its own file back it is tagged as itself.
TEST(AutoTag, AFileThatIsNotThePhotosOwnGivesItNoTags) {
    enum class Swap { OtherBytes, Link };
    for (const Swap swap : {Swap::OtherBytes, Swap::Link}) {
        SCOPED_TRACE(swap == Swap::OtherBytes ? "other bytes" : "a link");
        TagLibrary lib;
        lib.add(1, "green.jpg", {20, 220, 40});
        lib.add(2, "red.jpg", {230, 20, 30});
        const fs::path green = lib.root / "2024/green.jpg", red = lib.root / "2024/red.jpg";
        // Checked before the swap, because a row that did not fit its file from the start would
        // also end as unreadable and prove nothing.
        ASSERT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
        // The row of photo 1 describes exactly these bytes, so they are kept to be put back later.
        const std::string bytes = file_fixtures::read(green);
        fs::remove(green);
        // Either way a whole, readable JPEG is found at the green photo's place, so a failed
        // decoding cannot be what keeps the tags away.
        if (swap == Swap::Link) fs::create_symlink(red, green);
        else fs::copy_file(red, green);

        const int64_t job = lib.tag_all();
        ASSERT_GT(job, 0);
        EXPECT_EQ(lib.job_state(job), "done");
        const Json detail = lib.progress(job);
        EXPECT_EQ(detail["tagged"], 1);
        EXPECT_EQ(detail["unreadable"], 1);
        ASSERT_EQ(detail["errors"].size(), 1u) << detail.dump();
        const std::string said = detail["errors"][0].get<std::string>();
        EXPECT_EQ(said.rfind("green.jpg: Orrerium did not read 2024/green.jpg: ", 0), 0u) << said;
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan WHERE photo_id=1"), 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE photo_id=1"), 0) << "not the red photo's tags";
        EXPECT_EQ(lib.tags(), "2:a beach:suggested | 2:a dog:suggested");

        // Removes the link itself and not the file it leads to. Writing with the link still in
        // place could go through it and overwrite red.jpg.
        fs::remove(green);
        file_fixtures::write(green, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
        // The first run left no scan row for photo 1, so this one picks it up without anything
        // being reset.
        const int64_t again = lib.tag_all();
        EXPECT_EQ(lib.progress(again)["unreadable"], 0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan WHERE photo_id=1"), 1);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE photo_id=1 AND tag='a dog'"), 0);
    }
}

TEST(AutoTag, ConfirmAndRejectDecideAnOpenSuggestionOnce) {
    TagLibrary lib;
    lib.add(1, "red.jpg", {230, 20, 30});
    // Written by hand and without a scan row, so the photo still counts as unscanned and the job
    // at the end of this test looks at it.
    lib.exec("INSERT INTO photo_tag(photo_id, tag, score, state) VALUES (1, 'a dog', 0.31, 'suggested'), "
             "(1, 'a beach', 0.31, 'suggested'), (1, 'snow', 0.5, 'suggested'), (1, 'a cat', 0.2, 'rejected')");
    const Json rows = lib.call("photo_tags", {{"photoId", 1}});
    EXPECT_EQ(rows, Json::parse(R"([{"tag":"snow","score":0.5,"state":"suggested"},
        {"tag":"a beach","score":0.31,"state":"suggested"},{"tag":"a dog","score":0.31,"state":"suggested"},
        {"tag":"a cat","score":0.2,"state":"rejected"}])"))
        << "highest first, equal scores by tag; 32-bit scores print short";

    // One command in a sequence that must keep its order, as each step starts from the states the
    // earlier ones left. For a refused step, state_after is the state the row already had.
    struct Step {
        const char* command;
        const char* tag;
        bool refused;
        const char* state_after;
    };
    const Step steps[] = {
        {"tag_confirm", "a dog", false, "confirmed"}, {"tag_confirm", "a dog", true, "confirmed"},
        {"tag_reject", "a dog", true, "confirmed"},   {"tag_reject", "a beach", false, "rejected"},
        {"tag_confirm", "a beach", true, "rejected"}, {"tag_confirm", "a cat", true, "rejected"},
        {"tag_reject", "A dog", true, "confirmed"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.command) + " " + s.tag);
        const Json args{{"photoId", 1}, {"tag", s.tag}};
        if (s.refused)
            EXPECT_EQ(lib.refusal(s.command, args),
                      fmt::format("“{}” is not an open suggestion on this photo, so nothing was changed.", s.tag));
        else
            EXPECT_EQ(lib.call(s.command, args), Json(nullptr));
        // Lower case on both sides lets the step that sends "A dog" check the row of "a dog". MAX
        // with COALESCE gives an empty string when there is no row.
        EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(MAX(state),'') FROM photo_tag WHERE photo_id=1 AND "
                                       "lower(tag)=lower('{}')",
                                       s.tag)),
                  s.state_after);
    }

    // What the page sends is text, never SQL; a wrong type is refused before anything runs.
    const std::string hostile = "snow' OR '1'='1";
    // Pasted into a statement, the quote would end the text after snow and the OR would hold for
    // every row. Taken as a tag, the whole string matches none.
    EXPECT_NE(lib.refusal("tag_confirm", {{"photoId", 1}, {"tag", hostile}}).find("is not an open suggestion"),
              std::string::npos);
    EXPECT_EQ(lib.text("SELECT state FROM photo_tag WHERE tag='snow'"), "suggested");
    // An id sent as text, a missing tag and a fractional id.
    EXPECT_FALSE(lib.page->call("tag_confirm", {{"photoId", "1"}, {"tag", "snow"}}));
    EXPECT_FALSE(lib.page->call("tag_reject", {{"photoId", 1}}));
    EXPECT_FALSE(lib.page->call("photo_tags", {{"photoId", 1.5}}));
    EXPECT_EQ(lib.text("SELECT state FROM photo_tag WHERE tag='snow'"), "suggested");

    // A score stored as text cannot be listed as a number: the read fails whole.
    lib.exec("INSERT INTO photo_tag(photo_id, tag, score) VALUES (1, 'a boat', 'high')");
    // One bad row costs the whole list, although the four other rows could be read.
    EXPECT_EQ(lib.refusal("photo_tags", {{"photoId", 1}}).rfind("Orrerium could not read the tags on this photo: ", 0),
              0u);

    // A rejected and a confirmed phrase are never suggested again, nor counted as found.
    lib.exec("DELETE FROM photo_tag WHERE tag IN ('snow','a boat','a cat')");
    // The two rows left are the phrases a red photo passes the floor for. Both are decided, so the
    // run finds 0 and counts the photo as untagged.
    const int64_t job = lib.tag_all();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.tags(), "1:a beach:rejected | 1:a dog:confirmed");
    EXPECT_EQ(lib.number("SELECT found FROM photo_tag_scan WHERE photo_id=1"), 0);
    EXPECT_EQ(lib.progress(job)["untagged"], 1);
}

TEST(AutoTag, TheCommandsRefuseWhatCannotRun) {
    TagLibrary lib(false);
    lib.add(1, "red.jpg", {230, 20, 30});
    Json status = lib.call("autotag_status");
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["reason"], kNoModel);
    EXPECT_EQ(status["model_id"], nullptr);
    // The count of photos still to scan does not depend on a model being there.
    EXPECT_EQ(status["remaining"], 1);
    EXPECT_EQ(lib.refusal("autotag_scan_start"), kNoModel);

    lib.install_model();
    lib.set([](settings::Settings& s) { s.ai_enabled = false; });
    status = lib.call("autotag_status");
    EXPECT_EQ(status["ready"], true) << "the status does not look at the switch";
    EXPECT_EQ(status["model_id"], "clip-vit-b32-int8");
    EXPECT_EQ(lib.refusal("autotag_scan_start"), kAiOff);
    // Both refused starts stopped before a job row was written.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);

    // A job row that names another models folder (a catalog edited by hand, or copied from
    // another computer) loads nothing from it.
    lib.set([](settings::Settings& s) { s.ai_enabled = true; });
    const fs::path elsewhere = lib.dir / "elsewhere";
    // A model really is installed there, so a missing one cannot explain the failure below.
    install_colour_model(elsewhere, kInt8);
    // Inserted by hand because the start writes the library's own models folder. The doubled
    // braces are fmt's escape for single ones.
    lib.exec(fmt::format("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'auto_tag', 'paused', "
                         "'{{\"store_dir\":\"{}\"}}')",
                         elsewhere.string()));
    // The resume itself is accepted and answers with the id; the folder is refused when the job
    // runs, so the failure is read from its row after the wait.
    EXPECT_EQ(lib.call("job_resume", {{"id", 7}}), 7);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(7), "failed");
    EXPECT_NE(lib.text("SELECT error FROM jobs WHERE id=7").find("is not Orrerium's own models folder"),
              std::string::npos);
    // By now AI is on and a model is installed, yet parameters without a store_dir still end with
    // the message about a missing model.
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (8, 'auto_tag', 'paused', '{}')");
    EXPECT_EQ(lib.call("job_resume", {{"id", 8}}), 8);
    lib.wait_gate_free();
    EXPECT_EQ(lib.text("SELECT error FROM jobs WHERE id=8"), kNoModel);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan"), 0);

    // Without a library folder.
    lib.set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(lib.refusal("autotag_status"), "Set a library folder in Settings first.");
    EXPECT_EQ(lib.refusal("photo_tags", {{"photoId", 1}}), "Set a library folder in Settings first.");
    EXPECT_EQ(lib.refusal("tag_confirm", {{"photoId", 1}, {"tag", "a dog"}}), "Set a library folder in Settings first.");
}

TEST(AutoTag, APauseMidChunkKeepsWhatWasLookedAtAndResumeDoesTheRest) {
    TagLibrary lib;
    // The blue part runs from 5 to 30, so the six pictures differ while each stays red enough for
    // the dog phrase.
    for (int64_t id = 1; id <= 6; ++id) lib.add(id, fmt::format("p{}.jpg", id), {230, 20, static_cast<uint8_t>(5 * id)});
    // Set up before the start, so that the job cannot get past photo 2 before the test is ready.
    testing_support::HeldRead hold("2024/p2.jpg");
    const int64_t job = lib.call("autotag_scan_start").get<int64_t>();
    ASSERT_TRUE(hold.wait_for_reader()) << "the job never opened photo 2";
    // The pause is asked for while the read is still held. Released first, the job could finish
    // all six photos before the pause arrived.
    lib.call("job_pause");
    hold.release();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(job), "paused");
    EXPECT_EQ(lib.number(fmt::format("SELECT COALESCE(checkpoint, 0) FROM jobs WHERE id={}", job)), 0)
        << "the cut-short chunk moves no checkpoint";
    EXPECT_EQ(lib.scans().substr(0, 2), "1:") << "photo 1 was looked at before the pause and keeps its rows";
    const int64_t kept = lib.number("SELECT COUNT(*) FROM photo_tag_scan");
    // Either count is right: photo 2 was being read when the pause came, so its result may or may
    // not have been stored.
    EXPECT_GE(kept, 1);
    EXPECT_LE(kept, 2) << "nothing after the photo that was being read when the pause came";
    // Kept to compare after the resume, when the row must be unchanged.
    const std::string first_scan = lib.text("SELECT scanned_at||found FROM photo_tag_scan WHERE photo_id=1");

    EXPECT_EQ(lib.call("job_resume", {{"id", job}}), job);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag_scan"), 6);
    // The count covers the resumed run alone: 5 when one photo was kept, 4 when two were. The
    // checkpoint was still 0, so it is the stored scans that spare those photos a second look.
    EXPECT_EQ(lib.progress(job)["tagged"], 6 - kept) << "photos already written are not looked at again";
    EXPECT_EQ(lib.text("SELECT scanned_at||found FROM photo_tag_scan WHERE photo_id=1"), first_scan);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE tag='a dog'"), 6);
}

TEST(AutoTag, AKilledHelperIsStartedAgainAndTheJobCarriesOn) {
    TagLibrary lib;
    for (int64_t id = 1; id <= 4; ++id) lib.add(id, fmt::format("p{}.jpg", id), {230, 20, 30});
    testing_support::HeldRead hold("2024/p2.jpg");
    const int64_t job = lib.call("autotag_scan_start").get<int64_t>();
    ASSERT_TRUE(hold.wait_for_reader());
    // Listed while the read is held, when the job cannot have finished and let its helper go.
    const auto helpers = testing_support::helper_children();
    ASSERT_FALSE(helpers.empty());
    for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
    // Waits up to 5000 times 2 ms, 10 seconds, for the killed helpers to disappear, so that the
    // job goes on only after they are gone.
    for (int i = 0; i < 5000 && !testing_support::helper_children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    hold.release();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(job), "done") << lib.text(fmt::format("SELECT COALESCE(error,'') FROM jobs WHERE id={}", job));
    const Json detail = lib.progress(job);
    // The photo in hand when the helper died may count either way, but none is lost: the two
    // counts make 4, with at most one unreadable.
    EXPECT_EQ(detail["tagged"].get<int64_t>() + detail["unreadable"].get<int64_t>(), 4);
    EXPECT_GE(detail["tagged"], 3) << detail.dump();
    // All four photos are red, so each tagged one has a single dog row, and one counted as
    // unreadable must have left none.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_tag WHERE tag='a dog'"), detail["tagged"].get<int64_t>());
}

}  // namespace tags_autotag_commands_test
