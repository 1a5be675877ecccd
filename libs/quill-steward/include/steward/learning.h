// Steward's learning sorter: from the user's own sorting decisions it learns two bounded kinds
// of adjustment, checks each against those decisions before letting it count, and says in plain
// words what it learned and whether it uses it.
//
// - The kind axis: a learned weight per evidence code that decides between the domain's two
//   categories (in the sort domain, screenshot and meme).
// - The restraint axis: a learned penalty per signal code that lowers the score, so that the
//   sorter moves less of what the user keeps taking back.
//
// The library knows nothing of SQL or of any one detector: a `LearningDomain` tells it the
// codes, shipped numbers and texts, a `CorrectionStore` hands it the decisions and switches.
// Every explanation is computed afresh from the store; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace steward {

inline constexpr std::string_view kStewardVersion = "0.0.6";

// A sorter answer: one of the domain's categories, unsure, or keep (leave it where it is).
struct Answer {
    enum class Kind : uint8_t { keep, unsure, category };
    Kind kind = Kind::keep;
    uint8_t category = 0;  // meaningful only for Kind::category

    static constexpr Answer keep() { return {}; }
    static constexpr Answer unsure() { return {Kind::unsure, 0}; }
    static constexpr Answer of_category(uint8_t n) { return {Kind::category, n}; }
    bool is_keep() const { return kind == Kind::keep; }
    bool is_category(uint8_t n) const { return kind == Kind::category && category == n; }
    bool operator==(const Answer&) const = default;
};

// "keep", "unsure" or "class:<n>".
std::string answer_label(Answer a);
// The reverse: "unsure"; "class:" and one or more decimal digits worth at most 255 (a leading
// "+" allowed); every other text, "keep" and a bare "class:" included, is keep.
Answer parse_answer_label(std::string_view text);

struct LearningParameters {
    uint64_t min_corrections = 20;  // decisions since the reset before anything learned applies
    uint64_t window = 400;          // newest decisions the held-out check replays
    float kind_prior = 10.0f;       // weight of the shipped kind weight against the decisions
    float restraint_prior = 10.0f;  // the same for penalties
    float max_penalty = 25.0f;      // most points the penalties may take off one score
    float kind_scale = 3.0f;        // size of a kind weight the decisions alone would give
    bool enabled_by_default = true;
};

// Everything the library asks of one detector. A domain has no state.
class LearningDomain {
  public:
    virtual ~LearningDomain() = default;
    virtual std::string_view name() const = 0;
    virtual LearningParameters parameters() const = 0;
    virtual const std::vector<std::string>& kind_codes() const = 0;
    // Positive leans towards category 0, negative towards category 1; 0 for other codes.
    virtual float shipped_kind_weight(std::string_view code) const = 0;
    virtual float kind_margin() const = 0;
    virtual const std::vector<std::string>& restraint_codes() const = 0;
    // Points the signal adds to the score as shipped; 0 for other codes.
    virtual float shipped_points(std::string_view code) const = 0;
    virtual std::string describe(std::string_view code) const = 0;
    virtual std::string_view kind_axis_text() const = 0;
    virtual std::string_view restraint_axis_text() const = 0;
};

// One decision as the learning reads it.
struct Correction {
    std::vector<std::string> signals;   // restraint axis looks here
    std::vector<std::string> evidence;  // kind axis looks here
    Answer guessed;
    Answer chosen;
    uint8_t score = 0;           // 0..100
    uint8_t move_threshold = 0;  // 0..100
};

// A decision the library hands to a store to keep (one that arrives without a photo).
struct SuppliedCorrection {
    std::string subject_key;  // the photo's content hash
    Answer guessed;
    Answer chosen;
    uint8_t score = 0;
    std::vector<std::string> signals;
    std::vector<std::string> evidence;
    uint8_t move_threshold = 0;
    std::string source;
};

struct StoreSnapshot {
    int64_t latest_id = 0;
    int64_t reset_point = 0;
    bool enabled = true;
};

// Where a domain's decisions and its two switches live. Every operation names the domain.
class CorrectionStore {
  public:
    virtual ~CorrectionStore() = default;
    virtual std::expected<void, std::string> append_correction(std::string_view domain,
                                                               const SuppliedCorrection& c) = 0;
    // Oldest first.
    virtual std::expected<std::vector<Correction>, std::string> corrections_since_reset(std::string_view domain) = 0;
    virtual std::expected<uint64_t, std::string> correction_count(std::string_view domain) = 0;
    virtual bool learning_enabled(std::string_view domain) = 0;
    virtual std::expected<void, std::string> set_learning_enabled(std::string_view domain, bool on) = 0;
    virtual int64_t reset_point(std::string_view domain) = 0;
    // Forgets what was learned; answers the new reset point.
    virtual std::expected<int64_t, std::string> reset(std::string_view domain) = 0;
    virtual StoreSnapshot snapshot(std::string_view domain) = 0;
};

// Of `total` decisions held out one at a time, how many a set of numbers got right.
struct Agreement {
    uint64_t right = 0;
    uint64_t total = 0;
    bool operator==(const Agreement&) const = default;
};

struct KindWeightRow {
    std::string code;
    std::string says;
    uint64_t examples = 0;
    uint64_t called_screenshot = 0;  // decisions for category 0 in which the code was present
    uint64_t called_meme = 0;        // the same for category 1
    float shipped = 0;
    float learned = 0;
};

struct RestraintRow {
    std::string code;
    std::string says;
    uint64_t shipped_points = 0;
    uint64_t examples = 0;
    uint64_t taken_back = 0;
    float penalty = 0;
};

using WeightTable = std::vector<std::pair<std::string, float>>;

struct LearningExplanation {
    std::optional<Agreement> kind_agreement_shipped, kind_agreement_learned;
    std::optional<Agreement> restraint_agreement_shipped, restraint_agreement_learned;
    std::vector<KindWeightRow> kind_rows;
    std::vector<RestraintRow> restraint_rows;
    std::string note;
    WeightTable kind_table;       // the weights the kind decision uses
    WeightTable restraint_table;  // the penalties adjust_score uses
    LearningParameters parameters;
    uint64_t corrections = 0;        // since the reset
    uint64_t corrections_total = 0;  // on record, never less than `corrections`
    uint64_t reset_at_id = 0;
    uint64_t min_corrections = 0;
    float kind_margin = 0;
    bool enabled = true;
    bool kind_applied = false;
    bool restraint_applied = false;
};

inline constexpr std::string_view kNothingLearnedNote =
    "Nothing has been learned yet. The program is sorting exactly as it shipped.";

// What was learned from the store's decisions since the reset. Never fails: unreadable
// decisions give the explanation of nothing learned, an unreadable total counts as 0.
LearningExplanation explain_learning(const LearningDomain& domain, CorrectionStore& store);
// The explanation of nothing learned.
LearningExplanation shipped_explanation(const LearningDomain& domain);

WeightTable shipped_kind_table(const LearningDomain& domain);
WeightTable zero_restraint_table(const LearningDomain& domain);

// The score lowered by the penalties of the fired signals (their sum held to 0..max_penalty
// and rounded half away from zero), never below 0; unchanged when `apply` is false.
uint8_t adjust_score(const LearningExplanation& e, uint8_t score, const std::vector<std::string>& fired, bool apply);
// Category 0 when the evidence's weights sum to at least the margin, category 1 at or below
// minus the margin, unsure between; keep when `apply` is false.
Answer kind_lean(const LearningExplanation& e, const std::vector<std::string>& evidence, bool apply);

}  // namespace steward
