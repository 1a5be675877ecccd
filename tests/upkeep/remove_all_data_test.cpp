// Removing all of Orrerium's data for one vault: what goes to the test's own Trash, what
// stays (the dated folders unless asked, linked RAW files, the protected copy, the program's
// own settings and the other vaults), and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <span>

#include <fmt/format.h>

#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/fresh_catalog.h"
#include "support/library_test.h"
#include "support/published_switches.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "upkeep/upkeep.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace upkeep_remove_all_data_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

std::string hash_of(const std::string& text) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A folder's identity as a Go run records its own folder.
std::string folder_identity(const fs::path& folder) {
    struct stat st{};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    return own_file::Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}.text();
}

class RemoveAllData : public testing_support::LibraryTest {
  protected:
    // The protected-copy roots the test plants and the settings the removal clears are
    // published: put back at its end.
    testing_support::KeptPublishedSwitches switches;
    fs::path other = home.base() / "other-vault";
    fs::path card = home.base() / "card";
    fs::path protected_root = home.base() / "second";
    fs::path vault = home.base() / "raw-vault";

    fs::path videos = home.base() / "videos";

    void put(const fs::path& p, const std::string& what = "x") { TrashEnv::write(p.is_absolute() ? p : lib / p, what); }

    void plant() {
        auto s = c.state.settings_copy();
        s.originals_vault_dir = protected_root.string();
        s.raw_vault_dir = vault.string();
        c.state.replace_settings(s);
        settings::refresh_managed_roots(s);
        ASSERT_TRUE(settings::save_settings(s));
        // Two vaults known: this one and another that must stay listed.
        auto rec = vaults::reconcile_registry(c.state);
        fs::create_directories(other);
        rec.registry.vaults.push_back(vaults::VaultRecord{other.string(), "Other", "2024-01-01", {}, "active"});
        ASSERT_TRUE(vaults::save_registry(rec.data_home, rec.registry));

        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
             "original_abs_path) VALUES "
             "(1,'h1',5,'t',2024,5,'2024/05/a.jpg','a.jpg',0,NULL),"
             "(2,'h2',5,'t',2024,5,'2024/05/c.jpg','c.jpg',0,NULL),"
             "(3,'h3',5,'t',2024,5,'" + (card / "b.nef").string() + "','b.nef',1,'" + (card / "b.nef").string() + "')");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',5),"
             "(2,'original_copy','2024/05/c.jpg',5),(3,'original_copy','" + (card / "b.nef").string() + "',5),"
             "(1,'thumb','.orrerium/thumbs/h1/h1.jpg',5),(1,'screen','.orrerium/derived/screen/h1/h1.jpg',5),"
             "(3,'thumb','" + (vault / ".orrerium/thumbs/h3/h3.jpg").string() + "',5)");
        exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
             "likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg','" + hash_of("x") +
             "',0,1,'held.jpg','/card/held.jpg',1,90,'t',2024,5)");
        put("2024/05/a.jpg");
        put("2024/05/notes.txt");  // not Orrerium's: stays even with the copies
        put(card / "b.nef", "the user's RAW");
        put(".orrerium/thumbs/h1/h1.jpg");
        put(".orrerium/derived/screen/h1/h1.jpg");
        put(".orrerium/review/held.jpg");
        put(".orrerium/backups/catalog-20240101-120000.db");
        exec("INSERT INTO catalog_backups(name, bytes, hash) VALUES ('catalog-20240101-120000.db', 1, '" + hash_of("x") +
             "')");
        // A Go run's own folder in the library's staging folder, with the copy a kill left there.
        const fs::path run = lib / ".orrerium/staging" / (".qz-go-" + std::string(32, 'e'));
        put(run / "qz_3999999_1.tmp", "a staging copy");
        exec(fmt::format("INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES ('import_staging_folder', '', '', 'go', '{1}', json_object('folder', '{0}', 'pid', 3999999, 'started', NULL))",
                         run.string(), folder_identity(run)));
        put(".orrerium/recycle-journals/keep.jsonl");  // not a target
        put("Duplicates Archive/2024/d.jpg");
        // The archived duplicate the catalog records there.
        exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, raw_linked) VALUES ('" +
             hash_of("x") + "', 1, 'd.jpg', '/card/d.jpg', '" + (lib / "Duplicates Archive/2024/d.jpg").string() +
             "', 0)");
        put(vault / ".orrerium/thumbs/h3/h3.jpg");
        put(vault / "2024/05/raw.nef");
        put(protected_root / "orrerium/pictures/originals/2024/05/a.jpg", "protected");
    }
    // The catalog swapped for another file (or a link) of the same length once Remove all data
    // noted its catalog files; the catalog back in place afterwards.
    void a_file_at_the_catalogs_name_stays(bool link) {
        const fs::path db = lib / ".orrerium/catalog.db";
        const fs::path kept = home.base() / "catalog-kept.db";
        const fs::path someones = home.base() / "someones.db";
        plant();
        upkeep::observe_catalog_files_noted([&] {
            const std::string other(fs::file_size(db), 's');
            TrashEnv::write(someones, other);
            fs::rename(db, kept);
            if (link) fs::create_symlink(someones, db);
            else TrashEnv::write(db, other);
        });
        const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
        upkeep::observe_catalog_files_noted({});
        EXPECT_FALSE(trashed().contains(db.string())) << out.dump();
        EXPECT_EQ(fs::is_symlink(db), link);
        EXPECT_TRUE(TrashEnv::read(db) == TrashEnv::read(someones));
        bool said = false;
        for (const auto& e : out["errors"])
            said = said || e.get<std::string>().starts_with("Orrerium did not send " + db.string() + " to the Trash");
        EXPECT_TRUE(said) << out.dump();
        // The catalog stayed, so the library is still the one the settings name.
        EXPECT_EQ(c.state.settings_copy().library_root, lib.string());
        fs::remove(db);
        fs::rename(kept, db);
        consistency.opt_out("the working folders went to the Trash while the catalog stayed, as Remove all data leaves "
                            "a library whose catalog could not go");
    }
    // Another file put at the name of a file Orrerium knows only by where it stands, once the
    // removal has looked at it: a working folder's file whose row records no content (in a
    // folder that goes file by file, as a stranger is in it too), or a staging copy a cut-short
    // import left in its own folder in a staging folder of the user's.
    void a_file_swapped_in_after_the_look_stays(bool staging_copy) {
        plant();
        fs::path target = lib / ".orrerium/thumbs/h1/h1.jpg";
        if (staging_copy) {
            const fs::path scratch = home.base() / "Documents/Scratch";
            const fs::path run = scratch / (".qz-go-" + std::string(32, 'a'));
            target = run / "qz_3999999_1.tmp";
            put(target, "a staging copy");
            exec(fmt::format("INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES ('import_staging_folder', '', '', 'go', '{1}', json_object('folder', '{0}', 'pid', 3999999, 'started', NULL))",
                             run.string(), folder_identity(run)));
            auto s = c.state.settings_copy();
            s.staging_dir = scratch.string();
            c.state.replace_settings(s);
        } else {
            put(".orrerium/thumbs/h1/sync-conflict.jpg", "another program's copy");
        }
        const fs::path away = home.base() / "moved-away";
        const auto swap = [&] {
            fs::rename(target, away);
            TrashEnv::write(target, "someone else's file");
        };
        if (staging_copy) upkeep::observe_catalog_files_noted(swap);
        else
            upkeep::observe_working_folder_sorted([&](const fs::path& folder) {
                if (folder == lib / ".orrerium/thumbs") swap();
            });
        const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
        upkeep::observe_catalog_files_noted({});
        upkeep::observe_working_folder_sorted({});
        EXPECT_FALSE(trashed().contains(target.string())) << out.dump();
        EXPECT_EQ(TrashEnv::read(target), "someone else's file");
        bool said = false;
        for (const auto& e : out["errors"]) said = said || e.get<std::string>().find(target.string()) != std::string::npos;
        EXPECT_TRUE(said) << out.dump();
    }
    // The RAW vault's or the video folder's working folder turned into a link to another place's
    // (before the removal began, or once it had noted its catalog files): nothing goes through
    // it, so that place keeps its thumbnail (at the name of one whose row records no content),
    // its folders and its catalog, and the removal says so; the library's own data still goes.
    void a_link_at_a_working_folder_beside_the_library(bool video_folder, bool after_the_start) {
        auto s = c.state.settings_copy();
        s.raw_vault_dir = vault.string();
        s.video_folder_dir = videos.string();
        c.state.replace_settings(s);
        settings::refresh_managed_roots(s);
        ASSERT_TRUE(settings::save_settings(s));
        const fs::path base = video_folder ? videos : vault;
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked) VALUES "
             "(1,'h1',5,'t',2024,5,'2024/05/a.jpg','a.jpg',0)");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',5),"
             "(1,'thumb','" + (base / ".orrerium/thumbs/h1/h1.jpg").string() + "',5)");
        put("2024/05/a.jpg", "photo");
        put(base / ".orrerium/thumbs/h1/h1.jpg", "thumb");
        fs::create_directories(base / ".orrerium/derived");
        const fs::path work = base / ".orrerium", aside = home.base() / "work-aside";
        const fs::path theirs = home.base() / "elsewhere/.orrerium";
        put(theirs / "thumbs/h1/h1.jpg", "their thumbnail");
        put(theirs / "catalog.db", "their catalog");
        fs::create_directories(theirs / "derived");
        const auto swap = [&] {
            fs::rename(work, aside);
            fs::create_directory_symlink(theirs, work);
        };
        if (after_the_start) upkeep::observe_catalog_files_noted(swap);
        else swap();
        const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
        upkeep::observe_catalog_files_noted({});
        for (const auto& sent : trashed()) EXPECT_FALSE(sent.starts_with(work.string())) << sent;
        EXPECT_EQ(TrashEnv::read(theirs / "thumbs/h1/h1.jpg"), "their thumbnail");
        EXPECT_EQ(TrashEnv::read(theirs / "catalog.db"), "their catalog");
        EXPECT_TRUE(fs::is_directory(theirs / "derived"));
        EXPECT_EQ(out["errors"],
                  Json::array({after_the_start
                                   ? fmt::format("Orrerium sent nothing more from {}: it is now a link to {}, and what "
                                                 "it leads to is not this library's to send to the Trash. What was "
                                                 "still there stays.",
                                                 work.string(), theirs.string())
                                   : fmt::format("Orrerium sent nothing from {}: it is a link to {}, and what it leads "
                                                 "to is not this library's to send to the Trash. What was there stays.",
                                                 work.string(), theirs.string())}))
            << out.dump();
        // The library's own working folder went, its catalog with it.
        EXPECT_TRUE(trashed().contains((lib / ".orrerium/catalog.db").string())) << out.dump();
        fs::remove(work);
        fs::rename(aside, work);
        EXPECT_EQ(TrashEnv::read(work / "thumbs/h1/h1.jpg"), "thumb");
        consistency.finish(lib, c.state.settings_copy());
    }
    // What this test sent to the Trash. Other tests running at the same time may use the
    // Trash of the same shared-memory file system, so entries from elsewhere are not ours.
    std::set<std::string> trashed() {
        std::set<std::string> out;
        if (auto listed = platform::trash_list(platform::trash_places()))
            for (const auto& e : *listed)
                if (e.original.string().starts_with(home.base().string() + "/")) out.insert(e.original.string());
        return out;
    }
    std::set<std::string> everything_but_copies() {
        return {(lib / ".orrerium/derived").string(),     (lib / ".orrerium/thumbs").string(),
                (lib / ".orrerium/review").string(),      (lib / ".orrerium/backups").string(),
                (lib / ".orrerium/staging").string(),     (lib / "Duplicates Archive").string(),
                (lib / "Duplicates Archive/2024/d.jpg").string(),
                (vault / ".orrerium/thumbs").string(),    (lib / ".orrerium/catalog.db").string(),
                (lib / ".orrerium/catalog.db-wal").string(), (lib / ".orrerium/catalog.db-shm").string()};
    }
    void expect_forgotten_and_the_rest_kept() {
        EXPECT_FALSE(c.state.settings_copy().library_root.has_value());
        const fs::path data_home = vaults::reconcile_registry(c.state).data_home;
        EXPECT_TRUE(fs::exists(data_home / "settings.json"));
        EXPECT_TRUE(fs::exists(data_home / "vaults.json"));
        auto reg = vaults::load_registry(data_home).registry;
        ASSERT_EQ(reg.vaults.size(), 1u);
        EXPECT_EQ(reg.vaults[0].path, other.string());
        EXPECT_FALSE(reg.current.has_value());
        EXPECT_FALSE(settings::load_settings().settings.library_root.has_value());
        EXPECT_FALSE(fs::exists(lib / ".orrerium/catalog.db"));  // nothing made a new one
        EXPECT_EQ(TrashEnv::read(card / "b.nef"), "the user's RAW");
        EXPECT_EQ(TrashEnv::read(protected_root / "orrerium/pictures/originals/2024/05/a.jpg"), "protected");
        EXPECT_TRUE(fs::exists(vault / "2024/05/raw.nef"));
        EXPECT_TRUE(fs::exists(lib / ".orrerium/recycle-journals/keep.jsonl"));
        EXPECT_TRUE(fs::exists(lib / "2024/05/notes.txt"));
        EXPECT_FALSE(c.state.work_gate->load());
    }
    struct BackupCase {
        bool plant_at_next_names;
        bool change_one;
        const char* more;  // the end of the sentence of what was left
    };
    void only_recorded_backups_go(const BackupCase& k) {
        plant();
        const fs::path backups = lib / ".orrerium/backups";
        std::vector<fs::path> planted;
        for (std::time_t t = std::time(nullptr), end = t + 5; k.plant_at_next_names && t < end; ++t) {
            std::tm local{};
            ::localtime_r(&t, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
            planted.push_back(backups / fmt::format("catalog-{}.db", stamp));
            put(planted.back(), "another program's catalog");
        }
        const fs::path own = ok("backup_catalog").get<std::string>();
        const std::vector<fs::path> gone{own, backups / "catalog-20240101-120000.db"};
        std::vector<fs::path> kept = planted;
        std::string rewritten;
        if (k.change_one) {
            kept.push_back(ok("backup_catalog").get<std::string>());
            rewritten = TrashEnv::read(kept.back());
            ASSERT_GT(rewritten.size(), 100u);
            rewritten[100] = static_cast<char>(rewritten[100] ^ 0x5a);
            TrashEnv::write(kept.back(), rewritten);
        }

        const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
        const auto in_trash = trashed();
        for (const fs::path& p : gone) EXPECT_TRUE(in_trash.contains(p.string())) << p << out.dump();
        EXPECT_FALSE(in_trash.contains(backups.string())) << out.dump();
        for (const fs::path& p : kept) EXPECT_FALSE(in_trash.contains(p.string())) << p << out.dump();
        for (const fs::path& p : planted) EXPECT_EQ(TrashEnv::read(p), "another program's catalog") << p;
        if (k.change_one) EXPECT_EQ(TrashEnv::read(kept.back()), rewritten);
        ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
        const std::string left = out["errors"][0];
        EXPECT_TRUE(left.starts_with(fmt::format(
            "Orrerium left {} where it is: it holds files Orrerium did not make (", backups.string())))
            << left;
        EXPECT_TRUE(left.ends_with(fmt::format("{} its own went to the Trash", k.more))) << left;
        if (k.change_one) EXPECT_NE(left.find(kept.back().string()), std::string::npos) << left;
        expect_forgotten_and_the_rest_kept();
    }
};

TEST_F(RemoveAllData, WithoutTheCopiesTheDatedFoldersStay) {
    plant();
    // The catalog's own connection is closed before the files go; keep no handle here.
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    EXPECT_EQ(trashed(), [&] {
        auto want = everything_but_copies();
        // No write-ahead files exist once every connection closed cleanly.
        for (const char* f : {"catalog.db-wal", "catalog.db-shm"})
            if (!fs::exists(lib / ".orrerium" / f)) want.erase((lib / ".orrerium" / f).string());
        return want;
    }()) << out.dump();
    EXPECT_EQ(out["error_count"], 0) << out.dump();
    EXPECT_EQ(out["files_recycled"].get<int64_t>() + out["skipped_missing"].get<int64_t>(), 11) << out.dump();
    EXPECT_EQ(out["linked_originals_untouched"], 0);
    EXPECT_EQ(out["photos_removed"], 0);
    EXPECT_GT(out["bytes_freed"].get<int64_t>(), 0);
    EXPECT_EQ(out["originals_vault_left"], (protected_root / "orrerium/pictures/originals").string());
    EXPECT_TRUE(fs::exists(lib / "2024/05/a.jpg"));
    expect_forgotten_and_the_rest_kept();
}

TEST_F(RemoveAllData, WithTheCopiesEveryCopiedPhotoGoesTooButNoLinkedRaw) {
    plant();
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", true}});
    const auto in_trash = trashed();
    EXPECT_TRUE(in_trash.contains((lib / "2024/05/a.jpg").string()));
    EXPECT_FALSE(in_trash.contains((card / "b.nef").string()));
    EXPECT_EQ(out["linked_originals_untouched"], 1);
    EXPECT_GE(out["skipped_missing"].get<int64_t>(), 1);  // c.jpg was never on disk
    EXPECT_EQ(out["error_count"], 0) << out.dump();
    expect_forgotten_and_the_rest_kept();
}

TEST_F(RemoveAllData, RefusedTargetsAreCountedAndTheRestStillGoes) {
    plant();
    auto s = c.state.settings_copy();
    // The archive setting points into the protected copy; the staging setting above the library.
    s.archive_dir = (protected_root / "orrerium/pictures/originals/2024").string();
    s.staging_dir = home.base().string();
    c.state.replace_settings(s);
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    EXPECT_EQ(out["error_count"], 2) << out.dump();
    ASSERT_EQ(out["errors"].size(), 2u);
    EXPECT_NE(out["errors"][0].get<std::string>().find("holds the library itself"), std::string::npos) << out.dump();
    EXPECT_NE(out["errors"][1].get<std::string>().find("protected copy"), std::string::npos) << out.dump();
    EXPECT_TRUE(fs::exists(lib / "2024/05/a.jpg"));
    EXPECT_TRUE(fs::exists(protected_root / "orrerium/pictures/originals/2024/05/a.jpg"));
    EXPECT_TRUE(trashed().contains((lib / ".orrerium/catalog.db").string()));
    expect_forgotten_and_the_rest_kept();
}

TEST_F(RemoveAllData, AFolderSettingThatReachesIntoAnotherVaultIsRefused) {
    plant();
    put(other / ".orrerium/catalog.db", "the other vault's catalog");
    auto s = c.state.settings_copy();
    s.staging_dir = other.string();
    c.state.replace_settings(s);
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
    EXPECT_EQ(out["errors"][0], fmt::format("refusing to recycle {} \u2014 it holds another vault, Other", other.string()));
    EXPECT_EQ(TrashEnv::read(other / ".orrerium/catalog.db"), "the other vault's catalog");
    expect_forgotten_and_the_rest_kept();
}

// A folder of the user's chosen as the staging folder or the duplicates archive keeps every
// file Orrerium did not make and stays: only what the catalog records the program put there
// goes (a recycle run's parking folder, each archived duplicate proven by its bytes), and an
// empty folder of that kind goes whole.
TEST_F(RemoveAllData, UsersFoldersChosenForStagingOrTheArchiveKeepWhatOrreriumDidNotMake) {
    plant();
    const fs::path scratch = home.base() / "Documents/Scratch", keepsakes = home.base() / "Documents/Keepsakes";
    put(scratch / "tax-return-2025.pdf", "the user's tax return");
    put(scratch / "recycle-1-2-3/0001_x.jpg", "parked");
    put(keepsakes / "letter.txt", "the user's letter");
    put(keepsakes / "e.jpg", "e");
    put(keepsakes / "f.jpg", "not what was archived");
    exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (5, 'delete_folder', 's', 1, "
         "'restorable')");
    exec("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, recycle_mode, quarantine_dir, "
         "quarantine_name) VALUES (5, 0, '{\"kind\":\"plain_file\"}', '" + (lib / "x.jpg").string() +
         "', 6, 'quarantine', '" + (scratch / "recycle-1-2-3").string() + "', 'x.jpg')");
    for (const auto& [name, content] : {std::pair{"e.jpg", "e"}, std::pair{"f.jpg", "f"}})
        exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, raw_linked) "
                         "VALUES ('{}', 1, '{}', '/card/{}', '{}', 0)",
                         hash_of(content), name, name, (keepsakes / name).string()));
    // Two folders Go runs recorded in the staging folder, with the copies a kill left there (one
    // with a file of someone else's put inside it since), and a look-alike no run recorded.
    const auto recorded_run = [&](const std::string& token, const fs::path& staging = {}) {
        const fs::path folder = (staging.empty() ? scratch : staging) / (".qz-go-" + token);
        put(folder / "qz_3999999_1.tmp", "a staging copy");
        put(folder / "qz_3999999_2.tmp", "another staging copy");
        exec(fmt::format("INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES ('import_staging_folder', '', '', 'go', '{1}', json_object('folder', '{0}', 'pid', 3999999, 'started', NULL))",
                         folder.string(), folder_identity(folder)));
        return folder;
    };
    const fs::path run_left = recorded_run(std::string(32, 'a'));
    const fs::path run_with_theirs = recorded_run(std::string(32, 'b'));
    put(run_with_theirs / "notes.txt", "put there by hand");
    const fs::path unrecorded = scratch / (".qz-go-" + std::string(32, 'c'));
    put(unrecorded / "qz_3999999_1.tmp", "no run recorded this folder");
    // One left in the library's own staging folder before the user chose theirs.
    const fs::path run_in_library = recorded_run(std::string(32, 'd'), lib / ".orrerium/staging");
    const fs::path empty_chosen = home.base() / "Documents/Empty";
    fs::create_directories(empty_chosen / "2024");
    auto s = c.state.settings_copy();
    s.staging_dir = scratch.string();
    s.archive_dir = keepsakes.string();
    c.state.replace_settings(s);

    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    const auto in_trash = trashed();
    EXPECT_TRUE(in_trash.contains((scratch / "recycle-1-2-3").string())) << out.dump();
    EXPECT_TRUE(in_trash.contains((keepsakes / "e.jpg").string())) << out.dump();
    EXPECT_TRUE(in_trash.contains(run_left.string())) << out.dump();
    EXPECT_TRUE(in_trash.contains((lib / ".orrerium/staging").string())) << out.dump();
    for (const fs::path& copy : {run_left / "qz_3999999_1.tmp", run_with_theirs / "qz_3999999_1.tmp",
                                 run_with_theirs / "qz_3999999_2.tmp"})
        EXPECT_TRUE(in_trash.contains(copy.string())) << copy;
    EXPECT_FALSE(fs::exists(run_left));
    EXPECT_FALSE(fs::exists(run_in_library));
    EXPECT_FALSE(fs::exists(run_with_theirs / "qz_3999999_1.tmp"));
    EXPECT_EQ(TrashEnv::read(run_with_theirs / "notes.txt"), "put there by hand");
    EXPECT_EQ(TrashEnv::read(unrecorded / "qz_3999999_1.tmp"), "no run recorded this folder");
    for (const fs::path& kept : {scratch, keepsakes, keepsakes / "f.jpg", run_with_theirs, unrecorded})
        EXPECT_FALSE(in_trash.contains(kept.string())) << kept;
    EXPECT_EQ(TrashEnv::read(scratch / "tax-return-2025.pdf"), "the user's tax return");
    EXPECT_EQ(TrashEnv::read(keepsakes / "letter.txt"), "the user's letter");
    EXPECT_EQ(TrashEnv::read(keepsakes / "f.jpg"), "not what was archived");
    const std::vector<std::string> errors = out["errors"].get<std::vector<std::string>>();
    const auto said = [&](const std::string& start) {
        return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.starts_with(start); });
    };
    EXPECT_TRUE(said("Orrerium did not send to the Trash " + (keepsakes / "f.jpg").string() + ": ")) << out.dump();
    for (const fs::path& left : {scratch, keepsakes, run_with_theirs})
        EXPECT_TRUE(said("Orrerium left " + left.string() + " where it is: it holds files Orrerium did not make"))
            << out.dump();
    EXPECT_EQ(out["error_count"], 4) << out.dump();

    // A folder of that kind with nothing in it but folders goes whole.
    auto again = c.state.settings_copy();
    ASSERT_FALSE(again.library_root);
    fs::create_directories(lib);
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    again.library_root = lib.string();
    again.staging_dir = empty_chosen.string();
    again.archive_dir = (home.base() / "no archive yet").string();
    c.state.replace_settings(again);
    const Json second = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    EXPECT_TRUE(trashed().contains(empty_chosen.string())) << second.dump();
    EXPECT_EQ(second["error_count"], 0) << second.dump();
}

// The program's working folders go whole only while they hold nothing but what it recorded
// making: a file or a link another program put into one stays, with its folder, and only the
// program's own files in it go, one by one.
TEST_F(RemoveAllData, AStrangersFileInAWorkingFolderStaysWithItsFolder) {
    plant();
    exec("UPDATE artifacts SET content_hash='" + hash_of("x") + "', bytes=1 WHERE tier='thumb'");
    put(home.base() / "elsewhere/precious.txt", "another program's file");
    fs::create_symlink(home.base() / "elsewhere/precious.txt", lib / ".orrerium/backups/latest.db");
    put(".orrerium/thumbs/h1/sync-conflict.jpg", "another program's copy");
    put(".orrerium/review/notes.txt", "put there by hand");
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    const auto in_trash = trashed();
    for (const char* own : {".orrerium/thumbs/h1/h1.jpg", ".orrerium/backups/catalog-20240101-120000.db",
                            ".orrerium/review/held.jpg", ".orrerium/derived", ".orrerium/staging"})
        EXPECT_TRUE(in_trash.contains((lib / own).string())) << own << out.dump();
    for (const char* left : {".orrerium/thumbs", ".orrerium/backups", ".orrerium/review",
                             ".orrerium/thumbs/h1/sync-conflict.jpg", ".orrerium/backups/latest.db",
                             ".orrerium/review/notes.txt"})
        EXPECT_FALSE(in_trash.contains((lib / left).string())) << left << out.dump();
    EXPECT_TRUE(fs::is_symlink(lib / ".orrerium/backups/latest.db"));
    EXPECT_EQ(TrashEnv::read(home.base() / "elsewhere/precious.txt"), "another program's file");
    EXPECT_EQ(TrashEnv::read(lib / ".orrerium/thumbs/h1/sync-conflict.jpg"), "another program's copy");
    EXPECT_EQ(TrashEnv::read(lib / ".orrerium/review/notes.txt"), "put there by hand");
    EXPECT_FALSE(fs::exists(lib / ".orrerium/thumbs/h1/h1.jpg"));
    EXPECT_EQ(out["errors"], Json::array({
        fmt::format("Orrerium left {} where it is: it holds files Orrerium did not make ({}), so only its own went "
                    "to the Trash", (lib / ".orrerium/thumbs").string(), (lib / ".orrerium/thumbs/h1/sync-conflict.jpg").string()),
        fmt::format("Orrerium left {} where it is: it holds files Orrerium did not make ({}), so only its own went "
                    "to the Trash", (lib / ".orrerium/review").string(), (lib / ".orrerium/review/notes.txt").string()),
        fmt::format("Orrerium left {} where it is: it holds files Orrerium did not make ({}), so only its own went "
                    "to the Trash", (lib / ".orrerium/backups").string(), (lib / ".orrerium/backups/latest.db").string()),
    })) << out.dump();
    expect_forgotten_and_the_rest_kept();
}

// The catalog backups go only as the program recorded making them, each while it still holds
// the bytes recorded: a file another program put at the name the next backup would take stays
// (the backup took a free name, and goes), and so does a backup of the program's whose bytes
// were changed since at the same length, even when nothing else stands beside it.
TEST_F(RemoveAllData, AFileAtTheNextBackupNamesStaysWhileTheBackupGoes) {
    only_recorded_backups_go({.plant_at_next_names = true, .change_one = false, .more = " and 4 more), so only"});
}
TEST_F(RemoveAllData, ABackupChangedSinceItWasMadeStays) {
    only_recorded_backups_go({.plant_at_next_names = false, .change_one = true, .more = "), so only"});
}

// With the copies asked for, each goes only while the guard proves it the photo's own file: a
// text file standing at a photo's place stays, with the guard's sentence, and the next photo
// still goes.
TEST_F(RemoveAllData, WithTheCopiesAFileThatIsNotThePhotoStays) {
    consistency.opt_out("a file of another content stands at a photo's place, on purpose");
    plant();
    exec("UPDATE photos SET hash='" + hash_of("x") + "', size=1 WHERE id=1");
    exec("UPDATE artifacts SET bytes=1 WHERE photo_id=1 AND tier='original_copy'");
    put("2024/05/c.jpg", std::string(430, 't'));  // photo 2 records 5 bytes of other content
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", true}});
    const auto in_trash = trashed();
    EXPECT_TRUE(in_trash.contains((lib / "2024/05/a.jpg").string())) << out.dump();
    EXPECT_FALSE(in_trash.contains((lib / "2024/05/c.jpg").string())) << out.dump();
    EXPECT_EQ(TrashEnv::read(lib / "2024/05/c.jpg"), std::string(430, 't'));
    ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
    EXPECT_EQ(out["errors"][0], "Orrerium did not send to the Trash 2024/05/c.jpg: the file there holds 430 bytes where "
                                "the catalog records 5. Nothing was changed.");
    EXPECT_FALSE(in_trash.contains((card / "b.nef").string()));
}

// A file Orrerium knows only by where it stands goes only as the file opened when the removal
// looked at it: another file put at its name afterwards stays, with a sentence.
TEST_F(RemoveAllData, AFileSwappedInAtAWorkingFilesNameAfterTheLookStays) { a_file_swapped_in_after_the_look_stays(false); }
TEST_F(RemoveAllData, AFileSwappedInAtAStagingCopysNameAfterTheLookStays) { a_file_swapped_in_after_the_look_stays(true); }

// The catalog files go only as they stood when the catalog closed: another file put at the
// catalog's name while the working folders went (the same length of other bytes, or a link to
// someone's file) stays where it is, with a sentence, and the library stays listed.
TEST_F(RemoveAllData, AFileAtTheCatalogsNameAfterItClosedStays) { a_file_at_the_catalogs_name_stays(false); }
TEST_F(RemoveAllData, ALinkAtTheCatalogsNameAfterItClosedStays) { a_file_at_the_catalogs_name_stays(true); }

// Remove all data killed after its first photo went and before its catalog: the next launch
// finishes it (the user asked for all of it to go), so no row is left naming a file already in
// the Trash, the library is forgotten, and the record of the removal ends.
TEST_F(RemoveAllData, AKillAfterTheFirstPhotoWentIsFinishedByTheNextLaunch) {
    plant();
    exec("UPDATE photos SET hash='" + hash_of("x") + "', size=1 WHERE id IN (1,2)");
    exec("UPDATE artifacts SET bytes=1 WHERE photo_id IN (1,2) AND tier='original_copy'");
    put("2024/05/c.jpg");
    before_act();
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        upkeep::observe_removal_targets([] { ::_exit(9); });
        (void)upkeep::remove_all_data(c.ctx, true);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the removal did not reach its first send: " << status;
    // Cut short: one photo in the Trash, the other and the catalog still there.
    ASSERT_TRUE(trashed().contains((lib / "2024/05/a.jpg").string()));
    ASSERT_TRUE(fs::exists(lib / "2024/05/c.jpg"));
    ASSERT_TRUE(fs::exists(lib / ".orrerium/catalog.db"));

    // The launch, with the settings as saved and nothing in force yet.
    c.state.replace_settings(settings::Settings{});
    upkeep::register_removal_settler(c.ctx);
    const fs::path data_home = *platform::data_home_dir();
    const auto settled = move_intent::recover_home(data_home);
    EXPECT_EQ(settled.completed, 1) << (settled.notes.empty() ? "" : settled.notes.front());
    EXPECT_EQ(settled.stuck, 0) << (settled.notes.empty() ? "" : settled.notes.front());
    const auto in_trash = trashed();
    EXPECT_TRUE(in_trash.contains((lib / "2024/05/c.jpg").string()));
    EXPECT_TRUE(in_trash.contains((lib / ".orrerium/catalog.db").string()));
    EXPECT_FALSE(in_trash.contains((card / "b.nef").string()));
    expect_forgotten_and_the_rest_kept();
    auto store = move_intent::open_home_store(data_home, /*make=*/false);
    ASSERT_TRUE(store && store->handle());
    EXPECT_TRUE(move_intent::pending(*store)->empty());
    // A second launch has nothing left to settle.
    EXPECT_EQ(move_intent::recover_home(data_home).completed, 0);
    // The settler holds this test's context: it goes with the test.
    move_intent::register_launch_settler_saying("remove_all_data", {});
    consistency.opt_out("the library is gone with its catalog, as Remove all data leaves it");
}

// The library's working folder turned into a link after the library was chosen (here to another
// vault's, where its catalog now lies): what the link leads to is not this library's, so the
// removal is refused before anything goes, that catalog and the photos included.
TEST_F(RemoveAllData, AWorkingFolderTurnedIntoALinkIsRefusedAndNothingGoes) {
    plant();
    consistency.opt_out("the library's working folder is a link while the commands run, on purpose; the test "
                        "checks itself that nothing went");
    const fs::path work = lib / ".orrerium", theirs = other / ".orrerium";
    fs::rename(work, theirs);
    fs::create_directory_symlink(theirs, work);
    for (const bool copies : {false, true}) {
        EXPECT_EQ(refused("remove_all_data", Json{{"includeLibraryCopies", copies}}),
                  fmt::format("Orrerium removed nothing: {} is a link to {}, not the library's own working folder, "
                              "and what it leads to is not this library's to send to the Trash. Put the folder itself "
                              "back in place of the link, then try again.",
                              work.string(), theirs.string()));
        EXPECT_TRUE(trashed().empty());
        EXPECT_TRUE(fs::exists(theirs / "catalog.db"));
        EXPECT_TRUE(fs::exists(lib / "2024/05/a.jpg"));
        EXPECT_EQ(c.state.settings_copy().library_root, lib.string());
        EXPECT_FALSE(c.state.work_gate->load());
    }
    fs::remove(work);
    fs::rename(theirs, work);
}

// The working folder turned into a link once the removal has begun (before its first working
// folder was looked into, or between the look into one and its going): nothing more goes through
// it, so the other place it now leads to keeps its folders (empty ones, and one holding a file at
// the name of a thumbnail whose row records no content) and its catalog, the removal says so, and
// the library keeps everything.
TEST_F(RemoveAllData, AWorkingFolderTurnedIntoALinkAfterTheStartLeadsNothingElsewhereAway) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked) VALUES "
         "(1,'h1',5,'t',2024,5,'2024/05/a.jpg','a.jpg',0)");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',5),"
         "(1,'thumb','.orrerium/thumbs/h1/h1.jpg',5)");
    put("2024/05/a.jpg", "photo");
    put(".orrerium/thumbs/h1/h1.jpg", "thumb");
    fs::create_directories(lib / ".orrerium/derived");
    const fs::path work = lib / ".orrerium", aside = home.base() / "work-aside", theirs = other / ".orrerium";
    struct Moment {
        const char* name;
        bool after_first_look;  // once the first working folder was looked into, else before any
    };
    for (const Moment& m : {Moment{"before the first working folder", false},
                            Moment{"after the first working folder was looked into", true}}) {
        SCOPED_TRACE(m.name);
        put(theirs / "thumbs/h1/h1.jpg", "their thumbnail");
        put(theirs / "catalog.db", "their catalog");
        fs::create_directories(theirs / "derived");
        fs::create_directories(theirs / "review");
        const auto swap = [&] {
            fs::rename(work, aside);
            fs::create_directory_symlink(theirs, work);
        };
        if (m.after_first_look)
            upkeep::observe_working_folder_sorted([&](const fs::path& folder) {
                if (folder == work / "derived") swap();
            });
        else upkeep::observe_catalog_files_noted(swap);
        const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
        upkeep::observe_catalog_files_noted({});
        upkeep::observe_working_folder_sorted({});
        EXPECT_TRUE(trashed().empty()) << out.dump();
        EXPECT_EQ(TrashEnv::read(theirs / "thumbs/h1/h1.jpg"), "their thumbnail");
        EXPECT_EQ(TrashEnv::read(theirs / "catalog.db"), "their catalog");
        EXPECT_TRUE(fs::is_directory(theirs / "derived"));
        EXPECT_TRUE(fs::is_directory(theirs / "review"));
        EXPECT_EQ(out["errors"], Json::array({fmt::format(
                                     "Orrerium sent nothing more from {}: it is now a link to {}, and what it leads "
                                     "to is not this library's to send to the Trash. What was still there stays.",
                                     work.string(), theirs.string())}))
            << out.dump();
        // The catalog stayed, so the library is still the one the settings name.
        EXPECT_EQ(c.state.settings_copy().library_root, lib.string());
        fs::remove(work);
        fs::rename(aside, work);
        EXPECT_EQ(TrashEnv::read(work / "thumbs/h1/h1.jpg"), "thumb");
        EXPECT_TRUE(fs::is_directory(work / "derived"));
        fs::remove_all(theirs);
    }
}

TEST_F(RemoveAllData, ALinkAtTheRawVaultsWorkingFolderLeadsNothingElsewhereAway) {
    a_link_at_a_working_folder_beside_the_library(false, false);
}
TEST_F(RemoveAllData, ALinkPutAtTheRawVaultsWorkingFolderAfterTheStartLeadsNothingElsewhereAway) {
    a_link_at_a_working_folder_beside_the_library(false, true);
}
TEST_F(RemoveAllData, ALinkAtTheVideoFoldersWorkingFolderLeadsNothingElsewhereAway) {
    a_link_at_a_working_folder_beside_the_library(true, false);
}
TEST_F(RemoveAllData, ALinkPutAtTheVideoFoldersWorkingFolderAfterTheStartLeadsNothingElsewhereAway) {
    a_link_at_a_working_folder_beside_the_library(true, true);
}

// A working folder held, then turned into a link to another place's folder before it was looked
// into: the walk goes through the folder held, never through its name, so the other place's file
// at the name of a thumbnail whose row records no content is not taken for it and stays, with
// everything else there.
TEST_F(RemoveAllData, AWorkingFolderTurnedIntoALinkOnceHeldLeadsItsWalkNowhereElse) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked) VALUES "
         "(1,'h1',5,'t',2024,5,'2024/05/a.jpg','a.jpg',0)");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',5),"
         "(1,'thumb','.orrerium/thumbs/h1/h1.jpg',5)");
    put("2024/05/a.jpg", "photo");
    put(".orrerium/thumbs/h1/h1.jpg", "thumb");
    const fs::path thumbs = lib / ".orrerium/thumbs", aside = home.base() / "thumbs-aside";
    const fs::path theirs = home.base() / "their-thumbs";
    put(theirs / "h1/h1.jpg", "their thumbnail");
    put(theirs / "notes.txt", "their notes");
    upkeep::observe_working_folder_held([&](const fs::path& folder) {
        if (folder != thumbs) return;
        fs::rename(thumbs, aside);
        fs::create_directory_symlink(theirs, thumbs);
    });
    const Json out = ok("remove_all_data", Json{{"includeLibraryCopies", false}});
    upkeep::observe_working_folder_held({});
    for (const auto& sent : trashed()) EXPECT_FALSE(sent.starts_with(thumbs.string())) << sent;
    EXPECT_EQ(TrashEnv::read(theirs / "h1/h1.jpg"), "their thumbnail");
    EXPECT_EQ(TrashEnv::read(theirs / "notes.txt"), "their notes");
    bool said = false;
    for (const auto& e : out["errors"]) said = said || e.get<std::string>().find(thumbs.string()) != std::string::npos;
    EXPECT_TRUE(said) << out.dump();
    fs::remove(thumbs);
    fs::rename(aside, thumbs);
    EXPECT_EQ(TrashEnv::read(thumbs / "h1/h1.jpg"), "thumb");
    consistency.finish(lib, c.state.settings_copy());
}

TEST_F(RemoveAllData, RefusalsTouchNothing) {
    plant();
    for (const Json& bad : {Json("true"), Json(1), Json(nullptr)}) {
        const std::string error = refused("remove_all_data", Json{{"includeLibraryCopies", bad}});
        EXPECT_TRUE(error.starts_with("invalid args `includeLibraryCopies` for command `remove_all_data`")) << error;
    }
    EXPECT_TRUE(refused("remove_all_data").starts_with("invalid args `includeLibraryCopies`"));
    c.state.work_gate->store(true);
    EXPECT_EQ(refused("remove_all_data", Json{{"includeLibraryCopies", true}}),
              "An import or background job is running \u2014 pause or finish it first.");
    c.state.work_gate->store(false);
    EXPECT_TRUE(trashed().empty());
    EXPECT_TRUE(fs::exists(lib / ".orrerium/catalog.db"));
    EXPECT_EQ(c.state.settings_copy().library_root, lib.string());

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("remove_all_data", Json{{"includeLibraryCopies", false}}), "no library configured");
    EXPECT_TRUE(trashed().empty());
}

}  // namespace
