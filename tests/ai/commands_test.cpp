// The AI page's commands through the dispatcher, as the page calls them, on a models folder
// filled through the index writer: each model's install state, where downloads come from,
// choosing and deleting models with their embeddings, the status report, the download
// commands' state, and a choice made while an install writes the index.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/airuntime.h"
#include "platform/digest.h"
#include "platform/sysinfo.h"
#include "support/library_test.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

namespace ai_commands_test {

namespace fs = std::filesystem;
using core::Json;
using namespace aicatalog;

// The fixture keeps disk and index apart on purpose: `put` and `install` write files and hand back
// records, and nothing reaches the index until a test passes those records to `save`. A test can
// therefore leave a file unrecorded, record a file that is gone, or change a recorded size, and
// then see how the commands judge the mismatch.
class AiCommands : public testing_support::LibraryTest {
  protected:
    fs::path models() const { return home.data_home() / "models"; }

    // Writes one model file of `bytes` bytes and returns its record.
    InstalledFile put(const std::string& model, const std::string& name, std::size_t bytes) {
        // The fill letter comes from the length of the name, so files of one model differ in
        // content even at equal size: "vision.onnx" has 11 characters and is filled with 'l',
        // "tokenizer.json" has 14 and is filled with 'o'.
        const std::string content(bytes, static_cast<char>('a' + name.size() % 26));
        fs::create_directories(models() / model);
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the whole file is on disk before a command looks at it.
        std::ofstream(models() / model / name, std::ios::binary) << content;
        InstalledFile f;
        f.model_id = model;
        f.file_name = name;
        f.bytes = bytes;
        f.sha256 = std::string(64, '0');
        // The digest is taken from the same bytes that went to disk, so a record agrees with its
        // file in both length and BLAKE3 until a test changes one of them.
        f.blake3 = platform::blake3_hex({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
        f.source_url = "https://huggingface.co/x";
        f.revision = "r";
        f.installed_utc = "2026-01-01T00:00:00Z";
        return f;
    }
    // Every file of a catalog model on disk and recorded.
    std::vector<InstalledFile> install(std::string_view id, std::size_t bytes = 100) {
        std::vector<InstalledFile> out;
        // The result of `find_model` is used unchecked, so the id must be one the catalog knows.
        // Records come back in the catalog's file order, which the tests rely on when they pick
        // one by index, such as `int8[0]` for vision.onnx.
        for (const auto& f : find_model(id)->files) out.push_back(put(std::string(id), std::string(f.file_name), bytes));
        return out;
    }
    // This replaces the stored index with the one given, so a test keeps its own copy and saves it
    // again after each change. A failed ASSERT here returns from this helper alone: the test is
    // marked as failed but goes on running.
    void save(const InstalledIndex& index) { ASSERT_TRUE(save_installed_index(models(), index)); }
    static const Json& model_row(const Json& setup, std::string_view id) {
        // The reference points into `setup`, so the caller has to keep that report in a named
        // variable for as long as it uses the row.
        for (const auto& m : setup["models"])
            if (m["id"] == id) return m;
        // The function returns a reference, so an unknown id needs an object that outlives the
        // call; the static null value provides it.
        static const Json none;
        return none;
    }
    // Photos with embeddings of the given models.
    void embed(const std::vector<std::string>& model_ids) {
        // Photo number i is expected to get the id i + 1, which holds when the photos table starts
        // out empty. Call this once per test: a second call would also repeat the hashes, which
        // are simply i + 1 written as 64 hex digits.
        for (std::size_t i = 0; i < model_ids.size(); ++i) {
            exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "('{:064x}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/p{}.jpg', 'p{}.jpg')",
                             i + 1, i, i));
            exec(fmt::format("INSERT INTO photo_embedding(photo_id, model_id, model_version, dim, vec) VALUES "
                             "({}, '{}', 'r', 1, x'0000803f')",
                             i + 1, model_ids[i]));
        }
    }
    std::vector<std::string> embedded_models() {
        auto conn = catalog();
        // Sorting by photo makes the result follow the order of the list given to `embed`, so a
        // test can compare what is left after a deletion with a plain list.
        auto st = conn.prepare("SELECT model_id FROM photo_embedding ORDER BY photo_id");
        std::vector<std::string> out;
        while (st && *st->step()) out.push_back(st->column_text(0));
        return out;
    }
};

TEST_F(AiCommands, SetupShowsEachModelsInstallState) {
    InstalledIndex index;
    // Everyday search: two of three files.
    auto int8 = install("clip-vit-b32-int8");
    // Two records are saved although three files were written, and the third file is then removed.
    // With neither record nor file it counts as missing rather than damaged, which is what makes
    // the model "partial".
    index.files.push_back(int8[0]);
    index.files.push_back(int8[1]);
    fs::remove(models() / "clip-vit-b32-int8" / "tokenizer.json");
    // Higher-quality search: one file a byte short, another missing.
    auto fp32 = install("clip-vit-b32-fp32");
    // The file keeps its 100 bytes while its record now says 101. The model also lacks text.onnx,
    // so this case shows that a damaged file decides the state and the reason ahead of a missing
    // one.
    fp32[0].bytes += 1;
    index.files.push_back(fp32[0]);
    index.files.push_back(fp32[1]);
    fs::remove(models() / "clip-vit-b32-fp32" / "text.onnx");
    // Everyday enhance: whole. Higher-quality enhance: on disk but never recorded.
    auto x2 = install("swin2sr-classical-x2-int8", 321);
    index.files.push_back(x2[0]);
    install("swin2sr-realworld-x4");
    index.active_enhance_model = "swin2sr-classical-x2-int8";
    save(index);

    const Json setup = ok("ai_setup");
    ASSERT_EQ(setup["models"].size(), 4u);
    struct Case {
        const char* id;
        const char* state;
        std::string reason;
        uint64_t on_disk;
    };
    // `on_disk` counts the files that match their record, not everything in the folder. The
    // partial model has two good files of 100 bytes, so 200. The higher-quality search model still
    // has files in its folder but reports 0, since one has the wrong size and the tokenizer has no
    // record.
    const Case cases[] = {
        {"clip-vit-b32-int8", "partial",
         "2 of 3 files are here. Install it again to finish — Orrerium picks up where it left off rather than starting "
         "the download over.",
         200},
        {"clip-vit-b32-fp32", "damaged",
         "“vision.onnx” is 100 bytes but should be 101. It is incomplete or is a different file, and Orrerium will not "
         "use it.",
         0},
        {"swin2sr-classical-x2-int8", "ready", "", 321},
        {"swin2sr-realworld-x4", "damaged",
         "“enhance.onnx” is on this computer but Orrerium has no record of installing it, so it has nothing to check "
         "it against and will not use it. Remove it and install the model again.",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Json& m = model_row(setup, c.id);
        EXPECT_EQ(m["state"], c.state);
        EXPECT_EQ(m["blocked_reason"], c.reason);
        EXPECT_EQ(m["bytes_on_disk"], c.on_disk);
        EXPECT_EQ(m["folder"], (models() / c.id).string());
    }
    // The total is the sum of the four rows: 200 + 0 + 321 + 0 = 521.
    EXPECT_EQ(setup["bytes_on_disk"], 521u);
    EXPECT_EQ(model_row(setup, "swin2sr-classical-x2-int8")["active"], true);
    // No search model was chosen in the index, and the report gives that as an empty string rather
    // than leaving the field out.
    EXPECT_EQ(setup["active_model_id"], "");
    EXPECT_EQ(setup["active_enhance_model_id"], "swin2sr-classical-x2-int8");
    EXPECT_EQ(setup["store_dir"], models().string());
    // The third file is the removed tokenizer. Its checksum is fixed by the first download, so
    // with no record there is nothing to show yet and the field is empty. The address names one
    // fixed revision rather than a branch.
    const Json& file = model_row(setup, "clip-vit-b32-int8")["files"][2];
    EXPECT_EQ(file["state"], Json({{"state", "missing"}}));
    EXPECT_EQ(file["sha256"], "");
    EXPECT_EQ(file["hash_source"], "pinned_on_first_download");
    EXPECT_EQ(file["url"], "https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/"
                           "d15189d7028b43f1d3e65039190477f6af591c2a/tokenizer.json");
    EXPECT_EQ(model_row(setup, "clip-vit-b32-int8")["files"][0]["state"],
              Json({{"state", "ready"}, {"path", (models() / "clip-vit-b32-int8" / "vision.onnx").string()}, {"bytes", 100}}));
}

TEST_F(AiCommands, NothingInstalledGivesFourModelsNotInstalledAndAnEmptyDownload) {
    const Json setup = ok("ai_setup");
    for (const auto& m : setup["models"]) {
        EXPECT_EQ(m["state"], "not_installed");
        EXPECT_EQ(m["bytes_on_disk"], 0u);
    }
    // The folder is empty, so the size and file count in these sentences come from the catalog.
    // The two models cover both wordings, "across 3 files" and "in one file".
    EXPECT_EQ(model_row(setup, "clip-vit-b32-int8")["blocked_reason"], "Not installed. About 156 MB across 3 files.");
    EXPECT_EQ(model_row(setup, "swin2sr-classical-x2-int8")["blocked_reason"], "Not installed. About 12 MB in one file.");
    EXPECT_EQ(setup["install"]["running"], false);
    EXPECT_EQ(setup["install"]["phase"], "");
    EXPECT_EQ(setup["ai_enabled"], false);
    // Whether an engine is present depends on the computer running the test, so the report is
    // compared with the probe's own answer instead of a fixed value.
    EXPECT_EQ(setup["runtime_available"], airuntime::probe_engine()->available);
    // The update check's switch is named where the settings show it.
    EXPECT_NE(setup["nothing_leaves_note"].get<std::string>().find(
                  "at Settings › What leaves this computer › “Check for updates automatically”. "),
              std::string::npos);
}

TEST_F(AiCommands, AMirrorInHfEndpointIsNamedAndIgnored) {
    const std::string official =
        "That is the model publisher's own site, and the only place a released Orrerium will fetch a model from. The "
        "checksum each file is checked against is read from that same site, so it is the publisher's own figure "
        "rather than a mirror's.";
    // `value` separates a variable that is not set from one set to blanks. Both have to give the
    // plain note.
    struct Case {
        const char* what;
        std::optional<std::string> value;
        std::string note;
    };
    const Case cases[] = {
        {"unset", std::nullopt, official},
        {"the hub itself with a trailing slash", "https://huggingface.co/", official},
        {"spaces only", "   ", official},
        {"a mirror", "  https://mirror.example/hf// ",
         "This computer sets HF_ENDPOINT to “https://mirror.example/hf”, and Orrerium is ignoring it. A mirror would "
         "supply both the model file and the checksum Orrerium checks it against, which would make the check prove "
         "nothing about where the file came from, so model downloads go to the publisher and nowhere else. " +
             official},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each override ends with its own round and cannot reach the
        // next case. The variable is also cleared first, because the computer running the test may
        // have it set, which would spoil the "unset" case.
        std::optional<testing_support::ScopedEnv> env;
        ::unsetenv("HF_ENDPOINT");
        if (c.value) env.emplace("HF_ENDPOINT", *c.value);
        const Json setup = ok("ai_setup");
        // The origin is the same for every case, the mirror included; the note is the one field
        // that reacts to the variable.
        EXPECT_EQ(setup["download_origin"], "https://huggingface.co");
        EXPECT_EQ(setup["download_origin_official"], true);
        EXPECT_EQ(setup["download_origin_note"], c.note);
        // The address of every file stays the publisher's.
        EXPECT_TRUE(model_row(setup, "swin2sr-realworld-x4")["files"][0]["url"].get<std::string>().starts_with(
            "https://huggingface.co/Xenova/"));
    }
}

TEST_F(AiCommands, ChooseTakesOnlyAReadyModelAndKeepsTheOtherKindsChoice) {
    InstalledIndex index;
    index.files = install("clip-vit-b32-int8");
    auto x4 = install("swin2sr-realworld-x4");
    index.files.insert(index.files.end(), x4.begin(), x4.end());
    auto fp32 = install("clip-vit-b32-fp32");
    index.files.push_back(fp32[0]);  // the other two files have no record
    // The index starts with a choice that is itself not ready. The refused calls below must leave
    // it as it is, and a command that wrote the index before checking the model would show up
    // here.
    index.active_search_model = "clip-vit-b32-fp32";
    save(index);

    // Ids are compared exactly, so a single capital letter makes the model unknown.
    EXPECT_EQ(refused("ai_model_choose", {{"id", "Clip-vit-b32-int8"}}),
              "Orrerium does not know a model called “Clip-vit-b32-int8”.");
    EXPECT_EQ(refused("ai_model_choose", {{"id", "clip-vit-b32-fp32"}}),
              "“Higher-quality search” is not fully installed on this computer yet, so it cannot be the one search uses.");
    EXPECT_EQ(refused("ai_model_choose", {{"id", "swin2sr-classical-x2-int8"}}),
              "“Everyday enhance” is not fully installed on this computer yet, so it cannot be the one search uses.");
    EXPECT_EQ(read_installed_index(models()).active_search_model, "clip-vit-b32-fp32");
    // A number in place of the id is turned down while the arguments are read, with a message
    // naming the argument and the command.
    EXPECT_TRUE(refused("ai_model_choose", {{"id", 7}}).starts_with("invalid args `id` for command `ai_model_choose`"));

    // The enhancement model is chosen first and the search model second, so the check on
    // `active_enhance_model` below shows that the second choice did not clear the first.
    EXPECT_TRUE(ok("ai_model_choose", {{"id", "swin2sr-realworld-x4"}}).is_null());
    EXPECT_TRUE(ok("ai_model_choose", {{"id", "clip-vit-b32-int8"}}).is_null());
    const auto after = read_installed_index(models());
    EXPECT_EQ(after.active_search_model, "clip-vit-b32-int8");
    EXPECT_EQ(after.active_enhance_model, "swin2sr-realworld-x4");
    // Choosing rewrites the index file, so the records are compared whole: none may be lost,
    // changed or reordered.
    EXPECT_EQ(after.files, index.files);
}

TEST_F(AiCommands, SearchUsesTheChosenModelOnlyWhenItIsReady) {
    const std::string none =
        "No AI search model is installed, so there is nothing to index with. Go to the AI page and install one — "
        "Orrerium will tell you how big it is before it downloads anything.";
    InstalledIndex index;
    index.files = install("swin2sr-classical-x2-int8");
    index.active_search_model = "swin2sr-classical-x2-int8";  // as a hand edit would leave it
    save(index);
    // A choice that is ready is taken as it stands, without asking what kind of model it names.
    // The kind matters when there is no usable choice and a model has to be picked, which the next
    // step shows by clearing the choice.
    EXPECT_EQ(require_search_model(models()).value()->id, "swin2sr-classical-x2-int8");
    index.active_search_model.reset();
    save(index);
    EXPECT_EQ(require_search_model(models()).error(), none) << "an enhancement model is no search model";

    auto int8 = install("clip-vit-b32-int8");
    auto fp32 = install("clip-vit-b32-fp32");
    index.files.insert(index.files.end(), int8.begin(), int8.end());
    // The chosen model has one of its three records, so it is not ready, and the ready everyday
    // model is used in its place.
    index.files.push_back(fp32[0]);  // partly there
    index.active_search_model = "clip-vit-b32-fp32";
    save(index);
    EXPECT_EQ(require_search_model(models()).value()->id, "clip-vit-b32-int8");
    // The first record is already in the index, so adding starts at the second; starting at
    // `begin()` would record the same file twice.
    index.files.insert(index.files.end(), fp32.begin() + 1, fp32.end());
    save(index);
    // Both search models are ready now, and the choice decides between them.
    EXPECT_EQ(require_search_model(models()).value()->id, "clip-vit-b32-fp32");
}

TEST_F(AiCommands, DeleteRemovesTheFolderRecordsChoiceAndEmbeddings) {
    InstalledIndex index;
    index.files = install("clip-vit-b32-int8", 1000);
    auto x2 = install("swin2sr-classical-x2-int8", 50);
    index.files.insert(index.files.end(), x2.begin(), x2.end());
    index.active_search_model = "clip-vit-b32-int8";
    index.active_enhance_model = "swin2sr-classical-x2-int8";
    save(index);
    // A sub-folder goes too but counts nothing; a link counts nothing and its target stays.
    fs::create_directories(models() / "clip-vit-b32-int8" / "cache");
    std::ofstream(models() / "clip-vit-b32-int8" / "cache" / "x") << "12345";
    std::ofstream(home.base() / "outside") << "kept";
    fs::create_symlink(home.base() / "outside", models() / "clip-vit-b32-int8" / "link");
    // Photos 1 and 3 belong to the model about to be deleted, photo 2 to the other installed model
    // and photo 4 to one that was not downloaded. The deletion must take 1 and 3 and keep the rest
    // in order.
    embed({"clip-vit-b32-int8", "swin2sr-classical-x2-int8", "clip-vit-b32-int8", "clip-vit-b32-fp32"});

    EXPECT_EQ(refused("ai_model_delete", {{"id", "CLIP-VIT-B32-INT8"}}),
              "Orrerium does not know a model called “CLIP-VIT-B32-INT8”.");
    // The id is looked up in the catalog before it can serve as a folder name, so ids containing
    // path steps, and the empty id, end in the same refusal as a misspelt one.
    for (const char* id : {"../models/clip-vit-b32-int8", "clip-vit-b32-int8/..", ""})
        EXPECT_EQ(refused("ai_model_delete", {{"id", id}}), fmt::format("Orrerium does not know a model called “{}”.", id));
    // Three files of 1000 bytes give 3000. Had the five bytes in the sub-folder been counted the
    // answer would be 3005, and the link's target would add four more.
    EXPECT_EQ(ok("ai_model_delete", {{"id", "clip-vit-b32-int8"}}), 3000u);
    EXPECT_FALSE(fs::exists(models() / "clip-vit-b32-int8"));
    EXPECT_TRUE(fs::exists(home.base() / "outside"));
    const auto after = read_installed_index(models());
    // Only the other model's records remain, and its choice stays; the choice that named the
    // deleted model is cleared with it.
    EXPECT_EQ(after.files, x2);
    EXPECT_FALSE(after.active_search_model);
    EXPECT_EQ(after.active_enhance_model, "swin2sr-classical-x2-int8");
    EXPECT_EQ(embedded_models(), (std::vector<std::string>{"swin2sr-classical-x2-int8", "clip-vit-b32-fp32"}));

    // Never downloaded: nothing freed, its embeddings still go.
    EXPECT_EQ(ok("ai_model_delete", {{"id", "clip-vit-b32-fp32"}}), 0u);
    EXPECT_EQ(embedded_models(), (std::vector<std::string>{"swin2sr-classical-x2-int8"}));
}

TEST_F(AiCommands, DeleteNeverFollowsALinkOrAFileInAModelsPlaceButForgetsItsRecords) {
    // A model whose folder is gone still has its records and the choice naming it.
    InstalledIndex index;
    index.files = install("clip-vit-b32-fp32", 10);
    auto x4 = install("swin2sr-realworld-x4", 10);
    index.files.insert(index.files.end(), x4.begin(), x4.end());
    auto x2 = install("swin2sr-classical-x2-int8", 10);
    index.files.insert(index.files.end(), x2.begin(), x2.end());
    index.active_search_model = "clip-vit-b32-fp32";
    index.active_enhance_model = "swin2sr-realworld-x4";
    save(index);
    // Folder and files go while their records stay in the saved index, so the deletion has records
    // to forget and nothing to free.
    fs::remove_all(models() / "clip-vit-b32-fp32");
    // The enhancement models' places hold a link to a folder elsewhere and a plain file.
    fs::remove_all(models() / "swin2sr-realworld-x4");
    fs::create_directories(home.base() / "elsewhere");
    std::ofstream(home.base() / "elsewhere" / "enhance.onnx") << "not Orrerium's";
    fs::create_directory_symlink(home.base() / "elsewhere", models() / "swin2sr-realworld-x4");
    fs::remove_all(models() / "swin2sr-classical-x2-int8");
    std::ofstream(models() / "swin2sr-classical-x2-int8") << "a file";

    // Each of the three places is wrong in its own way: missing, a link to a folder, a plain file.
    // Each call still succeeds and reports 0 bytes freed, because none of them is a real model
    // folder.
    for (const char* id : {"clip-vit-b32-fp32", "swin2sr-realworld-x4", "swin2sr-classical-x2-int8"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ok("ai_model_delete", {{"id", id}}), 0u);
    }
    EXPECT_TRUE(fs::exists(home.base() / "elsewhere" / "enhance.onnx"));
    // The link and the plain file themselves are left in place, not just what the link points to.
    EXPECT_TRUE(fs::is_symlink(models() / "swin2sr-realworld-x4"));
    EXPECT_TRUE(fs::is_regular_file(models() / "swin2sr-classical-x2-int8"));
    // Comparing with a default index covers everything at once: no records for the three models
    // and neither of the two choices.
    EXPECT_EQ(read_installed_index(models()), InstalledIndex{});
}

TEST_F(AiCommands, DeleteAllFreesEveryModelAndLeavesStrangersAlone) {
    InstalledIndex index;
    index.files = install("clip-vit-b32-fp32", 10);
    auto x4 = install("swin2sr-realworld-x4", 7);
    index.files.insert(index.files.end(), x4.begin(), x4.end());
    index.active_search_model = "clip-vit-b32-fp32";
    save(index);
    // This folder and the "someone-else" embedding below carry ids the catalog does not have.
    // Deleting everything works through the catalog's models, so both must survive.
    fs::create_directories(models() / "my-own-model");
    embed({"clip-vit-b32-fp32", "swin2sr-realworld-x4", "someone-else"});

    // Three search files of 10 bytes and one enhancement file of 7 give 37.
    EXPECT_EQ(ok("ai_models_delete_all"), 37u);
    EXPECT_EQ(read_installed_index(models()), InstalledIndex{});
    EXPECT_TRUE(fs::exists(models() / "my-own-model"));
    EXPECT_EQ(embedded_models(), std::vector<std::string>{"someone-else"});
    // With nothing installed it still writes an index: no files, no choices.
    fs::remove(models() / "installed.json");
    EXPECT_EQ(ok("ai_models_delete_all"), 0u);
    EXPECT_EQ(read_installed_index(models()), InstalledIndex{});
    EXPECT_TRUE(fs::exists(models() / "installed.json"));
}

TEST_F(AiCommands, NothingIsRemovedWhileADownloadRuns) {
    InstalledIndex index;
    index.files = install("swin2sr-realworld-x4", 7);
    save(index);
    embed({"swin2sr-realworld-x4"});
    // The flag is raised by hand with no download behind it. It is shared by the whole process, so
    // it has to be lowered again below or later tests would be refused as well.
    aidownload::download_running().store(true);
    // The id is not that of the installed model: a running download blocks removal as such,
    // whichever model is named. The command that deletes everything gets the same argument, and
    // its refusal is the same.
    for (const char* name : {"ai_model_delete", "ai_models_delete_all"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, {{"id", "clip-vit-b32-int8"}}), "A download is running. Stop it before removing a model.");
    }
    aidownload::download_running().store(false);
    EXPECT_TRUE(fs::exists(models() / "swin2sr-realworld-x4" / "enhance.onnx"));
    EXPECT_EQ(read_installed_index(models()), index);
    EXPECT_EQ(embedded_models(), std::vector<std::string>{"swin2sr-realworld-x4"});
}

TEST_F(AiCommands, AChoiceMadeDuringAnInstallKeepsTheInstallsRecords) {
    InstalledIndex index;
    index.files = install("clip-vit-b32-int8");
    save(index);
    // The file is on disk, but its record is left out of the saved index; the writer below adds
    // it.
    const auto x2 = install("swin2sr-classical-x2-int8");
    // The install records its file: it has read the index and is about to save it when the
    // user's choice arrives.
    std::latch read_index(1), release(1);
    auto writer = std::async(std::launch::async, [&] {
        return update_installed_index(models(), [&](InstalledIndex& i) {
            read_index.count_down();
            release.wait();
            i.files.push_back(x2[0]);
            return true;
        });
    });
    // The choice must not start before the writer has read the index. Otherwise it could finish
    // first, and the test would pass without the two ever meeting.
    read_index.wait();
    auto choice = std::async(std::launch::async, [&] { return c.call("ai_model_choose", {{"id", "clip-vit-b32-int8"}}); });
    // The choice waits for the install's save rather than racing it.
    EXPECT_EQ(choice.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The check just above has to be an EXPECT. A failing ASSERT would leave the test before this
    // line, and the futures' destructors would then wait for a writer that is itself waiting for
    // this latch.
    release.count_down();
    ASSERT_TRUE(writer.get());
    auto chosen = choice.get();
    ASSERT_TRUE(chosen) << chosen.error();
    const auto after = read_installed_index(models());
    EXPECT_EQ(after.active_search_model, "clip-vit-b32-int8");
    // Three search files and the one added by the install make four. A choice that had read the
    // old index and saved it afterwards would leave three, with the install's record lost.
    ASSERT_EQ(after.files.size(), 4u);
    EXPECT_EQ(after.files.back(), x2[0]);
}

TEST_F(AiCommands, WithoutADataHomeNothingIsWrittenOrRemoved) {
    // No home folder and no XDG data folder: no data home, and the current folder is not
    // taken in its place.
    testing_support::ScopedEnv no_home("HOME", "");
    testing_support::ScopedEnv no_data("XDG_DATA_HOME", "");
    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {{"ai_model_delete", {{"id", "clip-vit-b32-int8"}}},
                          {"ai_models_delete_all", Json::object()},
                          {"ai_model_choose", {{"id", "clip-vit-b32-int8"}}},
                          {"ai_install_start", {{"id", "clip-vit-b32-int8"}}}};
    // A download body is installed so that the start command gets past its refusal for having
    // none; the refusal seen is then due to the absent data home. The body returns at once in case
    // it is called after all.
    aidownload::set_download_body([](const aidownload::DownloadJob&) -> aidownload::Outcome { return aidownload::Stopped{}; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The wording is left open here; what counts is that each command refuses instead of
        // working in the current folder.
        EXPECT_FALSE(refused(c.command, c.args).empty());
    }
    aidownload::set_download_body(nullptr);
    EXPECT_FALSE(aidownload::download_running().load());
    // The setup report only reads, so it still answers, and it shows "." as the store folder.
    EXPECT_EQ(ok("ai_setup")["store_dir"], ".");
}

TEST_F(AiCommands, PinnedModelCommandsRefuseEveryId) {
    // The files are there so that the last check can show that the refused calls removed nothing.
    install("clip-vit-b32-int8");
    for (const auto& m : aicatalog::catalog()) {
        SCOPED_TRACE(std::string(m.id));
        // The catalog's models are known: the refusal says where they come from instead.
        EXPECT_EQ(refused("ai_model_install_from_file", {{"id", std::string(m.id)}, {"path", "/etc/passwd"}}),
                  std::string(airuntime::kPinnedModelsDisclaimer));
        // The remove command does not accept the catalog's own ids either, and answers as if they
        // were unknown. Deleting a catalog model is the work of `ai_model_delete`.
        EXPECT_EQ(refused("ai_model_remove", {{"id", std::string(m.id)}}),
                  fmt::format("Orrerium does not know a model called “{}”.", m.id));
    }
    EXPECT_EQ(refused("ai_model_install_from_file", {{"id", "clip-vit-b32-INT8"}, {"path", "/etc/passwd"}}),
              "Orrerium does not know a model called “clip-vit-b32-INT8”, so it will not install one.");
    EXPECT_TRUE(fs::exists(models() / "clip-vit-b32-int8" / "vision.onnx"));
}

TEST_F(AiCommands, StatusReportsTheEditionTheEngineAndTheMemoryBudget) {
    const Json off = ok("ai_status");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["edition"], "everyday");
    EXPECT_EQ(off["edition_label"], "Orrerium Everyday");
    EXPECT_EQ(off["models"], Json::array());
    EXPECT_EQ(off["any_model_ready"], false);
    EXPECT_EQ(off["plan"]["nothing_to_do"], true);
    EXPECT_EQ(off["capability"]["backend"], "onnxruntime");
    EXPECT_EQ(off["store_dir"], models().string());
    EXPECT_EQ(off["headline"], "AI features are switched off. Everything else in Orrerium works exactly as it always has.");

    // The settings are changed in a copy and put back whole, so the running state gets all the
    // changes in one step.
    auto s = c.state.settings_copy();
    s.ai_enabled = true;
    // With the governor off there is no share to apply, so the budget checked below equals all the
    // available memory.
    s.governor.enabled = false;
    c.state.replace_settings(s);
    const Json on = ok("ai_recheck");
    // The headline checked next depends on a working engine, so the test stops here, with the
    // engine's own explanation, where none can be found.
    ASSERT_TRUE(on["capability"]["available"].get<bool>()) << on["capability"]["detail"];
    EXPECT_EQ(on["headline"], on["plan"]["disclaimer"]);
    EXPECT_EQ(on["memory_budget_bytes"], on["available_ram_bytes"]);
    EXPECT_EQ(on["governor_enabled"], false);

    // Without a helper the engine is unavailable and the headline says why.
    airuntime::set_helper_command(airuntime::HelperCommand{"node", home.base() / "no-helper.js"});
    // The recheck probes again and meets the helper that does not exist. The command is then reset
    // before `ai_status` is asked, so a fresh probe would no longer be using that helper; getting
    // the same verdict shows that it was kept.
    const Json none = ok("ai_recheck");
    airuntime::set_helper_command(std::nullopt);
    EXPECT_EQ(none["capability"]["available"], false);
    EXPECT_EQ(none["headline"], "This computer has no inference engine Orrerium can use, so no AI feature can run here. " +
                                    none["capability"]["detail"].get<std::string>() +
                                    " Nothing else in Orrerium is affected.");
    EXPECT_EQ(ok("ai_status")["capability"], none["capability"]) << "the verdict is kept until the next recheck";
    // The kept verdict says that no engine is available. It is dropped so that later tests in this
    // process probe again with the usual helper.
    airuntime::forget_probe();
}

TEST(AiMemoryBudget, IsTheShareTheGovernorsSituationAllows) {
    using governor::Intent;
    constexpr uint64_t kGb = 1ull << 30;
    struct Case {
        const char* what;
        bool enabled;
        Intent intent;
        std::optional<uint8_t> situation_pct;  // the situation's own share, when it sets one
        uint8_t governor_pct;
        uint64_t budget;
    };
    // All cases share out 8 GiB, which is 8,589,934,592 bytes, and fractions are dropped: 10 per
    // cent is 858,993,459.2 and becomes 858,993,459. Shares are held between 10 and 90 per cent,
    // so 5 counts as 10 and 95 as 90.
    const Case cases[] = {
        {"the governor off", false, Intent::WhileUsing, 30, 50, 8 * kGb},
        {"while using, 5 per cent counts as 10", true, Intent::WhileUsing, 5, 50, 858'993'459},
        {"when away, its own 40 per cent", true, Intent::WhenAway, 40, 50, 3'435'973'836},
        {"overnight without its own share, the governor's 95 held to 90", true, Intent::Overnight, std::nullopt, 95,
         7'730'941'132},
        {"nothing sampled yet: the governor's own share", true, Intent::Manual, 75, 20, 1'717'986'918},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::Governor g;
        g.enabled = c.enabled;
        g.ram_available_pct = c.governor_pct;
        std::optional<settings::IntentLimits> limits;
        if (c.situation_pct) limits = settings::IntentLimits{*c.situation_pct, 10, 1};
        // All three situations get the same limits, so the intent alone decides whether they
        // apply. `Manual` has none of its own, so the governor's 20 per cent is used although the
        // situations say 75.
        g.while_using_limits = g.when_away_limits = g.overnight_limits = limits;
        EXPECT_EQ(airuntime::memory_budget(g, c.intent, 8 * kGb), c.budget);
    }
    settings::Governor g;
    EXPECT_EQ(airuntime::memory_budget(g, Intent::WhileUsing, 0), 0u) << "no memory figure: no budget";
}

TEST(AiMemoryCheck, RefusesAJobThatWouldNotFitInTheShareOfFreeMemory) {
    using governor::Intent;
    constexpr uint64_t kMb = 1ull << 20;
    struct Case {
        const char* what;
        bool enabled;
        uint64_t free, needed;
        std::string refusal;  // empty: go ahead
    };
    const std::string tail = ". Close some programs and try again, or raise the memory share in Settings \u2192 How much of "
                             "this computer.";
    // With half of 1000 MB allowed, 500 still fits and 501 does not, so the limit itself is
    // included. An unknown amount of free memory, given as 0, lets the job go ahead, whereas the
    // budget for 0 is 0. With the governor off the message leaves out the percentage.
    const Case cases[] = {
        {"within half of what is free", true, 1000 * kMb, 500 * kMb, ""},
        {"just over the share", true, 1000 * kMb, 501 * kMb,
         "Not enough free memory to run this right now. It needs about 501 MB and Orrerium may use 500 MB of the 1000 "
         "MB currently free (50% of what is free)" + tail},
        {"the governor off: all of it", false, 1000 * kMb, 1000 * kMb, ""},
        {"the governor off and too little", false, 1000 * kMb, 1001 * kMb,
         "Not enough free memory to run this right now. It needs about 1001 MB and Orrerium may use 1000 MB of the "
         "1000 MB currently free" + tail},
        {"free memory unknown", true, 0, 900 * kMb, ""},
        {"nothing needed", true, 10 * kMb, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::Governor g;
        g.enabled = c.enabled;
        g.ram_available_pct = 50;
        auto verdict = airuntime::check_free_memory(g, Intent::Manual, c.free, c.needed);
        if (c.refusal.empty()) EXPECT_TRUE(verdict) << verdict.error();
        else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), c.refusal);
        }
    }
    // The situation's own share, held to 10..90, is the one named.
    settings::Governor g;
    g.enabled = true;
    g.ram_available_pct = 50;
    g.when_away_limits = settings::IntentLimits{95, 10, 1};
    // The 950 MB are chosen to show the upper bound at work: 95 per cent of 1000 MB would just
    // allow them, while the 90 per cent actually applied allows 900 and refuses.
    auto away = airuntime::check_free_memory(g, Intent::WhenAway, 1000 * kMb, 950 * kMb);
    ASSERT_FALSE(away);
    EXPECT_TRUE(away.error().ends_with("may use 900 MB of the 1000 MB currently free (90% of what is free)" + tail))
        << away.error();
}

TEST_F(AiCommands, DownloadCommandsKeepOneDownloadAndItsLastState) {
    testing_support::RecordingHost events;
    EXPECT_EQ(refused("ai_install_start", {{"id", "clip-vit-b32-INT8"}}),
              "Orrerium does not know a model called “clip-vit-b32-INT8”.");
    // Without a download body nothing starts and nothing changes.
    aidownload::set_download_body(nullptr);
    EXPECT_EQ(refused("ai_install_start", {{"id", "clip-vit-b32-int8"}}),
              "This build of Orrerium cannot download models yet, so nothing was downloaded.");
    EXPECT_EQ(ok("ai_install_progress")["running"], false);

    // The download body uses both latches by reference while it runs beside the test. `entered`
    // shows that it has begun, and `finish` holds it so that the running state can be looked at
    // calmly.
    std::latch entered(1), finish(1);
    aidownload::set_download_body([&](const aidownload::DownloadJob& job) -> aidownload::Outcome {
        entered.count_down();
        finish.wait();
        auto p = aidownload::progress_copy();
        p.running = false;
        // The phase is decided when the body ends, from the pause flag at that moment.
        p.phase = aidownload::pause_requested().load() ? "paused" : "done";
        aidownload::publish_progress(p);
        // The 12 appears in the finished event only if the job was started with a known amount of
        // free space; otherwise the event would speak of 0 bytes.
        return aidownload::Paused{job.free_space_known ? 12u : 0u};
    });
    // A drive below the free-space floor: the floor's refusal, and nothing starts.
    auto s = c.state.settings_copy();
    // The floor is set far above the free space expected on the drive used for the tests, so the
    // start is refused, and the refusal must name the figure. The value stays in the settings
    // afterwards; only its enforcement is switched off.
    s.governor.disk_floor_gb = 4096;
    s.governor.disk_floor_enforced = true;
    c.state.replace_settings(s);
    EXPECT_TRUE(refused("ai_install_start", {{"id", "swin2sr-realworld-x4"}}).find("4096") != std::string::npos);
    EXPECT_EQ(ok("ai_install_progress")["running"], false);
    s.governor.disk_floor_enforced = false;
    c.state.replace_settings(s);

    // The flag raised here is what the start has to lower. Without this call the check after the
    // start would pass even if the start left the flag alone.
    EXPECT_TRUE(ok("ai_install_pause").is_null());  // with nothing running: only the flag
    EXPECT_TRUE(ok("ai_install_start", {{"id", "swin2sr-realworld-x4"}}).is_null());
    entered.wait();
    EXPECT_FALSE(aidownload::pause_requested().load()) << "a start lowers an earlier pause request";
    // The body is held and has published nothing yet, so the name, phase and message seen here
    // were set by the start command itself.
    const Json running = ok("ai_install_progress");
    EXPECT_EQ(running["running"], true);
    EXPECT_EQ(running["model_id"], "swin2sr-realworld-x4");
    EXPECT_EQ(running["model_name"], "Higher-quality enhance");
    EXPECT_EQ(running["phase"], "preparing");
    EXPECT_EQ(running["message"], "Starting…");
    EXPECT_EQ(ok("ai_setup")["install"], running);
    EXPECT_EQ(refused("ai_install_start", {{"id", "clip-vit-b32-int8"}}),
              "A model is already downloading. Wait for it to finish, or stop it first.");
    // The pause has to come before `finish` is released, because the body reads the flag right
    // after that and would otherwise report "done".
    EXPECT_TRUE(ok("ai_install_pause").is_null());
    finish.count_down();
    // The wait is limited to 500 rounds of 10 ms, about five seconds, so a download that hangs
    // fails the test instead of blocking it. The finished event is awaited separately, since it
    // need not have arrived when the running flag drops.
    for (int i = 0; i < 500 && aidownload::download_running().load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(aidownload::download_running().load());
    for (int i = 0; i < 500 && events.payloads("ai-install-finished").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(events.payloads("ai-install-finished"), std::vector<Json>{"paused with 12 bytes saved"});
    EXPECT_EQ(events.payloads("ai-install").back()["phase"], "paused");
    EXPECT_EQ(ok("ai_install_progress")["phase"], "paused") << "the last download's state stays shown";
    // A cancel with nothing running still sets the flags: it raises the stop request and lowers
    // the pause request.
    EXPECT_TRUE(ok("ai_install_cancel").is_null());
    EXPECT_TRUE(aidownload::stop_requested().load());
    EXPECT_FALSE(aidownload::pause_requested().load());
    aidownload::set_download_body(nullptr);
    // The stop request raised by the cancel is shared by the whole process, so it is lowered here
    // for the tests that follow.
    aidownload::stop_requested().store(false);
}

}  // namespace ai_commands_test
