// Durable writes: a rename that must not replace, and whole-file replacement of our own files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/durable.h"
#include "support/temp_dir.h"

namespace platform_durable_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

TEST(Durable, RenameNeverReplacesAnExistingName) {
    testing_support::TempDir dir;
    std::ofstream(dir / "a") << "new";
    std::ofstream(dir / "b") << "precious";
    auto refused = platform::rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::strerror(EEXIST));
    EXPECT_EQ(slurp(dir / "b"), "precious");
    EXPECT_EQ(slurp(dir / "a"), "new");
    ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(slurp(dir / "c"), "new");
}

TEST(Durable, ReplaceWritesTheWholeFileAndLeavesNoTemporary) {
    testing_support::TempDir dir;
    const fs::path target = dir / "state.json";
    std::ofstream(target) << "old content that is longer";
    ASSERT_TRUE(platform::replace_file_durably(target, "new", /*private_file=*/true));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // a write that cannot happen keeps the old content
    auto failed = platform::replace_file_durably(dir / "missing-folder/state.json", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::strerror(ENOENT));
}

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Someone who can write the folder plants a link, under the name the program used to give
// its temporary file, to a photo elsewhere. No write may go through it.
TEST(Durable, NoWriteGoesThroughALinkPlantedAtATemporaryName) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "library" / "2024");
    const fs::path photo = dir / "library" / "2024" / "IMG_1.jpg";
    std::ofstream(photo, std::ios::binary) << "the photo's own bytes";
    fs::create_directories(dir / "shared");

    // The old names: "<target>.tmp" for the program's own files, and any name written whole.
    fs::create_symlink(photo, dir / "shared" / "state.json.tmp");
    ASSERT_TRUE(platform::replace_file_durably(dir / "shared" / "state.json", "{}"));
    EXPECT_EQ(slurp(dir / "shared" / "state.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(dir / "shared" / "state.json.tmp"));

    // A new file is made only where nothing is: a link, dangling or not, is never opened.
    fs::create_symlink(dir / "library" / "2024" / "new.jpg", dir / "shared" / "dangling");
    EXPECT_LT(platform::open_new_file(dir / "shared" / "dangling", O_WRONLY), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(fs::exists(dir / "library" / "2024" / "new.jpg"));
    EXPECT_LT(platform::open_new_file(photo, O_WRONLY), 0);
    EXPECT_EQ(slurp(photo), "the photo's own bytes");

    // A name that can be foreseen is written only when made new: a second name of the photo
    // (a hard link, which no "never through a link" test sees) or a link planted there is
    // refused and stays as it was, the photo's bytes with it.
    fs::create_hard_link(photo, dir / "shared" / "backup.1");
    fs::create_symlink(photo, dir / "shared" / "backup.2");
    for (const char* name : {"backup.1", "backup.2"}) {
        SCOPED_TRACE(name);
        auto refused = platform::write_new_file_synced(dir / "shared" / name, "overwritten");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::strerror(EEXIST));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "shared" / name)));
    }
    EXPECT_EQ(slurp(photo), "the photo's own bytes");
    ASSERT_TRUE(platform::write_new_file_synced(dir / "shared" / "backup.3", "fresh", true));
    EXPECT_EQ(slurp(dir / "shared" / "backup.3"), "fresh");
    EXPECT_EQ(fs::status(dir / "shared" / "backup.3").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Durable, TemporaryFilesHaveNamesNobodyCanPrepareAndGoAwayUnlessPlaced) {
    testing_support::TempDir dir;
    std::string first_name;
    {
        auto a = platform::TemporaryFile::create(dir.path(), "IMG.qz_tmp.", ".jpg");
        auto b = platform::TemporaryFile::create(dir.path(), "IMG.qz_tmp.", ".jpg");
        ASSERT_TRUE(a && b);
        first_name = a->path().filename().string();
        EXPECT_NE(a->path(), b->path());
        ASSERT_EQ(first_name.size(), std::string("IMG.qz_tmp.").size() + 16 + 4);
        EXPECT_TRUE(first_name.starts_with("IMG.qz_tmp.") && first_name.ends_with(".jpg"));
        ASSERT_TRUE(a->write("picture"));
        ASSERT_TRUE(a->place_no_replace(dir / "IMG.jpg"));
        EXPECT_EQ(slurp(dir / "IMG.jpg"), "picture");
        // Placing never replaces: the file stays the caller's to put elsewhere.
        ASSERT_TRUE(b->write("second"));
        EXPECT_EQ(b->place_no_replace_code(dir / "IMG.jpg"), EEXIST);
        EXPECT_TRUE(fs::exists(b->path()));
    }
    EXPECT_EQ(slurp(dir / "IMG.jpg"), "picture");
    EXPECT_EQ(entries_in(dir.path()), 1u);  // the unplaced one went with its owner

    auto written = platform::write_temporary_synced(dir.path(), ".x.", ".part", "bytes", /*private_file=*/true);
    ASSERT_TRUE(written);
    EXPECT_EQ(slurp(*written), "bytes");
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Durable, LeftoverReplacementsOfEitherNamingAreSweptAndNothingElse) {
    testing_support::TempDir dir;
    for (const char* name : {"settings.json.tmp", "vaults.json.0123456789abcdef.tmp", "notes.tmp",
                             "settings.json.0123456789abcdeg.tmp", "photo.jpg.0123456789abcdef.tmp"})
        std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "folder.json.0123456789abcdef.tmp");
    auto removed = platform::remove_leftover_temporaries(dir.path());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{"settings.json.tmp", "vaults.json.0123456789abcdef.tmp"}));
    EXPECT_EQ(entries_in(dir.path()), 4u);
}

}  // namespace
