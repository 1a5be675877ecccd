// Planning the straightening of a folder tree of small files (fast depth), started as the
// page starts it: the `straighten_plan_start` command through the command table, its
// `archive_straighten` job on the program's own job thread, timed until the job has given
// the work gate back. The reference, on the same tree in the same run: `find` listing every
// file with its size and modification time (`find -printf '%s %T@\n'`), the floor any walk
// that reads sizes and times stands on. Both run with the tree's folders in the cache (each
// is run once before it is timed). The ratio is find time ÷ planning time.
// ORRERIUM_BENCH_FILES sets the number of files (default: 10,000 and 100,000),
// ORRERIUM_BENCH_DIR the folder the tree and the library are made in (default a fresh folder
// under /tmp, removed afterwards).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/modules.h"
#include "bench_common.h"
#include "catalog/catalog.h"
#include "command/call_context.h"
#include "core/result.h"
#include "jobs/clock.h"
#include "jobs/executor.h"
#include "jobs/runner.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;
using core::Json;

using bench_common::quoted;

void write_small(const fs::path& p, std::size_t i) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string bytes = fmt::format("file {:08}\n", i);
    (void)::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// What an old archive drive holds: camera folders of JPEGs, RAW files with their JPEG and
// sidecar, screenshots, downloads, videos and a little housekeeping, 25 files to a folder,
// two levels deep.
std::size_t build_tree(const fs::path& root, std::size_t files) {
    std::size_t made = 0;
    for (std::size_t folder = 0; made < files; ++folder) {
        const fs::path dir = root / fmt::format("{:03}", folder / 40) / fmt::format("roll {:02}", folder % 40);
        fs::create_directories(dir);
        for (std::size_t k = 0; k < 25 && made < files; ++k, ++made) {
            const std::size_t i = made;
            std::string name;
            switch (i % 20) {
                case 0: name = fmt::format("IMG_{:05}.CR2", i); break;
                case 1: name = fmt::format("IMG_{:05}.JPG", i - 1); break;
                case 2: name = fmt::format("IMG_{:05}.xmp", i - 2); break;
                case 3: name = fmt::format("Screenshot_2024-02-{:02}-{:06}.png", 1 + i % 28, i); break;
                case 4: name = fmt::format("meme {}.jpg", i); break;
                case 5: name = fmt::format("clip_{}.mov", i); break;
                case 6: name = fmt::format("notes {}.pdf", i); break;
                case 7: name = k == 7 ? "Thumbs.db" : fmt::format("scan_{}.tif", i); break;
                default: name = fmt::format("DSC_{:05}.JPG", i); break;
            }
            write_small(dir / name, i);
        }
    }
    return made;
}

struct Program {
    app::AppState app;
    command::MigrationNotice notice;
    command::NullHost host;
    command::CallContext ctx{app, notice, host};
    command::CommandTable table;

    explicit Program(const fs::path& library) {
        app::register_all_commands(table);
        jobs::install_job_environment(jobs::JobEnvironment{std::make_shared<const jobs::KindTable>(jobs::program_kind_table()),
                                                           &jobs::system_clock(), jobs::WatchdogLimits{}});
        auto s = app.settings_copy();
        s.library_root = library.string();
        app.replace_settings(s);
    }
    Result<Json> call(const std::string& name, Json args) {
        const auto* entry = table.find(name);
        if (!entry) return fail("no command " + name);
        return entry->handler(ctx, command::Invocation{name, std::move(args)});
    }
    void wait_gate_free() {
        while (app.work_gate->load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

void BM_StraightenPlanning(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string label = fmt::format("straighten-{}", n);
    const char* given = std::getenv("ORRERIUM_BENCH_DIR");
    const fs::path dir = given ? fs::path(given) / label : bench_common::bench_dir(label);
    const fs::path root = dir / "archive";
    const fs::path library = dir / "library";
    // The program's own data (the vault list, the settings) stays inside the bench folder.
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "home/config").c_str(), 1);
    fs::create_directories(library);
    std::size_t files = n;
    if (!fs::exists(root)) files = build_tree(root, n);
    {
        auto conn = catalog::create_catalog(library);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
    }
    Program program(library);
    const std::string find = fmt::format("find {} -printf '%s %T@\\n' > /dev/null", quoted(root));
    if (std::system(find.c_str()) != 0) {  // warms the folders' cache for both runs
        state.SkipWithError("find failed");
        return;
    }
    for (auto _ : state) {
        auto conn = catalog::open_catalog(library);
        (void)conn->exec("DELETE FROM straighten_moves; DELETE FROM straighten_dirs; DELETE FROM straighten_plans");
        conn = catalog::Connection();

        const auto find_start = Clock::now();
        if (std::system(find.c_str()) != 0) {
            state.SkipWithError("find failed");
            return;
        }
        const double finding = seconds_since(find_start);

        const auto start = Clock::now();
        auto job = program.call("straighten_plan_start", Json{{"root", root.string()}, {"depth", "fast"}});
        if (!job) {
            state.SkipWithError(job.error().c_str());
            return;
        }
        program.wait_gate_free();
        const double planning = seconds_since(start);

        auto check = catalog::open_catalog(library);
        const auto job_state = check->query_text(fmt::format("SELECT state FROM jobs WHERE id={}", job->get<int64_t>()));
        const auto planned = check->query_int("SELECT COUNT(*) FROM straighten_moves");
        if (!job_state || !*job_state || **job_state != "done") {
            state.SkipWithError("the planning job did not end done");
            return;
        }
        state.counters["files_per_s"] = static_cast<double>(files) / planning;
        state.counters["ratio"] = finding / planning;
        std::printf(
            "straighten planning (fast), %zu files in %zu folders: %.3f s = %.0f files/s, %lld moves planned\n"
            "  find -printf '%%s %%T@\\n' of the same tree: %.3f s\n"
            "  ratio (find time / planning time): %.3f\n",
            files, (files + 24) / 25, planning, static_cast<double>(files) / planning,
            static_cast<long long>(planned && *planned ? **planned : -1), finding, finding / planning);
    }
    jobs::install_job_environment({});
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}

void counts(benchmark::internal::Benchmark* b) {
    if (std::getenv("ORRERIUM_BENCH_FILES")) b->Arg(static_cast<int64_t>(bench_common::file_count(10000)));
    else b->Arg(10000)->Arg(100000);
}
BENCHMARK(BM_StraightenPlanning)->Apply(counts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
