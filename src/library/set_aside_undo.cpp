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
    // The run paused or cut short is not over: what it does from here on is done at the new
    // place, and setting it aside would leave the DNGs it sends to the Trash there recorded
    // with no undo that takes them back. One it had sent before the move is not found by its
    // undo, which then keeps its RAW file the photo and says so.
    int64_t open = 0;
    if (auto st = conn.prepare("SELECT value FROM undng_prefs WHERE key=?1")) {
        st->bind(1, std::string(kUnpackingOpenRun));
        if (auto row = st->step(); row && *row) {
            const std::string text = st->column_text(0);
            const auto colon = text.find(':');
            try {
                if (colon != std::string::npos && colon > 0 &&
                    text.find_first_not_of("0123456789") == colon)
                    open = std::stoll(text.substr(0, colon));
            } catch (...) {
                open = 0;
            }
        }
    }
    auto last = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM undng_scan WHERE run_id<>?1", open);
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
