// Only what a run wrote is the run's own: copies placed under a recorded staging name without
// replacing anything, and the crash repair that tells the run's own files from the user's by
// what the run recorded, never by size or matching bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "platform/digest.h"
#include "settings/folders.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/killed_at_record.h"
#include "support/library_consistency.h"

namespace library_own_file_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;
using Found = own_file::Inspection::Found;

std::string digest_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(OwnFile, ACopyIsPlacedUnderItsNameOnlyWhenNothingIsThere) {
    testing_support::TempDir dir;
    write(dir / "src/a.jpg", "photo");
    fs::create_directories(dir / "dst");
    std::optional<own_file::Identity> recorded;
    auto placed = own_file::copy_owned(dir / "src/a.jpg", dir / "dst/a.jpg", "t1", digest_of("photo"),
                                       [&](const own_file::Identity& id) -> Status {
                                           // Recorded while the copy still has its staging name.
                                           EXPECT_TRUE(fs::exists(own_file::staging_path(dir / "dst/a.jpg", "t1")));
                                           EXPECT_FALSE(fs::exists(dir / "dst/a.jpg"));
                                           recorded = id;
                                           return {};
                                       });
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(read(dir / "dst/a.jpg"), "photo");
    EXPECT_EQ(recorded, own_file::identity_of(dir / "dst/a.jpg"));
    EXPECT_EQ(*placed, *recorded);
    EXPECT_FALSE(fs::exists(own_file::staging_path(dir / "dst/a.jpg", "t1")));

    // A name the user holds: refused before anything is written, the user's file untouched.
    write(dir / "dst/b.jpg", "the user's");
    auto taken = own_file::copy_owned(dir / "src/a.jpg", dir / "dst/b.jpg", "t2", {}, {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, own_file::PlaceFailure::Taken);
    EXPECT_EQ(read(dir / "dst/b.jpg"), "the user's");
    EXPECT_FALSE(fs::exists(own_file::staging_path(dir / "dst/b.jpg", "t2")));

    // A run whose record cannot be written places nothing.
    auto unrecorded = own_file::copy_owned(dir / "src/a.jpg", dir / "dst/c.jpg", "t3", {},
                                           [](const own_file::Identity&) -> Status { return fail("busy"); });
    ASSERT_FALSE(unrecorded);
    EXPECT_FALSE(fs::exists(dir / "dst/c.jpg"));
    EXPECT_FALSE(fs::exists(own_file::staging_path(dir / "dst/c.jpg", "t3")));

    // A copy that does not prove is never placed.
    auto wrong = own_file::copy_owned(dir / "src/a.jpg", dir / "dst/d.jpg", "t4", digest_of("other"), {});
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(fs::exists(dir / "dst/d.jpg"));
    EXPECT_FALSE(fs::exists(own_file::staging_path(dir / "dst/d.jpg", "t4")));

    // New bytes, the same way; a link at the staging name is not written through.
    fs::create_directories(dir / "dst");
    fs::create_symlink(dir / "victim", own_file::staging_path(dir / "dst/e.jpg", "t5"));
    EXPECT_FALSE(own_file::write_owned(dir / "dst/e.jpg", "t5", "bytes", {}));
    EXPECT_FALSE(fs::exists(dir / "victim"));
    auto written = own_file::write_owned(dir / "dst/f.jpg", "t6", "bytes", {});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read(dir / "dst/f.jpg"), "bytes");
}

// A file another program puts at the staging name of a copy or of new bytes once they are proven
// there, right before their record, never takes the destination's name: it stays where it was
// put, and nothing is placed.
TEST(OwnFile, AFileSwappedInAtTheStagingNameNeverTakesTheDestinationsName) {
    const std::string theirs = "another program's";
    const struct {
        const char* what;
        std::function<own_file::Placed<own_file::Identity>(const fs::path& dir, const own_file::RecordIdentity&)> place;
    } cases[] = {
        {"a copy", [](const fs::path& dir, const own_file::RecordIdentity& record) {
             return own_file::copy_owned(dir / "a.jpg", dir / "dst/x.jpg", "t1", digest_of("photo"), record);
         }},
        {"new bytes", [](const fs::path& dir, const own_file::RecordIdentity& record) {
             return own_file::write_owned(dir / "dst/x.jpg", "t1", "photo", record);
         }},
        {"new bytes into a held folder", [](const fs::path& dir, const own_file::RecordIdentity& record) {
             auto folder = library::HeldFolder::open(dir / "dst");
             return own_file::write_owned(*folder, "x.jpg", "t1", "photo", record);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        write(dir / "a.jpg", "photo");
        fs::create_directories(dir / "dst");
        const fs::path staged = own_file::staging_path(dir / "dst/x.jpg", "t1");
        auto placed = k.place(dir.path(), [&](const own_file::Identity&) -> Status {
            write(dir / "theirs", theirs);
            fs::rename(dir / "theirs", staged);
            return {};
        });
        EXPECT_FALSE(placed) << "another program's file was placed";
        EXPECT_FALSE(fs::exists(dir / "dst/x.jpg"));
        EXPECT_EQ(read(staged), theirs);
    }
}

// New bytes are proven through the descriptor they were written through: another program that
// renames them away once they are on the disk and puts a file of its own at the staging name
// (of other bytes, or of the very same ones) before they are read back has its file left where
// it put it, and nothing takes the destination's name.
TEST(OwnFile, NewBytesAreProvenAsTheFileWrittenNeverWhatTookItsStagingName) {
    const std::string ours = "the bytes written", same = ours, other = "another program's";
    const struct {
        const char* what;
        bool held_folder;
        const std::string& theirs;
    } cases[] = {
        {"by path, other bytes put there", false, other},
        {"by path, the same bytes put there", false, same},
        {"into a held folder, other bytes put there", true, other},
        {"into a held folder, the same bytes put there", true, same},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        fs::create_directories(dir / "dst");
        const fs::path staged = own_file::staging_path(dir / "dst/x.jpg", "t1");
        library::AfterStagedWrittenForTests swap([&](const fs::path& at) {
            EXPECT_EQ(at, staged);
            fs::rename(staged, dir / "moved-away");
            write(dir / "theirs", k.theirs);
            fs::rename(dir / "theirs", staged);
        });
        bool recorded = false;
        const own_file::RecordIdentity record = [&](const own_file::Identity&) -> Status {
            recorded = true;
            return {};
        };
        auto folder = library::HeldFolder::open(dir / "dst");
        ASSERT_TRUE(folder);
        auto placed = k.held_folder ? own_file::write_owned(*folder, "x.jpg", "t1", ours, record)
                                    : own_file::write_owned(dir / "dst/x.jpg", "t1", ours, record);
        EXPECT_FALSE(placed) << "a file the run did not write was placed";
        EXPECT_FALSE(recorded);
        EXPECT_FALSE(fs::exists(dir / "dst/x.jpg"));
        ASSERT_TRUE(fs::exists(staged));
        EXPECT_EQ(read(staged), k.theirs);
        EXPECT_EQ(read(dir / "moved-away"), ours);
    }
}

// New bytes into a held folder land in that folder, whatever is put at its path once it is
// held: renamed away and a link to another folder put in its place, nothing goes through the
// link; a name already taken there is refused.
// A copy makes no folder of the library's: the folder its destination was chosen in is made
// beforehand by whoever knows the library, so one gone since (the library deleted under the
// run) stays gone. Only inside Orrerium's own folder, while it stands, is a missing one made.
TEST(OwnFile, ACopyMakesItsFolderOnlyInsideOrreriumsOwnFolderThatStands) {
    testing_support::TempDir dir;
    write(dir / "src/a.jpg", "photo");
    fs::create_directories(dir / "lib/.orrerium/thumbs");
    struct Case {
        const char* destination;
        bool placed;
        const char* gone;  // the folder that must not be there afterwards, when refused
    };
    for (const Case& k : {Case{"lib/Photographs/2023/07/a.jpg", false, "lib/Photographs"},
                          Case{"gone-library/Photographs/a.jpg", false, "gone-library"},
                          Case{"lib/.orrerium/thumbs/ab/a.jpg", true, ""},
                          Case{"gone-library/.orrerium/thumbs/ab/a.jpg", false, "gone-library"}}) {
        SCOPED_TRACE(k.destination);
        auto copied = own_file::copy_owned(dir / "src/a.jpg", dir / k.destination, "t1", digest_of("photo"), {});
        EXPECT_EQ(static_cast<bool>(copied), k.placed) << (copied ? "" : copied.error().message);
        if (k.placed) EXPECT_EQ(read(dir / k.destination), "photo");
        else EXPECT_FALSE(fs::exists(dir / k.gone));
    }
    EXPECT_EQ(read(dir / "src/a.jpg"), "photo");
}

TEST(OwnFile, NewBytesIntoAHeldFolderLandInItNeverThroughWhatTookItsPath) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "dst");
    fs::create_directories(dir / "elsewhere");
    auto held = library::HeldFolder::open(dir / "dst");
    ASSERT_TRUE(held);
    fs::rename(dir / "dst", dir / "dst.away");
    fs::create_directory_symlink(dir / "elsewhere", dir / "dst");

    auto written = own_file::write_owned(*held, "m.csv", "t7", "lines", {});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read(dir / "dst.away/m.csv"), "lines");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(*written, own_file::identity_of(dir / "dst.away/m.csv"));

    write(dir / "dst.away/n.csv", "the user's");
    auto taken = own_file::write_owned(*held, "n.csv", "t8", "lines", {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, own_file::PlaceFailure::Taken);
    EXPECT_EQ(read(dir / "dst.away/n.csv"), "the user's");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "dst.away")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m.csv", "n.csv"}));
}

TEST(OwnFile, CrashRepairTellsTheRunsOwnFilesByWhatItRecorded) {
    testing_support::TempDir dir;
    const fs::path dest = dir / "dst/a.jpg";
    const std::string hash = digest_of("photo");
    struct Case {
        const char* name;
        std::function<own_file::Recorded()> arrange;
        Found found;
        bool complete;
        bool removable;
    };
    const std::vector<Case> cases = {
        {"nothing was made", [&] { return own_file::Recorded{dest, "t", std::nullopt, hash}; }, Found::Nothing, false,
         false},
        {"a partial copy under the run's staging name",
         [&] {
             write(own_file::staging_path(dest, "t"), "pho");
             return own_file::Recorded{dest, "t", std::nullopt, hash};
         },
         Found::Staged, false, true},
        {"a complete copy under the run's staging name",
         [&] {
             write(own_file::staging_path(dest, "t"), "photo");
             return own_file::Recorded{dest, "t", std::nullopt, hash};
         },
         Found::Staged, true, true},
        {"the run's placed copy",
         [&] {
             write(dest, "photo");
             return own_file::Recorded{dest, "t", own_file::identity_of(dest), hash};
         },
         Found::Placed, true, true},
        {"the user's file with the very same bytes",
         [&] {
             write(dir / "elsewhere", "x");
             const auto someone = own_file::identity_of(dir / "elsewhere");
             write(dest, "photo");
             return own_file::Recorded{dest, "t", someone, hash};
         },
         Found::NotOurs, false, false},
        {"a file that took the recorded inode's place with other bytes",
         [&] {
             write(dest, "photo");
             const auto id = own_file::identity_of(dest);
             write(dest, "other");  // rewritten in place: same inode, other bytes
             return own_file::Recorded{dest, "t", id, hash};
         },
         Found::NotOurs, false, false},
        {"another run's staging file",
         [&] {
             write(own_file::staging_path(dest, "other-token"), "photo");
             return own_file::Recorded{dest, "t", std::nullopt, hash};
         },
         Found::Nothing, false, false},
        {"another file at the run's staging name, where the run recorded what it made",
         [&] {
             write(own_file::staging_path(dest, "t"), "pho");
             const auto made = own_file::identity_of(own_file::staging_path(dest, "t"));
             write(dir / "theirs", "theirs");
             fs::rename(dir / "theirs", own_file::staging_path(dest, "t"));
             return own_file::Recorded{dest, "t", std::nullopt, hash, made};
         },
         Found::Staged, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "dst");
        fs::create_directories(dir / "dst");
        const auto recorded = c.arrange();
        const auto found = own_file::inspect(recorded);
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(found.complete, c.complete);
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(dir / "dst")) before.push_back(e.path().filename().string());
        const auto removed = own_file::remove_own(recorded, found);
        EXPECT_EQ(static_cast<bool>(removed), c.removable) << (removed ? "" : removed.error());
        std::size_t after = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "dst")) ++after;
        EXPECT_EQ(after, before.size() - (c.removable ? 1 : 0));
    }
}

TEST(OwnFile, IdentitiesTravelAsText) {
    // an old record of device and inode alone reads back as it was, never whole
    const auto old = own_file::Identity::parse("2049:1234567");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->device, 2049u);
    EXPECT_EQ(old->inode, 1234567u);
    EXPECT_FALSE(old->whole);
    EXPECT_EQ(old->text(), "2049:1234567");
    own_file::Identity whole{2049, 1234567, 10, 1700000000123456789, 1600000000000000001, true};
    EXPECT_EQ(whole.text(), "2049:1234567:10:1700000000123456789:1600000000000000001");
    EXPECT_EQ(own_file::Identity::parse(whole.text()), whole);
    whole.birth_ns.reset();
    EXPECT_EQ(whole.text(), "2049:1234567:10:1700000000123456789:-");
    EXPECT_EQ(own_file::Identity::parse(whole.text()), whole);
    for (const char* bad : {"", ":", "1:", ":2", "1:2:3", "a:2", "1 :2"}) EXPECT_FALSE(own_file::Identity::parse(bad)) << bad;
}

// A rewrite's recorded temporary never takes a name: not the target's when a file appeared
// there meanwhile, not one inside an open transaction (nothing recorded, nothing made), and a
// temporary that is not placed leaves neither itself nor its record.
TEST(OwnFile, ARecordedTemporaryNeverTakesANameAndLeavesNothingWhenNotPlaced) {
    testing_support::TempDir dir;
    auto opened = testing_support::fresh_catalog(dir / "Library");
    ASSERT_TRUE(opened) << opened.error();
    auto& conn = *opened;
    const fs::path target = dir / "Library" / "a.xmp";
    const auto intents = [&] { return conn.query_int("SELECT COUNT(*) FROM file_intents").value().value_or(-1); };
    const auto staging_left = [&] {
        for (const auto& e : fs::directory_iterator(target.parent_path()))
            if (own_file::is_staging_name(e.path().filename().string())) return true;
        return false;
    };

    {
        auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, "a.xmp");
        ASSERT_TRUE(tmp) << tmp.error();
        EXPECT_EQ(intents(), 1);  // committed before anything exists
        ASSERT_TRUE(tmp->write("new"));
        EXPECT_EQ(read(tmp->path()), "new");
        write(target, "theirs");  // appeared meanwhile
        EXPECT_FALSE(tmp->place_new_target());
    }
    EXPECT_EQ(read(target), "theirs");
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(intents(), 0);

    {
        auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, "a.xmp");
        ASSERT_TRUE(tmp);
        EXPECT_FALSE(tmp->copy_from(dir / "gone.xmp"));
    }
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(intents(), 0);

    {
        auto tx = catalog::Transaction::begin(conn);
        ASSERT_TRUE(tx);
        EXPECT_FALSE(own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, "a.xmp"));
    }
    EXPECT_FALSE(staging_left());
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(read(target), "theirs");
}

// A rewrite given up before its new bytes took the file's name removes its temporary only as the
// very file it made there: another program's file put at the temporary's name, before the
// removal's look or in the instant after it, stays.
TEST(OwnFile, AGivenUpTemporaryGoesOnlyAsTheFileMade) {
    enum class Meanwhile { Nothing, BeforeTheLook, InTheInstant };
    for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::BeforeTheLook, Meanwhile::InTheInstant}) {
        SCOPED_TRACE(meanwhile == Meanwhile::Nothing         ? "nothing meanwhile"
                     : meanwhile == Meanwhile::BeforeTheLook ? "another file put there before the look"
                                                             : "another file put there after the look");
        testing_support::TempDir dir;
        auto opened = testing_support::fresh_catalog(dir / "Library");
        ASSERT_TRUE(opened) << opened.error();
        auto& conn = *opened;
        const fs::path target = dir / "Library" / "a.xmp", moved = dir / "moved.xmp";
        fs::path temporary;
        const auto swap = [&] {
            fs::rename(temporary, moved);
            write(temporary, "theirs");
        };
        std::optional<file_acts::BeforeRemovalForTests> between;
        if (meanwhile == Meanwhile::InTheInstant)
            between.emplace([&](const fs::path& at) {
                if (at == temporary) swap();
            });
        {
            auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, "a.xmp");
            ASSERT_TRUE(tmp) << tmp.error();
            ASSERT_TRUE(tmp->write("new"));
            temporary = tmp->path();
            if (meanwhile == Meanwhile::BeforeTheLook) swap();
        }
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM file_intents").value().value_or(-1), 0);
        if (meanwhile == Meanwhile::Nothing) {
            EXPECT_FALSE(fs::exists(temporary));
        } else {
            EXPECT_EQ(read(temporary), "theirs");
            EXPECT_EQ(read(moved), "new");
        }
    }
}

// A rewrite killed the moment its temporary was made beside the file, before anything recorded
// what that file is: the temporary is still empty under the name recorded for it before it was
// made, so the next launch removes it as the run's own and ends the rewrite, the file rewritten
// untouched; it is never left in the library for good.
TEST(OwnFile, ATemporaryKilledBeforeItWasRecordedAsMadeIsRemovedAtTheNextLaunch) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "Library";
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    own_file::register_temporary_recovery();
    settings::Settings s;
    s.library_root = lib.string();
    const fs::path target = lib / "2024/a.jpg";
    write(target, "photo A");
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        const std::string bytes = "photo A";
        const std::string hash =
            platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, '{0}', 7, "
            "'2024-05-01 10:00:00', 2024, 5, '2024/a.jpg', 'a.jpg'); INSERT INTO artifacts(photo_id, tier, rel_path, "
            "bytes) VALUES (1, 'original_copy', '2024/a.jpg', 7)",
            hash)));
    }
    fs::path temporary;
    const auto repaired = testing_support::killed_then_repaired(
        lib, s, [] {},
        [&](catalog::Connection& conn) {
            auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, "2024/a.jpg");
            if (!tmp) ::_exit(3);
            // Made exclusively at its recorded name, as the rewrite makes it, and the kill.
            const int fd = ::open(tmp->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ::_exit(fd >= 0 ? 9 : 4);
        },
        "the temporary made", [&] {
            for (const auto& e : fs::directory_iterator(target.parent_path()))
                if (own_file::is_staging_name(e.path().filename().string())) temporary = e.path();
        });
    ASSERT_FALSE(temporary.empty()) << "the rewrite left no temporary to settle";
    const std::string said = fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.reversed, 1) << said;
    EXPECT_FALSE(fs::exists(temporary)) << said;
    EXPECT_EQ(read(target), "photo A");
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn);
    EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A rewrite killed while it copied a file into its temporary (the kill comes as the process's
// file-size limit stops the copy halfway): the temporary was recorded as made before the copy
// went into it, so the next launch removes it as the run's own, the file rewritten untouched.
TEST(OwnFile, ATemporaryKilledWhileACopyFilledItIsRemovedAtTheNextLaunch) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "Library";
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    own_file::register_temporary_recovery();
    settings::Settings s;
    s.library_root = lib.string();
    const fs::path target = lib / "2024/a.jpg";
    const std::string bytes = "photo A";
    write(target, bytes);
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn);
        const std::string hash =
            platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, '{0}', 7, "
            "'2024-05-01 10:00:00', 2024, 5, '2024/a.jpg', 'a.jpg'); INSERT INTO artifacts(photo_id, tier, rel_path, "
            "bytes) VALUES (1, 'original_copy', '2024/a.jpg', 7)",
            hash)));
    }
    // The limit lies above every file the catalog's writes reach and halfway through the copy.
    uintmax_t largest = 0;
    for (const auto& e : fs::directory_iterator(lib / ".orrerium"))
        if (e.is_regular_file()) largest = std::max(largest, e.file_size());
    const uintmax_t limit = largest + (1u << 20);
    const fs::path made = dir / "made elsewhere.jpg";
    write(made, std::string(limit + (1u << 20), 'x'));

    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        const struct rlimit none{0, 0}, size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        (void)::setrlimit(RLIMIT_CORE, &none);
        auto conn = catalog::open_catalog(lib);
        if (!conn) ::_exit(2);
        auto tmp = own_file::RecordedTemporary::record(*conn, own_file::kRewriteTemporaryKind, target, "2024/a.jpg");
        if (!tmp) ::_exit(3);
        ::setrlimit(RLIMIT_FSIZE, &size);
        (void)tmp->copy_from(made);
        ::_exit(4);  // the copy went through: the limit did not cut it short
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut short: " << status;
    fs::path temporary;
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        if (own_file::is_staging_name(e.path().filename().string())) temporary = e.path();
    ASSERT_FALSE(temporary.empty()) << "the rewrite left no temporary to settle";
    ASSERT_GT(fs::file_size(temporary), 0u);

    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn);
    const auto repaired = move_intent::recover(*conn, move_intent::launch_roots(*conn, lib, s));
    const std::string said = fmt::format("{}", fmt::join(repaired.notes, "\n"));
    EXPECT_EQ(repaired.reversed, 1) << said;
    EXPECT_FALSE(fs::exists(temporary)) << said;
    EXPECT_EQ(read(target), "photo A");
    EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A rewrite killed after its new bytes were renamed over the file and before the catalog
// followed. The next launch finds exactly the recorded new bytes there and makes the row that
// proves the file record them, whichever row that is; a file someone changed after the kill
// is left as it is and its intent stuck.
struct LandedCase {
    const char* name;
    std::string target;  // below the library
    bool stored_whole;   // the rewriter stores the target's whole path (else as below the library)
    // The row that proves the target, recording `old_bytes` (a photo row stands as id 1).
    std::function<std::string(const fs::path& target, std::string_view old_bytes)> row;
    // The row's recorded hash and size, "<hash>|<size>".
    std::string recorded;
};

class RewriteLanded : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    fs::path lib = dir / "Library";
    catalog::Connection conn;
    settings::Settings s;

    void SetUp() override {
        auto opened = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(opened) << opened.error();
        conn = std::move(*opened);
        write(lib / "2024/a.jpg", "the photo");
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1, 'h-a', 9, "
             "'2024-05-01 10:00:00', 2024, 5, '2024/a.jpg', 'a.jpg')");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'original_copy', '2024/a.jpg', 9)");
        testing_support::describe_file(conn, 1, "the photo");
    }
    void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        return v && *v ? **v : std::string("<none>");
    }
    move_intent::Recovery rewrite_killed(const LandedCase& c, std::string_view new_bytes,
                                         const std::function<void()>& before_launch = {}) {
        const fs::path target = lib / c.target;
        const std::string stored = c.stored_whole ? target.string() : c.target;
        const std::string bytes(new_bytes);
        return testing_support::killed_after_the_rename_then_repaired(
            lib, s,
            [&](catalog::Connection& child) {
                auto tmp = own_file::RecordedTemporary::record(child, own_file::kRewriteTemporaryKind, target, stored);
                if (!tmp || !tmp->write(bytes)) ::_exit(4);
                (void)tmp->replace_target();
                ::_exit(5);
            },
            before_launch);
    }
};

std::vector<LandedCase> landed_cases() {
    return {
        {"the photo's file", "2024/a.jpg", true, [](const fs::path&, std::string_view) { return std::string(); },
         "SELECT content_hash||'|'||size FROM photos WHERE id=1"},
        {"a side file", "2024/a.xmp", true,
         [](const fs::path& target, std::string_view old) {
             return fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (1, 'xmp', '{}', {}, '{}')",
                                target.string(), old.size(), digest_of(old));
         },
         "SELECT hash||'|'||bytes FROM photo_companions"},
        {"a derived copy", ".orrerium/derived/full/ab/ab12.jpg", false,
         [](const fs::path&, std::string_view old) {
             return fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (1, 'full', "
                                "'.orrerium/derived/full/ab/ab12.jpg', {}, '{}')",
                                old.size(), digest_of(old));
         },
         "SELECT content_hash||'|'||bytes FROM artifacts WHERE tier='full'"},
        {"a protected copy", "Protected/2024/a.orig", true,
         [](const fs::path& target, std::string_view old) {
             // Proven before at some identity: the new bytes leave the next look to read it whole.
             return fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path, content_hash, "
                                "proven_identity) VALUES (1, 'h-a', {}, '{}', '{}', 'as it was')",
                                old.size(), target.string(), digest_of(old));
         },
         "SELECT content_hash||'|'||bytes||COALESCE(' proven '||proven_identity, '') FROM originals_files"},
    };
}

// Another program puts a file at a rewritten file's name in the instant after the proof and
// before the new bytes take its place (the photo moved aside, another picture under its name):
// that file is never written over, the rewrite is refused and its new bytes go. With nothing
// meanwhile the new bytes take the place and the old version leaves nothing behind.
TEST_F(RewriteLanded, AFileThatTookTheProvenNameAfterTheProofIsNeverWrittenOver) {
    const fs::path target = lib / "2024/a.jpg", aside = lib / "2024/a.jpg.moved";
    const std::string turned = "the photo, turned", stranger = "another picture";
    for (const bool swapped : {true, false}) {
        SCOPED_TRACE(swapped ? "another file put at its name" : "nothing meanwhile");
        testing_support::ConsistencyCheck check;
        check.setup_done(lib, s);
        auto proven = file_guard::prove_file(file_guard::Roots::of(lib, s), target.string(), 9, digest_of("the photo"),
                                             file_guard::Act::Overwrite);
        ASSERT_TRUE(proven) << proven.error().sentence;
        if (swapped)
            own_file::observe_temporary_replacing([&](const fs::path&) {
                fs::rename(target, aside);
                write(lib / "2024/incoming", stranger);
                fs::rename(lib / "2024/incoming", target);
            });
        {
            auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, target.string());
            ASSERT_TRUE(tmp) << tmp.error();
            ASSERT_TRUE(tmp->write(turned));
            const auto placed = tmp->replace_proven(*proven);
            own_file::observe_temporary_replacing({});
            EXPECT_EQ(static_cast<bool>(placed), !swapped) << (placed ? "" : placed.error());
            if (placed) {
                ASSERT_TRUE(file_guard::record_content(conn, 1, digest_of(turned), turned.size()));
                ASSERT_TRUE(tmp->complete());
            } else {
                EXPECT_NE(placed.error().find("another file took the place of"), std::string::npos) << placed.error();
            }
        }
        EXPECT_EQ(read(target), swapped ? stranger : turned);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> left =
            swapped ? std::vector<std::string>{"a.jpg", "a.jpg.moved"} : std::vector<std::string>{"a.jpg"};
        EXPECT_EQ(names, left);
        EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM file_intents").value().value_or(-1), 0);
        if (swapped) {
            // The other program's act taken back: the photo's own file at its name again.
            EXPECT_EQ(read(aside), "the photo");
            fs::rename(aside, target);
        }
        check.finish(lib, s);
    }
}

// Once the new bytes took the photo's name, its old version, now at the temporary's name, goes
// only as the very file proven: another program that moves it away and puts a file of its own at
// that name in the instant before the removal keeps that file, and the new bytes stay in place.
TEST_F(RewriteLanded, AFilePutAtTheTemporarysNameAsTheOldVersionGoesStays) {
    const fs::path target = lib / "2024/a.jpg", kept = dir / "old-version.jpg";
    const std::string turned = "the photo, turned", stranger = "another picture";
    testing_support::ConsistencyCheck check;
    check.setup_done(lib, s);
    auto proven = file_guard::prove_file(file_guard::Roots::of(lib, s), target.string(), 9, digest_of("the photo"),
                                         file_guard::Act::Overwrite);
    ASSERT_TRUE(proven) << proven.error().sentence;
    fs::path at_temporary;
    {
        auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, target.string());
        ASSERT_TRUE(tmp) << tmp.error();
        ASSERT_TRUE(tmp->write(turned));
        const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
            if (at != tmp->path() || !at_temporary.empty()) return;
            at_temporary = at;
            fs::rename(at, kept);
            write(at, stranger);
        });
        const auto placed = tmp->replace_proven(*proven);
        ASSERT_TRUE(placed) << placed.error();
        ASSERT_TRUE(file_guard::record_content(conn, 1, digest_of(turned), turned.size()));
        ASSERT_TRUE(tmp->complete());
    }
    ASSERT_FALSE(at_temporary.empty());
    EXPECT_EQ(read(target), turned);
    EXPECT_EQ(read(at_temporary), stranger);
    EXPECT_EQ(read(kept), "the photo");
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM file_intents").value().value_or(-1), 0);
    // The other program takes its file away again.
    fs::remove(at_temporary);
    check.finish(lib, s);
}

// A rewrite of a proven photo killed in the instant after the new bytes and the proven file
// traded names: the new bytes stand at the photo's name, its old version at the temporary's,
// and the catalog still records the old. The next launch finishes it: the row records the new
// bytes, the displaced old version goes, and the photo is whole at its name. When another
// program had put a file at the photo's name after the proof (the photo moved aside), the trade
// carried that file to the temporary's name: it is not the old version, and it stays.
TEST_F(RewriteLanded, AKillRightAfterTheNamesAreTradedIsFinishedAtTheNextLaunch) {
    const fs::path target = lib / "2024/a.jpg", aside = lib / "2024/a.jpg.moved";
    const std::string turned = "the photo, turned", stranger = "another picture";
    own_file::register_temporary_recovery();
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "another file put at its name after the proof" : "nothing meanwhile");
        write(target, "the photo");
        testing_support::ConsistencyCheck check;
        check.setup_done(lib, s);
        if (swapped) check.opt_out("another program moved the photo aside and put a file of its own at its name");
        const auto r = testing_support::killed_then_repaired(
            lib, s,
            [&] {
                if (swapped)
                    own_file::observe_temporary_replacing([&](const fs::path&) {
                        fs::rename(target, aside);
                        write(lib / "2024/incoming", stranger);
                        fs::rename(lib / "2024/incoming", target);
                    });
                own_file::observe_temporary_exchanged([](const fs::path&) { ::_exit(9); });
            },
            [&](catalog::Connection& child) {
                auto proven = file_guard::prove_file(file_guard::Roots::of(lib, s), target.string(), 9,
                                                     digest_of("the photo"), file_guard::Act::Overwrite);
                if (!proven) ::_exit(3);
                auto tmp = own_file::RecordedTemporary::record(child, own_file::kRewriteTemporaryKind, target,
                                                               target.string());
                if (!tmp || !tmp->write(turned)) ::_exit(4);
                (void)tmp->replace_proven(*proven);
                ::_exit(5);
            },
            "the trade of names");
        EXPECT_EQ(r.completed, 1);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(target), turned);
        EXPECT_EQ(text("SELECT content_hash||'|'||size FROM photos WHERE id=1"),
                  fmt::format("{}|{}", digest_of(turned), turned.size()));
        std::vector<std::string> names, staged;
        for (const auto& e : fs::directory_iterator(target.parent_path())) {
            const std::string name = e.path().filename().string();
            if (own_file::is_staging_name(name)) staged.push_back(read(e.path()));
            else names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        const std::vector<std::string> named =
            swapped ? std::vector<std::string>{"a.jpg", "a.jpg.moved"} : std::vector<std::string>{"a.jpg"};
        const std::vector<std::string> left = swapped ? std::vector<std::string>{stranger} : std::vector<std::string>{};
        EXPECT_EQ(names, named);
        EXPECT_EQ(staged, left);
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        check.finish(lib, s);
        for (const auto& e : fs::directory_iterator(target.parent_path())) fs::remove(e.path());
        testing_support::describe_file(conn, 1, "the photo");
    }
}

TEST_F(RewriteLanded, TheRowOfEachKindOfFileRecordsTheNewBytes) {
    for (const LandedCase& c : landed_cases()) {
        SCOPED_TRACE(c.name);
        const std::string old_bytes = c.target == "2024/a.jpg" ? "the photo" : std::string("old ") + c.name;
        const std::string new_bytes = std::string("new bytes of ") + c.name;
        if (c.target != "2024/a.jpg") write(lib / c.target, old_bytes);
        if (const auto sql = c.row(lib / c.target, old_bytes); !sql.empty()) exec(sql);
        ASSERT_TRUE(testing_support::library_is_consistent(lib, s));

        const auto r = rewrite_killed(c, new_bytes);
        EXPECT_EQ(r.completed, 1);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(lib / c.target), new_bytes);
        EXPECT_EQ(text(c.recorded), fmt::format("{}|{}", digest_of(new_bytes), new_bytes.size()));
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(file_guard::prove_file(file_guard::Roots::of(lib, s), c.target, new_bytes.size(), digest_of(new_bytes),
                                           file_guard::Act::Overwrite));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

TEST_F(RewriteLanded, AFileChangedAfterTheKillIsLeftAndItsRewriteStuck) {
    const LandedCase c = landed_cases().front();
    const auto r = rewrite_killed(c, "rotated photo", [&] { write(lib / c.target, "someone else's"); });
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(r.stuck, 1);
    EXPECT_EQ(read(lib / c.target), "someone else's");
    EXPECT_EQ(text(c.recorded), fmt::format("{}|{}", digest_of("the photo"), 9)) << "the row still records what it held";
    EXPECT_EQ(text("SELECT state FROM file_intents"), "stuck");
    EXPECT_NE(text("SELECT note FROM file_intents").find("does not hold the bytes Orrerium wrote there"), std::string::npos);
    // The check reports the stuck rewrite and the file that is not what its row records.
    const auto found = testing_support::library_discrepancies(lib, s);
    EXPECT_GE(found.size(), 2u) << ::testing::PrintToString(found);
}

// A rewrite given up before the rename while another program holds the catalog's write lock:
// its record can neither forget the new bytes it noted nor be ended. The temporary then stays
// with the record, and the next launch removes it by that record and reverses the rewrite,
// never taking the untouched file for one changed since.
TEST_F(RewriteLanded, ARewriteGivenUpWhileTheCatalogIsLockedIsReversedAtTheNextLaunch) {
    own_file::register_temporary_recovery();
    const fs::path target = lib / "2024/a.jpg";
    const auto staging_left = [&] {
        for (const auto& e : fs::directory_iterator(target.parent_path()))
            if (own_file::is_staging_name(e.path().filename().string())) return true;
        return false;
    };
    struct Case {
        const char* name;
        bool changed_before_the_rename;  // a writer changed the temporary after its bytes were noted
    };
    for (const Case& c : {Case{"given up after the bytes were noted", false},
                          Case{"the bytes could not be noted again before the rename", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conn.set_busy_timeout(20));
        {
            auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, target.string());
            ASSERT_TRUE(tmp) << tmp.error();
            ASSERT_TRUE(tmp->write("rotated photo"));
            if (c.changed_before_the_rename) write(tmp->path(), "rotated photo, and more");
            auto other = catalog::Connection::open_existing(catalog::catalog_path(lib));
            ASSERT_TRUE(other);
            ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
            if (c.changed_before_the_rename) EXPECT_FALSE(tmp->replace_target());
            tmp->settle();
            ASSERT_TRUE(other->exec("ROLLBACK"));
        }
        EXPECT_EQ(read(target), "the photo");
        // The next launch.
        const auto r = move_intent::recover(conn, move_intent::launch_roots(conn, lib, s));
        EXPECT_EQ(r.reversed, 1) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(r.stuck, 0) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(read(target), "the photo");
        EXPECT_FALSE(staging_left());
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// What a rewriter writes beside the proving rows in the step that ends its record travels with
// the record: a launch completing the landed rewrite writes it in the same transaction, and a
// step this program does not know leaves the rewrite as it was rather than half-recorded.
TEST_F(RewriteLanded, WhatTheRewriterRecordsBesideTheProvingRowsFollowsOrNothingDoes) {
    exec("CREATE TABLE landed_notes(photo INTEGER, word TEXT)");
    move_intent::register_in_place_step(
        "test.note", [](catalog::Connection& c, const move_intent::Intent& i, const core::Json& v) -> Status {
            auto st = c.prepare("INSERT INTO landed_notes(photo, word) VALUES (?1, ?2)");
            if (!st) return fail(st.error());
            st->bind(1, v.value("photo", int64_t{0})).bind(2, v.value("word", std::string()) + "/" + i.content_hash.substr(0, 4));
            return st->run();
        });
    struct Case {
        const char* name;
        const char* step;
        int64_t completed;
        std::string notes;     // what landed_notes holds after the launch
        std::string recorded;  // the photo's recorded bytes after it
    };
    const std::string turned = "turned photo";
    const Case cases[] = {
        {"a step the launch knows", "test.note", 1, "1:turned/" + digest_of(turned).substr(0, 4),
         fmt::format("{}|{}", digest_of(turned), turned.size())},
        {"a step it does not know", "test.unknown", 0, "<none>", fmt::format("{}|{}", digest_of("the photo"), 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(lib / "2024/a.jpg", "the photo");
        testing_support::describe_file(conn, 1, "the photo");
        exec("DELETE FROM file_intents");
        exec("DELETE FROM landed_notes");
        const fs::path target = lib / "2024/a.jpg";
        const auto r = testing_support::killed_after_the_rename_then_repaired(lib, s, [&](catalog::Connection& child) {
            auto tmp = own_file::RecordedTemporary::record(child, own_file::kRewriteTemporaryKind, target, target.string());
            if (!tmp || !tmp->write(turned)) ::_exit(4);
            if (!tmp->finish_with(c.step, core::Json{{"photo", 1}, {"word", "turned"}})) ::_exit(6);
            (void)tmp->replace_target();
            ::_exit(5);
        });
        EXPECT_EQ(r.completed, c.completed) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(target), turned);
        EXPECT_EQ(text("SELECT group_concat(photo||':'||word) FROM landed_notes"), c.notes);
        EXPECT_EQ(text("SELECT content_hash||'|'||size FROM photos WHERE id=1"), c.recorded);
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), c.completed ? "0" : "1");
        if (c.completed) {
            EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        } else {
            // Not decided: the check reports the open rewrite and the file its row does not describe.
            EXPECT_GE(testing_support::library_discrepancies(lib, s).size(), 2u);
        }
    }
    // The file is described again so the fixture's closing check judges a settled library.
    exec("DELETE FROM file_intents");
    testing_support::describe_file(conn, 1, turned);
}

// A rewrite of a file outside the library folder, in a folder a setting or a row names (the
// protected copy's own folder, the folder of a RAW linked in place): the launch finishes it or
// removes its temporary by the same proofs as inside the library, never leaving it stuck.
TEST_F(RewriteLanded, AFileOutsideTheLibraryInAFolderARowOrSettingNamesIsFinishedOrCleaned) {
    s.originals_vault_dir = (dir / "Vault").string();
    const fs::path protected_file = *settings::default_originals_dir(*s.originals_vault_dir) / "2024/a.orig";
    const fs::path linked_side = dir / "Card/DCIM/IMG_1.xmp";
    exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
                     "original_abs_path) VALUES (2, 'h-raw', 7, '2024-05-01 10:00:00', 2024, 5, '{}', 'IMG_1.CR2', 1, '{}')",
                     (dir / "Card/DCIM/IMG_1.CR2").string(), (dir / "Card/DCIM/IMG_1.CR2").string()));
    write(dir / "Card/DCIM/IMG_1.CR2", "the raw");
    testing_support::describe_file(conn, 2, "the raw");
    struct Case {
        const char* name;
        fs::path target;
        std::string row;       // the row proving it, recording "old bytes"
        std::string recorded;  // its recorded hash and size
    };
    const std::string old_bytes = "old bytes";
    const Case cases[] = {
        {"a protected copy in its own folder", protected_file,
         fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path, content_hash) VALUES (1, 'h-a', {}, "
                     "'{}', '{}')",
                     old_bytes.size(), protected_file.string(), digest_of(old_bytes)),
         "SELECT content_hash||'|'||bytes FROM originals_files"},
        {"the sidecar of a RAW linked in place", linked_side,
         fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES (2, 'xmp', '{}', {}, '{}')",
                     linked_side.string(), old_bytes.size(), digest_of(old_bytes)),
         "SELECT hash||'|'||bytes FROM photo_companions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.target, old_bytes);
        exec(c.row);
        ASSERT_TRUE(testing_support::library_is_consistent(lib, s));
        const auto rewrite = [&](const std::string& bytes) {
            return [&, bytes](catalog::Connection& child) {
                auto tmp = own_file::RecordedTemporary::record(child, own_file::kRewriteTemporaryKind, c.target,
                                                               c.target.string());
                if (!tmp || !tmp->write(bytes)) ::_exit(4);
                (void)tmp->replace_target();
                ::_exit(5);
            };
        };
        // Killed before the rename: its temporary goes, the file and its row stay as they were.
        auto r = testing_support::killed_at_the_temporary_then_repaired(lib, s, rewrite("cut short"));
        EXPECT_EQ(r.reversed, 1) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(c.target), old_bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(c.target.parent_path()), fs::directory_iterator{}),
                  c.target == linked_side ? 2 : 1);
        EXPECT_EQ(text(c.recorded), fmt::format("{}|{}", digest_of(old_bytes), old_bytes.size()));
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        // Killed after it: the row records the new bytes.
        const std::string new_bytes = std::string("new bytes of ") + c.name;
        r = testing_support::killed_after_the_rename_then_repaired(lib, s, rewrite(new_bytes));
        EXPECT_EQ(r.completed, 1) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(c.target), new_bytes);
        EXPECT_EQ(text(c.recorded), fmt::format("{}|{}", digest_of(new_bytes), new_bytes.size()));
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A side file rewritten in place whose rewrite recorded the row that proved it, killed after the
// rename, then carried on with that row (to another folder of the protected copy, or beside the
// photo's new place) before the launch: the launch finds the new bytes where that row names the
// side file now and records them on that very row, whether it is a side file's own row or the
// protected copy's row that records the side file beside its copy.
TEST_F(RewriteLanded, ASideFileCarriedOnWithTheRowThatProvedItIsSettledOnThatRow) {
    s.originals_vault_dir = (dir / "Vault").string();
    const fs::path copies = *settings::default_originals_dir(*s.originals_vault_dir);
    write(copies / "2024/a.jpg", "the photo");
    exec(fmt::format("INSERT INTO originals_files(photo_id, hash, bytes, vault_path) VALUES (1, 'h-a', 9, '{}')",
                     (copies / "2024/a.jpg").string()));
    struct Case {
        const char* name;
        bool protected_copy;
        fs::path side, carried;
    };
    const Case cases[] = {
        {"the protected copy's side file", true, copies / "2024/a.xmp", copies / "2024/moved/a.xmp"},
        {"a side file with a row of its own", false, lib / "2024/a.jpg.xmp", lib / "2025/a.jpg.xmp"},
    };
    const std::string old_bytes = "<x:xmpmeta>old</x:xmpmeta>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.side, old_bytes);
        int64_t row = 1;
        if (c.protected_copy) {
            exec(fmt::format("UPDATE originals_files SET sidecar_path='{}', sidecar_bytes={}, sidecar_hash='{}' WHERE "
                             "photo_id=1",
                             c.side.string(), old_bytes.size(), digest_of(old_bytes)));
        } else {
            exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, bytes, hash, staged) VALUES "
                             "(1, 'xmp', 'a.jpg.xmp', '{}', {}, '{}', 0)",
                             c.side.string(), old_bytes.size(), digest_of(old_bytes)));
            row = conn.last_insert_rowid();
        }
        const std::string recorded =
            c.protected_copy
                ? "SELECT sidecar_path||'|'||sidecar_hash||'|'||sidecar_bytes FROM originals_files WHERE photo_id=1"
                : fmt::format("SELECT path||'|'||hash||'|'||bytes FROM photo_companions WHERE id={}", row);
        ASSERT_TRUE(testing_support::library_is_consistent(lib, s));
        const std::string new_bytes = std::string("<x:xmpmeta>new: ") + c.name + "</x:xmpmeta>";
        const auto r = testing_support::killed_after_the_rename_then_repaired(
            lib, s,
            [&](catalog::Connection& child) {
                auto tmp = own_file::RecordedTemporary::record(child, own_file::kRewriteTemporaryKind, c.side,
                                                               c.side.string());
                if (!tmp || !tmp->write(new_bytes)) ::_exit(4);
                if (!(c.protected_copy ? tmp->proven_by_protected_copy(1) : tmp->proven_by_companion(row))) ::_exit(6);
                (void)tmp->replace_target();
                ::_exit(5);
            },
            [&] {
                // Carried on, with its row, before the launch.
                fs::create_directories(c.carried.parent_path());
                fs::rename(c.side, c.carried);
                auto other = catalog::open_catalog(lib);
                ASSERT_TRUE(other);
                ASSERT_TRUE(other->exec(
                    c.protected_copy
                        ? fmt::format("UPDATE originals_files SET sidecar_path='{}' WHERE photo_id=1", c.carried.string())
                        : fmt::format("UPDATE photo_companions SET path='{}' WHERE id={}", c.carried.string(), row)));
            });
        EXPECT_EQ(r.completed, 1) << ::testing::PrintToString(r.notes);
        EXPECT_EQ(r.stuck, 0);
        EXPECT_EQ(read(c.carried), new_bytes);
        EXPECT_EQ(text(recorded), fmt::format("{}|{}|{}", c.carried.string(), digest_of(new_bytes), new_bytes.size()));
        EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

}  // namespace
