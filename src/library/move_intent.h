// The intent before the move, the catalog after it. A run that moves or places a library
// file and has no item table of its own records a `file_intents` row first (committed before
// the file moves), moves the file by the rules of own_file.h, and then makes the catalog
// follow in one transaction that also completes the intent. Whatever a kill cuts short, the
// next launch (`recover`, from the start-up recovery) completes or reverses from what stands
// on disk; the catalog never names a place the file has left, and a moved file is never left
// without the record undo needs.
//
// Use by hand:
//   Intent i{.kind = "filing", .photo_id = id, .from_path = rel, .to_path = new_rel,
//            .content_hash = proven.hash(), .size = proven.size(), .payload = {...}};
//   begin(conn, i);                      // outside any transaction: committed on return
//   note_identity(conn, i.id, own_file::identity_of(source))   // before a rename
//   ... own_file::rename_into_place / copy_owned(..., i.token, ..., record = note_identity) ...
//   { Transaction tx; UPDATE photos ...; the run's own log rows; complete(conn, i.id); commit }
//   a failed catalog write: the file goes back, then reverse(conn, i.id); when it cannot go
//   back, the intent stays and the next launch completes it.
// Or all of it at once with `move_photo`, which also proves the file with the guard first.
//
// Completing at launch writes `photos.rel_path` and the original_copy artifact for the
// intent's photo, then hands the intent to the finisher registered for its kind (the run's
// own columns and log rows, read from `payload`). A kind without a finisher gets the generic
// writes only. An intent that cannot be decided (the file is nowhere the intent names)
// becomes 'stuck' with a note: it is never guessed at, the consistency check reports it, and
// every later settling (a launch, the switch to that library) tries it again by what stands then.
//
// Runs on the caller's thread and connection. Finishers are registered once at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/own_file.h"

namespace move_intent {

struct Intent {
    int64_t id = 0;
    std::string kind;                           // the run that owns it ("filing", ...)
    std::optional<int64_t> photo_id;            // the photo whose rel_path follows the file
    std::string from_path;                      // stored forms (library-relative, or whole)
    std::string to_path;
    std::string token;                          // own_file token; made by `begin` when empty
    std::optional<own_file::Identity> identity; // of the file that is to stand at to_path
    std::string content_hash;                   // of its bytes (the guard's proof)
    uint64_t size = 0;
    core::Json payload = core::Json::object();  // what the finisher needs
    std::string state = "begun";                // "begun" or "stuck"
    std::string note;                           // why it is stuck
};

// A payload key (true): the catalog writes of this move only its own run can make (a new
// photo's row at import), so at launch an unfinished copy of it is removed and the move
// reversed whenever the file it was copied from still stands at its recorded place (one
// outside every root, a staging folder elsewhere, included); such a copy is never placed.
inline constexpr const char* kWithdrawUnplaced = "withdraw_unplaced";
// A payload key (true): the move's row is written only by its own run, in the transaction
// that ends the intent, so an intent still recorded at launch means the row never committed.
// A file of such a move that arrived while the file it came from is gone goes back to where it
// came from (never over anything standing there), so the run that placed it does it again
// with its row; completing it would leave a library file no row names. When it cannot go
// back, the intent is left stuck and the file where it is.
inline constexpr const char* kReturnUnrowed = "return_unrowed";

// A payload key (true): the intent of a file rewritten in place, whose new bytes go over the
// file a row records (`to_path`) by a rename. Once its `content_hash` and `size` are recorded
// (right before the rename), a launch that finds its temporary gone and the file holding
// exactly those bytes completes it (the in-place finisher records them in the file's row;
// `payload["place"]` and `payload["library"]` then hold the file's absolute place and the
// library folder); a file holding other bytes is left and the intent stuck. Without a
// recorded hash it is a launch reversal like any other.
inline constexpr const char* kLandedInPlace = "landed_in_place";

// A payload key: the identity of the run's staging file or temporary the moment it was made,
// before anything was written into it (own_file::Identity::text). A launch that finds a file at
// that name cut short, or changed since by the writer the run handed it to, takes it for the
// run's own only as that very file (own_file::Identity::made_as).
inline constexpr const char* kMadeAs = "made_as";

// Records the intent and fills its id (and token). Refuses inside an open transaction: the
// intent must be on disk before the file moves.
Status begin(catalog::Connection& conn, Intent& intent);

// `begin` for an act whose own records must land with its intent or not at all (the undo entry a
// removal opens, with its items, which the intent's settling at launch closes or takes back):
// `with` writes them inside the one transaction that records the intent, before the intent is
// written, and may fill its payload. A kill before that transaction commits leaves none of them;
// a failure rolls them all back.
Status begin_with(catalog::Connection& conn, Intent& intent, const std::function<void(Intent&)>& with);
// `begin` for an act whose first step is itself a catalog write (a removal's item: its undo items
// and its rows' removal): the intent is written inside the caller's open transaction, so that it
// lands with that step or not at all. Refuses outside a transaction.
Status begin_in_step(catalog::Connection& conn, Intent& intent);
// The files an intent acts on when it concerns more than one (`intent_files`): each recorded in
// the step of the intent, marked once it went, and taken away with its intent by `complete`.
struct IntentFile {
    int64_t id = 0;
    int64_t intent_id = 0;
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string identity;              // file_guard::identity_record of the file as proven
    std::optional<int64_t> undo_item;  // the undo item that names it, if one does
    bool sent = false;
};
// Records `file` under its intent; answers its id.
Result<int64_t> add_file(catalog::Connection& conn, const IntentFile& file);
// Records the identity of the file that is to stand at the destination: the source's before
// a rename, the staging copy's before it is placed (own_file::RecordIdentity).
Status note_identity(catalog::Connection& conn, int64_t intent_id, const own_file::Identity& identity);
// Ends the intent, and its files' records with it: the catalog follows the file. Call it in the
// transaction of those writes.
Status complete(catalog::Connection& conn, int64_t intent_id);
// Ends the intent: the file is where it was (or never left).
Status reverse(catalog::Connection& conn, int64_t intent_id);
// Every intent still recorded, oldest first: the launch's one pass over the whole store.
Result<std::vector<Intent>> pending(catalog::Connection& conn);
// The intents of these kinds still recorded (stuck ones included), oldest first. A run reads its
// own few through the store's index on the kind, never every other run's with them: a removal
// records an item per photo and an archive import one per entry, thousands at a time.
Result<std::vector<Intent>> pending_of(catalog::Connection& conn, std::initializer_list<std::string_view> kinds);
// Those of one kind recorded for the photo, oldest first.
Result<std::vector<Intent>> pending_of_photo(catalog::Connection& conn, std::string_view kind, int64_t photo_id);
// Those of one kind whose payload holds the integer `value` under its top-level `key`, oldest
// first (a plan's record by its plan, an undo's by its entry).
Result<std::vector<Intent>> pending_with(catalog::Connection& conn, std::string_view kind, std::string_view key,
                                         int64_t value);
// Those of any kind recorded after the intent `after` whose source is a file named `name` (the
// next act on a file, whatever run recorded it: a held file's filing after its swap), oldest
// first. Only the intents recorded since `after` are read.
Result<std::vector<Intent>> pending_after_from_named(catalog::Connection& conn, int64_t after, std::string_view name);

// A run's catalog writes for one completed intent, after the generic ones.
using Finisher = std::function<Status(catalog::Connection&, const Intent&)>;
void register_finisher(std::string kind, Finisher finisher);

// The catalog writes of every completed `kLandedInPlace` intent, whatever its kind: the rows
// that prove the rewritten file record its new bytes (own_file::register_temporary_recovery).
void register_in_place_finisher(Finisher finisher);

// A payload key: what a rewrite in place writes beside the rows that prove the file, in the
// step that ends its record (a turn's own rows, a copy's details fingerprint), as a list of
// {"step": name, "values": {...}} (own_file::RecordedTemporary::finish_with). A launch that
// completes the landed rewrite runs each named step after the proving rows, in the same
// transaction; a step nothing registered leaves the intent as it is, never half-finished.
inline constexpr const char* kLandedThen = "landed_then";
// A payload key of a rewrite in place: the id of the side file's row (`photo_companions`) that
// proved the file rewritten (own_file::RecordedTemporary::proven_by_companion). That very row
// records the new bytes at the launch that completes the rewrite, wherever it names the file
// by then; and a side file carried on with its row between the rename and the catalog step is
// looked for where that row names it, its new bytes proven there.
inline constexpr const char* kLandedCompanion = "landed_companion";
// The same for a side file the protected copy's row records (`originals_files`, the photo's id):
// that row records the new bytes, and a side file carried on with it is looked for where it
// names it now (own_file::RecordedTemporary::proven_by_protected_copy).
inline constexpr const char* kLandedProtectedSide = "landed_protected_side";
using InPlaceStep = std::function<Status(catalog::Connection&, const Intent&, const core::Json& values)>;
void register_in_place_step(std::string name, InPlaceStep step);

// The folders the launch repair may touch: `Roots::of`, the protected-copy folder the settings
// name, and the folder of each file linked in place that a photo's row names. A rewrite of a
// file there (a protected copy, the sidecar beside a RAW linked in place) is finished or
// cleaned by the same proofs as one inside the library; no other folder is ever added.
file_guard::Roots launch_roots(catalog::Connection& conn, const std::filesystem::path& library_root,
                               const settings::Settings& s);

// Every act of two steps (a file and the rows that name it) is recorded here before its first
// step, whether or not a file moves: a file sent to the Trash before or after its rows go, the
// derived copies a removed row leaves behind. An act that is no move records an intent of its
// own kind (`from_path` and `to_path` the files it concerns, what it needs in `payload`) with
// `begin`, before its first step, and ends it with `complete` once both steps are done. At
// launch, an intent of a kind registered here is handed to its settler and to nothing else: the
// settler finishes or takes back the act from what the catalog and the disk hold now (never
// guessing: a file is proven before it goes), and the intent then ends; a settler that fails
// leaves it stuck with its sentence, which the consistency check reports, and it is handed to
// the settler again at the next settling.
using Settler = std::function<Status(catalog::Connection&, const file_guard::Roots&, const Intent&)>;
void register_launch_settler(std::string kind, Settler settler);
// The same, for a settler that says in one sentence what it did (completed, put back): the
// launch logs that sentence in place of the plain "<kind> <id> settled".
using SayingSettler =
    std::function<Result<std::string>(catalog::Connection&, const file_guard::Roots&, const Intent&)>;
void register_launch_settler_saying(std::string kind, SayingSettler settler);
// (An empty settler, of either form, takes the kind's away again.)

// A kind whose intents, still recorded at launch, are always undone: a run that creates a
// new file and writes the row naming it in the transaction that ends the intent (its row
// never committed when the intent is still there). Its own copy, staged or placed, is removed
// and the intent ended; anything else at the destination is left as it was.
void register_launch_reversal(std::string kind);

struct Recovery {
    int64_t completed = 0;
    int64_t reversed = 0;
    int64_t stuck = 0;
    std::vector<std::string> notes;  // one line per intent acted on or left stuck
    std::vector<std::string> told;   // sentences for the page (a kind settled together says them)
    // Each write a settler (or the pass's own moves) began on the catalog's connection while a
    // read of that connection was still being stepped: SQLite refuses such a write at once, with
    // no wait, whenever another connection holds the lock or wrote since the read began, so a
    // moment's lock left the act for a later launch. One line per write, naming both statements;
    // also in `notes`. Empty when every settler ends its reads before it writes.
    std::vector<std::string> reads_left_open;
};

// A kind whose intents are settled together, once the others are (a removal's items share one
// listing of the Trash, and the entries their commands left open are ended once all of them
// are): the settler is handed every intent of its kind still recorded (at every settling, also
// when there is none: what its act leaves outside the store, an undo entry a command opened
// before it recorded anything, is its to end too), with the settings the launch read, and ends
// each it settles with `complete`; one it leaves stays 'begun' and is handed
// to it again at the next settling. What it did goes into `out`.
// The kinds settled together run in the order they were first registered, never by their names,
// except that a kind runs after every registered kind it names in `after`: a kind told by what
// another came to says so where it registers, whichever module happens to register first (an
// undo's restores wait for the removals' sends, whose files they may bring back). Registering a
// kind again keeps its place and takes the new `after`.
using KindSettler = std::function<void(catalog::Connection&, const file_guard::Roots&, const settings::Settings&,
                                       const std::vector<Intent>&, Recovery& out)>;
void register_launch_settler_together(std::string kind, KindSettler settler, std::vector<std::string> after = {});
// A kind whose act is made of other recorded acts (a photo's removal, whose files are sent by the
// kinds settled together, and a file's filing, a move of its own) and is told by what they came
// to: its intents are handed to their settler once every other intent of the pass is settled,
// the kinds settled together included, so a kill inside any of its steps is settled whole by one
// launch. A pass without the settings leaves them as they are, as it leaves the kinds settled
// together. (An empty settler takes the kind's away again.)
void register_launch_settler_last(std::string kind, SayingSettler settler);
// Completes or reverses every 'begun' intent by what stands on disk:
//   - the run's file at the destination and the source gone: completed (for a
//     `kReturnUnrowed` move, the file goes back to its source and the intent is reversed);
//   - the run's file at the destination and the proven source still there (a copy whose
//     source was not removed yet): the catalog decides: already at the destination, the
//     source is removed after proving it holds the same bytes; else the run's copy goes;
//   - the run's staging copy: complete and the source gone, it is placed and completed
//     (never for a `kWithdrawUnplaced` move whose source still stands); otherwise it is
//     removed and the intent reversed;
//   - nothing of the run's at the destination and the source in place: reversed;
//   - else stuck.
//   - a kind registered for launch reversal: its own copy removed, the intent ended.
// An intent that names no file at either end, of a kind nothing here settles, is left as it is.
// A stuck intent is tried again with the others, by the same rules. Each intent in its own
// transaction. Never fails as a whole: a catalog error is a note.
// Then the kinds settled together, each with every intent of its kind, given the settings the
// launch read; a pass without them (`settings` none) leaves those intents as they are. Last the
// kinds settled last, one intent at a time in the order they were recorded.
Recovery recover(catalog::Connection& conn, const file_guard::Roots& roots,
                 const settings::Settings* settings = nullptr);

// The data home's own store of intents, beside each catalog's: for an act of two steps that
// stands between libraries and the program's own files (a vault's switch to its new place,
// which rewrites the registry and the settings and leaves the old catalog exactly as it was
// copied), where no one catalog can hold its record: the one it would go into may be the very
// file the act proves unchanged, or not the one the next launch opens. The same `begin`,
// `complete`, `reverse` and `pending` work on the connection it answers; only kinds registered
// with a settler belong there. The store is a small SQLite file in the data home's journals
// folder, reached without following a link (the folder and the file alike), every commit
// forced to the disk before it returns. Made when missing and `make`; when it is missing and not
// made, the answer is an empty connection (`handle()` null).
Result<catalog::Connection> open_home_store(const std::filesystem::path& data_home, bool make = true);
// At launch, before anything reads the registry or the settings: hands every intent of the data
// home's store to the settler of its kind, which finishes or takes back the act; a settled
// intent ends. One the settler could not settle stays, with its sentence, and is handed over
// again at the next launch (what stopped it, a full disk or settings that would not be written,
// passes; the settler never guesses). The settlers see the data home as `Roots::library`.
Recovery recover_home(const std::filesystem::path& data_home);

// An intent of the data home's store that the running program let go of while what it records
// may still stand (a removal the system refused, a file set aside that could not take its name
// back): it is settled again when the act that left it ends (`settle_left_for_later`), not only
// at the next launch.
void leave_for_later(const std::filesystem::path& data_home, int64_t intent_id);
// Hands each intent left for later that is still recorded to the settler of its kind, in the
// order they were left: one settled ends and is forgotten here, one that is not stays recorded,
// for the end of a later act or the next launch. The sentences of what was done. Run when a
// command or a job ends; cheap when nothing was left.
std::vector<std::string> settle_left_for_later();
// Whether anything is left for later at all: a look without a lock on the store or a drive,
// for a caller that must not take the work gate for nothing.
bool anything_left_for_later();

// The whole move of a photo's file with every rule kept: the guard proves the file (Move),
// the intent is recorded, the file moves without replacing anything under the first name
// `destination(attempt)` gives that is free (up to 8 tries; a rename on one file system,
// else a copy made the run's own way), and then, in one transaction: `rel_path`, the
// original_copy artifact, the caller's `catalog` writes, and the intent's completion. When
// that transaction fails, the file goes back and the intent is reversed; when it cannot go
// back, the intent stays for the next launch and the error says so. A destination under none
// of the roots is refused before anything is recorded. A copied move removes its source in
// that transaction, just before the commit: a source that cannot be removed withdraws the copy
// (nothing recorded, the error says the file stayed where it is).
struct Moved {
    int64_t intent_id = 0;
    std::vector<Intent> followers;  // the followers that went with the photo (placed)
    std::string from_rel;
    std::string to_rel;
    std::filesystem::path from;
    std::filesystem::path to;
    bool copied = false;
};
// A file no row names that goes with the photo (a sidecar): its move is recorded in the same
// transaction as the photo's, before either file moves, so the two are one unit. It moves once
// the photo's file is placed (a rename, or a proven copy under its recorded name whose source
// goes once placed) and its record ends in the transaction that records the photo's move (the
// caller's `catalog` writes find it in `Moved::followers`; a move the next launch completes
// hands it to the finisher of its kind, which reads `payload`, merged into the intent's). When that
// transaction fails and the photo goes back, so does it. A kill anywhere is settled at the next
// launch by where the photo's row then stands: at the photo's new place, the follower is carried
// there too; at its old place, the follower goes back (or stays) beside it.
struct Follower {
    std::string kind;
    std::filesystem::path from, to;  // absolute
    core::Json payload = core::Json::object();
};
struct MoveRequest {
    std::string kind;
    // The files that go with the photo when it goes to `to` (may be empty). One that cannot be
    // read, whose place is taken, or that a row of the photo's side files records other bytes of
    // (changed since that row was written) is left out and stays where it is.
    std::function<std::vector<Follower>(const std::filesystem::path& to)> followers;
    int64_t photo_id = 0;
    std::function<std::filesystem::path(int attempt)> destination;  // absolute
    core::Json payload = core::Json::object();
    std::function<Status(catalog::Connection&, const Moved&)> catalog;  // may be empty
    // The destination's folder as the caller held it (`library::hold_filing_folder`), or none:
    // a destination in that folder is placed through it, so a link put at its path since it
    // was held leads the file nowhere else (and the catalog then refuses to follow).
    const library::HeldFolder* into = nullptr;
    // Set true on a refusal that leaves the photo's file at its new place, not at the one its
    // row names (the catalog would not record the move and the file could not go back, or a
    // copy's source was already removed): its intent stays, and the next launch records the
    // move. The caller's words then say the file moved, never that it stayed.
    bool* left_moved = nullptr;
};
Result<Moved> move_photo(catalog::Connection& conn, const file_guard::Roots& roots, const MoveRequest& request);

// The points of `move_photo` a crash test stops the program at: the intent recorded (nothing
// moved yet), the file at its destination (the catalog not yet following), the files that go
// with it placed beside it (reached only when one went; the catalog not yet following), a
// copy's source removed (the transaction not yet committed), the move recorded; and, for each
// file that goes with it, the moment it is proven and its destination folder held, just before
// it moves. The observer is process-wide and runs on the moving thread; none is set in the program.
enum class Step { Recorded, Placed, FollowersPlaced, SourceRemoved, Committed, FollowerProven };
void observe_steps(std::function<void(Step)> observer);

}  // namespace move_intent
