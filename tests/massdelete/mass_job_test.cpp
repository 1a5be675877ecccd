// Mass deletions end to end, on a temporary library whose Trash is the test's own: an
// import and a 2,001-file folder deleted through the dispatcher as the page does it, the
// record of what was done, the undo entry that puts it back, a pause resumed into the same
// entry, a run killed at several points that the launch reconciles and a resume finishes
// with nothing lost, a Trash without room, and refused arguments and selectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "app/app_state.h"
#include "datahome/quarantine.h"
#include "support/picture_files.h"
#include "library/parking.h"
#include "library/transfer.h"
#include "jobs/clock.h"
#include "jobs/runner.h"
#include "massdelete/mass_job.h"
#include "recycle/mass_run.h"
#include "massdelete/selector.h"
#include "origmeta/commands.h"
#include "origmeta/write_back.h"
#include "platform/digest.h"
#include "platform/volumes.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "support/gate_wait.h"
#include "support/derived_rows.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace massdelete_mass_job_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

struct Scene {
    TrashEnv env;
    fs::path root = env.first() / "library";
    std::unique_ptr<testing_support::Commands> c;
    std::vector<std::string> contents;  // by photo index

    Scene() {
        fs::create_directories(root);
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        auto s = c->state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        c->state.replace_settings(s);
        (void)db();
    }
    ~Scene() { wait_gate_free(); }

    catalog::Connection db() {
        auto conn = testing_support::fresh_catalog(root);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        return std::move(*conn);
    }
    int64_t number(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    std::string text(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    void exec(const std::string& sql) {
        auto conn = db();
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }

    static std::string rel(int i) { return fmt::format("2024/05/IMG_{:04}.JPG", i); }

    // `n` photos with their library files (real JPEGs when `pictures`) and, when asked, a
    // thumbnail each; the content hashes are the files' own, as an import records them.
    void photos(int n, const std::string& columns, bool pictures = false, bool thumbs = false) {
        auto conn = db();
        ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
        // Prepared once for the whole run: a folder of 2,000 photos would otherwise parse
        // the same statements 4,000 times.
        auto st = conn.prepare(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, {}) "
            "VALUES (?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4, '/card/x.jpg', {})",
            columns.substr(0, columns.find('=')), columns.substr(columns.find('=') + 1)));
        ASSERT_TRUE(st) << st.error();
        auto copy = conn.prepare("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
        ASSERT_TRUE(copy) << copy.error();
        for (int i = 0; i < n; ++i) {
            const int index = static_cast<int>(contents.size());
            if (pictures) {
                const auto jpeg = picture_files::jpeg_bytes(16 + index % 40, 12 + index / 40);
                contents.emplace_back(jpeg.begin(), jpeg.end());
            } else {
                contents.push_back(fmt::format("the bytes of photo {}", index));
            }
            const fs::path file = root / rel(index);
            TrashEnv::write(file, contents.back());
            const std::string hash = library::hash_hex(*library::hash_file(file));
            st->reset();
            st->bind(1, hash).bind(2, static_cast<int64_t>(contents.back().size())).bind(3, rel(index));
            st->bind(4, file.filename().string());
            ASSERT_TRUE(st->run());
            const int64_t id = conn.last_insert_rowid();
            copy->reset();
            copy->bind(1, id).bind(2, rel(index)).bind(3, static_cast<int64_t>(contents.back().size()));
            ASSERT_TRUE(copy->run());
            if (thumbs) {
                const std::string thumb = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
                TrashEnv::write(root / thumb, "thumbnail");
                testing_support::record_derived_copy(conn, root, id, "thumb", thumb);
            }
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }

    void wait_gate_free() {
        if (c) testing_support::wait_gate_free(c->state);
    }
    std::string wait(int64_t job) {
        return testing_support::wait_job_final(
            c->state, [&] { return text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); });
    }
    Json outcome(int64_t job) { return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job))); }
    int64_t start(const std::string& command, Json args) {
        auto a = c->call(command, std::move(args));
        EXPECT_TRUE(a) << command << ": " << (a ? "" : a.error());
        return a && a->is_number_integer() ? a->get<int64_t>() : -1;
    }

    // Every content in this test's Trash (inside trashed folders too), with how often.
    std::map<std::string, int> trashed() const {
        std::map<std::string, int> found;
        std::error_code ec;
        const fs::path files = env.home_trash() / "files";
        for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) ++found[TrashEnv::read(it->path())];
        return found;
    }
    std::vector<std::string> trash_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(env.home_trash() / "files", ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }
};

TEST(MassRecycleJob, DeletingAnImportSendsItsFilesToTheTrashAndUndoBringsThemBack) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card'), (6, '/other')");
    s.photos(12, "batch_id=5", true, true);
    s.photos(1, "batch_id=6");

    const int64_t job = s.start("delete_import", Json{{"batchId", 5}});
    ASSERT_EQ(s.wait(job), "done");
    const Json out = s.outcome(job);
    EXPECT_EQ(out.size(), 16u) << out.dump();
    EXPECT_EQ(out["photos_removed"], 12);
    EXPECT_EQ(out["files_recycled"], 24);  // each library copy and its thumbnail
    int64_t bytes = 12 * 9;
    for (int i = 0; i < 12; ++i) bytes += static_cast<int64_t>(s.contents[i].size());
    EXPECT_EQ(out["bytes_freed"], bytes);
    EXPECT_EQ(out["error_count"], 0);
    EXPECT_EQ(out["errors"], Json::array());
    EXPECT_EQ(out["halted"], false);
    EXPECT_EQ(s.trash_names().size(), 24u);
    // The photos of an undone import are no duplicates: the lifetime figure of duplicates
    // removed stays; the files and bytes count.
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='duplicates_ever_removed'"), 0);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), 24);
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(fs::exists(s.root / Scene::rel(i)));
    EXPECT_TRUE(fs::exists(s.root / Scene::rel(12)));

    EXPECT_EQ(s.text("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "delete_import|restorable|Deleted an import \u2014 12 photos sent to the Trash");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE recycle_mode='direct' AND quarantine_dir IS NULL"), 12);
    EXPECT_EQ(s.text("SELECT group_concat(id) FROM batches"), "6");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND job_id={} AND reason="
                                   "'recycled by ''delete_import'' \u2014 sent to the Trash' AND from_path LIKE "
                                   "'2024/05/IMG_%'",
                                   job)),
              12);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), 24);
    // The page calls this "Undo import": Home counts it among the undos run, as the user does.
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='undos_ever_run'"), 1);

    // The undo entry is what the restore job needs: photos, rows and files come back.
    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 13);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='undos_ever_run'"), 2);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]);
}

// The side files that came in with an import's photos (a Takeout JSON each) go with them,
// proven by their recorded length and content, journalled, and back with the undo: no side
// file and no row of one is left behind. A side file edited since it came in is the user's:
// it stays, and so does its photo.
TEST(MassRecycleJob, DeletingAnImportTakesThePhotosSideFilesAndUndoBringsThemBack) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    std::vector<std::string> json;
    {
        auto conn = s.db();
        for (int i = 0; i < 3; ++i) {
            json.push_back(fmt::format("{{\"title\": \"photo {}\"}}", i));
            const fs::path side = s.root / (Scene::rel(i) + ".json");
            TrashEnv::write(side, json.back());
            auto st = conn.prepare(
                "INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, bytes, hash) VALUES "
                "((SELECT id FROM photos WHERE rel_path=?1), 'export', '/card', ?2, ?3, ?4, ?5)");
            ASSERT_TRUE(st);
            st->bind(1, Scene::rel(i)).bind(2, side.filename().string()).bind(3, side.string());
            st->bind(4, static_cast<int64_t>(json.back().size()));
            st->bind(5, platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(json.back().data()),
                                                       json.back().size())));
            ASSERT_TRUE(st->run());
        }
    }
    // The third photo's side file was edited after it came in.
    const fs::path edited = s.root / (Scene::rel(2) + ".json");
    TrashEnv::write(edited, "{\"title\": \"my own words\"}");

    const int64_t job = s.start("delete_import", Json{{"batchId", 5}});
    ASSERT_EQ(s.wait(job), "done");
    const Json out = s.outcome(job);
    EXPECT_EQ(out["photos_removed"], 2) << out.dump();
    EXPECT_EQ(out["files_recycled"], 4) << out.dump();  // two photos and their side files
    ASSERT_EQ(out["error_count"], 2) << out.dump();
    EXPECT_NE(out["errors"][0].get<std::string>().find(edited.filename().string()), std::string::npos) << out.dump();
    const auto trashed = s.trashed();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(trashed.count(json[i]), 1u) << i;
        EXPECT_FALSE(fs::exists(s.root / (Scene::rel(i) + ".json"))) << i;
    }
    EXPECT_EQ(TrashEnv::read(edited), "{\"title\": \"my own words\"}");
    EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(2)), s.contents[2]);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions"), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions WHERE photo_id IN (SELECT id FROM photos)"), 1);
    // The one thing the library check finds is the user's own edit, which stays theirs.
    const auto only_the_users_edit = [&] {
        const auto found = testing_support::library_discrepancies(s.root, s.c->state.settings_copy());
        ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
        EXPECT_NE(found[0].find(fmt::format("({}): the file there holds", edited.string())), std::string::npos)
            << found[0];
    };
    only_the_users_edit();

    // Undone: the photos, their side files and the side files' rows are back as they were.
    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", undo));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]);
        EXPECT_EQ(TrashEnv::read(s.root / (Scene::rel(i) + ".json")), json[i]);
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions WHERE photo_id IN (SELECT id FROM photos)"), 3);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions c JOIN photos p ON p.id=c.photo_id WHERE c.path = '" +
                       s.root.string() + "/' || p.rel_path || '.json'"),
              3);
    only_the_users_edit();
}

// An import that merged details into a photo already in the library wrote them into its file;
// deleting the import takes its own photos away and puts that file back as it was, through
// the write-back's backups, with the catalog recording the bytes it holds again.
TEST(MassRecycleJob, DeletingAnImportPutsBackTheFilesItWroteDetailsInto) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card'), (6, '/other')");
    s.photos(1, "batch_id=NULL", true);
    s.photos(2, "batch_id=5", true);
    s.photos(1, "batch_id=6", true);
    // Both earlier photos take a caption from a declined copy: photo 0 during import 5,
    // photo 3 during import 6, which stays; each import's Go writes it into the file.
    const auto merge_and_write = [&](int64_t batch, int64_t photo) {
        s.exec(fmt::format("UPDATE photos SET description='Dusk over the water' WHERE id={}", photo));
        s.exec(fmt::format("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_name, from_path) "
                           "VALUES ({}, 'description', 'x', 'import', 'dup.jpg', '/card/dup.jpg')",
                           photo));
        ASSERT_TRUE(testing_support::library_is_consistent(s.root));
        auto conn = s.db();
        const auto run = origmeta::write_back_run(conn, s.root, 0);
        ASSERT_GT(run.into_original, 0) << photo;
        ASSERT_TRUE(origmeta::note_import_run(conn, batch, run.run_id));
    };
    merge_and_write(5, 1);
    merge_and_write(6, 4);
    ASSERT_NE(TrashEnv::read(s.root / Scene::rel(0)), s.contents[0]);
    ASSERT_NE(TrashEnv::read(s.root / Scene::rel(3)), s.contents[3]);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE content_hash IS NOT NULL"), 2);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM batch_write_backs"), 2);

    const int64_t job = s.start("delete_import", Json{{"batchId", 5}});
    ASSERT_EQ(s.wait(job), "done");
    EXPECT_EQ(s.outcome(job)["error_count"], 0) << s.outcome(job).dump();
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id=5"), 0);
    EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(0)), s.contents[0]);
    EXPECT_FALSE(fs::exists(s.root / "2024/05/IMG_0000.xmp"));
    EXPECT_EQ(s.text("SELECT quote(content_hash) || '|' || size FROM photos WHERE id=1"),
              fmt::format("NULL|{}", s.contents[0].size()));
    // The other import's write stays, and so does its note.
    EXPECT_NE(TrashEnv::read(s.root / Scene::rel(3)), s.contents[3]);
    EXPECT_EQ(s.text("SELECT group_concat(batch_id) FROM batch_write_backs"), "6");
    EXPECT_TRUE(testing_support::library_is_consistent(s.root));
}

// The import's row in the History goes with its last photo; undoing the deletion brings the
// row back as it read, under its own number, and the photos that come back belong to it.
// When the number has meanwhile been taken (no import can take it while the undo is on offer,
// but the catalog may be changed from outside), the photos still come back, the other row is
// left as it is and the undo says why this one was not put back.
TEST(MassRecycleJob, UndoingADeletedImportBringsItsHistoryRowBackAsItRead) {
    struct Case {
        const char* name;
        int photos;
        bool number_taken;
    };
    for (const Case& k : {Case{"with photos", 3, false}, Case{"without photos", 0, false},
                          Case{"number taken meanwhile", 2, true}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        s.exec("INSERT INTO batches(id, sources, status, total, new_count, dup_count, error_count, errors_json, "
               "started_at, finished_at, size_bytes, archived, error_summary_json, declined_count, transfer_mode, "
               "lightroom_json) VALUES (5, '[\"/media/card/DCIM\"]', 'done', 7, 3, 2, 1, '[\"IMG_9.JPG: unreadable\"]', "
               "'2024-05-01 09:00:00', '2024-05-01 09:03:10', 5555, 1, '{\"unreadable\":1}', 1, 'copy', NULL),"
               "(6, '[\"/other\"]', 'done', 1, 1, 0, 0, '[]', '2024-05-02 09:00:00', NULL, 0, 0, '{}', 0, NULL, NULL)");
        s.photos(k.photos, "batch_id=5", true, true);
        s.photos(1, "batch_id=6");
        const auto history = [&]() -> Json {
            auto listed = s.c->call("list_batches", Json::object());
            EXPECT_TRUE(listed) << (listed ? "" : listed.error());
            return listed ? *listed : Json();
        };
        const Json before = history();
        ASSERT_EQ(before.size(), 2u) << before.dump();
        const std::string row_before = s.text("SELECT quote(sources)||quote(status)||quote(errors_json)||"
                                              "quote(started_at)||quote(finished_at)||quote(error_summary_json) FROM "
                                              "batches WHERE id=5");

        const int64_t job = s.start("delete_import", Json{{"batchId", 5}});
        ASSERT_EQ(s.wait(job), "done");
        EXPECT_EQ(s.text("SELECT group_concat(id) FROM batches"), "6");
        EXPECT_EQ(history().size(), 1u);
        if (k.number_taken) s.exec("INSERT INTO batches(id, sources) VALUES (5, '[\"/somewhere else\"]')");

        const int64_t undo = s.start("undo_last_action_start", Json::object());
        const std::string ended = s.wait(undo);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), k.photos + 1);
        if (k.number_taken) {
            EXPECT_EQ(ended, "done");
            EXPECT_EQ(s.text("SELECT sources FROM batches WHERE id=5"), "[\"/somewhere else\"]");
            EXPECT_EQ(s.text("SELECT restore_error FROM undo_items WHERE row_json LIKE '{\"kind\":\"batch_removed\"%'"),
                      "another import now has the number #5, so this import was not put back in the History; its "
                      "photos are back in the library");
            continue;
        }
        ASSERT_EQ(ended, "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
        EXPECT_EQ(history(), before);
        EXPECT_EQ(s.text("SELECT quote(sources)||quote(status)||quote(errors_json)||quote(started_at)||"
                         "quote(finished_at)||quote(error_summary_json) FROM batches WHERE id=5"),
                  row_before);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id=5"), k.photos);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id=6"), 1);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id IS NULL"), 0);
    }
}

TEST(MassRecycleJob, AFolderOfMoreThan2000FilesIsStagedAndMakesOneTrashTrip) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card'), (4, '/b', '/b');"
           "INSERT INTO import_queue(path, folder_id) VALUES ('/card', 3)");
    s.photos(2000, "folder_id=3");
    // One file of the folder still held for review goes too; a review row of another folder stays.
    TrashEnv::write(s.root / ".orrerium/review/held.jpg", "held");
    platform::Blake3 held;
    held.update(std::string_view("held"));
    const std::string hh = held.hex();
    s.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                       "folder_id, match_photo_id, likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg', "
                       "'{}', 1, 4, 'held.jpg', '/card/held.jpg', 3, 1, 97, '2024-05-01 10:00:00', 2024, 5), ('x', 'hx', "
                       "1, 4, 'x.jpg', '/b/x.jpg', 4, 1, 97, '2024-05-01 10:00:00', 2024, 5)",
                       hh));

    const int64_t job = s.start("delete_folder", Json{{"folderId", 3}});
    ASSERT_EQ(s.wait(job), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    const Json out = s.outcome(job);
    EXPECT_EQ(out["photos_removed"], 2000);
    EXPECT_EQ(out["files_recycled"], 2001);
    EXPECT_EQ(out["error_count"], 0) << out.dump();
    // Home's lifetime counts take in each parked file once.
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), 2001);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='bytes_ever_reclaimed'"), out["bytes_freed"].get<int64_t>());

    // The whole run reached the Trash as one folder of numbered files, each name recording the
    // bytes its file was parked holding.
    const auto names = s.trash_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("recycle-")) << names[0];
    std::size_t staged = 0;
    for (const auto& e : fs::directory_iterator(s.env.home_trash() / "files" / names[0])) {
        const std::string n = e.path().filename().string();
        EXPECT_EQ(n.find('.'), 8u) << n;
        EXPECT_TRUE(library::read_parked_name(n).hash) << n;
        ++staged;
    }
    EXPECT_EQ(staged, 2001u);
    EXPECT_EQ(s.trashed().size(), 2001u);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(s.root / ".orrerium/staging", ec));

    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.text("SELECT group_concat(folder_id) FROM review_queue"), "4");
    EXPECT_EQ(s.text("SELECT group_concat(id) FROM folders"), "4");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM import_queue"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_events WHERE reason='recycled by ''delete_folder'' \u2014 staged "
                       "for one Trash trip'"),
              2000);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_events WHERE reason='held candidate recycled by ''delete_folder'' "
                       "\u2014 staged for one Trash trip' AND from_path='.orrerium/review/held.jpg' AND hash='" + hh + "'"),
              1);
    EXPECT_EQ(s.text("SELECT summary FROM undo_journal"), "Deleted a folder's photos \u2014 2001 photos sent to the Trash");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE recycle_mode='quarantine' AND quarantine_dir LIKE '" +
                       (s.root / ".orrerium/staging/recycle-").string() + "%' AND quarantine_name GLOB '*.JPG'"),
              2000);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE row_json LIKE '%review_reinsert%' AND "
                       "quarantine_name='held.jpg'"),
              1);
}

// A folders page left open names a folder by its id. Once that folder's photos were deleted (in
// another window) and an import brought photos in from another folder, the page's request finds
// nothing rather than the new folder, whose photos the user never chose: they stay.
TEST(MassRecycleJob, ARequestNamingAFolderDeletedSinceNeverTakesTheFolderImportedAfterIt) {
    Scene s;
    testing_support::ConsistencyCheck consistency;
    const auto folder = [&](const char* path) {
        auto conn = s.db();
        auto id = catalog::folder_id_for_path(conn, path);
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? *id : -1;
    };
    const int64_t card = folder("/card");
    s.photos(2, fmt::format("folder_id={}", card));
    consistency.checkpoint(s.root, s.c->state.settings_copy());
    ASSERT_EQ(s.wait(s.start("delete_folder", Json{{"folderId", card}})), "done");
    s.wait_gate_free();

    const int64_t wedding = folder("/wedding");
    s.photos(2, fmt::format("folder_id={}", wedding));
    EXPECT_NE(wedding, card);
    consistency.setup_done(s.root, s.c->state.settings_copy());  // the import is the test's own
    if (auto a = s.c->call("delete_folder", Json{{"folderId", card}}); a && a->is_number_integer()) s.wait(a->get<int64_t>());
    s.wait_gate_free();
    EXPECT_EQ(s.text("SELECT group_concat(rel_path) FROM (SELECT rel_path FROM photos ORDER BY id)"),
              Scene::rel(2) + "," + Scene::rel(3));
    for (int i : {2, 3}) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]);
    EXPECT_EQ(s.text("SELECT group_concat(path) FROM folders"), "/wedding");
    consistency.finish(s.root, s.c->state.settings_copy());
}

// A folder's lines in the import queue go with its deletion and come back with its undo, under
// their own numbers and as they read: with the folder's entry when the deletion emptied it, and
// beside the entry that stayed when one of its photos was kept (its file no longer the photo's).
// Another folder's line is never touched. Before, the undo brought the photos and the entry back
// and the Import page had lost the folder's lines for good.
TEST(MassRecycleJob, UndoingAFolderDeletionBringsItsImportQueueLinesBack) {
    for (const bool one_stays : {false, true}) {
        SCOPED_TRACE(one_stays ? "one photo kept" : "the folder emptied");
        Scene s;
        testing_support::ConsistencyCheck consistency;
        s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card'), (4, '/b', '/b');"
               "INSERT INTO import_queue(id, path, folder_id, state, total, processed, new_count, errors_json) VALUES "
               "(11, '/card', 3, 'done', 9, 9, 7, '[\"IMG_9.JPG: unreadable\"]'), (12, '/card/more', 3, 'failed', 2, 1, "
               "0, '[]'), (13, '/b', 4, 'done', 1, 1, 1, '[]')");
        s.photos(3, "folder_id=3", true, true);
        consistency.checkpoint(s.root, s.c->state.settings_copy());
        const fs::path kept = s.root / Scene::rel(2);
        if (one_stays) TrashEnv::write(kept, "other bytes for now");
        const auto lines = [&](const char* where) {
            return s.text(fmt::format("SELECT COALESCE(group_concat(line, ' | '), '') FROM (SELECT id||','||path||','||"
                                      "folder_id||','||state||','||total||','||processed||','||new_count||','||"
                                      "errors_json||','||added_at AS line FROM import_queue WHERE {} ORDER BY id)",
                                      where));
        };
        const std::string before = lines("folder_id=3"), other = lines("folder_id=4");
        ASSERT_EQ(s.wait(s.start("delete_folder", Json{{"folderId", 3}})), "done");
        s.wait_gate_free();
        ASSERT_EQ(s.number("SELECT COUNT(*) FROM import_queue WHERE folder_id=3"), 0);
        ASSERT_EQ(s.number("SELECT COUNT(*) FROM folders WHERE id=3"), one_stays ? 1 : 0);
        if (one_stays) TrashEnv::write(kept, s.contents[2]);

        const int64_t undo = s.start("undo_last_action_start", Json::object());
        ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT COALESCE(error,'') FROM jobs WHERE id={}", undo));
        s.wait_gate_free();
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE folder_id=3"), 3);
        EXPECT_EQ(s.text("SELECT path FROM folders WHERE id=3"), "/card");
        EXPECT_EQ(lines("folder_id=3"), before);
        EXPECT_EQ(lines("folder_id=4"), other);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM import_queue"), 3);
        consistency.finish(s.root, s.c->state.settings_copy());
    }
}

// Raises the pause flag once, when the running job first reports a removed photo.
class PauseAfterFirstBatch final : public command::Host {
  public:
    explicit PauseAfterFirstBatch(app::AppState& state) : state_(state) { command::store_host(this); }
    ~PauseAfterFirstBatch() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        if (event != "job_progress" || payload["state"] != "running") return;
        std::lock_guard lock(mutex_);
        if (!raised_ && payload["detail"].value("photos_removed", 0) > 0) {
            raised_ = true;
            state_.pause_requested->store(true);
        }
    }
    void set_asset_scope(std::vector<fs::path>) override {}

  private:
    app::AppState& state_;
    std::mutex mutex_;
    bool raised_ = false;
};

TEST(MassRecycleJob, APausedRunResumesIntoTheSameUndoEntry) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
    // Three batches of at most 300: the pause comes after the first, the resume does two more.
    s.photos(650, "folder_id=3");
    PauseAfterFirstBatch host(s.c->state);

    const int64_t job = s.start("delete_folder", Json{{"folderId", 3}});
    ASSERT_EQ(s.wait(job), "paused");
    const int64_t entry = s.number("SELECT id FROM undo_journal WHERE state='open'");
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", entry)), 300);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 350);
    EXPECT_EQ(s.trash_names().size(), 300u);
    EXPECT_EQ(s.outcome(job)["photos_removed"], 300);

    ASSERT_TRUE(s.c->call("job_resume", Json{{"id", job}}));
    ASSERT_EQ(s.wait(job), "done");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_journal"), 1);
    EXPECT_EQ(s.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restorable");
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", entry)), 650);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.trashed().size(), 650u);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM folders"), 0);
}

// A disposer that ends the process when the staging folder is about to make its trip.
class DieAtTheTrip final : public recycle::Disposer {
  public:
    Status dispose_stamped(const std::vector<fs::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override {
        if (paths.size() == 1 && paths[0].filename().string().starts_with("recycle-")) ::_exit(9);
        return real_.dispose_stamped(paths, stamps);
    }

  private:
    recycle::RecycleBinDisposer real_;
};

// This computer's Trash facts, ending the process at the start of the n-th batch's check.
class DieAtBatch final : public trashroom::BinProbe {
  public:
    explicit DieAtBatch(int batch) : batch_(batch) {}
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (path.filename() != last_) {
            last_ = path.filename();
            if (path.filename() == Scene::rel(300 * (batch_ - 1)).substr(8)) ::_exit(9);
        }
        return real_.volume_of_path(path);
    }
    Result<fs::path> trash_folder(const std::string& root) const override { return real_.trash_folder(root); }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path& trash) const override {
        return real_.query_bin_usage(trash);
    }
    Result<uint64_t> volume_size(const std::string& root) const override { return real_.volume_size(root); }

  private:
    int batch_;
    mutable fs::path last_;
    trashroom::SystemBinProbe real_ = trashroom::system_probe();
};

jobs::JobOutcome run_body(const fs::path& root, int64_t job, const massdelete::MassJobTools& tools,
                          const massdelete::MassSelector& selector) {
    auto conn = testing_support::fresh_catalog(root);
    EXPECT_TRUE(conn);
    settings::Settings settings;
    settings.library_root = root.string();
    Json params = Json::object();
    params["selector"] = massdelete::selector_to_json(selector);
    params["job_id"] = job;
    const std::string kind = "mass_recycle";
    const jobs::BodyChoice choice{"mass_recycle", {}, {}, {}, {}};
    jobs::ProgressReporter progress(kind, job, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock());
    jobs::JobInputs in{*conn, kind, root, settings, params, choice, core::make_flag(), core::make_flag(), progress};
    return massdelete::run_mass_recycle_job(in, tools);
}

// Runs removal job `job` of `selector` in a child process killed as the run reaches batch step
// `point`: the test goes on with what the kill left on the disk and in the catalog.
void run_killed_at(const fs::path& root, int64_t job, const massdelete::MassSelector& selector,
                   recycle::BatchStep point, uint64_t stream_files = recycle::kStreamFiles) {
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        recycle::observe_batches([point](recycle::BatchStep step) {
            if (step == point) ::_exit(9);
        });
        lookalike_index::LockedIndex index;
        (void)run_body(root, job, massdelete::MassJobTools{nullptr, nullptr, &index, stream_files}, selector);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the run was not cut short: " << status;
}

// A run that ended, its entry closed, and was killed before its job's row said so runs again
// when the job resumes: what it removes then joins the same entry, so that one undo takes back
// the whole job and its summary counts all of it.
TEST(MassRecycleJob, ARunResumedAfterItsEntryWasClosedGoesOnInTheSameEntry) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");
    // The third photo's file holds other bytes for a while: the first run leaves it.
    const fs::path third = s.root / Scene::rel(2);
    TrashEnv::write(third, "other bytes for now");
    lookalike_index::LockedIndex index;
    const auto first = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(first.kind, jobs::JobOutcome::Kind::Done) << first.error;
    ASSERT_EQ(s.text("SELECT state || ' ' || summary FROM undo_journal"),
              "restorable Deleted an import \u2014 2 photos sent to the Trash");

    TrashEnv::write(third, s.contents[2]);
    const auto resumed = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.text("SELECT group_concat(state || ' ' || summary) FROM undo_journal"),
              "restorable Deleted an import \u2014 3 photos sent to the Trash");
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// The same, with nothing left for the resumed run: it tells what the run before it did (the
// files it sent and their bytes, the photos it removed), not "their files already gone".
TEST(MassRecycleJob, ARunResumedAfterItsEntryWasClosedWithNothingLeftKeepsTheCountsOfTheRunBefore) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");
    lookalike_index::LockedIndex index;
    const auto first = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(first.kind, jobs::JobOutcome::Kind::Done) << first.error;
    const std::string summary = "restorable Deleted an import \u2014 3 photos sent to the Trash";
    ASSERT_EQ(s.text("SELECT state || ' ' || summary FROM undo_journal"), summary);
    ASSERT_GT(first.progress["files_recycled"].get<int64_t>(), 0) << first.progress.dump();

    // Killed before the job's row said it was done: the launch pauses it, and it resumes.
    const auto resumed = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    for (const char* key : {"files_recycled", "bytes_freed", "photos_removed"})
        EXPECT_EQ(resumed.progress[key], first.progress[key]) << key << ": " << resumed.progress.dump();
    EXPECT_EQ(s.text("SELECT group_concat(state || ' ' || summary) FROM undo_journal"), summary);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A large removal killed once a batch's files are parked in its staging folder, before anything
// of the batch is saved: every photo keeps its row, the launch's sweep puts each parked file back
// at its place, and the resumed job removes them all into one undo entry.
TEST(MassRecycleJob, AKillWithABatchParkedAndNothingSavedLeavesEveryPhotoForTheLaunchToPutBack) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
    constexpr int kPhotos = 25;
    s.photos(kPhotos, "folder_id=3");
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (78, 'mass_recycle', 'running', '{}')");
    const massdelete::MassSelector selector = massdelete::DeleteFolder{3};
    const fs::path staging = s.root / ".orrerium/staging";
    run_killed_at(s.root, 78, selector, recycle::BatchStep::Parked, /*stream_files=*/20);

    // Cut between the parking and the commit: the files are parked, and nothing says they went.
    std::size_t parked = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
        parked += it->is_regular_file();
    ASSERT_GT(parked, 0u);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), kPhotos);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items"), 0);
    EXPECT_TRUE(s.trashed().empty());

    quarantine::reconcile_quarantine(staging, [](const fs::path& p, const platform::FileStamp& looked) {
        return recycle::send_stamped_to_bin({p}, {looked});
    });
    for (int i = 0; i < kPhotos; ++i) ASSERT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
    EXPECT_TRUE(s.trashed().empty());
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    lookalike_index::LockedIndex index;
    const auto resumed = run_body(s.root, 78, massdelete::MassJobTools{nullptr, nullptr, &index, 20}, selector);
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.trashed().size(), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(s.text("SELECT group_concat(state) FROM undo_journal"), "restorable");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items"), kPhotos);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

TEST(MassRecycleJob, AKilledRunIsReconciledAtLaunchAndFinishedByResumeWithNothingLost) {
    // The run stages past 20 files here instead of its 2,000, so that each case needs only
    // the photos it shows something with (a batch weighs 300): two batches staged before the
    // trip, a fourth batch that starts at the 901st photo, and a kill within the second batch's
    // staging with as many files still to go.
    constexpr uint64_t kStaging = 20;
    const struct {
        const char* name;
        int photos;
        int die_at_batch;  // 0: not at a batch
        bool die_at_trip;
        int kill_when_staged;  // 0: never
    } cases[] = {{"killed between the catalog commit and the staging folder's trip", 321, 0, true, 0},
                 {"killed at the start of the fourth batch", 921, 4, false, 0},
                 {"killed while files are being staged", 901, 0, false, 450}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
        s.photos(c.photos, "folder_id=3");
        s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (77, 'mass_recycle', 'running', '{}')");
        const massdelete::MassSelector selector = massdelete::DeleteFolder{3};

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DieAtTheTrip at_trip;
            DieAtBatch at_batch(c.die_at_batch == 0 ? 1000000 : c.die_at_batch);
            lookalike_index::LockedIndex index;
            massdelete::MassJobTools tools{c.die_at_trip ? &at_trip : nullptr, &at_batch, &index, kStaging};
            (void)run_body(s.root, 77, tools, selector);
            ::_exit(0);
        }
        if (c.kill_when_staged > 0) {
            // Each look lists hundreds of staged files; looked at every 200 microseconds it kept a
            // processor busy for the whole run beside the run itself. Every 2 milliseconds the kill
            // still lands a few files past the mark, well within the batch being staged.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                std::size_t staged = 0;
                std::error_code ec;
                for (fs::recursive_directory_iterator it(s.root / ".orrerium/staging", ec), end; !ec && it != end;
                     it.increment(ec))
                    staged += it->is_regular_file();
                if (staged >= static_cast<std::size_t>(c.kill_when_staged)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run was not cut short";

        // The launch reconciles what the dead run left in the staging folder.
        quarantine::reconcile_quarantine(s.root / ".orrerium/staging",
                                         [](const fs::path& p, const platform::FileStamp& looked) {
                                             return recycle::send_stamped_to_bin({p}, {looked});
                                         });
        const auto check_nothing_lost = [&] {
            const auto trashed = s.trashed();
            auto conn = s.db();
            auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE rel_path=?1");
            ASSERT_TRUE(st) << st.error();
            for (int i = 0; i < c.photos; ++i) {
                st->reset();
                st->bind(1, Scene::rel(i));
                ASSERT_TRUE(*st->step());
                const bool row = st->column_int(0) == 1;
                const bool home = fs::exists(s.root / Scene::rel(i));
                const auto in_trash = trashed.find(s.contents[i]);
                ASSERT_EQ(row, home) << Scene::rel(i);
                ASSERT_EQ(home ? 0 : 1, in_trash == trashed.end() ? 0 : in_trash->second) << Scene::rel(i);
                if (home) ASSERT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]);
            }
        };
        check_nothing_lost();

        lookalike_index::LockedIndex index;
        const auto resumed =
            run_body(s.root, 77, massdelete::MassJobTools{nullptr, nullptr, &index, kStaging}, selector);
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        check_nothing_lost();
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
        EXPECT_EQ(s.trashed().size(), static_cast<std::size_t>(c.photos));
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM folders"), 0);
        // One entry holds the whole run, each photo once.
        EXPECT_EQ(s.text("SELECT group_concat(state) FROM undo_journal"), "restorable");
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items"), c.photos);
        EXPECT_EQ(s.number("SELECT COUNT(DISTINCT file_real_path) FROM undo_items"), c.photos);
    }
}

// Keeping one copy of each of 200 groups, killed once a batch's rows, undo items and the
// record of its files were committed and before any of its files went (or the moment they
// reached the Trash): the launch sends what was recorded, every photo is then either in the
// library with its row or in the Trash, and the resumed job ends with the counts of the whole
// job, which its undo summary says too; the lifetime counts Home shows hold each file once.
TEST(MassRecycleJob, AKeepRuleKilledAfterABatchCommitIsFinishedAtLaunchAndCountedTrueOnResume) {
    for (const auto point : {recycle::BatchStep::Committed, recycle::BatchStep::Sent}) {
        SCOPED_TRACE(point == recycle::BatchStep::Committed ? "killed before the batch's files went"
                                                            : "killed once they went");
        constexpr int kGroups = 200;
        Scene s;
        s.photos(2 * kGroups, "batch_id=NULL");
        {
            auto conn = s.db();
            ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
            for (int g = 1; g <= kGroups; ++g) {
                ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", g)));
                // The first photo of the pair is the larger, so "largest" keeps it.
                ASSERT_TRUE(conn.exec(fmt::format(
                    "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES ({0}, {1}, 900, "
                    "10, 10, 'jpg'), ({0}, {2}, 100, 10, 10, 'jpg')",
                    g, 2 * g - 1, 2 * g)));
            }
            ASSERT_TRUE(conn.exec("COMMIT"));
        }
        s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (78, 'mass_recycle', 'running', '{}')");
        const massdelete::MassSelector selector = massdelete::ApplyKeep{"largest", std::nullopt};

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 78, selector, point));
        const int64_t cut = s.number("SELECT COUNT(*) FROM intent_files");
        EXPECT_GT(cut, 0);
        EXPECT_LT(cut, kGroups);

        // The launch: the interrupted job is paused, and what its batch recorded goes.
        s.exec("UPDATE jobs SET state='paused' WHERE id=78");
        {
            auto conn = s.db();
            const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
            EXPECT_EQ(settled.sent, point == recycle::BatchStep::Committed ? cut : 0);
            EXPECT_EQ(settled.rows_back + settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        }
        const auto check_nothing_lost = [&] {
            const auto trashed = s.trashed();
            auto conn = s.db();
            auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE rel_path=?1");
            ASSERT_TRUE(st) << st.error();
            for (int i = 0; i < 2 * kGroups; ++i) {
                st->reset();
                st->bind(1, Scene::rel(i));
                ASSERT_TRUE(*st->step());
                const bool row = st->column_int(0) == 1;
                const bool home = fs::exists(s.root / Scene::rel(i));
                const auto in_trash = trashed.find(s.contents[i]);
                ASSERT_EQ(row, home) << Scene::rel(i);
                ASSERT_EQ(home ? 0 : 1, in_trash == trashed.end() ? 0 : in_trash->second) << Scene::rel(i);
            }
        };
        check_nothing_lost();

        // Resumed: the same job runs again.
        s.exec("UPDATE jobs SET state='running' WHERE id=78");
        lookalike_index::LockedIndex index;
        const auto resumed = run_body(s.root, 78, massdelete::MassJobTools{nullptr, nullptr, &index}, selector);
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        check_nothing_lost();
        EXPECT_EQ(resumed.progress["files_recycled"], kGroups) << resumed.progress.dump();
        EXPECT_EQ(resumed.progress["photos_removed"], kGroups) << resumed.progress.dump();
        int64_t bytes = 0;
        for (int g = 0; g < kGroups; ++g) bytes += static_cast<int64_t>(s.contents[2 * g + 1].size());
        EXPECT_EQ(resumed.progress["bytes_freed"], bytes) << resumed.progress.dump();
        EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), kGroups);
        EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='bytes_ever_reclaimed'"), bytes);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), kGroups);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL"), 0);
        EXPECT_EQ(s.text("SELECT state || ' ' || summary FROM undo_journal"),
                  fmt::format("restorable Applied the keep rule to duplicate groups \u2014 {} copies sent to the Trash", kGroups));
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// A removal killed once a batch's rows were committed, its files not yet sent, while the folder
// holding them was moved away: the launch leaves them for later, the job resumed meanwhile ends,
// and the files still go to the Trash once the folder is back, never left in the library with no
// row and nothing recording that they were leaving; the lifetime counts take them in then.
TEST(MassRecycleJob, FilesLeftForLaterWhileTheirFolderWasAwayStillGoOnceItIsBack) {
    constexpr int kGroups = 200;
    Scene s;
    s.photos(2 * kGroups, "batch_id=NULL");
    {
        auto conn = s.db();
        ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
        for (int g = 1; g <= kGroups; ++g) {
            ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", g)));
            ASSERT_TRUE(conn.exec(fmt::format(
                "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES ({0}, {1}, 900, "
                "10, 10, 'jpg'), ({0}, {2}, 100, 10, 10, 'jpg')",
                g, 2 * g - 1, 2 * g)));
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (79, 'mass_recycle', 'running', '{}')");
    const massdelete::MassSelector selector = massdelete::ApplyKeep{"largest", std::nullopt};

    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 79, selector, recycle::BatchStep::Committed));
    const int64_t cut = s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0");
    ASSERT_GT(cut, 0);

    // The launch, with the year's folder moved away by the user: nothing of it can be told gone.
    const fs::path year = s.root / "2024", away = s.env.first() / "2024 moved away";
    fs::rename(year, away);
    s.exec("UPDATE jobs SET state='paused' WHERE id=79");
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.sent, 0);
        EXPECT_GT(settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    // The folder back, the job resumed to its end, and the program started again.
    fs::rename(away, year);
    s.exec("UPDATE jobs SET state='running' WHERE id=79");
    lookalike_index::LockedIndex index;
    const auto resumed = run_body(s.root, 79, massdelete::MassJobTools{nullptr, nullptr, &index}, selector);
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), cut)
        << "what the launch left for later is still recorded";
    s.exec("UPDATE jobs SET state='done' WHERE id=79");
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.sent, cut) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    const auto trashed = s.trashed();
    for (int i = 0; i < 2 * kGroups; ++i) {
        const bool row = s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(i))) == 1;
        const bool home = fs::exists(s.root / Scene::rel(i));
        const auto in_trash = trashed.find(s.contents[i]);
        ASSERT_EQ(row, home) << Scene::rel(i);
        ASSERT_EQ(home ? 0 : 1, in_trash == trashed.end() ? 0 : in_trash->second) << Scene::rel(i);
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), kGroups);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files"), 0);
    int64_t bytes = 0;
    for (int g = 0; g < kGroups; ++g) bytes += static_cast<int64_t>(s.contents[2 * g + 1].size());
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), kGroups);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='bytes_ever_reclaimed'"), bytes);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A volume whose Trash cannot be used.
class NoTrash final : public trashroom::BinProbe {
  public:
    std::optional<std::string> volume_of_path(const fs::path&) const override { return "/"; }
    Result<fs::path> trash_folder(const std::string&) const override { return fail("read-only file system"); }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override { return trashroom::BinUsage{}; }
    Result<uint64_t> volume_size(const std::string&) const override { return uint64_t{1} << 40; }
};

TEST(MassRecycleJob, ABatchTheTrashCannotTakeHaltsTheRunAndTouchesNothing) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    NoTrash probe;
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{nullptr, &probe, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Cancelled) << out.error;
    EXPECT_EQ(out.progress["halted"], true);
    EXPECT_TRUE(out.progress["halt_reason"].get<std::string>().starts_with("Trash refused a batch: Refusing: "))
        << out.progress.dump();
    EXPECT_TRUE(out.progress["errors"][0].get<std::string>().starts_with("Trash refused 3 file(s): Refusing: "));
    EXPECT_EQ(out.progress["files_recycled"], 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(s.root / Scene::rel(i)));
    EXPECT_TRUE(s.trash_names().empty());
    // The entry opened for the batch held nothing, so it is gone.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_journal"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM batches"), 1);
}

// The real Trash, except for one file it refuses, in a batch and in the call for its own item.
class RefuseOne final : public recycle::Disposer {
  public:
    explicit RefuseOne(fs::path refused) : refused_(std::move(refused)) {}
    Status dispose_stamped(const std::vector<fs::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override {
        for (const auto& p : paths)
            if (p == refused_) return fail(std::string("the Trash refused the batch"));
        return real_.dispose_stamped(paths, stamps);
    }

  private:
    fs::path refused_;
    recycle::RecycleBinDisposer real_;
};

TEST(MassRecycleJob, AFileTheTrashRefusesKeepsItsRowIsNotCountedAndLeavesTheUndoEntry) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5", true, true);
    const fs::path refused = s.root / Scene::rel(1);
    RefuseOne disposer(refused);
    lookalike_index::LockedIndex index;
    const auto out =
        run_body(s.root, 1, massdelete::MassJobTools{&disposer, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 2) << out.progress.dump();
    EXPECT_EQ(out.progress["files_recycled"], 4);  // two copies and their thumbnails
    EXPECT_EQ(out.progress["errors"][0],
              "could not recycle " + refused.string() +
                  ": the Trash refused the batch \u2014 it stays in your library with its catalog entry");
    // Nothing of the refused photo is in the Trash: its thumbnail stayed beside it.
    EXPECT_EQ(s.trashed().count(s.contents[1]), 0u);
    EXPECT_EQ(out.progress["errors"][1], "1 photo(s) could not be removed; the import row was kept so you can retry");
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='undos_ever_run'"), 0) << "the import is not undone yet";

    // The refused photo is in the library with its row, its thumbnail and its import.
    EXPECT_EQ(TrashEnv::read(refused), s.contents[1]);
    EXPECT_EQ(s.text("SELECT group_concat(rel_path || '|' || batch_id) FROM photos"), Scene::rel(1) + "|5");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts WHERE tier='original_copy'"), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM batches"), 1);
    // Its rows never went: no event tells of a removal of it, or of its coming back.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_events WHERE kind='restored'"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), 2);
    // The undo entry holds what left, and only that.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items"), 2);
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE file_real_path='{}'", refused.string())), 0);

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE restore_error IS NOT NULL"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]);
}

// A copy given up beside the one kept, whose file the Trash refuses, gets its rows back as they
// were: among them the row of its screen copy that an older catalog wrote without its content (the
// copy named by the content it shares with the photo kept, so the removal left it to the tidying).
// Nothing proves that copy, so nothing removes it; its row comes back beside its photo, never
// dropped without a word, leaving the file named by nothing.
TEST(MassRecycleJob, ACopyTheTrashRefusesGetsBackTheRowOfACopyItsOlderCatalogKeptNoHashOf) {
    Scene s;
    s.photos(2, "batch_id=NULL");
    // The second photo holds the first one's bytes: an exact duplicate.
    const fs::path refused = s.root / Scene::rel(1);
    TrashEnv::write(refused, s.contents[0]);
    s.contents[1] = s.contents[0];
    const std::string hash = s.text("SELECT hash FROM photos WHERE id=1");
    const std::string screen = fmt::format(".orrerium/screen/{}/{}.jpg", hash.substr(0, 2), hash);
    const std::string shown = "a screen copy an older version made";
    TrashEnv::write(s.root / screen, shown);
    s.exec(fmt::format("UPDATE photos SET hash='{0}', size={1} WHERE id=2; UPDATE artifacts SET bytes={1} WHERE "
                       "photo_id=2; INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2, 'screen', '{2}', "
                       "{3}); INSERT INTO dup_groups(id, kind) VALUES (1, 'exact'); INSERT INTO dup_members(group_id, "
                       "photo_id, bytes, width, height, format) VALUES (1, 1, 900, 10, 10, 'jpg'), (1, 2, 100, 10, 10, "
                       "'jpg')",
                       hash, s.contents[0].size(), screen, shown.size()));
    testing_support::ConsistencyCheck consistency;
    consistency.checkpoint(s.root, s.c->state.settings_copy());

    RefuseOne disposer(refused);
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{&disposer, nullptr, &index},
                              massdelete::ApplyKeep{"largest", std::nullopt});
    // Its one item stayed: nothing could be done, and the job says so.
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress) << out.error << out.progress.dump();
    EXPECT_EQ(out.progress["photos_removed"], 0) << out.progress.dump();
    EXPECT_EQ(out.progress["errors"][0], "could not recycle " + refused.string() +
                                             ": the Trash refused the batch \u2014 it stays in your library with its "
                                             "catalog entry")
        << out.progress.dump();
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 2);
    EXPECT_EQ(s.text("SELECT rel_path || '|' || bytes || '|' || COALESCE(content_hash, 'none') FROM artifacts WHERE "
                     "photo_id=2 AND tier='screen'"),
              fmt::format("{}|{}|none", screen, shown.size()));
    EXPECT_EQ(TrashEnv::read(s.root / screen), shown);
    EXPECT_EQ(TrashEnv::read(refused), s.contents[0]);
    EXPECT_TRUE(s.trashed().empty());
    consistency.finish(s.root, s.c->state.settings_copy());
}

// The real Trash, with another program swapping two files' places (by rename, as a sync tool
// does) while the first Trash call of the run is under way, after the run proved them.
class SwapDuringTheCall final : public recycle::Disposer {
  public:
    SwapDuringTheCall(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {}
    Status dispose_stamped(const std::vector<fs::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override {
        swap_once();
        return real_.dispose_stamped(paths, stamps);
    }

  private:
    void swap_once() const {
        if (swapped_) return;
        swapped_ = true;
        const fs::path aside = a_.string() + ".swap";
        fs::rename(a_, aside);
        fs::rename(b_, a_);
        fs::rename(aside, b_);
    }
    fs::path a_, b_;
    mutable bool swapped_ = false;
    recycle::RecycleBinDisposer real_;
};

// Two photos of an import whose files another program swaps after the run proved them: each
// file then holds the other photo's bytes, and neither goes to the Trash (where each would lie
// under the other's undo item); both stay with their rows as they were (the lengths they
// recorded, not those of the files now there), the first with its side file and its row, and
// the run says why. The rest of the import goes.
TEST(MassRecycleJob, FilesSwappedAfterTheirProofStayWithTheirRowsAndSideFiles) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5", true, true);  // pictures of their own lengths
    ASSERT_NE(s.contents[0].size(), s.contents[1].size());
    const fs::path first = s.root / Scene::rel(0), second = s.root / Scene::rel(1);
    const fs::path side = s.root / (Scene::rel(0) + ".json");
    const std::string words = "{\"title\": \"photo 0\"}";
    TrashEnv::write(side, words);
    {
        auto conn = s.db();
        auto st = conn.prepare(
            "INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, bytes, hash) VALUES "
            "((SELECT id FROM photos WHERE rel_path=?1), 'export', '/card', ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(st);
        st->bind(1, Scene::rel(0)).bind(2, side.filename().string()).bind(3, side.string());
        st->bind(4, static_cast<int64_t>(words.size()));
        st->bind(5, platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(words.data()), words.size())));
        ASSERT_TRUE(st->run());
    }
    SwapDuringTheCall disposer(first, second);
    lookalike_index::LockedIndex index;
    const auto out =
        run_body(s.root, 1, massdelete::MassJobTools{&disposer, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 1) << out.progress.dump();
    EXPECT_EQ(out.progress["files_recycled"], 2) << out.progress.dump();  // the third photo and its thumbnail
    const std::string said = out.progress["errors"].dump();
    EXPECT_NE(said.find("did not send " + first.string() + " to the Trash: another file stands there now"),
              std::string::npos)
        << said;

    // Neither swapped file, nor the side file, went; each stands where the swap left it.
    const auto trashed = s.trashed();
    EXPECT_EQ(trashed.count(s.contents[0]) + trashed.count(s.contents[1]) + trashed.count(words), 0u);
    EXPECT_EQ(trashed.count(s.contents[2]), 1u);
    EXPECT_EQ(TrashEnv::read(first), s.contents[1]);
    EXPECT_EQ(TrashEnv::read(second), s.contents[0]);
    EXPECT_EQ(TrashEnv::read(side), words);
    // Both rows are back as they were, the side file's beside its photo; the entry holds the
    // third photo alone.
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, ' ') FROM (SELECT rel_path FROM photos ORDER BY rel_path)"),
              Scene::rel(0) + " " + Scene::rel(1));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions c JOIN photos p ON p.id=c.photo_id WHERE p.rel_path='" +
                       Scene::rel(0) + "'"),
              1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE file_real_path IS NOT NULL AND file_real_path NOT LIKE '%" +
                       Scene::rel(2).substr(8) + "' AND file_real_path NOT LIKE '%/.orrerium/thumbs/%'"),
              0);

    // The user puts the two files back in their places: the library is as it was, less the third.
    const fs::path aside = first.string() + ".back";
    fs::rename(first, aside);
    fs::rename(second, first);
    fs::rename(aside, second);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A photo's thumbnail goes with it only while it is the copy its row records: a file of the
// same length put in its place stays where it is, and so does the photo it belongs to, with
// its rows (the tidying after the run leaves it too); the run says so, and the other photos
// go with their thumbnails.
TEST(MassRecycleJob, AThumbnailThatIsNotTheRecordedCopyStaysAndIsSaid) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5", false, true);
    const std::string made = "thumbnail";
    s.exec("UPDATE artifacts SET content_hash='" +
           platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(made.data()), made.size())) +
           "' WHERE tier='thumb'");
    const std::string stranger = s.text(
        "SELECT a.rel_path FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE a.tier='thumb' AND p.rel_path='" +
        Scene::rel(1) + "'");
    TrashEnv::write(s.root / stranger, "THUMBNAIL");

    const int64_t job = s.start("delete_import", Json{{"batchId", 5}});
    ASSERT_EQ(s.wait(job), "done");
    const Json out = s.outcome(job);
    EXPECT_EQ(out["photos_removed"], 2) << out.dump();
    EXPECT_EQ(out["files_recycled"], 4);  // two copies, two thumbnails
    EXPECT_EQ(out["error_count"], 2);
    EXPECT_EQ(out["errors"][0], "Orrerium did not send to the Trash " + stranger +
                                    ": the file there is not the copy Orrerium made: its content is not what the "
                                    "catalog records. Nothing was changed.");
    EXPECT_EQ(out["errors"][1], "1 photo(s) could not be removed; the import row was kept so you can retry");
    EXPECT_EQ(TrashEnv::read(s.root / stranger), "THUMBNAIL");
    EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(1)), s.contents[1]);
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {s.contents[2], 1}, {"thumbnail", 2}}));
    EXPECT_EQ(s.text("SELECT group_concat(rel_path) FROM photos"), Scene::rel(1));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts"), 2);
}

// Photos of one content share the thumbnail at their content's own name; one whose thumbnail took
// a name of its own (another program's file stood at that name) is the only one it serves: it
// goes to the Trash with its photo while another photo of those bytes stays, and comes back with
// the undo. The thumbnail at the content's name stays for the photo that stays.
TEST(MassRecycleJob, AThumbnailOfANameOfItsOwnGoesWithItsPhotoWhileAnotherPhotoOfItsBytesStays) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card'), (6, '/again')");
    s.photos(1, "batch_id=5", false, true);
    const std::string hash = s.text("SELECT hash FROM photos");
    const std::string again = "2024/05/IMG_0000_0001.JPG";
    const std::string own = fmt::format(".orrerium/thumbs/{}/{}.0123456789ab.jpg", hash.substr(0, 2), hash);
    TrashEnv::write(s.root / again, s.contents[0]);
    TrashEnv::write(s.root / own, "its own thumbnail");
    {
        auto conn = s.db();
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id) "
            "VALUES (2, '{}', {}, '2024-05-01 10:00:00', 2024, 5, '{}', 'IMG_0000.JPG', '/again/IMG_0000.JPG', 6);"
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2, 'original_copy', '{}', {})",
            hash, s.contents[0].size(), again, again, s.contents[0].size())));
        testing_support::record_derived_copy(conn, s.root, 2, "thumb", own);
    }
    const std::string shared = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);

    const int64_t job = s.start("delete_import", Json{{"batchId", 6}});
    ASSERT_EQ(s.wait(job), "done");
    const Json out = s.outcome(job);
    EXPECT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_EQ(out["files_recycled"], 2);  // the copy and its own thumbnail
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {"its own thumbnail", 1}}));
    EXPECT_FALSE(fs::exists(s.root / own));
    EXPECT_EQ(TrashEnv::read(s.root / shared), "thumbnail");
    EXPECT_EQ(s.text("SELECT group_concat(rel_path) FROM photos"), Scene::rel(0));
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
    EXPECT_EQ(TrashEnv::read(s.root / own), "its own thumbnail");
    EXPECT_EQ(s.text("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=(SELECT id FROM photos WHERE "
                     "rel_path='" + again + "')"),
              own);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A copy at its content's own name stays while any row still names it, even once no photo,
// held file or archived duplicate of that identity is left: here a photo imported as other
// bytes and rewritten since into the very bytes of the one removed shows the same thumbnail.
TEST(MassRecycleJob, AThumbnailAnotherPhotosRowNamesStaysWhenTheLastPhotoOfItsIdentityGoes) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card'), (6, '/again')");
    s.photos(1, "batch_id=6", false, true);
    s.photos(1, "batch_id=5");
    const std::string hash = s.text("SELECT hash FROM photos WHERE id=1");
    const std::string thumb = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
    TrashEnv::write(s.root / Scene::rel(1), s.contents[0]);
    s.exec(fmt::format("UPDATE photos SET content_hash='{0}', size={1} WHERE id=2;"
                       "UPDATE artifacts SET bytes={1} WHERE photo_id=2 AND tier='original_copy'",
                       hash, s.contents[0].size()));
    {
        auto conn = s.db();
        testing_support::record_derived_copy(conn, s.root, 2, "thumb", thumb);
    }
    ASSERT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    const int64_t job = s.start("delete_import", Json{{"batchId", 6}});
    ASSERT_EQ(s.wait(job), "done");
    const Json out = s.outcome(job);
    EXPECT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}}));
    EXPECT_EQ(TrashEnv::read(s.root / thumb), "thumbnail");
    EXPECT_EQ(s.text("SELECT rel_path FROM artifacts WHERE photo_id=2 AND tier='thumb'"), thumb);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

TEST(MassRecycleJob, RefusedArgumentsAndSelectorsStartOrTouchNothing) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(1, "batch_id=5");
    for (const Json& bad : {Json("12"), Json(12.5), Json(nullptr), Json(true), Json::parse("9223372036854775808")}) {
        auto a = s.c->call("delete_folder", Json{{"folderId", bad}});
        ASSERT_FALSE(a) << bad.dump();
        EXPECT_TRUE(a.error().starts_with("invalid args `folderId` for command `delete_folder`")) << a.error();
    }
    auto missing = s.c->call("delete_import", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("batchId"), std::string::npos);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM jobs"), 0);

    s.c->state.work_gate->store(true);
    auto busy = s.c->call("delete_import", Json{{"batchId", 5}});
    s.c->state.work_gate->store(false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "An import is running \u2014 pause it before deleting.");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM jobs"), 0);

    // Selectors the job cannot read, or cannot carry out in this version, fail the job first.
    const struct {
        Json params;
        const char* error_has;
    } jobs_cases[] = {
        {Json::object(), "bad selector: invalid type: null"},
        {Json{{"selector", Json{{"op", "Delete_import"}, {"batch_id", 5}}}}, "bad selector: unknown variant"},
        {Json{{"selector", Json{{"op", "delete_import"}, {"batch_id", 5.0}}}}, "bad selector: invalid type"},
        {Json{{"selector", Json{{"op", "triage_pattern"}, {"pattern_key", "k"}}}}, "There is no pattern board yet."},
    };
    for (const auto& jc : jobs_cases) {
        auto id = jobs::start_job(s.c->state, "mass_recycle", jc.params);
        ASSERT_TRUE(id) << id.error();
        ASSERT_EQ(s.wait(*id), "failed") << jc.params.dump();
        EXPECT_NE(s.text(fmt::format("SELECT error FROM jobs WHERE id={}", *id)).find(jc.error_has), std::string::npos)
            << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", *id));
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_TRUE(fs::exists(s.root / Scene::rel(0)));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_journal"), 0);
}

// An id that names no folder starts no job: the page is told at once, and nothing is
// queued that would only report zero photos removed.
TEST(MassRecycleJob, AFolderIdThatNamesNoFolderIsRefusedBeforeAJobStarts) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
    s.photos(2, "folder_id=3");
    const std::string refusal =
        "That folder is not in your library's list of import folders, so there is nothing to delete. Nothing was "
        "touched.";
    for (const Json& id : {Json(-1), Json(0), Json(4), Json(INT64_MIN), Json(INT64_MAX)}) {
        auto a = s.c->call("delete_folder", Json{{"folderId", id}});
        ASSERT_FALSE(a) << id.dump();
        EXPECT_EQ(a.error(), refusal) << id.dump();
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 2);

    // The folder that is there still starts its job.
    const int64_t job = s.start("delete_folder", Json{{"folderId", 3}});
    ASSERT_EQ(s.wait(job), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", job));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
}

// A side file for each of the first `n` photos, beside it, with its row as an import records it
// (its length and hash); answers their bytes.
std::vector<std::string> side_files(Scene& s, int n, std::size_t length = 0) {
    std::vector<std::string> sides;
    auto conn = s.db();
    for (int i = 0; i < n; ++i) {
        std::string text = fmt::format("<x:xmpmeta>the details of photo {}</x:xmpmeta>", i);
        if (length > 0) text.resize(length, ' ');
        sides.push_back(text);
        const fs::path side = fs::path(s.root / Scene::rel(i)).replace_extension(".xmp");
        TrashEnv::write(side, text);
        auto st = conn.prepare(
            "INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, bytes, hash) VALUES "
            "((SELECT id FROM photos WHERE rel_path=?1), 'xside', '/card', ?2, ?3, ?4, ?5)");
        EXPECT_TRUE(st);
        st->bind(1, Scene::rel(i)).bind(2, side.filename().string()).bind(3, side.string());
        st->bind(4, static_cast<int64_t>(text.size()));
        st->bind(5, platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
        EXPECT_TRUE(st->run());
    }
    return sides;
}

fs::path side_of(const Scene& s, int i) { return fs::path(s.root / Scene::rel(i)).replace_extension(".xmp"); }

// Two programs on one library, each with a data home of its own (another HOME): the first
// deletes an import and is killed once the batch's rows, undo items and the record of its files
// were committed, before any file went; the second opens the library while the first is not
// running. The second's launch leaves the removal to the program that began it: the files stay
// where they are, still recorded, nothing reaches the second's Trash, and the launch says so.
// The first, started again, sends them to its own Trash and records where each went; its undo
// brings back every photo and side file byte for byte, and the library is consistent throughout.
TEST(MassRecycleJob, ARemovalCutShortIsFinishedByTheProgramThatBeganItNotByAnotherDataHome) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(12, "batch_id=5", true, true);
    const auto sides = side_files(s, 12);
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");

    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, massdelete::DeleteImport{5}, recycle::BatchStep::Committed));
    // The launch of either program pauses the job the kill cut off.
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");
    const int64_t recorded = s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0");
    ASSERT_EQ(recorded, 36);  // each photo with its thumbnail and side file

    const fs::path second = s.env.base() / "second-home";
    {
        testing_support::ScopedEnv home("HOME", second.string());
        testing_support::ScopedEnv data("XDG_DATA_HOME", (second / ".local/share").string());
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.sent, 0);
        EXPECT_EQ(settled.rows_back, 0);
        EXPECT_EQ(settled.left, 12) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        ASSERT_EQ(settled.told.size(), 1u);
        EXPECT_NE(settled.told[0].find((s.env.base() / "home/.local/share/Orrerium").string()), std::string::npos)
            << settled.told[0];
        EXPECT_NE(settled.told[0].find("12 items"), std::string::npos) << settled.told[0];
    }
    EXPECT_FALSE(fs::exists(second / ".local/share/Trash/files"));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), recorded);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
        EXPECT_EQ(TrashEnv::read(side_of(s, i)), sides[i]) << i;
    }
    EXPECT_TRUE(s.trashed().empty());
    // Files on their way out are the catalog's still: no stray for the library check to offer.
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    // The first program again: its launch sends what it recorded, to its own Trash.
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.sent, recorded) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.left + settled.rows_back, 0);
        EXPECT_TRUE(settled.told.empty());
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_FALSE(fs::exists(s.root / Scene::rel(i))) << i;
        EXPECT_FALSE(fs::exists(side_of(s, i))) << i;
    }
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE trash_dir='{}' AND trash_name IS NOT NULL AND "
                                   "length(file_hash)=64",
                                   s.env.home_trash().string())),
              24);
    s.exec("UPDATE jobs SET state='running' WHERE id=7");
    lookalike_index::LockedIndex index;
    const auto resumed = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    s.exec("UPDATE jobs SET state='done' WHERE id=7");
    EXPECT_EQ(s.text("SELECT state || ' ' || summary FROM undo_journal"),
              "restorable Deleted an import \u2014 12 photos sent to the Trash");
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", undo));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
        EXPECT_EQ(TrashEnv::read(side_of(s, i)), sides[i]) << i;
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions WHERE photo_id IN (SELECT id FROM photos)"), 12);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// Two photos of one content share the thumbnail at their content's name, and both leave in one
// batch beside two photos whose files were swapped (those stay): the thumbnail goes with the
// pair, recorded with them before the commit, so a kill between the commit and the sends has
// the launch send it too rather than leave a thumbnail no photo accounts for; the undo brings
// both photos back with it.
TEST(MassRecycleJob, AThumbnailTwoLeavingPhotosShareGoesWithThemWhenAKillCutsTheBatchShort) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5", true, true);
    const std::string hash = s.text("SELECT hash FROM photos WHERE rel_path='" + Scene::rel(0) + "'");
    const std::string again = "2024/05/IMG_0000_0001.JPG";
    const std::string shared = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
    TrashEnv::write(s.root / again, s.contents[0]);
    {
        auto conn = s.db();
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id) "
            "VALUES (9, '{}', {}, '2024-05-01 10:00:00', 2024, 5, '{}', 'IMG_0000.JPG', '/card/IMG_0000.JPG', 5);"
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (9, 'original_copy', '{}', {})",
            hash, s.contents[0].size(), again, again, s.contents[0].size())));
        testing_support::record_derived_copy(conn, s.root, 9, "thumb", shared);
    }
    // The neighbour swapped the other two photos' files: they are not their rows' and stay.
    const fs::path first = s.root / Scene::rel(1), second = s.root / Scene::rel(2);
    const auto swap = [&] {
        const fs::path aside = first.string() + ".aside";
        fs::rename(first, aside);
        fs::rename(second, first);
        fs::rename(aside, second);
    };
    swap();
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");

    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, massdelete::DeleteImport{5}, recycle::BatchStep::Committed));
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.rows_back + settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_FALSE(fs::exists(s.root / shared));
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 2}, {"thumbnail", 1}}));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts WHERE rel_path='" + shared + "'"), 0);
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, ' ') FROM (SELECT rel_path FROM photos ORDER BY rel_path)"),
              Scene::rel(1) + " " + Scene::rel(2));
    swap();  // the user puts the two files back
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    s.exec("UPDATE jobs SET state='done' WHERE id=7");
    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", undo));
    EXPECT_EQ(TrashEnv::read(s.root / shared), "thumbnail");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts WHERE rel_path='" + shared + "'"), 2);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A photo whose thumbnail stands at its content's name, and a file of the same bytes held for
// review from the same folder, both leaving in one batch of the folder's deletion: the held file
// no longer keeps the thumbnail for the photo, so it goes with the photo, recorded with the batch,
// and a kill between the commit and the sends has the launch send it too. Before, the held file
// kept it for the tidying after the run, which the kill never reached: it stayed with no row.
TEST(MassRecycleJob, AThumbnailAPhotoSharesWithAHeldFileLeavingBesideItGoesWithThePhoto) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
    s.photos(1, "folder_id=3", true, true);
    const std::string hash = s.text("SELECT hash FROM photos");
    const std::string thumb = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
    TrashEnv::write(s.root / ".orrerium/review/held.jpg", s.contents[0]);
    s.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                       "folder_id, match_photo_id, likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg', "
                       "'{}', 1, {}, 'held.jpg', '/card/held.jpg', 3, 1, 97, '2024-05-01 10:00:00', 2024, 5)",
                       hash, s.contents[0].size()));
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");

    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, massdelete::DeleteFolder{3}, recycle::BatchStep::Committed));
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.rows_back + settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_FALSE(fs::exists(s.root / thumb));
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 2}, {"thumbnail", 1}}));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM review_queue"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// Two photos of one content share the thumbnail at their content's name and leave in one batch;
// the first takes the thumbnail as its own file, and the Trash then refuses the second's file:
// that photo stays with its rows, none of them naming the thumbnail now in the Trash (the rebuild
// makes it one again), and the undo brings the first photo back with the thumbnail. Before, the
// photo that stayed kept its row naming a file that was no longer there.
TEST(MassRecycleJob, APhotoTheTrashRefusesKeepsNoRowNamingTheThumbnailThatWentWithItsTwin) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(1, "batch_id=5", true, true);
    const std::string hash = s.text("SELECT hash FROM photos");
    const std::string again = "2024/05/IMG_0000_0001.JPG";
    const std::string shared = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
    TrashEnv::write(s.root / again, s.contents[0]);
    {
        auto conn = s.db();
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
            "has_thumb) VALUES (9, '{}', {}, '2024-05-01 10:00:00', 2024, 5, '{}', 'IMG_0000.JPG', '/card/IMG_0000.JPG', "
            "5, 1);"
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (9, 'original_copy', '{}', {})",
            hash, s.contents[0].size(), again, again, s.contents[0].size())));
        testing_support::record_derived_copy(conn, s.root, 9, "thumb", shared);
    }
    RefuseOne disposer(s.root / again);
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{&disposer, nullptr, &index}, massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 1) << out.progress.dump();
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {"thumbnail", 1}}));
    EXPECT_EQ(s.text("SELECT group_concat(rel_path) FROM photos"), again);
    EXPECT_EQ(TrashEnv::read(s.root / again), s.contents[0]);
    EXPECT_FALSE(fs::exists(s.root / shared));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM artifacts WHERE rel_path='" + shared + "'"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", undo));
    EXPECT_EQ(TrashEnv::read(s.root / shared), "thumbnail");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 2);
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE rel_path='{}' AND photo_id<>9", shared)), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A photo and a file of the same bytes held for review leave in one batch of their folder's
// deletion: the thumbnail at their content's name goes with the photo, and the Trash then refuses
// the held file's own file. The held file stays on hold with its rows, and its thumbnail is made
// again from its file at once, rather than the review page showing it with none.
TEST(MassRecycleJob, AHeldFileTheTrashRefusesGetsItsThumbnailBackWhenItsTwinTookIt) {
    Scene s;
    s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
    s.photos(1, "folder_id=3", true, true);
    const std::string hash = s.text("SELECT hash FROM photos");
    const std::string thumb = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
    const fs::path held = s.root / ".orrerium/review/held.jpg";
    TrashEnv::write(held, s.contents[0]);
    s.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                       "folder_id, match_photo_id, likeness, taken_at, year, month) VALUES ('.orrerium/review/held.jpg', "
                       "'{}', 1, {}, 'held.jpg', '/card/held.jpg', 3, 1, 97, '2024-05-01 10:00:00', 2024, 5)",
                       hash, s.contents[0].size()));
    RefuseOne disposer(held);
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{&disposer, nullptr, &index}, massdelete::DeleteFolder{3});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {"thumbnail", 1}}));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.text("SELECT held_rel_path FROM review_queue"), ".orrerium/review/held.jpg");
    EXPECT_EQ(TrashEnv::read(held), s.contents[0]);
    // A picture made from the held file, not the old one back.
    ASSERT_TRUE(fs::is_regular_file(s.root / thumb));
    EXPECT_NE(TrashEnv::read(s.root / thumb), "thumbnail");
    EXPECT_GT(fs::file_size(s.root / thumb), 0u);
    {
        auto conn = s.db();
        EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM file_intents"), 0);
    }
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A removal killed once its batch was committed, its files not yet sent; meanwhile a new file
// took the place, the inode, the length and the modification time of one photo's thumbnail (as
// a file made on the inode the thumbnail freed does): the launch sends only what proves to be the
// bytes recorded of it, so that photo stays with its rows, its file and the stranger where they
// are, said in words, and the other photos go with their thumbnails.
TEST(MassRecycleJob, AFileLeftToSendGoesAtLaunchOnlyAsTheBytesRecordedOfIt) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5", false, true);
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");
    const fs::path thumb =
        s.root / s.text("SELECT a.rel_path FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE a.tier='thumb' AND "
                        "p.rel_path='" + Scene::rel(1) + "'");

    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, massdelete::DeleteImport{5}, recycle::BatchStep::Committed));
    ASSERT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 6);

    // Other bytes in the thumbnail's inode, its length and modification time as they were.
    struct stat before{};
    ASSERT_EQ(::lstat(thumb.c_str(), &before), 0);
    const std::string stranger = "THUMBNAIL";
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), stranger.size());
    {
        const int fd = ::open(thumb.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, stranger.data(), stranger.size(), 0), static_cast<ssize_t>(stranger.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");
    testing_support::ConsistencyCheck consistency;
    consistency.setup_done(s.root, s.c->state.settings_copy());
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.sent, 4);
        EXPECT_EQ(settled.rows_back, 1);
        ASSERT_EQ(settled.notes.size(), 1u) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_TRUE(settled.notes[0].starts_with((s.root / Scene::rel(1)).string() +
                                                 " stayed in the library with its catalog entry: "))
            << settled.notes[0];
    }
    EXPECT_EQ(TrashEnv::read(thumb), stranger);
    EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(1)), s.contents[1]);
    EXPECT_EQ(s.text("SELECT group_concat(rel_path) FROM photos"), Scene::rel(1));
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {s.contents[2], 1}, {"thumbnail", 2}}));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
    consistency.finish(s.root, s.c->state.settings_copy());
}

// A removal killed once its batch was committed, its files not yet sent; before the next launch
// another program moves one photo's file out of the library. Nothing shows that file went to the
// Trash, so it is not counted as sent: its photo keeps its rows (given back when they went before
// the files), its thumbnail stays beside them, and the launch says so on the page; the other
// photos go. Once the file is put back the library is whole again.
// The removal the kill tests below cut short: three photos of an import, or for the keep rule
// six in three exact pairs (the larger of each kept), with its job recorded as running.
massdelete::MassSelector arrange_cut_short_removal(Scene& s, bool keep_rule) {
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(keep_rule ? 6 : 3, "batch_id=5", false, true);
    if (keep_rule)
        for (int g = 1; g <= 3; ++g) {
            s.exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", g));
            s.exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES "
                               "({0}, {1}, 900, 10, 10, 'jpg'), ({0}, {2}, 100, 10, 10, 'jpg')",
                               g, 2 * g - 1, 2 * g));
        }
    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");
    return keep_rule ? massdelete::MassSelector{massdelete::ApplyKeep{"largest", std::nullopt}}
                     : massdelete::MassSelector{massdelete::DeleteImport{5}};
}

TEST(MassRecycleJob, AFileMovedAwayAfterAKillIsNotCountedSentAndItsPhotoKeepsItsRows) {
    struct Case {
        const char* name;
        bool keep_rule;
    };
    for (const Case& k : {Case{"a deleted import, its rows going after its files", false},
                          Case{"the keep rule, its rows gone before its files", true}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        const massdelete::MassSelector selector = arrange_cut_short_removal(s, k.keep_rule);
        const int moved = k.keep_rule ? 3 : 1;
        const fs::path place = s.root / Scene::rel(moved);
        const fs::path thumb = s.root / s.text(fmt::format(
                                            "SELECT a.rel_path FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                                            "a.tier='thumb' AND p.rel_path='{}'",
                                            Scene::rel(moved)));

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Committed));
        ASSERT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 6);

        // Another program takes the file away, out of the library.
        const fs::path away = s.env.first() / "elsewhere.jpg";
        fs::rename(place, away);
        s.exec("UPDATE jobs SET state='paused' WHERE id=7");
        recycle::SendRecovery settled;
        {
            auto conn = s.db();
            settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        }
        const std::string said = fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.sent, 4) << said;
        EXPECT_EQ(settled.rows_back, 1) << said;
        EXPECT_NE(said.find(place.string() + " was not sent to the Trash"), std::string::npos) << said;
        ASSERT_EQ(settled.told.size(), 1u) << said;
        EXPECT_NE(settled.told[0].find(place.string()), std::string::npos) << settled.told[0];
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(moved))), 1);
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                                       "a.tier='thumb' AND p.rel_path='{}'",
                                       Scene::rel(moved))),
                  1);
        EXPECT_EQ(TrashEnv::read(thumb), "thumbnail");
        const auto trash = s.trashed();
        EXPECT_EQ(trash.count(s.contents[moved]), 0u);
        for (int i : k.keep_rule ? std::vector<int>{1, 5} : std::vector<int>{0, 2}) {
            EXPECT_EQ(trash.count(s.contents[i]), 1u) << i;
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(i))), 0) << i;
        }
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
        // The copy the keep rule gave up stayed: it is not among the duplicates removed.
        EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='duplicates_ever_removed'"), k.keep_rule ? 2 : 0);

        fs::rename(away, place);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// A copy the keep rule gave up, the one photo of its import, whose file another program took away
// after a kill cut the removal short; meanwhile that import, empty by then, was deleted. The
// launch gives the copy its rows back and, with them, its import, from the undo item the
// import's deletion recorded, which no longer has it to bring back.
TEST(MassRecycleJob, ACopyGivenItsRowsBackAtLaunchComesBackWithTheImportDeletedMeanwhile) {
    Scene s;
    const massdelete::MassSelector selector = arrange_cut_short_removal(s, true);
    const fs::path place = s.root / Scene::rel(3);
    s.exec("INSERT INTO batches(id, sources) VALUES (6, '/phone')");
    s.exec(fmt::format("UPDATE photos SET batch_id=6 WHERE rel_path='{}'", Scene::rel(3)));
    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Committed));
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");

    s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (8, 'mass_recycle', 'running', '{}')");
    lookalike_index::LockedIndex index;
    const auto deleted = run_body(s.root, 8, massdelete::MassJobTools{nullptr, nullptr, &index},
                                  massdelete::MassSelector{massdelete::DeleteImport{6}});
    ASSERT_EQ(deleted.kind, jobs::JobOutcome::Kind::Done) << deleted.error;
    ASSERT_EQ(s.number("SELECT COUNT(*) FROM batches WHERE id=6"), 0);

    const fs::path away = s.env.first() / "elsewhere.jpg";
    fs::rename(place, away);
    recycle::SendRecovery settled;
    {
        auto conn = s.db();
        settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
    }
    const std::string said = fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(settled.rows_back, 1) << said;
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}' AND batch_id=6", Scene::rel(3))), 1);
    EXPECT_EQ(s.text("SELECT sources FROM batches WHERE id=6"), "/phone");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE json_extract(row_json, '$.kind')='batch_removed' AND "
                       "restored=0"),
              0);
    fs::rename(away, place);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// The same copy, the one photo of the folder it was imported from, whose folder's entry the
// deletion of that folder (empty by then) removed meanwhile. The launch gives the copy its rows
// back with its folder's entry as it stood, so the photo is listed under its folder again rather
// than under none; a folder imported again since under that path is the one it comes back to.
TEST(MassRecycleJob, ACopyGivenItsRowsBackAtLaunchComesBackWithTheFolderDeletedMeanwhile) {
    for (const bool imported_again : {false, true}) {
        SCOPED_TRACE(imported_again ? "the folder imported again since" : "the folder gone");
        Scene s;
        const massdelete::MassSelector selector = arrange_cut_short_removal(s, true);
        const fs::path place = s.root / Scene::rel(3);
        int64_t phone = -1;
        {
            auto conn = s.db();
            auto id = catalog::folder_id_for_path(conn, "/phone");
            ASSERT_TRUE(id) << id.error();
            phone = *id;
        }
        s.exec(fmt::format("UPDATE folders SET first_import_at='2026-05-01 10:00:00' WHERE id={}", phone));
        s.exec(fmt::format("UPDATE photos SET folder_id={} WHERE rel_path='{}'", phone, Scene::rel(3)));
        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Committed));
        s.exec("UPDATE jobs SET state='paused' WHERE id=7");

        s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (8, 'mass_recycle', 'running', '{}')");
        lookalike_index::LockedIndex index;
        const auto deleted = run_body(s.root, 8, massdelete::MassJobTools{nullptr, nullptr, &index},
                                      massdelete::MassSelector{massdelete::DeleteFolder{phone}});
        ASSERT_EQ(deleted.kind, jobs::JobOutcome::Kind::Done) << deleted.error;
        ASSERT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM folders WHERE id={}", phone)), 0);
        int64_t expected = phone;
        if (imported_again) {
            s.exec("INSERT INTO folders(path, norm_path) VALUES ('/other', '/other')");
            s.exec(fmt::format("UPDATE folders SET id={} WHERE path='/other'", phone));
            auto conn = s.db();
            auto id = catalog::folder_id_for_path(conn, "/phone");
            ASSERT_TRUE(id) << id.error();
            expected = *id;
        }

        const fs::path away = s.env.first() / "elsewhere.jpg";
        fs::rename(place, away);
        recycle::SendRecovery settled;
        {
            auto conn = s.db();
            settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        }
        const std::string said = fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.rows_back, 1) << said;
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos p JOIN folders f ON f.id=p.folder_id WHERE "
                                       "p.rel_path='{}' AND f.path='/phone'",
                                       Scene::rel(3))),
                  1);
        EXPECT_EQ(s.number(fmt::format("SELECT folder_id FROM photos WHERE rel_path='{}'", Scene::rel(3))), expected);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM folders WHERE path='/phone'"), 1);
        if (imported_again)
            EXPECT_EQ(s.text(fmt::format("SELECT path FROM folders WHERE id={}", phone)), "/other");
        else
            EXPECT_EQ(s.text(fmt::format("SELECT first_import_at FROM folders WHERE id={}", phone)),
                      "2026-05-01 10:00:00");
        fs::rename(away, place);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// A removal killed the moment its files reached the Trash, before it marked them sent; before the
// next launch the user takes one photo back out of the Trash (the file manager's restore: the file
// renamed back to its place, its info file gone), the very bytes the removal proved, in the same
// inode with the same length and modification time. That photo was the user's choice to keep: the
// launch leaves it in the library with its rows and never sends it a second time, whether its rows
// were to go after its file (a deleted import) or went before it (a copy the keep rule gave up);
// the others stay in the Trash, recorded where they went.
TEST(MassRecycleJob, AFileTakenBackOutOfTheTrashAfterAKillIsNotSentAgainAtLaunch) {
    struct Case {
        const char* name;
        bool keep_rule;
    };
    for (const Case& k : {Case{"a deleted import, its rows going after its files", false},
                          Case{"the keep rule, its rows gone before its files", true}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
        s.photos(k.keep_rule ? 6 : 3, "batch_id=5");
        if (k.keep_rule)
            for (int g = 1; g <= 3; ++g) {
                s.exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", g));
                s.exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES "
                                   "({0}, {1}, 900, 10, 10, 'jpg'), ({0}, {2}, 100, 10, 10, 'jpg')",
                                   g, 2 * g - 1, 2 * g));
            }
        s.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')");
        const massdelete::MassSelector selector =
            k.keep_rule ? massdelete::MassSelector{massdelete::ApplyKeep{"largest", std::nullopt}}
                        : massdelete::MassSelector{massdelete::DeleteImport{5}};
        // The photo the user takes back: the second of the import, or the copy the rule gives up
        // in the second group.
        const int taken_back = k.keep_rule ? 3 : 1;
        const fs::path place = s.root / Scene::rel(taken_back);

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Sent));
        ASSERT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 3);
        ASSERT_FALSE(fs::exists(place));

        // The user's restore, of the file the Trash holds with those bytes.
        std::optional<fs::path> in_trash;
        for (const auto& e : fs::directory_iterator(s.env.home_trash() / "files"))
            if (TrashEnv::read(e.path()) == s.contents[taken_back]) in_trash = e.path();
        ASSERT_TRUE(in_trash);
        struct stat trashed{};
        ASSERT_EQ(::lstat(in_trash->c_str(), &trashed), 0);
        fs::rename(*in_trash, place);
        ASSERT_TRUE(fs::remove(s.env.home_trash() / "info" / (in_trash->filename().string() + ".trashinfo")));
        struct stat back{};
        ASSERT_EQ(::lstat(place.c_str(), &back), 0);
        ASSERT_EQ(back.st_ino, trashed.st_ino);

        s.exec("UPDATE jobs SET state='paused' WHERE id=7");
        {
            auto conn = s.db();
            const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
            EXPECT_EQ(settled.sent, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_EQ(settled.rows_back, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        }
        EXPECT_EQ(TrashEnv::read(place), s.contents[taken_back]);
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(taken_back))), 1);
        const auto trash = s.trashed();
        EXPECT_EQ(trash.count(s.contents[taken_back]), 0u);
        for (int i : k.keep_rule ? std::vector<int>{1, 5} : std::vector<int>{0, 2}) {
            EXPECT_EQ(trash.count(s.contents[i]), 1u) << i;
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(i))), 0) << i;
        }
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// The same kill, and before the next launch the user (or another program) takes only a photo's
// thumbnail back out of the Trash: the photo's own file is in the Trash, where the removal sent
// it. The photo went where its file went: its rows stay gone, its undo item still names its file
// in the Trash, and the undo brings the photo back with its file, whether its rows were to go
// after its file (a deleted import) or went before it (a copy the keep rule gave up). The
// thumbnail taken back stays where it was put. Or the thumbnail's cache folder is cleared away:
// the thumbnail is gone from the library, and found in the Trash. Or the launch cannot list the
// Trash, so it cannot tell where the files went and leaves the removal recorded for a later one:
// the job resumed meanwhile leaves that photo alone (taken again as one whose files had gone, its
// undo would bring its rows back without its file), and the later launch settles it.
TEST(MassRecycleJob, APhotoWhoseFileATrashHoldsFromARemovalCutShortGoesWithThatRemoval) {
    enum class Between { ThumbnailTakenBack, ThumbnailFolderCleared, TrashUnlisted };
    struct Case {
        const char* name;
        bool keep_rule;
        Between between;
    };
    for (const Case& k : {Case{"a deleted import's thumbnail taken back", false, Between::ThumbnailTakenBack},
                          Case{"the keep rule's copy's thumbnail taken back", true, Between::ThumbnailTakenBack},
                          Case{"a deleted import's thumbnail folder cleared", false, Between::ThumbnailFolderCleared},
                          Case{"a deleted import's Trash not listed at the launch", false, Between::TrashUnlisted}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        const massdelete::MassSelector selector = arrange_cut_short_removal(s, k.keep_rule);
        const int photo = k.keep_rule ? 3 : 1;
        const fs::path place = s.root / Scene::rel(photo);
        const std::string hash = s.text(fmt::format("SELECT hash FROM photos WHERE rel_path='{}'", Scene::rel(photo)));
        const fs::path thumb = s.root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
        ASSERT_TRUE(fs::exists(thumb));
        const auto settle = [&] {
            auto conn = s.db();
            return recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        };
        const auto resume = [&] {
            s.exec("UPDATE jobs SET state='running' WHERE id=7");
            lookalike_index::LockedIndex index;
            (void)run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, selector);
        };

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Sent));
        ASSERT_FALSE(fs::exists(place));
        ASSERT_FALSE(fs::exists(thumb));
        s.exec("UPDATE jobs SET state='paused' WHERE id=7");

        if (k.between == Between::ThumbnailTakenBack) {
            // The file manager's restore of the thumbnail alone.
            std::optional<fs::path> in_trash;
            for (const auto& e : fs::directory_iterator(s.env.home_trash() / "files"))
                if (e.path().filename().string().starts_with(hash)) in_trash = e.path();
            ASSERT_TRUE(in_trash);
            fs::rename(*in_trash, thumb);
            ASSERT_TRUE(fs::remove(s.env.home_trash() / "info" / (in_trash->filename().string() + ".trashinfo")));
            const auto settled = settle();
            EXPECT_EQ(settled.rows_back, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(photo))), 0);
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE file_real_path='{}' AND trash_name IS "
                                           "NOT NULL",
                                           place.string())),
                      1);
            resume();
        } else if (k.between == Between::ThumbnailFolderCleared) {
            ASSERT_TRUE(fs::remove(thumb.parent_path()));
            const auto settled = settle();
            EXPECT_EQ(settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(photo))), 0);
            resume();
            fs::create_directories(thumb.parent_path());
        } else {
            // No mount table to find the Trash folders by.
            const platform::VolumeRoots roots = platform::volume_roots();
            platform::VolumeRoots blind = roots;
            blind.system.proc = s.root / "no-proc";
            platform::set_volume_roots(blind);
            const auto settled = settle();
            platform::set_volume_roots(roots);
            EXPECT_EQ(settled.left, 3) << fmt::format("{}", fmt::join(settled.notes, "\n"));  // every item of it
            resume();
            // Nothing in the entry brings a photo back without its file.
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE json_extract(row_json, '$.kind')='photo' AND "
                               "file_real_path IS NULL"),
                      0);
            s.exec("UPDATE jobs SET state='paused' WHERE id=7");
            const auto later = settle();
            EXPECT_EQ(later.left, 0) << fmt::format("{}", fmt::join(later.notes, "\n"));
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(photo))), 0);
        }
        s.exec("UPDATE jobs SET state='done' WHERE id=7");
        EXPECT_EQ(s.trashed().count(s.contents[photo]), 1u);

        const int64_t undo = s.start("undo_last_action_start", Json::object());
        ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
        EXPECT_EQ(TrashEnv::read(place), s.contents[photo]);
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(photo))), 1);
        EXPECT_EQ(TrashEnv::read(thumb), "thumbnail");
        EXPECT_EQ(s.trashed().count(s.contents[photo]), 0u);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// A deleted import killed the moment its files reached the Trash, one photo's folder away at the
// next launch: the launch leaves that photo for later, and the job resumed meanwhile ends without
// it, its entry saying two photos. A later launch, the folder back, finishes that photo: it went
// with the rest (found in the Trash), or, taken back out of the Trash by the user, it stays. The
// entry's summary and the job's counts then say what went; the import's row (or the folder's
// entry, for a deleted folder), which the job kept for that photo, goes with the last photo, as
// the job would have removed it; and the undo brings back every photo that went, in the import
// they came with.
TEST(MassRecycleJob, ALaunchFinishingWhatAResumedRemovalLeftTellsTheWholeRemoval) {
    struct Case {
        const char* name;
        bool taken_back;  // the user takes the waiting photo back out of the Trash first
        bool folder;      // the folder the photos came from is deleted, not their import
        const char* summary;
        int photos_removed, files_recycled;
    };
    for (const Case& k : {Case{"the waiting photo found in the Trash", false, false,
                               "Deleted an import \u2014 3 photos sent to the Trash", 3, 6},
                          Case{"the waiting photo taken back out of the Trash", true, false,
                               "Deleted an import \u2014 2 photos sent to the Trash", 2, 4},
                          Case{"a deleted folder, the waiting photo found in the Trash", false, true,
                               "Deleted a folder's photos \u2014 3 photos sent to the Trash", 3, 6}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        massdelete::MassSelector selector = arrange_cut_short_removal(s, false);
        if (k.folder) {
            s.exec("INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card'); INSERT INTO "
                   "import_queue(path, folder_id) VALUES ('/card', 3); UPDATE photos SET folder_id=3");
            selector = massdelete::DeleteFolder{3};
        }
        // The third photo lies in a folder of its own.
        const std::string moved_rel = "2024/06/IMG_0002.JPG";
        const fs::path place = s.root / moved_rel;
        fs::create_directories(place.parent_path());
        fs::rename(s.root / Scene::rel(2), place);
        s.exec(fmt::format("UPDATE photos SET rel_path='{0}' WHERE rel_path='{1}'; UPDATE artifacts SET rel_path='{0}' "
                           "WHERE rel_path='{1}'",
                           moved_rel, Scene::rel(2)));

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Sent));
        ASSERT_FALSE(fs::exists(place));

        const fs::path away = s.env.first() / "June away";
        fs::rename(place.parent_path(), away);
        s.exec("UPDATE jobs SET state='paused' WHERE id=7");
        const auto settle = [&] {
            auto conn = s.db();
            return recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        };
        {
            const auto settled = settle();
            ASSERT_EQ(settled.left, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        }
        // Resumed, it ends without the photo left for later.
        s.exec("UPDATE jobs SET state='running' WHERE id=7");
        lookalike_index::LockedIndex index;
        const auto resumed = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, selector);
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        {
            auto conn = s.db();
            auto st = conn.prepare("UPDATE jobs SET state='done', progress_json=?1 WHERE id=7");
            ASSERT_TRUE(st);
            st->bind(1, resumed.progress.dump());
            ASSERT_TRUE(st->run());
        }
        ASSERT_EQ(s.text("SELECT state FROM undo_journal"), "restorable");

        fs::rename(away, place.parent_path());
        if (k.taken_back) {
            std::optional<fs::path> in_trash;
            for (const auto& e : fs::directory_iterator(s.env.home_trash() / "files"))
                if (TrashEnv::read(e.path()) == s.contents[2]) in_trash = e.path();
            ASSERT_TRUE(in_trash);
            fs::rename(*in_trash, place);
            ASSERT_TRUE(fs::remove(s.env.home_trash() / "info" / (in_trash->filename().string() + ".trashinfo")));
        }
        testing_support::ConsistencyCheck consistency;
        consistency.setup_done(s.root, s.c->state.settings_copy());
        {
            const auto settled = settle();
            EXPECT_EQ(settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        }
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", moved_rel)), k.taken_back ? 1 : 0);
        // Only the deletion's own: a deleted folder's photos leave their import's row as it was.
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM batches WHERE id=5"), k.taken_back || k.folder ? 1 : 0)
            << "the import's row outlives its photos, or went with one still in it";
        EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='undos_ever_run'"), k.taken_back || k.folder ? 0 : 1);
        if (k.folder) {
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM folders WHERE id=3"), 0) << "the folder's entry outlives its photos";
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM import_queue"), 0);
        }
        const auto shown = s.c->call("undo_status", Json::object());
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ((*shown)["summary"].get<std::string>(), k.summary);
        const Json counts = s.outcome(7);
        EXPECT_EQ(counts["photos_removed"], k.photos_removed) << counts.dump();
        EXPECT_EQ(counts["files_recycled"], k.files_recycled) << counts.dump();
        consistency.finish(s.root, s.c->state.settings_copy());

        const int64_t undo = s.start("undo_last_action_start", Json::object());
        ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id=5"), 3);
        EXPECT_EQ(s.text("SELECT sources FROM batches WHERE id=5"), "/card");
        EXPECT_EQ(TrashEnv::read(place), s.contents[2]);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// A deleted import killed the moment its files reached the Trash, and the launch finding every
// photo of it there while the job waits to resume: the launch removes the photos' rows and leaves
// the import's row to the job, whose end removes it, once: one undo item brings it back, and the
// user is counted one undo run.
TEST(MassRecycleJob, AnImportEmptiedAtLaunchWhileItsJobWaitsIsRemovedOnceByTheJob) {
    Scene s;
    const massdelete::MassSelector selector = arrange_cut_short_removal(s, false);
    ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Sent));

    testing_support::ConsistencyCheck consistency;
    consistency.setup_done(s.root, s.c->state.settings_copy());
    s.exec("UPDATE jobs SET state='paused' WHERE id=7");
    {
        auto conn = s.db();
        const auto settled = recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        EXPECT_EQ(settled.left + settled.rows_back, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM batches WHERE id=5"), 1) << "the job that will resume ends the import";

    s.exec("UPDATE jobs SET state='running' WHERE id=7");
    lookalike_index::LockedIndex index;
    const auto resumed = run_body(s.root, 7, massdelete::MassJobTools{nullptr, nullptr, &index}, selector);
    ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
    EXPECT_EQ(resumed.progress["error_count"], 0) << resumed.progress.dump();
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM batches WHERE id=5"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM undo_items WHERE json_extract(row_json, '$.kind')='batch_removed'"), 1);
    EXPECT_EQ(s.number("SELECT value FROM counters WHERE key='undos_ever_run'"), 1);
    consistency.finish(s.root, s.c->state.settings_copy());

    const int64_t undo = s.start("undo_last_action_start", Json::object());
    ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos WHERE batch_id=5"), 3);
    EXPECT_EQ(s.text("SELECT sources FROM batches WHERE id=5"), "/card");
}

// A removal killed the moment its files reached the Trash; before the next launch the user (or
// another program) takes one photo's own file back out of the Trash and leaves its side file and
// thumbnail there. The photo is home: it keeps its rows, whether they were to go after its files (a
// deleted import) or went before them (a copy the keep rule gave up), and what the removal sent of
// it comes back to its place as the very bytes recorded, so the rows that name those files name
// them there and nothing of the photo is left in the Trash with nothing to name it. A side file
// whose place another file took meanwhile stays in the Trash, named by the removal's undo, and the
// photo's removal stays recorded, said on the page; once the place is free again a later launch
// brings the side file back. With the photo left in the Trash, the photo went, whatever another
// file took its place or its side file's since: the side file went with it, the undo item of each
// keeps it where the Trash holds it, and the other file stays where it was put.
TEST(MassRecycleJob, APhotoTakenBackOutOfTheTrashAfterAKillGetsBackWhatTheRemovalSentOfIt) {
    enum class Taken { None, Side, Photo };  // whose place another file takes before the launch
    struct Case {
        const char* name;
        bool keep_rule;
        Taken taken;
        bool photo_taken_back = true;
    };
    for (const Case& k : {Case{"a deleted import", false, Taken::None}, Case{"the keep rule's copy", true, Taken::None},
                          Case{"a deleted import, the side file's place taken", false, Taken::Side},
                          Case{"the photo left in the Trash, its side file's place taken", false, Taken::Side, false},
                          Case{"the photo left in the Trash, its own place taken", false, Taken::Photo, false}}) {
        SCOPED_TRACE(k.name);
        Scene s;
        const massdelete::MassSelector selector = arrange_cut_short_removal(s, k.keep_rule);
        const auto sides = side_files(s, k.keep_rule ? 6 : 3);
        const int photo = k.keep_rule ? 3 : 1;
        const fs::path place = s.root / Scene::rel(photo), side = side_of(s, photo);
        const std::string hash = s.text(fmt::format("SELECT hash FROM photos WHERE rel_path='{}'", Scene::rel(photo)));
        const fs::path thumb = s.root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");

        ASSERT_NO_FATAL_FAILURE(run_killed_at(s.root, 7, selector, recycle::BatchStep::Sent));
        ASSERT_FALSE(fs::exists(side));
        ASSERT_FALSE(fs::exists(thumb));

        // The file manager's restore of the photo's own file alone.
        if (k.photo_taken_back) {
            std::optional<fs::path> in_trash;
            for (const auto& e : fs::directory_iterator(s.env.home_trash() / "files"))
                if (TrashEnv::read(e.path()) == s.contents[photo]) in_trash = e.path();
            ASSERT_TRUE(in_trash);
            fs::rename(*in_trash, place);
            ASSERT_TRUE(fs::remove(s.env.home_trash() / "info" / (in_trash->filename().string() + ".trashinfo")));
        }
        const fs::path taken = k.taken == Taken::Side ? side : place;
        const std::string& taken_bytes = k.taken == Taken::Side ? sides[photo] : s.contents[photo];
        if (k.taken != Taken::None) TrashEnv::write(taken, "another program's notes");
        s.exec("UPDATE jobs SET state='paused' WHERE id=7");
        const auto settle = [&] {
            auto conn = s.db();
            return recycle::settle_interrupted_sends(conn, s.root, s.c->state.settings_copy());
        };
        auto settled = settle();
        const auto kept_in_trash = [&](const fs::path& file) {
            return s.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE file_real_path='{}' AND trash_name IS NOT "
                                        "NULL AND restored=0",
                                        file.string()));
        };
        if (!k.photo_taken_back) {
            EXPECT_EQ(settled.left + settled.rows_back, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(photo))), 0);
            EXPECT_EQ(s.trashed().count(s.contents[photo]), 1u);
            EXPECT_EQ(s.trashed().count(sides[photo]), 1u);
            EXPECT_EQ(kept_in_trash(place), 1);
            EXPECT_EQ(kept_in_trash(side), 1);
            EXPECT_EQ(TrashEnv::read(taken), "another program's notes");
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
            fs::remove(taken);
            EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
            continue;
        }
        if (k.taken != Taken::None) {
            EXPECT_EQ(settled.left, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_EQ(settled.told.size(), 1u) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            for (const auto& told : settled.told) EXPECT_NE(told.find(taken.string()), std::string::npos) << told;
            EXPECT_EQ(s.trashed().count(taken_bytes), 1u);
            EXPECT_EQ(kept_in_trash(taken), 1);
            EXPECT_EQ(TrashEnv::read(taken), "another program's notes");
            // The user moves that file away: the next launch brings the file home.
            fs::remove(taken);
            settled = settle();
        }
        EXPECT_EQ(settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.rows_back, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(TrashEnv::read(place), s.contents[photo]);
        EXPECT_EQ(TrashEnv::read(side), sides[photo]);
        EXPECT_EQ(TrashEnv::read(thumb), "thumbnail");
        EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photo_companions c JOIN photos p ON p.id=c.photo_id WHERE "
                                       "p.rel_path='{}' AND c.path='{}'",
                                       Scene::rel(photo), side.string())),
                  1);
        const auto trash = s.trashed();
        EXPECT_EQ(trash.count(s.contents[photo]), 0u);
        EXPECT_EQ(trash.count(sides[photo]), 0u);
        EXPECT_EQ(trash.at("thumbnail"), 2);
        for (int i : k.keep_rule ? std::vector<int>{1, 5} : std::vector<int>{0, 2}) {
            EXPECT_EQ(trash.count(s.contents[i]), 1u) << i;
            EXPECT_EQ(trash.count(sides[i]), 1u) << i;
            EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", Scene::rel(i))), 0) << i;
        }
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

// This computer's Trash facts; while the run first asks them, after it proved its files and before
// it parks them, another program renames their folder aside and puts a file of its own at one of
// their names in a new folder of the same name.
class FolderSwappedBeforeParking final : public trashroom::BinProbe {
  public:
    FolderSwappedBeforeParking(fs::path folder, fs::path aside, fs::path stranger)
        : folder_(std::move(folder)), aside_(std::move(aside)), stranger_(std::move(stranger)) {}
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (!swapped_ && path == stranger_) {
            swapped_ = true;
            fs::rename(folder_, aside_);
            TrashEnv::write(stranger_, "another program's file");
            EXPECT_EQ(::lstat(stranger_.c_str(), &made_), 0);
        }
        return real_.volume_of_path(path);
    }
    Result<fs::path> trash_folder(const std::string& root) const override { return real_.trash_folder(root); }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path& trash) const override {
        return real_.query_bin_usage(trash);
    }
    Result<uint64_t> volume_size(const std::string& root) const override { return real_.volume_size(root); }
    bool swapped() const { return swapped_; }
    const struct stat& made() const { return made_; }

  private:
    fs::path folder_, aside_, stranger_;
    mutable bool swapped_ = false;
    mutable struct stat made_ {};
    trashroom::SystemBinProbe real_ = trashroom::system_probe();
};

// A removal that parks its files in its staging folder parks the very files it proved, through
// the folder each proof holds open: their folder renamed aside after the proofs still leads the
// rename to them, and the file another program put at one of their old names is never moved.
TEST(MassRecycleJob, AStagedRunParksTheFilesItProvedNotWhatStandsAtTheirNamesNow) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    const fs::path folder = s.root / "2024/05", aside = s.root / "2024/05 aside";
    const fs::path stranger = s.root / Scene::rel(1);
    FolderSwappedBeforeParking probe(folder, aside, stranger);
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{nullptr, &probe, &index, 2}, massdelete::DeleteImport{5});
    ASSERT_TRUE(probe.swapped());
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 3) << out.progress.dump();
    EXPECT_EQ(out.progress["error_count"], 0) << out.progress.dump();
    EXPECT_EQ(s.trashed(), (std::map<std::string, int>{{s.contents[0], 1}, {s.contents[1], 1}, {s.contents[2], 1}}));
    EXPECT_TRUE(fs::is_empty(aside));
    // The other program's file never moved: the same file, its inode never changed since it was made.
    struct stat now{};
    ASSERT_EQ(::lstat(stranger.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, probe.made().st_ino);
    EXPECT_EQ(now.st_ctim.tv_sec, probe.made().st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, probe.made().st_ctim.tv_nsec);
    EXPECT_EQ(TrashEnv::read(stranger), "another program's file");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
    // The other program takes its file away again; the library is what the run left.
    fs::remove(stranger);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A staged batch whose commit fails puts its parked files back through the folder each proof
// holds, under the name it was proven by: their folder renamed aside meanwhile gets them back,
// never the folder that stands at its old path now (with another program's file in it).
TEST(MassRecycleJob, AStagedBatchWhoseCommitFailsPutsItsFilesBackWhereTheirProofsHoldThem) {
    Scene s;
    s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    s.photos(3, "batch_id=5");
    // A row that points at no photo, written with the record of the files about to go, fails the
    // commit, not the statement.
    s.exec("CREATE TABLE pins(photo_id INTEGER REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TRIGGER pin_on_send AFTER INSERT ON intent_files BEGIN INSERT INTO pins VALUES (-1); END");
    const fs::path folder = s.root / "2024/05", aside = s.root / "2024/05 aside";
    const fs::path stranger = s.root / Scene::rel(1);
    FolderSwappedBeforeParking probe(folder, aside, stranger);
    lookalike_index::LockedIndex index;
    const auto out = run_body(s.root, 1, massdelete::MassJobTools{nullptr, &probe, &index, 2}, massdelete::DeleteImport{5});
    ASSERT_TRUE(probe.swapped());
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Cancelled) << out.error;
    EXPECT_TRUE(out.progress["halt_reason"].get<std::string>().starts_with(
        "Orrerium could not save a batch's changes to the catalog ("))
        << out.progress.dump();
    EXPECT_EQ(out.progress["error_count"], 1) << out.progress.dump();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TrashEnv::read(aside / fs::path(Scene::rel(i)).filename()), s.contents[i]) << i;
    EXPECT_EQ(TrashEnv::read(stranger), "another program's file");
    std::size_t parked = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(s.root / ".orrerium/staging", ec), end; !ec && it != end; it.increment(ec))
        parked += it->is_regular_file();
    EXPECT_EQ(parked, 0u);
    EXPECT_TRUE(s.trashed().empty());
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
    // The other program takes its file away, the user puts the folder back: the library is as it was.
    fs::remove(stranger);
    fs::remove(folder);
    fs::rename(aside, folder);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A photo with a 197-byte side file deleted; then, before the undo, another file at the side
// file's place (of the same length), or the side file's Trash item swapped for another file:
// the undo brings the photo back and refuses the side file with a sentence, and no row of the
// photo names the stranger.
TEST(MassRecycleJob, AnUndoRefusesASideFileWhosePlaceOrTrashItemHoldsAnotherFile) {
    enum class Meanwhile { StrangerAtItsPlace, TrashItemSwapped };
    const struct {
        const char* name;
        Meanwhile meanwhile;
        const char* sentence;
    } cases[] = {
        {"197 bytes of x at its place", Meanwhile::StrangerAtItsPlace,
         "something already exists at this photo's original location"},
        {"its Trash item swapped for 456 bytes", Meanwhile::TrashItemSwapped, "is not the one that was removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.photos(1, "batch_id=NULL");
        const auto sides = side_files(s, 1, 197);
        const auto deleted = s.c->call("delete_photo", Json{{"photoId", 1}});
        ASSERT_TRUE(deleted) << deleted.error();
        ASSERT_EQ((*deleted)["error_count"], 0) << deleted->dump();
        ASSERT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
        ASSERT_FALSE(fs::exists(side_of(s, 0)));
        const std::string trashed_side = s.text("SELECT trash_name FROM undo_items WHERE file_real_path LIKE '%.xmp'");
        const fs::path in_trash = s.env.home_trash() / "files" / trashed_side;
        ASSERT_EQ(TrashEnv::read(in_trash), sides[0]);
        const std::string stranger = c.meanwhile == Meanwhile::StrangerAtItsPlace ? std::string(197, 'x')
                                                                                  : std::string(456, 'y');
        TrashEnv::write(c.meanwhile == Meanwhile::StrangerAtItsPlace ? side_of(s, 0) : in_trash, stranger);

        const int64_t undo = s.start("undo_last_action_start", Json::object());
        s.wait(undo);
        const Json progress = s.outcome(undo);
        EXPECT_EQ(progress["restored"], 1) << progress.dump();
        EXPECT_EQ(progress["failed"], 1) << progress.dump();
        ASSERT_EQ(progress["errors"].size(), 1u) << progress.dump();
        EXPECT_NE(progress["errors"][0].get<std::string>().find(c.sentence), std::string::npos) << progress.dump();
        EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(0)), s.contents[0]);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 1);
        // No row names the stranger; the stranger and the side file stay where they were.
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photo_companions"), 0);
        if (c.meanwhile == Meanwhile::StrangerAtItsPlace) {
            EXPECT_EQ(TrashEnv::read(side_of(s, 0)), stranger);
            EXPECT_EQ(TrashEnv::read(in_trash), sides[0]);
        } else {
            EXPECT_FALSE(fs::exists(side_of(s, 0)));
            EXPECT_EQ(TrashEnv::read(in_trash), stranger);
        }
    }
}

// The staging folder goes to the Trash at a run's end only while it holds nothing but what the
// run parked there to go. A batch that could not be saved and whose parked file another file
// took the name of meanwhile leaves that file parked, its photo's only copy: it stays out of the
// Trash with the folder, and the launch's sweep puts it back once its place is free. A file
// another program put into the folder is not the run's to send.
TEST(MassRecycleJob, TheStagingFolderGoesWholeOnlyWithNothingInItButWhatTheRunParkedToGo) {
    enum class Meanwhile { NameTakenAndBatchNotSaved, FilePutIntoTheFolder };
    for (const Meanwhile meanwhile : {Meanwhile::NameTakenAndBatchNotSaved, Meanwhile::FilePutIntoTheFolder}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        Scene s;
        s.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
        s.photos(3, "batch_id=5");
        const bool unsaved = meanwhile == Meanwhile::NameTakenAndBatchNotSaved;
        if (unsaved)
            // A row that points at no photo, written with the record of the files about to go,
            // fails the commit.
            s.exec("CREATE TABLE pins(photo_id INTEGER REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED);"
                   "CREATE TRIGGER pin_on_send AFTER INSERT ON intent_files BEGIN INSERT INTO pins VALUES (-1); END");
        const fs::path first = s.root / Scene::rel(0);
        const fs::path staging = s.root / ".orrerium/staging";
        fs::path stranger;
        recycle::observe_batches([&](recycle::BatchStep step) {
            if (unsaved && step == recycle::BatchStep::Parked) {
                stranger = first;
                TrashEnv::write(stranger, "another program's file");
            } else if (!unsaved && step == recycle::BatchStep::Committed) {
                for (const auto& e : fs::directory_iterator(staging)) stranger = e.path() / "notes.txt";
                TrashEnv::write(stranger, "another program's file");
            }
        });
        lookalike_index::LockedIndex index;
        const auto out =
            run_body(s.root, 1, massdelete::MassJobTools{nullptr, nullptr, &index, 2}, massdelete::DeleteImport{5});
        recycle::observe_batches(nullptr);
        ASSERT_FALSE(stranger.empty());
        EXPECT_EQ(TrashEnv::read(stranger), "another program's file");
        const std::string errors = out.progress["errors"].dump();
        EXPECT_NE(errors.find("which this run did not park there to go, so the folder was left where it is"),
                  std::string::npos)
            << errors;
        if (unsaved) {
            ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Cancelled) << out.error;
            // Nothing of the batch went, as the halt says: the first photo's bytes wait in the
            // staging folder, the others were put back.
            EXPECT_TRUE(s.trashed().empty());
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
            for (int i = 1; i < 3; ++i) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
            // The other program takes its file away; the next launch puts the photo's file back.
            fs::remove(stranger);
        } else {
            ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
            EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 0);
            // Undo still finds what the run parked in the folder that stayed.
            fs::remove(stranger);
            const int64_t undo = s.start("undo_last_action_start", Json::object());
            ASSERT_EQ(s.wait(undo), "done") << s.text(fmt::format("SELECT error FROM jobs WHERE id={}", undo));
        }
        quarantine::reconcile_quarantine(staging, [](const fs::path& p, const platform::FileStamp& looked) {
            return recycle::send_stamped_to_bin({p}, {looked});
        });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(TrashEnv::read(s.root / Scene::rel(i)), s.contents[i]) << i;
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
    }
}

}  // namespace
