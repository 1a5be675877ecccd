// The test program's own home: a test that sets no home of its own keeps the program's data,
// settings and caches out of the home of the user who runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/data_home.h"

namespace datahome_test_home_test {

namespace fs = std::filesystem;

// The environment the process was started with, as the kernel keeps it: what the user's
// shell (or ctest) handed the tests, whatever the process set since.
std::map<std::string, std::string> started_with() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> out;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        const std::string entry = all.substr(at, end - at);
        if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

TEST(TestProgramHome, TheProgramsFoldersLieInAFolderOfTheTestsOwnNotInTheHomeTheyStartedWith) {
    const auto start = started_with();
    const fs::path tmp = fs::canonical(fs::temp_directory_path());
    const platform::Environment env = platform::Environment::from_process();
    const fs::path data_home = platform::resolve_data_home(env);
    const std::pair<const char*, fs::path> folders[] = {
        {"HOME", env.home},
        {"XDG_DATA_HOME", env.data_home},
        {"XDG_CONFIG_HOME", env.config_home},
        {"XDG_CACHE_HOME", std::getenv("XDG_CACHE_HOME") ? fs::path(std::getenv("XDG_CACHE_HOME")) : fs::path()},
        {"the data home", data_home},
    };
    for (const auto& [what, folder] : folders) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(folder.is_absolute()) << folder;
        EXPECT_TRUE(inside(folder, tmp)) << folder << " is not in the temporary folder " << tmp;
        EXPECT_TRUE(fs::is_directory(folder) || folder == data_home) << folder;
        for (const char* started : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const auto given = start.find(started);
            // A start at / or at the temporary folder itself holds every folder there is.
            if (given == start.end() || !fs::path(given->second).is_absolute() || tmp == given->second ||
                inside(tmp, given->second))
                continue;
            EXPECT_FALSE(folder == given->second || inside(folder, given->second))
                << folder << " is in the " << started << " the tests were started with, " << given->second;
        }
    }
    EXPECT_TRUE(inside(data_home, env.home)) << data_home;
}

}  // namespace datahome_test_home_test
