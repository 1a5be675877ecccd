// What the import card and the History view learn through the dispatcher, as the page asks:
// the figures an import ends with (also a paused, a resumed and a failed one), the copies of
// one card that Go did not import twice, what a second scan of the same card finds, what
// becomes of the files that are not photos, and the review's sentences before anything was
// copied.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "importplan/go_fixtures.h"
#include "support/go_library_test.h"
#include "support/library_test.h"
#include "support/queue_fixtures.h"
#include "support/scoped_env.h"

namespace importwizard_import_history_test {

namespace fs = std::filesystem;
using core::Json;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImportHistory : public testing_support::GoLibraryTest {
  protected:
    // Scans queue entry `entry` as the card's Start scan does; the plan id.
    int64_t scan(int entry, const std::string& kind = "folder") {
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", kind}});
        wait_for_gate();
        return std::stoll(text(fmt::format("SELECT MAX(id) FROM dup_plans WHERE kind='import' AND "
                                           "json_extract(source_json,'$.entry_id')={} AND "
                                           "json_extract(source_json,'$.entry_kind')='{}'",
                                           entry, kind)));
    }
    void go(int64_t plan) {
        ok("import_plan_go", {{"planId", plan}, {"transferMode", "copy"}});
        wait_for_gate();
    }
    Json batch(int64_t id) {
        for (const Json& b : ok("list_batches"))
            if (b["id"] == id) return b;
        ADD_FAILURE() << "no batch " << id;
        return Json::object();
    }
    int64_t batch_of(int64_t plan) {
        return ok("import_plan_open", {{"entryId", entry_of(plan)}, {"entryKind", kind_of(plan)}})["batch_id"].get<int64_t>();
    }
    int64_t entry_of(int64_t plan) {
        return std::stoll(text(fmt::format("SELECT json_extract(source_json,'$.entry_id') FROM dup_plans WHERE id={}", plan)));
    }
    std::string kind_of(int64_t plan) {
        return text(fmt::format("SELECT json_extract(source_json,'$.entry_kind') FROM dup_plans WHERE id={}", plan));
    }
};

// A card of five photos, two of them twice (byte for byte), with a side file, an archive and a
// note beside them; imported, then added again and scanned again.
TEST_F(ImportHistory, AFinishedImportIsRecordedAndItsCopiesAndLeftoversAreTold) {
    const fs::path card = home.base() / "Card";
    fs::create_directories(card / "DCIM");
    int64_t photo_bytes = 0;
    for (int i = 0; i < 5; ++i) {
        const fs::path p = card / "DCIM" / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, 300 + i, "2024:03:07 10:00:00");
        photo_bytes += static_cast<int64_t>(fs::file_size(p));
    }
    fs::copy_file(card / "DCIM/IMG_0000.JPG", card / "IMG_0000 copy.JPG");
    fs::copy_file(card / "DCIM/IMG_0001.JPG", card / "IMG_0001 copy.JPG");
    std::ofstream(card / "DCIM/IMG_0002.JPG.json") << R"({"title":"IMG_0002.JPG"})";
    queue_fixtures::write_zip(card / "inner.zip", {{"a.jpg", bytes_of(card / "DCIM/IMG_0003.JPG")}});
    std::ofstream(card / "notes.txt") << "mine";
    // A video in a library that leaves videos out: told as a video, not as a file of no kind.
    std::ofstream(card / "clip.mp4") << "not really";

    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (4, '{}')", card.string()));
    const int64_t plan = scan(4);
    const Json view = ok("import_plan_open", {{"entryId", 4}, {"entryKind", "folder"}});
    EXPECT_EQ(view["totals"]["import_new"], 7) << view.dump();
    EXPECT_EQ(view["already_in_library"], 0);
    EXPECT_EQ(view["left_out"], (Json{{"companions", 1}, {"archives", 1}, {"videos", 1}, {"other", 1}}));

    go(plan);
    const int64_t id = batch_of(plan);
    const Json b = batch(id);
    EXPECT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(b["new_count"], 5);
    EXPECT_EQ(b["size_bytes"], photo_bytes);
    EXPECT_EQ(b["dup_count"], 2);
    EXPECT_EQ(b["declined_count"], 2);
    EXPECT_EQ(b["error_count"], 0);
    EXPECT_FALSE(b["finished_at"].is_null());
    // The card's finish learns of the two copies Go did not import again.
    const Json status = ok("import_plan_status", {{"planId", plan}});
    EXPECT_EQ(status["copies_not_imported"], 2) << status.dump();
    EXPECT_EQ(status["axes"]["catalog"]["done"], status["axes"]["catalog"]["total"]);

    // The same card again, under a new card: nothing to bring in, and the scan says why.
    exec("DELETE FROM import_queue WHERE id=4");
    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (5, '{}')", card.string()));
    scan(5);
    const Json again = ok("import_plan_open", {{"entryId", 5}, {"entryKind", "folder"}});
    for (const char* action : {"import_new", "import_replace", "hold_review"}) EXPECT_EQ(again["totals"][action], 0) << action;
    EXPECT_GE(again["already_in_library"].get<int64_t>(), 5) << again.dump();
}

// Before Go nothing was declined: the review tells the decline as what will happen; once Go
// has acted, the same rows say what it did.
TEST_F(ImportHistory, TheReviewTellsADeclineAsPlannedAndTheFinishAsDone) {
    const fs::path first = home.base() / "First";
    go_fixtures::camera_jpeg(first / "IMG_0001.JPG", 41, "2024:03:07 10:00:00");
    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (1, '{}')", first.string()));
    go(scan(1));

    const fs::path second = home.base() / "Second";
    fs::create_directories(second);
    fs::copy_file(first / "IMG_0001.JPG", second / "again.jpg");
    go_fixtures::camera_jpeg(second / "IMG_0002.JPG", 42, "2024:03:07 10:00:00");
    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (2, '{}')", second.string()));
    const int64_t plan = scan(2);
    const Json review = ok("import_plan_open", {{"entryId", 2}, {"entryKind", "folder"}});
    ASSERT_EQ(review["refusals"].size(), 1u) << review.dump();
    const std::string planned = review["refusals"][0]["reason"];
    EXPECT_EQ(planned.rfind("Will not be imported: ", 0), 0u) << planned;
    EXPECT_EQ(planned.find("No second copy was written"), std::string::npos) << planned;

    go(plan);
    const Json done = ok("import_plan_open", {{"entryId", 2}, {"entryKind", "folder"}});
    const std::string told = done["refusals"][0]["reason"];
    EXPECT_EQ(told.rfind("Not imported: ", 0), 0u) << told;
    const Json b = batch(done["batch_id"].get<int64_t>());
    EXPECT_EQ(b["new_count"], 1);
    EXPECT_EQ(b["declined_count"], 1);
    EXPECT_EQ(b["dup_count"], 1);
}

// A Go that fails records the batch as failed, with when; the figures are the catalog's, so a
// later Go of the same plan would rewrite them whole.
TEST_F(ImportHistory, AFailedGoIsRecordedFailed) {
    const fs::path made = home.base() / "made";
    std::vector<queue_fixtures::ZipItem> items;
    for (int i = 0; i < 2; ++i) {
        const fs::path p = made / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, 700 + i, "2024:03:07 10:00:00");
        items.push_back({p.filename().string(), bytes_of(p)});
    }
    const fs::path zip = home.base() / "cut.zip";
    queue_fixtures::write_zip(zip, items);
    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (9, '{}', 'zip')", zip.string()));
    const int64_t plan = scan(9, "archive");
    // The archive is cut after its scan: Go cannot take its entries out.
    fs::resize_file(zip, fs::file_size(zip) * 6 / 10);
    go(plan);
    const Json b = batch(batch_of(plan));
    EXPECT_EQ(b["status"], "failed") << b.dump();
    EXPECT_EQ(b["new_count"], 0);
    EXPECT_FALSE(b["finished_at"].is_null());
}

}  // namespace importwizard_import_history_test
