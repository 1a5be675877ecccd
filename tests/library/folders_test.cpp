// Library folders and paths: derived folders, bucket paths, managed folders, the identity test
// of places and the folders held open to write into, relative path texts, free space and the
// sorting of names into pictures, videos and other files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>

#include "support/file_fixtures.h"
#include "support/second_mount.h"
#include "support/temp_dir.h"
#include "core/filekinds.h"
#include "library/destination.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "importer/importstage.h"
#include "settings/settings.h"

namespace library_folders_test {

namespace fs = std::filesystem;
using library::MediaKind;
using testing_support::TempDir;

TEST(LibraryFolders, DerivedFoldersFollowTheLibraryAndTheRawVault) {
    settings::Settings s;
    EXPECT_FALSE(library::derived_dir(s));
    EXPECT_FALSE(library::raw_vault_derived_dir(s));
    s.library_root = "/home/me/Lib";
    EXPECT_EQ(*library::derived_dir(s), fs::path("/home/me/Lib/.orrerium/derived"));
    EXPECT_EQ(*library::raw_vault_derived_dir(s), fs::path("/home/me/Lib/RAW Vault/.orrerium/derived"));
    s.raw_vault_dir = "  /media/me/Raw  ";
    EXPECT_EQ(*library::raw_vault_derived_dir(s), fs::path("/media/me/Raw/.orrerium/derived"));
    s.library_root.reset();
    EXPECT_FALSE(library::derived_dir(s));
    EXPECT_EQ(*library::raw_vault_derived_dir(s), fs::path("/media/me/Raw/.orrerium/derived"));
}

TEST(LibraryFolders, BucketPathsStayInsideTheirFolder) {
    const std::string hash = "3f" + std::string(62, 'a');
    EXPECT_EQ(library::bucketed_path("/T", hash), fs::path("/T/3f/" + hash + ".jpg"));
    EXPECT_EQ(library::bucketed_path("/T", "a"), fs::path("/T/a_/a.jpg"));
    EXPECT_EQ(library::bucketed_path("/T", ""), fs::path("/T/__/.jpg"));
    // A key from a damaged catalog cannot lead out of the folder.
    EXPECT_EQ(library::bucketed_path("/T", "../../etc/x"), fs::path("/T/__/.._.._etc_x.jpg"));
    EXPECT_EQ(library::bucketed_path("/T", "/x"), fs::path("/T/_x/_x.jpg"));
}

TEST(LibraryFolders, ManagedFoldersAndWhatLiesUnderThem) {
    TempDir dir;
    const std::string lib = (dir / "Lib").string();
    settings::Settings s;
    EXPECT_TRUE(library::managed_folders("", s).empty());
    s.library_root = lib;
    s.originals_vault_dir = "   ";
    const auto folders = library::managed_folders(lib, s);
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], lib);
    EXPECT_EQ(folders[1], lib + "/Videos");
    EXPECT_EQ(folders[2], lib + "/RAW Vault");
    s.originals_vault_dir = (dir / "Safe").string();
    const auto with_copy = library::managed_folders(lib, s);
    ASSERT_EQ(with_copy.size(), 4u);
    EXPECT_EQ(with_copy[3], (dir / "Safe" / "orrerium" / "pictures" / "originals").string());

    const std::vector<std::string> videos{lib + "/Videos"};
    EXPECT_TRUE(library::is_under_any(videos, lib + "/Videos"));
    EXPECT_TRUE(library::is_under_any(videos, lib + "/Videos/a.mp4"));
    EXPECT_FALSE(library::is_under_any(videos, lib + "/Videos2/a.mp4"));
    EXPECT_FALSE(library::is_under_any(videos, lib + "/videos/a.mp4"));  // names are compared exactly
    EXPECT_FALSE(library::is_under_any({""}, "/anything"));
}

// The library under a second name: the same folder bind-mounted elsewhere (in a child of the
// test, when the system lets it mount), else reached through a linked parent. Every "inside"
// answers by what the folder is, whichever name it is reached by.
TEST(LibraryFolders, APlaceIsInsideTheLibraryUnderEveryNameOfIt) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    testing_support::touch(lib / "2024" / "a.jpg");
    fs::create_directories(dir / "Other");
    const fs::path point = dir / "x" / "lib";
    fs::create_directories(point);
    const auto answers = [&](const fs::path& second) {
        const library::Place library = library::Place::of(lib);
        std::string out;
        const auto mark = [&](bool b) { out += b ? '1' : '0'; };
        mark(library::Place::of(second / "2024").within(library));
        mark(library::Place::of(second / "new" / "deeper").within(library));  // names still to be made
        mark(library.within(library::Place::of(second)));                     // the same folder, both ways
        mark(library::Place::of(second).same_as(library));
        mark(library::is_under_any({lib.string()}, second / "2024" / "a.jpg"));
        mark(library::PlaceSet(std::vector<fs::path>{lib}).holds(second / "2024" / "a.jpg"));
        auto held = library::HeldFolder::open(second / "2024");
        mark(held && held->place().within(library));
        mark(library::Place::of(dir / "Other").within(library));  // a folder beside it never
        mark(library::Place::of(second / "2024").within(library::Place::of(dir / "Other")));
        return out;
    };
    std::string said = testing_support::in_second_mount(lib, point, answers);
    if (testing_support::skipped(said)) {
        fs::remove_all(dir / "x");
        fs::create_directory_symlink(dir.path(), dir / "x");
        said = answers(dir / "x" / "Lib");
    }
    EXPECT_EQ(said, "111111100");
}

TEST(LibraryFolders, NamesStillToBeMadeAreComparedNameByNameBelowTheNearestFolder) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    fs::create_directories(lib);
    using library::Place;
    EXPECT_TRUE(Place::of(lib / "a" / "b").within(Place::of(lib / "a")));
    EXPECT_FALSE(Place::of(lib / "ab").within(Place::of(lib / "a")));
    EXPECT_FALSE(Place::of(lib / "a").within(Place::of(lib / "a" / "b")));
    EXPECT_EQ(Place::of(lib / "a" / "b" / "c").names_below(Place::of(lib)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(Place::of(lib / "a" / ".." / "b").within(Place::of(lib / "b")));
    EXPECT_TRUE(Place::of(lib).within(Place::of("/")));
    EXPECT_FALSE(Place().within(Place::of(lib)));
    EXPECT_FALSE(Place::of(lib).within(Place()));
    EXPECT_TRUE(library::overlap(lib / "a", lib));
    EXPECT_FALSE(library::overlap(lib / "a", lib / "b"));
}

// A folder held open stays the folder it was when a folder above it is renamed aside and a link
// to the library put in its place: the path leads into the library now, the descriptor does
// not, and what is made through it lands where the folder really is.
TEST(LibraryFolders, AHeldFolderIsWhereItsDescriptorIsAfterItsParentIsSwapped) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    fs::create_directories(lib);
    fs::create_directories(dir / "mine" / "par" / "Out");
    auto held = library::HeldFolder::open(dir / "mine" / "par" / "Out");
    ASSERT_TRUE(held) << std::strerror(held.error());
    fs::rename(dir / "mine" / "par", dir / "mine" / "aside");
    fs::create_directory_symlink(lib, dir / "mine" / "par");
    fs::create_directories(lib / "Out");
    const library::Place library = library::Place::of(lib);
    EXPECT_TRUE(library::Place::of(dir / "mine" / "par" / "Out").within(library));
    EXPECT_FALSE(held->place().within(library));
    EXPECT_TRUE(held->place().same_as(library::Place::of(dir / "mine" / "aside" / "Out")));

    const int fd = held->create("f.txt", O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_LT(held->create("f.txt", O_WRONLY), 0);  // a new file only
    EXPECT_TRUE(fs::exists(dir / "mine" / "aside" / "Out" / "f.txt"));
    EXPECT_TRUE(fs::is_empty(lib / "Out"));
    EXPECT_EQ(held->rename_no_replace("f.txt", "g.txt"), 0);
    testing_support::touch(dir / "mine" / "aside" / "Out" / "h.txt");
    EXPECT_EQ(held->rename_no_replace("g.txt", "h.txt"), EEXIST);
    EXPECT_EQ(held->free_name("h.txt"), "h_0001.txt");

    // A link planted at a name below is refused, not followed; ".." and roots are refused.
    fs::create_directory_symlink(lib, dir / "mine" / "aside" / "Out" / "sub");
    auto sub = held->folder("sub/deeper", true);
    ASSERT_FALSE(sub);
    EXPECT_TRUE(sub.error() == ELOOP || sub.error() == ENOTDIR) << std::strerror(sub.error());
    EXPECT_FALSE(fs::exists(lib / "deeper"));
    EXPECT_FALSE(held->folder("../x", true));
    EXPECT_FALSE(held->folder("/x", true));
    auto made = held->folder("2024/MAR", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path(), dir / "mine" / "par" / "Out" / "2024" / "MAR");  // named as it was given
    EXPECT_TRUE(fs::is_directory(dir / "mine" / "aside" / "Out" / "2024" / "MAR"));
}

// A folder held to write into still stands at its path only while the path, reached from the
// library one name at a time, leads to that very folder: renamed away with another folder made
// at its name, or a link to it put there (at its own name or at a folder above), a row naming a
// file by that path would no longer find what was made through the folder held.
TEST(LibraryFolders, AHeldFolderIsAtItsPathOnlyWhileThePathLeadsToIt) {
    const struct {
        const char* what;
        void (*change)(const fs::path& lib);
        bool still;
    } cases[] = {
        {"left as it was", [](const fs::path&) {}, true},
        {"renamed away, another folder made at its name",
         [](const fs::path& lib) {
             fs::rename(lib / "2024" / "Enhanced", lib / "2024" / "aside");
             fs::create_directory(lib / "2024" / "Enhanced");
         },
         false},
        {"renamed away, a link to it put at its name",
         [](const fs::path& lib) {
             fs::rename(lib / "2024" / "Enhanced", lib / "2024" / "aside");
             fs::create_directory_symlink(lib / "2024" / "aside", lib / "2024" / "Enhanced");
         },
         false},
        {"the folder above renamed away, a link to it put at its name",
         [](const fs::path& lib) {
             fs::rename(lib / "2024", lib / "moved");
             fs::create_directory_symlink(lib / "moved", lib / "2024");
         },
         false},
        {"removed", [](const fs::path& lib) { fs::remove(lib / "2024" / "Enhanced"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path lib = dir / "Lib";
        fs::create_directories(lib / ".orrerium");
        const fs::path folder = lib / "2024" / "Enhanced";
        auto held = library::hold_folder_in_library(lib, folder, /*make=*/true);
        ASSERT_TRUE(held) << held.error();
        c.change(lib);
        EXPECT_EQ(library::still_at_its_path(lib, folder, *held), c.still);
    }
}

// Holding a destination judges the folder it opens: a folder above it swapped for a link to the
// library between the check and the opening is refused as the library, and nothing is made in
// the library; one swapped after the hold leaves the folder held as it was.
TEST(LibraryFolders, AHoldJudgesTheFolderItOpensAndMakesNothingInARefusedPlace) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    fs::create_directories(lib);
    settings::Settings s;
    s.library_root = lib.string();
    const fs::path given = dir / "mine" / "par" / "Out" / "New";
    fs::create_directories(dir / "mine" / "par");
    const auto swap = [&] {
        fs::rename(dir / "mine" / "par", dir / "mine" / "aside");
        fs::create_directory_symlink(lib, dir / "mine" / "par");
    };
    library::observe_hold([&](library::HoldPoint point, const fs::path&) {
        if (point == library::HoldPoint::Checked) swap();
    });
    auto refused = library::hold_destination(s, given.string());
    library::observe_hold(nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, library::DestinationRefusal::Why::InsideLibrary) << refused.error().sentence;
    EXPECT_TRUE(fs::is_empty(lib));
    EXPECT_FALSE(fs::exists(dir / "mine" / "aside" / "Out"));

    fs::remove(dir / "mine" / "par");
    fs::rename(dir / "mine" / "aside", dir / "mine" / "par");
    library::observe_hold([&](library::HoldPoint point, const fs::path&) {
        if (point == library::HoldPoint::Held) swap();
    });
    auto held = library::hold_destination(s, given.string());
    library::observe_hold(nullptr);
    ASSERT_TRUE(held) << held.error().sentence;
    EXPECT_FALSE(held->folder.place().within(library::Place::of(lib)));
    EXPECT_TRUE(held->folder.place().same_as(library::Place::of(dir / "mine" / "aside" / "Out" / "New")));
    EXPECT_TRUE(fs::is_empty(lib));
}

// A system folder is refused under any name it is reached by: through a link, and shown again
// at a mount point of the user's (where the top of a mount passes for a drive of the user's own).
// A folder of the user's mounted the same way stays a fine destination.
TEST(LibraryFolders, ASystemFolderIsRefusedUnderEveryNameOfIt) {
    TempDir dir;
    const fs::path lib = dir / "Lib", mine = dir / "Mine";
    fs::create_directories(lib);
    fs::create_directories(mine);
    settings::Settings s;
    s.library_root = lib.string();
    const std::vector<std::pair<std::string, fs::path>> folders = {{"etc", "/etc"}, {"var", "/var"}, {"mine", mine}};
    const auto answers = [&](const fs::path& names) {
        std::string out;
        for (const auto& [name, folder] : folders) {
            auto checked = library::check_destination(s, (names / name).string());
            out += checked ? std::string("taken") : checked.error().place + ": " + checked.error().sentence;
            out += "\n";
        }
        return out;
    };
    const auto wanted = [&](const fs::path& names, bool linked) {
        std::string out;
        for (const auto& [name, folder] : folders) {
            if (folder == mine) {
                out += "taken\n";
                continue;
            }
            const std::string label = "the system folder " + folder.string();
            out += label + ": " +
                   (linked ? fmt::format("{} leads to {}, inside {}", (names / name).string(), folder.string(), label)
                           : fmt::format("{} is inside {}", (names / name).string(), label)) +
                   ". Orrerium does not write into system folders \u2014 pick a folder of your own.\n";
        }
        return out;
    };

    const fs::path linked = dir / "linked";
    fs::create_directories(linked);
    for (const auto& [name, folder] : folders) fs::create_directory_symlink(folder, linked / name);
    EXPECT_EQ(answers(linked), wanted(linked, true));

    const fs::path mounted = dir / "mounted";
    std::vector<testing_support::SecondName> names;
    for (const auto& [name, folder] : folders) {
        fs::create_directories(mounted / name);
        names.push_back({folder, mounted / name});
    }
    const std::string said = testing_support::in_second_mounts(names, [&] { return answers(mounted); });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, wanted(mounted, false));
}

// A folder whose place is gone is not made again, and the sentence names what is gone for what
// it is: the library, Orrerium's own folder in it, or the vault's or protected copy's folder
// that holds one (never called Orrerium's own folder).
TEST(LibraryFolders, AGoneFolderIsNotMadeAgainAndTheSentenceNamesIt) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "library", vault = dir / "vault";
    const struct {
        const char* what;
        fs::path folder;
        bool library_there;
        std::string said;
    } cases[] = {
        {"the library gone", lib / "2024/05", false,
         "The library folder " + lib.string() + " is not there any more, so nothing was placed in it and it was not made "
         "again."},
        {"the library's own folder gone", lib / ".orrerium/derived/full", true,
         "Orrerium's own folder " + (lib / ".orrerium").string() + " is not there any more (the library or vault it "
         "belongs to was moved or deleted), so nothing was placed in it and it was not made again."},
        {"a vault's folder gone", vault / ".orrerium/derived/full", true,
         "The folder " + vault.string() + " that holds Orrerium's own folder " + (vault / ".orrerium").string() +
             " is not there any more (it was moved or deleted, or its drive is not connected), so nothing was placed "
             "in it and it was not made again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lib);
        if (c.library_there) fs::create_directories(lib);
        const auto made = library::make_folder_in_library(lib, c.folder);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.said);
        EXPECT_FALSE(fs::exists(c.folder));
        EXPECT_FALSE(fs::exists(vault));
    }
}

// The filing makes and holds a dated folder below a folder the settings set outside the library
// from that folder, never through a link put at a dated folder's name; the settings folder itself
// may be the user's own link, and is followed at its name.
TEST(LibraryFolders, AFilingFolderBelowAFolderSetOutsideTheLibraryIsNeverReachedThroughALink) {
    const struct {
        const char* what;
        std::optional<std::string> settings::Settings::*field;
    } kinds[] = {
        {"the video folder", &settings::Settings::video_folder_dir},
        {"the RAW vault", &settings::Settings::raw_vault_dir},
        {"the duplicates archive", &settings::Settings::archive_dir},
        {"a sorting folder", &settings::Settings::screenshots_dir},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const fs::path lib = dir / "Lib", outside = dir / "outside", elsewhere = dir / "elsewhere", real = dir / "real";
        for (const auto& f : {lib, outside, elsewhere, real}) fs::create_directories(f);
        settings::Settings s;
        s.library_root = lib.string();
        s.*k.field = outside.string();
        fs::create_directory_symlink(elsewhere, outside / "2024");
        const fs::path dated = outside / "2024/05";
        const std::string refusal = (outside / "2024").string() + ": a link or a file stands where a folder belongs";
        const auto made = library::make_filing_folder(lib, s, dated);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), refusal);
        const auto held = library::hold_filing_folder(lib, s, dated);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), refusal);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made where the link leads";

        fs::remove(outside / "2024");
        fs::remove(outside);
        fs::create_directory_symlink(real, outside);
        ASSERT_TRUE(library::make_filing_folder(lib, s, dated));
        EXPECT_TRUE(fs::is_directory(real / "2024/05"));
        auto into = library::hold_filing_folder(lib, s, dated);
        ASSERT_TRUE(into) << into.error();
        EXPECT_TRUE(into->place().same_as(library::Place::of(real / "2024/05")));
    }
}

// The same folder below one the settings set outside the library, named another way (through a
// link of the user's to it, or to a folder above it) is still walked from that folder by its
// identity: a link put at a dated folder's name below it is refused, and nothing is made where
// it leads, even when it leads into another of the settings' folders.
TEST(LibraryFolders, AFilingFolderNamedAnotherWayIsStillWalkedFromItsSettingsFolder) {
    const struct {
        const char* what;
        std::optional<std::string> settings::Settings::*field;
    } kinds[] = {
        {"the video folder", &settings::Settings::video_folder_dir},
        {"the RAW vault", &settings::Settings::raw_vault_dir},
        {"the duplicates archive", &settings::Settings::archive_dir},
        {"a sorting folder", &settings::Settings::screenshots_dir},
    };
    for (const auto& k : kinds) {
        for (const bool above : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", k.what, above ? "a link above it" : "a link to it"));
            TempDir dir;
            const fs::path lib = dir / "Lib", drive = dir / "drive", outside = drive / "Set", alias = dir / "alias";
            const fs::path elsewhere = dir / "elsewhere", unsure = dir / "unsure";
            for (const auto& f : {lib, outside, elsewhere, unsure}) fs::create_directories(f);
            settings::Settings s;
            s.library_root = lib.string();
            s.*k.field = outside.string();
            s.unsure_dir = unsure.string();
            fs::create_directory_symlink(above ? drive : outside, alias);
            const fs::path named = above ? alias / "Set" : alias;
            const fs::path dated = named / "2024/05";
            for (const fs::path& to : {elsewhere, unsure}) {
                SCOPED_TRACE(to.filename().string());
                fs::create_directory_symlink(to, outside / "2024");
                const std::string refusal = (named / "2024").string() + ": a link or a file stands where a folder belongs";
                const auto made = library::make_filing_folder(lib, s, dated);
                ASSERT_FALSE(made);
                EXPECT_EQ(made.error(), refusal);
                const auto held = library::hold_filing_folder(lib, s, dated);
                ASSERT_FALSE(held);
                EXPECT_EQ(held.error(), refusal);
                EXPECT_TRUE(fs::is_empty(to)) << "nothing was made where the link leads";
                fs::remove(outside / "2024");
            }

            ASSERT_TRUE(library::make_filing_folder(lib, s, dated));
            EXPECT_TRUE(fs::is_directory(outside / "2024/05"));
            auto into = library::hold_filing_folder(lib, s, dated);
            ASSERT_TRUE(into) << into.error();
            EXPECT_TRUE(into->place().same_as(library::Place::of(outside / "2024/05")));
        }
    }
}

// A folder walked from a folder that is no library is not made again once that folder is gone,
// and the sentence names that folder for what it is, once: Orrerium's data folder (the TIFF
// conversion's default folder lies in it), a drive (a new vault's), the vaults' folder, and a
// folder the settings set outside the library (a dated folder below it).
TEST(LibraryFolders, AGoneFolderAWalkStartsFromIsNamedForWhatItIs) {
    TempDir dir;
    const fs::path gone = dir / "gone";
    const std::string tail = " is not there any more, so nothing was placed in it and it was not made again.";
    const struct {
        const char* what;
        std::function<Status(const fs::path&)> make;
        std::string said;
    } cases[] = {
        {"Orrerium's data folder",
         [&](const fs::path& f) { return library::make_folder_from({gone, "Orrerium's data folder"}, f); },
         "Orrerium's data folder " + gone.string() + tail},
        {"a drive", [&](const fs::path& f) { return library::make_folder_from({gone, "The drive"}, f); },
         "The drive " + gone.string() + tail},
        {"held from the vaults' folder",
         [&](const fs::path& f) -> Status {
             auto held = library::hold_folder_from({gone, "The vaults' folder"}, f, /*make=*/true);
             if (!held) return fail(std::move(held.error()));
             return {};
         },
         "The vaults' folder " + gone.string() + tail},
        {"the RAW vault set outside the library",
         [&](const fs::path& f) {
             return library::make_folder_in_library(
                 dir / "library", {{gone, "your library's RAW vault", library::FilingFolder::Kind::RawVault}}, f);
         },
         "Your library's RAW vault " + gone.string() +
             " is not there (its drive may not be connected, or the folder was moved or deleted), so nothing was "
             "put in it and it was not made again. Connect its drive, or choose another folder for it in Settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto made = c.make(gone / "Orrerium/2024");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.said);
        EXPECT_FALSE(fs::exists(gone));
    }
}

// A link put at a library's or a vault's `.orrerium` (to a folder of the user's) leads nothing made
// below it there, whether or not the maker knows which library the folder is in.
TEST(LibraryFolders, ALinkAtOrreriumsOwnFolderLeadsNothingMadeBelowItElsewhere) {
    testing_support::TempDir dir;
    const fs::path lib = dir / "library", vault = dir / "vault", users = dir / "users";
    const struct {
        const char* what;
        fs::path root, holder;
    } cases[] = {
        {"the library's own folder, the library known", lib, lib},
        {"the library's own folder, no library at hand", {}, lib},
        {"a vault's own folder, the library known", lib, vault},
        {"a vault's own folder, no library at hand", {}, vault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : {lib, vault, users}) fs::remove_all(f);
        for (const auto& f : {lib, vault, users}) fs::create_directories(f);
        fs::create_directory_symlink(users, c.holder / ".orrerium");
        const fs::path folder = c.holder / ".orrerium/derived/ab";
        const auto made = library::make_folder_in_library(c.root, folder);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().find("a link or a file stands where a folder belongs"), std::string::npos) << made.error();
        EXPECT_TRUE(fs::is_empty(users)) << "nothing was made in the folder the link leads to";
        EXPECT_FALSE(library::hold_folder_in_library(c.root, folder, /*make=*/true));
        EXPECT_TRUE(fs::is_empty(users));
    }
}

TEST(LibraryFolders, RelativePathTexts) {
    struct Case {
        const char* root;
        std::string path;
        std::string rel;
    };
    const Case cases[] = {
        {"/home/me/Lib", "/home/me/Lib/2024/03 MAR/a.jpg", "2024/03 MAR/a.jpg"},
        {"/home/me/Lib/", "/home/me/Lib//2024//a.jpg", "2024//a.jpg"},
        {"/home/me//Lib", "/home/me/Lib/a.jpg", "a.jpg"},
        {"/home/me/Lib", "/home/me/Lib", ""},
        {"/home/me/Lib", "/home/me/Library/a.jpg", "/home/me/Library/a.jpg"},
        {"/home/me/Lib", "/media/me/Memes/a.jpg", "/media/me/Memes/a.jpg"},
        {"/home/me/Lib", "/home/me/lib/a.jpg", "/home/me/lib/a.jpg"},
        {"/home/me/Lib", "relative/a.jpg", "relative/a.jpg"},
        {"", "/a/b.jpg", "/a/b.jpg"},
        {"/", "/a/b.jpg", "a/b.jpg"},
        {"/home/me/Lib", "/home/me/Lib/caf\xe9.jpg", "caf\xEF\xBF\xBD.jpg"},
    };
    for (const Case& c : cases) EXPECT_EQ(library::rel_path_under(c.root, c.path), c.rel) << c.root << " | " << c.path;
}

TEST(LibraryFolders, FreeSpaceIsMeasuredAtTheNearestExistingFolder) {
    TempDir dir;
    const auto here = library::free_space_at(dir.path());
    ASSERT_TRUE(here);
    const auto later = library::free_space_at(dir / "not" / "yet" / "made");
    ASSERT_TRUE(later);
    // Same file system: the two readings are close (other programs write meanwhile).
    const uint64_t diff = *here > *later ? *here - *later : *later - *here;
    EXPECT_LT(diff, 256u << 20);
    EXPECT_FALSE(library::free_space_at("relative/never/made"));
}

TEST(LibraryFolders, MediaKindsByExtension) {
    struct Case {
        std::string name;
        MediaKind without_videos;
        MediaKind with_videos;
    };
    const Case cases[] = {
        {"IMG_1.JPG", MediaKind::Picture, MediaKind::Picture},
        {"/a/b/DSC_0001.nef", MediaKind::Picture, MediaKind::Picture},
        {"scan.TiFf", MediaKind::Picture, MediaKind::Picture},
        {"clip.MOV", MediaKind::Other, MediaKind::Video},
        {"clip.m2ts", MediaKind::Other, MediaKind::Video},
        {".jpg", MediaKind::Other, MediaKind::Other},
        {"README", MediaKind::Other, MediaKind::Other},
        {"photo.", MediaKind::Other, MediaKind::Other},
        {"a.tar.gz", MediaKind::Other, MediaKind::Other},
        {"..", MediaKind::Other, MediaKind::Other},
        {"/a/", MediaKind::Other, MediaKind::Other},
        {"x.jp\xe9g", MediaKind::Other, MediaKind::Other},
        {"x.jpg.mp4", MediaKind::Other, MediaKind::Video},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library::media_kind(c.name, false), c.without_videos) << c.name;
        EXPECT_EQ(library::media_kind(c.name, true), c.with_videos) << c.name;
    }
    EXPECT_TRUE(core::is_video_extension("mkv"));
    EXPECT_FALSE(core::is_video_extension("MKV"));  // callers lower-case first
}

TEST(StagingRecords, ProgressRecordHasItsKeysInOrder) {
    const auto j = importstage::stage_progress("go", 12, 10, 12000000, 3, 4000000, 3);
    EXPECT_EQ(j.dump(),
              "{\"phase\":\"go\",\"substage\":\"staging\",\"plan_id\":12,\"rows_done\":3,\"rows_total\":10,"
              "\"bytes_done\":4000000,\"bytes_total\":12000000,\"rows_committed\":0,\"refused\":0,\"failed\":0,"
              "\"staged_rows\":3,\"staged_bytes\":4000000}");
}

TEST(StagingRecords, StagedNamesStayInTheStagingFolder) {
    const fs::path staging = "/lib/.orrerium/staging";
    EXPECT_EQ(importstage::staged_entry_name(staging, 42, "jpg"), staging / "42.jpg");
    EXPECT_EQ(importstage::staged_entry_name(staging, 42, ""), staging / "42");
    // An extension taken from a hostile archive entry name is left off.
    const std::vector<std::string> hostile_extensions = {
        "/../../etc/passwd", "x/y", "..", ".", std::string("jp\0g", 4), "\xff", std::string(33, 'a')};
    for (const std::string& hostile : hostile_extensions)
        EXPECT_EQ(importstage::staged_entry_name(staging, 7, hostile), staging / "7") << hostile;
    EXPECT_EQ(importstage::staged_entry_name(staging, 7, std::string(32, 'a')), staging / ("7." + std::string(32, 'a')));
}

TEST(StagingRecords, SideFilesWorthCarrying) {
    const uint64_t limit = 67108864;
    auto xmp = importstage::staging_candidate("/in/IMG_1.XMP", limit);
    ASSERT_TRUE(xmp);
    EXPECT_EQ(xmp->lower_name, "img_1.xmp");
    EXPECT_EQ(xmp->size, limit);
    EXPECT_EQ(xmp->path, fs::path("/in/IMG_1.XMP"));
    EXPECT_FALSE(importstage::staging_candidate("/in/IMG_1.XMP", limit + 1));
    for (const char* kept : {"a.json", "a.THM", "IMG_1.HEIC.aae"}) EXPECT_TRUE(importstage::staging_candidate(kept, 1)) << kept;
    for (const char* not_kept : {"a.txt", ".xmp", "xmp", "a.xmp.bak", "b\xff.xmp"})
        EXPECT_FALSE(importstage::staging_candidate(not_kept, 1)) << not_kept;
}

}  // namespace
