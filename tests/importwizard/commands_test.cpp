// The import-plan commands through the dispatcher, as the import card calls them, on a
// library in the place vaults live: opening an entry's plan, scanning it, Go's refusals and
// start, putting failed rows back, the page of rows that did not get there and the status.
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "jobs/gate.h"
#include "settings/settings.h"
#include "support/derived_rows.h"
#include "support/library_test.h"

namespace importwizard_commands_test {

namespace fs = std::filesystem;
using core::Json;

// Plan rows are written straight into the catalog with SQL, then a command is called through `ok`
// or `refused`, and its JSON, its refusal text or the rows it left behind are compared. Tests that
// start a job must let it finish with `wait_for_gate` before they read what it wrote.
class ImportPlans : public testing_support::LibraryTest {
  protected:
    // Scan and Go refuse a library outside Pictures/Orrerium or an added drive, so the fixture's
    // library has to sit under that path. `GoRefusesBeforeItChangesAnything` moves the root
    // elsewhere to see that refusal.
    ImportPlans() : LibraryTest("home/Pictures/Orrerium/Library") {}

    void SetUp() override {
        LibraryTest::SetUp();
        set([](settings::Settings& s) { s.governor.disk_floor_enforced = false; });
        // Both queues hold an entry with id 7 on purpose. An id alone therefore cannot pick an
        // entry: a command that ignored the entry kind would mix up the folder and the archive,
        // and the tests below would show it.
        exec("INSERT INTO import_queue(id, path) VALUES (7, '/media/me/Card A')");
        exec("INSERT INTO archive_queue(id, path, kind) VALUES (7, '/home/me/photos.zip', 'zip')");
    }
    // Changes a copy of the settings and then puts the whole copy in place, so nothing takes
    // effect until `replace_settings` runs. Settings the callback does not touch keep their
    // values, and a test that turns a check on has to turn it off again itself.
    void set(auto&& change) {
        auto s = c.state.settings_copy();
        change(s);
        c.state.replace_settings(s);
    }
    // Gives the first value of a query as text. An empty result comes back as "<null>", so a
    // comparison fails with something readable instead of dereferencing nothing; a query that
    // fails also records its error as a test failure.
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto t = conn.query_text(sql);
        EXPECT_TRUE(t) << (t ? "" : t.error());
        return t && *t ? **t : std::string("<null>");
    }
    // An import plan of a queue entry in `phase`.
    void add_plan(int64_t id, const std::string& kind, const std::string& path, const std::string& phase,
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
        // The path stored here has to equal the path of queue entry 7 of the same kind, or opening
        // the entry shows no plan. The JSON goes between single quotes in the SQL without
        // escaping, so a path passed in must not hold an apostrophe.
        const Json source = {{"entry_id", 7}, {"entry_kind", kind}, {"path", path}};
        // The extra columns and values are appended directly after `source_json` and its value, so
        // both strings must start with a comma and list the same number of items, as in ",
        // transfer_mode" with ", 'move'".
        exec("INSERT INTO dup_plans(id, kind, rule, phase, source_json" + extra_columns + ") VALUES (" +
             std::to_string(id) + ", 'import', 'import', '" + phase + "', '" + source.dump() + "'" + extra_values + ")");
    }
    // Every row gets directory id 1, for which these tests insert no directory row, so a page of
    // failed rows gives such a row an empty `rel_path`. As in `add_plan`, both strings start with
    // a comma. Columns left out take the table's defaults; `attempts`, for one, reads back as 0.
    void add_row(int64_t plan, const std::string& columns, const std::string& values) {
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id" + columns + ") VALUES (" + std::to_string(plan) +
             ", 'original', 1" + values + ")");
    }
    // A photo of content `hash` whose row records `thumb` (written already) as its thumbnail.
    void add_photo_with_thumbnail(int64_t id, const std::string& hash, const fs::path& thumb) {
        const std::string rel = "2024/" + hash + ".jpg";
        testing_support::touch(lib / rel, "the photo of content " + hash);
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (" +
             std::to_string(id) + ", '" + hash + "', 1, '2024-05-01 10:00:00', 2024, 5, '" + rel + "', '" + hash +
             ".jpg')");
        auto conn = catalog();
        // The thumbnail's path is recorded relative to the library. The file must hold its final
        // bytes by now, because a later change to it has to count as a difference from what was
        // recorded; `AFailedRowOffersOnlyTheThumbnailARowProves` depends on that order.
        testing_support::record_derived_copy(conn, lib, id, "thumb", thumb.lexically_relative(lib).string());
    }
    // Polls every 5 ms until the work gate opens, for at most 60 seconds, so a job that hangs
    // becomes a test failure and not an endless run.
    void wait_for_gate() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.state.work_gate->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A fatal assertion in a helper returns from the helper only. After a timeout the calling
        // test goes on, and its later failures may just follow from this one.
        ASSERT_FALSE(c.state.work_gate->load());
    }
};

// Walks through which plan an entry shows: an abandoned plan counts as none, a finished one is
// shown while no open one exists, an open one goes before it, and among open plans the newest
// wins. Having nothing to show is a null result, not a refusal.
TEST_F(ImportPlans, OpenShowsTheNewestPlanOfTheEntryOrNull) {
    // The kind is matched exactly, letter case included. "zip" is refused even though the archive
    // queue stores that very word as its own kind, since the command knows only "folder" and
    // "archive".
    for (const char* kind : {"Folder", "zip", ""})
        EXPECT_EQ(refused("import_plan_open", {{"entryId", 7}, {"entryKind", kind}}),
                  std::string("import_plan_open: `") + kind + "` is not folder or archive");
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}), Json(nullptr));

    add_plan(1, "folder", "/media/me/Card A", "abandoned");
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}), Json(nullptr));
    add_plan(2, "folder", "/media/me/Card A", "done", ", preflight_json",
             R"(, '{"import_go":{"batch_id":12}}')");
    // This plan has the highest id so far and is still open, but it belongs to the archive entry.
    // The folder entry must go on showing plan 2.
    add_plan(3, "archive", "/home/me/photos.zip", "scoring");
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}).dump(),
              R"({"plan_id":2,"stage":"done","totals":{"import_new":0,"import_replace":0,"decline_harvest":0,)"
              R"("decline_skip":0,"hold_review":0},"categories":[],"meta_fields_planned":0,"meta_field_kinds":[],"refusals":[],)"
              R"("transfer_mode":null,"fingerprint_stale":0,"batch_id":12,"already_in_library":0,)"
              R"("left_out":{"companions":0,"archives":0,"videos":0,"other":0},"file_kinds":[]})");

    // An open plan comes before the finished one; two open plans show the newer.
    add_plan(4, "folder", "/media/me/Card A", "survey");
    // The batch id is 12.5 here, which is no whole number, so the expected JSON has a null
    // `batch_id` where plan 2 gave 12. Phase "executing" is reported as stage "go".
    add_plan(5, "folder", "/media/me/Card A", "executing", ", transfer_mode, preflight_json",
             R"(, 'move', '{"import_go":{"batch_id":12.5}}')");
    // Name, action and refusal are put in quotes by this helper. Category, fingerprint and meta
    // are pasted in as SQL, so callers can pass NULL or must bring their own quotes, as in
    // "'people'".
    auto rows = [&](int n, const std::string& action, const std::string& category, const std::string& refusal,
                    const std::string& name, const char* fingerprint, const char* meta) {
        for (int i = 0; i < n; ++i)
            add_row(5, ", name, action, category, refusal, fingerprint, meta_plan_json",
                    ", '" + name + "', '" + action + "', " + category + ", '" + refusal + "', " + fingerprint + ", " +
                        meta);
    };
    rows(3, "import_new", "'people'", "", "c.jpg", "'1:2'", "NULL");
    rows(2, "import_new", "'memes'", "", "d.jpg", "NULL", "''");
    rows(1, "hold_review", "''", "Looks like a copy of a photo you have.", "b.jpg", "''", "'{}'");
    rows(2, "decline_harvest", "NULL", "Already in your library.", "z.jpg", "''", "'{\"f\":1}'");
    // What the merge will write, named by kind in the review's order (a place among them).
    rows(1, "decline_harvest", "NULL", "Already in your library.", "y.jpg", "''",
         "'{\"fields\":[\"keywords\",\"gps_lat\",\"gps_lon\",\"taken_at\",\"meta_json\"]}'");
    // Inserted last of the rows with this refusal, yet expected as its example: among a.jpg, y.jpg
    // and z.jpg the first by name is shown, whatever the order of insertion.
    rows(1, "decline_skip", "NULL", "Already in your library.", "a.jpg", "'3:4'", "NULL");
    rows(1, "ocr", "NULL", "", "x.jpg", "NULL", "NULL");
    // The totals add up by action: 3 + 2 rows give 5 for `import_new` and 2 + 1 give 3 for
    // `decline_harvest`, while the `ocr` row is in no total. One refusal text is counted across
    // actions, 2 + 1 + 1 = 4. Empty and NULL categories are not listed. Of the five field names in
    // y.jpg's plan, the two gps ones become a single "places" and `meta_json` adds no kind.
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}).dump(),
              R"({"plan_id":5,"stage":"go","totals":{"import_new":5,"import_replace":0,"decline_harvest":3,)"
              R"("decline_skip":1,"hold_review":1},"categories":[{"code":"people","count":3},{"code":"memes","count":2}],)"
              R"("meta_fields_planned":4,"meta_field_kinds":["dates","places","keywords"],)"
              R"("refusals":[{"reason":"Already in your library.","count":4,"example":"a.jpg"},)"
              R"({"reason":"Looks like a copy of a photo you have.","count":1,"example":"b.jpg"}],)"
              R"("transfer_mode":"move","fingerprint_stale":4,"batch_id":null,"already_in_library":0,)"
              R"("left_out":{"companions":0,"archives":0,"videos":0,"other":0},"file_kinds":[{"kind":"JPG","count":6}]})");

    // The archive entry of the same id has its own plan.
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "archive"}})["plan_id"], 3);
    // A queue row whose path changed, or that is gone, shows no plan.
    exec("UPDATE import_queue SET path='/media/me/Card B' WHERE id=7");
    // The queue row with id 7 still exists, but its path no longer equals the one in the plans'
    // source, so plans 2, 4 and 5 are all passed over.
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}), Json(nullptr));
    exec("DELETE FROM archive_queue");
    EXPECT_EQ(ok("import_plan_open", {{"entryId", 7}, {"entryKind", "archive"}}), Json(nullptr));
}

// Follows one folder entry through its life: a first scan makes a plan, a second one while the
// phase is "survey" reuses it, later phases refuse, and a finished plan makes room for a new one.
// Queries without a WHERE work because the table holds one plan until the end.
TEST_F(ImportPlans, ScanMakesOnePlanPerEntryAndTakesAnUnfinishedOneUp) {
    for (const char* kind : {"Folder", "card"})
        EXPECT_EQ(refused("import_plan_scan", {{"entryId", 7}, {"entryKind", kind}}),
                  std::string("import_plan_scan: `") + kind + "` is not folder or archive");

    const Json job = ok("import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}});
    ASSERT_TRUE(job.is_number_integer());
    wait_for_gate();
    const std::string plan = text("SELECT id FROM dup_plans");
    // The phase is still "survey" after the job has ended, which is what lets the next scan take
    // this plan up again. The plan also records the job working on it, so the two can be matched
    // later.
    EXPECT_EQ(text("SELECT kind||'|'||rule||'|'||phase||'|'||source_json||'|'||job_id FROM dup_plans"),
              R"(import|import|survey|{"entry_id":7,"entry_kind":"folder","path":"/media/me/Card A"}|)" + job.dump());
    // The job's parameters name the plan and the entry but not the path, which is kept in the
    // plan's `source_json`.
    EXPECT_EQ(text("SELECT kind||'|'||params_json FROM jobs WHERE id=" + job.dump()),
              R"(import_plan|{"entry_id":7,"entry_kind":"folder","mode":"scan","plan_id":)" + plan + "}");

    // Taken up again while still scanning: no second plan, a new job, the estimate cleared.
    exec(R"(UPDATE dup_plans SET eta_json='{"seconds":60}')");
    const Json again = ok("import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}});
    wait_for_gate();
    EXPECT_NE(again, job);
    // One string checks three things: the number of plans is still 1, the plan points at the new
    // job, and `eta_json IS NULL` gives 1 because the old estimate of 60 seconds is gone.
    EXPECT_EQ(text("SELECT COUNT(*)||'|'||job_id||'|'||(eta_json IS NULL) FROM dup_plans"), "1|" + again.dump() + "|1");

    for (const auto& [phase, stage] : std::vector<std::pair<std::string, std::string>>{{"scoring", "review"},
                                                                                        {"executing", "go"}}) {
        exec("UPDATE dup_plans SET phase='" + phase + "'");
        // The refusal names the stage and not the stored phase: "scoring" reads as "review" and
        // "executing" as "go".
        EXPECT_EQ(refused("import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}}),
                  "this entry's scan already finished (now at stage \"" + stage +
                      "\") \u2014 scanning again would start a second, separate plan instead of continuing this one");
    }
    // A finished plan is not taken up: a new one is made.
    exec("UPDATE dup_plans SET phase='done'");
    ok("import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT COUNT(*) FROM dup_plans"), "2");

    exec("DELETE FROM archive_queue");
    EXPECT_EQ(refused("import_plan_scan", {{"entryId", 7}, {"entryKind", "archive"}}),
              "this archive is no longer in the import queue, so there is nothing to scan. Add it again to scan it.");
    // Still the 2 plans from before: the entry is looked up ahead of any insert, so a refused scan
    // leaves no empty plan behind.
    EXPECT_EQ(text("SELECT COUNT(*) FROM dup_plans"), "2");
}

// Puts one plan in each state that matters, runs every refusal against them and compares the plans
// with a snapshot taken first. Then come the refusals that depend on the drive and on where the
// library lives.
TEST_F(ImportPlans, GoRefusesBeforeItChangesAnything) {
    add_plan(1, "folder", "/media/me/Card A", "scoring");
    add_plan(2, "archive", "/home/me/photos.zip", "scoring");
    add_plan(3, "folder", "/media/me/Card A", "survey");
    add_plan(4, "folder", "/media/me/Card A", "done");
    add_plan(5, "folder", "/media/me/Card A", "executing", ", transfer_mode", ", 'move'");
    exec("INSERT INTO dup_plans(id, kind, rule) VALUES (8, 'postprocess', 'postprocess')");
    // In SQL, joining NULL to text gives NULL, and `group_concat` skips NULLs. Without the
    // COALESCE a plan with no transfer mode would drop out of the snapshot, and a change to it
    // would go unseen.
    const std::string before = text("SELECT group_concat(id||phase||COALESCE(transfer_mode,'-'), ';') FROM dup_plans");

    struct Case {
        int64_t plan;
        const char* mode;
        std::string refusal;
    };
    const std::string archive =
        "Orrerium never changes an archive, so an import from one cannot move anything out of it. There is nothing "
        "to take away and nothing to send to the Trash. Choose Copy instead: every photograph the plan named is "
        "unpacked, checked and placed in your library, and the archive stays byte for byte as it was.";
    // Each case isolates one check. Plan 1 is ready for Go, so only the mode's spelling can stop
    // it; plan 2 is ready too, so only the archive rule can. Plan 5 is already executing and would
    // go on as "move", so only the switch to "copy" is refused. Plan 8 exists but is of another
    // kind and gets the same words as plan 99, which does not exist.
    const std::vector<Case> cases = {
        {1, "Copy", "import_plan_go: `Copy` is not copy or move"},
        {1, "", "import_plan_go: `` is not copy or move"},
        {2, "move", archive},
        {3, "copy", "this plan is at stage \"scan\", not ready for Go yet \u2014 finish Review first"},
        {4, "copy", "this plan is at stage \"done\", not ready for Go yet \u2014 finish Review first"},
        {5, "copy",
         "this import was already started as \"move\", so it cannot switch to \"copy\" now \u2014 some of its files "
         "may already have been dealt with under the first choice. Press Go again to carry on as \"move\", or scan "
         "the folder again to plan it afresh."},
        {8, "copy", "import plan 8: it is not in the library's catalog"},
        {99, "copy", "import plan 99: it is not in the library's catalog"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(refused("import_plan_go", {{"planId", k.plan}, {"transferMode", k.mode}}), k.refusal) << k.plan;
    EXPECT_EQ(text("SELECT group_concat(id||phase||COALESCE(transfer_mode,'-'), ';') FROM dup_plans"), before);
    // No job row either: a refused Go must not leave a job queued that would start the import
    // anyway.
    EXPECT_EQ(text("SELECT COUNT(*) FROM jobs"), "0");

    // The drive below its floor: the floor at its highest, a quarter of the drive or 4 TB.
    set([](settings::Settings& s) {
        s.governor.disk_floor_enforced = true;
        s.governor.disk_floor_gb = 4096;
        s.governor.disk_floor_pct = 25;
    });
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(lib.c_str(), &vfs), 0);
    // `f_bavail` and `f_blocks` count units of `f_frsize` bytes, so both need the multiplication;
    // 1,000,000 units of 4,096 bytes are 4,096,000,000 bytes. `f_bavail` leaves out the space
    // reserved for privileged users.
    const double free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    const double total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    // The drive is whatever the machine running the test has, so the refusal is checked only when
    // free space is under either limit. With 400 GB free of 500 GB, the quarter (125 GB) is met
    // but the 4,096 GB is not, and Go must refuse. The factor 4096.0 keeps the product in floating
    // point, as it would not fit in an int.
    if (free < 4096.0 * (1 << 30) || free < total / 4) {
        const std::string refusal = refused("import_plan_go", {{"planId", 1}, {"transferMode", "copy"}});
        // Calling `rfind` with position 0 tests for a prefix. Only the opening is compared, and on
        // failure the whole refusal is printed.
        EXPECT_EQ(refusal.rfind("Not enough free space on " + lib.string() + ".", 0), 0u) << refusal;
        EXPECT_EQ(text("SELECT phase||COALESCE(transfer_mode,'-') FROM dup_plans WHERE id=1"), "scoring-");
    }
    set([](settings::Settings& s) { s.governor.disk_floor_enforced = false; });

    // A library outside the places vaults live takes no new photographs.
    const auto outside = home.base() / "Elsewhere";
    // The folder really exists, so the refusals below are about where the library is and not about
    // a path that cannot be found.
    fs::create_directories(outside);
    set([&](settings::Settings& s) { s.library_root = outside.string(); });
    // Plan 1 was added to the first library, yet the answer is about the vault's place and says
    // nothing of a plan that cannot be found. The place is therefore judged before the plan is
    // looked up.
    EXPECT_EQ(refused("import_plan_go", {{"planId", 1}, {"transferMode", "copy"}}),
              "This vault is not in Pictures/Orrerium, and not on a drive you have added. Orrerium will not file new "
              "photographs into it. Move it under Pictures/Orrerium from Settings, or open a different vault.");
    EXPECT_EQ(refused("import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}}).rfind("This vault is not in", 0),
              0u);
}

// Contrasts two ways a Go job can end without finishing the import: a failed row leaves the plan
// executing with its mode fixed, while a source archive that is gone undoes the start altogether.
TEST_F(ImportPlans, GoFreezesTheModeAndStartsTheJob) {
    add_plan(1, "folder", "/media/me/Card A", "scoring");
    add_plan(2, "archive", "/home/me/photos.zip", "scoring");
    // A file the card no longer holds: Go fails its row, and the plan stays in Go.
    add_row(1, ", name, action", ", 'gone.jpg', 'import_new'");

    const Json job = ok("import_plan_go", {{"planId", 1}, {"transferMode", "move"}});
    ASSERT_TRUE(job.is_number_integer());
    wait_for_gate();
    EXPECT_EQ(text("SELECT phase||'|'||transfer_mode||'|'||job_id FROM dup_plans WHERE id=1"),
              "executing|move|" + job.dump());
    EXPECT_EQ(text("SELECT params_json FROM jobs WHERE id=" + job.dump()),
              R"({"mode":"go","plan_id":1,"transfer_mode":"move"})");
    // A resumed Go carries on in the frozen mode.
    const Json resumed = ok("import_plan_go", {{"planId", 1}, {"transferMode", "move"}});
    wait_for_gate();
    // The same mode is accepted again for a plan that is already executing. The mode stays "move"
    // and the plan now points at the job of the second call.
    EXPECT_EQ(text("SELECT transfer_mode||'|'||job_id FROM dup_plans WHERE id=1"), "move|" + resumed.dump());

    // An archive is copied; one that is not there any more puts the plan back to Review.
    const Json archive = ok("import_plan_go", {{"planId", 2}, {"transferMode", "copy"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT params_json FROM jobs WHERE id=" + archive.dump()),
              R"({"mode":"go","plan_id":2,"transfer_mode":"copy"})");
    // "scoring-" means the phase went back and the mode is NULL again. The job's own parameters
    // still say "copy", so it did start before it put the plan back.
    EXPECT_EQ(text("SELECT phase||COALESCE(transfer_mode,'-') FROM dup_plans WHERE id=2"), "scoring-");
}

TEST_F(ImportPlans, RetryPutsBackRowsThatFailedFewerThanFiveTimes) {
    add_plan(1, "folder", "/media/me/Card A", "executing");
    // The values stand on both sides of the limit: 1 and 4 attempts may be retried, 5 may not.
    for (const int attempts : {1, 4, 5})
        add_row(1, ", name, state, attempts, error, os_errno, acted_at",
                ", 'f" + std::to_string(attempts) + "', 'failed', " + std::to_string(attempts) +
                    ", 'copy failed', 16, '2026-01-01 10:00:00'");
    add_row(1, ", name, state, attempts, error", ", 'v', 'vanished', 1, 'gone'");
    add_row(1, ", name, state", ", 'k', 'kept'");

    // The result is the number of rows put back, here f1 and f4. The vanished row has only one
    // attempt and is still left alone, because only the state "failed" qualifies.
    EXPECT_EQ(ok("import_plan_retry_failed", {{"planId", 1}}), 2);
    // A row put back loses its error and errno but keeps `attempts` and `acted_at`. If the count
    // were reset as well, a file that fails each time would never reach the limit of five.
    EXPECT_EQ(text("SELECT group_concat(name||':'||state||':'||attempts||':'||COALESCE(error,'-')||':'||"
                   "COALESCE(os_errno,'-')||':'||COALESCE(acted_at,'-'), ';') FROM dup_plan_files"),
              "f1:planned:1:-:-:2026-01-01 10:00:00;f4:planned:4:-:-:2026-01-01 10:00:00;"
              "f5:failed:5:copy failed:16:2026-01-01 10:00:00;v:vanished:1:gone:-:-;k:kept:0:-:-:-");
    // f1 and f4 are "planned" by now, so a second call finds nothing to put back. A plan that does
    // not exist also gives 0 and no refusal.
    EXPECT_EQ(ok("import_plan_retry_failed", {{"planId", 1}}), 0);
    EXPECT_EQ(ok("import_plan_retry_failed", {{"planId", 404}}), 0);
}

TEST_F(ImportPlans, FailedRowsArePagedFilteredAndCountedByReason) {
    add_plan(1, "folder", "/media/me/Card A", "done");
    // Only busy1.jpg is put in this directory, so it alone gets "2024/May" as its `rel_path`.
    exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (5, 1, '2024/May')");
    // The thumbnail of content ab is the one a photo of that content records; the file at content
    // cd's name is no row's.
    const fs::path thumb = lib / ".orrerium" / "thumbs" / "ab" / "ab.jpg";
    testing_support::touch(thumb);
    add_photo_with_thumbnail(1, "ab", thumb);
    // Files are placed at the names that the contents a-b and cd would have, so a null thumbnail
    // for those rows cannot be explained by an empty spot on the disk.
    testing_support::touch(lib / ".orrerium" / "thumbs" / "a-" / "a-b.jpg");
    testing_support::touch(lib / ".orrerium" / "thumbs" / "cd" / "cd.jpg");
    // Error, errno and hash arrive as SQL text, so a caller can pass NULL or a quoted string with
    // odd spacing. The hash ' ab ' with its spaces is still expected to find the thumbnail of ab.
    const auto failed = [&](const std::string& name, const std::string& state, int attempts, const std::string& error,
                            const std::string& os_errno, const std::string& hash, int dir = 1) {
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, state, attempts, error, os_errno) "
             "VALUES (1, 'original', " + std::to_string(dir) + ", '" + name + "', 1234, " + hash + ", '" + state +
             "', " + std::to_string(attempts) + ", " + error + ", " + os_errno + ")");
    };
    failed("busy1.jpg", "failed", 1, "'copy failed: Device or resource busy'", std::to_string(EBUSY), "'ab'", 5);
    failed("gone.jpg", "vanished", 1, "'open failed'", std::to_string(ENOENT), "' ab '");
    failed("busy2.jpg", "failed", 5, "'copy failed'", std::to_string(EBUSY), "'a-b'");
    failed("plain.jpg", "failed", 2, "NULL", "NULL", "NULL");
    failed("said.jpg", "failed", 2, "'  the disk\n said no  '", "NULL", "'cd'");
    // A second errno for the same reason: ETXTBSY counts as "in_use" like EBUSY, although this
    // row's message is the plain "copy failed". That makes three such rows.
    failed("busy3.jpg", "failed", 1, "'copy failed'", std::to_string(ETXTBSY), "'a'");
    // This row has an error text but the state "kept", so it must not be listed or counted: what
    // matters is the state, not a leftover message.
    add_row(1, ", name, state, error", ", 'kept.jpg', 'kept', 'copy failed'");

    const auto page = [&](Json args) {
        args["planId"] = 1;
        return ok("import_plan_failed_rows", std::move(args));
    };
    const Json first = page({{"offset", 0}, {"limit", 2}, {"reason", nullptr}});
    // The page holds 2 rows, but the total and the counts cover all 6. `retryable` is 4: of the
    // five rows in state "failed", busy2.jpg has used up its 5 attempts, and gone.jpg is
    // "vanished" and does not count. The reasons come in an order of their own, "missing" first
    // although busy1.jpg was inserted before gone.jpg.
    EXPECT_EQ(first.dump(),
              R"({"total":6,"rows":[{"name":"busy1.jpg","rel_path":"2024/May","bytes":1234,"reason_code":"in_use",)"
              R"("sentence":"Another program had this file open, so Orrerium could not copy it.","thumb_path":")" +
                  thumb.string() +
                  R"(","detail":"copy failed: Device or resource busy"},{"name":"gone.jpg","rel_path":"","bytes":1234,)"
                  R"("reason_code":"missing","sentence":"This file was gone when Orrerium came to copy it.",)"
                  R"("thumb_path":")" +
                  thumb.string() +
                  R"(","detail":"open failed"}],"counts_by_reason":[{"code":"missing","label":"Not there any more",)"
                  R"("count":1},{"code":"in_use","label":"In use","count":3},{"code":"other","label":"Other",)"
                  R"("count":2}],"retryable":4})");

    const Json others = page({{"offset", 0}, {"limit", 10}, {"reason", "other"}});
    EXPECT_EQ(others["total"], 2);
    EXPECT_EQ(others["rows"][0]["sentence"], "Orrerium could not copy this file.");
    EXPECT_EQ(others["rows"][0]["detail"], "");
    // For the sentence, the recorded text is trimmed and its line break and spaces shrink to
    // single spaces; `detail` keeps it exactly as stored.
    EXPECT_EQ(others["rows"][1]["sentence"], "Orrerium could not copy this file. What it recorded: the disk said no");
    EXPECT_EQ(others["rows"][1]["detail"], "  the disk\n said no  ");
    EXPECT_EQ(others["rows"][1]["thumb_path"], nullptr);  // a file at its content's name that no row records

    // The filter is trimmed but exact; later pages carry no counts.
    const Json busy = page({{"offset", 1}, {"limit", 10}, {"reason", " in_use "}});
    // The offset counts within the filtered rows: 3 match, busy1.jpg is skipped, and 2 are left on
    // this page while the total stays 3.
    EXPECT_EQ(busy["total"], 3);
    ASSERT_EQ(busy["rows"].size(), 2u);
    EXPECT_EQ(busy["rows"][0]["name"], "busy2.jpg");
    EXPECT_EQ(busy["rows"][0]["thumb_path"], nullptr);  // a dash is no thumbnail key
    EXPECT_EQ(busy["rows"][1]["thumb_path"], nullptr);  // one character is none either
    EXPECT_EQ(busy["counts_by_reason"], Json::array());
    // An unknown reason matches no row and is not an error. The counts ignore the filter, so all
    // three reasons still come with a page at offset 0.
    const Json upper = page({{"offset", 0}, {"limit", 10}, {"reason", "IN_USE"}});
    EXPECT_EQ(upper["total"], 0);
    EXPECT_EQ(upper["counts_by_reason"].size(), 3u);
    const Json beyond = page({{"offset", 9}, {"limit", 10}, {"reason", ""}});
    EXPECT_EQ(beyond["total"], 6);
    EXPECT_EQ(beyond["rows"], Json::array());
    // A negative offset behaves like 0, which shows in the counts being present. A limit of 0
    // gives no rows but still the total, and leaving the reason out means no filter.
    const Json none = page({{"offset", -3}, {"limit", 0}});
    EXPECT_EQ(none["rows"], Json::array());
    EXPECT_EQ(none["total"], 6);
    EXPECT_EQ(none["counts_by_reason"].size(), 3u);

    // At most 200 rows a page.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 250) "
         "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state, error) "
         "SELECT 1, 'original', 1, 'x' || i, 'failed', 'empty file' FROM n");
    const Json big = page({{"offset", 0}, {"limit", 500}});
    EXPECT_EQ(big["rows"].size(), 200u);
    // 6 rows from before and 250 new ones; the cap shortens the page, never the total.
    EXPECT_EQ(big["total"], 256);

    // A plan of another kind, or none, has nothing to show.
    exec("INSERT INTO dup_plans(id, kind, rule) VALUES (2, 'postprocess', 'postprocess')");
    // Plan 2 gets a failed row of its own, so the empty answer below comes from the plan's kind
    // and not from a lack of rows.
    add_row(2, ", name, state", ", 'p', 'failed'");
    for (const int plan : {2, 404})
        EXPECT_EQ(ok("import_plan_failed_rows", {{"planId", plan}, {"offset", 0}, {"limit", 10}}).dump(),
                  R"({"total":0,"rows":[],"counts_by_reason":[],"retryable":0})");
    // Hostile arguments are refused as arguments.
    EXPECT_FALSE(c.call("import_plan_failed_rows", {{"planId", "1"}, {"offset", 0}, {"limit", 10}}));
    EXPECT_FALSE(c.call("import_plan_failed_rows", {{"planId", 1}, {"offset", 0.5}, {"limit", 10}}));
    // A reason of null was accepted above, but a number is not turned into text.
    EXPECT_FALSE(c.call("import_plan_failed_rows", {{"planId", 1}, {"offset", 0}, {"limit", 10}, {"reason", 3}}));
}

// A failed row offers a thumbnail only as a photo's row of its content records it, proven by the
// bytes that row records: a file found at the content's name alone may be another program's, or
// hold other bytes than its row says, and then the row offers none.
TEST_F(ImportPlans, AFailedRowOffersOnlyTheThumbnailARowProves) {
    struct Case {
        const char* name;
        bool recorded;       // a photo of that content records the file as its thumbnail
        const char* now;     // what the file at the content's name holds now (null: nothing there)
        bool offered;
    };
    const Case cases[] = {
        {"recorded, holding what its row records", true, "the thumbnail", true},
        {"at the content's name, recorded by no row", false, "another program's file", false},
        {"recorded, other bytes there since", true, "the thumbnail, painted over", false},
        {"recorded, gone", true, nullptr, false},
    };
    add_plan(1, "folder", "/media/me/Card A", "done");
    int n = 0;
    for (const Case& k : cases) {
        // `n` goes up right here, so the first hash is c0 while the photo added below gets id 1.
        const std::string hash = fmt::format("c{}", n++);
        const fs::path thumb = lib / ".orrerium" / "thumbs" / hash.substr(0, 2) / (hash + ".jpg");
        testing_support::touch(thumb, "the thumbnail");
        // Recording has to come between the two writes. The row then describes the bytes "the
        // thumbnail", and what follows leaves the same bytes, puts others in their place or
        // removes the file.
        if (k.recorded) add_photo_with_thumbnail(n, hash, thumb);
        if (!k.now) fs::remove(thumb);
        else testing_support::touch(thumb, k.now);
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, state, attempts, error) VALUES (1, "
             "'original', 1, '" + hash + ".jpg', 10, '" + hash + "', 'failed', 1, 'copy failed')");
    }
    const Json page = ok("import_plan_failed_rows", {{"planId", 1}, {"offset", 0}, {"limit", 10}});
    // Must be fatal, because the loop below indexes one row per case. It also relies on the rows
    // coming back in the order they were inserted.
    ASSERT_EQ(page["rows"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path thumb = lib / ".orrerium" / "thumbs" / fmt::format("c{}", i).substr(0, 2) / fmt::format("c{}.jpg", i);
        EXPECT_EQ(page["rows"][i]["thumb_path"], cases[i].offered ? Json(thumb.string()) : Json(nullptr));
    }
}

TEST_F(ImportPlans, StatusFollowsThePlanAndItsJob) {
    add_plan(1, "folder", "/media/me/Card A", "survey");
    // With no job and no estimate the status is still complete: the job state is the word "none",
    // the seconds are null and not 0, and the counts are 0.
    EXPECT_EQ(ok("import_plan_status", {{"planId", 1}}).dump(),
              R"({"stage":"scan","job_state":"none","axes":{"work":{"done":0,"total":0},"catalog":{"done":0,"total":0}},)"
              R"("eta":{"seconds":null,"files_left":0,"bytes_left":0},"last_refusal":null,"substage":null,)"
              R"("companions":0,"companions_staged":0,"companion_refusals":0,"copies_not_imported":0})");

    // Go under way: its live companion counts come before the stored ones.
    exec("UPDATE dup_plans SET phase='executing', job_id=3, companions_carried=9, companions_staged=9, "
         "eta_json='{\"bytes_left\":10,\"files_left\":3,\"seconds\":61}' WHERE id=1");
    exec("INSERT INTO jobs(id, kind, state, params_json, progress_json) VALUES (3, 'import_plan', 'running', '{}', "
         "'{\"substage\":\"placing\",\"companions\":3,\"companions_staged\":1,\"companion_refusals\":0}')");
    // 50 of the 60 rows are "kept", which gives 50 of 60 done on both axes.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60) "
         "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state) "
         "SELECT 1, 'original', 1, 'x' || i, 'import_new', CASE WHEN i <= 50 THEN 'kept' ELSE 'planned' END FROM n");
    // The stored 61 seconds come back as 120, the next whole minute. `files_left` is the 3 from
    // the stored estimate, not the 10 rows still planned, and the companion counts 3 and 1 come
    // from the running job and not from the plan's 9 and 9.
    EXPECT_EQ(ok("import_plan_status", {{"planId", 1}}).dump(),
              R"({"stage":"go","job_state":"running","axes":{"work":{"done":50,"total":60},"catalog":{"done":50,"total":60}},)"
              R"("eta":{"seconds":120,"files_left":3,"bytes_left":10},"last_refusal":null,"substage":"placing",)"
              R"("companions":3,"companions_staged":1,"companion_refusals":0,"copies_not_imported":0})");

    // A progress object missing one count, or no object at all: the plan's stored counts.
    for (const char* progress : {R"({"companions":3,"companions_staged":1})", "not json"}) {
        exec(std::string("UPDATE jobs SET state='failed', error='Refused: no room', progress_json='") + progress + "'");
        const Json s = ok("import_plan_status", {{"planId", 1}});
        EXPECT_EQ(s["job_state"], "failed");
        EXPECT_EQ(s["last_refusal"], "Refused: no room");
        EXPECT_EQ(s["substage"], nullptr);
        // The live counts are used together or not at all. The first progress object does say 3
        // companions, but without the refusal count the plan's stored 9 is taken and the two
        // sources are not mixed.
        EXPECT_EQ(s["companions"], 9) << progress;
        EXPECT_EQ(s["companion_refusals"], 0);
    }
    exec("DELETE FROM jobs");
    // The plan still names job 3, whose row is now gone; that reads as having no job and is not an
    // error.
    EXPECT_EQ(ok("import_plan_status", {{"planId", 1}})["job_state"], "none");
    exec("UPDATE dup_plans SET phase='abandoned'");
    EXPECT_EQ(ok("import_plan_status", {{"planId", 1}})["stage"], "scan");

    exec("INSERT INTO dup_plans(id, kind, rule) VALUES (2, 'postprocess', 'postprocess')");
    EXPECT_EQ(refused("import_plan_status", {{"planId", 2}}), "import plan 2: it is not in the library's catalog");
}

TEST_F(ImportPlans, EveryCommandNeedsALibraryAndAnUpgradedCatalog) {
    // The checks on the dropped tables pick entries by position, so the order of this list matters
    // there.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"import_plan_open", {{"entryId", 7}, {"entryKind", "folder"}}},
        {"import_plan_scan", {{"entryId", 7}, {"entryKind", "folder"}}},
        {"import_plan_go", {{"planId", 1}, {"transferMode", "copy"}}},
        {"import_plan_retry_failed", {{"planId", 1}}},
        {"import_plan_failed_rows", {{"planId", 1}, {"offset", 0}, {"limit", 10}}},
        {"import_plan_status", {{"planId", 1}}},
    };
    // A catalog that says it is current but lacks the plan tables, as a damaged one might.
    exec("DROP TABLE dup_plan_files; DROP TABLE dup_plans");
    const std::string upgrade =
        "this catalog hasn't been upgraded for import plans yet (schema v65) \u2014 the library's catalog has no table ";
    const auto table = [](const char* name) { return std::string("\u201c") + name + "\u201d"; };
    EXPECT_EQ(refused("import_plan_open", calls[0].second), "reading import plans: " + upgrade + table("dup_plans"));
    EXPECT_EQ(refused("import_plan_scan", calls[1].second), "reading import plans: " + upgrade + table("dup_plans"));
    EXPECT_EQ(refused("import_plan_go", calls[2].second), "import plan 1: " + upgrade + table("dup_plans"));
    // Both tables are gone, but this command and the failed-rows one name `dup_plan_files`, while
    // the other four name `dup_plans`: each reports the table its own reading runs into first.
    EXPECT_EQ(refused("import_plan_retry_failed", calls[3].second),
              "reading the rows that did not work: " + upgrade + table("dup_plan_files"));
    EXPECT_EQ(refused("import_plan_failed_rows", calls[4].second),
              "reading the files that did not get there: " + upgrade + table("dup_plan_files"));
    EXPECT_EQ(refused("import_plan_status", calls[5].second), "import plan 1: " + upgrade + table("dup_plans"));

    // A library folder whose catalog cannot be opened: the wizard's words before the catalog's.
    const fs::path not_a_folder = home.vault_parent() / "Not a folder";
    // A plain file stands where the library folder should be, so opening a catalog in it has to
    // fail. It lies under the vaults' parent folder, and Scan and Go are expected to complain
    // about the opening and not about the vault's place.
    testing_support::touch(not_a_folder);
    set([&](settings::Settings& s) { s.library_root = not_a_folder.string(); });
    for (const auto& [name, args] : calls) {
        const std::string got = refused(name, args);
        EXPECT_EQ(got.rfind("opening the library: ", 0), 0u) << name << ": " << got;
    }

    set([](settings::Settings& s) { s.library_root.reset(); });
    // With no library set, all six commands give the same bare sentence, without the opening words
    // that each puts before a catalog error.
    for (const auto& [name, args] : calls) EXPECT_EQ(refused(name, args), "no library configured") << name;
}

}  // namespace
