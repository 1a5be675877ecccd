// Taking away a temporary or staging file the run made itself, when what it was made for failed.
// Its name holds the run's unpredictable token, but a name proves nothing: another program can
// put a file of its own there after the run last looked (the run's own removed or renamed away
// first), and a removal by name would take that file. Here the file goes only as the very file
// the run made: the name opened once, without following a link, an ordinary file with no second
// name, that is either the file `made` describes (the same inode of the same file system, born at
// the same moment: own_file::Identity::made_as, whatever was written into it since) or the file
// the descriptor `held` holds open (no other file can take its inode while it is open); removed
// through its folder only while that name still leads to it. Anything else at the name stays.
//
// Synchronous, safe on any thread; errors are sentences. Defined with the other file acts
// (library/file_acts.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "library/held_folder.h"
#include "library/own_file.h"

namespace file_acts {

// What the run made: its identity taken right after it was created, or the descriptor it has
// held open on it since (the caller keeps it open until the removal answers).
struct MadeFile {
    std::optional<own_file::Identity> made;
    int held = -1;
};

// The identity of the file `fd` was opened on when it was made, for `MadeFile::made`.
std::optional<own_file::Identity> made_identity(int fd);

// Removes `name` in `folder` only as the file `mine` describes (above), its name holding `token`
// (at least sixteen characters). True when it was removed; false when nothing stood there, or
// what stands there is not provably the run's (a link, another file, a file with a second name,
// or nothing recorded to tell): that stays, untouched. The error is a name that is not a
// temporary of the run's, or a removal the system refused.
Result<bool> remove_made_temporary(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                                   const MadeFile& mine);
// The same for the file at `path`, its folder opened as the system resolves it (a folder gone is
// false).
Result<bool> remove_made_temporary(const std::filesystem::path& path, std::string_view token, const MadeFile& mine);

// What a run recorded of a staging file of its own that a kill may have left: its name holds the
// token the run recorded before making it, and, where the run recorded them, the identity it had
// right after it was made (`made`, compared as own_file::Identity::made_as) and the identity it
// had once proven, before it was to take its real name (`proven`, compared whole). Nothing is
// proven by the name alone: what goes is the file opened at that name once, without following a
// link, an ordinary file with no second name, matching whatever was recorded; and it goes only
// while the name still leads to that very file (renamed aside under a name of its own told from
// the staging name, checked to be the file opened there, and only then removed; anything else
// that arrived goes back). What a removal a kill cut short between those steps left set aside
// goes back to the staging name first, never over anything, and is judged there: the next
// removal of the same name takes it up (this one, and `remove_made_temporary` likewise).
struct RecordedStaging {
    std::optional<own_file::Identity> made;
    std::optional<own_file::Identity> proven;
};
// True when the run's file was removed; false when nothing stood there, or what stands there is
// not provably the run's (a link, a file with a second name, one the record does not describe,
// or another file put at the name after the look): that stays, untouched. The error is a name
// that is not a staging file of the run's, or a removal the system refused (with the sentence).
Result<bool> remove_own_staging(const std::filesystem::path& path, std::string_view token, const RecordedStaging& recorded);

// For tests: `between` runs inside every `remove_own_staging` of this process after its last
// look at the staging name and before the file is taken from it, with the path looked at: where
// another program could put a file of its own there. Cleared when dropped.
class BeforeOwnStagingRemovedForTests {
  public:
    explicit BeforeOwnStagingRemovedForTests(std::function<void(const std::filesystem::path& staging)> between);
    ~BeforeOwnStagingRemovedForTests();
    BeforeOwnStagingRemovedForTests(const BeforeOwnStagingRemovedForTests&) = delete;
    BeforeOwnStagingRemovedForTests& operator=(const BeforeOwnStagingRemovedForTests&) = delete;
};

}  // namespace file_acts
