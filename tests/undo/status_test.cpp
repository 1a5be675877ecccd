// What the undo banner is told and how it starts the undo, through the dispatcher as the
// page calls it, and the summary sentence of a cleanup plan's entry.
#include <gtest/gtest.h>

#include "jobs/gate.h"
#include "app/app_state.h"
#include "support/job_fixture.h"
#include "settings/settings.h"
#include "journal/journal.h"
#include "undo/status.h"
#include "support/undo_fixture.h"

namespace undo_status_test {

using testing_support::JobCommands;
using testing_support::JobLibrary;
using undo_test::Library;

// Entries that are restored, failed or superseded are passed over however new they are. The
// superseded entry is added after the restorable one, so simply taking the last row would give the
// wrong answer.
TEST(UndoStatus, TheNewestUndoableEntryWins) {
    Library lib;
    // Folds the reply to "id:state" or "null". An error also comes back as "null", so the
    // EXPECT_TRUE is what tells a failed query from an empty answer.
    auto status = [&](bool gate_held) {
        auto s = undo::undo_status_of(lib.conn, gate_held);
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s && *s ? std::to_string((*s)->journal_id) + ":" + (*s)->state : std::string("null");
    };
    EXPECT_EQ(status(false), "null");
    lib.add_entry("restored");
    lib.add_entry("failed");
    EXPECT_EQ(status(false), "null");
    const int64_t restorable = lib.add_entry("restorable");
    lib.add_entry("superseded");
    EXPECT_EQ(status(false), std::to_string(restorable) + ":restorable");

    // An open entry counts only once its own job can no longer write into it.
    const int64_t job = lib.add_job("running");
    const int64_t open = lib.add_entry("open", std::nullopt, job);
    // A failed job still blocks its entry, just like a running, queued or paused one. The answer
    // then falls back to the older restorable entry instead of becoming null.
    for (const char* busy : {"running", "queued", "paused", "failed"}) {
        // No WHERE is needed, since this library holds a single job row.
        lib.exec(std::string("UPDATE jobs SET state='") + busy + "'");
        EXPECT_EQ(status(false), std::to_string(restorable) + ":restorable") << busy;
    }
    for (const char* ended : {"done", "cancelled"}) {
        lib.exec(std::string("UPDATE jobs SET state='") + ended + "'");
        EXPECT_EQ(status(false), std::to_string(open) + ":open") << ended;
    }
    // While work holds the gate, open entries are never offered, even without a job.
    EXPECT_EQ(status(true), std::to_string(restorable) + ":restorable");
    lib.exec("DELETE FROM jobs");
    EXPECT_EQ(status(false), std::to_string(open) + ":open");
    // Unlike an open entry, one already being restored is reported even while the gate is held.
    const int64_t restoring = lib.add_entry("restoring");
    EXPECT_EQ(status(true), std::to_string(restoring) + ":restoring");
}

TEST(UndoStatus, CountsAndTheInterruptedSentence) {
    Library lib;
    const int64_t entry = lib.add_entry("open");
    // A summary made only of spaces counts as blank, so the interrupted sentence takes its place.
    lib.exec("UPDATE undo_journal SET summary='  '");
    // The first dereference takes the value out of the result, the second out of the optional.
    // This relies on the entry staying open with no job and the gate free, so there is always
    // something to report.
    auto read = [&] { return **undo::undo_status_of(lib.conn, false); };
    EXPECT_EQ(read().summary, "Interrupted before it finished \u2014 0 items recorded");
    ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    auto one = read();
    EXPECT_EQ(one.summary, "Interrupted before it finished \u2014 1 item recorded");
    EXPECT_TRUE(one.interrupted);
    EXPECT_TRUE(one.one_deep);

    // Together with the item above this makes four, with seq 0 to 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    lib.exec("UPDATE undo_items SET restored=1 WHERE seq=0");
    lib.exec("UPDATE undo_items SET restore_error='gone' WHERE seq IN (1, 2)");
    // An item that is restored but still carries an old error counts as restored only. So seq 0
    // and 3 give restored_count 2, and seq 1 and 2 give failed_count 2.
    lib.exec("UPDATE undo_items SET restored=1, restore_error='old' WHERE seq=3");
    // A real summary is shown unchanged, even though interrupted stays true.
    lib.exec("UPDATE undo_journal SET summary='Deleted 4 files'");
    const core::Json j = read();
    // Comparing the dumped text pins the key names and their order as well as the values.
    EXPECT_EQ(j.dump(), R"({"journal_id":)" + std::to_string(entry) +
                            R"(,"action":"delete_folder","summary":"Deleted 4 files","state":"open","item_count":4,)"
                            R"("restored_count":2,"failed_count":2,"one_deep":true,"interrupted":true})");
}

TEST(UndoStatus, CommandsAnswerThePageAndStartTheJob) {
    JobLibrary lib;
    JobCommands commands(lib);
    lib.bodies = jobs::program_kind_table();
    lib.install();

    EXPECT_EQ(commands.call("undo_status")->dump(), "null");
    auto nothing = commands.call("undo_last_action_start");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "There is nothing to undo right now.");

    // In the empty table these rows get ids 1 and 2, which the checks below rely on. Both have
    // started_at 100, so the start time cannot decide between them.
    lib.exec("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('delete_folder', 'Deleted a folder', "
             "100, 'restorable'), ('delete_photo', '', 100, 'restoring')");
    auto status = commands.call("undo_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["journal_id"], 2);
    EXPECT_EQ((*status)["state"], "restoring");

    // Work holds the gate: the start refuses with a sentence about undoing.
    {
        // The gate is held until the end of this block. The holder's title, "Importing Holiday",
        // is what opens the refusal sentence.
        auto gate = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Importing Holiday", "Import", false});
        ASSERT_TRUE(gate);
        auto refused = commands.call("undo_last_action_start");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Importing Holiday is running \u2014 pause it before undoing.");
    }
    lib.wait_gate_free();

    // An entry already being put back is not started again: the older restorable one is.
    auto started = commands.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    // The command returns the job's id while the work runs on its own, so the job and journal rows
    // are read only after the gate is free.
    lib.wait_gate_free();
    EXPECT_EQ(lib.text("SELECT params_json FROM jobs WHERE id=" + std::to_string(started->get<int64_t>())),
              R"({"journal_id":1})");
    EXPECT_EQ(lib.job_state(started->get<int64_t>()), "done");
    // The inner SELECT puts the rows in id order before they are joined: entry 1 is now restored
    // and entry 2 is untouched.
    EXPECT_EQ(lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM undo_journal ORDER BY id)"),
              "restored,restoring");

    // Without a library root both commands return an error, which the page can tell apart from the
    // null that means nothing to undo.
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    EXPECT_EQ(commands.call("undo_status").error(), "no library configured");
    EXPECT_EQ(commands.call("undo_last_action_start").error(), "no library configured");
}

// Raises Pause when the job tells the page it has put back its first batch, on the job's own
// thread before it looks at the flag again.
class PausingHost final : public command::Host {
  public:
    // Registers itself as the host for its lifetime. It keeps a reference to the state, so it must
    // be declared after the library that owns it and be destroyed first.
    explicit PausingHost(app::AppState& state) : state_(state) { command::store_host(this); }
    ~PausingHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const core::Json& payload) override {
        // The exchange comes last so that only a matching event uses up the single pause. Placed
        // earlier, the first unrelated event would set the flag and the job would never be paused.
        if (event == "job_progress" && payload["kind"] == "undo_restore" && payload["state"] == "running" &&
            payload["done"].get<uint64_t>() >= 300 && !paused_once_.exchange(true))
            state_.pause_requested->store(true);
    }
    void set_asset_scope(std::vector<std::filesystem::path>) override {}

  private:
    app::AppState& state_;
    // Stays true after the first pause, so the resumed job, whose count is also past 300, runs to
    // its end.
    std::atomic<bool> paused_once_{false};
};

TEST(UndoStatus, APausedUndoIsReportedAndResumesThroughTheJobCommands) {
    JobLibrary lib;
    JobCommands commands(lib);
    lib.bodies = jobs::program_kind_table();
    lib.install();
    PausingHost host(lib.state);
    // Writes 450 items, seq 0 to 449, so a pause at 300 leaves 150 still to restore.
    lib.exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (3, 'delete_folder', 'Deleted "
             "a folder', 100, 'restorable');"
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) "
             "INSERT INTO undo_items(journal_id, seq, row_json) SELECT 3, i, '{\"kind\":\"plain_file\"}' FROM n");

    auto started = commands.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    // A paused job gives the gate back, so this wait ends with the job unfinished.
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(job), "paused");
    auto status = commands.call("undo_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["state"], "restoring");
    EXPECT_EQ((*status)["restored_count"], 300);
    EXPECT_EQ(lib.number("SELECT restore_job_id FROM undo_journal WHERE id=3"), job);
    // Being put back already, it is not started a second time.
    EXPECT_EQ(commands.call("undo_last_action_start").error(), "There is nothing to undo right now.");

    // Resuming continues the same job row. Its final progress says 450 restored, the total over
    // both runs and not just the last 150.
    auto resumed = commands.call("job_resume", core::Json{{"id", job}});
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal WHERE id=3"), "restored");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 450);
    EXPECT_EQ(lib.text("SELECT progress_json FROM jobs WHERE id=" + std::to_string(job)),
              R"({"errors":[],"failed":0,"restored":450})");
    EXPECT_EQ(commands.call("undo_status")->dump(), "null");
}

TEST(UndoStatus, PlanSummaries) {
    Library lib;
    // The 7 ties this entry to the one under test, while the 8 on the next marks a different plan.
    const int64_t earlier = lib.add_entry("superseded", 7, std::nullopt, "recycle_all_duplicates");
    const int64_t other_plan = lib.add_entry("superseded", 8, std::nullopt, "recycle_all_duplicates");
    const int64_t entry = lib.add_entry("open", 7, std::nullopt, "recycle_all_duplicates");
    // ASSERT_TRUE leaves only this lambda, so after a failed insert the test still goes on to its
    // later checks.
    auto add = [&](int64_t e, const journal::RowSnapshot& s) { ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, e, s)); };
    EXPECT_EQ(undo::summarize_plan_journal(lib.conn, entry), "Duplicate cleanup \u2014 nothing yet can be put back");

    journal::PhotoSnapshot photo;
    photo.hash = "h";
    for (int i = 0; i < 3; ++i) add(entry, journal::RowSnapshot{photo});
    // A duplicate is counted as a photograph: three photos and this one make the 4 in the
    // sentence. The MetaMerge item below adds nothing to it.
    add(entry, journal::RowSnapshot{journal::DuplicateSnapshot{}});
    add(entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}});
    add(entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}});
    add(entry, journal::RowSnapshot{journal::RowSnapshot::MetaMerge{}});
    EXPECT_EQ(undo::summarize_plan_journal(lib.conn, entry),
              "Duplicate cleanup \u2014 4 photographs and 2 leftover files can be put back");
    // The pattern is matched against the stored JSON text and finds 3, not 4, because the
    // duplicate is stored under another kind.
    EXPECT_EQ(undo::count_items_like(lib.conn, entry, R"(%"kind":"photo"%)"), 3);

    add(entry, journal::RowSnapshot{journal::RowSnapshot::GroupResolved{}});
    // Until now the earlier entry had no items, so the sentence did not mention it. Of the two
    // items added here only the one under plan 7 counts, which gives "1 item" and not 2.
    add(earlier, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}});
    add(other_plan, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}});
    EXPECT_EQ(undo::summarize_plan_journal(lib.conn, entry),
              "Duplicate cleanup \u2014 4 photographs, 2 leftover files and 1 group can be put back. Something else "
              "ran part-way through this cleanup, so 1 item it had already dealt with can no longer be put back from "
              "here \u2014 anything it recycled is still in the Trash.");
}

}  // namespace
