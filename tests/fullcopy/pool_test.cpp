// The full-copy pool over generated DNG files: copies rendered on worker threads and recorded
// on the calling thread, photos screened out before any thread starts, a pause that leaves the
// rest pending, and the recording rules (the user's own camera JPEG stays the copy).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fullcopy/pool.h"
#include "platform/digest.h"
#include "support/library_consistency.h"
#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "settings/settings.h"
#include "support/library_test.h"

namespace fullcopy_pool_test {

namespace fs = std::filesystem;

// Builds 64 characters: two hex digits, then i padded with zeros to 62. For i = 3 that is 03, then
// 61 zeros and a 3. The first two characters name the cache folder, so the first photo's copy lies
// under 00. An i above 255 would make the text longer than 64.
std::string hash_of(int i) { return fmt::format("{:02x}{:062}", i, i); }

class FullCopyPool : public testing_support::LibraryTest {
  protected:
    settings::Settings s;
    // Both flags go to each pool run. A test that raises one has to lower it before running again,
    // or the next run would be cut short too.
    core::SharedFlag stop = core::make_flag();
    core::SharedFlag pause = core::make_flag();

    void SetUp() override {
        // The base goes first, because c.state is read right after it. The settings are a copy, so
        // the change below affects just what this fixture passes to the pool.
        LibraryTest::SetUp();
        s = c.state.settings_copy();
        // With the floor enforced, the free space on the machine running the tests could decide
        // whether copies are made.
        s.governor.disk_floor_enforced = false;
    }

    // n RAW photos with their DNGs, put off as Go puts them off.
    std::vector<fullcopy::DeferredFullCopy> raws(int n, const std::string& extra = "") {
        std::vector<fullcopy::DeferredFullCopy> out;
        auto conn = catalog();
        for (int i = 0; i < n; ++i) {
            const std::string rel = fmt::format("2024/01/IMG_{}.dng", i);
            picture_files::write_file_making_folders(lib / rel, tiff_test::camera_dng({48, 32, std::nullopt, {}, uint32_t(i)}));
            auto ok = conn.exec(fmt::format(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, fullcopy_state{}) "
                "VALUES ('{}', 1, '2024-01-01 00:00:00', 2024, 1, '{}', 'IMG_{}.dng', 'pending'{})",
                extra.empty() ? "" : ", routed_kind", hash_of(i), rel, i, extra.empty() ? "" : ", '" + extra + "'"));
            EXPECT_TRUE(ok) << (ok ? "" : ok.error());
            // The row describes the DNG written for it: a copy is made only of the photo's proven file.
            const auto raw = picture_files::read_file(lib / rel);
            testing_support::describe_file(conn, conn.last_insert_rowid(), std::string(raw.begin(), raw.end()));
            // Here and above, the photo's id is the connection's last insert, so nothing may
            // insert on conn between the photo's INSERT and this line.
            out.push_back({lib / rel, hash_of(i), conn.last_insert_rowid(), false});
        }
        return out;
    }
    std::string text(const std::string& sql) {
        auto v = catalog().query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : "<null>";
    }
    // Progress is collected in seen without a lock, which relies on the pool's progress calls not
    // overlapping. With a null seen they are ignored.
    fullcopy::FullCopyPoolReport run(std::vector<fullcopy::DeferredFullCopy> list,
                                     std::vector<std::pair<uint64_t, uint64_t>>* seen = nullptr) {
        before_act();
        auto conn = catalog();
        return fullcopy::run_full_copy_pool(conn, lib, s, std::move(list), stop, pause,
                                            [&](uint64_t done, uint64_t total, const fullcopy::FullCopyPoolReport&) {
                                                if (seen) seen->emplace_back(done, total);
                                            });
    }
};

TEST_F(FullCopyPool, RendersOnWorkersAndRecordsEveryCopy) {
    EXPECT_EQ(run({}).made, 0u);

    auto list = raws(7);
    // One photo already has its copy; one has been filed where no copy is wanted.
    const auto first = run({list[0]});
    ASSERT_EQ(first.rendered, 1u) << first.first_failure.value_or("");
    EXPECT_EQ(first.last_size, "48x32");
    // The first photo now has its copy from a run of its own, and this one is filed as memes after
    // being put off, so the next run meets both with a stale list.
    exec(fmt::format("UPDATE photos SET routed_kind='memes' WHERE id={}", list[1].photo_id));

    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const auto report = run(list, &seen);
    // Of the seven photos, the one filed under memes is screened out, the first is reused and five
    // are rendered: 1 + 5 = 6 made, and 6 is also the total in the progress calls.
    EXPECT_EQ(report.made, 6u);
    EXPECT_EQ(report.reused, 1u);
    EXPECT_EQ(report.rendered, 5u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_FALSE(report.stopped || report.paused);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<uint64_t, uint64_t>{1, 6}));  // the one found done first
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{6, 6}));

    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND gen_quality='q92'"), "6");
    // The inner query sets the order by id, so the second state belongs to list[1].
    EXPECT_EQ(text("SELECT group_concat(fullcopy_state) FROM (SELECT fullcopy_state FROM photos ORDER BY id)"),
              "present,policy_excluded,present,present,present,present,present");
    for (const auto& e : list) {
        const fs::path copy = lib / ".orrerium/derived/full" / e.hash.substr(0, 2) / (e.hash + ".jpg");
        EXPECT_EQ(fs::exists(copy), e.photo_id != list[1].photo_id) << copy;
    }
}

TEST_F(FullCopyPool, APauseOrStopLeavesTheRestPending) {
    struct Case {
        const char* name;
        int photos;
        bool stop;
    };
    // One photo is handled inline and six go to worker threads, so both ways of working have to
    // honour a raised flag.
    for (const Case& k : {Case{"inline, paused", 1, false}, Case{"workers, stopped", 6, true}}) {
        SCOPED_TRACE(k.name);
        // The file numbers start at 0 again for each case, and rows left from the last one would
        // be counted among the new ones.
        exec("DELETE FROM photos");
        (k.stop ? stop : pause)->store(true);
        const auto report = run(raws(k.photos));
        EXPECT_EQ(report.stopped, k.stop);
        EXPECT_EQ(report.paused, !k.stop);
        EXPECT_EQ(report.made, 0u);
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE fullcopy_state='pending'"), std::to_string(k.photos));
        EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts"), "0");
        // Both are lowered, whichever was raised, or the next case would report the wrong reason.
        stop->store(false);
        pause->store(false);
    }
}

// A copy made, then found at its place only through a link put on the way (its cache folder
// swapped for a link to a folder outside holding the same bytes): the file is not in the
// library, so no row records it as the RAW's copy.
TEST_F(FullCopyPool, ACopyReachedThroughALinkIsNeverRecorded) {
    auto conn = catalog();
    const auto list = raws(1);
    const int64_t id = list[0].photo_id;
    const fs::path outside = home.base() / "outside";
    const auto copy = picture_files::jpeg_bytes(48, 32);
    // Name, bytes and size match what the result claims, so the place is the one thing that can
    // make the recorder refuse.
    picture_files::write_file_making_folders(outside / (list[0].hash + ".jpg"), copy);
    const fs::path cache = lib / ".orrerium/derived/full/00";
    // Just the parent is made: the link itself has to take the name 00, the first two characters
    // of the photo's hash.
    fs::create_directories(cache.parent_path());
    fs::create_directory_symlink(outside, cache);
    const auto made = fullcopy::FullCopyResult::of({cache / (list[0].hash + ".jpg"), copy.size(),
                                                    std::pair<uint32_t, uint32_t>{48, 32},
                                                    fullcopy::FullCopyOrigin::Rendered, platform::blake3_hex(copy)});

    before_act();
    fullcopy::FullCopyPoolReport report;
    fullcopy::record_full_copy_outcome(conn, lib, settings::FullCopyQuality::Q95, id, made, report);
    EXPECT_EQ(text(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='full'", id)), "0");
    // Refusing the copy must not reach through the link and delete or rewrite the file outside.
    EXPECT_EQ(picture_files::read_file(outside / (list[0].hash + ".jpg")), copy);
    // This removes the link itself, not the folder it points to.
    fs::remove(cache);
}

TEST_F(FullCopyPool, RecordingKeepsTheUsersCameraJpegAndNotesTheFirstFailure) {
    consistency.opt_out("the recorder is handed a copy no render made, its camera JPEG's row with a made-up length");
    auto conn = catalog();
    const auto list = raws(1);
    const int64_t id = list[0].photo_id;
    const fs::path camera = lib / ".orrerium/derived/full/00" / (list[0].hash + ".CAMERA.JPG");
    picture_files::write_file_making_folders(camera, picture_files::jpeg_bytes(48, 32));
    // The length 7 is made up and gen_quality is left null, so the row can be recognised
    // afterwards: recording the render would have written its real size and q95.
    exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'full', '{}', 7)", id,
                     fs::relative(camera, lib).string()));
    const fs::path rendered = lib / "rendered.jpg";
    const auto copy = picture_files::jpeg_bytes(48, 32);
    picture_files::write_file_making_folders(rendered, copy);
    const auto made = fullcopy::FullCopyResult::of({rendered, copy.size(), std::pair<uint32_t, uint32_t>{48, 32},
                                                    fullcopy::FullCopyOrigin::Rendered, platform::blake3_hex(copy)});

    fullcopy::FullCopyPoolReport report;
    fullcopy::record_full_copy_outcome(conn, lib, settings::FullCopyQuality::Q95, id, made, report);
    EXPECT_FALSE(fs::exists(rendered));
    EXPECT_EQ(text("SELECT bytes||'|'||COALESCE(gen_quality,'null') FROM artifacts"), "7|null");

    // Once the camera JPEG is gone, a new copy is recorded as any other.
    fs::remove(camera);
    // The first recording deleted this file, so it is written again with the same picture; the
    // result in made still carries its size and digest.
    picture_files::write_file_making_folders(rendered, picture_files::jpeg_bytes(48, 32));
    fullcopy::record_full_copy_outcome(conn, lib, settings::FullCopyQuality::Q95, id, made, report);
    EXPECT_TRUE(fs::exists(rendered));
    EXPECT_EQ(text("SELECT rel_path||'|'||bytes||'|'||gen_quality FROM artifacts"),
              fmt::format("rendered.jpg|{}|q95", copy.size()));
    // Both recordings count, including the one whose file was thrown away in favour of the camera
    // JPEG.
    EXPECT_EQ(report.made, 2u);
    EXPECT_EQ(report.rendered, 2u);

    // The same report goes on collecting: this failure sets the first message, and the codec
    // failure after it adds to failed and fills missing_codec without replacing first_failure.
    fullcopy::record_full_copy_outcome(conn, lib, settings::FullCopyQuality::Q95, id,
                                       fullcopy::FullCopyResult::failed(fullcopy::FailureMessage{"bad data"}), report);
    fullcopy::record_full_copy_outcome(
        conn, lib, settings::FullCopyQuality::Q95, id,
        fullcopy::FullCopyResult::failed(fullcopy::FailureNeedsCodec{"the LibRaw installed here cannot open .X3F files"}),
        report);
    EXPECT_EQ(report.failed, 2u);
    EXPECT_EQ(report.first_note, "no Quick-View Copy could be made from this RAW: bad data");
    EXPECT_EQ(report.first_failure, "bad data");
    EXPECT_EQ(report.missing_codec, "the LibRaw installed here cannot open .X3F files");
    EXPECT_EQ(report.made, 2u);
}

}  // namespace
