// Only what a run wrote is the run's own. A file at a destination counts as a run's only when
// the run recorded its name before creating it and created it without replacing anything;
// crash repair removes or adopts only such files, and tells them by what the run recorded,
// never by their size and never because the source still matches. A file that was already
// there is a name taken (the run picks another name) or a refusal: never deleted, adopted or
// journalled as moved there.
//
// How a run places a file with these primitives:
//   1. Before anything is created it records, in its own item row or a move_intent row, the
//      destination and a fresh `new_token()`, and commits.
//   2a. A move on one file system: it records the source's `identity_of` (the same inode
//      stands at the destination after the rename), then `rename_into_place(source, dest)`.
//   2b. A copy (another file system, or new bytes): `copy_owned` / `write_owned` create the
//      staging name `staging_path(dest, token)` exclusively, write, force to disk and prove
//      the bytes, hand the staging file's identity to the run's `record` callback (which
//      stores it before the file gets its real name), and only then rename it to the
//      destination without replacing anything. `Taken` answers a destination someone else
//      holds; the staging file is removed and nothing else is touched.
//   3. The catalog follows (and the run's row is closed) in one transaction; only then does
//      a copied move remove its source.
// After a crash, `inspect` tells from the run's record what stands at the destination: its
// own staging file (the token is in the name, partial or complete by the recorded hash), its
// own placed file (the recorded identity, and the recorded hash when one was kept), a file
// that is not the run's, or nothing; `remove_own` removes only what is the run's own.
//
// Synchronous, safe on any thread; errors are the system's words after the program's.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "library/held_folder.h"

namespace catalog {
class Connection;
}

namespace file_guard {
class Proven;
}

namespace own_file {

// What a rename keeps of a file and a copy never has: its device and inode, and with them its
// length, its modification time in nanoseconds and, where the file system keeps one, its birth
// time. A device and inode alone prove nothing: a file deleted frees its inode number, and the
// next file written (tmpfs and ext4 hand freed numbers out again readily) takes it; that file
// has another birth time, and nearly always another modification time or length.
//
// Stored as text "<device>:<inode>:<size>:<mtime ns>:<birth ns or ->". Rows written before
// carry "<device>:<inode>" only: read back as an identity that is not `whole`, which never
// proves a file (`same_file` is false for it), so a file an old row names is treated as not
// proven by identity: crash repair leaves it (NotOurs), a proof by rename refuses it.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::optional<int64_t> birth_ns;  // where the file system gives it (statx STATX_BTIME)
    bool whole = false;               // false: an old record of device and inode alone
    // The time the inode last changed, when the identity was taken from the file now (never kept
    // in `text()`, and never compared by `same_file`: a rename moves it). No one can set it back,
    // so a file rewritten at its length with its modification time put back has moved it:
    // `file_acts::remove_unchanged` compares it wherever the identity it is given has it.
    std::optional<int64_t> change_ns;
    std::string text() const;
    static std::optional<Identity> parse(std::string_view text);
    // The very file, unchanged: both whole, every part equal (the birth time where both have one;
    // one side with a birth time and the other without is not the same file).
    bool same_file(const Identity& other) const;
    bool operator==(const Identity& other) const { return same_file(other); }
    // The file this identity was taken of when it was made, whatever was written into it since:
    // the same inode of the same file system, born at the same moment (a file made later on a
    // freed inode is born later). False where either has no birth time: nothing tells them apart.
    bool made_as(const Identity& made) const;
};
// The identity of the ordinary file at `path` (a link is not followed); none otherwise.
std::optional<Identity> identity_of(const std::filesystem::path& path);
// The same for an open file, and for `name` in an open folder (a link not followed).
std::optional<Identity> identity_of_fd(int fd);
std::optional<Identity> identity_at(int folder_fd, std::string_view name);
// Opens the ordinary file `name` of `folder` to add to its end, only as the very file `left` was
// taken of: a file the run made and keeps adding to by its name (a list it writes as it goes),
// as the run's last write left it. Its descriptor, or -1 with errno set: ENOENT when nothing
// stands there, ESTALE when another file does (a second name of a photo, a file of the user's
// put at the name, or the run's own changed by another hand), which is never written into.
int open_own_to_append(const library::HeldFolder& folder, std::string_view name, const Identity& left);

// 32 random hexadecimal characters for a run to record with a destination.
Result<std::string> new_token();

// "<folder of destination>/.qz-own-<token>-<name of destination>": the one name a run creates
// a copy under before it is proven and placed.
std::filesystem::path staging_path(const std::filesystem::path& destination, std::string_view token);
// True when the name is a staging name of any run (for sweeps that leave them to their run).
bool is_staging_name(std::string_view file_name);

enum class PlaceFailure { Taken, OtherVolume, Failed };
struct PlaceError {
    PlaceFailure kind = PlaceFailure::Failed;
    int code = 0;  // errno
    std::string message;
};
template <class T>
using Placed = std::expected<T, PlaceError>;

// Renames `from` to `to` without replacing anything, then forces both folders to disk.
// Taken (EEXIST), OtherVolume (EXDEV) or Failed.
Placed<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);
// The same into `name` of a held folder (the destination a run checked), through its descriptor.
Placed<void> rename_into_place(const std::filesystem::path& from, const library::HeldFolder& folder,
                               std::string_view name);

// Creates `path` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW), write-only, and answers its
// descriptor, which the caller closes. Taken when anything, a link included, has the name.
// Inline, so that a reader built on its own (the DNG container's, under the fuzzer) can write
// its output the same way without the rest of the library.
inline Placed<int> create_exclusive(const std::filesystem::path& path, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    const PlaceFailure kind = err == EEXIST ? PlaceFailure::Taken : err == EXDEV ? PlaceFailure::OtherVolume : PlaceFailure::Failed;
    return std::unexpected(PlaceError{kind, err, path.string() + " could not be created: " + std::strerror(err)});
}

// What `record` receives: the identity of the proven staging file, before it is placed.
using RecordIdentity = std::function<Status(const Identity&)>;

// The copy of `source` at `destination` made the run's own way (steps 2b and the comment
// above): proven against `expected_hash` (hashed from the source when empty) twice, from the
// bytes read and from the disk. The identity of the placed file, or the failure; on any
// failure the staging file is gone and the destination untouched. The destination's folder is
// held as it stands and must be there (made first by whoever chose the destination, with
// library::make_folder_in_library): a folder gone since, a library deleted under the run, is
// refused and never made again; only inside Orrerium's own `.orrerium` folder, itself still
// there, is a missing folder made (a thumbnail's bucket).
Placed<Identity> copy_owned(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::string_view token, std::string_view expected_hash, const RecordIdentity& record);
// The same into `name` of a held folder: the staging file is made, proven and placed through
// the folder's descriptor.
Placed<Identity> copy_owned(const std::filesystem::path& source, const library::HeldFolder& folder,
                            std::string_view name, std::string_view token, std::string_view expected_hash,
                            const RecordIdentity& record);
// The same, with `made` handed the staging file's identity the moment it is made, before a byte
// of the source goes into it, for the run to record (move_intent::kMadeAs): a kill while it is
// copied then leaves a file the launch tells for the run's own by what it was made as, never by
// its name nor by the bytes of a source that may have changed since. A failure of `made` gives
// the file up, removed as the file made, before anything is copied.
Placed<Identity> copy_owned_as_made(const std::filesystem::path& source, const library::HeldFolder& folder,
                                    std::string_view name, std::string_view token, std::string_view expected_hash,
                                    const RecordIdentity& made, const RecordIdentity& record);
// The same for new bytes.
Placed<Identity> write_owned(const std::filesystem::path& destination, std::string_view token, std::string_view bytes,
                             const RecordIdentity& record, mode_t mode = 0644);
// The same into `name` of a held folder: made, read back and placed through its descriptor.
Placed<Identity> write_owned(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                             std::string_view bytes, const RecordIdentity& record, mode_t mode = 0644);
// The same, with `made` handed the staging file's identity the moment it is made, before a byte
// goes into it, for the run to record (move_intent::kMadeAs): a kill while the file is written
// then leaves one the launch tells for the run's own by what it was made as, never by its name.
// A failure of `made` gives the file up, removed as the file made, before anything is written.
Placed<Identity> write_owned_as_made(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                                     std::string_view bytes, const RecordIdentity& made, const RecordIdentity& record,
                                     mode_t mode = 0644);

// ---- crash repair

// What a run recorded about one destination.
struct Recorded {
    std::filesystem::path destination;
    std::string token;                  // empty when the run never copied
    std::optional<Identity> identity;   // of the file that was to stand at the destination
    std::string content_hash;           // of its bytes; empty when not recorded
    std::optional<Identity> made;       // of its staging file the moment it was made, when recorded
};

struct Inspection {
    enum class Found {
        Nothing,  // neither the run's staging file nor anything at the destination
        Staged,   // the run's staging file (complete: it holds the recorded bytes)
        Placed,   // the run's file at the destination
        NotOurs,  // something at the destination that is not the run's
    };
    Found found = Found::Nothing;
    bool complete = false;          // Staged: the recorded hash matched; Placed: always
    std::filesystem::path path;     // the staging file, or the destination
};
// Looks at the destination and the run's staging name; reads the file only to compare the
// recorded hash.
Inspection inspect(const Recorded& recorded);

// Removes the run's own staging file, or the run's own placed file (identity and, when one is
// recorded, hash checked again right before), and forces the folder to disk. Refuses
// anything else. The staging file goes only as the file opened at its name, while that name
// still leads to it, and only as the file `made` describes where the run recorded that
// (`file_acts::remove_own_staging`): another file put at the name stays.
Status remove_own(const Recorded& recorded, const Inspection& found);

// ---- a recorded temporary beside a file rewritten in place

// The one intent kind of the in-place rewriters that share `RecordedTemporary` (an EXIF note,
// an embedded date or place, a sidecar's metadata): at launch such an intent still recorded
// belongs to a rewrite a kill cut short, and only its own temporary goes.
inline constexpr std::string_view kRewriteTemporaryKind = "rewrite_temporary";
// Registers the launch repair of `kRewriteTemporaryKind` (move_intent::register_launch_reversal)
// and the completion of a rewrite whose new bytes landed before a kill: the row that proves the
// rewritten file (a photo's, a side file's, a protected copy's, a derived copy's, found by the
// file's place) records the new bytes. Idempotent, called from start-up registration.
void register_temporary_recovery();

// The new bytes of a file rewritten in place, made the run's own way. `record` commits a file
// intent (of `kind`, naming the target's place as stored, with a fresh token) before anything is
// created; the temporary is then created exclusively under `staging_path(target, token)`, never
// over anything (a user's file with any name beside the target stays as it is). Ending:
//   - `replace_target` (or `place_new_target`) renames the temporary over (or to) the target,
//     then `complete` ends the intent (in the transaction of the catalog writes that follow the
//     new bytes, when there is one);
//   - `settle` (also on destruction): a temporary not placed is removed and its intent ended;
//     one placed whose intent was not completed has it completed.
// A kill before the rename leaves the temporary and its intent: `move_intent::recover` removes
// that file, by its record, and nothing else. The new bytes' hash and size are recorded in the
// intent once the temporary is written (`write`, `copy_from`, `sync`) and again right before the
// rename when it changed since and no transaction is open, so a kill after it and before `complete` is completed at
// launch when the target holds exactly those bytes (move_intent::kLandedInPlace), and left
// stuck when it holds others. `record` refuses inside an open transaction.
class RecordedTemporary {
public:
    static Result<RecordedTemporary> record(catalog::Connection& conn, std::string_view kind,
                                            const std::filesystem::path& target, std::string_view stored_place);
    RecordedTemporary(RecordedTemporary&& other) noexcept;
    RecordedTemporary& operator=(RecordedTemporary&&) = delete;
    ~RecordedTemporary();

    const std::filesystem::path& path() const { return temporary_; }
    const std::filesystem::path& target() const { return target_; }

    // Creates the temporary with `bytes`, forced to disk. With `exact_mode` its permission bits
    // are `mode` itself, not narrowed by the process's umask (a file put back as it was).
    Status write(std::string_view bytes, mode_t mode = 0644, bool exact_mode = false);
    // Creates the temporary as a copy of `source` (its permission bits), forced to disk.
    Status copy_from(const std::filesystem::path& source);
    // The temporary, changed since it was created (by a writer working on its path), forced to disk.
    Status sync();
    // Renames the temporary over the target; then it is the target.
    Status replace_target();
    // The rewrite of a proven file: puts the temporary in the place of the file `target` proved
    // (the target this record names), through the folder it was proven in, only while the
    // temporary stands in that very folder and the proven name still leads to the file proven,
    // unchanged (`file_guard::Proven::still_the_same`). The two trade names in one step, never a
    // rename over: a file that took the proven name after the proof is told from the proven one
    // by the descriptor the proof holds and put back. Another file there is refused and kept,
    // and the temporary stays until `settle`. The new bytes were recorded when the temporary was
    // written (and again here when it changed since, outside a transaction); `complete`, in
    // the transaction of the catalog writes that follow them, ends the record.
    Status replace_proven(const file_guard::Proven& target);
    // Renames the temporary to the target without replacing anything (Taken: the temporary stays
    // until `settle`).
    Status place_new_target();
    // Records with the rewrite a write that the step ending it makes beside the rows proving
    // the file, `step` naming a `move_intent::register_in_place_step` and `values` what it
    // writes: a launch that completes the landed rewrite makes that write too, so the catalog
    // says what the file holds. Before the rename, outside any transaction (the record must
    // outlive a kill).
    Status finish_with(std::string_view step, core::Json values);
    // Records with the rewrite the side file's row that proved the target (its id): the launch
    // that completes a landed rewrite records the new bytes on that row, and finds the file
    // where the row names it should it have been carried on since (move_intent::kLandedCompanion).
    // Before the rename, outside any transaction.
    Status proven_by_companion(int64_t row);
    // The same for a side file the protected copy's row records (the photo's id of that
    // `originals_files` row): that row records the new bytes (move_intent::kLandedProtectedSide).
    Status proven_by_protected_copy(int64_t photo_id);
    // Ends the intent: the catalog follows the new bytes.
    Status complete();
    void settle();
    // After the rename, when the catalog writes that follow the new bytes could not be made
    // (their transaction failed): the intent stays recorded instead of being ended without
    // them, so the next launch completes it by what the target holds (the rows proving the file
    // and every `finish_with` step). Before the rename it does nothing: `settle` removes the
    // temporary as ever.
    void leave_for_launch();

private:
    RecordedTemporary(catalog::Connection& conn, int64_t intent_id, std::filesystem::path target,
                      std::filesystem::path temporary)
        : conn_(&conn), intent_id_(intent_id), target_(std::move(target)), temporary_(std::move(temporary)) {}
    Status placed_by(Status renamed);
    Status amend_payload(const std::function<void(core::Json&)>& amend);
    // Records the temporary's identity the moment it was made, so that the launch can tell it,
    // whatever was written into it since, from another file put at its name.
    void note_made(const std::optional<Identity>& made);
    Status note_new_bytes(const std::optional<std::string>& hash = std::nullopt);
    bool noted_still_current() const;
    // False when the record could not be changed.
    bool forget_new_bytes();
    void remove_made();

    catalog::Connection* conn_ = nullptr;
    int64_t intent_id_ = 0;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool created_ = false;
    bool placed_ = false;
    bool completed_ = false;
    bool settled_ = false;
    // The temporary as it was when its bytes were recorded in the intent (size, inode, change time).
    std::optional<std::array<int64_t, 4>> noted_;
    // The temporary as it was made: what goes when it is given up is that very file.
    std::optional<Identity> made_;
};

// The point a crash test stops a rewrite at: the temporary written and forced to disk, not yet
// renamed to the target. Process-wide, on the writing thread; none is set in the program.
void observe_temporary_written(std::function<void(const std::filesystem::path& temporary)> observer);
// The point right after the rename: the new bytes stand at the target, the intent is not yet
// completed. Process-wide, on the writing thread; none is set in the program.
void observe_temporary_placed(std::function<void(const std::filesystem::path& target)> observer);
// The point between the proof of a rewritten file and the step that puts the new bytes in its
// place (`RecordedTemporary::replace_proven`). Process-wide, on the writing thread; none is set
// in the program.
void observe_temporary_replacing(std::function<void(const std::filesystem::path& target)> observer);
// The point right after `replace_proven` traded the two names: the new bytes stand at the
// target and what the proven name held stands at the temporary's name, not yet told apart
// from the file proven nor removed. Process-wide, on the writing thread; none is set in the
// program.
void observe_temporary_exchanged(std::function<void(const std::filesystem::path& target)> observer);

}  // namespace own_file
