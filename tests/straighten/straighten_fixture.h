// A library with its catalog and an archive folder beside it to straighten, and the two
// stages of the `archive_straighten` job run on the test's thread with the catalog's own
// connection, as the job runner would run them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "core/threads.h"
#include "jobs/clock.h"
#include "jobs/executor.h"
#include "jobs/progress.h"
#include "settings/settings.h"
#include "straighten/plan.h"
#include "straighten/run.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace straighten_testing {

namespace fs = std::filesystem;

// Makes missing parent folders first, since opening a stream creates none. An existing file is
// replaced, not appended to, and binary mode keeps the bytes exactly as given.
inline void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link gives its own time and not its target's. Seconds and nanoseconds
// join in one number: 2 s and 5 ns give 2000000005. A path that cannot be read gives -1.
inline int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Members are initialised in the order they are declared, so `dir` must stay above `library` and
// `root`, which are built from it.
struct Archive {
    testing_support::TempDir dir;
    settings::Settings s;
    catalog::Connection conn;
    fs::path library = dir / "library";
    fs::path root = dir / "archive";
    core::SharedFlag stop = core::make_flag();
    core::SharedFlag pause = core::make_flag();
    jobs::ProgressReporter reporter{"archive_straighten", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock()};

    Archive() {
        s.library_root = library.string();
        s.perf_mode = settings::PerfMode::LowPower;
        auto c = testing_support::fresh_catalog(library);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        if (c) conn = std::move(*c);
        fs::create_directories(root);
    }

    jobs::JobOutcome plan(const std::string& folder, const std::string& depth = "fast",
                          const straighten::WalkOptions& o = {}) {
        const core::Json params{{"mode", "plan"}, {"root", folder}, {"depth", depth}};
        return run_body(params, [&](jobs::JobInputs& in) { return straighten::run_planning(in, o); });
    }
    jobs::JobOutcome plan() { return plan(root.string()); }

    jobs::JobOutcome move(int64_t plan_id, const straighten::RunHooks& hooks = {}) {
        const core::Json params{{"mode", "move"}, {"plan_id", plan_id}};
        return run_body(params, [&](jobs::JobInputs& in) { return straighten::run_straighten(in, hooks); });
    }
    // Stamps the plan's row directly, with no job run. An id that matches no row changes nothing
    // and still passes.
    void approve(int64_t plan_id) {
        ASSERT_TRUE(conn.exec("UPDATE straighten_plans SET approved_at=datetime('now') WHERE id=" + std::to_string(plan_id)));
    }

    // The outer check is for a failed query, the inner one for a missing value. Both give -1, but
    // only the failure is recorded against the test.
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : -1;
    }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : "<null>";
    }

  private:
    // Both stages pass through here and differ only in `params` and `body`. They share the
    // fixture's connection, flags and reporter, so a flag left set by one run is still set when
    // the next begins.
    template <class Body>
    jobs::JobOutcome run_body(const core::Json& params, Body&& body) {
        const std::string kind = "archive_straighten";
        auto choice = jobs::choose_body(kind, params);
        EXPECT_TRUE(choice);
        jobs::JobInputs in{conn, kind, library, s, params, *choice, stop, pause, reporter};
        return body(in);
    }
};

}  // namespace straighten_testing
