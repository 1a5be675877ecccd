// The import a user waits for, scan and Go together, over a card like a user's: camera JPEGs of
// several makers and sizes (8, 12 and 24 MP) with their EXIF and colour profiles (sRGB, Adobe
// RGB with and without a profile, Display P3, a calibrated display's), one in ten with a sign
// on it, and some phone HEICs and PNGs: of 150, 112 JPEGs, 19 HEICs and 19 PNGs, all of 8 to 24
// MP. Each run makes a fresh library, scans the card and
// goes, with the workers the governor grants as the program starts (startup_grant.h: Low power
// while the user is at the computer), the words read during the import as the first-run wizard
// recommends; then the same at Full power, and at Full power with the words read later.
// The peer, in the same run on the same files: `cp` of the card, `sync` and `b3sum` of both
// sides. Prints files/s of Go and of scan and Go, the ratio to the peer (peer time ÷ Go time,
// and peer time ÷ the time of scan and Go, since the scan does the picture work Go then takes)
// and the process's peak resident memory in the scan and in Go, then each figure the import is
// aimed at beside its aim.
// ORRERIUM_BENCH_FILES sets the number of photos (default 150), ORRERIUM_BENCH_DIR the folder
// the card and the libraries are made in (default a fresh folder under /tmp; a card already
// there is used as it is). It holds itself to 8 of the processors it may use, as `taskset -c
// 0-7` would, since its aims are set for 8 cores.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/modules.h"
#include "bench_common.h"
#include "camera_jpegs.h"
#include "catalog/catalog.h"
#include "governor/compute.h"
#include "imaging/imaging.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "startup_grant.h"
#include "text_photos.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

using bench_common::process_cpu_seconds;

using bench_common::quoted;

// The process's peak resident memory is counted again from now (Linux: clear_refs 5), from
// what it holds once the memory freed before is given back, as a program started for this
// import would begin.
void reset_peak_memory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A figure of /proc/self/status in MiB: "VmHWM:" the peak resident memory since the last
// reset, "VmRSS:" what is resident now.
double status_mib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return -1;
}
double peak_memory_mib() { return status_mib("VmHWM:"); }

const bench_photos::Camera kCameras[] = {
    {"Canon", "Canon EOS 90D", 6000, 4000},       {"NIKON CORPORATION", "NIKON Z 6_2", 6048, 4024},
    {"SONY", "ILCE-7M3", 6000, 4000},             {"FUJIFILM", "X-T4", 4000, 3000},
    {"Apple", "iPhone 13", 4032, 3024},           {"samsung", "SM-G991B", 4000, 3000},
    {"OLYMPUS CORPORATION", "E-M10MarkIII", 3456, 2592}, {"Google", "Pixel 7", 4080, 3072},
};

// Whether photo i of the card is a PNG, spread evenly: 19 in 150. The photo before each PNG is
// a HEIC (19 in 150 too), the rest are JPEGs (112 of 150).
bool png_at(std::size_t i) { return (i + 1) * 19 / 150 != i * 19 / 150; }

// The card: 112 JPEGs (one in ten of them with a sign), 19 PNGs and 19 HEICs of 150. True
// when every file is there.
bool make_card(const fs::path& source, std::size_t n, std::size_t& jpegs, std::size_t& pngs, std::size_t& heics,
               uint64_t& bytes) {
    fs::create_directories(source);
    jpegs = pngs = heics = 0;
    bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string taken = fmt::format("2024:{:02}:{:02} 10:{:02}:00", 1 + i % 12, 1 + i % 28, i % 60);
        fs::path p;
        if (png_at(i)) {
            // A PNG as an editor exports it: 3600 × 2400 (8.6 MP), Display P3, no EXIF.
            p = source / fmt::format("export_{:04}.png", i);
            ++pngs;
            if (!fs::exists(p)) {
                auto px = bench_photos::photo_pixels(i, 3600, 2400);
                VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), 3600, 2400, 3, VIPS_FORMAT_UCHAR);
                if (!img) return false;
                img->Type = VIPS_INTERPRETATION_sRGB;
                const auto& icc = bench_photos::display_p3_profile();
                vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, icc.data(), icc.size());
                const int rc = vips_pngsave(img, p.c_str(), "compression", 6, nullptr);
                g_object_unref(img);
                if (rc != 0) return false;
            }
        } else if (png_at(i + 1)) {
            // A phone's HEIC: 4032 × 3024, Display P3, the phone's EXIF, through a JPEG of it.
            p = source / fmt::format("IMG_{:04}.HEIC", i);
            ++heics;
            if (!fs::exists(p)) {
                const fs::path jpeg = source.parent_path() / fmt::format("heic-{}.jpg", i);
                if (!bench_photos::write_photo(jpeg, i, taken, bench_photos::ColourMix::User,
                                               {"Apple", "iPhone 13", 4032, 3024}))
                    return false;
                VipsImage* in = vips_image_new_from_file(jpeg.c_str(), nullptr);
                if (!in) return false;
                const auto& icc = bench_photos::display_p3_profile();
                vips_image_set_blob_copy(in, VIPS_META_ICC_NAME, icc.data(), icc.size());
                const int rc = vips_heifsave(in, p.c_str(), "Q", 50, nullptr);
                g_object_unref(in);
                fs::remove(jpeg);
                if (rc != 0) return false;
            }
        } else {
            p = source / fmt::format("DSC_{:04}.JPG", i);
            ++jpegs;
            if (!fs::exists(p)) {
                bool written = false;
                if (i % 10 == 9) {
                    auto sign = text_photos::sign_photo(i);
                    written = sign.picture.width != 0 && text_photos::write_camera_jpeg(sign.picture, p, taken);
                } else {
                    written = bench_photos::write_photo(p, i, taken, bench_photos::ColourMix::Camera,
                                                        kCameras[i % std::size(kCameras)]);
                }
                if (!written) return false;
            }
        }
        bytes += fs::file_size(p);
    }
    return true;
}

struct Figures {
    double scan = 0, go = 0, reference = 0, cpu = 0, scan_peak_mib = 0, go_peak_mib = 0;
    double scan_start_mib = 0, go_start_mib = 0;  // resident when each began
    uint64_t workers = 0, copies = 0;
    int64_t placed = 0, read_for_words = 0, with_words = 0;
};

std::optional<std::string> import_once(const fs::path& dir, const fs::path& card, const fs::path& source,
                                       const settings::Settings& base, std::string_view label, Figures& out) {
    const fs::path library = dir / fmt::format("library-{}", label);
    const fs::path reference = dir / fmt::format("reference-{}", label);
    fs::remove_all(library);
    fs::remove_all(reference);
    fs::create_directories(library);
    settings::Settings s = base;
    s.library_root = library.string();
    auto conn = catalog::create_catalog(library);
    if (!conn) return conn.error();
    const core::Json source_json{{"entry_id", 1}, {"entry_kind", "folder"}, {"path", card.string()}};
    auto st = conn->prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
    st->bind(1, source_json.dump());
    (void)st->run();
    const int64_t plan = conn->last_insert_rowid();
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

    // The peer first, on the same files.
    const std::string cmd = fmt::format("cp -r {} {} && sync && b3sum {}/* {}/* > /dev/null", quoted(source),
                                        quoted(reference), quoted(source), quoted(reference));
    const auto ref_start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return "cp, sync or b3sum failed (is b3sum installed?)";
    out.reference = seconds_since(ref_start);
    fs::remove_all(reference);

    const auto grant = importplan::go_worker_counts(source.string(), library.string(), s.perf_mode);
    out.workers = grant.workers;
    out.copies = grant.copies;
    reset_peak_memory();
    out.scan_start_mib = status_mib("VmRSS:");
    const double cpu_start = process_cpu_seconds();
    {
        const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
        const auto start = Clock::now();
        auto scanned = importplan::run_import_scan(in);
        out.scan = seconds_since(start);
        out.scan_peak_mib = peak_memory_mib();
        if (scanned.kind != jobs::JobOutcome::Kind::Done) return scanned.error;
    }
    (void)conn->exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));
    const core::Json params{{"mode", "go"}, {"plan_id", plan}};
    reset_peak_memory();
    out.go_start_mib = status_mib("VmRSS:");
    importplan::GoInputs in{*conn, library, s, params, stop, pause, nullptr, std::nullopt, {}, {}};
    const auto start = Clock::now();
    const auto outcome = importplan::run_import_go(in);
    out.go = seconds_since(start);
    out.cpu = process_cpu_seconds() - cpu_start;
    out.go_peak_mib = peak_memory_mib();
    if (outcome.kind != jobs::JobOutcome::Kind::Done) return outcome.error;
    out.placed = conn->query_int("SELECT COUNT(*) FROM photos").value_or(std::nullopt).value_or(-1);
    out.read_for_words = conn->query_int("SELECT COUNT(*) FROM photo_text").value_or(std::nullopt).value_or(0);
    out.with_words =
        conn->query_int("SELECT COUNT(*) FROM photo_text WHERE word_count > 0").value_or(std::nullopt).value_or(0);
    if (!std::getenv("ORRERIUM_BENCH_KEEP")) fs::remove_all(library);
    return std::nullopt;
}

void BM_ImportUserCorpus(benchmark::State& state) {
    (void)imaging::start();
    app::register_all_analysers();
    const fs::path dir = bench_common::bench_dir("import-user-corpus");
    const fs::path card = dir / "card";
    const fs::path source = card / "DCIM" / "100PHOTO";
    const std::size_t n = bench_common::file_count(150);
    constexpr int kAimCores = 8;
    const bench_common::OnCores on_cores(kAimCores);
    std::size_t jpegs = 0, pngs = 0, heics = 0;
    uint64_t bytes = 0;
    if (!make_card(source, n, jpegs, pngs, heics, bytes)) {
        state.SkipWithError("could not write the pictures (is libheif's HEVC encoder installed?)");
        return;
    }
    // A card just written is still in dirty pages: the first peer's `sync` would write it out.
    if (std::system("sync") != 0) {
        state.SkipWithError("sync failed");
        return;
    }
    const double cores = static_cast<double>(compute::logical_cores());
    struct Run {
        const char* label;
        bool words;
        bool full_power;
        Figures f;
    };
    Run runs[] = {{"recommended", true, false, {}}, {"recommended-full-power", true, true, {}},
                  {"words-later-full-power", false, true, {}}};
    for (auto _ : state) {
        for (Run& run : runs) {
            settings::Settings s;
            s.governor.disk_floor_enforced = false;
            s.ocr_on_import = run.words;
            settings::publish_mode_and_switches(s);
            bench_grant::AsTheProgramStarts started(s);
            if (run.full_power) started.pin_full_power();
            if (auto why = import_once(dir, card, source, s, run.label, run.f)) {
                state.SkipWithError(why->c_str());
                return;
            }
        }
        settings::Settings plain;
        settings::publish_mode_and_switches(plain);
        std::printf(
            "a user's card: %zu photos (%zu JPEGs of %zu makers at 9 to 24 MP, %zu HEIC at 12 MP, %zu PNG at 8.6 MP; "
            "Display P3 and Adobe RGB among them), %.0f MB, on %.0f cores\n"
            "  how these pictures differ from a user's: they are made (smooth light, a colour wash and sensor noise, "
            "not scenes), the HEICs are libheif's single images (a phone writes a grid of 512-pixel tiles with a "
            "thumbnail and depth) and the PNGs carry no EXIF\n",
            n, jpegs, std::size(kCameras), heics, pngs, static_cast<double>(bytes) / 1e6, cores);
        for (const Run& run : runs) {
            const Figures& f = run.f;
            const double dn = static_cast<double>(n);
            std::printf(
                "  %-23s %llu workers, %llu copies: scan %.2f s, Go %.2f s = Go %.2f files/s, scan+Go %.2f files/s; "
                "%.3f processor-s a photo; peak memory %.0f MiB in the scan (from %.0f at its start), %.0f MiB in Go "
                "(from %.0f); %lld placed, %lld read for words, %lld with words\n"
                "  %-23s cp + sync + b3sum %.2f s = %.2f files/s; ratio (peer time / Go time) %.2f, (peer time / scan "
                "and Go time) %.2f\n",
                run.label, static_cast<unsigned long long>(f.workers), static_cast<unsigned long long>(f.copies), f.scan,
                f.go, dn / f.go, dn / (f.scan + f.go), f.cpu / dn, f.scan_peak_mib, f.scan_start_mib, f.go_peak_mib,
                f.go_start_mib,
                static_cast<long long>(f.placed), static_cast<long long>(f.read_for_words),
                static_cast<long long>(f.with_words), "", f.reference, dn / f.reference, f.reference / f.go,
                f.reference / (f.scan + f.go));
        }
        double full_power_peak = 0;
        for (const Run& run : runs)
            if (run.full_power) full_power_peak = std::max({full_power_peak, run.f.scan_peak_mib, run.f.go_peak_mib});
        const Figures& rec = runs[0].f;
        const Figures& full_words = runs[1].f;
        std::printf("  aims, %s: recommended import (%llu workers as the program starts) scan and Go %s files/s (Go "
                    "%.2f files/s); Go at Full power with the words / cp + sync + b3sum %s; peak memory at Full "
                    "power %s MiB\n",
                    on_cores.said(kAimCores).c_str(), static_cast<unsigned long long>(rec.workers),
                    bench_common::against_aim(static_cast<double>(n) / (rec.scan + rec.go), 8).c_str(),
                    static_cast<double>(n) / rec.go,
                    bench_common::against_aim(full_words.reference / full_words.go, 0.6).c_str(),
                    bench_common::against_aim(full_power_peak, 1024, false, 0).c_str());
        state.counters["go_files_per_s"] = static_cast<double>(n) / runs[0].f.go;
        state.counters["scan_go_files_per_s"] = static_cast<double>(n) / (runs[0].f.scan + runs[0].f.go);
        state.counters["full_power_ratio"] = runs[1].f.reference / runs[1].f.go;
        state.counters["full_power_scan_go_ratio"] = runs[1].f.reference / (runs[1].f.scan + runs[1].f.go);
        for (const Run& run : runs)
            state.counters["peak_mib"] = std::max({state.counters["peak_mib"].value, run.f.scan_peak_mib, run.f.go_peak_mib});
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_ImportUserCorpus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
