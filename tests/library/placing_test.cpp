// Placing files in the library: nothing is overwritten, nothing is lost, and across file
// systems the destination name appears only once the bytes are proven.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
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

TEST(PlaceFile, CrossesFileSystemsByAProvenCopyUnderTheRecordedNameAndLeavesWhatStoodBesideAlone) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const std::string bytes = pattern((2u << 20) + 11);
    const fs::path src = other / "staging" / "7.jpg";
    write(src, bytes);
    ::chmod(src.c_str(), 0444);  // a read-only staged copy goes as well
    fs::create_directories(dir / "lib");
    const fs::path dst = dir / "lib" / "IMG_7.jpg";
    // The user's own files with names like a temporary's: none of them is the run's.
    write(dir / "lib" / "IMG_7.jpg.qz_xvol.tmp", "the user's");
    write(dir / "lib" / "placed.qz_xvol.tmp", "the user's too");

    const std::string token = "0123456789abcdef0123456789abcdef";
    std::optional<own_file::Identity> recorded;
    auto placed = library::place_file(src, dst, token, [&](const own_file::Identity& who) -> Status {
        // Recorded while the copy is still under the run's own name, before the destination exists.
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_EQ(own_file::identity_of(own_file::staging_path(dst, token)), who);
        recorded = who;
        return {};
    });
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dst), bytes);
    EXPECT_FALSE(fs::exists(src));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(own_file::identity_of(dst), recorded);
    EXPECT_FALSE(fs::exists(own_file::staging_path(dst, token)));
    EXPECT_EQ(read(dir / "lib" / "IMG_7.jpg.qz_xvol.tmp"), "the user's");
    EXPECT_EQ(read(dir / "lib" / "placed.qz_xvol.tmp"), "the user's too");

    // Something already at the staging name is not the run's: nothing is copied over it, nothing placed.
    write(other / "staging" / "6.jpg", "six");
    write(own_file::staging_path(dir / "lib" / "IMG_6.jpg", token), "not this run's");
    auto taken = library::place_file(other / "staging" / "6.jpg", dir / "lib" / "IMG_6.jpg", token);
    ASSERT_FALSE(taken);
    EXPECT_EQ(read(own_file::staging_path(dir / "lib" / "IMG_6.jpg", token)), "not this run's");
    EXPECT_FALSE(fs::exists(dir / "lib" / "IMG_6.jpg"));
    EXPECT_EQ(read(other / "staging" / "6.jpg"), "six");

    // A record that cannot be written leaves neither a copy nor a destination.
    write(other / "staging" / "5.jpg", "five");
    auto unrecorded = library::place_file(other / "staging" / "5.jpg", dir / "lib" / "IMG_5.jpg", token,
                                          [](const own_file::Identity&) -> Status { return fail(std::string("disk full")); });
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().message, "disk full");
    EXPECT_FALSE(fs::exists(dir / "lib" / "IMG_5.jpg"));
    EXPECT_FALSE(fs::exists(own_file::staging_path(dir / "lib" / "IMG_5.jpg", token)));
    EXPECT_EQ(read(other / "staging" / "5.jpg"), "five");

    // A copy that cannot be made leaves the source and no destination.
    write(other / "staging" / "8.jpg", "eight");
    auto no_folder = library::place_file(other / "staging" / "8.jpg", dir / "missing" / "IMG_8.jpg");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, ENOENT);
    EXPECT_EQ(read(other / "staging" / "8.jpg"), "eight");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A file another program puts at the copy's staging name once the copy is proven there never
// takes the destination's name: the copy across file systems is placed only as the file re-read,
// so the placement is refused, the other file stays where it was put and the source, the only
// other copy of the photo, stays where it is.
TEST(PlaceFile, AFileSwappedInAtTheStagingNameNeverTakesTheDestinationsName) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const std::string bytes = pattern(5000), theirs = std::string(5000, 't');
    const fs::path src = other / "staging" / "9.jpg";
    write(src, bytes);
    fs::create_directories(dir / "lib");
    const fs::path dst = dir / "lib" / "IMG_9.jpg";
    const std::string token = "0123456789abcdef0123456789abcdef";
    const fs::path staged = own_file::staging_path(dst, token);
    auto placed = library::place_file(src, dst, token, [&](const own_file::Identity&) -> Status {
        write(dir / "theirs", theirs);
        fs::rename(dir / "theirs", staged);
        return {};
    });
    ASSERT_FALSE(placed) << "another program's file was placed";
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_EQ(read(staged), theirs);
    EXPECT_EQ(read(src), bytes);
}

// Across file systems the source goes only as the file copied: another file put at its name
// after it was read stays, and the placement still counts (its copy is proven in place).
TEST(PlaceFile, AFileSwappedInAtTheSourcesNameAfterTheCopyStays) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path lib = other / "lib";
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    const std::string bytes = pattern(5000), theirs = std::string(5000, 't');
    const fs::path src = dir / "staging" / "9.jpg";
    write(src, bytes);
    const fs::path dst = lib / ".orrerium" / "staging" / "IMG_9.jpg";
    fs::create_directories(dst.parent_path());
    testing::internal::CaptureStderr();
    auto placed = library::place_file(src, dst, {}, [&](const own_file::Identity&) -> Status {
        write(dir / "theirs", theirs);
        fs::rename(dir / "theirs", src);
        return {};
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dst), bytes);
    EXPECT_EQ(read(src), theirs);
    EXPECT_TRUE(err.starts_with("placed " + dst.string() + " but left " + src.string() + ": ")) << err;
    fs::remove(dst);
    EXPECT_TRUE(testing_support::library_is_consistent(lib));
}

// A kill in the middle of a copy across file systems leaves only the copy under the name the
// run recorded; the repair, told the record, removes that and nothing else.
TEST(PlaceFile, AKillBeforeTheCopyIsPlacedLeavesOnlyWhatTheRecordNamesForTheRepair) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path src = other / "4.jpg";
    write(src, "four");
    fs::create_directories(dir / "lib");
    const fs::path dst = dir / "lib" / "IMG_4.jpg";
    write(dir / "lib" / "IMG_4.jpg.qz_xvol.tmp", "the user's");
    const std::string token = "fedcba9876543210fedcba9876543210";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed right when the copy is proven and handed to the record.
        (void)library::place_file(src, dst, token, [](const own_file::Identity&) -> Status { ::_exit(9); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);

    const own_file::Recorded recorded{dst, token, std::nullopt, library::hash_hex(*library::hash_file(src))};
    const auto found = own_file::inspect(recorded);
    EXPECT_EQ(found.found, own_file::Inspection::Found::Staged);
    EXPECT_TRUE(found.complete);
    ASSERT_TRUE(own_file::remove_own(recorded, found));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "lib")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"IMG_4.jpg.qz_xvol.tmp"});
    EXPECT_EQ(read(dir / "lib" / "IMG_4.jpg.qz_xvol.tmp"), "the user's");
    EXPECT_EQ(read(src), "four");
}

TEST(PlaceFile, AFileThatAppearsAtTheDestinationMeanwhileIsNeverReplaced) {
    TempDir dir;
    OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const std::string bytes = pattern(8u << 20);
    fs::create_directories(dir / "lib");
    const fs::path src = other / "9.jpg";
    const fs::path dst = dir / "lib" / "IMG_9.jpg";
    const std::string kToken = "00112233445566778899aabbccddeeff";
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
        EXPECT_FALSE(fs::exists(own_file::staging_path(dst, kToken)));
    };

    write(src, bytes);
    {
        // Held at the copy's opening of the source until the newcomer is there.
        HoldFirstAccess gate(src, FAN_OPEN_PERM, [&](int) { newcomer(); });
        if (gate.available()) {
            auto placed = library::place_file(src, dst, kToken);
            ASSERT_TRUE(gate.fired());
            ASSERT_TRUE(created);
            check_refused(placed);
            return;
        }
    }
    // Without permission events, react to the temporary file and hope to arrive in time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove(dst);
        OnFirstEvent watcher(dir / "lib", IN_CREATE, own_file::staging_path(dst, kToken).filename().string(), newcomer);
        ASSERT_TRUE(watcher.watching());
        auto placed = library::place_file(src, dst, kToken);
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
