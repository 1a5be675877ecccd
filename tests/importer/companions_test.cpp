// Companion files: their names beside the photo, where they may go, and carrying them for a
// folder source and for a staged archive entry, with every refusal a sentence, never a stop.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "core/text.h"
#include "importer/companions.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "support/file_fixtures.h"
#include "support/killed_at_record.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"

namespace importer_companions_test {

namespace fs = std::filesystem;
using meta_fixtures::write_file;

TEST(CompanionNames, NamedAfterThePhoto) {
    struct Case {
        const char *photo, *stem, *companion, *want;
    };
    const Case cases[] = {
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.XMP", "IMG_0001_0003.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.CR3.xmp", "IMG_0001_0003.CR3.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.tif.xmp", "IMG_0001_0003.CR3.tif.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001..xmp", "IMG_0001_0003.CR3.xmp"},
        {"photo", "photo", "photo.jpg.json", "photo.json"},
        {"IMG_1.JPG", "IMG_1", ".hidden.thm", "IMG_1.thm"},
        {"IMG_1.JPG", "IMG_1", "noext", "IMG_1."},
    };
    for (const auto& c : cases) EXPECT_EQ(sorting::companion_name(c.photo, c.stem, c.companion), c.want) << c.companion;
}

class CarryCompanions : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c;
    importer::GoRun run;
    fs::path lib;
    settings::Settings s;
    void SetUp() override {
        lib = dir / "lib";
        s.library_root = lib.string();
        s.staging_dir = (dir / "staging").string();
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
        run.library_root = lib;
        run.settings = s;
        run.staging_folder = dir / "staging";
    }
    // A side file staged from an archive entry, with the length and hash staging records.
    void stage(const fs::path& file, const std::string& bytes, const std::string& source_key, const std::string& name,
               const std::string& kind = "xside") {
        write_file(file, bytes);
        auto st = c.prepare(
            "INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, bytes, hash) "
            "VALUES (NULL, ?1, ?2, ?3, ?4, 1, ?5, ?6)");
        ASSERT_TRUE(st);
        st->bind(1, kind).bind(2, source_key).bind(3, name).bind(4, file.string());
        st->bind(5, static_cast<int64_t>(bytes.size())).bind(6, library::hash_hex(*library::hash_file(file)));
        ASSERT_TRUE(st->run());
    }
    int64_t photo(const std::string& rel) {
        auto st = c.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) "
            "VALUES ('h', 1, '', 2024, 1, ?1, 'x', 's')");
        st->bind(1, rel);
        EXPECT_TRUE(st->run());
        const int64_t id = c.last_insert_rowid();
        if (core::trim_white_space(rel).empty()) return id;
        write_file(lib / rel, "photo");
        testing_support::describe_file(c, id, "photo");
        return id;
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        return v && *v ? **v : "<null>";
    }
};

TEST_F(CarryCompanions, FolderSourceSidecarsAreCopiedBesideThePhoto) {
    write_file(dir / "card/IMG_0001.CR3", "raw");
    write_file(dir / "card/IMG_0001.xmp", "<xmp/>");
    write_file(dir / "card/IMG_0001.THM", "thumb");
    const int64_t id = photo("2024/01/IMG_0001_0001.CR3");
    write_file(lib / "2024/01/IMG_0001_0001.thm", "someone else's");  // a file that is nobody's companion

    const auto out = importer::carry_companions(run, c, id, (dir / "card/IMG_0001.CR3").string(), "done.");
    EXPECT_EQ(out, "done.");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001.xmp"), "<xmp/>");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001_0001.thm"), "thumb");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001.thm"), "someone else's");
    EXPECT_TRUE(fs::exists(dir / "card/IMG_0001.xmp"));
    EXPECT_EQ(q("SELECT group_concat(kind || ':' || staged || ':' || bytes, ',') FROM photo_companions"),
              "thumb:0:5,xside:0:6");
    EXPECT_EQ(run.companions_carried.load(), 2u);

    // Another photo whose companion already holds the destination: a note, nothing replaced.
    write_file(dir / "card2/IMG_0001.CR3", "raw");
    write_file(dir / "card2/IMG_0001.xmp", "<other/>");
    const int64_t second = photo("2024/01/IMG_0001_0001b.CR3");
    ASSERT_TRUE(c.exec("UPDATE photo_companions SET path='" + (lib / "2024/01/IMG_0001_0001b.xmp").string() +
                       "' WHERE kind='xside'"));
    write_file(lib / "2024/01/IMG_0001_0001b.xmp", "<xmp/>");
    ASSERT_TRUE(c.exec("UPDATE photo_companions SET photo_id=" + std::to_string(id)));
    const auto noted = importer::carry_companions(run, c, second, (dir / "card2/IMG_0001.CR3").string(), "done.");
    EXPECT_EQ(noted, "done. \u201cIMG_0001.xmp\u201d could not be copied in beside its photo, so the photo was imported "
                     "without it: another photograph's companion is already at " +
                         (lib / "2024/01/IMG_0001_0001b.xmp").string() +
                         ", so this one was left where it is. Your own copy is untouched.");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001b.xmp"), "<xmp/>");
    EXPECT_EQ(run.companion_refusals.load(), 1u);
    ASSERT_EQ(run.companion_refusal_list.size(), 1u);

    // The owner is found by the exact path: a different case is a different file.
    EXPECT_EQ(sorting::companion_owner(c, lib / "2024/01/IMG_0001_0001b.xmp"), id);
    EXPECT_FALSE(sorting::companion_owner(c, lib / "2024/01/img_0001_0001b.xmp"));
    // A photo without a file name: nothing looked for, the sentence unchanged.
    EXPECT_EQ(importer::carry_companions(run, c, photo("  "), (dir / "card/IMG_0001.CR3").string(), "as is"), "as is");
}

TEST_F(CarryCompanions, StagedArchiveCompanionsAreMovedAndRefusalsCounted) {
    const int64_t id = photo("2024/02/DSC_0001.JPG");
    stage(dir / "staging/7.xmp", "<staged/>", "trip.zip::DSC_0001.JPG", "DSC_0001.xmp");
    ASSERT_TRUE(c.exec("INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, staged) VALUES "
                       "(NULL, 'odd', 'trip.zip::DSC_0001.JPG', 'x', 'y', 1)"));
    const auto out = importer::carry_companions(run, c, id, "trip.zip::DSC_0001.JPG", "ok");
    EXPECT_EQ(out, "ok");
    EXPECT_FALSE(fs::exists(dir / "staging/7.xmp"));
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/02/DSC_0001.xmp"), "<staged/>");
    EXPECT_EQ(q("SELECT photo_id || '|' || staged || '|' || bytes FROM photo_companions WHERE kind='xside'"),
              std::to_string(id) + "|0|9");
    EXPECT_EQ(q("SELECT staged FROM photo_companions WHERE kind='odd'"), "1");  // an unknown kind stays staged

    // Sixty staged companions whose files are gone: sixty refusals counted, fifty listed.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(c.exec("INSERT INTO photo_companions(kind, source_key, source_name, path, staged) VALUES ('edit', "
                           "'t.zip::a', 'a" + std::to_string(i) + ".aae', '/nonexistent/" + std::to_string(i) + "', 1)"));
    const int64_t other = photo("2024/02/A.JPG");
    importer::carry_companions(run, c, other, "t.zip::a", "x");
    EXPECT_EQ(run.companion_refusals.load(), 60u);
    EXPECT_EQ(run.companion_refusal_list.size(), 50u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_companions WHERE source_key='t.zip::a'"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
}

// A staged side file is moved in only while it is the file staged: one changed since (other
// bytes of the same length, another length, a link put in its place) stays where it is with a
// sentence, and nothing is made beside the photo.
TEST_F(CarryCompanions, AStagedSideFileThatIsNotTheOneStagedIsNeverMovedIn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* what;
    };
    const Case cases[] = {
        {"other bytes, same length", [](const fs::path& f) { write_file(f, "<s-aged/>"); }, "content"},
        {"another length", [](const fs::path& f) { write_file(f, "<staged again/>"); }, "holds 15 bytes where the catalog records 9"},
        {"a link in its place",
         [&](const fs::path& f) {
             write_file(dir / "elsewhere.xmp", "<staged/>");
             fs::remove(f);
             fs::create_symlink(dir / "elsewhere.xmp", f);
         },
         "a link stands there"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string key = fmt::format("trip.zip::DSC_{}.JPG", n);
        const std::string rel = fmt::format("2024/03/DSC_{}.JPG", n);
        const int64_t id = photo(rel);
        const fs::path staged = dir / fmt::format("staging/{}.xmp", n++);
        stage(staged, "<staged/>", key, "DSC.xmp");
        k.change(staged);
        const auto before = fs::is_symlink(staged) ? std::string("link") : meta_fixtures::read_file(staged);

        const auto out = importer::carry_companions(run, c, id, key, "ok");
        EXPECT_NE(out.find("could not be copied in beside its photo"), std::string::npos) << out;
        EXPECT_NE(out.find(k.what), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(fs::symlink_status((lib / rel).replace_extension("xmp")))) << out;
        EXPECT_EQ(fs::is_symlink(staged) ? std::string("link") : meta_fixtures::read_file(staged), before);
        EXPECT_EQ(q("SELECT COUNT(*) FROM photo_companions WHERE source_key='" + key + "'"), "0");
    }
    EXPECT_EQ(run.companions_carried.load(), 0u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// The program killed while a staged side file goes in beside its photo: after the rename and
// before its row follows (the staging folder on the library's drive), or when its copy to
// another drive is proven under its staging name. The next launch settles it by what the
// import recorded: the side file is back at its staged place, which its row still names, and
// nothing is left beside the photo that no row names.
TEST_F(CarryCompanions, AStagedSideFileKilledOnItsWayInGoesBackToItsStagedPlace) {
    file_fixtures::OtherVolumeDir other(dir.path());
    struct Case {
        const char* name;
        bool across;
    };
    int n = 0;
    for (const Case& k : {Case{"a rename, killed before its row", false}, Case{"a copy, killed at its record", true}}) {
        SCOPED_TRACE(k.name);
        if (k.across && other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        const fs::path staging = k.across ? other / "staging" : dir / "staging";
        run.staging_folder = staging;
        s.staging_dir = staging.string();
        run.settings = s;
        const std::string key = fmt::format("trip.zip::IMG_{}.JPG", n);
        const std::string rel = fmt::format("2024/04/IMG_{}.JPG", n);
        const int64_t id = photo(rel);
        const fs::path staged = staging / fmt::format("{}.xmp", n++);
        stage(staged, "<staged side file/>", key, "IMG.xmp");
        const std::string row_before =
            q("SELECT quote(photo_id) || '|' || path || '|' || staged FROM photo_companions WHERE source_key='" + key + "'");

        c = catalog::Connection{};
        const auto arm = [&] {
            library::observe_staged(k.across ? std::function<void(const fs::path&)>([](const fs::path&) { ::_exit(9); })
                                             : std::function<void(const fs::path&)>());
        };
        const auto recovered = testing_support::killed_then_repaired(
            lib, s, arm,
            [&](catalog::Connection& conn) {
                const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
                if (sqlite3_create_function(conn.handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                        SQLITE_OK ||
                    !conn.exec("CREATE TEMP TRIGGER die_at_the_row BEFORE UPDATE ON photo_companions BEGIN SELECT "
                               "die_here(); END"))
                    ::_exit(3);
                (void)importer::carry_companions(run, conn, id, key, "ok");
            },
            k.name);
        auto reopened = catalog::open_catalog(lib);
        ASSERT_TRUE(reopened) << reopened.error();
        c = std::move(*reopened);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0);
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(meta_fixtures::read_file(staged), "<staged side file/>");
        EXPECT_EQ(q("SELECT quote(photo_id) || '|' || path || '|' || staged FROM photo_companions WHERE source_key='" +
                    key + "'"),
                  row_before);
        EXPECT_FALSE(fs::exists((lib / rel).replace_extension("xmp")));
        for (const fs::path& where : {(lib / rel).parent_path(), staging})
            for (const auto& e : fs::directory_iterator(where))
                EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        // Carried again, it goes in with its row.
        EXPECT_EQ(importer::carry_companions(run, c, id, key, "ok"), "ok");
        EXPECT_EQ(meta_fixtures::read_file((lib / rel).replace_extension("xmp")), "<staged side file/>");
        EXPECT_EQ(q("SELECT staged FROM photo_companions WHERE source_key='" + key + "'"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// The program killed while it copies a side file of the user's in beside its photo: when the
// proven copy under its staging name is handed to its record, and when the copy is placed but
// its row not yet written. The next launch removes that copy by what was recorded, and only
// it: the user's own file is as it was, nothing is beside the photo that no row names.
TEST_F(CarryCompanions, ACopyOfTheUsersSideFileKilledBeforeItsRowIsRemovedAtTheNextLaunch) {
    importer::register_companion_recovery();
    struct Case {
        const char* name;
        const char* trigger;
    };
    int n = 0;
    for (const Case& k : {Case{"at its record", "BEFORE UPDATE ON file_intents"},
                          Case{"before its row", "BEFORE INSERT ON photo_companions"}}) {
        SCOPED_TRACE(k.name);
        const fs::path card = dir / fmt::format("card{}", n);
        write_file(card / "IMG_1.CR3", "raw");
        write_file(card / "IMG_1.xmp", "<the user's xmp/>");
        const std::string rel = fmt::format("2024/05/IMG_{}.CR3", n++);
        const int64_t id = photo(rel);
        c = catalog::Connection{};
        const auto recovered = testing_support::killed_then_repaired(
            lib, s, [] {},
            [&](catalog::Connection& conn) {
                const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
                if (sqlite3_create_function(conn.handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                        SQLITE_OK ||
                    !conn.exec(fmt::format("CREATE TEMP TRIGGER die_there {} BEGIN SELECT die_here(); END", k.trigger)))
                    ::_exit(3);
                (void)importer::carry_companions(run, conn, id, (card / "IMG_1.CR3").string(), "ok");
            },
            k.name);
        auto reopened = catalog::open_catalog(lib);
        ASSERT_TRUE(reopened) << reopened.error();
        c = std::move(*reopened);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0);
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", id)), "0");
        EXPECT_EQ(meta_fixtures::read_file(card / "IMG_1.xmp"), "<the user's xmp/>");
        for (const auto& e : fs::directory_iterator((lib / rel).parent_path()))
            EXPECT_EQ(e.path().extension(), ".CR3") << e.path() << " is left beside the photo";
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// The library folder moved away (deleted into the Trash, a drive renamed) after the folder beside
// the photo was made and before the side file's copy: the copy must not make the library's
// folders again at their old path, where nothing would ever find them; it lands with the library
// wherever it went, and once the library is back the photo has its side file (or the next
// launch takes away a copy its row never followed).
TEST_F(CarryCompanions, ALibraryMovedAwayBeforeTheSideFilesCopyIsNeverMadeAgainAtItsPath) {
    importer::register_companion_recovery();
    write_file(dir / "card/IMG_7.CR3", "raw");
    write_file(dir / "card/IMG_7.xmp", "<the user's xmp/>");
    const std::string rel = "2024/07/IMG_7.CR3";
    const int64_t id = photo(rel);
    const fs::path aside = dir / "Trash-of-the-user" / "lib";
    fs::create_directories(aside.parent_path());
    static const fs::path* from = nullptr;
    static const fs::path* to = nullptr;
    from = &lib;
    to = &aside;
    // The copy's record is written the moment before its first byte: the library goes then.
    const auto away = [](sqlite3_context* ctx, int, sqlite3_value**) {
        std::error_code ec;
        fs::rename(*from, *to, ec);
        if (ec) sqlite3_result_error(ctx, ec.message().c_str(), -1);
    };
    ASSERT_EQ(sqlite3_create_function(c.handle(), "library_away", 0, SQLITE_UTF8, nullptr, away, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(c.exec("CREATE TEMP TRIGGER away_then AFTER INSERT ON file_intents BEGIN SELECT library_away(); END"));

    (void)importer::carry_companions(run, c, id, (dir / "card/IMG_7.CR3").string(), "ok");
    ASSERT_TRUE(fs::exists(aside / rel)) << "the library was not moved away at the copy's record";
    std::vector<std::string> made;
    if (fs::exists(lib))
        for (const auto& e : fs::recursive_directory_iterator(lib)) made.push_back(e.path().string());
    EXPECT_FALSE(fs::exists(lib)) << "made again: " << fmt::format("{}", fmt::join(made, ", "));
    EXPECT_EQ(meta_fixtures::read_file(dir / "card/IMG_7.xmp"), "<the user's xmp/>");

    // The user puts the library back, and the program starts again.
    c = catalog::Connection{};
    if (fs::exists(lib)) fs::remove_all(lib);
    fs::rename(aside, lib);
    auto reopened = catalog::open_catalog(lib);
    ASSERT_TRUE(reopened) << reopened.error();
    c = std::move(*reopened);
    (void)move_intent::recover(c, move_intent::launch_roots(c, lib, s));
    const auto rows = q(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", id));
    EXPECT_EQ(fs::exists(lib / "2024/07/IMG_7.xmp"), rows == "1") << "a side file and its row go together";
    if (rows == "1") EXPECT_EQ(meta_fixtures::read_file(lib / "2024/07/IMG_7.xmp"), "<the user's xmp/>");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace
