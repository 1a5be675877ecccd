// Categories on a fixture library: the reader and the upsert on the catalog itself, and the
// auto-recycle switch through the dispatcher exactly as the page calls it.
#include <gtest/gtest.h>

#include "categories/categories.h"
#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "settings/settings.h"
#include "sorting/meme.h"
#include "support/library_test.h"
#include "support/vault_env.h"

namespace categories_categories_test {

namespace fs = std::filesystem;
using categories::CategoryRecord;
using categories::Disposition;
using core::Json;

// Checks how a category's stored row, its built-in default and the user's settings combine into
// one answer, and that a refused change leaves the row as it was. The tests shape the table with
// raw SQL, act either through the category functions on a connection or through named calls on the
// dispatcher, and then compare the record or JSON that comes back with the raw row. Both routes
// reach the same catalog, so what a call stored can be read straight from the table. Settings have
// to be copied, edited and put back with replace_settings before a dispatcher call can see them.
class Categories : public testing_support::LibraryTest {
  protected:
    using LibraryTest::ok;
    using LibraryTest::refused;
    // The stored row as text, so that any change to any column shows.
    std::string row(const std::string& code) {
        auto conn = catalog();
        // quote() wraps text in single quotes, so spaces at either end show, and it prints a NULL
        // as a word where a bare NULL would turn the whole concatenation into NULL. The number
        // columns are joined bare. Everything comes back as text, so this also works on a row the
        // category reader refuses, such as one whose auto_recycled holds 'lots'.
        auto st = conn.prepare(
            "SELECT quote(code)||'|'||quote(display)||'|'||quote(folder)||'|'||quote(disposition)||'|'||"
            "builtin||'|'||enabled||'|'||needs_full_copy||'|'||auto_recycle||'|'||auto_recycled||'|'||"
            "auto_recycle_skipped||'|'||auto_recycled_since_armed||'|'||auto_recycle_skipped_since_armed "
            "FROM categories WHERE code=?1");
        EXPECT_TRUE(st);
        st->bind(1, code);
        auto more = st->step();
        EXPECT_TRUE(more);
        // A code without a row is a successful step that yields nothing, so it gives "(no row)"
        // and no failure. Tests rely on this to compare before and after for codes such as "Memes"
        // or "nobody".
        return more && *more ? st->column_text(0) : "(no row)";
    }
    int64_t count(const std::string& sql) {
        auto conn = catalog();
        // An empty result becomes -1, a number no COUNT(*) can return, so it cannot pass for a
        // real count.
        return conn.query_int(sql).value().value_or(-1);
    }
    // Hands back the bare result without judging it, so that ok and refused below can each expect
    // the opposite outcome of the same call.
    Result<Json> set(const std::string& code, bool on) {
        return c.call("category_set_auto_recycle", Json{{"code", code}, {"on", on}});
    }
    // A method named ok here would hide the base fixture's ok, which takes a call name and JSON
    // arguments; the using lines at the top keep both. The second argument picks one: a bool comes
    // here, a Json object goes to the base. On failure it records the error and returns a null
    // Json, so the test runs on.
    Json ok(const std::string& code, bool on) {
        auto a = set(code, on);
        EXPECT_TRUE(a) << code << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // If the call succeeds against expectation, the answer is printed and an empty string
    // returned, so a comparison with the expected message fails as well.
    std::string refused(const std::string& code, bool on) {
        auto a = set(code, on);
        EXPECT_FALSE(a) << code << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
};

// Applies to the auto-recycle switch only. Setting the disposition of "others" to recycle by hand
// is accepted, and its recycle_refusal is empty.
constexpr const char* kPhotographsNote =
    "\u201cPhotographs\u201d is where an ordinary picture lives \u2014 the one category Orrerium never deletes "
    "from and never switches off. It is not offered here at all.";
// Shared by "raw" and "non_raw", the two codes whose view reports is_virtual and an empty path.
constexpr const char* kNotAPlaceNote =
    "This describes what a file IS, not a place photos are filed, so nothing is ever routed here for an import to "
    "recycle.";
// Expected in two places, unlike the two notes above: as the refusal of auto-recycle and as the
// refusal of the recycle disposition. The note for "unknown" below is used the same way.
constexpr const char* kUnsureNote =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it "
    "from that folder.";
constexpr const char* kUnknownNote =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That "
    "is never a delete queue. Say what it is first \u2014 then recycle it from that folder.";

TEST_F(Categories, AFreshCatalogHoldsExactlyTheBuiltInDefaults) {
    auto conn = catalog();
    // The count matters for the loop below: get_category falls back to the built-in default when a
    // row is missing, so equality alone would not show that the rows are really stored.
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

    // A code that is neither stored nor built in is a successful read holding nothing, not an
    // error. Callers have to tell the two apart.
    EXPECT_EQ(categories::get_category(conn, "Memes").value(), std::nullopt);  // codes compare exactly
    EXPECT_FALSE(categories::builtin_category("pets"));
}

TEST_F(Categories, OnlyAMissingRowFallsBackToTheBuiltInAnUnreadableOneIsAnError) {
    // Sets up one row of each kind: a built-in that is missing, a built-in that is present but
    // unreadable, and a category of the user's own. SQLite keeps 'lots' as text because it cannot
    // be turned into a number, which is what makes the second one unreadable.
    exec("DELETE FROM categories WHERE code='memes';"
         "UPDATE categories SET folder='Shots', auto_recycled='lots' WHERE code='screenshots';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','Pets','recycle',0,1)");
    auto conn = catalog();
    EXPECT_EQ(categories::get_category(conn, "memes").value(), categories::builtin_category("memes"));
    // Columns count from zero: code is 0, display 1, folder 2, disposition 3, builtin 4, enabled
    // 5, needs_full_copy 6, auto_recycle 7, so auto_recycled is 8. Falling back to the default
    // here would hide the folder 'Shots' that the row holds.
    EXPECT_EQ(categories::get_category(conn, "screenshots").error(), "column 8 is not an integer");
    auto pets = categories::get_category(conn, "pets");
    ASSERT_TRUE(pets && *pets);
    EXPECT_EQ((*pets)->disposition, Disposition::recycle);
    EXPECT_FALSE((*pets)->builtin);
    EXPECT_EQ(categories::get_category(conn, "nobody").value(), std::nullopt);

    // A broken table: an error for every code, built in or not.
    ASSERT_TRUE(conn.exec("ALTER TABLE categories DROP COLUMN auto_recycle_skipped_since_armed"));
    // With the column gone the query itself cannot be prepared, so the error comes before any code
    // is compared. Even "nobody", which read as an empty result above, must now fail.
    for (const char* code : {"memes", "pets", "nobody"}) {
        auto read = categories::get_category(conn, code);
        ASSERT_FALSE(read) << code;
        EXPECT_EQ(read.error(), "no such column: auto_recycle_skipped_since_armed");
    }
    settings::Settings s;
    s.library_root = lib.string();
    EXPECT_FALSE(categories::filing_folder(conn, s, "memes"));
    // "raw" has no folder in any case, yet the read error must still come through and not be
    // replaced by an answer about its kind.
    EXPECT_EQ(categories::filing_folder(conn, s, "raw").error(), "no such column: auto_recycle_skipped_since_armed");
}

TEST_F(Categories, ALockedCatalogGivesAnErrorNotADefaultCategory) {
    (void)catalog();
    auto holder = catalog::Connection::open(lib / ".orrerium" / "catalog.db");
    ASSERT_TRUE(holder);
    // Lets the holder wait up to two seconds for its lock if another connection is still using the
    // file.
    ASSERT_TRUE(holder->set_busy_timeout(2000));
    // Another process holding the catalog for itself: every read is refused as busy.
    auto held = holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "UPDATE categories SET folder='Held' WHERE code='memes'");
    ASSERT_TRUE(held) << held.error();
    // Opened only once the lock is held. Opening still succeeds; it is the first read that fails,
    // and that is the failure under test.
    auto reader = catalog::Connection::open(lib / ".orrerium" / "catalog.db");
    ASSERT_TRUE(reader);
    // Two wrong answers are possible here: the shipped folder "Memes" or the holder's uncommitted
    // "Held". The message below prints whichever one turned up.
    auto memes = categories::get_category(*reader, "memes");
    ASSERT_FALSE(memes) << "answered " << (memes && *memes ? (*memes)->folder : "nothing");
    EXPECT_EQ(memes.error(), "database is locked");
    settings::Settings s;
    s.library_root = lib.string();
    EXPECT_FALSE(categories::filing_folder(*reader, s, "tickets"));
    // Drops the uncommitted folder change, so the catalog is left with its own value.
    ASSERT_TRUE(holder->exec("ROLLBACK"));
}

TEST_F(Categories, UpsertKeepsBuiltinAndCountersOfAnExistingRow) {
    // Four different numbers, so that a counter written to the wrong column would show in the row.
    exec("UPDATE categories SET auto_recycled=7, auto_recycle_skipped=3, auto_recycled_since_armed=5, "
         "auto_recycle_skipped_since_armed=2 WHERE code='tickets'");
    auto conn = catalog();
    // Every field differs from the stored row on purpose. The 100s and builtin=false are the
    // values that must not get through.
    CategoryRecord r{.code = "tickets", .display = "Gig tickets", .folder = "Gigs", .disposition = Disposition::recycle,
                     .builtin = false, .enabled = true, .needs_full_copy = true, .auto_recycle = true,
                     .auto_recycled = 100, .auto_recycle_skipped = 100, .auto_recycled_since_armed = 100,
                     .auto_recycle_skipped_since_armed = 100};
    ASSERT_TRUE(categories::insert_category(conn, r));
    // The display, folder, disposition and three switches come from the record, while builtin
    // stays 1 and the counters stay 7, 3, 5 and 2. An edit made from an older copy of a record
    // therefore cannot set the counters back or turn a built-in into a user's category.
    EXPECT_EQ(row("tickets"), "'tickets'|'Gig tickets'|'Gigs'|'recycle'|1|1|1|1|7|3|5|2");

    // A new code is inserted whole, counters and builtin included.
    CategoryRecord pets{.code = "pets", .display = "Pets", .folder = "Pets", .disposition = Disposition::move,
                        .builtin = false, .enabled = false, .needs_full_copy = false, .auto_recycle = false,
                        .auto_recycled = 4, .auto_recycle_skipped = 3, .auto_recycled_since_armed = 2,
                        .auto_recycle_skipped_since_armed = 1};
    ASSERT_TRUE(categories::insert_category(conn, pets));
    EXPECT_EQ(row("pets"), "'pets'|'Pets'|'Pets'|'move'|0|0|0|0|4|3|2|1");
    // Reading back must give an equal record, so the writer and the reader agree on every field.
    EXPECT_EQ(categories::get_category(conn, "pets").value(), pets);

    ASSERT_TRUE(conn.exec("DROP TABLE categories"));
    // A failed statement comes back as an error value with SQLite's own text after the fixed
    // opening words.
    auto failed = categories::insert_category(conn, pets);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The catalog would not accept that change: no such table: categories");
}

TEST_F(Categories, SwitchingOnArmsOnlyFromOffAndResetsTheSinceArmedCounters) {
    exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','Pets','move',0,1)");
    // These are the codes that may be switched on. "tickets" is disabled and "pets" is not built
    // in, which shows that neither fact blocks auto-recycle.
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
        // The ten characters are auto_recycle followed by the four counters. "|0|7|3|5|2" becomes
        // "|1|7|3|0|0": the switch goes on, the lifetime totals 7 and 3 stay, and the two
        // since-armed counters start from zero.
        expected.replace(expected.find("|0|7|3|5|2"), 10, "|1|7|3|0|0");
        EXPECT_EQ(row(code), expected);

        // Already on: the counters counted since arming stay.
        exec(std::string("UPDATE categories SET auto_recycled_since_armed=4, auto_recycle_skipped_since_armed=1 "
                         "WHERE code='") + code + "'");
        Json again = ok(code, true);
        EXPECT_EQ(again["auto_recycled_since_armed"], 4);
        EXPECT_EQ(again["auto_recycle_skipped_since_armed"], 1);
        // Cutting the last three characters removes "0|0", and "4|1" takes their place. A second
        // switch-on that reset the counters would leave the zeros.
        EXPECT_EQ(row(code), expected.substr(0, expected.size() - 3) + "4|1");

        // Switching off keeps every counter; switching on again re-arms.
        Json off = ok(code, false);
        EXPECT_EQ(off["auto_recycle"], false);
        EXPECT_EQ(off["auto_recycled_since_armed"], 4);
        // The row from before ends in "5|2" and has the switch at 0, so replacing that ending
        // gives the row expected after switching off.
        EXPECT_EQ(row(code), before.substr(0, before.size() - 3) + "4|1");
        // Going from off to on is what resets the counters, so the 4 and 1 kept while it was off
        // are cleared now.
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
    // For "unknown" the switch is already on in the table, and asking for on is refused all the
    // same. The check looks at the category, not at whether the call would change anything.
    for (const auto& [code, note] : cases) {
        SCOPED_TRACE(code);
        const std::string before = row(code);
        EXPECT_EQ(refused(code, true), note);
        EXPECT_EQ(row(code), before);

        Json off = ok(code, false);
        EXPECT_EQ(off["auto_recycle"], false);
        // The note is part of the answer even when the call succeeds, so a page can explain the
        // missing switch without having to try it first.
        EXPECT_EQ(off["auto_recycle_refusal"], note);
    }
    // The switch went from 1 to 0 and the since-armed count of 6 was kept.
    EXPECT_EQ(row("unknown"), "'unknown'|'Unknown'|'Unknown'|'move'|1|1|0|0|0|0|6|0");
}

TEST_F(Categories, UnknownCodesAndAMissingLibraryAreRefused) {
    // Wrong case, a leading space and an empty code are all quoted back as given: codes are
    // neither trimmed nor matched loosely.
    for (const char* code : {"pets", "Memes", " memes", ""})
        EXPECT_EQ(refused(code, true), std::string("Orrerium has no category called \u201c") + code + "\u201d.");
    // A refused code must not leave a new row behind; only the ten built-ins are there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 10);

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("memes", true), "Set a library folder in Settings first.");
    // "nothing" is no category either, yet the answer is about the library. That check comes
    // first, since there is no catalog to look in without it.
    EXPECT_EQ(refused("nothing", false), "Set a library folder in Settings first.");
}

TEST_F(Categories, ABuiltInWhoseRowIsGoneIsStoredAgainFromItsDefault) {
    exec("DELETE FROM categories WHERE code='memes'");
    Json on = ok("memes", true);
    EXPECT_EQ(on["display"], "Memes");
    // The whole default is written, not just the switch: builtin and enabled are 1 and the
    // counters zero. Only auto_recycle differs from the shipped row.
    EXPECT_EQ(row("memes"), "'memes'|'Memes'|'Memes'|'move'|1|1|0|1|0|0|0|0");
}

TEST_F(Categories, AnUnreadableRowIsNeverOverwrittenWithTheDefault) {
    // The folder and disposition differ from the default, so the row holds choices that would be
    // lost if the failed read were treated as a missing row.
    exec("UPDATE categories SET folder='My Memes', disposition='keep', auto_recycled='lots' WHERE code='memes'");
    const std::string before = row("memes");
    const std::string err = refused("memes", true);
    // Only the fixed part is compared; the reader's own reason follows the colon.
    EXPECT_TRUE(err.starts_with("Orrerium could not read the category \u201cmemes\u201d from the catalog, so nothing "
                                "was changed: "))
        << err;
    EXPECT_EQ(row("memes"), before);
}

TEST_F(Categories, TheAnswerIsTheCategoryAsTheSettingsScreenShowsIt) {
    auto s = c.state.settings_copy();
    // Spaces and the tab at either end are dropped from the path, but the space inside "my memes"
    // stays.
    s.memes_dir = "  /elsewhere/my memes \t";
    s.unsure_dir = "   ";  // blank: the library folder is used
    c.state.replace_settings(s);
    exec("UPDATE categories SET folder='  Sorted\\Pets ', auto_recycled=9 WHERE code='anime';"
         "UPDATE categories SET enabled=0 WHERE code='screenshots';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
         "VALUES ('pets','Pets','','move',0,1)");

    Json tickets = ok("tickets", true);
    std::vector<std::string> keys;
    // Walking the object gives the keys in the order they were added, so this pins the order of
    // the fields as well as their names.
    for (auto it = tickets.begin(); it != tickets.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "display", "folder", "disposition", "builtin", "enabled",
                                              "is_virtual", "absolute_path", "routes", "recycle_refusal",
                                              "auto_recycle", "auto_recycle_refusal", "auto_recycled",
                                              "auto_recycle_skipped", "auto_recycled_since_armed",
                                              "auto_recycle_skipped_since_armed"}));
    // The switches are independent: tickets is disabled and routes nothing, yet auto_recycle is on
    // and the absolute path is still filled in.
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
    // In these rows routes is false when the category is disabled, set to keep, or virtual. A
    // missing folder does not make it false: "pets" has an empty path and still routes. A disabled
    // category keeps its path, as "screenshots" shows.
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
        // Switching off is allowed for each of these codes, which makes it a way to fetch the view
        // through the dispatcher.
        Json v = ok(k.code, false);
        EXPECT_EQ(v["code"], k.code);
        EXPECT_EQ(v["absolute_path"], k.absolute_path);
        EXPECT_EQ(v["routes"], k.routes);
        EXPECT_EQ(v["is_virtual"], k.is_virtual);
        EXPECT_EQ(v["recycle_refusal"], k.recycle_refusal);
    }
    // The stored text comes back untouched, while the path was built from a trimmed copy with the
    // backslash read as a separator: "  Sorted\Pets " gives Sorted, then Pets, under the library.
    EXPECT_EQ(ok("anime", false)["folder"], "  Sorted\\Pets ");
    EXPECT_EQ(ok("anime", false)["auto_recycled"], 9);

    // Without a usable library folder a category inside the library has no place on disk.
    s.library_root = " ";
    c.state.replace_settings(s);
    auto conn = catalog();
    auto tickets_record = categories::get_category(conn, "tickets");
    ASSERT_TRUE(tickets_record && *tickets_record);
    EXPECT_EQ(categories::category_view(conn, s, **tickets_record)->absolute_path, "");
    // The memes folder from the settings is a full path of its own, so it does not depend on the
    // library root.
    EXPECT_EQ(categories::category_view(conn, s, **categories::get_category(conn, "memes"))->absolute_path,
              "/elsewhere/my memes");
}

// ---- the list and the setters, through the dispatcher

TEST_F(Categories, TheListHoldsEveryBuiltInThenTheUsersOwnInByteOrder) {
    exec("DELETE FROM categories WHERE code='memes';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) VALUES "
         "('pets','Pets','Pets','move',0,1), ('Zoo','Zoo','Zoo','keep',0,1)");
    Json list = ok("categories_list");
    std::vector<std::string> codes;
    for (const auto& v : list) codes.push_back(v["code"]);
    // Byte order puts capitals first: "Z" sorts before "p", so "Zoo" comes ahead of "pets". Both
    // still follow "unsure", because the built-ins form a group of their own at the front.
    EXPECT_EQ(codes, (std::vector<std::string>{"anime", "boarding_passes", "memes", "non_raw", "others", "raw",
                                               "screenshots", "tickets", "unknown", "unsure", "Zoo", "pets"}));
    EXPECT_EQ(list[2]["display"], "Memes");  // the missing row reads as its default
    EXPECT_EQ(list[2]["absolute_path"], (lib / "Memes").string());
}

TEST_F(Categories, ABusyOrBrokenCatalogIsAnErrorNotTheDefaults) {
    // A row the user changed that cannot be read must not show as the shipped default.
    exec("UPDATE categories SET folder='Mine', auto_recycled='lots' WHERE code='memes'");
    // One unreadable row fails the whole list; it is neither skipped nor shown with default
    // values.
    EXPECT_EQ(refused("categories_list"),
              "Orrerium could not read the categories from the catalog: column 8 is not an integer");

    const std::string before = row("memes");
    // Each call has valid arguments, so the unreadable row is the only thing left that can stop
    // it.
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"category_set_enabled", Json{{"code", "memes"}, {"enabled", false}}},
             {"category_set_disposition", Json{{"code", "memes"}, {"disposition", "keep"}}},
             {"category_set_folder", Json{{"code", "memes"}, {"folder", "Other"}}},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, args),
                  "Orrerium could not read the category \u201cmemes\u201d from the catalog, so nothing was changed: "
                  "column 8 is not an integer");
        EXPECT_EQ(row("memes"), before);
    }
    // Another category's unreadable row stops a folder change too: its folder cannot be
    // checked against.
    EXPECT_EQ(refused("category_set_folder", Json{{"code", "tickets"}, {"folder", "Other"}}),
              "Orrerium could not read the other categories' folders from the catalog, so nothing was changed: column "
              "8 is not an integer");
}

TEST_F(Categories, DispositionWordsAreCheckedExactlyAndPerCategory) {
    struct Case {
        std::string code, disposition, refusal;
    };
    // An empty refusal marks a change that must succeed. "raw" accepts keep because nothing has to
    // move, but not move, as it has no folder. "others" accepts recycle here even though the
    // auto-recycle switch refuses it.
    const std::vector<Case> cases = {
        {"memes", "Move", "\u201cMove\u201d is not one of keep, move or recycle."},
        {"memes", " move", "\u201c move\u201d is not one of keep, move or recycle."},
        {"raw", "keep", ""},
        {"raw", "move",
         "\u201cRAW files\u201d describes what a file IS, not where it goes, so it has no folder to move anything "
         "into."},
        {"unsure", "recycle", kUnsureNote},
        {"unknown", "recycle", kUnknownNote},
        {"others", "recycle", ""},
        {"unsure", "keep", ""},
        {"Memes", "keep", "Orrerium has no category called \u201cMemes\u201d."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code + " " + k.disposition);
        const std::string before = row(k.code);
        auto a = c.call("category_set_disposition", Json{{"code", k.code}, {"disposition", k.disposition}});
        if (k.refusal.empty()) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ((*a)["disposition"], k.disposition);
            auto conn = catalog();
            // Reads the row again, so an answer that merely echoed the argument would not pass.
            EXPECT_EQ((*categories::get_category(conn, k.code))->disposition,
                      categories::parse_disposition(k.disposition));
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), k.refusal);
            EXPECT_EQ(row(k.code), before);
        }
    }
    // A word in the wrong case is refused before the catalog is even looked for.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("category_set_disposition", Json{{"code", "memes"}, {"disposition", "KEEP"}}),
              "\u201cKEEP\u201d is not one of keep, move or recycle.");
    // The same call with a valid word gets as far as the library check, which shows the order of
    // the two checks.
    EXPECT_EQ(refused("category_set_disposition", Json{{"code", "memes"}, {"disposition", "keep"}}),
              "Set a library folder in Settings first.");
}

TEST_F(Categories, SwitchingOnAndOffChangesOnlyTheSwitch) {
    const std::string before = row("tickets");
    Json on = ok("category_set_enabled", Json{{"code", "tickets"}, {"enabled", true}});
    EXPECT_EQ(on["enabled"], true);
    // tickets is set to move and has a folder, so enabling it is enough to make it route.
    EXPECT_EQ(on["routes"], true);
    EXPECT_EQ(row("tickets"), "'tickets'|'Tickets'|'Tickets'|'move'|1|1|0|0|0|0|0|0");
    EXPECT_EQ(ok("category_set_enabled", Json{{"code", "tickets"}, {"enabled", false}})["routes"], false);
    EXPECT_EQ(row("tickets"), before);
    EXPECT_EQ(ok("category_set_enabled", Json{{"code", "others"}, {"enabled", false}})["enabled"], false);
    EXPECT_EQ(refused("category_set_enabled", Json{{"code", "pets"}, {"enabled", true}}),
              "Orrerium has no category called \u201cpets\u201d.");
    // The text "yes" is not taken as true. It is turned down while the arguments are read, and
    // only the start of that message is compared.
    EXPECT_TRUE(refused("category_set_enabled", Json{{"code", "memes"}, {"enabled", "yes"}}).starts_with("invalid args"));
}

TEST_F(Categories, AFolderIsStoredTrimmedAsTypedAndRefusedByItsRule) {
    // This also prepares the table below: memes now holds "Sorted/Funny Things", the folder one of
    // its cases runs into.
    Json memes = ok("category_set_folder", Json{{"code", "memes"}, {"folder", "  Sorted/Funny Things \t"}});
    EXPECT_EQ(memes["folder"], "Sorted/Funny Things");
    EXPECT_EQ(memes["absolute_path"], (lib / "Sorted" / "Funny Things").string());
    EXPECT_EQ(row("memes"), "'memes'|'Memes'|'Sorted/Funny Things'|'move'|1|1|0|0|0|0|0|0");

    struct Case {
        std::string code, folder, refusal;
    };
    // The clash check ignores case and treats both slashes alike, so "sorted\funny things" meets
    // "Sorted/Funny Things". Names differing only in those ways are one folder on Windows. The
    // messages quote the other category's folder as it is stored.
    const std::vector<Case> cases = {
        {"raw", "Raws", "\u201cRAW files\u201d describes what a file IS, not where it goes. It has no folder."},
        {"tickets", " \t ",
         "\u201cTickets\u201d has to go somewhere. Give it a folder name, or set it to \u201ckeep\u201d if you want its "
         "photos left where they are."},
        {"tickets", "D:\\Tickets", "A category folder is a name inside your library, not a full path \u2014 that is "
                                    "what keeps a route on the same drive as your pictures."},
        {"tickets", "\\Tickets", "A category folder is a name inside your library, not a full path \u2014 that is "
                                   "what keeps a route on the same drive as your pictures."},
        {"tickets", "Old\\..\\..\\Tickets", "A category folder cannot climb out of your library."},
        // The climb is named before the empty step its trailing slash also makes, and a full path
        // before the climb.
        {"tickets", "Old\\..\\", "A category folder cannot climb out of your library."},
        {"tickets", "/..", "A category folder is a name inside your library, not a full path \u2014 that is what "
                           "keeps a route on the same drive as your pictures."},
        {"tickets", "Tickets\\", "That folder name has an empty step in it. Take out the extra slash."},
        {"tickets", "sorted\\funny things",
         "\u201cMemes\u201d already files its photos into \u201cSorted/Funny Things\u201d. Two categories cannot share "
         "one folder \u2014 Windows would merge them."},
        {"tickets", "ANIME & animated",  // switched off, still holds its folder
         "\u201cAnime & Animated\u201d already files its photos into \u201cAnime & Animated\u201d. Two categories "
         "cannot share one folder \u2014 Windows would merge them."},
        {"nobody", "Nobody", "Orrerium has no category called \u201cnobody\u201d."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code + " " + k.folder);
        const std::string before = row(k.code);
        EXPECT_EQ(refused("category_set_folder", Json{{"code", k.code}, {"folder", k.folder}}), k.refusal);
        EXPECT_EQ(row(k.code), before);
    }
    // A category keeps its own folder in another case.
    EXPECT_EQ(ok("category_set_folder", Json{{"code", "memes"}, {"folder", "SORTED\\funny things"}})["folder"],
              "SORTED\\funny things");
    // The user's own folder setting still decides where memes go.
    auto s = c.state.settings_copy();
    s.memes_dir = "/elsewhere";
    c.state.replace_settings(s);
    // The row takes the folder "Memes", but the path shown comes from the settings for as long as
    // memes_dir is set.
    EXPECT_EQ(ok("category_set_folder", Json{{"code", "memes"}, {"folder", "Memes"}})["absolute_path"], "/elsewhere");
}

// ---- routing facts

TEST_F(Categories, RoutingFactsAnswerTheSameQuestionTheSameWay) {
    // anime is switched on so that its refusal below is about the detector and not about the
    // switch.
    exec("UPDATE categories SET enabled=1 WHERE code='anime';"
         "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) VALUES "
         "('pets','Pets','Pets','keep',0,1)");
    auto conn = catalog();
    struct Case {
        std::string code, answer;
    };
    // "others" is accepted although its disposition is keep, so filing a photo by hand does not
    // depend on the disposition.
    const std::vector<Case> fileable = {
        {"boarding_passes", "boarding_passes"},
        {"memes", "memes"},
        {"others", "others"},
        {"tickets",
         "\u201cTickets\u201d is switched off, so nothing is filed there. Turn it back on under Settings, then try "
         "again."},
        {"raw", "\u201cRAW files\u201d describes a kind of file, not a place to keep one \u2014 no photo can be moved "
                "there."},
        {"anime", "Orrerium cannot file photos into \u201cAnime & Animated\u201d yet \u2014 the folder is set up, but "
                  "nothing moves there until the detector for it ships."},
        {"pets", "Orrerium cannot file photos into \u201cPets\u201d yet \u2014 the folder is set up, but nothing moves "
                 "there until the detector for it ships."},
        {"Memes", "Orrerium has no category called \u201cMemes\u201d."},
    };
    for (const auto& k : fileable) {
        SCOPED_TRACE(k.code);
        auto kind = categories::require_fileable(conn, k.code);
        // Success and failure are both turned into text, which lets one table hold either the
        // routed code or the whole error message.
        EXPECT_EQ(kind ? std::string(categories::routed_kind_code(*kind)) : kind.error(), k.answer);
    }

    exec("UPDATE categories SET enabled=0 WHERE code='screenshots'");
    struct Filter {
        std::string code, selected, condition;
    };
    // The condition is a piece of SQL on the photos' routed_kind. Photographs are the rows where
    // it is NULL, so they need IS NULL; an equals test would match nothing. The code is trimmed
    // here, and one that is empty, switched off or virtual falls back to "others" without an
    // error.
    const std::vector<Filter> filters = {
        {"  memes ", "memes", "routed_kind='memes'"},
        {"unknown", "unknown", "routed_kind='unknown'"},
        {"screenshots", "others", "routed_kind IS NULL"},  // switched off
        {"tickets", "others", "routed_kind IS NULL"},
        {"", "others", "routed_kind IS NULL"},
        {"raw", "others", "routed_kind IS NULL"},
    };
    for (const auto& k : filters) {
        SCOPED_TRACE(k.code);
        auto f = categories::routed_kind_filter(conn, k.code);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->code, k.selected);
        EXPECT_EQ(f->condition, k.condition);
    }
    exec("DELETE FROM categories WHERE code='others'");
    // With its row gone, "others" still has its name from the built-in default, so the fallback
    // filter can always be labelled.
    EXPECT_EQ(categories::routed_kind_filter(conn, "others")->display, "Photographs");

    using categories::RoutedKind;
    // Verdicts are matched exactly: "Meme" with a capital counts as an ordinary photo. They are
    // singular words, unlike the category codes, so "ticket" leads to tickets.
    EXPECT_EQ(categories::kind_for_verdict("photo"), RoutedKind::others);
    EXPECT_EQ(categories::kind_for_verdict("Meme"), RoutedKind::others);
    EXPECT_EQ(categories::kind_for_verdict("boarding_pass"), RoutedKind::boarding_passes);
    EXPECT_EQ(categories::kind_for_verdict("ticket"), RoutedKind::tickets);
    // "unknown" is not a routed kind to this parser, even though the filter above builds a
    // condition for it.
    EXPECT_EQ(categories::parse_routed_kind("unknown"), std::nullopt);
    EXPECT_EQ(categories::parse_routed_kind("anime"), std::nullopt);
    EXPECT_EQ(categories::parse_routed_kind("tickets"), RoutedKind::tickets);

    // Why a photo may never be routed as a meme: the first reason in the order video, RAW file,
    // the user's mark.
    struct Never {
        std::string name;
        bool video, raw_linked, marked;
        std::string reason;  // empty: none
    };
    // The first case has all three reasons and must name the video. A RAW file is known by its
    // last extension in any case, or by the raw_linked flag, which is why "plain.jpg" counts as
    // one and "photo.cr2.jpg" does not.
    const std::vector<Never> never = {
        {"clip.CR2", true, true, true, "videos are never scored for memes"},
        {"IMG_1.CR2", false, false, true, "a RAW file is never a meme"},
        {"scan.dng", false, false, false, "a RAW file is never a meme"},
        {"plain.jpg", false, true, false, "a RAW file is never a meme"},
        {"README", false, false, false, ""},
        {"README", false, false, true, "you marked this as not a meme"},
        {"cr2", false, false, false, ""},  // no dot: no extension
        {"photo.cr2.jpg", false, false, false, ""},
    };
    for (const auto& k : never) {
        SCOPED_TRACE(k.name);
        // No reason becomes an empty string, matching the empty reason in the table.
        EXPECT_EQ(std::string(meme::store_meme_score(k.name, k.video, k.raw_linked, k.marked).value_or("")), k.reason);
    }

    // A catalog that cannot be read never reads as the photographs.
    ASSERT_TRUE(conn.exec("ALTER TABLE categories DROP COLUMN auto_recycle_skipped_since_armed"));
    // Dropping the column comes last because every read of the table after it fails. Unlike a
    // switched-off code, which falls back to "others", a failed read has to stay an error.
    EXPECT_FALSE(categories::routed_kind_filter(conn, "memes"));
    EXPECT_FALSE(categories::require_fileable(conn, "memes"));
}

}  // namespace
