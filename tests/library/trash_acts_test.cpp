// The library's Trash verbs: each sends or puts back only the file its proof names, and a
// stranger at the name, or in the Trash in the item's place, stays where it is.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/file_acts.h"
#include "library/folders.h"
#include "library/trash_acts.h"
#include "platform/digest.h"
#include "support/trash_env.h"

namespace library_trash_acts_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

std::string blake3_of(const std::string& text) {
    return platform::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Sends `path` as it stands and answers where it went.
platform::TrashSlot sent_slot(const fs::path& path) {
    std::vector<platform::TrashSlot> placed;
    EXPECT_TRUE(platform::trash_send(platform::trash_places(), {path}, {std::nullopt}, placed));
    EXPECT_EQ(placed.size(), 1u);
    return placed.empty() ? platform::TrashSlot{} : placed.front();
}

TEST(TrashActs, TheProgramsOwnFileGoesOnlyWhileItIsTheFileRecorded) {
    TrashEnv env;
    const fs::path file = env.first() / "quarantined.json";
    TrashEnv::write(file, "{\"own\":1}");
    const auto recorded = own_file::identity_of(file);
    ASSERT_TRUE(recorded && recorded->whole);

    // another file put at the name since (same length, the first one moved away)
    fs::rename(file, env.first() / "moved.json");
    TrashEnv::write(file, "{\"who\":2}");
    EXPECT_FALSE(trash_acts::send_own(file, *recorded));
    EXPECT_EQ(TrashEnv::read(file), "{\"who\":2}");
    // a record of device and inode alone proves nothing
    own_file::Identity partial = *own_file::identity_of(file);
    partial.whole = false;
    EXPECT_FALSE(trash_acts::send_own(file, partial));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(testing_support::trash_entries_from(env.first()).empty());

    // the recorded file itself goes
    const fs::path mine = env.first() / "moved.json";
    EXPECT_TRUE(trash_acts::send_own(mine, *recorded));
    EXPECT_FALSE(fs::exists(mine));
    ASSERT_EQ(testing_support::trash_entries_from(env.first()).size(), 1u);
}

TEST(TrashActs, AnItemComesBackOnlyHoldingTheRecordedBytesAndNeverOverAFile) {
    const std::string photo = "the photo's own bytes";
    struct Case {
        const char* what;
        std::string in_trash;  // what the item holds when it is put back
        bool place_taken;      // a file stands at its place
        bool link_in_trash;    // a link to another file stands in the item's place
        bool restored;
    };
    const Case cases[] = {
        {"the item as it was sent", photo, false, false, true},
        {"other bytes of the same length", std::string(photo.size(), 'x'), false, false, false},
        {"other bytes of another length", "short", false, false, false},
        {"the place taken by another file", photo, true, false, false},
        {"a link to a copy in the item's place", photo, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrashEnv env;
        const fs::path at = env.first() / "2024" / "a.jpg";
        TrashEnv::write(at, photo);
        const auto slot = sent_slot(at);
        const fs::path stored = slot.trash / "files" / slot.id;
        ASSERT_TRUE(fs::exists(stored));
        if (c.link_in_trash) {
            TrashEnv::write(env.first() / "copy.jpg", photo);
            fs::remove(stored);
            fs::create_symlink(env.first() / "copy.jpg", stored);
        } else if (c.in_trash != photo) {
            TrashEnv::write(stored, c.in_trash);
        }
        if (c.place_taken) TrashEnv::write(at, "user's new file");

        const auto back = trash_acts::restore_holding(slot.trash, slot.id, at, photo.size(), blake3_of(photo), {});
        EXPECT_EQ(static_cast<bool>(back), c.restored) << (back ? std::string() : back.error());
        if (c.restored) {
            EXPECT_EQ(TrashEnv::read(at), photo);
            EXPECT_FALSE(fs::exists(fs::symlink_status(stored)));
        } else {
            // nothing moved: the item stays in the Trash, a file at the place stays as it is
            EXPECT_TRUE(fs::exists(fs::symlink_status(stored)));
            if (c.place_taken) EXPECT_EQ(TrashEnv::read(at), "user's new file");
            else EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        }
        EXPECT_FALSE(trash_acts::restore_holding(slot.trash, slot.id, at, photo.size(), "", {}));
    }
}

// An item sent from below a folder the settings set outside the library (a side file beside a
// photo there, a cut's best copy, a declined source in a sorting folder, a quarantine folder)
// goes back through the folder walked from that settings folder: a link put at a dated folder's
// name below it is refused, and nothing lands where it leads. The settings folder itself may be
// a link of the user's; with the link gone the item comes back into its folder.
TEST(TrashActs, AnItemComesBackBelowAFolderSetOutsideTheLibraryNeverThroughALink) {
    using Kind = library::FilingFolder::Kind;
    const struct {
        const char* what;
        Kind kind;
    } kinds[] = {
        {"the video folder", Kind::VideoFolder},
        {"the RAW vault", Kind::RawVault},
        {"the duplicates archive", Kind::DuplicatesArchive},
        {"a sorting folder", Kind::Screenshots},
    };
    const std::string bytes = "a side file's bytes";
    for (const auto& k : kinds) {
        for (const bool folder_item : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", k.what, folder_item ? "a folder by its stamp" : "a file by its bytes"));
            TrashEnv env;
            const fs::path lib = env.first() / "Lib", drive = env.first() / "drive", chosen = env.first() / "chosen";
            const fs::path elsewhere = env.first() / "elsewhere";
            fs::create_directories(lib);
            fs::create_directories(drive);
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(drive, chosen);
            const trash_acts::WayBack way{lib, {{chosen, k.what, k.kind}}};
            // Named as the Trash records it, by the drive's own path: the settings folder is found
            // on its way by what it is.
            const fs::path dated = drive / "2024" / "05";
            const fs::path at = dated / (folder_item ? "recycle-1" : "IMG_1.xmp");
            if (folder_item) TrashEnv::write(at / "1_IMG_1.JPG", bytes);
            else TrashEnv::write(at, bytes);
            const auto stamp = folder_item ? platform::folder_stamp_of(at) : platform::stamp_of(at);
            ASSERT_TRUE(stamp);
            const auto slot = sent_slot(at);
            const auto put_back = [&] {
                return folder_item ? trash_acts::restore_stamped(slot.trash, slot.id, at, stamp, way)
                                   : trash_acts::restore_holding(slot.trash, slot.id, at, bytes.size(), blake3_of(bytes), way);
            };

            // The dated folder gone and a link to another folder put at its name.
            fs::remove_all(drive / "2024" / "05");
            fs::create_directory_symlink(elsewhere, drive / "2024" / "05");
            const auto refused = put_back();
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().find("a link or a file stands where a folder belongs"), std::string::npos)
                << refused.error();
            EXPECT_TRUE(fs::is_empty(elsewhere)) << "the item followed the link";
            EXPECT_TRUE(fs::exists(fs::symlink_status(slot.trash / "files" / slot.id))) << "the item left the Trash";

            // The link taken away: the item comes back into its folder, made again below the drive's.
            fs::remove(drive / "2024" / "05");
            const auto back = put_back();
            ASSERT_TRUE(back) << back.error();
            const fs::path home = drive / "2024" / "05" / at.filename();
            EXPECT_EQ(TrashEnv::read(folder_item ? home / "1_IMG_1.JPG" : home), bytes);
            EXPECT_FALSE(fs::exists(fs::symlink_status(slot.trash / "files" / slot.id)));
        }
    }
}

TEST(TrashActs, AStampedDeletionKeepsAFileThatIsNoLongerTheOneProven) {
    TrashEnv env;
    const fs::path file = env.first() / "a.jpg";
    TrashEnv::write(file, "proven");
    const auto stamp = platform::stamp_of(file);
    ASSERT_TRUE(stamp);
    fs::rename(file, env.first() / "b.jpg");
    TrashEnv::write(file, "stranger");
    EXPECT_FALSE(trash_acts::delete_stamped(file, stamp));
    EXPECT_EQ(TrashEnv::read(file), "stranger");
    // the proven file gone from its name is refused too: something else was proven
    fs::remove(file);
    EXPECT_FALSE(trash_acts::delete_stamped(file, stamp));
    // the proven file itself, under whatever name it has now, goes
    EXPECT_TRUE(trash_acts::delete_stamped(env.first() / "b.jpg", stamp));
    EXPECT_FALSE(fs::exists(env.first() / "b.jpg"));
    // another file put at its name after the deletion's last look stays, and so does the proven
    // file wherever that program moved it
    TrashEnv::write(file, "proven again");
    const auto again = platform::stamp_of(file);
    ASSERT_TRUE(again);
    {
        const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
            if (at != file) return;
            fs::rename(file, env.first() / "c.jpg");
            TrashEnv::write(file, "stranger");
        });
        EXPECT_FALSE(trash_acts::delete_stamped(file, again));
    }
    EXPECT_EQ(TrashEnv::read(file), "stranger");
    EXPECT_EQ(TrashEnv::read(env.first() / "c.jpg"), "proven again");
}

// A folder deleted for good by its stamp goes one entry at a time through the folder proven, each
// only as the entry looked at: a file another program put at a name in it as it was being
// emptied stays, and so do the folders that hold it; a folder put at its path since is not the
// one proven, and nothing of it goes.
TEST(TrashActs, AStampedFolderGoesOnlyAsWhatItHeldWhenItWasLookedAt) {
    struct Case {
        const char* what;
        bool swap_a_file;    // another file put at one of its files' names as it goes
        bool swap_folder;    // another folder put at the folder's path after its proof
        bool gone;
    };
    const Case cases[] = {
        {"the folder proven, and all it holds", false, false, true},
        {"another file put at a name in it as it went", true, false, false},
        {"another folder at its path", false, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TrashEnv env;
        const fs::path folder = env.first() / "proven";
        TrashEnv::write(folder / "a.jpg", "a");
        TrashEnv::write(folder / "deep" / "er" / "b.jpg", "b");
        fs::create_symlink(env.first() / "outside.jpg", folder / "link.jpg");
        TrashEnv::write(env.first() / "outside.jpg", "a file the link leads to");
        const auto stamp = platform::folder_stamp_of(folder);
        ASSERT_TRUE(stamp);
        if (k.swap_folder) {
            fs::rename(folder, env.first() / "moved");
            TrashEnv::write(folder / "theirs.jpg", "another folder's file");
        }
        const fs::path inner = folder / "deep" / "er" / "b.jpg";
        const file_acts::BeforeRemovalForTests between([&](const fs::path& at) {
            if (!k.swap_a_file || at != inner) return;
            fs::rename(inner, env.first() / "b moved.jpg");
            TrashEnv::write(inner, "stranger");
        });
        EXPECT_EQ(static_cast<bool>(trash_acts::delete_stamped(folder, stamp)), k.gone);
        EXPECT_EQ(TrashEnv::read(env.first() / "outside.jpg"), "a file the link leads to");
        if (k.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        if (k.swap_a_file) {
            EXPECT_EQ(TrashEnv::read(inner), "stranger");
            EXPECT_EQ(TrashEnv::read(env.first() / "b moved.jpg"), "b");
            EXPECT_FALSE(fs::exists(folder / "a.jpg"));
        }
        if (k.swap_folder) {
            EXPECT_EQ(TrashEnv::read(folder / "theirs.jpg"), "another folder's file");
            EXPECT_EQ(TrashEnv::read(env.first() / "moved" / "a.jpg"), "a");
        }
    }
}

}  // namespace library_trash_acts_test
