// The two catalog cleanup commands, called through the dispatcher as the page calls them,
// on a small library made for each case.
#include <gtest/gtest.h>

#include <future>
#include <fstream>

#include "app/dispatcher.h"
#include "app/app_state.h"
#include "app/modules.h"
#include "support/catalog_support.h"
#include "upkeep/catalog_cleanup.h"
#include "library/orphan_scan.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/library_consistency.h"

namespace upkeep_catalog_cleanup_test {

using namespace catalog_test;
namespace fs = std::filesystem;
using core::Json;

struct Library {
    testing_support::TempDir dir;
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;

    Library() {
        auto s = state.settings_copy();
        s.library_root = dir.path().string();
        state.replace_settings(s);
        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{state, notice, host});
        open_current(dir.path());  // the catalog exists before the case fills it
    }
    catalog::Connection catalog() { return open_current(dir.path()); }
    fs::path root() const { return dir.path(); }

    Result<Json> call(const std::string& name) {
        std::promise<command::Answer> p;
        auto f = p.get_future();
        EXPECT_TRUE(dispatcher->dispatch(command::Invocation{name, Json::object()}, [&](command::Answer a) { p.set_value(std::move(a)); }));
        return f.get();
    }
};

Json report(int64_t dangling, int64_t groups, int64_t stale, int64_t folders, bool applied) {
    Json j = Json::object();
    j["dangling_members"] = dangling;
    j["empty_groups"] = groups;
    j["stale_duplicate_rows"] = stale;
    j["empty_date_folders"] = folders;
    j["orphan_files"] = 0;
    j["orphans_truncated"] = false;
    j["applied"] = applied;
    return j;
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(CatalogCleanup, EmptyLibraryReportsNothingToDo) {
    Library lib;
    auto preview = lib.call("catalog_cleanup_preview");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->dump(), report(0, 0, 0, 0, false).dump());  // keys in the documented order
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, report(0, 0, 0, 0, true));
}

TEST(CatalogCleanup, DanglingMembersStaleDuplicatesAndEmptyGroups) {
    Library lib;
    touch(lib.root() / "dups/kept.jpg");
    {
        auto c = lib.catalog();
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1,'h',1,'t',2024,1,'r','n')");
        exec(c, "INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, raw_linked) VALUES "
                "(10,'h',1,'a','s','" + (lib.root() / "dups/gone.jpg").string() + "',0),"  // deleted by hand
                "(11,'h',1,'b','s','" + (lib.root() / "dups/kept.jpg").string() + "',0),"
                "(12,'h',1,'c','s','/nowhere/linked.cr2',1),"                               // linked RAW: never tested
                "(13,'h',1,'d','s','   ',0)");
        exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact'),(2,'exact'),(3,'exact'),(4,'similar')");
        exec(c, "INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes) VALUES "
                "(1, 99, NULL, 5),"   // photo deleted, no duplicate: dangling, group 1 empty
                "(2, NULL, 10, 5),"   // only the stale duplicate: dangling, group 2 empty
                "(3, 1, NULL, 5),"    // live photo
                "(3, NULL, 11, 5)");  // live duplicate; group 4 has no member at all
        exec(c, "INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (1,'delete_photo','',1,'restorable')");
    }
    auto preview = lib.call("catalog_cleanup_preview");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(*preview, report(2, 3, 1, 0, false));
    {
        auto c = lib.catalog();  // the preview changed nothing
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM dup_members"), 4);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM duplicates"), 4);
    }
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, report(2, 3, 1, 0, true));
    auto c = lib.catalog();
    EXPECT_EQ(strings(c, "SELECT id FROM duplicates ORDER BY id"), (std::vector<std::string>{"11", "12", "13"}));
    EXPECT_EQ(strings(c, "SELECT id||':'||member_count FROM dup_groups"), std::vector<std::string>{"3:2"});
    EXPECT_FALSE(lib.state.work_gate->load());
    // Earlier destructive steps can no longer be put back after a run.
    EXPECT_EQ(text(c, "SELECT state FROM undo_journal WHERE id=1"), "superseded");
}

TEST(CatalogCleanup, AnArchiveThatCannotBeReachedKeepsItsRows) {
    Library lib;
    const fs::path unplugged = lib.root() / "media/Backup";  // its drive is not mounted: the folder is missing
    {
        auto c = lib.catalog();
        exec(c, "INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                "(20,'h',1,'a','s','" + (unplugged / "Duplicates/2020/a.jpg").string() + "')");
        exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact')");
        exec(c, "INSERT INTO dup_members(group_id, duplicate_id, bytes) VALUES (1, 20, 5)");
    }
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, report(0, 0, 0, 0, true));
    auto c = lib.catalog();
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM duplicates"), 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM dup_members"), 1);
}

// An archive folder found at its path with none of its recorded copies in it may be another
// folder (the archive renamed away and a new one made where it was, or the empty mount point
// of its drive): its rows are all that says where the copies are, so they stay, and the copies
// are the archive's again once the folder is back. A copy deleted by hand from a folder that
// still holds its others is a stale row as before.
TEST(CatalogCleanup, AnArchiveFolderHoldingNoneOfItsCopiesKeepsTheirRows) {
    Library lib;
    const fs::path replaced = lib.root() / "Duplicates Archive";  // renamed away, an empty one made here
    const fs::path older = lib.root() / "Older Archive";          // one of its two copies deleted by hand
    struct Copy {
        int64_t id;
        fs::path place;
        std::string bytes;
        bool goes_by_hand;
    };
    const std::vector<Copy> copies = {
        {30, replaced / "a_11111111.jpg", "first archived copy", false},
        {31, replaced / "b_22222222.jpg", "second archived copy", false},
        {32, older / "c_33333333.jpg", "third archived copy", false},
        {33, older / "d_44444444.jpg", "fourth archived copy", true},
    };
    {
        auto c = lib.catalog();
        for (const auto& copy : copies) {
            fs::create_directories(copy.place.parent_path());
            std::ofstream(copy.place, std::ios::binary) << copy.bytes;
            const std::string hash = platform::blake3_hex(
                std::span(reinterpret_cast<const uint8_t*>(copy.bytes.data()), copy.bytes.size()));
            auto st = c.prepare("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) "
                                "VALUES (?1, ?2, ?3, 'x.jpg', '/gone/x.jpg', ?4)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, copy.id).bind(2, hash).bind(3, static_cast<int64_t>(copy.bytes.size()))
                            .bind(4, copy.place.string()).run());
        }
        exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact'),(2,'exact')");
        exec(c, "INSERT INTO dup_members(group_id, duplicate_id, bytes) VALUES (1,30,5),(1,31,5),(2,32,5),(2,33,5)");
    }
    testing_support::ConsistencyCheck consistency;
    for (const auto& copy : copies)
        if (copy.goes_by_hand) fs::remove(copy.place);
    const fs::path away = lib.root() / "Duplicates Archive (renamed)";
    fs::rename(replaced, away);
    fs::create_directory(replaced);
    consistency.setup_done(lib.root(), lib.state.settings_copy());

    auto preview = lib.call("catalog_cleanup_preview");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(*preview, report(1, 0, 1, 0, false));
    consistency.checkpoint(lib.root(), lib.state.settings_copy());
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, report(1, 0, 1, 0, true));
    {
        auto c = lib.catalog();
        EXPECT_EQ(strings(c, "SELECT id FROM duplicates ORDER BY id"), (std::vector<std::string>{"30", "31", "32"}));
        EXPECT_EQ(strings(c, "SELECT duplicate_id FROM dup_members ORDER BY duplicate_id"),
                  (std::vector<std::string>{"30", "31", "32"}));
    }

    // The archive back where it was: its copies are named by their rows again.
    fs::remove(replaced);
    fs::rename(away, replaced);
    auto again = lib.call("catalog_cleanup_preview");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, report(0, 0, 0, 0, false));
    consistency.finish(lib.root(), lib.state.settings_copy());
}

// The empty dated folders are those of the layout in force, wherever the library files by
// date: each category's Originals folder inside the library and, as older libraries did, the
// library folder itself, which also keeps the oldest libraries' year and two-digit month
// folders. Folders of another form, holding anything, links, and a category's folder outside
// the library are left as they are.
TEST(CatalogCleanup, EmptyDateFoldersOfTheLayoutInForce) {
    struct Case {
        const char* layout;  // null: the default
        std::vector<std::string> empty;  // the empty dated folders, counted
        std::vector<std::string> kept;   // folders that stay
    };
    const std::vector<std::string> by_month = {
        "Photographs/Originals/2019/03 MAR", "Photographs/Originals/2019/11 NOV", "Photographs/Originals/2019",
        "Photographs/Originals/2020/05 MAY", "Screenshots/Originals/2023/01 JAN", "Screenshots/Originals/2023",
        "2018/02 FEB",                       "2018",
        "2017/05",                           "2017"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {nullptr,
         by_month,
         {"Photographs/Originals/2020", "Photographs/Originals/2021/07 JUL", "Photographs/Originals/2022/03",
          "Photographs/Originals/2022/3 MAR", "Photographs/Originals/2019a/01 JAN",
          "Photographs/Originals/2025/06 JUN/14", "Photographs/Originals/2024"}},
        {"yyyy_mm",
         {"Photographs/Originals/2022/03", "2017/05", "2017"},
         {"Photographs/Originals/2019/03 MAR", "Photographs/Originals/2020/05 MAY", "Photographs/Originals/2022/3 MAR",
          "Screenshots/Originals/2023/01 JAN", "2018/02 FEB", "Photographs/Originals/2025/06 JUN"}},
        {"yyyy_mm_mmm_dd",
         with(by_month, {"Photographs/Originals/2025/06 JUN/14", "Photographs/Originals/2025/06 JUN",
                         "Photographs/Originals/2025"}),
         {"Photographs/Originals/2021/07 JUL", "Photographs/Originals/2022/03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout ? c.layout : "default");
        Library lib;
        const auto r = lib.root();
        testing_support::TempDir outside;
        auto s = lib.state.settings_copy();
        if (c.layout) s.library_layout = c.layout;
        s.memes_dir = (outside.path() / "Memes").string();  // a category filed outside the library
        lib.state.replace_settings(s);
        const fs::path p = r / "Photographs/Originals";
        fs::create_directories(p / "2019/03 MAR");
        fs::create_directories(p / "2019/11 NOV");
        fs::create_directories(p / "2020/05 MAY");
        touch(p / "2020/notes.txt");
        fs::create_directories(p / "2021/07 JUL");
        touch(p / "2021/07 JUL/photo.jpg");
        fs::create_directories(p / "2022/03");
        fs::create_directories(p / "2022/3 MAR");
        fs::create_directories(p / "2019a/01 JAN");
        fs::create_directories(p / "2025/06 JUN/14");
        fs::create_directories(r / "Screenshots/Originals/2023/01 JAN");
        fs::create_directories(r / "2018/02 FEB");
        fs::create_directories(r / "2017/05");
        fs::create_directories(outside.path() / "Memes/Originals/2017/04 APR");
        fs::create_directories(r / "elsewhere/2023");
        fs::create_directory_symlink(r / "elsewhere", p / "2024");  // links are not followed

        const auto& empty = c.empty;
        testing_support::ConsistencyCheck consistency;
        consistency.checkpoint(r, lib.state.settings_copy());
        auto preview = lib.call("catalog_cleanup_preview");
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ(preview->at("empty_date_folders"), empty.size());
        consistency.checkpoint(r, lib.state.settings_copy());
        auto run = lib.call("catalog_cleanup_run");
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->at("empty_date_folders"), empty.size());
        for (const auto& e : empty) EXPECT_FALSE(fs::exists(r / e)) << e;
        for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(r / k)) << k;
        EXPECT_TRUE(fs::exists(p / "2020/notes.txt"));
        EXPECT_TRUE(fs::exists(p / "2021/07 JUL/photo.jpg"));
        EXPECT_TRUE(fs::exists(r / "elsewhere/2023"));
        EXPECT_TRUE(fs::exists(outside.path() / "Memes/Originals/2017/04 APR"));
        consistency.finish(r, lib.state.settings_copy());
    }
}

TEST(CatalogCleanup, OrphanFilesAreCountedNeverRemoved) {
    Library lib;
    const auto r = lib.root();
    touch(r / ".orrerium/thumbs/ab/abcd.jpg");       // a photo's, recorded by its row
    touch(r / ".orrerium/thumbs/ef/ef01.jpg");       // named by an artifact row
    touch(r / ".orrerium/thumbs/99/9999.jpg");       // nobody's
    touch(r / ".orrerium/derived/hq/left-over.jpg");  // nobody's
    {
        auto c = lib.catalog();
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1,'abcd',1,'t',2024,1,'r','n')");
        exec(c, "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (2,'thumb','.orrerium/thumbs/ef/ef01.jpg',1),"
                "(1,'thumb','.orrerium/thumbs/ab/abcd.jpg',1)");
    }
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->at("orphan_files"), 2);
    EXPECT_EQ(run->at("orphans_truncated"), false);
    EXPECT_TRUE(fs::exists(r / ".orrerium/thumbs/99/9999.jpg"));

    auto scan = library::scan_orphans(r, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->orphans.size(), 1u);
    EXPECT_EQ(scan->orphans_found, 2u);
    EXPECT_TRUE(scan->orphans_truncated);
}

TEST(CatalogCleanup, RefusalsLeaveEverythingAsItWas) {
    Library lib;
    fs::create_directories(lib.root() / "2019/03");
    lib.state.work_gate->store(true);  // an import holds the gate
    auto run = lib.call("catalog_cleanup_run");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "An import or background job is running \u2014 pause or finish it first.");
    EXPECT_TRUE(fs::exists(lib.root() / "2019/03"));
    // The preview takes no gate.
    EXPECT_TRUE(lib.call("catalog_cleanup_preview"));
    lib.state.work_gate->store(false);

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    for (auto name : {"catalog_cleanup_preview", "catalog_cleanup_run"}) {
        auto r = lib.call(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "no library configured");
    }
    EXPECT_FALSE(lib.state.work_gate->load());
}

TEST(CatalogCleanup, AnUnopenableCatalogIsReportedInTheProgramsWords) {
    Library lib;
    for (auto f : {"catalog.db", "catalog.db-wal", "catalog.db-shm"}) fs::remove(lib.root() / ".orrerium" / f);
    std::ofstream(lib.root() / ".orrerium/catalog.db") << std::string(4096, 'z');
    auto r = lib.call("catalog_cleanup_run");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the file where the library's catalog belongs is not a catalog Orrerium can read; it has not "
                         "changed the file. Put the catalog back from a backup of the library");
    EXPECT_FALSE(lib.state.work_gate->load());
}

}  // namespace
