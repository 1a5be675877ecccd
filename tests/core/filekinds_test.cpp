#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/filekinds.h"
#include "support/temp_dir.h"

namespace core_filekinds_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The two extension cuts older callers rely on differ from `file_extension` exactly where
// these cases sit: a leading dot, a dot in a folder name, bytes that are not UTF-8.
TEST(FileKindsExtensions, TextCutsAtTheirEdges) {
    struct Case {
        std::string text;
        std::string extension_text;  // lower_extension_text
        std::string after_last_dot;  // lower_after_last_dot
    };
    const Case cases[] = {
        {"/p/IMG.JPG", "jpg", "jpg"},
        {"a.tar.GZ", "gz", "gz"},
        {"README", "", ""},
        {".NEF", "", "nef"},              // a leading dot: no extension for the one, "nef" for the other
        {"/p/.hidden", "", "hidden"},
        {"/p/..", "", ""},
        {"x.", "", ""},                    // the dot last
        {"dir.D/file", "", "d/file"},      // the one looks at the last name only
        {"photo.NEF/", "nef", "nef/"},     // a trailing slash is ignored by the one only
        {"x.\xff\xfe", "\xff\xfe", "\xff\xfe"},  // kept where lower_extension gives none
        {"Caf\xc3\x89.PNG", "png", "png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::lower_extension_text(c.text), c.extension_text);
        EXPECT_EQ(core::lower_after_last_dot(c.text), c.after_last_dot);
    }
    EXPECT_EQ(core::lower_extension("x.\xff\xfe"), "");
}

// A link is a plain file for the one test and not for the other; nothing else is either.
TEST(FileKindsPlainFile, LinksFollowedOrNot) {
    TempDir tmp;
    testing_support::touch(tmp / "file.jpg");
    fs::create_directories(tmp / "folder");
    fs::create_symlink(tmp / "file.jpg", tmp / "link-to-file");
    fs::create_symlink(tmp / "folder", tmp / "link-to-folder");
    fs::create_symlink(tmp / "gone.jpg", tmp / "dangling");

    struct Case {
        std::string name;
        bool plain;
        bool following;
    };
    const Case cases[] = {
        {"file.jpg", true, true},        {"link-to-file", false, true}, {"folder", false, false},
        {"link-to-folder", false, false}, {"dangling", false, false},    {"missing.jpg", false, false},
        {"file.jpg/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::is_plain_file(tmp / c.name), c.plain);
        EXPECT_EQ(core::is_file_following_links(tmp / c.name), c.following);
    }
    EXPECT_FALSE(core::is_plain_file(""));
    EXPECT_FALSE(core::is_file_following_links(""));
}

}  // namespace core_filekinds_test
