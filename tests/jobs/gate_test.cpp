// The work gate: who may take it, what the refused caller reads, what the page is told, and
// the free-space floor.
#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <future>
#include <thread>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "app/app_state.h"
#include "jobs/gate.h"
#include "support/recording_host.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace jobs_gate_test {

using jobs::GateHolder;
using core::Json;
using namespace std::chrono_literals;

// The three strings are the kind, the sentence and the page. Expected refusals below are built
// from the last two: "Moving your source files" is running, finish it "on the Import page".
const GateHolder kSourceMove{"source_move", "Moving your source files", "Import"};

TEST(WorkGate, SecondEntryIsRefusedWithTheHoldersSentenceAndReleaseFreesTheGate) {
    app::AppState state;
    auto first = jobs::enter_work_gate(state, kSourceMove);
    ASSERT_TRUE(first);
    // The gate itself is a flag in the app state. The holder is read through a free function
    // without the state, so both have to be checked after entering and after leaving.
    EXPECT_TRUE(state.work_gate->load());

    // The refusal names the work that holds the gate, not the work that asked, so nothing of
    // "Rescanning" may appear in the sentence.
    auto second = jobs::enter_work_gate(state, {"rescan", "Rescanning", "Settings"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Moving your source files is running \u2014 pause or finish it on the Import page first.");
    // The loser did not replace the winner's holder.
    EXPECT_EQ(jobs::gate_holder()->kind, "source_move");

    // Even with a pause raised, entering never uses the winding-down wording.
    state.pause_requested->store(true);
    // The sentence must stay the "is running" one here, while refuse_if_gate_held and
    // wait_for_work_gate switch to the finishing wording once a flag is raised.
    EXPECT_EQ(jobs::enter_work_gate(state, kSourceMove).error(),
              "Moving your source files is running \u2014 pause or finish it on the Import page first.");

    first->release();
    EXPECT_FALSE(state.work_gate->load());
    EXPECT_FALSE(jobs::gate_holder());
    // The guard granted here is a temporary and dies at the end of the statement, so the gate is
    // free again afterwards.
    EXPECT_TRUE(jobs::enter_work_gate(state, kSourceMove));
}

TEST(WorkGate, AnEntryWhileEndedWorkGivesTheGateBackWaitsForItInsteadOfBeingRefused) {
    app::AppState state;
    auto first = jobs::enter_work_gate(state, kSourceMove);
    ASSERT_TRUE(first);
    // The job has recorded its outcome and is telling the page: the gate comes back in moments.
    jobs::mark_work_gate_ending();
    // The sleep leaves the gate held while the main thread tries to enter. The lambda borrows
    // first by reference, so it has to finish before this test returns.
    auto leaving = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        first->release();
    });
    // This call blocks until the other thread releases, about 100 ms later. Without the ending
    // mark the same call is refused at once, as the last lines of the test show.
    auto next = jobs::enter_work_gate(state, {"rescan", "Rescanning", "Settings"});
    leaving.get();
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // granted entry.
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(jobs::gate_holder()->kind, "rescan");
    // Released by hand so that the next entry finds a free gate.
    next->release();

    // Leaving clears the mark: work that has not ended is refused at once, as ever.
    auto held = jobs::enter_work_gate(state, kSourceMove);
    ASSERT_TRUE(held);
    // If the mark outlived the work it was set for, this call would wait for held, which nobody
    // releases, instead of returning a refusal.
    EXPECT_FALSE(jobs::enter_work_gate(state, {"rescan", "Rescanning", "Settings"}));
}

TEST(WorkGate, OnlyOneOfManySimultaneousEntriesWins) {
    app::AppState state;
    std::atomic<int> wins{0};
    // A shared starting signal: the threads block on the future until set_value, which makes their
    // entries overlap as closely as possible.
    std::promise<void> go;
    auto ready = go.get_future().share();
    std::vector<std::jthread> threads;
    // The winner's guard is parked here, outside its thread. If it died with the thread body, the
    // gate would open again and a later thread could also win, making the count 2 or more. The
    // vector has its full size before the threads start, so each thread writes only its own slot
    // and needs no lock.
    std::vector<std::optional<jobs::WorkGateGuard>> guards(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ready.wait();
            if (auto g = jobs::enter_work_gate(state, kSourceMove)) {
                ++wins;
                // Moving the guard must carry the hold along: the emptied local is destroyed right
                // after this and may not free the gate.
                guards[i].emplace(std::move(*g));
            }
        });
    go.set_value();
    // Destroying a jthread joins it, so after this line the count is final and no thread still
    // touches guards.
    threads.clear();
    EXPECT_EQ(wins.load(), 1);
}

TEST(WorkGate, AGuardIsReleasedWhenItsThreadDiesOfAnException) {
    app::AppState state;
    std::thread([&] {
        try {
            // Stack unwinding destroys the guard before the catch block is entered; that is what
            // gives the gate back. The catch itself is needed because an exception leaving a
            // thread function ends the process with std::terminate.
            auto guard = jobs::enter_work_gate(state, kSourceMove);
            throw std::runtime_error("body crashed");
        } catch (...) {
        }
    }).join();
    // The join above comes first, so the flag is read only after the thread has unwound.
    EXPECT_FALSE(state.work_gate->load());
    EXPECT_FALSE(jobs::gate_holder());
}

TEST(WorkGate, MovedGuardLeavesOnceAndOnlyFromItsNewOwner) {
    app::AppState state;
    // The host has to exist before the entry, or the status sent on entering would not be
    // recorded.
    testing_support::RecordingHost host;
    auto guard = jobs::enter_work_gate(state, kSourceMove);
    ASSERT_TRUE(guard);
    {
        // The inner scope ends the new owner's life while the emptied guard still exists, which
        // tells the two apart.
        jobs::WorkGateGuard moved = std::move(*guard);
        EXPECT_FALSE(guard->holds());
        guard->release();  // the emptied guard does nothing
        EXPECT_TRUE(state.work_gate->load());
    }
    // The gate opened through the destructor of moved; no release was called on it.
    EXPECT_FALSE(state.work_gate->load());
    // One status on entry, one on leaving.
    EXPECT_EQ(host.payloads("gate_status").size(), 2u);
}

TEST(WorkGate, RefusalSentencesFollowHolderPauseAndWhatIsStillBeingWritten) {
    struct Case {
        const char* name;
        // Without a holder the case does not enter the gate at all, and the message falls back to
        // a general sentence.
        std::optional<GateHolder> holder;
        std::optional<std::pair<uint64_t, uint64_t>> winding;  // done, total of "Quick-View Copies"
        // Handed straight to gate_refusal_message, so these cases need no pause or stop flag in
        // the app state.
        bool finishing;
        std::string expected;
    };
    // The number left is total minus done: 15 - 3 gives "12 Quick-View Copies left", and 15 - 15 =
    // 0 drops the whole bracket. A page that is empty or only blanks counts as no page, but a page
    // with text is inserted as it stands, so " Settings" yields two spaces after "the". Without a
    // holder the copies record is not mentioned, even when finishing.
    const std::vector<Case> cases = {
        {"no holder", std::nullopt, std::nullopt, false,
         "An import or background job is running \u2014 pause or finish it first."},
        {"no holder after a pause", std::nullopt, std::pair<uint64_t, uint64_t>{0, 15}, true,
         "Something is still finishing after your Pause. Try again in a moment; nothing is lost."},
        {"holder with page", kSourceMove, std::nullopt, false,
         "Moving your source files is running \u2014 pause or finish it on the Import page first."},
        {"holder with empty page", GateHolder{"rescan", "Rescanning the library", ""}, std::nullopt, false,
         "Rescanning the library is running \u2014 pause or finish it first."},
        {"holder with blank page", GateHolder{"rescan", "Rescanning the library", "   "}, std::nullopt, false,
         "Rescanning the library is running \u2014 pause or finish it first."},
        {"page kept untrimmed", GateHolder{"rescan", "Rescanning", " Settings"}, std::nullopt, false,
         "Rescanning is running \u2014 pause or finish it on the  Settings page first."},
        {"finishing without record", kSourceMove, std::nullopt, true,
         "Moving your source files is still finishing after your Pause \u2014 it is putting the last few files "
         "down. Try again in a moment; nothing is lost."},
        {"finishing with copies left", kSourceMove, std::pair<uint64_t, uint64_t>{3, 15}, true,
         "Moving your source files is still finishing after your Pause \u2014 it is putting the last few files "
         "down (12 Quick-View Copies left). Try again in a moment; nothing is lost."},
        {"finishing with all written", kSourceMove, std::pair<uint64_t, uint64_t>{15, 15}, true,
         "Moving your source files is still finishing after your Pause \u2014 it is putting the last few files "
         "down. Try again in a moment; nothing is lost."},
        {"record ignored unless finishing", kSourceMove, std::pair<uint64_t, uint64_t>{0, 15}, false,
         "Moving your source files is running \u2014 pause or finish it on the Import page first."},
    };
    for (const auto& c : cases) {
        app::AppState state;
        std::optional<jobs::WorkGateGuard> guard;
        // Dereferenced without a check, which relies on the gate being free at the start of each
        // turn. It is, because the guard of the previous turn was destroyed with its scope. The
        // guard is declared after state and so is destroyed before it.
        if (c.holder) guard.emplace(*jobs::enter_work_gate(state, *c.holder));
        if (c.winding) {
            // The order matters: starting a record sets its total and begins with 0 done, and only
            // then can the done count be moved forward.
            jobs::set_winding_down(state, "Quick-View Copies", c.winding->second);
            jobs::set_winding_down_done(state, c.winding->first);
        }
        EXPECT_EQ(jobs::gate_refusal_message(c.finishing), c.expected) << c.name;
        // The message function takes no app state, so the record it reads lives outside state and
        // would carry over into the next case if it were left.
        jobs::clear_winding_down(state);
    }
}

TEST(WorkGate, CheckOnlyCallersReadTheFinishingWordingWhilePauseOrStopIsRaised) {
    app::AppState state;
    // Checking takes nothing: the exclusive change on the next line still finds the gate free.
    EXPECT_TRUE(jobs::refuse_if_gate_held(state));
    // An exclusive change holds the gate without registering a holder, so the refusals below are
    // the two general constants rather than a sentence with a name in it.
    auto change = jobs::begin_exclusive_change(state);
    ASSERT_TRUE(change);
    EXPECT_EQ(jobs::refuse_if_gate_held(state).error(), jobs::kGateBusy);
    // The stop flag alone is enough to switch the wording; pause is not raised in this test.
    state.stop_requested->store(true);
    EXPECT_EQ(jobs::refuse_if_gate_held(state).error(), jobs::kGateFinishing);
}

TEST(GateStatus, ReportsHolderPageAndFinishingInFieldOrder) {
    app::AppState state;
    // Comparing the dumped text, not single values, makes the order of the keys part of the check,
    // and shows that absent values are sent as null instead of being left out.
    EXPECT_EQ(Json(jobs::gate_status(state)).dump(),
              R"({"held":false,"winding_down":false,"kind":null,"what":null,"page":null,"finishing":null})");

    {
        // An empty page is reported as null, the same as no page.
        auto guard = jobs::enter_work_gate(state, {"rescan", "Rescanning", ""});
        EXPECT_EQ(Json(jobs::gate_status(state)).dump(),
                  R"({"held":true,"winding_down":false,"kind":"rescan","what":"Rescanning","page":null,"finishing":null})");
    }
    {
        auto guard = jobs::enter_work_gate(state, {"rescan", "Rescanning", "  "});
        // Only the truly empty page becomes null. Blanks pass through here, although the refusal
        // sentence treats them as no page.
        EXPECT_EQ(jobs::gate_status(state).page, "  ");
        jobs::set_winding_down(state, "Quick-View Copies", 15);
        // The record shows only while the held work is winding down.
        EXPECT_FALSE(jobs::gate_status(state).finishing);
        // Held plus a raised flag is what counts as winding down; from here on the record set
        // above becomes visible.
        state.pause_requested->store(true);
        EXPECT_EQ(Json(jobs::gate_status(state)).dump(),
                  R"({"held":true,"winding_down":true,"kind":"rescan","what":"Rescanning","page":"  ",)"
                  R"("finishing":{"what":"Quick-View Copies","done":0,"total":15}})");
    }
    // Flags stay raised after the holder left, but a free gate is not winding down.
    EXPECT_FALSE(jobs::gate_status(state).winding_down);
    // The copies record was not cleared by this test, yet a free gate reports none.
    EXPECT_FALSE(jobs::gate_status(state).finishing);
}

TEST(GateStatus, EveryChangeIsSentToThePage) {
    app::AppState state;
    // Before the page can be reached nothing is sent and nothing fails.
    jobs::emit_gate_status(state);

    // Creating the host is what makes the page reachable. The status emitted before it is not kept
    // for later, as the count of five below confirms.
    testing_support::RecordingHost host;
    auto guard = jobs::enter_work_gate(state, kSourceMove);
    jobs::set_winding_down(state, "Quick-View Copies", 4);
    jobs::set_winding_down_done(state, 4);
    jobs::set_winding_down_done(state, 4);  // unchanged: no event
    jobs::clear_winding_down(state);
    guard->release();
    auto sent = host.payloads("gate_status");
    // One event each for entering, starting the record, moving done to 4, clearing the record and
    // releasing. The repeated 4 adds none; counting it would give six.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.front()["what"], "Moving your source files");
    EXPECT_EQ(sent.back()["held"], false);
    // The release is reported after the holder is gone, so the last status no longer carries a
    // kind.
    EXPECT_TRUE(sent.back()["kind"].is_null());
}

TEST(GateStatus, ExclusiveChangeShowsHeldWithoutHolderAndSendsOnlyOnRelease) {
    app::AppState state;
    testing_support::RecordingHost host;
    {
        auto change = jobs::begin_exclusive_change(state);
        ASSERT_TRUE(change);
        auto s = jobs::gate_status(state);
        EXPECT_TRUE(s.held);
        EXPECT_FALSE(s.kind || s.what || s.page);
        // Taking the gate this way is silent, unlike enter_work_gate, which sends a status on
        // entry.
        EXPECT_TRUE(host.payloads("gate_status").empty());
        EXPECT_EQ(jobs::begin_exclusive_change(state).error(), jobs::kGateBusy);
        // With no holder to name, ordinary work is refused with the general sentence, just like a
        // second exclusive change.
        EXPECT_EQ(jobs::enter_work_gate(state, kSourceMove).error(), jobs::kGateBusy);
    }
    // The single event comes from the end of the scope above, when the change gives the gate back.
    EXPECT_EQ(host.payloads("gate_status").size(), 1u);
    EXPECT_FALSE(state.work_gate->load());
}

// A library whose catalog holds undo entries in every state the change must tell apart.
void make_catalog(const std::filesystem::path& root) {
    auto c = testing_support::fresh_catalog(root);
    // An ASSERT returns from this helper only, not from the test that called it. It also needs a
    // void function.
    ASSERT_TRUE(c) << c.error();
    // The rows go in in this order, and undo_states reads them back by id, so the expected list in
    // the test lines up with it position by position.
    for (const char* state : {"open", "restorable", "restoring", "partially_restored", "superseded"}) {
        auto st = c->prepare("INSERT INTO undo_journal(action, summary, started_at, state) VALUES ('dup_plan', '', 0, ?1)");
        ASSERT_TRUE(st);
        st->bind(1, state);
        ASSERT_TRUE(st->run());
    }
}

// Opens the catalog by the same helper that made it; the rows written earlier have to survive that
// second call for the comparison to mean anything. There is no ASSERT because the function returns
// a value.
std::vector<std::string> undo_states(const std::filesystem::path& root) {
    auto c = testing_support::fresh_catalog(root);
    auto st = c->prepare("SELECT state FROM undo_journal ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
}

TEST(ExclusiveChange, SupersedesOfferedUndoEntriesAndIsGrantedWhateverTheCatalog) {
    testing_support::TempDir dir;
    app::AppState state;
    // No library folder: granted.
    EXPECT_TRUE(jobs::begin_exclusive_change(state));

    auto settings = state.settings_copy();
    // This subfolder is not created by the test, so the change meets a library path with nothing
    // in it yet.
    settings.library_root = (dir / "empty").string();
    state.replace_settings(settings);
    {
        auto change = jobs::begin_exclusive_change(state);
        EXPECT_TRUE(change);
    }
    // A folder where no catalog can be made: still granted.
    std::ofstream(dir / "file") << "x";
    // The library root is now a regular file, so no folder and no catalog can exist beneath it.
    settings.library_root = (dir / "file").string();
    state.replace_settings(settings);
    EXPECT_TRUE(jobs::begin_exclusive_change(state));

    make_catalog(dir / "lib");
    settings.library_root = (dir / "lib").string();
    state.replace_settings(settings);
    {
        // The change is granted and given back within the scope, so the catalog is read only after
        // it has ended.
        auto change = jobs::begin_exclusive_change(state);
        EXPECT_TRUE(change);
    }
    // Only "open" and "restorable" are turned into "superseded". "restoring" and
    // "partially_restored" must be left alone, and the last row was superseded from the start.
    EXPECT_EQ(undo_states(dir / "lib"),
              (std::vector<std::string>{"superseded", "superseded", "restoring", "partially_restored", "superseded"}));
}

TEST(WaitForGate, RefusesAtOnceWhenTheHeldWorkIsNotWindingDown) {
    app::AppState state;
    auto running = jobs::enter_work_gate(state, kSourceMove);
    const auto start = std::chrono::steady_clock::now();
    auto r = jobs::wait_for_work_gate(state, {"rescan", "Rescanning", ""});
    // The gate is not released during the call and neither flag is raised, so a version that
    // waited would run into this bound. The limit is wide to tolerate a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Moving your source files is running \u2014 pause or finish it on the Import page first.");
}

TEST(WaitForGate, TakesTheGateAsSoonAsThePausedWorkLetsGo) {
    app::AppState state;
    auto running = jobs::enter_work_gate(state, kSourceMove);
    state.pause_requested->store(true);
    // Declared after running, so it is destroyed, and thereby joined, before the guard it releases
    // goes away.
    std::jthread finisher([&] {
        std::this_thread::sleep_for(60ms);
        running->release();
    });
    // The release comes after about 60 ms, far inside the 5 s quiet time, and the gate is looked
    // at again in steps of 5 ms, so the wait ends by success and not by a limit.
    auto r = jobs::wait_for_work_gate(state, {"rescan", "Rescanning", ""}, {.quiet = 5s, .cap = 10s, .step = 5ms});
    ASSERT_TRUE(r);
    EXPECT_EQ(jobs::gate_holder()->kind, "rescan");
}

TEST(WaitForGate, GivesUpAfterTheQuietTimeWithoutSignsOfWindingDown) {
    app::AppState state;
    auto running = jobs::enter_work_gate(state, kSourceMove);
    state.stop_requested->store(true);
    const auto start = std::chrono::steady_clock::now();
    // A raised stop flag makes the call wait, but no copies record exists to show that anything is
    // still being written, so the 80 ms quiet time ends it. The 2 s bound below lies under the 5 s
    // cap, which proves that the cap was not what ended the wait.
    auto r = jobs::wait_for_work_gate(state, {"rescan", "Rescanning", ""}, {.quiet = 80ms, .cap = 5s, .step = 5ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Moving your source files is still finishing after your Pause \u2014 it is putting the last few files "
              "down. Try again in a moment; nothing is lost.");
}

TEST(WaitForGate, KeepsWaitingWhileCopiesAreBeingWrittenUpToTheCap) {
    app::AppState state;
    auto running = jobs::enter_work_gate(state, kSourceMove);
    state.pause_requested->store(true);
    // The record stays at 0 of 15 for the whole wait: its presence is enough to keep the caller
    // waiting, without any progress.
    jobs::set_winding_down(state, "Quick-View Copies", 15);
    const auto start = std::chrono::steady_clock::now();
    // The quiet time alone would end this after 30 ms; with the record in place only the 300 ms
    // cap does.
    auto r = jobs::wait_for_work_gate(state, {"rescan", "Rescanning", ""}, {.quiet = 30ms, .cap = 300ms, .step = 5ms});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);  // well past the quiet time: the record kept it waiting
    ASSERT_FALSE(r);
    // The refusal counts what is left when the caller gives up: 15 - 0.
    EXPECT_NE(r.error().find("(15 Quick-View Copies left)"), std::string::npos);
}

// At namespace scope so that the hook lambdas can reach the counters without capturing anything.
int enters = 0, leaves = 0;
TEST(WorkGate, TheGovernorsPinFollowsEnteringAndLeaving) {
    jobs::install_run_pin_hooks({[] { ++enters; }, [] { ++leaves; }, {}});
    app::AppState state;
    {
        auto guard = jobs::enter_work_gate(state, kSourceMove);
        EXPECT_EQ(enters, 1);
        EXPECT_EQ(leaves, 0);
        // A refused entry must not call the enter hook, or enters and leaves would no longer
        // balance.
        EXPECT_FALSE(jobs::enter_work_gate(state, kSourceMove));
        EXPECT_EQ(enters, 1);
    }
    EXPECT_EQ(leaves, 1);
    // The hooks are not tied to an app state, so they are emptied again to keep later tests from
    // counting into these variables.
    jobs::install_run_pin_hooks({});
}

TEST(DiskFloor, RefusesBelowTheLargerOfTheFixedAndTheShareOfTheDrive) {
    constexpr uint64_t GiB = 1ull << 30;
    // Only quoted in the refusal; the verdict works from the free and total bytes it is given and
    // does not need the folder to exist.
    const std::string folder = "/media/me/Photos";
    struct Case {
        const char* name;
        jobs::DiskFloorRule rule;
        uint64_t free, total;
        std::optional<std::string> refusal;
    };
    // The floor is the larger of the fixed part and the share of the drive. {10, 5} on 1000 GB
    // gives max(10, 50) = 50, and exactly 50 free still passes. {0, 40} is first limited to 1 GB
    // and 25%, giving 250, so 200 free is refused. {20, 5} on 100 GB gives max(20, 5) = 20. 100000
    // is cut to 4096, so 4095 free is just too little. The sentence quotes the limited values, not
    // the ones passed in.
    const std::vector<Case> cases = {
        {"not enforced", {50, 25, false}, 1, 1000 * GiB, std::nullopt},
        {"above the floor", {10, 5, true}, 60 * GiB, 1000 * GiB, std::nullopt},
        {"exactly at the floor", {10, 5, true}, 50 * GiB, 1000 * GiB, std::nullopt},
        {"zero GB counts as one, percentage capped at 25", {0, 40, true}, 200 * GiB, 1000 * GiB,
         "Not enough free space on /media/me/Photos. Only 200.0 GB is free. Orrerium keeps at least 250.0 GB free "
         "on this drive \u2014 the greater of 1 GB and 25% of the drive \u2014 so the system always has room to "
         "work. Free some space, or lower the floor in Settings \u203a Power."},
        {"fixed part wins on a small drive", {20, 5, true}, GiB * 37 / 10, 100 * GiB,
         "Not enough free space on /media/me/Photos. Only 3.7 GB is free. Orrerium keeps at least 20.0 GB free on "
         "this drive \u2014 the greater of 20 GB and 5% of the drive \u2014 so the system always has room to work. "
         "Free some space, or lower the floor in Settings \u203a Power."},
        {"fixed part capped at 4096", {100000, 0, true}, 4095 * GiB, 10000 * GiB,
         "Not enough free space on /media/me/Photos. Only 4095.0 GB is free. Orrerium keeps at least 4096.0 GB free "
         "on this drive \u2014 the greater of 4096 GB and 0% of the drive \u2014 so the system always has room to "
         "work. Free some space, or lower the floor in Settings \u203a Power."},
    };
    for (const auto& c : cases) {
        auto r = jobs::disk_floor_verdict(c.rule, folder, c.free, c.total);
        if (!c.refusal) EXPECT_TRUE(r) << c.name;
        else {
            // Must stop the test on an unexpected pass, because error() is read on the next line.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.refusal) << c.name;
        }
    }
}

TEST(DiskFloor, AsksTheRealDriveAndLetsUnknownFoldersPass) {
    testing_support::TempDir dir;
    // No drive has 4 TiB plus a quarter of itself free.
    auto r = jobs::check_disk_floor({4096, 25, true}, dir.path());
    ASSERT_FALSE(r);
    // Only the start is compared, since the free space that follows differs from machine to
    // machine.
    EXPECT_TRUE(r.error().starts_with("Not enough free space on " + dir.path().string() + ". Only "));
    EXPECT_TRUE(jobs::check_disk_floor({4096, 25, false}, dir.path()));
    // The smallest enforced floor, 1 GB and 0%, so this line needs at least that much free on the
    // drive holding the temporary folder.
    EXPECT_TRUE(jobs::check_disk_floor({1, 0, true}, dir.path()));
    // The same rule was refused for the existing folder above; a folder whose drive cannot be
    // asked is let through instead.
    EXPECT_TRUE(jobs::check_disk_floor({4096, 25, true}, dir / "does-not-exist"));
}

}  // namespace
