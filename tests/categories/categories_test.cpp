// Categories on a fixture library: the reader and the upsert on the catalog itself, and the
// auto-recycle switch through the dispatcher exactly as the page calls it.
#include <gtest/gtest.h>

#include "categories/categories.h"
#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/vault_env.h"

namespace categories_categories_test {

namespace fs = std::filesystem;
using categories::CategoryRecord;
using categories::Disposition;
using core::Json;

class Categories : public testing_support::LibraryTest {
  protected:
    // The stored row as text, so that any change to any column shows.
    std::string row(const std::string& code) {
        auto conn = catalog();
        auto st = conn.prepare(
            "SELECT quote(code)||'|'||quote(display)||'|'||quote(folder)||'|'||quote(disposition)||'|'||"
            "builtin||'|'||enabled||'|'||needs_full_copy||'|'||auto_recycle||'|'||auto_recycled||'|'||"
            "auto_recycle_skipped||'|'||auto_recycled_since_armed||'|'||auto_recycle_skipped_since_armed "
            "FROM categories WHERE code=?1");
        EXPECT_TRUE(st);
        st->bind(1, code);
        auto more = st->step();
        EXPECT_TRUE(more);
        return more && *more ? st->column_text(0) : "(no row)";
    }
    int64_t count(const std::string& sql) {
        auto conn = catalog();
        return conn.query_int(sql).value().value_or(-1);
    }
    Result<Json> set(const std::string& code, bool on) {
        return c.call("category_set_auto_recycle", Json{{"code", code}, {"on", on}});
    }
    Json ok(const std::string& code, bool on) {
        auto a = set(code, on);
        EXPECT_TRUE(a) << code << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refused(const std::string& code, bool on) {
        auto a = set(code, on);
        EXPECT_FALSE(a) << code << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
};

constexpr const char* kPhotographsNote =
    "\u201cPhotographs\u201d is where an ordinary picture lives \u2014 the one category Orrerium never deletes "
    "from and never switches off. It is not offered here at all.";
constexpr const char* kNotAPlaceNote =
    "This describes what a file IS, not a place photos are filed, so nothing is ever routed here for an import to "
    "recycle.";
constexpr const char* kUnsureNote =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it "
    "from that folder.";
constexpr const char* kUnknownNote =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That "
    "is never a delete queue. Say what it is first \u2014 then recycle it from that folder.";

TEST_F(Categories, AFreshCatalogHoldsExactlyTheBuiltInDefaults) {
    auto conn = catalog();
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 10);
    for (const auto& b : catalog::kBuiltinCategories) {
        auto stored = categories::get_category(conn, b.code);
        auto fallback = categories::builtin_category(b.code);
        ASSERT_TRUE(stored && *stored && fallback) << b.code;
        EXPECT_EQ(**stored, *fallback) << b.code;
    }
    EXPECT_TRUE((*categories::get_category(conn, "others"))->needs_full_copy);
    EXPECT_FALSE((*categories::get_category(conn, "tickets"))->enabled);
    EXPECT_TRUE((*categories::get_category(conn, "boarding_passes"))->enabled);
    EXPECT_EQ((*categories::get_category(conn, "boarding_passes"))->folder, "Boarding Passes");

    EXPECT_EQ(categories::get_category(conn, "Memes").value(), std::nullopt);  // codes compare exactly
    EXPECT_FALSE(categories::builtin_category("pets"));
}

TEST_F(Categories, OnlyAMissingRowFallsBackToTheBuiltInAnUnreadableOneIsAnError) {
    exec("DELETE FROM categories WHERE code='memes';"
         "UPDATE categories SET folder='Shots', auto_recycled='lots' WHERE code='screenshots';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','Pets','recycle',0,1)");
    auto conn = catalog();
    EXPECT_EQ(categories::get_category(conn, "memes").value(), categories::builtin_category("memes"));
    EXPECT_EQ(categories::get_category(conn, "screenshots").error(), "column 8 is not an integer");
    auto pets = categories::get_category(conn, "pets");
    ASSERT_TRUE(pets && *pets);
    EXPECT_EQ((*pets)->disposition, Disposition::recycle);
    EXPECT_FALSE((*pets)->builtin);
    EXPECT_EQ(categories::get_category(conn, "nobody").value(), std::nullopt);

    // A broken table: an error for every code, built in or not.
    ASSERT_TRUE(conn.exec("ALTER TABLE categories DROP COLUMN auto_recycle_skipped_since_armed"));
    for (const char* code : {"memes", "pets", "nobody"}) {
        auto read = categories::get_category(conn, code);
        ASSERT_FALSE(read) << code;
        EXPECT_EQ(read.error(), "no such column: auto_recycle_skipped_since_armed");
    }
    settings::Settings s;
    s.library_root = lib.string();
    EXPECT_FALSE(categories::filing_folder(conn, s, "memes"));
    EXPECT_EQ(categories::filing_folder(conn, s, "raw").error(), "no such column: auto_recycle_skipped_since_armed");
}

TEST_F(Categories, ALockedCatalogGivesAnErrorNotADefaultCategory) {
    (void)catalog();
    auto holder = catalog::Connection::open(lib / ".orrerium" / "catalog.db");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->set_busy_timeout(2000));
    // Another process holding the catalog for itself: every read is refused as busy.
    auto held = holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "UPDATE categories SET folder='Held' WHERE code='memes'");
    ASSERT_TRUE(held) << held.error();
    auto reader = catalog::Connection::open(lib / ".orrerium" / "catalog.db");
    ASSERT_TRUE(reader);
    auto memes = categories::get_category(*reader, "memes");
    ASSERT_FALSE(memes) << "answered " << (memes && *memes ? (*memes)->folder : "nothing");
    EXPECT_EQ(memes.error(), "database is locked");
    settings::Settings s;
    s.library_root = lib.string();
    EXPECT_FALSE(categories::filing_folder(*reader, s, "tickets"));
    ASSERT_TRUE(holder->exec("ROLLBACK"));
}

TEST_F(Categories, UpsertKeepsBuiltinAndCountersOfAnExistingRow) {
    exec("UPDATE categories SET auto_recycled=7, auto_recycle_skipped=3, auto_recycled_since_armed=5, "
         "auto_recycle_skipped_since_armed=2 WHERE code='tickets'");
    auto conn = catalog();
    CategoryRecord r{.code = "tickets", .display = "Gig tickets", .folder = "Gigs", .disposition = Disposition::recycle,
                     .builtin = false, .enabled = true, .needs_full_copy = true, .auto_recycle = true,
                     .auto_recycled = 100, .auto_recycle_skipped = 100, .auto_recycled_since_armed = 100,
                     .auto_recycle_skipped_since_armed = 100};
    ASSERT_TRUE(categories::insert_category(conn, r));
    EXPECT_EQ(row("tickets"), "'tickets'|'Gig tickets'|'Gigs'|'recycle'|1|1|1|1|7|3|5|2");

    // A new code is inserted whole, counters and builtin included.
    CategoryRecord pets{.code = "pets", .display = "Pets", .folder = "Pets", .disposition = Disposition::move,
                        .builtin = false, .enabled = false, .needs_full_copy = false, .auto_recycle = false,
                        .auto_recycled = 4, .auto_recycle_skipped = 3, .auto_recycled_since_armed = 2,
                        .auto_recycle_skipped_since_armed = 1};
    ASSERT_TRUE(categories::insert_category(conn, pets));
    EXPECT_EQ(row("pets"), "'pets'|'Pets'|'Pets'|'move'|0|0|0|0|4|3|2|1");
    EXPECT_EQ(categories::get_category(conn, "pets").value(), pets);

    ASSERT_TRUE(conn.exec("DROP TABLE categories"));
    auto failed = categories::insert_category(conn, pets);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The catalog would not accept that change: no such table: categories");
}

TEST_F(Categories, SwitchingOnArmsOnlyFromOffAndResetsTheSinceArmedCounters) {
    exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','Pets','move',0,1)");
    for (const char* code : {"memes", "screenshots", "anime", "boarding_passes", "tickets", "pets"}) {
        SCOPED_TRACE(code);
        exec(std::string("UPDATE categories SET auto_recycled=7, auto_recycle_skipped=3, auto_recycled_since_armed=5, "
                         "auto_recycle_skipped_since_armed=2 WHERE code='") + code + "'");
        const std::string before = row(code);

        Json on = ok(code, true);
        EXPECT_EQ(on["auto_recycle"], true);
        EXPECT_EQ(on["auto_recycled"], 7);
        EXPECT_EQ(on["auto_recycle_skipped"], 3);
        EXPECT_EQ(on["auto_recycled_since_armed"], 0);
        EXPECT_EQ(on["auto_recycle_skipped_since_armed"], 0);
        // Only the switch and the since-armed counters changed.
        std::string expected = before;
        expected.replace(expected.find("|0|7|3|5|2"), 10, "|1|7|3|0|0");
        EXPECT_EQ(row(code), expected);

        // Already on: the counters counted since arming stay.
        exec(std::string("UPDATE categories SET auto_recycled_since_armed=4, auto_recycle_skipped_since_armed=1 "
                         "WHERE code='") + code + "'");
        Json again = ok(code, true);
        EXPECT_EQ(again["auto_recycled_since_armed"], 4);
        EXPECT_EQ(again["auto_recycle_skipped_since_armed"], 1);
        EXPECT_EQ(row(code), expected.substr(0, expected.size() - 3) + "4|1");

        // Switching off keeps every counter; switching on again re-arms.
        Json off = ok(code, false);
        EXPECT_EQ(off["auto_recycle"], false);
        EXPECT_EQ(off["auto_recycled_since_armed"], 4);
        EXPECT_EQ(row(code), before.substr(0, before.size() - 3) + "4|1");
        EXPECT_EQ(ok(code, true)["auto_recycled_since_armed"], 0);
        EXPECT_EQ(row(code), expected);
    }
}

TEST_F(Categories, CategoriesThatNeverAutoRecycleAnswerTheirNoteAndChangeNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"others", kPhotographsNote}, {"raw", kNotAPlaceNote},   {"non_raw", kNotAPlaceNote},
        {"unsure", kUnsureNote},      {"unknown", kUnknownNote},
    };
    // An older version may have left one switched on; switching off is still allowed.
    exec("UPDATE categories SET auto_recycle=1, auto_recycled_since_armed=6 WHERE code='unknown'");
    for (const auto& [code, note] : cases) {
        SCOPED_TRACE(code);
        const std::string before = row(code);
        EXPECT_EQ(refused(code, true), note);
        EXPECT_EQ(row(code), before);

        Json off = ok(code, false);
        EXPECT_EQ(off["auto_recycle"], false);
        EXPECT_EQ(off["auto_recycle_refusal"], note);
    }
    EXPECT_EQ(row("unknown"), "'unknown'|'Unknown'|'Unknown'|'move'|1|1|0|0|0|0|6|0");
}

TEST_F(Categories, UnknownCodesAndAMissingLibraryAreRefused) {
    for (const char* code : {"pets", "Memes", " memes", ""})
        EXPECT_EQ(refused(code, true), std::string("Orrerium has no category called \u201c") + code + "\u201d.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 10);

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("memes", true), "Set a library folder in Settings first.");
    EXPECT_EQ(refused("nothing", false), "Set a library folder in Settings first.");
}

TEST_F(Categories, ABuiltInWhoseRowIsGoneIsStoredAgainFromItsDefault) {
    exec("DELETE FROM categories WHERE code='memes'");
    Json on = ok("memes", true);
    EXPECT_EQ(on["display"], "Memes");
    EXPECT_EQ(row("memes"), "'memes'|'Memes'|'Memes'|'move'|1|1|0|1|0|0|0|0");
}

TEST_F(Categories, AnUnreadableRowIsNeverOverwrittenWithTheDefault) {
    exec("UPDATE categories SET folder='My Memes', disposition='keep', auto_recycled='lots' WHERE code='memes'");
    const std::string before = row("memes");
    const std::string err = refused("memes", true);
    EXPECT_TRUE(err.starts_with("Orrerium could not read the category \u201cmemes\u201d from the catalog, so nothing "
                                "was changed: "))
        << err;
    EXPECT_EQ(row("memes"), before);
}

TEST_F(Categories, TheAnswerIsTheCategoryAsTheSettingsScreenShowsIt) {
    auto s = c.state.settings_copy();
    s.memes_dir = "  /elsewhere/my memes \t";
    s.unsure_dir = "   ";  // blank: the library folder is used
    c.state.replace_settings(s);
    exec("UPDATE categories SET folder='  Sorted\\Pets ', auto_recycled=9 WHERE code='anime';"
         "UPDATE categories SET enabled=0 WHERE code='screenshots';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','','move',0,1)");

    Json tickets = ok("tickets", true);
    std::vector<std::string> keys;
    for (auto it = tickets.begin(); it != tickets.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "display", "folder", "disposition", "builtin", "enabled",
                                              "is_virtual", "absolute_path", "routes", "recycle_refusal",
                                              "auto_recycle", "auto_recycle_refusal", "auto_recycled",
                                              "auto_recycle_skipped", "auto_recycled_since_armed",
                                              "auto_recycle_skipped_since_armed"}));
    EXPECT_EQ(tickets, (Json{{"code", "tickets"}, {"display", "Tickets"}, {"folder", "Tickets"},
                             {"disposition", "move"}, {"builtin", true}, {"enabled", false}, {"is_virtual", false},
                             {"absolute_path", (lib / "Tickets").string()}, {"routes", false},
                             {"recycle_refusal", ""}, {"auto_recycle", true}, {"auto_recycle_refusal", ""},
                             {"auto_recycled", 0}, {"auto_recycle_skipped", 0}, {"auto_recycled_since_armed", 0},
                             {"auto_recycle_skipped_since_armed", 0}}));

    struct Case {
        std::string code;
        std::string absolute_path;
        bool routes;
        bool is_virtual;
        std::string recycle_refusal;
    };
    const std::vector<Case> cases = {
        {"memes", "/elsewhere/my memes", true, false, ""},
        {"screenshots", (lib / "Screenshots").string(), false, false, ""},  // switched off
        {"unsure", (lib / "Unsure").string(), true, false, kUnsureNote},
        {"unknown", (lib / "Unknown").string(), true, false, kUnknownNote},
        {"anime", (lib / "Sorted" / "Pets").string(), false, false, ""},
        {"others", (lib / "Photographs").string(), false, false, ""},  // keep
        {"raw", "", false, true, ""},
        {"non_raw", "", false, true, ""},
        {"boarding_passes", (lib / "Boarding Passes").string(), true, false, ""},
        {"pets", "", true, false, ""},  // no folder
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        Json v = ok(k.code, false);
        EXPECT_EQ(v["code"], k.code);
        EXPECT_EQ(v["absolute_path"], k.absolute_path);
        EXPECT_EQ(v["routes"], k.routes);
        EXPECT_EQ(v["is_virtual"], k.is_virtual);
        EXPECT_EQ(v["recycle_refusal"], k.recycle_refusal);
    }
    EXPECT_EQ(ok("anime", false)["folder"], "  Sorted\\Pets ");
    EXPECT_EQ(ok("anime", false)["auto_recycled"], 9);

    // Without a usable library folder a category inside the library has no place on disk.
    s.library_root = " ";
    c.state.replace_settings(s);
    auto conn = catalog();
    auto tickets_record = categories::get_category(conn, "tickets");
    ASSERT_TRUE(tickets_record && *tickets_record);
    EXPECT_EQ(categories::category_view(conn, s, **tickets_record)->absolute_path, "");
    EXPECT_EQ(categories::category_view(conn, s, **categories::get_category(conn, "memes"))->absolute_path,
              "/elsewhere/my memes");
}

}  // namespace
