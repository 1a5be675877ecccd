// The verbs of library/ for acts that are no photo's: each refuses what it cannot prove.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/made_temporary.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/rewritten_in_place.h"
#include "support/temp_dir.h"
#include "support/vault_env.h"

namespace library_file_acts_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

TEST(FileActs, OwnRecordFolderIsOnlyOrreriumsOwn) {
    testing_support::TempDir dir;
    const fs::path library = dir / "library";
    fs::create_directories(library / ".orrerium");
    ASSERT_TRUE(file_acts::own_record_folder(library, ".orrerium/outbox", true));
    EXPECT_TRUE(fs::is_directory(library / ".orrerium" / "outbox"));
    // a folder of the user's photos is no record folder, and nothing climbs out
    EXPECT_FALSE(file_acts::own_record_folder(library, "2024/05", true));
    EXPECT_FALSE(fs::exists(library / "2024"));
    EXPECT_FALSE(file_acts::own_record_folder(library, ".orrerium/../2024", true));
    // the data home is the program's own throughout
    ASSERT_TRUE(file_acts::own_record_folder(dir / "home", "outbox", true, /*data_home=*/true));
}

TEST(FileActs, OnlyTheRunsOwnTemporaryIsRemoved) {
    testing_support::TempDir dir;
    auto held = library::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    const std::string token = "0123456789abcdef0123";
    std::ofstream(dir / ("a." + token + ".tmp")) << "ours";
    std::ofstream(dir / "IMG_0001.JPG") << "the user's";
    fs::create_directory(dir / ("folder." + token));
    auto mine = file_acts::remove_own_temporary(*held, "a." + token + ".tmp", token);
    ASSERT_TRUE(mine && *mine);
    EXPECT_FALSE(fs::exists(dir / ("a." + token + ".tmp")));
    // a name without the token, a short token, a folder: refused and left
    EXPECT_FALSE(file_acts::remove_own_temporary(*held, "IMG_0001.JPG", token));
    EXPECT_FALSE(file_acts::remove_own_temporary(*held, "IMG_0001.JPG", "JPG"));
    EXPECT_FALSE(file_acts::remove_own_temporary(*held, "folder." + token, token));
    EXPECT_EQ(slurp(dir / "IMG_0001.JPG"), "the user's");
    EXPECT_TRUE(fs::is_directory(dir / ("folder." + token)));
}

TEST(FileActs, AMadeFolderIsRemovedOnlyWhileItIsTheOneMadeAndEmpty) {
    testing_support::TempDir dir;
    auto held = library::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    auto made = file_acts::make_folder(*held, "bucket");
    ASSERT_TRUE(made);
    EXPECT_EQ(file_acts::make_folder(*held, "bucket").error(), EEXIST);
    // holding a file: kept
    std::ofstream(dir / "bucket" / "photo.jpg") << "x";
    auto full = file_acts::remove_made_folder(*held, *made);
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    // swapped for another (empty) folder of the same name: kept
    fs::rename(dir / "bucket", dir / "moved");
    fs::create_directory(dir / "bucket");
    auto other = file_acts::remove_made_folder(*held, *made);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_TRUE(fs::is_directory(dir / "bucket"));
    // the one made, emptied: gone
    fs::remove(dir / "bucket");
    fs::remove(dir / "moved" / "photo.jpg");
    fs::rename(dir / "moved", dir / "bucket");
    auto gone = file_acts::remove_made_folder(*held, *made);
    ASSERT_TRUE(gone && *gone);
    EXPECT_FALSE(fs::exists(dir / "bucket"));
}

TEST(FileActs, AnEmptiedFolderGoesOnlyWhileItIsAnEmptyFolder) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "2024" / "05");
    fs::create_directories(dir / "user" / "empty");
    std::ofstream(dir / "2024" / "05" / "photo.jpg") << "x";
    fs::create_directory_symlink(dir / "user" / "empty", dir / "2024" / "06");
    // holding a photo: kept, with the photo
    auto full = file_acts::remove_empty_folder(dir / "2024" / "05");
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    EXPECT_EQ(slurp(dir / "2024" / "05" / "photo.jpg"), "x");
    // a link at the name: neither the link nor the (empty) folder it leads to is removed
    auto link = file_acts::remove_empty_folder(dir / "2024" / "06");
    ASSERT_TRUE(link);
    EXPECT_FALSE(*link);
    EXPECT_TRUE(fs::is_symlink(dir / "2024" / "06"));
    EXPECT_TRUE(fs::is_directory(dir / "user" / "empty"));
    // a file at the name stays; nothing there is no error
    auto file = file_acts::remove_empty_folder(dir / "2024" / "05" / "photo.jpg");
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);
    auto none = file_acts::remove_empty_folder(dir / "gone" / "07");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // emptied: gone
    fs::remove(dir / "2024" / "05" / "photo.jpg");
    auto gone = file_acts::remove_empty_folder(dir / "2024" / "05");
    ASSERT_TRUE(gone && *gone);
    EXPECT_FALSE(fs::exists(dir / "2024" / "05"));
}

TEST(FileActs, AProvenFolderIsRenamedOnlyWhileItsNameLeadsToIt) {
    // What stands at the vault's name when the rename comes, and what the rename answers.
    enum class There { TheVault, AnotherFolder, ALink, Nothing };
    struct Case {
        const char* what;
        There there;
        bool target_taken;
        int answer;
    };
    const Case cases[] = {
        {"the proven folder", There::TheVault, false, 0},
        {"another folder made at its name", There::AnotherFolder, false, ESTALE},
        {"a link to the proven folder", There::ALink, false, ESTALE},
        {"nothing", There::Nothing, false, ENOENT},
        {"the proven folder, its new name taken", There::TheVault, true, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        fs::create_directories(dir / "Family");
        std::ofstream(dir / "Family" / "photo.jpg") << "vault";
        const auto proven = library::folder_id(dir / "Family");
        ASSERT_TRUE(proven);
        if (c.there != There::TheVault) fs::rename(dir / "Family", dir / "Family elsewhere");
        if (c.there == There::AnotherFolder) {
            fs::create_directories(dir / "Family");
            std::ofstream(dir / "Family" / "mine.jpg") << "the user's";
        }
        if (c.there == There::ALink) fs::create_directory_symlink(dir / "Family elsewhere", dir / "Family");
        if (c.target_taken) fs::create_directories(dir / "Family (aside)");
        auto held = library::HeldFolder::open(dir.path());
        ASSERT_TRUE(held);
        EXPECT_EQ(file_acts::rename_proven_folder(*held, "Family", "Family (aside)", *proven), c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(slurp(dir / "Family (aside)" / "photo.jpg"), "vault");
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Family")));
            continue;
        }
        // Refused: whatever stood at either name stands there still.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / "Family")), c.there != There::Nothing);
        if (c.there == There::AnotherFolder) EXPECT_EQ(slurp(dir / "Family" / "mine.jpg"), "the user's");
        if (c.there == There::ALink) EXPECT_TRUE(fs::is_symlink(dir / "Family"));
        EXPECT_EQ(fs::exists(dir / "Family (aside)"), c.target_taken);
        if (c.target_taken) EXPECT_TRUE(fs::is_empty(dir / "Family (aside)"));
    }
}

TEST(FileActs, AProvenFileIsRenamedOrRemovedOnlyWhileItsNameLeadsToItUnchanged) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "2024");
    fs::create_directories(dir / "out");
    std::ofstream(dir / "2024" / "a.jpg") << "photo";
    const auto roots = file_guard::Roots::library_only(dir.path());
    auto into = library::HeldFolder::open(dir / "out");
    ASSERT_TRUE(into);
    auto proven = file_guard::open_recorded(roots, "2024/a.jpg", file_guard::Act::Move);
    ASSERT_TRUE(proven);
    // another file put at the proven name: neither moved nor removed
    fs::rename(dir / "2024" / "a.jpg", dir / "2024" / "kept.jpg");
    std::ofstream(dir / "2024" / "a.jpg") << "stranger";
    EXPECT_EQ(file_acts::rename_proven(*proven, *into, "a.jpg"), ESTALE);
    EXPECT_FALSE(file_acts::remove_proven_file(*proven));
    EXPECT_EQ(slurp(dir / "2024" / "a.jpg"), "stranger");
    EXPECT_FALSE(fs::exists(dir / "out" / "a.jpg"));
    // the file itself: moved, never over a name taken
    auto again = file_guard::open_recorded(roots, "2024/a.jpg", file_guard::Act::Move);
    ASSERT_TRUE(again);
    std::ofstream(dir / "out" / "taken.jpg") << "user's";
    EXPECT_EQ(file_acts::rename_proven(*again, *into, "taken.jpg"), EEXIST);
    EXPECT_EQ(slurp(dir / "out" / "taken.jpg"), "user's");
    EXPECT_EQ(file_acts::rename_proven(*again, *into, "a.jpg"), 0);
    EXPECT_EQ(slurp(dir / "out" / "a.jpg"), "stranger");
    auto kept = file_guard::open_recorded(roots, "2024/kept.jpg", file_guard::Act::Delete);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(file_acts::remove_proven_file(*kept));
    EXPECT_FALSE(fs::exists(dir / "2024" / "kept.jpg"));
}

TEST(FileActs, WhatTookTheProvenNameJustBeforeTheRenameIsPutBack) {
    // What happens at the proven name after the move's last look at it and before its rename.
    enum class Meanwhile { Nothing, AnotherFile, ALinkToTheFile, TheFileWrittenTo };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        int answer;
    };
    const Case cases[] = {
        {"nothing: the proven file moves", Meanwhile::Nothing, 0},
        {"another file put at its name", Meanwhile::AnotherFile, ESTALE},
        {"a link to the proven file put at its name", Meanwhile::ALinkToTheFile, ESTALE},
        {"the proven file written to", Meanwhile::TheFileWrittenTo, ESTALE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        fs::create_directories(dir / "2024");
        fs::create_directories(dir / "out");
        std::ofstream(dir / "2024" / "a.jpg") << "photo";
        auto into = library::HeldFolder::open(dir / "out");
        ASSERT_TRUE(into);
        auto proven = file_guard::open_recorded(file_guard::Roots::library_only(dir.path()), "2024/a.jpg",
                                                file_guard::Act::Move);
        ASSERT_TRUE(proven);
        const file_acts::BeforeProvenRenameForTests between([&] {
            if (c.meanwhile == Meanwhile::AnotherFile || c.meanwhile == Meanwhile::ALinkToTheFile)
                fs::rename(dir / "2024" / "a.jpg", dir / "2024" / "kept.jpg");
            if (c.meanwhile == Meanwhile::AnotherFile) std::ofstream(dir / "2024" / "a.jpg") << "stranger";
            if (c.meanwhile == Meanwhile::ALinkToTheFile) fs::create_symlink(dir / "2024" / "kept.jpg", dir / "2024" / "a.jpg");
            if (c.meanwhile == Meanwhile::TheFileWrittenTo)
                std::ofstream(dir / "2024" / "a.jpg", std::ios::app) << " and more";
        });
        EXPECT_EQ(file_acts::rename_proven(*proven, *into, "a.jpg"), c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(slurp(dir / "out" / "a.jpg"), "photo");
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "2024" / "a.jpg")));
            continue;
        }
        // Refused: whatever stood at the proven name stands there again, and nothing arrived.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "a.jpg")));
        switch (c.meanwhile) {
            case Meanwhile::AnotherFile: EXPECT_EQ(slurp(dir / "2024" / "a.jpg"), "stranger"); break;
            case Meanwhile::ALinkToTheFile: EXPECT_TRUE(fs::is_symlink(dir / "2024" / "a.jpg")); break;
            case Meanwhile::TheFileWrittenTo: EXPECT_EQ(slurp(dir / "2024" / "a.jpg"), "photo and more"); break;
            case Meanwhile::Nothing: break;
        }
        if (c.meanwhile != Meanwhile::TheFileWrittenTo) EXPECT_EQ(slurp(dir / "2024" / "kept.jpg"), "photo");
    }
}

// ---- a staging file given its name

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string hash_of(const fs::path& p) { return library::hash_hex(*library::hash_file(p)); }

// A proven file written to since its proof, at its length, with its modification time put back,
// is not the file proven: its inode change time moved, and the rename refuses it. The rename
// itself moves that time too (on ext4 as on tmpfs), so the file proven and left alone still
// takes its new name.
TEST(FileActs, AProvenFileRewrittenWithItsTimesPutBackIsNotRenamed) {
    testing_support::TempDir dir;
    file_fixtures::OtherVolumeDir shm(dir.path());
    std::vector<fs::path> bases{dir.path()};
    if (!shm.path().empty()) bases.push_back(shm.path());
    for (const fs::path& base : bases) {
        for (const bool rewritten : {false, true}) {
            SCOPED_TRACE(base.string() + (rewritten ? ", rewritten" : ", left alone"));
            const fs::path from = base / (rewritten ? "2024r" : "2024"), out = base / (rewritten ? "outr" : "out");
            fs::create_directories(from);
            fs::create_directories(out);
            write(from / "a.jpg", "the photo");
            auto proven = file_guard::prove_file(file_guard::Roots::library_only(base), from.filename().string() + "/a.jpg",
                                                 9, hash_of(from / "a.jpg"), file_guard::Act::Move);
            ASSERT_TRUE(proven) << proven.error().sentence;
            if (rewritten) ASSERT_TRUE(testing_support::rewrite_keeping_times(from / "a.jpg", "other one"));
            auto into = library::HeldFolder::open(out);
            ASSERT_TRUE(into);
            EXPECT_EQ(file_acts::rename_proven(*proven, *into, "a.jpg"), rewritten ? ESTALE : 0);
            if (rewritten) {
                EXPECT_EQ(slurp(from / "a.jpg"), "other one");
                EXPECT_FALSE(fs::exists(out / "a.jpg"));
            } else {
                EXPECT_EQ(slurp(out / "a.jpg"), "the photo");
                EXPECT_FALSE(fs::exists(from / "a.jpg"));
            }
        }
    }
}

// A file rewritten in place after it was looked at, at its length and with its times put back,
// is not the file looked at: its inode change time moved, and each removal and the guard's own
// last look refuse it, leaving it as it now is. The same file left alone goes.
TEST(FileActs, AFileRewrittenWithItsTimesPutBackIsNotRemovedAsTheFileLookedAt) {
    enum class Act { StillTheSame, RemoveProven, RemoveUnchanged };
    const struct {
        const char* what;
        Act act;
    } acts[] = {
        {"the guard's last look", Act::StillTheSame},
        {"the removal of a proven file", Act::RemoveProven},
        {"the removal of a file copied elsewhere", Act::RemoveUnchanged},
    };
    for (const auto& a : acts) {
        for (const bool rewritten : {false, true}) {
            SCOPED_TRACE(std::string(a.what) + (rewritten ? ", rewritten" : ", left alone"));
            testing_support::TempDir dir;
            fs::create_directories(dir / "2024");
            const fs::path file = dir / "2024" / "a.jpg";
            write(file, "the photo");
            auto proven = file_guard::prove_file(file_guard::Roots::library_only(dir.path()), "2024/a.jpg", 9,
                                                 hash_of(file), file_guard::Act::Delete);
            ASSERT_TRUE(proven) << proven.error().sentence;
            const auto looked_at = own_file::identity_of(file);
            ASSERT_TRUE(looked_at);
            if (rewritten) ASSERT_TRUE(testing_support::rewrite_keeping_times(file, "other one"));
            bool done = false;
            switch (a.act) {
                case Act::StillTheSame: {
                    auto same = proven->still_the_same();
                    done = static_cast<bool>(same);
                    if (!same) EXPECT_EQ(same.error().what, "the file was changed after Orrerium checked it");
                    break;
                }
                case Act::RemoveProven: {
                    auto removed = file_acts::remove_proven_file(*proven);
                    done = static_cast<bool>(removed);
                    if (!removed) EXPECT_EQ(removed.error(), "the file was changed after Orrerium checked it");
                    break;
                }
                case Act::RemoveUnchanged: {
                    const int removed = file_acts::remove_unchanged(file, *looked_at);
                    EXPECT_EQ(removed, rewritten ? ESTALE : 0);
                    done = removed == 0;
                    break;
                }
            }
            EXPECT_EQ(done, !rewritten);
            if (rewritten) EXPECT_EQ(slurp(file), "other one");
            else if (a.act != Act::StillTheSame) EXPECT_FALSE(fs::exists(file));
        }
    }
}

// A file told to go (proven and held, proven and only looked at, copied elsewhere and known by
// its identity, made by the run and held open, placed by the run and recorded) goes only as that
// very file: another program that puts a file of its own at the name in the instant between the
// removal's last look and the removal keeps it, and the file told stays where that program put it.
TEST(FileActs, AFileToldToGoIsRemovedOnlyAsThatVeryFile) {
    enum class Verb { ProvenHeld, ProvenLookedAt, CopiedElsewhere, MadeAndHeld, PlacedAndRecorded };
    enum class Meanwhile { Nothing, MovedAsideForAnother, DeletedForAnother };
    const struct {
        const char* what;
        Verb verb;
    } verbs[] = {
        {"a proven file held open", Verb::ProvenHeld},
        {"a proven file only looked at (a catalog)", Verb::ProvenLookedAt},
        {"a file copied elsewhere", Verb::CopiedElsewhere},
        {"a file the run made, held open", Verb::MadeAndHeld},
        {"a file the run placed, by its record", Verb::PlacedAndRecorded},
    };
    const std::string ours = "the file to go", stranger = "another's file";
    for (const auto& v : verbs) {
        for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::MovedAsideForAnother, Meanwhile::DeletedForAnother}) {
            // The held file's inode cannot be given to another; one only looked at can.
            SCOPED_TRACE(std::string(v.what) + (meanwhile == Meanwhile::Nothing ? ", left alone"
                                                : meanwhile == Meanwhile::MovedAsideForAnother
                                                    ? ", moved aside for another file"
                                                    : ", deleted and another file made at its name"));
            testing_support::TempDir dir;
            fs::create_directories(dir / "2024");
            const fs::path file = dir / "2024" / "a.jpg", kept = dir / "kept.jpg";
            write(file, ours);
            const auto roots = file_guard::Roots::library_only(dir.path());
            auto folder = library::HeldFolder::open(dir / "2024");
            ASSERT_TRUE(folder);
            std::optional<file_guard::Proven> proven;
            std::optional<file_guard::Identity> looked_at;
            std::optional<own_file::Identity> identity;
            int made = -1;
            switch (v.verb) {
                case Verb::ProvenHeld: {
                    auto p = file_guard::prove_file(roots, "2024/a.jpg", ours.size(), hash_of(file), file_guard::Act::Delete);
                    ASSERT_TRUE(p) << p.error().sentence;
                    proven = std::move(*p);
                    break;
                }
                case Verb::ProvenLookedAt: {
                    auto seen = file_guard::look_named(roots, "2024/a.jpg", file_guard::Act::Delete);
                    ASSERT_TRUE(seen) << seen.error().sentence;
                    looked_at = *seen;
                    break;
                }
                case Verb::CopiedElsewhere:
                case Verb::PlacedAndRecorded: identity = own_file::identity_of(file); break;
                case Verb::MadeAndHeld: made = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); break;
            }
            if (v.verb == Verb::CopiedElsewhere || v.verb == Verb::PlacedAndRecorded) ASSERT_TRUE(identity);
            if (v.verb == Verb::MadeAndHeld) ASSERT_GE(made, 0);
            bool swapped = false;
            const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
                EXPECT_EQ(at, file);
                if (meanwhile == Meanwhile::Nothing || swapped) return;
                swapped = true;
                if (meanwhile == Meanwhile::MovedAsideForAnother) fs::rename(file, kept);
                else fs::remove(file);
                write(file, stranger);
            });
            bool removed = false;
            switch (v.verb) {
                case Verb::ProvenHeld: removed = static_cast<bool>(file_acts::remove_proven_file(*proven)); break;
                case Verb::ProvenLookedAt:
                    removed = static_cast<bool>(file_guard::remove_proven(roots, "2024/a.jpg", *looked_at));
                    break;
                case Verb::CopiedElsewhere: removed = file_acts::remove_unchanged(file, *identity) == 0; break;
                case Verb::MadeAndHeld: {
                    auto gone = file_acts::remove_held_file(*folder, "a.jpg", made);
                    ASSERT_TRUE(gone) << gone.error();
                    removed = *gone;
                    ::close(made);
                    break;
                }
                case Verb::PlacedAndRecorded: {
                    const own_file::Recorded recorded{file, "", identity, ""};
                    removed = static_cast<bool>(own_file::remove_own(recorded, own_file::inspect(recorded)));
                    break;
                }
            }
            EXPECT_EQ(removed, meanwhile == Meanwhile::Nothing);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(dir / "2024")) left.push_back(e.path().filename().string());
            if (meanwhile == Meanwhile::Nothing) {
                EXPECT_TRUE(left.empty());
                continue;
            }
            // The other program's file stands where it put it, alone, and the file told to go is
            // wherever that program moved it.
            EXPECT_EQ(left, std::vector<std::string>{"a.jpg"});
            EXPECT_EQ(slurp(file), stranger);
            if (meanwhile == Meanwhile::MovedAsideForAnother) EXPECT_EQ(slurp(kept), ours);
        }
    }
}

// A staging file of the run's own that a kill left goes at the next launch only as the file
// opened at its name: while the name still leads to it (another file put there between the look
// and the removal stays), and only as the file the record describes where the run recorded
// what it made (its identity right after it was made, or once it was proven).
TEST(FileActs, ARunsOwnStagingFileGoesOnlyAsTheFileOpenedAtItsName) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string ours = "the run's own half-written copy", stranger = "another program's file";
    enum class Record { Nothing, Made, Proven };
    enum class There { Ours, Stranger, Link };  // what stands at the name when the launch looks
    struct Case {
        const char* what;
        Record record;
        There there;
        bool swap_after_look;  // another file put at the name after the last look
        bool removed;
    };
    const Case cases[] = {
        {"nothing recorded but its name", Record::Nothing, There::Ours, false, true},
        {"another file swapped in after the look", Record::Nothing, There::Ours, true, false},
        {"as made, written since", Record::Made, There::Ours, false, true},
        {"another file where the record says what was made", Record::Made, There::Stranger, false, false},
        {"as proven", Record::Proven, There::Ours, false, true},
        {"another file where the record says what was proven", Record::Proven, There::Stranger, false, false},
        {"a link at its name", Record::Nothing, There::Link, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        fs::create_directories(dir / "staging");
        const fs::path staged = dir / "staging" / (".qz-own-" + token + "-7.jpg");
        write(dir / "theirs", stranger);
        const int made_fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(made_fd, 0);
        const auto made = file_acts::made_identity(made_fd);
        ASSERT_EQ(::write(made_fd, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
        ::close(made_fd);
        if (k.record == Record::Made && !(made && made->birth_ns)) continue;  // no birth times to tell by here
        file_acts::RecordedStaging recorded;
        if (k.record == Record::Made) recorded.made = made;
        if (k.record == Record::Proven) recorded.proven = own_file::identity_of(staged);
        // The run's own went (a removal cut short), and another file took the name since.
        if (k.there != There::Ours) fs::rename(staged, dir / "ours");
        if (k.there == There::Stranger) fs::rename(dir / "theirs", staged);
        if (k.there == There::Link) fs::create_symlink(dir / "theirs", staged);
        std::optional<file_acts::BeforeOwnStagingRemovedForTests> swap;
        if (k.swap_after_look)
            swap.emplace([&](const fs::path& at) {
                EXPECT_EQ(at, staged);
                fs::rename(staged, dir / "ours");
                fs::rename(dir / "theirs", staged);
            });
        auto removed = file_acts::remove_own_staging(staged, token, recorded);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, k.removed);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir / "staging")) left.push_back(e.path().filename().string());
        if (k.removed) {
            EXPECT_TRUE(left.empty());
        } else {
            EXPECT_EQ(left, std::vector<std::string>{staged.filename().string()});
            if (k.there == There::Link) EXPECT_TRUE(fs::is_symlink(staged));
            EXPECT_EQ(slurp(staged), stranger);
            if (fs::exists(dir / "ours")) EXPECT_EQ(slurp(dir / "ours"), ours);
        }
    }
}

// A removal of a run's own staging file renames it aside and then removes it: a kill between the
// two leaves it set aside, and the next removal of the same name takes it up. The run's own goes;
// another program's file that had taken the name after the look is back at its name as it was;
// and nothing is left under a hidden name of the removal's.
TEST(FileActs, AStagingFileSetAsideWhenAKillCameIsTakenUpByTheNextRemoval) {
    const std::string token = "fedcba9876543210fedcba9876543210";
    const std::string ours = "the run's own half-written copy", stranger = "another program's file";
    struct Case {
        const char* what;
        bool swapped;  // another file took the name between the look and the rename aside
        bool removed;
    };
    const Case cases[] = {
        {"the run's own file", false, true},
        {"another file that took the name after the look", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        fs::create_directories(dir / "staging");
        const fs::path staged = dir / "staging" / (".qz-own-" + token + "-7.jpg");
        write(staged, ours);
        write(dir / "theirs", stranger);
        file_acts::RecordedStaging recorded;
        recorded.proven = own_file::identity_of(staged);
        // The first removal, killed right after it set what stood at the name aside.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Past the removal's last look, which the removal records, and before its rename.
            file_acts::BeforeRemovalForTests swap([&](const fs::path&) {
                if (!k.swapped) return;
                std::error_code ec;
                fs::rename(staged, dir / "ours", ec);
                fs::rename(dir / "theirs", staged, ec);
            });
            file_acts::AfterOwnFileSetAsideForTests kill([](const fs::path&) { ::_exit(0); });
            (void)file_acts::remove_own_staging(staged, token, recorded);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal never set the file aside";
        ASSERT_FALSE(fs::exists(fs::symlink_status(staged)));

        auto removed = file_acts::remove_own_staging(staged, token, recorded);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, k.removed);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir / "staging")) left.push_back(e.path().filename().string());
        if (k.removed) {
            EXPECT_EQ(left, std::vector<std::string>{});
        } else {
            EXPECT_EQ(left, std::vector<std::string>{staged.filename().string()});
            EXPECT_EQ(slurp(staged), stranger);
            EXPECT_EQ(slurp(dir / "ours"), ours);
        }
    }
}

// A removal killed once it had set the file aside, before it removed it: the next launch finds
// what stands under the aside name by the removal's record in the data home, removes it only
// while it is still the very file told, and puts any other back at its name, never over
// anything (a name taken again keeps it aside, recorded, until a later launch finds it free).
TEST(FileActs, ARemovalKilledOnceItSetTheFileAsideIsSettledByTheNextLaunch) {
    const std::string ours = "the file told to go", stranger = "another program's file", third = "a third file";
    enum class Meanwhile { Nothing, TookTheName, TookTheNameAndItWasTakenAgain, ChangedWhileAside };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        const char* at_name;  // what stands at the name once settled (none: nothing)
        bool ours_kept;       // the file told still stands where the other program moved it
    };
    const Case cases[] = {
        {"the file told", Meanwhile::Nothing, nullptr, false},
        {"another file that took the name in that instant", Meanwhile::TookTheName, "stranger", true},
        {"another file, its name taken again before the launch", Meanwhile::TookTheNameAndItWasTakenAgain, "stranger",
         true},
        {"the file told, written to while it stood aside", Meanwhile::ChangedWhileAside, "ours changed", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempHome home;
        const fs::path folder = home.base() / "folder", file = folder / "a.jpg", kept = home.base() / "kept.jpg";
        fs::create_directories(folder);
        write(file, ours);
        const auto identity = own_file::identity_of(file);
        ASSERT_TRUE(identity);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const file_acts::BeforeRemovalForTests between([&](const fs::path&) {
                if (k.meanwhile != Meanwhile::TookTheName && k.meanwhile != Meanwhile::TookTheNameAndItWasTakenAgain)
                    return;
                std::error_code ec;
                fs::rename(file, kept, ec);
                write(file, stranger);
            });
            const file_acts::AfterOwnFileSetAsideForTests kill([&](const fs::path& aside) {
                if (k.meanwhile == Meanwhile::ChangedWhileAside) std::ofstream(aside, std::ios::app) << " changed";
                if (k.meanwhile == Meanwhile::TookTheNameAndItWasTakenAgain) write(file, third);
                ::_exit(0);
            });
            (void)file_acts::remove_unchanged(file, *identity);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal never set the file aside";

        const auto waiting = [&] {
            auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
            EXPECT_TRUE(store && store->handle());
            auto all = store ? move_intent::pending(*store) : Result<std::vector<move_intent::Intent>>(fail("no store"));
            EXPECT_TRUE(all);
            return all ? all->size() : std::size_t{0};
        };
        const auto names = [&] {
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            return left;
        };
        if (k.meanwhile == Meanwhile::TookTheNameAndItWasTakenAgain) {
            // Never over the file at its name: it stays aside, and its record waits.
            (void)move_intent::recover_home(home.data_home());
            EXPECT_EQ(slurp(file), third);
            EXPECT_EQ(names().size(), 2u);
            EXPECT_EQ(waiting(), 1u);
            fs::remove(file);
        }
        (void)move_intent::recover_home(home.data_home());
        if (k.at_name) {
            EXPECT_EQ(names(), std::vector<std::string>{"a.jpg"});
            const std::string expected = std::string(k.at_name) == "stranger" ? stranger : ours + " changed";
            EXPECT_EQ(slurp(file), expected);
        } else {
            EXPECT_EQ(names(), std::vector<std::string>{});
        }
        EXPECT_EQ(fs::exists(kept), k.ours_kept);
        if (k.ours_kept) EXPECT_EQ(slurp(kept), ours);
        EXPECT_EQ(waiting(), 0u);
    }
}

// A folder moved away on its drive after a kill left a file set aside in it takes that file
// along. Nothing of another folder is touched: with nothing at the folder's path, the record
// ends and the program's log names the file and its aside name, for the user who moved the
// folder; a folder made again at that path is another one, and the record waits.
TEST(FileActs, ARemovalSetAsideInAFolderMovedAwayLeavesThatFolderAndAnyOtherAsTheyAre) {
    const std::string ours = "the file told to go";
    struct Case {
        const char* what;
        bool made_again;  // another folder made at the path since, holding a file at the name
    };
    const Case cases[] = {{"nothing at its path now", false}, {"another folder made at its path", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempHome home;
        const fs::path folder = home.base() / "folder", file = folder / "a.jpg", moved = home.base() / "moved";
        fs::create_directories(folder);
        write(file, ours);
        const auto identity = own_file::identity_of(file);
        ASSERT_TRUE(identity);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const file_acts::AfterOwnFileSetAsideForTests kill([&](const fs::path&) { ::_exit(0); });
            (void)file_acts::remove_unchanged(file, *identity);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal never set the file aside";
        fs::rename(folder, moved);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(moved)) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        if (k.made_again) {
            fs::create_directories(folder);
            write(file, "a file of the new folder's");
        }
        const auto waiting = [&] {
            auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
            auto all = store && store->handle() ? move_intent::pending(*store)
                                                : Result<std::vector<move_intent::Intent>>(fail("no store"));
            return all ? all->size() : std::size_t{0};
        };
        (void)move_intent::recover_home(home.data_home());
        // The moved folder keeps what it took along, as it stands.
        EXPECT_EQ(slurp(aside.front()), ours);
        EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1);
        const fs::path log = home.data_home() / "logs/orrerium.log";
        if (k.made_again) {
            EXPECT_EQ(slurp(file), "a file of the new folder's");
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
            EXPECT_EQ(waiting(), 1u);
        } else {
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_EQ(waiting(), 0u);
            ASSERT_TRUE(fs::exists(log));
            const std::string logged = slurp(log);
            EXPECT_NE(logged.find(aside.front().filename().string()), std::string::npos) << logged;
            EXPECT_NE(logged.find("a.jpg"), std::string::npos) << logged;
        }
    }
}

// A file set aside that could not take its name back (the system refused its removal, or it was
// another program's and its name was taken again in that instant) stays recorded, and is put
// back at its name once the name is free, when the act that set it aside ends: not only at the
// next launch, and never removed, since its remover was told it stays.
TEST(FileActs, AFileSetAsideThatCouldNotTakeItsNameBackIsPutBackWhenTheActEnds) {
    const std::string ours = "the file told to go", stranger = "another program's file", third = "a third file";
    struct Case {
        const char* what;
        bool refused;        // the system refused the removal of the file told
        bool swapped;        // another program's file took the name before the rename aside
        int answer;          // what the removal answers
        const char* back;    // what stands at the name once the act has ended
    };
    const Case cases[] = {
        {"the file told, its removal refused and its name taken", true, false, EACCES, "ours"},
        {"another program's file, its name taken again", false, true, EBUSY, "stranger"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempHome home;
        const fs::path folder = home.base() / "folder", file = folder / "a.jpg", kept = home.base() / "kept.jpg";
        fs::create_directories(folder);
        write(file, ours);
        const auto identity = own_file::identity_of(file);
        ASSERT_TRUE(identity);
        const auto waiting = [&] {
            auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
            auto all = store && store->handle() ? move_intent::pending(*store)
                                                : Result<std::vector<move_intent::Intent>>(fail("no store"));
            return all ? all->size() : std::size_t{0};
        };
        const auto names = [&] {
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            return left;
        };
        {
            const file_acts::BeforeRemovalForTests between([&](const fs::path&) {
                if (!k.swapped) return;
                fs::rename(file, kept);
                write(file, stranger);
            });
            // The name taken again once the file is aside: it cannot go back.
            const file_acts::AfterOwnFileSetAsideForTests taken([&](const fs::path&) { write(file, third); });
            const file_acts::RemovalRefusedForTests refusing([&](const fs::path&) { return k.refused ? EACCES : 0; });
            EXPECT_EQ(file_acts::remove_unchanged(file, *identity), k.answer);
        }
        EXPECT_EQ(slurp(file), third);
        ASSERT_EQ(names().size(), 2u);
        EXPECT_EQ(waiting(), 1u);
        // While the name is taken, the end of the act leaves it aside, still recorded.
        (void)move_intent::settle_left_for_later();
        EXPECT_EQ(names().size(), 2u);
        EXPECT_EQ(waiting(), 1u);
        fs::remove(file);
        (void)move_intent::settle_left_for_later();
        EXPECT_EQ(names(), std::vector<std::string>{"a.jpg"});
        EXPECT_EQ(slurp(file), std::string(k.back) == "ours" ? ours : stranger);
        EXPECT_EQ(fs::exists(kept), k.swapped);
        EXPECT_EQ(waiting(), 0u);
    }
}

// A run's own temporary, known by the token in its name, goes only as the very file looked at:
// another program's file put at the name between the look and the removal stays, and so does
// the temporary it moved away.
TEST(FileActs, ATemporaryKnownByItsTokenGoesOnlyAsTheFileLookedAt) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* what;
        bool link;  // the run's temporary is a link
    };
    const Case cases[] = {{"an ordinary file", false}, {"a link", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempHome home;
        const fs::path lib = home.base() / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(lib));
        fs::create_directories(lib / "2024" / "05");
        const std::string name = "IMG_1.JPG." + token + ".tmp";
        const fs::path temporary = lib / "2024" / "05" / name, moved = home.base() / "moved";
        if (k.link) fs::create_symlink("IMG_1.JPG", temporary);
        else write(temporary, "the run's half-written bytes");
        bool swapped = false;
        const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
            if (swapped || at != temporary) return;
            swapped = true;
            fs::rename(temporary, moved);
            write(temporary, "another program's file");
        });
        auto folder = library::HeldFolder::open(temporary.parent_path());
        ASSERT_TRUE(folder);
        const auto removed = file_acts::remove_own_temporary(*folder, name, token);
        EXPECT_TRUE(swapped);
        EXPECT_FALSE(removed);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(temporary)));
        EXPECT_EQ(slurp(temporary), "another program's file");
        EXPECT_TRUE(fs::exists(fs::symlink_status(moved)));
        // The test's own files gone, the library is as its catalog says.
        fs::remove(temporary);
        fs::remove(moved);
        settings::Settings s;
        s.library_root = lib.string();
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

TEST(StagedPlace, OnlyTheFileProvenTakesTheName) {
    const std::string ours = "the copy the run made and proved";
    const std::string stranger = "another program's file of length";
    ASSERT_EQ(ours.size(), stranger.size());
    struct Case {
        const char* what;
        // Runs after the staging file was written and before the verb is called.
        std::function<void(const fs::path& dir)> before = {};
        // Where another program acts: before the last look, or between it and the rename.
        std::function<void(const fs::path& dir)> at_last_look = {};
        std::function<void(const fs::path& dir)> after_last_look = {};
        bool placed = false;
        std::optional<own_file::PlaceFailure> failure = std::nullopt;
        const char* left_at_staging = nullptr;  // what stands at the staging name afterwards
    };
    const auto swap_in = [&](const fs::path& dir) {
        write(dir / "other", stranger);
        fs::rename(dir / "other", dir / "staged");
    };
    const Case cases[] = {
        {"the file proven", {}, {}, {}, true, std::nullopt, nullptr},
        {"other bytes at the staging name", [&](const fs::path& dir) { write(dir / "staged", stranger); }, {}, {}, false,
         own_file::PlaceFailure::Failed, "stranger"},
        {"a file with a second name", [](const fs::path& dir) { fs::create_hard_link(dir / "staged", dir / "elsewhere"); },
         {}, {}, false, own_file::PlaceFailure::Failed, "ours"},
        {"the destination taken", [](const fs::path& dir) { write(dir / "photo.jpg", "already here"); }, {}, {}, false,
         own_file::PlaceFailure::Taken, "ours"},
        {"another file put at the staging name before the last look", {}, swap_in, {}, false,
         own_file::PlaceFailure::Failed, "stranger"},
        {"another file put at the staging name after the last look", {}, {}, swap_in, false,
         own_file::PlaceFailure::Failed, "stranger"},
        {"the staging file rewritten after its proof, its times put back", {},
         [&](const fs::path& dir) { ASSERT_TRUE(testing_support::rewrite_keeping_times(dir / "staged", stranger)); }, {},
         false, own_file::PlaceFailure::Failed, "stranger"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TempDir dir;
        write(dir / "staged", ours);
        const std::string proven_hash = hash_of(dir / "staged");
        if (k.before) k.before(dir.path());
        auto folder = library::HeldFolder::open(dir.path());
        ASSERT_TRUE(folder);
        auto staged = library::open_staged(*folder, "staged");
        ASSERT_TRUE(staged) << staged.error().sentence;
        std::optional<own_file::Identity> recorded;
        const library::BeforeStagedPlaceForTests at_look([&](const fs::path& path) {
            if (path.filename() == "staged" && k.at_last_look) k.at_last_look(dir.path());
        });
        const file_acts::BeforeProvenRenameForTests after_look([&] {
            if (k.after_last_look) k.after_last_look(dir.path());
        });
        const std::string before_dest = fs::exists(dir / "photo.jpg") ? slurp(dir / "photo.jpg") : "";
        auto placed = library::place_staged(*staged, proven_hash, ours.size(), *folder, "photo.jpg",
                                            [&](const own_file::Identity& id) -> Status {
                                                recorded = id;
                                                return {};
                                            });
        EXPECT_EQ(placed.has_value(), k.placed) << (placed ? "" : placed.error().message);
        if (k.placed) {
            EXPECT_EQ(slurp(dir / "photo.jpg"), ours);
            EXPECT_FALSE(fs::exists(dir / "staged"));
            ASSERT_TRUE(recorded);
            EXPECT_TRUE(recorded->same_file(*placed));
            EXPECT_TRUE(own_file::identity_of(dir / "photo.jpg")->same_file(*placed));
            continue;
        }
        EXPECT_EQ(placed.error().kind, *k.failure);
        // Nothing that is not the file proven ever has the destination's name.
        if (before_dest.empty()) EXPECT_FALSE(fs::exists(dir / "photo.jpg"));
        else EXPECT_EQ(slurp(dir / "photo.jpg"), before_dest);
        if (k.left_at_staging)
            EXPECT_EQ(slurp(dir / "staged"), std::string_view(k.left_at_staging) == "ours" ? ours : stranger);
    }
}

// A staging file and its destination named by their paths, in one folder or two.
TEST(StagedPlace, ByPathTheStagingFileIsOpenedOnceAndPlacedAsProven) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const std::string ours = "the copy the run made";
    for (const fs::path destination : {dir / "a" / "photo.jpg", dir / "b" / "photo.jpg"}) {
        SCOPED_TRACE(destination.string());
        write(dir / "a" / "staged", ours);
        const std::string hash = hash_of(dir / "a" / "staged");
        // Proven by what the run recorded: other bytes recorded are refused.
        EXPECT_FALSE(library::place_staged(dir / "a" / "staged", std::string(64, '0'), std::nullopt, destination));
        EXPECT_FALSE(library::place_staged(dir / "a" / "staged", hash, ours.size() + 1, destination));
        EXPECT_FALSE(fs::exists(destination));
        auto placed = library::place_staged(dir / "a" / "staged", hash, ours.size(), destination);
        ASSERT_TRUE(placed) << placed.error().message;
        EXPECT_EQ(slurp(destination), ours);
        EXPECT_FALSE(fs::exists(dir / "a" / "staged"));
    }
    // A link at the staging name is never followed.
    write(dir / "target", ours);
    fs::create_symlink(dir / "target", dir / "a" / "staged");
    EXPECT_FALSE(library::place_staged(dir / "a" / "staged", hash_of(dir / "target"), std::nullopt, dir / "a" / "x.jpg"));
    EXPECT_FALSE(fs::exists(dir / "a" / "x.jpg"));
}

}  // namespace library_file_acts_test
