// A photo's derived copies after its bytes changed: rendered copies thrown away (their files
// only when they lie in the derived folders), a camera JPEG renamed after the new hash, and
// nothing of other tiers or other photos touched.
#include <gtest/gtest.h>

#include <fstream>

#include "fullcopy/camera_jpeg.h"
#include "fullcopy/refresh.h"
#include "support/derived_rows.h"
#include "support/catalog_support.h"
#include "support/library_test.h"

namespace fullcopy_refresh_test {

namespace fs = std::filesystem;

class Refresh : public testing_support::LibraryTest {
  protected:
    fs::path put(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "copy";
        return p;
    }
    void row(int64_t photo, const std::string& tier, const std::string& rel) {
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, photo, tier, rel, 4);
    }
};

TEST_F(Refresh, RenderedCopiesGoAndACameraJpegFollowsTheHash) {
    const std::string old_hash(64, 'a'), new_hash(64, 'b');
    consistency.opt_out("the derived copies tested belong to photo rows the test never writes");
    const auto s = c.state.settings_copy();
    const fs::path screen = put(lib / ".orrerium/derived/screen/aa/x.jpg");
    const fs::path outside = put(home.base() / "elsewhere/keep.jpg");
    const fs::path camera = *fullcopy::camera_jpeg_path(s, old_hash, false);
    put(camera);
    std::string camera_rel = camera.lexically_relative(lib).string();
    camera_rel.replace(camera_rel.size() - 11, 11, ".CAMERA.JPG");
    fs::rename(camera, lib / camera_rel);
    row(1, "screen", screen.lexically_relative(lib).string());
    row(1, "daily", outside.string());
    row(1, "full", camera_rel);
    row(1, "thumb", "thumbs/aa/x.jpg");
    row(2, "screen", ".orrerium/derived/screen/bb/y.jpg");
    row(1, "hq", ".orrerium/derived/hq/gone.jpg");  // its file is gone already

    auto conn = catalog();
    fullcopy::refresh_derivatives(conn, lib, s, 1, new_hash);

    EXPECT_FALSE(fs::exists(screen));
    EXPECT_TRUE(fs::exists(outside));
    const fs::path renamed = *fullcopy::camera_jpeg_path(s, new_hash, false);
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_EQ(catalog_test::strings(conn, "SELECT tier || ':' || rel_path FROM artifacts ORDER BY photo_id, tier"),
              (std::vector<std::string>{"full:" + renamed.lexically_relative(lib).string(), "thumb:thumbs/aa/x.jpg",
                                        "screen:.orrerium/derived/screen/bb/y.jpg"}));
    // Already named for the hash: left alone.
    fullcopy::refresh_derivatives(conn, lib, s, 1, new_hash);
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_EQ(catalog_test::scalar(conn, "SELECT COUNT(*) FROM artifacts"), 3);
}

// The file half run on its own, after the rows were written: what stands at the recorded names
// by then decides. Each case writes one rendered copy and one camera JPEG, refreshes the rows,
// then changes something on disk before the work (read back from its record) is done.
TEST_F(Refresh, TheFileWorkTouchesOnlyTheFilesItNames) {
    consistency.opt_out("the derived copies tested belong to photo rows the test never writes");
    const auto s = c.state.settings_copy();
    const std::string old_hash(64, 'a'), new_hash(64, 'c');
    enum class Meanwhile { Nothing, CopyReplaced, CopyNamedAgain, NewNameTaken, DoneAlready };
    const struct {
        const char* name;
        Meanwhile meanwhile;
    } cases[] = {{"nothing", Meanwhile::Nothing},
                 {"a new file at the rendered copy's name", Meanwhile::CopyReplaced},
                 {"a row names the rendered copy again", Meanwhile::CopyNamedAgain},
                 {"a file someone put at the camera JPEG's new name", Meanwhile::NewNameTaken},
                 {"the work was done once already", Meanwhile::DoneAlready}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        exec("DELETE FROM artifacts");
        const fs::path screen = put(lib / ".orrerium/derived/screen/aa/x.jpg");
        const fs::path camera = put(*fullcopy::camera_jpeg_path(s, old_hash, false));
        const fs::path renamed = *fullcopy::camera_jpeg_path(s, new_hash, false);
        fs::remove(renamed);
        const std::string screen_rel = screen.lexically_relative(lib).string(), camera_rel = camera.lexically_relative(lib).string();
        row(1, "screen", screen_rel);
        row(1, "full", camera_rel);
        auto conn = catalog();
        const auto work = fullcopy::DerivedFileWork::from_json(
            core::Json::parse(fullcopy::refresh_derivative_rows(conn, lib, s, 1, new_hash).to_json().dump()));
        ASSERT_EQ(work.removals.size(), 1u);
        ASSERT_EQ(work.renames.size(), 1u);
        // The rows follow at once; the files have not moved yet.
        EXPECT_EQ(catalog_test::strings(conn, "SELECT tier || ':' || rel_path FROM artifacts"),
                  (std::vector<std::string>{"full:" + renamed.lexically_relative(lib).string()}));
        EXPECT_TRUE(fs::exists(screen));
        EXPECT_TRUE(fs::exists(camera));
        switch (k.meanwhile) {
            case Meanwhile::Nothing: break;
            case Meanwhile::CopyReplaced:
                fs::remove(screen);
                std::ofstream(screen) << "another file";
                break;
            case Meanwhile::CopyNamedAgain: row(1, "screen", screen_rel); break;
            case Meanwhile::NewNameTaken: put(renamed); break;
            case Meanwhile::DoneAlready: fullcopy::carry_out(conn, lib, work); break;
        }
        fullcopy::carry_out(conn, lib, work);
        const bool copy_stays = k.meanwhile == Meanwhile::CopyReplaced || k.meanwhile == Meanwhile::CopyNamedAgain;
        EXPECT_EQ(fs::exists(screen), copy_stays);
        if (k.meanwhile == Meanwhile::NewNameTaken) {
            // Neither file moves, and the row is back on the camera JPEG.
            EXPECT_TRUE(fs::exists(camera));
            std::ifstream in(renamed);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copy");
            EXPECT_EQ(catalog_test::text(conn, "SELECT rel_path FROM artifacts WHERE tier='full'"), camera_rel);
            fs::remove(renamed);
        } else {
            EXPECT_FALSE(fs::exists(camera));
            EXPECT_TRUE(fs::exists(renamed));
            EXPECT_EQ(catalog_test::text(conn, "SELECT rel_path FROM artifacts WHERE tier='full'"),
                      renamed.lexically_relative(lib).string());
        }
        fs::remove(renamed);
        fs::remove(screen);
    }
}

}  // namespace fullcopy_refresh_test
