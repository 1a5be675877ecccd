// The room archive staging asks for before it takes anything out: the photos' own entries and
// the side files those photos call for, as the archive declares them.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "importplan/archive_stage.h"
#include "importplan/plan_sources.h"
#include "library/cut_short_records.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "support/library_consistency.h"
#include "support/hostile_zip.h"
#include "support/killed_at_record.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace importplan_archive_stage_test {

namespace fs = std::filesystem;

TEST(ArchiveStagingRoom, TheSideFilesThePhotosCallForAreCountedBeforeAnythingComesOut) {
    // Far more than any test machine's drive holds, declared by the archive's directory.
    constexpr uint64_t kHuge = uint64_t{100} << 40;
    const struct {
        const char* what;
        const char* side_file;
        bool refused;
    } cases[] = {
        {"the photo's own sidecar", "DCIM/IMG_1.xmp", true},
        {"its export JSON", "DCIM/IMG_1.jpg.json", true},
        {"a side file of no photo in the plan", "DCIM/IMG_9.xmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        auto conn = testing_support::fresh_catalog(dir / "library");
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(
            "INSERT INTO dup_plans(id, kind, rule, source_json) VALUES (1, 'import', 'import', '{}');"
            "INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, 'DCIM');"
            "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state, bytes) VALUES (1, 'original', 1, "
            "'DCIM/IMG_1.jpg', 'import_new', 'planned', 4)"));
        const fs::path zip = dir / "export.zip";
        hostile_zip::write(zip, hostile_zip::bytes({{"DCIM/IMG_1.jpg", "jpeg"}, {c.side_file, "{}", kHuge}}));
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
        const auto out =
            importplan::stage_archive_for_go(*conn, 1, zip, dir / "library", dir / "staging", 0, stop, pause, importplan::StageReport{});
        const std::string refusal = "Nothing was done: importing this archive means taking " +
                                    importplan::human_bytes(static_cast<int64_t>(kHuge) + 4) + " out of it first";
        if (c.refused) {
            EXPECT_FALSE(out.staged);
            EXPECT_EQ(out.stop.error.rfind(refusal, 0), 0u) << out.stop.error;
            EXPECT_EQ(*conn->query_text("SELECT state FROM dup_plan_files"), "planned") << "nothing was taken out";
        } else {
            ASSERT_TRUE(out.staged) << out.stop.error;
            EXPECT_EQ(out.staged->staged_rows, 1);
        }
    }
}

// A plan of one photograph taken out of an archive, with its sidecar.
class ArchiveStaging : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->exec(
            "INSERT INTO dup_plans(id, kind, rule, source_json) VALUES (1, 'import', 'import', '{}');"
            "INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, 'DCIM');"
            "INSERT INTO dup_plan_files(id, plan_id, role, dir_id, name, action, state, bytes) VALUES (7, 1, "
            "'original', 1, 'DCIM/IMG_1.jpg', 'import_new', 'planned', 4)"));
        hostile_zip::write(zip, hostile_zip::bytes({{"DCIM/IMG_1.jpg", "jpeg"}, {"DCIM/IMG_1.xmp", "<x:xmpmeta/>"}}));
    }
    importplan::StageOutcome stage(catalog::Connection& conn) {
        core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
        return importplan::stage_archive_for_go(conn, 1, zip, lib, folder, 0, stop, pause, importplan::StageReport{});
    }
    catalog::Connection open() {
        auto conn = catalog::open_catalog(lib);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        return std::move(*conn);
    }
    // The files in the staging folder, name=bytes, sorted.
    std::vector<std::string> folder_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            out.push_back(e.path().filename().string() + "=" +
                          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    testing_support::TempDir dir;
    fs::path lib = dir / "library", folder = dir / "staging/plan-1", zip = dir / "export.zip";
};

// The staging folder may be one the user keeps files in: files of theirs at the names staging
// would use (the entry's staged name, its old temporary name, the side file's) stay byte for
// byte, the entry and its side file come out under other names, and a second Go takes the
// entry staged by the first again rather than a file of the user's.
// The plan's staging folder inside the library's own folder is made from the library: a link put
// at `.orrerium` (to a folder of the user's) leads no entry out into that folder.
TEST_F(ArchiveStaging, ALinkAtTheLibrarysOwnFolderLeadsNoEntryOutElsewhere) {
    settings::Settings s;
    s.library_root = lib.string();
    testing_support::ConsistencyCheck check;
    auto conn = open();
    check.checkpoint(lib, s);
    const fs::path own = lib / ".orrerium", users = dir / "users";
    fs::rename(own, users);
    fs::create_directory_symlink(users, own);
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    const auto out = importplan::stage_archive_for_go(conn, 1, zip, lib, own / "staging/plan-1", 0, stop, pause,
                                                      importplan::StageReport{});
    EXPECT_FALSE(out.staged);
    EXPECT_NE(out.stop.error.find("a link or a file stands where a folder belongs"), std::string::npos)
        << out.stop.error;
    EXPECT_FALSE(fs::exists(users / "staging")) << "nothing was taken out into the folder the link leads to";
    EXPECT_EQ(*conn.query_text("SELECT state FROM dup_plan_files"), "planned");
    fs::remove(own);
    fs::rename(users, own);
    check.finish(lib, s);
}

TEST_F(ArchiveStaging, FilesOfTheUsersAtItsNamesStayAndOnlyItsOwnAreTakenAgain) {
    const std::vector<std::pair<std::string, std::string>> users{
        {"7.jpg", "the user's 7.jpg"}, {"7.part", "the user's 7.part"}, {"c1.xmp", "the user's c1.xmp"},
        {"c1.part", "the user's c1.part"}, {"7-1.jpg", "the user's 7-1.jpg"}};
    for (const auto& [name, bytes] : users) put(name, bytes);
    auto conn = open();
    const auto out = stage(conn);
    ASSERT_TRUE(out.staged) << out.stop.error;
    const auto& entry = out.staged->entries.at(7);
    ASSERT_EQ(out.staged->staged_rows, 1) << entry.refusal.value_or("");
    ASSERT_TRUE(entry.staged_path) << entry.refusal.value_or("");
    EXPECT_EQ(entry.staged_path->filename(), "7-2.jpg");
    EXPECT_EQ(out.staged->companions_staged, 1);
    EXPECT_EQ(folder_files(), (std::vector<std::string>{"7-1.jpg=the user's 7-1.jpg", "7-2.jpg=jpeg", "7.jpg=the user's 7.jpg",
                                                        "7.part=the user's 7.part", "c1-1.xmp=<x:xmpmeta/>",
                                                        "c1.part=the user's c1.part", "c1.xmp=the user's c1.xmp"}));
    EXPECT_EQ(*conn.query_text("SELECT path FROM photo_companions"), (folder / "c1-1.xmp").string());

    // Go again: the entry staged before is the run's own, and is taken as it is.
    const auto again = stage(conn);
    ASSERT_TRUE(again.staged) << again.stop.error;
    EXPECT_EQ(again.staged->entries.at(7).staged_path, folder / "7-2.jpg");
    EXPECT_EQ(again.staged->staged_rows, 0) << "nothing came out a second time";
    for (const auto& [name, bytes] : users) {
        std::ifstream in(folder / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes) << name;
    }

    // A file of the user's put where the staged entry was, of the same length, is not it.
    fs::remove(folder / "7-2.jpg");
    put("7-2.jpg", "JPEG");
    const auto third = stage(conn);
    ASSERT_TRUE(third.staged) << third.stop.error;
    EXPECT_EQ(third.staged->staged_rows, 1);
    EXPECT_EQ(third.staged->entries.at(7).staged_path, folder / "7-3.jpg");
    std::ifstream kept(folder / "7-2.jpg", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "JPEG");
}

// An import whose entry left the import queue (its plan abandoned) can never Go on, so what it
// took out of its archive for that Go would stay recorded for good, and keep its vault from
// moving. The launch ends it: while the archive stands, the staging's own files go (copies of
// what the archive holds) and a file of the user's in the folder stays; once the archive is
// gone, each entry taken out whole is the last copy of that photo and stays where it is, no longer
// counted as the staging's own. A plan that can still Go keeps its entries.
TEST_F(ArchiveStaging, AnImportThatCanNoLongerGoOnHasItsEntriesEndedByTheLaunch) {
    for (const bool archive_gone : {false, true}) {
        SCOPED_TRACE(archive_gone ? "its archive gone" : "its archive still there");
        auto conn = open();
        // The plan as it was before its first Go.
        ASSERT_TRUE(conn.exec("DELETE FROM photo_companions; UPDATE dup_plan_files SET state='planned'"));
        fs::remove_all(folder);
        hostile_zip::write(zip, hostile_zip::bytes({{"DCIM/IMG_1.jpg", "jpeg"}, {"DCIM/IMG_1.xmp", "<x:xmpmeta/>"}}));
        auto source = conn.prepare("UPDATE dup_plans SET phase='executing', source_json=?1 WHERE id=1");
        ASSERT_TRUE(source && source->bind(1, core::Json{{"path", zip.string()}}.dump()).run());
        const auto out = stage(conn);
        ASSERT_TRUE(out.staged) << out.stop.error;
        ASSERT_EQ(out.staged->staged_rows, 1);
        put("mine.txt", "the user's");

        EXPECT_TRUE(importplan::end_staging_of_ended_imports(conn).empty()) << "its Go can still go on";
        EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM file_intents WHERE kind='import_archive_entry'"), 2);

        ASSERT_TRUE(conn.exec("UPDATE dup_plans SET phase='abandoned' WHERE id=1"));
        if (archive_gone) fs::remove(zip);
        const auto said = importplan::end_staging_of_ended_imports(conn);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM file_intents WHERE kind='import_archive_entry'"), 0);
        if (archive_gone)
            EXPECT_EQ(folder_files(), (std::vector<std::string>{"7.jpg=jpeg", "c1.xmp=<x:xmpmeta/>", "mine.txt=the user's"}))
                << said[0];
        else
            EXPECT_EQ(folder_files(), (std::vector<std::string>{"mine.txt=the user's"})) << said[0];
        EXPECT_TRUE(testing_support::library_is_consistent(lib));
    }
}

// A file another program puts at the staging name of an entry or of its side file after the
// entry was written never takes the entry's name: only the file hashed is placed, so the entry
// (or its side file) is refused and nothing stands under its name. Nor is that file taken for
// the staging file the run made when the refused staging file goes: it stays at that name.
TEST_F(ArchiveStaging, AFileSwappedInAtTheStagingNameNeverTakesTheEntrysName) {
    const struct {
        const char* what;
        const char* swapped;  // the name whose staging file another program replaces
    } cases[] = {{"the photo's entry", "7.jpg"}, {"its side file", "c1.xmp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(folder, ec);
        auto conn = open();
        ASSERT_TRUE(conn.exec("UPDATE dup_plan_files SET state='planned' WHERE id=7; DELETE FROM photo_companions"));
        std::string theirs;
        const library::BeforeStagedPlaceForTests between([&](const fs::path& staged) {
            const std::string name = staged.filename().string();
            if (!own_file::is_staging_name(name) || !name.ends_with(std::string("-") + c.swapped)) return;
            fs::rename(staged, dir / "kept");
            std::ofstream(staged, std::ios::binary) << "another program's";
            theirs = name + "=another program's";
        });
        const auto out = stage(conn);
        ASSERT_TRUE(out.staged) << out.stop.error;
        ASSERT_FALSE(theirs.empty()) << "nothing was staged under that name";
        EXPECT_FALSE(fs::exists(folder / c.swapped)) << "another program's file took the name";
        const auto files = folder_files();
        EXPECT_EQ(std::count(files.begin(), files.end(), theirs), 1) << "another program's file was removed";
        for (const std::string& file : files)
            if (file != theirs) EXPECT_EQ(file.find("another program's"), std::string::npos) << file;
        if (std::string_view(c.swapped) == "7.jpg") {
            EXPECT_FALSE(out.staged->entries.at(7).staged_path);
            EXPECT_TRUE(out.staged->entries.at(7).refusal);
        } else {
            EXPECT_EQ(out.staged->companions_staged, 0);
            EXPECT_EQ(out.staged->entries.at(7).staged_path, folder / "7.jpg");
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib));
    }
}

// A staging file's record names the file the run proved there before it was to take its name:
// a file another program put at that staging name since (the run's own gone) is not the run's,
// and stays where it is when the next Go settles what the last one left; the record goes.
TEST_F(ArchiveStaging, AFileAtARecordedStagingNameThatIsNotTheOneRecordedStays) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const fs::path claimed = folder / "9.jpg";
    const fs::path staged = own_file::staging_path(claimed, token);
    put(staged.filename().string(), "the run's own");
    const auto proven = own_file::identity_of(staged);
    ASSERT_TRUE(proven);
    put("theirs", "another program's");
    fs::rename(folder / "theirs", staged);
    {
        auto conn = open();
        auto st = conn.prepare(
            "INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES "
            "('import_archive_entry', '', '', ?2, ?3, json_object('path', ?1, 'plan_id', 1, 'row_id', 7))");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, claimed.string()).bind(2, token).bind(3, proven->text()).run());
    }
    auto conn = open();
    const auto out = stage(conn);
    ASSERT_TRUE(out.staged) << out.stop.error;
    const auto files = folder_files();
    EXPECT_NE(std::find(files.begin(), files.end(), staged.filename().string() + "=another program's"), files.end());
    EXPECT_EQ(*conn.query_text("SELECT COUNT(*) FROM file_intents WHERE json_extract(payload, '$.path')='" +
                               claimed.string() + "'"),
              "0");
    fs::remove(staged);
    EXPECT_TRUE(testing_support::library_is_consistent(lib));
}

// Staging killed while an entry comes out (its staging file written, about to be recorded;
// or placed under its name, the plan row not yet marked): the next Go removes the staging file
// by its record, or takes its own placed file as free to use again, and leaves nothing of its
// own behind but what it staged; the user's file beside it stays.
TEST_F(ArchiveStaging, AKillWhileAnEntryComesOutLeavesOnlyWhatTheNextGoKnowsAsItsOwn) {
    for (const std::string when : {"BEFORE UPDATE OF identity ON file_intents", "BEFORE UPDATE ON dup_plan_files"}) {
        SCOPED_TRACE(when);
        std::error_code ec;
        fs::remove_all(folder, ec);
        put("7.part", "the user's 7.part");
        {
            auto conn = open();
            ASSERT_TRUE(conn.exec("UPDATE dup_plan_files SET state='planned' WHERE id=7"));
        }
        (void)testing_support::killed_at_the_write_then_repaired(lib, settings::Settings{}, when,
                                                                 [&](catalog::Connection& conn) { (void)stage(conn); });
        auto conn = open();
        const auto out = stage(conn);
        ASSERT_TRUE(out.staged) << out.stop.error;
        ASSERT_TRUE(out.staged->entries.at(7).staged_path);
        EXPECT_EQ(out.staged->entries.at(7).staged_path, folder / "7.jpg");
        EXPECT_EQ(folder_files(), (std::vector<std::string>{"7.jpg=jpeg", "7.part=the user's 7.part",
                                                            "c1.xmp=<x:xmpmeta/>"}));
        EXPECT_EQ(*conn.query_text("SELECT COUNT(*) FROM file_intents WHERE kind='import_archive_entry' AND "
                                   "json_extract(payload, '$.path') NOT IN ('" +
                                   (folder / "7.jpg").string() + "', '" + (folder / "c1.xmp").string() + "')"),
                  "0");
    }
}

// The same kill in a catalog an older version kept these records in, in a table of its own: the
// schema step carries them into the store, where they wait for the import's next Go (a vault's
// move refuses meanwhile); that Go takes its own placed entry again, and once the import can no
// longer go on the launch's one pass removes what it took out while the archive still holds it.
TEST_F(ArchiveStaging, AKillsRecordsKeptByAnOlderVersionAreCarriedOverAndSettled) {
    put("7.part", "the user's 7.part");
    {
        auto conn = open();
        ASSERT_TRUE(conn.exec("UPDATE dup_plan_files SET state='planned' WHERE id=7; UPDATE dup_plans SET "
                              "phase='executing', source_json='{\"path\":\"" + zip.string() + "\"}' WHERE id=1"));
    }
    (void)testing_support::killed_at_the_write_then_repaired(lib, settings::Settings{}, "BEFORE UPDATE ON dup_plan_files",
                                                             [&](catalog::Connection& conn) { (void)stage(conn); });
    {
        auto conn = open();
        ASSERT_GE(*conn.query_int("SELECT COUNT(*) FROM file_intents WHERE kind='import_archive_entry'"), 1);
        ASSERT_TRUE(conn.exec(
            "CREATE TABLE archive_stage_own( path TEXT PRIMARY KEY, plan_id INTEGER NOT NULL, row_id INTEGER, token "
            "TEXT NOT NULL, identity TEXT, hash TEXT NOT NULL DEFAULT '' );"
            "INSERT INTO archive_stage_own SELECT json_extract(payload, '$.path'), json_extract(payload, '$.plan_id'), "
            "json_extract(payload, '$.row_id'), token, identity, content_hash FROM file_intents WHERE "
            "kind='import_archive_entry';"
            "DELETE FROM file_intents WHERE kind='import_archive_entry';"
            "DROP INDEX idx_file_intents_archive_entry;"
            "UPDATE schema_meta SET value='117' WHERE key='schema_version';"));
    }
    auto conn = open();  // the schema step
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name='archive_stage_own'"), 0);
    const auto waiting = cut_short_records::waiting(conn.handle());
    ASSERT_EQ(waiting.size(), 1u) << cut_short_records::listed(waiting);
    EXPECT_EQ(waiting[0].kind->ended_by, cut_short_records::EndedBy::ImportGo) << cut_short_records::listed(waiting);

    const auto out = stage(conn);
    ASSERT_TRUE(out.staged) << out.stop.error;
    EXPECT_EQ(out.staged->entries.at(7).staged_path, folder / "7.jpg");
    EXPECT_EQ(folder_files(),
              (std::vector<std::string>{"7.jpg=jpeg", "7.part=the user's 7.part", "c1.xmp=<x:xmpmeta/>"}));

    // Removed from the queue: the next launch's one pass ends its entries, the user's file stays.
    ASSERT_TRUE(conn.exec("UPDATE dup_plans SET phase='abandoned' WHERE id=1"));
    settings::Settings s;
    s.library_root = lib.string();
    importplan::register_archive_entry_settler();
    const auto settled = move_intent::recover(conn, move_intent::launch_roots(conn, lib, s), &s);
    EXPECT_EQ(settled.stuck, 0);
    EXPECT_EQ(folder_files(), (std::vector<std::string>{"7.part=the user's 7.part"}));
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_TRUE(cut_short_records::waiting(conn.handle()).empty());
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace importplan_archive_stage_test
