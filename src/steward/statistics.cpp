// The `steward_meta` counters, the count-or-zero read, the series and context of the
// statistics, and the statistics answer.
#include <algorithm>
#include <map>

#include "categories/categories.h"
#include "steward/steward_adapter.h"

namespace steward_adapter {

// A failed query and a key that is not there look the same to the caller: both give nothing.
std::optional<std::string> steward_meta_get(catalog::Connection& conn, std::string_view key) {
    auto st = conn.prepare("SELECT value FROM steward_meta WHERE key=?1");
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto row = st->step();
    // The first test is for a failed step, the second for a step that worked but found no row.
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

// A missing key and a text that is not a signed decimal both read as 0, so a damaged counter
// starts over and does not fail its caller.
int64_t meta_counter(catalog::Connection& conn, std::string_view key) {
    auto v = steward_meta_get(conn, key);
    return v ? signed_decimal(*v).value_or(0) : 0;
}

// Worked cases: "5" with -8 gives "0"; "12x" with 3 counts the old text as 0 and gives "3";
// 9223372036854775800 with 10 exceeds the 7 that are left and stops at the top. Leading zeros are
// trimmed before the length test, because only digit texts of equal length compare as text in the
// order of their numbers.
void add_to_lessons_taught(catalog::Connection& conn, int64_t amount) {
    // Read, add and write in one statement, so that two lessons queued at the same moment
    // both count. The stored text counts only when it is a clean signed decimal within 64
    // bits (as `meta_counter` reads it); the sum never goes below 0 and stops at the top.
    auto st = conn.prepare(
        "INSERT INTO steward_meta(key, value) VALUES (?1, CAST(MAX(0, ?2) AS TEXT)) "
        "ON CONFLICT(key) DO UPDATE SET value = ("
        " SELECT CAST(CASE WHEN n.old > 0 AND ?2 > 9223372036854775807 - n.old THEN 9223372036854775807"
        "                  WHEN n.old + ?2 < 1 THEN 0 ELSE n.old + ?2 END AS TEXT)"
        " FROM (SELECT CASE WHEN d.digits <> '' AND d.digits NOT GLOB '*[^0-9]*'"
        "                    AND (length(ltrim(d.digits, '0')) < 19"
        "                         OR (length(ltrim(d.digits, '0')) = 19 AND ltrim(d.digits, '0') <="
        "                             CASE WHEN d.negative THEN '9223372036854775808' ELSE '9223372036854775807' END))"
        "               THEN CAST(steward_meta.value AS INTEGER) ELSE 0 END AS old"
        "       FROM (SELECT CASE WHEN substr(steward_meta.value, 1, 1) IN ('+', '-')"
        "                         THEN substr(steward_meta.value, 2) ELSE steward_meta.value END AS digits,"
        "                    substr(steward_meta.value, 1, 1) = '-' AS negative) AS d) AS n)");
    if (!st) return;
    st->bind(1, "lessons_taught_total").bind(2, amount);
    (void)st->run();  // the lesson stands; only the counter lags
}

// A failed query, no row and a true zero all come back as 0, so this suits figures where a fault
// may pass as "none" and nothing that must tell them apart.
int64_t count_or_zero(catalog::Connection& conn, std::string_view sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

// A table name cannot be a bound parameter, so it is joined into the SQL and must be a fixed name
// from the code, never outside text. MAX over an empty table is NULL, hence the COALESCE to 0.
int64_t max_row_id(catalog::Connection& conn, std::string_view table) {
    return count_or_zero(conn, "SELECT COALESCE(MAX(id),0) FROM " + std::string(table));
}

namespace {

// The query must give a text in its first column and an integer in its second; rows keep the order
// of the query. An error midway drops the rows already read, so a caller does not get a partial
// count.
Result<Counts> text_counts(catalog::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    Counts out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.emplace_back(st->column_text(0), st->column_int(1));
    }
    return out;
}

// The verdict a stored chosen kind stands for: the five verdict words themselves, every
// other text (including "photo") the ordinary photograph.
std::string_view verdict_word(std::string_view kind) {
    // The result is a view of either the literal or the caller's own text, so it must not outlive
    // the kind passed in.
    return categories::kind_for_verdict(kind) == categories::RoutedKind::others ? std::string_view("photo") : kind;
}

// Equal labels merged; with two or more entries, most first, then by label.
Counts fold(const Counts& rows, bool as_answer_labels) {
    Counts out;
    for (const auto& [kind, count] : rows) {
        const std::string_view verdict = verdict_word(kind);
        // The same rows serve two readers: the answer labels for the outcomes and the plain
        // verdict words for by_kind.
        std::string label = as_answer_labels ? steward::answer_label(answer_of_word(verdict)) : std::string(verdict);
        // Different stored kinds can end in one label, so rows have to be added up: "photo" with 4
        // and an unknown word with 2 become one entry of 6. The labels are few, so a linear search
        // is enough.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == label; });
        if (it != out.end()) it->second += count;
        else out.emplace_back(std::move(label), count);
    }
    if (out.size() >= 2)
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            // std::sort does not keep the order of equal elements. After merging, each label
            // occurs once, so comparing labels on a tie leaves exactly one possible order.
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
    return out;
}

core::Json counts_json(const Counts& rows, const char* name_key) {
    core::Json a = core::Json::array();
    for (const auto& [name, count] : rows) {
        core::Json e = core::Json::object();
        e[name_key] = name;
        e["count"] = count;
        a.push_back(std::move(e));
    }
    return a;
}

// Null means there is no measurement, which a reader must not confuse with 0 right out of 0.
core::Json agreement_or_null(const std::optional<steward::Agreement>& a) {
    if (!a) return core::Json(nullptr);
    core::Json j = core::Json::object();
    j["right"] = a->right;
    j["total"] = a->total;
    return j;
}

// Copies the block key by key and decides nothing itself. Floating-point values go through
// float_json while counts and points are written directly; a new field should follow the same
// split.
core::Json block_json(const steward::StatsBlock& b) {
    core::Json j = core::Json::object();
    j["domain"] = b.domain;
    j["steward_version"] = b.steward_version;
    j["enabled"] = b.enabled;
    j["corrections"] = b.corrections;
    j["corrections_total"] = b.corrections_total;
    j["forgotten"] = b.forgotten;
    j["reset_at"] = b.reset_at;
    j["min_corrections"] = b.min_corrections;
    j["to_min_corrections"] = b.to_min_corrections;
    j["axis_applied"] = b.axis_applied;
    j["restraint_applied"] = b.restraint_applied;
    j["note"] = b.note;
    core::Json halves = core::Json::array();
    for (const auto& h : b.agreement) {
        core::Json e = core::Json::object();
        e["half"] = h.half;
        e["judges"] = h.judges;
        e["shipped"] = agreement_or_null(h.shipped);
        e["learned"] = agreement_or_null(h.learned);
        e["applied"] = h.applied;
        halves.push_back(std::move(e));
    }
    j["agreement"] = std::move(halves);
    core::Json evidence = core::Json::array();
    for (const auto& m : b.moved_evidence) {
        core::Json e = core::Json::object();
        e["code"] = m.code;
        e["says"] = m.says;
        e["shipped"] = float_json(m.shipped);
        e["learned"] = float_json(m.learned);
        e["moved"] = float_json(m.moved);
        e["examples"] = m.examples;
        e["chose_a"] = m.chose_a;
        e["chose_b"] = m.chose_b;
        e["moved_says"] = m.moved_says;
        evidence.push_back(std::move(e));
    }
    j["moved_evidence"] = std::move(evidence);
    core::Json signals = core::Json::array();
    for (const auto& m : b.moved_signals) {
        core::Json e = core::Json::object();
        e["code"] = m.code;
        e["says"] = m.says;
        e["shipped_points"] = m.shipped_points;
        e["penalty"] = float_json(m.penalty);
        e["examples"] = m.examples;
        e["taken_back"] = m.taken_back;
        e["moved_says"] = m.moved_says;
        signals.push_back(std::move(e));
    }
    j["moved_signals"] = std::move(signals);
    // Lets a reader tell a library with no lessons, where the series are empty but true, from one
    // whose series could not be read.
    j["series_available"] = b.series_available;
    core::Json taught = core::Json::array();
    // taught and outcomes both hold name and count pairs, but their names go out under different
    // keys, "bucket" for a day and "label" for an answer.
    for (const auto& t : b.taught) taught.push_back(core::Json{{"bucket", t.name}, {"count", t.count}});
    j["taught"] = std::move(taught);
    core::Json outcomes = core::Json::array();
    for (const auto& o : b.outcomes) outcomes.push_back(core::Json{{"label", o.name}, {"count", o.count}});
    j["outcomes"] = std::move(outcomes);
    j["last_taught"] = core::or_null(b.last_taught);
    return j;
}

}  // namespace

// Groups by the first ten characters of the stored time, the length of YYYY-MM-DD. Days come in
// the order in which their first correction was stored, which need not be calendar order if a
// clock was set back.
Result<Counts> corrections_by_day(catalog::Connection& conn) {
    return text_counts(conn,
                       "SELECT substr(decided_at, 1, 10) AS day, COUNT(*) FROM sort_corrections GROUP BY day "
                       "ORDER BY MIN(id)");
}

// Gives the kinds exactly as stored, unmerged and with ties in no fixed order. Callers pass the
// rows through fold, which settles both.
Result<Counts> corrections_by_chosen_kind(catalog::Connection& conn) {
    return text_counts(conn, "SELECT chosen_kind, COUNT(*) FROM sort_corrections GROUP BY chosen_kind ORDER BY "
                             "COUNT(*) DESC");
}

Result<Counts> outcome_counts(catalog::Connection& conn) {
    auto rows = corrections_by_chosen_kind(conn);
    if (!rows) return fail(std::move(rows.error()));
    return fold(*rows, true);
}

// The newest is the row with the highest id, not the latest time text. An empty table is a success
// with no value.
Result<std::optional<std::string>> last_decided_at(catalog::Connection& conn) {
    auto v = conn.query_text("SELECT decided_at FROM sort_corrections ORDER BY id DESC LIMIT 1");
    if (!v) return fail(std::move(v.error()));
    return *v;
}

// Answers even without a library: a null connection gives the shipped explanation, empty lists and
// zero counts, with library false. Query errors do not fail the call either; they show only in the
// two availability flags.
core::Json steward_stats_of(catalog::Connection* conn) {
    steward::LearningExplanation e;
    if (conn) {
        CatalogStore store(*conn);
        e = steward::explain_learning(sort_domain(), store);
    } else {
        e = steward::shipped_explanation(sort_domain());
    }
    steward::StatsBlock block = steward::describe_drift(e);
    Counts by_kind, by_source;
    int64_t overruled = 0, confirmed = 0;
    bool context = false;
    if (conn) {
        auto days = corrections_by_day(*conn);
        auto outcomes = outcome_counts(*conn);
        auto last = last_decided_at(*conn);
        // All three or none, so that a reader never sees a day series beside outcomes that failed
        // to load.
        if (days && outcomes && last) {
            block.series_available = true;
            for (auto& [day, n] : *days) block.taught.push_back({std::move(day), n});
            for (auto& [label, n] : *outcomes) block.outcomes.push_back({std::move(label), n});
            block.last_taught = std::move(*last);
        }
        // Asked again in raw form, because outcome_counts has already folded its rows into answer
        // labels and the verdict words cannot be taken back out of them.
        auto kinds = corrections_by_chosen_kind(*conn);
        auto sources = text_counts(*conn, "SELECT source, COUNT(*) FROM sort_corrections GROUP BY source ORDER BY "
                                          "COUNT(*) DESC");
        // In SQLite a comparison is 1 or 0, so each SUM counts the rows where it holds: of three
        // corrections with one equal pair, overruled is 2 and confirmed is 1. SUM over no rows is
        // NULL, which COALESCE turns into 0.
        auto st = conn->prepare(
            "SELECT COALESCE(SUM(guessed_kind <> chosen_kind), 0), COALESCE(SUM(guessed_kind = chosen_kind), 0) "
            "FROM sort_corrections");
        std::optional<std::pair<int64_t, int64_t>> split;
        if (st) {
            if (auto row = st->step(); row && *row) split.emplace(st->column_int(0), st->column_int(1));
        }
        // Judged apart from the series above, so one group can be shown when the other could not
        // be read. Until all three queries succeed the counts keep their zeros and
        // context_available stays false.
        if (kinds && sources && split) {
            by_kind = fold(*kinds, false);
            by_source = std::move(*sources);
            overruled = split->first;
            confirmed = split->second;
            context = true;
        }
    }
    core::Json j = core::Json::object();
    j["steward"] = block_json(block);
    j["library"] = conn != nullptr;
    j["by_kind"] = counts_json(by_kind, "kind");
    j["by_source"] = counts_json(by_source, "source");
    j["overruled"] = overruled;
    j["confirmed"] = confirmed;
    j["context_available"] = context;
    return j;
}

}  // namespace steward_adapter
