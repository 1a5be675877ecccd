// The pass domain of Steward's learning, its store over `pass_corrections`, and the cache of
// what was learned.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "passes/passes.h"
#include "steward/steward_adapter.h"

namespace passes {

namespace {

constexpr std::string_view kResetKey = "passes_reset_at_id";

}  // namespace

steward::LearningParameters PassDomain::parameters() const {
    steward::LearningParameters p;
    p.min_corrections = 12;
    p.window = 100;
    p.kind_prior = 10.0f;
    p.restraint_prior = 10.0f;
    p.max_penalty = 25.0f;
    p.kind_scale = 3.0f;
    p.enabled_by_default = true;
    return p;
}

const std::vector<std::string>& PassDomain::kind_codes() const {
    static const std::vector<std::string> codes{"bcbp_barcode", "pass_phrase",   "flight_designator", "airport_pair",
                                                "boarding_words", "ticket_phrase", "venue_words",      "order_ref"};
    return codes;
}

float PassDomain::shipped_kind_weight(std::string_view code) const { return static_cast<float>(evidence_lean(code)); }

const std::vector<std::string>& PassDomain::restraint_codes() const {
    static const std::vector<std::string> codes{"pass_phrase",   "ticket_phrase", "bcbp_barcode",  "flight_designator",
                                                "airport_pair",  "seat_and_gate", "booking_ref",   "boarding_words",
                                                "venue_words",   "order_ref",     "date_time",     "name_hit"};
    return codes;
}

float PassDomain::shipped_points(std::string_view code) const { return static_cast<float>(evidence_weight(code)); }

const PassDomain& pass_domain() {
    static const PassDomain domain;
    return domain;
}

std::string_view word_of_answer(steward::Answer a) {
    if (a.is_category(0)) return "boarding_passes";
    if (a.is_category(1)) return "tickets";
    if (a.kind == steward::Answer::Kind::unsure) return "unsure_pass";
    return "none";
}

steward::Answer answer_of_word(std::string_view word) {
    if (word == "boarding_passes") return steward::Answer::of_category(0);
    if (word == "tickets") return steward::Answer::of_category(1);
    if (word == "unsure_pass") return steward::Answer::unsure();
    return steward::Answer::keep();
}

steward::Correction read_correction_row(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                        std::string_view reasons, int64_t move_threshold) {
    steward::Correction c;
    c.guessed = answer_of_word(guessed_kind);
    c.chosen = answer_of_word(chosen_kind);
    c.score = static_cast<uint8_t>(std::clamp<int64_t>(score, 0, 100));
    c.move_threshold = static_cast<uint8_t>(std::clamp<int64_t>(move_threshold, 0, 100));
    std::size_t pos = 0;
    while (pos <= reasons.size()) {
        const auto comma = reasons.find(',', pos);
        const std::string_view item =
            reasons.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (!item.empty() && item[0] == '~') c.evidence.emplace_back(item.substr(1));
        else if (!item.empty() && item[0] != '!') c.signals.emplace_back(item);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return c;
}

int64_t latest_correction_id(catalog::Connection& conn) {
    auto v = conn.query_int("SELECT COALESCE(MAX(id),0) FROM pass_corrections");
    return v && *v ? **v : 0;
}

int64_t reset_point(catalog::Connection& conn) {
    auto v = steward_adapter::learning_state_get(conn, kResetKey);
    if (!v) return 0;
    return core::signed_decimal(*v).value_or(0);
}

Result<std::vector<steward::Correction>> corrections_since_reset(catalog::Connection& conn) {
    const int64_t reset = reset_point(conn);
    auto st = conn.prepare(
        "SELECT guessed_kind, chosen_kind, score, reasons, move_threshold FROM pass_corrections WHERE id > ?1 "
        "ORDER BY id");
    if (!st) return fail("pass_corrections is not readable");
    st->bind(1, reset);
    std::vector<steward::Correction> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.push_back(read_correction_row(st->column_text(0), st->column_text(1), st->column_int(2),
                                          st->column_text(3), st->column_int(4)));
    }
    return out;
}

Result<uint64_t> count_corrections(catalog::Connection& conn) {
    auto v = conn.query_int("SELECT COUNT(*) FROM pass_corrections");
    if (!v) return fail(std::move(v.error()));
    return static_cast<uint64_t>(std::max<int64_t>(0, v->value_or(0)));
}

Result<int64_t> forget_learning(catalog::Connection& conn) {
    const int64_t id = latest_correction_id(conn);
    if (auto put = steward_adapter::learning_state_put(conn, kResetKey, std::to_string(id)); !put)
        return fail(put.error());
    return id;
}

Status record_profile_correction(catalog::Connection& conn, const steward::SuppliedCorrection& c) {
    std::string reasons;
    for (const auto& s : c.signals) reasons += (reasons.empty() ? "" : ",") + s;
    for (const auto& e : c.evidence) reasons += (reasons.empty() ? "~" : ",~") + e;
    auto st = conn.prepare(
        "INSERT INTO pass_corrections(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, "
        "move_threshold, source) VALUES (NULL,?1,'',?2,?3,?4,?5,?6,?7)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, c.subject_key)
        .bind(2, word_of_answer(c.guessed))
        .bind(3, word_of_answer(c.chosen))
        .bind(4, static_cast<int64_t>(c.score))
        .bind(5, reasons)
        .bind(6, static_cast<int64_t>(c.move_threshold))
        .bind(7, c.source);
    return st->run();
}

steward::StoreSnapshot learning_summary(catalog::Connection& conn) {
    return {latest_correction_id(conn), reset_point(conn), steward_adapter::learning_enabled(conn)};
}

std::expected<void, std::string> PassStore::append_correction(std::string_view, const steward::SuppliedCorrection& c) {
    return record_profile_correction(conn_, c);
}
std::expected<std::vector<steward::Correction>, std::string> PassStore::corrections_since_reset(std::string_view) {
    return passes::corrections_since_reset(conn_);
}
std::expected<uint64_t, std::string> PassStore::correction_count(std::string_view) { return count_corrections(conn_); }
bool PassStore::learning_enabled(std::string_view) { return steward_adapter::learning_enabled(conn_); }
std::expected<void, std::string> PassStore::set_learning_enabled(std::string_view, bool on) {
    return steward_adapter::set_learning_enabled(conn_, on);
}
int64_t PassStore::reset_point(std::string_view) { return passes::reset_point(conn_); }
std::expected<int64_t, std::string> PassStore::reset(std::string_view) { return forget_learning(conn_); }
steward::StoreSnapshot PassStore::snapshot(std::string_view) { return learning_summary(conn_); }

namespace {

// What a cached state was built from; any difference means it is out of date.
struct CacheKey {
    std::string catalog_file;
    int64_t latest_id = 0;
    int64_t reset_point = 0;
    bool enabled = true;
    bool operator==(const CacheKey&) const = default;
};

struct LearnedCache {
    std::mutex lock;
    std::optional<CacheKey> key;
    std::shared_ptr<const steward::LearningExplanation> state;
};

LearnedCache& learned_cache() {
    static LearnedCache cache;
    return cache;
}

CacheKey key_of(catalog::Connection& conn) {
    CacheKey k;
    if (conn.handle())
        if (const char* file = sqlite3_db_filename(conn.handle(), "main")) k.catalog_file = file;
    const auto summary = learning_summary(conn);
    k.latest_id = summary.latest_id;
    k.reset_point = summary.reset_point;
    k.enabled = summary.enabled;
    return k;
}

}  // namespace

std::shared_ptr<const steward::LearningExplanation> learning_state(catalog::Connection& conn) {
    CacheKey key = key_of(conn);
    LearnedCache& cache = learned_cache();
    {
        std::lock_guard guard(cache.lock);
        if (cache.key && *cache.key == key && cache.state) return cache.state;
    }
    // Built without the lock: two callers that miss together both build, the later one stays.
    PassStore store(conn);
    auto built = std::make_shared<const steward::LearningExplanation>(steward::explain_learning(pass_domain(), store));
    std::lock_guard guard(cache.lock);
    cache.key = std::move(key);
    cache.state = built;
    return built;
}

void forget_cached_learning() {
    LearnedCache& cache = learned_cache();
    std::lock_guard guard(cache.lock);
    cache.key.reset();
    cache.state.reset();
}

}  // namespace passes
