// One direct filing change at a time, never beside work it could collide with, and the
// undo entries it makes stale retired.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "support/job_fixture.h"
#include "settings/settings.h"
#include "undo/manual_change.h"

namespace undo_manual_change_test {

using testing_support::JobLibrary;

// Both threads ask for the same library's gate, 50 rounds over. The winner's guard goes when its
// thread's lambda returns, so after the joins the gate and the busy flag must both be free, or the
// next round would start with a refusal for both.
TEST(UndoManualChange, OfTwoChangesAtTheSameMomentExactlyOneIsAdmitted) {
    JobLibrary lib;
    for (int round = 0; round < 50; ++round) {
        // A latch counts down only once, so each round makes new ones. Without `tried`, the first
        // thread could drop its guard before the second asks, and `admitted` could reach 2 with
        // nothing wrong.
        std::latch start(2), tried(2);
        std::atomic<int> admitted{0};
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        std::vector<std::string> refusals(2);
        auto change = [&](int who) {
            start.arrive_and_wait();
            auto guard = undo::begin_manual_change(lib.state);
            if (guard) ++admitted;
            else refusals[static_cast<std::size_t>(who)] = guard.error();
            tried.arrive_and_wait();  // the winner holds its guard until both have tried
        };
        std::thread a(change, 0), b(change, 1);
        a.join();
        b.join();
        ASSERT_EQ(admitted.load(), 1) << "round " << round;
        // The winner leaves its slot empty, so the slot with text is the loser's.
        const std::string refusal = refusals[0].empty() ? refusals[1] : refusals[0];
        ASSERT_EQ(refusal, "Orrerium is still saving your previous change. Try again in a moment.");
        ASSERT_FALSE(lib.state.work_gate->load());
        ASSERT_FALSE(undo::manual_change_busy());
    }
}

TEST(UndoManualChange, AnAdmittedChangeOwnsTheGateAndRetiresTheOfferedUndo) {
    JobLibrary lib;
    // One row for each state that matters here: the open and restorable entries must be retired,
    // while the restored one is already finished and must keep its state.
    lib.exec("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('delete_folder', '', 1, 'open'), "
             "('delete_folder', '', 1, 'restorable'), ('delete_folder', '', 1, 'restored')");
    {
        auto guard = undo::begin_manual_change(lib.state);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(guard->owns_gate());
        EXPECT_TRUE(lib.state.work_gate->load());
        // The gate is held but names no holder, unlike a job that enters it with a `GateHolder`.
        EXPECT_FALSE(jobs::gate_holder());
        // A job cannot start meanwhile, and a second filing change meets the change's own flag first.
        EXPECT_FALSE(jobs::try_take_work_gate(lib.state));
        EXPECT_EQ(undo::begin_manual_change(lib.state).error(),
                  "Orrerium is still saving your previous change. Try again in a moment.");
        // Drops what the host has received so far, so the `gate_status` payloads read below were
        // sent after this point.
        lib.host.clear();
        undo::end_manual_change(std::move(*guard));
    }
    EXPECT_FALSE(lib.state.work_gate->load());
    EXPECT_FALSE(undo::manual_change_busy());
    ASSERT_FALSE(lib.host.payloads("gate_status").empty());
    EXPECT_EQ(lib.host.payloads("gate_status").back()["held"], false);
    EXPECT_EQ(lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM undo_journal ORDER BY id)"),
              "superseded,superseded,restored");

    // Without a library the change is admitted all the same.
    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    // The guard is a temporary that ends with this statement, so nothing is still held when the
    // library is torn down.
    EXPECT_TRUE(undo::begin_manual_change(lib.state));
}

TEST(UndoManualChange, RefusedBesideWorkThatHoldsTheGate) {
    const std::string unchanged = " \u2014 nothing is lost and the photo has not been changed.";
    const struct {
        const char* name;
        std::optional<jobs::GateHolder> holder;
        bool pause;
        std::string refusal;
    } cases[] = {
        {"an exclusive change", std::nullopt, false, "Orrerium is finishing another change. Try again in a moment."},
        {"an exclusive change after a Pause", std::nullopt, true,
         "Something is still finishing after your Pause. Try again in a moment; nothing is lost."},
        {"an import's Go", jobs::GateHolder{"import_plan", "Importing Holiday", "Import", false}, false,
         "Importing Holiday is running, so this photo cannot be filed until it stops. Pause or finish it on the Import "
         "page, then file the photo again" + unchanged},
        {"work shown on no page", jobs::GateHolder{"relocate", "Moving your library", "  ", false}, false,
         "Moving your library is running, so this photo cannot be filed until it stops. Pause or finish it, then file "
         "the photo again" + unchanged},
        {"a scan after a Pause", jobs::GateHolder{"import_plan", "Scanning Holiday", "Import", true}, true,
         "Scanning Holiday is still finishing after your Pause, so this photo cannot be filed for a moment. Try again "
         "shortly" + unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobLibrary lib;
        lib.exec("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('delete_folder', '', 1, "
                 "'restorable')");
        // With a holder the refusal can name the running work; an exclusive change gives no
        // holder, so its two cases expect only a general sentence.
        auto gate = c.holder ? jobs::enter_work_gate(lib.state, *c.holder) : jobs::begin_exclusive_change(lib.state);
        ASSERT_TRUE(gate);
        // Puts the entry back on offer whatever taking the gate did to it, so the state read at
        // the end shows the effect of the refused change alone.
        lib.exec("UPDATE undo_journal SET state='restorable'");
        // The pause changes the outcome as well as the wording: the scan refused here is admitted
        // in the next test, where no pause is asked.
        lib.state.pause_requested->store(c.pause);
        auto refused = undo::begin_manual_change(lib.state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
        EXPECT_FALSE(undo::manual_change_busy());
        EXPECT_TRUE(lib.state.work_gate->load());
        // A refused change has filed nothing, so it must not cost the user the undo on offer.
        EXPECT_EQ(lib.text("SELECT state FROM undo_journal"), "restorable");
        lib.state.pause_requested->store(false);
    }
}

TEST(UndoManualChange, AdmittedBesideAnImportScanLeavingTheGateWithIt) {
    JobLibrary lib;
    auto scan = jobs::enter_work_gate(lib.state, jobs::GateHolder{"import_plan", "Scanning Holiday", "Import", true});
    ASSERT_TRUE(scan);
    // Added after the scan took the gate, so only the filing change can have retired this entry.
    lib.exec("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('delete_folder', '', 1, 'open')");
    {
        auto guard = undo::begin_manual_change(lib.state);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_FALSE(guard->owns_gate());
        ASSERT_TRUE(guard->beside());
        EXPECT_EQ(guard->beside()->what, "Scanning Holiday");
    }
    // The filing guard is gone but `scan` is still in scope: a guard that does not own the gate
    // must not release it, or another job could start beside the scan.
    EXPECT_TRUE(lib.state.work_gate->load());
    EXPECT_EQ(jobs::gate_holder()->what, "Scanning Holiday");
    EXPECT_FALSE(undo::manual_change_busy());
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal"), "superseded");
}

}  // namespace
