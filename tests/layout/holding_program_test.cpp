// The real program takes the restructure holding area home at launch and again when it
// closes: a photograph parked there by a run that was cut off goes back to the folder it came
// from, its item is marked again, and each put-back says so in one line on standard error.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <fstream>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/library_consistency.h"
#include "support/program.h"
#include "support/program_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace layout_holding_program_test {

namespace fs = std::filesystem;

void park(catalog::Connection& conn, const fs::path& library, int64_t photo, const std::string& name) {
    const std::string held = ".orrerium/restructure-holding/run-1/" + name;
    fs::create_directories((library / held).parent_path());
    fs::rename(library / "2024/07 JUL" / name, library / held);
    ASSERT_TRUE(conn.exec(fmt::format("UPDATE photos SET rel_path='{}' WHERE id={}", held, photo)));
    ASSERT_TRUE(conn.exec(fmt::format("UPDATE restructure_items SET state='held', held_rel='{}' WHERE photo_id={}", held, photo)));
}

TEST(HoldingAreaPutBack, AtLaunchAndAtANormalExit) {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    const fs::path home = tmp / "home", library = tmp / "Library";
    settings::Settings s;
    s.library_root = library.string();
    ASSERT_TRUE(testing_support::save_program_settings(home, s));

    auto conn = testing_support::fresh_catalog(library);
    ASSERT_TRUE(conn);
    for (const char* name : {"A.JPG", "B.JPG"}) {
        fs::create_directories(library / "2024/07 JUL");
        const std::string bytes = std::string("bytes of ") + name;
        std::ofstream(library / "2024/07 JUL" / name) << bytes;
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{:064}', 10, "
            "'2024-07-15 10:00:00', 2024, 7, '2024/07 JUL/{}', '{}')",
            static_cast<int>(name[0]), name, name)));
        // The put-back proves each file is its photo's before it moves it.
        testing_support::describe_file(*conn, conn->last_insert_rowid(), bytes);
    }
    ASSERT_TRUE(conn->exec(
        "INSERT INTO restructure_runs(id, from_layout, to_layout, holding_rel, state, marked) VALUES (1, 'yyyy_mm_mmm', "
        "'yyyy_mm', '.orrerium/restructure-holding/run-1', 'staging', 2)"));
    ASSERT_TRUE(conn->exec(
        "INSERT INTO restructure_items(run_id, photo_id, name, origin_rel, dest_rel) VALUES (1, 1, 'A.JPG', '2024/07 "
        "JUL/A.JPG', '2024/07'), (1, 2, 'B.JPG', '2024/07 JUL/B.JPG', '2024/07')"));
    park(*conn, library, 1, "A.JPG");

    auto program = testing_support::start_program(home, {"--no-window", "--port", "0"});
    ASSERT_TRUE(testing_support::find_key_link(testing_support::read_line(program.out))) << "the program did not start";
    // Taken home before the first command could be answered.
    EXPECT_EQ(**conn->query_text("SELECT rel_path FROM photos WHERE id=1"), "2024/07 JUL/A.JPG");
    EXPECT_TRUE(fs::is_regular_file(library / "2024/07 JUL/A.JPG"));
    EXPECT_EQ(**conn->query_text("SELECT state || ' ' || note FROM restructure_items WHERE photo_id=1"), "marked ");

    // A photograph parked while the program runs goes home when it closes.
    park(*conn, library, 2, "B.JPG");
    ::kill(program.pid, SIGTERM);
    const std::string errors = testing_support::read_all_errors(program);
    EXPECT_EQ(testing_support::wait_exit(program.pid), 0);
    std::fclose(program.out);
    ::close(program.err_fd);
    EXPECT_NE(errors.find("restructure holding area: 1 photograph(s) taken home, 1 folder(s) removed, 0 unaccounted, 0 failed\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("restructure holding area purged on close: 1 home, 1 folder(s) removed, 0 unaccounted, 0 failed\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(**conn->query_text("SELECT rel_path FROM photos WHERE id=2"), "2024/07 JUL/B.JPG");
    EXPECT_EQ(std::ifstream(library / "2024/07 JUL/B.JPG").get(), 'b');
    EXPECT_EQ(**conn->query_int("SELECT restored FROM restructure_runs WHERE id=1"), 2);
}

}  // namespace layout_holding_program_test
