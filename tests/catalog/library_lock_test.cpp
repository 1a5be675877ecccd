// The lock on a library: a catalog is opened only under its library's lock once the program
// enforces it; another program's lock refuses the library with that program named, a lock
// let go (a crash lets go of it too) never blocks, a lock file that is no lock file of ours is
// refused untouched, and a file system without locks opens with a warning. The library held
// keeps its catalog's log open between connections, folded into the catalog only as the hold
// goes, and never deletes a log by a name another catalog has taken since.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "catalog/session.h"
#include "core/json.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace catalog_library_lock_test {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lock of another program: the file locked through a descriptor of its own (a lock is
// the open file's, so this process's own hold is refused by it as another program's would be),
// and its holder written as Orrerium writes it.
struct OtherProgram {
    int fd = -1;
    explicit OtherProgram(const fs::path& library, const std::string& holder) {
        fd = ::open(catalog::library_lock_path(library).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
        (void)!::ftruncate(fd, 0);
        (void)!::pwrite(fd, holder.data(), holder.size(), 0);
    }
    // As a crash would: the descriptor goes, and the lock with it.
    void end() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~OtherProgram() { end(); }
};

bool lockable_by_another(const fs::path& library) {
    const int fd = ::open(catalog::library_lock_path(library).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class CatalogLibraryLock : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path library(const std::string& name) {
        const fs::path root = dir / name;
        fs::create_directories(root);
        EXPECT_TRUE(testing_support::fresh_catalog(root));
        return root;
    }
};

TEST_F(CatalogLibraryLock, AnotherProgramsLibraryIsRefusedNamingItAndIsTakenOnceItLetsGo) {
    const fs::path ours = library("ours"), theirs = library("theirs");
    const catalog::LibraryLocksForTests enforced("/home/me/.local/share/Orrerium");

    // A free library is taken on its first opening, and its lock file says who holds it.
    {
        auto conn = catalog::open_catalog(ours);
        ASSERT_TRUE(conn) << conn.error();
        const auto holder = core::Json::parse(read(catalog::library_lock_path(ours)));
        EXPECT_EQ(holder["pid"], ::getpid());
        EXPECT_EQ(holder["data_home"], "/home/me/.local/share/Orrerium");
        EXPECT_FALSE(holder["host"].get<std::string>().empty());
        EXPECT_EQ(holder["since"].get<std::string>().size(), 19u);
        EXPECT_FALSE(lockable_by_another(ours));
    }
    // No connection and not the open library: let go.
    EXPECT_TRUE(lockable_by_another(ours));
    EXPECT_FALSE(catalog::set_open_library(ours));
    EXPECT_FALSE(lockable_by_another(ours));  // the open library stays held between connections

    OtherProgram other(theirs, R"({"pid":4242,"host":"attic","data_home":"/home/sam/.local/share/Orrerium",)"
                               R"("since":"2025-03-01 09:30:00"})");
    ASSERT_GE(other.fd, 0);
    const std::string refusal =
        "The library at " + theirs.string() +
        " is open in another Orrerium: process 4242 on \u201cattic\u201d, whose data home is "
        "/home/sam/.local/share/Orrerium, since 2025-03-01 09:30:00. Two programs working on one library at once can "
        "decline or lose each other's photos, so Orrerium does not open it here. Close it in that program, or choose "
        "another library here, then try again.";
    auto refused = catalog::open_catalog(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    const auto note = catalog::set_open_library(theirs);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->refused);
    EXPECT_EQ(note->sentence, refusal);
    // Leaving our library for theirs let ours go.
    EXPECT_TRUE(lockable_by_another(ours));

    // The other program ends (or crashes): its lock goes with it, and the library is ours.
    other.end();
    EXPECT_FALSE(catalog::open_library_note());
    EXPECT_FALSE(lockable_by_another(theirs));
    EXPECT_EQ(core::Json::parse(read(catalog::library_lock_path(theirs)))["pid"], ::getpid());
    EXPECT_TRUE(catalog::open_catalog(theirs));
    EXPECT_FALSE(catalog::set_open_library(std::nullopt));
    EXPECT_TRUE(lockable_by_another(theirs));
}

TEST_F(CatalogLibraryLock, ALockFileThatIsNotOursIsRefusedUntouchedAndAFileSystemWithoutLocksWarns) {
    const fs::path linked = library("linked"), plain = library("plain"), no_locks = library("no-locks");
    const catalog::LibraryLocksForTests enforced("/home/me/.local/share/Orrerium");

    // A second name of someone's file (or a link) where the lock file belongs is never written.
    std::ofstream(dir / "diary.txt") << "dear diary";
    fs::create_hard_link(dir / "diary.txt", catalog::library_lock_path(linked));
    fs::create_symlink(dir / "diary.txt", catalog::library_lock_path(plain));
    for (const auto& root : {linked, plain}) {
        SCOPED_TRACE(root.string());
        auto refused = catalog::open_catalog(root);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), catalog::library_lock_path(root).string() +
                                       " is not a lock file Orrerium made (it is a link, a folder or a second name of "
                                       "another file), so Orrerium cannot tell whether another program has this "
                                       "library open and does not open it. Take that away, then try again.");
    }
    EXPECT_EQ(read(dir / "diary.txt"), "dear diary");

    // Where files cannot be locked, the library opens, and the open library says so.
    const catalog::LockFailureForTests cannot(ENOLCK);
    EXPECT_TRUE(catalog::open_catalog(no_locks));
    const auto note = catalog::set_open_library(no_locks);
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->refused);
    EXPECT_EQ(note->sentence, "The library at " + no_locks.string() + " is on a file system that cannot lock files (" +
                                  std::strerror(ENOLCK) +
                                  "), so Orrerium cannot keep a second program from opening it at the same time. Open "
                                  "it in one Orrerium only.");
    EXPECT_EQ(catalog::open_library_note()->sentence, note->sentence);
}

// What the catalog's main file alone says, the log left aside (as a copy of that file would);
// or, `with_log`, what the catalog says.
std::optional<std::string> in_main_file(const fs::path& library, const std::string& key, bool with_log = false) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + catalog::catalog_path(library).string() + (with_log ? "" : "?immutable=1");
    std::optional<std::string> value;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM schema_meta WHERE key=?1", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return value;
}

uint64_t log_bytes(const fs::path& library) {
    std::error_code ec;
    const auto n = fs::file_size(fs::path(catalog::catalog_path(library).string() + "-wal"), ec);
    return ec ? 0 : n;
}

bool has_log(const fs::path& library) {
    return fs::exists(fs::path(catalog::catalog_path(library).string() + "-wal"));
}

TEST_F(CatalogLibraryLock, TheHeldLibraryKeepsItsLogBetweenConnectionsAndFoldsItOnlyAsTheHoldGoes) {
    const fs::path ours = library("ours");
    const catalog::LibraryLocksForTests enforced("/home/me/.local/share/Orrerium");
    EXPECT_FALSE(catalog::set_open_library(ours));

    // Each command's connection comes and goes; the change it made stays in the log (folding
    // it would cost the disk three syncs after every command) and every later connection reads it.
    for (const char* value : {"first", "second"}) {
        auto conn = catalog::open_catalog(ours);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(catalog::set_schema_meta(*conn, "note", value));
    }
    EXPECT_GT(log_bytes(ours), 0u);
    EXPECT_NE(in_main_file(ours, "note"), "second");
    {
        auto conn = catalog::open_catalog(ours);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(catalog::get_schema_meta(*conn, "note"), "second");
    }

    // The program lets the library go: the log is folded into the catalog and deleted.
    EXPECT_FALSE(catalog::set_open_library(std::nullopt));
    EXPECT_FALSE(has_log(ours));
    EXPECT_EQ(in_main_file(ours, "note"), "second");
}

TEST_F(CatalogLibraryLock, ALogIsNotDeletedByTheNameOfACatalogThatTookTheLibrarysPlace) {
    const fs::path ours = library("ours");
    const catalog::LibraryLocksForTests enforced("/home/me/.local/share/Orrerium");
    EXPECT_FALSE(catalog::set_open_library(ours));
    {
        auto conn = catalog::open_catalog(ours);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(catalog::set_schema_meta(*conn, "note", "old"));
    }
    // Another program moves the library's folder aside and a new library is made in its place,
    // with a change of its own still in its log while the old library is let go.
    fs::rename(ours, dir / "moved aside");
    fs::create_directories(ours);
    ASSERT_TRUE(testing_support::fresh_catalog(ours));
    auto newer = catalog::open_catalog(ours);
    ASSERT_TRUE(newer) << newer.error();
    ASSERT_TRUE(catalog::set_schema_meta(*newer, "note", "new"));
    ASSERT_TRUE(has_log(ours));

    EXPECT_FALSE(catalog::set_open_library(std::nullopt));
    EXPECT_TRUE(has_log(ours));
    EXPECT_EQ(catalog::get_schema_meta(*newer, "note"), "new");
    newer = fail("closed");
    EXPECT_EQ(in_main_file(ours, "note"), "new");
    // The library moved aside lost nothing: its change waits in its own log.
    EXPECT_EQ(in_main_file(dir / "moved aside", "note", true), "old");
}

}  // namespace catalog_library_lock_test
