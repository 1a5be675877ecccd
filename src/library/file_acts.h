// The file acts of modules above the library floor that the other verbs of library/ do not
// already name (file_guard.h proves and removes a photo's file, own_file.h writes and places an
// owned file under a recorded name and rewrites one in place, move_intent.h moves one,
// placing.h places a staged copy, held_folder.h writes into a checked destination, folders.h
// makes a library folder). Each act proves what it acts on first, or refuses and touches nothing:
//
//   - the program's own records (a JSON or list file in a library's or a vault's `.orrerium`
//     folder, or in the data home): `own_record_folder` opens the folder only when it lies in
//     such a folder, every name below the root opened without following a link;
//   - a temporary or staging file of the run's own: `remove_own_temporary` removes it only when
//     its name carries the token the run recorded (or made) for it, through the held folder,
//     a link removed as a link;
//   - an empty folder the run made: `remove_made_folder` removes it only while it is the very
//     folder the run made (its identity, kept when it was made) and empty; an emptied folder
//     of the library's: `remove_empty_folder` only while it is a folder, not a link, and empty;
//   - a proven file or folder to the Trash: `send_proven_to_trash` sends the file a guard proved,
//     only while its name still leads to it unchanged; `send_folder_to_trash` a folder only while
//     its name still leads to the folder proven by identity.
//   - a file told to go (proven, made by the run and held, or known by its identity): it goes
//     only as that very file, renamed aside and checked there first (`remove_as_told`), so
//     another file put at its name after the last look stays.
//
// Synchronous, blocking, safe on any thread; errors are sentences.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/held_folder.h"
#include "platform/durable.h"
#include "platform/own_files.h"

namespace file_acts {

// A folder of the program's own records, held open (platform/own_files.h says what its writes
// and removals prove and refuse).
using RecordFolder = platform::OwnFolder;

// The folder `relative` below `root` for the program's own records: `root` is the data home (as
// `data_home` says), or `relative` starts with Orrerium's own folder (`.orrerium`), so that the
// folder is one no photo of the user's is ever kept in. `root` is opened as the system resolves
// it (the data home made when missing and `make`, a library folder never), each name of
// `relative` without following a link (made when `make`). Refused: a relative
// that climbs (".."), and a folder that is neither; the sentence names the folder.
Result<RecordFolder> own_record_folder(const std::filesystem::path& root, const std::filesystem::path& relative,
                                              bool make, bool data_home = false);

// The record folder `folder` names, below the first Orrerium's own folder (`.orrerium`) on its
// path: the folder that own folder stands in opened as the system resolves it, the own folder
// (never made here) and each name below it without following a link (those below made when
// `make`). Refused, with a sentence naming it, when no `.orrerium` is on the path, or a link
// stands at one of the names.
Result<RecordFolder> own_record_folder_holding(const std::filesystem::path& folder, bool make);

// What a save of one of the program's JSON files cut short by a kill leaves directly in the held
// record folder (`platform::is_json_replacement_leftover`): only plain files of such a name go
// (a link or a folder of that name is not the program's); their names, in byte order. Only for
// a folder no other process writes to at that moment (the data home, once the single-instance
// lock is held).
std::vector<std::string> remove_leftover_saves(const RecordFolder& folder);

// Appends "<time> <message>\n" to the program's log, `logs/orrerium.log` in the data home (both
// made when missing, no link followed on the way).
Status append_log_line(const std::filesystem::path& data_home, std::string_view message);

// Removes the program's own Unix socket at `path` (the single instance's hand-over socket, in the
// data home or the user's runtime folder): only a socket standing there goes; a file, a link or a
// folder at that name stays. True when a socket was removed, false when nothing was there.
Result<bool> remove_own_socket(const std::filesystem::path& path);

// Removes the file `name` in `folder` when it is a temporary or staging file of the run's own:
// its name holds `token` (the unpredictable token the run recorded before making it, at least
// sixteen characters), and an ordinary file or a link stands there (a link removed as a link).
// What goes is the very file looked at (`remove_looked_at`): another put at the name after the
// look stays, with a sentence saying so. Anything else is refused, untouched. True when
// something was removed, false when nothing was there.
Result<bool> remove_own_temporary(const library::HeldFolder& folder, std::string_view name, std::string_view token);
// The same for the file at `path`, its folder opened as the system resolves it (nothing there,
// the folder included, is false).
Result<bool> remove_own_temporary(const std::filesystem::path& path, std::string_view token);
// Opens the run's own temporary or staging file at `path` for writing from its start, its folder
// opened as `remove_own_temporary` opens it to take the file away again (its last name not
// followed: a link standing at the folder's name is refused, so nothing is ever written into a
// folder the run could not clear afterwards): its name holds `token` as above, and either nothing
// stands there (the file is made new) or an ordinary file does, which that token makes the run's
// own (emptied, as a writer that fills it again expects). Never through a link; a folder, a
// device or a pipe at the name is refused, untouched. The descriptor, which the caller closes.
Result<int> open_own_temporary(const std::filesystem::path& path, std::string_view token, mode_t mode = 0644);

// A folder the run made, as it made it: its name in the parent and its identity right after it
// was made.
struct MadeFolder {
    std::string name;
    library::FolderId id;
};
// Makes `name` as a new folder in `parent` (never through a link: an existing name, a link
// included, is refused with EEXIST) and answers it with its identity.
std::expected<MadeFolder, int> make_folder(const library::HeldFolder& parent, std::string_view name, mode_t mode = 0755);
// Removes `made` from `parent` while it is still that folder and empty; false (nothing removed)
// when it holds something, is gone, or another folder or a link stands at its name now.
Result<bool> remove_made_folder(const library::HeldFolder& parent, const MadeFolder& made);

// A file written beside its destination in a checked folder: made new (never over anything,
// never through a link) under a name that holds an unpredictable token, through the held
// folder's descriptor, so a folder renamed or swapped for a link meanwhile cannot lead it
// elsewhere; placed by a rename that replaces nothing (or only the one file the user confirmed
// replacing); removed when dropped unplaced. platform/durable.h says what each step forces to disk.
using Temporary = platform::TemporaryFile;
// `before` and `after` frame the token in its name; 0644, or 0600 when `private_file`; open for
// reading as well when `read_too`.
Result<Temporary> temporary_in(const library::HeldFolder& folder, std::string_view before, std::string_view after,
                               bool private_file = false, bool read_too = false);

// Removes the folder `name` in `parent` only while it is a folder (a link is not followed, a
// file or a link at the name is left as it is) and empty: a folder of the library or a vault
// that a move or a clean-up emptied, which holds nothing anyone could lose. True when it was
// removed, false when nothing was (gone, not empty, not a folder).
Result<bool> remove_empty_folder(const library::HeldFolder& parent, std::string_view name);
// The same for the folder at `folder`, its parent opened as the system resolves it.
Result<bool> remove_empty_folder(const std::filesystem::path& folder);

// An emptied folder as it was found empty. What is later sent to the Trash (or removed) at its
// path must be this very folder, still empty: another folder put at the path in between (the
// first renamed away) may hold someone's files.
struct SeenEmptyFolder {
    std::filesystem::path path;
    uint64_t device = 0;
    uint64_t inode = 0;
};
// The folder at `folder` when it is a real folder (not a link) that can be listed and holds
// nothing at all; none otherwise. Reads only.
std::optional<SeenEmptyFolder> see_empty_folder(const std::filesystem::path& folder);
// `seen` still stands at its path: the same device and inode, not a link, and still empty.
bool still_the_empty_folder(const SeenEmptyFolder& seen);

// Gives the run's own staging file of `destination` (`own_file::staging_path(destination, token)`,
// an ordinary file, no link followed) the access and modification times `times`, as a copy that
// stands in for a rename keeps its source's. Refused: a token too short to be a run's
// (under sixteen characters), and anything but an ordinary file at that name.
Status keep_times_of_staging(const std::filesystem::path& destination, std::string_view token,
                             const struct timespec times[2]);

// Renames the proven file, through the folder it was proven in, to `name` in the held folder
// `into` (on the same drive) without replacing anything, once its name still leads to it
// unchanged. A rename goes by name, so another file put at the proven name between that last
// look and the rename would move instead: what arrived under `name` is proven afterwards to be
// the file held open (its device and inode, which no other file can take while the proof holds
// it open, with its length and modification time unchanged) and is put back at once when it is
// not. 0 when the proven file now stands at `name`; the system's error number (EEXIST when the
// name is taken); ESTALE when another file (or a changed one) stood at the proven name, before
// the rename or after it and put back: nothing moved; EBUSY when such a file was renamed and
// could not be put back (it stands at `name`).
int rename_proven(const file_guard::Proven& proven, const library::HeldFolder& into, std::string_view name);
// Puts the proven file that `rename_proven` moved to `name` in `from` back under the name it was
// proven by, in the folder its proof holds open (never through a path looked up again: that
// folder renamed aside meanwhile still takes it back), without replacing anything, only while
// `name` is still the file held open, and checked to be it once back. 0 when it stands at its
// proven name again; ESTALE when another file stands at `name` (nothing moved, or it was moved
// and put back); EBUSY when such a file was moved and could not be put back; else the system's
// error number (EEXIST when the proven name is taken, ENOENT when nothing is at `name`).
int put_back_proven(const file_guard::Proven& proven, const library::HeldFolder& from, std::string_view name);
// For tests: `between` runs inside every `rename_proven` of this process after its last look at
// the proven name and before the rename, where another program could act; cleared when dropped.
class BeforeProvenRenameForTests {
  public:
    explicit BeforeProvenRenameForTests(std::function<void()> between);
    ~BeforeProvenRenameForTests();
    BeforeProvenRenameForTests(const BeforeProvenRenameForTests&) = delete;
    BeforeProvenRenameForTests& operator=(const BeforeProvenRenameForTests&) = delete;
};
// ---- removing a file only as the very file told to go

// A removal goes by name, so another file put at the name between the last look and the removal
// would go in its place. Every removal of a file the run proved, made or otherwise told as the
// one to go goes through `remove_as_told`: the name in the folder `folder_fd` holds open (`folder`
// is its path, for sentences) is renamed aside under a name of the run's own that no one else
// has, what arrived there is checked by `still_it` (given the folder and that aside name) to be
// the very file told, and only then removed; anything else goes back under its name at once.
// The caller takes its last look first: this is what makes that look hold. 0 when removed;
// ENOENT when nothing stood at the name; ESTALE when another file stood there (it is back);
// EBUSY when that file could not be put back (`*kept`, when given, names where it stands); else
// the system's error number (a file the system would not remove keeps its name).
// `aside_name`, when given, is the aside name to use (a run's own staging file's, told from its
// name so that the next removal of that name takes up one a kill cut short); else a new one.
int remove_as_told(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                   const std::function<bool(int folder_fd, const std::string& at)>& still_it,
                   std::filesystem::path* kept = nullptr, std::string_view aside_name = {});
// The kind of the data home's intent (move_intent::open_home_store) that `remove_as_told`
// records before it sets a file aside: the folder (by its identity), the file's name and aside
// name, and the identity of the file told. A kill between the rename aside and the removal
// leaves that record, and the launch (move_intent::recover_home) settles it: the file at the
// aside name goes only while it is still the very file recorded, and any other goes back under
// its name, never over anything (a name taken since keeps it aside, recorded, for a later
// launch). A removal that cannot record refuses with EIO and touches nothing.
inline constexpr const char* kSetAsideKind = "removal_set_aside";
// One file a removal set aside, as its record names it: the folder (its path and identity), the
// file's name and aside name there, and the whole identity of the file told to go. No identity:
// the removal's caller was told the file stays (the system refused to remove it and it could not
// take its name back), so whatever stands aside goes back at its name and nothing is removed.
struct SetAside {
    std::filesystem::path folder;
    library::FolderId folder_id;
    std::string name;
    std::string aside;
    std::optional<own_file::Identity> told;
    core::Json to_json() const;
    static std::optional<SetAside> from_json(const core::Json& j);
};
// Settles what a removal left set aside (a kill between its rename aside and the removal, or a
// file that could not take its name back): what stands under the aside name goes only while it
// is still the very file told, and any other goes back at its name, never over anything. The
// sentence of what was done (empty when nothing stood there). A failure (a name taken since, a
// folder that cannot be reached now, another folder at its path) touches nothing of another
// folder and leaves the record to settle later.
Result<std::string> settle_set_aside(const SetAside& left);
// While one stands, the removals of this thread record what they set aside in the caller's own
// journal, not in the data home's store: the move of the data home itself, which carries that
// very store to its new place (a store made there first would take its name). `record` runs
// before the rename aside (a failure refuses the removal, which touches nothing), and again
// with no identity when the file could not take its name back; `ended` once the file is
// removed or back at its name; `set_aside`, when given, right after the rename aside. A line
// the settling of a removal would write into the program's log (`settle_set_aside`) goes to
// `log` instead, nothing of it into the data home being moved (whose log the move is about to
// place); without `log` it is only in the sentence the settling answers.
class RemovalsJournalledByCaller {
  public:
    struct Journal {
        std::function<Status(const SetAside&)> record;
        std::function<void(const SetAside&)> ended;
        std::function<void()> set_aside;
        std::function<void(const std::string&)> log;
    };
    explicit RemovalsJournalledByCaller(Journal journal);
    ~RemovalsJournalledByCaller();
    RemovalsJournalledByCaller(const RemovalsJournalledByCaller&) = delete;
    RemovalsJournalledByCaller& operator=(const RemovalsJournalledByCaller&) = delete;

  private:
    Journal* outer_ = nullptr;
    Journal journal_;
};
// Registers the launch's settler of kSetAsideKind. Idempotent.
void register_set_aside_settler();
// The point a kill test stops a removal at: the file set aside, not yet checked and removed.
// Process-wide, on the removing thread; none is set in the program.
void observe_set_aside(std::function<void()> observer);
// For tests: `between` runs inside every `remove_as_told` of this process after the caller's
// last look (and its own, whose file it records) and before the name is taken, with the path of the file to go: where another program
// could put a file of its own there. Cleared when dropped.
class BeforeRemovalForTests {
  public:
    explicit BeforeRemovalForTests(std::function<void(const std::filesystem::path& at)> between);
    ~BeforeRemovalForTests();
    BeforeRemovalForTests(const BeforeRemovalForTests&) = delete;
    BeforeRemovalForTests& operator=(const BeforeRemovalForTests&) = delete;
};
// For tests: `between` runs inside every `remove_as_told` of this process right after what stood
// at the name was renamed aside and before it is checked and removed, with the name it was set
// aside under: where a kill leaves it set aside (for a run's own staging file or temporary, for
// the next removal of the same name to take up). Cleared when dropped.
class AfterOwnFileSetAsideForTests {
  public:
    explicit AfterOwnFileSetAsideForTests(std::function<void(const std::filesystem::path& aside)> between);
    ~AfterOwnFileSetAsideForTests();
    AfterOwnFileSetAsideForTests(const AfterOwnFileSetAsideForTests&) = delete;
    AfterOwnFileSetAsideForTests& operator=(const AfterOwnFileSetAsideForTests&) = delete;
};
// For tests: while one lives, every `remove_as_told` of this process whose file `refuse` (given
// the path of the file to go) answers a system's number for fails with that number once the file
// is set aside and proven, as a drive pulled out or a permission would make the removal fail: the
// file takes its name back. 0 lets the removal go. Cleared when dropped.
class RemovalRefusedForTests {
  public:
    explicit RemovalRefusedForTests(std::function<int(const std::filesystem::path& at)> refuse);
    ~RemovalRefusedForTests();
    RemovalRefusedForTests(const RemovalRefusedForTests&) = delete;
    RemovalRefusedForTests& operator=(const RemovalRefusedForTests&) = delete;
};

// Removes `name` in the folder `folder_fd` holds open (`folder` its path) as the very entry
// looked at once here, held from that look to the removal (`remove_as_told`): an ordinary file
// (or a link, as a link, when `link_too`). For a file known by its name alone (a temporary
// whose token is in its name, a leftover of a writer gone): another file put at the name after
// the look stays. 0 when removed; ENOENT when nothing stood there; EISDIR when something else
// than such a file does (untouched); else the codes of `remove_as_told`.
int remove_looked_at(int folder_fd, const std::filesystem::path& folder, std::string_view name, bool link_too,
                     std::filesystem::path* kept = nullptr);
// The same for a link alone, removed as a link (what it leads to is never touched): a file or a
// folder put at its name after the look stays, EISDIR when one stands there at the look. Like
// every removal it is recorded before the link is set aside, so a kill between the rename aside
// and the removal leaves nothing under the aside name past the next settling.
int remove_link_looked_at(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                          std::filesystem::path* kept = nullptr);

// Deletes the proven file by its name in the folder it was proven in, only while that name
// still leads to it unchanged, and only as the very file held (`remove_as_told`): another file
// put at the name in that instant stays. The sentence why it stays otherwise.
Status remove_proven_file(const file_guard::Proven& proven);
// Removes `name` in `folder` only as the file `fd` holds open (a file the run made through it):
// true when removed; false when nothing, or another file, stands at the name (that stays); the
// error when the system refused, or another file put there in the instant could not go back.
Result<bool> remove_held_file(const library::HeldFolder& folder, std::string_view name, int fd);
// Removes `name` in the folder `folder_fd` holds open (`folder` its path) only as the very file
// `identity` names, whole and unchanged (and with the inode change time `identity` has, when
// taken in this run), for a file not held open: the codes of `remove_unchanged`, and EBUSY when
// another file put at the name in the instant could not go back.
int remove_identified(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                      const own_file::Identity& identity);

// Removes a file outside the library that a run has just copied elsewhere (a card's source
// once its copy is proven in place) only while its name still leads to the very file `identity`
// names, whole and unchanged (device, inode, length, modification and birth times, and the
// inode's change time when `identity` was taken from the file in this run), a link not
// followed: another picture put at its name since it was read, or the file changed (its times
// put back included), stays.
// It goes as `remove_identified` removes it.
// 0 when removed; ESTALE when another file, a link or a changed file stands there (nothing
// removed); else the system's error number (ENOENT when nothing is there).
int remove_unchanged(const std::filesystem::path& path, const own_file::Identity& identity);
// The same for a file known only by the bytes it must hold: read through its name (a link not
// followed), removed only when it holds `hash` (BLAKE3, hex) and its name still leads to the
// file read, unchanged. ESTALE when it holds other bytes.
int remove_holding(const std::filesystem::path& path, std::string_view hash);

// Sends the proven file to the Trash of its drive while its name still leads to it, unchanged
// (device, inode, size, modification time); another file there is refused and left as it is.
Status send_proven_to_trash(const file_guard::Proven& proven);
// Sends the folder at `path` to the Trash while it is still the folder `proven` (its identity,
// a link not followed): a link or another folder at the name now is refused, left as it is.
Status send_folder_to_trash(const std::filesystem::path& path, const library::FolderId& proven);

// ---- a run's own staging file a kill left beside its destination

// A kill can leave the run's own staging file (`own_file::staging_path` of the destination and
// the token recorded) beside its destination, and another program can have put a file at that
// name since: its name proves nothing. These take it for the run's own only as what the run
// recorded proves it, opened once without following a link and acted on through the folder that
// holds it, only while that name still leads to the very file proven.

// Places the run's complete staging copy at the recorded destination, without replacing
// anything: only an ordinary file with no second name, holding the `size` bytes of the hash
// recorded. The sentence why it stays where it is otherwise.
Status place_own_staged(const file_guard::Roots& roots, const own_file::Recorded& recorded, uint64_t size);

// Removes the run's own staging file, only while it is provably the run's: the very file whose
// identity the run recorded, the file it recorded as made (`recorded.made`, whatever was written
// into it since), or (nothing more recorded than its name) an ordinary file with no
// second name holding the bytes recorded (`recorded.content_hash`, `size` long) or a prefix of
// the bytes of `source` (the stored place of the file it was copied from, proven by that `size`
// and hash; empty when it was no copy of a file), which is what a copy cut short leaves. Anything
// else at that name stays, for the search for files the catalog does not know: the answer is
// then the sentence saying why (none when it was removed, or nothing stood there). The error is
// a removal the system refused, or a staging name that could not be looked at.
Result<std::optional<std::string>> remove_own_staged(const file_guard::Roots& roots, const own_file::Recorded& recorded, uint64_t size,
                               std::string_view source);

// Renames the folder `name` in the held `parent` to `to` in the same folder, on the same
// drive and without replacing anything, only while `name` is still the folder `proven` (its
// identity, a link not followed): a vault's folder moved aside, or put back. After the rename
// the folder at `to` is checked to be that very folder; another one that took `name` in
// between is put back at once. 0 when the proven folder now stands at `to`; ESTALE when
// another folder or a link stood there (before the rename, or after it and put back: nothing
// moved); EBUSY when another folder was renamed and could not be put back (it stands at `to`);
// else the system's error number (EEXIST when `to` is taken).
int rename_proven_folder(const library::HeldFolder& parent, std::string_view name, std::string_view to,
                         const library::FolderId& proven);

}  // namespace file_acts
