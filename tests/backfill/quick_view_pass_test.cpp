// The reprocessing job's last two passes, started through `backfill_start` as the page starts
// it: RAWs without a Quick-View Copy get one from the full-copy pool, a RAW that cannot be
// developed stays pending with the reason in the summary while the others are made, copies
// whose catalog values changed get their XMP rewritten, a stop in the middle of the pool is
// resumed by the next run without making any copy twice, and the pool's progress is passed
// on at every 20th item and at the last.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "app/modules.h"
#include "backfill/backfill_job.h"
#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "jobs/clock.h"
#include "jobs/executor.h"
#include "support/job_fixture.h"
#include "support/recording_host.h"

namespace backfill_quick_view_pass_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobCommands;
using testing_support::JobLibrary;

std::string hash_of(int i) { return fmt::format("{:02x}{:062}", i % 256, i); }

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A library of RAW photos whose other facts are all known, so that only the Quick-View and
// XMP passes have work, with the program's job bodies in force.
struct RawLibrary {
    JobLibrary lib;
    JobCommands commands{lib};
    fs::path root = lib.dir / "library";

    RawLibrary() {
        lib.bodies = jobs::program_kind_table();
        lib.install();
    }

    // A RAW photo with its file: a developable DNG, or bytes no RAW reader can open.
    int64_t raw(int i, bool developable = true) {
        const std::string rel = fmt::format("2024/01/IMG_{}.dng", i);
        if (developable)
            picture_files::write_file_making_folders(root / rel,
                                                     tiff_test::camera_dng({48, 32, std::nullopt, {}, uint32_t(i)}));
        else
            picture_files::write_file_making_folders(root / rel, std::vector<uint8_t>(4096, 0x5a));
        lib.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, fullcopy_state, phash, width, "
            "height, meme_score, camera_make, keywords, label, title, description) VALUES ('{}', 1, "
            "'2024-01-01 00:00:00', 2024, 1, '{}', 'IMG_{}.DNG', 'pending', 1, 48, 32, 0, 'Test', '', '', '', '')",
            hash_of(i), rel, i));
        return lib.number("SELECT MAX(id) FROM photos");
    }

    // Runs the job through its command to its end: its final state and what it ended with.
    std::pair<std::string, Json> run() {
        auto answer = commands.call("backfill_start");
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        if (!answer) return {};
        const int64_t id = answer->get<int64_t>();
        lib.wait_gate_free();
        const std::string row = " FROM jobs WHERE id=" + std::to_string(id);
        return {lib.text("SELECT state" + row), Json::parse(lib.text("SELECT progress_json" + row))};
    }

    fs::path copy_of(int64_t photo_id) {
        return root / lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", photo_id));
    }
};

TEST(BackfillQuickView, MakesTheMissingCopiesKeepsAnUndevelopableRawPendingAndRefreshesStaleXmp) {
    RawLibrary t;
    const int64_t a = t.raw(1), b = t.raw(2), broken = t.raw(3, false), c = t.raw(4);
    // A RAW recognised by its name only when the name ends in a RAW extension.
    t.lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, phash, width, height, "
               "meme_score, camera_make, keywords, label, title, description) VALUES ('" +
               hash_of(9) +
               "', 1, '2024-01-01 00:00:00', 2024, 1, '2024/01/IMG_9.dng.xmp', 'IMG_9.DNG.xmp', 1, 1, 1, 0, 'Test', "
               "'', '', '', '')");
    t.lib.exec(fmt::format("UPDATE photos SET title='Harbour at dusk' WHERE id={}", b));

    auto [state, summary] = t.run();
    ASSERT_EQ(state, "done") << summary.dump();
    EXPECT_EQ(summary["full_made"], 3) << summary.dump();
    EXPECT_EQ(summary["full_rendered"], 3);
    EXPECT_EQ(summary["full_from_camera"], 0);
    EXPECT_EQ(summary["full_pending"], 1);
    EXPECT_EQ(summary["full_dims"], "48x32");
    ASSERT_TRUE(summary["full_pending_reason"].is_string()) << summary.dump();
    EXPECT_NE(summary["full_pending_reason"].get<std::string>().find("no Quick-View Copy"), std::string::npos);
    // The pool wrote the new copy's XMP when it recorded it: nothing is stale yet.
    EXPECT_EQ(summary["xmp_total"], 0);
    EXPECT_EQ(summary["done"], 4);
    EXPECT_EQ(summary["total"], 4);
    for (const int64_t id : {a, b, c}) EXPECT_TRUE(fs::is_regular_file(t.copy_of(id))) << id;
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={}", broken)), 0);
    EXPECT_NE(file_text(t.copy_of(b)).find("Harbour at dusk"), std::string::npos);

    // Values changed after the copies were made: only those copies are rewritten.
    t.lib.exec(fmt::format("UPDATE photos SET title='Harbour at night' WHERE id={}", b));
    t.lib.exec(fmt::format("UPDATE photos SET rating=4 WHERE id={}", c));
    const std::string untouched = file_text(t.copy_of(a));
    std::tie(state, summary) = t.run();
    ASSERT_EQ(state, "done") << summary.dump();
    EXPECT_EQ(summary["full_made"], 0);
    EXPECT_EQ(summary["full_pending"], 1);  // the broken RAW is tried again, and fails again
    EXPECT_EQ(summary["xmp_total"], 2);
    EXPECT_EQ(summary["xmp_embedded"], 2);
    EXPECT_EQ(summary["done"], 3);
    EXPECT_EQ(summary["total"], 3);
    const std::string rewritten = file_text(t.copy_of(b));
    EXPECT_NE(rewritten.find("Harbour at night"), std::string::npos);
    EXPECT_EQ(rewritten.find("Harbour at dusk"), std::string::npos);
    EXPECT_EQ(file_text(t.copy_of(a)), untouched);

    // Everything up to date: a third run rewrites nothing.
    std::tie(state, summary) = t.run();
    ASSERT_EQ(state, "done") << summary.dump();
    EXPECT_EQ(summary["xmp_total"], 0);
    EXPECT_EQ(summary["full_made"], 0);
}

// Raises the stop flag on the first report of the Quick-View pass, as a user pressing Stop
// while the pool works; records every progress event.
class StoppingHost final : public command::Host {
  public:
    explicit StoppingHost(core::SharedFlag stop) : stop_(std::move(stop)) { command::store_host(this); }
    ~StoppingHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        if (event != "job_progress") return;
        std::lock_guard lock(mutex_);
        events.push_back(payload);
        if (armed && payload["detail"].value("phase", "") == "full_copy_backfill") {
            armed = false;
            stop_->store(true);
        }
    }
    void set_asset_scope(std::vector<std::filesystem::path>) override {}

    std::mutex mutex_;
    std::vector<Json> events;
    bool armed = true;

  private:
    core::SharedFlag stop_;
};

TEST(BackfillQuickView, AStopDuringThePoolIsResumedWithoutMakingAnyCopyTwice) {
    RawLibrary t;
    constexpr int kRaws = 60;
    for (int i = 0; i < kRaws; ++i) t.raw(i);
    StoppingHost host(t.lib.state.stop_requested);

    auto [state, summary] = t.run();
    ASSERT_EQ(state, "cancelled") << summary.dump();
    // Stopped mid-pass: the full summary, with what was made before the workers wound down.
    const int64_t made = t.lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'");
    EXPECT_EQ(summary["full_made"], made);
    EXPECT_GE(made, 20);
    EXPECT_LT(made, kRaws);
    EXPECT_EQ(summary["xmp_embedded"], 0);
    EXPECT_EQ(summary["done"], made);
    EXPECT_EQ(summary["total"], kRaws);

    std::map<int64_t, fs::file_time_type> first;
    {
        auto conn = t.lib.catalog();
        auto st = conn.prepare("SELECT photo_id, rel_path FROM artifacts WHERE tier='full'");
        ASSERT_TRUE(st);
        while (true) {
            auto row = st->step();
            ASSERT_TRUE(row);
            if (!*row) break;
            first[st->column_int(0)] = fs::last_write_time(t.root / st->column_text(1));
        }
    }

    std::tie(state, summary) = t.run();
    ASSERT_EQ(state, "done") << summary.dump();
    EXPECT_EQ(summary["full_made"], kRaws - made);
    EXPECT_EQ(summary["total"], kRaws - made);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), kRaws);
    for (const auto& [id, when] : first) EXPECT_EQ(fs::last_write_time(t.copy_of(id)), when) << id;

    std::lock_guard lock(host.mutex_);
    for (const auto& e : host.events)
        if (e["state"] == "running") EXPECT_LE(e["done"].get<uint64_t>(), e["total"].get<uint64_t>()) << e.dump();
}

TEST(BackfillQuickView, PoolProgressIsPassedOnAtEveryTwentiethItemAndAtTheLast) {
    testing_support::RecordingHost host;
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("backfill", 7, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const auto callback = backfill::report_quick_view_progress(progress, 100, 140);
    fullcopy::FullCopyPoolReport report;
    report.made = 18;
    report.failed = 1;
    report.last_size = "6000x4000";
    for (const uint64_t done : {19, 20, 37}) callback(done, 37, report);

    const auto events = host.payloads("job_progress");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["done"], 120);
    EXPECT_EQ(events[1]["done"], 137);
    EXPECT_EQ(events[1]["total"], 140);
    const Json expected{{"phase", "full_copy_backfill"}, {"full_made", 18}, {"full_pending", 1}, {"full_remaining", 0},
                        {"full_dims", "6000x4000"}};
    ASSERT_EQ(events[1]["detail"].size(), expected.size()) << events[1].dump();
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(events[1]["detail"][key], value) << key;
    EXPECT_EQ(events[0]["detail"]["full_remaining"], 17);
}

}  // namespace
