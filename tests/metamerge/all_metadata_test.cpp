// The all-metadata view through the dispatcher, as the page asks for it: a library photo's
// stored rows or its file, an archived duplicate, a path; names that are no ordinary file (a
// folder, a pipe, a device, a relative or NUL-carrying name) and arguments of the wrong type.
// And re-collection, which never wipes a photo's rows because its file could not be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/digest.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"
#include "settings/settings.h"
#include "support/library_test.h"

namespace metamerge_all_metadata_test {

namespace fs = std::filesystem;
using core::Json;

class AllMetadata : public testing_support::LibraryTest {
  protected:
    fs::path outside;
    void SetUp() override {
        LibraryTest::SetUp();
        outside = home.base() / "elsewhere";
        fs::create_directories(outside);
        fs::create_directories(lib / "2024");
    }
    void photo(int64_t id, const std::string& rel, const std::string& source = "NULL") {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                         "VALUES ({0}, 'h{0}', 1, '2024-01-01 00:00:00', 2024, 1, '{1}', 'p{0}.jpg', {2})",
                         id, rel, source));
    }
    static void camera(const fs::path& p, const std::string& make) {
        meta_fixtures::exif_jpeg(p, [&](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = make; });
    }
    Json view(Json photo_id, Json duplicate_id, Json path) {
        return ok("photo_all_metadata", {{"photoId", photo_id}, {"duplicateId", duplicate_id}, {"path", path}});
    }
    // Every value shown, in the view's order.
    static std::vector<std::string> values(const Json& v) {
        std::vector<std::string> out;
        for (const auto& g : v["groups"])
            for (const auto& f : g["fields"]) out.push_back(f["value"].get<std::string>());
        return out;
    }
    static bool shows(const Json& v, const std::string& value) {
        const auto all = values(v);
        return std::find(all.begin(), all.end(), value) != all.end();
    }
    int64_t stored(int64_t id) {
        auto conn = catalog();
        return conn.query_int(fmt::format("SELECT COUNT(*) FROM photo_metadata WHERE photo_id={}", id)).value().value();
    }
};

std::string hex_of(std::string_view bytes) {
    return platform::blake3_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

const char* const kCouldNotOpen = "This file could not be opened, so nothing could be read from it.";

TEST_F(AllMetadata, APhotoShowsItsStoredRowsElseItsFileElseThePathGiven) {
    camera(lib / "2024/a.jpg", "FROM-FILE");
    photo(1, "2024/a.jpg");
    exec("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES (1, 'camera', 'Make', 'STORED'), "
         "(1, 'gps', 'GPSLatitude', '51')");
    // Stored rows win; the file is not read even though it now says something else.
    Json v = view(1, nullptr, nullptr);
    EXPECT_EQ(v["source"], "catalog");
    EXPECT_EQ(v["path"], (lib / "2024/a.jpg").string());
    EXPECT_EQ(values(v), (std::vector<std::string>{"STORED", "51"}));
    EXPECT_EQ(v["groups"][1]["label"], "Everything else");
    EXPECT_EQ(v["total"], 2);
    EXPECT_EQ(v["empty_reason"], nullptr);
    EXPECT_EQ(v["limits"].size(), 3u);

    // No stored rows: the library file is read now and nothing is written to the catalog.
    camera(lib / "2024/b.jpg", "ACME");
    photo(2, "2024/b.jpg");
    {
        auto conn = catalog();
        testing_support::describe_file(conn, 2, testing_support::read_bytes(lib / "2024/b.jpg"));
    }
    v = view(2, nullptr, nullptr);
    EXPECT_EQ(v["source"], "file");
    EXPECT_TRUE(shows(v, "ACME")) << v.dump();
    EXPECT_EQ(stored(2), 0);

    // The library file is missing: the page's path is shown, under the library file's name.
    camera(outside / "copy.jpg", "COPY");
    photo(3, "2024/gone.jpg");
    v = view(3, nullptr, (outside / "copy.jpg").string());
    EXPECT_EQ(v["source"], "file");
    EXPECT_EQ(v["path"], (lib / "2024/gone.jpg").string());
    EXPECT_TRUE(shows(v, "COPY"));
    // ... and without a usable path: nothing.
    v = view(3, nullptr, nullptr);
    EXPECT_EQ(v["source"], "none");
    EXPECT_EQ(v["empty_reason"], kCouldNotOpen);

    // A library "file" that is a folder is not read.
    fs::create_directories(lib / "2024/dir.jpg");
    photo(4, "2024/dir.jpg");
    EXPECT_EQ(view(4, nullptr, nullptr)["source"], "none");

    // An unknown photo: the view of the path given, or nothing.
    v = view(99, nullptr, (outside / "copy.jpg").string());
    EXPECT_EQ(v["source"], "file");
    EXPECT_EQ(v["path"], (outside / "copy.jpg").string());
    v = view(99, 5, nullptr);  // the photo decides: the duplicate is not looked at
    EXPECT_EQ(v["source"], "none");
    EXPECT_EQ(v["path"], nullptr);
}

TEST_F(AllMetadata, AnArchivedDuplicateShowsItsFileOrNothing) {
    const fs::path archived = lib / ".orrerium/duplicates/IMG_1.jpg";
    fs::create_directories(archived.parent_path());
    camera(archived, "ARCHIVED");
    // The row records the copy's length and content, as the archive's writers do.
    auto add = [&](int64_t id, const fs::path& p) {
        const std::string bytes = fs::is_regular_file(p) ? testing_support::read_bytes(p) : std::string("gone");
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) "
                         "VALUES ({0}, '{2}', {3}, 'IMG_{0}.jpg', '/card/IMG_{0}.jpg', '{1}')",
                         id, p.string(), hex_of(bytes), bytes.size()));
    };
    add(1, archived);
    add(2, lib / ".orrerium/duplicates/deleted.jpg");
    const fs::path fifo = lib / ".orrerium/duplicates/pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    add(3, fifo);

    Json v = view(nullptr, 1, nullptr);
    EXPECT_EQ(v["source"], "file");
    EXPECT_EQ(v["path"], archived.string());
    EXPECT_TRUE(shows(v, "ARCHIVED"));

    v = view(nullptr, 2, (outside / "ignored.jpg").string());
    EXPECT_EQ(v["source"], "none");
    EXPECT_EQ(v["path"], (lib / ".orrerium/duplicates/deleted.jpg").string());
    EXPECT_EQ(v["empty_reason"], kCouldNotOpen);
    EXPECT_EQ(v["groups"], Json::array());

    EXPECT_EQ(view(nullptr, 3, nullptr)["source"], "none");

    // An unknown duplicate goes on as if only the path had been given.
    camera(outside / "p.jpg", "PATH");
    v = view(nullptr, 42, (outside / "p.jpg").string());
    EXPECT_EQ(v["source"], "file");
    EXPECT_TRUE(shows(v, "PATH"));
}

// An archived copy's view reads its file only once proven to be the copy its row records: a
// stranger's picture at its place, of another length or of the very same length, shows nothing,
// never the stranger's camera and artist as the copy's details; a copy whose row records no
// content proves nothing and shows nothing.
TEST_F(AllMetadata, AnArchivedDuplicateShowsOnlyItsOwnFile) {
    const fs::path archived = lib / ".orrerium/duplicates/IMG_7.jpg";
    fs::create_directories(archived.parent_path());
    meta_fixtures::exif_jpeg(archived, [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "ARCHIVED";
        ed["Exif.Image.ImageDescription"] = std::string(400, 'd');
    });
    const std::string own = testing_support::read_bytes(archived);
    exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                     "(7, '{1}', {2}, 'IMG_7.jpg', '/card/IMG_7.jpg', '{0}'), "
                     "(8, '', {2}, 'IMG_8.jpg', '/card/IMG_8.jpg', '{0}')",
                     archived.string(), hex_of(own), own.size()));
    Json v = view(nullptr, 7, nullptr);
    EXPECT_EQ(v["source"], "file");
    EXPECT_TRUE(shows(v, "ARCHIVED")) << v.dump();
    EXPECT_EQ(view(nullptr, 8, nullptr)["source"], "none");
    exec("DELETE FROM duplicates WHERE id=8");

    consistency.opt_out("each case stands a stranger's file at the archived copy's place; the library is checked "
                        "whole once the copy's bytes are back");
    meta_fixtures::exif_jpeg(outside / "stranger.jpg", [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "STRANGER";
        ed["Exif.Image.Artist"] = "A stranger";
    });
    const std::string theirs = testing_support::read_bytes(outside / "stranger.jpg");
    ASSERT_LT(theirs.size(), own.size());
    for (const bool same_length : {false, true}) {
        SCOPED_TRACE(same_length ? "same length" : "another length");
        std::string stranger = theirs;
        if (same_length) stranger.append(own.size() - stranger.size(), '\0');  // past the picture's end
        testing_support::restore_file(archived, stranger);
        v = view(nullptr, 7, nullptr);
        EXPECT_EQ(v["source"], "none");
        EXPECT_EQ(v["path"], archived.string());
        EXPECT_FALSE(shows(v, "STRANGER")) << v.dump();
        EXPECT_FALSE(shows(v, "A stranger")) << v.dump();
        EXPECT_EQ(testing_support::read_bytes(archived), stranger) << "nothing is written";
    }
    testing_support::restore_file(archived, own);
    EXPECT_EQ(view(nullptr, 7, nullptr)["source"], "file");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(AllMetadata, APathIsReadOnlyWhenItIsAnOrdinaryFileAndNeverWaitsOnAPipe) {
    camera(outside / "p.jpg", "PATH");
    Json v = view(nullptr, nullptr, (outside / "p.jpg").string());
    EXPECT_EQ(v["source"], "file");
    EXPECT_EQ(v["path"], (outside / "p.jpg").string());
    EXPECT_TRUE(shows(v, "PATH"));

    const fs::path fifo = outside / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(outside / "loop", outside / "loop");
    std::string nul = (outside / "p.jpg").string();
    nul.insert(nul.size() - 4, 1, '\0');  // a name that would read p.jpg if cut at the NUL
    // A relative name is never read against the folder the program runs in.
    const fs::path was = fs::current_path();
    fs::current_path(outside);
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{was};
    const std::vector<std::string> none = {
        fifo.string(), outside.string(), "/dev/null", (outside / "missing.jpg").string(), (outside / "loop").string(),
        "p.jpg", "", nul};
    for (const auto& p : none) {
        SCOPED_TRACE(p);
        const auto started = std::chrono::steady_clock::now();
        v = view(nullptr, nullptr, p);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(v["source"], "none");
        EXPECT_EQ(v["path"], p);
        EXPECT_EQ(v["empty_reason"], kCouldNotOpen);
        EXPECT_EQ(v["total"], 0);
    }

    // Nothing at all.
    v = ok("photo_all_metadata", Json::object());
    EXPECT_EQ(v["source"], "none");
    EXPECT_EQ(v["path"], nullptr);
    EXPECT_EQ(v["groups"], Json::array());
    EXPECT_EQ(v["total"], 0);

    // The path road needs no library; the others do.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(view(nullptr, nullptr, (outside / "p.jpg").string())["source"], "file");
    EXPECT_EQ(refused("photo_all_metadata", {{"photoId", 1}}), "no library configured");
    EXPECT_EQ(refused("photo_all_metadata", {{"duplicateId", 1}}), "no library configured");
}

TEST_F(AllMetadata, ArgumentsOfTheWrongTypeAreRefusedByTheDispatcher) {
    const std::vector<std::pair<std::string, Json>> bad = {
        {"photoId", "7"}, {"photoId", 1.5}, {"photoId", Json::array({1})}, {"duplicateId", true},
        {"duplicateId", "1"}, {"path", 5}, {"path", Json::object()},
    };
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(key + "=" + value.dump());
        const std::string why = refused("photo_all_metadata", {{key, value}});
        EXPECT_TRUE(why.starts_with(fmt::format("invalid args `{}` for command `photo_all_metadata`: ", key))) << why;
    }
}

// A stranger's picture standing at a photo's place, of another length or of the very same
// length, is not the photo: its camera and artist never become the photo's details.
TEST_F(AllMetadata, RecollectReadsOnlyThePhotosOwnFile) {
    meta_fixtures::exif_jpeg(lib / "2024/p1.jpg", [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "OWN";
        ed["Exif.Image.ImageDescription"] = std::string(400, 'd');
    });
    photo(1, "2024/p1.jpg");
    exec("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES (1, 'camera', 'Make', 'OWN')");
    EXPECT_EQ(ok("metadata_recollect", {{"photoIds", {1}}}), 1);  // the rows describe the file from here on
    const std::string own = testing_support::read_bytes(lib / "2024/p1.jpg");
    consistency.opt_out("each case stands a stranger's file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    for (const bool same_length : {false, true}) {
        SCOPED_TRACE(same_length ? "same length" : "another length");
        meta_fixtures::exif_jpeg(outside / "stranger.jpg", [](Exiv2::ExifData& ed) {
            ed["Exif.Image.Make"] = "STRANGER";
            ed["Exif.Image.Artist"] = "A stranger";
        });
        std::string stranger = testing_support::read_bytes(outside / "stranger.jpg");
        ASSERT_NE(stranger.size(), own.size());
        if (same_length) {
            ASSERT_LT(stranger.size(), own.size());
            stranger.append(own.size() - stranger.size(), '\0');  // past the picture's end, read by nobody
        }
        testing_support::restore_file(lib / "2024/p1.jpg", stranger);
        EXPECT_EQ(ok("metadata_recollect", {{"photoIds", {1}}}), 0);
        auto conn = catalog();
        EXPECT_EQ(conn.query_text("SELECT group_concat(value) FROM photo_metadata WHERE photo_id=1 AND value IN "
                                  "('OWN','STRANGER','A stranger')")
                      .value()
                      .value_or(""),
                  "OWN");
        testing_support::restore_file(lib / "2024/p1.jpg", own);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// The view of a photo without stored rows reads its file only once proven to be the photo's:
// a stranger's picture at its place, of another length or of the very same length, shows
// nothing, never the stranger's camera and artist as the photo's details.
TEST_F(AllMetadata, TheViewShowsOnlyThePhotosOwnFile) {
    meta_fixtures::exif_jpeg(lib / "2024/v1.jpg", [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "OWN";
        ed["Exif.Image.ImageDescription"] = std::string(400, 'd');
    });
    photo(1, "2024/v1.jpg");
    const std::string own = testing_support::read_bytes(lib / "2024/v1.jpg");
    {
        auto conn = catalog();
        testing_support::describe_file(conn, 1, own);
    }
    Json v = view(1, nullptr, nullptr);
    EXPECT_EQ(v["source"], "file");
    EXPECT_TRUE(shows(v, "OWN")) << v.dump();

    consistency.opt_out("each case stands a stranger's file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    meta_fixtures::exif_jpeg(outside / "stranger.jpg", [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "STRANGER";
        ed["Exif.Image.Artist"] = "A stranger";
    });
    const std::string theirs = testing_support::read_bytes(outside / "stranger.jpg");
    ASSERT_LT(theirs.size(), own.size());
    for (const bool same_length : {false, true}) {
        SCOPED_TRACE(same_length ? "same length" : "another length");
        std::string stranger = theirs;
        if (same_length) stranger.append(own.size() - stranger.size(), '\0');  // past the picture's end
        testing_support::restore_file(lib / "2024/v1.jpg", stranger);
        v = view(1, nullptr, (lib / "2024/v1.jpg").string());
        EXPECT_EQ(v["source"], "none");
        EXPECT_EQ(v["path"], (lib / "2024/v1.jpg").string());
        EXPECT_FALSE(shows(v, "STRANGER")) << v.dump();
        EXPECT_FALSE(shows(v, "A stranger")) << v.dump();
        EXPECT_EQ(stored(1), 0);
        EXPECT_EQ(testing_support::read_bytes(lib / "2024/v1.jpg"), stranger) << "nothing is written";
    }
    testing_support::restore_file(lib / "2024/v1.jpg", own);
    EXPECT_EQ(view(1, nullptr, nullptr)["source"], "file");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

TEST_F(AllMetadata, RecollectKeepsTheRowsOfAFileThatCannotBeReadNow) {
    for (int id = 1; id <= 4; ++id) {
        camera(lib / fmt::format("2024/p{}.jpg", id), "NEW");
        photo(id, fmt::format("2024/p{}.jpg", id));
        exec(fmt::format("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES ({}, 'camera', 'Make', 'OLD')",
                         id));
    }
    // Photo 1 stays readable. Photo 2's file is replaced by a pipe, photo 3's by a link that
    // leads to itself; photo 4's loses its read permission (which only binds a user other
    // than root).
    fs::remove(lib / "2024/p2.jpg");
    ASSERT_EQ(::mkfifo((lib / "2024/p2.jpg").c_str(), 0600), 0);
    fs::remove(lib / "2024/p3.jpg");
    fs::create_symlink(lib / "2024/p3.jpg", lib / "2024/p3.jpg");
    fs::permissions(lib / "2024/p4.jpg", fs::perms::none);
    const bool permissions_bind = ::geteuid() != 0;

    EXPECT_EQ(ok("metadata_recollect", {{"photoIds", {1, 2, 3, 4}}}), permissions_bind ? 1 : 2);
    auto conn = catalog();
    auto make = [&](int id) {
        return conn.query_text(fmt::format("SELECT group_concat(value) FROM photo_metadata WHERE photo_id={} AND "
                                           "value IN ('OLD','NEW')",
                                           id))
            .value()
            .value_or("");
    };
    EXPECT_EQ(make(1), "NEW");
    EXPECT_EQ(make(2), "OLD");
    EXPECT_EQ(make(3), "OLD");
    if (permissions_bind) EXPECT_EQ(make(4), "OLD");
}

}  // namespace
