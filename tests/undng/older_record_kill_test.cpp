// An unpacking, or its undo, killed between its steps stands recorded in the library's one store of
// acts of two steps until the next launch's one pass settles it; a catalog an older version left
// with the same steps named only in the unpacking's own journal (its columns, its undo's mark)
// gets that record from the schema step, so that its launch settles it alike. While recorded, the
// act is what a vault's move is refused on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "app/launch.h"
#include "catalog/catalog.h"
#include "library/cut_short_records.h"
#include "library/folders.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_child.h"
#include "undng/dng_maker.h"
#include "undng/journal.h"
#include "undng/run.h"
#include "undng/scan.h"
#include "undng/under_way.h"

namespace undng_older_record_kill_test {

namespace fs = std::filesystem;
using namespace undng_test;

// The same settings serve the killed run, its undo and the launch that settles them, so all three
// work on one library root. The disk floor is off, so the free space of the machine running the
// test has no say in the outcome.
settings::Settings library_settings(const fs::path& lib) {
    settings::Settings s;
    s.library_root = lib.string();
    s.governor.disk_floor_enforced = false;
    return s;
}

// Each call opens its own connection, so it reads what is committed on disk, also after a child
// was killed. A catalog that can't be opened, a failed query and a missing value all give -1,
// which no check here expects: an unreadable catalog can't pass for a count of 0.
int64_t number(const fs::path& lib, const std::string& sql) {
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
    if (!conn) return -1;
    auto v = conn->query_int(sql);
    return v && *v ? **v : -1;
}

// The bytes stay in memory as the measure of what is on disk later: `dng` is compared with the
// file in the library or the Trash, and the hash of `raw` finds the photo once its RAW file took
// the DNG's place.
struct Photo {
    std::string rel;
    Bytes dng, raw;
};

// Two library photos, each a DNG holding its camera RAW file, catalogued and scanned.
std::vector<Photo> dng_library(const fs::path& lib) {
    fs::create_directories(lib);
    std::vector<Photo> photos;
    for (int i = 0; i < 2; ++i) {
        // The two photos must differ in content, since the catalog tells them apart by hash. For i
        // = 0 the RAW file is dated 2023:01:10, is named IMG_0000.CR2 and sits in
        // 2023/01/dng_0.dng; for i = 1 it is 2023:02:11, IMG_0001.CR2 and 2023/02/dng_1.dng.
        Bytes raw = camera_raw(fmt::format("2023:0{}:1{} 10:00:00", 1 + i, i), 900, 60 + i);
        Bytes dng = make_dng({.name = fmt::format("IMG_{:04}.CR2", i), .data = container(raw)});
        photos.push_back({fmt::format("2023/0{}/dng_{}.dng", 1 + i, i), std::move(dng), std::move(raw)});
    }
    auto conn = testing_support::fresh_catalog(lib);
    // A function that returns a value can't use ASSERT, so the failure is only noted here; the
    // tests find it by asking HasFailure once the library is made.
    if (!conn) {
        ADD_FAILURE() << conn.error();
        return photos;
    }
    for (const auto& p : photos) {
        write(lib / p.rel, p.dng);
        auto st = conn->prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
            "'2023-01-01 10:00:00', 2023, 1, ?3, ?4)");
        st->bind(1, platform::blake3_hex(p.dng))
            .bind(2, static_cast<int64_t>(p.dng.size()))
            .bind(3, p.rel)
            .bind(4, fs::path(p.rel).filename().string());
        EXPECT_TRUE(st->run());
        auto art = conn->prepare(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
        // The row id is that of the photo inserted just above, so it has to be read before the
        // artifact's own insert runs.
        art->bind(1, conn->last_insert_rowid()).bind(2, p.rel).bind(3, static_cast<int64_t>(p.dng.size()));
        EXPECT_TRUE(art->run());
    }
    // The scan comes after files and rows are both in place. It fills the journal that the run
    // works from and that the tests query as undng_scan.
    const auto scanned = undng::scan_job(*conn, {lib.string()}, {}, core::make_flag(), core::make_flag(), {});
    EXPECT_EQ(scanned.state, "done");
    return photos;
}

// The child: one run, killing itself at the `ORR_UNDNG_OLDER_AT`th moment of the kind named.
TEST(UndngOlderRecordChild, RunsOneRun) {
    // In an ordinary run of the suite the variable is unset and the test skips itself. The parent
    // sets it together with the kind and the count, which are read below without a check of their
    // own.
    const char* lib_text = std::getenv("ORR_UNDNG_OLDER_LIBRARY");
    if (!lib_text) GTEST_SKIP() << "only run as the kill test's child";
    const fs::path lib(lib_text);
    const std::string kind = std::getenv("ORR_UNDNG_OLDER_KIND");
    const int64_t at = std::atoll(std::getenv("ORR_UNDNG_OLDER_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    undng::RecoverParams params;
    params.settings = library_settings(lib);
    params.library_root = lib;
    params.destination = lib.parent_path() / "recovered";
    params.run_id = undng::open_recover_run(*conn);
    int64_t seen = 0;
    // Makes one hook for each kind of moment. `k` is captured by value because the parameter is
    // gone when the hook is called; `seen` is shared by all hooks, but counts only moments of the
    // wanted kind. With kind "pointed" and at 1, a "placed" moment leaves it at 0 and the first
    // "pointed" one brings it to 1 and kills.
    const auto point = [&](std::string_view k) {
        return [&, k] {
            // SIGKILL can't be caught and runs no destructors, so nothing gets tidied up on the
            // way out: the disk and catalog stay as the steps so far left them.
            if (k == kind && ++seen == at) ::kill(::getpid(), SIGKILL);
        };
    };
    undng::RunSink sink;
    sink.placed = point("placed");
    sink.pointed = point("pointed");
    sink.marked = point("marked");
    (void)undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), sink);
}

// The child of the undo: the latest run taken back, killed once its DNGs are back out of the Trash.
TEST(UndngOlderRecordChild, UndoesTheLatestRun) {
    const char* lib_text = std::getenv("ORR_UNDNG_OLDER_UNDO_LIBRARY");
    if (!lib_text) GTEST_SKIP() << "only run as the kill test's child";
    const fs::path lib(lib_text);
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    // The observer must be set before the undo starts. If that step is never reached, the child
    // ends normally and the parent's check for SIGKILL fails.
    undng::observe_undo_steps([](undng::UndoStep step) {
        if (step == undng::UndoStep::DngsBack) ::kill(::getpid(), SIGKILL);
    });
    (void)undng::undo_run(*conn, library_settings(lib), lib);
}

// One throwaway library with a home of its own. The order of the members matters: the environment
// and the paths are built from `tmp`, the settings from `lib`, and destruction runs in reverse, so
// the variables go before the directory. `trash` is where the desktop's Trash lies under the
// XDG_DATA_HOME set here.
struct Library {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv home{"HOME", (tmp / "home").string()};
    testing_support::ScopedEnv data{"XDG_DATA_HOME", (tmp / "home/.local/share").string()};
    fs::path lib = tmp / "library";
    fs::path trash = tmp / "home/.local/share/Trash/files";
    settings::Settings s = library_settings(lib);
    std::vector<Photo> photos;

    Library() {
        fs::create_directories(tmp / "home/.local/share");
        photos = dng_library(lib);
        // The launch runs in this process, not in the child, so the settler is registered here,
        // before any test calls launch().
        undng::under_way::register_settler();
    }

    int64_t recorded() const {
        return number(lib, "SELECT COUNT(*) FROM file_intents WHERE kind='undng_unpacking'");
    }

    // The record as an older version kept it: no record in the store, an undo marked in the
    // journal's choices, the catalog at the schema step before.
    void as_older_version(std::optional<int64_t> undo_of) {
        // Opened without the schema step, which would otherwise bring the catalog up to date
        // before it has been set back.
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("DELETE FROM file_intents WHERE kind='undng_unpacking';"
                               "UPDATE schema_meta SET value='114' WHERE key='schema_version';"));
        // A killed run needs no mark, as its traces are already in the journal's columns; only an
        // undo is named by its run's number.
        if (undo_of)
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO undng_prefs(key, value) VALUES ('undo_under_way', '{}')", *undo_of)));
        conn = catalog::open_catalog(lib);  // the schema step
        ASSERT_TRUE(conn) << conn.error();
    }

    // What a vault's move reads before it goes.
    std::string waiting() const {
        // An unopenable catalog gives a text of its own, so it can't be taken for the empty list
        // expected after a launch.
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
        return conn ? cut_short_records::listed(cut_short_records::waiting(conn->handle())) : "unreadable";
    }

    void launch() const {
        command::MigrationNotice told;
        app::settle_library(s, told, app::library_services(), /*launching=*/true);
    }
};

TEST(UndngOlderRecord, ARunKilledBetweenItsStepsIsSettledByTheLaunchAlsoFromAnOlderCatalog) {
    const struct Case {
        const char* kind;
        int64_t at;
        const char* left;
    } cases[] = {
        {"placed", 1, "a RAW file at its name, not yet recorded"},
        {"pointed", 1, "a photo pointed at its RAW file, its copies not yet put right"},
        {"marked", 1, "a library photo's DNG marked for the Trash, still in place"},
    };
    for (const Case& c : cases)
        for (const bool older : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.left, older ? ", under the older version" : ""));
            // HasFailure covers the whole test so far, so it is compared with its value before
            // this library was made. A failed check in an earlier case then doesn't stop the later
            // ones.
            const bool failed_before = ::testing::Test::HasFailure();
            Library l;
            ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the library could not be made";
            const int status = testing_support::run_test_child(
                "UndngOlderRecordChild.RunsOneRun", {"ORR_UNDNG_OLDER_LIBRARY=" + l.lib.string(),
                                                     "ORR_UNDNG_OLDER_KIND=" + std::string(c.kind),
                                                     "ORR_UNDNG_OLDER_AT=" + std::to_string(c.at)});
            // A child that skipped, failed or ran to its end was not killed midway, and the checks
            // below would then prove nothing.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_EQ(l.recorded(), 1) << "the run was not recorded before its first step";
            if (older) {
                ASSERT_NO_FATAL_FAILURE(l.as_older_version(std::nullopt));
                // The record was deleted a moment ago, so a count of 1 can only come from the
                // schema step.
                EXPECT_EQ(l.recorded(), 1) << "the schema step did not carry the run into the store";
            }
            EXPECT_EQ(l.waiting(), "1 unpacking of DNGs, or its undo, still to be settled");

            l.launch();
            EXPECT_EQ(l.recorded(), 0);
            EXPECT_EQ(l.waiting(), "");
            EXPECT_EQ(number(l.lib, "SELECT COUNT(*) FROM undng_scan WHERE part_path<>'' OR place_path<>''"), 0);
            // Every DNG is its photo still, or its RAW file took its place and it is in the Trash.
            for (const auto& p : l.photos) {
                const bool raw_photo =
                    number(l.lib, fmt::format("SELECT COUNT(*) FROM photos WHERE hash='{}'",
                                              platform::blake3_hex(p.raw))) == 1;
                const bool dng_photo =
                    number(l.lib, fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", p.rel)) == 1;
                // Exactly one must hold: neither means the photo was lost, both that it is there
                // twice. Which one is left open, since the settling may finish a photo's step or
                // take it back, and the other photo may not have been reached.
                EXPECT_NE(raw_photo, dng_photo) << p.rel;
                if (raw_photo) {
                    EXPECT_FALSE(fs::exists(l.lib / p.rel)) << p.rel << ": its DNG is still in the library";
                    EXPECT_EQ(read(l.trash / fs::path(p.rel).filename()), p.dng) << p.rel;
                } else {
                    EXPECT_EQ(read(l.lib / p.rel), p.dng) << p.rel;
                }
            }
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
        }
}

TEST(UndngOlderRecord, AnUndoKilledHalfwayIsFinishedByTheLaunchAlsoFromAnOlderCatalog) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "under the older version" : "under this version");
        const bool failed_before = ::testing::Test::HasFailure();
        Library l;
        ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the library could not be made";
        {
            // The block closes this connection before the child opens the catalog.
            auto conn = catalog::open_catalog(l.lib);
            ASSERT_TRUE(conn);
            undng::RecoverParams params;
            params.settings = l.s;
            params.library_root = l.lib;
            params.destination = l.lib.parent_path() / "recovered";
            params.run_id = undng::open_recover_run(*conn);
            const auto run = undng::recover_run(*conn, params, core::make_flag(), core::make_flag(), {});
            ASSERT_EQ(run.end, undng::RecoverEnd::Done) << core::Json(run.progress).dump();
        }
        EXPECT_EQ(l.recorded(), 0) << "a finished run stays recorded";
        // Read before the undo starts, while the rows still say 'recovered'; the older version's
        // mark needs this number.
        const int64_t run = number(l.lib, "SELECT MAX(run_id) FROM undng_scan WHERE state='recovered'");
        const int status = testing_support::run_test_child("UndngOlderRecordChild.UndoesTheLatestRun",
                                                           {"ORR_UNDNG_OLDER_UNDO_LIBRARY=" + l.lib.string()});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(l.recorded(), 1) << "the undo was not recorded before its first step";
        if (older) {
            ASSERT_NO_FATAL_FAILURE(l.as_older_version(run));
            EXPECT_EQ(l.recorded(), 1) << "the schema step did not carry the undo into the store";
            // The mark has moved into the store rather than being copied, so the act is not named
            // in two places.
            EXPECT_EQ(number(l.lib, "SELECT COUNT(*) FROM undng_prefs WHERE key='undo_under_way'"), 0);
        }
        EXPECT_EQ(l.waiting(), "1 unpacking of DNGs, or its undo, still to be settled");

        l.launch();
        EXPECT_EQ(l.recorded(), 0);
        // Unlike a killed run, a killed undo has one permitted end: both DNGs are photos again at
        // their old paths, with their old bytes, and no journal row is left as recovered.
        for (const auto& p : l.photos) {
            EXPECT_EQ(number(l.lib, fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", p.rel)), 1)
                << p.rel << " is not its photo again";
            EXPECT_EQ(read(l.lib / p.rel), p.dng) << p.rel;
        }
        EXPECT_EQ(number(l.lib, "SELECT COUNT(*) FROM undng_scan WHERE state='recovered'"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

}  // namespace undng_older_record_kill_test
