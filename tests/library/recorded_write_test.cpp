// A file written whole into a folder of the user's goes through a temporary recorded before it is
// made; the launch after a kill takes for that temporary only the file the record tells as the
// one made, and leaves any other file at its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/recorded_write.h"
#include "platform/digest.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace library_recorded_write_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;

// The record a write leaves from the moment it begins, as a kill leaves it: the temporary's name,
// and (once the write recorded it) the identity of the file made there. A temporary made and cut
// off before it was recorded as made is still empty under the name recorded for it, and goes.
TEST(RecordedWrite, TheLaunchRemovesOnlyTheTemporaryItsRecordTellsAsTheOneMade) {
    struct Case {
        const char* name;
        bool made;              // the write had made its temporary
        bool recorded;          // and recorded it as made
        const char* cut_short;  // what the write had put into it
        const char* theirs;     // what another program put at the temporary's name since
        bool removed;
        bool swapped_as_it_goes = false;  // another program's file put there after the launch's look
    };
    const Case cases[] = {
        {"killed as it was written", true, true, "half a prof", nullptr, true},
        {"killed once its temporary was made, before it was recorded as made", true, false, "", nullptr, true},
        {"killed before anything was made, another program's file there since", false, false, nullptr,
         "their own file", false},
        {"made, then another program's file put at its name", true, true, "", "their own file", false},
        {"killed as it was written, another program's file put at its name as it goes", true, true, "half a prof",
         nullptr, false, true},
    };
    recorded_write::register_settler();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user;
        const fs::path library = home / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        const fs::path target = user / "Orrerium.stewardprofile";
        const std::string whole = "half a profile, and the rest of it";
        move_intent::Intent intent;
        {
            auto store = move_intent::open_home_store(home.path());
            ASSERT_TRUE(store) << store.error();
            auto token = own_file::new_token();
            ASSERT_TRUE(token);
            const fs::path temporary = own_file::staging_path(target, *token);
            intent.kind = recorded_write::kTemporaryKind;
            intent.from_path = temporary.string();
            intent.to_path = target.string();
            intent.token = *token;
            intent.size = whole.size();
            ASSERT_TRUE(move_intent::begin(*store, intent));
            if (k.made) {
                const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                const auto made = own_file::identity_of_fd(fd);
                ASSERT_TRUE(made);
                if (!made->birth_ns) {
                    ::close(fd);
                    GTEST_SKIP() << "this file system keeps no birth times";
                }
                if (k.recorded) ASSERT_TRUE(move_intent::note_identity(*store, intent.id, *made));
                const std::string some = k.cut_short;
                ASSERT_EQ(::write(fd, some.data(), some.size()), static_cast<ssize_t>(some.size()));
                ::close(fd);
            }
            if (k.theirs) {
                if (k.made) fs::remove(temporary);
                write(temporary, k.theirs);
            }
        }
        const fs::path temporary(intent.from_path);
        std::optional<file_acts::BeforeRemovalForTests> between;
        if (k.swapped_as_it_goes)
            between.emplace([&](const fs::path& at) {
                if (at != temporary) return;
                fs::rename(temporary, user / "moved");
                write(temporary, "their own file");
            });
        const auto settled = move_intent::recover_home(home.path());
        between.reset();
        const std::string said = fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.completed, 1) << said;
        EXPECT_EQ(fs::exists(temporary), !k.removed) << said;
        if (k.theirs) EXPECT_EQ(read(temporary), k.theirs);
        if (k.swapped_as_it_goes) {
            EXPECT_EQ(read(temporary), "their own file");
            EXPECT_EQ(read(user / "moved"), k.cut_short);
        }
        EXPECT_FALSE(fs::exists(target));
        auto store = move_intent::open_home_store(home.path(), /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

// The temporary takes the file's name only as the very file written, read back through the
// descriptor it was written through: a file another program put at the temporary's name after
// the read (other bytes, or the very same) stays where it was put, nothing takes the file's name,
// and a file standing there that the user confirmed replacing stays as it was.
TEST(RecordedWrite, OnlyTheFileWrittenTakesTheFilesName) {
    const std::string profile = "the profile Orrerium wrote";
    struct Case {
        const char* name;
        bool replace;
        const char* standing;  // at the file's name before the write
        const char* theirs;    // put at the temporary's name once it was read back
        bool written;
    };
    const Case cases[] = {
        {"a new file", false, nullptr, nullptr, true},
        {"a file replaced, as the user confirmed", true, "the old profile", nullptr, true},
        {"another file put at the temporary's name", false, nullptr, "their own file", false},
        {"a file of the very same bytes put there", false, nullptr, "the profile Orrerium wrote", false},
        {"another file put there while a file is replaced", true, "the old profile", "their own file", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user;
        const testing_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
        const fs::path library = home / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        const fs::path target = user / "Orrerium.stewardprofile";
        if (k.standing) write(target, k.standing);
        std::optional<fs::path> temporary;
        recorded_write::observe_temporary_made([&] {
            for (const auto& e : fs::directory_iterator(user.path()))
                if (own_file::is_staging_name(e.path().filename().string())) temporary = e.path();
            if (!temporary || !k.theirs) return;
            write(home / "made elsewhere", k.theirs);
            fs::rename(home / "made elsewhere", *temporary);
        });
        auto folder = library::HeldFolder::open(user.path());
        ASSERT_TRUE(folder);
        const auto done = recorded_write::write_whole(*folder, target.filename().string(), profile, k.replace, "the profile");
        recorded_write::observe_temporary_made(nullptr);
        ASSERT_TRUE(temporary) << "no temporary was made beside the file";
        EXPECT_EQ(static_cast<bool>(done), k.written) << (done ? "" : done.error());
        if (k.written) {
            EXPECT_EQ(read(target), profile);
            EXPECT_FALSE(fs::exists(*temporary));
        } else {
            EXPECT_EQ(read(*temporary), k.theirs);
            if (k.standing) EXPECT_EQ(read(target), k.standing);
            else EXPECT_FALSE(fs::exists(target));
        }
        auto store = move_intent::open_home_store(home / "Orrerium", /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

// A copy into a recorded temporary (an export's original) stands under a name of its own beside
// its target, with its source's permission bits and recorded, until the caller ends its record;
// a copy refused (a source not holding the bytes expected, a source not there) leaves nothing in
// the folder and nothing recorded.
TEST(RecordedWrite, ACopyIntoATemporaryIsRecordedUntilItsRecordEnds) {
    const std::string photo = "the photo's bytes";
    const std::string hash = platform::blake3_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(photo.data()), photo.size()));
    struct Case {
        const char* name;
        bool source_there;
        std::string expected;
        std::optional<library::CopyFailure::Stage> refused;
    };
    const Case cases[] = {
        {"copied whole", true, hash, std::nullopt},
        {"a source not holding the bytes expected", true, std::string(64, '0'), library::CopyFailure::Stage::Mismatch},
        {"a source not there", false, hash, library::CopyFailure::Stage::Copy},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user, library_folder;
        const testing_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
        const fs::path source = library_folder / "IMG_0001.JPG";
        if (k.source_there) {
            write(source, photo);
            fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        auto folder = library::HeldFolder::open(user.path());
        ASSERT_TRUE(folder);
        const auto pending = [&] {
            auto store = move_intent::open_home_store(home / "Orrerium");
            EXPECT_TRUE(store) << store.error();
            auto all = move_intent::pending(*store);
            EXPECT_TRUE(all);
            return all ? *all : std::vector<move_intent::Intent>{};
        };
        auto made = recorded_write::copy_into_temporary(source, *folder, "IMG_0001.JPG", k.expected);
        ASSERT_EQ(made.has_value(), !k.refused) << (made ? "" : made.error().failure.message);
        if (k.refused) {
            EXPECT_EQ(made.error().failure.stage, *k.refused);
            EXPECT_TRUE(fs::is_empty(user.path()));
            EXPECT_TRUE(pending().empty());
            continue;
        }
        const fs::path temporary = user / made->record.name();
        EXPECT_TRUE(own_file::is_staging_name(made->record.name()));
        EXPECT_EQ(read(temporary), photo);
        EXPECT_EQ(made->copy.hash(), hash);
        EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all, fs::status(source).permissions() & fs::perms::all);
        const auto recorded = pending();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded.front().kind, recorded_write::kTemporaryKind);
        EXPECT_EQ(recorded.front().from_path, temporary.string());
        EXPECT_EQ(recorded.front().to_path, (user / "IMG_0001.JPG").string());
        ASSERT_EQ(file_acts::rename_proven(made->copy, *folder, "IMG_0001.JPG"), 0);
        made->record.end();
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(read(user / "IMG_0001.JPG"), photo);
    }
}

// A temporary the writer gives up is removed and its record ended; when the system refuses the
// removal (a drive pulled out, a permission), the file stands there still and so does its record,
// and the next launch removes that very file. A temporary filled piece by piece and a copy into
// one alike.
TEST(RecordedWrite, ATemporaryWhoseRemovalFailedStaysRecordedForTheNextLaunch) {
    const std::string photo = "the photo's bytes";
    const std::string hash = platform::blake3_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(photo.data()), photo.size()));
    struct Case {
        const char* name;
        bool copy;    // a copy into a temporary, else a temporary written piece by piece
        int refused;  // what the system answers its removal with (0: removed)
    };
    const Case cases[] = {
        {"written and removed", false, 0},
        {"written, its removal refused", false, EIO},
        {"copied and removed", true, 0},
        {"copied, its removal refused", true, EACCES},
    };
    recorded_write::register_settler();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user, library_folder;
        const testing_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
        const fs::path library = home / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        const fs::path source = library_folder / "IMG_0001.JPG";
        write(source, photo);
        auto folder = library::HeldFolder::open(user.path());
        ASSERT_TRUE(folder);
        const auto pending = [&] {
            auto store = move_intent::open_home_store(home / "Orrerium");
            EXPECT_TRUE(store) << store.error();
            auto all = move_intent::pending(*store);
            EXPECT_TRUE(all);
            return all ? *all : std::vector<move_intent::Intent>{};
        };
        fs::path temporary;
        {
            std::optional<file_acts::RemovalRefusedForTests> refusing;
            if (k.refused) refusing.emplace([&](const fs::path& at) { return at == temporary ? k.refused : 0; });
            if (k.copy) {
                auto made = recorded_write::copy_into_temporary(source, *folder, "IMG_0001.JPG", hash);
                ASSERT_TRUE(made) << made.error().failure.message;
                temporary = user / made->record.name();
                EXPECT_EQ(static_cast<bool>(file_acts::remove_proven_file(made->copy)), !k.refused);
            } else {
                auto made = recorded_write::Temporary::make(*folder, "catalog.csv", O_RDWR);
                ASSERT_TRUE(made) << made.error();
                temporary = user / made->name();
                ASSERT_EQ(::write(made->fd(), photo.data(), photo.size()), static_cast<ssize_t>(photo.size()));
                const auto gone = file_acts::remove_held_file(*folder, made->name(), made->fd());
                EXPECT_EQ(gone.has_value(), !k.refused);
                ::close(made->fd());
            }
        }
        // The writer has let go of its record.
        EXPECT_EQ(fs::exists(temporary), k.refused != 0);
        const auto recorded = pending();
        ASSERT_EQ(recorded.size(), k.refused ? 1u : 0u);
        if (k.refused) {
            EXPECT_EQ(recorded.front().from_path, temporary.string());
            const auto settled = move_intent::recover_home(home / "Orrerium");
            EXPECT_EQ(settled.completed, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_TRUE(pending().empty());
        }
        EXPECT_TRUE(fs::is_empty(user.path()));
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

}  // namespace library_recorded_write_test

namespace library_recorded_write_test {

// A temporary whose removal the system refused is tried again when the act that gave it up ends
// (the drive back, the permission given): that very file goes then, and its record with it,
// without waiting for the next launch. While the system still refuses, it stays recorded.
TEST(RecordedWrite, ATemporaryWhoseRemovalWasRefusedGoesWhenTheActEnds) {
    const std::string photo = "the photo's bytes";
    const std::string hash = platform::blake3_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(photo.data()), photo.size()));
    struct Case {
        const char* name;
        bool copy;  // a copy into a temporary, else a temporary written piece by piece
    };
    const Case cases[] = {{"written, its removal refused", false}, {"copied, its removal refused", true}};
    recorded_write::register_settler();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user, library_folder;
        const testing_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
        const fs::path library = home / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        const fs::path source = library_folder / "IMG_0001.JPG";
        write(source, photo);
        auto folder = library::HeldFolder::open(user.path());
        ASSERT_TRUE(folder);
        const auto pending = [&] {
            auto store = move_intent::open_home_store(home / "Orrerium");
            EXPECT_TRUE(store) << store.error();
            auto all = move_intent::pending(*store);
            EXPECT_TRUE(all);
            return all ? all->size() : std::size_t{0};
        };
        fs::path temporary;
        std::optional<file_acts::RemovalRefusedForTests> refusing;
        refusing.emplace([&](const fs::path& at) { return at == temporary ? EIO : 0; });
        if (k.copy) {
            auto made = recorded_write::copy_into_temporary(source, *folder, "IMG_0001.JPG", hash);
            ASSERT_TRUE(made) << made.error().failure.message;
            temporary = user / made->record.name();
            EXPECT_FALSE(file_acts::remove_proven_file(made->copy));
        } else {
            auto made = recorded_write::Temporary::make(*folder, "catalog.csv", O_RDWR);
            ASSERT_TRUE(made) << made.error();
            temporary = user / made->name();
            ASSERT_EQ(::write(made->fd(), photo.data(), photo.size()), static_cast<ssize_t>(photo.size()));
            EXPECT_FALSE(file_acts::remove_held_file(*folder, made->name(), made->fd()));
            ::close(made->fd());
        }
        ASSERT_TRUE(fs::exists(temporary));
        // Still refused when the act ends: it stays, recorded.
        (void)move_intent::settle_left_for_later();
        EXPECT_TRUE(fs::exists(temporary));
        EXPECT_EQ(pending(), 1u);
        refusing.reset();
        (void)move_intent::settle_left_for_later();
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(pending(), 0u);
        EXPECT_TRUE(fs::is_empty(user.path()));
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

}  // namespace library_recorded_write_test
