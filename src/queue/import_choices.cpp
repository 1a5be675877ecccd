/*
 * Builds the list of past import runs from the catalog for a caller that wants to pick one. It
 * first counts the unresolved duplicate groups of each run into a map, then reads the newest
 * statistics row of each run and joins the two in memory by batch id. The result leaves through
 * the command table, with a JSON conversion for each entry.
 */
#include "queue/import_choices.h"

#include <map>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace queue {

void to_json(core::Json& j, const ImportChoice& c) {
    j = core::Json::object();
    j["batch_id"] = c.batch_id;
    j["kind"] = c.kind;
    j["source"] = c.source;
    j["label"] = c.label;
    j["files"] = c.files;
    j["open_groups"] = c.open_groups;
    j["at"] = c.at;
}

// "/media/card/DCIM/" gives "DCIM" and "C:\Photos\2020" gives "2020", as both separators count on
// any platform. A source made of separators alone, such as "/", gives an empty label.
std::string choice_label(std::string_view source) {
    std::size_t end = source.size();
    while (end > 0 && (source[end - 1] == '/' || source[end - 1] == '\\')) --end;
    const std::string_view trimmed = source.substr(0, end);
    const auto cut = trimmed.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1));
}

Result<std::vector<ImportChoice>> import_choices(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail("no library configured");
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(std::move(conn.error()));

    // A member belongs to the run of its library photo, or of its archived copy.
    std::map<int64_t, int64_t> open_groups;
    {
        // COUNT(DISTINCT) counts a group once for a run however many of its members came from that
        // run. A group with members from two runs counts once for each, so the numbers of several
        // runs may add up to more than the groups that exist.
        auto st = conn->prepare(
            "SELECT COALESCE(p.batch_id, d.batch_id) AS b, COUNT(DISTINCT m.group_id) FROM dup_members m "
            "JOIN dup_groups g ON g.id = m.group_id AND g.resolved_at IS NULL "
            "LEFT JOIN photos p ON p.id = m.photo_id LEFT JOIN duplicates d ON d.id = m.duplicate_id "
            "WHERE COALESCE(p.batch_id, d.batch_id) IS NOT NULL GROUP BY b");
        if (!st) return fail(std::move(st.error()));
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            open_groups[st->column_int(0)] = st->column_int(1);
        }
    }
    // The subquery keeps the highest id per batch, so a run with several statistics rows appears
    // once, with its latest figures. Rows without a batch id drop out, and equal times are ordered
    // by batch id to keep the list stable.
    auto st = conn->prepare(
        "SELECT s.batch_id, s.kind, s.source, s.files, s.at FROM stat_imports s "
        "JOIN (SELECT batch_id, MAX(id) AS mid FROM stat_imports WHERE batch_id IS NOT NULL GROUP BY batch_id) k "
        "ON k.mid = s.id ORDER BY s.at DESC, s.batch_id DESC");
    if (!st) return fail(std::move(st.error()));
    std::vector<ImportChoice> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail("Orrerium could not read your import history: " + more.error());
        if (!*more) break;
        auto batch = catalog::rows::integer(*st, 0);
        auto kind = catalog::rows::text(*st, 1);
        auto source = catalog::rows::text(*st, 2);
        auto files = catalog::rows::integer(*st, 3);
        auto at = catalog::rows::text(*st, 4);
        // Holds a null pointer for each column that was read and the error text for one that was
        // not. The first error in column order ends the command, so the values are dereferenced
        // below only when all five are present.
        for (const std::string* error : {batch ? nullptr : &batch.error(), kind ? nullptr : &kind.error(),
                                         source ? nullptr : &source.error(), files ? nullptr : &files.error(),
                                         at ? nullptr : &at.error()})
            if (error) return fail("Orrerium could not read your import history: " + *error);
        // The open group count starts at 0 and is replaced when the map has the batch; a run that
        // left nothing open has no entry there.
        ImportChoice c{*batch, *kind, *source, choice_label(*source), *files, 0, *at};
        if (auto it = open_groups.find(*batch); it != open_groups.end()) c.open_groups = it->second;
        out.push_back(std::move(c));
    }
    return out;
}

void register_choice_commands(command::CommandTable& table) { table.bind<&import_choices>("import_choices"); }

}  // namespace queue
