// Unpacking killed at random points and started again: the test runs its own binary as a
// child that does what a launch and an unpacking run do (the crash repair, then the run under
// the open run's id) and kills itself with SIGKILL at the point it is given (a block written,
// a RAW file placed, a RAW file recorded, a DNG about to go to the Trash). After every kill
// the catalog is whole, every photo row's file holds the bytes the row records, and every
// photo is somewhere: its DNG where it was, or its RAW file in the library with the DNG in
// the Trash. A last child runs to the end; then the library is consistent with its catalog.
// The points come from a seed that a failure prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>

#include "app/launch.h"
#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "fullcopy/camera_jpeg.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_child.h"
#include "undng/commands.h"
#include "undng/dng_maker.h"
#include "undng/journal.h"
#include "undng/run.h"
#include "undng/scan.h"

namespace undng_kill_test {

namespace fs = std::filesystem;
using namespace undng_test;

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

// The child: the launch's crash repair, then one run, killing itself at the named point (with
// ORR_UNDNG_CHILD_ONLY, the point counts only the moments of that kind).
TEST(UndngKillChild, RunsOneStart) {
    const char* lib_text = std::getenv("ORR_UNDNG_CHILD_LIBRARY");
    if (!lib_text) GTEST_SKIP() << "only run as the kill test's child";
    const fs::path lib(lib_text);
    const int64_t at = std::atoll(std::getenv("ORR_UNDNG_CHILD_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    const auto s = library_settings(lib);
    (void)undng::settle_interrupted(*conn, s, lib);

    undng::RecoverParams params;
    params.settings = s;
    params.library_root = lib;
    params.destination = lib.parent_path() / "recovered";
    params.run_id = undng::open_recover_run(*conn);
    int64_t seen = 0;
    const char* only_text = std::getenv("ORR_UNDNG_CHILD_ONLY");
    const std::string only = only_text ? only_text : "";
    const auto point = [&](std::string_view kind) {
        return [&, kind] {
            if (!only.empty() && only != kind) return;
            if (++seen == at) ::kill(::getpid(), SIGKILL);
        };
    };
    undng::RunSink sink;
    sink.unpacking_block = point("block");
    sink.placed = point("placed");
    sink.recorded = point("recorded");
    sink.pointed = point("pointed");
    sink.disposing = point("disposing");
    sink.marked = point("marked");
    sink.xside_staged = point("xside");
    const auto out = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), sink);
    EXPECT_EQ(out.end, undng::RecoverEnd::Done) << core::Json(out.progress).dump();
    std::printf("points %lld\n", static_cast<long long>(seen));
}

// The child of the undo's kill test: the latest run taken back, killing itself at the given
// step ("back": the DNGs back, no photo pointed at them yet; "pointed": the first photo pointed
// back at its DNG, its RAW file not yet in the Trash).
TEST(UndngKillChild, UndoesTheLatestRun) {
    const char* lib_text = std::getenv("ORR_UNDNG_UNDO_CHILD_LIBRARY");
    if (!lib_text) GTEST_SKIP() << "only run as the kill test's child";
    const fs::path lib(lib_text);
    const undng::UndoStep at = std::string_view(std::getenv("ORR_UNDNG_UNDO_STEP")) == "back"
                                   ? undng::UndoStep::DngsBack
                                   : undng::UndoStep::PointedBack;
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    undng::observe_undo_steps([&](undng::UndoStep step) {
        if (step == at) ::kill(::getpid(), SIGKILL);
    });
    (void)undng::undo_run(*conn, library_settings(lib), lib);
    undng::observe_undo_steps({});
}

struct Photo {
    std::string rel;
    Bytes dng, raw;
};

// A library of `count` photos, each a DNG holding its camera RAW file, catalogued and scanned.
std::vector<Photo> dng_library(const fs::path& lib, int count) {
    fs::create_directories(lib);
    std::vector<Photo> photos;
    for (int i = 0; i < count; ++i) {
        // Two of them span two blocks, so that a kill can land between blocks of one file.
        Bytes raw = camera_raw(fmt::format("2023:0{}:1{} 10:00:00", 1 + i % 3, i), i % 3 == 0 ? 70000 : 900, 40 + i);
        Bytes dng = make_dng({.name = fmt::format("IMG_{:04}.CR2", i), .data = container(raw)});
        photos.push_back({fmt::format("2023/0{}/dng_{}.dng", 1 + i % 3, i), std::move(dng), std::move(raw)});
    }
    {
        auto conn = testing_support::fresh_catalog(lib);
        if (!conn) {
            ADD_FAILURE() << conn.error();
            return photos;
        }
        for (const auto& p : photos) {
            write(lib / p.rel, p.dng);
            auto st = conn->prepare(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
                "'2023-01-01 10:00:00', 2023, 1, ?3, ?4)");
            st->bind(1, digest_of(lib / p.rel))
                .bind(2, static_cast<int64_t>(p.dng.size()))
                .bind(3, p.rel)
                .bind(4, fs::path(p.rel).filename().string());
            EXPECT_TRUE(st->run());
            const int64_t id = conn->last_insert_rowid();
            auto art = conn->prepare(
                "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
            art->bind(1, id).bind(2, p.rel).bind(3, static_cast<int64_t>(p.dng.size()));
            EXPECT_TRUE(art->run());
        }
        const auto scanned = undng::scan_job(*conn, {lib.string()}, {}, core::make_flag(), core::make_flag(), {});
        EXPECT_EQ(scanned.state, "done");
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, library_settings(lib)));
    return photos;
}

TEST(UndngKill, KilledAnywhereAndStartedAgainNothingIsLostOrLeftUntracked) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library";
    const fs::path trash = tmp / "home/.local/share/Trash/files";
    const std::vector<Photo> photos = dng_library(lib, 6);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // What holds after any kill: a whole catalog, each row's file with its bytes, each photo
    // somewhere whole, no temporary file once the next start has repaired.
    const auto check = [&](bool finished) {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        EXPECT_EQ(**conn->query_text("PRAGMA quick_check"), "ok");
        std::map<std::string, std::string> rows;  // hash -> rel_path
        auto st = conn->prepare("SELECT COALESCE(content_hash, hash), rel_path FROM photos");
        while (*st->step()) {
            rows[st->column_text(0)] = st->column_text(1);
            EXPECT_EQ(digest_of(lib / st->column_text(1)), st->column_text(0)) << st->column_text(1);
        }
        EXPECT_EQ(rows.size(), photos.size());
        for (const auto& p : photos) {
            const bool dng_here = fs::exists(lib / p.rel) && read(lib / p.rel) == p.dng;
            const bool dng_trashed = fs::exists(trash / fs::path(p.rel).filename());
            const auto raw_row = rows.find(platform::blake3_hex(p.raw));
            const bool raw_kept = raw_row != rows.end() && read(lib / raw_row->second) == p.raw;
            EXPECT_TRUE(dng_here || (dng_trashed && raw_kept)) << p.rel;
            if (finished) EXPECT_TRUE(raw_kept && dng_trashed && !dng_here) << p.rel;
        }
        if (finished) EXPECT_TRUE(testing_support::library_is_consistent(lib, library_settings(lib)));
    };

    const char* given = std::getenv("ORR_UNDNG_KILL_SEED");
    const uint32_t seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {} (set ORR_UNDNG_KILL_SEED to run these points again)", seed));
    std::mt19937 pick(seed);
    // 6 files, 8 blocks in all: up to 8 + 4 × 6 points in one unbroken run.
    std::uniform_int_distribution<int64_t> point(1, 32);
    for (int round = 0; round < 20; ++round) {
        const int64_t at = point(pick);
        SCOPED_TRACE(fmt::format("kill {} at point {}", round + 1, at));
        const int status = testing_support::run_test_child(
            "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_AT=" + std::to_string(at)});
        ASSERT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WEXITSTATUS(status) == 0) << status;
        check(false);
    }
    const int status = testing_support::run_test_child(
        "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_AT=0"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    check(true);
    EXPECT_FALSE(fs::exists(lib / ".qz-unpacking"));
}

// A run killed after a library photo's RAW file took the photo's place, before its DNG went to
// the Trash, then the launch's repair alone (no run taken up again): the DNG, a library file no
// row names, goes to the Trash then, and the undo brings it back as the photo. A DNG someone
// wrote other bytes to in the meantime is theirs and stays as it is.
// The rel_path of the photo row the query with `param` finds; empty when none.
std::string photo_rel(catalog::Connection& conn, const char* where, const std::string& param) {
    auto st = conn.prepare(std::string("SELECT rel_path FROM photos WHERE ") + where);
    if (!st) return {};
    st->bind(1, param);
    auto r = st->step();
    return r && *r ? st->column_text(0) : std::string();
}

TEST(UndngKill, KilledBeforeItsDngWentTheLaunchSendsItToTheTrash) {
    struct Case {
        const char* point;
        int64_t at;
        int64_t settled;  // photos whose RAW file is the photo after the repair
        bool replaced;    // other bytes written to the first DNG after the kill
    };
    const Case cases[] = {
        {"placed", 1, 1, false},    // placed, not recorded: adopted, then its DNG goes
        {"recorded", 2, 2, false},  // both recorded, neither DNG sent yet
        // Every RAW file is recorded before the first DNG is marked for the Trash.
        {"marked", 1, 2, false},  // the first marked, killed before it was sent
        {"marked", 2, 2, false},  // the first sent, the second marked
        {"marked", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("killed at {} {}{}", c.point, c.at, c.replaced ? ", the DNG replaced" : ""));
        testing_support::TempDir tmp;
        testing_support::ScopedEnv home("HOME", (tmp / "home").string());
        testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
        fs::create_directories(tmp / "home/.local/share");
        const fs::path lib = tmp / "library";
        const fs::path trash = tmp / "home/.local/share/Trash/files";
        const auto s = library_settings(lib);
        const std::vector<Photo> photos = dng_library(lib, 2);
        const int status = testing_support::run_test_child(
            "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_ONLY=" +
                                            std::string(c.point), "ORR_UNDNG_CHILD_AT=" + std::to_string(c.at)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const Bytes theirs = text_bytes("someone else's file, not a DNG", false);
        if (c.replaced) write(lib / photos[0].rel, theirs);

        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        (void)undng::settle_interrupted(*conn, s, lib);

        int64_t settled = 0;
        for (const auto& p : photos) {
            const bool dng_photo = !photo_rel(*conn, "rel_path=?1", p.rel).empty();
            const bool dng_trashed = fs::exists(trash / fs::path(p.rel).filename());
            if (c.replaced && &p == &photos[0]) {
                EXPECT_FALSE(dng_trashed);
                EXPECT_EQ(read(lib / p.rel), theirs) << "a file the run did not write was touched";
                continue;
            }
            if (dng_photo) {
                EXPECT_EQ(read(lib / p.rel), p.dng) << p.rel;
                continue;
            }
            ++settled;
            EXPECT_TRUE(dng_trashed && !fs::exists(lib / p.rel)) << p.rel << ": its DNG is still in the library";
            const std::string raw_rel = photo_rel(*conn, "hash=?1", platform::blake3_hex(p.raw));
            ASSERT_FALSE(raw_rel.empty()) << p.rel;
            EXPECT_EQ(read(lib / raw_rel), p.raw);
        }
        EXPECT_EQ(settled, c.replaced ? c.settled - 1 : c.settled);
        if (c.replaced) continue;
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        (void)undng::undo_run(*conn, s, lib);
        for (const auto& p : photos) {
            EXPECT_FALSE(photo_rel(*conn, "rel_path=?1", p.rel).empty()) << p.rel;
            EXPECT_EQ(read(lib / p.rel), p.dng) << p.rel;
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A run killed once library photos' RAW files took their places, before their DNGs went to the
// Trash (neither sent, or the first sent and the second marked for it), then a second program
// with a data home of its own opens the library: its launch leaves the DNGs where they stand,
// owed to the program that began the run, and says so, and a run it starts does not take that
// run up. The first program's next launch sends them to its own Trash, where its undo finds
// them, and the undo makes each photo its DNG again.
TEST(UndngKill, ASecondProgramLeavesTheDngsOfARunItDidNotBeginToThatProgram) {
    struct Case {
        const char* point;
        int64_t at;
        std::size_t left;  // DNGs still in the library when the second program opens it
    };
    const Case cases[] = {
        {"recorded", 2, 2},
        {"marked", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("killed at {} {}", c.point, c.at));
        testing_support::TempDir tmp;
        testing_support::ScopedEnv home("HOME", (tmp / "first").string());
        testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "first/.local/share").string());
        fs::create_directories(tmp / "first/.local/share");
        fs::create_directories(tmp / "second/.local/share");
        const fs::path lib = tmp / "library";
        const fs::path first_trash = tmp / "first/.local/share/Trash/files";
        const fs::path second_trash = tmp / "second/.local/share/Trash/files";
        const auto s = library_settings(lib);
        const bool failed_before = ::testing::Test::HasFailure();
        const std::vector<Photo> photos = dng_library(lib, 2);
        ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the library could not be made";
        const int status = testing_support::run_test_child(
            "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_ONLY=" +
                                            std::string(c.point), "ORR_UNDNG_CHILD_AT=" + std::to_string(c.at)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const auto each_photo_its_raw_file = [&](catalog::Connection& conn) {
            for (const auto& p : photos) {
                const std::string raw_rel = photo_rel(conn, "hash=?1", platform::blake3_hex(p.raw));
                EXPECT_FALSE(raw_rel.empty()) << p.rel;
                if (!raw_rel.empty()) EXPECT_EQ(read(lib / raw_rel), p.raw);
            }
        };

        {
            testing_support::ScopedEnv second_home("HOME", (tmp / "second").string());
            testing_support::ScopedEnv second_data("XDG_DATA_HOME", (tmp / "second/.local/share").string());
            // Its launch: what it leaves is said on the page from the start.
            command::MigrationNotice told;
            app::settle_library(s, told, app::library_services(), /*launching=*/true);
            const auto sentences = told.copy();
            ASSERT_EQ(sentences.size(), 1u);
            EXPECT_NE(sentences[0].find((tmp / "first/.local/share/Orrerium").string()), std::string::npos)
                << sentences[0];
            EXPECT_NE(sentences[0].find(fmt::format("{} DNG{} whose", c.left, c.left == 1 ? "" : "s")),
                      std::string::npos)
                << sentences[0];
            auto conn = catalog::open_catalog(lib);
            ASSERT_TRUE(conn);

            undng::RecoverParams params;
            params.settings = s;
            params.library_root = lib;
            params.destination = lib.parent_path() / "recovered";
            params.run_id = undng::open_recover_run(*conn);
            const auto run = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), {});
            EXPECT_EQ(run.end, undng::RecoverEnd::Done) << core::Json(run.progress).dump();

            for (const auto& p : photos)
                EXPECT_FALSE(fs::exists(second_trash / fs::path(p.rel).filename()))
                    << p.rel << " went to the second program's Trash";
            std::size_t left = 0;
            for (const auto& p : photos)
                if (fs::exists(lib / p.rel)) {
                    ++left;
                    EXPECT_EQ(read(lib / p.rel), p.dng) << p.rel;
                }
            EXPECT_EQ(left, c.left);
            each_photo_its_raw_file(*conn);
            EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        }

        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        const auto settled = undng::settle_interrupted(*conn, s, lib);
        EXPECT_EQ(settled.disposed, static_cast<int64_t>(c.left));
        EXPECT_TRUE(settled.told.empty());
        for (const auto& p : photos) {
            EXPECT_FALSE(fs::exists(lib / p.rel)) << p.rel;
            EXPECT_TRUE(fs::exists(first_trash / fs::path(p.rel).filename())) << p.rel;
        }
        each_photo_its_raw_file(*conn);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        (void)undng::undo_run(*conn, s, lib);
        for (const auto& p : photos) {
            EXPECT_EQ(photo_rel(*conn, "rel_path=?1", p.rel), p.rel) << "the photo is not its DNG again";
            EXPECT_EQ(read(lib / p.rel), p.dng) << p.rel;
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A run killed while a RAW file's xside was being written: the launch's repair removes the
// run's own unfinished file, and only that, so that no xside beside a RAW file is left cut short
// (or empty) with nothing to say it is the run's; a run taken up again finishes with the library
// consistent.
TEST(UndngKill, KilledWhileItsXsideWasWrittenNothingHalfWrittenStays) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library";
    const auto s = library_settings(lib);
    (void)dng_library(lib, 1);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int status = testing_support::run_test_child(
        "UndngKillChild.RunsOneStart",
        {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_ONLY=xside", "ORR_UNDNG_CHILD_AT=1"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        (void)undng::settle_interrupted(*conn, s, lib);
    }
    for (const fs::path& root : {lib, tmp / "recovered"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            EXPECT_FALSE(name.starts_with(".qz-own-")) << it->path() << ": the run's unfinished file stayed";
            if (it->path().extension() != ".xmp") continue;
            const Bytes bytes = read(it->path());
            EXPECT_TRUE(std::string(bytes.begin(), bytes.end()).starts_with("<!-- Unpacked by Orrerium"))
                << it->path() << ": an xside cut short stayed beside its RAW file";
        }
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    const int finished = testing_support::run_test_child(
        "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_AT=0"});
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A run cut short once a library photo's xside had its name and before its row named it as the
// photo's side file (a kill there, or a catalog too busy to take the row): the record the run
// made before it created the file is all that says the xside is the run's. The launch records
// it as the photo's, so that undoing the run, the DNG the photo again and its RAW file in the
// Trash, leaves no side file that no row names beside the library's photos. Nothing of the
// run stops there, so its finished state is set back to what the cut leaves.
TEST(UndngKill, AnXsideCutOffBeforeItsRowIsRecordedByTheLaunch) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library";
    const auto s = library_settings(lib);
    const std::vector<Photo> photos = dng_library(lib, 1);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int finished = testing_support::run_test_child(
        "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_CHILD_AT=0"});
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;

    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    const fs::path side(**conn->query_text("SELECT path FROM photo_companions WHERE kind='xside'"));
    ASSERT_TRUE(fs::is_regular_file(side));
    const std::string dng_path = (lib / photos[0].rel).string();
    {
        ASSERT_TRUE(conn->exec("DELETE FROM photo_companions WHERE kind='xside'"));
        auto st = conn->prepare("UPDATE undng_scan SET xside_place=?2, xside_token=?3, xside_identity=?4 WHERE path=?1");
        st->bind(1, dng_path).bind(2, side.string()).bind(3, *own_file::new_token());
        st->bind(4, own_file::identity_of(side)->text());
        ASSERT_TRUE(st->run());
        ASSERT_EQ(conn->changes(), 1);
    }

    (void)undng::settle_interrupted(*conn, s, lib);
    EXPECT_EQ(**conn->query_text("SELECT COALESCE((SELECT path || ' ' || bytes || ' ' || hash FROM photo_companions "
                                 "WHERE kind='xside' AND photo_id=(SELECT id FROM photos)), 'no row')"),
              fmt::format("{} {} {}", side.string(), fs::file_size(side), digest_of(side)));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

    (void)undng::undo_run(*conn, s, lib);
    EXPECT_EQ(read(lib / photos[0].rel), photos[0].dng);
    EXPECT_FALSE(photo_rel(*conn, "rel_path=?1", photos[0].rel).empty());
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A library photo with an hq copy, a camera JPEG and a thumbnail, killed while its row was
// being pointed at its RAW file: just before that was committed, and just after, before the
// derived copies' files followed. After the launch's repair the hq copy is gone with its row,
// the camera JPEG stands under the RAW file's name its row names, the old thumbnail is gone,
// no file work is left recorded and the library is consistent; the undo brings the camera
// JPEG back under the DNG's name.
TEST(UndngKill, KilledWhileAPhotoWasPointedItsDerivedCopiesFollowTheCommit) {
    struct Case {
        const char* point;
        const char* when;
    };
    const Case cases[] = {{"pointed", "before the commit"}, {"recorded", "after the commit, before the files"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("killed {}", c.when));
        testing_support::TempDir tmp;
        testing_support::ScopedEnv home("HOME", (tmp / "home").string());
        testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
        fs::create_directories(tmp / "home/.local/share");
        const fs::path lib = tmp / "library";
        const auto s = library_settings(lib);
        const bool failed_before = ::testing::Test::HasFailure();
        const std::vector<Photo> photos = dng_library(lib, 1);
        ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the library could not be made";
        const std::string dng_hash = digest_of(lib / photos[0].rel), raw_hash = platform::blake3_hex(photos[0].raw);
        const fs::path hq = library::bucketed_path(lib / ".orrerium" / "derived" / "hq", dng_hash);
        const fs::path camera = *fullcopy::camera_jpeg_path(s, dng_hash, false);
        const fs::path thumb = library::bucketed_path(
            library::picture_filing_root(lib, s, fs::path(photos[0].rel).filename().string()).thumbs, dng_hash);
        {
            auto conn = catalog::open_catalog(lib);
            ASSERT_TRUE(conn);
            for (const auto& [tier, f] : {std::pair{"hq", hq}, std::pair{"full", camera}, std::pair{"thumb", thumb}}) {
                fs::create_directories(f.parent_path());
                const Bytes copy = text_bytes(std::string("copy of ") + dng_hash, false);
                write(f, copy);
                // Each copy's row records its bytes, as the program's writers record them: what
                // its removal proves it by.
                auto art = conn->prepare("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) "
                                         "SELECT id, ?1, ?2, ?3, ?4 FROM photos");
                art->bind(1, tier).bind(2, f.lexically_relative(lib).string()).bind(3, static_cast<int64_t>(fs::file_size(f)));
                art->bind(4, platform::blake3_hex(copy));
                ASSERT_TRUE(art->run());
            }
            ASSERT_TRUE(conn->exec("UPDATE photos SET has_thumb=1"));
        }
        ASSERT_TRUE(testing_support::library_is_consistent(lib, s));

        const int status = testing_support::run_test_child(
            "UndngKillChild.RunsOneStart", {"ORR_UNDNG_CHILD_LIBRARY=" + lib.string(),
                                            "ORR_UNDNG_CHILD_ONLY=" + std::string(c.point), "ORR_UNDNG_CHILD_AT=1"});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        (void)undng::settle_interrupted(*conn, s, lib);
        const std::string raw_rel = photo_rel(*conn, "hash=?1", raw_hash);
        ASSERT_FALSE(raw_rel.empty());
        EXPECT_EQ(read(lib / raw_rel), photos[0].raw);
        EXPECT_FALSE(fs::exists(hq));
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM artifacts WHERE tier='hq'"), 0);
        const fs::path followed = *fullcopy::camera_jpeg_path(s, raw_hash, false);
        EXPECT_FALSE(fs::exists(camera));
        EXPECT_TRUE(fs::is_regular_file(followed));
        EXPECT_EQ(**conn->query_text("SELECT rel_path FROM artifacts WHERE tier='full'"), followed.lexically_relative(lib).string());
        EXPECT_FALSE(fs::exists(thumb));
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM undng_file_work"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        (void)undng::undo_run(*conn, s, lib);
        EXPECT_FALSE(photo_rel(*conn, "rel_path=?1", photos[0].rel).empty());
        EXPECT_TRUE(fs::is_regular_file(camera));
        EXPECT_FALSE(fs::exists(followed));
        EXPECT_EQ(**conn->query_text("SELECT rel_path FROM artifacts WHERE tier='full'"), camera.lexically_relative(lib).string());
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM undng_file_work"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// An undo of a run over two library DNGs killed once both DNGs were back out of the Trash,
// before any photo pointed at them (library files no row names), or once the first photo's row
// was pointed back at its DNG, before its RAW file went to the Trash (the second photo still
// its RAW file). The next start alone, or the undo asked for again, finishes it: each photo is
// its DNG again at its place, both RAW files the run wrote are in the Trash, the journal can
// unpack the DNGs again, and the library is consistent.
TEST(UndngKill, AnUndoKilledHalfwayIsFinished) {
    struct Case {
        const char* step;
        const char* then;
        bool raw_swapped;  // another program puts a link at the first photo's RAW file while it is held
    };
    const Case cases[] = {
        {"back", "the next start", false},
        {"pointed", "the next start", false},
        {"pointed", "the undo asked for again", false},
        {"back", "the next start", true},
    };
    for (const auto& [step, then, raw_swapped] : cases) {
        SCOPED_TRACE(fmt::format("killed at {}, then {}{}", step, then, raw_swapped ? ", its RAW file swapped" : ""));
        testing_support::TempDir tmp;
        testing_support::ScopedEnv home("HOME", (tmp / "home").string());
        testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
        fs::create_directories(tmp / "home/.local/share");
        const fs::path lib = tmp / "library";
        const fs::path trash = tmp / "home/.local/share/Trash/files";
        const auto s = library_settings(lib);
        const bool failed_before = ::testing::Test::HasFailure();
        const std::vector<Photo> photos = dng_library(lib, 2);
        ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the library could not be made";
        {
            auto conn = catalog::open_catalog(lib);
            ASSERT_TRUE(conn);
            undng::RecoverParams params;
            params.settings = s;
            params.library_root = lib;
            params.destination = lib.parent_path() / "recovered";
            params.run_id = undng::open_recover_run(*conn);
            const auto run = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), {});
            ASSERT_EQ(run.end, undng::RecoverEnd::Done) << core::Json(run.progress).dump();
        }
        for (const auto& p : photos) ASSERT_TRUE(fs::exists(trash / fs::path(p.rel).filename())) << p.rel;
        ASSERT_TRUE(testing_support::library_is_consistent(lib, s));

        const int status = testing_support::run_test_child(
            "UndngKillChild.UndoesTheLatestRun",
            {"ORR_UNDNG_UNDO_CHILD_LIBRARY=" + lib.string(), "ORR_UNDNG_UNDO_STEP=" + std::string(step)});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        fs::path swapped;
        if (raw_swapped) {
            swapped = lib / photo_rel(*conn, "hash=?1", platform::blake3_hex(photos[0].raw));
            write(tmp / "letter.odt", Bytes{'l', 'e', 't', 't', 'e', 'r'});
            fs::remove(swapped);
            fs::create_symlink(tmp / "letter.odt", swapped);
        }
        if (std::string_view(then) == "the next start") (void)undng::settle_interrupted(*conn, s, lib);
        else (void)undng::undo_run(*conn, s, lib);
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const Photo& p = photos[i];
            EXPECT_EQ(photo_rel(*conn, "rel_path=?1", p.rel), p.rel) << "the photo is not its DNG again";
            EXPECT_EQ(read(lib / p.rel), p.dng) << p.rel;
            EXPECT_TRUE(photo_rel(*conn, "hash=?1", platform::blake3_hex(p.raw)).empty()) << p.rel;
            const fs::path raw_in_trash = trash / fmt::format("IMG_{:04}.CR2", i);
            if (raw_swapped && i == 0) {
                EXPECT_TRUE(fs::is_symlink(swapped)) << "the other program's link did not stay";
                continue;
            }
            EXPECT_TRUE(fs::exists(raw_in_trash) && read(raw_in_trash) == p.raw) << p.rel << ": its RAW file is not in the Trash";
        }
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM undng_scan WHERE state='recovered'"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A DNG's move aside cut short with its whole copy at the run's staging name and the DNG gone
// from its place: the launch gives that copy its name aside only as the file proven to hold the
// DNG's bytes. A file another program puts at the staging name after the launch looked at it
// never takes the DNG's name; it stays where it was put, and the move stays recorded until the
// copy is back, when the next launch finishes it.
TEST(UndngKill, AMoveAsideCutShortGivesItsNameOnlyToTheDngsOwnCopy) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library";
    const auto s = library_settings(lib);
    const std::vector<Photo> photos = dng_library(lib, 1);
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    undng::RecoverParams params;
    params.settings = s;
    params.library_root = lib;
    params.destination = lib.parent_path() / "recovered";
    params.disposition = undng::Disposition::Keep;
    params.run_id = undng::open_recover_run(*conn);
    const auto run = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), {});
    ASSERT_EQ(run.end, undng::RecoverEnd::Done) << core::Json(run.progress).dump();

    // The move's record, and its copy whole at the staging name it recorded.
    const fs::path dng = lib / photos[0].rel;
    ASSERT_TRUE(library::make_folder_in_library(lib, lib / "unDNG Source DNGs"));
    const fs::path moved_to = lib / "unDNG Source DNGs" / dng.filename();
    const std::string token = *own_file::new_token();
    const fs::path staged = own_file::staging_path(moved_to, token);
    fs::rename(dng, staged);
    auto st = conn->prepare("UPDATE undng_scan SET dng_moved_to=?1, dng_move_token=?2, dng_move_identity='', dng_hash=?3 "
                            "WHERE path=?4");
    st->bind(1, moved_to.string()).bind(2, token).bind(3, digest_of(staged)).bind(4, dng.string());
    ASSERT_TRUE(st->run());
    ASSERT_EQ(conn->changes(), 1);

    const fs::path kept = tmp / "kept.dng";
    const Bytes theirs = text_bytes("another program's file at the copy's name", false);
    {
        const library::BeforeStagedPlaceForTests between([&](const fs::path& path) {
            if (path.filename() != staged.filename()) return;
            fs::rename(staged, kept);
            write(staged, theirs);
        });
        (void)undng::settle_interrupted(*conn, s, lib);
    }
    EXPECT_FALSE(fs::exists(moved_to)) << "another program's file took the DNG's name aside";
    EXPECT_EQ(read(staged), theirs);
    EXPECT_EQ(**conn->query_text("SELECT dng_move_token FROM undng_scan"), token);

    // The other program's file taken away and the copy back: the next launch finishes the move.
    fs::remove(staged);
    fs::rename(kept, staged);
    (void)undng::settle_interrupted(*conn, s, lib);
    EXPECT_EQ(read(moved_to), photos[0].dng);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(**conn->query_text("SELECT dng_move_token FROM undng_scan"), "");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A file another program puts at the name of a RAW file's temporary once it is unpacked never
// takes the photo's place: only the very file unpacked takes a name, so the photo stays its DNG,
// untouched, and the other file is recorded nowhere. When the refused temporary goes, that file
// is not taken for it: it stays at the name, as it was put.
TEST(UndngKill, AFileSwappedInForTheUnpackedRawFileNeverTakesThePhotosPlace) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home("HOME", (tmp / "home").string());
    testing_support::ScopedEnv data("XDG_DATA_HOME", (tmp / "home/.local/share").string());
    fs::create_directories(tmp / "home/.local/share");
    const fs::path lib = tmp / "library";
    const auto s = library_settings(lib);
    const std::vector<Photo> photos = dng_library(lib, 1);
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    undng::RecoverParams params;
    params.settings = s;
    params.library_root = lib;
    params.destination = lib.parent_path() / "recovered";
    params.run_id = undng::open_recover_run(*conn);
    const Bytes theirs = text_bytes("another program's file at the unpacked file's name", false);
    fs::path swapped;
    {
        const library::BeforeStagedPlaceForTests between([&](const fs::path& path) {
            if (path.extension() != ".part" || !swapped.empty()) return;
            swapped = path;
            write(tmp / "theirs", theirs);
            fs::rename(tmp / "theirs", path);
        });
        (void)undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), {});
    }
    ASSERT_FALSE(swapped.empty()) << "no unpacked file was placed";
    ASSERT_TRUE(fs::exists(swapped)) << "the other program's file at the temporary's name was removed";
    EXPECT_EQ(read(swapped), theirs);
    EXPECT_EQ(photo_rel(*conn, "rel_path=?1", photos[0].rel), photos[0].rel) << "the photo is no longer its DNG";
    EXPECT_EQ(read(lib / photos[0].rel), photos[0].dng);
    EXPECT_TRUE(photo_rel(*conn, "hash=?1", platform::blake3_hex(photos[0].raw)).empty());
    for (const auto& e : fs::recursive_directory_iterator(lib))
        if (e.is_regular_file() && e.path().extension() != ".part")
            EXPECT_NE(read(e.path()), theirs) << e.path() << " took the other program's file for the RAW file";
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace undng_kill_test
