/*
 * Learns weights and penalties from stored decisions, tests them against those same decisions, and
 * applies them to scores and evidence. explain_learning starts from shipped_explanation, counts
 * codes per decision, blends the counts with the shipped numbers, replays the newest decisions
 * with each one held out, and only then sets the applied flags and the note. adjust_score and
 * kind_lean later read the tables of that explanation and need neither store nor domain. The rows
 * and tables of one explanation share their order, which the learning step relies on.
 */
#include "steward/learning.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace steward {

std::string answer_label(Answer a) {
    switch (a.kind) {
        case Answer::Kind::keep: return "keep";
        case Answer::Kind::unsure: return "unsure";
        case Answer::Kind::category: return "class:" + std::to_string(a.category);
    }
    return "keep";
}

Answer parse_answer_label(std::string_view text) {
    if (text == "unsure") return Answer::unsure();
    constexpr std::string_view prefix = "class:";
    if (!text.starts_with(prefix)) return Answer::keep();
    std::string_view digits = text.substr(prefix.size());
    // from_chars does not accept a leading plus, so it is removed first; "class:+7" gives category
    // 7.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return Answer::keep();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects overflow, trailing text such as "class:1x", and numbers that would wrap in the
    // one-byte category: 256 becomes keep, not category 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return Answer::keep();
    return Answer::of_category(static_cast<uint8_t>(value));
}

WeightTable shipped_kind_table(const LearningDomain& domain) {
    WeightTable t;
    for (const auto& code : domain.kind_codes()) t.emplace_back(code, domain.shipped_kind_weight(code));
    return t;
}

WeightTable zero_restraint_table(const LearningDomain& domain) {
    WeightTable t;
    for (const auto& code : domain.restraint_codes()) t.emplace_back(code, 0.0f);
    return t;
}

namespace {

// Drops the fraction, so 12.9 points become 12. NaN and negative points give 0, and huge values
// are held at the maximum, because casting a float outside the integer's range is undefined.
uint64_t points_of(float points) {
    if (!(points > 0)) return 0;
    if (points >= static_cast<float>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(points);
}

// Per code: decisions for category 0 and for category 1 in which it was present.
struct KindCount {
    uint64_t screenshot = 0, meme = 0;
};
// Per code: decisions on photos the sorter had not kept, split by whether the user kept it.
struct RestraintCount {
    uint64_t taken_back = 0, kept = 0;
};
using KindCounts = std::unordered_map<std::string, KindCount>;
using RestraintCounts = std::unordered_map<std::string, RestraintCount>;

// Pulls the shipped weight towards the one the decisions alone suggest, further as examples grow.
// With shipped 1.0, scale 3, prior 10 and 15 against 5 decisions, the decisions suggest 10/20 * 3
// = 1.5, and 20/30 of the gap of 0.5 is taken, giving about 1.33.
float learned_weight(float shipped, KindCount c, const LearningParameters& p) {
    const uint64_t n = c.screenshot + c.meme;
    // Without examples the share below would be 0/0, and the NaN would spread into every sum that
    // uses this weight.
    if (n == 0) return shipped;
    const float fs = static_cast<float>(c.screenshot), fm = static_cast<float>(c.meme), fn = static_cast<float>(n);
    return shipped + ((fs - fm) / fn * p.kind_scale - shipped) * fn / (p.kind_prior + fn);
}

// Grows with both the number of examples and the share taken back. For 30 shipped points, prior 10
// and 15 of 20 taken back, the lean is 2 * (0.75 - 0.5) = 0.5 and the penalty 20/30 * 30 * 0.5 =
// 10 points.
float learned_penalty(float shipped_points, RestraintCount c, const LearningParameters& p) {
    const uint64_t n = c.taken_back + c.kept;
    if (n == 0) return 0.0f;
    const float fb = static_cast<float>(c.taken_back), fn = static_cast<float>(n);
    // Half taken back or less gives 0, all taken back gives 1. The floor at 0 means that decisions
    // the user let stand never raise a score through this factor.
    const float lean = std::min(1.0f, std::max(0.0f, 2.0f * (fb / fn - 0.5f)));
    return fn / (p.restraint_prior + fn) * shipped_points * lean;
}

// Each listed code that occurs in `items`, once however often it repeats.
std::vector<const std::string*> present_codes(const std::vector<std::string>& codes,
                                              const std::vector<std::string>& items) {
    std::vector<const std::string*> out;
    for (const auto& code : codes)
        if (std::find(items.begin(), items.end(), code) != items.end()) out.push_back(&code);
    return out;
}

bool in_list(const std::vector<std::string>& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The sum of penalties held to 0..max_penalty, rounded half away from zero, as whole points.
uint8_t penalty_points(float sum, float max_penalty) {
    const float cap = std::max(0.0f, max_penalty);
    // clamp would let NaN through, and the cast at the end cannot take it, so NaN counts as no
    // penalty.
    float held = std::isnan(sum) ? 0.0f : std::clamp(sum, 0.0f, cap);
    const float rounded = std::round(held);
    return static_cast<uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

uint8_t lowered(uint8_t score, uint8_t points) { return score > points ? static_cast<uint8_t>(score - points) : 0; }

// Category 0 at or above the margin, category 1 at or below its negative, nothing between.
bool lean_is_right(float lean, float margin, Answer chosen) {
    // A choice of category 2 or higher never counts as right, since the weights can only point to
    // 0 or 1.
    return (lean >= margin && chosen.is_category(0)) || (lean <= -margin && chosen.is_category(1));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string learning_note(const LearningExplanation& e, bool kind_changed, bool kind_holds, bool restraint_changed,
                          bool restraint_holds, const LearningDomain& domain) {
    // The order of these exits matters: with learning off and only 5 decisions, the user reads
    // about the switch, not about the minimum. The caller must have filled in enabled, corrections
    // and min_corrections beforehand.
    if (!e.enabled)
        return "Learning is switched off. Your decisions are still being kept, and the program is sorting exactly as "
               "it shipped.";
    if (e.corrections < e.min_corrections)
        return std::to_string(e.corrections) +
               " decisions on record. The program keeps every one of them, but it will not change how it sorts "
               "until there are at least " +
               std::to_string(e.min_corrections) + ": below that it cannot tell a pattern from a coincidence.";
    std::vector<std::string> used, not_used;
    const auto sort_axis = [&](bool changed, bool holds, std::string_view text) {
        // A half whose numbers did not move is left out of both lists, so the note neither praises
        // nor rejects it.
        if (!changed) return;
        (holds ? used : not_used).emplace_back(text);
    };
    sort_axis(kind_changed, kind_holds, domain.kind_axis_text());
    sort_axis(restraint_changed, restraint_holds, domain.restraint_axis_text());
    if (used.empty() && not_used.empty())
        return "Your " + std::to_string(e.corrections) +
               " decisions agree with how the program already sorts, so there is nothing for it to change.";
    std::string note;
    if (!used.empty())
        note = "The program is using what it learned from your " + std::to_string(e.corrections) +
               " decisions to judge " + join(used, " and ") +
               ". It checked first: on your own decisions, held out one at a time, the learned numbers agree with "
               "you at least as often as the ones it shipped with.";
    if (!not_used.empty()) {
        if (!note.empty()) note += ' ';
        note += "It is NOT using what it learned about " + join(not_used, " or ") +
                ": held out one decision at a time, the numbers it shipped with agreed with you more often. It will "
                "keep checking as you file more.";
    }
    return note;
}

// Learned at least as often right as shipped (a tie counts for learned), over at least one.
bool holds_up(uint64_t shipped_right, uint64_t learned_right, uint64_t total) {
    // Both counts share one total, so the products compare the counts themselves: 15 against 14 of
    // 20 gives 300 >= 280. With nothing replayed the answer is false, and that half stays
    // unapplied.
    return total >= 1 && learned_right * std::max<uint64_t>(total, 1) >= shipped_right * total;
}

}  // namespace

// Builds the baseline that explain_learning overwrites. Each row and its table entry come from the
// same code list in the same order, so one index fits both; keep that when changing either loop.
LearningExplanation shipped_explanation(const LearningDomain& domain) {
    LearningExplanation e;
    e.parameters = domain.parameters();
    for (const auto& code : domain.kind_codes()) {
        const float w = domain.shipped_kind_weight(code);
        e.kind_rows.push_back(KindWeightRow{code, domain.describe(code), 0, 0, 0, w, w});
    }
    for (const auto& code : domain.restraint_codes())
        e.restraint_rows.push_back(
            RestraintRow{code, domain.describe(code), points_of(domain.shipped_points(code)), 0, 0, 0.0f});
    e.note = std::string(kNothingLearnedNote);
    e.kind_table = shipped_kind_table(domain);
    e.restraint_table = zero_restraint_table(domain);
    e.min_corrections = e.parameters.min_corrections;
    e.kind_margin = domain.kind_margin();
    e.enabled = e.parameters.enabled_by_default;
    return e;
}

LearningExplanation explain_learning(const LearningDomain& domain, CorrectionStore& store) {
    const std::string_view name = domain.name();
    const bool enabled = store.learning_enabled(name);
    const int64_t reset = store.reset_point(name);
    const auto total = store.correction_count(name);
    auto read = store.corrections_since_reset(name);
    LearningExplanation e = shipped_explanation(domain);
    // Leaves before any value from the store is copied in, so the caller gets the baseline
    // untouched, with both applied flags false.
    if (!read) return e;
    const std::vector<Correction>& all = *read;
    const LearningParameters& p = e.parameters;

    e.enabled = enabled;
    e.corrections = all.size();
    e.corrections_total = std::max<uint64_t>(total ? *total : 0, e.corrections);
    // A negative reset point would wrap to a huge unsigned number, so it becomes 0.
    e.reset_at_id = reset > 0 ? static_cast<uint64_t>(reset) : 0;
    if (all.empty()) {
        e.note = enabled ? std::string(kNothingLearnedNote)
                         : "Learning is switched off. The program is sorting exactly as it shipped.";
        return e;
    }

    const auto& kind_codes = domain.kind_codes();
    const auto& restraint_codes = domain.restraint_codes();
    KindCounts kind;
    RestraintCounts restraint;
    // Gives every known code a zero entry, so codes that never occurred can be looked up later
    // like the others.
    for (const auto& code : kind_codes) kind[code];
    for (const auto& code : restraint_codes) restraint[code];
    for (const Correction& c : all) {
        // Kind evidence is counted only for choices of category 0 or 1; keep, unsure and higher
        // categories say nothing about which way a code leans.
        if (c.chosen.is_category(0) || c.chosen.is_category(1)) {
            for (const std::string* code : present_codes(kind_codes, c.evidence))
                (c.chosen.category == 0 ? kind[*code].screenshot : kind[*code].meme) += 1;
        }
        // Only decisions where the sorter proposed something can be taken back. Choosing keep
        // counts against the signals present; any other choice, unsure included, counts as kept.
        if (!c.guessed.is_keep()) {
            for (const std::string* code : present_codes(restraint_codes, c.signals))
                (c.chosen.is_keep() ? restraint[*code].taken_back : restraint[*code].kept) += 1;
        }
    }

    std::unordered_map<std::string, float> shipped_weight, points;
    for (const auto& code : kind_codes) shipped_weight[code] = domain.shipped_kind_weight(code);
    for (const auto& code : restraint_codes) points[code] = domain.shipped_points(code);

    bool kind_changed = false, restraint_changed = false;
    for (size_t i = 0; i < e.kind_rows.size(); ++i) {
        KindWeightRow& row = e.kind_rows[i];
        const KindCount c = kind[row.code];
        row.called_screenshot = c.screenshot;
        row.called_meme = c.meme;
        row.examples = c.screenshot + c.meme;
        row.learned = learned_weight(row.shipped, c, p);
        // The table receives the learned number even if this half is not applied in the end, so
        // users of the table have to decide that separately.
        e.kind_table[i].second = row.learned;
        // Ignores differences small enough to be rounding noise; without a real change the half is
        // not applied, however well it does in the check.
        if (std::fabs(row.learned - row.shipped) > 0.001f) kind_changed = true;
    }
    for (size_t i = 0; i < e.restraint_rows.size(); ++i) {
        RestraintRow& row = e.restraint_rows[i];
        const RestraintCount c = restraint[row.code];
        row.taken_back = c.taken_back;
        row.examples = c.taken_back + c.kept;
        row.penalty = learned_penalty(points[row.code], c, p);
        e.restraint_table[i].second = row.penalty;
        if (row.penalty > 0.05f) restraint_changed = true;
    }

    // Held-out check over the newest `window` decisions: each is judged by the numbers
    // learned from all the others, so a decision never vouches for itself.
    uint64_t kind_total = 0, kind_shipped_right = 0, kind_learned_right = 0;
    uint64_t restraint_total = 0, restraint_shipped_right = 0, restraint_learned_right = 0;
    // With 1000 decisions and a window of 400 the replay starts at index 600. The counts still
    // cover all 1000, so older decisions shape the numbers without being judged.
    const size_t first = all.size() > p.window ? all.size() - static_cast<size_t>(p.window) : 0;
    for (size_t i = first; i < all.size(); ++i) {
        const Correction& c = all[i];
        // Higher categories enter the total too, although neither set of numbers can get them
        // right; that lowers both agreements alike and leaves the comparison between them
        // unchanged.
        if (c.chosen.kind == Answer::Kind::category) {
            ++kind_total;
            float shipped_lean = 0;
            for (const auto& code : c.evidence)
                if (auto it = shipped_weight.find(code); it != shipped_weight.end()) shipped_lean += it->second;
            if (lean_is_right(shipped_lean, e.kind_margin, c.chosen)) ++kind_shipped_right;
            std::unordered_map<std::string, KindCount> held;
            if (c.chosen.category <= 1) {
                for (const std::string* code : present_codes(kind_codes, c.evidence)) {
                    // Works on a copy, since the full counts are needed again for the next
                    // decision. Subtracting one undoes exactly what the counting loop added,
                    // because present_codes lists a repeated code once in both places.
                    KindCount k = kind[*code];
                    uint64_t& n = c.chosen.category == 0 ? k.screenshot : k.meme;
                    if (n > 0) --n;
                    held[*code] = k;
                }
            }
            float learned_lean = 0;
            // Walks the raw evidence, so a repeated code adds its weight each time, just as in the
            // shipped sum above and in kind_lean.
            for (const auto& code : c.evidence) {
                if (!in_list(kind_codes, code)) continue;
                auto h = held.find(code);
                learned_lean += learned_weight(shipped_weight[code], h != held.end() ? h->second : kind[code], p);
            }
            if (lean_is_right(learned_lean, e.kind_margin, c.chosen)) ++kind_learned_right;
        }
        if (!c.guessed.is_keep()) {
            ++restraint_total;
            // Moving was right for every choice except keep, the same split that the taken-back
            // counts use.
            const bool wanted_move = !c.chosen.is_keep();
            if ((c.score >= c.move_threshold) == wanted_move) ++restraint_shipped_right;
            std::unordered_map<std::string, RestraintCount> held;
            for (const std::string* code : present_codes(restraint_codes, c.signals)) {
                RestraintCount r = restraint[*code];
                uint64_t& n = c.chosen.is_keep() ? r.taken_back : r.kept;
                if (n > 0) --n;
                held[*code] = r;
            }
            float sum = 0;
            for (const auto& code : c.signals) {
                if (!in_list(restraint_codes, code)) continue;
                auto h = held.find(code);
                sum += learned_penalty(points[code], h != held.end() ? h->second : restraint[code], p);
            }
            // Goes through the same rounding, cap and floor as adjust_score, so the check measures
            // what would really happen. For a photo the user kept, with score 70 and threshold 60,
            // a penalty of 12 gives 58: the shipped numbers were wrong, the learned ones right.
            const uint8_t adjusted = lowered(c.score, penalty_points(sum, p.max_penalty));
            if ((adjusted >= c.move_threshold) == wanted_move) ++restraint_learned_right;
        }
    }
    // An agreement left empty means that no decision in the window concerned this half, which is
    // different from 0 right.
    if (kind_total > 0) {
        e.kind_agreement_shipped = Agreement{kind_shipped_right, kind_total};
        e.kind_agreement_learned = Agreement{kind_learned_right, kind_total};
    }
    if (restraint_total > 0) {
        e.restraint_agreement_shipped = Agreement{restraint_shipped_right, restraint_total};
        e.restraint_agreement_learned = Agreement{restraint_learned_right, restraint_total};
    }

    const bool kind_holds = holds_up(kind_shipped_right, kind_learned_right, kind_total);
    const bool restraint_holds = holds_up(restraint_shipped_right, restraint_learned_right, restraint_total);
    const bool enough = e.corrections >= e.min_corrections;
    // The halves are decided separately, so one can be in use while the other is held back. Each
    // needs the switch on, enough decisions, a real change and a passed check.
    e.kind_applied = enabled && enough && kind_changed && kind_holds;
    e.restraint_applied = enabled && enough && restraint_changed && restraint_holds;
    e.note = learning_note(e, kind_changed, kind_holds, restraint_changed, restraint_holds, domain);
    return e;
}

// Only `apply` decides whether penalties count; restraint_applied is not consulted, and the table
// may hold penalties that failed the check. Fired codes without an entry add nothing, while a
// repeated code adds its penalty again.
uint8_t adjust_score(const LearningExplanation& e, uint8_t score, const std::vector<std::string>& fired, bool apply) {
    if (!apply) return score;
    float sum = 0;
    for (const auto& code : fired) {
        auto it = std::find_if(e.restraint_table.begin(), e.restraint_table.end(),
                               [&](const auto& entry) { return entry.first == code; });
        if (it != e.restraint_table.end()) sum += it->second;
    }
    return lowered(score, penalty_points(sum, e.parameters.max_penalty));
}

// As with adjust_score, the caller's `apply` is the only switch, and kind_applied is not read.
// Unknown codes add nothing.
Answer kind_lean(const LearningExplanation& e, const std::vector<std::string>& evidence, bool apply) {
    if (!apply) return Answer::keep();
    float sum = 0;
    for (const auto& code : evidence) {
        auto it = std::find_if(e.kind_table.begin(), e.kind_table.end(),
                               [&](const auto& entry) { return entry.first == code; });
        if (it != e.kind_table.end()) sum += it->second;
    }
    // With margin 1.0, weights of +1.5 and -0.8 sum to 0.7 and give unsure; +1.5 alone gives
    // category 0. Evidence without any known code sums to 0, which is unsure for any positive
    // margin.
    if (sum >= e.kind_margin) return Answer::of_category(0);
    if (sum <= -e.kind_margin) return Answer::of_category(1);
    return Answer::unsure();
}

}  // namespace steward
