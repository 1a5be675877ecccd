// The real program killed between the two files of a black-out (the best copy in the Trash, the
// blacked-out copy beside the photo's empty place) and of its undo (the blacked-out copy in the
// Trash, the best copy not back yet), then started again: each start finishes what was cut
// short, the photo's place holds the copy its row records, and the library is consistent.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/photo_fixtures.h"
#include "support/program_home.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trash_env.h"

namespace redact_swap_launch_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The swaps still recorded, in the one store of acts of two steps.
constexpr const char* kSwapsLeft = "SELECT COUNT(*) FROM file_intents WHERE kind='redact_swap'";

struct Home : testing_support::ProgramHome {
    fs::path photo = lib / "2024" / "05" / "IMG_0042.jpg";
    std::string best_copy;  // the photo's hash before the black-out
    int64_t photo_id = 0;

    Home() {
        auto conn = save_and_open();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        fs::create_directories(photo.parent_path());
        photo_fixtures::waves_jpeg(photo, 400, 300, {180, 90, 40});
        best_copy = hash_of(photo);
        EXPECT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', {}, "
            "'2021-06-05 14:03:59', 2024, 5, '2024/05/IMG_0042.jpg', 'IMG_0042.jpg')",
            best_copy, fs::file_size(photo))));
        photo_id = conn->last_insert_rowid();
    }
    static std::string hash_of(const fs::path& p) {
        auto h = platform::blake3_file(p);
        return h ? *h : std::string();
    }
    // The program's one run armed at `point`: the command `act` calls reaches it, and the
    // program ends there instead of answering (one that answers never reached it).
    template <class Act>
    void killed_at(const char* point, Act act) {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", fmt::format("{}:1", point));
        testing_support::RunningProgram program(home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        const auto [answered, answer] = act(program);
        if (answered) {
            program.kill();
            FAIL() << "never reached " << point << ": " << answer.dump();
        }
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // Started again: once the swap's record is settled, the photo's place holds `expected`,
    // which its row records, and the operation is in `state`.
    void settled(const std::string& expected, const char* state) const {
        testing_support::RunningProgram program(home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        for (int i = 0; i < 3000 && text(kSwapsLeft) != "0"; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(text(kSwapsLeft), "0") << program.errors();
        EXPECT_EQ(hash_of(photo), expected);
        EXPECT_EQ(text(fmt::format("SELECT hash FROM photos WHERE id={}", photo_id)), expected);
        EXPECT_EQ(text("SELECT state FROM redact_ops"), state);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
    // The swap recorded as the version before the one store held swaps recorded it (in a table
    // of its own, at the schema step before), for the program's next start to carry over.
    void recorded_by_older_version() const {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(lib));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(
            "CREATE TABLE redact_swaps(op_id INTEGER PRIMARY KEY, kind TEXT NOT NULL, photo_id INTEGER NOT NULL, "
            "photo_path TEXT NOT NULL, original_name TEXT NOT NULL, pre_hash TEXT NOT NULL, pre_size INTEGER NOT NULL, "
            "post_hash TEXT NOT NULL, post_size INTEGER NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now','localtime')), "
            "part_path TEXT NOT NULL DEFAULT '', bin_item TEXT NOT NULL DEFAULT '', old_thumb TEXT NOT NULL DEFAULT '', "
            "derived_work TEXT NOT NULL DEFAULT '', old_thumb_bytes INTEGER NOT NULL DEFAULT 0, old_thumb_hash TEXT NOT "
            "NULL DEFAULT '');"
            "INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, post_hash, "
            "post_size, part_path, bin_item) SELECT json_extract(payload, '$.op_id'), json_extract(payload, '$.swap'), "
            "photo_id, json_extract(payload, '$.photo'), json_extract(payload, '$.original_name'), "
            "json_extract(payload, '$.pre_hash'), json_extract(payload, '$.pre_size'), json_extract(payload, "
            "'$.post_hash'), json_extract(payload, '$.post_size'), json_extract(payload, '$.part'), "
            "json_extract(payload, '$.bin_item') FROM file_intents WHERE kind='redact_swap';"
            "DELETE FROM file_intents WHERE kind='redact_swap';"
            "UPDATE schema_meta SET value='116' WHERE key='schema_version';"));
        // Read as it stands: opening it the program's way would carry the record over now.
        ASSERT_EQ(conn->query_int("SELECT COUNT(*) FROM redact_swaps")->value_or(0), 1);
    }
    std::size_t sent_from_photo() const {
        std::size_t n = 0;
        for (const auto& e : testing_support::trash_entries_from(lib)) n += e.original == photo;
        return n;
    }
};

TEST(RedactionLaunchKill, ABlackOutAndItsUndoKilledBetweenTheirTwoFilesAreFinishedByTheNextStart) {
    Home h;
    int64_t op = 0;
    h.killed_at("redact.best_copy_sent", [&](testing_support::RunningProgram& program) {
        const Json box{{"corners", Json::array({Json{{"u", 0.25}, {"v", 0.25}}, Json{{"u", 0.75}, {"v", 0.25}},
                                                Json{{"u", 0.75}, {"v", 0.75}}, Json{{"u", 0.25}, {"v", 0.75}}})}};
        const auto [cut_ok, cut] = program.call("redact_cut", Json{{"photoId", h.photo_id}, {"quad", box}});
        EXPECT_TRUE(cut_ok) << cut.dump();
        op = cut_ok ? cut["op_id"].get<int64_t>() : 0;
        return program.call("redact_blacken", Json{{"opId", op}});
    });
    // Cut short: the best copy is in the Trash and nothing stands at the photo's place.
    EXPECT_FALSE(fs::exists(h.photo));
    EXPECT_EQ(h.sent_from_photo(), 1u);
    EXPECT_EQ(h.text("SELECT json_extract(payload, '$.swap') FROM file_intents WHERE kind='redact_swap'"), "blacken");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string blacked_out = h.text("SELECT json_extract(payload, '$.post_hash') FROM file_intents WHERE kind='redact_swap'");
    ASSERT_FALSE(blacked_out.empty());
    h.settled(blacked_out, "blackened");

    h.killed_at("redact.blacked_copy_sent", [&](testing_support::RunningProgram& program) {
        return program.call("redact_undo_last", Json{{"opId", op}});
    });
    EXPECT_FALSE(fs::exists(h.photo));
    EXPECT_EQ(h.text("SELECT json_extract(payload, '$.swap') FROM file_intents WHERE kind='redact_swap'"), "undo");
    h.settled(h.best_copy, "undone");
}

// The same kills under the version before, which kept its record of the swap in a table of its
// own: the next start (this version) carries the record into the one store and finishes what
// was cut short.
TEST(RedactionLaunchKill, ABlackOutAndItsUndoKilledUnderTheVersionBeforeAreFinishedByTheNextStart) {
    Home h;
    int64_t op = 0;
    h.killed_at("redact.best_copy_sent", [&](testing_support::RunningProgram& program) {
        const Json box{{"corners", Json::array({Json{{"u", 0.2}, {"v", 0.3}}, Json{{"u", 0.7}, {"v", 0.3}},
                                                Json{{"u", 0.7}, {"v", 0.6}}, Json{{"u", 0.2}, {"v", 0.6}}})}};
        const auto [cut_ok, cut] = program.call("redact_cut", Json{{"photoId", h.photo_id}, {"quad", box}});
        EXPECT_TRUE(cut_ok) << cut.dump();
        op = cut_ok ? cut["op_id"].get<int64_t>() : 0;
        return program.call("redact_blacken", Json{{"opId", op}});
    });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string blacked_out =
        h.text("SELECT json_extract(payload, '$.post_hash') FROM file_intents WHERE kind='redact_swap'");
    ASSERT_FALSE(blacked_out.empty());
    ASSERT_NO_FATAL_FAILURE(h.recorded_by_older_version());
    EXPECT_FALSE(fs::exists(h.photo));
    h.settled(blacked_out, "blackened");
    EXPECT_EQ(h.text("SELECT COUNT(*) FROM sqlite_master WHERE name='redact_swaps'"), "0");
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the undo takes back only a black-out that was finished";

    h.killed_at("redact.blacked_copy_sent", [&](testing_support::RunningProgram& program) {
        return program.call("redact_undo_last", Json{{"opId", op}});
    });
    ASSERT_NO_FATAL_FAILURE(h.recorded_by_older_version());
    EXPECT_FALSE(fs::exists(h.photo));
    h.settled(h.best_copy, "undone");
}

// A cut out of a photo that an older version was writing when it was killed, recorded in that
// version's table of its own: the next start carries the record into the one store and its
// one pass takes away the file the cut had made (still empty, as made), and nothing else.
TEST(RedactionLaunchKill, ACutAnOlderVersionWasWritingIsTakenAwayByTheNextStart) {
    Home h;
    auto data_home = platform::data_home_dir();
    ASSERT_TRUE(data_home) << data_home.error();
    const fs::path cuts = *data_home / "redact-cuts";
    fs::create_directories(cuts);
    const std::string token(32, 'd');
    const fs::path cut = cuts / "IMG_0042-cut-1.jpg";
    const fs::path made = cuts / (".qz-own-" + token + "-IMG_0042-cut-1.jpg");
    const fs::path users = cuts / "IMG_0042-cut-1.jpg.part";
    std::ofstream(made, std::ios::binary);
    std::ofstream(users, std::ios::binary) << "the user's own";
    {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(h.lib));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(fmt::format(
            "CREATE TABLE redact_cut_parts(token TEXT PRIMARY KEY, cut_path TEXT NOT NULL);"
            "INSERT INTO redact_cut_parts(token, cut_path) VALUES ('{}', '{}');"
            "UPDATE schema_meta SET value='121' WHERE key='schema_version';",
            token, cut.string())));
    }
    testing_support::RunningProgram program(h.home);
    ASSERT_TRUE(program.started()) << "the program did not start";
    constexpr const char* kCutsLeft = "SELECT COUNT(*) FROM file_intents WHERE kind='redact_cut'";
    for (int i = 0; i < 3000 && (fs::exists(made) || h.text(kCutsLeft) != "0"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(made)) << program.errors();
    EXPECT_EQ(h.text(kCutsLeft), "0");
    EXPECT_EQ(h.text("SELECT COUNT(*) FROM sqlite_master WHERE name='redact_cut_parts'"), "0");
    EXPECT_TRUE(fs::is_regular_file(users));
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
}

}  // namespace redact_swap_launch_kill_test
