// The statistics block of what the sorter learned: counters with their differences, the
// agreement of each half, and a plain sentence for every evidence weight that moved away from
// its shipped value and every signal that now gives up points, the largest change first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "steward/learning.h"

namespace steward {

struct HalfAgreement {
    std::string half;    // "axis" or "restraint"
    std::string judges;  // what the half decides
    std::optional<Agreement> shipped, learned;
    bool applied = false;
};

struct MovedEvidence {
    std::string code, says;
    float shipped = 0, learned = 0, moved = 0;
    int64_t examples = 0, chose_a = 0, chose_b = 0;
    std::string moved_says;
};

struct MovedSignal {
    std::string code, says;
    int64_t shipped_points = 0;
    float penalty = 0;
    int64_t examples = 0, taken_back = 0;
    std::string moved_says;
};

struct CountEntry {
    std::string name;  // the day bucket or the answer label
    int64_t count = 0;
};

struct StatsBlock {
    std::string domain = "orrerium.sort";
    std::string steward_version = std::string(kStewardVersion);
    bool enabled = true;
    int64_t corrections = 0, corrections_total = 0, forgotten = 0, reset_at = 0, min_corrections = 0,
            to_min_corrections = 0;
    bool axis_applied = false, restraint_applied = false;
    std::string note;
    std::vector<HalfAgreement> agreement;
    std::vector<MovedEvidence> moved_evidence;
    std::vector<MovedSignal> moved_signals;
    bool series_available = false;
    std::vector<CountEntry> taught;    // bucket, count
    std::vector<CountEntry> outcomes;  // label, count
    std::optional<std::string> last_taught;
};

// Only computes: reads nothing, keeps nothing, never fails.
StatsBlock describe_drift(const LearningExplanation& e);

}  // namespace steward
