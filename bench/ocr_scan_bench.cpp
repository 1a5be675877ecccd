// The text scan on rendered documents: pages of wrapped English text (every fourth stored a
// quarter turn off, for the orientation vote to find), read by the scan job with the workers
// the governor gives in balanced mode. Prints pictures per second of the job and, as the
// reference on the same pages in the same process, of one plain reading of each page on one
// thread; the job reads each page five times (the stored text and four turns, the first of
// which the stored reading stands for when the page needs no reducing), and a turned page once
// more the way its vote turns it.
// ORRERIUM_BENCH_FILES sets the number of pages (default 8).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "governor/governor.h"
#include "jobs/progress.h"
#include "ocr/ocr.h"
#include "support/text_pictures.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWords[] = {"the",    "library", "keeps",  "every",   "photo",  "safe",    "and",
                                  "reads",  "words",   "inside", "pictures", "of",    "receipts", "tickets",
                                  "signs",  "before",  "filing", "them",    "by",     "year",    "month",
                                  "travel", "boarding", "gate",  "seat",    "flight", "museum",  "concert"};

std::string paragraph(std::mt19937& random, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i) out += (i % 12 == 0) ? ".\n" : " ";
        out += kWords[random() % std::size(kWords)];
    }
    return out + ".";
}

void BM_OcrScanOfRenderedDocuments(benchmark::State& state) {
    const fs::path dir = bench_common::bench_dir("ocr-scan");
    const fs::path root = dir / "library";
    fs::create_directories(root / "pages");
    const std::size_t n = bench_common::file_count(8);
    std::mt19937 random(7);
    std::vector<umbra::Picture> pages;
    for (std::size_t i = 0; i < n; ++i) {
        umbra::Picture page = text_pictures::page(paragraph(random, 120), 150, 60, 1100);
        if (page.width == 0) {
            state.SkipWithError("could not render the pages");
            return;
        }
        if (i % 4 == 3) page = umbra::apply_exif_orientation(page, 8);
        if (!text_pictures::write(page, root / fmt::format("pages/page{:03}.png", i))) {
            state.SkipWithError("could not write the pages");
            return;
        }
        pages.push_back(std::move(page));
    }
    const std::string root_text = root.string();
    const uint64_t workers = std::max<uint64_t>(
        1, governor::budget_for_job(settings::PerfMode::Balanced, std::span<const std::string>(&root_text, 1)).workers_now);

    for (auto _ : state) {
        fs::remove(root / ".orrerium" / "catalog.db");
        auto conn = catalog::create_catalog(root);
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            (void)conn->exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
                                         "VALUES ('h{0}', 1, '2024-01-01 00:00:00', 2024, 1, 'pages/page{0:03}.png', "
                                         "'page{0:03}.png')",
                                         i));
        (void)conn->exec("INSERT INTO jobs(id, kind, state) VALUES (1, 'ocr_scan', 'running')");

        settings::Settings s;
        s.perf_mode = settings::PerfMode::Balanced;
        const core::Json params{{"job_id", 1}};
        const std::string kind = "ocr_scan";
        const jobs::BodyChoice choice{"ocr_scan", {}, {}, {}, {}};
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("ocr_scan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(false), core::make_flag(false), progress};

        const auto job_start = bench_common::Clock::now();
        const auto outcome = ocr::run_ocr_scan(in);
        const double job_s = bench_common::seconds_since(job_start);
        const auto votes = conn->query_int("SELECT COUNT(*) FROM photo_orientation WHERE suggested_rotation='cw90'");

        const auto backend = glimmer::ocr::open_backend();
        uint64_t words = 0;
        const auto plain_start = bench_common::Clock::now();
        for (const auto& page : pages)
            if (auto r = glimmer::ocr::read_text(*backend, page)) words += r->word_count;
        const double plain_s = bench_common::seconds_since(plain_start);

        std::printf("ocr scan: %zu pages, %llu workers: job %.2f s (%.2f pictures/s, %s, %lld turned pages voted cw90 "
                    "of %zu); one plain reading per page on one thread %.2f s (%.2f pictures/s, %llu words); job / "
                    "plain %.2f\n",
                    n, static_cast<unsigned long long>(workers), job_s, n / job_s,
                    outcome.kind == jobs::JobOutcome::Kind::Done ? "done" : "not done",
                    static_cast<long long>(votes && *votes ? **votes : -1), n / 4, plain_s, n / plain_s,
                    static_cast<unsigned long long>(words), job_s / plain_s);
        state.counters["pictures_per_s"] = n / job_s;
        state.counters["plain_pictures_per_s"] = n / plain_s;
    }
    std::error_code ec;
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir, ec);
}

BENCHMARK(BM_OcrScanOfRenderedDocuments)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
