// The plan model's operations on a real catalog: what a new plan holds, the mode that sticks,
// phases that never move backwards, row states with their stamps and error numbers, the
// facts sections that leave each other alone, and the reset of a Go that never started.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "lightroom/import_lrc.h"
#include "importplan/plan_model.h"
#include "importplan/plan_sources.h"
#include "importwizard/wizard_catalog.h"
#include "settings/settings.h"
#include "support/catalog_test.h"

namespace importplan_plan_model_test {

using core::Json;

// Each test changes the catalog through the plan functions and then reads the raw columns back
// with SQL, so what is checked is what was stored and not only what a call returned. The helpers
// splice their values straight into the SQL text, which works because the tests pass only numbers
// and plain words.
class PlanModel : public testing_support::CatalogTest {
  protected:
    // The result has two layers: a failed query fails the test with its error, while a query that
    // succeeds without a text is no failure. Both return "<null>". In SQLite `||` with a NULL
    // operand gives NULL, so a single NULL column turns a whole joined SELECT into "<null>";
    // nullable columns are therefore asked about with IS NULL or COALESCE.
    std::string text(const std::string& sql) {
        auto t = conn.query_text(sql);
        EXPECT_TRUE(t) << (t ? "" : t.error());
        return t && *t ? **t : std::string("<null>");
    }
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void. After a failure the test goes on with plan id 0.
    int64_t plan() {
        auto id = importwizard::create_plan(conn, "import", "import");
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? *id : 0;
    }
    // Written with plain SQL so that a row can start in any state, without going through
    // set_plan_row_state. The action is left to the table's default, and repeated calls for one
    // plan give rows that differ only in id and state.
    int64_t row(int64_t plan_id, const std::string& state = "planned") {
        exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state) VALUES (" + std::to_string(plan_id) +
             ", 'original', 1, 'a.jpg', '" + state + "')");
        // Must directly follow the insert: another insert on this connection would put its own id
        // here.
        return conn.last_insert_rowid();
    }
};

TEST_F(PlanModel, ANewPlanStartsEmptyAndIdsFollowTheirInserts) {
    const int64_t first = plan();
    auto post = importwizard::create_plan(conn, "postprocess", "postprocess");
    ASSERT_TRUE(post);
    EXPECT_GT(*post, first);
    // The parentheses matter: `||` binds tighter than IS NULL, so without them the test would
    // apply to the whole joined text. In the expected value the empty place after 0 is library_fp,
    // 1111 says that the mode, estimate, source and job are all NULL, and 000 is the three
    // companion counters.
    EXPECT_EQ(text("SELECT kind||'|'||rule||'|'||permanent||'|'||library_fp||'|'||phase||'|'||preflight_json||'|'||"
                   "bin_json||'|'||(transfer_mode IS NULL)||(eta_json IS NULL)||(source_json IS NULL)||"
                   "(job_id IS NULL)||'|'||companions_carried||companions_staged||companion_refusals "
                   "FROM dup_plans WHERE id=" + std::to_string(first)),
              "import|import|0||survey|{}|{}|1111|000");
    EXPECT_EQ(text("SELECT kind||'|'||rule FROM dup_plans WHERE id=" + std::to_string(*post)),
              "postprocess|postprocess");

    ASSERT_TRUE(importwizard::attach_job(conn, first, 42));
    EXPECT_EQ(text("SELECT job_id FROM dup_plans WHERE id=" + std::to_string(first)), "42");
    // This differs from advance_plan_phase and merge_preflight_section, which both report an error
    // for plan 999.
    EXPECT_TRUE(importwizard::attach_job(conn, 999, 42));  // no such plan: nothing changes, no error
}

TEST_F(PlanModel, TheFirstTransferModeSticks) {
    const int64_t id = plan();
    ASSERT_TRUE(importplan::freeze_transfer_mode(conn, id, "copy"));
    // The second call succeeds although it changes nothing, so a caller that needs the mode in
    // force has to read the column and not rely on the value it passed.
    ASSERT_TRUE(importplan::freeze_transfer_mode(conn, id, "move"));
    EXPECT_EQ(text("SELECT transfer_mode FROM dup_plans WHERE id=" + std::to_string(id)), "copy");
}

TEST_F(PlanModel, PhasesOnlyMoveForwardAndFinishingStampsTheTime) {
    const int64_t id = plan();
    const std::string where = " FROM dup_plans WHERE id=" + std::to_string(id);
    ASSERT_TRUE(importplan::advance_plan_phase(conn, id, "executing"));
    // The step back is ignored and still reported as success; the return value does not tell
    // whether the phase moved.
    ASSERT_TRUE(importplan::advance_plan_phase(conn, id, "scoring"));  // a late scan never pulls Go back
    EXPECT_EQ(text("SELECT phase" + where), "executing");
    EXPECT_EQ(text("SELECT finished_at IS NULL" + where), "1");
    ASSERT_TRUE(importplan::advance_plan_phase(conn, id, "done"));
    EXPECT_EQ(text("SELECT phase||(finished_at IS NOT NULL)" + where), "done1");

    // A side state is outside the order and always taken; an unknown word never is.
    const int64_t other = plan();
    ASSERT_TRUE(importplan::advance_plan_phase(conn, other, "abandoned"));
    ASSERT_TRUE(importplan::advance_plan_phase(conn, other, "scoring"));
    // The plan is back in scoring and finished_at is still set, so a stamp alone does not prove
    // that a plan is over.
    EXPECT_EQ(text("SELECT phase||(finished_at IS NOT NULL) FROM dup_plans WHERE id=" + std::to_string(other)),
              "scoring1");
    // Phase words are matched with their case: "Scoring" is an unknown word, not another spelling
    // of "scoring".
    EXPECT_FALSE(importplan::advance_plan_phase(conn, other, "Scoring"));
    EXPECT_FALSE(importplan::advance_plan_phase(conn, 999, "scoring"));
}

TEST_F(PlanModel, RowStatesStampCountAndKeepTheSystemErrorNumber) {
    const int64_t id = plan();
    const int64_t r = row(id);
    const std::string where = " FROM dup_plan_files WHERE id=" + std::to_string(r);

    // The number before EBUSY is added to the attempts, not stored as their count: passing 0
    // further down leaves the column at 1.
    ASSERT_TRUE(importplan::set_plan_row_state(conn, r, "failed", std::string("copy failed: busy"), 1, EBUSY));
    EXPECT_EQ(text("SELECT state||'|'||error||'|'||os_errno||'|'||attempts||'|'||(acted_at IS NOT NULL)" + where),
              "failed|copy failed: busy|" + std::to_string(EBUSY) + "|1|1");
    // Kept as text so that the next check can show the very same stamp surviving, not merely that
    // some stamp is there.
    const std::string stamped = text("SELECT acted_at" + where);

    // Back to planned: the error and its number go, the attempts and the stamp stay.
    ASSERT_TRUE(importplan::set_plan_row_state(conn, r, "planned", std::nullopt, 0));
    EXPECT_EQ(text("SELECT state||'|'||(error IS NULL)||(os_errno IS NULL)||'|'||attempts||'|'||acted_at" + where),
              "planned|11|1|" + stamped);

    // The words are matched exactly: "Kept" fails where "kept" is admitted below, and "done" is a
    // phase of plans, not a state of rows. The state is read after each refusal to show that the
    // row was left as it was.
    for (const char* refused : {"condemned", "Kept", "done", ""}) {
        EXPECT_FALSE(importplan::set_plan_row_state(conn, r, refused, std::nullopt, 0)) << refused;
        EXPECT_EQ(text("SELECT state" + where), "planned") << refused;
    }
    // The message names both the row and the refused word.
    EXPECT_EQ(importplan::set_plan_row_state(conn, r, "condemned", std::nullopt, 0).error(),
              fmt::format("dup_plan_files row {}: `condemned` is not a state this table admits", r));
    // A row the table does not hold is an error the caller hears, not a quiet success.
    EXPECT_EQ(importplan::set_plan_row_state(conn, r + 1000, "gone", std::nullopt, 0).error(),
              fmt::format("dup_plan_files row {} does not exist", r + 1000));
    // A number without an error text is not kept: it would explain nothing.
    ASSERT_TRUE(importplan::set_plan_row_state(conn, r, "kept", std::nullopt, 0, ENOENT));
    EXPECT_EQ(text("SELECT state||(os_errno IS NULL)" + where), "kept1");
}

TEST_F(PlanModel, FactsSectionsLeaveEachOtherAloneInKeyOrder) {
    const int64_t id = plan();
    const std::string where = " FROM dup_plans WHERE id=" + std::to_string(id);
    ASSERT_TRUE(importplan::merge_preflight_section(conn, id, "lightroom", Json{{"matched", 2}, {"catalogs", 1}}));
    ASSERT_TRUE(importplan::merge_preflight_section(conn, id, "import_scan", Json{{"total_files", 9}}));
    // A section is replaced as a whole, not merged field by field: "matched" from the first write
    // is gone afterwards. A caller that wants to keep a field has to pass it again.
    ASSERT_TRUE(importplan::merge_preflight_section(conn, id, "lightroom", Json{{"catalogs", 3}}));
    // import_scan comes first although it was written second, because the keys are stored sorted.
    // That makes an exact text comparison possible.
    EXPECT_EQ(text("SELECT preflight_json" + where), R"({"import_scan":{"total_files":9},"lightroom":{"catalogs":3}})");

    // Text that does not parse counts as having no sections: the next merge succeeds and leaves
    // only its own section, instead of blocking the plan for good.
    exec("UPDATE dup_plans SET preflight_json='not json' WHERE id=" + std::to_string(id));
    ASSERT_TRUE(importplan::merge_preflight_section(conn, id, "import_go", Json{{"batch_id", 4}}));
    EXPECT_EQ(text("SELECT preflight_json" + where), R"({"import_go":{"batch_id":4}})");
    EXPECT_FALSE(importplan::merge_preflight_section(conn, 999, "import_go", Json::object()));
}

TEST_F(PlanModel, RowsAreInsertedInBatchesAndDecidedByOrdinal) {
    const int64_t id = plan();
    auto dir_a = importplan::intern_plan_dir(conn, id, "2024/May");
    // The empty path is a folder like any other and gets an id of its own.
    auto dir_b = importplan::intern_plan_dir(conn, id, "");
    auto dir_a_again = importplan::intern_plan_dir(conn, id, "2024/May");
    ASSERT_TRUE(dir_a && dir_b && dir_a_again);
    EXPECT_EQ(*dir_a, *dir_a_again);
    EXPECT_NE(*dir_a, *dir_b);

    std::vector<importplan::NewPlanRow> rows;
    for (int64_t i = 0; i < 70; ++i) {
        importplan::NewPlanRow r;
        // group_id is the row's ordinal in the plan, and the decisions below find their rows by
        // it, not by the table's id.
        r.group_id = i;
        r.dir_id = i % 2 ? *dir_a : *dir_b;
        r.name = "IMG_" + std::to_string(i) + ".jpg";
        r.bytes = 100 + i;
        rows.push_back(r);
    }
    ASSERT_TRUE(importplan::insert_plan_rows(conn, id, rows));
    // SQLite comparisons yield 0 or 1, so each SUM counts the rows for which it holds. Neither
    // column is set in the loop, so this checks what a new row starts with.
    EXPECT_EQ(text("SELECT COUNT(*)||'|'||SUM(action='undecided')||'|'||SUM(state='planned') FROM dup_plan_files"),
              "70|70|70");

    // The values are positional: ordinal, action, refusal, fingerprint, metadata plan, embedded
    // original. Three of them in a row are strings, so the compiler would not notice two of them
    // swapped.
    ASSERT_TRUE(importplan::record_row_decisions(
        conn, id,
        {{3, "import_new", "", "103:1700000000", std::nullopt, false},
         {5, "decline_skip", "Already in your library.", "105:1700000000", R"({"fields":[]})", true}}));
    // Without COALESCE, row 3's missing metadata plan would make its joined text NULL, and
    // group_concat skips NULLs: the row would vanish from the result instead of showing a "-".
    EXPECT_EQ(text("SELECT group_concat(group_id||action||refusal||fingerprint||COALESCE(meta_plan_json,'-')||"
                   "has_embedded_original, ';') FROM dup_plan_files WHERE action <> 'undecided'"),
              "3import_new103:1700000000-0;5decline_skipAlready in your library.105:1700000000{\"fields\":[]}1");

    // A row the table refuses rolls its whole batch back and stops the writing.
    std::vector<importplan::NewPlanRow> bad(3);
    for (auto& r : bad) r.dir_id = *dir_b, r.name = "x.jpg";
    // The refused row is the middle one, so a valid row comes before it. The count staying at 70
    // and not 71 shows that this first row was taken back too.
    bad[1].role = "video";
    EXPECT_FALSE(importplan::insert_plan_rows(conn, id, bad));
    EXPECT_EQ(text("SELECT COUNT(*) FROM dup_plan_files"), "70");
}

TEST_F(PlanModel, TheEstimateIsWrittenInKeyOrderAndCleared) {
    const int64_t id = plan();
    const std::string where = " FROM dup_plans WHERE id=" + std::to_string(id);
    // The order is seconds, files left, bytes left, unlike the sorted order in the stored text.
    // Unknown seconds are written as an explicit null, so the key is always there and cannot be
    // confused with 0 seconds.
    ASSERT_TRUE(importplan::write_plan_eta(conn, id, {std::nullopt, 950, 0}));
    EXPECT_EQ(text("SELECT eta_json" + where), R"({"bytes_left":0,"files_left":950,"seconds":null})");
    ASSERT_TRUE(importplan::write_plan_eta(conn, id, {240, 12, 4096}));
    EXPECT_EQ(text("SELECT eta_json" + where), R"({"bytes_left":4096,"files_left":12,"seconds":240})");
    ASSERT_TRUE(importplan::clear_plan_eta(conn, id));
    EXPECT_EQ(text("SELECT eta_json IS NULL" + where), "1");
}

TEST_F(PlanModel, AGoThatNeverStartedGoesBackToReviewWithACleanChoice) {
    exec("INSERT INTO batches(id, sources) VALUES (12, '[]')");
    exec("UPDATE batches SET lightroom_json='{\"apply\":true}' WHERE id=12");
    // Brings a plan to the point just after Go was pressed: executing, with its mode frozen and a
    // Lightroom choice made. The plan is tied to batch 12 only by the batch_id inside its
    // import_go section.
    const auto setup = [&](int64_t id) {
        exec("UPDATE dup_plans SET phase='executing', transfer_mode='move', preflight_json='{\"import_go\":{\"batch_id\":"
             "12},\"import_scan\":{\"total_files\":2},\"lightroom_decision\":{\"apply\":true}}' WHERE id=" +
             std::to_string(id));
    };
    const int64_t touched = plan();
    setup(touched);
    row(touched);
    // One row that has left `planned` is enough to make this a Go that started, so begin_go below
    // changes nothing.
    row(touched, "staged");
    importplan::begin_go(conn, touched);
    EXPECT_EQ(text("SELECT phase||'|'||transfer_mode FROM dup_plans WHERE id=" + std::to_string(touched)),
              "executing|move");
    // The touched plan has to be checked first: both plans name batch 12, and the reset of the
    // untouched one clears this column.
    EXPECT_EQ(text("SELECT lightroom_json FROM batches WHERE id=12"), R"({"apply":true})");

    const int64_t untouched = plan();
    setup(untouched);
    row(untouched);
    row(untouched);
    importplan::begin_go(conn, untouched);
    // The reset takes the phase backwards, which advance_plan_phase would ignore. The mode is NULL
    // again, so the next Go can freeze another one. Only the Lightroom decision is nulled; the
    // batch link and the scan's totals stay.
    EXPECT_EQ(text("SELECT phase||'|'||(transfer_mode IS NULL)||'|'||preflight_json FROM dup_plans WHERE id=" +
                   std::to_string(untouched)),
              R"(scoring|1|{"import_go":{"batch_id":12},"import_scan":{"total_files":2},"lightroom_decision":null})");
    EXPECT_EQ(text("SELECT lightroom_json IS NULL FROM batches WHERE id=12"), "1");
    EXPECT_FALSE(importplan::apply_lightroom_decision_at_go(conn, untouched));
}

TEST(PlanSpaceRefusal, SizesAreWrittenForPeople) {
    // Sizes are counted in powers of 1024: 3,500,000,000 / 2^30 is 3.26, shown as 3.3 GB, and
    // 2,000,000,000 / 2^30 is 1.86, shown as 1.9 GB.
    EXPECT_EQ(importplan::archive_space_refusal(3'500'000'000, 2'000'000'000),
              "Nothing was done: importing this archive means taking 3.3 GB out of it first, and the library's drive "
              "has only 1.9 GB free (Orrerium also leaves 1.0 GB unspent so the machine does not run to a standstill). "
              "Free some space and press Go again \u2014 the plan is exactly as it was.");
    struct Case {
        int64_t bytes;
        const char* shown;
    };
    // A negative size is shown as 0. The unit is chosen before rounding, so one byte less than 1
    // MB reads "1024 KB" and not "1 MB". KB and MB are rounded to whole numbers (5000 / 1024 =
    // 4.88 gives 5); only GB keeps a decimal.
    for (const auto& c : std::vector<Case>{{-5, "0 bytes"},
                                           {1023, "1023 bytes"},
                                           {5000, "5 KB"},
                                           {1024 * 1024 - 1, "1024 KB"},
                                           {1024 * 1024, "1 MB"},
                                           {int64_t{1} << 30, "1.0 GB"}})
        EXPECT_NE(importplan::archive_space_refusal(c.bytes, 0).find(std::string("taking ") + c.shown + " out"),
                  std::string::npos)
            << c.bytes;
}

}  // namespace

namespace importplan_plan_model_test {

// Which queue entry a plan belongs to, and what its scan reads when the entry went away.
TEST_F(PlanModel, APlanBelongsToItsEntryOnlyWhileTheQueueRowHoldsItsPath) {
    const std::string src = (dir / "Cards" / "A").string();
    std::filesystem::create_directories(src);
    exec("INSERT INTO import_queue(id, path) VALUES (7, '" + src + "')");
    const int64_t id = plan();
    const auto source = [&](const std::string& json) {
        exec("UPDATE dup_plans SET source_json='" + json + "' WHERE id=" + std::to_string(id));
    };
    struct Case {
        std::string json;
        bool belongs;
    };
    // Id, kind and path must all agree with the queue row. A slash at the end is the same folder,
    // but "AB" is not "A", so a shared prefix does not count. The id must be a JSON integer: 7.0
    // is refused. Anything incomplete or unparsable simply belongs to no entry.
    const std::vector<Case> cases = {
        {R"({"entry_id":7,"entry_kind":"folder","path":")" + src + R"("})", true},
        {R"({"entry_id":7,"entry_kind":"folder","path":")" + src + R"(/"})", true},
        {R"({"entry_id":7,"entry_kind":"folder","path":")" + src + R"(B"})", false},
        {R"({"entry_id":7,"entry_kind":"archive","path":")" + src + R"("})", false},
        {R"({"entry_id":0,"entry_kind":"folder","path":")" + src + R"("})", false},
        {R"({"entry_id":7.0,"entry_kind":"folder","path":")" + src + R"("})", false},
        {R"({"entry_id":7,"entry_kind":"zip","path":")" + src + R"("})", false},
        {R"({"entry_id":7,"entry_kind":"folder"})", false},
        {"[]", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        source(c.json);
        const auto entry = importplan::plan_sources(conn, id);
        EXPECT_EQ(entry.has_value(), c.belongs) << c.json;
        if (entry) EXPECT_EQ(entry->kind + std::to_string(entry->id), "folder7");
    }

    settings::Settings s;
    s.library_root = (dir / "Library").string();
    source(R"({"entry_id":7,"entry_kind":"folder","path":")" + src + R"("})");
    // With the queue row gone, the scan falls back on the kind and path stored in the plan itself.
    exec("DELETE FROM import_queue WHERE id=7");
    auto scan = importplan::scan_plan_sources(conn, s, id);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->entry_kind, "folder");
    EXPECT_EQ(scan->source_path, src);
    EXPECT_EQ(scan->walk_root, src);
    EXPECT_FALSE(scan->lightroom_photos_only);

    // Neither a queue row nor a stored path is left to fall back on.
    source(R"({"entry_id":7})");
    scan = importplan::scan_plan_sources(conn, s, id);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "this import plan's folder is no longer in the queue, so there is nothing left to scan");
    scan = importplan::scan_plan_sources(conn, s, 999);
    ASSERT_FALSE(scan);
    // rfind with position 0 tests only the start of the text, so whatever follows the prefix is
    // free to change.
    EXPECT_EQ(scan.error().rfind("import plan 999: ", 0), 0u) << scan.error();

    // A Lightroom source brought in for its photos only walks the catalog's image folder.
    std::filesystem::create_directories(std::filesystem::path(src) / "Pictures" / "2019");
    // The same id again, because the Lightroom choice below refers to its entry by queue_id 7.
    exec("INSERT INTO import_queue(id, path) VALUES (7, '" + src + "')");
    source(R"({"entry_id":7,"entry_kind":"folder","path":")" + src + R"("})");
    ASSERT_TRUE(lightroom::put_import_lrc(conn));
    exec("INSERT INTO import_lrc(kind, queue_id, image_files_rel, choice) VALUES ('folder', 7, 'Pictures/2019', "
         "'photos_only')");
    scan = importplan::scan_plan_sources(conn, s, id);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_TRUE(scan->lightroom_photos_only);
    EXPECT_EQ(scan->walk_root, (std::filesystem::path(src) / "Pictures" / "2019").string());
    // Pictures/2020 was never created. An image folder that is not there makes the scan walk the
    // whole source instead of failing.
    exec("UPDATE import_lrc SET image_files_rel='Pictures/2020'");
    scan = importplan::scan_plan_sources(conn, s, id);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->walk_root, src);
}

}  // namespace

namespace importplan_plan_model_test {

TEST_F(PlanModel, GoSharesOneLookAlikeIndexAndAsksTheDriveForRoom) {
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, phash) VALUES "
         "('h1', 1, '2024-01-01', 2024, 1, 'a.jpg', 'a.jpg', 81985529216486895), "
         "('h2', 1, '2024-01-01', 2024, 1, 'b.jpg', 'b.jpg', NULL)");
    auto index = importplan::open_phash_index(conn);
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE((*index)->loaded.load());
    // Only h1 counts: a photo without a fingerprint is left out of the index.
    EXPECT_EQ((*index)->index.size(), 1u);
    // Each run has its own index, never the program's.
    auto second = importplan::open_phash_index(conn);
    ASSERT_TRUE(second);
    EXPECT_NE(index->get(), second->get());

    EXPECT_TRUE(importplan::free_space(dir.path()).has_value());
    // A drive that cannot be asked gives no value, which a caller must keep apart from 0 bytes
    // free.
    EXPECT_FALSE(importplan::free_space(dir / "not there").has_value());
    // A ready-quoted list, meant to be placed between the parentheses of an IN, as in the query
    // below.
    EXPECT_EQ(importplan::copy_actions_sql(), "'import_new','import_replace','hold_review'");
    EXPECT_GE(importplan::copy_worker_count(dir.path().string(), dir.path().string(), settings::PerfMode::Balanced), 1u);

    const int64_t id = plan();
    exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, action, state) VALUES "
         "(" + std::to_string(id) + ", 'original', 1, 'a', 100, 'import_new', 'planned'), "
         "(" + std::to_string(id) + ", 'original', 1, 'b', 20, 'hold_review', 'staged'), "
         "(" + std::to_string(id) + ", 'original', 1, 'c', 7, 'import_new', 'kept'), "
         "(" + std::to_string(id) + ", 'duplicate', 1, 'd', 3, 'decline_skip', 'planned')");
    // Sums the bytes still to be copied: 100 for a and 20 for b make 120. c has a copying action
    // but is already kept, and d is planned but its action copies nothing. SUM over no rows is
    // NULL, which COALESCE turns into 0.
    auto left = importplan::query_i64(conn,
                                      "SELECT COALESCE(SUM(bytes),0) FROM dup_plan_files WHERE plan_id=?1 AND action IN (" +
                                          importplan::copy_actions_sql() +
                                          ") AND state IN ('planned','condemned','staged')",
                                      id);
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, 120);
    // A query that cannot run is an error, not a 0 that would read as nothing left to copy.
    EXPECT_FALSE(importplan::query_i64(conn, "SELECT nothing FROM nowhere WHERE 1=?1", 1));
}

}  // namespace
