// The real program sending an import's declined files to the Trash, killed the moment the Trash
// call returns (before any row follows), then started again with no rest asked for: the launch
// settles the rest from its record, so each row says where its file is: in the Trash, or back at
// its place when the user took it out of the Trash meanwhile. The library stays consistent.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "importer/decline.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace importer_declined_launch_kill_test {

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

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(DeclinedLaunchKill, ARestKilledAfterTheTrashTookItsFilesIsSettledByTheLaunch) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    const fs::path home = tmp / "home";
    const fs::path lib = home / "Pictures/Orrerium/Library";
    const fs::path sources = tmp / "card";
    const fs::path trash = home / ".local/share/Trash";
    testing_support::ScopedEnv home_env{"HOME", home.string()};
    testing_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
    testing_support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};

    settings::Settings s;
    s.library_root = lib.string();
    s.governor.disk_floor_enforced = false;
    ASSERT_TRUE(testing_support::save_program_settings(home, s));

    // One kept photo and, declined as its duplicates, two copies of it on a card: one stays in
    // the Trash after the kill, the other the user takes back out of the Trash before the restart.
    const std::string photo = "the kept photograph's bytes";
    struct Row {
        std::string name;
        bool taken_back;
        const char* disposition;
    };
    const std::vector<Row> table = {{"stays.jpg", false, "recycled"}, {"back.jpg", true, "left_in_place"}};
    std::map<std::string, int64_t> ids;
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << (conn ? "" : conn.error());
        decline::ensure_reason_code_column(*conn);
        write(lib / "2024/01/kept.jpg", photo);
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "('{}', {}, '2024-01-01 00:00:00', 2024, 1, '2024/01/kept.jpg', 'kept.jpg', '/card/kept.jpg')",
            digest_of(photo), photo.size())));
        const int64_t kept = conn->last_insert_rowid();
        ASSERT_TRUE(conn->exec("INSERT INTO batches(id, sources, status, new_count, size_bytes) VALUES (12, '[]', "
                               "'done', 0, 0)"));
        for (const auto& r : table) {
            write(sources / r.name, photo);
            // Declined a minute ago: the Trash's deletion times are whole seconds.
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id, disposition, reason_code, "
                "size, hash, declined_at) VALUES (12, '{}', 'Not imported: the same file.', {}, 'left_in_place', "
                "'exact_duplicate', {}, '{}', datetime('now','localtime','-1 minute'))",
                (sources / r.name).string(), kept, photo.size(), digest_of(photo))));
            ids[r.name] = conn->last_insert_rowid();
        }
    }
    const auto disposition = [&](const std::string& name) {
        auto conn = catalog::open_catalog(lib);
        if (!conn) return conn.error();
        auto v = conn->query_text(fmt::format("SELECT disposition FROM import_declined WHERE id={}", ids.at(name)));
        return v && *v ? **v : std::string("<none>");
    };

    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "declined.rest_sent:1");
        testing_support::RunningProgram program(home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("import_declined_recycle_rest",
                           Json{{"runId", 12}, {"ids", Json::array()}, {"keepIds", Json::array()}});
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // Killed: both files in the Trash, their rows still saying they are left in place.
    for (const auto& r : table) {
        EXPECT_FALSE(fs::exists(sources / r.name)) << r.name;
        EXPECT_EQ(disposition(r.name), "left_in_place") << r.name;
    }
    // The user takes one back out of the Trash, as a file manager restores it.
    for (const auto& r : table) {
        if (!r.taken_back) continue;
        bool found = false;
        for (const auto& info : fs::directory_iterator(trash / "info")) {
            if (read(info.path()).find("Path=" + (sources / r.name).string()) == std::string::npos) continue;
            fs::rename(trash / "files" / info.path().stem(), sources / r.name);
            fs::remove(info.path());
            found = true;
        }
        ASSERT_TRUE(found) << r.name << " is not in the Trash";
    }

    testing_support::RunningProgram program(home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    for (const auto& r : table) {
        EXPECT_EQ(disposition(r.name), r.disposition) << r.name;
        EXPECT_EQ(fs::exists(sources / r.name), r.taken_back) << r.name;
    }
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
    }
    // Recorded as sent, the file comes back from the Trash when the user imports it after all.
    const auto [ok, back] = program.call("import_declined_override", Json{{"runId", 12}, {"ids", {ids.at("stays.jpg")}}});
    EXPECT_TRUE(ok) << back.dump();
    EXPECT_EQ(back.value("imported", 0), 1) << back.dump();
    EXPECT_EQ(read(sources / "stays.jpg"), photo);
    program.kill();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// An import after all of a declined file a Move import sent to the Trash, killed the moment the
// file is back at its place (before its row says so), then started again: the launch settles the
// row by what stands at the place, so the screen no longer says the file is in the Trash while it
// stands where it was and the Trash no longer holds it. A file someone put at the place since,
// other bytes, is not taken for the one brought back: its row stays as it was.
TEST(DeclinedLaunchKill, AnImportAfterAllKilledOnceItsFileCameOutOfTheTrashIsSettledByTheLaunch) {
    struct Case {
        const char* name;
        bool swapped_before_restart;
        const char* disposition;
    };
    const std::vector<Case> table = {{"back.jpg", false, "left_in_place"}, {"swapped.jpg", true, "recycled"}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir tmp;
        testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
        const fs::path home = tmp / "home";
        const fs::path lib = home / "Pictures/Orrerium/Library";
        const fs::path source = tmp / "card" / c.name;
        const fs::path trash = home / ".local/share/Trash";
        testing_support::ScopedEnv home_env{"HOME", home.string()};
        testing_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
        testing_support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};

        settings::Settings s;
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home, s));

        // The kept photo, and its duplicate from the card declined and sent to the Trash by the
        // import, as the freedesktop.org Trash holds a file.
        const std::string photo = "the kept photograph's bytes";
        int64_t row_id = 0;
        {
            auto conn = testing_support::fresh_catalog(lib);
            ASSERT_TRUE(conn) << (conn ? "" : conn.error());
            decline::ensure_reason_code_column(*conn);
            write(lib / "2024/01/kept.jpg", photo);
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
                "('{}', {}, '2024-01-01 00:00:00', 2024, 1, '2024/01/kept.jpg', 'kept.jpg', '/card/kept.jpg')",
                digest_of(photo), photo.size())));
            const int64_t kept = conn->last_insert_rowid();
            ASSERT_TRUE(conn->exec("INSERT INTO batches(id, sources, status, new_count, size_bytes) VALUES (12, "
                                   "'[]', 'done', 0, 0)"));
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id, disposition, reason_code, "
                "size, hash, declined_at) VALUES (12, '{}', 'Not imported: the same file.', {}, 'recycled', "
                "'exact_duplicate', {}, '{}', datetime('now','localtime','-1 minute'))",
                source.string(), kept, photo.size(), digest_of(photo))));
            row_id = conn->last_insert_rowid();
        }
        fs::create_directories(source.parent_path());
        write(trash / "files" / c.name, photo);
        {
            char stamp[32];
            const std::time_t now = std::time(nullptr);
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
            write(trash / "info" / (std::string(c.name) + ".trashinfo"),
                  fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", source.string(), stamp));
        }
        const auto disposition = [&] {
            auto conn = catalog::open_catalog(lib);
            if (!conn) return conn.error();
            auto v = conn->query_text(fmt::format("SELECT disposition FROM import_declined WHERE id={}", row_id));
            return v && *v ? **v : std::string("<none>");
        };

        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "declined.brought_back:1");
            testing_support::RunningProgram program(home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            (void)program.call("import_declined_override", Json{{"runId", 12}, {"ids", {row_id}}});
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        // Killed: the file back at its place, out of the Trash, its row still saying it is there.
        EXPECT_EQ(read(source), photo);
        EXPECT_FALSE(fs::exists(trash / "files" / c.name));
        EXPECT_EQ(disposition(), "recycled");
        // Another file of the same length put at the place meanwhile.
        if (c.swapped_before_restart) write(source, std::string(photo.size(), 'x'));

        testing_support::RunningProgram program(home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        EXPECT_EQ(disposition(), c.disposition);
        {
            auto conn = catalog::open_catalog(lib);
            ASSERT_TRUE(conn) << conn.error();
            EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
        }
        program.kill();
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

}  // namespace importer_declined_launch_kill_test
