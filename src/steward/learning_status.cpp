// The learning status of a catalog and the one cached copy every thread shares.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "steward/steward_adapter.h"

namespace steward_adapter {

// NaN and the infinities become null, because JSON has no number for them. The detour through text
// keeps short values short: 0.1f cast straight to double would print as 0.10000000149011612, while
// its shortest text "0.1" reads back as the double that prints as 0.1.
core::Json float_json(float v) {
    if (!std::isfinite(v)) return core::Json(nullptr);
    // The shortest text that reads back as this float, carried as the double it spells, which
    // the JSON writer in turn prints in its own shortest form ("-3.0", "0.1").
    char buf[64];
    // The shortest text of a float takes far fewer than 64 characters, so there is room at `end`
    // for the terminator, which to_chars does not write and strtod needs.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return core::Json(static_cast<double>(v));
    *end = '\0';
    return core::Json(std::strtod(buf, nullptr));
}

namespace {

// A missing agreement is written as null, so a reader can tell it from one that was counted and
// came to 0 of 0.
core::Json agreement_json(const std::optional<steward::Agreement>& a) {
    if (!a) return core::Json(nullptr);
    core::Json j = core::Json::object();
    j["right"] = a->right;
    j["total"] = a->total;
    return j;
}

}  // namespace

// Writes the flat fields only; `explanation` is not part of the JSON. The four agreements keep
// their keys even when they have no value.
core::Json LearningStatus::serialize() const {
    core::Json j = core::Json::object();
    j["enabled"] = enabled;
    j["corrections"] = corrections;
    j["corrections_total"] = corrections_total;
    j["reset_at_id"] = reset_at_id;
    j["min_corrections"] = min_corrections;
    core::Json kinds = core::Json::array();
    for (const auto& r : kind_weights) {
        core::Json k = core::Json::object();
        k["code"] = r.code;
        k["says"] = r.says;
        k["shipped"] = float_json(r.shipped);
        k["learned"] = float_json(r.learned);
        k["examples"] = r.examples;
        k["called_screenshot"] = r.called_screenshot;
        k["called_meme"] = r.called_meme;
        kinds.push_back(std::move(k));
    }
    j["kind_weights"] = std::move(kinds);
    core::Json rows = core::Json::array();
    for (const auto& r : restraint) {
        core::Json k = core::Json::object();
        k["code"] = r.code;
        k["says"] = r.says;
        k["shipped_points"] = r.shipped_points;
        k["penalty"] = float_json(r.penalty);
        k["examples"] = r.examples;
        k["taken_back"] = r.taken_back;
        rows.push_back(std::move(k));
    }
    j["restraint"] = std::move(rows);
    j["kind_applied"] = kind_applied;
    j["restraint_applied"] = restraint_applied;
    j["note"] = note;
    j["kind_agreement_shipped"] = agreement_json(kind_agreement_shipped);
    j["kind_agreement_learned"] = agreement_json(kind_agreement_learned);
    j["restraint_agreement_shipped"] = agreement_json(restraint_agreement_shipped);
    j["restraint_agreement_learned"] = agreement_json(restraint_agreement_learned);
    return j;
}

// The explanation is kept whole and its parts are also copied into the flat fields that
// serialize() reads. A field added to the explanation reaches the JSON only if it is copied here
// and written there.
LearningStatus status_from_explanation(const steward::LearningExplanation& e) {
    LearningStatus s;
    s.kind_agreement_shipped = e.kind_agreement_shipped;
    s.kind_agreement_learned = e.kind_agreement_learned;
    s.restraint_agreement_shipped = e.restraint_agreement_shipped;
    s.restraint_agreement_learned = e.restraint_agreement_learned;
    s.explanation = e;
    s.kind_weights = e.kind_rows;
    s.restraint = e.restraint_rows;
    s.note = e.note;
    s.corrections = e.corrections;
    s.corrections_total = e.corrections_total;
    s.reset_at_id = e.reset_at_id;
    s.min_corrections = e.min_corrections;
    s.enabled = e.enabled;
    s.kind_applied = e.kind_applied;
    s.restraint_applied = e.restraint_applied;
    return s;
}

// Works the status out afresh on every call and leaves the cache alone; learning_state() is the
// way in that goes through the cache.
LearningStatus learning_status_of(catalog::Connection& conn) {
    CatalogStore store(conn);
    return status_from_explanation(steward::explain_learning(sort_domain(), store));
}

std::string catalog_file_of(catalog::Connection& conn) {
    if (!conn.handle()) return {};
    // SQLite may answer with a null pointer or an empty string for an in-memory or temporary
    // database. Both end as an empty string here, since a std::string must not be built from null.
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    return file ? file : "";
}

namespace {
// A local static is built once, on first use, even when several threads arrive together.
// learning_state() and forget_learning_cache() must both go through this function to reach the
// same copy.
LearnedCache<LearningStatus>& learned_cache() {
    static LearnedCache<LearningStatus> cache;
    return cache;
}
}  // namespace

std::shared_ptr<const LearningStatus> learning_state(catalog::Connection& conn) {
    // The snapshot is an argument, so it is taken before the lambda can run: a catalog change in
    // between pairs an older snapshot with a newer status, not the reverse. The lambda borrows
    // `conn` and must not be kept past this call.
    return learned_cache().get(conn, learning_snapshot(conn), [&] { return learning_status_of(conn); });
}

// A status already handed out stays valid after this, because its holder shares ownership of it.
void forget_learning_cache() { learned_cache().forget(); }

}  // namespace steward_adapter
