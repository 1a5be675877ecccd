// Library folders and paths: derived folders, bucket paths, managed folders, relative path
// texts, free space and the sorting of names into pictures, videos and other files.
#include <gtest/gtest.h>

#include "support/file_fixtures.h"
#include "core/filekinds.h"
#include "library/folders.h"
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
