#include "library/set_aside_undo.h"

#include <algorithm>
#include <string>

namespace set_aside_undo {

namespace {

bool has_table(catalog::Connection& conn, std::string_view name) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return false;
    st->bind(1, std::string(name));
    auto row = st->step();
    return row && *row;
}

}  // namespace

void set_aside_all(catalog::Connection& conn) {
    (void)conn.exec(
        "UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable','partially_restored')");
    // A catalog where nothing was ever unpacked has no unpacking tables, and nothing to set aside.
    if (!has_table(conn, "undng_scan") || !has_table(conn, "undng_prefs")) return;
    auto last = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM undng_scan");
    if (!last || !*last) return;
    const int64_t through = std::max(**last, unpacking_set_aside_through(conn));
    auto st = conn.prepare("INSERT OR REPLACE INTO undng_prefs(key, value) VALUES (?1, ?2)");
    if (!st) return;
    st->bind(1, kUnpackingSetAsideThrough).bind(2, std::to_string(through));
    (void)st->run();
}

int64_t unpacking_set_aside_through(catalog::Connection& conn) {
    if (!has_table(conn, "undng_prefs")) return 0;
    auto st = conn.prepare("SELECT value FROM undng_prefs WHERE key=?1");
    if (!st) return 0;
    st->bind(1, std::string(kUnpackingSetAsideThrough));
    auto row = st->step();
    if (!row || !*row) return 0;
    try {
        return std::stoll(st->column_text(0));
    } catch (...) {
        return 0;
    }
}

}  // namespace set_aside_undo
