// A rewrite killed the moment its recorded temporary is written beside the file, before the
// rename, then the next launch's repair: what the repair did.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "settings/settings.h"

namespace testing_support {

// Runs `act` in a child on a connection of its own, the child ended when the temporary is
// written; then, with the repair registered, `move_intent::recover` on a connection opened again.
inline move_intent::Recovery killed_at_the_temporary_then_repaired(const std::filesystem::path& lib,
                                                                   const settings::Settings& s,
                                                                   const std::function<void(catalog::Connection&)>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A child that never reaches the temporary must not hang the suite (a lock another
        // thread held at the fork): it ends, and the test fails on its status.
        ::alarm(60);
        own_file::observe_temporary_written([](const std::filesystem::path&) { ::_exit(9); });
        auto conn = catalog::open_catalog(lib);
        if (!conn) ::_exit(2);
        act(*conn);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_GE(child, 0);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the temporary: " << status;
    own_file::register_temporary_recovery();
    auto conn = catalog::open_catalog(lib);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    if (!conn) return {};
    return move_intent::recover(*conn, file_guard::Roots::of(lib, s));
}

}  // namespace testing_support
