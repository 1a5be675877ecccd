// Placing files in the library: nothing is overwritten, nothing is lost, and across file
// systems the destination name appears only once the bytes are proven.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/file_fixtures.h"
#include "library/placing.h"

namespace library_placing_test {

namespace fs = std::filesystem;
using namespace file_fixtures;
using library::IoError;
using testing_support::TempDir;

TEST(PlaceFile, RenamesWithinOneFileSystemAndRefusesWhateverIsThere) {
    TempDir dir;
    write(dir / "staged" / "1.jpg", "one");
    fs::create_directories(dir / "lib");
    auto placed = library::place_file(dir / "staged" / "1.jpg", dir / "lib" / "IMG_1.jpg");
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dir / "lib" / "IMG_1.jpg"), "one");
    EXPECT_FALSE(fs::exists(dir / "staged" / "1.jpg"));

    // A file, a folder or a link at the destination is refused alike, and nothing changes.
    write(dir / "lib" / "file.jpg", "mine");
    fs::create_directories(dir / "lib" / "folder.jpg");
    fs::create_symlink(dir / "nowhere", dir / "lib" / "link.jpg");
    for (const char* name : {"file.jpg", "folder.jpg", "link.jpg"}) {
        SCOPED_TRACE(name);
        write(dir / "staged" / "2.jpg", "two");
        auto refused = library::place_file(dir / "staged" / "2.jpg", dir / "lib" / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IoError::Kind::AlreadyExists);
        EXPECT_EQ(refused.error().message, "refusing to replace " + (dir / "lib" / name).string());
        EXPECT_EQ(read(dir / "staged" / "2.jpg"), "two");
    }
    EXPECT_EQ(read(dir / "lib" / "file.jpg"), "mine");
    EXPECT_TRUE(fs::is_directory(dir / "lib" / "folder.jpg"));
    EXPECT_TRUE(fs::is_symlink(dir / "lib" / "link.jpg"));

    // A name that is not UTF-8 cannot be recorded in the catalog.
    write(dir / "staged" / std::string("\xff.jpg"), "odd");
    auto odd = library::place_file(dir / "staged" / std::string("\xff.jpg"), dir / "lib" / "odd.jpg");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(odd.error().message,
              (dir / "staged" / "\xEF\xBF\xBD.jpg").string() + ": its name is not valid UTF-8; rename it and import again");
    EXPECT_FALSE(fs::exists(dir / "lib" / "odd.jpg"));
}

TEST(PlaceFile, CrossesFileSystemsByAProvenCopyAndReplacesALeftoverTemporaryFile) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const std::string bytes = pattern((2u << 20) + 11);
    const fs::path src = other / "staging" / "7.jpg";
    write(src, bytes);
    ::chmod(src.c_str(), 0444);  // a read-only staged copy goes as well
    fs::create_directories(dir / "lib");
    const fs::path dst = dir / "lib" / "IMG_7.jpg";
    write(library::cross_volume_temp(dst), "left by a crash");
    EXPECT_EQ(library::cross_volume_temp(dst), dir / "lib" / "IMG_7.jpg.qz_xvol.tmp");
    EXPECT_EQ(library::cross_volume_temp(dir / "lib" / ""), dir / "lib" / "placed.qz_xvol.tmp");

    auto placed = library::place_file(src, dst);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dst), bytes);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(library::cross_volume_temp(dst)));

    // A copy that cannot be made leaves the source and no destination.
    write(other / "staging" / "8.jpg", "eight");
    auto no_folder = library::place_file(other / "staging" / "8.jpg", dir / "missing" / "IMG_8.jpg");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, ENOENT);
    EXPECT_EQ(read(other / "staging" / "8.jpg"), "eight");
}

TEST(PlaceFile, AFileThatAppearsAtTheDestinationMeanwhileIsNeverReplaced) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const std::string bytes = pattern(8u << 20);
    fs::create_directories(dir / "lib");
    const fs::path src = other / "9.jpg";
    const fs::path dst = dir / "lib" / "IMG_9.jpg";
    std::atomic<bool> created{false};
    // Another program saves a file under the destination's name after the placement looked
    // and before its copy lands.
    auto newcomer = [&] {
        const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
        created = ::write(fd, "newcomer", 8) == 8;
        ::close(fd);
    };
    auto check_refused = [&](const library::IoResult<void>& placed) {
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().kind, IoError::Kind::AlreadyExists);
        EXPECT_EQ(placed.error().message, "refusing to replace " + dst.string());
        EXPECT_EQ(read(dst), "newcomer");
        EXPECT_EQ(read(src), bytes);
        EXPECT_FALSE(fs::exists(library::cross_volume_temp(dst)));
    };

    write(src, bytes);
    {
        // Held at the copy's opening of the source until the newcomer is there.
        HoldFirstAccess gate(src, FAN_OPEN_PERM, [&](int) { newcomer(); });
        if (gate.available()) {
            auto placed = library::place_file(src, dst);
            ASSERT_TRUE(gate.fired());
            ASSERT_TRUE(created);
            check_refused(placed);
            return;
        }
    }
    // Without permission events, react to the temporary file and hope to arrive in time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove(dst);
        OnFirstEvent watcher(dir / "lib", IN_CREATE, "IMG_9.jpg.qz_xvol.tmp", newcomer);
        ASSERT_TRUE(watcher.watching());
        auto placed = library::place_file(src, dst);
        if (placed) {  // the placement finished before the newcomer arrived
            ASSERT_TRUE(library::place_file(dst, src));
            continue;
        }
        check_refused(placed);
        return;
    }
    GTEST_SKIP() << "the newcomer never arrived before the placement ended, and fanotify is not allowed here";
}

TEST(PlaceFile, ASourceThatCannotBeRemovedStillCountsAsPlaced) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path src = dir / "staging" / "3.jpg";
    write(src, "three");
    UndeletableFile hold(src);
    if (!hold.held()) GTEST_SKIP() << "this file system cannot make a file undeletable";
    const fs::path dst = other / "IMG_3.jpg";
    testing::internal::CaptureStderr();
    auto placed = library::place_file(src, dst);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dst), "three");
    EXPECT_EQ(read(src), "three");
    EXPECT_TRUE(err.starts_with("placed " + dst.string() + " but could not remove the staged copy " + src.string() +
                                ": "))
        << err;
}

}  // namespace
