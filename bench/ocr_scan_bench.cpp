// The text scan (`ocr_scan`, what `ocr_scan_start` starts) against the `tesseract` command
// line on the same text-bearing pictures (text_photos.h: signs in camera photos, one of them
// stored on its side, photographed pages, screenshots) with the same number of processes:
// first the scan with the workers the governor grants as the program starts (startup_grant.h:
// Low power while the user is at the computer), then with Full power pinned; the command line
// run each time by `xargs -P` with as many processes as the scan had workers, each on one
// thread (OMP_THREAD_LIMIT=1, as tesseract asks of parallel runs), the same language. Prints
// the time and the processor time a picture of both, the ratio (command line time ÷ scan
// time: 1.0 means the scan keeps up), and the words each found: all of them, those set in the
// pictures, and those both found.
// ORRERIUM_BENCH_FILES sets the number of pictures (default 12).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "governor/governor.h"
#include "imaging/imaging.h"
#include "jobs/progress.h"
#include "ocr/ocr.h"
#include "startup_grant.h"
#include "text_photos.h"

namespace {

namespace fs = std::filesystem;

using bench_common::process_cpu_seconds;

// User plus system time of child processes that have ended and been waited for, as a total since
// the program began, so callers take the difference of two readings. `std::system` waits for the
// shell, which waits for `xargs` and its runs, so their time is in the total once it returns.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using bench_common::quoted;

// A file that cannot be opened gives an empty string, so a picture without an output file counts
// as one in which no words were found.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Word counts summed over pictures: `set` is what the pictures carry, `found` what a reader
// returned, `found_set` the overlap of those two. `both` is filled only in the scan's tallies and
// stays 0 in the command line's.
struct Tally {
    std::size_t set = 0, found = 0, found_set = 0, both = 0;
};

// Makes the pictures once, then for each power setting builds a catalog, times the scan, times the
// command line on the same files with the same worker count, and compares the words. A failing
// step skips the benchmark with an error, as figures from half a comparison would mean nothing.
void BM_OcrScanAgainstTesseract(benchmark::State& state) {
    (void)imaging::start();
    const fs::path dir = bench_common::bench_dir("ocr-scan");
    const fs::path root = dir / "library";
    const std::size_t n = bench_common::file_count(12);
    std::vector<text_photos::Made> pictures;
    for (std::size_t i = 0; i < n; ++i) {
        // Made below the library root, because the catalog rows hold paths relative to it.
        auto made = text_photos::make(i, root / "pictures");
        if (made.file.empty()) {
            state.SkipWithError("could not make the pictures");
            return;
        }
        pictures.push_back(std::move(made));
    }
    const settings::Settings user;
    bench_grant::AsTheProgramStarts started(user);

    for (auto _ : state) {
        // The granted workers come first and the pin second. The label and the worker count are
        // read after the pin, so they describe the pass that is about to run.
        for (const bool full_power : {false, true}) {
            if (full_power) started.pin_full_power();
            const std::string grant = bench_grant::AsTheProgramStarts::label();
            // What the scan asks the governor for, asked the same way.
            const uint64_t workers = governor::job_workers_now(user.perf_mode, root.string());
            // Keeps the second pass from starting with the photos and recognised text of the
            // first.
            fs::remove(root / ".orrerium" / "catalog.db");
            auto conn = catalog::create_catalog(root);
            if (!conn) {
                state.SkipWithError(conn.error().c_str());
                return;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::string rel = fs::relative(pictures[i].file, root).string();
                auto st = conn->prepare(
                    "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, 1, "
                    "'2024-01-01 00:00:00', 2024, 1, ?3, ?4)");
                // Picture i becomes photo i + 1, and the word count below looks its text up by
                // that id. The hash only has to differ between rows: picture 0 is id 1 with hash
                // "h0".
                st->bind(1, static_cast<int64_t>(i + 1)).bind(2, fmt::format("h{}", i)).bind(3, rel);
                st->bind(4, pictures[i].file.filename().string());
                (void)st->run();
            }
            (void)conn->exec("INSERT INTO jobs(id, kind, state) VALUES (1, 'ocr_scan', 'running')");

            settings::Settings s = user;
            // The same id as the row put into `jobs` above and the one given to the progress
            // reporter.
            const core::Json params{{"job_id", 1}};
            const std::string kind = "ocr_scan";
            const jobs::BodyChoice choice{"ocr_scan", {}, {}, {}, {}};
            auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
            jobs::ProgressReporter progress("ocr_scan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
            jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(false), core::make_flag(false), progress};

            const double cpu_start = process_cpu_seconds();
            const auto job_start = bench_common::Clock::now();
            const auto outcome = ocr::run_ocr_scan(in);
            const double job_s = bench_common::seconds_since(job_start);
            const double job_cpu = process_cpu_seconds() - cpu_start;
            if (outcome.kind != jobs::JobOutcome::Kind::Done) {
                state.SkipWithError(("the scan did not finish: " + outcome.error).c_str());
                return;
            }
            const auto votes = conn->query_int("SELECT COUNT(*) FROM photo_orientation WHERE suggested_rotation='cw90'");

            // The command line on the same files, as many at once as the scan had workers.
            const fs::path out = dir / "tesseract";
            // Emptied so that text left by the pass before cannot be counted for this one.
            fs::remove_all(out);
            fs::create_directories(out);
            const fs::path list = dir / "tesseract-list";
            {
                // The inner block closes the stream, so the list is fully written before `xargs`
                // reads it.
                std::ofstream l(list);
                // Two lines a picture: the input file, then the output name without its ending,
                // since tesseract adds `.txt` itself.
                for (std::size_t i = 0; i < n; ++i) l << pictures[i].file.string() << '\n' << (out / fmt::format("{}", i)).string() << '\n';
            }
            // `-d '\n'` splits at line ends only, so spaces in paths survive, and `-n 2` hands
            // each shell one pair as `$0` and `$1`. With 12 pictures and 4 workers that is 12
            // runs, at most 4 at a time. The language is the one the scan reports, or `eng` if it
            // reports none.
            const std::string cmd = fmt::format(
                "OMP_THREAD_LIMIT=1 xargs -d '\\n' -n 2 -P {} sh -c 'tesseract \"$0\" \"$1\" -l {} >/dev/null 2>&1' < {}",
                workers, outcome.progress.value("language", std::string("eng")), quoted(list));
            const double cli_cpu_start = children_cpu_seconds();
            const auto cli_start = bench_common::Clock::now();
            const int rc = std::system(cmd.c_str());
            const double cli_s = bench_common::seconds_since(cli_start);
            const double cli_cpu = children_cpu_seconds() - cli_cpu_start;
            // `xargs` returns non-zero when any of its runs fails, so a single unread picture ends
            // the benchmark here.
            if (rc != 0) {
                state.SkipWithError("the tesseract command line failed (is tesseract-ocr installed?)");
                return;
            }

            Tally kinds[4], all, cli_kinds[4], cli_all;
            for (std::size_t i = 0; i < n; ++i) {
                // A failed query, a missing row and a null text all end as an empty string, which
                // counts as no words found.
                const auto job_words = text_photos::words_of(
                    conn->query_text(fmt::format("SELECT text FROM photo_text WHERE photo_id={}", i + 1)).value_or(std::nullopt).value_or(""));
                const auto cli_words = text_photos::words_of(read_file(out / fmt::format("{}.txt", i)));
                const auto& set = pictures[i].words;
                // Each picture is added to its own kind and to the total: one of kind 3 with 5
                // words set adds 5 to `kinds[3].set` and 5 to `all.set`.
                for (Tally* t : {&kinds[pictures[i].kind], &all}) {
                    t->set += set.size();
                    t->found += job_words.size();
                    t->found_set += text_photos::common_words(set, job_words);
                    t->both += text_photos::common_words(cli_words, job_words);
                }
                for (Tally* t : {&cli_kinds[pictures[i].kind], &cli_all}) {
                    t->set += set.size();
                    t->found += cli_words.size();
                    t->found_set += text_photos::common_words(set, cli_words);
                }
            }

            // Above 1 the scan is the faster: 30 s for the command line against 20 s for the scan
            // prints 1.50. The picture count cancels out of the processor time ratio, so the
            // totals are divided directly. A vote count of -1 means the query gave no number.
            std::printf(
                "text scan against the tesseract command line (%s): %zu pictures, %llu processes each\n"
                "  scan (ocr_scan):  %.2f s = %.2f pictures/s, %.1f processor-s = %.2f a picture (%s; %lld of the %zu "
                "pictures stored on their side voted cw90)\n"
                "  tesseract CLI:    %.2f s = %.2f pictures/s, %.1f processor-s = %.2f a picture\n"
                "  ratio (command line time / scan time): %.2f; processor time a picture, command line / scan: %.2f\n",
                grant.c_str(), n, static_cast<unsigned long long>(workers), job_s, n / job_s, job_cpu, job_cpu / n,
                outcome.kind == jobs::JobOutcome::Kind::Done ? "done" : "not done",
                static_cast<long long>(votes && *votes ? **votes : -1), static_cast<std::size_t>(kinds[3].set ? std::count_if(pictures.begin(), pictures.end(), [](const text_photos::Made& m) { return m.kind == 3; }) : 0), cli_s, n / cli_s, cli_cpu, cli_cpu / n,
                cli_s / job_s, cli_cpu / job_cpu);
            // Indexed by a picture's `kind`, so the order has to follow those values.
            static constexpr const char* kKinds[] = {"signs in photos", "photographed pages", "screenshots",
                                                     "signs stored on their side"};
            // The fifth round, k = 4, prints the totals.
            for (int k = 0; k < 5; ++k) {
                const Tally& j = k < 4 ? kinds[k] : all;
                const Tally& c = k < 4 ? cli_kinds[k] : cli_all;
                // A kind with no words set gets no row, as can happen with few pictures. Checking
                // the scan's tally is enough, since `set` is summed alike in both.
                if (j.set == 0) continue;
                std::printf("  words, %-27s set %5zu | scan found %5zu, %5zu of them set | command line found %5zu, %5zu "
                            "of them set | found by both %5zu\n",
                            k < 4 ? kKinds[k] : "all:", j.set, j.found, j.found_set, c.found, c.found_set, j.both);
            }
            const std::string tag = full_power ? "full_power_" : "";
            state.counters[tag + "ratio"] = cli_s / job_s;
            state.counters[tag + "cpu_ratio"] = cli_cpu / job_cpu;
            state.counters[tag + "workers"] = static_cast<double>(workers);
            // The word counts are exported from the first pass only; the printed table shows them
            // for both.
            if (!full_power) {
                state.counters["scan_words_set"] = static_cast<double>(all.found_set);
                state.counters["cli_words_set"] = static_cast<double>(cli_all.found_set);
            }
            if (full_power) started.unpin();
        }
    }
    // A folder named by the user is kept. The error code overload keeps a failed removal from
    // throwing after the results are in.
    std::error_code ec;
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir, ec);
}

// One iteration already holds both passes. The library's own time also covers catalog setup and
// the command line runs, so the figures to compare are the counters.
BENCHMARK(BM_OcrScanAgainstTesseract)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
