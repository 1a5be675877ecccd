// A library catalog for the undo tests, with the few rows they need written in one line each.
// It ends with the library consistency check (support/library_consistency.h), strict unless
// the test calls `before_act()` before it acts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"

namespace undo_test {

struct Library {
    testing_support::TempDir dir;
    std::filesystem::path root = dir / "library";
    catalog::Connection conn;

    Library() {
        std::filesystem::create_directories(root);
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
    }
    ~Library() {
        if (!::testing::Test::HasFatalFailure()) consistency.finish(root, checked_with);
    }
    testing_support::ConsistencyCheck consistency;
    // The settings the check reads the library with: a test that files photos into folders set
    // outside the library names them here.
    settings::Settings checked_with;
    // Before each act (support/library_consistency.h).
    void before_act() { consistency.checkpoint(root, checked_with); }
    // Everything as it stands is the test's own setup (after a change of its own between acts).
    void setup_done() { consistency.setup_done(root, checked_with); }

    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : std::string("<null>");
    }
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }

    // A photo row with its original_copy artifact; the file itself is not made.
    int64_t add_photo(const std::string& rel_path, const std::string& hash, int64_t size, int raw_linked = 0,
                      std::optional<std::string> original_abs_path = std::nullopt) {
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
            "original_abs_path, phash, width, height) VALUES (?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4, ?5, ?6, "
            "77, 40, 30)");
        EXPECT_TRUE(st);
        st->bind(1, hash).bind(2, size).bind(3, rel_path).bind(4, std::filesystem::path(rel_path).filename().string());
        st->bind(5, raw_linked).bind(6, original_abs_path);
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        auto art = conn.prepare("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
        EXPECT_TRUE(art);
        art->bind(1, id).bind(2, rel_path).bind(3, size);
        EXPECT_TRUE(art->run());
        return id;
    }

    int64_t add_entry(const std::string& state, std::optional<int64_t> plan_id = std::nullopt,
                      std::optional<int64_t> job = std::nullopt, const std::string& action = "delete_folder") {
        auto st = conn.prepare(
            "INSERT INTO undo_journal(action, summary, started_at, state, plan_id, source_job_id) VALUES (?1, 's', 100, "
            "?2, ?3, ?4)");
        EXPECT_TRUE(st);
        st->bind(1, action).bind(2, state).bind(3, plan_id).bind(4, job);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }

    int64_t add_job(const std::string& state, const std::string& kind = "mass_recycle") {
        auto st = conn.prepare("INSERT INTO jobs(kind, state, params_json) VALUES (?1, ?2, '{}')");
        EXPECT_TRUE(st);
        st->bind(1, kind).bind(2, state);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }

    std::string state_of(int64_t entry) { return text("SELECT state FROM undo_journal WHERE id=" + std::to_string(entry)); }
};

}  // namespace undo_test
