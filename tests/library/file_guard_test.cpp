// The guard before acting on a library file: it proves the file at a row's place is the file
// the row means, refuses with a sentence naming the path and what differs, and touches nothing
// when it refuses; the bytes a photo holds now after an in-place write; the photos an older
// version rewrote without recording it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>


#include <sqlite3.h>

#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "platform/digest.h"
#include "platform/file_locks.h"
#include "support/lock_readings.h"
#include "support/file_fixtures.h"
#include "library/guarded_library.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace library_file_guard_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;
using file_guard::Act;
using Kind = file_guard::Refusal::Kind;

using guarded_library::digest_of;

// A JPEG's structure (no decodable picture is needed): SOI, an APP1 segment holding `exif`,
// a quantisation table, the scan holding `scan`, EOI.
std::string jpeg(std::string_view exif, std::string_view scan) {
    const auto segment = [](uint8_t marker, std::string_view body) {
        std::string s = {static_cast<char>(0xFF), static_cast<char>(marker)};
        const std::size_t length = body.size() + 2;
        s += static_cast<char>(length >> 8);
        s += static_cast<char>(length & 0xFF);
        s += body;
        return s;
    };
    std::string out = {static_cast<char>(0xFF), static_cast<char>(0xD8)};
    out += segment(0xE1, std::string("Exif\0\0", 6) + std::string(exif));
    out += segment(0xDB, std::string(65, '\x10'));
    out += segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6));
    out += scan;
    out += std::string{static_cast<char>(0xFF), static_cast<char>(0xD9)};
    return out;
}

using guarded_library::Library;

TEST(FileGuard, ProvesTheRowsFileAndHoldsItOpen) {
    Library lib;
    const int64_t id = lib.photo("2024/05 MAY/a.jpg", "the photo's bytes");
    for (const Act act : {Act::Read, Act::Move, Act::Recycle}) {
        SCOPED_TRACE(std::string(file_guard::act_verb(act)));
        auto proven = file_guard::prove_photo(lib.conn, lib.roots, id, act);
        ASSERT_TRUE(proven) << proven.error().sentence;
        EXPECT_EQ(proven->path(), lib.root / "2024/05 MAY/a.jpg");
        EXPECT_EQ(proven->size(), 17u);
        EXPECT_EQ(proven->name(), "a.jpg");
        // A read goes by the size; every other act by the content hash.
        EXPECT_EQ(proven->hash(), act == Act::Read ? "" : digest_of("the photo's bytes"));
        char buf[4] = {};
        EXPECT_EQ(::pread(proven->fd(), buf, 3, 0), 3);
        EXPECT_EQ(std::string(buf), "the");
        EXPECT_TRUE(proven->still_the_same());
    }
}

TEST(FileGuard, RefusesEveryFileThatIsNotTheRowsAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(Library&, int64_t)> arrange;
        Act act;
        Kind kind;
        const char* what;
    };
    const std::string bytes = "the photo's bytes";
    const std::vector<Case> cases = {
        {"missing", [](Library& l, int64_t) { fs::remove(l.root / "2024/a.jpg"); }, Act::Read, Kind::Missing,
         "the file is no longer there"},
        {"a link to the photo's own bytes",
         [&](Library& l, int64_t) {
             write(l.dir / "elsewhere.jpg", bytes);
             fs::remove(l.root / "2024/a.jpg");
             fs::create_symlink(l.dir / "elsewhere.jpg", l.root / "2024/a.jpg");
         },
         Act::Read, Kind::Link, "a link stands there"},
        {"a linked folder on the way",
         [&](Library& l, int64_t) {
             write(l.dir / "outside/a.jpg", bytes);
             fs::remove_all(l.root / "2024");
             fs::create_directory_symlink(l.dir / "outside", l.root / "2024");
         },
         Act::Move, Kind::Link, "a folder on its way is a link"},
        {"a place that climbs out",
         [&](Library& l, int64_t id) {
             write(l.dir / "escaped/c.jpg", bytes);
             l.exec(fmt::format("UPDATE photos SET rel_path='../escaped/c.jpg' WHERE id={}", id));
         },
         Act::Move, Kind::Outside, "outside the library"},
        {"a whole path under no root",
         [&](Library& l, int64_t id) {
             write(l.dir / "escaped/c.jpg", bytes);
             l.exec(fmt::format("UPDATE photos SET rel_path='{}' WHERE id={}", (l.dir / "escaped/c.jpg").string(), id));
         },
         Act::Read, Kind::Outside, "outside the library"},
        {"a whole path that climbs out of the library",
         [&](Library& l, int64_t id) {
             write(l.dir / "escaped/c.jpg", bytes);
             l.exec(fmt::format("UPDATE photos SET rel_path='{}/../escaped/c.jpg' WHERE id={}", l.root.string(), id));
         },
         Act::Read, Kind::Outside, "outside the library"},
        {"a folder in its place",
         [](Library& l, int64_t) {
             fs::remove(l.root / "2024/a.jpg");
             fs::create_directories(l.root / "2024/a.jpg");
         },
         Act::Read, Kind::NotPlain, "not an ordinary file"},
        {"another length", [](Library& l, int64_t) { write(l.root / "2024/a.jpg", "other bytes"); }, Act::Read,
         Kind::Size, "holds 11 bytes where the catalog records 17"},
        {"other bytes of the same length",
         [](Library& l, int64_t) { write(l.root / "2024/a.jpg", "another photo!!!!"); }, Act::Delete, Kind::Content,
         "is not this photo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        const int64_t id = lib.photo("2024/a.jpg", bytes);
        c.arrange(lib, id);
        const auto before = fs::exists(fs::symlink_status(lib.root / "2024/a.jpg")) && !fs::is_directory(lib.root / "2024/a.jpg")
                                ? read(lib.root / "2024/a.jpg")
                                : std::string();
        auto proven = file_guard::prove_photo(lib.conn, lib.roots, id, c.act);
        ASSERT_FALSE(proven);
        EXPECT_EQ(proven.error().kind, c.kind);
        EXPECT_NE(proven.error().sentence.find(c.what), std::string::npos) << proven.error().sentence;
        EXPECT_TRUE(proven.error().sentence.starts_with(fmt::format("Orrerium did not {} ", file_guard::act_verb(c.act))))
            << proven.error().sentence;
        EXPECT_TRUE(proven.error().sentence.ends_with("Nothing was changed.")) << proven.error().sentence;
        // Whatever stands there is as it was.
        if (!before.empty()) EXPECT_EQ(read(lib.root / "2024/a.jpg"), before);
    }
}

TEST(FileGuard, OtherBytesOfTheSameLengthPassOnlyAReadAndTheSentenceNamesThePath) {
    Library lib;
    const int64_t id = lib.photo("2024/05 MAY/a.jpg", "photo A's bytes!");
    write(lib.root / "2024/05 MAY/a.jpg", "photo B's bytes!");
    EXPECT_TRUE(file_guard::prove_photo(lib.conn, lib.roots, id, Act::Read));
    auto moved = file_guard::prove_photo(lib.conn, lib.roots, id, Act::Move);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().sentence,
              "Orrerium did not move 2024/05 MAY/a.jpg: the file there is not this photo: its content is not what "
              "the catalog records. Nothing was changed.");
}

TEST(FileGuard, AFileReplacedAfterTheProofIsNoLongerTheSame) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "the photo's bytes");
    auto proven = file_guard::prove_photo(lib.conn, lib.roots, id, Act::Move);
    ASSERT_TRUE(proven);
    write(lib.dir / "b.jpg", "someone else's");
    fs::rename(lib.dir / "b.jpg", lib.root / "2024/a.jpg");
    auto same = proven->still_the_same();
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind, Kind::Changed);
}

// Deleting later by what a proof kept: only the very file proven goes; whatever took its
// name since stays, and the refusal says why.
TEST(FileGuard, ARemovalByIdentityDeletesOnlyTheFileProven) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> meanwhile;
        std::optional<Kind> refused;  // none: deleted
    };
    const std::string bytes = "the file's own bytes";
    const std::vector<Case> cases = {
        {"nothing happened", [](const fs::path&) {}, std::nullopt},
        {"another file of the same length with its time set back",
         [&](const fs::path& root) {
             struct stat st{};
             ASSERT_EQ(::stat((root / "old/a.jpg").c_str(), &st), 0);
             write(root / "b.jpg", "someone else's bytes");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b.jpg").c_str(), times, 0), 0);
             fs::rename(root / "b.jpg", root / "old/a.jpg");
         },
         Kind::Changed},
        {"written to", [](const fs::path& root) { std::ofstream(root / "old/a.jpg", std::ios::app) << "!"; },
         Kind::Changed},
        {"rewritten in place at the same length with its time set back",
         [&](const fs::path& root) {
             struct stat st{};
             ASSERT_EQ(::stat((root / "old/a.jpg").c_str(), &st), 0);
             std::string other = bytes;
             other[0] = 'T';
             std::ofstream(root / "old/a.jpg", std::ios::in | std::ios::out | std::ios::binary) << other;
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old/a.jpg").c_str(), times, 0), 0);
         },
         Kind::Changed},
        {"a link in its place",
         [](const fs::path& root) {
             fs::rename(root / "old/a.jpg", root / "kept.jpg");
             fs::create_symlink(root / "kept.jpg", root / "old/a.jpg");
         },
         Kind::Link},
        {"its folder a link to another",
         [](const fs::path& root) {
             fs::rename(root / "old", root / "moved");
             fs::create_directory_symlink(root / "moved", root / "old");
         },
         Kind::Link},
        {"gone", [](const fs::path& root) { fs::remove(root / "old/a.jpg"); }, Kind::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path();
        write(root / "old/a.jpg", bytes);
        const auto roots = file_guard::Roots::library_only(root);
        file_guard::Identity identity;
        {
            auto proven = file_guard::prove_file_named(roots, "old/a.jpg", bytes.size(), digest_of(bytes), Act::Delete);
            ASSERT_TRUE(proven) << proven.error().sentence;
            identity = proven->identity();
        }
        c.meanwhile(root);
        std::set<std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(root)) before.insert(e.path().string());
        const auto removed = file_guard::remove_proven(roots, "old/a.jpg", identity, "/shown/a.jpg");
        if (!c.refused) {
            EXPECT_TRUE(removed) << removed.error().sentence;
            EXPECT_FALSE(fs::exists(fs::symlink_status(root / "old/a.jpg")));
            continue;
        }
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, *c.refused);
        EXPECT_TRUE(removed.error().sentence.starts_with("Orrerium did not delete /shown/a.jpg: "))
            << removed.error().sentence;
        std::set<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(root)) after.insert(e.path().string());
        EXPECT_EQ(after, before) << "a refusal deletes nothing";
    }
}

// What an in-place writer rewrites is read from the file proven, and only while it still holds
// the bytes proven: a file changed in place after the proof (same name, same inode) is refused.
TEST(FileGuard, TheBytesReadFromAProvenFileAreTheBytesProven) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "the photo's bytes");
    const struct {
        const char* name;
        const char* now;  // written in place after the proof; empty: left alone
    } cases[] = {
        {"left alone", ""},
        {"other bytes of the same length", "THE PHOTO'S BYTES"},
        {"shorter", "the photo"},
        {"longer", "the photo's bytes, and more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(lib.root / "2024/a.jpg", "the photo's bytes");
        auto proven = file_guard::prove_photo(lib.conn, lib.roots, id, Act::Paint);
        ASSERT_TRUE(proven) << proven.error().sentence;
        if (*c.now) std::ofstream(lib.root / "2024/a.jpg", std::ios::binary | std::ios::trunc) << c.now;
        const auto bytes = proven->read_whole();
        if (!*c.now) {
            ASSERT_TRUE(bytes) << bytes.error().sentence;
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "the photo's bytes");
            continue;
        }
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().kind, Kind::Changed);
        EXPECT_EQ(bytes.error().sentence, "Orrerium did not change 2024/a.jpg: the file was changed after Orrerium "
                                          "checked it. Nothing was changed.");
    }
    write(lib.root / "2024/a.jpg", "the photo's bytes");
}

TEST(FileGuard, ARewrittenFileIsProvenByTheContentRecordedWithIt) {
    Library lib;
    const std::string imported = jpeg("date A", "scan"), rewritten = jpeg("date B!", "scan");
    const int64_t id = lib.photo("2024/a.jpg", imported);
    write(lib.root / "2024/a.jpg", rewritten);
    EXPECT_FALSE(file_guard::prove_photo(lib.conn, lib.roots, id, Act::Move));

    ASSERT_TRUE(file_guard::record_content(lib.conn, id, digest_of(rewritten), rewritten.size()));
    EXPECT_EQ(*lib.conn.query_text(fmt::format("SELECT content_hash FROM photos WHERE id={}", id)), digest_of(rewritten));
    EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT size FROM photos WHERE id={}", id)),
              static_cast<int64_t>(rewritten.size()));
    EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={}", id)),
              static_cast<int64_t>(rewritten.size()));
    auto proven = file_guard::prove_photo(lib.conn, lib.roots, id, Act::Move);
    ASSERT_TRUE(proven) << proven.error().sentence;
    EXPECT_EQ(proven->hash(), digest_of(rewritten));
    // The import's hash is kept: that is how a re-import is recognised.
    EXPECT_EQ(**lib.conn.query_text(fmt::format("SELECT hash FROM photos WHERE id={}", id)), digest_of(imported));

    // The imported bytes put back (an undo) clear the recorded content again.
    write(lib.root / "2024/a.jpg", imported);
    ASSERT_TRUE(file_guard::record_content(lib.conn, id, digest_of(imported), imported.size()));
    EXPECT_FALSE(**lib.conn.query_text(fmt::format("SELECT content_hash IS NOT NULL FROM photos WHERE id={}", id)) == "1");
    EXPECT_TRUE(file_guard::prove_photo(lib.conn, lib.roots, id, Act::Delete));
}

TEST(FileGuard, PictureDataLeavesOutOnlyTheMetadata) {
    EXPECT_EQ(file_guard::picture_data_hash(jpeg("date A", "scan")), file_guard::picture_data_hash(jpeg("B", "scan")));
    EXPECT_NE(file_guard::picture_data_hash(jpeg("date A", "scan")), file_guard::picture_data_hash(jpeg("date A", "scaN")));
    EXPECT_FALSE(file_guard::picture_data_hash("not a picture"));
    EXPECT_FALSE(file_guard::picture_data_hash(jpeg("x", "scan").substr(0, 30)));  // cut short
}

// A catalog of the version before content was recorded, with photos its writers had rewritten.
struct OlderLibrary : Library {
    int64_t legacy(const std::string& rel, const std::string& imported, const std::string& on_disk,
                   const std::string& source = {}) {
        const int64_t id = photo(rel, imported);
        write(root / rel, on_disk);
        // The embed at import recorded only the copy's new length, in its artifact.
        exec(fmt::format("UPDATE artifacts SET bytes={} WHERE photo_id={}", on_disk.size(), id));
        if (!source.empty()) exec(fmt::format("UPDATE photos SET source_path='{}' WHERE id={}", source, id));
        exec(fmt::format("INSERT INTO photo_content_unproven(photo_id, recorded_bytes) VALUES ({}, {})", id,
                         on_disk.size()));
        return id;
    }
};

TEST(FileGuard, AnOlderRewriteIsSettledOnlyByTheProgramsOwnRecords) {
    OlderLibrary lib;
    const std::string imported = jpeg("from the camera", "scan data"), embedded = jpeg("with the Takeout date", "scan data");
    // The import's source is still in place: the picture data proves the rewrite.
    write(lib.dir / "card/a.jpg", imported);
    const int64_t with_source = lib.legacy("2024/a.jpg", imported, embedded, (lib.dir / "card/a.jpg").string());
    // No source: nothing proves what the file is.
    const int64_t without = lib.legacy("2024/b.jpg", imported, embedded);
    // Other picture data entirely, with the source there.
    write(lib.dir / "card/c.jpg", imported);
    const int64_t swapped =
        lib.legacy("2024/c.jpg", imported, jpeg("with the Takeout date", "other pixels"), (lib.dir / "card/c.jpg").string());
    // Untouched after all: the imported bytes.
    const int64_t untouched = lib.legacy("2024/d.jpg", imported, imported);

    auto settled = file_guard::prove_photo(lib.conn, lib.roots, with_source, Act::Move);
    ASSERT_TRUE(settled) << settled.error().sentence;
    EXPECT_EQ(**lib.conn.query_text(fmt::format("SELECT content_hash FROM photos WHERE id={}", with_source)),
              digest_of(embedded));
    EXPECT_TRUE(file_guard::prove_photo(lib.conn, lib.roots, untouched, Act::Move));

    for (const int64_t id : {without, swapped}) {
        SCOPED_TRACE(id);
        auto refused = file_guard::prove_photo(lib.conn, lib.roots, id, Act::Move);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::Unproven);
        // Reading it stays possible: the length the older writer recorded stands for it.
        EXPECT_TRUE(file_guard::prove_photo(lib.conn, lib.roots, id, Act::Read));
    }
    EXPECT_EQ(**lib.conn.query_text("SELECT group_concat(photo_id) FROM photo_content_unproven ORDER BY photo_id"),
              fmt::format("{},{}", without, swapped));
}

TEST(FileGuard, TheSchemaStepListsThePhotosOlderWritersRewrote) {
    testing_support::TempDir dir;
    {
        auto old = catalog::open_catalog_until(dir / "lib", 85);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
            "(1, 'h1', 10, '', 2024, 1, 'a.jpg', 'a.jpg'), (2, 'h2', 10, '', 2024, 1, 'b.jpg', 'b.jpg'), "
            "(3, 'h3', 10, '', 2024, 1, 'c.jpg', 'c.jpg'), (4, 'h4', 10, '', 2024, 1, 'd.jpg', 'd.jpg');"
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'original_copy', 'a.jpg', 12), "
            "(2, 'original_copy', 'b.jpg', 10), (3, 'original_copy', 'c.jpg', 10), (4, 'original_copy', 'd.jpg', 10);"
            "INSERT INTO original_meta_backups(run_id, photo_id, kind, file_path, backup_path, before_hash) VALUES "
            "(1, 2, 'original', '/x/b.jpg', '/b/2.original.jpg', 'h2'), (1, 4, 'sidecar', '/x/d.xmp', '/b/4.xmp', 'x');"
            "INSERT INTO photo_rotation(photo_id, previous_orientation, applied_orientation) VALUES (3, 1, 6);"));
    }
    auto c = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(**c->query_text("SELECT group_concat(photo_id || ':' || COALESCE(recorded_bytes, '-')) FROM (SELECT * "
                              "FROM photo_content_unproven ORDER BY photo_id)"),
              "1:12,2:-,3:-");
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM photos WHERE content_hash IS NULL"), 4);
}

// A derived copy with a recorded hash is proven by it for every act but a Read, so a file of
// the same length put in its place is never overwritten or removed as the copy; one recorded
// before copies kept a hash is proven by its length.
TEST(FileGuard, ADerivedCopyIsProvenByTheHashItsWriterRecorded) {
    Library lib;
    const int64_t id = lib.photo("2024/a.jpg", "photo A");
    const std::string thumb = ".orrerium/thumbs/ab/ab.jpg";
    // A read is proven as strictly as any other act: what it shows stands for the photo.
    const struct {
        const char* name;
        const char* on_disk;
        bool hashed;       // the row records the hash of "our thumb"
        const char* what;  // why every act is refused; none: every act is proven
    } cases[] = {
        {"our bytes", "our thumb", true, nullptr},
        {"other bytes, same length", "her thumb", true,
         "the file there is not the copy Orrerium made: its content is not what the catalog records"},
        {"another length", "a longer thumb", true, "the file there holds 14 bytes where the catalog records 9"},
        {"no hash recorded, same length", "her thumb", false,
         "the catalog records no content for it, so nothing says it is the copy Orrerium made"},
    };
    for (const auto& c : cases) {
        write(lib.root / thumb, c.on_disk);
        lib.exec(fmt::format("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES "
                             "({}, 'thumb', '{}', 9, {})",
                             id, thumb, c.hashed ? "'" + digest_of("our thumb") + "'" : std::string("NULL")));
        auto row = file_guard::read_artifact(lib.conn, id, "thumb");
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(row->content_hash.has_value(), c.hashed) << c.name;
        for (const Act act : {Act::Read, Act::Overwrite, Act::Recycle, Act::Delete, Act::Move}) {
            auto proven = file_guard::prove_artifact(lib.roots, *row, act);
            EXPECT_EQ(proven.has_value(), c.what == nullptr) << c.name << " " << file_guard::act_verb(act);
            if (!proven && c.what)
                EXPECT_EQ(proven.error().sentence, fmt::format("Orrerium did not {} {}: {}. Nothing was changed.",
                                                               file_guard::act_verb(act), thumb, c.what))
                    << c.name;
        }
        EXPECT_EQ(read(lib.root / thumb), c.on_disk) << c.name;
    }
}

// The copy that stays is proven by its bytes before any other copy goes: an emptied file,
// another photo's bytes of the same length, a link to the copy about to go and nothing at all
// are each refused, with a sentence that names the kept copy and what differs.
TEST(FileGuard, TheCopyThatStaysIsProvenByItsBytesNeverByItsPresence) {
    const std::string p1 = "photograph one, as imported", p2 = "photograph two, as imported";
    ASSERT_EQ(p1.size(), p2.size());
    const struct {
        const char* name;
        std::function<void(Library&)> damage;
        std::optional<Kind> refused;
    } cases[] = {
        {"intact", [](Library&) {}, std::nullopt},
        {"truncated to 0 bytes", [](Library& l) { write(l.root / "2024/P1.jpg", ""); }, Kind::Size},
        {"another photo's bytes", [&](Library& l) { write(l.root / "2024/P1.jpg", p2); }, Kind::Content},
        {"a link to the copy that goes",
         [](Library& l) {
             fs::remove(l.root / "2024/P1.jpg");
             fs::create_symlink(l.root / "2024/P1.png", l.root / "2024/P1.jpg");
         },
         Kind::Link},
        {"gone", [](Library& l) { fs::remove(l.root / "2024/P1.jpg"); }, Kind::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        const int64_t kept = lib.photo("2024/P1.jpg", p1);
        lib.photo("2024/P1.png", p1);
        c.damage(lib);
        auto proven = kept_copy::prove_kept_copy(lib.conn, lib.roots, kept_copy::KeptCopy::photo(kept));
        ASSERT_EQ(proven.has_value(), !c.refused) << (proven ? "" : proven.error().sentence);
        if (proven) {
            EXPECT_EQ(proven->path(), lib.root / "2024/P1.jpg");
            EXPECT_EQ(proven->hash(), digest_of(p1));
            continue;
        }
        EXPECT_EQ(proven.error().kind, *c.refused);
        EXPECT_EQ(proven.error().sentence,
                  fmt::format("Orrerium sent no other copy to the Trash, because the copy that stays is not proven "
                              "\u2014 2024/P1.jpg: {}.",
                              proven.error().what));
    }
}

TEST(FileGuard, AKeptArchivedCopyOrRecordedFileIsProvenByItsRow) {
    Library lib;
    const fs::path archived = lib.root / ".orrerium/duplicates/a.jpg";
    write(archived, "the archived bytes");
    lib.exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                         "(7, '{}', 18, 'a.jpg', '/card/a.jpg', '{}')",
                         digest_of("the archived bytes"), archived.string()));
    auto roots = lib.roots;
    roots.others.push_back(lib.root);
    EXPECT_TRUE(kept_copy::prove_kept_copy(lib.conn, roots, kept_copy::KeptCopy::duplicate(7)));
    write(archived, "the stranger bytes");
    auto refused = kept_copy::prove_kept_copy(lib.conn, roots, kept_copy::KeptCopy::duplicate(7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Content);
    EXPECT_NE(refused.error().sentence.find(archived.string()), std::string::npos) << refused.error().sentence;
    auto unknown = kept_copy::prove_kept_copy(lib.conn, roots, kept_copy::KeptCopy::duplicate(8));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::Catalog);

    write(lib.root / "2024/b.jpg", "bytes of b");
    EXPECT_TRUE(kept_copy::prove_kept_copy(lib.conn, roots, kept_copy::KeptCopy::file("2024/b.jpg", 10, digest_of("bytes of b"))));
    // A file whose row records no hash cannot be proven to be anything.
    EXPECT_FALSE(kept_copy::prove_kept_copy(lib.conn, roots, kept_copy::KeptCopy::file("2024/b.jpg", 10, "")));
}

// The live copy of an archived file's bytes is another library photo proven to hold them:
// never the file about to go itself (by its name or through another name of it), and never
// a file of the right length with other bytes.
TEST(FileGuard, TheLiveCopyOfBytesIsAnotherProvenFile) {
    Library lib;
    const std::string bytes = "the photograph's bytes";
    const fs::path archived = lib.root / "2024/archived.jpg";
    lib.photo("2024/archived.jpg", bytes);
    EXPECT_FALSE(kept_copy::prove_live_copy(lib.conn, lib.roots, digest_of(bytes), archived));
    EXPECT_FALSE(kept_copy::prove_live_copy(lib.conn, lib.roots, "   ", archived));
    lib.photo("2024/impostor.jpg", bytes);
    write(lib.root / "2024/impostor.jpg", std::string(bytes.size(), 'x'));
    EXPECT_FALSE(kept_copy::prove_live_copy(lib.conn, lib.roots, digest_of(bytes), archived));
    const int64_t linked = lib.photo("2024/linked.jpg", bytes);
    fs::remove(lib.root / "2024/linked.jpg");
    fs::create_hard_link(archived, lib.root / "2024/linked.jpg");
    EXPECT_FALSE(kept_copy::prove_live_copy(lib.conn, lib.roots, digest_of(bytes), archived)) << linked;
    lib.photo("2024/live.jpg", bytes);
    auto live = kept_copy::prove_live_copy(lib.conn, lib.roots, " " + digest_of(bytes) + " ", archived);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->proof.path(), lib.root / "2024/live.jpg");
    EXPECT_EQ(live->photo_id, 4);
}

// Gone only when the folder that should hold the file is there and answers.
TEST(FileGuard, APlaceIsGoneOnlyWhenItsFolderAnswers) {
    testing_support::TempDir dir;
    write(dir / "arch/here.jpg", "x");
    fs::create_symlink(dir / "arch/here.jpg", dir / "arch/link.jpg");
    using kept_copy::Standing;
    EXPECT_EQ(kept_copy::look_at(dir / "arch/here.jpg"), Standing::Ordinary);
    EXPECT_EQ(kept_copy::look_at(dir / "arch/gone.jpg"), Standing::Gone);
    EXPECT_EQ(kept_copy::look_at(dir / "arch/link.jpg"), Standing::Other);
    EXPECT_EQ(kept_copy::look_at(dir / "arch"), Standing::Other);
    EXPECT_EQ(kept_copy::look_at(dir / "no-root/gone.jpg"), Standing::Unreachable);
    EXPECT_EQ(kept_copy::look_at(dir / "arch/here.jpg/inner"), Standing::Unreachable);
}

// A catalog this process holds open is proven and removed without a descriptor of the guard's
// own on it: closing one would give up every lock this process's connections hold on it. Its
// refusals are a proof's: other bytes, another length, a link, a folder, nothing there.
TEST(FileGuard, ACatalogHeldOpenHereIsProvenAndRemovedWhileItsLocksStay) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> meanwhile;
        std::optional<Kind> refused;      // none: proven, then removed
        std::string recorded_bytes = "";  // what the guard is told it holds, when not its bytes
        uint64_t longer = 0;              // ... and by how much its recorded length is off
    };
    const auto moved_away = [](const fs::path& root) { fs::rename(root / "lib/catalog.db", root / "elsewhere.db"); };
    // The file itself is never written to here: a descriptor of the test's own would give up
    // the locks as well.
    const std::vector<Case> cases = {
        {"as recorded", [](const fs::path&) {}, std::nullopt},
        {"recorded as other bytes", [](const fs::path&) {}, Kind::Content, "other bytes"},
        {"recorded as another length", [](const fs::path&) {}, Kind::Size, "", 1},
        {"a link in its place",
         [&](const fs::path& root) {
             moved_away(root);
             fs::create_symlink(root / "elsewhere.db", root / "lib/catalog.db");
         },
         Kind::Link},
        {"a folder in its place",
         [&](const fs::path& root) {
             moved_away(root);
             fs::create_directory(root / "lib/catalog.db");
         },
         Kind::NotPlain},
        {"gone", moved_away, Kind::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path root = dir.path();
        fs::create_directories(root / "lib");
        const fs::path file = root / "lib/catalog.db";
        const auto opened = [&](const char* sql) {
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            return std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>(db, &sqlite3_close_v2);
        };
        opened("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(9000));").reset();
        // Read while no connection is open: the test's own descriptor gives up nothing then.
        const std::string bytes = read(file);
        const auto keeper = opened("SELECT COUNT(*) FROM t");
        // A second name of the same file tells whether the lock stays once the first is gone.
        fs::create_hard_link(file, root / "second-name.db");
        const auto locked = [&] { return testing_support::this_process_holds_a_lock(root / "second-name.db"); };
        ASSERT_EQ(locked(), std::optional<bool>(true)) << "a connection in WAL mode holds a lock on its catalog";

        c.meanwhile(root);
        const auto roots = file_guard::Roots::library_only(root);
        auto proven = file_guard::prove_catalog_named(
            roots, "lib/catalog.db", bytes.size() + c.longer,
            digest_of(c.recorded_bytes.empty() ? bytes : c.recorded_bytes), Act::Delete, "/shown/catalog.db");
        EXPECT_EQ(locked(), std::optional<bool>(true)) << "the proof gave up this process's lock";
        if (c.refused) {
            ASSERT_FALSE(proven);
            EXPECT_EQ(proven.error().kind, *c.refused) << proven.error().sentence;
            EXPECT_TRUE(proven.error().sentence.starts_with("Orrerium did not delete /shown/catalog.db: "))
                << proven.error().sentence;
            continue;
        }
        ASSERT_TRUE(proven) << proven.error().sentence;
        auto removed = file_guard::remove_proven(roots, "lib/catalog.db", *proven);
        ASSERT_TRUE(removed) << removed.error().sentence;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(locked(), std::optional<bool>(true)) << "the removal gave up this process's lock";
    }
}

}  // namespace library_file_guard_test
