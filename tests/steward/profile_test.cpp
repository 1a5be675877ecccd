// The Steward profile: exported from one library and imported into another, proven before
// anything is merged (a tampered, foreign or newer file adds nothing), imported twice adding
// nothing, and written through a temporary file so a failed export destroys no earlier one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "steward/steward_adapter.h"
#include "steward/steward_profile.h"
#include "support/library_test.h"
#include "support/second_mount.h"

namespace steward_profile_test {

using core::Json;
namespace fs = std::filesystem;
using steward_profile::File;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class Profile : public testing_support::LibraryTest {
  protected:
    fs::path first_library = lib;
    fs::path other = home.base() / "other library";
    fs::path file = home.base() / "Orrerium.stewardprofile";
    std::string base;  // the file `edit` starts from

    // The library in the settings, and the one `catalog()` and `exec()` reach.
    void use_library(const fs::path& root) {
        fs::create_directories(root);
        ASSERT_TRUE(testing_support::fresh_catalog(root));
        auto s = c.state.settings_copy();
        s.library_root = root.string();
        c.state.replace_settings(s);
        lib = root;
    }
    int64_t corrections_in(const fs::path& root) {
        auto conn = testing_support::fresh_catalog(root);
        return conn->query_int("SELECT COUNT(*) FROM sort_corrections")->value_or(-1);
    }
    void teach_three() {
        exec("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, score, reasons, move_threshold, source, "
             "decided_at) VALUES "
             "('h1', 'ticket', 'screenshot', 140, 'text_density, name_hit,~caption_band,#meme,!x,,', -3, 'trainer', "
             "'2024-05-01 10:00:00'), "
             "('h2', 'meme', 'photo', 40, 'no_exif', 60, 'sorting', '2024-05-02 10:00:00'), "
             "('h3', 'unsure', 'meme', 70, '~name_meme', 60, 'trainer', '2024-05-03 10:00:00')");
        exec("INSERT INTO learning_state(key, value) VALUES ('reset_at_id', '2'), ('enabled', '0')");
    }
    // Rewrites the file after `change`, sealing it again when asked.
    template <class Change>
    void edit(Change change, bool reseal) {
        auto read = steward_profile::read_profile(base);
        ASSERT_TRUE(read) << read.error();
        change(read->file);
        spit(file, steward_profile::file_text(read->file,
                                              reseal ? steward_profile::profile_checksum(read->file) : read->checksum));
    }
};

TEST_F(Profile, ExportThenImportIntoASecondLibraryRoundTrips) {
    teach_three();
    ok("steward_profile_export", {{"path", file.string()}});
    const std::string text = slurp(file);
    auto proven = steward_profile::prove_profile(text);
    ASSERT_TRUE(proven) << proven.error();
    const auto& block = proven->domains.at("orrerium.sort");
    EXPECT_FALSE(block.enabled);
    ASSERT_EQ(block.corrections.size(), 3u);
    const auto& first = block.corrections[0];
    EXPECT_TRUE(first.forgotten);
    EXPECT_TRUE(block.corrections[1].forgotten);
    EXPECT_FALSE(block.corrections[2].forgotten);
    EXPECT_EQ(first.signals, "text_density,name_hit");
    EXPECT_EQ(first.evidence, "caption_band");
    EXPECT_EQ(first.machine_said, "keep");
    EXPECT_EQ(first.human_said, "class:0");
    EXPECT_EQ(first.score, 100);
    EXPECT_EQ(first.threshold, 0);
    EXPECT_TRUE(proven->events.empty());
    EXPECT_EQ(text.find("\"events\""), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(text.back(), '}');
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.base())) entries += e.path() == file;
    EXPECT_EQ(entries, 1);
    for (const auto& e : fs::directory_iterator(home.base())) EXPECT_EQ(e.path().extension() == ".part", false);

    // The other library: a waiting photo of h3 gets its verdict back, a waiting video is refused.
    use_library(other);
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "('h3', 1, '2024-05-01 10:00:00', 2024, 5, 'a.png', 'a.png'), "
         "('h2', 1, '2024-05-01 10:00:00', 2024, 5, 'b.mp4', 'b.mp4')");
    exec("UPDATE photos SET is_video=1 WHERE hash='h2'");
    Json first_import = ok("steward_profile_import", {{"path", file.string()}});
    EXPECT_EQ(first_import, Json::parse(R"({"added":3,"already_known":0,"unknown_domains":[],
        "reattached":{"examined":2,"reattached":1,"refused":1,"unrecognised":0}})"));
    EXPECT_EQ(corrections_in(other), 3);
    EXPECT_EQ(catalog().query_text("SELECT sort_verdict FROM photos WHERE hash='h3'")->value_or(""), "meme");
    EXPECT_EQ(catalog().query_text("SELECT reasons FROM sort_corrections WHERE hash='h1'")->value_or(""),
              "text_density,name_hit,~caption_band");
    EXPECT_EQ(catalog().query_text("SELECT guessed_kind FROM sort_corrections WHERE hash='h1'")->value_or(""), "photo");
    // The reset travelled on the rows it forgot, not on the library's own mark.
    EXPECT_EQ(catalog().query_text("SELECT group_concat(hash||':'||forgotten, ' ') FROM (SELECT * FROM "
                                   "sort_corrections ORDER BY id)")
                  ->value_or(""),
              "h1:1 h2:1 h3:0");
    EXPECT_FALSE(catalog().query_text("SELECT value FROM learning_state WHERE key='reset_at_id'")->has_value());

    // Twice adds nothing; the library the file came from knows it all already.
    Json again = ok("steward_profile_import", {{"path", file.string()}});
    EXPECT_EQ(again["added"], 0);
    EXPECT_EQ(again["already_known"], 3);
    EXPECT_EQ(corrections_in(other), 3);
    use_library(first_library);
    EXPECT_EQ(ok("steward_profile_import", {{"path", file.string()}})["added"], 0);
    EXPECT_EQ(corrections_in(first_library), 3);
}

// A library with corrections of its own imports another's forgotten ones: what it learned
// itself still counts, the imported rows count as forgotten, its reset mark stays where it
// was (a later reset here still forgets everything), and its next export says the same.
TEST_F(Profile, ImportedForgottenRowsNeverForgetTheLibrarysOwnCorrections) {
    teach_three();
    exec("UPDATE learning_state SET value='0' WHERE key='reset_at_id'");
    ok("steward_profile_export", {{"path", file.string()}});

    use_library(other);
    exec("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, score, reasons, move_threshold, source) VALUES "
         "('b1', 'photo', 'meme', 40, 'no_exif', 60, 'trainer'), ('b2', 'photo', 'meme', 41, 'no_exif', 60, "
         "'trainer'), ('b3', 'meme', 'photo', 90, 'no_exif', 60, 'trainer')");
    const struct {
        const char* reset;  // this library's mark before the import
        std::string forgotten_in_file;
    } cases[] = {{"0", "h1 h2"}, {"2", "h1 h2"}, {"0", ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("reset at ") + k.reset + ", forgotten in the file: " + k.forgotten_in_file);
        exec("DELETE FROM sort_corrections WHERE hash LIKE 'h%'");
        exec(std::string("INSERT INTO learning_state(key, value) VALUES ('reset_at_id', '") + k.reset +
             "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        base = slurp(file);
        edit(
            [&](File& f) {
                for (auto& r : f.domains["orrerium.sort"].corrections)
                    r.forgotten = k.forgotten_in_file.find(r.subject_key) != std::string::npos;
            },
            /*reseal=*/true);
        const std::string text = slurp(file);
        auto before = catalog();
        const auto own_counted = steward_adapter::corrections_since_reset(before)->size();

        const Json answer = ok("steward_profile_import", {{"path", file.string()}});
        EXPECT_EQ(answer["added"], 3);
        auto conn = catalog();
        EXPECT_EQ(conn.query_text("SELECT value FROM learning_state WHERE key='reset_at_id'")->value_or(""), k.reset);
        const uint64_t imported_counted = k.forgotten_in_file.empty() ? 3 : 1;
        EXPECT_EQ(steward_adapter::corrections_since_reset(conn)->size(), own_counted + imported_counted);

        // The library's next export marks forgotten what is forgotten here, and no more.
        ok("steward_profile_export", {{"path", file.string()}, {"replace", true}});
        auto again = steward_profile::prove_profile(slurp(file));
        ASSERT_TRUE(again) << again.error();
        std::string forgotten;
        for (const auto& r : again->domains.at("orrerium.sort").corrections)
            if (r.forgotten) forgotten += (forgotten.empty() ? "" : " ") + r.subject_key;
        const std::string own_forgotten = std::string(k.reset) == "2" ? "b1 b2" : "";
        std::string want = own_forgotten;
        if (!k.forgotten_in_file.empty()) want += (want.empty() ? "" : " ") + k.forgotten_in_file;
        EXPECT_EQ(forgotten, want);
        spit(file, text);

        // A reset here still forgets everything, imported rows included.
        if (std::string(k.reset) == "0" && k.forgotten_in_file.empty()) {
            ASSERT_TRUE(steward_adapter::reset_learning(conn));
            EXPECT_EQ(steward_adapter::corrections_since_reset(conn)->size(), 0u);
        }
    }
}

TEST_F(Profile, AnImportLeavesTheCommandThreadFree) {
    teach_three();
    ok("steward_profile_export", {{"path", file.string()}});
    use_library(other);
    // Another writer holds the library's catalog: the import waits on its lock.
    auto holder = testing_support::fresh_catalog(other);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    std::promise<command::Answer> imported;
    auto imported_answer = imported.get_future();
    ASSERT_TRUE(c.dispatcher.dispatch(command::Invocation{"steward_profile_import", Json{{"path", file.string()}}},
                                      [&](command::Answer a) { imported.set_value(std::move(a)); }));
    // A command of the command thread answers while the import is still waiting.
    std::promise<command::Answer> settings;
    auto settings_answer = settings.get_future();
    ASSERT_TRUE(c.dispatcher.dispatch(command::Invocation{"get_settings", Json::object()},
                                      [&](command::Answer a) { settings.set_value(std::move(a)); }));
    ASSERT_EQ(settings_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(settings_answer.get());
    EXPECT_EQ(imported_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_TRUE(holder->exec("ROLLBACK"));
    ASSERT_EQ(imported_answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto answer = imported_answer.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["added"], 3);
    EXPECT_EQ(corrections_in(other), 3);
}

TEST_F(Profile, AnEmptyLibraryExportsNoDomains) {
    ok("steward_profile_export", {{"path", file.string()}});
    auto read = steward_profile::read_profile(slurp(file));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->file.domains.empty());
    EXPECT_NE(slurp(file).find("\"domains\": {}"), std::string::npos);
    use_library(other);
    EXPECT_EQ(ok("steward_profile_import", {{"path", file.string()}})["added"], 0);
}

TEST_F(Profile, ATamperedOrForeignFileIsRefusedAndNothingMerged) {
    teach_three();
    ok("steward_profile_export", {{"path", file.string()}});
    const std::string good = slurp(file);
    base = good;
    use_library(other);

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string starts;
    } cases[] = {
        {"an edited row", [&] { edit([](File& f) { f.domains["orrerium.sort"].corrections[0].signals = "no_exif"; }, false); },
         "this profile has been truncated or edited: its checksum says "},
        {"forgotten changed", [&] { edit([](File& f) { f.domains["orrerium.sort"].corrections[2].forgotten = true; }, false); },
         "this profile has been truncated or edited"},
        {"exported_by changed", [&] { edit([](File& f) { f.exported_by = "Orrerium 9"; }, false); },
         "this profile has been truncated or edited"},
        {"an upper-case checksum",
         [&] {
             auto read = steward_profile::read_profile(good);
             std::string upper = read->checksum;
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             spit(file, steward_profile::file_text(read->file, upper));
         },
         "this profile has been truncated or edited"},
        {"a wrong row key", [&] { edit([](File& f) { f.domains["orrerium.sort"].corrections[1].row_key = std::string(64, 'a'); }, true); },
         "a correction in domain \"orrerium.sort\" carries the wrong row key (aaaa"},
        {"version 3", [&] { edit([](File& f) { f.format_version = 3; }, true); },
         "this profile was written in format version 3 and this build reads up to version 2. Update the app that is "
         "importing it."},
        {"another format", [&] { edit([](File& f) { f.format = "orrerium.catalog-backup"; }, true); },
         "not a Steward profile: the file says its format is \"orrerium.catalog-backup\", expected \"steward-profile\""},
        {"another domain",
         [&] {
             edit([](File& f) {
                 f.domains["zz.other"] = f.domains["orrerium.sort"];
                 for (auto& r : f.domains["zz.other"].corrections) r.row_key = steward_profile::profile_row_key("zz.other", r);
             }, true);
         },
         "this profile teaches \"zz.other\", not \"orrerium.sort\" (Orrerium's own sorting) \u2014 nothing was imported."},
        {"not JSON", [&] { spit(file, "steward"); }, "not a readable profile: "},
        {"empty", [&] { spit(file, ""); }, "not a readable profile: "},
        {"a byte-order mark", [&] { spit(file, "\xEF\xBB\xBF" + good); }, "not a readable profile: "},
        {"a list", [&] { spit(file, "[" + good + "]"); }, "not a readable profile: "},
        {"trailing text", [&] { spit(file, good + " x"); }, "not a readable profile: "},
        {"no checksum",
         [&] {
             auto j = Json::parse(good);
             j.erase("checksum");
             spit(file, j.dump());
         },
         "not a readable profile: missing field `checksum`"},
        {"a field twice",
         [&] {
             std::string t = good;
             t.replace(t.find("\"score\": "), 0, "\"score\": 1, ");
             spit(file, t);
         },
         "not a readable profile: duplicate field `score`"},
        {"score 256",
         [&] {
             std::string t = good;
             t.replace(t.find("\"score\": 100"), 12, "\"score\": 256");
             spit(file, t);
         },
         "not a readable profile: "},
        {"version 1.5",
         [&] {
             std::string t = good;
             t.replace(t.find("\"format_version\": 1"), 19, "\"format_version\": 1.5");
             spit(file, t);
         },
         "not a readable profile: "},
    };
    for (const auto& cs : cases) {
        cs.make();
        const std::string refusal = refused("steward_profile_import", {{"path", file.string()}});
        EXPECT_EQ(refusal.substr(0, cs.starts.size()), cs.starts) << cs.what << ": " << refusal;
        EXPECT_EQ(corrections_in(other), 0) << cs.what;
    }
    EXPECT_FALSE(refused("steward_profile_import", {{"path", (home.base() / "missing").string()}}).empty());

    // Reformatted, members reordered and extra members added: still the same profile.
    auto j = Json::parse(good);
    Json reordered = Json::object();
    reordered["note"] = "added by hand";
    reordered["checksum"] = j["checksum"];
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "checksum") reordered[it.key()] = it.value();
    reordered["domains"]["orrerium.sort"]["corrections"][0]["extra"] = 1;
    spit(file, reordered.dump(4));
    EXPECT_EQ(ok("steward_profile_import", {{"path", file.string()}})["added"], 3);
}

TEST_F(Profile, AFailedExportLeavesTheEarlierFileWhole) {
    spit(file, "the earlier profile");
    exec("DROP TABLE sort_corrections");
    EXPECT_FALSE(refused("steward_profile_export", {{"path", file.string()}, {"replace", true}}).empty());
    EXPECT_EQ(slurp(file), "the earlier profile");
    EXPECT_FALSE(refused("steward_profile_export", {{"path", (home.base() / "no such folder" / "p").string()}}).empty());
}

TEST_F(Profile, AnExistingFileIsReplacedOnlyWhenTheUserSaidSo) {
    teach_three();
    spit(file, "the earlier profile");
    EXPECT_EQ(refused("steward_profile_export", {{"path", file.string()}}),
              file.string() + " already exists. Orrerium did not replace it \u2014 choose another name, or confirm "
                              "that this file should be replaced.");
    EXPECT_EQ(slurp(file), "the earlier profile");
    ok("steward_profile_export", {{"path", file.string()}, {"replace", true}});
    EXPECT_TRUE(steward_profile::read_profile(slurp(file)));
    for (const auto& e : fs::directory_iterator(home.base()))  // no temporary file left beside it
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

// Even with the user's word to replace, a profile never lands on a file of the library or the
// program: the photo and the catalog stay what they were, directly or through a link.
TEST_F(Profile, ExportNeverReplacesALibraryPhotoTheCatalogOrTheProgramsSettings) {
    teach_three();
    const fs::path photo = lib / "2024" / "IMG_0001.jpg";
    fs::create_directories(photo.parent_path());
    spit(photo, "the photo's own bytes");
    const fs::path settings_file = home.data_home() / "settings.json";
    if (!fs::exists(settings_file)) spit(settings_file, "{}");
    fs::create_symlink(photo, home.base() / "linked.stewardprofile");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {photo, photo},
        {lib / ".orrerium" / "catalog.db", lib / ".orrerium" / "catalog.db"},
        {settings_file, settings_file},
        {home.base() / "linked.stewardprofile", photo},
        {home.base() / "gone" / ".." / lib.filename() / "2024" / "IMG_0001.jpg", photo},
    };
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        const std::string before = slurp(kept);
        EXPECT_FALSE(refused("steward_profile_export", {{"path", given.string()}, {"replace", true}}).empty());
        EXPECT_EQ(slurp(kept), before);
    }
    EXPECT_EQ(corrections_in(lib), 3);  // the catalog still opens and holds what it held
}

// The same files reached under second names (the library and the data home bind-mounted in a
// child of the test, or a linked parent where it may not mount): with the user's word to
// replace, not one of them is replaced.
TEST_F(Profile, ExportNeverReplacesAFileOfTheLibraryOrTheProgramReachedByAnotherName) {
    teach_three();
    testing_support::KeptFilesUnderSecondNames files(home.base(), lib, home.data_home());
    std::vector<std::string> before;
    for (const auto& f : files.kept()) before.push_back(slurp(f));
    before_act();  // the commands run in a child of the test
    const auto answers = files.answers([&](const fs::path& given) {
        testing_support::Commands own;  // the child's own command threads
        own.state.replace_settings(c.state.settings_copy());
        auto a = own.call("steward_profile_export", {{"path", given.string()}, {"replace", true}});
        return a ? "written" : a.error();
    });
    for (std::size_t i = 0; i < files.kept().size(); ++i) {
        SCOPED_TRACE(files.kept()[i]);
        EXPECT_NE(answers[i].find(i < 2 ? "a folder of your library" : "Orrerium's own data folder"), std::string::npos)
            << answers[i];
        EXPECT_EQ(slurp(files.kept()[i]), before[i]);
    }
    EXPECT_EQ(corrections_in(lib), 3);  // the catalog still opens and holds what it held
}

// A path that is no profile file: the device that never ends, the one that never repeats, a
// pipe nobody writes to, a folder, a file larger than any profile. Each refused at once with
// nothing read into memory and nothing merged.
TEST_F(Profile, ImportReadsOnlyAPlainFileOfAProfilesSize) {
    const fs::path pipe = home.base() / "profile.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path huge = home.base() / "huge.stewardprofile";
    {
        std::ofstream out(huge, std::ios::binary);
        out.seekp((std::streamoff{64} << 20));  // a sparse file one byte past the limit
        out.put('{');
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "it is not a file"},
        {"/dev/urandom", "it is not a file"},
        {pipe.string(), "it is not a file"},
        {home.base().string(), "Is a directory"},
        {huge.string(), "it is larger than 64 MB, more than a Steward profile can be"},
    };
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(refused("steward_profile_import", {{"path", path}}), "Couldn't read " + path + ": " + why);
    }
    EXPECT_EQ(corrections_in(lib), 0);
}

TEST(ProfileFormat, CanonicalNumbersAndMaps) {
    File f;
    f.steward_version = "0.0.6";
    f.exported_at = "2024-05-01 10:00:00";
    f.exported_by = "Orrerium 0.7.5";
    steward_profile::TrainingEvent e;
    e.content_hash = "h";
    e.chosen_category = "memes";
    e.ts = "t";
    for (float v : {0.5f, 1.0f, 1e-7f, 0.123456789f}) {
        e.model_confidence = v;
        f.events["orrerium.sort"].push_back(e);
    }
    e.model_confidence.reset();
    e.region_features = Json::parse(R"({"b":1,"a":[2.5,"\u0001/é"]})");
    f.events["orrerium.sort"].push_back(e);
    const std::string canon = steward_profile::canonical_form(f);
    for (const char* piece : {"\"model_confidence\":0.5,", "\"model_confidence\":1.0,", "\"model_confidence\":1e-7,",
                              "\"model_confidence\":0.12345679,", "\"model_confidence\":null,",
                              "\"region_features\":{\"a\":[2.5,\"\\u0001/\xC3\xA9\"],\"b\":1}"})
        EXPECT_NE(canon.find(piece), std::string::npos) << piece << " in " << canon;
    EXPECT_EQ(canon.find(": "), std::string::npos);  // compact
    EXPECT_EQ(canon.find(", "), std::string::npos);

    // The written file reads back to the same checksum.
    const std::string sum = steward_profile::profile_checksum(f);
    auto back = steward_profile::read_profile(steward_profile::file_text(f, sum));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(steward_profile::profile_checksum(back->file), sum);

    // A library without corrections: an empty domains object and no events member.
    File empty;
    empty.steward_version = "0.0.6";
    EXPECT_EQ(steward_profile::canonical_form(empty),
              "{\"format\":\"steward-profile\",\"format_version\":1,\"steward_version\":\"0.0.6\",\"exported_at\":\"\","
              "\"exported_by\":\"\",\"domains\":{}}");
}

}  // namespace steward_profile_test
