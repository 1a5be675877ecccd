/*
 * Writes the statistics records as JSON objects and reads from the catalog how much space each
 * tier of files takes. Each writer starts from a fresh object, so nothing already in the target
 * survives. The tier reading joins two queries, grouped rows of `artifacts` and one total over
 * `photos`, and stops at the first error it checks without returning a partial list.
 */
#include "stats/stats_records.h"

#include <algorithm>
#include <cmath>

#include "catalog/rows.h"
#include "catalog/shared.h"

namespace stats_records {

void to_json(core::Json& j, const RunRecord& r) {
    j = core::Json::object();
    j["kind"] = r.kind;
    j["source"] = r.source;
    j["files"] = r.files;
    j["bytes"] = r.bytes;
    j["secs"] = core::or_null(r.secs);
    j["outcome"] = r.outcome;
    j["at"] = r.at;
}

void to_json(core::Json& j, const DayTotals& d) {
    j = core::Json::object();
    j["day"] = d.day;
    j["runs"] = d.runs;
    j["files"] = d.files;
    j["bytes"] = d.bytes;
}

void to_json(core::Json& j, const WindowTotals& w) {
    j = core::Json::object();
    j["label"] = w.label;
    j["runs"] = w.runs;
    j["files"] = w.files;
    j["bytes"] = w.bytes;
}

void to_json(core::Json& j, const LibraryBucket& b) {
    j = core::Json::object();
    j["bucket"] = b.bucket;
    j["files"] = b.files;
    j["bytes"] = b.bytes;
}

void to_json(core::Json& j, const TierUsage& t) {
    j = core::Json::object();
    j["tier"] = t.tier;
    j["count"] = t.count;
    j["bytes"] = t.bytes;
}

Result<std::vector<TierUsage>> read_tier_usage(catalog::Connection& conn) {
    // The `original_copy` rows are left out because the photos query below supplies that tier, and
    // counting both would list it twice. COALESCE turns the NULL that SUM gives when a tier has no
    // sizes into 0.
    auto st = conn.prepare(
        "SELECT tier, COUNT(*), COALESCE(SUM(bytes),0) FROM artifacts WHERE tier <> 'original_copy' GROUP BY tier");
    if (!st) return fail(st.error());
    std::vector<TierUsage> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto tier = catalog::rows::text(*st, 0);
        if (!tier) return fail(tier.error());
        auto count = catalog::rows::integer(*st, 1);
        if (!count) return fail(count.error());
        auto bytes = catalog::rows::integer(*st, 2);
        if (!bytes) return fail(bytes.error());
        out.push_back(TierUsage{std::move(*tier), *count, *bytes});
    }
    // The library copies are the photos', counted once per photo as every other figure of
    // the photos' size counts them.
    auto per_photo = conn.prepare(std::string("SELECT COUNT(*), COALESCE(SUM(") + catalog::kLibraryCopyBytesSql +
                                  "),0) FROM photos p");
    if (!per_photo) return fail(per_photo.error());
    auto row = per_photo->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY yields a row even for an empty table, so the count is tested
    // too: with no photos the tier is left out, not listed with 0.
    if (*row && per_photo->column_int(0) > 0)
        out.push_back(TierUsage{"original_copy", per_photo->column_int(0), per_photo->column_int(1)});
    // Moves `original_copy`, appended last, to its place by name, for example ahead of `preview`.
    std::sort(out.begin(), out.end(), [](const TierUsage& a, const TierUsage& b) { return a.tier < b.tier; });
    return out;
}

}  // namespace stats_records
