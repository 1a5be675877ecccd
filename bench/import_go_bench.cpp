// Go of an import plan in copy mode over a folder of camera-sized JPEGs, the whole pipeline
// (copy, fsync, re-read, hash, metadata, thumbnail, catalog rows), with the copy workers the
// governor grants: once at the default power and once with Full power pinned, each printing
// how many of the machine's cores were busy on average (processor time ÷ wall time). The reference, on the same files in the same run: `cp` of the folder,
// `sync`, and `b3sum` of both sides, which copies, makes durable and proves the bytes the
// way Go does, without any of the photo work. Prints files/s and MB/s of both and the ratio
// (reference time ÷ Go time: 1.0 means Go keeps up with the plain tools).
// ORRERIUM_BENCH_FILES sets the number of files (default 300), ORRERIUM_BENCH_DIR the folder
// the source and the library are made in (default a fresh folder under /tmp).
// BM_GoRecommendedImport, below, is the import with the first-run wizard's recommended choice
// of reading the words during every import, on 8 cores (it holds itself to 8 of the
// processors it may use, as `taskset -c 0-7` would).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "app/modules.h"
#include "catalog/catalog.h"
#include "governor/compute.h"
#include "governor/governor.h"
#include "imaging/imaging.h"
#include "queue/stages.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "importplan/plan_sources.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "startup_grant.h"
#include "text_photos.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

std::size_t file_count() { return bench_common::file_count(300); }

fs::path bench_dir() { return bench_common::bench_dir("import-go"); }

using bench_common::process_cpu_seconds;

using bench_common::quoted;

struct GoFigures {
    double seconds = 0, cpu = 0, reference = 0, scan = 0;
    uint64_t workers = 0, copies = 0;
};

// One Go over the card into a fresh library, with the reference taken right before it on
// the same files. Empty figures and the reason when something failed.
std::optional<std::string> go_once(const fs::path& dir, const fs::path& source, const settings::Settings& base,
                                   std::string_view label, GoFigures& out,
                                   const std::function<void(catalog::Connection&)>& after = {}) {
    const fs::path library = dir / fmt::format("library-{}", label);
    const fs::path reference = dir / fmt::format("reference-{}", label);
    fs::remove_all(library);
    fs::remove_all(reference);
    fs::create_directories(library);
    settings::Settings s = base;
    s.library_root = library.string();
    auto conn = catalog::create_catalog(library);
    if (!conn) return conn.error();
    const core::Json source_json{{"entry_id", 1}, {"entry_kind", "folder"}, {"path", (dir / "card").string()}};
    auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
    st->bind(1, source_json.dump());
    (void)st->run();
    const int64_t plan = conn->last_insert_rowid();
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    {
        const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
        const auto scan_start = Clock::now();
        auto scanned = importplan::run_import_scan(in);
        out.scan = seconds_since(scan_start);
        if (scanned.kind != jobs::JobOutcome::Kind::Done) return scanned.error;
    }
    (void)conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));

    // The reference on the same files, right before Go, with the same files as warm.
    const std::string cmd = fmt::format("cp -r {} {} && sync && b3sum {}/* {}/* > /dev/null", quoted(source),
                                        quoted(reference), quoted(source), quoted(reference));
    const auto ref_start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return "cp, sync or b3sum failed (is b3sum installed?)";
    out.reference = seconds_since(ref_start);
    fs::remove_all(reference);

    const auto grant = importplan::go_worker_counts(source.string(), library.string(), s.perf_mode);
    out.workers = grant.workers;
    out.copies = grant.copies;
    for (auto& t : queue::STAGE_TOTAL_NS) t = 0;
    const core::Json params{{"mode", "go"}, {"plan_id", plan}};
    importplan::GoInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}, {}};
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    const auto outcome = importplan::run_import_go(in);
    out.seconds = seconds_since(start);
    out.cpu = process_cpu_seconds() - cpu_start;
    if (outcome.kind != jobs::JobOutcome::Kind::Done) return outcome.error;
    const auto placed = conn->query_int("SELECT COUNT(*) FROM photos");
    static constexpr const char* kStages[] = {"walk", "archive", "copy+hash", "verify", "fingerprint",
                                              "thumbnail", "check library", "filing", "catalog", "archive copy"};
    std::printf("[%.*s] granted at the start: %llu workers, %llu copies at once; %lld placed\n",
                static_cast<int>(label.size()), label.data(), static_cast<unsigned long long>(out.workers),
                static_cast<unsigned long long>(out.copies),
                static_cast<long long>(placed && *placed ? **placed : -1));
    for (std::size_t i = 0; i < queue::STAGE_TOTAL_NS.size() && i < 10; ++i)
        if (queue::STAGE_TOTAL_NS[i] > 0)
            std::printf("  stage %-14s %.2f s (all threads)\n", kStages[i],
                        static_cast<double>(queue::STAGE_TOTAL_NS[i].load()) / 1e9);
    if (after) after(*conn);
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(library);
    return std::nullopt;
}

void BM_GoCopyOfCameraJpegs(benchmark::State& state) {
    (void)imaging::start();
    app::register_all_analysers();  // Go takes its first look at each photo as the program does
    const fs::path dir = bench_dir();
    const fs::path source = dir / "card" / "DCIM" / "100CANON";
    const std::size_t n = file_count();
    fs::create_directories(source);
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path p = source / fmt::format("IMG_{:04}.JPG", i);
        const std::string taken = fmt::format("2024:{:02}:{:02} 10:{:02}:00", 1 + i % 12, 1 + i % 28, i % 60);
        if (!fs::exists(p) && !bench_photos::write_photo(p, i, taken)) {
            state.SkipWithError("could not write the pictures");
            return;
        }
        bytes += fs::file_size(p);
    }
    settings::Settings s;
    s.governor.disk_floor_enforced = false;
    const double mb = static_cast<double>(bytes) / 1e6;
    const double cores = static_cast<double>(compute::logical_cores());

    for (auto _ : state) {
        // The default power: the governor as the program starts it for a new user, sampling
        // this machine (with nobody at a keyboard it counts the user as present: while-using,
        // low power).
        bench_grant::AsTheProgramStarts started(s);
        GoFigures usual;
        if (auto why = go_once(dir, source, s, "default power", usual)) {
            state.SkipWithError(why->c_str());
            return;
        }
        // Full power pinned, as the power card's button does before Go.
        started.pin_full_power();
        GoFigures full;
        auto why = go_once(dir, source, s, "Full power", full);
        if (why) {
            state.SkipWithError(why->c_str());
            return;
        }
        for (const auto& [label, f] : {std::pair<const char*, const GoFigures&>{"default power", usual},
                                       std::pair<const char*, const GoFigures&>{"Full power", full}}) {
            std::printf(
                "import Go (copy), %s: %zu JPEGs, %.1f MB in %.2f s = %.1f files/s, %.1f MB/s; %.2f s of processor "
                "time = %.1f of %.0f cores busy on average\n"
                "  cp + sync + b3sum of both sides: %.2f s = %.1f files/s, %.1f MB/s\n"
                "  ratio (reference time / Go time): %.2f; with the scan before it (what the user waits for): "
                "%.2f s = %.1f files/s\n",
                label, n, mb, f.seconds, static_cast<double>(n) / f.seconds, mb / f.seconds, f.cpu, f.cpu / f.seconds,
                cores, f.reference, static_cast<double>(n) / f.reference, mb / f.reference, f.reference / f.seconds,
                f.scan + f.seconds, static_cast<double>(n) / (f.scan + f.seconds));
        }
        std::printf("  these pictures are not a user's: one camera's 12 MP JPEGs, no HEIC, PNG or larger photos "
                    "(BM_ImportUserCorpus imports a card like a user's)\n");
        state.counters["files_per_s"] = static_cast<double>(n) / full.seconds;
        state.counters["ratio"] = full.reference / full.seconds;
        state.counters["cores_busy"] = full.cpu / full.seconds;
        state.counters["default_ratio"] = usual.reference / usual.seconds;
        state.counters["default_cores_busy"] = usual.cpu / usual.seconds;
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_GoCopyOfCameraJpegs)->Iterations(1)->Unit(benchmark::kSecond);

// The import a new user meets: the first-run wizard's recommended choice for words (read
// during every import) with the governor as the program starts it on this machine, over
// camera-like 12 MP photos, one in ten of them with a sign on it; against the same import with
// the words read later and Full power pinned, with the words read later at the starting
// power, and with the words read and Full power pinned (against `cp`, `sync` and `b3sum`). The photos' colours come in one of camera_jpegs.h's mixes: a user's (one in three
// needs a conversion to sRGB) or a camera-like set's (four in five: no profile with the
// uncalibrated colour space, Adobe RGB, display profiles).
// Prints files/s, processor time a photo and the ratio of the recommended import's files/s
// to the fastest one's, the words of the signs found at import, and each figure the import is
// aimed at beside its aim.
// ORRERIUM_BENCH_FILES sets the number of photos (default 150).
void BM_GoRecommendedImport(benchmark::State& state, bench_photos::ColourMix mix) {
    (void)imaging::start();
    app::register_all_analysers();
    const fs::path top = bench_common::bench_dir("import-recommended");
    const fs::path dir = top / bench_photos::mix_label(mix);
    const fs::path source = dir / "card" / "DCIM" / "100CANON";
    const std::size_t n = bench_common::file_count(150);
    constexpr int kAimCores = 8;
    const bench_common::OnCores on_cores(kAimCores);
    fs::create_directories(source);
    std::map<std::string, std::vector<std::string>> signs;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = fmt::format("IMG_{:04}.JPG", i);
        const fs::path p = source / name;
        const std::string taken = fmt::format("2024:{:02}:{:02} 10:{:02}:00", 1 + i % 12, 1 + i % 28, i % 60);
        bool written = true;
        if (i % 10 == 9) {
            auto sign = text_photos::sign_photo(i);
            if (sign.picture.width == 0) written = false;
            else if (!fs::exists(p)) written = text_photos::write_camera_jpeg(sign.picture, p, taken);
            signs[name] = std::move(sign.words);
        } else if (!fs::exists(p)) {
            written = bench_photos::write_photo(p, i, taken, mix);
        }
        if (!written) {
            state.SkipWithError("could not write the pictures");
            return;
        }
    }
    const double cores = static_cast<double>(compute::logical_cores());

    struct Run {
        const char* label;
        bool words_at_import;
        bool full_power;
        GoFigures figures;
        std::size_t sign_words = 0, sign_words_found = 0, photos_read = 0;
    };
    Run runs[] = {{"recommended", true, false, {}}, {"words-later", false, false, {}},
                  {"words-later-full-power", false, true, {}}, {"words-full-power", true, true, {}}};
    for (auto _ : state) {
        for (Run& run : runs) {
            settings::Settings s;
            s.governor.disk_floor_enforced = false;
            s.ocr_on_import = run.words_at_import;
            settings::publish_mode_and_switches(s);
            // The governor as the program starts it for a new user, sampling this machine;
            // with nobody at a keyboard it counts the user as present.
            bench_grant::AsTheProgramStarts started(s);
            if (run.full_power) started.pin_full_power();
            auto why = go_once(dir, source, s, run.label, run.figures, [&](catalog::Connection& conn) {
                run.photos_read = static_cast<std::size_t>(
                    conn.query_int("SELECT COUNT(*) FROM photo_text").value_or(std::nullopt).value_or(0));
                for (const auto& [name, words] : signs) {
                    auto st = conn.prepare(
                        "SELECT t.text FROM photo_text t JOIN photos p ON p.id = t.photo_id WHERE p.original_name = ?1");
                    st->bind(1, name);
                    std::string text;
                    if (auto row = st->step(); row && *row) text = st->column_text(0);
                    run.sign_words += words.size();
                    run.sign_words_found += text_photos::common_words(words, text_photos::words_of(text));
                }
            });
            if (why) {
                state.SkipWithError(why->c_str());
                return;
            }
        }
        settings::Settings plain;
        settings::publish_mode_and_switches(plain);

        const Run& fastest = runs[2];
        for (const Run& run : runs) {
            const GoFigures& f = run.figures;
            std::printf("import Go, %s colours, %-22s %zu photos in %.2f s = %.2f files/s (scan and Go %.2f s = %.2f "
                        "files/s); %.3f processor-s a photo = %.1f of %.0f "
                        "cores busy; %llu workers, %llu copies at once; %zu photos read for words, %zu of the %zu "
                        "words on %zu signs found\n"
                        "  %-45s cp + sync + b3sum of both sides %.2f s = %.2f files/s; ratio (peer time / Go time) "
                        "%.2f, (peer time / scan and Go time) %.2f\n",
                        bench_photos::mix_label(mix), run.label, n, f.seconds, static_cast<double>(n) / f.seconds,
                        f.scan + f.seconds, static_cast<double>(n) / (f.scan + f.seconds), f.cpu / static_cast<double>(n),
                        f.cpu / f.seconds, cores, static_cast<unsigned long long>(f.workers),
                        static_cast<unsigned long long>(f.copies), run.photos_read, run.sign_words_found,
                        run.sign_words, signs.size(), "", f.reference, static_cast<double>(n) / f.reference,
                        f.reference / f.seconds, f.reference / (f.scan + f.seconds));
        }
        const double recommended = static_cast<double>(n) / runs[0].figures.seconds;
        std::printf("  recommended import / words later at Full power (files/s): %.2f; cp + sync + b3sum of both sides "
                    "%.2f s\n",
                    recommended / (static_cast<double>(n) / fastest.figures.seconds), fastest.figures.reference);
        std::printf("  these pictures are not a user's: one camera maker's 12 MP JPEGs, no HEIC, PNG or larger photos "
                    "(BM_ImportUserCorpus imports a card like a user's)\n");
        const GoFigures& rec = runs[0].figures;
        const GoFigures& full_words = runs[3].figures;
        std::printf("  aims, %s colours, %zu photos %s: recommended import (%llu workers as the program starts) Go "
                    "%s files/s, scan and Go %s files/s; Go at Full power with the words / cp + sync + b3sum %s\n",
                    bench_photos::mix_label(mix), n, on_cores.said(kAimCores).c_str(),
                    static_cast<unsigned long long>(rec.workers),
                    bench_common::against_aim(static_cast<double>(n) / rec.seconds, 15).c_str(),
                    bench_common::against_aim(static_cast<double>(n) / (rec.scan + rec.seconds), 12).c_str(),
                    bench_common::against_aim(full_words.reference / full_words.seconds, 0.6).c_str());
        state.counters["files_per_s"] = recommended;
        state.counters["scan_go_files_per_s"] = static_cast<double>(n) / (runs[0].figures.scan + runs[0].figures.seconds);
        state.counters["scan_go_ratio_to_peer"] =
            runs[0].figures.reference / (runs[0].figures.scan + runs[0].figures.seconds);
        state.counters["ratio_to_full_power_words_later"] = recommended / (static_cast<double>(n) / fastest.figures.seconds);
        state.counters["full_power_words_ratio_to_peer"] = full_words.reference / full_words.seconds;
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(top);
}
BENCHMARK_CAPTURE(BM_GoRecommendedImport, user_colours, bench_photos::ColourMix::User)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_GoRecommendedImport, camera_colours, bench_photos::ColourMix::Camera)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
