// Starting reprocessing through the dispatcher, as the page does: the rescan threshold is
// clamped into the range the rescan accepts, a value no 8-bit threshold can hold is refused
// before any job row exists, a held work gate refuses both starts, and the job row carries
// its kind and parameters. A job whose body is missing from the table it runs under ends by
// saying the work is not available.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "app/modules.h"
#include "jobs/executor.h"
#include "jobs/gate.h"
#include "support/job_fixture.h"
#include "settings/settings.h"

namespace backfill_commands_test {

using core::Json;
using testing_support::JobLibrary;

using Commands = testing_support::JobCommands;

TEST(ReprocessingCommands, RescanThresholdIsClampedIntoTheAcceptedRange) {
    struct Case {
        int given;
        int stored;
    };
    JobLibrary lib;
    Commands commands(lib);
    // The accepted range is 95 to 100. Values from 0 to 255 outside it are moved to the nearer
    // end, so 90 is stored as 95 and 255 as 100; what does not fit in a byte is refused instead,
    // as the next test shows.
    for (const Case c : {Case{0, 95}, Case{90, 95}, Case{95, 95}, Case{96, 96}, Case{97, 97}, Case{100, 100},
                         Case{101, 100}, Case{255, 100}}) {
        SCOPED_TRACE(c.given);
        // Doubled braces are fmt's way of writing a literal brace, so 96 gives {"threshold": 96}.
        auto answer = commands.call("rescan_start", Json::parse(fmt::format(R"({{"threshold": {}}})", c.given)));
        ASSERT_TRUE(answer) << answer.error();
        const int64_t id = answer->get<int64_t>();
        // The job outlives the call that starts it. Without this wait the next round could find
        // the gate still held and be refused.
        lib.wait_gate_free();
        EXPECT_EQ(lib.text("SELECT kind FROM jobs WHERE id=" + std::to_string(id)), "rescan");
        // The comparison is on the dumped text, so an extra parameter or a number stored as a
        // string would fail it.
        const Json expected{{"threshold", c.stored}};
        EXPECT_EQ(lib.text("SELECT params_json FROM jobs WHERE id=" + std::to_string(id)), expected.dump());
    }
}

TEST(ReprocessingCommands, ThresholdsNoUnsignedByteHoldsAreRefusedWithoutAJob) {
    // The arguments as the page's request body is read.
    struct Case {
        std::string args;
        std::string reason;
    };
    // The messages tell three failures apart: an integer outside 0 to 255, a value of another JSON
    // type, and a missing key. The string "98" is not converted, and 98.5 is not rounded.
    const std::vector<Case> cases = {
        {R"({"threshold": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"threshold": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"threshold": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"threshold": "98"})", "invalid type: string \"98\", expected u8"},
        {R"({"threshold": 98.5})", "invalid type: floating point `98.5`, expected u8"},
        {R"({"threshold": null})", "invalid type: null, expected u8"},
        {R"({})", "command rescan_start missing required key threshold"},
    };
    JobLibrary lib;
    Commands commands(lib);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto answer = commands.call("rescan_start", Json::parse(c.args));
        ASSERT_FALSE(answer);
        // Every reason follows the same prefix, the missing key included, so the cases list only
        // the part that differs.
        EXPECT_EQ(answer.error(), "invalid args `threshold` for command `rescan_start`: " + c.reason);
    }
    // Checked once after all the refusals, since a row left by any of them would still be there.
    // The gate must be free too, or a refused start would block later work.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_FALSE(lib.state.work_gate->load());
}

TEST(ReprocessingCommands, BackfillStartsWithEmptyParametersAndWithoutItsBodyEndsSayingItIsNotAvailable) {
    JobLibrary lib;
    Commands commands(lib);
    auto answer = commands.call("backfill_start");
    ASSERT_TRUE(answer) << answer.error();
    const int64_t id = answer->get<int64_t>();
    // The start itself succeeds and returns an id; the failure shows only in the job row, which is
    // final once the gate is free.
    lib.wait_gate_free();
    const std::string row = "FROM jobs WHERE id=" + std::to_string(id);
    EXPECT_EQ(lib.text("SELECT kind " + row), "backfill");
    EXPECT_EQ(lib.text("SELECT params_json " + row), "{}");
    EXPECT_EQ(lib.text("SELECT state " + row), "failed");
    EXPECT_EQ(lib.text("SELECT error " + row), jobs::kNotAvailable);
    const auto finals = lib.finals(id);
    // Exactly one closing event is expected, so a page listening for the end hears it once.
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "backfill");
    EXPECT_EQ(finals[0]["state"], "failed");
}

TEST(ReprocessingCommands, AHeldWorkGateRefusesBothStarts) {
    // The library is built inside the loop, so the second command meets a fresh gate and an empty
    // jobs table.
    for (const auto& [name, args] : {std::pair{std::string("rescan_start"), Json{{"threshold", 98}}},
                                     std::pair{std::string("backfill_start"), Json::object()}}) {
        SCOPED_TRACE(name);
        JobLibrary lib;
        Commands commands(lib);
        // The result is kept in a named variable so that it lives until the end of the round, past
        // the refused call and the message comparison.
        auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"source_move", "Moving your source files", "Import"});
        ASSERT_TRUE(held) << held.error();
        auto answer = commands.call(name, args);
        ASSERT_FALSE(answer);
        // The expected text is asked for while the gate is still held, because it names the
        // current holder, as the next check confirms.
        EXPECT_EQ(answer.error(), jobs::gate_refusal_message(false));
        EXPECT_NE(answer.error().find("Moving your source files"), std::string::npos) << answer.error();
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    }
}

TEST(ReprocessingCommands, NoLibraryRefusesBothStarts) {
    for (const auto& [name, args] : {std::pair{std::string("rescan_start"), Json{{"threshold", 98}}},
                                     std::pair{std::string("backfill_start"), Json::object()}}) {
        SCOPED_TRACE(name);
        JobLibrary lib;
        // Settings are changed by copying, editing and replacing the whole set; here only the
        // library root is cleared.
        auto s = lib.state.settings_copy();
        s.library_root.reset();
        lib.state.replace_settings(s);
        Commands commands(lib);
        auto answer = commands.call(name, args);
        ASSERT_FALSE(answer);
        // Both commands give the same sentence, although only one of them takes arguments.
        EXPECT_EQ(answer.error(), "no library configured");
    }
}

}  // namespace
