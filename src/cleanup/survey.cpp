/*
 * Builds the SQL condition that picks groups for a cleanup and reads single numbers, keeping no
 * state between calls.
 */
#include "cleanup/survey.h"

#include <algorithm>

#include <fmt/format.h>

#include "backfill/backfill.h"
#include "core/filekinds.h"

namespace cleanup {

std::string group_filter_sql(int64_t threshold) {
    // A threshold of 80 becomes 95, and 120 becomes 100.
    const int64_t t = std::clamp<int64_t>(threshold, 95, 100);
    std::string raw;
    for (auto ext : core::kRawExtensions) raw += fmt::format("{}'{}'", raw.empty() ? "" : ",", ext);
    // The LEFT JOIN keeps members without a photo row, so their own RAW flag or format still rules
    // the group out.
    return fmt::format(
        "g.resolved_at IS NULL AND COALESCE(g.note,'') = '' AND (g.kind = 'exact' OR g.threshold >= {}) AND NOT EXISTS "
        "(SELECT 1 FROM dup_members m LEFT JOIN photos p ON p.id = m.photo_id WHERE m.group_id = g.id AND "
        "(m.is_raw_linked != 0 OR COALESCE(p.raw_linked, 0) != 0 OR lower(m.format) IN ({})))",
        t, raw);
}

int64_t scalar_or_zero(catalog::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(std::string(sql));
    // Callers cannot tell this 0 from a real one.
    if (!st) return 0;
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return 0;
    return st->column_int(0);
}

}  // namespace cleanup
