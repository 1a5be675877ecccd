/*
 * Turns a finished LearningExplanation into display data: counters, an agreement entry for each
 * half, and sentences for what changed. describe_drift copies the counters first, then filters,
 * words and sorts the evidence rows, and then does the same with the signal rows. Nothing is
 * relearned here, so the result is only as fresh as the explanation passed in.
 */
#include "steward/drift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace steward {

namespace {

// Holds counts above the signed maximum at that maximum, because a plain cast would turn them
// negative and upset the differences taken later.
int64_t as_signed(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

// One digit after the point; `sign` writes "+" before zero and positive values.
std::string one_decimal(float v, bool sign) {
    // The largest finite float prints as 39 digits, a point and one decimal, so 64 bytes hold it
    // with sign and terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, sign ? "%+.1f" : "%.1f", static_cast<double>(v));
    return buf;
}

std::string decisions(uint64_t n) { return n == 1 ? "1 decision" : std::to_string(n) + " decisions"; }

}  // namespace

StatsBlock describe_drift(const LearningExplanation& e) {
    StatsBlock b;
    b.enabled = e.enabled;
    b.corrections = as_signed(e.corrections);
    b.corrections_total = as_signed(e.corrections_total);
    b.forgotten = std::max<int64_t>(0, b.corrections_total - b.corrections);
    b.reset_at = as_signed(e.reset_at_id);
    b.min_corrections = as_signed(e.min_corrections);
    b.to_min_corrections = std::max<int64_t>(0, b.min_corrections - b.corrections);
    b.axis_applied = e.kind_applied;
    b.restraint_applied = e.restraint_applied;
    b.note = e.note;
    b.agreement.push_back(HalfAgreement{"axis", "which folder something belongs in", e.kind_agreement_shipped,
                                        e.kind_agreement_learned, e.kind_applied});
    b.agreement.push_back(HalfAgreement{"restraint", "how readily it moves anything at all",
                                        e.restraint_agreement_shipped, e.restraint_agreement_learned,
                                        e.restraint_applied});

    for (const KindWeightRow& row : e.kind_rows) {
        const float moved = row.learned - row.shipped;
        if (!(std::fabs(moved) > 0.001f)) continue;  // NaN is left out too
        // A negative product means opposite signs, as with +1.0 shipped and -0.5 learned. A
        // shipped weight of 0 gives product 0, so it falls through to the size comparison and
        // reads as counting for more.
        const char* how = row.learned * row.shipped < 0             ? "it now leans the other way"
                          : std::fabs(row.learned) > std::fabs(row.shipped) ? "it counts for more than it shipped"
                                                                            : "it counts for less than it shipped";
        MovedEvidence m;
        m.code = row.code;
        m.says = row.says;
        m.shipped = row.shipped;
        m.learned = row.learned;
        m.moved = moved;
        m.examples = as_signed(row.examples);
        m.chose_a = as_signed(row.called_screenshot);
        m.chose_b = as_signed(row.called_meme);
        m.moved_says = row.says + " \u2014 " + how + " (" + one_decimal(row.shipped, true) + " \u2192 " +
                       one_decimal(row.learned, true) + "), from " + decisions(row.examples) + ".";
        b.moved_evidence.push_back(std::move(m));
    }
    // Sorts by the size of the move whatever its direction, so -0.8 comes before +0.5; equal moves
    // go by code, which keeps the order predictable.
    std::stable_sort(b.moved_evidence.begin(), b.moved_evidence.end(), [](const auto& x, const auto& y) {
        const float ax = std::fabs(x.moved), ay = std::fabs(y.moved);
        if (ax != ay) return ax > ay;
        return x.code < y.code;
    });

    for (const RestraintRow& row : e.restraint_rows) {
        // The same bound by which explain_learning calls this half changed. Anything above it
        // prints as 0.1 or more, so no sentence says that a signal gives up 0.0 points.
        if (!(row.penalty > 0.05f)) continue;
        MovedSignal s;
        s.code = row.code;
        s.says = row.says;
        s.shipped_points = as_signed(row.shipped_points);
        s.penalty = row.penalty;
        s.examples = as_signed(row.examples);
        s.taken_back = as_signed(row.taken_back);
        s.moved_says = row.says + " \u2014 you took it back " + std::to_string(row.taken_back) + " of the " +
                       std::to_string(row.examples) + " times it fired, so it now gives up " +
                       one_decimal(row.penalty, false) + " of the " + std::to_string(row.shipped_points) +
                       " points it adds.";
        b.moved_signals.push_back(std::move(s));
    }
    std::stable_sort(b.moved_signals.begin(), b.moved_signals.end(), [](const auto& x, const auto& y) {
        if (x.penalty != y.penalty) return x.penalty > y.penalty;
        return x.code < y.code;
    });
    return b;
}

}  // namespace steward
