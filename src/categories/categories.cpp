#include "categories/categories.h"

#include <algorithm>
#include <filesystem>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "catalog/rows.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace categories {

namespace {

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
    if (!*row) return std::optional<CategoryRecord>();
    auto record = read_row(*st);
    if (!record) return fail(record.error());
    return std::optional<CategoryRecord>(std::move(*record));
}

// Folder texts written on Windows separate their steps with "\"; a category folder is
// always a name inside the library, so both separators mean a step here.
std::filesystem::path join_folder(std::filesystem::path root, std::string_view folder) {
    std::string step;
    for (char ch : folder) {
        if (ch == '\\' || ch == '/') {
            if (!step.empty()) root /= step;
            step.clear();
        } else {
            step += ch;
        }
    }
    if (!step.empty()) root /= step;
    return root;
}

}  // namespace

std::string_view disposition_text(Disposition d) {
    switch (d) {
        case Disposition::move: return "move";
        case Disposition::recycle: return "recycle";
        case Disposition::keep: break;
    }
    return "keep";
}

Disposition parse_disposition(std::string_view text) {
    if (text == "move") return Disposition::move;
    if (text == "recycle") return Disposition::recycle;
    return Disposition::keep;
}

bool is_virtual(std::string_view code) { return code == "raw" || code == "non_raw"; }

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

Result<std::optional<CategoryRecord>> get_category(catalog::Connection& conn, std::string_view code) {
    auto stored = read_stored(conn, code);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(*stored);
    return builtin_category(code);
}

Status insert_category(catalog::Connection& conn, const CategoryRecord& r) {
    auto st = conn.prepare(
        "INSERT INTO categories(" + std::string(kColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT(code) DO UPDATE SET display=excluded.display, folder=excluded.folder,"
        " disposition=excluded.disposition, enabled=excluded.enabled, needs_full_copy=excluded.needs_full_copy,"
        " auto_recycle=excluded.auto_recycle");
    if (!st) return fail("The catalog would not accept that change: " + st.error());
    st->bind(1, r.code).bind(2, r.display).bind(3, r.folder).bind(4, disposition_text(r.disposition));
    st->bind(5, r.builtin ? 1 : 0).bind(6, r.enabled ? 1 : 0).bind(7, r.needs_full_copy ? 1 : 0);
    st->bind(8, r.auto_recycle ? 1 : 0).bind(9, r.auto_recycled).bind(10, r.auto_recycle_skipped);
    st->bind(11, r.auto_recycled_since_armed).bind(12, r.auto_recycle_skipped_since_armed);
    auto done = st->run();
    if (!done) return fail("The catalog would not accept that change: " + done.error());
    return {};
}

void reset_since_armed_counters(catalog::Connection& conn, std::string_view code) {
    auto st = conn.prepare(
        "UPDATE categories SET auto_recycled_since_armed=0, auto_recycle_skipped_since_armed=0 WHERE code=?1");
    if (!st) return;
    st->bind(1, code);
    (void)st->run();
}

std::optional<std::string_view> auto_recycle_note(std::string_view code) {
    if (is_virtual(code)) return kNotAPlaceNote;
    if (code == "unsure") return kUnsureNote;
    if (code == "unknown") return kUnknownNote;
    if (code == "others") return kPhotographsNote;
    return std::nullopt;
}

Result<std::optional<std::string>> filing_folder(catalog::Connection& conn, const settings::Settings& s,
                                                 std::string_view code) {
    using Folder = std::optional<std::string>;
    const std::optional<std::string>* own = nullptr;
    if (code == "screenshots") own = &s.screenshots_dir;
    else if (code == "unsure") own = &s.unsure_dir;
    else if (code == "memes") own = &s.memes_dir;
    if (own && !settings::is_blank(*own)) return Folder(std::string(core::trim_white_space(**own)));

    auto record = get_category(conn, code);
    if (!record) return fail(std::move(record.error()));
    if (!*record || is_virtual(code)) return Folder();
    const auto folder = core::trim_white_space((*record)->folder);
    if (folder.empty() || settings::is_blank(s.library_root)) return Folder();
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
    v.absolute_path = path->value_or(std::string());
    v.routes = r.enabled && r.disposition == Disposition::move && !v.is_virtual;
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

Result<CategoryView> category_set_auto_recycle(command::CallContext& ctx, std::string code, bool on) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());

    // A row that exists but cannot be read must not be replaced by the built-in default:
    // the upsert would overwrite the user's folder, disposition and switch with it.
    auto stored = read_stored(*conn, code);
    if (!stored)
        return fail("Orrerium could not read the category " + in_quotes(code) +
                    " from the catalog, so nothing was changed: " + stored.error());
    std::optional<CategoryRecord> record = *stored ? std::move(**stored) : builtin_category(code);
    if (!record) return fail("Orrerium has no category called " + in_quotes(code) + ".");

    if (on) {
        if (auto note = auto_recycle_note(code)) return fail(std::string(*note));
    }
    const bool armed = on && !record->auto_recycle;
    record->auto_recycle = on;
    if (auto written = insert_category(*conn, *record); !written) return fail(written.error());
    if (armed) {
        reset_since_armed_counters(*conn, code);
        // The answer shows what the catalog now holds, whether or not the reset went through.
        if (auto now = read_stored(*conn, code); now && *now) {
            record->auto_recycled_since_armed = (*now)->auto_recycled_since_armed;
            record->auto_recycle_skipped_since_armed = (*now)->auto_recycle_skipped_since_armed;
        }
    }
    auto view = category_view(*conn, s, *record);
    if (!view)
        return fail("Orrerium could not read the category " + in_quotes(code) + " from the catalog: " + view.error());
    return view;
}

void register_commands(command::CommandTable& table) {
    table.bind<&category_set_auto_recycle>("category_set_auto_recycle");
}

}  // namespace categories
