// A library whose catalog records import batches of source files that really lie on disk:
// a card folder on the test's own file system, and (where the machine has one) a folder on
// a second file system, so that moves are renames in one case and verified copies in the
// other.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/catalog.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "sourcemove/run.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/trash_env.h"

namespace sourcemove_testing {

namespace fs = std::filesystem;

inline std::string hash_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string();
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SourceLibrary {
  public:
    SourceLibrary() : lib(env.base() / "library"), card(env.first() / "card") {
        fs::create_directories(lib);
        fs::create_directories(card);
        settings.library_root = lib.string();
        settings.governor.disk_floor_enforced = false;
        auto made = testing_support::fresh_catalog(lib);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) conn = std::move(*made);
    }
    // Every test ends with the library's consistency check: the sources lie outside the
    // library, and nothing a move or its undo does may disturb it.
    ~SourceLibrary() {
        if (acted_) check.finish(lib, settings);
    }
    // Just before a test acts on the module directly (the move and undo below do it themselves).
    void before_act() {
        acted_ = true;
        check.checkpoint(lib, settings);
    }

    testing_support::TrashEnv env;
    fs::path lib;
    fs::path card;
    settings::Settings settings;
    catalog::Connection conn;
    testing_support::ConsistencyCheck check;

    // Writes a source file and records it as imported in `batch` (a photos row).
    fs::path source(int64_t batch, const fs::path& p, const std::string& bytes, bool linked = false) {
        testing_support::TrashEnv::write(p, bytes);
        record(batch, p.string(), hash_of(p), linked);
        return p;
    }
    void record(int64_t batch, const std::string& path, const std::string& hash, bool linked = false) {
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
            "raw_linked) VALUES (?1, 1, '2024-05-01 10:00:00', 2024, 5, ?2, ?3, ?4, ?5, ?6)");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, hash).bind(2, "2024/05/" + fs::path(path).filename().string());
        st->bind(3, fs::path(path).filename().string()).bind(4, path).bind(5, batch).bind(6, int64_t{linked});
        auto ok = st->run();
        ASSERT_TRUE(ok) << ok.error();
    }
    void record_duplicate(int64_t batch, const std::string& path, const std::string& hash, bool linked = false) {
        auto st = conn.prepare(
            "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, batch_id, raw_linked) "
            "VALUES (?1, 1, 'x', ?2, '', ?3, ?4)");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, hash).bind(2, path).bind(3, batch).bind(4, int64_t{linked});
        auto ok = st->run();
        ASSERT_TRUE(ok) << ok.error();
    }

    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }

    sourcemove::MoveResult move(int64_t batch, const fs::path& destination, sourcemove::RunHooks hooks = {},
                                core::SharedFlag stop = core::make_flag(), core::SharedFlag pause = core::make_flag()) {
        fs::create_directories(destination);
        before_act();
        sourcemove::MoveInputs in{conn, lib, settings, batch, destination.string(), 0, stop, pause, {}, std::move(hooks)};
        return sourcemove::run_source_move(in);
    }
    sourcemove::UndoResult undo(int64_t run_id, sourcemove::RunHooks hooks = {}, core::SharedFlag stop = core::make_flag(),
                                core::SharedFlag pause = core::make_flag()) {
        before_act();
        sourcemove::UndoInputs in{conn, run_id, 0, stop, pause, {}, std::move(hooks), lib, settings};
        return sourcemove::run_source_move_undo(in);
    }

  private:
    bool acted_ = false;
};

}  // namespace sourcemove_testing
