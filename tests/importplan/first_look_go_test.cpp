// An analyser a module adds to the first look at a new photo is run by Go exactly once for
// each photo the import makes, camera JPEGs and a RAW file alike, with the photo's own facts;
// never for a byte copy that is declined, nor for a second Go over files already held. Each
// photo is also given its camera's quality tier.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "go_fixtures.h"
#include "support/raw_fixtures.h"
#include "library/first_look.h"
#include "support/go_library_test.h"
#include "support/library_test.h"
#include "support/scoped_env.h"

namespace importplan_first_look_go_test {

namespace fs = std::filesystem;

// What the test's analyser was told about one photo, noted on Go's thread.
struct Seen {
    int64_t photo_id = 0;
    std::string hash;
    fs::path library_root;
    fs::path file;
    bool file_there = false;
    std::optional<uint32_t> width;
};

class FirstLookAtGo : public testing_support::GoLibraryTest {
  protected:
    std::mutex seen_mutex;
    std::vector<Seen> seen;
    static constexpr const char kName[] = "test: notes each new photo";

    void SetUp() override {
        GoLibraryTest::SetUp();
        first_look::add(kName, [this](catalog::Connection&, const first_look::NewPhoto& p) {
            std::lock_guard lock(seen_mutex);
            seen.push_back({p.photo_id, std::string(p.hash), p.library_root, p.file, fs::is_regular_file(p.file),
                            p.width});
        });
    }
    void TearDown() override { first_look::remove(kName); }

    std::vector<Seen> seen_so_far() {
        std::lock_guard lock(seen_mutex);
        return seen;
    }
    // Queues the card as entry `entry`, scans it and presses Go in copy mode.
    void scan_and_go(int entry, const fs::path& card) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const std::string plan = text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry));
        ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    }
};

TEST_F(FirstLookAtGo, EachNewPhotoIsLookedAtOnceWithItsOwnFacts) {
    // Three camera JPEGs, a byte copy of one of them, and a RAW file with no JPEG partner
    // (copied in from where it lies rather than staged).
    const fs::path card = home.base() / "card";
    for (int i = 0; i < 3; ++i)
        go_fixtures::camera_jpeg(card / fmt::format("IMG_{:04}.JPG", i), 700 + i, "2024:03:07 10:00:00");
    fs::copy_file(card / "IMG_0001.JPG", card / "IMG_0001 copy.JPG");
    picture_files::write_file(card / "DSC_0100.NEF",
                              raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(600, 400, 95), 600, 400));

    scan_and_go(7, card);
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "4");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE original_name='DSC_0100.NEF'"), "1");
    const auto first = seen_so_far();
    std::map<int64_t, int> times;
    for (const auto& s : first) ++times[s.photo_id];
    EXPECT_EQ(first.size(), 4u);
    for (const auto& s : first) {
        const std::string id = std::to_string(s.photo_id);
        EXPECT_EQ(times[s.photo_id], 1) << id;
        EXPECT_EQ(s.hash, text("SELECT hash FROM photos WHERE id=" + id)) << id;
        EXPECT_EQ(s.library_root, lib) << id;
        EXPECT_EQ(s.file, lib / text("SELECT rel_path FROM photos WHERE id=" + id)) << id;
        EXPECT_TRUE(s.file_there) << s.file;
        // What preparation measured reaches the analyser.
        if (text("SELECT original_name FROM photos WHERE id=" + id).ends_with(".JPG")) EXPECT_EQ(s.width, 96u) << id;
    }

    // Each photo Go makes is given the quality tier of its camera, through both roads: the
    // staged JPEGs (a make without a model says nothing of the camera) and the RAW copied
    // in from where it lies (a RAW is of the high tier whatever made it).
    EXPECT_EQ(text("SELECT COALESCE(quality_auto_tier, 'none') FROM photos WHERE original_name='DSC_0100.NEF'"), "high");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.JPG' AND quality_auto_tier='unknown'"), "3");

    // A second Go over the same files finds every one held: no photo, no first look.
    scan_and_go(8, card);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "4");
    EXPECT_EQ(seen_so_far().size(), 4u);
}

}  // namespace importplan_first_look_go_test
