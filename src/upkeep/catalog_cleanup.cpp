#include "upkeep/catalog_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/orphan_scan.h"
#include "sorting/organize.h"
#include "stats/stats.h"

namespace upkeep {

using catalog::Connection;
using catalog::Transaction;

namespace fs = std::filesystem;

namespace {

constexpr size_t kOrphanLimit = 500;

bool all_digits(const std::string& name, size_t n) {
    if (name.size() != n) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// A real folder (not a link to one).
bool is_plain_dir(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() == fs::file_type::directory;
}

// The dated folders the layout in force makes inside a year: every path it gives the year's
// days ("2024", "2024/07 JUL", "2024/07 JUL/15" for a day layout), as generic text.
std::set<std::string> dated_paths_of_year(const organize::LibraryLayout& layout, int32_t year) {
    std::set<std::string> out;
    for (int32_t month = 1; month <= 12; ++month)
        for (int32_t day = 1; day <= 31; ++day) {
            fs::path prefix;
            for (const auto& part : organize::dated_folder(layout, year, month, day)) {
                prefix /= part;
                out.insert(prefix.generic_string());
            }
        }
    return out;
}

// Whether the date folder `folder` (at `rel` below its home) holds nothing but empty date
// folders, which are counted into `empty` (deepest first). A folder that cannot be listed
// holds something for all anyone knows.
bool holds_only_empty_dates(const fs::path& folder, const fs::path& rel, const std::set<std::string>& dated,
                            std::vector<fs::path>& empty) {
    std::error_code ec;
    std::vector<fs::path> inner;
    bool only = true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path child_rel = rel / it->path().filename();
        if (!dated.contains(child_rel.generic_string()) || !is_plain_dir(it->path())) {
            only = false;
            continue;
        }
        inner.push_back(child_rel);
    }
    if (ec) return false;
    for (const auto& child : inner)
        if (!holds_only_empty_dates(folder / child.filename(), child, dated, empty)) only = false;
    if (only) empty.push_back(rel);
    return only;
}

// The empty dated folders of the layout in force under each home of dated folders (a
// category's Originals folder, and the library folder itself, where older libraries kept
// them): counted, or removed deepest first, each only while it is empty. The library folder
// itself also keeps the year and two-digit month folders of the oldest libraries.
int64_t empty_date_folders(const std::vector<fs::path>& homes, const organize::LibraryLayout& layout, bool apply) {
    int64_t count = 0;
    for (std::size_t h = 0; h < homes.size(); ++h) {
        const fs::path& home = homes[h];
        const bool library_folder = h == 0;
        std::error_code ec;
        std::vector<fs::path> years;
        for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
            if (all_digits(it->path().filename().string(), 4) && is_plain_dir(it->path())) years.push_back(it->path());
        for (const auto& year : years) {
            const std::string name = year.filename().string();
            auto dated = dated_paths_of_year(layout, std::stoi(name));
            if (library_folder)
                for (int month = 1; month <= 12; ++month) {
                    dated.insert(name);
                    dated.insert(fmt::format("{}/{:02}", name, month));
                }
            if (!dated.contains(name)) continue;
            std::vector<fs::path> empty;
            (void)holds_only_empty_dates(year, name, dated, empty);
            if (!apply) {
                count += static_cast<int64_t>(empty.size());
                continue;
            }
            for (const auto& rel : empty)  // each goes only while it is an empty folder, deepest first
                if (auto removed = file_acts::remove_empty_folder(home / rel); removed && *removed) ++count;
        }
    }
    return count;
}

constexpr const char* kDanglingMember =
    "(m.photo_id IS NULL OR NOT EXISTS (SELECT 1 FROM photos p WHERE p.id = m.photo_id)) AND "
    "(m.duplicate_id IS NULL OR NOT EXISTS (SELECT 1 FROM duplicates d WHERE d.id = m.duplicate_id) OR "
    "m.duplicate_id IN (SELECT id FROM temp.stale_dups))";

Result<int64_t> count_of(Connection& c, const std::string& sql) {
    auto v = c.query_int(sql);
    if (!v) return fail(std::move(v.error()));
    return v->value_or(0);
}

}  // namespace

void to_json(core::Json& j, const CleanupReport& r) {
    j = core::Json::object();
    j["dangling_members"] = r.dangling_members;
    j["empty_groups"] = r.empty_groups;
    j["stale_duplicate_rows"] = r.stale_duplicate_rows;
    j["empty_date_folders"] = r.empty_date_folders;
    j["orphan_files"] = r.orphan_files;
    j["orphans_truncated"] = r.orphans_truncated;
    j["applied"] = r.applied;
}

Result<CleanupReport> catalog_cleanup(const fs::path& root, const settings::Settings& s, bool apply) {
    CleanupReport report;
    report.applied = apply;
    // Where dated folders stand: the library folder itself, then the Originals folder of
    // every category's filing folder inside the library, each once. A category filed into a
    // folder elsewhere keeps whatever stands there: that may be the user's own.
    std::vector<fs::path> homes{root};
    {
        auto conn = catalog::open_catalog(root);
        if (!conn) return fail(std::move(conn.error()));
        auto& c = *conn;

        settings::Settings here = s;
        here.library_root = root.string();
        if (auto categories = categories::list_categories(c)) {
            for (const auto& category : *categories)
                if (auto folder = organize::builtin_folder_for_code(c, here, category.code); folder && *folder) {
                    const fs::path home = **folder / "Originals";
                    if (library::is_under_any({root.string()}, home) &&
                        std::find(homes.begin(), homes.end(), home) == homes.end())
                        homes.push_back(home);
                }
        }

        std::vector<int64_t> stale;
        {
            std::vector<int64_t> ids;
            std::vector<fs::path> places;
            auto s = c.prepare("SELECT id, archive_path FROM duplicates WHERE raw_linked=0");
            if (!s) return fail(fmt::format("Orrerium could not read the archived duplicates: {}", s.error()));
            for (;;) {
                auto r = s->step();
                if (!r) return fail(fmt::format("Orrerium could not read the archived duplicates: {}", r.error()));
                if (!*r) break;
                const std::string path(core::trim_ascii_space(s->column_text(1)));
                if (path.empty()) continue;
                ids.push_back(s->column_int(0));
                places.emplace_back(path);
            }
            // Judged together: an archive folder that holds none of its recorded copies any more
            // may be another folder at its path, or its drive's empty mount point, and its rows
            // are all that says where those copies are.
            const auto standing = kept_copy::look_at_recorded(places);
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (standing[i] == kept_copy::Standing::Gone) stale.push_back(ids[i]);
        }
        if (auto st = c.exec("DROP TABLE IF EXISTS temp.stale_dups; CREATE TEMP TABLE stale_dups(id INTEGER PRIMARY KEY);");
            !st)
            return fail(std::move(st.error()));
        {
            auto ins = c.prepare("INSERT OR IGNORE INTO temp.stale_dups(id) VALUES (?1)");
            if (!ins) return fail(std::move(ins.error()));
            for (int64_t id : stale) {
                ins->reset();
                ins->bind(1, id);
                if (auto st = ins->run(); !st) return fail(std::move(st.error()));
            }
        }
        const std::string dangling = fmt::format("SELECT COUNT(*) FROM dup_members m WHERE {}", kDanglingMember);
        const std::string empty_groups = fmt::format(
            "SELECT COUNT(*) FROM dup_groups g WHERE NOT EXISTS (SELECT 1 FROM dup_members m WHERE m.group_id = g.id "
            "AND NOT ({}))",
            kDanglingMember);
        if (!apply) {
            report.stale_duplicate_rows = static_cast<int64_t>(stale.size());
            report.dangling_members = count_of(c, dangling).value_or(0);
            report.empty_groups = count_of(c, empty_groups).value_or(0);
        } else {
            // All catalog removals are one unit: a crash or a failure part-way leaves the
            // catalog as it was, never with members gone but their groups still counted.
            auto tx = Transaction::begin(c);
            if (!tx) return fail(std::move(tx.error()));
            auto del = c.prepare("DELETE FROM duplicates WHERE id=?1");
            if (!del) return fail(std::move(del.error()));
            for (int64_t id : stale) {
                del->reset();
                del->bind(1, id);
                if (del->run() && c.changes() > 0) ++report.stale_duplicate_rows;
            }
            if (auto st = c.exec(fmt::format("DELETE FROM dup_members AS m WHERE {}", kDanglingMember)); !st)
                return fail(std::move(st.error()));
            report.dangling_members = c.changes();
            if (auto st = c.exec("DELETE FROM dup_groups AS g WHERE NOT EXISTS "
                                 "(SELECT 1 FROM dup_members m WHERE m.group_id = g.id)");
                !st)
                return fail(std::move(st.error()));
            report.empty_groups = c.changes();
            if (auto st = tx->commit(); !st) return fail(std::move(st.error()));
        }
    }  // the catalog is closed before the folders are walked

    report.empty_date_folders = empty_date_folders(homes, organize::LibraryLayout::parse(s.library_layout), apply);
    if (auto scan = library::scan_orphans(root, std::nullopt, std::nullopt, kOrphanLimit)) {
        report.orphan_files = static_cast<int64_t>(scan->orphans_found);
        report.orphans_truncated = scan->orphans_truncated;
    }
    return report;
}

Result<CleanupReport> catalog_cleanup_preview(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    return catalog_cleanup(*root, ctx.state.settings_copy(), false);
}

Result<CleanupReport> catalog_cleanup_run(command::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));  // the guard leaves the gate
    return catalog_cleanup(*root, ctx.state.settings_copy(), true);
}

}  // namespace upkeep
