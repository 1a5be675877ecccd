// The real program replacing a library photo by the better copy held for it, killed inside the
// old photo's removal (its files recorded to go, not yet or just sent, its rows still standing
// until they went), between the removal and the
// filing, or inside the filing (the held copy at its place in the library, its row not written),
// then started once again: that one launch settles every step by its own record and then takes
// the swap back, so the old photo is home again with its bytes and its rows, the copy waits on
// hold, and nothing is left recorded or half done. The library stays consistent.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "importer/review.h"
#include "library/move_intent.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace importer_keep_review_kill_test {

namespace fs = std::filesystem;
using core::Json;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// One text value of the catalog, "<null>" for none.
std::string text_of(catalog::Connection& conn, const std::string& sql) {
    auto v = conn.query_text(sql);
    return v && *v ? **v : std::string("<null>");
}

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct KillCase {
    const char* point;
    // The record of the step the kill cut short, beside the swap's own; none between the steps.
    const char* step_open;
    bool old_rows_stand;    // the old photo's rows, which go once its files went, still there
    bool old_file_at_home;  // the old photo's file still at its place when the kill came
    bool held_at_hold;      // the held copy still at its place on hold when the kill came
};

class KeepReviewKill : public ::testing::TestWithParam<KillCase> {};

INSTANTIATE_TEST_SUITE_P(
    Steps, KeepReviewKill,
    ::testing::Values(KillCase{"removal.committed:1", "removal_send", true, true, true},
                      KillCase{"removal.sent:1", "removal_send", true, false, true},
                      KillCase{"swap.old_removed:1", nullptr, false, false, true},
                      KillCase{"placement.placed:1", "import_photo", false, false, false}),
    [](const ::testing::TestParamInfo<KillCase>& info) {
        std::string name = info.param.point;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// A library photo and a better copy of it held for it, in a test's own home, with the settings
// the program reads there.
struct SwapLibrary {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    const fs::path home = tmp / "home";
    const fs::path lib = home / "Pictures/Orrerium/Library";
    testing_support::ScopedEnv home_env{"HOME", home.string()};
    testing_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
    testing_support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    settings::Settings s;
    const std::string old_bytes = "the library's photograph";
    const std::string held_bytes = "the better copy of the library's photograph, in many more bytes";
    const std::string held_rel = ".orrerium/review/" + digest_of(held_bytes) + ".jpg";
    const std::string photos_sql =
        "SELECT group_concat(hash || ':' || rel_path || ':' || COALESCE(title,''), ',') FROM (SELECT * FROM photos "
        "ORDER BY id)";
    const std::string review_sql =
        "SELECT group_concat(r.held_rel_path || ':' || p.hash, ',') FROM review_queue r JOIN photos p ON p.id = "
        "r.match_photo_id";
    std::string photos_before, review_before;

    // The library made; false (with the failure added) when it could not be.
    void make() {
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home, s));
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << (conn ? "" : conn.error());
        write(lib / "2024/01/IMG_1.jpg", old_bytes);
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, phash, size, taken_at, year, month, rel_path, original_name, source_path, width, "
            "height, title) VALUES ('{}', 1111, {}, '2024-01-01 00:00:00', 2024, 1, '2024/01/IMG_1.jpg', 'IMG_1.jpg', "
            "'/card/IMG_1.jpg', 4000, 3000, 'Old title')",
            digest_of(old_bytes), old_bytes.size())));
        const int64_t photo = conn->last_insert_rowid();
        ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, "
                                           "'original_copy', '2024/01/IMG_1.jpg', {})",
                                           photo, old_bytes.size())));
        write(lib / held_rel, held_bytes);
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
            "likeness, taken_at, year, month, raw_linked, width, height) VALUES ('{}', '{}', 1111, {}, "
            "'IMG_1_full_size.jpg', '{}', {}, 95, '2024-01-01 00:00:00', 2024, 1, 0, 4000, 3000)",
            held_rel, digest_of(held_bytes), held_bytes.size(), (tmp / "card/IMG_1_full_size.jpg").string(), photo)));
        photos_before = text_of(*conn, photos_sql);
        review_before = text_of(*conn, review_sql);
    }
};

TEST_P(KeepReviewKill, OneLaunchTakesTheSwapBackWhole) {
    const KillCase& kill = GetParam();
    SwapLibrary l;
    ASSERT_NO_FATAL_FAILURE(l.make());
    const fs::path& home = l.home;
    const fs::path& lib = l.lib;
    const settings::Settings& s = l.s;
    const std::string& old_bytes = l.old_bytes;
    const std::string& held_bytes = l.held_bytes;
    const std::string& held_rel = l.held_rel;
    const std::string& photos_sql = l.photos_sql;
    const std::string& review_sql = l.review_sql;
    const std::string& photos_before = l.photos_before;
    const std::string& review_before = l.review_before;

    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", kill.point);
        testing_support::RunningProgram program(home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("apply_keep_review_start", Json{{"rule", "largest"}});
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // Killed: the copy's rows still on hold, the act and the step it was in recorded.
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM photos"), kill.old_rows_stand ? 1 : 0);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM review_queue"), 1);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents WHERE kind='held_swap'"), 1);
        if (kill.step_open)
            EXPECT_GE(**conn->query_int(fmt::format("SELECT COUNT(*) FROM file_intents WHERE kind='{}'", kill.step_open)),
                      1);
        else
            EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 1);
    }
    const fs::path trash_files = home / ".local/share/Trash/files";
    const auto trash_holds_some = [&] { return fs::exists(trash_files) && !fs::is_empty(trash_files); };
    EXPECT_EQ(fs::exists(lib / "2024/01/IMG_1.jpg"), kill.old_file_at_home);
    EXPECT_EQ(trash_holds_some(), !kill.old_file_at_home);
    EXPECT_EQ(fs::exists(lib / held_rel), kill.held_at_hold);

    testing_support::RunningProgram program(home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(text_of(*conn, photos_sql), photos_before);
        EXPECT_EQ(text_of(*conn, review_sql), review_before);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM undo_items"), 0);
    }
    EXPECT_EQ(read(lib / "2024/01/IMG_1.jpg"), old_bytes);
    EXPECT_EQ(read(lib / held_rel), held_bytes);
    // What came back left the Trash of this test's own home: nothing of the swap stays there.
    EXPECT_FALSE(trash_holds_some());
    program.kill();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A swap cut short after its photo went to the Trash, and that photo then emptied from the Trash
// before the next launch: the take-back can never happen, so that launch ends the swap with a
// sentence saying so, the copy still on hold with its bytes, rather than leave its record stuck
// (and every vault move refused) for ever.
TEST(KeepReviewSettling, APhotoEmptiedFromTheTrashEndsTheSwapWithTheCopyOnHold) {
    SwapLibrary l;
    ASSERT_NO_FATAL_FAILURE(l.make());
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "swap.old_removed:1");
        testing_support::RunningProgram program(l.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("apply_keep_review_start", Json{{"rule", "largest"}});
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // The user empties the Trash: only this test's home's own Trash, holding only the photo.
    const fs::path trash = l.home / ".local/share/Trash";
    ASSERT_FALSE(fs::is_empty(trash / "files"));
    for (const char* part : {"files", "info"})
        for (const auto& entry : fs::directory_iterator(trash / part)) fs::remove_all(entry.path());

    testing_support::RunningProgram program(l.home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    {
        auto conn = catalog::open_catalog(l.lib);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM photos"), 0);
        EXPECT_EQ(text_of(*conn, "SELECT held_rel_path FROM review_queue"), l.held_rel);
    }
    EXPECT_EQ(read(l.lib / l.held_rel), l.held_bytes);
    EXPECT_FALSE(fs::exists(l.lib / "2024/01/IMG_1.jpg"));
    program.kill();
    EXPECT_NE(program.errors().find("IMG_1.jpg was emptied from the Trash since"), std::string::npos)
        << program.errors();
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

// A swap's settling that cannot read whether its hold is still there (the catalog refuses the
// read) says nothing of it: the record stays for the next settling, rather than being ended as a
// swap that had finished while its photo may still be in the Trash.
TEST(KeepReviewSettling, AHoldThatCannotBeReadKeepsTheSwapsRecord) {
    testing_support::TempDir tmp;
    const fs::path lib = tmp / "library";
    settings::Settings s;
    s.library_root = lib.string();
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << (conn ? "" : conn.error());
    move_intent::Intent swap{.kind = "held_swap", .photo_id = 7, .payload = Json{{"entry", 1}, {"after_item", 0},
                                                                                  {"review_id", 3}, {"name", "IMG_1.jpg"}}};
    ASSERT_TRUE(move_intent::begin(*conn, swap));
    ASSERT_TRUE(conn->exec("ALTER TABLE review_queue RENAME TO review_queue_away"));
    review::register_swap_settler(s);
    (void)move_intent::recover(*conn, file_guard::Roots::of(lib, s), &s);
    EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents WHERE kind='held_swap'"), 1);
    ASSERT_TRUE(conn->exec("ALTER TABLE review_queue_away RENAME TO review_queue"));
}

}  // namespace importer_keep_review_kill_test
