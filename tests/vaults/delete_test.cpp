// Deleting a vault: the preview's blockers, the walk, the folders left behind, the typed
// name, the cooling-off sentences, and the folder going to the test's own Trash (HOME and
// XDG_DATA_HOME inside a temporary folder) with the registry following, through the
// dispatcher as the page calls the commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "core/dates.h"
#include "core/paths.h"
#include "jobs/gate.h"
#include "platform/trash.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "library/move_intent.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/second_mount.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "trashroom/trash_fit.h"
#include "vaults/delete.h"
#include "vaults/delete_cooling.h"
#include "vaults/identity.h"
#include "vaults/records.h"
#include "support/vault_env.h"

namespace vaults_delete_test {

namespace fs = std::filesystem;
using core::Json;

// Unlike the shell tool of that name, this replaces what the file held: opening the stream for
// output empties it first. The case of the unreadable catalog relies on that. Missing parent
// folders are made, and a parent that cannot be made throws.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, without an error. Comparing
// the result with a text that is not empty therefore also checks that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds on the system clock, the unit in which the cooling-off file stores its start
// times.
int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every entry below `folder`, with its size, for "nothing changed" checks.
// The folder at `p` as a caller looks at it before it sends it: held open, no link followed.
library::HeldFolder looked_at(const fs::path& p) {
    // A folder that cannot be opened comes back as an empty HeldFolder, the same value the tests
    // pass for "no look at all". Call this before changing what stands at the path, since the held
    // folder is what recycling later compares with.
    auto held = library::HeldFolder::open(p);
    return held ? std::move(*held) : library::HeldFolder();
}

// Folder iteration has no fixed order, so the pairs are sorted to make two listings comparable.
// Anything but a regular file counts as size 0, and links to folders are not entered. Two equal
// listings mean the same names and sizes; file contents are not compared.
std::vector<std::pair<std::string, uintmax_t>> listing(const fs::path& folder) {
    std::vector<std::pair<std::string, uintmax_t>> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        const auto size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
        out.emplace_back(it->path().string(), size);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Shared ground for the tests that go through the vault list: a temporary home, simulated drives
// and the command dispatcher. The usual order is vault() to make folders, save() to list them,
// then ready() to get past the wait; leaving out ready() leaves the vault without a running wait.
class VaultDelete : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    // Members are built in the order declared, and this one takes its folder from `home`, so it
    // has to stay below it.
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;

    // A vault folder with three files in two folders (5 + 7 + 11 bytes) and its catalog, not in
    // any registry; the record knows which folder it is, as the program records it.
    vaults::VaultRecord vault(const fs::path& folder, const std::string& name, const std::string& state = "archived") {
        // The lengths of these texts matter: 5 + 7 + 11 = 23 bytes, the figure the deletion test
        // adds to the catalog's size to get the expected total.
        touch(folder / "2024" / "a.jpg", "aaaaa");
        touch(folder / "2024" / "b.jpg", "bbbbbbb");
        touch(folder / "2025" / "c.jpg", "ccccccccccc");
        EXPECT_TRUE(testing_support::fresh_catalog(folder));
        vaults::VaultRecord r;
        r.path = folder.string();
        r.name = name;
        r.created_at = "2024-01-01 10:00:00";
        r.state = state;
        // Comes last because it needs both the path in the record and the catalog on disk. Tests
        // that build a VaultRecord by hand skip this step and so have a record without an
        // identity.
        EXPECT_TRUE(vaults::note_vault_identity(r));
        return r;
    }
    // Replaces the whole list, so vaults saved earlier and not passed again are forgotten. Without
    // `current` no vault counts as open. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    void save(const std::vector<vaults::VaultRecord>& records, std::optional<std::string> current = std::nullopt) {
        vaults::Registry r;
        r.vaults = records;
        r.current = std::move(current);
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }
    // The vault at `folder` asked to be deleted two days ago.
    void ready(const fs::path& folder) {
        // The identity is read from the folder itself, so the vault must already exist there.
        auto id = vaults::identity_of(folder);
        ASSERT_TRUE(id) << id.error();
        // Two days are 172,800 seconds, well past the 86,400 the wait lasts. The file is written
        // with this single entry, so a wait recorded earlier for another vault is dropped. The
        // vault's id goes in beside the time, because a wait counts only for the vault it was
        // started for.
        ASSERT_TRUE(vaults::save_delete_cooling(
            home.data_home(),
            vaults::CoolingFile{{{core::normalize_path(folder), {now_unix() - 2 * 86'400, id->vault_id}}}}));
    }
    // Loads the list from disk at each call, so it shows what a command really saved. The order is
    // kept, and the comparisons in the tests depend on it.
    std::vector<std::string> registered() const {
        std::vector<std::string> out;
        for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults) out.push_back(v.path);
        return out;
    }
    fs::path trash() const { return home.home() / ".local/share/Trash"; }
    // A catalog with linked RAW rows for the given original paths.
    static void linked_raws(const fs::path& folder, const std::vector<std::string>& originals) {
        // The catalog is opened again on a folder that already has one, and the connection closes
        // when the helper returns. The rows differ only in their original path; photo counts in
        // the tests therefore equal the number of paths given.
        auto conn = testing_support::fresh_catalog(folder);
        ASSERT_TRUE(conn) << conn.error();
        for (const auto& o : originals) {
            auto st = conn->prepare(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
                "original_abs_path) VALUES('h', 1, '2024-01-01', 2024, 1, 'r', 'n', 1, ?1)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, o).run());
        }
    }
};

// ---- the preview's blockers, one situation at a time

TEST_F(VaultDelete, EachBlockerInTheOrderFound) {
    // Each row of the table builds its situation on disk, asks for a preview and compares the
    // complete list of blockers. An extra sentence fails a case just as a missing one does, so
    // each setup must raise its own blocker and no other.
    const fs::path parent = home.vault_parent();
    const std::string unreachable_tail =
        " is not reachable. Connect the drive, or use \u201cRemove from list\u201d to forget this vault without "
        "deleting anything.";
    const std::string outside_tail = " \u2014 Orrerium will not recycle a folder that reaches outside itself.";
    // Setup and expected sentences are functions, not values, so that filling the table touches no
    // disk. A case's folders are made only when its turn comes, which lets many cases share the
    // one path `trip`.
    struct Case {
        std::string what;
        std::function<std::vector<vaults::VaultRecord>()> setup;  // the vault first, then the others
        std::function<std::vector<std::string>()> blockers;
        std::optional<std::string> current = std::nullopt;
        std::optional<fs::path> data_home = std::nullopt;
        bool in_listing_order = false;  // found in the order the folder lists them
    };
    const fs::path trip = parent / "Trip";
    const std::vector<Case> cases = {
        {"not archived", [&] { return std::vector{vault(trip, "Trip", "active")}; },
         [] { return std::vector<std::string>{"Archive this vault first. Only an archived vault can be deleted."}; }},
        {"open, though archived", [&] { return std::vector{vault(trip, "Trip")}; },
         [] { return std::vector<std::string>{"This is the vault you have open. Open a different one first."}; },
         trip.string() + "/"},
        {"the top of a file system", [&] { return std::vector{vault(drives.backup(), "Backup")}; },
         [&] {
             return std::vector<std::string>{drives.backup().string() +
                                             " is the root of a drive \u2014 Orrerium will not recycle a whole disk."};
         }},
        {"missing", [&] { return std::vector{vaults::VaultRecord{(parent / "Gone").string(), "Gone", "", {}, "archived"}}; },
         [&] { return std::vector<std::string>{(parent / "Gone").string() + unreachable_tail}; }},
        {"a link to a folder", [&] {
             // The vault itself is sound, but the record names the link and not the folder behind
             // it. A vault path that is itself a link is answered like a missing folder, and the
             // link is not followed.
             vault(home.base() / "real", "Real");
             fs::create_directories(parent);
             fs::create_directory_symlink(home.base() / "real", parent / "Linked");
             return std::vector{vaults::VaultRecord{(parent / "Linked").string(), "Linked", "", {}, "archived"}};
         },
         [&] { return std::vector<std::string>{(parent / "Linked").string() + unreachable_tail}; }},
        {"holds Orrerium's data folder", [&] { return std::vector{vault(trip, "Trip")}; },
         [&] { return std::vector<std::string>{trip.string() + " overlaps Orrerium's own data folder \u2014 refusing."}; },
         std::nullopt, trip / "data"},
        {"inside Orrerium's data folder", [&] { return std::vector{vault(trip, "Trip")}; },
         [&] { return std::vector<std::string>{trip.string() + " overlaps Orrerium's own data folder \u2014 refusing."}; },
         std::nullopt, parent},
        {"holds another vault", [&] {
             // The third record has the same path as the first. Only "Inner" may be named: a
             // second entry for the same folder is not a vault inside it.
             return std::vector{vault(trip, "Trip"), vault(trip / "2024" / "Inner", "Inner"), vault(trip, "Trip again")};
         },
         [&] {
             return std::vector<std::string>{trip.string() +
                                             " contains the vault \u201cInner\u201d \u2014 refusing, that vault's "
                                             "photos are not part of this one."};
         }},
        {"a linked RAW inside", [&] {
             auto v = vault(trip, "Trip");
             // Three kinds of original path: one inside the vault, one outside it, and one of
             // blanks only. Just the first blocks the deletion; the outside file is not touched by
             // recycling the folder, and the blank path names no file.
             linked_raws(trip, {(trip / "2024" / "IMG_1.CR3").string(), (home.base() / "raw" / "IMG_2.CR3").string(), "  "});
             return std::vector{v};
         },
         [&] {
             return std::vector<std::string>{(trip / "2024" / "IMG_1.CR3").string() +
                                             " is a linked RAW file \u2014 a file you own that Orrerium only ever read "
                                             "\u2014 and it is inside this vault folder. Move it out first. Orrerium "
                                             "never deletes a linked RAW file."};
         }},
        {"a symbolic link inside", [&] {
             auto v = vault(trip, "Trip");
             fs::create_directory_symlink(home.home(), trip / "2025" / "home");
             return std::vector{v};
         },
         [&] {
             return std::vector<std::string>{(trip / "2025" / "home").string() +
                                             " is a symbolic link pointing somewhere else. Remove it first" + outside_tail};
         }},
        {"file systems mounted inside", [&] { return std::vector{vault(home.base() / "drives", "Drives")}; },
         [&] {
             // The loop below sorts the preview's sentences but not these, so the drives must be
             // listed here in the sorted order of their sentences. A drive added in the wrong
             // place would fail the case though the preview is right.
             std::vector<std::string> out;
             for (const fs::path& m : {drives.backup(), drives.nas(), drives.ram(), drives.stick()})
                 out.push_back(m.string() + " is where another file system is mounted. Unmount it first" + outside_tail);
             return out;
         },
         std::nullopt, std::nullopt, true},
        {"65 levels deep", [&] {
             auto v = vault(trip, "Trip");
             fs::path deep = trip;
             // One level beyond the limit: 65 nested folders below the vault are refused, while
             // the next case has 64 and passes. The two cases together fix the edge, so a change
             // of the limit has to change both.
             for (int i = 0; i < 65; ++i) deep /= "d";
             fs::create_directories(deep);
             return std::vector{v};
         },
         [] {
             return std::vector<std::string>{"This folder is nested unusually deeply. Orrerium cannot measure it "
                                             "exactly, and will not recycle what it cannot measure."};
         }},
        {"64 levels deep", [&] {
             auto v = vault(trip, "Trip");
             fs::path deep = trip;
             for (int i = 0; i < 64; ++i) deep /= "d";
             // A file inside the 64th folder does not count as a further level. The folder stays
             // measurable, and the preview has no blocker.
             touch(deep / "bottom.jpg");
             return std::vector{v};
         },
         [] { return std::vector<std::string>{}; }},
        {"a catalog that cannot be read", [&] {
             auto v = vault(trip, "Trip");
             // Overwrites the good catalog with bytes that are no database, after vault() has
             // recorded the identity. Two checks then fail on their own, the one of the identity
             // and the one for linked RAW files, and each adds its sentence, in that order.
             touch(catalog::catalog_path(trip), std::string(4096, 'x'));
             return std::vector{v};
         },
         [&] {
             return std::vector<std::string>{
                 "Orrerium cannot read the catalog in " + trip.string() +
                     " (file is not a database), so it cannot tell it is the vault \u201cTrip\u201d, and will not send "
                     "it to the Trash. Nothing has been touched.",
                 "Orrerium could not finish reading this vault's catalog to check for linked RAW files (Orrerium "
                 "could not read this vault's list of linked RAW files: file is not a database) \u2014 refusing to "
                 "delete a folder it cannot fully account for."};
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto records = k.setup();
        // The first record is the vault being judged; the full list is passed because containment
        // is checked against the others. The data home is replaced in two cases to try the overlap
        // both ways: `trip / "data"` lies inside the vault, and `parent` lies above it.
        auto preview = vaults::delete_preview(records[0], records, k.current, k.data_home.value_or(home.data_home()));
        if (k.in_listing_order) std::sort(preview.blockers.begin(), preview.blockers.end());
        EXPECT_EQ(preview.blockers, k.blockers());
        EXPECT_EQ(preview.confirm_phrase, records[0].name);
        std::error_code ec;
        // Clears the shared path for the next case. Removing a tree takes away a link inside it
        // but not the link's target, so the case that links to the home folder leaves that folder
        // whole. The error code keeps a failed removal from throwing.
        fs::remove_all(trip, ec);
        fs::remove(parent / "Linked", ec);
    }
}

TEST_F(VaultDelete, ASystemFolderIsNeverAVaultToDelete) {
    vaults::VaultRecord etc{"/etc", "Etc", "", {}, "archived"};
    const auto preview = vaults::delete_preview(etc, {etc}, std::nullopt, home.data_home());
    // Only the first sentence is compared. What else the preview may say about /etc, which has no
    // recorded identity here, is left open.
    ASSERT_FALSE(preview.blockers.empty());
    EXPECT_EQ(preview.blockers[0], "/etc overlaps the system folder /etc \u2014 refusing.");
}

TEST_F(VaultDelete, ThePreviewCountsWhatGoesAndNamesWhatStaysWithoutChangingAnything) {
    const fs::path trip = home.vault_parent() / "Trip";
    auto v = vault(trip, "Trip");
    // An original outside the vault is no blocker. It still counts, once as a photo in the catalog
    // and once among the linked originals that stay untouched.
    linked_raws(trip, {(home.base() / "raw" / "IMG_2.CR3").string()});
    fs::create_directories(home.base() / "RAW");
    v.folders.raw_vault_dir = (home.base() / "RAW").string();          // outside, exists: left behind
    v.folders.archive_dir = (home.base() / "Duplicates").string();     // outside, missing: not listed
    v.folders.staging_dir = (trip / ".orrerium" / "staging").string(); // inside: recycled with the vault
    v.folders.staging_dir = trip.string() + "/.orrerium/staging";
    save({v});
    // Taken after the last step of the setup, so any later difference comes from the preview
    // calls.
    const auto before = listing(trip);

    // The same vault asked for in two spellings, once with blanks around the path and a slash at
    // its end. Both must give the path as it is recorded, and the same numbers.
    for (const std::string& asked : {"  " + trip.string() + "/ ", trip.string()}) {
        const Json p = *c.call("vault_delete_preview", {{"path", asked}});
        EXPECT_EQ(p["path"], trip.string());
        EXPECT_EQ(p["name"], "Trip");
        EXPECT_EQ(p["confirm_phrase"], "Trip");
        EXPECT_EQ(p["photo_count"], 1);
        EXPECT_EQ(p["linked_originals_untouched"], 1);
        EXPECT_EQ(p["left_behind"], Json::parse(fmt::format(R"([{{"label": "RAW vault", "path": {}}}])",
                                                             Json((home.base() / "RAW").string()).dump())));
        EXPECT_EQ(p["blockers"], Json::array());
        // The three photos and the catalog; 2024, 2025 and .orrerium.
        std::vector<std::string> keys;
        // The order of the keys is checked as well as their names. They are not in alphabetical
        // order, so a JSON type that sorts its keys would fail here.
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "confirm_phrase", "file_count", "dir_count", "bytes",
                                                  "photo_count", "linked_originals_untouched", "left_behind",
                                                  "blockers"}));
        // The expected totals are added up from the listing, because the catalog's size is not
        // known beforehand. The three folders counted below leave out the vault folder itself,
        // while the report of a real deletion counts it and says four.
        uint64_t files = 0, bytes = 0;
        for (const auto& [path, size] : before)
            if (fs::is_regular_file(path)) ++files, bytes += size;
        EXPECT_EQ(p["file_count"], files);
        EXPECT_EQ(p["dir_count"], 3);
        EXPECT_EQ(p["bytes"], bytes);
    }
    EXPECT_EQ(listing(trip), before) << "a preview must not change the vault's folder";
    // The path differs from the recorded one only in the case of one letter, and that is enough to
    // make it a different folder.
    EXPECT_EQ(c.call("vault_delete_preview", {{"path", (home.vault_parent() / "trip").string()}}).error(),
              "That vault is not in the list.");
}

TEST_F(VaultDelete, RowsStillInTheCatalogsLogAreSeen) {
    const fs::path trip = home.vault_parent() / "Trip";
    auto v = vault(trip, "Trip");
    // This connection has to live until the end of the test. SQLite normally copies the log into
    // the database when the last connection closes, and the rows would then no longer be in the
    // log only.
    auto conn = testing_support::fresh_catalog(trip);
    ASSERT_TRUE(conn);
    // Written while the connection stays open: the rows are in the write-ahead log only.
    auto st = conn->prepare(
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, original_abs_path) "
        "VALUES('h', 1, '2024-01-01', 2024, 1, 'r', 'n', 1, ?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, (trip / "IMG.NEF").string()).run());
    // Guards the test's own premise: with an empty log the checks below would pass without showing
    // that the preview reads rows from it.
    ASSERT_GT(fs::file_size(trip / ".orrerium" / "catalog.db-wal"), 0u);
    const auto preview = vaults::delete_preview(v, {v}, std::nullopt, home.data_home());
    EXPECT_EQ(preview.photo_count, 1u);
    EXPECT_EQ(preview.linked_originals_untouched, 1u);
    ASSERT_EQ(preview.blockers.size(), 1u);
    EXPECT_TRUE(preview.blockers[0].starts_with((trip / "IMG.NEF").string() + " is a linked RAW file"));
}

// ---- the wait and the Trash fit, before any deletion

TEST_F(VaultDelete, TheGuardedSentencesAtTheEdgeOfTheWait) {
    const fs::path trip = home.vault_parent() / "Trip";
    // One vault for each kind of guard: archived on a drive with a Trash, still active, and
    // archived on a share without a Trash.
    save({vault(trip, "Trip"), vault(home.vault_parent() / "Busy", "Busy", "active"), vault(drives.nas() / "Shared", "Shared")});
    const auto probe = trashroom::system_probe();
    // The time is handed to the function instead of being read from the clock, so the edge of the
    // wait can be tested to the second.
    const int64_t now = 1'714'550'400;
    const std::string key = core::normalize_path(trip);
    // Runs one attempt from a known state: the cooling-off file is rewritten each time, empty when
    // `started` has no value, so attempts do not affect one another. Success and refusal both come
    // back as text, and a deletion nobody expected would show up as "deleted" in the comparison.
    const auto at = [&](std::optional<int64_t> started, const fs::path& folder, const std::string& confirm) {
        vaults::CoolingFile file;
        if (started) {
            auto id = vaults::identity_of(folder);
            file.vaults[core::normalize_path(folder)] = {*started, id ? id->vault_id : std::string()};
        }
        EXPECT_TRUE(vaults::save_delete_cooling(home.data_home(), file));
        auto r = vaults::delete_after_cooling_off(c.ctx, folder.string(), confirm, now, "2024-05-01", probe);
        return r ? std::string("deleted") : r.error();
    };
    EXPECT_EQ(at(std::nullopt, trip, "Trip"),
              "Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.");
    const std::string cooling = "\u201cTrip\u201d is still cooling off. About {} more hour(s). Nothing has been touched, "
                                "and you can move it aside instead if you need the folder out of the way now.";
    // A wait just asked for has 24 hours left, not 25; a part hour counts as a whole one.
    EXPECT_EQ(at(now, trip, "Trip"), fmt::format(fmt::runtime(cooling), 24));
    // The hours left are rounded up. After 1 second 86,399 remain, which is still 24 hours; after
    // 3,600 seconds 82,800 remain, exactly 23; after 86,399 seconds the single second left is
    // shown as 1 hour.
    EXPECT_EQ(at(now - 1, trip, "Trip"), fmt::format(fmt::runtime(cooling), 24));
    EXPECT_EQ(at(now - 3'600, trip, "Trip"), fmt::format(fmt::runtime(cooling), 23));
    EXPECT_EQ(at(now - 86'399, trip, "Trip"), fmt::format(fmt::runtime(cooling), 1));
    // Exactly a day: ready, so the next guard speaks (the name typed in another case).
    EXPECT_EQ(at(now - 86'400, trip, "trip"), "Type the vault's name exactly to confirm: \u201cTrip\u201d.");
    EXPECT_TRUE(fs::exists(trip));
    EXPECT_EQ(at(now - 86'400, home.vault_parent() / "Busy", "Busy"),
              "Archive \u201cBusy\u201d first. Only an archived vault can be deleted.");
    // A share without a Trash: never deleted, only moved aside.
    EXPECT_EQ(at(now - 90'000, drives.nas() / "Shared", "Shared"),
              "at least one of these paths is on a volume with NO Trash \u2014 anything deleted there is gone for good. [" +
                  drives.nas().string() + ": no Trash on this volume] Nothing was deleted. You can move it aside "
                  "instead, to " + (drives.nas() / "Shared (pending delete 2024-05-01)").string() +
                  " \u2014 that renames the folder, keeps every byte, and can be undone by renaming it back.");
    // Every attempt above ended in a refusal, so the list must still hold all three vaults.
    EXPECT_EQ(registered().size(), 3u);
}

TEST_F(VaultDelete, TheOpenVaultIsRefusedBeforeAnyOtherCheck) {
    const fs::path trip = home.vault_parent() / "Trip";
    // No wait is recorded, so the missing request would be a reason to refuse as well. Getting the
    // sentence about the open vault shows that this check comes first.
    save({vault(trip, "Trip")}, core::normalize_path(trip));
    const auto probe = trashroom::system_probe();
    auto r = vaults::delete_after_cooling_off(c.ctx, trip.string(), "Trip", now_unix(), core::today_ymd(), probe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This is the vault you have open. Open a different one first.");
}

// ---- deleting, as the page does it

TEST_F(VaultDelete, TheFolderGoesToTheTrashAndLeavesTheList) {
    // The two blanks in the name are intended: they show that blanks inside a name count when it
    // is typed and that they survive in the name used in the Trash.
    const fs::path trip = home.vault_parent() / "My  Trip";
    const fs::path keep = home.vault_parent() / "Keep";
    save({vault(trip, "My  Trip"), vault(keep, "Keep")});
    ready(trip);

    // Neither command deletes before the wait is over, vault_delete included.
    ASSERT_TRUE(vaults::save_delete_cooling(home.data_home(), {}));
    // The name is typed correctly, so the missing wait is the only thing that can stop these
    // calls.
    for (const char* name : {"vault_delete", "vault_delete_guarded"})
        EXPECT_EQ(c.call(name, {{"path", trip.string()}, {"confirm", "My  Trip"}}).error(),
                  "Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.");
    ready(trip);
    // The name exactly: case and inner spacing count; white space around it does not.
    for (const char* typed : {"my  trip", "My Trip", "MY  TRIP", ""})
        EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", typed}}).error(),
                  "Type the vault's name exactly to confirm: \u201cMy  Trip\u201d.")
            << typed;
    EXPECT_TRUE(fs::exists(trip / "2024" / "a.jpg"));

    // The three photos and the catalog, in 2024, 2025 and .orrerium and the vault folder itself.
    const uint64_t bytes = 23 + fs::file_size(catalog::catalog_path(trip));
    // Blanks around the path and a tab and blanks around the name are dropped before comparing, so
    // this counts as an exact match.
    auto report = c.call("vault_delete_guarded", {{"path", " " + trip.string() + " "}, {"confirm", "\tMy  Trip  "}});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, Json::parse(fmt::format(R"({{"files_recycled": 4, "dirs_recycled": 4, "bytes_recycled": {},
                                       "linked_originals_untouched": 0, "left_behind": [], "errors": []}})",
                                               bytes)));
    EXPECT_FALSE(fs::exists(trip));
    EXPECT_EQ(read(trash() / "files" / "My  Trip" / "2025" / "c.jpg"), "ccccccccccc");
    const std::string info = read(trash() / "info" / "My  Trip.trashinfo");
    // The Trash keeps the original place in encoded form on a Path line, which is what a file
    // manager needs to put the folder back.
    EXPECT_NE(info.find("Path=" + platform::trash_encode_path(trip.string()) + "\n"), std::string::npos) << info;
    EXPECT_EQ(registered(), std::vector<std::string>{keep.string()});
    EXPECT_TRUE(vaults::load_delete_cooling(home.data_home())->vaults.empty()) << "the wait ends with the deletion";
    // Asking again finds no record, so the answer is about the list and not about the wait that
    // was just cleared.
    EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "My  Trip"}}).error(),
              "That vault is not in the list.");
}

// Killed once the folder is in the Trash and before the vault list is saved: the list still
// names a vault that is gone. The next start of the program settles the recorded deletion by
// what stands at the vault's place: the folder gone, its record leaves the list with its wait;
// the very folder put back from the Trash before that start, it stays listed, as it is. The
// other vault stays listed either way, and nothing is left recorded.
TEST_F(VaultDelete, KilledBeforeTheListFollowedTheNextStartSettlesTheDeletion) {
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    struct Case {
        const char* name;
        bool put_back;  // the user takes the folder back out of the Trash before the start
    };
    const Case cases[] = {{"left in the Trash", false}, {"put back from the Trash first", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case has its own folder name, because the first one leaves its folder in the Trash
        // and a second of the same name would collide with it there.
        const fs::path trip = home.vault_parent() / (std::string("Trip ") + (k.put_back ? "back" : "gone"));
        const fs::path keep = home.vault_parent() / "Keep";
        // The first round makes both vaults. In the second, "Keep" is on disk already and is the
        // only entry the first round left, so its record is taken over from position 0 instead of
        // being made anew.
        if (!fs::exists(keep)) save({vault(trip, "Trip"), vault(keep, "Keep")});
        else save({vault(trip, "Trip"), vaults::load_registry(home.data_home()).registry.vaults.at(0)});
        ready(trip);
        // A forked child has only the thread that called fork. A lock held by another thread at
        // that moment would stay locked in the child for good, so the threads have to be quiet
        // first.
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            // The observer runs once the folder is sent and before the list is saved, so leaving
            // here stops the deletion exactly between the two. `_exit` runs no destructors, which
            // also keeps the child from clearing away the temporary home the parent still uses.
            vaults::observe_vault_sent([] { ::_exit(9); });
            (void)vaults::vault_delete_guarded(c.ctx, trip.string(), "Trip");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Code 9 comes only from the observer. Code 0 would mean the deletion ran to its end or
        // was refused without reaching it, and a child stopped by its alarm does not count as
        // exited.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the send: " << status;
        const fs::path in_trash = trash() / "files" / trip.filename();
        ASSERT_FALSE(fs::exists(trip));
        ASSERT_EQ(read(in_trash / "2024" / "a.jpg"), "aaaaa");
        ASSERT_EQ(registered(), (std::vector<std::string>{trip.string(), keep.string()}));
        // A rename keeps it the very same folder with the same catalog. That lets the next start
        // recognise it as the recorded vault and not as something new at the old path.
        if (k.put_back) fs::rename(in_trash, trip);

        // Port 0 lets the system choose a free port, so the test does not depend on one being
        // unused.
        auto program = testing_support::start_program(home.home(), {"--no-window", "--port", "0"});
        // Waiting for the line with the link makes sure the program has come up before it is told
        // to stop.
        ASSERT_TRUE(testing_support::find_key_link(testing_support::read_line(program.out)))
            << "the program did not start";
        ::kill(program.pid, SIGTERM);
        const std::string errors = testing_support::read_all_errors(program);
        EXPECT_EQ(testing_support::stop_program(program), 0) << errors;
        EXPECT_NE(errors.find(k.put_back ? "vault deletion: \u201cTrip\u201d at " + trip.string() +
                                               " was never sent to the Trash, and stays in the list"
                                         : "vault deletion: \u201cTrip\u201d (" + trip.string() +
                                               ") had gone to the Trash before Orrerium stopped"),
                  std::string::npos)
            << errors;
        // The wait shares the fate of the record: put back, the vault stays listed and its request
        // still counts; gone, both are removed.
        if (k.put_back) {
            EXPECT_EQ(registered(), (std::vector<std::string>{trip.string(), keep.string()}));
            EXPECT_EQ(read(trip / "2025" / "c.jpg"), "ccccccccccc");
            EXPECT_EQ(vaults::load_delete_cooling(home.data_home())->vaults.size(), 1u);
        } else {
            EXPECT_EQ(registered(), std::vector<std::string>{keep.string()});
            EXPECT_EQ(read(in_trash / "2025" / "c.jpg"), "ccccccccccc");
            EXPECT_TRUE(vaults::load_delete_cooling(home.data_home())->vaults.empty());
        }
        EXPECT_TRUE(fs::exists(keep / "2024" / "a.jpg"));
        // Opened without making it, so the store must be there already, left by the interrupted
        // deletion. An empty list of pending entries shows that the start settled the record in
        // both cases, and a further start has nothing to repeat.
        auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        ASSERT_TRUE(vaults::save_delete_cooling(home.data_home(), {}));
    }
}

// Once the guards are passed, a failure of the Trash is told inside a successful answer, in its
// `errors` list, and not as an error of the command. Callers have to look at both.
TEST_F(VaultDelete, ATrashRefusalKeepsTheVaultListedAndItsWait) {
    const fs::path trip = home.vault_parent() / "Trip";
    save({vault(trip, "Trip")});
    ready(trip);
    // The Trash's list of where items came from cannot be made: a plain file holds its name.
    touch(trash() / "info", "not a folder");
    auto report = c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["files_recycled"], 0);
    EXPECT_EQ((*report)["dirs_recycled"], 0);
    EXPECT_EQ((*report)["bytes_recycled"], 0);
    const auto errors = (*report)["errors"].get<std::vector<std::string>>();
    // Two sentences are expected: the reason the Trash gave, and what follows for the user, that
    // the folder and its place in the list are unchanged.
    ASSERT_EQ(errors.size(), 2u) << report->dump();
    EXPECT_TRUE(errors[0].starts_with("could not recycle " + trip.string() + ": ")) << errors[0];
    EXPECT_EQ(errors[1], trip.string() + " is still on disk \u2014 nothing was removed from the list.");
    EXPECT_EQ(registered(), std::vector<std::string>{trip.string()});
    EXPECT_EQ(read(trip / "2024" / "a.jpg"), "aaaaa");
    EXPECT_EQ(vaults::load_delete_cooling(home.data_home())->vaults.size(), 1u) << "a retry needs no new wait";
}

// The wait belongs to the vault that was asked for, not to its path: a vault made later where
// one stood whose deletion was asked for days ago (forgotten from the list and its folder
// moved away by hand, then a new vault of the same name made) waits its own day.
TEST_F(VaultDelete, AVaultMadeWhereAnAskedForOneStoodWaitsItsOwnDay) {
    const fs::path trip = home.vault_parent() / "Trip";
    save({vault(trip, "Trip")});
    ready(trip);
    const int64_t asked = vaults::load_delete_cooling(home.data_home())->vaults.begin()->second.started_at;
    // Moves the first vault away while its entry in the cooling-off file stays, still under this
    // path and with the old vault's id.
    fs::rename(trip, home.base() / "Trip kept");
    save({vault(trip, "Trip")});  // another catalog, another vault, at the same path
    touch(trip / "2026" / "new.jpg", "the new vault's photo");
    const auto before = listing(trip);

    const Json plan = *c.call("vault_delete_plan", {{"path", trip.string()}});
    // The entry is found by path, but its id is not that of the vault standing there now, so the
    // plan treats the wait as never started.
    EXPECT_EQ(plan["cooling_off"], (Json{{"state", "not_started"}})) << plan.dump();
    EXPECT_EQ(plan["recycle_allowed"], false);
    EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}).error(),
              "Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.");
    EXPECT_EQ(read(trip / "2026" / "new.jpg"), "the new vault's photo");
    EXPECT_EQ(registered(), std::vector<std::string>{trip.string()});

    // Asked for now, its own wait begins: the old request is not kept for it.
    const Json asked_now = *c.call("vault_delete_request", {{"path", trip.string()}});
    EXPECT_EQ(asked_now["cooling_off"]["state"], "waiting") << asked_now.dump();
    EXPECT_GT(asked_now["cooling_off"]["started_at"].get<int64_t>(), asked);
    // The length is in bytes: each curly quote takes 3 in UTF-8, so 3 + 4 + 3 for the quoted name
    // and 21 for the rest make 31. A different name or wording needs a new number.
    EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}).error().substr(0, 31),
              "\u201cTrip\u201d is still cooling off");
    EXPECT_EQ(read(home.base() / "Trip kept" / "2024" / "a.jpg"), "aaaaa");
    EXPECT_EQ(listing(trip), before) << "a refused deletion touches nothing";
}

TEST_F(VaultDelete, AJobHoldingTheGateStopsTheDeletion) {
    const fs::path trip = home.vault_parent() / "Trip";
    save({vault(trip, "Trip")});
    ready(trip);
    {
        // The gate is held only for this block and given back at its closing brace. The same call
        // is then made again and succeeds without a new wait, so the refusal did not use up the
        // request.
        auto gate = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}).error(),
                  "An import or background job is running. Pause or finish it, then switch vaults.");
    }
    EXPECT_TRUE(fs::exists(trip));
    EXPECT_TRUE(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}));
    EXPECT_FALSE(fs::exists(trip));
}

// A vault another program has open (another data home, another account on a shared drive) is
// neither sent to the Trash nor moved aside under it: that program would go on writing into a
// folder gone from its place. The refusal names the program, and once it lets go the vault goes.
TEST_F(VaultDelete, AVaultAnotherProgramHasOpenStaysWhereItIs) {
    const fs::path trip = home.vault_parent() / "Trip";
    save({vault(trip, "Trip")});
    ready(trip);
    const catalog::LibraryLocksForTests enforced(home.data_home().string());
    // Plays the other program from within this process. That works because flock belongs to the
    // open file description and not to the process, so a second opening of the same file meets the
    // lock as a stranger would.
    const int other = ::open(catalog::library_lock_path(trip).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const std::string holder = R"({"pid":777,"host":"den","data_home":"/home/kim/.local/share/Orrerium"})";
    // The holder describes itself in the lock file. The refusal takes process, host and data home
    // from this text, so the values must match the sentence expected below.
    ASSERT_EQ(::pwrite(other, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
    // Taken after the lock file was made and filled, so the listing includes it and a change of
    // its size would be noticed.
    const auto before = listing(trip);

    const std::string named = "The library at " + trip.string() + " is open in another Orrerium: process 777 on "
                              "\u201cden\u201d, whose data home is /home/kim/.local/share/Orrerium.";
    struct Case {
        const char* command;
        const char* confirm;
        const char* act;
    };
    // The two deleting commands are confirmed with the vault's name, moving aside with the word
    // MOVE. Each gets its correct confirmation here, so the lock is the only reason left to
    // refuse.
    for (const Case& k : {Case{"vault_delete", "Trip", "send it to the Trash"},
                          Case{"vault_delete_guarded", "Trip", "send it to the Trash"},
                          Case{"vault_rename_aside", "MOVE", "move it aside"}}) {
        SCOPED_TRACE(k.command);
        auto refused = c.call(k.command, {{"path", trip.string()}, {"confirm", k.confirm}});
        ASSERT_FALSE(refused) << refused->dump();
        EXPECT_TRUE(refused.error().starts_with(named)) << refused.error();
        EXPECT_TRUE(refused.error().ends_with(fmt::format(
            "Orrerium will not {} meanwhile. Nothing has been touched.", k.act)))
            << refused.error();
        EXPECT_EQ(listing(trip), before);
        EXPECT_EQ(registered(), std::vector<std::string>{trip.string()});
    }
    // A look writes nothing into the vault, its lock file included.
    ASSERT_TRUE(c.call("vault_delete_preview", {{"path", trip.string()}}));
    EXPECT_EQ(listing(trip), before);

    ::close(other);
    // Closing the only descriptor released the lock. The wait from the start of the test still
    // holds after three refusals, so the deletion now goes through.
    ASSERT_TRUE(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}));
    EXPECT_FALSE(fs::exists(trip));
    EXPECT_EQ(read(trash() / "files" / "Trip" / "2024" / "a.jpg"), "aaaaa");
}

TEST_F(VaultDelete, RecyclingNeverTouchesTheProtectedCopy) {
    const fs::path trip = home.vault_parent() / "Trip";
    vault(trip, "Trip");
    settings::Settings s;
    s.originals_vault_dir = (trip / "copy").string();
    // Publishes the protected folder for the whole process, not just for this test. The root is
    // then read back from the published list, and that is the path the refusals quote.
    settings::refresh_managed_roots(s);
    ASSERT_FALSE(settings::protected_copy_roots().empty());
    const fs::path root = settings::protected_copy_roots().front();
    touch(root / "2024" / "Jan" / "a.jpg");
    vaults::RemovalTally holds, inside;
    // Calls the last step directly, without list, wait or typed name, so the refusal has to come
    // from the recycling itself. Both directions are tried: a folder that holds the protected
    // copy, and one that lies inside it.
    vaults::recycle_vault_folder(trip, holds, looked_at(trip));
    vaults::recycle_vault_folder(root / "2024", inside, looked_at(root / "2024"));
    // Resets the published setting before the checks, because a failed ASSERT leaves the test at
    // once and would pass the protected root on to later tests.
    settings::refresh_managed_roots(settings::Settings{});
    ASSERT_EQ(holds.errors.size(), 1u);
    EXPECT_EQ(holds.errors[0], trip.string() + " holds the protected copy (" + root.string() +
                                   "). Orrerium never deletes, moves or changes anything there \u2014 that is the whole "
                                   "point of it. Remove it with your file manager if you really mean to.");
    EXPECT_EQ(holds.problems, 1u);
    ASSERT_EQ(inside.errors.size(), 1u);
    EXPECT_NE(inside.errors[0].find("is inside the protected copy"), std::string::npos);
    EXPECT_EQ(holds.recycled_items + inside.recycled_items, 0u);
    EXPECT_TRUE(fs::exists(root / "2024" / "Jan" / "a.jpg"));

    // The top of a file system is refused without counting a problem; a missing folder is
    // nothing to do.
    vaults::RemovalTally top;
    vaults::recycle_vault_folder(drives.backup(), top, looked_at(drives.backup()));
    // The missing folder adds no sentence to the shared tally, so the comparison below finds only
    // the one for the drive.
    vaults::recycle_vault_folder(home.base() / "nowhere", top, library::HeldFolder());
    EXPECT_EQ(top.errors, std::vector<std::string>{"refusing to recycle " + drives.backup().string() +
                                                   " \u2014 not a subfolder"});
    EXPECT_EQ(top.problems, 0u);
}

// The vault reached under a second name (a bind mount of the vaults' folder, or a link to it) is
// judged by what its folders are: it is still the vault open, still holds the other vault and
// the protected copy, and recycling it is refused with nothing moved.
TEST_F(VaultDelete, AVaultUnderASecondNameStillHoldsWhatItHolds) {
    const fs::path trip = home.vault_parent() / "Trip";
    const vaults::VaultRecord inner = vault(trip / "2024" / "Inner", "Inner");
    const vaults::VaultRecord recorded = vault(trip, "Trip");
    settings::Settings s;
    s.originals_vault_dir = (trip / "copy").string();
    settings::refresh_managed_roots(s);
    ASSERT_FALSE(settings::protected_copy_roots().empty());
    const fs::path root = settings::protected_copy_roots().front();
    touch(root / "2024" / "a.jpg");
    const auto before = listing(home.vault_parent());
    // Each blocker of the preview and each refusal of recycling, with the vaults' folder at `names`.
    const auto answers = [&](const fs::path& names) {
        // The same folder under another path: the identity is copied from the recorded vault,
        // while the open vault and the inner one are still given under their first names.
        // Comparing path texts would find no match, so the checks have to recognise the folders
        // themselves.
        vaults::VaultRecord again;
        again.path = (names / "Trip").string();
        again.name = "Trip";
        again.state = "archived";
        again.identity = recorded.identity;
        std::string out;
        for (const auto& b : vaults::delete_preview(again, {again, inner}, trip.string(), home.data_home()).blockers)
            out += b + "\n";
        vaults::RemovalTally tally;
        vaults::recycle_vault_folder(again.path, tally, looked_at(again.path));
        for (const auto& e : tally.errors) out += e + "\n";
        return out + fmt::format("{} sent to the Trash\n", tally.recycled_items);
    };
    // The refusals name the vault by the path it was asked for, but the protected copy by its
    // published one. The order is fixed: the two blockers of the preview first, then the refusal
    // of the recycling and the count of 0.
    const auto wanted = [&](const fs::path& names) {
        const std::string shown = (names / "Trip").string();
        return "This is the vault you have open. Open a different one first.\n" + shown +
               " contains the vault \u201cInner\u201d \u2014 refusing, that vault's photos are not part of this "
               "one.\n" +
               shown + " holds the protected copy (" + root.string() +
               "). Orrerium never deletes, moves or changes anything there \u2014 that is the whole point of it. "
               "Remove it with your file manager if you really mean to.\n0 sent to the Trash\n";
    };

    const fs::path linked = home.base() / "linked";
    // The link stands above the vault and not at it: `linked/Trip` ends in a real folder. That
    // sets it apart from the case where the vault path is itself a link and the vault counts as
    // not reachable.
    fs::create_directory_symlink(home.vault_parent(), linked);
    EXPECT_EQ(answers(linked), wanted(linked));

    const fs::path mounted = home.base() / "mounted";
    fs::create_directories(mounted);
    const std::string said = testing_support::in_second_mount(home.vault_parent(), mounted, answers);
    // Comes before the checks and the possible skip, since either can end the test and the setting
    // outlives it. The listing is compared before the skip too, so the part with the link is
    // judged even where no second mount can be made.
    settings::refresh_managed_roots(settings::Settings{});
    EXPECT_EQ(listing(home.vault_parent()), before);
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, wanted(mounted));
}

TEST_F(VaultDelete, HostileArgumentsAndNamesFindNothingAndBreakNothing) {
    const fs::path trip = home.vault_parent() / "Trip";
    auto v = vault(trip, "Trip");
    // A name that is not UTF-8 inside the folder still yields a sentence the page can read.
    fs::create_symlink("/etc/passwd", trip / "2024" / "\xff\xfe");
    save({v});
    for (const char* name : {"vault_delete_preview", "vault_delete", "vault_delete_guarded"}) {
        SCOPED_TRACE(name);
        // None of these is the vault's path, though one passes through it: `Trip/../Trip/..` ends
        // at the parent folder. No wait is recorded yet either, so both accepted answers are
        // refusals.
        for (const Json& path : {Json("/"), Json(""), Json("../../.."), Json(trip.string() + "/../Trip/.."),
                                 Json("Trip"), Json(std::string(5000, '/'))}) {
            auto a = c.call(name, {{"path", path}, {"confirm", "Trip"}});
            ASSERT_FALSE(a) << path.dump();
            EXPECT_TRUE(a.error() == "That vault is not in the list." ||
                        a.error().starts_with("Ask for this vault to be deleted first"))
                << a.error();
        }
        // A value of the wrong type is refused by name of argument and command, before any vault
        // is looked up.
        auto typed = c.call(name, {{"path", 5}, {"confirm", "Trip"}});
        ASSERT_FALSE(typed);
        EXPECT_TRUE(typed.error().starts_with("invalid args `path` for command `" + std::string(name) + "`"))
            << typed.error();
    }
    ready(trip);
    auto confirm = c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", Json::array({"Trip"})}});
    ASSERT_FALSE(confirm);
    EXPECT_TRUE(confirm.error().starts_with("invalid args `confirm`")) << confirm.error();

    auto preview = c.call("vault_delete_preview", {{"path", trip.string()}});
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ((*preview)["blockers"].size(), 1u);
    // The name consists of two bytes that are not valid UTF-8, and each is shown as one
    // replacement character. JSON text has to be valid Unicode, so the raw bytes could not be
    // passed on in the answer.
    EXPECT_EQ((*preview)["blockers"][0], (trip / "2024").string() +
                                             "/\uFFFD\uFFFD is a symbolic link pointing somewhere else. Remove it first "
                                             "\u2014 Orrerium will not recycle a folder that reaches outside itself.");
    // The wait is over and the name is right, yet the deletion gives the same sentence as the
    // preview. It makes these checks itself and does not rely on the page having asked for a
    // preview.
    EXPECT_EQ(c.call("vault_delete_guarded", {{"path", trip.string()}, {"confirm", "Trip"}}).error(),
              (*preview)["blockers"][0]);
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_TRUE(fs::exists(trip / "2024" / "a.jpg"));
}

// On another file system the folder goes to that file system's own Trash, by a rename: the
// very same files, nothing copied.
TEST(RecycleVaultFolder, OneRenameIntoTheTrashOfItsOwnFileSystem) {
    testing_support::TrashEnv env;
    // Needs a second file system that can be written to. Where the machine offers none, the test
    // is skipped with the reason.
    if (!env.second()) GTEST_SKIP() << env.second_reason();
    const fs::path vault = *env.second() / "Vault on a stick";
    touch(vault / "2024" / "a.jpg", "aaaa");
    touch(vault / ".orrerium" / "catalog.db", "cccccc");
    struct stat before {};
    // Device and inode number identify a file. A rename within one file system keeps both, while a
    // copy would get a new inode, so comparing them afterwards tells the two apart.
    ASSERT_EQ(::stat((vault / "2024" / "a.jpg").c_str(), &before), 0);
    vaults::RemovalTally tally;
    vaults::recycle_vault_folder(vault, tally, looked_at(vault));
    EXPECT_TRUE(tally.errors.empty()) << tally.errors[0];
    // The folder counts as one item however much it holds, while the bytes are those of the files
    // inside: 4 + 6 = 10.
    EXPECT_EQ(tally.recycled_items, 1u);
    EXPECT_EQ(tally.recycled_bytes, 10u);
    EXPECT_FALSE(fs::exists(vault));
    auto listed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(listed);
    // Points into `listed`, which must stay alive and unchanged as long as the pointer is used.
    // The entry is found by its original path, since its name in the Trash may differ.
    const platform::TrashEntry* entry = nullptr;
    for (const auto& e : *listed)
        if (e.original == vault) entry = &e;
    ASSERT_TRUE(entry);
    struct stat after {};
    ASSERT_EQ(::stat((entry->stored / "2024" / "a.jpg").c_str(), &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(env.home_trash() / "files" / "Vault on a stick"));
}

// A folder goes only as the one its caller looked at: another folder of someone's put at the
// path after the look, a link to it, or no look at all leaves what stands there where it is,
// with a sentence, and nothing reaches the Trash.
TEST(RecycleVaultFolder, OnlyTheFolderLookedAtGoes) {
    testing_support::TrashEnv env;
    const fs::path vault = env.first() / "Old vault";
    const fs::path someones = env.first() / "Someone's photos";
    touch(someones / "2024" / "kept.jpg", "the user's own");
    struct Case {
        const char* what;
        bool stamped;
        bool link;
    };
    for (const Case& k : {Case{"another folder put at its path", true, false}, Case{"a link put at its path", true, true},
                          Case{"no look at all", false, false}}) {
        SCOPED_TRACE(k.what);
        touch(vault / "2024" / "a.jpg", "aaaa");
        // The look comes before the swap. It keeps the old folder open, and so its inode cannot be
        // given to the folder made next at the same path; the two stay distinguishable even though
        // the name is the same.
        library::HeldFolder looked = k.stamped ? looked_at(vault) : library::HeldFolder();
        if (k.stamped) {
            fs::remove_all(vault);
            if (k.link) fs::create_directory_symlink(someones, vault);
            else touch(vault / "2024" / "b.jpg", "someone's");
        }
        vaults::RemovalTally tally;
        vaults::recycle_vault_folder(vault, tally, looked);
        EXPECT_EQ(tally.recycled_items, 0u);
        ASSERT_EQ(tally.errors.size(), 1u);
        EXPECT_NE(tally.errors[0].find(vault.string()), std::string::npos) << tally.errors[0];
        // Asks about the entry itself. A plain `exists` would follow a link and answer for its
        // target, and so could miss that the link was removed, or that a link had reached the
        // Trash.
        EXPECT_TRUE(fs::exists(fs::symlink_status(vault)));
        EXPECT_EQ(env.read(someones / "2024" / "kept.jpg"), "the user's own");
        EXPECT_FALSE(fs::exists(fs::symlink_status(env.home_trash() / "files" / "Old vault")));
        if (fs::is_symlink(vault)) fs::remove(vault);
        else fs::remove_all(vault);
    }
}

TEST(FolderBytes, CountsFilesNotLinksNorFolders) {
    testing_support::TempDir dir;
    touch(dir / "a/b/c.bin", std::string(100, 'c'));
    touch(dir / "d.bin", std::string(23, 'd'));
    // Lies beside the temporary folder and not in it, so that only the link `out` leads there. The
    // temporary folder's own cleanup does not cover it, which is why the last line of the test
    // removes it.
    touch(dir.path().parent_path() / (dir.path().filename().string() + "-outside") / "big.bin", std::string(5000, 'o'));
    fs::create_directory_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-outside"), dir / "out");
    fs::create_symlink(dir / "d.bin", dir / "a/d-link");
    // 100 + 23 = 123. Following the link to the folder would add 5,000, and counting the link to
    // `d.bin` as its file would add another 23.
    EXPECT_EQ(vaults::folder_bytes(dir.path()), 123u);
    // A folder that does not exist measures 0 and raises no error, so a result of 0 does not tell
    // an empty folder from a missing one.
    EXPECT_EQ(vaults::folder_bytes(dir / "missing"), 0u);
    fs::remove_all(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
}

}  // namespace
