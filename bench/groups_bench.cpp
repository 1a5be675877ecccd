// Look-alike grouping against the clock and against `findimagedupes`:
//   Group100kHashes          100,000 perceptual hashes (a fifth of them in look-alike clusters,
//                            the rest unrelated) indexed and clustered at likeness 98 by the
//                            rebuild's own clustering: one index query per hash, never all pairs.
//                            The goal is under one second; the time is printed with the verdict.
//   LookalikesVsFindimagedupes  a generated corpus of pictures, each also re-encoded smaller
//                            and turned a quarter, searched end to end (decode, hash, group)
//                            by us and by `findimagedupes` on the same files; ratio printed
//                            (below 1: we are faster). ORRERIUM_BENCH_PICTURES sets the number
//                            of base pictures (default 100), ORRERIUM_BENCH_DIR the folder.
//   LookalikeRecallOnFreshCorpora  three corpora made afresh from a seed (bench/lookalike_corpus.h:
//                            300 camera-like photos, 15 half-size re-encoded copies), each
//                            imported as a user does (scan and Go of the photos, then the scan of
//                            the copies), then the copies imported too and the look-alike groups
//                            rebuilt; against `findimagedupes` over the same files. Prints, per
//                            corpus and in all, how many copies each finds with their photo and
//                            how many false pairs (two files together that are not a photo and
//                            its copy), and the rescan's at 97, the threshold a step below the
//                            default (a copy two bits from its photo). ORRERIUM_BENCH_SEED sets the first seed (default: a new
//                            one each run, printed), ORRERIUM_BENCH_PICTURES the photos and
//                            ORRERIUM_BENCH_COPIES the copies of a corpus.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/modules.h"
#include "bench_common.h"
#include "catalog/catalog.h"
#include "duplicates/groups.h"
#include "imaging/phash.h"
#include "imaging/imaging.h"
#include "importplan/import_go.h"
#include "importplan/plan_scan.h"
#include "jobs/progress.h"
#include "lookalike_corpus.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;


std::vector<std::pair<int64_t, uint64_t>> generated_hashes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::vector<std::pair<int64_t, uint64_t>> out;
    out.reserve(n);
    const uint64_t top_clear = ~(uint64_t{1} << 63);
    while (out.size() < n) {
        const uint64_t base = gen() & top_clear;
        out.emplace_back(static_cast<int64_t>(out.size() + 1), base);
        // One base in twenty-five gets four near copies (one or two bits off).
        if (gen() % 25 == 0)
            for (int k = 0; k < 4 && out.size() < n; ++k) {
                uint64_t h = base ^ (uint64_t{1} << (gen() % 63));
                if (k % 2) h ^= uint64_t{1} << (gen() % 63);
                out.emplace_back(static_cast<int64_t>(out.size() + 1), h);
            }
    }
    return out;
}

void BM_Group100kHashes(benchmark::State& state) {
    const auto hashes = generated_hashes(100000);
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto clusters = groups::cluster_hashes(hashes, 98, {});
        const double took = seconds_since(start);
        if (!clusters) {
            state.SkipWithError("the clustering stopped");
            break;
        }
        state.counters["seconds"] = took;
        state.counters["clusters"] = static_cast<double>(clusters->size());
        std::printf("grouping 100,000 hashes at likeness 98: %.3f s, %zu clusters (%s one second)\n", took,
                    clusters->size(), took < 1.0 ? "under" : "NOT under");
    }
}
BENCHMARK(BM_Group100kHashes)->Iterations(1)->Unit(benchmark::kMillisecond);

// A smooth random picture: a small noise field blown up, so that its look is in the low
// frequencies a perceptual hash keeps.
bool write_picture(const fs::path& p, int seed, int width, int height, int quarter_turns, int quality) {
    VipsImage *noise = nullptr, *big = nullptr, *cast = nullptr, *turned = nullptr, *rgb = nullptr;
    VipsImage* bands[3] = {};
    bool ok = vips_gaussnoise(&noise, 12, 9, "sigma", 60.0, "mean", 128.0, "seed", seed, nullptr) == 0 &&
              vips_resize(noise, &big, static_cast<double>(width) / 12, "vscale", static_cast<double>(height) / 9,
                          "kernel", VIPS_KERNEL_LINEAR, nullptr) == 0 &&
              vips_cast(big, &cast, VIPS_FORMAT_UCHAR, nullptr) == 0;
    if (ok) {
        bands[0] = bands[1] = bands[2] = cast;
        ok = vips_bandjoin(bands, &rgb, 3, nullptr) == 0;
    }
    if (ok) {
        rgb->Type = VIPS_INTERPRETATION_sRGB;
        const VipsAngle angle = quarter_turns == 1 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D0;
        ok = vips_rot(rgb, &turned, angle, nullptr) == 0 && vips_jpegsave(turned, p.c_str(), "Q", quality, nullptr) == 0;
    }
    for (VipsImage* img : {noise, big, cast, rgb, turned})
        if (img) g_object_unref(img);
    return ok;
}

void BM_LookalikesVsFindimagedupes(benchmark::State& state) {
    if (std::system("command -v findimagedupes > /dev/null 2>&1") != 0) {
        state.SkipWithError("findimagedupes is not installed (scripts/bootstrap installs it)");
        return;
    }
    if (!imaging::start()) {
        state.SkipWithError("libvips did not start");
        return;
    }
    const char* count_text = std::getenv("ORRERIUM_BENCH_PICTURES");
    const int pictures = count_text && *count_text ? std::atoi(count_text) : 100;
    const char* chosen = std::getenv("ORRERIUM_BENCH_DIR");
    const fs::path dir = (chosen && *chosen ? fs::path(chosen) : fs::temp_directory_path()) /
                         fmt::format("orrerium-groups-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::vector<fs::path> files;
    for (int i = 0; i < pictures; ++i) {
        const fs::path a = dir / fmt::format("p{:04}.jpg", i), b = dir / fmt::format("p{:04}-small.jpg", i),
                       c = dir / fmt::format("p{:04}-turned.jpg", i);
        if (!write_picture(a, i + 1, 1600, 1200, 0, 92) || !write_picture(b, i + 1, 800, 600, 0, 70) ||
            !write_picture(c, i + 1, 1600, 1200, 1, 85)) {
            state.SkipWithError("could not write the corpus");
            fs::remove_all(dir);
            return;
        }
        files.insert(files.end(), {a, b, c});
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::pair<int64_t, uint64_t>> hashes;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (auto h = phash::phash_of_path(files[i])) hashes.emplace_back(static_cast<int64_t>(i + 1), *h);
        const auto clusters = groups::cluster_hashes(hashes, 95, {});
        const double ours = seconds_since(start);
        std::size_t grouped = 0;
        for (const auto& c : *clusters) grouped += c.size();

        // No fingerprint database is given, so findimagedupes reads every file, as we did.
        const auto ref_start = Clock::now();
        const int rc = std::system(fmt::format("findimagedupes -q -t 90% '{}' > '{}/found.txt' 2>/dev/null",
                                               dir.string(), dir.string())
                                       .c_str());
        const double reference = seconds_since(ref_start);
        if (rc != 0) {
            state.SkipWithError("findimagedupes failed");
            break;
        }
        state.counters["ours_s"] = ours;
        state.counters["reference_s"] = reference;
        state.counters["ratio"] = ours / reference;
        std::printf("look-alikes in %zu pictures: ours %.2f s (%zu clusters, %zu pictures grouped), findimagedupes "
                    "%.2f s, ratio %.2f\n",
                    files.size(), ours, clusters->size(), grouped, reference, ours / reference);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LookalikesVsFindimagedupes)->Iterations(1)->Unit(benchmark::kSecond);

// ---- look-alike recall on fresh corpora

// An import plan of the folder, as the queue makes one.
int64_t new_plan(catalog::Connection& conn, const fs::path& folder) {
    const core::Json source{{"entry_id", 1}, {"entry_kind", "folder"}, {"path", folder.string()}};
    auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
    st->bind(1, source.dump());
    (void)st->run();
    return conn.last_insert_rowid();
}

std::optional<std::string> scan_plan(catalog::Connection& conn, const fs::path& library, const settings::Settings& s,
                                     int64_t plan) {
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    const core::Json params{{"mode", "scan"}, {"plan_id", plan}};
    importplan::ScanInputs in{conn, library, s, params, stop, pause, nullptr, std::nullopt, {}};
    const auto outcome = importplan::run_import_scan(in);
    if (outcome.kind != jobs::JobOutcome::Kind::Done) return outcome.error.empty() ? "the scan did not finish" : outcome.error;
    return std::nullopt;
}

std::optional<std::string> go_plan(catalog::Connection& conn, const fs::path& library, const settings::Settings& s,
                                   int64_t plan) {
    (void)conn.exec(fmt::format("UPDATE dup_plans SET transfer_mode='copy', phase='executing' WHERE id={}", plan));
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    const core::Json params{{"mode", "go"}, {"plan_id", plan}};
    importplan::GoInputs in{conn, library, s, params, stop, pause, nullptr, std::nullopt, {}, {}};
    const auto outcome = importplan::run_import_go(in);
    if (outcome.kind != jobs::JobOutcome::Kind::Done) return outcome.error.empty() ? "Go did not finish" : outcome.error;
    return std::nullopt;
}

// How one finder did on one corpus: copies found beside their photo, and pairs of files put
// together that are not a photo and its copy.
struct Tally {
    std::size_t found = 0, copies = 0, false_pairs = 0;
    double seconds = 0;
    Tally& operator+=(const Tally& t) {
        found += t.found;
        copies += t.copies;
        false_pairs += t.false_pairs;
        seconds += t.seconds;
        return *this;
    }
};

// Scores sets of files (by file name) against the corpus: every pair within a set counts.
Tally score_sets(const lookalike_corpus::Corpus& corpus, const std::vector<std::vector<std::string>>& sets) {
    std::map<std::string, std::string> partner;  // copy name -> photo name, and back
    for (std::size_t k = 0; k < corpus.copies.size(); ++k) {
        const std::string copy = corpus.copies[k].filename().string(),
                          photo = corpus.photos[corpus.copied_from[k]].filename().string();
        partner[copy] = photo;
        partner[photo] = copy;
    }
    Tally t;
    t.copies = corpus.copies.size();
    std::set<std::string> found;
    for (const auto& set : sets)
        for (std::size_t a = 0; a < set.size(); ++a)
            for (std::size_t b = a + 1; b < set.size(); ++b) {
                const auto it = partner.find(set[a]);
                if (it != partner.end() && it->second == set[b]) found.insert(set[a].starts_with("shared-") ? set[a] : set[b]);
                else ++t.false_pairs;
            }
    t.found = found.size();
    return t;
}

struct CorpusRun {
    Tally at_import, rescan, rescan_97, reference;
};

std::optional<std::string> run_corpus(const fs::path& dir, const lookalike_corpus::Corpus& corpus, CorpusRun& out) {
    const fs::path library = dir / "library";
    fs::remove_all(library);
    fs::create_directories(library);
    settings::Settings s;
    s.library_root = library.string();
    s.governor.disk_floor_enforced = false;
    auto conn = catalog::create_catalog(library);
    if (!conn) return conn.error();

    // The photos come in first, as from a card; then the copies, as from a phone.
    const int64_t photos = new_plan(*conn, dir / "card");
    auto start = Clock::now();
    if (auto why = scan_plan(*conn, library, s, photos)) return why;
    const double photo_scan = seconds_since(start);
    if (auto why = go_plan(*conn, library, s, photos)) return why;
    const int64_t copies = new_plan(*conn, dir / "copies");
    start = Clock::now();
    if (auto why = scan_plan(*conn, library, s, copies)) return why;
    out.at_import.seconds = photo_scan + seconds_since(start);

    std::map<int64_t, std::string> names;
    {
        auto st = conn->prepare("SELECT id, original_name FROM photos");
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            names[st->column_int(0)] = st->column_text(1);
        }
    }
    // A copy the scan set beside a photo (held for review or declined as the lesser copy).
    std::vector<std::vector<std::string>> held;
    {
        auto st = conn->prepare("SELECT name, steward_photo_id FROM dup_plan_files WHERE plan_id=?1 AND steward_photo_id IS "
                                "NOT NULL");
        st->bind(1, copies);
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            held.push_back({st->column_text(0), names[st->column_int(1)]});
        }
    }
    out.at_import = [&] {
        Tally t = score_sets(corpus, held);
        t.seconds = out.at_import.seconds;
        return t;
    }();

    // The copies imported after all, then the look-alike sets made afresh from the library.
    (void)conn->exec(fmt::format(
        "UPDATE dup_plan_files SET action='import_new', steward_photo_id=NULL, refusal='' WHERE "
        "plan_id={}",
        copies));
    if (auto why = go_plan(*conn, library, s, copies)) return why;
    names.clear();
    {
        auto st = conn->prepare("SELECT id, original_name FROM photos");
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            names[st->column_int(0)] = st->column_text(1);
        }
    }
    if (names.size() != corpus.photos.size() + corpus.copies.size())
        return fmt::format("{} photos in the library, {} expected", names.size(),
                           corpus.photos.size() + corpus.copies.size());
    // How far each copy lies from its photo, by the kept hashes alone and whichever orientation
    // wins: the figure the look-alike threshold is measured against.
    {
        std::map<std::string, phash::Fingerprint> kept;
        auto st = conn->prepare("SELECT original_name, phash, phash_orientations FROM photos WHERE phash IS NOT NULL");
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            phash::Fingerprint f{static_cast<uint64_t>(st->column_int(1)), {}};
            if (!st->is_null(2))
                if (auto eight = phash::orientations_of_blob(st->column_blob(2), f.hash)) f.orientations = *eight;
            kept[st->column_text(0)] = f;
        }
        std::string line;
        for (std::size_t k = 0; k < corpus.copies.size(); ++k) {
            const auto c = kept.find(corpus.copies[k].filename().string());
            const auto p = kept.find(corpus.photos[corpus.copied_from[k]].filename().string());
            if (c == kept.end() || p == kept.end()) {
                line += " -";
                continue;
            }
            const unsigned plain = static_cast<unsigned>(std::popcount(c->second.hash ^ p->second.hash));
            const unsigned either =
                phash::fingerprint_distance(c->second.hash, c->second.orientations, p->second.hash, p->second.orientations);
            line += fmt::format(" {}/{}", plain, either);
        }
        std::printf("  bits from each copy to its photo, kept hashes / whichever orientation wins:%s\n", line.c_str());
    }
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("rescan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    lookalike_index::LockedIndex shared;
    // The look-alike sets rebuilt at a threshold, scored against the corpus.
    auto rescan_at = [&](int64_t threshold, Tally& tally) -> std::optional<std::string> {
        groups::RescanInputs in{*conn, library, s, threshold, stop, pause, shared, progress};
        const auto began = Clock::now();
        const auto rebuilt = groups::rebuild_similar_groups(in);
        const double seconds = seconds_since(began);
        if (rebuilt.kind != jobs::JobOutcome::Kind::Done) return rebuilt.error;
        std::map<int64_t, std::vector<std::string>> sets;
        auto st = conn->prepare(
            "SELECT m.group_id, m.photo_id FROM dup_members m JOIN dup_groups g ON g.id = m.group_id WHERE "
            "g.kind='similar' AND m.photo_id IS NOT NULL");
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            sets[st->column_int(0)].push_back(names[st->column_int(1)]);
        }
        std::vector<std::vector<std::string>> grouped;
        for (auto& [id, members] : sets) grouped.push_back(std::move(members));
        tally = score_sets(corpus, grouped);
        tally.seconds = seconds;
        return std::nullopt;
    };
    // One step below the default too: a copy two bits from its photo is 97 % alike.
    if (auto why = rescan_at(97, out.rescan_97)) return why;
    if (auto why = rescan_at(98, out.rescan)) return why;

    // findimagedupes over the same files, at its own default threshold.
    start = Clock::now();
    const std::string found = (dir / "findimagedupes.txt").string();
    if (std::system(fmt::format("findimagedupes -q -q '{}' '{}' > '{}'", (dir / "card").string(),
                                (dir / "copies").string(), found)
                        .c_str()) != 0)
        return "findimagedupes failed";
    const double reference = seconds_since(start);
    std::vector<std::vector<std::string>> theirs;
    std::ifstream lines(found);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> set;
        for (std::string w; words >> w;) set.push_back(fs::path(w).filename().string());
        if (set.size() > 1) theirs.push_back(std::move(set));
    }
    out.reference = score_sets(corpus, theirs);
    out.reference.seconds = reference;
    return std::nullopt;
}

std::size_t env_count(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max<std::size_t>(1, std::strtoull(v, nullptr, 10)) : fallback;
}

void BM_LookalikeRecallOnFreshCorpora(benchmark::State& state) {
    if (std::system("command -v findimagedupes > /dev/null 2>&1") != 0) {
        state.SkipWithError("findimagedupes is not installed (scripts/bootstrap installs it)");
        return;
    }
    if (!imaging::start()) {
        state.SkipWithError("libvips did not start");
        return;
    }
    app::register_all_analysers();  // Go takes its first look at each photo as the program does
    const std::size_t photos = env_count("ORRERIUM_BENCH_PICTURES", 300), copies = env_count("ORRERIUM_BENCH_COPIES", 15);
    const uint64_t first_seed =
        std::getenv("ORRERIUM_BENCH_SEED") ? std::strtoull(std::getenv("ORRERIUM_BENCH_SEED"), nullptr, 10)
                                           : std::random_device{}() % 100000;
    const fs::path base = bench_common::bench_dir("lookalike-recall");
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        CorpusRun all;
        for (uint64_t seed = first_seed; seed < first_seed + 3; ++seed) {
            const fs::path dir = base / fmt::format("seed-{}", seed);
            fs::remove_all(dir);
            const auto corpus = lookalike_corpus::make_corpus(dir, seed, photos, copies, threads);
            if (corpus.photos.empty()) {
                state.SkipWithError("could not write the corpus");
                return;
            }
            CorpusRun run;
            if (auto why = run_corpus(dir, corpus, run)) {
                state.SkipWithError(why->c_str());
                return;
            }
            fs::remove_all(dir);
            std::printf("corpus of seed %llu (%zu photos, %zu copies): at import %zu of %zu found, %zu false pairs "
                        "(scans %.1f s); rescan %zu of %zu, %zu false pairs (%.2f s); findimagedupes %zu of %zu, %zu "
                        "false pairs (%.1f s)\n",
                        static_cast<unsigned long long>(seed), photos, copies, run.at_import.found, run.at_import.copies,
                        run.at_import.false_pairs, run.at_import.seconds, run.rescan.found, run.rescan.copies,
                        run.rescan.false_pairs, run.rescan.seconds, run.reference.found, run.reference.copies,
                        run.reference.false_pairs, run.reference.seconds);
            std::printf("  rescan at 97 %%: %zu of %zu, %zu false pairs\n", run.rescan_97.found, run.rescan_97.copies,
                        run.rescan_97.false_pairs);
            std::fflush(stdout);
            all.at_import += run.at_import;
            all.rescan += run.rescan;
            all.rescan_97 += run.rescan_97;
            all.reference += run.reference;
        }
        std::printf("three corpora: at import %zu of %zu found, %zu false pairs; rescan %zu of %zu, %zu false pairs "
                    "(at 97 %%: %zu of %zu, %zu false pairs); findimagedupes %zu of %zu, %zu false pairs\n",
                    all.at_import.found, all.at_import.copies, all.at_import.false_pairs, all.rescan.found,
                    all.rescan.copies, all.rescan.false_pairs, all.rescan_97.found, all.rescan_97.copies,
                    all.rescan_97.false_pairs, all.reference.found, all.reference.copies, all.reference.false_pairs);
        state.counters["import_found"] = static_cast<double>(all.at_import.found);
        state.counters["import_false_pairs"] = static_cast<double>(all.at_import.false_pairs);
        state.counters["rescan_found"] = static_cast<double>(all.rescan.found);
        state.counters["rescan_false_pairs"] = static_cast<double>(all.rescan.false_pairs);
        state.counters["findimagedupes_found"] = static_cast<double>(all.reference.found);
        state.counters["findimagedupes_false_pairs"] = static_cast<double>(all.reference.false_pairs);
    }
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(base);
}
BENCHMARK(BM_LookalikeRecallOnFreshCorpora)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
