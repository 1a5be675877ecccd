// The RAW vault's return killed with SIGKILL: the test runs its own binary as a child that
// brings the vault's photos home and kills itself at a chosen step of the n-th photo's move
// (its move recorded, its file placed, a copy's source removed, its catalog written), on one
// file system and across two. After the next launch's recovery every photo's bytes are where
// the catalog says, its sidecar beside it (never left behind in the vault nor gone ahead of
// it), no move is left undecided and the library is consistent; the next run brings the rest
// home, each once, with an undo item for every photo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "command/call_context.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "support/library_consistency.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "upkeep/rawvault.h"

namespace upkeep_rawvault_kill_test {

namespace fs = std::filesystem;
using Step = move_intent::Step;

settings::Settings settings_for(const fs::path& lib, const fs::path& vault) {
    settings::Settings s;
    s.library_root = lib.string();
    s.raw_vault_enabled = true;
    s.raw_vault_dir = vault.string();
    s.governor.disk_floor_enforced = false;
    return s;
}

jobs::JobOutcome run_return(catalog::Connection& conn, const fs::path& lib, const settings::Settings& s) {
    jobs::ProgressReporter progress("raw_vault_move", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock());
    const std::string kind = "raw_vault_move";
    const core::Json params = core::Json::object();
    const jobs::BodyChoice choice{kind};
    jobs::JobInputs in{conn, kind, lib, s, params, choice, core::make_flag(), core::make_flag(), progress};
    return rawvault::run_raw_vault_move(in);
}

TEST(RawReturnKillChild, BringsTheVaultHome) {
    const char* lib = std::getenv("ORR_RAW_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const auto step = static_cast<Step>(std::atoi(std::getenv("ORR_RAW_CHILD_STEP")));
    const int at = std::atoi(std::getenv("ORR_RAW_CHILD_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    int seen = 0;
    move_intent::observe_steps([&](Step reached) {
        if (reached == step && ++seen == at) ::kill(::getpid(), SIGKILL);
    });
    const auto s = settings_for(lib, std::getenv("ORR_RAW_CHILD_VAULT"));
    EXPECT_EQ(run_return(*conn, lib, s).kind, jobs::JobOutcome::Kind::Done);
}

struct Photo {
    int64_t id = 0;
    std::string hash;
    std::string sidecar;  // the bytes of the sidecar written beside it
    int64_t companion = 0;  // the row that records the sidecar, when one does
};

// Every photo's bytes are where its row says, and the library is consistent.
void check_photos(catalog::Connection& conn, const fs::path& lib, const fs::path& vault, const settings::Settings& s,
                  const std::map<std::string, Photo>& photos) {
    for (const auto& [name, photo] : photos) {
        auto rel = conn.query_text(fmt::format("SELECT rel_path FROM photos WHERE id={}", photo.id));
        ASSERT_TRUE(rel && *rel) << name;
        const fs::path file = fs::path(**rel).is_absolute() ? fs::path(**rel) : lib / **rel;
        auto digest = library::hash_file(file);
        EXPECT_TRUE(digest && library::hash_hex(*digest) == photo.hash) << name << " is not at " << file;
        // Its sidecar stands beside it, once.
        const fs::path beside = file.parent_path() / (file.stem().string() + ".xmp");
        EXPECT_EQ(testing_support::TrashEnv::read(beside), photo.sidecar) << name << "'s sidecar is not at " << beside;
        if (photo.companion)
            EXPECT_EQ(**conn.query_text(fmt::format("SELECT path FROM photo_companions WHERE id={}", photo.companion)),
                      beside.string())
                << name << "'s recorded sidecar";
        int copies = 0;
        std::vector<fs::path> folders{lib};
        if (vault.lexically_relative(lib).string().starts_with("..")) folders.push_back(vault);
        for (const auto& folder : folders) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().find(beside.filename().string()) != std::string::npos) ++copies;
        }
        EXPECT_EQ(copies, 1) << name << "'s sidecar";
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

void kill_and_recover(bool across, Step step) {
    testing_support::TrashEnv env;
    if (across && !env.second()) GTEST_SKIP() << env.second_reason();
    const fs::path lib = env.base() / "library";
    const fs::path vault = across ? *env.second() / "RAW Vault" : lib / "RAW Vault";
    const auto s = settings_for(lib, vault);
    {
        // The finisher a launch's recovery hands the return's moves to.
        command::CommandTable table;
        rawvault::register_commands(table);
    }
    auto made = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(made) << made.error();
    catalog::Connection conn = std::move(*made);
    std::map<std::string, Photo> photos;
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("IMG_{}.CR2", i);
        const std::string bytes = fmt::format("raw {} {}", i, std::string(2000 + i * 100, static_cast<char>('a' + i)));
        const fs::path file = vault / "2024/03" / name;
        testing_support::TrashEnv::write(file, bytes);
        const std::string hash = library::hash_hex(*library::hash_file(file));
        const std::string rel = across ? file.string() : file.lexically_relative(lib).string();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "(?1, ?2, '2024-03-07 10:00:00', 2024, 3, ?3, ?4, '/card')");
        ASSERT_TRUE(st);
        st->bind(1, hash).bind(2, static_cast<int64_t>(bytes.size())).bind(3, rel).bind(4, name);
        ASSERT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", id, rel,
            bytes.size())));
        const std::string sidecar = fmt::format("<x:xmpmeta>{}</x:xmpmeta>", i);
        const fs::path side = vault / "2024/03" / fmt::format("IMG_{}.xmp", i);
        testing_support::TrashEnv::write(side, sidecar);
        int64_t companion = 0;
        if (i % 2 == 0) {
            // Every other photo's sidecar is recorded as its companion, with the bytes it holds.
            auto rec = conn.prepare(
                "INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                "(?1, 'xside', ?2, ?3, 0, ?4, ?5)");
            ASSERT_TRUE(rec);
            rec->bind(1, id).bind(2, side.filename().string()).bind(3, side.string());
            rec->bind(4, static_cast<int64_t>(sidecar.size())).bind(5, library::hash_hex(*library::hash_file(side)));
            ASSERT_TRUE(rec->run());
            companion = conn.last_insert_rowid();
        }
        photos[name] = Photo{id, hash, sidecar, companion};
    }
    ASSERT_TRUE(testing_support::library_is_consistent(lib, s)) << "the setup";

    const int status = testing_support::run_test_child(
        "RawReturnKillChild.BringsTheVaultHome",
        {"ORR_RAW_CHILD_LIBRARY=" + lib.string(), "ORR_RAW_CHILD_VAULT=" + vault.string(),
         "ORR_RAW_CHILD_STEP=" + std::to_string(static_cast<int>(step)), "ORR_RAW_CHILD_AT=3"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The next launch completes or reverses the move the kill cut short, and decides it.
    const auto recovered = move_intent::recover(conn, file_guard::Roots::of(lib, s));
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    // The photo's move and its sidecar's, settled together; nothing once they were committed.
    EXPECT_EQ(recovered.completed + recovered.reversed, step == Step::Committed ? 0 : 2)
        << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM file_intents"), 0);
    check_photos(conn, lib, vault, s, photos);

    // The next run brings the rest home, each once; the undo holds every photo's move.
    const auto finished = run_return(conn, lib, s);
    ASSERT_EQ(finished.kind, jobs::JobOutcome::Kind::Done) << finished.error << " " << finished.progress.dump();
    EXPECT_EQ(finished.progress["error_count"], 0) << finished.progress.dump();
    check_photos(conn, lib, vault, s, photos);
    for (const auto& [name, photo] : photos)
        EXPECT_EQ(**conn.query_text(fmt::format("SELECT rel_path FROM photos WHERE id={}", photo.id)),
                  "Photographs/Originals/2024/03 MAR/" + name);
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM undo_items WHERE instr(row_json, 'Photographs/Originals') > 0"),
              6);
}

TEST(RawReturnKill, KilledAtEachStepOfAMoveOnOneFileSystemNothingIsLost) {
    for (const Step step : {Step::Recorded, Step::Placed, Step::Committed}) {
        SCOPED_TRACE(static_cast<int>(step));
        kill_and_recover(false, step);
    }
}

TEST(RawReturnKill, KilledAtEachStepOfACopyAcrossFileSystemsNothingIsLost) {
    for (const Step step : {Step::Recorded, Step::Placed, Step::SourceRemoved, Step::Committed}) {
        SCOPED_TRACE(static_cast<int>(step));
        kill_and_recover(true, step);
    }
}

}  // namespace upkeep_rawvault_kill_test
