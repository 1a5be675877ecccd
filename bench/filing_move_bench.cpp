// What the proof costs a filing move. Each filing move (`organize::file_photo`) first reads the
// whole file to prove it is the photo its row means (the guard's content hash), then records
// the move, renames the file and makes the catalog follow. This measures that move of camera
// JPEGs of 12 MP between two folders of one library, against the same move without the proof
// (the same record, rename, filing writes and completion, with no byte read) and against the
// peer a Linux user would reach for, `mv` of the same files followed by `sync -f`.
//
// Two cases: the photos in the page cache (a move right after an import), and the photos
// dropped from it first (posix_fadvise DONTNEED before each round, for every side alike): a
// move days after the import, which reads every byte from the disk.
//
// Prints each side's wall time and the ratios (proof ÷ no proof, proof ÷ mv).
// ORRERIUM_BENCH_FILES sets the number of photos (default 24), ORRERIUM_BENCH_DIR the folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "camera_jpegs.h"
#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

struct Library {
    fs::path dir, root;
    std::vector<std::string> names;
    uint64_t bytes = 0;
};

// The library of camera JPEGs in "2024/05 MAY", each row holding its file's hash and size.
const Library* library(benchmark::State& state) {
    static Library lib;
    static std::string failed;
    if (lib.names.empty() && failed.empty()) {
        lib.dir = bench_common::bench_dir("filing-move");
        lib.root = lib.dir / "library";
        const std::size_t n = bench_common::file_count(24);
        fs::remove_all(lib.root);
        fs::create_directories(lib.root / "2024" / "05 MAY");
        fs::create_directories(lib.root / "Sorted");
        auto conn = catalog::create_catalog(lib.root);
        if (!conn) failed = conn.error();
        for (std::size_t i = 0; failed.empty() && i < n; ++i) {
            const std::string name = fmt::format("IMG_{:04}.JPG", i);
            const fs::path p = lib.root / "2024" / "05 MAY" / name;
            if (!bench_photos::write_photo(p, i, "2024:05:01 10:00:00")) {
                failed = "could not write the photos";
                break;
            }
            auto digest = library::hash_file(p);
            if (!digest) {
                failed = digest.error().message;
                break;
            }
            const auto size = fs::file_size(p);
            lib.bytes += size;
            if (auto ran = conn->exec(fmt::format(
                    "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                    "({0}, 'h{0}', {1}, '2024-05-01 10:00:00', 2024, 5, '2024/05 MAY/{2}', '{2}')",
                    i + 1, size, name));
                !ran) {
                failed = ran.error();
                break;
            }
            if (auto recorded = file_guard::record_content(*conn, static_cast<int64_t>(i + 1),
                                                           library::hash_hex(*digest), size);
                !recorded) {
                failed = recorded.error();
                break;
            }
            lib.names.push_back(name);
        }
        if (!std::getenv("ORRERIUM_BENCH_DIR")) std::atexit([] { fs::remove_all(lib.dir); });
    }
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return nullptr;
    }
    return &lib;
}

// Out of the page cache: the next read of every photo in `folder` comes from the disk.
void drop_from_cache(const fs::path& folder) {
    (void)std::system(fmt::format("sync -f '{}'", folder.string()).c_str());
    for (const auto& e : fs::directory_iterator(folder)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void warm(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) (void)library::hash_file(e.path());
}

// The filing move as the program makes it, the proof included.
std::string move_with_proof(catalog::Connection& conn, const Library& lib, const settings::Settings& s,
                            const fs::path& to) {
    const organize::FilingStep step;
    for (std::size_t i = 0; i < lib.names.size(); ++i) {
        auto moved = organize::file_photo(conn, lib.root, s, static_cast<int64_t>(i + 1), lib.names[i], to,
                                          lib.names[i], step);
        if (!moved) return moved.error();
    }
    return {};
}

// The same record, rename, filing writes and completion, without reading the file.
std::string move_without_proof(catalog::Connection& conn, const Library& lib, const fs::path& from, const fs::path& to) {
    const organize::FilingStep step;
    for (std::size_t i = 0; i < lib.names.size(); ++i) {
        const int64_t id = static_cast<int64_t>(i + 1);
        const fs::path a = from / lib.names[i], b = to / lib.names[i];
        move_intent::Intent intent;
        intent.kind = "bench_filing";
        intent.photo_id = id;
        intent.from_path = library::rel_path_under(lib.root, a);
        intent.to_path = library::rel_path_under(lib.root, b);
        intent.payload = step.payload();
        if (auto begun = move_intent::begin(conn, intent); !begun) return begun.error();
        const auto identity = own_file::identity_of(a);
        if (!identity) return a.string() + " is gone";
        if (auto noted = move_intent::note_identity(conn, intent.id, *identity); !noted) return noted.error();
        if (auto placed = own_file::rename_into_place(a, b); !placed) return placed.error().message;
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return tx.error();
        if (auto ran = conn.exec(fmt::format("UPDATE photos SET rel_path='{}' WHERE id={}", intent.to_path, id)); !ran)
            return ran.error();
        if (auto ran = conn.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0},'original_copy','{1}',"
                                             "(SELECT size FROM photos WHERE id={0})) ON CONFLICT(photo_id, tier) DO UPDATE "
                                             "SET rel_path=excluded.rel_path, bytes=excluded.bytes",
                                             id, intent.to_path));
            !ran)
            return ran.error();
        if (auto written = organize::write_filing(conn, id, step, intent.from_path, intent.to_path); !written)
            return written.error();
        if (auto done = move_intent::complete(conn, intent.id); !done) return done.error();
        if (auto committed = tx->commit(); !committed) return committed.error();
    }
    return {};
}

double run_mv(const fs::path& from, const fs::path& to) {
    const auto start = Clock::now();
    const int rc = std::system(
        fmt::format("mv -n '{0}'/*.JPG '{1}'/ && sync -f '{1}'", from.string(), to.string()).c_str());
    return rc == 0 ? seconds_since(start) : -1;
}

void BM_FilingMoveProofAgainstNoProofAndMv(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    const Library* lib = library(state);
    if (!lib) return;
    settings::Settings s;
    s.library_root = lib->root.string();
    auto conn = catalog::open_catalog(lib->root);
    if (!conn) {
        state.SkipWithError(conn.error().c_str());
        return;
    }
    const fs::path home = lib->root / "2024" / "05 MAY", sorted = lib->root / "Sorted";
    const auto prepare = [&](const fs::path& folder) { cold ? drop_from_cache(folder) : warm(folder); };
    for (auto _ : state) {
        // Best of three for each side; every side moves the photos out and back, so each
        // round ends where it began.
        double proof = 1e9, bare = 1e9, mv = 1e9;
        for (int round = 0; round < 3; ++round) {
            prepare(home);
            auto start = Clock::now();
            std::string failed = move_with_proof(*conn, *lib, s, sorted);
            double took = seconds_since(start);
            prepare(sorted);
            start = Clock::now();
            if (failed.empty()) failed = move_with_proof(*conn, *lib, s, home);
            proof = std::min(proof, (took + seconds_since(start)) / 2);

            prepare(home);
            start = Clock::now();
            if (failed.empty()) failed = move_without_proof(*conn, *lib, home, sorted);
            took = seconds_since(start);
            prepare(sorted);
            start = Clock::now();
            if (failed.empty()) failed = move_without_proof(*conn, *lib, sorted, home);
            bare = std::min(bare, (took + seconds_since(start)) / 2);
            if (!failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }

            prepare(home);
            const double out = run_mv(home, sorted);
            prepare(sorted);
            const double back = run_mv(sorted, home);
            if (out < 0 || back < 0) {
                state.SkipWithError("mv failed");
                return;
            }
            // The catalog still names the photos where mv put them back.
            mv = std::min(mv, (out + back) / 2);
        }
        state.counters["proof_s"] = proof;
        state.counters["no_proof_s"] = bare;
        state.counters["mv_s"] = mv;
        state.counters["proof_over_no_proof"] = proof / bare;
        state.counters["ratio"] = proof / mv;
        std::printf("filing move of %zu camera JPEGs of 12 MP (%.1f MiB), %s: with the proof %.3f s, without %.3f s "
                    "(ratio %.2f), mv + sync %.3f s (ratio %.2f)\n",
                    lib->names.size(), static_cast<double>(lib->bytes) / (1 << 20),
                    cold ? "read from the disk" : "in the page cache", proof, bare, proof / bare, mv, proof / mv);
    }
}
BENCHMARK(BM_FilingMoveProofAgainstNoProofAndMv)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
