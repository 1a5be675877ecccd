// The switch to another library settles that library as the launch settles the one it opens:
// what a kill cut short there (a removal, a file's move) is finished before the switch answers,
// so no command acts on that library unsettled and nothing waits for the next start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "jobs/clock.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "massdelete/mass_job.h"
#include "massdelete/selector.h"
#include "platform/data_home.h"
#include "recycle/mass_run.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace app_library_switch_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

int64_t number(const fs::path& root, const std::string& sql) {
    auto conn = testing_support::fresh_catalog(root);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    if (!conn) return -1;
    auto v = conn->query_int(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : -1;
}

// Runs `act` in a child that the point `arm` sets ends (`_exit(9)`), as a kill would.
void killed_in_a_child(const std::function<void()>& arm, const std::function<void()>& act) {
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        arm();
        act();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child was not cut short: " << status;
}

TEST(LibrarySwitch, WhatAKillCutShortInTheLibrarySwitchedToIsSettledBeforeAnyCommandActsOnIt) {
    TrashEnv env;
    jobs::install_job_environment({});
    testing_support::Commands c;
    const fs::path vaults = platform::pictures_dir(platform::Environment::from_process()) / "Orrerium";
    const fs::path a = vaults / "A", b = vaults / "B";
    for (const fs::path& root : {a, b}) {
        fs::create_directories(root);
        ASSERT_TRUE(testing_support::fresh_catalog(root));
    }
    auto in_a = c.state.settings_copy();
    in_a.library_root = a.string();
    in_a.governor.disk_floor_enforced = false;
    c.state.replace_settings(in_a);
    settings::Settings in_b = in_a;
    in_b.library_root = b.string();

    // Library B: two photos of an import the user deletes, and one that another run moves.
    std::vector<std::string> contents;
    {
        auto conn = testing_support::fresh_catalog(b);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("INSERT INTO batches(id, sources) VALUES (5, '/card'), (6, '/card')"));
        for (int i = 0; i < 3; ++i) {
            const std::string rel = fmt::format("2024/05/IMG_{}.JPG", i);
            contents.push_back(fmt::format("the bytes of photo {}", i));
            TrashEnv::write(b / rel, contents.back());
            const std::string hash = library::hash_hex(*library::hash_file(b / rel));
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, "
                "batch_id) VALUES ({0}, '{1}', {2}, '2024-05-01 10:00:00', 2024, 5, '{3}', 'IMG_{4}.JPG', "
                "'/card/x.jpg', {5}); INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0}, "
                "'original_copy', '{3}', {2})",
                i + 1, hash, contents.back().size(), rel, i, i < 2 ? 5 : 6)));
        }
        ASSERT_TRUE(conn->exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')"));
    }

    // The import's deletion, killed once its batch was committed and before its files went.
    killed_in_a_child(
        [] {
            recycle::observe_batches([](recycle::BatchStep step) {
                if (step == recycle::BatchStep::Committed) ::_exit(9);
            });
        },
        [&] {
            auto conn = testing_support::fresh_catalog(b);
            if (!conn) ::_exit(2);
            Json params = Json::object();
            params["selector"] = massdelete::selector_to_json(massdelete::MassSelector{massdelete::DeleteImport{5}});
            params["job_id"] = 7;
            const std::string kind = "mass_recycle";
            const jobs::BodyChoice choice{"mass_recycle", {}, {}, {}, {}};
            jobs::ProgressReporter progress(kind, 7, std::make_shared<std::atomic<uint64_t>>(0),
                                            jobs::system_clock().now(), jobs::system_clock());
            jobs::JobInputs in{*conn, kind, b, in_b, params, choice, core::make_flag(), core::make_flag(), progress};
            lookalike_index::LockedIndex index;
            (void)massdelete::run_mass_recycle_job(in, massdelete::MassJobTools{nullptr, nullptr, &index});
        });
    // The third photo's move, killed once its file stood at its new place, the catalog not yet
    // following.
    killed_in_a_child(
        [] {
            move_intent::observe_steps([](move_intent::Step step) {
                if (step == move_intent::Step::Placed) ::_exit(9);
            });
        },
        [&] {
            auto conn = testing_support::fresh_catalog(b);
            if (!conn) ::_exit(2);
            move_intent::MoveRequest req;
            req.kind = "switch_test";
            req.photo_id = 3;
            req.destination = [&](int attempt) { return b / fmt::format("Moved/IMG_2_{}.JPG", attempt); };
            (void)move_intent::move_photo(*conn, file_guard::Roots::of(b, in_b), req);
        });
    ASSERT_EQ(number(b, "SELECT COUNT(*) FROM intent_files WHERE sent=0"), 2);
    ASSERT_EQ(number(b, "SELECT COUNT(*) FROM file_intents WHERE kind<>'removal_send'"), 1);
    ASSERT_TRUE(fs::exists(b / "Moved/IMG_2_0.JPG"));

    auto switched = c.call("set_settings", {{"newSettings", settings::write_value(in_b)}});
    ASSERT_TRUE(switched) << switched.error();
    ASSERT_EQ(c.state.settings_copy().library_root, b.string());

    // Settled by the switch: the deleted photos are in the Trash and out of the catalog, the
    // moved one is recorded where its file stands, and the job the kill cut off is paused.
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM intent_files WHERE sent=0"), 0);
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM file_intents WHERE kind<>'removal_send'"), 0);
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM photos WHERE id IN (1, 2)"), 0);
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM photos WHERE id=3 AND rel_path='Moved/IMG_2_0.JPG'"), 1);
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM jobs WHERE id=7 AND state='paused'"), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(fs::exists(b / fmt::format("2024/05/IMG_{}.JPG", i))) << i;
        bool trashed = false;
        for (const auto& e : testing_support::trash_entries_from(b))
            if (e.original == b / fmt::format("2024/05/IMG_{}.JPG", i)) trashed = TrashEnv::read(e.stored) == contents[i];
        EXPECT_TRUE(trashed) << i;
    }
    EXPECT_TRUE(testing_support::library_is_consistent(b, c.state.settings_copy()));
}

}  // namespace app_library_switch_test
