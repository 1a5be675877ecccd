// The data home and the launch-time move of the program's own data, on a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "app/app_state.h"
#include "datahome/datahome.h"
#include "library/file_acts.h"
#include "platform/data_home.h"
#include "library/own_file.h"
#include "platform/digest.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace datahome_datahome_test {

namespace fs = std::filesystem;
using datahome::MigrationReport;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string digest(const std::string& text) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A HOME with its XDG folders and a program folder, all inside one temporary folder.
struct Home {
    testing_support::TempDir tmp;
    platform::Environment env;
    Home() {
        env.program_dir = tmp / "prog";
        env.home = tmp / "home";
        env.config_home = env.home / ".config";
        env.data_home = env.home / ".local/share";
        fs::create_directories(env.program_dir);
        fs::create_directories(env.home);
    }
    fs::path per_user() const { return env.data_home / "Orrerium"; }
    fs::path pictures_place() const { return env.home / "Pictures/Orrerium/_Orrerium App Data"; }
    fs::path old_config() const { return env.config_home / "com.marlowfen.orrerium"; }
    fs::path old_models() const { return env.data_home / "com.marlowfen.orrerium/models"; }
    fs::path journal() const { return per_user() / "journals/datahome-migration.jsonl"; }
};

TEST(DataHome, WhereItIs) {
    Home h;
    // Where a Linux user looks for a program's data: $XDG_DATA_HOME/Orrerium.
    EXPECT_EQ(*platform::data_home_dir(h.env), h.per_user());
    EXPECT_TRUE(fs::is_directory(h.per_user()));
    EXPECT_EQ(platform::resolve_data_home(h.env), h.per_user());
    EXPECT_EQ(*platform::data_home_candidate(h.env), h.per_user());

    // The Pictures folder no longer holds it; the place earlier versions used follows it.
    write(h.env.config_home / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(*platform::data_home_dir(h.env), h.per_user());
    EXPECT_EQ(*platform::pictures_data_home(h.env), h.env.home / "Bilder/Orrerium/_Orrerium App Data");
    EXPECT_FALSE(fs::exists(h.env.home / "Bilder"));

    // An install-wide data folder wins, unless a deps folder stands beside the program.
    fs::create_directories(h.env.program_dir / "data");
    EXPECT_EQ(*platform::data_home_dir(h.env), h.env.program_dir / "data");
    EXPECT_EQ(platform::resolve_data_home(h.env), h.env.program_dir / "data");
    fs::create_directories(h.env.program_dir / "deps");
    EXPECT_EQ(*platform::data_home_dir(h.env), h.per_user());

    // No home folder at all: a sentence, and the older-place move reports it.
    platform::Environment none;
    auto missing = platform::data_home_dir(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Orrerium could not find where to keep its own data (HOME is not set).");
    EXPECT_TRUE(platform::resolve_data_home(none).is_relative());
    EXPECT_FALSE(platform::pictures_data_home(none));
    MigrationReport report;
    datahome::move_older_places(none, report);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0], "Orrerium could not find where to keep its own data (HOME is not set). Orrerium "
                                "moved nothing. Check that you can save files there, then start Orrerium again.");
    EXPECT_FALSE(report.attempted);

    // A folder that cannot be created names itself.
    write(h.tmp / "file", "x");
    auto refused = platform::ensure_folder(h.tmp / "file/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Orrerium could not create \"" + (h.tmp / "file/sub").string() + "\" (Not a directory).");
}

TEST(DataHome, PlainErrorTextAndJournalLines) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : std::initializer_list<Case>{{"Access is denied. (os error 5)", "access is denied"},
                                                     {"Permission denied", "permission denied"},
                                                     {"  No space left on device..  ", "no space left on device"},
                                                     {"EIO happened", "EIO happened"},
                                                     {"", "the system gave no reason"},
                                                     {" . ", "the system gave no reason"},
                                                     {"é accent", "é accent"}})
        EXPECT_EQ(platform::plain_error_text(c.in), c.out) << c.in;

    const std::string hash(64, 'a');
    auto e = datahome::parse_journal_entry(R"({"at":"t","hash":")" + hash + R"(","bytes":3,"dst":"/b","src":"/a","x":1})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->src, "/a");
    EXPECT_EQ(e->dst, "/b");
    EXPECT_EQ(e->bytes, 3u);
    for (const char* bad : {R"({"src":"/a","dst":"/b","bytes":3,"hash":"h"})",                  // no at
                            R"({"src":"/a","dst":"/b","bytes":"3","hash":"h","at":"t"})",       // bytes as text
                            R"({"src":"/a","dst":"/b","bytes":-1,"hash":"h","at":"t"})",        // negative size
                            R"({"at":"t","begun_from":"/x","to":"/y"})",                       // a start mark
                            "not json", "[1,2]"})
        EXPECT_FALSE(datahome::parse_journal_entry(bad)) << bad;

    // Entries are written compactly with their keys in order, and read back.
    testing_support::TempDir tmp;
    const fs::path journal = tmp / "journals/datahome-migration.jsonl";
    ASSERT_TRUE(datahome::append_journal_entry(journal, {"/a", "/b", 3, hash, "2026-01-01T00:00:00+01:00"}));
    ASSERT_TRUE(datahome::append_journal_entry(journal, {"/a", "/b", 3, std::string(64, 'b'), "t"}));
    std::ofstream(journal, std::ios::app) << "\r\n   \n{\"at\":\"t\",\"begun_from\":\"/x\",\"to\":\"/y\"}\r\n";
    EXPECT_EQ(lines_of(journal)[0],
              R"({"src":"/a","dst":"/b","bytes":3,"hash":")" + hash + R"(","at":"2026-01-01T00:00:00+01:00"})");
    auto done = datahome::read_done_sources(journal);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done["/a"], std::string(64, 'b'));  // the last entry of a source holds
    EXPECT_TRUE(datahome::read_done_sources(tmp / "missing.jsonl").empty());

    // A name that is not UTF-8 becomes the same text for the journal and the look-up.
    EXPECT_EQ(platform::path_text("/x/a\xff" "b"), "/x/a\xEF\xBF\xBD" "b");
    EXPECT_EQ(platform::path_text("/x/caf\xC3\xA9"), "/x/caf\xC3\xA9");
    EXPECT_EQ(platform::path_text("/x/\xC0\xAF"), "/x/\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
}

TEST(DataHome, SkipRuleOfTheInstallMove) {
    for (const char* skipped : {"scratch/a.tmp", "updates/x", "crashdumps/c.dmp", "tiff-converted/b.jpg",
                                "redact-cuts/c.jpg", "safety-copy-2024/s.json", "safety-copy", "journals/datahome-migration.jsonl",
                                "orrerium.lock", "orrerium.sock"})
        EXPECT_TRUE(datahome::skip_in_install_move(skipped)) << skipped;
    for (const char* moved : {"settings.json", "Scratch/a.tmp", "journals/other.jsonl", "models/m.onnx",
                              "x/scratch/a", "xsafety-copy/a", "journals/datahome-migration.jsonl.bak"})
        EXPECT_FALSE(datahome::skip_in_install_move(moved)) << moved;
}

TEST(DataHomeMigration, MovesThePicturesFolderOfEarlierVersionsIntoTheDataHome) {
    Home h;
    const fs::path old = h.pictures_place();
    write(old / "settings.json", "{\"theme\":\"dark\"}");
    write(old / "vaults.json", "{\"vaults\":[]}");
    write(old / "models/clip/model.onnx", std::string(4096, 'm'));
    write(old / "steward/category-keys.json", "{}");
    write(old / "logs/orrerium.log", "an earlier version's line\n");
    write(old / "redact-cuts/cut.jpg", "C");          // waiting for the import queue, which knows it here
    write(old / "tiff-converted/scan.jpg", "T");
    write(old / "scratch/a.tmp", "A");                // no version needs it
    write(old / "orrerium.lock", "");
    // This launch has begun its own log before the move, as the launch does.
    write(h.per_user() / "logs/orrerium.log", "this launch\n");

    std::vector<fs::path> trash;
    auto bin = [&](const fs::path& p, const platform::FileStamp&) -> Status {
        trash.push_back(p);
        fs::remove_all(p);
        return {};
    };
    MigrationReport report;
    datahome::move_older_places(h.env, report, bin);
    EXPECT_TRUE(report.attempted);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    EXPECT_EQ(report.moved, 4u);
    EXPECT_EQ(read(h.per_user() / "settings.json"), "{\"theme\":\"dark\"}");
    EXPECT_EQ(read(h.per_user() / "vaults.json"), "{\"vaults\":[]}");
    EXPECT_EQ(read(h.per_user() / "models/clip/model.onnx"), std::string(4096, 'm'));
    EXPECT_EQ(read(h.per_user() / "steward/category-keys.json"), "{}");
    EXPECT_FALSE(fs::exists(old / "settings.json"));
    // Left where they are: the logs, what waits for the queue, and the lock.
    EXPECT_EQ(read(h.per_user() / "logs/orrerium.log"), "this launch\n");
    EXPECT_EQ(read(old / "logs/orrerium.log"), "an earlier version's line\n");
    EXPECT_EQ(read(old / "redact-cuts/cut.jpg"), "C");
    EXPECT_EQ(read(old / "tiff-converted/scan.jpg"), "T");
    EXPECT_TRUE(fs::exists(old / "orrerium.lock"));
    EXPECT_EQ(trash, std::vector<fs::path>{old / "scratch"});
    EXPECT_EQ(report.recycled, 1u);
    EXPECT_EQ(lines_of(old / "MOVED-TO.txt")[2], "    " + h.per_user().string());
    EXPECT_EQ(lines_of(h.journal()).size(), 4u);

    // The next launch passes over the folder with its note.
    MigrationReport again;
    datahome::move_older_places(h.env, again, bin);
    EXPECT_FALSE(again.attempted);
    EXPECT_EQ(again.moved + again.already_done, 0u);

    // A file that differs on both sides is never overwritten: the launch says so and waits.
    Home clash;
    write(clash.pictures_place() / "settings.json", "old");
    write(clash.per_user() / "settings.json", "new");
    MigrationReport refused;
    datahome::move_older_places(clash.env, refused, bin);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_NE(refused.errors[0].find("both exist with different contents"), std::string::npos) << refused.errors[0];
    EXPECT_EQ(read(clash.per_user() / "settings.json"), "new");
    EXPECT_EQ(read(clash.pictures_place() / "settings.json"), "old");
    EXPECT_FALSE(fs::exists(clash.pictures_place() / "MOVED-TO.txt"));
}

TEST(DataHomeMigration, MovesOlderPlacesAndLeavesNotes) {
    Home h;
    write(h.old_config() / "settings.json", "{\"theme\":\"dark\"}");
    write(h.old_config() / "journals/undo.jsonl", "line\n");
    write(h.old_config() / "empty.bin", "");
    write(h.old_models() / "clip/model.onnx", std::string(300000, 'm'));

    MigrationReport report;
    datahome::move_older_places(h.env, report);
    EXPECT_TRUE(report.attempted);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    EXPECT_EQ(report.moved, 4u);
    EXPECT_EQ(read(h.per_user() / "settings.json"), "{\"theme\":\"dark\"}");
    EXPECT_EQ(read(h.per_user() / "journals/undo.jsonl"), "line\n");
    EXPECT_TRUE(fs::exists(h.per_user() / "empty.bin"));
    EXPECT_EQ(read(h.per_user() / "models/clip/model.onnx"), std::string(300000, 'm'));
    EXPECT_FALSE(fs::exists(h.old_config() / "settings.json"));

    auto lines = lines_of(h.journal());
    ASSERT_EQ(lines.size(), 4u);
    auto first = datahome::parse_journal_entry(lines[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hash.size(), 64u);

    const auto note = lines_of(h.old_config() / "MOVED-TO.txt");
    ASSERT_EQ(note.size(), 7u);
    EXPECT_EQ(note[0], "Orrerium's data used to live here. It moved to:");
    EXPECT_EQ(note[2], "    " + h.per_user().string());
    EXPECT_TRUE(note[4].starts_with("on ") && note[4].ends_with(", per plans/Qz-DATA-HOME-11SEP2026.md.")) << note[4];
    EXPECT_EQ(note[6], "This folder is left in place, empty, on purpose — nothing here deletes it.");
    EXPECT_EQ(lines_of(h.old_models() / "MOVED-TO.txt")[2], "    " + (h.per_user() / "models").string());
    // No copy's temporary is left anywhere.
    for (auto& e : fs::recursive_directory_iterator(h.per_user()))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();

    // A second launch finds only the notes: attempted, nothing moved, the note kept as it was.
    const std::string kept = read(h.old_config() / "MOVED-TO.txt");
    MigrationReport again;
    datahome::move_older_places(h.env, again);
    EXPECT_TRUE(again.attempted);
    EXPECT_EQ(again.moved + again.already_done, 0u);
    EXPECT_EQ(read(h.old_config() / "MOVED-TO.txt"), kept);

    // The summary reaches the log and the sentences the notice.
    command::MigrationNotice notice;
    again.errors.push_back("a sentence");
    testing::internal::CaptureStderr();
    datahome::publish_report(h.env, again, notice);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "data home migration: 0 moved, 0 already done, 0 sent to the Trash, 1 error(s)\n"
              "data home migration: a sentence\n");
    EXPECT_EQ(notice.copy(), std::vector<std::string>{"a sentence"});
    auto log = lines_of(h.per_user() / "logs/orrerium.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with(" data home migration: 0 moved, 0 already done, 0 sent to the Trash, 1 error(s)"));
    EXPECT_EQ(log[0][4], '-');
    EXPECT_NE(log[0].find('T'), std::string::npos);
    EXPECT_EQ(log[0].find('Z'), std::string::npos);
}

// A link in an old place is moved as what it leads to, and then goes as a link: the file it led
// to, the user's, stays where it is with its bytes.
TEST(DataHomeMigration, ALinkInAnOldPlaceGoesAsALinkAndWhatItLeadsToStays) {
    Home h;
    const fs::path mine = h.old_config().parent_path() / "mine.jpg";
    write(mine, "the user's picture");
    write(h.old_config() / "settings.json", "{}");
    fs::create_symlink(mine, h.old_config() / "shortcut.jpg");

    MigrationReport report;
    datahome::move_older_places(h.env, report);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    EXPECT_EQ(report.moved, 2u);
    EXPECT_EQ(read(h.per_user() / "shortcut.jpg"), "the user's picture");
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.old_config() / "shortcut.jpg")));
    EXPECT_EQ(read(mine), "the user's picture");
    EXPECT_TRUE(fs::exists(h.old_config() / "MOVED-TO.txt"));
}

// A link in an old place goes as the very link the move looked at, set aside and recorded first:
// killed between its rename aside and its removal, the next launch's move removes it from under
// its aside name before it walks the old place, so no copy of it is made under that name and
// nothing is left there; a file another program puts at its name in the instant stays, with its
// bytes (and the old place is not marked as moved). What the link leads to is never touched.
TEST(DataHomeMigration, ALinkInAnOldPlaceGoesOnlyAsTheLinkLookedAt) {
    enum class Meanwhile { KilledOnceSetAside, AFileTookItsName };
    const struct {
        const char* what;
        Meanwhile meanwhile;
    } cases[] = {
        {"killed once the link was set aside", Meanwhile::KilledOnceSetAside},
        {"another program's file put at its name in the instant", Meanwhile::AFileTookItsName},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Home h;
        const fs::path mine = h.old_config().parent_path() / "mine.jpg";
        const fs::path link = h.old_config() / "shortcut.jpg";
        write(mine, "the user's picture");
        fs::create_directories(h.old_config());
        fs::create_symlink(mine, link);
        const auto entries = [](const fs::path& place) {
            std::vector<std::string> names;
            if (fs::exists(place))
                for (auto& e : fs::recursive_directory_iterator(place))
                    if (!e.is_directory()) names.push_back(e.path().lexically_relative(place).string());
            std::sort(names.begin(), names.end());
            return names;
        };

        if (k.meanwhile == Meanwhile::KilledOnceSetAside) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                datahome::observe_move_steps([](datahome::MoveStep step) {
                    if (step == datahome::MoveStep::RemovalSetAside) ::_exit(0);
                });
                MigrationReport killed;
                datahome::move_older_places(h.env, killed);
                ::_exit(1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the move never set the link aside";
            const auto left = entries(h.old_config());
            ASSERT_EQ(left.size(), 1u);
            ASSERT_TRUE(left[0].starts_with(".qz-gone-")) << left[0];
            MigrationReport report;
            datahome::move_older_places(h.env, report);
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_EQ(entries(h.old_config()), std::vector<std::string>{"MOVED-TO.txt"});
        } else {
            const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
                if (at != link) return;
                fs::remove(link);
                write(link, "another program's file");
            });
            MigrationReport report;
            datahome::move_older_places(h.env, report);
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_FALSE(fs::is_symlink(link));
            EXPECT_EQ(read(link), "another program's file");
            // And the old place is not marked as moved while it holds a file.
            EXPECT_EQ(entries(h.old_config()), std::vector<std::string>{"shortcut.jpg"});
        }
        EXPECT_EQ(read(h.per_user() / "shortcut.jpg"), "the user's picture");
        for (const auto& name : entries(h.per_user())) EXPECT_FALSE(name.find(".qz-gone-") != std::string::npos) << name;
        EXPECT_EQ(read(mine), "the user's picture");
    }
}

// A link at the destination, or on its way, may lead back to the original: taken for the proven
// copy, the original would go and only the link stay. Only a file of the destination's own is the
// copy; a second name of the very file (a hard link) is one, and so is a file in a folder the
// data home links to elsewhere (a models folder kept on another disk).
TEST(DataHomeMigration, ALinkAtTheDestinationIsNeverTakenForTheCopy) {
    const std::string content = "{\"theme\":\"light\"}";
    struct Case {
        const char* name;
        const char* planted;  // "file link", "folder link", "hard link" or "folder elsewhere"
        bool journalled;      // an earlier launch recorded the move (resume)
        bool moved;           // expected: the file moved (else it stays, with one sentence)
    };
    const Case cases[] = {
        {"a link to the original at the destination", "file link", false, false},
        {"the same, the move recorded by an earlier launch", "file link", true, false},
        {"a folder on the way a link to the original's folder", "folder link", false, false},
        {"the same, the move recorded by an earlier launch", "folder link", true, false},
        {"a second name of the original at the destination", "hard link", false, true},
        {"a folder on the way a link to a folder elsewhere holding the copy", "folder elsewhere", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        const fs::path src = h.old_config() / "sub/settings.json";
        const fs::path dst = h.per_user() / "sub/settings.json";
        write(src, content);
        fs::create_directories(h.per_user());
        const std::string planted = c.planted;
        if (planted == "file link") {
            fs::create_directories(dst.parent_path());
            fs::create_symlink(src, dst);
        } else if (planted == "folder link") {
            fs::create_directory_symlink(src.parent_path(), dst.parent_path());
        } else if (planted == "hard link") {
            fs::create_directories(dst.parent_path());
            fs::create_hard_link(src, dst);
        } else {
            const fs::path elsewhere = h.tmp / "other disk/sub";
            write(elsewhere / "settings.json", content);
            fs::create_directory_symlink(elsewhere, dst.parent_path());
        }
        if (c.journalled)
            ASSERT_TRUE(datahome::append_journal_entry(
                h.journal(), {platform::path_text(src), platform::path_text(dst), content.size(), digest(content), "t"}));

        MigrationReport report;
        datahome::move_older_places(h.env, report);
        if (c.moved) {
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_EQ(report.moved, 1u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
            EXPECT_EQ(read(dst), content);
            EXPECT_TRUE(fs::exists(h.old_config() / "MOVED-TO.txt"));
            continue;
        }
        // The original stays with its bytes, the link as it was planted, and the user is told.
        EXPECT_EQ(read(src), content);
        EXPECT_EQ(report.moved + report.already_done, 0u);
        if (report.errors.size() != 1u) {
            ADD_FAILURE() << report.errors.size() << " sentences";
            continue;
        }
        EXPECT_EQ(report.errors[0], "Orrerium did not move " + src.string() + ": " + dst.string() +
                                        " leads through a link, and a link is never taken for the copy. Remove the "
                                        "link, then start Orrerium again.");
        EXPECT_TRUE(fs::is_symlink(planted == "file link" ? dst : dst.parent_path()));
        EXPECT_FALSE(fs::exists(h.old_config() / "MOVED-TO.txt"));
        // The next launch says the same, and still keeps the original.
        MigrationReport again;
        datahome::move_older_places(h.env, again);
        EXPECT_EQ(again.errors, report.errors);
        EXPECT_EQ(read(src), content);
    }
}

// The states a crash or a kill can leave one file in, and what the next launch makes of them.
TEST(DataHomeMigration, ResumesEveryInterruptedState) {
    const std::string content = "photo settings";
    const std::string other = "something else";
    struct Case {
        const char* name;
        bool journalled;           // the journal records the move
        const char* destination;   // null: no copy at the destination
        bool source_kept;          // expected: the original is still there
        uint64_t moved, already_done;
        const char* sentence;      // expected sentence, or null
    };
    const Case cases[] = {
        // The copy was renamed into place but the journal line never written.
        {"after rename, before journal", false, "same", false, 1, 0, nullptr},
        // Journalled, but the original was not deleted yet.
        {"after journal, before delete", true, "same", false, 0, 1, nullptr},
        // The journal says moved but the copy is gone: the original stays and is copied again.
        {"journalled, copy missing", true, nullptr, false, 1, 0, nullptr},
        // The journal says moved but the copy holds other bytes: the original must not go.
        {"journalled, copy differs", true, "other", true, 0, 0, "both exist with different contents"},
        // A destination with other contents and no journal.
        {"destination differs", false, "other", true, 0, 0, "both exist with different contents"},
        // A file beside the destination named as a copy's temporary once was: not the
        // move's, so it stays as it is, and the move goes on under a name of its own.
        {"someone's file with a temporary's name", false, "part", false, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        const fs::path src = h.old_config() / "sub/settings.json";
        const fs::path dst = h.per_user() / "sub/settings.json";
        write(src, content);
        if (c.destination) {
            const std::string what = c.destination;
            if (what == "part") {
                write(fs::path(dst.string() + ".qzmove-part"), "half");
                ::chmod((dst.string() + ".qzmove-part").c_str(), 0444);
            } else {
                write(dst, what == "same" ? content : other);
            }
        }
        if (c.journalled) {
            ASSERT_TRUE(datahome::append_journal_entry(
                h.journal(), {platform::path_text(src), platform::path_text(dst), content.size(), digest(content), "t"}));
        }

        MigrationReport report;
        datahome::move_older_places(h.env, report);
        EXPECT_EQ(fs::exists(src), c.source_kept);
        EXPECT_EQ(report.moved, c.moved);
        EXPECT_EQ(report.already_done, c.already_done);
        const fs::path beside(dst.string() + ".qzmove-part");
        if (c.destination && std::string(c.destination) == "part") {
            EXPECT_EQ(read(beside), "half");
            EXPECT_EQ(read(dst), content);
        } else {
            EXPECT_FALSE(fs::exists(beside));
        }
        for (auto& e : fs::recursive_directory_iterator(h.per_user()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        if (c.sentence) {
            ASSERT_EQ(report.errors.size(), 1u);
            EXPECT_EQ(report.errors[0], src.string() + " and " + dst.string() +
                                            " both exist with different contents. Move the one you do not want out "
                                            "of its folder, then start Orrerium again.");
            EXPECT_EQ(read(src), content);
            EXPECT_EQ(read(dst), other);
            EXPECT_FALSE(fs::exists(h.old_config() / "MOVED-TO.txt"));
            // The same sentence comes back at every launch until the user settles it.
            MigrationReport again;
            datahome::move_older_places(h.env, again);
            EXPECT_EQ(again.errors, report.errors);
            EXPECT_TRUE(fs::exists(src));
        } else {
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_EQ(read(dst), content);
            EXPECT_TRUE(fs::exists(h.old_config() / "MOVED-TO.txt"));
            // Every moved file has a journal entry with its digest.
            auto done = datahome::read_done_sources(h.journal());
            EXPECT_EQ(done[platform::path_text(src)], digest(content));
        }
    }
}

// A kill between a removal's rename aside and the removal leaves the file under the removal's own
// name, recorded in the move's journal; the next move settles it before it walks its folders:
// the very file told goes, any other goes back at its name (never over anything, so with its
// name taken again it waits, recorded, and the move says so).
TEST(DataHomeMigration, AFileSetAsideWhenTheMoveWasKilledGoesOnlyAsTheFileTold) {
    const std::string content = "photo settings", stranger = "another program's file", third = "a third file";
    enum class Meanwhile { Nothing, TookTheName, TookTheNameAndItWasTakenAgain };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        const char* at_name;  // what stands at the original's name once settled (none: nothing)
        const char* error;    // part of the move's sentence, or none
    };
    const Case cases[] = {
        {"the original told", Meanwhile::Nothing, nullptr, nullptr},
        {"another program's file that took the name in that instant", Meanwhile::TookTheName, "stranger",
         "both exist with different contents"},
        {"another program's file, its name taken again", Meanwhile::TookTheNameAndItWasTakenAgain, "third",
         "could not finish removing a file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Home h;
        const fs::path src = h.old_config() / "sub/settings.json", dst = h.per_user() / "sub/settings.json";
        const fs::path kept = h.tmp / "kept.json";
        write(src, content);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
                if (at != src || k.meanwhile == Meanwhile::Nothing) return;
                std::error_code ec;
                fs::rename(src, kept, ec);
                write(src, stranger);
            });
            const file_acts::AfterOwnFileSetAsideForTests taken([&](const fs::path&) {
                if (k.meanwhile == Meanwhile::TookTheNameAndItWasTakenAgain) write(src, third);
            });
            datahome::observe_move_steps([](datahome::MoveStep step) {
                if (step == datahome::MoveStep::RemovalSetAside) ::_exit(0);
            });
            MigrationReport killed;
            datahome::move_older_places(h.env, killed);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the move never set a file aside";
        const auto set_aside = [&] {
            std::vector<fs::path> found;
            for (const fs::path& place : {h.old_config(), h.per_user()})
                for (auto& e : fs::recursive_directory_iterator(place))
                    if (e.path().filename().string().starts_with(".qz-gone-")) found.push_back(e.path());
            return found;
        };
        ASSERT_EQ(set_aside().size(), 1u);

        MigrationReport report;
        datahome::move_older_places(h.env, report);
        EXPECT_EQ(read(dst), content);
        if (k.at_name) {
            const std::string expected = std::string(k.at_name) == "third" ? third : stranger;
            EXPECT_EQ(read(src), expected);
        } else {
            EXPECT_FALSE(fs::exists(src));
        }
        EXPECT_EQ(fs::exists(kept), k.meanwhile != Meanwhile::Nothing);
        if (fs::exists(kept)) EXPECT_EQ(read(kept), content);
        if (!k.error) {
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_TRUE(set_aside().empty());
            EXPECT_TRUE(fs::exists(h.old_config() / "MOVED-TO.txt"));
            continue;
        }
        ASSERT_FALSE(report.errors.empty());
        EXPECT_NE(report.errors[0].find(k.error), std::string::npos) << report.errors[0];
        if (k.meanwhile == Meanwhile::TookTheNameAndItWasTakenAgain) {
            // It waits aside, still recorded and never moved, until its name is free; then it is
            // back there.
            ASSERT_EQ(set_aside().size(), 1u);
            EXPECT_EQ(set_aside().front().parent_path(), src.parent_path());
            EXPECT_FALSE(fs::exists(h.old_config() / "MOVED-TO.txt"));
            MigrationReport again;
            datahome::move_older_places(h.env, again);
            EXPECT_EQ(set_aside().size(), 1u);
            fs::remove(src);
            MigrationReport freed;
            datahome::move_older_places(h.env, freed);
            EXPECT_EQ(read(src), stranger);
        }
        EXPECT_TRUE(set_aside().empty());
    }
}

// A removal the move recorded in a folder gone from its drive since is settled before the move
// walks its folders, and its line for the program's log waits until the move is over: written
// into the data home first, it would have taken the name of the log the move was about to place
// there (an old place holding `logs/orrerium.log`), and the move would have stopped on two logs
// that differ. The line is in the log at the data home's place once the move is done, after the
// old log's own lines.
TEST(DataHomeMigration, ARemovalSettledDuringTheMoveWritesNothingIntoTheDataHomeBeingMoved) {
    Home h;
    // The settling finds the program's data home from the process, as the program does.
    const testing_support::ScopedEnv home_env("HOME", h.env.home.string());
    const testing_support::ScopedEnv data_env("XDG_DATA_HOME", h.env.data_home.string());
    const testing_support::ScopedEnv config_env("XDG_CONFIG_HOME", h.env.config_home.string());
    write(h.old_config() / "settings.json", "{}");
    write(h.old_config() / "logs/orrerium.log", "2026-12-01T10:00:00+01:00 an old version's line\n");
    const fs::path gone = h.tmp / "card-folder";
    fs::create_directories(gone);
    struct stat st {};
    ASSERT_EQ(::stat(gone.c_str(), &st), 0);
    const file_acts::SetAside left{gone, library::FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                                   "a.jpg", ".qz-gone-0123456789abcdef", std::nullopt};
    fs::remove(gone);
    ASSERT_TRUE(datahome::append_journal_line(h.per_user() / "journals/datahome-removals.jsonl",
                                              core::Json{{"removal_set_aside", left.to_json()}}.dump()));

    MigrationReport report;
    datahome::move_older_places(h.env, report);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    EXPECT_EQ(read(h.per_user() / "logs/orrerium.log"), "2026-12-01T10:00:00+01:00 an old version's line\n");
    EXPECT_FALSE(fs::exists(h.old_config() / "logs/orrerium.log"));
    EXPECT_TRUE(fs::exists(h.old_config() / "MOVED-TO.txt"));

    command::MigrationNotice notice;
    datahome::publish_report(h.env, report, notice);
    const auto log = lines_of(h.per_user() / "logs/orrerium.log");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "2026-12-01T10:00:00+01:00 an old version's line");
    EXPECT_NE(log[1].find(" data home migration: 2 moved"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find(gone.string() + " is gone from its drive"), std::string::npos) << log[2];
    EXPECT_NE(log[2].find("a.jpg stands in it as .qz-gone-0123456789abcdef"), std::string::npos) << log[2];
}

// The copy of a moved file is made under a name its two places fix, so a copy a kill cut short
// is found there at the next launch and goes: only while it holds nothing but the start of the
// file's bytes. Another program's file at that name stays as it is, and the move waits with a
// sentence rather than take it.
TEST(DataHomeMigration, AFileAtTheNameTheMoveCopiesUnderGoesOnlyAsTheMovesOwnCopy) {
    const std::string content = "photo settings";
    const struct {
        const char* what;
        const char* standing;
        bool stays;
    } cases[] = {{"the move's own copy cut short", "photo set", false},
                 {"another program's file", "their notes", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Home h;
        const fs::path src = h.old_config() / "sub/settings.json";
        const fs::path dst = h.per_user() / "sub/settings.json";
        write(src, content);
        const std::string token =
            digest("data home move\n" + platform::path_text(src) + "\n" + platform::path_text(dst)).substr(0, 32);
        const fs::path named = own_file::staging_path(dst, token);
        write(named, k.standing);

        MigrationReport report;
        datahome::move_older_places(h.env, report);
        EXPECT_EQ(fs::exists(named), k.stays);
        if (k.stays) {
            EXPECT_EQ(read(named), k.standing);
            EXPECT_EQ(read(src), content);
            EXPECT_FALSE(fs::exists(dst));
            EXPECT_EQ(report.moved, 0u);
            EXPECT_EQ(report.errors.size(), 1u);
        } else {
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            EXPECT_EQ(read(dst), content);
            EXPECT_FALSE(fs::exists(src));
            EXPECT_EQ(report.moved, 1u);
        }
    }
}

TEST(DataHomeMigration, FilesThatCannotBeReadStayAndAreReported) {
    Home h;
    const fs::path src = h.old_config() / "pipe";
    fs::create_directories(h.old_config());
    ASSERT_EQ(::mkfifo(src.c_str(), 0644), 0);
    write(h.old_config() / "fine.json", "ok");
    MigrationReport report;
    datahome::move_older_places(h.env, report);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0], "Orrerium could not read " + src.string() +
                                    ": it is not an ordinary file. Close any program that is using this file, then "
                                    "start Orrerium again.");
    EXPECT_EQ(report.moved, 1u);
    EXPECT_TRUE(fs::exists(src));
    EXPECT_FALSE(fs::exists(h.old_config() / "MOVED-TO.txt"));
}

// The move of the per-user folder into an install-wide data folder beside the program.
TEST(DataHomeMigration, MovesPerUserFolderIntoInstallFolder) {
    Home h;
    const fs::path install = h.env.program_dir / "data";
    fs::create_directories(install);
    write(h.per_user() / "settings.json", "S");
    write(h.per_user() / "vaults.json", "V");
    write(h.per_user() / "scratch/a.tmp", "A");
    write(h.per_user() / "tiff-converted/b.jpg", "B");
    write(h.journal(), "old journal\n");

    std::vector<fs::path> trash;
    datahome::SendToBin bin = [&](const fs::path& p, const platform::FileStamp&) -> Status {
        trash.push_back(p);
        fs::remove_all(p);
        return {};
    };
    MigrationReport report;
    datahome::move_into_install_folder(h.env, report, bin);
    EXPECT_TRUE(report.attempted);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(report.moved, 2u);
    EXPECT_EQ(report.recycled, 1u);
    EXPECT_EQ(trash, std::vector<fs::path>{h.per_user() / "scratch"});
    EXPECT_EQ(read(install / "settings.json"), "S");
    EXPECT_EQ(read(install / "vaults.json"), "V");
    EXPECT_EQ(read(h.per_user() / "tiff-converted/b.jpg"), "B");
    EXPECT_EQ(read(h.journal()), "old journal\n");
    auto journal = lines_of(install / "journals/datahome-migration.jsonl");
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_TRUE(journal[0].starts_with("{\"at\":\"")) << journal[0];
    EXPECT_NE(journal[0].find(",\"begun_from\":\"" + h.per_user().string() + "\",\"to\":\"" + install.string() + "\"}"),
              std::string::npos);
    auto note = lines_of(h.per_user() / "MOVED-TO.txt");
    ASSERT_EQ(note.size(), 11u);
    EXPECT_EQ(note[0], "Orrerium's own data used to live here. It moved to:");
    EXPECT_EQ(note[8], "    " + (h.env.home / "Pictures/Orrerium").string());

    // Finished: a later launch attempts nothing.
    MigrationReport later;
    datahome::move_into_install_folder(h.env, later, bin);
    EXPECT_FALSE(later.attempted);
}

// An old working folder goes only as the folder standing at its name: a link there to a
// folder of the user's is not the program's, and neither it nor what it leads to is sent.
TEST(DataHomeMigration, ALinkAtAnOldWorkingFoldersNameIsNeverSent) {
    Home h;
    const fs::path install = h.env.program_dir / "data";
    fs::create_directories(install);
    write(h.per_user() / "settings.json", "S");
    write(h.env.home / "Holiday/beach.jpg", "the user's photo");
    fs::create_directory_symlink(h.env.home / "Holiday", h.per_user() / "crashdumps");
    write(h.per_user() / "updates/u.bin", "U");
    std::vector<fs::path> asked;
    datahome::SendToBin bin = [&](const fs::path& p, const platform::FileStamp& looked) -> Status {
        asked.push_back(p);
        if (platform::folder_stamp_of(p) != looked) return fail("another folder stands there now");
        fs::remove_all(p);
        return {};
    };
    MigrationReport report;
    datahome::move_into_install_folder(h.env, report, bin);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    EXPECT_EQ(asked, std::vector<fs::path>{h.per_user() / "updates"});
    EXPECT_EQ(report.recycled, 1u);
    EXPECT_TRUE(fs::is_symlink(h.per_user() / "crashdumps"));
    EXPECT_EQ(read(h.env.home / "Holiday/beach.jpg"), "the user's photo");
}

TEST(DataHomeMigration, InstallMoveResumesAndNeverMergesAFolderInUse) {
    Home h;
    const fs::path install = h.env.program_dir / "data";
    write(install / "settings.json", "already here");
    write(h.per_user() / "settings.json", "S");
    MigrationReport report;
    datahome::move_into_install_folder(h.env, report, nullptr);
    EXPECT_FALSE(report.attempted);
    EXPECT_EQ(read(h.per_user() / "settings.json"), "S");
    EXPECT_FALSE(fs::exists(install / "journals"));

    // Begun before (its start mark is there): the move goes on although settings.json arrived.
    fs::remove(install / "settings.json");
    write(h.per_user() / "scratch/x", "x");
    MigrationReport first;
    datahome::move_into_install_folder(h.env, first, nullptr);  // no Trash: the move cannot finish
    EXPECT_TRUE(first.attempted);
    EXPECT_EQ(first.moved, 1u);
    EXPECT_FALSE(fs::exists(h.per_user() / "MOVED-TO.txt"));
    write(h.per_user() / "vaults.json", "V");
    MigrationReport second;
    datahome::move_into_install_folder(h.env, second, [](const fs::path& p, const platform::FileStamp&) -> Status {
        fs::remove_all(p);
        return {};
    });
    EXPECT_TRUE(second.attempted);
    EXPECT_EQ(second.moved, 1u);
    EXPECT_EQ(second.recycled, 1u);
    EXPECT_TRUE(fs::exists(h.per_user() / "MOVED-TO.txt"));
    EXPECT_EQ(lines_of(install / "journals/datahome-migration.jsonl").size(), 3u);  // one start mark, two entries
}

}  // namespace

namespace datahome_database_side_files {

using namespace datahome_datahome_test;

// A database's journal, write-ahead log and shared memory hold pages of that database alone, and
// its next open writes them into whichever database stands beside them. So they move only with
// their own database, before it, and never to stand beside another one: an older data home
// killed in the middle of a write, whose record of unfinished work clashes with the one this data
// home keeps, leaves that record as it is and readable.
TEST(DataHomeMigration, ADatabasesSideFilesGoOnlyWithItAndNeverBesideAnotherDatabase) {
    const struct {
        const char* what;
        bool old_database;                // the older place still holds the database itself
        const char* kept_here;            // what the data home holds at the database's name, or null
        bool moved;                       // expected: the side files are now in the data home
    } cases[] = {
        {"the database moves with its journal", true, nullptr, true},
        {"the data home keeps another database of that name", true, "THIS-HOMES-OWN-STORE", false},
        {"the data home holds the database's proven copy already", true, "OLD-STORE", true},
        {"a journal whose database went before it, beside the one that moved", false, "OLD-STORE", false},
        {"a journal of no database on either side", false, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        const fs::path old = h.pictures_place() / "journals";
        const fs::path here = h.per_user() / "journals";
        if (c.old_database) write(old / "file-intents.sqlite", "OLD-STORE");
        write(old / "file-intents.sqlite-journal", "OLD-PAGES");
        write(old / "file-intents.sqlite-wal", "OLD-LOG");
        if (c.kept_here) write(here / "file-intents.sqlite", c.kept_here);

        MigrationReport report;
        datahome::move_older_places(h.env, report);
        for (const char* side : {"file-intents.sqlite-journal", "file-intents.sqlite-wal"}) {
            EXPECT_EQ(fs::exists(here / side), c.moved) << side;
            EXPECT_NE(fs::exists(old / side), c.moved) << side;
        }
        if (c.kept_here) EXPECT_EQ(read(here / "file-intents.sqlite"), c.kept_here);
        if (c.moved) {
            EXPECT_EQ(read(here / "file-intents.sqlite-journal"), "OLD-PAGES");
            if (c.old_database) EXPECT_EQ(read(here / "file-intents.sqlite"), "OLD-STORE");
            EXPECT_TRUE(report.errors.empty()) << report.errors[0];
            if (c.old_database && !c.kept_here) {
                // Recorded in the order they went: the side files first, the database last.
                const auto lines = lines_of(h.journal());
                ASSERT_EQ(lines.size(), 3u);
                EXPECT_NE(lines.back().find("file-intents.sqlite\""), std::string::npos) << lines.back();
            }
        } else {
            ASSERT_FALSE(report.errors.empty());
            EXPECT_NE(report.errors[0].find("file-intents.sqlite-"), std::string::npos) << report.errors[0];
            EXPECT_FALSE(fs::exists(h.pictures_place() / "MOVED-TO.txt"));
            if (c.old_database) EXPECT_EQ(read(old / "file-intents.sqlite"), "OLD-STORE");
        }
    }

    // Whatever order the folder lists them in, each database's side files go before it, so a kill
    // between the two never leaves the database moved without them. (Many of them, so that the
    // file system's own order cannot put every one right by chance.)
    Home h;
    const fs::path old = h.pictures_place() / "stores";
    for (int i = 0; i < 24; ++i)
        for (const char* suffix : {"", "-journal", "-wal"})
            write(old / fmt::format("store-{}.db{}", i, suffix), fmt::format("STORE-{}{}", i, suffix));
    MigrationReport report;
    datahome::move_older_places(h.env, report);
    EXPECT_TRUE(report.errors.empty()) << report.errors[0];
    std::map<std::string, std::size_t> line_of;
    const auto lines = lines_of(h.journal());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto entry = datahome::parse_journal_entry(lines[n]);
        ASSERT_TRUE(entry) << lines[n];
        line_of[fs::path(entry->src).filename().string()] = n;
    }
    ASSERT_EQ(line_of.size(), 72u);
    for (int i = 0; i < 24; ++i)
        for (const char* suffix : {"-journal", "-wal"})
            EXPECT_LT(line_of[fmt::format("store-{}.db{}", i, suffix)], line_of[fmt::format("store-{}.db", i)]) << i << suffix;
}

}  // namespace datahome_database_side_files
