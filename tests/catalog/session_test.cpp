// Work interrupted by a crash, the session marker, the interrupted-work report and the
// quarantine sweep, each on a real catalog in a temporary library.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "core/threads.h"
#include "datahome/quarantine.h"
#include "library/parking.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"

namespace catalog_session_test {

namespace fs = std::filesystem;
using core::Json;

struct Library {
    testing_support::TempDir tmp;
    fs::path root = tmp / "lib";
    catalog::Connection conn;
    Library() {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << c.error();
        conn = std::move(*c);
        EXPECT_TRUE(conn.exec("PRAGMA foreign_keys=OFF"));
    }
    void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql << ": " << conn.last_error(); }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        return v && *v ? **v : "<none>";
    }
    std::string meta(const char* key) { return catalog::get_schema_meta(conn, key).value_or("<none>"); }
};

// Recovery as launch runs it; a catalog check it starts has ended when this returns. The wait
// is for that check's verdict, not for every background thread: a thread an earlier test of
// the same program started and keeps for the program's life (the AI helper's reader) would
// hold a join of them all for ever.
std::string recover(Library& l) {
    testing::internal::CaptureStderr();
    catalog::recover_interrupted_work(l.conn, l.root);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (catalog::get_schema_meta(l.conn, "unclean_check") == std::optional<std::string>("pending")) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "the catalog check recovery started gave no verdict within a minute";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::internal::GetCapturedStderr();
}

TEST(InterruptedWork, RunningWorkIsPausedAndJobIdsAccumulate) {
    Library l;
    l.exec("INSERT INTO import_queue(id, path, state) VALUES (1,'/a','queued'),(2,'/b','running'),(3,'/c','scanning')");
    l.exec("INSERT INTO archive_queue(id, path, kind, state) VALUES (1,'/z.zip','zip','scanning'),(2,'/y.zip','zip','done')");
    l.exec("INSERT INTO jobs(id, kind, state) VALUES (4,'rescan','paused'),(7,'rescan','running'),(9,'backfill','queued'),"
           "(10,'backfill','done')");
    l.exec("INSERT INTO batches(id, sources, status) VALUES (1,'[]','running'),(2,'[]','done'),(3,'[]','cancelled')");
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "interrupted_jobs", "[4]"));

    const std::string err = recover(l);
    EXPECT_EQ(l.text("SELECT group_concat(state, ',') FROM (SELECT state FROM import_queue ORDER BY id)"),
              "queued,paused,paused");
    EXPECT_EQ(l.text("SELECT group_concat(state, ',') FROM (SELECT state FROM archive_queue ORDER BY id)"), "paused,done");
    EXPECT_EQ(l.text("SELECT group_concat(state, ',') FROM (SELECT state FROM jobs ORDER BY id)"),
              "paused,paused,paused,done");
    EXPECT_EQ(l.meta("interrupted_jobs"), "[4,7,9]");
    // The history row of the import that was running shows it paused, like its job.
    EXPECT_EQ(l.text("SELECT group_concat(status, ',') FROM (SELECT status FROM batches ORDER BY id)"),
              "paused,done,cancelled");
    EXPECT_EQ(err,
              "recovered 2 interrupted import(s) as paused\n"
              "recovered 2 interrupted job(s) as paused\n"
              "recovered 1 interrupted archive import(s) as paused\n");

    // A later crash with job 9 running again adds nothing twice.
    l.exec("UPDATE jobs SET state='running' WHERE id=9");
    recover(l);
    EXPECT_EQ(l.meta("interrupted_jobs"), "[4,7,9]");

    // Text that is not an array of integers is replaced by the ids just paused.
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "interrupted_jobs", "[4, \"x\"]"));
    l.exec("UPDATE jobs SET state='queued' WHERE id=10");
    recover(l);
    EXPECT_EQ(l.meta("interrupted_jobs"), "[10]");

    // Nothing running: the list is left alone and no job line is written.
    EXPECT_EQ(recover(l).find("job(s)"), std::string::npos);
    EXPECT_EQ(l.meta("interrupted_jobs"), "[10]");
}

TEST(InterruptedWork, SessionMarkerStartsTheCheckAfterAnUncleanClose) {
    Library l;
    // First launch of this library: nothing to check.
    EXPECT_EQ(recover(l).find("did not close cleanly"), std::string::npos);
    EXPECT_EQ(l.meta("session_open"), "1");
    EXPECT_EQ(l.meta("unclean_check"), "<none>");

    // The session was never closed: the next launch checks the catalog on a thread of its
    // own, which the program waits for before it ends.
    const std::string err = recover(l);
    EXPECT_NE(err.find("the last session did not close cleanly; checking the catalog\n"), std::string::npos);
    EXPECT_EQ(l.meta("unclean_check"), "ok");

    // A clean close, then a launch: the finished check is settled.
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "session_open", "0"));
    EXPECT_EQ(recover(l).find("did not close cleanly"), std::string::npos);
    EXPECT_EQ(l.meta("unclean_check"), "<none>");

    // A failure stays for the user to read, clean close or not.
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "unclean_check", "failed: row 3 missing"));
    EXPECT_TRUE(catalog::mark_session_open(l.conn));  // still open from the launch above: unclean
    EXPECT_EQ(l.meta("unclean_check"), "failed: row 3 missing");
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "session_open", "0"));
    EXPECT_FALSE(catalog::mark_session_open(l.conn));
    EXPECT_EQ(l.meta("unclean_check"), "failed: row 3 missing");
}

command::Answer call(app::Dispatcher& d, std::string name) {
    std::promise<command::Answer> p;
    auto f = p.get_future();
    if (!d.dispatch(command::Invocation{std::move(name), Json::object()}, [&](command::Answer a) { p.set_value(std::move(a)); }))
        return std::unexpected(std::string("not found"));
    return f.get();
}

TEST(InterruptedWork, ReportThroughTheDispatcher) {
    Library l;
    // Plan rows: plan 1 has 40 of 100 imported, plan 3 is complete, plan 4 half done.
    for (int i = 0; i < 100; ++i)
        l.exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state) VALUES (1,'original',1,'f" +
               std::to_string(i) + "','" + (i < 40 ? "gone" : i < 50 ? "staged" : "planned") + "')");
    // Post-import rows each stand for one photo's option.
    l.exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state, photo_id) VALUES (3,'original',1,'a','kept',1),"
           "(4,'original',1,'b','kept',2),(4,'original',1,'c','planned',3),(5,'original',1,'d','kept',4),"
           "(5,'original',1,'e','planned',5),(6,'original',1,'d','kept',4),(6,'original',1,'e','planned',5)");
    l.exec(R"(INSERT INTO jobs(id, kind, state, params_json) VALUES
        (12,'import_plan','paused','{"plan_id":1,"mode":"go"}'),
        (15,'postprocess','running','{"plan_id":5}'),
        (16,'import_plan','paused','{"plan_id":1,"mode":"scan"}'),
        (17,'postprocess','paused','{"plan_id":3}'),
        (18,'postprocess','paused','{"plan_id":4}'),
        (19,'postprocess','running','{"plan_id":4}'),
        (20,'postprocess','paused','{"plan_id":1.5}'),
        (21,'postprocess','paused','{"plan_id":6}'),
        (22,'postprocess','paused','{"plan_id":5}'))");
    ASSERT_TRUE(catalog::set_schema_meta(l.conn, "interrupted_jobs", "[12,15,16,17,18,20,99,21,22]"));

    command::CommandTable table;
    app::register_all_commands(table);
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    app::Dispatcher d(table, command::CallContext{state, notice, host});

    // No library folder: an empty report, not an error.
    EXPECT_EQ(*call(d, "interrupted_work"), Json::parse(R"({"work":[],"catalog_check":"not_run","check_detail":null})"));

    settings::Settings s;
    s.library_root = l.root.string();
    state.replace_settings(s);
    struct Case {
        const char* stored;  // null: no unclean_check row
        const char* check;
        Json detail;
    };
    for (const Case& c : {Case{nullptr, "not_run", nullptr}, Case{"ok", "ok", nullptr}, Case{"pending", "pending", nullptr},
                          Case{"failed: database disk image is malformed", "failed", "database disk image is malformed"},
                          Case{"failed: ", "failed", ""}, Case{"went wrong", "failed", "went wrong"}}) {
        if (c.stored) ASSERT_TRUE(catalog::set_schema_meta(l.conn, "unclean_check", c.stored));
        auto answer = call(d, "interrupted_work");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->dump(), Json({{"work",
                                         {{{"job_id", 12}, {"kind", "import"}, {"left", 60}, {"total", 100}},
                                          {{"job_id", 21}, {"kind", "process"}, {"left", 1}, {"total", 2}}}},
                                        {"catalog_check", c.check},
                                        {"check_detail", c.detail}})
                                      .dump());
    }

    // A library whose catalog cannot be opened answers the opening's failure.
    s.library_root = (l.tmp / "a-file").string();
    std::ofstream(l.tmp / "a-file") << "x";
    state.replace_settings(s);
    EXPECT_FALSE(call(d, "interrupted_work"));
}

// ---- quarantine sweep ----------------------------------------------------------------------

struct Quarantine : Library {
    fs::path staging = root / ".orrerium/staging";
    fs::path folder = staging / "recycle-123-456-1";
    std::vector<fs::path> trash;
    datahome::SendToBin bin = [this](const fs::path& p, const platform::FileStamp& looked) -> Status {
        if (platform::folder_stamp_of(p) != looked) return fail("another folder stands there now");
        trash.push_back(p);
        fs::remove_all(p);
        return {};
    };
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string hash_of(const std::string& text) {
        return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    void file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // What the removal that parked `name` recorded of it as its undo item was written.
    void recorded(const std::string& name, const std::string& content) {
        exec("INSERT OR IGNORE INTO undo_journal(id, action, summary, started_at, state) VALUES (1, 'mass_delete', "
             "'removed', 100, 'restorable')");
        exec("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, recycle_mode, "
             "quarantine_dir, quarantine_name, file_hash) VALUES (1, (SELECT COUNT(*) + 1 FROM undo_items), '{}', '" +
             (root / "2024/05" / name).string() + "', " + std::to_string(content.size()) + ", 'quarantine', '" +
             folder.string() + "', '" + name + "', '" + hash_of(content) + "')");
    }
    void photo(int id, const std::string& rel, const std::string& content) {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (" +
             std::to_string(id) + ",'" + hash_of(content) + "'," + std::to_string(content.size()) +
             ",'2024-05-01',2024,5,'" + rel + "','x.jpg')");
    }
};

TEST(QuarantineSweep, PutsBackOnlyWhatTheCatalogStillListsWithTheSameContent) {
    Quarantine q;
    q.photo(1, "2024/05/img_1.jpg", "photo one");
    q.file(q.folder / "0001_IMG_1.JPG", "photo one");
    testing::internal::CaptureStderr();
    quarantine::sweep_recycle_quarantine(q.staging, q.bin);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quarantine sweep: put 1 file(s) back — a recycle run was interrupted before its catalog changes were "
                   "saved\n");
    std::ifstream back(q.root / "2024/05/img_1.jpg");
    EXPECT_TRUE(back.good());
    EXPECT_FALSE(fs::exists(q.folder));
    EXPECT_TRUE(q.trash.empty());
    EXPECT_EQ(q.text("SELECT photo_id || '|' || hash || '|' || kind || '|' || to_path || '|' || (from_path IS NULL) "
                     "FROM photo_events"),
              "1|" + Quarantine::hash_of("photo one") + "|restored|2024/05/img_1.jpg|1");
    EXPECT_EQ(q.text("SELECT reason FROM photo_events"),
              "quarantine sweep put-back — a recycle run was interrupted before these files reached the Bin");
}

TEST(QuarantineSweep, CasesThatGoToTheTrashOrStay) {
    struct Case {
        const char* name;
        bool row;                // the photo row still lists 2024/05/a.jpg
        bool place_taken;        // a file stands at that place
        const char* content;     // content of the quarantined file
        const char* recorded;    // what the removal recorded setting aside as a.jpg, or null
        bool second_file;        // another quarantined file of the same name
        bool bin_works;
        bool expect_trashed;
        const char* expect_note;  // substring of the notes, or null
    };
    const Case cases[] = {
        {"row gone", false, false, "A", "A", false, true, true, nullptr},
        {"place taken", true, true, "A", "A", false, true, true, nullptr},
        {"content differs", true, false, "not A", "A", false, true, false,
         "does not match the catalog's record of"},
        {"two files one row", true, false, "A", "A", true, true, false,
         "2 file(s) named a.jpg in "},
        {"no Trash", false, false, "A", "A", false, false, false, "could not recycle "},
        // Only what the removal recorded setting aside goes with the folder.
        {"row gone, nothing recorded it", false, false, "A", nullptr, false, true, false,
         "0001_a.jpg is not a file the interrupted recycle recorded setting aside"},
        {"row gone, other bytes of the length recorded", false, false, "B", "A", false, true, false,
         "0001_a.jpg is not a file the interrupted recycle recorded setting aside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quarantine q;
        if (c.row) q.photo(1, "2024/05/a.jpg", "A");
        if (c.place_taken) q.file(q.root / "2024/05/a.jpg", "A");
        if (c.recorded) q.recorded("a.jpg", c.recorded);
        q.file(q.folder / "0001_a.jpg", c.content);
        if (c.second_file) q.file(q.folder / "0002_A.JPG", "A");
        testing_support::ConsistencyCheck consistency;
        consistency.checkpoint(q.root, {});
        auto sweep = quarantine::reconcile_quarantine(q.staging, c.bin_works ? q.bin : datahome::SendToBin{});
        EXPECT_EQ(sweep.put_back, 0u);
        EXPECT_EQ(!q.trash.empty(), c.expect_trashed);
        EXPECT_EQ(fs::exists(q.folder), !c.expect_trashed);
        if (!c.place_taken) EXPECT_FALSE(fs::exists(q.root / "2024/05/a.jpg"));
        std::string notes;
        for (const auto& n : sweep.notes) notes += n + "\n";
        if (c.expect_note) {
            EXPECT_NE(notes.find(c.expect_note), std::string::npos) << notes;
        } else {
            EXPECT_TRUE(notes.empty()) << notes;
        }
        if (c.second_file)
            EXPECT_NE(notes.find("2 file(s) named a.jpg in " + q.folder.string() + " still have 1 live catalog row(s)"),
                      std::string::npos);
        if (!c.expect_trashed && c.bin_works)
            EXPECT_NE(notes.find("left " + q.folder.string() + " on disk — "), std::string::npos) << notes;
        if (!c.expect_trashed) EXPECT_EQ(Quarantine::read(q.folder / "0001_a.jpg"), c.content);
        consistency.finish(q.root, {});
    }
}

// A parked file goes back only when the guard proves it is the file its row describes: the
// bytes the row records now (a photo rewritten in place holds its recorded new bytes), a derived
// copy's recorded content, and never a link, whatever it leads to.
TEST(QuarantineSweep, OnlyTheFileTheRowDescribesGoesBack) {
    struct Case {
        const char* name;
        std::function<void(Quarantine&)> plant;
        const char* place;  // where the row names the file
        bool back;
    };
    const Case cases[] = {
        {"a photo rewritten in place, holding its recorded new bytes",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "as imported");
             q.exec("UPDATE photos SET content_hash='" + Quarantine::hash_of("rewritten") + "', size=9 WHERE id=1");
             q.file(q.folder / "0001_a.jpg", "rewritten");
         },
         "2024/05/a.jpg", true},
        {"a photo's name on a link to a file holding its bytes",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.file(q.tmp / "elsewhere.jpg", "photo bytes");
             fs::create_directories(q.folder);
             fs::create_symlink(q.tmp / "elsewhere.jpg", q.folder / "0001_a.jpg");
         },
         "2024/05/a.jpg", false},
        {"a thumbnail with other bytes than its row records",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (1, 'thumb', "
                    "'.orrerium/thumbs/ab/ab.jpg', 5, '" + Quarantine::hash_of("thumb") + "')");
             q.file(q.root / "2024/05/a.jpg", "photo bytes");
             q.file(q.folder / "0002_ab.jpg", "other");
         },
         ".orrerium/thumbs/ab/ab.jpg", false},
        {"a thumbnail holding its recorded bytes",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (1, 'thumb', "
                    "'.orrerium/thumbs/ab/ab.jpg', 5, '" + Quarantine::hash_of("thumb") + "')");
             q.file(q.root / "2024/05/a.jpg", "photo bytes");
             q.file(q.folder / "0002_ab.jpg", "thumb");
         },
         ".orrerium/thumbs/ab/ab.jpg", true},
        // A row from before copies kept their hash records only a length: the file parked from its
        // place is proven by the bytes its parked name records, and never by that length alone.
        {"a thumbnail whose row keeps no hash, holding the bytes its parking recorded",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'thumb', "
                    "'.orrerium/thumbs/ab/ab.jpg', 5)");
             q.file(q.root / "2024/05/a.jpg", "photo bytes");
             q.file(q.folder / library::parked_name(2, "ab.jpg", Quarantine::hash_of("thumb")), "thumb");
         },
         ".orrerium/thumbs/ab/ab.jpg", true},
        {"a thumbnail whose row keeps no hash, other bytes of its length than its parking recorded",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'thumb', "
                    "'.orrerium/thumbs/ab/ab.jpg', 5)");
             q.file(q.root / "2024/05/a.jpg", "photo bytes");
             q.file(q.folder / library::parked_name(2, "ab.jpg", Quarantine::hash_of("thumb")), "other");
         },
         ".orrerium/thumbs/ab/ab.jpg", false},
        {"a thumbnail whose row keeps no hash, parked under a name that records none",
         [](Quarantine& q) {
             q.photo(1, "2024/05/a.jpg", "photo bytes");
             q.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'thumb', "
                    "'.orrerium/thumbs/ab/ab.jpg', 5)");
             q.file(q.root / "2024/05/a.jpg", "photo bytes");
             q.file(q.folder / "00000002_ab.jpg", "thumb");
         },
         ".orrerium/thumbs/ab/ab.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quarantine q;
        c.plant(q);
        testing_support::ConsistencyCheck consistency;
        if (std::string_view(c.name).find("keeps no hash") != std::string_view::npos)
            consistency.opt_out("the row records no content on purpose, as an older version's did, and the check names "
                                "such a row whatever the sweep does");
        consistency.checkpoint(q.root, {});
        auto sweep = quarantine::reconcile_quarantine(q.staging, q.bin);
        EXPECT_EQ(sweep.put_back, c.back ? 1u : 0u);
        const fs::path place = q.root / c.place;
        if (c.back) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
            EXPECT_FALSE(fs::exists(q.folder));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
            // Left on disk with the folder, rather than guessed at.
            EXPECT_TRUE(fs::exists(fs::symlink_status(q.folder)));
            EXPECT_TRUE(q.trash.empty());
            std::string notes;
            for (const auto& n : sweep.notes) notes += n + "\n";
            EXPECT_NE(notes.find("does not match the catalog's record of " + place.string()), std::string::npos) << notes;
        }
        consistency.finish(q.root, {});
    }
}

// A photo's side files are parked with it and their rows stand as long as its own: each comes
// back to the place its row names (inside the library, or by a full path), proven by the bytes
// the row records, and the folder is then empty. One that holds other bytes stays parked.
TEST(QuarantineSweep, SideFilesComeBackWithTheirPhoto) {
    struct Case {
        const char* name;
        bool full_path;       // the side file's row names it by a full path
        const char* content;  // what its parked file holds; its row records "sidecar"
        bool back;
    };
    const Case cases[] = {
        {"a sidecar named inside the library", false, "sidecar", true},
        {"a sidecar named by a full path", true, "sidecar", true},
        {"a sidecar parked with other bytes of its length", false, "sidecaR", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quarantine q;
        q.photo(1, "2024/05/img_1.jpg", "photo one");
        const fs::path side = q.root / "2024/05/IMG_1.xmp";
        const std::string named = c.full_path ? side.string() : std::string("2024/05/IMG_1.xmp");
        q.exec("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (1, 'xmp', '" + named + "', 7, '" +
               Quarantine::hash_of("sidecar") + "')");
        q.file(q.folder / library::parked_name(1, "img_1.jpg", Quarantine::hash_of("photo one")), "photo one");
        q.file(q.folder / library::parked_name(2, "IMG_1.xmp", Quarantine::hash_of(c.content)), c.content);
        testing_support::ConsistencyCheck consistency;
        if (!c.back)
            consistency.opt_out("the sidecar's bytes were changed while it was parked, so its row names a file that "
                                "is no longer anywhere, whatever the sweep does");
        consistency.checkpoint(q.root, {});
        auto sweep = quarantine::reconcile_quarantine(q.staging, q.bin);
        EXPECT_EQ(sweep.put_back, c.back ? 2u : 1u);
        EXPECT_EQ(Quarantine::read(q.root / "2024/05/img_1.jpg"), "photo one");
        EXPECT_TRUE(q.trash.empty());
        if (c.back) {
            EXPECT_EQ(Quarantine::read(side), "sidecar");
            EXPECT_FALSE(fs::exists(q.folder));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(side)));
            EXPECT_EQ(Quarantine::read(q.folder / library::parked_name(2, "IMG_1.xmp", Quarantine::hash_of(c.content))),
                      c.content);
        }
        consistency.finish(q.root, {});
    }
}

// The photo's folder made a link to a folder of the user's while its file was parked: the file
// is not put back through it, and the user's folder keeps only what it held.
TEST(QuarantineSweep, NothingGoesBackThroughALinkAtThePhotosFolder) {
    Quarantine q;
    q.photo(1, "2024/05/a.jpg", "photo bytes");
    q.file(q.folder / "0001_a.jpg", "photo bytes");
    const fs::path theirs = q.tmp / "Pictures";
    q.file(theirs / "mine.jpg", "the user's photo");
    fs::create_directories(q.root / "2024");
    fs::create_directory_symlink(theirs, q.root / "2024/05");
    auto sweep = quarantine::reconcile_quarantine(q.staging, q.bin);
    EXPECT_EQ(sweep.put_back, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(q.folder / "0001_a.jpg")));
    EXPECT_TRUE(q.trash.empty());
    std::string notes;
    for (const auto& n : sweep.notes) notes += n + "\n";
    EXPECT_NE(notes.find("could not put " + (q.folder / "0001_a.jpg").string() + " back"), std::string::npos) << notes;
}

TEST(QuarantineSweep, StagingOutsideALibraryIsLeftAlone) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp / "staging/recycle-1-2-3");
    std::ofstream(tmp / "staging/recycle-1-2-3/0001_a.jpg") << "A";
    fs::create_directories(tmp / "staging/other");
    auto sweep =
        quarantine::reconcile_quarantine(tmp / "staging", [](const fs::path&, const platform::FileStamp&) -> Status {
            return fail("no");
        });
    EXPECT_EQ(sweep.notes, std::vector<std::string>{"left " + (tmp / "staging/recycle-1-2-3").string() +
                                                    " alone — it is not under a library I can check against"});
    EXPECT_TRUE(fs::exists(tmp / "staging/recycle-1-2-3/0001_a.jpg"));
    EXPECT_TRUE(quarantine::reconcile_quarantine(tmp / "missing", nullptr).notes.empty());
}

}  // namespace
