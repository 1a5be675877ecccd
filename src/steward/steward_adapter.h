// The sorter's side of Steward's learning: the sort domain (its codes, shipped numbers and
// sentences), the catalog as the store of sort corrections and learning switches, the learning
// status the page and the detectors read with its process-wide cache, the `steward_meta`
// counters and the statistics queries. The learning itself lives in quill-steward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <steward/drift.h>
#include <steward/learning.h>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace command {
class CommandTable;
}

namespace steward_adapter {

// ---- the sort domain and its vocabulary

// The one table of the plain-words sentences of the signal and evidence codes: the sentence of
// a code it holds (exact match), none for any other.
std::optional<std::string_view> known_sentence(std::string_view code);
// The plain-words sentence of a signal or evidence code; exact match, never fails.
std::string describe_signal(std::string_view code);
// A reasons list in plain words, in its order, a code given twice said twice; pieces that are
// empty or begin with "!" (a protection), "~" (kind evidence) or "#" (the guess) give none.
std::vector<std::string> reasons_in_words(std::string_view reasons);
// 16 lower-case hexadecimal digits fingerprinting the ordered code lists.
std::string vocabulary_id();

// "orrerium.sort": category 0 is screenshot, category 1 is meme.
class SortDomain final : public steward::LearningDomain {
  public:
    std::string_view name() const override { return "orrerium.sort"; }
    steward::LearningParameters parameters() const override;
    const std::vector<std::string>& kind_codes() const override;
    float shipped_kind_weight(std::string_view code) const override;
    float kind_margin() const override { return 2.0f; }
    const std::vector<std::string>& restraint_codes() const override;
    float shipped_points(std::string_view code) const override;
    std::string describe(std::string_view code) const override { return describe_signal(code); }
    std::string_view kind_axis_text() const override { return "which folder something belongs in"; }
    std::string_view restraint_axis_text() const override { return "how readily it moves anything at all"; }
};

const SortDomain& sort_domain();

// ---- sort corrections and the learning switches, on the caller's connection

// "meme" is category 1, "screenshot" category 0, "unsure" unsure, every other word keep.
steward::Answer answer_of_word(std::string_view word);
// keep "photo", unsure "unsure", 0 "screenshot", 1 "meme", any other category "photo".
std::string_view word_of_answer(steward::Answer a);
// One stored row as the learning reads it: kinds as answers, score and threshold held to
// 0..100, the reasons split into signals and "~" evidence ("!" and "#" items dropped).
steward::Correction read_correction_row(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                        std::string_view reasons, int64_t move_threshold);

// A signed decimal: an optional "+" or "-", then digits and nothing else, within 64 bits.
std::optional<int64_t> signed_decimal(std::string_view text);

// One learning domain's table of corrections, as its store reads and writes it. The name is
// the code's own constant, never outside input: it is put into the SQL text.
struct CorrectionsTable {
    std::string_view name;
    std::string_view (*word_of_answer)(steward::Answer);
    steward::Correction (*read_row)(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                    std::string_view reasons, int64_t move_threshold);
    // The table marks rows forgotten one by one (imported already forgotten) in a
    // `forgotten` column, besides the reset mark.
    bool forgets_rows = false;
};
int64_t latest_correction_id(catalog::Connection& conn, const CorrectionsTable& table);  // 0 when empty or unreadable
// The rows after `reset` that are not forgotten on their own, oldest first.
Result<std::vector<steward::Correction>> corrections_after(catalog::Connection& conn, const CorrectionsTable& table,
                                                           int64_t reset);
Result<uint64_t> correction_count(catalog::Connection& conn, const CorrectionsTable& table);
// `reset_key` in `learning_state` becomes the table's highest correction id; answers it.
Result<int64_t> reset_to_latest(catalog::Connection& conn, const CorrectionsTable& table, std::string_view reset_key);
// A supplied correction as a row without a photo: signals, then "~" evidence, in the reasons.
Status append_correction(catalog::Connection& conn, const CorrectionsTable& table,
                         const steward::SuppliedCorrection& c);

int64_t latest_correction_id(catalog::Connection& conn);  // 0 when empty or unreadable
Result<std::vector<steward::Correction>> corrections_since_reset(catalog::Connection& conn);
Result<uint64_t> correction_count(catalog::Connection& conn);
std::optional<std::string> learning_state_get(catalog::Connection& conn, std::string_view key);
Status learning_state_put(catalog::Connection& conn, std::string_view key, std::string_view value);
// Absent or exactly "1" is on; any other value is off.
bool learning_enabled(catalog::Connection& conn);
Status set_learning_enabled(catalog::Connection& conn, bool on);
// `reset_at_id` as a signed decimal ("+" or "-" allowed); 0 when absent or not a number.
int64_t reset_point(catalog::Connection& conn);
// The reset point becomes the highest correction id now on record; answers it.
Result<int64_t> reset_learning(catalog::Connection& conn);
steward::StoreSnapshot learning_snapshot(catalog::Connection& conn);
Status append_correction(catalog::Connection& conn, const steward::SuppliedCorrection& c);

// The catalog as the learning library's store: one catalog holds one set of corrections and
// switches, so the domain name is not used.
class CatalogStore final : public steward::CorrectionStore {
  public:
    explicit CatalogStore(catalog::Connection& conn) : conn_(conn) {}
    std::expected<void, std::string> append_correction(std::string_view, const steward::SuppliedCorrection& c) override;
    std::expected<std::vector<steward::Correction>, std::string> corrections_since_reset(std::string_view) override;
    std::expected<uint64_t, std::string> correction_count(std::string_view) override;
    bool learning_enabled(std::string_view) override;
    std::expected<void, std::string> set_learning_enabled(std::string_view, bool on) override;
    int64_t reset_point(std::string_view) override;
    std::expected<int64_t, std::string> reset(std::string_view) override;
    steward::StoreSnapshot snapshot(std::string_view) override;

  private:
    catalog::Connection& conn_;
};

// The photo a verdict was just set on, as the verdict setter read it.
struct DecidedPhoto {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    int64_t meme_score = 0;
    std::string meme_reasons;
};

// Kind indexes of the first four sort verdicts.
enum SortKind : int { kPhoto = 0, kMeme = 1, kScreenshot = 2, kUnsure = 3 };

// Records one decision of the user. A boarding pass or ticket verdict (index above 3) records
// nothing; the threshold is kept to 50..100; a failing insert never fails the decision.
void record_sort_correction(catalog::Connection& conn, const DecidedPhoto& photo, int guessed, int chosen,
                            int64_t move_threshold, std::string_view source);

std::string choice_saved_move_failed(std::string_view subject, std::string_view cause);
std::string choice_saved_record_failed(std::string_view subject, std::string_view cause);

// The file of the connection's main database; empty for none or an in-memory one.
std::string catalog_file_of(catalog::Connection& conn);

// One learned state kept for the whole process: built again when the catalog file or its
// snapshot (newest correction, reset point, switch) differs from what it was built from.
template <class State>
class LearnedCache {
  public:
    // The state for `conn`, from `build()` when the cached one is out of date. Built without
    // the lock: two callers that miss together both build, the later one stays.
    template <class Build>
    std::shared_ptr<const State> get(catalog::Connection& conn, const steward::StoreSnapshot& now, Build&& build) {
        Key key{catalog_file_of(conn), now.latest_id, now.reset_point, now.enabled};
        {
            std::lock_guard guard(lock_);
            if (key_ && *key_ == key && state_) return state_;
        }
        auto built = std::make_shared<const State>(build());
        std::lock_guard guard(lock_);
        key_ = std::move(key);
        state_ = built;
        return built;
    }
    void forget() {
        std::lock_guard guard(lock_);
        key_.reset();
        state_.reset();
    }

  private:
    struct Key {
        std::string catalog_file;
        int64_t latest_id = 0;
        int64_t reset_point = 0;
        bool enabled = true;
        bool operator==(const Key&) const = default;
    };
    std::mutex lock_;
    std::optional<Key> key_;
    std::shared_ptr<const State> state_;
};
// ---- the learning status

struct LearningStatus {
    std::optional<steward::Agreement> kind_agreement_shipped, kind_agreement_learned;
    std::optional<steward::Agreement> restraint_agreement_shipped, restraint_agreement_learned;
    steward::LearningExplanation explanation;  // for adjust_score and the kind table; not written
    std::vector<steward::KindWeightRow> kind_weights;
    std::vector<steward::RestraintRow> restraint;
    std::string note;
    uint64_t corrections = 0, corrections_total = 0, reset_at_id = 0, min_corrections = 0;
    bool enabled = true, kind_applied = false, restraint_applied = false;

    core::Json serialize() const;
};

LearningStatus status_from_explanation(const steward::LearningExplanation& e);
// Computed afresh over the sort domain and this connection.
LearningStatus learning_status_of(catalog::Connection& conn);
// The learned state of this catalog, shared by every thread: rebuilt only when the catalog
// file, the highest correction id, the reset point or the switch differs from what the cached
// one was built from.
std::shared_ptr<const LearningStatus> learning_state(catalog::Connection& conn);
// Empties the cache so that the next reader rebuilds.
void forget_learning_cache();

// A 32-bit float in the shortest decimal that reads back the same; null when not finite.
core::Json float_json(float v);

// ---- `steward_meta` and counts

std::optional<std::string> steward_meta_get(catalog::Connection& conn, std::string_view key);
// A clean signed decimal ("+" or "-", then digits) within 64 bits; 0 otherwise.
int64_t meta_counter(catalog::Connection& conn, std::string_view key);
// Moves `lessons_taught_total` by `amount` in one statement, never below 0; never fails.
void add_to_lessons_taught(catalog::Connection& conn, int64_t amount);
// The first column of the first row of a parameterless query; 0 on failure or no row.
int64_t count_or_zero(catalog::Connection& conn, std::string_view sql);
// The largest `id` of a table of the program's own (the name is a constant of the code, never
// outside input); 0 when the table is empty or cannot be read.
int64_t max_row_id(catalog::Connection& conn, std::string_view table);

// The downloaded Steward model on this computer: the current install record (version 0 and
// nothing else when there is none) and the previous one's version. Never fails.
struct InstalledModelView {
    int64_t model_version = 0;
    std::optional<int64_t> installed_at_unix;
    std::optional<int64_t> trained_on;
    std::optional<std::string> trained_at;
    std::optional<std::string> notes;
    std::optional<int64_t> previous_version;
    bool key_present = false;  // the model-signing key of the build decodes
    std::string manifest_url;  // the release shelf's listing the model came from
};
InstalledModelView installed_model_view(const std::filesystem::path& data_home);

// ---- the series and context of the statistics (every correction on record)

using Counts = std::vector<std::pair<std::string, int64_t>>;
Result<Counts> corrections_by_day(catalog::Connection& conn);
Result<Counts> corrections_by_chosen_kind(catalog::Connection& conn);
Result<Counts> outcome_counts(catalog::Connection& conn);
Result<std::optional<std::string>> last_decided_at(catalog::Connection& conn);

// The statistics answer: the block of what was learned, and when `conn` is given the
// library's series and context.
core::Json steward_stats_of(catalog::Connection* conn);

void register_commands(command::CommandTable& table);
// The commands of the Steward model page.
void register_model_commands(command::CommandTable& table);

}  // namespace steward_adapter
