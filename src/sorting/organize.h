// Naming rules for filing a photo's file: the dated folder of the library's layout (the only
// place a dated folder name is composed), a file name that is safe to create on any file
// system the library may be copied to, and a name in a folder that is not taken yet.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "categories/categories.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"
#include "steward/steward_adapter.h"

namespace organize {

// The dated-folder layout of the library, from the `library_layout` setting.
struct LibraryLayout {
    enum class Form { YyyyMmMmm, YyyyMmMmmDd, YyyyMm, YyyyMmm, YyyyMmDd, Yyyy };
    Form form = Form::YyyyMmMmm;

    // Trimmed text compared exactly; absent or unknown text is the default yyyy_mm_mmm.
    static LibraryLayout parse(const std::optional<std::string>& text);

    // The six layouts in the order they are offered, the default first.
    static const std::array<LibraryLayout, 6>& all();
    // The setting's text ("yyyy_mm") and the folder path it makes for 15 July 2024
    // ("2024/07"): fixed texts, never composed from a date.
    std::string_view value() const;
    std::string_view label() const;
    bool operator==(const LibraryLayout&) const = default;
};

// The library-relative dated folder: "2024/03 MAR" for yyyy_mm_mmm, "2024/03 MAR/07",
// "2024/03", "2024/MAR", "2024/03/07", "2024". Month held to 1..12 and day to 1..31, 0
// counting as 1.
std::filesystem::path dated_folder(LibraryLayout layout, int32_t year, int32_t month, int32_t day);

// The name with every forbidden character (" * / : < > ? \ | and controls, and every byte
// that is not valid UTF-8) made "_", trimmed, trailing dots stripped, a reserved device name
// given a "_" (con.txt → con_.txt, NUL → NUL_), then cut to 100 characters (and 200 bytes);
// empty when nothing usable is left.
std::string clean_file_name(std::string_view name);

// The wanted name when it is safe to create as it is, else its cleaned form, else
// "file_<n>" with the next value of the process-wide counter.
std::string safe_file_name(const std::filesystem::path& folder, std::string_view wanted);

// <folder>/<safe name> when nothing is there, else the first free of <stem>_0001<ext> …
// <stem>_99999<ext>, else <stem>_<n><ext> with the next value of the process-wide counter.
// The caller still creates the file without replacing anything: the name may be taken
// between this look and the creation.
std::filesystem::path free_destination_name(const std::filesystem::path& folder, std::string_view wanted);

// ---- moving a photo's file between filing folders ---------------------------------------

// The facts of one photo a filing move needs.
struct RouteRow {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    std::string rel_path;  // empty when NULL
    int32_t year = 0;
    int32_t month = 0;
    bool is_video = false;
    bool raw_linked = false;
    bool not_a_meme = false;  // NULL reads as false
    std::optional<std::string> meme_routed_at;
    std::optional<std::string> meme_home_rel;
    std::optional<std::string> meme_archived_at;
    std::string taken_at;  // empty when NULL
    std::optional<std::string> routed_kind;
    std::optional<std::string> sort_verdict;
    std::string meme_reasons;  // empty when NULL
    uint8_t meme_score = 0;    // held to 0..100, NULL as 0
};
// The photo's row, or "photo <id>: <catalog error>" (a missing photo included).
Result<RouteRow> load_route_row(catalog::Connection& conn, int64_t photo_id);

// A photo's filing just before a move, kept with the move so that undo can put it back.
struct PrevState {
    std::optional<std::string> routed_at, home_rel, archived_at;
    bool not_a_meme = false;
    std::optional<std::string> routed_kind, sort_verdict;

    static PrevState of(const RouteRow& row);
    // Compact JSON with the keys routed_at, home_rel, archived_at, not_a_meme, routed_kind,
    // sort_verdict in that order.
    std::string json() const;
    // The stored JSON read back: an object whose five texts may be null or missing and whose
    // `not_a_meme` is a boolean; other keys are ignored, a key given twice is refused. None
    // when it cannot be read so (the column's default "{}" included).
    static std::optional<PrevState> read(std::string_view json);

    bool operator==(const PrevState&) const = default;
};

// The day of a "YYYY-MM-DD ..." capture time: bytes 8 and 9 as a number 1..31, else 1.
int32_t day_of_month(std::string_view taken_at);

// The folder a category's photos are filed into (`categories::filing_folder`), or for a
// category without one the library's Photographs folder; none without a library folder.
Result<std::optional<std::filesystem::path>> builtin_folder_for_code(catalog::Connection& conn,
                                                                     const settings::Settings& s,
                                                                     std::string_view code);
// <category folder>/Originals/<dated folder of the library layout>, or none.
Result<std::optional<std::filesystem::path>> category_folder_path(catalog::Connection& conn,
                                                                  const settings::Settings& s, std::string_view code,
                                                                  int32_t year, int32_t month, int32_t day);

// What a filing step writes to the catalog beside the photo's place: the filing columns as
// they are to stand after it, and the log row of the move (a new row of a batch, or the row a
// step puts back marked reversed). The move of the file, these writes and the move's recorded
// intent end in one transaction; after a kill between the move and that transaction, the next
// launch writes them from the intent (kind "filing").
struct FilingStep {
    PrevState after;            // routed_at, home_rel, archived_at, routed_kind (and below)
    bool verdict_too = false;   // also write after.not_a_meme and after.sort_verdict
    // The log row of a new move: its batch, action and the filing before it.
    std::optional<int64_t> batch;
    std::string action;
    PrevState prev;
    // The log row this step puts back (undo): marked reversed, with a `restored` event of `batch`.
    std::optional<int64_t> reverses;
    int64_t undone_batch = 0;

    core::Json payload() const;
    static std::optional<FilingStep> read(const core::Json& payload);
};
// The writes of a filing step for a photo whose file went from `from_rel` to `to_rel` (the
// same place when the file did not move), inside the caller's transaction.
Status write_filing(catalog::Connection& conn, int64_t photo_id, const FilingStep& step, std::string_view from_rel,
                    std::string_view to_rel);
// The same in a transaction of its own, for a step that moves no file (the two places are
// what its log row or event records).
Status write_filing_alone(catalog::Connection& conn, int64_t photo_id, const FilingStep& step,
                          std::string_view from_rel, std::string_view to_rel);
// Lets the start-up recovery finish a filing move a kill cut short. Called once at start-up.
void register_filing_recovery();

// The catalog's local time now, as the filing columns record it.
Result<std::string> local_now(catalog::Connection& conn);

// Files a photo's file into `folder` (made when missing) under a free name for `wanted`,
// never replacing anything, with every rule of the library's file moves kept: the guard proves
// the file is the photo's before it moves, the intent is recorded first, and the new place,
// the filing step's writes and the intent's end are one transaction (move_intent::move_photo).
// When that transaction fails the file goes back and the sentence says so; when it cannot go
// back, the sentence says the next launch finishes recording the move. A copy to another file
// system whose source cannot be removed is withdrawn (nothing recorded, the file where it was).
// The photo's own XMP sidecar follows under the matching name (a stem-named one only when no
// other file in its folder shares the stem); a sidecar that cannot follow stays where it was.
// The new stored path, or a sentence naming `subject`; with `moved_to`, the file's new
// absolute place is kept there. With `left_moved`, a sentence that leaves the file at its new
// place with the move not yet recorded (the next launch records it) sets it true.
Result<std::string> file_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                               const settings::Settings& s, int64_t photo_id, std::string_view subject,
                               const std::filesystem::path& folder, std::string_view wanted, const FilingStep& step,
                               std::filesystem::path* moved_to = nullptr, bool* left_moved = nullptr);
// The same for a photo's row under its original name.
Result<std::string> file_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                               const settings::Settings& s, const RouteRow& row, const std::filesystem::path& folder,
                               const FilingStep& step, bool* left_moved = nullptr);
// The sentence of a hand-made filing whose answer was stored first and whose move then
// failed: that the file stayed where it is, or, when the file went to its new place and the
// catalog has yet to record it there, that it moved.
std::string choice_saved_sentence(std::string_view subject, std::string_view cause, bool left_moved);

// The photo's content hash, or empty text.
std::string photo_hash(catalog::Connection& conn, int64_t photo_id);

// Logs one move of a batch in `meme_moves` and records the photo's event.
Status insert_meme_move(catalog::Connection& conn, int64_t batch, std::string_view action, int64_t photo_id,
                        std::string_view from_rel, std::string_view to_rel, const PrevState& prev);

// ---- routing: which photo goes where, by the detector's evidence and Steward's learning ----

// The move action of a routed kind: "route", "route_screenshot", "route_unsure",
// "to_boarding_passes", "to_tickets"; empty for others.
std::string_view route_action(categories::RoutedKind kind);
// The verdict kind of the word behind the first "#" item of a reasons list (others when none).
categories::RoutedKind guessed_kind(std::string_view reasons);
// The reasons list's plain signal codes: items without "!", "#" or "~", trimmed, none empty.
std::vector<std::string> signal_codes(std::string_view reasons);
// The "~" items, without their mark.
std::vector<std::string> kind_codes(std::string_view reasons);

// A routed kind (memes … tickets), or the sentence why the photo stays where it is.
struct RouteDecision {
    std::optional<categories::RoutedKind> kind;
    std::string why;
};
RouteDecision route_decision(const RouteRow& row, uint8_t threshold, uint8_t band,
                             const steward_adapter::LearningStatus& learning);

// Whether photos may be moved into the category now: it exists, is switched on, takes moves
// and is not a kind of file. A catalog that cannot be read is an error.
Result<bool> category_takes_moves(catalog::Connection& conn, std::string_view code);

// Files one photo by its stored score and reasons: true when its file moved, false when it was
// left alone (filed already, your own verdict, held back by learning, no folder that takes
// moves), or a sentence. `threshold` is the move threshold (50..100); callers hand in only
// photos whose score reaches the threshold less the unsure band. Every move is logged under
// `batch`, so the run can be undone as one.
Result<bool> route_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                         const settings::Settings& s, int64_t batch, int64_t photo_id, uint8_t threshold,
                         const steward_adapter::LearningStatus& learning);

// The user's answer on what a photo is, by index: 0 photo, 1 meme, 2 screenshot, 3 unsure,
// 4 boarding pass, 5 ticket. Stored first (with the sort correction Steward learns from),
// then the file is filed where the answer calls for, or back among the pictures. True when the
// file moved; a sentence when it did not, which says whether the choice was still saved.
Result<bool> set_sort_verdict(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const settings::Settings& s, int64_t batch, int64_t photo_id, int verdict,
                              std::string_view source);
// "photo", "meme", "screenshot", "unsure", "boarding_pass", "ticket"; empty out of range.
std::string_view verdict_word(int verdict);

// ---- undoing one move of the log -----------------------------------------------------------

// One not yet reversed move of a batch, as the undo reads it.
struct MemeMoveRow {
    int64_t id = 0;
    int64_t photo_id = 0;
    std::string from_rel;
    std::string to_rel;
    std::string prev_state;
};

struct MoveUndoOutcome {
    enum class Kind { Skipped, CatalogOnly, MovedBack, Failed };
    Kind kind = Kind::Skipped;
    std::filesystem::path path;  // MovedBack: where the file now lies
    std::string sentence;        // Failed
};

// Puts one move back: the file (and its sidecar) into the folder it left under a free name,
// the photo's filing as it was before the move, the row marked reversed and a `restored`
// event. Only the photo's own file is moved: the photo's row must still name the filed place
// and the file there must be proven the photo's (file_guard), else the move is refused with
// a sentence and nothing changes. A file no longer at its filed place restores the catalog
// only, and only while the row still names that place: a photo filed on since is refused
// too, its newer filing kept. On failure the row stays open and the catalog names where
// the file is.
MoveUndoOutcome undo_move_batch(catalog::Connection& conn, const std::filesystem::path& library_root,
                                const settings::Settings& s, int64_t batch, const MemeMoveRow& row);

}  // namespace organize
