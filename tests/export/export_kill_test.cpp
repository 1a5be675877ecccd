// The real program exporting into a folder of the user's (the catalog, photos re-encoded, or
// their originals copied),
// killed while its files are still under their temporaries, then started again: the launch takes
// those temporaries away, and leaves everything else in the folder as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/picture_files.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/killed_in_user_folder.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace export_kill_test {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& f) { return testing_support::file_text(f); }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Killed with both files begun: the user's own file beside them, and another program's file put
// at one temporary's name after the kill, stay as they are; the export's own temporary goes, and
// nothing is left recorded for a later launch.
TEST(CatalogExportKill, AnExportKilledWhileItsFilesAreWrittenLeavesNoneOfItsTemporariesAfterTheNextLaunch) {
    struct Case {
        const char* name;
        bool swap_one;  // another program's file put at one temporary's name after the kill
    };
    const Case cases[] = {{"the temporaries as the kill left them", false},
                          {"one temporary's name taken by another program's file since", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::HomeWithLibrary p;
        const auto& home = p.home;
        const fs::path dest = home.base() / "exports";
        fs::create_directories(dest);
        const std::string users = "the user's own notes";
        std::ofstream(dest / "notes.txt", std::ios::binary) << users;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "catalog_export.files_begun:1");
            testing_support::RunningProgram program(home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            const auto [ok, answer] = program.call("catalog_export", Json{{"dest", dest.string()}, {"format", "both"}});
            ASSERT_TRUE(ok) << answer.dump();
            const auto end = program.wait_end_within(std::chrono::seconds(30));
            ASSERT_TRUE(end) << "the export never reached the point it was to be killed at";
            EXPECT_EQ(*end, -SIGKILL) << program.errors();
        }
        // The kill left the two files begun beside the user's.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(dest))
            if (e.path().filename() != "notes.txt") left.push_back(e.path());
        ASSERT_EQ(left.size(), 2u);
        const std::string theirs = "another program's file";
        if (k.swap_one) {
            fs::remove(left.front());
            std::ofstream(left.front(), std::ios::binary) << theirs;
        }

        {
            testing_support::RunningProgram program(home.home());
            ASSERT_TRUE(program.started()) << "the program did not start again";
            program.kill();
        }
        std::vector<std::string> want{"notes.txt"};
        if (k.swap_one) want.push_back(left.front().filename().string());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(dest), want);
        EXPECT_EQ(slurp(dest / "notes.txt"), users);
        if (k.swap_one) EXPECT_EQ(slurp(left.front()), theirs);
        p.expect_nothing_recorded();
        EXPECT_TRUE(testing_support::library_is_consistent(p.lib, p.s));
    }
}

// Killed with a photo's re-encoded file written whole and not yet at its name: the launch takes
// that temporary away, the user's file and the manifest begun stay, and the photo is as it was.
TEST(ExportInFormatKill, AnExportKilledBeforeAPhotosFileTookItsNameLeavesNoTemporaryAfterTheNextLaunch) {
    testing_support::HomeWithLibrary p;
    const auto& home = p.home;
    const fs::path& lib = p.lib;
    {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        fs::create_directories(lib / "2021");
        ASSERT_TRUE(picture_files::write_card(lib / "2021/IMG_0001.PNG", 64, 48));
        const std::string png = slurp(lib / "2021/IMG_0001.PNG");
        ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, "
                                           "original_name) VALUES (1, 'h1', {}, '2021-03-01', 2021, 3, "
                                           "'2021/IMG_0001.PNG', 'IMG_0001.PNG')",
                                           png.size())));
        testing_support::describe_file(*conn, 1, png);
    }
    const std::string photo = slurp(lib / "2021/IMG_0001.PNG");
    const fs::path dest = home.base() / "exports";
    fs::create_directories(dest);
    const std::string users = "the user's own notes";
    std::ofstream(dest / "notes.txt", std::ios::binary) << users;
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "export_format.photo_written:1");
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        const auto [ok, answer] = program.call(
            "export_format_start", Json{{"filter", Json::object()}, {"dest", dest.string()},
                                        {"format", Json{{"kind", "png"}}}, {"structure", "flat"}});
        ASSERT_TRUE(ok) << answer.dump();
        const auto end = program.wait_end_within(std::chrono::seconds(30));
        ASSERT_TRUE(end) << "the export never reached the point it was to be killed at";
        EXPECT_EQ(*end, -SIGKILL) << program.errors();
    }
    // The kill left the manifest begun and the photo's file under its temporary.
    const auto manifest = fmt::format("orrerium-export-{}.csv", 1);
    ASSERT_EQ(names_in(dest).size(), 3u) << fmt::format("{}", fmt::join(names_in(dest), ", "));
    {
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start again";
        program.kill();
    }
    const std::vector<std::string> want{"notes.txt", manifest};
    EXPECT_EQ(names_in(dest), want);
    EXPECT_EQ(slurp(dest / "notes.txt"), users);
    EXPECT_EQ(slurp(lib / "2021/IMG_0001.PNG"), photo);
    p.expect_nothing_recorded();
    EXPECT_TRUE(testing_support::library_is_consistent(p.lib, p.s));
}

// Killed with a photo's copy written and proven under its temporary, not yet at its name: the
// launch takes that very temporary away. The user's file, files another program put at names
// of the temporary's own form before the run, and another program's file put at the
// temporary's name after the kill all stay as they are; the manifest begun stays, and the photo
// is as it was.
TEST(ExportOriginalsKill, AnExportKilledBeforeACopyTookItsNameLeavesNoTemporaryAfterTheNextLaunch) {
    struct Case {
        const char* name;
        bool swap_in;  // another program's file put at the temporary's name after the kill
    };
    const Case cases[] = {{"the temporary as the kill left it", false},
                          {"the temporary's name taken by another program's file since", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::HomeWithLibrary p;
        const std::string photo(256u << 10, 'p');
        {
            auto conn = catalog::open_catalog(p.lib);
            ASSERT_TRUE(conn) << conn.error();
            fs::create_directories(p.lib / "2021");
            std::ofstream(p.lib / "2021/IMG_0001.JPG", std::ios::binary) << photo;
            ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, "
                                               "original_name) VALUES (1, 'h1', {}, '2021-03-01', 2021, 3, "
                                               "'2021/IMG_0001.JPG', 'IMG_0001.JPG')",
                                               photo.size())));
            testing_support::describe_file(*conn, 1, photo);
        }
        const fs::path dest = p.home.base() / "exports";
        fs::create_directories(dest);
        const std::string users = "the user's own notes";
        std::ofstream(dest / "notes.txt", std::ios::binary) << users;
        // Names of the temporary's own forms, taken before the run by another program.
        const std::string theirs = "another program's file";
        const std::vector<std::string> squatters = {
            own_file::staging_path(dest / "IMG_0001.JPG", "0123456789abcdef0123456789abcdef").filename().string(),
            ".qz_IMG_0001.JPG.1-1.partial"};
        for (const auto& name : squatters) std::ofstream(dest / name, std::ios::binary) << theirs;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "export_copy.copy_written:1");
            testing_support::RunningProgram program(p.home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            const auto [ok, answer] = program.call(
                "export_start", Json{{"filter", Json::object()}, {"dest", dest.string()}, {"structure", "flat"}});
            ASSERT_TRUE(ok) << answer.dump();
            const auto end = program.wait_end_within(std::chrono::seconds(30));
            ASSERT_TRUE(end) << "the export never reached the point it was to be killed at";
            EXPECT_EQ(*end, -SIGKILL) << program.errors();
        }
        // The kill left the manifest begun and the photo's whole copy under a temporary of its own.
        const std::string manifest = "orrerium-export-1.csv";
        std::vector<std::string> want{"notes.txt", manifest};
        want.insert(want.end(), squatters.begin(), squatters.end());
        std::vector<fs::path> temporary;
        for (const auto& e : fs::directory_iterator(dest))
            if (std::find(want.begin(), want.end(), e.path().filename().string()) == want.end())
                temporary.push_back(e.path());
        ASSERT_EQ(temporary.size(), 1u) << fmt::format("{}", fmt::join(names_in(dest), ", "));
        EXPECT_EQ(slurp(temporary.front()), photo);
        if (k.swap_in) {
            fs::remove(temporary.front());
            std::ofstream(temporary.front(), std::ios::binary) << theirs;
            want.push_back(temporary.front().filename().string());
        }

        {
            testing_support::RunningProgram program(p.home.home());
            ASSERT_TRUE(program.started()) << "the program did not start again";
            program.kill();
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(dest), want);
        EXPECT_EQ(slurp(dest / "notes.txt"), users);
        for (const auto& name : squatters) EXPECT_EQ(slurp(dest / name), theirs);
        if (k.swap_in) EXPECT_EQ(slurp(temporary.front()), theirs);
        EXPECT_EQ(slurp(p.lib / "2021/IMG_0001.JPG"), photo);
        p.expect_nothing_recorded();
        EXPECT_TRUE(testing_support::library_is_consistent(p.lib, p.s));
    }
}

}  // namespace export_kill_test
