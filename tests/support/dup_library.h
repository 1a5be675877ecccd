// A temporary library in a Trash of the test's own, with the program's commands and job
// bodies, and small writers for photos, duplicate groups and their members. It ends with the
// library consistency check once the jobs are done (support/library_consistency.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "jobs/runner.h"
#include "settings/settings.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace dup_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

struct Library {
    TrashEnv env;
    fs::path root = env.first() / "library";
    std::unique_ptr<testing_support::Commands> c;
    catalog::Connection conn;

    Library() {
        fs::create_directories(root);
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        auto s = c->state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        c->state.replace_settings(s);
        conn = std::move(*testing_support::fresh_catalog(root));
        c->before_each_call = [this] {
            consistency.checkpoint(root, c->state.settings_copy(), c->state.work_gate->load());
        };
    }
    ~Library() {
        wait_gate_free();
        if (!::testing::Test::HasFatalFailure()) consistency.finish(root, c->state.settings_copy());
    }
    testing_support::ConsistencyCheck consistency;
    // Before an act that is not a command (done by itself before each command).
    void before_act() { consistency.checkpoint(root, c->state.settings_copy(), c->state.work_gate->load()); }
    // Everything as it stands is the test's own setup (after a change of its own between acts).
    void setup_done() { consistency.setup_done(root, c->state.settings_copy()); }

    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }

    // A photo whose library file holds `bytes` bytes and its name; `extra` sets further columns.
    int64_t photo(const std::string& name, int64_t bytes = 9, const std::string& extra = "") {
        const std::string rel = "2024/" + name;
        const std::string content = std::string(static_cast<std::size_t>(bytes), 'x') + name;
        TrashEnv::write(root / rel, content);
        exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                         "('{:064x}', {}, '2024-05-01 10:00:00', 2024, 5, '{}', '{}')",
                         std::hash<std::string>{}(name), bytes, rel, name));
        const int64_t id = conn.last_insert_rowid();
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})",
                         id, rel, bytes));
        if (!extra.empty()) exec(fmt::format("UPDATE photos SET {} WHERE id={}", extra, id));
        // The row's size and content are the file's; `bytes` stays the recorded size only where
        // the test asks for it through `extra`.
        if (extra.find("size") == std::string::npos) testing_support::describe_file(conn, id, content);
        return id;
    }
    void group(int64_t id, const std::string& kind = "exact", const std::string& extra = "") {
        exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, '{}')", id, kind));
        if (!extra.empty()) exec(fmt::format("UPDATE dup_groups SET {} WHERE id={}", extra, id));
    }
    // A member of a photo (0 for none); `extra` sets further member columns.
    void member(int64_t id, int64_t group_id, int64_t photo, int64_t bytes, const std::string& extra = "") {
        exec(fmt::format("INSERT INTO dup_members(id, group_id, photo_id, bytes, width, height, format, taken_at, "
                         "source_path) VALUES ({}, {}, {}, {}, 100, 80, 'jpg', '2024-05-01 10:00:00', "
                         "'/card/DCIM/x.jpg')",
                         id, group_id, photo ? std::to_string(photo) : "NULL", bytes));
        if (!extra.empty()) exec(fmt::format("UPDATE dup_members SET {} WHERE id={}", extra, id));
    }

    command::Answer call(const std::string& name, Json args = Json::object()) { return c->call(name, std::move(args)); }

    void wait_gate_free() {
        if (c) testing_support::wait_gate_free(c->state);
    }
    std::string wait(int64_t job) {
        return testing_support::wait_job_final(
            c->state, [&] { return text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); });
    }
    std::string job_error(int64_t job) { return text(fmt::format("SELECT COALESCE(error,'') FROM jobs WHERE id={}", job)); }
};

}  // namespace dup_test
