// Folders that hold what Orrerium keeps for itself, offered as sources through the
// dispatcher as the page offers them: the queue and the watch list refuse each with the same
// sentence, and a folder queued before such folders were refused is counted and planned
// without the hidden .orrerium folders of the vaults it holds.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/photo_fixtures.h"
#include "support/queue_fixtures.h"
#include "support/recording_host.h"
#include "queue/queue.h"
#include "settings/settings.h"
#include "vaults/records.h"

namespace queue_held_sources_test {

namespace fs = std::filesystem;
using core::Json;
using queue_fixtures::QueueTest;
using testing_support::touch;

// One folder offered as a source; refusal is the whole sentence expected back, compared exactly,
// so a change of wording in the program fails the case.
struct Hostile {
    const char* name;
    fs::path path;
    std::string refusal;
};

// Both tables of cases go through expect_refused, and contains builds the sentence for a folder
// refused because of something beneath it.
class HeldSources : public QueueTest {
  protected:
    // Each folder is refused by queue_add and by watched_folder_add with the same sentence,
    // and neither the queue nor the watch list changes.
    void expect_refused(const std::vector<Hostile>& cases) {
        // Both sizes are taken once before the loop and compared after each case, so a folder that
        // slips in is reported under its own name.
        const int64_t queued = count("import_queue");
        const auto watched = c.state.settings_copy().watched_folders.size();
        for (const auto& k : cases) {
            // A path that was not set up stops the loop here instead of being refused for some
            // other reason. ASSERT_TRUE returns from this helper only, so the calling test carries
            // on afterwards.
            ASSERT_TRUE(fs::is_directory(k.path)) << k.name;
            EXPECT_EQ(refused("queue_add", {{"path", k.path.string()}}), k.refusal) << k.name;
            EXPECT_EQ(refused("watched_folder_add", {{"path", k.path.string()}}), k.refusal) << k.name;
            EXPECT_EQ(count("import_queue"), queued) << k.name;
            EXPECT_EQ(c.state.settings_copy().watched_folders.size(), watched) << k.name;
        }
    }
    // The path in brackets is the folder held, not the one offered: offering Backup yields a
    // sentence naming Backup/orrerium/pictures/originals.
    static std::string contains(const fs::path& held, const std::string& what, const std::string& why) {
        return fmt::format("That folder contains {} ({}). {} Pick a folder that does not hold it.", what,
                           held.string(), why);
    }
};

constexpr const char* kVaultsApart = "Orrerium never imports one vault's photographs into another.";
constexpr const char* kCopies = "Its files are copies of photographs a vault already holds.";

TEST_F(HeldSources, FoldersHoldingWhatOrreriumKeepsAreNeverSources) {
    const std::string inside_library = queue::kInsideLibrary;
    // Before any other vault exists, the data folder's parent holds Orrerium's data only.
    fs::create_directories(home.data_home());
    // This has to run before the vaults below are created, since the data folder is to be the only
    // thing the refusal can name.
    expect_refused({
        {"a folder holding the data home", home.data_home().parent_path(),
         contains(home.data_home(), "Orrerium's own data folder",
                  "That is where Orrerium keeps its settings, not photographs.")},
    });

    // Another vault where vaults live, with its catalog and thumbnails; one listed elsewhere
    // with a protected copy of its own; this library's protected copy; a vault copied by hand.
    const fs::path family = home.vault_parent() / "Family";
    touch(family / ".orrerium" / "catalog.db");
    touch(family / ".orrerium" / "thumbs" / "ab" / "abc.jpg");
    touch(family / "2019" / "b.jpg");
    // Old gets no .orrerium folder, so the registry entry saved below is what marks it as a vault.
    // Family is the reverse: it has the hidden folder but no entry in that registry.
    const fs::path old_vault = sources / "Old";
    const fs::path old_copy = sources / "Old Copy";
    fs::create_directories(old_vault / "2015");
    fs::create_directories(old_copy / "orrerium" / "pictures" / "originals");
    vaults::Registry registry;
    // The state is archived on purpose of the case: a vault in that state still has its folder and
    // its protected copy refused.
    registry.vaults.push_back(vaults::VaultRecord{.path = old_vault.string(), .name = "Old", .state = "archived"});
    registry.vaults.back().folders.originals_vault_dir = old_copy.string();
    // The registry must be on disk before the second table runs; without it the three cases about
    // Old and its copy have nothing to be recognised by.
    ASSERT_TRUE(vaults::save_registry(home.data_home(), registry));
    const fs::path backup = sources / "Backup";
    fs::create_directories(backup / "orrerium" / "pictures" / "originals" / "2020");
    set([&](settings::Settings& s) { s.originals_vault_dir = backup.string(); });
    // No catalog.db is put here and no vault is listed for it, which leaves the folder name
    // .orrerium as the sign to go by.
    const fs::path copied = sources / "Copied" / ".orrerium";
    touch(copied / "thumbs" / "cd" / "cde.jpg");
    fs::create_directories(lib / "2024");
    const std::string family_vault =
        "That folder belongs to your Family vault \u2014 open that vault instead. Orrerium never imports one vault's "
        "photographs into another.";

    // Several folders match more than one reason, and the expected sentence fixes which one wins.
    // The sources folder holds Old, both protected copies and Copied, yet the refusal names the
    // Old vault. Hidden folders inside the library or Family get that vault's own sentence; the
    // general one about .orrerium is left for Copied, which has no known vault.
    expect_refused({
        {"the home folder, holding a vault", home.home(), contains(family, "your Family vault", kVaultsApart)},
        {"the folder holding the library", lib.parent_path(),
         contains(lib, "your Orrerium library",
                  "Orrerium would import the library's own photographs and previews again as new ones.")},
        {"the library root", lib, inside_library},
        {"a folder inside the library", lib / "2024", inside_library},
        {"the library's .orrerium folder", lib / ".orrerium", inside_library},
        {"another vault", family, family_vault},
        {"another vault's .orrerium folder", family / ".orrerium" / "thumbs", family_vault},
        {"a .orrerium folder of no listed vault", copied,
         "That folder is inside a vault's hidden .orrerium folder, where Orrerium keeps the vault's catalog and "
         "previews \u2014 pick the folder that holds your photographs."},
        {"a listed vault outside the vault folders", old_vault / "2015",
         "That folder belongs to your Old vault \u2014 open that vault instead. Orrerium never imports one vault's "
         "photographs into another."},
        {"the folder holding a listed vault", sources.path(), contains(old_vault, "your Old vault", kVaultsApart)},
        {"this library's protected-copy folder", backup,
         contains(backup / "orrerium" / "pictures" / "originals", "your protected copy", kCopies)},
        {"another vault's protected-copy folder", old_copy,
         contains(old_copy / "orrerium" / "pictures" / "originals", "the protected copy of your Old vault", kCopies)},
        {"the data home", home.data_home(),
         home.data_home().string() +
             " is inside Orrerium's own data folder, where Orrerium keeps its settings. Pick a folder of your own."},
        {"the whole system", "/", "/ is the top of the whole system. Pick the folder that holds your photographs."},
    });

    // A folder beside them that holds none of it is a source like any other.
    fs::create_directories(sources / "Trip");
    // Trip is accepted although its parent, the sources folder, was just refused: what lies beside
    // a folder does not count against it.
    EXPECT_EQ(ok("queue_add", {{"path", (sources / "Trip").string()}})["state"], "queued");
    // A size of one also shows that none of the refused folders reached the watch list.
    EXPECT_EQ(ok("watched_folder_add", {{"path", (sources / "Trip").string()}}).size(), 1u);
}

// A library where vaults live, in a home that also holds another vault, with folders
// queued before such folders were refused.
class QueuedBeforeTheCheck : public testing_support::LibraryTest {
  protected:
    // The library sits under the home folder, so a scan of home walks through this library as well
    // as the Family vault next to it.
    QueuedBeforeTheCheck() : LibraryTest("home/Pictures/Orrerium/Library") {}
    testing_support::RecordingHost events;

    // The base SetUp runs first because the settings changed here belong to the state it prepares.
    // They are copied, altered and put back whole.
    void SetUp() override {
        LibraryTest::SetUp();
        auto s = c.state.settings_copy();
        s.governor.disk_floor_enforced = false;
        c.state.replace_settings(s);
    }
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto t = conn.query_text(sql);
        EXPECT_TRUE(t) << (t ? "" : t.error());
        return t && *t ? **t : std::string("<none>");
    }
    // Polls every 5 ms until the gate drops, giving up after 60 seconds so a stuck job fails
    // instead of hanging. It returns at once if the gate is already down, so call it after the
    // command that raises the gate.
    void wait_for_gate() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.state.work_gate->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(c.state.work_gate->load());
    }
};

// The shade sets two channels, so each file gets its own colour: 10 gives (10, 245, 90) and 20
// gives (20, 235, 90). The cast is needed because 255 - shade is an int, which braces would refuse
// to narrow.
void picture(const fs::path& p, uint8_t shade) {
    fs::create_directories(p.parent_path());
    photo_fixtures::solid_jpeg(p, 16, 16, {shade, static_cast<uint8_t>(255 - shade), 90});
}

TEST_F(QueuedBeforeTheCheck, ScansPassOverTheHiddenFoldersOfEveryVault) {
    const fs::path family = home.vault_parent() / "Family";
    touch(family / ".orrerium" / "catalog.db");
    // The thumbnails are real JPEGs, so only their place under .orrerium can keep them out. Home
    // holds four pictures in all, and a total of 2 means abc.jpg and efg.jpg were passed over.
    picture(family / ".orrerium" / "thumbs" / "ab" / "abc.jpg", 10);
    picture(family / "2019" / "b.jpg", 20);
    picture(lib / ".orrerium" / "thumbs" / "ef" / "efg.jpg", 30);
    picture(home.home() / "Trip" / "a.jpg", 40);

    struct Queued {
        const char* name;
        int64_t id;
        fs::path path;
        int64_t total;        // what the count finds
        std::string planned;  // "<folder>|<name>" of every planned file
    };
    // The second entry is itself a hidden folder, so the rule must cover the root of a scan and
    // not just folders met on the way down.
    const std::vector<Queued> cases = {
        {"the home folder", 1, home.home(), 2, "Pictures/Orrerium/Family/2019|b.jpg\nTrip|a.jpg"},
        {"a vault's hidden folder", 2, family / ".orrerium", 0, ""},
    };
    // The rows are written straight into the table because queue_add would refuse these folders.
    // Each total starts at -1, which the count has to replace, so the expected 0 of the second
    // case cannot be a leftover.
    for (const auto& k : cases) {
        auto conn = catalog();
        auto st = conn.prepare("INSERT INTO import_queue(id, path, total, norm_path) VALUES (?1, ?2, -1, ?2)");
        st->bind(1, k.id).bind(2, k.path.string());
        ASSERT_TRUE(st->run()) << k.name;
    }

    // One scan counts both rows, and the gate must drop before the totals are read.
    ok("scan_all_start");
    wait_for_gate();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The row has to stay queued after counting, giving "queued|2" and then "queued|0".
        EXPECT_EQ(text(fmt::format("SELECT state||'|'||total FROM import_queue WHERE id={}", k.id)),
                  fmt::format("queued|{}", k.total));
        // The command answers with the job's number while the work goes on, hence the second wait
        // before the job's state is read.
        const Json job = ok("import_plan_scan", {{"entryId", k.id}, {"entryKind", "folder"}});
        ASSERT_TRUE(job.is_number_integer());
        wait_for_gate();
        EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job.get<int64_t>())), "done");
        // The inner query sorts by folder and name before the lines are joined, giving the
        // Pictures line before the Trip line. Filtering on entry_id keeps the first case's plan
        // out of the second. group_concat over no rows is NULL, which COALESCE turns into the
        // empty string expected for the hidden folder.
        EXPECT_EQ(text(fmt::format(
                      "SELECT COALESCE(group_concat(r, char(10)), '') FROM (SELECT d.rel_dir||'|'||f.name AS r FROM "
                      "dup_plan_files f JOIN dup_plan_dirs d ON d.id=f.dir_id JOIN dup_plans p ON p.id=f.plan_id "
                      "WHERE json_extract(p.source_json, '$.entry_id')={} ORDER BY d.rel_dir, f.name)",
                      k.id)),
                  k.planned);
    }
}

}  // namespace queue_held_sources_test
