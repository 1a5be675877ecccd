// The program's own folders: nothing below the base is reached through a link, and a removal
// or write never reaches a file of the user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>

#include "platform/own_files.h"
#include "support/temp_dir.h"

namespace platform_own_files_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

struct Home {
    testing_support::TempDir dir;
    fs::path base = dir / "home";
    fs::path photos = dir / "photos";  // the user's own folder
    Home() {
        fs::create_directories(base);
        fs::create_directories(photos);
        std::ofstream(photos / "IMG_0001.JPG") << "the user's photo";
    }
};

TEST(OwnFolder, ALinkOnTheWayBelowTheBaseIsRefusedNeverFollowed) {
    for (const std::string relative : {"outbox", "outbox/analytics", ".orrerium/outbox"}) {
        SCOPED_TRACE(relative);
        Home h;
        // the first name below the base is a link to the user's photos
        const fs::path first = h.base / fs::path(relative).begin()->string();
        fs::create_directory_symlink(h.photos, first);
        auto opened = platform::OwnFolder::open(h.base, relative, /*make=*/true);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find("a link stands in its place"), std::string::npos) << opened.error();
        EXPECT_EQ(slurp(h.photos / "IMG_0001.JPG"), "the user's photo");
        EXPECT_EQ(std::distance(fs::directory_iterator(h.photos), fs::directory_iterator()), 1);
    }
}

TEST(OwnFolder, WritesReplaceOnlyFilesAndLinksThemselves) {
    Home h;
    auto folder = platform::OwnFolder::open(h.base, "state", true);
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_TRUE(folder->write_file("a.json", "{}"));
    EXPECT_EQ(slurp(h.base / "state" / "a.json"), "{}");
    ASSERT_TRUE(folder->write_file("a.json", "{\"n\":1}"));
    EXPECT_EQ(slurp(h.base / "state" / "a.json"), "{\"n\":1}");
    // a link at the name is replaced as a link: the file it led to keeps its bytes
    fs::create_symlink(h.photos / "IMG_0001.JPG", h.base / "state" / "b.json");
    ASSERT_TRUE(folder->write_file("b.json", "ours"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(h.base / "state" / "b.json")));
    EXPECT_EQ(slurp(h.photos / "IMG_0001.JPG"), "the user's photo");
    // a folder at the name is refused; a new file only where nothing stands
    fs::create_directory(h.base / "state" / "c.json");
    EXPECT_FALSE(folder->write_file("c.json", "x"));
    EXPECT_FALSE(folder->write_new_file("a.json", "x"));
    EXPECT_EQ(slurp(h.base / "state" / "a.json"), "{\"n\":1}");
    EXPECT_FALSE(folder->write_file("../escape.json", "x"));
    EXPECT_FALSE(fs::exists(h.base / "escape.json"));
    // an append never goes through a link
    fs::create_symlink(h.photos / "IMG_0001.JPG", h.base / "state" / "log.jsonl");
    EXPECT_FALSE(folder->append("log.jsonl", "line\n"));
    EXPECT_EQ(slurp(h.photos / "IMG_0001.JPG"), "the user's photo");
    // no temporary left behind
    for (const auto& e : fs::directory_iterator(h.base / "state"))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(OwnFolder, RemovalsRemoveLinksAsLinksAndNoFolderOfTheUsers) {
    Home h;
    auto folder = platform::OwnFolder::open(h.base, "scratch", true);
    ASSERT_TRUE(folder);
    // a tree of the program's with a link to the user's photos inside it
    fs::create_directories(h.base / "scratch" / "run" / "deep");
    std::ofstream(h.base / "scratch" / "run" / "deep" / "part") << "x";
    fs::create_directory_symlink(h.photos, h.base / "scratch" / "run" / "photos");
    fs::create_symlink(h.photos / "IMG_0001.JPG", h.base / "scratch" / "one.jpg");
    auto tree = folder->remove_tree("run");
    ASSERT_TRUE(tree && *tree) << (tree ? "" : tree.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.base / "scratch" / "run")));
    auto link = folder->remove_file("one.jpg");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ(slurp(h.photos / "IMG_0001.JPG"), "the user's photo");
    // a folder is no file; an empty folder goes, a full one stays
    fs::create_directories(h.base / "scratch" / "full");
    std::ofstream(h.base / "scratch" / "full" / "f") << "x";
    fs::create_directories(h.base / "scratch" / "empty");
    EXPECT_FALSE(folder->remove_file("full"));
    auto full = folder->remove_empty_folder("full");
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    EXPECT_TRUE(fs::exists(h.base / "scratch" / "full" / "f"));
    auto empty = folder->remove_empty_folder("empty");
    ASSERT_TRUE(empty && *empty);
    auto missing = folder->remove_file("never-there");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

// The hand-over socket goes by what it is: a file, a link or a folder someone put at its name
// stays, and a lock file rewritten by its holder keeps being the file the lock is on.
TEST(OwnFolder, OnlyASocketIsRemovedAsOneAndAHeldFileKeepsItsInode) {
    Home h;
    auto folder = platform::OwnFolder::open(h.base);
    ASSERT_TRUE(folder) << folder.error();
    const fs::path sock = h.base / "orrerium.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.string().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(listener);
    auto removed = folder->remove_socket("orrerium.sock");
    ASSERT_TRUE(removed && *removed) << (removed ? "" : removed.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    auto again = folder->remove_socket("orrerium.sock");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // a link to the user's photo, a file, a folder at the name: refused, all as they were
    fs::create_symlink(h.photos / "IMG_0001.JPG", sock);
    EXPECT_FALSE(folder->remove_socket("orrerium.sock"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(sock)));
    fs::remove(sock);
    std::ofstream(sock) << "notes";
    EXPECT_FALSE(folder->remove_socket("orrerium.sock"));
    EXPECT_EQ(slurp(sock), "notes");
    fs::remove(sock);
    fs::create_directory(sock);
    EXPECT_FALSE(folder->remove_socket("orrerium.sock"));
    EXPECT_TRUE(fs::is_directory(sock));
    EXPECT_EQ(slurp(h.photos / "IMG_0001.JPG"), "the user's photo");

    // a longer text then a shorter one: the file holds the shorter alone, on the same inode
    const int fd = folder->open_for_writing("orrerium.lock", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct stat before{}, after{};
    ASSERT_EQ(::fstat(fd, &before), 0);
    ASSERT_TRUE(platform::rewrite_held_file(fd, "{\"pid\":123456789}"));
    ASSERT_TRUE(platform::rewrite_held_file(fd, "{\"pid\":1}"));
    ::close(fd);
    ASSERT_EQ(::stat((h.base / "orrerium.lock").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(slurp(h.base / "orrerium.lock"), "{\"pid\":1}");
}

TEST(OwnFolder, ANewFolderIsOnlyEverOneMadeNow) {
    Home h;
    auto folder = platform::OwnFolder::open(h.base);
    ASSERT_TRUE(folder);
    // a folder, a file or a link already at the name is refused and left as it is
    fs::create_directories(h.base / "prepared");
    std::ofstream(h.base / "prepared" / "planted") << "x";
    std::ofstream(h.base / "file") << "x";
    fs::create_directory_symlink(h.photos, h.base / "link");
    for (const char* name : {"prepared", "file", "link"}) {
        SCOPED_TRACE(name);
        auto made = folder->make_new_folder(name);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().find("already there"), std::string::npos) << made.error();
    }
    EXPECT_TRUE(fs::exists(h.base / "prepared" / "planted"));
    EXPECT_TRUE(fs::is_symlink(h.base / "link"));
    EXPECT_FALSE(folder->make_new_folder("../escape"));
    EXPECT_FALSE(fs::exists(h.dir / "escape"));
    // a new one is made, private when asked, and held: what is written lands in it
    auto made = folder->make_new_folder("fresh", /*private_folder=*/true);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->write_new_file("a", "ours"));
    EXPECT_EQ(slurp(h.base / "fresh" / "a"), "ours");
    EXPECT_EQ(fs::status(h.base / "fresh").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace platform_own_files_test
