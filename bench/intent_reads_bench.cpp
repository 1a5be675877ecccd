// What a run reads of the store of acts of two steps to find its own few records, while a big
// removal and a big archive import stand recorded beside them: 20,000 removal items
// (`removal_send`, each with its files' payload) and 5,000 archive entries
// (`import_archive_entry`), among a few dozen records of undos, imports' sends of their sources
// and straightenings. Each case is timed two ways, on the same catalog in the same run:
//   whole store — every record read and parsed, then filtered by kind (how every run found its
//                 own before the reads by kind);
//   by kind     — the read by kind (and payload value) through the store's index on the kind.
// The cases: one batch of an undo's restore ending its earlier batches' records (by its entry),
// one straighten batch's claim looking up its plan's record (by its plan), and an import's Go
// reading which sources are being sent (one kind). ORRERIUM_BENCH_FILES scales the removal's
// items (default 20,000; the archive's entries are a quarter of it), ORRERIUM_BENCH_DIR sets the
// folder the library is made in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "library/move_intent.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kJournals = 40;

struct Store {
    fs::path dir;
    catalog::Connection conn;
    std::size_t items = 0;
    ~Store() {
        conn = {};
        if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
    }
};

void run(catalog::Connection& c, const std::string& sql) {
    if (auto done = c.exec(sql); !done) {
        fmt::print(stderr, "intent reads bench: {}\n", done.error());
        std::abort();
    }
}

Store& store() {
    static std::unique_ptr<Store> made = [] {
        auto s = std::make_unique<Store>();
        s->dir = bench_common::bench_dir("intent-reads");
        fs::create_directories(s->dir / "Library");
        auto conn = catalog::create_catalog(s->dir / "Library");
        if (!conn) {
            fmt::print(stderr, "intent reads bench: {}\n", conn.error());
            std::abort();
        }
        s->conn = std::move(*conn);
        s->items = bench_common::file_count(20000);
        auto& c = s->conn;
        run(c, "BEGIN");
        // Recorded as the runs record them, interleaved: a removal's items, an archive's entries,
        // and now and then a record of another run.
        const std::size_t entries = std::max<std::size_t>(1, s->items / 4);
        auto removal = c.prepare(
            "INSERT INTO file_intents(kind, photo_id, from_path, to_path, token, content_hash, size, payload) VALUES "
            "('removal_send', ?1, ?2, '', lower(hex(randomblob(16))), ?3, 4000000, ?4)");
        auto entry = c.prepare(
            "INSERT INTO file_intents(kind, from_path, to_path, token, content_hash, payload) VALUES "
            "('import_archive_entry', '', '', lower(hex(randomblob(16))), ?1, ?2)");
        auto other = c.prepare(
            "INSERT INTO file_intents(kind, from_path, to_path, token, payload) VALUES (?1, '', '', "
            "lower(hex(randomblob(16))), ?2)");
        if (!removal || !entry || !other) std::abort();
        for (std::size_t n = 0; n < s->items; ++n) {
            const std::string rel = fmt::format("2024/{:02}/IMG_{:06}.jpg", n % 12 + 1, n);
            removal->reset();
            removal->bind(1, static_cast<int64_t>(n + 1)).bind(2, rel).bind(3, fmt::format("{:064x}", n));
            removal->bind(4, fmt::format(R"({{"journal":{},"item":{},"files":["{}","{}.xmp"],"data_home":"/home/u/.local/share/orrerium"}})",
                                         1000 + n / 500, n + 1, rel, rel));
            if (!removal->run()) std::abort();
            if (n % 4 == 0 && n / 4 < entries) {
                entry->reset();
                entry->bind(1, fmt::format("{:064x}", n + 7));
                entry->bind(2, fmt::format(R"({{"path":"/media/card/DCIM/100CANON/IMG_{:06}.JPG","plan_id":3,"row_id":{}}})", n, n));
                if (!entry->run()) std::abort();
            }
            if (n % 500 == 0) {
                const int64_t k = static_cast<int64_t>(n / 500) % kJournals;
                for (const auto& [kind, payload] :
                     {std::pair{"undo_restore", fmt::format(R"({{"journal":{}}})", k)},
                      std::pair{"straighten_run", fmt::format(R"({{"plan":{}}})", k)},
                      std::pair{"go_sources_send", fmt::format(R"({{"batch":{},"plan":{}}})", k, k)}}) {
                    other->reset();
                    other->bind(1, kind).bind(2, payload);
                    if (!other->run()) std::abort();
                }
            }
        }
        run(c, "COMMIT; ANALYZE;");
        return s;
    }();
    return *made;
}

enum Way { WholeStore = 0, ByKind = 1 };

void label(benchmark::State& state, std::size_t found) {
    state.SetLabel(state.range(0) == WholeStore ? "whole store" : "by kind");
    state.counters["records_found"] = static_cast<double>(found);
    state.counters["store_items"] = static_cast<double>(store().items);
}

// One batch of an undo's restore: the records of its entry's earlier batches.
void BM_UndoBatchFindsItsEntrysRecords(benchmark::State& state) {
    auto& c = store().conn;
    std::size_t found = 0;
    int64_t journal = 0;
    for (auto _ : state) {
        journal = (journal + 1) % kJournals;
        found = 0;
        if (state.range(0) == WholeStore) {
            auto all = move_intent::pending(c);
            for (const auto& i : *all)
                if (i.kind == "undo_restore" && i.payload.contains("journal") && i.payload["journal"] == journal &&
                    !i.payload.contains("after_item"))
                    ++found;
        } else {
            auto mine = move_intent::pending_with(c, "undo_restore", "journal", journal);
            for (const auto& i : *mine)
                if (!i.payload.contains("after_item")) ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    label(state, found);
}

// One straighten batch's claim: its plan's record of moves under way.
void BM_StraightenClaimFindsItsPlansRecord(benchmark::State& state) {
    auto& c = store().conn;
    std::size_t found = 0;
    int64_t plan = 0;
    for (auto _ : state) {
        plan = (plan + 1) % kJournals;
        found = 0;
        if (state.range(0) == WholeStore) {
            auto all = move_intent::pending(c);
            for (const auto& i : *all)
                if (i.kind == "straighten_run" && i.payload.value("plan", int64_t{0}) == plan) {
                    ++found;
                    break;
                }
        } else {
            auto mine = move_intent::pending_with(c, "straighten_run", "plan", plan);
            found = mine->empty() ? 0 : 1;
        }
        benchmark::DoNotOptimize(found);
    }
    label(state, found);
}

// An import's Go: which plans' sources are being sent.
void BM_ImportGoReadsTheSendsUnderWay(benchmark::State& state) {
    auto& c = store().conn;
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        if (state.range(0) == WholeStore) {
            auto all = move_intent::pending(c);
            for (const auto& i : *all)
                if (i.kind == "go_sources_send") ++found;
        } else {
            found = move_intent::pending_of(c, {"go_sources_send"})->size();
        }
        benchmark::DoNotOptimize(found);
    }
    label(state, found);
}

}  // namespace

BENCHMARK(BM_UndoBatchFindsItsEntrysRecords)->Arg(WholeStore)->Arg(ByKind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StraightenClaimFindsItsPlansRecord)->Arg(WholeStore)->Arg(ByKind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportGoReadsTheSendsUnderWay)->Arg(WholeStore)->Arg(ByKind)->Unit(benchmark::kMicrosecond);
