/*
 * Reads and writes Steward's small records through a catalog connection that the caller passes in,
 * keeping no state in memory between calls. A step from the page arrives as JSON, is shaped by
 * `read_back_entry`, checked and stored by `push_back_entry`, then read again by
 * `newest_back_entry` and turned back into JSON. Ids tie the stack to the stamps and to a mark in
 * `steward_meta`, so those three tables have to be considered together. Reads that serve the
 * display fall back to zero, none or a built-in list, while the stack's functions hand their
 * errors to the caller.
 */
#include "steward/steward_marks.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "categories/categories.h"
#include "core/utf8.h"

namespace steward_marks {

namespace fs = std::filesystem;

Result<LibraryCatalog> open_library_catalog(command::State& state) {
    auto s = state.settings_copy();
    // An empty path counts as no library at all, so the catalog is not opened on an empty root.
    if (!s.library_root || s.library_root->empty()) return fail(kOpenVaultFirst);
    // `root` is a copy of the path, which is why `s` can be moved into the result afterwards.
    fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return LibraryCatalog{std::move(root), std::move(*conn), std::move(s)};
}

// The delete's outcome is ignored to keep the call from failing; if it does fail, the count still
// includes marks whose photo is gone.
int64_t settle_marks(catalog::Connection& conn) {
    (void)conn.exec("DELETE FROM steward_marks WHERE photo_id NOT IN (SELECT id FROM photos)");
    auto n = conn.query_int("SELECT COUNT(*) FROM steward_marks");
    return n && *n ? **n : 0;
}

// `rel_path` has to be relative: joining with `/` in std::filesystem discards `root` when the
// right side is absolute.
std::string library_path_text(const fs::path& root, std::string_view rel_path) {
    return core::path_text(root / fs::path(std::string(rel_path)));
}

int64_t move_threshold(const settings::Settings& s) {
    // A setting of 30 gives 50, 72 stays 72 and 120 gives 100.
    return std::clamp<int64_t>(static_cast<int64_t>(s.meme_move_threshold), 50, 100);
}

void to_json(core::Json& j, const SortGuess& g) {
    j = core::Json{{"code", g.code}, {"display", g.display}, {"score", g.score}, {"threshold", g.threshold}};
}

// Walks the comma-separated reasons up to the first item that begins with "#", and that item alone
// decides. "blur,#meme,#screenshot" gives "memes", while "blur,#other,#meme" gives none, because
// the search does not go on past "#other". Items are not trimmed, so one with a space before its
// "#" is passed over.
std::optional<SortGuess> category_for_code(catalog::Connection& conn, std::string_view reasons, int64_t score,
                                           int64_t threshold) {
    std::string_view word;
    bool found = false;
    while (!found) {
        const std::size_t comma = reasons.find(',');
        // Without a comma left, `comma` is npos and the piece is the whole remainder, so the last
        // item is examined before the loop ends.
        const std::string_view piece = reasons.substr(0, comma);
        if (piece.starts_with('#')) {
            word = piece.substr(1);
            found = true;
        }
        if (comma == std::string_view::npos) break;
        reasons = reasons.substr(comma + 1);
    }
    if (!found) return std::nullopt;
    std::string_view code;
    if (word == "meme") code = "memes";
    else if (word == "screenshot") code = "screenshots";
    else return std::nullopt;
    auto row = categories::get_category(conn, code);
    if (!row || !*row) return std::nullopt;
    return SortGuess{std::string(code), (*row)->display, std::clamp<int64_t>(score, 0, 100),
                     std::clamp<int64_t>(threshold, 0, 100)};
}

void to_json(core::Json& j, const CategoryChoice& c) {
    j = core::Json{{"code", c.code},       {"display", c.display}, {"key", c.key ? core::Json(*c.key) : core::Json()},
                   {"library", c.library}, {"unknown", c.unknown}, {"teaches", c.teaches}};
}

// Filters and orders the list before handing out keys, since a key is simply a position in the
// final order. Changing a filter or a sort therefore changes which category a key files into.
std::vector<CategoryChoice> category_choices(catalog::Connection& conn) {
    std::vector<categories::CategoryRecord> all;
    if (auto listed = categories::list_categories(conn)) {
        all = std::move(*listed);
    } else {
        for (const auto& builtin : catalog::kBuiltinCategories)
            if (auto b = categories::builtin_category(builtin.code)) all.push_back(std::move(*b));
        // Built-in categories come first, then the order of their codes, so the fallback list has
        // a fixed order.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            if (a.builtin != b.builtin) return a.builtin;
            return a.code < b.code;
        });
    }
    std::vector<CategoryChoice> out;
    for (const auto& c : all) {
        if (!c.enabled || c.code == "raw" || c.code == "non_raw" || c.code == "unknown") continue;
        // A folder name made only of blanks counts as no folder. "others" is exempt and stays in
        // the list without one.
        if (c.code != "others" && std::string(c.folder).find_first_not_of(" \t\r\n") == std::string::npos) continue;
        CategoryChoice choice;
        choice.code = c.code;
        choice.display = c.display;
        choice.library = c.code == "others";
        const auto kind = categories::parse_routed_kind(c.code);
        using K = categories::RoutedKind;
        choice.teaches = kind && (*kind == K::others || *kind == K::memes || *kind == K::screenshots ||
                                  *kind == K::unsure);
        out.push_back(std::move(choice));
    }
    // The comparison looks at `library` alone; the stable sort moves "others" to the front and
    // leaves the rest in their earlier order.
    std::stable_sort(out.begin(), out.end(),
                     [](const CategoryChoice& a, const CategoryChoice& b) { return a.library && !b.library; });
    // With eleven choices, the first nine get keys 1 to 9 and the last two keep none, which
    // becomes null in the JSON.
    for (std::size_t i = 0; i < out.size() && i < 9; ++i) out[i].key = static_cast<int64_t>(i + 1);
    // Added after the numbering so that it takes none of the nine keys. When its record cannot be
    // read, the list simply ends without it.
    if (auto unknown = categories::get_category(conn, "unknown"); unknown && *unknown) {
        CategoryChoice u;
        u.code = (*unknown)->code;
        u.display = (*unknown)->display;
        u.key = 0;
        u.unknown = true;
        out.push_back(std::move(u));
    }
    return out;
}

// ---- the "Back one" stack

namespace {

// Converts one value through the codec of its target type and puts the field's name before any
// error. `out` is assigned only on success.
template <class T>
Status read_field(const core::Json& v, std::string_view key, T& out) {
    auto read = command::ArgCodec<T>::read(v);
    if (!read) return fail(fmt::format("{}: {}", key, read.error()));
    out = std::move(*read);
    return {};
}

}  // namespace

// Checks shape and types only; whether `kind` is a known one is decided in `push_back_entry`.
// Fields not given keep the defaults of `BackEntryInput`, so an array of four values sets `name`
// and leaves `count` at 1.
Result<BackEntryInput> read_back_entry(const core::Json& v) {
    BackEntryInput e;
    if (v.is_array()) {
        if (v.size() < 3) return fail(fmt::format("invalid length {}, expected kind, photo_id and batch", v.size()));
        if (v.size() > 7) return fail(fmt::format("invalid length {}, expected at most 7 values", v.size()));
        if (auto ok = read_field(v[0], "kind", e.kind); !ok) return fail(ok.error());
        if (auto ok = read_field(v[1], "photo_id", e.photo_id); !ok) return fail(ok.error());
        if (auto ok = read_field(v[2], "batch", e.batch); !ok) return fail(ok.error());
        if (v.size() > 3)
            if (auto ok = read_field(v[3], "name", e.name); !ok) return fail(ok.error());
        if (v.size() > 4)
            if (auto ok = read_field(v[4], "into_code", e.into_code); !ok) return fail(ok.error());
        if (v.size() > 5)
            if (auto ok = read_field(v[5], "into_display", e.into_display); !ok) return fail(ok.error());
        if (v.size() > 6)
            if (auto ok = read_field(v[6], "count", e.count); !ok) return fail(ok.error());
        return e;
    }
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected a Back one step", core::describe_json_value(v)));
    auto it = v.find("kind");
    if (it == v.end()) return fail("missing field `kind`");
    if (auto ok = read_field(*it, "kind", e.kind); !ok) return fail(ok.error());
    if (auto f = v.find("photo_id"); f != v.end())
        if (auto ok = read_field(*f, "photo_id", e.photo_id); !ok) return fail(ok.error());
    if (auto f = v.find("batch"); f != v.end())
        if (auto ok = read_field(*f, "batch", e.batch); !ok) return fail(ok.error());
    if (auto f = v.find("name"); f != v.end())
        if (auto ok = read_field(*f, "name", e.name); !ok) return fail(ok.error());
    if (auto f = v.find("into_code"); f != v.end())
        if (auto ok = read_field(*f, "into_code", e.into_code); !ok) return fail(ok.error());
    if (auto f = v.find("into_display"); f != v.end())
        if (auto ok = read_field(*f, "into_display", e.into_display); !ok) return fail(ok.error());
    if (auto f = v.find("count"); f != v.end())
        if (auto ok = read_field(*f, "count", e.count); !ok) return fail(ok.error());
    return e;
}

void to_json(core::Json& j, const BackEntry& e) {
    j = core::Json{{"id", e.id},
                   {"kind", e.kind},
                   {"photo_id", e.photo_id ? core::Json(*e.photo_id) : core::Json()},
                   {"batch", e.batch ? core::Json(*e.batch) : core::Json()},
                   {"name", e.name},
                   {"into_code", e.into_code},
                   {"into_display", e.into_display},
                   {"count", e.count}};
}

std::string not_reversible(std::string_view kind) {
    return fmt::format("\u201c{}\u201d is not something Back one can reverse.", kind);
}

// Inserts the step and raises the high-water mark inside one savepoint, released only once both
// writes have succeeded. The id comes from three sources: with an empty stack, a highest stamp of
// 7 and a mark of 9, the new id is 10. When all three are empty, each COALESCE yields 0 and the
// first id is 1.
Result<int64_t> push_back_entry(catalog::Connection& conn, const BackEntryInput& entry) {
    if (entry.kind != "filing" && entry.kind != "mark" && entry.kind != "pass" && entry.kind != "accept_all")
        return fail(not_reversible(entry.kind));
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    // The next id lies above every id ever handed out: the entries still there, the steps the
    // stamps name and the high-water mark kept in steward_meta.
    auto st = conn.prepare(
        "INSERT INTO steward_back_stack(id, kind, photo_id, batch, name, into_code, into_display, count) VALUES ("
        "(SELECT MAX(n) + 1 FROM (SELECT COALESCE(MAX(id),0) AS n FROM steward_back_stack"
        " UNION ALL SELECT COALESCE(MAX(stack_id),0) FROM steward_stamps"
        " UNION ALL SELECT COALESCE(MAX(CAST(value AS INTEGER)),0) FROM steward_meta WHERE key='back_stack_last_id')),"
        "?1,?2,?3,?4,?5,?6,?7)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, entry.kind).bind(2, entry.photo_id).bind(3, entry.batch).bind(4, entry.name);
    // A count below 2 is stored as 1, so 0 and -3 both become 1.
    st->bind(5, entry.into_code).bind(6, entry.into_display).bind(7, entry.count >= 2 ? entry.count : int64_t{1});
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    // Has to be read before the next insert, which can change the connection's last row id.
    const int64_t id = conn.last_insert_rowid();
    // One row per key is kept and overwritten. The new id is above the old mark, so the mark only
    // rises here; it is written as text, hence the CAST when it is read.
    auto mark = conn.prepare(
        "INSERT INTO steward_meta(key, value) VALUES ('back_stack_last_id', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!mark) return fail(std::move(mark.error()));
    mark->bind(1, std::to_string(id));
    if (auto ran = mark->run(); !ran) return fail(std::move(ran.error()));
    if (auto done = unit->release(); !done) return fail(std::move(done.error()));
    return id;
}

// The highest id is the newest step because ids only grow. The row is read, not removed; an empty
// stack gives a successful none, distinct from an error.
Result<std::optional<BackEntry>> newest_back_entry(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT id, kind, photo_id, batch, name, into_code, into_display, count FROM steward_back_stack "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<BackEntry>{};
    BackEntry e;
    e.id = st->column_int(0);
    e.kind = st->column_text(1);
    e.photo_id = st->column_opt_int(2);
    e.batch = st->column_opt_int(3);
    e.name = st->column_text(4);
    e.into_code = st->column_text(5);
    e.into_display = st->column_text(6);
    e.count = st->column_int(7);
    return std::optional<BackEntry>(std::move(e));
}

// Can be run repeatedly, as both statements skip what already exists. The trigger clears the link
// in every stamp of a deleted lesson, and the index serves that search by `lesson_id`, leaving out
// stamps without a lesson.
Status prepare_stamp_links(catalog::Connection& conn) {
    return conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_steward_stamps_lesson ON steward_stamps(lesson_id) WHERE lesson_id IS NOT "
        "NULL;"
        "CREATE TRIGGER IF NOT EXISTS trg_steward_stamps_lesson_gone AFTER DELETE ON steward_lessons BEGIN "
        "UPDATE steward_stamps SET lesson_id = NULL WHERE lesson_id = OLD.id; END;");
}

// The sentence promises that nothing was changed, so it fits only a failure that comes before the
// caller's first write.
std::string prepare_refusal(std::string_view cause) {
    return fmt::format(
        "Orrerium could not prepare Steward's Back one record ({}), so nothing was changed. Try again.", cause);
}

}  // namespace steward_marks
