// Hashing, the verified copy and the move, on one file system and across two (the temporary
// folder and the shared-memory tmpfs).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sqlite3.h>

#include <cstdlib>

#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "governor/governor.h"
#include "library/file_acts.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/digest.h"

namespace library_transfer_test {

namespace fs = std::filesystem;
using namespace file_fixtures;
using library::MoveOutcome;
using testing_support::TempDir;
using Kind = MoveOutcome::Kind;

// A verified copy of `src` at `dst`, as every one is made: staged into `dst`'s folder held as it
// stands, re-read through the descriptor it was written through and proven against `hash`. Its
// length, or why not.
Result<uint64_t> copy_proven(const fs::path& src, const fs::path& dst, std::string_view hash,
                             library::SourceOpen how = library::SourceOpen::Plain) {
    auto folder = library::HeldFolder::open(dst.parent_path());
    if (!folder) return fail(std::strerror(folder.error()));
    auto copied = library::copy_staged(src, *folder, dst.filename().string(), hash, how);
    if (!copied) return fail(std::move(copied.error().message));
    return copied->size();
}

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The published BLAKE3 inputs are bytes i % 251.
std::string vector_input(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

struct ModeInForce {
    explicit ModeInForce(settings::PerfMode m) { governor::store_mode_in_force(m); }
    ~ModeInForce() { governor::store_mode_in_force(settings::PerfMode::Balanced); }
};

TEST(ContentHash, FileDigestsMatchTheReferenceAtEveryChunkBoundary) {
    TempDir dir;
    const fs::path f = dir / "f.bin";
    write(f, "");
    auto empty = library::hash_file(f);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(library::hash_hex(*empty), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

    // Lengths of the published vectors, and files that span several chunks in each mode.
    const std::size_t lengths[] = {1, 1023, 1024, 1025, 8193, 102400, 65537, (256 << 10) + 1, (3 << 20) + 7};
    for (auto mode : {settings::PerfMode::LowPower, settings::PerfMode::Balanced, settings::PerfMode::Maximum}) {
        ModeInForce in_force(mode);
        for (std::size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", " << n << " bytes");
            const std::string bytes = vector_input(n);
            fs::remove(f);
            write(f, bytes);
            auto d = library::hash_file(f);
            ASSERT_TRUE(d) << d.error().message;
            EXPECT_EQ(library::hash_hex(*d), digest_of(bytes));
        }
    }
}

// A file read whole into the memory of the one read before holds its own bytes and digest
// alone, whatever the spare held or how long it was, and lands in that memory when it fits.
TEST(ContentHash, AFileReadIntoASpareHoldsOnlyItsOwnBytes) {
    TempDir dir;
    const fs::path f = dir / "f.bin";
    struct Case {
        const char* what;
        std::size_t file, spare_length, spare_room;
    };
    const Case cases[] = {
        {"a spare longer than the file, full of another's bytes", 1000, 5000, 5000},
        {"a spare with room but nothing in it", 70000, 0, 200000},
        {"a spare exactly the file's length", 4096, 4096, 4096},
        {"a spare too small", 300000, 100, 100},
        {"an empty file into a full spare", 0, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = vector_input(c.file);
        fs::remove(f);
        write(f, bytes);
        std::vector<uint8_t> spare(c.spare_length, 0xAB);
        spare.reserve(c.spare_room + 1);
        const uint8_t* room = spare.data();
        const bool fits = spare.capacity() > c.file;
        auto read = library::read_file_hashed(f, UINT64_MAX, std::move(spare));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), bytes);
        EXPECT_EQ(library::hash_hex(read->digest), digest_of(bytes));
        if (fits) EXPECT_EQ(read->bytes.data(), room) << "read into fresh memory although the spare had room";
    }
    // Too large to be read whole: refused as before, the spare given or not.
    write(f, vector_input(10));
    auto refused = library::read_file_hashed(f, 5, std::vector<uint8_t>(100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, library::IoError::Kind::InvalidData);
}

TEST(ContentHash, RefusesWhatIsNotAnOrdinaryFileWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_directories(dir / "folder");
    for (const char* name : {"pipe", "folder"}) {
        auto d = library::hash_file(dir / name);
        ASSERT_FALSE(d) << name;
        EXPECT_EQ(d.error().message, "it is not an ordinary file");
    }
    auto missing = library::hash_file(dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
}

TEST(ContentHash, ChunkFollowsTheSizeUpToTheModesCap) {
    using settings::PerfMode;
    struct Case {
        std::optional<uint64_t> size;
        PerfMode mode;
        std::size_t chunk;
    };
    const Case cases[] = {
        {65537, PerfMode::Balanced, 65537},           {10u << 20, PerfMode::Balanced, 1u << 20},
        {100, PerfMode::Balanced, 65536},             {0, PerfMode::Maximum, 65536},
        {10u << 20, PerfMode::LowPower, 256u << 10},  {10u << 20, PerfMode::Maximum, 4u << 20},
        {std::nullopt, PerfMode::LowPower, 256u << 10}, {std::nullopt, PerfMode::Maximum, 4u << 20},
        {3u << 20, PerfMode::Maximum, 3u << 20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(library::chunk_size(c.size, c.mode), c.chunk)
            << (c.size ? std::to_string(*c.size) : "unknown") << " in mode " << static_cast<int>(c.mode);
    ModeInForce low(PerfMode::LowPower);
    EXPECT_EQ(library::chunk_size(std::optional<uint64_t>(10u << 20)), 256u << 10);
}

// Another process (a forked child would inherit this one's lock records) tries to take the
// catalog for itself, waiting for nobody: 0 when it could, 1 when a lock here kept it out.
int other_process_takes(const fs::path& catalog) {
    const std::string command = "python3 -c \"import sqlite3,sys\n"
                                "c=sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n"
                                "try:\n c.execute('BEGIN EXCLUSIVE')\nexcept sqlite3.OperationalError:\n sys.exit(1)\n"
                                "c.execute('ROLLBACK')\" '" +
                                catalog.string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A catalog this process has open is read, hashed and copied through SQLite's own handle: the
// locks this process's connections hold on it stay theirs, so that another program still finds
// it in use afterwards; a reader of its own would give them up as it closed.
TEST(CatalogRead, HashesAndCopiesTheCatalogWhileThisProcessesLocksStay) {
    TempDir dir;
    const fs::path file = dir / "catalog.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> closing(db, &sqlite3_close_v2);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(300000));", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const std::string bytes = read(file);
    ASSERT_EQ(other_process_takes(file), 0) << "python3 with its sqlite3 module is needed";
    // A read kept open holds the catalog's shared lock.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(other_process_takes(file), 1);

    auto digest = library::hash_catalog_file(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(library::hash_hex(*digest), digest_of(bytes));
    EXPECT_EQ(other_process_takes(file), 1) << "hashing gave up this process's lock";

    const fs::path copy = dir / "copy" / "catalog.db";
    fs::create_directories(copy.parent_path());
    auto copied = copy_proven(file, copy, digest_of(bytes), library::SourceOpen::Catalog);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(read(copy), bytes);
    EXPECT_EQ(other_process_takes(file), 1) << "copying gave up this process's lock";
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    // Only an ordinary file is read, and a link is not followed.
    fs::create_symlink(file, dir / "link.db");
    fs::create_directories(dir / "folder.db");
    for (const char* name : {"link.db", "folder.db"}) {
        auto refused = library::hash_catalog_file(dir / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, "it is not an ordinary file");
    }
    EXPECT_EQ(library::hash_catalog_file(dir / "gone.db").error().code, ENOENT);
}

TEST(ClassifyIoError, SortsSystemErrorsIntoTheirClasses) {
    TempDir dir;
    const fs::path present = dir / "file";
    const fs::path gone_mount = "/orrerium-no-such-mount/DCIM/file";
    struct Case {
        int code;
        fs::path path;
        Kind kind;
    };
    const Case cases[] = {
        {EBUSY, present, Kind::Busy},          {ETXTBSY, present, Kind::Busy},
        {EAGAIN, present, Kind::Busy},         {EWOULDBLOCK, present, Kind::Busy},
        {EINTR, present, Kind::Busy},          {ETIMEDOUT, present, Kind::Busy},
        {ENOLCK, present, Kind::Busy},         {ENODEV, present, Kind::Unreachable},
        {ENXIO, present, Kind::Unreachable},   {ESTALE, present, Kind::Unreachable},
        {ENETDOWN, present, Kind::Unreachable}, {ENETUNREACH, present, Kind::Unreachable},
        {EHOSTUNREACH, present, Kind::Unreachable}, {EHOSTDOWN, present, Kind::Unreachable},
        {ECONNREFUSED, present, Kind::Unreachable}, {ECONNRESET, present, Kind::Unreachable},
        {ENOTCONN, present, Kind::Unreachable}, {ENOMEDIUM, present, Kind::Unreachable},
        {EIO, gone_mount, Kind::Unreachable},  {EIO, present, Kind::Failed},
        {ENOSPC, present, Kind::DiskFull},     {EDQUOT, present, Kind::DiskFull},
        // A permission problem is not worth another try.
        {EACCES, present, Kind::Failed},       {EPERM, present, Kind::Failed},
        {ENOENT, present, Kind::Failed},       {EEXIST, present, Kind::Failed},
        {EXDEV, present, Kind::Failed},
    };
    for (const Case& c : cases) {
        const auto out = library::classify_io_error(library::IoError::from_errno(c.code, c.path), "move /a/b.jpg");
        EXPECT_EQ(library::kind_name(out.kind), library::kind_name(c.kind)) << std::strerror(c.code);
        EXPECT_EQ(out.message, std::string("move /a/b.jpg: ") + std::strerror(c.code));
    }
    // An error with no system number is a plain failure.
    const auto own = library::classify_io_error(
        library::IoError{library::IoError::Kind::InvalidData, 0, "it is not an ordinary file", present}, "read x");
    EXPECT_EQ(own.kind, Kind::Failed);
    EXPECT_EQ(own.message, "read x: it is not an ordinary file");
}

// The folders a copy or move works between: the same file system, then another one.
struct Places {
    TempDir here;
    OtherVolumeDir other{here.path()};
};

TEST(CopyProven, ProvesTheCopyOnBothFileSystemsAndKeepsPermissions) {
    Places p;
    std::vector<fs::path> targets{p.here / "out"};
    if (p.other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here; only one was tried";
    targets.push_back(p.other / "out");
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target);
        for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{(5u << 20) + 3}}) {
            const std::string bytes = pattern(n, static_cast<uint32_t>(n));
            const fs::path src = p.here / ("src-" + std::to_string(n));
            write(src, bytes);
            ::chmod(src.c_str(), 0640);
            const fs::path dst = target / "deep" / "er" / ("copy-" + std::to_string(n));
            fs::create_directories(dst.parent_path());
            auto copied = copy_proven(src, dst, digest_of(bytes));
            ASSERT_TRUE(copied) << copied.error();
            EXPECT_EQ(*copied, n);
            EXPECT_EQ(read(dst), bytes);
            EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms(0640));
            EXPECT_EQ(read(src), bytes);
        }
    }
}

TEST(CopyProven, RefusesAndCleansUpWithoutTouchingAnythingItDidNotCreate) {
    Places p;
    const std::string bytes = pattern(200000);
    const fs::path src = p.here / "src.jpg";
    write(src, bytes);
    const std::string before = digest_of(bytes);

    // The source changed after the caller hashed it: nothing is left at the destination.
    write(src, pattern(200000, 7));
    fs::create_directories(p.here / "a");
    auto changed = copy_proven(src, p.here / "a" / "changed.jpg", before);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "the copy did not match the file it came from, byte for byte");
    EXPECT_FALSE(fs::exists(p.here / "a" / "changed.jpg"));

    // A name that exists is never written over, nor removed.
    write(p.here / "taken.jpg", "someone else's");
    auto taken = copy_proven(src, p.here / "taken.jpg", digest_of(read(src)));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::string("copy failed: ") + std::strerror(EEXIST));
    EXPECT_EQ(read(p.here / "taken.jpg"), "someone else's");

    auto missing = copy_proven(p.here / "gone.jpg", p.here / "b.jpg", before);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string("copy failed: ") + std::strerror(ENOENT));
    EXPECT_FALSE(fs::exists(p.here / "b.jpg"));

}

TEST(CopyProven, ASourceWrittenDuringTheCopyIsCaught) {
    Places p;
    const std::size_t n = 16u << 20;
    const std::string bytes = pattern(n);
    const std::string expected = digest_of(bytes);
    const fs::path src = p.here / "big.raw";
    const fs::path dst = (p.other.path().empty() ? p.here.path() : p.other.path()) / "big.raw";
    const std::string tail(1 << 20, 'Z');
    write(src, bytes);
    {
        // The copy's first read waits until another program has rewritten the file's end.
        HoldFirstAccess gate(src, FAN_ACCESS_PERM, [&](int fd) {
            (void)!::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(n - tail.size()));
        });
        if (gate.available()) {
            auto copied = copy_proven(src, dst, expected);
            ASSERT_TRUE(gate.fired());
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), "the copy did not match the file it came from, byte for byte");
            EXPECT_FALSE(fs::exists(dst));
            return;
        }
    }
    // Without permission events, rewrite at the first read and hope to get in before the end.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove(dst);
        write(src, bytes);
        OnFirstEvent writer(src, IN_ACCESS, "", [&] {
            const int fd = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
            (void)!::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(n - tail.size()));
            ::close(fd);
        });
        ASSERT_TRUE(writer.watching());
        auto copied = copy_proven(src, dst, expected);
        if (copied) continue;  // the copy outran the writer this time
        EXPECT_EQ(copied.error(), "the copy did not match the file it came from, byte for byte");
        EXPECT_FALSE(fs::exists(dst));
        return;
    }
    GTEST_SKIP() << "the writer never got in before the copy ended, and fanotify is not allowed here";
}

TEST(MoveFile, RenamesOnOneFileSystemAndRefusesAnExistingName) {
    TempDir dir;
    write(dir / "a.jpg", "abc");
    fs::create_directories(dir / "sub");
    const auto moved = library::move_file(dir / "a.jpg", dir / "sub" / "a.jpg", true, "");
    ASSERT_EQ(moved.kind, Kind::Moved) << moved.message;
    EXPECT_EQ(moved.bytes, 3u);
    EXPECT_EQ(read(dir / "sub" / "a.jpg"), "abc");
    EXPECT_FALSE(fs::exists(dir / "a.jpg"));

    write(dir / "b.jpg", "new");
    write(dir / "sub" / "b.jpg", "old");
    const auto refused = library::move_file(dir / "b.jpg", dir / "sub" / "b.jpg", true, "");
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.message, "move " + (dir / "b.jpg").string() + ": " + std::strerror(EEXIST));
    EXPECT_EQ(read(dir / "sub" / "b.jpg"), "old");
    EXPECT_EQ(read(dir / "b.jpg"), "new");

    // Without a rename the file is copied, proven and the source removed, on one file system too.
    write(dir / "c.jpg", "copied");
    const auto copied = library::move_file(dir / "c.jpg", dir / "sub" / "c.jpg", false, digest_of("copied"));
    ASSERT_EQ(copied.kind, Kind::Moved) << copied.message;
    EXPECT_EQ(copied.bytes, 6u);
    EXPECT_FALSE(fs::exists(dir / "c.jpg"));

    const auto missing = library::move_file(dir / "none.jpg", dir / "sub" / "none.jpg", false, "");
    EXPECT_EQ(missing.kind, Kind::Failed);
    EXPECT_EQ(missing.message, "read " + (dir / "none.jpg").string() + ": " + std::strerror(ENOENT));

    // A name that is not UTF-8 cannot be recorded, so it is refused before anything moves.
    const fs::path odd = dir / std::string("caf\xe9.jpg");
    write(odd, "x");
    const auto refused_name = library::move_file(odd, dir / "sub" / "cafe.jpg", true, "");
    EXPECT_EQ(refused_name.kind, Kind::Failed);
    EXPECT_EQ(refused_name.message,
              (dir / "caf\xEF\xBF\xBD.jpg").string() + ": its name is not valid UTF-8; rename it and import again");
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_FALSE(fs::exists(dir / "sub" / "cafe.jpg"));
}

// A rename on one drive given the bytes the caller knows moves the source only as a file that
// holds them: one that holds others, or another file put at its name after they were read,
// stays where it is and nothing takes the destination's name.
TEST(MoveFile, ARenameGivenTheBytesItMustHoldMovesNothingElse) {
    TempDir dir;
    const fs::path lib = dir / "Library";
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    const std::string photo = "the photo the caller hashed";
    const std::string stranger = "another program's file, its length";
    struct Case {
        const char* what;
        std::string holds;                // what the source holds when the move starts
        bool swap_after_read;             // another file put at its name after it was read
        bool moved;
    };
    const Case cases[] = {
        {"the source holds the bytes known", photo, false, true},
        {"the source holds other bytes", stranger, false, false},
        {"another file put at the source's name after it was read", photo, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(lib / "in");
        fs::remove_all(lib / "out");
        fs::create_directories(lib / "out");
        const fs::path src = lib / "in" / "a.jpg", dst = lib / "out" / "a.jpg";
        write(src, k.holds);
        std::optional<file_acts::BeforeProvenRenameForTests> swap;
        if (k.swap_after_read)
            swap.emplace([&] {
                fs::rename(src, lib / "in" / "moved-away");
                write(src, stranger);
            });
        const auto out = library::move_file(src, dst, true, digest_of(photo));
        EXPECT_EQ(out.kind == Kind::Moved, k.moved) << out.message;
        if (k.moved) {
            EXPECT_EQ(read(dst), photo);
            EXPECT_FALSE(fs::exists(src));
        } else {
            EXPECT_NE(out.message.find("was not moved"), std::string::npos) << out.message;
            EXPECT_FALSE(fs::exists(dst));
            EXPECT_EQ(read(src), k.holds == photo && !k.swap_after_read ? photo : stranger);
        }
    }
    fs::remove_all(lib / "in");
    fs::remove_all(lib / "out");
    EXPECT_TRUE(testing_support::library_is_consistent(lib));
}

TEST(MoveFile, CrossesFileSystemsByAProvenCopy) {
    Places p;
    if (p.other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    EXPECT_FALSE(library::same_volume(p.here / "x", p.other / "y"));
    const std::string bytes = pattern(3u << 20);
    const fs::path src = p.here / "DCIM" / "IMG_0001.CR3";
    write(src, bytes);
    const fs::path dst = p.other / "Library" / "IMG_0001.CR3";
    fs::create_directories(dst.parent_path());
    const auto moved = library::move_file(src, dst, true, "");
    ASSERT_EQ(moved.kind, Kind::Moved) << moved.message;
    EXPECT_EQ(moved.bytes, bytes.size());
    EXPECT_EQ(read(dst), bytes);
    EXPECT_FALSE(fs::exists(src));

    // A source that no longer holds the bytes the caller hashed stays, and nothing lands.
    write(src, bytes);
    const auto stale = library::move_file(src, p.other / "Library" / "stale.CR3", true, digest_of("other bytes"));
    EXPECT_EQ(stale.kind, Kind::Failed);
    EXPECT_EQ(stale.message, src.string() + ": the copy did not match the file it came from, byte for byte");
    EXPECT_EQ(read(src), bytes);
    EXPECT_FALSE(fs::exists(p.other / "Library" / "stale.CR3"));

}

// Across drives the copy takes the destination's name only as the very file written and
// re-read, and the source (the photo's only other copy) goes only once that name leads to it.
// Another program acts at the last look before the copy takes its name: it puts a file at the
// copy's own name (the same bytes or others), at the destination's, or at the source's.
TEST(MoveFile, AcrossDrivesOnlyTheCopyProvenTakesTheNameBeforeTheSourceGoes) {
    Places p;
    if (p.other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path lib = p.other / "Library";
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    const std::string photo = "the photo's only other copy";
    const std::string stranger = "another program's file of its";
    enum class At { Nothing, CopysNameSameBytes, CopysNameOtherBytes, Destination, Source };
    struct Case {
        const char* what;
        At at;
        bool moved;
        std::string_view said;  // the start of the sentence of a refusal
    };
    const Case cases[] = {
        {"nothing happens meanwhile", At::Nothing, true, ""},
        {"a file of the same bytes put at the copy's name", At::CopysNameSameBytes, false, "was not given the name"},
        {"a file of other bytes put at the copy's name", At::CopysNameOtherBytes, false, "was not given the name"},
        {"a file put at the destination", At::Destination, false, "copy failed: "},
        {"another file put at the source's name", At::Source, false, "was copied to"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path src = p.here / "DCIM" / "IMG_0001.JPG";
        write(src, photo);
        const fs::path folder = lib / ".orrerium" / "staging" / "run";
        fs::create_directories(folder);
        const fs::path dst = folder / "IMG_0001.JPG";
        std::optional<fs::path> copys_name;
        const library::BeforeStagedPlaceForTests between([&](const fs::path& staged) {
            copys_name = staged;
            const fs::path made = p.other / "made elsewhere";
            switch (k.at) {
                case At::Nothing: return;
                case At::CopysNameSameBytes: write(made, photo); fs::rename(made, staged); return;
                case At::CopysNameOtherBytes: write(made, stranger); fs::rename(made, staged); return;
                case At::Destination: write(dst, stranger); return;
                case At::Source: write(p.here / "other", stranger); fs::rename(p.here / "other", src); return;
            }
        });
        const auto out = library::move_file(src, dst, true, "");
        // The copy is placed by a rename through its folder, past a last look.
        ASSERT_TRUE(copys_name) << "the copy took its name without a last look at it";
        EXPECT_EQ(copys_name->parent_path(), folder);
        EXPECT_NE(copys_name->filename(), dst.filename());
        EXPECT_EQ(out.kind == Kind::Moved, k.moved) << out.message;
        if (k.moved) {
            EXPECT_EQ(read(dst), photo);
            EXPECT_FALSE(fs::exists(src));
            EXPECT_FALSE(fs::exists(*copys_name));
        } else {
            EXPECT_NE(out.message.find(k.said), std::string::npos) << out.message;
            switch (k.at) {
                case At::CopysNameSameBytes:
                case At::CopysNameOtherBytes:
                    // The file put there stays where it was put, and nothing takes the name.
                    EXPECT_EQ(read(*copys_name), k.at == At::CopysNameSameBytes ? photo : stranger);
                    EXPECT_FALSE(fs::exists(dst));
                    EXPECT_EQ(read(src), photo);
                    break;
                case At::Destination:
                    EXPECT_EQ(read(dst), stranger);
                    EXPECT_FALSE(fs::exists(*copys_name));
                    EXPECT_EQ(read(src), photo);
                    break;
                case At::Source:
                    // The copy proven has the name; the file now at the source's is not the one
                    // copied, and stays.
                    EXPECT_EQ(read(dst), photo);
                    EXPECT_EQ(read(src), stranger);
                    break;
                case At::Nothing: break;
            }
        }
        fs::remove_all(folder);
        fs::remove_all(p.here / "DCIM");
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib));
}

TEST(MoveFile, AProvenCopyWhoseSourceCannotBeRemovedIsInBothPlaces) {
    Places p;
    if (p.other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path src = p.here / "in" / "keep.jpg";
    write(src, "precious");
    UndeletableFile hold(src);
    if (!hold.held()) GTEST_SKIP() << "this file system cannot make a file undeletable";
    const fs::path dst = p.other / "keep.jpg";
    const auto out = library::move_file(src, dst, true, "");
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.message.starts_with(src.string() + " was copied to " + dst.string() +
                                        " and verified byte for byte, but the source file could not be removed ("))
        << out.message;
    EXPECT_TRUE(out.message.ends_with("). Nothing was lost \u2014 the file is now in BOTH places.")) << out.message;
    EXPECT_EQ(read(src), "precious");
    EXPECT_EQ(read(dst), "precious");
}

// A full destination keeps its class through the verified copy, so the run pauses. Runs in a
// child with a mount namespace of its own, where a tiny tmpfs can be mounted unseen.
TEST(MoveFile, AFullDestinationIsDiskFull) {
    TempDir dir;
    write(dir / "big.jpg", pattern(1u << 20));
    fs::create_directories(dir / "small");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0)
            ::_exit(77);
        const auto out = library::move_file(dir / "big.jpg", dir / "small" / "big.jpg", true, "");
        const bool ok = out.kind == Kind::DiskFull && fs::exists(dir / "big.jpg") &&
                        !fs::exists(dir / "small" / "big.jpg") &&
                        out.message == (dir / "big.jpg").string() + ": copy failed: " + std::strerror(ENOSPC);
        if (!ok) std::fprintf(stderr, "outcome %d: %s\n", static_cast<int>(out.kind), out.message.c_str());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here for a full file system";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A move named by its destination's path makes no folder of a library: the folder was
// made before, by whoever chose the destination, so one deleted since (the library's dated
// folder, the whole library) stays gone and nothing lands. Only inside Orrerium's own folder,
// while it stands, is a missing one made.
TEST(MoveFile, AFolderDeletedBeforeTheCallIsNotMadeAgain) {
    TempDir dir;
    const fs::path lib = dir / "library";
    {
        auto made = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(made) << made.error();
    }
    fs::create_directories(lib / ".orrerium/staging");
    enum class How { Rename, CopyThenRemove };
    struct Case {
        const char* destination;  // below dir
        bool placed;
        const char* gone;  // what must not be there afterwards, when refused
    };
    const Case cases[] = {
        {"library/2023/07/a.jpg", false, "library/2023"},
        {"gone-library/2023/07/a.jpg", false, "gone-library"},
        {"library/.orrerium/staging/run-1/a.jpg", true, ""},
        {"gone-library/.orrerium/staging/run-1/a.jpg", false, "gone-library"},
    };
    for (const How how : {How::Rename, How::CopyThenRemove})
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.destination) + " by " + std::to_string(static_cast<int>(how)));
            const fs::path src = dir / "card" / "a.jpg";
            write(src, "photo");
            const fs::path dst = dir / k.destination;
            bool placed = false;
            std::string why;
            {
                const auto moved = library::move_file(src, dst, how == How::Rename, digest_of("photo"));
                placed = moved.kind == Kind::Moved;
                why = moved.message;
            }
            EXPECT_EQ(placed, k.placed) << why;
            if (k.placed) {
                EXPECT_EQ(read(dst), "photo");
                fs::remove_all(dst.parent_path());
            } else {
                EXPECT_FALSE(fs::exists(dir / k.gone));
                EXPECT_NE(why.find("is not there any more, so nothing was put in it and it was not made again"),
                          std::string::npos)
                    << why;
            }
            // A refused move keeps its source where it was.
            EXPECT_EQ(fs::exists(src), !k.placed);
        }
    EXPECT_TRUE(testing_support::library_is_consistent(lib));
}

TEST(SameVolume, KeysAreMountPointsAndDevicesDecide) {
    Places p;
    EXPECT_TRUE(library::same_volume(p.here / "a.jpg", p.here / "not" / "yet" / "there.jpg"));
    if (!p.other.path().empty()) {
        EXPECT_FALSE(library::same_volume(p.here / "a.jpg", p.other / "b.jpg"));
        EXPECT_EQ(library::volume_key(p.other / "sub" / "x.jpg"), "/dev/shm");
    }

    // The key comes from the mount table it is given.
    TempDir fake;
    fs::create_directories(fake / "proc" / "self");
    write(fake / "proc" / "self" / "mountinfo",
          "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "2 1 8:17 / /media/me/Card rw - vfat /dev/sdb1 rw\n");
    platform::SystemRoots roots;
    roots.proc = fake / "proc";
    EXPECT_EQ(library::volume_key("/media/me/Card/DCIM/IMG_1.JPG", roots), "/media/me/Card");
    EXPECT_EQ(library::volume_key("/media/me/Cardigan/x", roots), "/");
    roots.proc = fake / "nothing";
    EXPECT_EQ(library::volume_key("/media/me/Card/x", roots), "");
}

}  // namespace
