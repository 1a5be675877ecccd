// The real program ended the way a desktop ends it (SIGTERM): its library's session is
// closed, so the next start finds nothing to check; and a catalog check started after an
// unclean close is finished, not cut off, by the time the program has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "catalog/catalog.h"
#include "catalog/session.h"
#include "support/temp_dir.h"

namespace catalog_session_close_test {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the program on `home`: started, waited for until it serves, then ended with
// SIGTERM. Answers its exit status and what it wrote to standard error.
struct Ending {
    int status = -1;
    std::string errors;
};

Ending start_and_terminate(const fs::path& home, const fs::path& error_file) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DISPLAY",
                              "WAYLAND_DISPLAY"})
            ::unsetenv(v);
        const char* argv[] = {ORRERIUM_BIN, "--no-window", "--port", "0", nullptr};
        ::execv(ORRERIUM_BIN, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* announced = ::fdopen(out[0], "r");
    char line[512];
    const bool serving = std::fgets(line, sizeof line, announced) != nullptr;
    EXPECT_TRUE(serving) << "the program ended before it served";
    EXPECT_NE(std::string(serving ? line : "").find("Orrerium is running."), std::string::npos);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(announced);
    Ending r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.errors = read(error_file);
    return r;
}

std::optional<std::string> marker(const fs::path& library, const char* key) {
    auto conn = catalog::create_catalog(library);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    return conn ? catalog::get_schema_meta(*conn, key) : std::nullopt;
}

TEST(SessionClose, ACleanExitLeavesNothingToCheckAtTheNextStart) {
    testing_support::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data_home = home / ".local/share/Orrerium";
    const fs::path library = home / "Pictures/Orrerium/Family";
    const fs::path errors = tmp / "errors.txt";
    fs::create_directories(data_home);
    std::ofstream(data_home / "settings.json") << "{\"library_root\": \"" << library.string() << "\"}";
    ASSERT_TRUE(catalog::create_catalog(library));  // set up, as choosing the library does

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        const Ending run = start_and_terminate(home, errors);
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors.find("did not close cleanly"), std::string::npos) << run.errors;
        // The write-ahead log was folded into the catalog on the way out.
        const fs::path wal = catalog::catalog_path(library).string() + "-wal";
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(wal, ec) || fs::file_size(wal, ec) == 0);
        EXPECT_EQ(marker(library, "session_open"), "0");
    }

    // Killed with the session open: the next start checks the catalog, and ending that start
    // at once still leaves the check finished and the session closed.
    {
        auto conn = catalog::create_catalog(library);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(catalog::set_schema_meta(*conn, "session_open", "1"));
    }
    const Ending unclean = start_and_terminate(home, errors);
    EXPECT_EQ(unclean.status, 0) << unclean.errors;
    EXPECT_NE(unclean.errors.find("the last session did not close cleanly; checking the catalog"), std::string::npos)
        << unclean.errors;
    EXPECT_EQ(marker(library, "unclean_check"), "ok");
    EXPECT_EQ(marker(library, "session_open"), "0");

    const Ending after = start_and_terminate(home, errors);
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_EQ(after.errors.find("did not close cleanly"), std::string::npos) << after.errors;
    EXPECT_EQ(marker(library, "unclean_check"), std::nullopt);  // settled by the clean start
}

}  // namespace
