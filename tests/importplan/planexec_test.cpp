// The plan engine with an executor of the test's own that records what it was asked: the
// rows it meets and their order, the fingerprint test, checkpoints and progress every 25 rows,
// pause and stop, a row the executor will not settle, and the time-left record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <tuple>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "importplan/planexec.h"
#include "support/temp_dir.h"

namespace importplan_planexec_test {

namespace fs = std::filesystem;
using planexec::RowOutcome;

struct Recorder final : planexec::PlanExecutor {
    fs::path folder;
    std::vector<std::string> calls;
    std::vector<int64_t> acted;
    std::function<RowOutcome(const planexec::PlanFileRow&)> answer = [](const planexec::PlanFileRow& r) {
        return RowOutcome{RowOutcome::Kind::Kept, "placed " + r.name, r.bytes};
    };
    std::function<void(int64_t)> on_act;
    int64_t unsettled = -1;
    int checkpoints = 0, finishes = 0;

    std::string phase() override { return "executing"; }
    std::optional<fs::path> locate(const planexec::PlanFileRow& row, const std::string& f) override {
        if (folder.empty()) return std::nullopt;
        return folder / f / row.name;
    }
    RowOutcome act(catalog::Connection&, const planexec::PlanFileRow& row, const planexec::PlanWorkItem&) override {
        acted.push_back(row.id);
        if (on_act) on_act(row.id);
        return answer(row);
    }
    // Each look ahead: the first and last row it shows and where the last one's file is.
    std::vector<std::tuple<int64_t, int64_t, std::string>> views;
    void look_ahead(std::span<const planexec::PlanWorkItem> items) override {
        if (!items.empty())
            views.emplace_back(items.front().row_id, items.back().row_id,
                               items.back().path ? items.back().path->string() : std::string());
    }
    bool row_settled(int64_t id) override { return id != unsettled; }
    void checkpoint(catalog::Connection&) override {
        ++checkpoints;
        calls.push_back(fmt::format("checkpoint@{}", acted.size()));
    }
    void finish(catalog::Connection&) override { ++finishes; }
    core::Json detail() override { return {{"placed", static_cast<int64_t>(acted.size())}, {"phase", "mine"}}; }
};

struct Plan {
    testing_support::TempDir dir;
    catalog::Connection c;
    int64_t plan = 0;
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::vector<core::Json> details;
    // Reports between checkpoints; an hour keeps them out of tests that count the others.
    std::chrono::milliseconds every = std::chrono::hours(1);

    Plan() {
        auto conn = testing_support::fresh_catalog(dir / "lib");
        if (!conn) throw std::runtime_error(conn.error());
        c = std::move(*conn);
        EXPECT_TRUE(c.exec("INSERT INTO dup_plans(kind, rule) VALUES ('import','import')"));
        plan = c.last_insert_rowid();
        EXPECT_TRUE(c.exec(fmt::format("INSERT INTO dup_plan_dirs(plan_id, rel_dir) VALUES ({}, 'sub')", plan)));
    }
    void rows(int n, const std::string& state = "planned", int64_t bytes = 10, const std::string& fingerprint = "") {
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(c.exec(fmt::format(
                "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, action, state, fingerprint) VALUES "
                "({}, 'original', (SELECT id FROM dup_plan_dirs WHERE plan_id={}), 'f{}.jpg', {}, 'import_new', '{}', {})",
                plan, plan, i, bytes, state, fingerprint.empty() ? "NULL" : "'" + fingerprint + "'")));
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    jobs::JobOutcome run(Recorder& r) {
        planexec::ProgressSink sink{{}, [&](uint64_t d, uint64_t t, core::Json detail) {
                                        reports.emplace_back(d, t);
                                        details.push_back(std::move(detail));
                                    }};
        sink.every = every;
        return planexec::run_plan(c, plan, r, stop, pause, sink);
    }
};

TEST(PlanEngine, WalksLiveRowsInOrderAndRecordsEachOutcome) {
    Plan p;
    p.rows(3);
    p.rows(2, "kept", 5);   // already carried out: never met again
    p.rows(55, "staged");
    Recorder r;
    int n = 0;
    r.answer = [&](const planexec::PlanFileRow& row) {
        const RowOutcome::Kind kinds[] = {RowOutcome::Kind::Kept, RowOutcome::Kind::Gone, RowOutcome::Kind::Vanished,
                                          RowOutcome::Kind::Failed};
        const auto k = kinds[n++ % 4];
        return RowOutcome{k, "outcome of " + row.name, k == RowOutcome::Kind::Kept ? -7 : 3};
    };
    const auto out = p.run(r);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(r.acted.size(), 58u);
    EXPECT_TRUE(std::is_sorted(r.acted.begin(), r.acted.end()));
    // Checkpoints before rows 1, 26, 51 and once at the end; one finish.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"checkpoint@0", "checkpoint@25", "checkpoint@50", "checkpoint@58"}));
    EXPECT_EQ(r.finishes, 1);
    EXPECT_EQ(p.q(fmt::format("SELECT group_concat(state||attempts, ',') FROM (SELECT state, attempts FROM "
                              "dup_plan_files WHERE plan_id={} AND id<=8 ORDER BY id)",
                              p.plan)),
              "kept0,gone0,vanished0,kept0,kept0,failed1,kept0,gone0");
    EXPECT_EQ(p.q("SELECT error FROM dup_plan_files WHERE id=2"), "outcome of f1.jpg");
    EXPECT_EQ(p.q("SELECT COUNT(*) FROM dup_plan_files WHERE acted_at IS NULL AND state!='kept'"), "0");
    // Progress before rows 1, 26, 51, then done = total at the end; the executor's detail
    // replaces the engine's member of the same name.
    ASSERT_EQ(p.reports.size(), 4u);
    EXPECT_EQ(p.reports[0], (std::pair<uint64_t, uint64_t>{2, 60}));
    EXPECT_EQ(p.reports[1], (std::pair<uint64_t, uint64_t>{27, 60}));
    EXPECT_EQ(p.reports.back(), (std::pair<uint64_t, uint64_t>{60, 60}));
    const auto& last = out.progress;
    EXPECT_EQ(last["phase"], "mine");
    EXPECT_EQ(last["rows_committed"], 2 + 15);  // the two kept before, and every fourth row
    EXPECT_EQ(last["bytes_done"], 10);          // negative bytes count as none
    EXPECT_EQ(last["refused"], 14);
    EXPECT_EQ(last["failed"], 14);
    EXPECT_EQ(p.q(fmt::format("SELECT COALESCE(eta_json,'null') FROM dup_plans WHERE id={}", p.plan)), "null");
}

// The work done ahead of the rows must not run dry at each page's end: near it, the look
// ahead goes on into the next page, its files located like the page's own.
TEST(PlanEngine, LookingAheadNearAPagesEndSeesTheNextPage) {
    Plan p;
    p.rows(static_cast<int>(planexec::kPageRows) + 44);
    Recorder r;
    r.folder = p.dir / "card";
    ASSERT_EQ(p.run(r).kind, jobs::JobOutcome::Kind::Done);
    const auto last_id = static_cast<int64_t>(planexec::kPageRows) + 44;
    const auto page_end = static_cast<int64_t>(planexec::kPageRows);
    const auto tail_from = page_end - static_cast<int64_t>(planexec::kAheadTail) + 1;
    ASSERT_EQ(r.views.size(), static_cast<std::size_t>(last_id));
    for (const auto& [first, last, path] : r.views) {
        SCOPED_TRACE(first);
        if (first < tail_from) EXPECT_EQ(last, page_end);
        else EXPECT_EQ(last, last_id);
    }
    EXPECT_EQ(std::get<2>(r.views[static_cast<std::size_t>(tail_from - 1)]),
              (p.dir / "card" / "sub" / fmt::format("f{}.jpg", last_id - 1)).string());
    EXPECT_EQ(r.acted.size(), static_cast<std::size_t>(last_id));
    EXPECT_TRUE(std::is_sorted(r.acted.begin(), r.acted.end()));
}

// A slow start must not sit at "0 of n" until the first checkpoint after 25 files: once the
// interval has passed, the count moves with every file.
TEST(PlanEngine, ProgressMovesFileByFileBetweenCheckpoints) {
    Plan p;
    p.rows(30);
    p.every = std::chrono::milliseconds(0);
    Recorder r;
    ASSERT_EQ(p.run(r).kind, jobs::JobOutcome::Kind::Done);
    std::vector<uint64_t> done;
    for (const auto& [d, t] : p.reports) {
        EXPECT_EQ(t, 30u);
        if (done.empty() || done.back() != d) done.push_back(d);
    }
    std::vector<uint64_t> each(31);
    std::iota(each.begin(), each.end(), 0);
    EXPECT_EQ(done, each);
    // The checkpoints keep their own cadence.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"checkpoint@0", "checkpoint@25", "checkpoint@30"}));
}

TEST(PlanEngine, RefusesARowWhoseFileChangedSinceThePlan) {
    Plan p;
    Recorder r;
    r.folder = p.dir / "src";
    fs::create_directories(r.folder / "sub");
    for (int i = 0; i < 3; ++i) std::ofstream(r.folder / "sub" / fmt::format("f{}.jpg", i)) << "abcd";
    const std::string now = planexec::file_fingerprint(r.folder / "sub/f0.jpg");
    ASSERT_EQ(now.substr(0, 2), "4:");
    p.rows(1, "planned", 4, now);          // unchanged: acted on
    p.rows(1, "planned", 4, "4:1");        // another time: refused, never acted on
    p.rows(1, "planned", 4, "  ");         // blank: not tested
    const auto out = p.run(r);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(r.acted, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(p.q("SELECT state FROM dup_plan_files WHERE id=2"), "vanished");
    EXPECT_EQ(p.q("SELECT error FROM dup_plan_files WHERE id=2"),
              planexec::changed_file_refusal("f0.jpg", "4:1", now));
    EXPECT_EQ(out.progress["refused"], 1);
}

TEST(PlanEngine, PauseStopAndAnUnsettledRowLeaveTheRestLive) {
    struct Case {
        const char* what;
        int64_t at;
        jobs::JobOutcome::Kind kind;
        int64_t live_after;
    };
    const Case cases[] = {
        {"pause", 4, jobs::JobOutcome::Kind::Paused, 6},
        {"stop", 7, jobs::JobOutcome::Kind::Cancelled, 3},
        {"unsettled", 5, jobs::JobOutcome::Kind::Cancelled, 6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Plan p;
        p.rows(10);
        Recorder r;
        if (std::string(k.what) == "unsettled") r.unsettled = k.at;
        else
            r.on_act = [&](int64_t id) {
                if (id == k.at) (std::string(k.what) == "pause" ? p.pause : p.stop)->store(true);
            };
        const auto out = p.run(r);
        EXPECT_EQ(out.kind, k.kind);
        EXPECT_EQ(r.finishes, 1);
        EXPECT_EQ(p.reports.size(), 1u);  // only the report before the first row
        EXPECT_EQ(p.q("SELECT COUNT(*) FROM dup_plan_files WHERE state='planned'"), std::to_string(k.live_after));
        // A second run resumes with the first live row and counts the recorded ones as done.
        p.pause->store(false);
        p.stop->store(false);
        Recorder again;
        const auto rest = p.run(again);
        EXPECT_EQ(rest.kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(again.acted.size(), static_cast<std::size_t>(k.live_after));
        EXPECT_EQ(again.acted.front(), 10 - k.live_after + 1);
        EXPECT_EQ(p.reports.at(1).first, static_cast<uint64_t>(10 - k.live_after));
        EXPECT_EQ(p.q("SELECT COUNT(*) FROM dup_plan_files WHERE state='kept'"), "10");
    }
}

TEST(PlanEngine, WritesTheTimeLeftOnlyAfterFiftyRows) {
    Plan p;
    p.rows(80, "planned", 1000);
    Recorder r;
    std::vector<std::string> seen;
    r.on_act = [&](int64_t id) {
        if (id == 1 || id == 30 || id == 60)
            seen.push_back(p.q(fmt::format("SELECT COALESCE(eta_json,'null') FROM dup_plans WHERE id={}", p.plan)));
    };
    ASSERT_EQ(p.run(r).kind, jobs::JobOutcome::Kind::Done);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "null");
    EXPECT_EQ(seen[1], "null");
    const auto eta = core::Json::parse(seen[2]);
    EXPECT_EQ(eta["files_left"], 30);
    EXPECT_EQ(eta["bytes_left"], 30000);
    // Whole seconds (the reader makes a minute or more whole minutes), or nothing when the
    // rate cannot be told.
    EXPECT_TRUE(eta["seconds"].is_null() || eta["seconds"].is_number_integer()) << seen[2];
    EXPECT_EQ(p.q(fmt::format("SELECT COALESCE(eta_json,'null') FROM dup_plans WHERE id={}", p.plan)), "null");
}

}  // namespace
