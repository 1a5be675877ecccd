// What an import decides of a file that looks like a photo the library holds, on camera-sized
// pictures (4000 × 3000, made at test time): a different frame of a burst that hashes alike
// is imported, never declined as a copy; an edited copy of a camera original (brightened, an
// upscale, a re-encode of its turned pixels) never takes the original's place; and a plain
// re-save or a plainly better file still is declined or replaces, as before. Each runs the
// real scan and Go through the commands, as the page does, and ends with the library check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>

#include "imaging/phash.h"
#include "library/transfer.h"
#include "support/burst_pictures.h"
#include "support/go_library_test.h"

namespace importplan_copy_decisions_test {

namespace fs = std::filesystem;
using core::Json;
using namespace burst_pictures;

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string("unreadable");
}

uint64_t phash_of(const fs::path& p) { return phash::phash_of_path(p).value_or(0); }

// A scene whose frames with the person at 20 % and at 85 % of the width share their hash.
constexpr uint32_t kBurstSeed = 23;

class CopyDecisions : public testing_support::GoLibraryTest {
  protected:
    int next_entry = 1;

    // Queues the folder, scans it and answers the plan id (the plan waits in Review).
    int64_t scan(const fs::path& card) {
        const int entry = next_entry++;
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const int64_t plan = std::stoll(text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry)));
        EXPECT_EQ(text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "scoring");
        return plan;
    }
    void go(int64_t plan) {
        ok("import_plan_go", {{"planId", plan}, {"transferMode", "copy"}});
        wait_for_gate();
    }
    std::string action_of(int64_t plan, const std::string& name) {
        return text(fmt::format("SELECT action FROM dup_plan_files WHERE plan_id={} AND name='{}'", plan, name));
    }
    int64_t photos_holding(const std::string& hash) {
        return std::stoll(text(fmt::format("SELECT COUNT(*) FROM photos WHERE hash='{}'", hash)));
    }
};

TEST_F(CopyDecisions, AnotherFrameOfABurstIsImportedNotDeclinedAsACopy) {
    // Three frames of one second: the person at 20 % and 62 % of the width are in the
    // library; the frame with the person at 85 % hashes alike (the scene's low frequencies
    // hold the same) but is a photograph of its own.
    const Scene scene{4000, 3000, kBurstSeed};
    const fs::path first = home.base() / "card1";
    camera_frame(first / "DSCF0001.JPG", scene, 0.20, 1);
    camera_frame(first / "DSCF0002.JPG", scene, 0.62, 2);
    go(scan(first));
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "2");

    const fs::path second = home.base() / "card2";
    camera_frame(second / "DSCF0003.JPG", scene, 0.85, 3);
    // The new frame hashes as the first one does, alike at the default likeness of 98 (at
    // most one bit apart).
    const uint64_t h = phash_of(second / "DSCF0003.JPG");
    const int bits = std::min(std::popcount(h ^ phash_of(first / "DSCF0001.JPG")),
                              std::popcount(h ^ phash_of(first / "DSCF0002.JPG")));
    ASSERT_LE(bits, 1) << "the frames no longer hash alike: the test would show nothing";
    ASSERT_EQ(c.state.settings_copy().likeness_threshold, 98);

    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "DSCF0003.JPG"), "import_new");
    go(plan);
    EXPECT_EQ(photos_holding(digest_of(second / "DSCF0003.JPG")), 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "3");
    EXPECT_TRUE(fs::exists(second / "DSCF0003.JPG"));
}

TEST_F(CopyDecisions, AnEditedCopyNeverTakesTheCameraOriginalsPlace) {
    const Scene scene{4000, 3000, 2};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF1000.JPG";
    camera_frame(original, scene, 0.30, 1);
    go(scan(first));
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    const std::string original_hash = digest_of(original);
    const std::string original_rel = text(fmt::format("SELECT rel_path FROM photos WHERE hash='{}'", original_hash));

    // Each copy is the same photograph changed; none may send the original away.
    const fs::path second = home.base() / "card2";
    struct Case {
        std::string name;
        Copy copy;
        double amount;
    };
    const std::vector<Case> cases = {
        {"brightened4.jpg", Copy::Brightened, 0.04},
        {"brightened8.jpg", Copy::Brightened, 0.08},
        {"upscaled.jpg", Copy::Upscaled, 0},
        {"turned.jpg", Copy::TurnedReencode, 0},
    };
    for (const auto& c : cases) make_copy(original, second / c.name, c.copy, c.amount);
    const int64_t plan = scan(second);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string action = action_of(plan, c.name);
        EXPECT_NE(action, "import_replace");
        EXPECT_EQ(action.rfind("decline_", 0), std::string::npos) << action;
    }
    go(plan);
    // The camera's file is still the library photo, at its place, byte for byte.
    EXPECT_EQ(photos_holding(original_hash), 1);
    EXPECT_EQ(digest_of(lib / original_rel), original_hash);
    const fs::path trash = home.home() / ".local/share/Trash/files";
    if (fs::exists(trash))
        for (const auto& e : fs::directory_iterator(trash)) EXPECT_NE(digest_of(e.path()), original_hash) << e.path();
}

TEST_F(CopyDecisions, TheCamerasFileReplacesALowerReSaveOfIt) {
    const Scene scene{4000, 3000, 3};
    const fs::path original = home.base() / "made" / "DSCF2000.JPG";
    camera_frame(original, scene, 0.40, 1);
    // The library holds a re-save at quality 60 of the camera's file...
    const fs::path first = home.base() / "card1";
    make_copy(original, first / "shared.jpg", Copy::Resaved, 60);
    go(scan(first));
    const std::string lesser = digest_of(first / "shared.jpg");
    ASSERT_EQ(photos_holding(lesser), 1);

    // ...then the camera's file arrives and takes its place.
    const fs::path second = home.base() / "card2";
    fs::create_directories(second);
    fs::copy_file(original, second / "DSCF2000.JPG");
    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "DSCF2000.JPG"), "import_replace");
    go(plan);
    EXPECT_EQ(photos_holding(digest_of(original)), 1);
    EXPECT_EQ(photos_holding(lesser), 0);

    // The photo swapped in is looked at as closely as any: a smaller copy of it is declined.
    const fs::path third = home.base() / "card3";
    make_copy(original, third / "half.jpg", Copy::Smaller);
    const int64_t again = scan(third);
    EXPECT_EQ(action_of(again, "half.jpg").rfind("decline_", 0), 0u) << action_of(again, "half.jpg");
}

TEST_F(CopyDecisions, ASmallerCopyAndALowerReSaveOfTheCamerasFileAreDeclined) {
    const Scene scene{4000, 3000, 3};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF2000.JPG";
    camera_frame(original, scene, 0.40, 1);
    go(scan(first));
    const fs::path second = home.base() / "card2";
    make_copy(original, second / "half.jpg", Copy::Smaller);
    make_copy(original, second / "q50.jpg", Copy::Resaved, 50);
    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "half.jpg").rfind("decline_", 0), 0u) << action_of(plan, "half.jpg");
    EXPECT_EQ(action_of(plan, "q50.jpg").rfind("decline_", 0), 0u) << action_of(plan, "q50.jpg");
}

}  // namespace importplan_copy_decisions_test
