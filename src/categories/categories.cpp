/*
 * Reads and writes the rows of the catalog's categories table, lays the built-in defaults under
 * them, and answers the commands that list and change categories. A setter opens the settings and
 * the catalog, loads one record through category_to_change, applies the rules its field has, and
 * upserts the whole record before answering it as a view. A built-in category with no row is
 * answered from its default and gets a row when a setter first stores it. The same lookup feeds
 * the filing side, which turns a code into a folder, a routed kind or an SQL condition. No state
 * is kept here between calls: each command opens the catalog anew.
 */
#include "categories/categories.h"

#include <algorithm>
#include <filesystem>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "catalog/rows.h"
#include "categories/folder_names.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace categories {

namespace {

// The order is a contract: read_row takes these by position, 0 to 11, and insert_category binds
// them as ?1 to ?12. A column added or moved here has to change in both.
constexpr std::string_view kColumns =
    "code, display, folder, disposition, builtin, enabled, needs_full_copy, auto_recycle, auto_recycled, "
    "auto_recycle_skipped, auto_recycled_since_armed, auto_recycle_skipped_since_armed";

constexpr std::string_view kNotAPlaceNote =
    "This describes what a file IS, not a place photos are filed, so nothing is ever routed here for an import to "
    "recycle.";
constexpr std::string_view kPhotographsNote =
    "\u201cPhotographs\u201d is where an ordinary picture lives \u2014 the one category Orrerium never deletes from "
    "and never switches off. It is not offered here at all.";

std::string in_quotes(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

// Fails on the first column that does not read as its kind, so a caller never gets a half-filled
// record. A disposition word that is not known is no error: it reads as keep, and such a category
// does not route.
Result<CategoryRecord> read_row(const catalog::Statement& st) {
    CategoryRecord r;
    auto code = catalog::rows::text(st, 0);
    if (!code) return fail(code.error());
    auto display = catalog::rows::text(st, 1);
    if (!display) return fail(display.error());
    auto folder = catalog::rows::text(st, 2);
    if (!folder) return fail(folder.error());
    auto disposition = catalog::rows::text(st, 3);
    if (!disposition) return fail(disposition.error());
    r.code = std::move(*code);
    r.display = std::move(*display);
    r.folder = std::move(*folder);
    r.disposition = parse_disposition(*disposition);
    int64_t numbers[8];
    // Columns 4 to 11 are all integers, and numbers[i] holds column 4 + i: numbers[3] is column 7,
    // auto_recycle, and numbers[4] to numbers[7] are the four counters.
    for (int i = 0; i < 8; ++i) {
        auto n = catalog::rows::integer(st, 4 + i);
        if (!n) return fail(n.error());
        numbers[i] = *n;
    }
    r.builtin = numbers[0] != 0;
    r.enabled = numbers[1] != 0;
    r.needs_full_copy = numbers[2] != 0;
    r.auto_recycle = numbers[3] != 0;
    r.auto_recycled = numbers[4];
    r.auto_recycle_skipped = numbers[5];
    r.auto_recycled_since_armed = numbers[6];
    r.auto_recycle_skipped_since_armed = numbers[7];
    return r;
}

// The stored row of the code: none when there is no row, an error when the catalog could
// not be read or the row holds values of the wrong kind.
Result<std::optional<CategoryRecord>> read_stored(catalog::Connection& conn, std::string_view code) {
    auto st = conn.prepare("SELECT " + std::string(kColumns) + " FROM categories WHERE code=?1");
    if (!st) return fail(st.error());
    st->bind(1, code);
    auto row = st->step();
    if (!row) return fail(row.error());
    // No row is a success holding nothing, kept apart from the errors above: get_category may fall
    // back to the built-in default for this answer only.
    if (!*row) return std::optional<CategoryRecord>();
    auto record = read_row(*st);
    if (!record) return fail(record.error());
    return std::optional<CategoryRecord>(std::move(*record));
}

// Folder texts written on Windows separate their steps with "\"; a category folder is
// always a name inside the library, so both separators mean a step here.
std::filesystem::path join_folder(std::filesystem::path root, std::string_view folder) {
    // Empty steps are dropped, so "Trips\2020//June/" adds Trips, 2020 and June. A leading
    // separator is dropped the same way; a step that began with "/" would make the append replace
    // the root instead of extending it.
    std::string step;
    for (char ch : folder) {
        if (ch == '\\' || ch == '/') {
            if (!step.empty()) root /= step;
            step.clear();
        } else {
            step += ch;
        }
    }
    // The last name has no separator after it to push it, so it is added here.
    if (!step.empty()) root /= step;
    return root;
}

// The settings and the catalog every category command works on.
struct Road {
    // Held for the whole command, so its checks and the view it answers work from one set of
    // settings, even if they are changed elsewhere meanwhile.
    settings::Settings settings;
    catalog::Connection conn;
};
// The blank test has to come before the root is dereferenced for opening the catalog. It also
// gives a user who has chosen no folder that sentence instead of an error from the catalog.
Result<Road> open_road(command::CallContext& ctx) {
    auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());
    return Road{std::move(s), std::move(*conn)};
}

// The category a setter changes. A row that exists but cannot be read is never replaced by
// the built-in default: the upsert would overwrite the user's folder, disposition and switch.
Result<CategoryRecord> category_to_change(catalog::Connection& conn, std::string_view code) {
    // The lookup includes the built-in defaults, so a built-in category without a row can be
    // changed too; storing it then creates the row.
    auto record = get_category(conn, code);
    if (!record)
        return fail("Orrerium could not read the category " + in_quotes(code) +
                    " from the catalog, so nothing was changed: " + record.error());
    // Reached only when the code has neither a row nor a built-in default, so a setter cannot
    // create a category from an unknown code.
    if (!*record) return fail(no_such_category(code));
    return std::move(**record);
}

// Writes the record and answers it as the settings screen shows it.
Result<CategoryView> store_and_show(Road& road, const CategoryRecord& record) {
    // The write comes first, so when the view below fails the change is already stored. The view
    // is made from the record in hand, not from a second read; its counters are the ones read
    // before the write, which the upsert leaves alone on an existing row.
    if (auto written = insert_category(road.conn, record); !written) return fail(written.error());
    auto view = category_view(road.conn, road.settings, record);
    if (!view)
        return fail("Orrerium could not read the category " + in_quotes(record.code) +
                    " from the catalog: " + view.error());
    return view;
}

}  // namespace

std::string no_such_category(std::string_view code) {
    return "Orrerium has no category called " + in_quotes(code) + ".";
}

// The words stored in the catalog and sent in the JSON; parse_disposition turns the same three
// back.
std::string_view disposition_text(Disposition d) {
    switch (d) {
        case Disposition::move: return "move";
        case Disposition::recycle: return "recycle";
        case Disposition::keep: break;
    }
    return "keep";
}

// Matches exactly, so "Recycle" reads as keep. category_set_disposition therefore checks the word
// itself first, or a misspelt request would be stored as keep without a complaint.
Disposition parse_disposition(std::string_view text) {
    if (text == "move") return Disposition::move;
    if (text == "recycle") return Disposition::recycle;
    return Disposition::keep;
}

// These two codes have no folder, never route, cannot be set to move and cannot be armed for
// auto-recycle. The functions below ask here, so another code of this sort needs adding only in
// this place.
bool is_virtual(std::string_view code) { return code == "raw" || code == "non_raw"; }

// The default table has no needs_full_copy, so it is derived here and is true for "others" alone.
// The auto-recycle switch and counters stay as CategoryRecord initialises them.
std::optional<CategoryRecord> builtin_category(std::string_view code) {
    for (const auto& b : catalog::kBuiltinCategories) {
        if (b.code != code) continue;
        CategoryRecord r;
        r.code = std::string(b.code);
        r.display = std::string(b.display);
        r.folder = std::string(b.folder);
        r.disposition = parse_disposition(b.disposition);
        r.builtin = true;
        r.enabled = b.enabled;
        r.needs_full_copy = b.code == "others";
        return r;
    }
    return std::nullopt;
}

// A stored row wins over the default. A failed read is passed on and not covered by the default,
// because a setter would then write that default over the user's row.
Result<std::optional<CategoryRecord>> get_category(catalog::Connection& conn, std::string_view code) {
    auto stored = read_stored(conn, code);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(*stored);
    return builtin_category(code);
}

Result<std::vector<CategoryRecord>> list_categories(catalog::Connection& conn) {
    auto st = conn.prepare("SELECT " + std::string(kColumns) + " FROM categories ORDER BY builtin DESC, code");
    if (!st) return fail(st.error());
    std::vector<CategoryRecord> list;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto record = read_row(*st);
        if (!record) return fail(record.error());
        list.push_back(std::move(*record));
    }
    // Built-in categories without a row are added from their defaults, so the list is complete
    // before a setter has ever stored them.
    for (const auto& b : catalog::kBuiltinCategories) {
        const bool present = std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.code == b.code; });
        // The dereference always finds a value, since b.code comes from the table builtin_category
        // searches.
        if (!present) list.push_back(*builtin_category(b.code));
    }
    // The query's order no longer holds once defaults are appended. Stored built-in "b" and user
    // category "a", with built-in "c" missing, arrive as b, a, c and leave as b, c, a: built-ins
    // first, then by code.
    std::stable_sort(list.begin(), list.end(), [](const CategoryRecord& a, const CategoryRecord& b) {
        if (a.builtin != b.builtin) return a.builtin;
        return a.code < b.code;
    });
    return list;
}

// Inserts a new row or updates the one with the same code. On a conflict the builtin flag and the
// four counters are left out of the update, so saving a record read a moment ago cannot put back
// older counts; the values bound for them matter only when the row is new.
Status insert_category(catalog::Connection& conn, const CategoryRecord& r) {
    auto st = conn.prepare(
        "INSERT INTO categories(" + std::string(kColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT(code) DO UPDATE SET display=excluded.display, folder=excluded.folder,"
        " disposition=excluded.disposition, enabled=excluded.enabled, needs_full_copy=excluded.needs_full_copy,"
        " auto_recycle=excluded.auto_recycle");
    if (!st) return fail("The catalog would not accept that change: " + st.error());
    // The numbers follow the order of kColumns; builtin is ?5 and the counters are ?9 to ?12.
    st->bind(1, r.code).bind(2, r.display).bind(3, r.folder).bind(4, disposition_text(r.disposition));
    st->bind(5, r.builtin ? 1 : 0).bind(6, r.enabled ? 1 : 0).bind(7, r.needs_full_copy ? 1 : 0);
    st->bind(8, r.auto_recycle ? 1 : 0).bind(9, r.auto_recycled).bind(10, r.auto_recycle_skipped);
    st->bind(11, r.auto_recycled_since_armed).bind(12, r.auto_recycle_skipped_since_armed);
    auto done = st->run();
    if (!done) return fail("The catalog would not accept that change: " + done.error());
    return {};
}

// Clears only the two counts since arming; the running totals stay. A failure is not reported, so
// a caller that shows the counts has to read them again.
void reset_since_armed_counters(catalog::Connection& conn, std::string_view code) {
    auto st = conn.prepare(
        "UPDATE categories SET auto_recycled_since_armed=0, auto_recycle_skipped_since_armed=0 WHERE code=?1");
    if (!st) return;
    st->bind(1, code);
    (void)st->run();
}

// Why a category may not be armed, or nothing when it may. The text serves twice: as the refusal
// in category_set_auto_recycle and as the explanation in the view.
std::optional<std::string_view> auto_recycle_note(std::string_view code) {
    if (is_virtual(code)) return kNotAPlaceNote;
    if (code == "unsure") return kUnsureNote;
    if (code == "unknown") return kUnknownNote;
    if (code == "others") return kPhotographsNote;
    return std::nullopt;
}

// The folder a category's files go to, or nothing when it has none. Neither the enabled switch nor
// the disposition is considered, so a category that is switched off still shows its place.
Result<std::optional<std::string>> filing_folder(catalog::Connection& conn, const settings::Settings& s,
                                                 std::string_view code) {
    using Folder = std::optional<std::string>;
    // Stays null for a code with no folder setting of its own, which then goes straight to the
    // catalog.
    const std::optional<std::string>* own = nullptr;
    if (code == "screenshots") own = &s.screenshots_dir;
    else if (code == "unsure") own = &s.unsure_dir;
    else if (code == "memes") own = &s.memes_dir;
    // A folder set in the settings wins over the category's own and is answered without reading
    // the catalog. A blank one counts as not set.
    if (own && !settings::is_blank(*own)) return Folder(std::string(core::trim_white_space(**own)));

    auto record = get_category(conn, code);
    if (!record) return fail(std::move(record.error()));
    // An unknown code and a virtual one both answer no folder, which is not an error.
    if (!*record || is_virtual(code)) return Folder();
    const auto folder = core::trim_white_space((*record)->folder);
    if (folder.empty() || settings::is_blank(s.library_root)) return Folder();
    // With the library at "/photos" and the folder "Saved\Memes", the answer is
    // "/photos/Saved/Memes".
    return Folder(join_folder(std::string(core::trim_white_space(*s.library_root)), folder).string());
}

Result<CategoryView> category_view(catalog::Connection& conn, const settings::Settings& s, const CategoryRecord& r) {
    auto path = filing_folder(conn, s, r.code);
    if (!path) return fail(std::move(path.error()));
    CategoryView v;
    v.code = r.code;
    v.display = r.display;
    v.folder = r.folder;
    v.disposition = r.disposition;
    v.builtin = r.builtin;
    v.enabled = r.enabled;
    v.is_virtual = is_virtual(r.code);
    // No folder is shown as an empty string.
    v.absolute_path = path->value_or(std::string());
    // All three must hold: a category set to move that is switched off does not route, and neither
    // does one that is on but set to keep.
    v.routes = r.enabled && r.disposition == Disposition::move && !v.is_virtual;
    // Covers only the codes disposition_refusal turns down for recycle, so the two must stay in
    // step. The auto-recycle refusal below is wider: it also covers "others" and the virtual
    // codes.
    if (r.code == "unsure") v.recycle_refusal = kUnsureNote;
    else if (r.code == "unknown") v.recycle_refusal = kUnknownNote;
    v.auto_recycle = r.auto_recycle;
    v.auto_recycle_refusal = std::string(auto_recycle_note(r.code).value_or(""));
    v.auto_recycled = r.auto_recycled;
    v.auto_recycle_skipped = r.auto_recycle_skipped;
    v.auto_recycled_since_armed = r.auto_recycled_since_armed;
    v.auto_recycle_skipped_since_armed = r.auto_recycle_skipped_since_armed;
    return v;
}

// Whatever j held is replaced. Every key is written each time, so a missing folder or refusal
// shows as an empty string and not as an absent key.
void to_json(core::Json& j, const CategoryView& v) {
    j = core::Json::object();
    j["code"] = v.code;
    j["display"] = v.display;
    j["folder"] = v.folder;
    j["disposition"] = disposition_text(v.disposition);
    j["builtin"] = v.builtin;
    j["enabled"] = v.enabled;
    j["is_virtual"] = v.is_virtual;
    j["absolute_path"] = v.absolute_path;
    j["routes"] = v.routes;
    j["recycle_refusal"] = v.recycle_refusal;
    j["auto_recycle"] = v.auto_recycle;
    j["auto_recycle_refusal"] = v.auto_recycle_refusal;
    j["auto_recycled"] = v.auto_recycled;
    j["auto_recycle_skipped"] = v.auto_recycle_skipped;
    j["auto_recycled_since_armed"] = v.auto_recycled_since_armed;
    j["auto_recycle_skipped_since_armed"] = v.auto_recycle_skipped_since_armed;
}

// The only mapping from kind to code; parse_routed_kind searches through it to go the other way.
std::string_view routed_kind_code(RoutedKind kind) {
    switch (kind) {
        case RoutedKind::memes: return "memes";
        case RoutedKind::screenshots: return "screenshots";
        case RoutedKind::unsure: return "unsure";
        case RoutedKind::boarding_passes: return "boarding_passes";
        case RoutedKind::tickets: return "tickets";
        case RoutedKind::others: break;
    }
    return "others";
}

std::optional<RoutedKind> parse_routed_kind(std::string_view code) {
    // A new kind has to be added to this list as well as to the switch above, or its code would
    // not parse. "unknown" has no kind and answers nothing.
    for (auto kind : {RoutedKind::others, RoutedKind::memes, RoutedKind::screenshots, RoutedKind::unsure,
                      RoutedKind::boarding_passes, RoutedKind::tickets})
        if (routed_kind_code(kind) == code) return kind;
    return std::nullopt;
}

// Verdicts are singular words while category codes are mostly plural: "ticket" gives tickets. A
// word not listed here counts as an ordinary picture.
RoutedKind kind_for_verdict(std::string_view verdict) {
    if (verdict == "meme") return RoutedKind::memes;
    if (verdict == "screenshot") return RoutedKind::screenshots;
    if (verdict == "unsure") return RoutedKind::unsure;
    if (verdict == "boarding_pass") return RoutedKind::boarding_passes;
    if (verdict == "ticket") return RoutedKind::tickets;
    return RoutedKind::others;
}

// The checks run from the most basic fault to the least, so the user hears the one that matters:
// no such category, then not a place, then switched off, then nothing that files into it.
Result<RoutedKind> require_fileable(catalog::Connection& conn, std::string_view code) {
    auto record = get_category(conn, code);
    if (!record)
        return fail("Orrerium could not read the category " + in_quotes(code) + " from the catalog: " +
                    record.error());
    if (!*record) return fail(no_such_category(code));
    const auto& c = **record;
    if (is_virtual(c.code))
        return fail(in_quotes(c.display) +
                    " describes a kind of file, not a place to keep one \u2014 no photo can be moved there.");
    if (!c.enabled)
        return fail(in_quotes(c.display) +
                    " is switched off, so nothing is filed there. Turn it back on under Settings, then try again.");
    // A category can exist, be enabled and have a folder and still have no routed kind, as one
    // with a code outside that list does.
    auto kind = parse_routed_kind(c.code);
    if (!kind)
        return fail("Orrerium cannot file photos into " + in_quotes(c.display) +
                    " yet \u2014 the folder is set up, but nothing moves there until the detector for it ships.");
    return *kind;
}

// Never refuses a code. A blank, unknown, virtual or switched-off one falls through to the filter
// for "others"; only a failed catalog read is an error.
Result<RoutedKindFilter> routed_kind_filter(catalog::Connection& conn, std::string_view code) {
    const std::string_view wanted = core::trim_white_space(code);
    if (!wanted.empty() && wanted != "others") {
        auto record = get_category(conn, wanted);
        if (!record)
            return fail("Orrerium could not read the category " + in_quotes(wanted) + " from the catalog: " +
                        record.error());
        if (*record && (*record)->enabled && !is_virtual(wanted)) {
            // The condition is built from the matched literal in this list, not from the caller's
            // text, so no outside text enters the SQL. " memes " is trimmed and gives
            // routed_kind='memes'. A code that is not listed ends in the "others" filter.
            for (std::string_view own : {"memes", "unsure", "unknown", "screenshots"})
                if (wanted == own)
                    return RoutedKindFilter{std::string(own), "routed_kind='" + std::string(own) + "'",
                                            (*record)->display};
        }
    }
    auto others = get_category(conn, "others");
    if (!others)
        return fail("Orrerium could not read the category " + in_quotes("others") + " from the catalog: " +
                    others.error());
    // Ordinary pictures are the rows with no routed_kind, hence IS NULL and not a comparison with
    // 'others'.
    return RoutedKindFilter{"others", "routed_kind IS NULL", *others ? (*others)->display : "Photographs"};
}

// One row that cannot be read fails the whole list, so a category is never silently left out.
Result<std::vector<CategoryView>> categories_list(command::CallContext& ctx) {
    auto road = open_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto list = list_categories(road->conn);
    if (!list) return fail("Orrerium could not read the categories from the catalog: " + list.error());
    std::vector<CategoryView> views;
    for (const auto& record : *list) {
        auto view = category_view(road->conn, road->settings, record);
        if (!view) return fail("Orrerium could not read the categories from the catalog: " + view.error());
        views.push_back(std::move(*view));
    }
    return views;
}

// Nothing means the change is allowed; keep is never refused. A virtual code is refused only move,
// for want of a folder.
std::optional<std::string> disposition_refusal(std::string_view code, std::string_view display, Disposition wanted) {
    if (wanted == Disposition::move && is_virtual(code))
        return in_quotes(display) +
               " describes what a file IS, not where it goes, so it has no folder to move anything into.";
    if (wanted == Disposition::recycle && code == "unknown") return std::string(kUnknownNote);
    if (wanted == Disposition::recycle && code == "unsure") return std::string(kUnsureNote);
    return std::nullopt;
}

Result<CategoryView> category_set_disposition(command::CallContext& ctx, std::string code, std::string disposition) {
    // Checked before the catalog is opened: a word in another case is not one of the three.
    if (disposition != "keep" && disposition != "move" && disposition != "recycle")
        return fail(in_quotes(disposition) + " is not one of keep, move or recycle.");
    auto road = open_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto record = category_to_change(road->conn, code);
    if (!record) return fail(std::move(record.error()));
    const auto wanted = parse_disposition(disposition);
    // Asked before the record is touched, with the code and display name from the record, so a
    // refusal leaves the catalog as it was.
    if (auto refused = disposition_refusal(record->code, record->display, wanted)) return fail(std::move(*refused));
    record->disposition = wanted;
    return store_and_show(*road, *record);
}

// Folder and disposition are written back as they were read, so a category switched off and on
// again returns to the same behaviour.
Result<CategoryView> category_set_enabled(command::CallContext& ctx, std::string code, bool enabled) {
    auto road = open_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto record = category_to_change(road->conn, code);
    if (!record) return fail(std::move(record.error()));
    record->enabled = enabled;
    return store_and_show(*road, *record);
}

// Changes the category's own folder only. For screenshots, memes and unsure, a folder in the
// settings still wins, so the absolute path in the answer may stay the same after a successful
// change.
Result<CategoryView> category_set_folder(command::CallContext& ctx, std::string code, std::string folder) {
    auto road = open_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto record = category_to_change(road->conn, code);
    if (!record) return fail(std::move(record.error()));
    if (is_virtual(record->code))
        return fail(in_quotes(record->display) + " describes what a file IS, not where it goes. It has no folder.");
    const std::string_view text = core::trim_white_space(folder);
    if (text.empty())
        return fail(in_quotes(record->display) +
                    " has to go somewhere. Give it a folder name, or set it to \u201ckeep\u201d if you want its photos "
                    "left where they are.");
    // A full path, then a climb out of the library: the worst a name can do is named before
    // any smaller fault of the same text (a trailing slash after "..", say).
    if (folder_names::is_full_path(text)) return fail(std::string(folder_names::kFullPath));
    if (folder_names::climbs_out(text)) return fail(std::string(folder_names::kClimbsOut));
    // The check below compares the name with the other categories' folders, so if they cannot be
    // read the change stops here instead of going through unchecked.
    auto others = folder_names::other_category_folders(road->conn, record->code);
    if (!others)
        return fail("Orrerium could not read the other categories' folders from the catalog, so nothing was "
                    "changed: " +
                    others.error());
    if (auto refusal = folder_names::check_category_folder(text, *others)) return fail(std::move(*refusal));
    // The trimmed text is kept with its separators; join_folder splits it when the path is needed.
    record->folder = std::string(text);
    return store_and_show(*road, *record);
}

Result<CategoryView> category_set_auto_recycle(command::CallContext& ctx, std::string code, bool on) {
    auto road = open_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto record = category_to_change(road->conn, code);
    if (!record) return fail(std::move(record.error()));
    // Only switching on is refused. Switching off always passes this point, so a row that is armed
    // against these rules can still be disarmed.
    if (on) {
        if (auto note = auto_recycle_note(code)) return fail(std::string(*note));
    }
    // Worked out before the record changes, and true only on the step from off to on. With 7
    // recycled since the last arming, off then on starts again at 0, while a second "on" keeps the
    // count.
    const bool armed = on && !record->auto_recycle;
    record->auto_recycle = on;
    if (auto written = insert_category(road->conn, *record); !written) return fail(written.error());
    // The reset is a separate statement because the upsert does not touch the counters of an
    // existing row. It follows the write, so a switch that could not be stored leaves the old
    // counts standing.
    if (armed) {
        reset_since_armed_counters(road->conn, code);
        // The answer shows what the catalog now holds, whether or not the reset went through.
        if (auto now = read_stored(road->conn, code); now && *now) {
            // Only these two are taken from the fresh row. If it could not be read, the record
            // keeps the counts it was loaded with.
            record->auto_recycled_since_armed = (*now)->auto_recycled_since_armed;
            record->auto_recycle_skipped_since_armed = (*now)->auto_recycle_skipped_since_armed;
        }
    }
    auto view = category_view(road->conn, road->settings, *record);
    if (!view)
        return fail("Orrerium could not read the category " + in_quotes(code) + " from the catalog: " + view.error());
    return view;
}

// The text is the name the table holds each command under, separate from the function's own name,
// so renaming a function need not change it.
void register_commands(command::CommandTable& table) {
    table.bind<&categories_list>("categories_list");
    table.bind<&category_set_disposition>("category_set_disposition");
    table.bind<&category_set_enabled>("category_set_enabled");
    table.bind<&category_set_folder>("category_set_folder");
    table.bind<&category_set_auto_recycle>("category_set_auto_recycle");
}

}  // namespace categories
