// Untracked jobs: negative ids, a count for each kind of run, the gate taken and given back,
// and one final event for every way the body can end.
#include <gtest/gtest.h>

#include "support/job_fixture.h"
#include "jobs/runner.h"
#include "jobs/untracked.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "settings/settings.h"
#include "support/file_fixtures.h"
#include "support/vault_env.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace jobs_untracked_test {

using jobs::UntrackedOutcome;
using core::Json;
using testing_support::JobLibrary;

jobs::UntrackedStart start_of(JobLibrary& lib, jobs::UntrackedBody body) {
    const auto s = lib.state.settings_copy();
    return jobs::UntrackedStart{"sidecar_scan", "Scanning sidecars", "metadata", "Still reading sidecars.", false, s,
                                *s.library_root, std::move(body)};
}

UntrackedOutcome done_body(catalog::Connection&, const core::SharedFlag&, const core::SharedFlag&,
                           jobs::ProgressReporter& progress) {
    progress.report(1, 1, Json{{"phase", "scan"}});
    return {"done", Json{{"scanned", 1}}};
}

TEST(UntrackedJob, IdsAreNegativeUniqueAndARefusalTakesNone) {
    JobLibrary lib;
    auto first = jobs::start_untracked_job(lib.state, start_of(lib, done_body));
    ASSERT_TRUE(first) << first.error();
    lib.wait_gate_free();
    EXPECT_LT(*first, 0);

    {
        auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{});
        ASSERT_TRUE(held);
        auto refused = jobs::start_untracked_job(lib.state, start_of(lib, done_body));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("pause or finish it first"), std::string::npos) << refused.error();
    }
    lib.wait_gate_free();

    auto second = jobs::start_untracked_job(lib.state, start_of(lib, done_body));
    ASSERT_TRUE(second) << second.error();
    lib.wait_gate_free();
    EXPECT_EQ(*second, *first - 1);

    const auto finals = lib.finals(*second);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["kind"], "sidecar_scan");
    EXPECT_EQ(finals[0]["state"], "done");
    EXPECT_EQ(finals[0]["detail"], (Json{{"scanned", 1}}));
    EXPECT_EQ(finals[0]["done"], 0);
    EXPECT_TRUE(finals[0]["rate"].is_null());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);  // nothing persisted
}

TEST(UntrackedJob, EachKindOfRunCountsItsOwnIds) {
    JobLibrary lib;
    auto start = [&](const char* kind) {
        auto s = start_of(lib, done_body);
        s.kind = kind;
        auto id = jobs::start_untracked_job(lib.state, std::move(s));
        EXPECT_TRUE(id) << id.error();
        lib.wait_gate_free();
        return id.value_or(0);
    };
    // Ids only ever go down within a count, so each count is read from its first id here.
    const int64_t move = start("source_move");
    const int64_t undo = start("source_move_undo");
    const int64_t video = start("video_moveout");
    const int64_t again = start("source_move");
    const int64_t video_again = start("video_moveout");
    const int64_t scan = start("undng_scan");
    const int64_t recover = start("undng_recover");
    const int64_t embed = start("sidecar_embed");
    EXPECT_EQ(undo, move - 1);   // a move and its undo share one count
    EXPECT_EQ(again, move - 2);  // the video move-out took nothing of it
    EXPECT_EQ(video_again, video - 1);
    EXPECT_EQ(recover, scan - 1);
    EXPECT_LE(embed, -910000);  // the sidecar count starts at 910000
    std::vector<std::pair<std::string, int64_t>> ended;
    for (auto& p : lib.host.payloads("job_progress"))
        if (p["state"] == "done") ended.emplace_back(p["kind"], p["job_id"]);
    EXPECT_EQ(ended, (std::vector<std::pair<std::string, int64_t>>{{"source_move", move},
                                                                    {"source_move_undo", undo},
                                                                    {"video_moveout", video},
                                                                    {"source_move", again},
                                                                    {"video_moveout", video_again},
                                                                    {"undng_scan", scan},
                                                                    {"undng_recover", recover},
                                                                    {"sidecar_embed", embed}}));
}

TEST(UntrackedJob, EndsReportedOnEveryPath) {
    struct Case {
        const char* name;
        jobs::UntrackedBody body;
        std::string state;
        Json detail;
    };
    const Case cases[] = {
        {"crash", [](auto&, auto&, auto&, auto&) -> UntrackedOutcome { throw std::runtime_error("boom"); }, "failed",
         Json{{"error", "the run crashed: boom"}, {"phase", "failed"}}},
        {"own failure", [](auto&, auto&, auto&, auto&) { return UntrackedOutcome{"failed", Json{{"error", "x"}}}; },
         "failed", Json{{"error", "x"}}},
        {"paused on request",
         [](auto&, const core::SharedFlag&, const core::SharedFlag& pause, auto&) {
             return UntrackedOutcome{pause->load() ? "paused" : "done", Json::object()};
         },
         "done", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobLibrary lib;
        lib.state.pause_requested->store(true);  // lowered by the start
        auto id = jobs::start_untracked_job(lib.state, start_of(lib, c.body));
        ASSERT_TRUE(id) << id.error();
        lib.wait_gate_free();
        const auto finals = lib.finals(*id);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0]["state"], c.state);
        EXPECT_EQ(finals[0]["detail"], c.detail);
    }
}

TEST(UntrackedJob, CatalogThatCannotOpenFailsTheRun) {
    JobLibrary lib;
    auto start = start_of(lib, done_body);
    start.library_root = lib.dir / "missing" / "deeper";
    std::filesystem::create_directories(lib.dir / "missing");
    std::ofstream(lib.dir / "missing" / "deeper") << "a file, not a folder";
    auto id = jobs::start_untracked_job(lib.state, std::move(start));
    ASSERT_TRUE(id);
    lib.wait_gate_free();
    const auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["state"], "failed");
    EXPECT_EQ(finals[0]["detail"]["phase"], "failed");
    EXPECT_FALSE(finals[0]["detail"]["error"].get<std::string>().empty());
}

// A run outside the runner whose removal could not give a file its name back (the system refused
// to remove it while another file stood at its name, gone again before the run ended) has it back
// at its name by the time it gives the gate back, however its body ended: its end tries again what
// it left, as a job of the runner's does. Before, it stayed under its aside name until the next
// job of the runner's or the next launch.
TEST(UntrackedJob, WhatARunLeftSetAsideIsPutBackBeforeItGivesTheGateBack) {
    for (const bool crashes : {false, true}) {
        SCOPED_TRACE(crashes ? "its body crashed" : "its body ended");
        testing_support::TempHome home;
        JobLibrary lib;
        const std::filesystem::path file = home.base() / "folder" / "a.jpg";
        file_fixtures::write(file, "the file told to go");
        // Kept off this stack: an end that ran after the gate was given back might still be
        // running once the test has looked.
        const auto settled_with_gate_held = std::make_shared<std::atomic<int>>(-1);
        const core::SharedFlag gate = lib.state.work_gate;
        jobs::on_every_job_end([settled_with_gate_held, gate] {
            const bool held = gate->load();
            (void)move_intent::settle_left_for_later();
            settled_with_gate_held->store(held ? 1 : 0);
        });
        auto id = jobs::start_untracked_job(
            lib.state, start_of(lib, [&](auto&, auto&, auto&, auto&) -> UntrackedOutcome {
                const auto identity = own_file::identity_of(file);
                if (!identity) return {"failed", Json{{"error", "no file"}}};
                {
                    const file_acts::AfterOwnFileSetAsideForTests taken(
                        [&](const std::filesystem::path&) { file_fixtures::write(file, "a file put at its name"); });
                    const file_acts::RemovalRefusedForTests refusing([](const std::filesystem::path&) { return EACCES; });
                    if (file_acts::remove_unchanged(file, *identity) != EACCES)
                        return {"failed", Json{{"error", "not refused"}}};
                }
                std::filesystem::remove(file);
                if (crashes) throw std::runtime_error("boom");
                return {"done", Json::object()};
            }));
        ASSERT_TRUE(id) << id.error();
        lib.wait_gate_free();
        jobs::on_every_job_end({});
        const auto finals = lib.finals(*id);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0]["state"], crashes ? "failed" : "done") << finals[0].dump();
        EXPECT_EQ(settled_with_gate_held->load(), 1) << "settled only once the gate was free, or not by the time it was";
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
        EXPECT_EQ(file_fixtures::read(file), "the file told to go");
    }
}

}  // namespace
