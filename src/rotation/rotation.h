// Turning photos a quarter or half turn without touching their pixels: only the photo's
// orientation note changes (the EXIF Orientation inside the library file, or `tiff:Orientation`
// in the XMP side file of a camera RAW or a RAW linked where it lies). Each turn is recorded
// in `photo_rotation` so that it can be shown, confirmed and undone in one step; the thumbnail
// is made again and the photo's working copies are forgotten.
//
// The automatic correction turns photos upright from the votes text recognition leaves in
// `photo_orientation`, marks the uncertain ones for the user, and never overrides a turn made
// by hand; the job of kind correct_rotation walks the library with it, page by page.
//
// Everything runs on the caller's thread with the caller's catalog connection. A turn that
// fails leaves the file, its side file and the photo's rotation record as they were. The
// library file keeps its identity: `photos.hash` and `photos.size` stay those of the bytes
// as imported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "settings/settings.h"

namespace rotation {

namespace fs = std::filesystem;

// ---- orientations and turns -------------------------------------------------------------

enum class Turn { Left, Right, UpsideDown };

// "left", "right", "upside_down", compared exactly; none for anything else.
std::optional<Turn> parse_turn(std::string_view word);
// A stored orientation outside 1..8 counts as 1.
uint16_t normalise_orientation(int64_t value);
// The EXIF orientation after a clockwise quarter turn (mirrored values keep their own cycle).
uint16_t turned_right(uint16_t orientation);
uint16_t apply_turn(uint16_t orientation, Turn turn);
// The turn that takes `from` to `to`: right, else upside down, else left; upside down when
// none of them does (equal values, or values that differ by a mirroring).
Turn turn_between(uint16_t from, uint16_t to);

// ---- one photo --------------------------------------------------------------------------

struct RotationSubject {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    fs::path path;  // the file whose note changes: a linked RAW's own path, else the library copy
    uint16_t orientation = 1;
    bool is_video = false;
    bool raw_linked = false;
};

// "There is no photo <id> in the catalog." for any failure.
Result<RotationSubject> load_rotation_subject(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id);

struct NoteInFile {};
struct NoteInSideFile {
    fs::path path;
};
using NoteTarget = std::variant<NoteInFile, NoteInSideFile>;

// Where the photo's orientation note goes; a refusal sentence when it has no place. Writes
// nothing.
Result<NoteTarget> orientation_note_target(catalog::Connection& conn, const RotationSubject& subject);

struct RotationState {
    int64_t photo_id = 0;
    uint16_t orientation = 1;
    uint16_t previous = 1;
    std::string set_by;
    bool in_xside = false;
    bool thumb_rebuilt = false;
    std::string changed_at;
    // Why the old thumbnail stayed (another file stood at its name); empty when it was made again.
    std::string thumb_kept;
};
void to_json(core::Json& j, const RotationState& s);

// The point a crash test stops a turn at: its new thumbnail stands at its name (over the old
// one, or where none stood), its rows not yet written. Process-wide, on the turning thread;
// none is set in the program.
enum class ThumbStep { Placed };
void observe_thumbnail_steps(std::function<void(ThumbStep)> observer);

// Records a turn from `before` to `after` by `set_by` ("you" or "auto"): the note first (its
// rewrite recorded before the file changes), then in one transaction the rotation row,
// `photos.orientation` and the file's new bytes, then the thumbnail and the forgotten working
// copies. When the note cannot be written, the catalog is left as it was and the answer is
// "Could not rotate “<name>”. <reason>". Call it outside any transaction.
Result<RotationState> record_rotation(catalog::Connection& conn, const fs::path& library_root,
                                      const settings::Settings& settings, const RotationSubject& subject,
                                      const NoteTarget& target, uint16_t before, uint16_t after,
                                      std::string_view set_by, bool undoing = false);

// Registers the launch's writes of a turn whose note landed before a kill: the rows the turn's
// transaction writes (its rotation record, or its removal for an undo, and the photo's
// orientation), and a new side file's companion row. Idempotent, from start-up registration.
void register_landed_turns();

// Loads, finds the note's place, and records the turn from the photo's current orientation.
Result<RotationState> turn_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                                 int64_t photo_id, Turn turn, std::string_view set_by);

// Puts the photo back to the orientation it had before its first recorded turn and removes
// its rotation record. None when there is nothing to undo.
Result<std::optional<RotationState>> undo_rotation(catalog::Connection& conn, const fs::path& library_root,
                                                   const settings::Settings& settings, int64_t photo_id);

// The side-file text with its orientation set to `orientation`, or none when the text holds
// no place Orrerium can edit. Exposed for its tests.
std::optional<std::string> edit_side_file_text(std::string_view text, uint16_t orientation);
// The side file made from nothing.
std::string fresh_side_file(uint16_t orientation);

// ---- the automatic correction -------------------------------------------------------------

inline constexpr double kConfidenceThreshold = 0.35;

enum class Outcome { Corrected, LeftAsIs, Unconfirmed, Failed };
struct Applied {
    Outcome outcome = Outcome::LeftAsIs;
    std::string sentence;  // a failure's reason, when it has one
};
Applied apply_rotation(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                       int64_t photo_id);

core::Json correct_rotation_progress(uint64_t done, uint64_t total, uint64_t corrected, uint64_t left_as_is,
                                    uint64_t unconfirmed, uint64_t failed, const std::vector<std::string>& errors);

// The body of job kind correct_rotation (parameters: `job_id`, added by the runner).
jobs::JobOutcome run_correct_rotation(jobs::JobInputs& in);
void install_correct_rotation_body();

// The number of `photo_rotation` rows r meeting `condition` (a fixed text of the program)
// among the photos the import plan kept; 0 when the query fails.
int64_t count_plan_rotations(catalog::Connection& conn, int64_t plan_id, std::string_view condition);

// ---- commands -----------------------------------------------------------------------------

Result<RotationState> rotate_photo(command::CallContext& ctx, int64_t photo_id, std::string turn);
Result<core::Json> rotate_photos(command::CallContext& ctx, std::vector<int64_t> photo_ids, std::string turn);
Result<core::Json> rotation_undo(command::CallContext& ctx, int64_t photo_id);
Result<core::Json> rotation_confirm(command::CallContext& ctx, int64_t photo_id);
Result<core::Json> rotation_state(command::CallContext& ctx, int64_t photo_id);
Result<core::Json> rotation_survey(command::CallContext& ctx);
Result<int64_t> correct_rotation_start(command::CallContext& ctx);
Result<int64_t> rotation_undo_run(command::CallContext& ctx);
// The grid tiles of the photos whose automatic check is open, newest photo id first.
Result<core::Json> rotation_unconfirmed_photos(command::CallContext& ctx);
Result<core::Json> rotation_import_tally(command::CallContext& ctx, int64_t import_plan_id);

void register_commands(command::CommandTable& table);

}  // namespace rotation
