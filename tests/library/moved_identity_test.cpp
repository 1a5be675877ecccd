// The identity a rename keeps is checked whole: a new file that took the freed inode number of
// the one moved (ext4 and tmpfs hand a freed number to the next file made) is not that file,
// whatever its length and even with the modification time set back; an old record of device and
// inode alone proves nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "library/file_guard.h"
#include "library/own_file.h"
#include "support/temp_dir.h"

namespace library_moved_identity_test {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Deletes `p` and writes `bytes` under its name until the new file has the old inode number.
bool replace_on_same_inode(const fs::path& p, const std::string& bytes) {
    const uint64_t old = inode_of(p);
    for (int attempt = 0; attempt < 200; ++attempt) {
        fs::remove(p);
        write(p, bytes);
        if (inode_of(p) == old) return true;
    }
    return false;
}

// Waits until a file made now gets another time than `ns`: the file system's clock moves in
// ticks of a few milliseconds, and a newcomer is by definition made after the file it replaces.
void wait_past(const fs::path& folder, int64_t ns) {
    const fs::path probe = folder / ".tick";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        write(probe, "");
        struct stat st {};
        ASSERT_EQ(::lstat(probe.c_str(), &st), 0);
        fs::remove(probe);
        if (st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec != ns) return;
        ::usleep(1000);
    }
    FAIL() << "the file system's clock did not move";
}

// Sets the modification time of `p` to `ns` since the epoch.
void set_mtime(const fs::path& p, int64_t ns) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000LL, ns % 1000000000LL}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(MovedIdentity, TextKeepsEveryPartAndReadsOldRowsAsNotWhole) {
    testing_support::TempDir dir;
    write(dir / "a.jpg", "moved");
    const auto id = own_file::identity_of(dir / "a.jpg");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->whole);
    EXPECT_EQ(id->size, 5u);
    const auto back = own_file::Identity::parse(id->text());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->same_file(*id));
    EXPECT_EQ(back->birth_ns, id->birth_ns);
    EXPECT_EQ(back->mtime_ns, id->mtime_ns);

    // a row of an older version: device and inode of the very same file, nothing more
    const auto old = own_file::Identity::parse(std::to_string(id->device) + ":" + std::to_string(id->inode));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->whole);
    EXPECT_FALSE(old->same_file(*id));
    EXPECT_FALSE(id->same_file(*old));
    for (const char* bad : {"", "1", "1:", ":2", "1:2:3", "1:2:3:4", "1:2:3:4:x", "a:b"})
        EXPECT_FALSE(own_file::Identity::parse(bad)) << bad;
}

TEST(MovedIdentity, ANewFileOnTheFreedInodeIsNotTheOneMoved) {
    struct Case {
        const char* what;
        std::string bytes;   // of the newcomer
        bool mtime_set_back; // to the moved file's own
    };
    const std::vector<Case> cases = {
        {"other bytes of another length", "a stranger's picture", false},
        {"the same length", "STRANGER", false},
        {"the same length, its modification time set back", "STRANGER", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        const fs::path placed = dir / "IMG_0003.JPG";
        write(placed, "original");  // 8 bytes, as "STRANGER"
        const auto moved = own_file::identity_of(placed);
        ASSERT_TRUE(moved);
        if (c.mtime_set_back && !moved->birth_ns) GTEST_SKIP() << "this file system keeps no birth time";
        const own_file::Recorded recorded{placed, "", *moved, ""};  // a move by rename, no hash kept
        const auto roots = file_guard::Roots::library_only(dir.path());

        // the very file: the run's own, and proven by the rename
        EXPECT_EQ(own_file::inspect(recorded).found, own_file::Inspection::Found::Placed);
        EXPECT_TRUE(file_guard::prove_renamed(roots, "IMG_0003.JPG", {*moved}, file_guard::Act::Move));

        wait_past(dir.path(), moved->mtime_ns);
        const bool reused = replace_on_same_inode(placed, c.bytes);
        if (c.mtime_set_back) set_mtime(placed, moved->mtime_ns);
        const auto now = own_file::identity_of(placed);
        ASSERT_TRUE(now);
        // On a busy file system another program can take the freed number first; the record is
        // then read as it would stand had the newcomer been given it: the newcomer's device and
        // inode with the moved file's length and times.
        own_file::Identity as_moved = *moved;
        if (!reused) {
            as_moved.device = now->device;
            as_moved.inode = now->inode;
        }
        const own_file::Recorded record{placed, "", as_moved, ""};

        const auto found = own_file::inspect(record);
        EXPECT_EQ(found.found, own_file::Inspection::Found::NotOurs);
        EXPECT_FALSE(own_file::remove_own(record, found));
        auto proof = file_guard::prove_renamed(roots, "IMG_0003.JPG", {as_moved}, file_guard::Act::Move);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().kind, file_guard::Refusal::Kind::Content);
        std::ifstream in(placed, std::ios::binary);
        std::stringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(kept.str(), c.bytes);  // the newcomer is left as it is
    }
}

TEST(MovedIdentity, AnOldRecordOfDeviceAndInodeProvesNoFile) {
    testing_support::TempDir dir;
    const fs::path placed = dir / "IMG_0001.JPG";
    write(placed, "moved by an older version");
    const auto id = own_file::identity_of(placed);
    ASSERT_TRUE(id);
    const auto old = own_file::Identity::parse(std::to_string(id->device) + ":" + std::to_string(id->inode));
    ASSERT_TRUE(old);
    const own_file::Recorded recorded{placed, "", *old, ""};
    // even the very file the old row meant is left as it is: nothing but bytes could prove it
    const auto found = own_file::inspect(recorded);
    EXPECT_EQ(found.found, own_file::Inspection::Found::NotOurs);
    EXPECT_FALSE(own_file::remove_own(recorded, found));
    EXPECT_TRUE(fs::exists(placed));
    EXPECT_FALSE(file_guard::prove_renamed(file_guard::Roots::library_only(dir.path()), "IMG_0001.JPG", {*old},
                                           file_guard::Act::Move));
}

}  // namespace library_moved_identity_test
