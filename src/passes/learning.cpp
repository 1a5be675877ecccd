// The pass domain of Steward's learning, its store over `pass_corrections`, and the cache of
// what was learned.
#include <algorithm>

#include "core/text.h"
#include "passes/passes.h"
#include "steward/steward_adapter.h"

namespace passes {

namespace {

// `reset_point` reads and `forget_learning` writes under this one key; renaming it would lose
// sight of resets already stored.
constexpr std::string_view kResetKey = "passes_reset_at_id";

}  // namespace

// The numbers the learning library works with for passes. The margin between the kinds is not
// among them: `kind_margin` gives 2, the same distance from zero at which `weigh_evidence`
// decides.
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

// Exactly the codes whose lean in `kCodes` is not zero. The list is kept by hand, so a code that
// gains or loses its lean there must be added or removed here. The static vector keeps the
// returned reference valid.
const std::vector<std::string>& PassDomain::kind_codes() const {
    static const std::vector<std::string> codes{"bcbp_barcode", "pass_phrase",   "flight_designator", "airport_pair",
                                                "boarding_words", "ticket_phrase", "venue_words",      "order_ref"};
    return codes;
}

// Taken from the table the fixed rules use, so learning starts from the same leans: 3 for
// pass_phrase, -1 for venue_words.
float PassDomain::shipped_kind_weight(std::string_view code) const { return static_cast<float>(evidence_lean(code)); }

// All twelve evidence codes, including those without a lean. The cautions are absent, as they have
// no points to adjust.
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

// Not fully reversible: a category other than 0 or 1 becomes "none", which `answer_of_word` reads
// as keep.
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

// The reverse of `reasons_text`. "pass_phrase,booking_ref,!wall_of_text,~pass_phrase" gives the
// signals pass_phrase and booking_ref and the evidence pass_phrase; the caution is dropped.
steward::Correction read_correction_row(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                        std::string_view reasons, int64_t move_threshold) {
    steward::Correction c;
    c.guessed = answer_of_word(guessed_kind);
    c.chosen = answer_of_word(chosen_kind);
    // Clamped before narrowing: a stored 300 becomes 100, where a bare cast to eight bits would
    // give 44.
    c.score = static_cast<uint8_t>(std::clamp<int64_t>(score, 0, 100));
    c.move_threshold = static_cast<uint8_t>(std::clamp<int64_t>(move_threshold, 0, 100));
    std::size_t pos = 0;
    // An empty list, or one ending in a comma, yields an empty last item, which neither branch
    // below keeps.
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

namespace {
// Ties the table's name to the two converters, so the shared adapter can write and read its rows
// in this domain's words.
constexpr steward_adapter::CorrectionsTable kPassCorrections{"pass_corrections", &word_of_answer,
                                                             &read_correction_row};
}  // namespace

int64_t latest_correction_id(catalog::Connection& conn) {
    return steward_adapter::latest_correction_id(conn, kPassCorrections);
}

// 0 for a missing or unreadable value means `corrections_since_reset` asks for everything after id
// 0.
int64_t reset_point(catalog::Connection& conn) {
    auto v = steward_adapter::learning_state_get(conn, kResetKey);
    if (!v) return 0;
    return core::signed_decimal(*v).value_or(0);
}

Result<std::vector<steward::Correction>> corrections_since_reset(catalog::Connection& conn) {
    return steward_adapter::corrections_after(conn, kPassCorrections, reset_point(conn));
}

Result<uint64_t> count_corrections(catalog::Connection& conn) {
    return steward_adapter::correction_count(conn, kPassCorrections);
}

// Later reads start after the new reset point, so corrections up to it no longer count towards
// learning.
Result<int64_t> forget_learning(catalog::Connection& conn) {
    return steward_adapter::reset_to_latest(conn, kPassCorrections, kResetKey);
}

Status record_profile_correction(catalog::Connection& conn, const steward::SuppliedCorrection& c) {
    return steward_adapter::append_correction(conn, kPassCorrections, c);
}

// Filled by position, so the order must follow the fields of `StoreSnapshot`; the first two values
// are both ids and easily swapped. `learning_state` uses the result to tell whether its cached
// entry still holds.
steward::StoreSnapshot learning_summary(catalog::Connection& conn) {
    return {latest_correction_id(conn), reset_point(conn), steward_adapter::learning_enabled(conn)};
}

// The name parameter is ignored throughout this store, since it serves the pass corrections alone.
std::expected<void, std::string> PassStore::append_correction(std::string_view, const steward::SuppliedCorrection& c) {
    return record_profile_correction(conn_, c);
}
std::expected<std::vector<steward::Correction>, std::string> PassStore::corrections_since_reset(std::string_view) {
    // The `passes::` prefix is needed: inside the class the bare name finds the member, which
    // hides the free function. The same goes for `reset_point`.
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
// One instance for the process, created on first use, so `learning_state` and
// `forget_cached_learning` act on the same cache.
steward_adapter::LearnedCache<steward::LearningExplanation>& learned_cache() {
    static steward_adapter::LearnedCache<steward::LearningExplanation> cache;
    return cache;
}
}  // namespace

// The summary is read from the catalog on every call, even when the cached entry is then reused.
// The lambda does the rebuilding, and its store lives only that long.
std::shared_ptr<const steward::LearningExplanation> learning_state(catalog::Connection& conn) {
    return learned_cache().get(conn, learning_summary(conn), [&] {
        PassStore store(conn);
        return steward::explain_learning(pass_domain(), store);
    });
}

void forget_cached_learning() { learned_cache().forget(); }

}  // namespace passes
