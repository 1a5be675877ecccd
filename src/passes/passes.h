// Boarding passes and event tickets told from the text read in a photo: a fixed evidence
// scorer over the upper-cased text and the photo's original name (a dozen tests, each a named
// code with a weight and a lean between the two kinds), whose score and choice of kind the
// user's earlier answers may adjust through Steward's pass domain, and the `photo_passes`
// row where a detection waits for the user.
//
// The pass domain ("orrerium.passes") and its store over `pass_corrections` live here too,
// with the process-wide cache of what was learned: one entry, rebuilt when the catalog, its
// newest correction, the reset point or the learning switch changes.
//
// Scoring reads no pixels and keeps nothing between calls but that cache; it runs on the
// caller's thread and connection and never fails the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <steward/learning.h>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace passes {

enum class PassKind : uint8_t { none = 0, boarding_passes = 1, tickets = 2, unsure_pass = 3 };
// "none", "boarding_passes", "tickets", "unsure_pass".
std::string_view kind_word(PassKind kind);

// A detection is recorded from this final score up.
inline constexpr uint8_t kDetectionScore = 55;

struct PassEvidence {
    std::vector<std::string> codes;       // highest weight first, ties in test order
    std::vector<std::string> cautions;    // too_little_text or wall_of_text
    std::vector<std::string> kind_codes;  // the codes with a lean, in the order of `codes`
    bool is_pass = false;
    PassKind kind = PassKind::none;
    uint8_t score = 0;  // 0..100, before any learned lowering
};

// The evidence codes' weights and plain words (0 and "a piece of evidence this version has
// no words for" for a code it does not know); the cautions have words and no weight.
unsigned evidence_weight(std::string_view code);
std::string describe_evidence(std::string_view code);
// +3, +1, 0, −1 or −3: towards a boarding pass (positive) or a ticket.
int evidence_lean(std::string_view code);

// The fixed rules alone: the evidence of one photo's text (as stored, lines joined by line
// breaks), its stored word count and its original name.
PassEvidence weigh_evidence(std::string_view original_name, std::string_view text, uint32_t word_count);

// The reasons list as stored: the codes, then "!" + each caution, then "~" + each kind code,
// joined by "," without spaces.
std::string reasons_text(const PassEvidence& evidence);

// What learning makes of the fixed rules' evidence: the kind decided again from the learned
// weights when they apply, and the score lowered when the learned lowering applies.
struct Judgement {
    PassEvidence evidence;  // its kind may be the learned one; its score stays the base score
    uint8_t final_score = 0;
    bool detected = false;
};
Judgement judge(PassEvidence evidence, const steward::LearningExplanation& learned);

// Scores one photo whose text was just stored and records the detection in `photo_passes`
// (or takes back an undecided one that no longer qualifies). A photo the user already gave a
// verdict is left as it is. The evidence when the photo was recorded as detected.
std::optional<PassEvidence> score_pass_evidence(catalog::Connection& conn, int64_t photo_id,
                                                std::string_view original_name, std::string_view text,
                                                uint32_t word_count);

// Whether pass detection found a boarding pass or a ticket in the photo that still waits for
// the user's answer. Such a photo is the pass review's to file: the meme router leaves it
// where it is until then. A catalog that cannot say counts as no.
bool waiting_for_answer(catalog::Connection& conn, int64_t photo_id);
inline constexpr std::string_view kWaitingForAnswer =
    "it looks like a boarding pass or a ticket, which waits for your answer under Boarding passes & tickets";

// ---- the pass domain and its corrections

class PassDomain final : public steward::LearningDomain {
  public:
    std::string_view name() const override { return "orrerium.passes"; }
    steward::LearningParameters parameters() const override;
    const std::vector<std::string>& kind_codes() const override;
    float shipped_kind_weight(std::string_view code) const override;
    float kind_margin() const override { return 2.0f; }
    const std::vector<std::string>& restraint_codes() const override;
    float shipped_points(std::string_view code) const override;
    std::string describe(std::string_view code) const override { return describe_evidence(code); }
    std::string_view kind_axis_text() const override { return "which of the two a travel document is"; }
    std::string_view restraint_axis_text() const override { return "how readily it offers one for review at all"; }
};
const PassDomain& pass_domain();

// Category 0 is a boarding pass, 1 a ticket: "boarding_passes", "tickets", "unsure_pass" and
// "none" for keep and any other category; read back the same way, any other word as keep.
std::string_view word_of_answer(steward::Answer a);
steward::Answer answer_of_word(std::string_view word);
// A stored reasons list as the learning reads it: "~" entries are kind evidence, "!" entries
// and empty ones are dropped, the rest are signals; score and threshold held to 0..100.
steward::Correction read_correction_row(std::string_view guessed_kind, std::string_view chosen_kind, int64_t score,
                                        std::string_view reasons, int64_t move_threshold);

int64_t latest_correction_id(catalog::Connection& conn);  // 0 when empty or unreadable
// `passes_reset_at_id`; 0 when absent, empty or not a whole number.
int64_t reset_point(catalog::Connection& conn);
Result<std::vector<steward::Correction>> corrections_since_reset(catalog::Connection& conn);
Result<uint64_t> count_corrections(catalog::Connection& conn);
// The reset point becomes the newest correction's id; answers it.
Result<int64_t> forget_learning(catalog::Connection& conn);
Status record_profile_correction(catalog::Connection& conn, const steward::SuppliedCorrection& c);
steward::StoreSnapshot learning_summary(catalog::Connection& conn);

// The catalog as the learning library's store of pass corrections; the learning switch is the
// one the sorter's own learning reads.
class PassStore final : public steward::CorrectionStore {
  public:
    explicit PassStore(catalog::Connection& conn) : conn_(conn) {}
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

// What was learned for passes in this catalog, shared by every thread.
std::shared_ptr<const steward::LearningExplanation> learning_state(catalog::Connection& conn);
// Empties the cache so that the next reader rebuilds it.
void forget_cached_learning();

// ---- the rows the review of detections reads

// The library the pass commands work on: the settings copied (the lock released at once),
// "Set a library folder in Settings first." without a library folder, else its catalog
// opened, or the opening's own error text.
struct Library {
    catalog::Connection conn;
    std::filesystem::path root;
    settings::Settings settings;
};
Result<Library> open_library(const command::State& state);

// One photo waiting for an answer, as the review shows it.
struct PassQueueItem {
    int64_t photo_id = 0;
    std::string name;
    int64_t score = 0;
    int64_t bytes = 0;
    std::string taken_at;
    std::optional<std::string> thumb;  // only when the thumbnail file is there
    std::string path;
    std::string guessed;
    std::string routed_kind;
    std::vector<std::string> why, why_kind, protections;  // plain words, in the order of `reasons`
    std::string snippet;  // the recognised text on one line, at most 220 characters and "…"
    std::string reasons;
};
void to_json(core::Json& j, const PassQueueItem& item);

// The head of the queue's statement; its eleven columns are what `read_queue_row` reads. A
// caller adds its own WHERE (and ORDER BY) after it.
inline constexpr std::string_view kQueueHead =
    "SELECT pp.photo_id, p.original_name, pp.score, pp.reasons, pp.code, p.size, COALESCE(p.taken_at,''), p.hash, "
    "COALESCE(p.rel_path,''), COALESCE(p.routed_kind,''), COALESCE(t.text,'') FROM photo_passes pp JOIN photos p ON "
    "p.id = pp.photo_id LEFT JOIN photo_text t ON t.photo_id = pp.photo_id";

struct QueueRow {
    int64_t photo_id = 0;
    std::string original_name;
    int64_t score = 0;
    std::string reasons, code;
    int64_t size = 0;
    std::string taken_at, hash, rel_path, routed_kind, text;
};
// The current row of a statement that starts with `kQueueHead`.
QueueRow read_queue_row(const catalog::Statement& st);
// The item of a row, with `thumb`, the photo's own thumbnail as the caller proved it (none when
// it has none that is proven). Never fails.
PassQueueItem build_queue_item(std::optional<std::string> thumb, const std::filesystem::path& root,
                               const QueueRow& row);
// `text` on one line (every run of white space one blank), cut to its first 220 characters
// and "…" when longer.
std::string snippet_of(std::string_view text);

// The photo ids a prepared and bound "SELECT photo_id FROM photo_passes WHERE verdict=?1 AND
// filed_at IS NULL ORDER BY photo_id" returns, or "Orrerium could not read the photos you
// already confirmed: <error>".
Result<std::vector<int64_t>> confirmed_unfiled_ids(catalog::Statement& st);

// One of the two categories passes are filed into, as the review shows it.
struct PassFolderStatus {
    std::string code;
    std::string display;
    std::string dir;  // empty when the category files nowhere
    bool dir_exists = false;
    bool enabled = false;
    std::string disposition;
    int64_t filed = 0;
};
void to_json(core::Json& j, const PassFolderStatus& f);
// boarding_passes, then tickets, each only when the category exists. Never fails: a
// category that cannot be read is left out, a count that cannot be read is 0.
std::vector<PassFolderStatus> folder_status_rows(catalog::Connection& conn, const settings::Settings& s);

}  // namespace passes
