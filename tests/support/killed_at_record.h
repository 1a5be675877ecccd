// A run killed at a chosen moment (the moment a copy to another drive is proven under its
// staging name and handed to its record, the moment a rewrite's recorded temporary is
// written beside the file or renamed over it, or the moment the run's connection is about to make a chosen
// catalog write), then the next launch's repair: what the repair did.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "settings/settings.h"
#include "support/test_child.h"

namespace testing_support {

// Runs `act` in a child on a connection of its own, after `arm` set the point that ends the
// child (`_exit(9)`); then `move_intent::recover` on a connection opened again, over the roots the launch gives it. A child that
// never reaches its point must not hang the suite (a lock another thread held at the fork):
// it ends, and the test fails on its status.
inline move_intent::Recovery killed_then_repaired(const std::filesystem::path& lib, const settings::Settings& s,
                                                  const std::function<void()>& arm,
                                                  const std::function<void(catalog::Connection&)>& act,
                                                  std::string_view point,
                                                  const std::function<void()>& before_launch = {}) {
    settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        arm();
        auto conn = catalog::open_catalog(lib);
        if (!conn) ::_exit(2);
        act(*conn);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_GE(child, 0);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach " << point << ": " << status;
    if (before_launch) before_launch();
    auto conn = catalog::open_catalog(lib);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    if (!conn) return {};
    return move_intent::recover(*conn, move_intent::launch_roots(*conn, lib, s));
}

// The child ended the moment the copy is handed to the record.
inline move_intent::Recovery killed_at_the_record_then_repaired(const std::filesystem::path& lib,
                                                                const settings::Settings& s,
                                                                const std::function<void(catalog::Connection&)>& act) {
    return killed_then_repaired(
        lib, s, [] { library::observe_staged([](const std::filesystem::path&) { ::_exit(9); }); }, act, "the copy");
}

// The child ended when the temporary is written; the repair of temporaries registered.
inline move_intent::Recovery killed_at_the_temporary_then_repaired(const std::filesystem::path& lib,
                                                                   const settings::Settings& s,
                                                                   const std::function<void(catalog::Connection&)>& act) {
    own_file::register_temporary_recovery();
    return killed_then_repaired(
        lib, s, [] { own_file::observe_temporary_written([](const std::filesystem::path&) { ::_exit(9); }); }, act,
        "the temporary");
}

// The child ended right after the temporary was renamed over the target, before the catalog
// followed; `before_launch` runs between the kill and the repair (someone else's change).
inline move_intent::Recovery killed_after_the_rename_then_repaired(const std::filesystem::path& lib,
                                                                   const settings::Settings& s,
                                                                   const std::function<void(catalog::Connection&)>& act,
                                                                   const std::function<void()>& before_launch = {}) {
    own_file::register_temporary_recovery();
    return killed_then_repaired(
        lib, s, [] { own_file::observe_temporary_placed([](const std::filesystem::path&) { ::_exit(9); }); }, act,
        "the rename", before_launch);
}

// The child ended when its connection is about to make the catalog write `when` names, a
// trigger's event ("BEFORE INSERT ON photos", "BEFORE DELETE ON review_queue"): whatever the
// run did to files before that write stands, and its open transaction never commits. The
// trigger lives on the child's connection alone.
inline move_intent::Recovery killed_at_the_write_then_repaired(const std::filesystem::path& lib,
                                                               const settings::Settings& s, const std::string& when,
                                                               const std::function<void(catalog::Connection&)>& act) {
    return killed_then_repaired(
        lib, s, [] {},
        [&](catalog::Connection& conn) {
            const auto end_here = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
            if (::sqlite3_create_function(conn.handle(), "qz_test_end_here", 0, SQLITE_UTF8, nullptr, end_here,
                                          nullptr, nullptr) != SQLITE_OK ||
                !conn.exec("CREATE TEMP TRIGGER qz_test_end_here " + when + " BEGIN SELECT qz_test_end_here(); END"))
                ::_exit(3);
            act(conn);
        },
        when);
}

}  // namespace testing_support
