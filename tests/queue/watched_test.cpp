// Watched folders: the passes of the watch loop under a clock of the test's own (each wait
// returns at once), what queues a folder and what never does, a busy catalog, a folder that
// goes away, and the four watch-list commands with their refusals.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "catalog/catalog.h"
#include "support/queue_fixtures.h"
#include "support/published_switches.h"
#include "queue/watched.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace queue_watched_test {

namespace fs = std::filesystem;
using core::Json;
using queue_fixtures::QueueTest;
using queue_fixtures::sized;
using testing_support::touch;

class WatchedFolders : public QueueTest {
  protected:
    // The settings the test changes publish the mode in force: put back at its end.
    testing_support::KeptPublishedSwitches switches;
    watched::Watcher watcher;
    std::vector<std::chrono::seconds> waits;

    // One turn of the loop: one wait (recorded), one pass, then the clock stops the loop.
    void pass() {
        int turns = 0;
        watched::run_watch_loop(c.state, watcher, [&](std::chrono::seconds period) {
            waits.push_back(period);
            return turns++ == 0;
        });
    }
    void watch(const fs::path& folder, bool enabled = true) {
        set([&](settings::Settings& s) { s.watched_folders.push_back({folder.string(), enabled}); });
    }
    int64_t rows() { return count("import_queue"); }
    int64_t waiting() { return integer("SELECT COUNT(*) FROM import_queue WHERE state='queued'"); }
};

TEST_F(WatchedFolders, ANewFileQueuesTheFolderOnceAfterTheBaseline) {
    const fs::path card = sources / "Card";
    touch(card / "old.jpg");
    watch(card);

    pass();  // the first sight of a folder is its baseline, whatever it holds
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(watcher.remembers(card.string()));

    touch(card / "DCIM" / "new.JPG");
    pass();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(text("SELECT path FROM import_queue"), card.string());
    EXPECT_EQ(text("SELECT norm_path FROM import_queue"), card.string());
    EXPECT_EQ(integer("SELECT total FROM import_queue"), -1);

    pass();  // nothing new
    EXPECT_EQ(rows(), 1);

    // A file still growing gets a new key at every pass; while the row waits no second one.
    sized(card / "big.jpg", 10);
    pass();
    sized(card / "big.jpg", 20);
    pass();
    EXPECT_EQ(rows(), 1);

    // Once imported, a new file queues it again; a file renamed within the folder is new.
    exec("UPDATE import_queue SET state='done'");
    fs::rename(card / "old.jpg", card / "renamed.jpg");
    pass();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(waiting(), 1);

    // Deleting never queues; emptying the folder and dropping one picture in does.
    exec("UPDATE import_queue SET state='done'");
    fs::remove_all(card);
    fs::create_directories(card);
    pass();
    EXPECT_EQ(rows(), 2);
    touch(card / "one.png");
    pass();
    EXPECT_EQ(rows(), 3);
    for (auto w : waits) EXPECT_EQ(w, std::chrono::seconds(20));
}

TEST_F(WatchedFolders, WhatNeverQueuesAFolder) {
    const fs::path docs = sources / "Docs";
    touch(docs / "letter.txt");
    const fs::path inside = lib / "Incoming";
    touch(inside / "a.jpg");
    const fs::path other_vault = home.vault_parent() / "Family" / "Drop";
    touch(other_vault / "a.jpg");
    const fs::path clips = sources / "Clips";
    touch(clips / "a.mp4");
    for (const auto& f : {docs, inside, other_vault, clips}) watch(f);
    set([](settings::Settings& s) { s.include_videos = false; });

    pass();
    touch(docs / "notes.pdf");
    touch(docs / "noext");
    touch(docs / ".jpg");  // a dot first only: no extension
    touch(inside / "b.jpg");
    touch(other_vault / "b.jpg");
    touch(clips / "b.mov");
    // A link to a picture elsewhere is not followed.
    touch(sources / "elsewhere" / "x.jpg");
    fs::create_symlink(sources / "elsewhere" / "x.jpg", docs / "link.jpg");
    fs::create_symlink(sources / "elsewhere", docs / "linked-folder");
    pass();
    EXPECT_EQ(rows(), 0);

    // Videos count from the pass after they are wanted.
    set([](settings::Settings& s) { s.include_videos = true; });
    pass();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(text("SELECT path FROM import_queue"), clips.string());
}

TEST_F(WatchedFolders, ABusyCatalogDoesNotLoseTheNewFiles) {
    const fs::path card = sources / "Card";
    fs::create_directories(card);
    watch(card);
    pass();
    touch(card / "a.jpg");
    {
        // Another writer holds the catalog past the busy timeout for the whole pass.
        auto other = catalog();
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
        pass();
        ASSERT_TRUE(other.exec("COMMIT"));
    }
    EXPECT_EQ(rows(), 0);
    pass();  // same files, catalog free: tried again
    EXPECT_EQ(rows(), 1);
}

TEST_F(WatchedFolders, AFolderGoneForAPassStartsAfresh) {
    const fs::path card = sources / "Card";
    touch(card / "a.jpg");
    watch(card);
    pass();
    fs::rename(card, sources / "away");
    pass();
    EXPECT_FALSE(watcher.remembers(card.string()));
    touch(sources / "away" / "b.jpg");
    fs::rename(sources / "away", card);
    pass();  // back with a file it never saw: only a baseline
    EXPECT_EQ(rows(), 0);
    touch(card / "c.jpg");
    pass();
    EXPECT_EQ(rows(), 1);
}

TEST_F(WatchedFolders, DisabledFoldersKeepTheirSnapshotRemovedOnesLoseIt) {
    const fs::path a = sources / "A";
    const fs::path b = sources / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    watch(a);
    watch(b);
    pass();
    set([](settings::Settings& s) { s.watched_folders[0].enabled = false; });
    touch(a / "1.jpg");
    pass();
    EXPECT_EQ(rows(), 0);
    set([](settings::Settings& s) { s.watched_folders[0].enabled = true; });
    pass();
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(text("SELECT path FROM import_queue"), a.string());

    set([](settings::Settings& s) { s.watched_folders.pop_back(); });
    pass();
    EXPECT_FALSE(watcher.remembers(b.string()));

    // No library: the pass does nothing and forgets nothing.
    set([](settings::Settings& s) { s.library_root.reset(); });
    touch(a / "2.jpg");
    pass();
    EXPECT_TRUE(watcher.remembers(a.string()));
}

TEST_F(WatchedFolders, APlaceNoSourceMayBeIsNeverWalked) {
    // Straight into the settings, as a hand-edited settings.json or a whole-record change may.
    set([](settings::Settings& s) {
        s.watched_folders = {{"/", true}, {"/etc", true}, {"relative/folder", true}};
    });
    pass();
    for (const char* p : {"/", "/etc", "relative/folder"}) EXPECT_FALSE(watcher.remembers(p)) << p;
}

TEST_F(WatchedFolders, TheQuietEnqueueAnswers) {
    auto conn = catalog();
    const auto s = c.state.settings_copy();
    fs::create_directories(sources / "Trip");
    touch(sources / "file.jpg");
    fs::create_directories(lib / "2024");

    auto first = watched::enqueue_watched_path(conn, s, (sources / "Trip").string());
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    for (const auto& p : {(sources / "Trip/").string(), (sources / "file.jpg").string(), (lib / "2024").string(),
                          std::string("/etc"), (sources / "missing").string()}) {
        auto again = watched::enqueue_watched_path(conn, s, p);
        ASSERT_TRUE(again) << p;
        EXPECT_FALSE(*again) << p;
    }
    EXPECT_EQ(rows(), 1);
}

TEST_F(WatchedFolders, CommandsChangeTheListAndRefuseBadInput) {
    const fs::path a = sources / "A";
    fs::create_directories(a);
    fs::create_symlink(a, sources / "link-to-A");
    touch(sources / "file.jpg");

    Json list = ok("watched_folder_add", {{"path", "  " + a.string() + " "}});
    ASSERT_EQ(list, Json::array({{{"path", a.string()}, {"enabled", true}, {"available", true}}}));
    EXPECT_EQ(list[0].begin().key(), "path");
    EXPECT_EQ(c.state.settings_copy().watched_folders.size(), 1u);
    // Saved in settings.json.
    auto loaded = settings::load_settings();
    ASSERT_EQ(loaded.settings.watched_folders.size(), 1u);
    EXPECT_EQ(loaded.settings.watched_folders[0].path, a.string());

    struct Case {
        const char* name;
        Json args;
        std::string refusal;
    };
    const std::string nul_path = a.string() + std::string("\0/etc", 5);
    const std::vector<Case> cases = {
        {"empty", {{"path", ""}}, "Choose a folder to watch."},
        {"spaces only", {{"path", " \t "}}, "Choose a folder to watch."},
        {"a file", {{"path", (sources / "file.jpg").string()}}, "Not a folder: " + (sources / "file.jpg").string()},
        {"missing", {{"path", (sources / "gone").string()}}, "Not a folder: " + (sources / "gone").string()},
        {"a NUL byte inside", {{"path", nul_path}}, "Not a folder: " + nul_path},
        {"trailing slash", {{"path", a.string() + "/"}}, "That folder is already being watched."},
        {"through a link", {{"path", (sources / "link-to-A").string()}}, "That folder is already being watched."},
        {"the whole system", {{"path", "/"}}, "/ is the top of the whole system. Pick the folder that holds your photographs."},
        {"a system folder", {{"path", "/etc"}},
         "/etc is inside the system folder /etc. Orrerium imports photographs from your own folders, not from system "
         "folders."},
        {"not a string", {{"path", 5}},
         "invalid args `path` for command `watched_folder_add`: invalid type: integer `5`, expected a string"},
        {"no path", Json::object(),
         "invalid args `path` for command `watched_folder_add`: command watched_folder_add missing required key path"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(refused("watched_folder_add", k.args), k.refusal) << k.name;
        EXPECT_EQ(c.state.settings_copy().watched_folders.size(), 1u) << k.name;
    }
    // Data home: Orrerium's own folder is never watched.
    fs::create_directories(home.data_home() / "models");
    EXPECT_NE(refused("watched_folder_add", {{"path", (home.data_home() / "models").string()}}).find("Orrerium's own"),
              std::string::npos);

    EXPECT_EQ(refused("watched_folder_set_enabled", {{"path", (sources / "B").string()}, {"enabled", false}}),
              "That folder is not on the watch list.");
    EXPECT_NE(refused("watched_folder_set_enabled", {{"path", a.string()}, {"enabled", "no"}}).find("invalid args `enabled`"),
              std::string::npos);
    list = ok("watched_folder_set_enabled", {{"path", a.string() + "//"}, {"enabled", false}});
    EXPECT_EQ(list[0]["enabled"], false);

    // A folder that went away shows as unavailable.
    fs::create_directories(sources / "B");
    ok("watched_folder_add", {{"path", (sources / "B").string()}});
    fs::remove(sources / "B");
    list = ok("watched_folders_list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (Json{{"path", (sources / "B").string()}, {"enabled", true}, {"available", false}}));

    // Removing what is not watched succeeds with the list unchanged.
    EXPECT_EQ(ok("watched_folder_remove", {{"path", (sources / "C").string()}}), list);
    list = ok("watched_folder_remove", {{"path", (sources / "link-to-A").string()}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], (sources / "B").string());
}

TEST_F(WatchedFolders, AFailedSaveLeavesTheLiveListAsItWas) {
    fs::create_directories(sources / "A");
    ok("watched_folder_add", {{"path", (sources / "A").string()}});
    // settings.json replaced by a folder: the save cannot rename over it.
    const fs::path file = home.data_home() / "settings.json";
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
    fs::create_directories(file / "in-the-way");
    fs::create_directories(sources / "B");
    EXPECT_NE(refused("watched_folder_add", {{"path", (sources / "B").string()}}).find("could not save"),
              std::string::npos);
    EXPECT_EQ(refused("watched_folder_remove", {{"path", (sources / "A").string()}}).empty(), false);
    const auto live = c.state.settings_copy().watched_folders;
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].path, (sources / "A").string());
}

}  // namespace
