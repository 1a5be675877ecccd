// Every test program runs on a home of its own: HOME and the XDG data, config and cache folders
// point into a fresh folder under the temporary folder before the first test, and that folder
// goes when the tests end. A test that sets none of them (one that removes a photo, say, and
// so writes the removal's record into the data home) writes there, never into the home of the
// user who ran the tests; a test that sets its own keeps doing so, and gets this one back.
//
// Run by ctest, each suite runs in a child (tests/support/main.cpp) that calls the tests
// anew, and so gets a home of its own too. A child a test starts to be killed partway
// (tests/support/test_child.h) keeps the home of the process that started it, as the real
// program's next launch finds what the killed one recorded in the same data home.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/threads.h"

namespace support_test_home {

namespace fs = std::filesystem;

// Names the home of the test process that set it, for the children it starts.
constexpr const char* kInheritedHome = "ORRERIUM_TESTS_OWN_HOME";

class TestHome : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const char* inherited = std::getenv(kInheritedHome); inherited && *inherited) {
            std::error_code ec;
            // The home and its removal stay with the process that made it.
            if (fs::is_directory(inherited, ec)) return;
        }
        const std::string name = "orrerium-tests-home-" + std::to_string(::getpid()) + "-XXXXXX";
        std::string pattern = (fs::temp_directory_path() / name).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            // Running on the user's own home is what this is here to prevent: no test runs.
            std::fprintf(stderr, "The tests could not make a home of their own in %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        folder_ = fs::canonical(pattern);
        const fs::path home = *folder_ / "home";
        const std::pair<const char*, fs::path> values[] = {{"HOME", home},
                                                           {"XDG_DATA_HOME", home / ".local/share"},
                                                           {"XDG_CONFIG_HOME", home / ".config"},
                                                           {"XDG_CACHE_HOME", home / ".cache"},
                                                           {kInheritedHome, *folder_}};
        for (const auto& [name, path] : values) {
            fs::create_directories(path);
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, path.c_str(), 1);
        }
    }

    void TearDown() override {
        // A background thread still going (a job's end, a catalog check) could write into the
        // home after it went, or into the user's once the variables are put back: every one is
        // waited for first, as the program does when it closes.
        core::begin_closing_down();
        core::join_background_threads();
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        saved_.clear();
        if (folder_) {
            std::error_code ec;
            fs::remove_all(*folder_, ec);
            folder_.reset();
        }
    }

  private:
    std::optional<fs::path> folder_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace support_test_home
