// Go killed at chosen points and started again, in copy and in move mode: the test runs its
// own binary as a child that does the Go and kills itself with SIGKILL at the point it is
// given (after a row was acted on but before its state was written, after a state was
// written, right after a durability barrier), then resumes in a last child that is left to
// finish. No photo is lost, none is placed twice, and a moved source is only ever in the
// Trash once its copy is in the library.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "catalog/catalog.h"
#include "go_fixtures.h"
#include "imaging/imaging.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/orphan_scan.h"
#include "library/thumbnails.h"
#include "library/transfer.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/picture_files.h"
#include "support/test_child.h"

namespace importplan_go_kill_test {

namespace fs = std::filesystem;
using core::Json;

settings::Settings library_settings(const fs::path& lib) {
    settings::Settings s;
    s.library_root = lib.string();
    s.governor.disk_floor_enforced = false;
    return s;
}

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string();
}

// The child: one Go of the plan, killing itself at the point named by the environment.
TEST(GoKillChild, RunsOneGo) {
    const char* lib = std::getenv("ORR_GO_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    (void)imaging::start();
    const std::string point = std::getenv("ORR_GO_CHILD_POINT");
    const int64_t at = std::atoll(std::getenv("ORR_GO_CHILD_AT"));
    const int64_t plan = std::atoll(std::getenv("ORR_GO_CHILD_PLAN"));
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn);
    const auto s = library_settings(lib);
    // Every process starts at the launch, and the launch settles the file moves the kill of
    // the one before cut short (a file placed whose row never committed, a rewrite's temporary)
    // and clears the caches of what a writer that ended left there, before any job runs.
    own_file::register_temporary_recovery();
    library::register_thumbnail_recovery();
    importplan::register_launch_settlers();
    (void)move_intent::recover(*conn, move_intent::launch_roots(*conn, lib, s));
    (void)library::remove_cache_leftovers(lib);
    const Json params{{"mode", "go"}, {"plan_id", plan}};
    importplan::GoInputs in{*conn, fs::path(lib), s, params, core::make_flag(), core::make_flag(), nullptr, 3, {}, {}};
    int64_t seen = 0, barriers = 0;
    in.observe = [&](planexec::RunPoint p, int64_t) {
        if ((p == planexec::RunPoint::Acted && point == "acted") || (p == planexec::RunPoint::Recorded && point == "recorded"))
            if (++seen == at) ::kill(::getpid(), SIGKILL);
    };
    in.on_barrier = [&] {
        if (point == "barrier" && ++barriers == at) ::kill(::getpid(), SIGKILL);
    };
    // Right after a checkpoint's Trash call took Move mode's sources, before their events.
    int64_t sends = 0;
    if (point == "sources_sent")
        importplan::observe_checkpoint_sends([&](importplan::CheckpointSend what) {
            if (what == importplan::CheckpointSend::Sources && ++sends == at) ::kill(::getpid(), SIGKILL);
        });
    int64_t temporaries = 0;
    if (point == "temporary")
        own_file::observe_temporary_written([&](const fs::path&) {
            if (++temporaries == at) ::kill(::getpid(), SIGKILL);
        });
    const auto out = importplan::run_import_go(in);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
}

int run_child(const fs::path& lib, int64_t plan, const std::string& point, int64_t at,
              std::chrono::milliseconds kill_after = std::chrono::milliseconds(0)) {
    return testing_support::run_test_child(
        "GoKillChild.RunsOneGo",
        {"ORR_GO_CHILD_LIBRARY=" + lib.string(), "ORR_GO_CHILD_PLAN=" + std::to_string(plan),
         "ORR_GO_CHILD_POINT=" + point, "ORR_GO_CHILD_AT=" + std::to_string(at)},
        kill_after);
}

void kill_and_resume(const std::string& mode) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library", card = tmp / "card";
    const fs::path trash = tmp / "home/.local/share/Trash/files";
    fs::create_directories(lib);

    std::map<std::string, std::string> digests;  // source name -> content hash
    for (int i = 0; i < 60; ++i) {
        const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, 4000 + i, i % 3 ? "2022:05:01 12:00:00" : "2021:08:09 07:15:00");
        digests[p.filename().string()] = digest_of(p);
    }

    int64_t plan = 0;
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        const Json source = {{"entry_id", 1}, {"entry_kind", "folder"}, {"path", card.string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        ASSERT_TRUE(st->run());
        plan = conn->last_insert_rowid();
        const auto s = library_settings(lib);
        const Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{*conn, lib, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
        ASSERT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
        ASSERT_TRUE(conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='{}', phase='executing' WHERE id={}",
                                           mode, plan)));
    }

    // Every photo is whole somewhere (the card, or the Trash with its copy in the library);
    // nothing in the library is there twice.
    // A kill from outside may land between a file's placing and its row's commit: that one
    // file may then stand in the library without its row until the next launch settles its
    // recorded move (the finished check below allows none).
    auto check = [&](bool finished, bool killed_anywhere = false) {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        std::set<std::string> placed, rows;
        auto st = conn->prepare("SELECT hash, rel_path FROM photos");
        while (*st->step()) {
            const std::string hash = st->column_text(0);
            EXPECT_TRUE(placed.insert(hash).second) << "placed twice: " << st->column_text(1);
            EXPECT_EQ(digest_of(lib / st->column_text(1)), hash) << st->column_text(1);
            rows.insert((lib / st->column_text(1)).lexically_normal().string());
        }
        for (const auto& [name, digest] : digests) {
            const bool on_card = fs::exists(card / name) && digest_of(card / name) == digest;
            const bool in_trash = fs::exists(trash / name);
            EXPECT_TRUE(on_card || (in_trash && placed.count(digest))) << name;
            if (in_trash) EXPECT_TRUE(placed.count(digest)) << name << " went to the Trash without its copy";
            if (finished) EXPECT_TRUE(placed.count(digest)) << name << " never reached the library";
        }
        // No photo file in the library's folders without its row.
        std::size_t files = 0, unclaimed = 0;
        std::string without_row;  // named in a failure, to tell a stray copy from a second one
        for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".orrerium") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file() || it->path().extension() != ".JPG") continue;
            ++files;
            if (!rows.contains(it->path().lexically_normal().string()))
                without_row += fmt::format(" {} ({})", it->path().lexically_relative(lib).string(),
                                           placed.count(digest_of(it->path())) ? "bytes of a placed photo" : "bytes of no row");
            if (!killed_anywhere || rows.contains(it->path().lexically_normal().string())) continue;
            // Only the bytes of a card photo whose row was never written.
            ++unclaimed;
            const std::string digest = digest_of(it->path());
            EXPECT_FALSE(placed.count(digest)) << it->path() << " is in the library twice";
            EXPECT_TRUE(std::any_of(digests.begin(), digests.end(), [&](const auto& d) { return d.second == digest; }))
                << it->path();
        }
        EXPECT_LE(unclaimed, 1u);
        EXPECT_EQ(files, placed.size() + unclaimed) << "without a row:" << without_row;
    };

    struct Kill {
        std::string point;
        int64_t at;
    };
    std::vector<Kill> kills{{"acted", 2}, {"recorded", 5}, {"acted", 1}, {"barrier", 2}, {"acted", 26}, {"barrier", 1}};
    // Move's sources in the Trash, nothing recorded of it yet.
    if (mode == "move") kills.push_back({"sources_sent", 1});
    for (const auto& k : kills) {
        SCOPED_TRACE(k.point + " " + std::to_string(k.at));
        const int status = run_child(lib, plan, k.point, k.at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        check(false);
    }
    // Killed from outside at whatever it was doing.
    run_child(lib, plan, "none", 0, std::chrono::milliseconds(300));
    check(false, true);

    const int status = run_child(lib, plan, "none", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    check(true);
    auto conn = testing_support::fresh_catalog(lib);
    EXPECT_EQ(**conn->query_int(fmt::format(
                  "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN ('planned','staged')", plan)),
              0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, library_settings(lib)));
    // Move takes away what it settled; a source whose run was killed between its copy and
    // the barrier stays on the card beside its copy.
    if (mode == "move") {
        std::size_t left = 0;
        for (const auto& [name, digest] : digests) left += fs::exists(card / name);
        EXPECT_LT(left, digests.size() / 2 + 10);
        EXPECT_GT(left, 0u);
    }
}

TEST(GoKill, CopyLosesNothingAndPlacesNothingTwice) { kill_and_resume("copy"); }
TEST(GoKill, MoveLosesNothingAndPlacesNothingTwice) { kill_and_resume("move"); }

// A Move Go killed while it writes an export's date and place into a library copy, the user's
// files on the card changed before it starts again (one whose copy is already in the library
// among them): the resumed Go sends a source to the Trash only while it holds bytes a photo's
// row records as imported; a changed file whose bytes the library never took stays on the card.
TEST(GoKill, AMoveResumedAfterItsSourcesChangedSendsOnlyBytesTheLibraryTookIn) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library", card = tmp / "card";
    const fs::path trash = tmp / "home/.local/share/Trash/files";
    fs::create_directories(lib);
    fs::create_directories(card);
    constexpr int kPhotos = 6;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string name = fmt::format("PXL_{:04}.jpg", i);
        picture_files::write_file(card / name, picture_files::jpeg_bytes(64 + 4 * i, 48));
        std::ofstream(card / (name + ".json"))
            << R"({"photoTakenTime":{"timestamp":"1500000000"},"geoData":{"latitude":-33.8568,"longitude":151.2153}})";
    }
    int64_t plan = 0;
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        const Json source = {{"entry_id", 1}, {"entry_kind", "folder"}, {"path", card.string()}};
        auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        ASSERT_TRUE(st->run());
        plan = conn->last_insert_rowid();
        const auto s = library_settings(lib);
        const Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{*conn, lib, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
        ASSERT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
        ASSERT_TRUE(conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='move', phase='executing' WHERE id={}", plan)));
    }
    const int killed = run_child(lib, plan, "temporary", 2);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "the Go did not reach its second rewrite: " << killed;
    ASSERT_GT(**testing_support::fresh_catalog(lib)->query_int("SELECT COUNT(*) FROM photos"), 0)
        << "a copy is in the library before the kill";

    // The user edits every photo on the card but the last: one byte of its picture data changed.
    std::set<std::string> changed;
    for (int i = 0; i + 1 < kPhotos; ++i) {
        const fs::path p = card / fmt::format("PXL_{:04}.jpg", i);
        ASSERT_TRUE(fs::exists(p)) << p;
        const auto middle = static_cast<std::streamoff>(fs::file_size(p) / 2);
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(middle);
        char c = 0;
        f.get(c);
        f.seekp(middle);
        f.put(static_cast<char>(c ^ 0x10));
        f.close();
        changed.insert(digest_of(p));
    }
    const int status = run_child(lib, plan, "none", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::set<std::string> imported;
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        auto st = conn->prepare("SELECT hash FROM photos");
        while (*st->step()) imported.insert(st->column_text(0));
    }
    std::size_t sent = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trash, ec)) {
        if (e.path().extension() != ".jpg") continue;
        ++sent;
        const std::string digest = digest_of(e.path());
        EXPECT_TRUE(imported.contains(digest)) << e.path().filename() << " went to the Trash holding bytes no row records"
                                               << (changed.contains(digest) ? " (the user's change)" : "");
    }
    EXPECT_EQ(sent, 1u) << "only the file left as it was goes";
    for (int i = 0; i < kPhotos; ++i) {
        const std::string name = fmt::format("PXL_{:04}.jpg", i);
        if (i + 1 < kPhotos) EXPECT_TRUE(changed.contains(digest_of(card / name))) << name << " stays as the user left it";
        else EXPECT_TRUE(fs::exists(trash / name)) << name;
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, library_settings(lib)));
}

}  // namespace
