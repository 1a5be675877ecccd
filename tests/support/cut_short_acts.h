// Libraries where a kill cut an act of two steps short (a photo's move, a removal): what a kill
// leaves for the settling of that library to finish, for the tests of every way a library comes
// into force.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "jobs/clock.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "massdelete/mass_job.h"
#include "massdelete/selector.h"
#include "recycle/mass_run.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/test_child.h"

namespace testing_support {

// Photo 1 of the library at `root` (its row and its file 2024/05/IMG_0.JPG made here), whose
// move to Moved/IMG_0_0.JPG a kill cut short once the file stood at its new place, the catalog
// still naming the old one: one intent left recorded. Call it under ASSERT_NO_FATAL_FAILURE.
inline void photo_move_cut_short(const std::filesystem::path& root, const settings::Settings& s) {
    namespace fs = std::filesystem;
    const std::string rel = "2024/05/IMG_0.JPG";
    const std::string bytes = "the bytes of the photo whose move was cut short";
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
    {
        auto conn = fresh_catalog(root);
        ASSERT_TRUE(conn);
        const std::string hash = library::hash_hex(*library::hash_file(root / rel));
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
            "VALUES (1, '{0}', {1}, '2024-05-01 10:00:00', 2024, 5, '{2}', 'IMG_0.JPG', '/card/x.jpg'); "
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'original_copy', '{2}', {1})",
            hash, bytes.size(), rel)));
    }
    settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        move_intent::observe_steps([](move_intent::Step step) {
            if (step == move_intent::Step::Placed) ::_exit(9);
        });
        auto conn = fresh_catalog(root);
        if (!conn) ::_exit(2);
        move_intent::MoveRequest req;
        req.kind = "cut_short_test";
        req.photo_id = 1;
        req.destination = [&](int attempt) { return root / fmt::format("Moved/IMG_0_{}.JPG", attempt); };
        (void)move_intent::move_photo(*conn, file_guard::Roots::of(root, s), req);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the move was not cut short: " << status;
    ASSERT_TRUE(fs::exists(root / "Moved/IMG_0_0.JPG"));
}

// Whether the library at `root` holds no recorded move and photo 1 where that move put it.
inline ::testing::AssertionResult cut_short_move_settled(const std::filesystem::path& root) {
    auto conn = fresh_catalog(root);
    if (!conn) return ::testing::AssertionFailure() << conn.error();
    auto left = conn->query_int("SELECT COUNT(*) FROM file_intents");
    auto moved = conn->query_int(
        "SELECT COUNT(*) FROM photos p JOIN artifacts a ON a.photo_id=p.id AND a.tier='original_copy' WHERE p.id=1 AND "
        "p.rel_path='Moved/IMG_0_0.JPG' AND a.rel_path=p.rel_path");
    if (!left || !*left || !moved || !*moved) return ::testing::AssertionFailure() << "the catalog could not be read";
    if (**left != 0) return ::testing::AssertionFailure() << **left << " recorded move(s) left unsettled";
    if (**moved != 1) return ::testing::AssertionFailure() << "photo 1 is not recorded where its move put it";
    return ::testing::AssertionSuccess();
}

// The removal of import 5 in the library at `root`, its process ended (`_exit(9)`) once its rows
// are committed and before its files go. For a child process of its own (run_test_child): a
// fork of a test program whose Trash worker already runs would wait for that thread for ever.
inline void run_removal_until_committed(const std::filesystem::path& root, const settings::Settings& s) {
    recycle::observe_batches([](recycle::BatchStep step) {
        if (step == recycle::BatchStep::Committed) ::_exit(9);
    });
    auto conn = fresh_catalog(root);
    if (!conn) ::_exit(2);
    core::Json params = core::Json::object();
    params["selector"] = massdelete::selector_to_json(massdelete::MassSelector{massdelete::DeleteImport{5}});
    params["job_id"] = 7;
    const std::string kind = "mass_recycle";
    const jobs::BodyChoice choice{"mass_recycle", {}, {}, {}, {}};
    jobs::ProgressReporter progress(kind, 7, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock());
    jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
    lookalike_index::LockedIndex index;
    (void)massdelete::run_mass_recycle_job(in, massdelete::MassJobTools{nullptr, nullptr, &index});
}

// Photos 1 and 2 of the library at `root` (rows of import 5, files 2024/05/IMG_<n>.JPG made
// here), whose removal with their import a kill cut short once its rows were committed and
// before its files went: the removal's job 7 left running, its two files recorded to go. The
// removal runs in the test `child_test` of this program, started with ORR_CUT_SHORT_ROOT naming
// `root`, which calls run_removal_until_committed. `first_photo` numbers the two photos otherwise
// (and their files), for a library that holds a photo 1 of its own.
inline void removal_cut_short(const std::filesystem::path& root, const std::string& child_test, int first_photo = 1) {
    {
        auto conn = fresh_catalog(root);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("INSERT INTO batches(id, sources) VALUES (5, '/card')"));
        for (int i = first_photo; i <= first_photo + 1; ++i) {
            const std::string rel = fmt::format("2024/05/IMG_{}.JPG", i);
            const std::string bytes = fmt::format("the bytes of removed photo {}", i);
            std::filesystem::create_directories((root / rel).parent_path());
            std::ofstream(root / rel, std::ios::binary) << bytes;
            const std::string hash = library::hash_hex(*library::hash_file(root / rel));
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, "
                "batch_id) VALUES ({0}, '{1}', {2}, '2024-05-01 10:00:00', 2024, 5, '{3}', 'IMG_{0}.JPG', "
                "'/card/x.jpg', 5); INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0}, "
                "'original_copy', '{3}', {2})",
                i, hash, bytes.size(), rel)));
        }
        ASSERT_TRUE(
            conn->exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'mass_recycle', 'running', '{}')"));
    }
    const int status = run_test_child(child_test, {"ORR_CUT_SHORT_ROOT=" + root.string()});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the removal was not cut short: " << status;
}

// Whether the removal `removal_cut_short` left is settled in the library at `root`: nothing
// recorded to go any more, and its job paused.
inline ::testing::AssertionResult cut_short_removal_settled(const std::filesystem::path& root) {
    auto conn = fresh_catalog(root);
    if (!conn) return ::testing::AssertionFailure() << conn.error();
    auto left = conn->query_int("SELECT COUNT(*) FROM intent_files WHERE sent=0");
    auto job = conn->query_text("SELECT state FROM jobs WHERE id=7");
    if (!left || !*left || !job || !*job) return ::testing::AssertionFailure() << "the catalog could not be read";
    if (**left != 0) return ::testing::AssertionFailure() << **left << " file(s) still recorded to go";
    if (**job != "paused") return ::testing::AssertionFailure() << "the removal's job is " << **job;
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
