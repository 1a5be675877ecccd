#include "upkeep/catalog_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "library/kept_copy.h"
#include "library/orphan_scan.h"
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

bool is_empty_dir(const fs::path& p) {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    return !ec && it == fs::directory_iterator();
}

// The library's year folders (four digits) and their month folders (two digits).
int64_t empty_date_folders(const fs::path& root, bool apply) {
    int64_t count = 0;
    std::error_code ec;
    std::vector<fs::path> years;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (all_digits(it->path().filename().string(), 4) && is_plain_dir(it->path())) years.push_back(it->path());
    for (const auto& year : years) {
        std::vector<fs::path> empty_months;
        bool only_empty_months = true;
        std::error_code lec;
        for (fs::directory_iterator it(year, lec), end; !lec && it != end; it.increment(lec)) {
            const auto& p = it->path();
            if (all_digits(p.filename().string(), 2) && is_plain_dir(p) && is_empty_dir(p))
                empty_months.push_back(p);
            else
                only_empty_months = false;
        }
        if (lec) only_empty_months = false;  // a year folder that cannot be listed is not counted
        if (!apply) {
            count += static_cast<int64_t>(empty_months.size());
            if (only_empty_months) ++count;
            continue;
        }
        for (const auto& m : empty_months)
            if (auto removed = file_acts::remove_empty_folder(m); removed && *removed) ++count;
        if (auto removed = file_acts::remove_empty_folder(year); removed && *removed) ++count;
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

Result<CleanupReport> catalog_cleanup(const fs::path& root, bool apply) {
    CleanupReport report;
    report.applied = apply;
    {
        auto conn = catalog::open_catalog(root);
        if (!conn) return fail(std::move(conn.error()));
        auto& c = *conn;

        std::vector<int64_t> stale;
        {
            auto s = c.prepare("SELECT id, archive_path FROM duplicates WHERE raw_linked=0");
            if (!s) return fail(fmt::format("Orrerium could not read the archived duplicates: {}", s.error()));
            for (;;) {
                auto r = s->step();
                if (!r) return fail(fmt::format("Orrerium could not read the archived duplicates: {}", r.error()));
                if (!*r) break;
                const std::string path(core::trim_ascii_space(s->column_text(1)));
                if (!path.empty() && kept_copy::look_at(path) == kept_copy::Standing::Gone) stale.push_back(s->column_int(0));
            }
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

    report.empty_date_folders = empty_date_folders(root, apply);
    if (auto scan = library::scan_orphans(root, std::nullopt, std::nullopt, kOrphanLimit)) {
        report.orphan_files = static_cast<int64_t>(scan->orphans_found);
        report.orphans_truncated = scan->orphans_truncated;
    }
    return report;
}

Result<CleanupReport> catalog_cleanup_preview(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    return catalog_cleanup(*root, false);
}

Result<CleanupReport> catalog_cleanup_run(command::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));  // the guard leaves the gate
    return catalog_cleanup(*root, true);
}

}  // namespace upkeep
