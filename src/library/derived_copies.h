// A photo's derived copy retired (a screen copy, a Quick-View Copy, a daily or hq copy that no
// longer shows the photo as it is, after a turn): its row goes, and its file after it, as one
// recorded act. Only the copy the row records goes, proven by its place, length and recorded
// hash; a file another photo's row also names (photos of one content share a copy) stays with
// that row, and anything else at the name (a file no row records, other bytes, a link) stays
// as it is, never taken for the copy.
//
// How it is recorded, so that a kill anywhere leaves what the next launch settles:
//   1. the copy is set aside under a hidden name of the act's own, the move recorded first
//      (move_intent, `kReturnUnrowed`): a kill here sends it back where its row names it;
//   2. the row goes in the transaction that turns that record into the record of its removal
//      (`kRetiredCopyKind`, a launch reversal): a kill here lets the launch remove the very
//      file set aside, proven by its identity and bytes;
//   3. the file set aside is removed and the record ended.
//
// On the caller's thread and connection, which must have no transaction open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace library {

// The record of a copy set aside whose row is gone: the launch removes that copy.
inline constexpr std::string_view kRetiredCopyKind = "derived_retired";
// The record of a copy being set aside (its row not yet gone): the launch puts it back.
inline constexpr std::string_view kRetiringCopyKind = "derived_retiring";

struct RetiredCopy {
    bool row_gone = false;   // the photo's row of the copy is no longer in the catalog
    bool file_gone = false;  // its file went with it
    // Why the file stayed when the row went: another photo's row names it, or what stands
    // there is not the copy recorded (the guard's sentence). Empty otherwise.
    std::string kept;
};

// Retires the copy of tier `tier` that `photo_id`'s row records (nothing when it has none).
// The error is a sentence; the row then stays as it was unless the answer says otherwise.
Result<RetiredCopy> retire_derived_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                        int64_t photo_id, std::string_view tier);

// Whether the catalog still accounts for the derived copy at `rel_path` (stored as an
// artifacts row stores it) of the content `hash`, by the rule the library check counts with:
// a row of any photo names the file, or the file bears its content's own cache name (the
// hash's two-character bucket of a cache folder, the hash as its name) while a photo, a review
// hold or an archived duplicate still holds that content. A copy given another name
// (because another program's file took the plain one) is accounted for by its row alone:
// once that row goes, the copy is a file nothing names unless it goes too. With `leaving`, as
// it will be once that photo's rows are gone: what a removal asks of a copy its photo's row
// names, which stays for the others only while they still account for it.
Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const std::string& rel_path, const std::string& hash,
                                        int64_t leaving = 0);
// The same, as it will be once every photo of `leaving` has gone: what a removal of several
// photos at once asks, since photos of one content leaving together do not account for their
// shared copy for each other.
Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const std::string& rel_path, const std::string& hash,
                                        std::span<const int64_t> leaving);

// What leaves in one removal and so no longer accounts for a content's copies: its library
// photos, its held files (review_queue ids) and its archived duplicates (duplicates ids).
struct LeavingHolders {
    std::span<const int64_t> photos;
    std::span<const int64_t> held;
    std::span<const int64_t> archived;
};

// The same as the two above, once everything of `leaving` has gone: a held file or an archived
// duplicate leaving in the same removal as the photos no longer keeps their shared copy either.
Result<bool> derived_copy_accounted_for(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const std::string& rel_path, const std::string& hash,
                                        const LeavingHolders& leaving);

// How many of the catalog's rows hold the content `hash`, leaving out the photos of `leaving`:
// the library photos of that identity, the files held for review and the archived duplicates.
// What keeps a content's cache copies, and what the duplicates page counts as that file's
// copies; a hash with nothing before its first character is held by nothing.
Result<int64_t> content_holders(catalog::Connection& conn, std::string_view hash,
                                std::span<const int64_t> leaving = {});
// The same, leaving out the photos, held files and archived duplicates of `leaving`.
Result<int64_t> content_holders(catalog::Connection& conn, std::string_view hash, const LeavingHolders& leaving);

// A derived copy photos of one content shared, gone to the Trash with one of them as that
// photo's own file, while the photos of `photos` stayed: their rows naming it (`rel_path`, below
// `library_root`) go, so none is left naming a copy in the Trash; the thumbnail rebuild makes
// theirs again. Only on the removal's own record that this very file went: its record
// `sent_file` (intent_files) of that place marked sent, and only the rows that recorded the
// bytes it held (its length, and its content `hash` where a row recorded one). That nothing
// stands at the place proves nothing (another program may have taken the copy away while the
// Trash refused it): without that record every row stays. In the caller's transaction, or its
// own statement.
Status forget_copy_gone_with_another(catalog::Connection& conn, const std::filesystem::path& library_root,
                                    std::span<const int64_t> photos, const std::string& rel_path,
                                    int64_t sent_file, std::string_view hash);

// A photo's derived copy, or its side file, that a removal of the caller's sent to the Trash
// with the photo, while the photo's rows stayed (its own file was taken back from the Trash by
// hand since, and the copy left there): the rows of `photo_id` that name that file (`file`, a
// whole path) and record its `bytes` go, so that none is left naming a file in the Trash; the
// thumbnail rebuild makes the photo's copies again. Only on the caller's own record that this
// very file went, and only while nothing stands at its place in a folder that answers: a file
// there (the copy taken back too, another program's) keeps every row. In the caller's
// transaction, or its own statements.
Status forget_copy_left_in_trash(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 int64_t photo_id, const std::filesystem::path& file, int64_t bytes);

// The row that records the derived copy of tier `tier` standing at `file` (below `library_root`,
// or a whole path for a copy kept outside it): the artifacts row of any photo naming that file
// (photos of one content share a copy) that recorded the copy's content, which is what an act on
// the file proves it by. None when no row of that tier names the file, or only rows written
// before copies kept their content: a file at a copy's name that no writer recorded (another
// program's, or one whose row was never written) is not the program's copy, whatever its name,
// and what it holds now proves nothing.
std::optional<file_guard::ArtifactRow> recorded_copy_at(catalog::Connection& conn,
                                                        const std::filesystem::path& library_root,
                                                        const std::filesystem::path& file, std::string_view tier);

// Registers the launch repair of both records (kRetiredCopyKind removes the copy set aside).
// Idempotent, from start-up registration.
void register_retired_copy_recovery();

// A photo's derived copy sent to the Trash with every row of its tier that names it (photos of
// one content share a copy: a row left behind would name a file gone), as one recorded act:
//   1. the send is recorded first (`kTrashedCopyKind`), with the copy's place and bytes;
//   2. the copy goes to the Trash only as the file `copy` proves, while its name still leads to it;
//   3. the rows that name it go, and the record ends, in one transaction.
// Killed between 2 and 3, the next launch takes those rows away once nothing stands at the
// copy's place; a copy still standing there as recorded (the send never happened) keeps its
// rows. `row` is the row `copy` was proven by. Answers whether the copy went; its rows went
// too unless the answer's error says otherwise (the launch then takes them). On the caller's
// thread and connection, which must have no transaction open.
inline constexpr std::string_view kTrashedCopyKind = "derived_trashed";
Result<bool> trash_derived_copy(catalog::Connection& conn, file_guard::Proven& copy,
                                const file_guard::ArtifactRow& row);
// Registers the launch repair of kTrashedCopyKind. Idempotent, from start-up registration.
void register_trashed_copy_recovery();
// Hangs `observer` on the moment a trashed copy has left and its rows are still there
// (process-wide, on the sending thread); none is set in the program but a crash point's.
void observe_copy_trashed(std::function<void()> observer);

// The points a crash test stops a retirement at: the copy set aside (its row still there), and
// the row gone (the copy not yet removed). Process-wide, on the retiring thread; none is set in
// the program.
enum class RetireStep { SetAside, RowGone };
void observe_retiring(std::function<void(RetireStep)> observer);

}  // namespace library
