// Sending whole batches of files or folders to the Trash under the space guard, with a
// journal that makes a run cut short safe to run again.
//
// `recycle_with_quota_guard` refuses the whole run, before anything is touched, when the
// Trash of any volume involved cannot take it or the volume has no Trash; otherwise it sends
// the paths in batches of 300 through the sending operation the caller chooses. Every step is
// appended to "<op>.jsonl" in a "recycle-journals" folder, one JSON object per line, forced
// to disk line by line; paths an earlier run's "recycled" lines list are not sent again.
// The journal only grows: nothing here rewrites, shortens or removes it.
//
// Runs on the caller's thread; each batch's Trash call runs on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/file_guard.h"
#include "trashroom/trash_fit.h"

namespace catalog {
class Connection;
}

namespace recycle {

inline constexpr std::size_t kJournalBatch = 300;
inline constexpr const char* kJournalFolder = "recycle-journals";

// One line of a recycle journal.
struct JournalLine {
    uint32_t v = 1;
    std::string op;
    std::string ts;     // local time "%Y-%m-%dT%H:%M:%S.mmm+hh:mm"
    std::string event;  // "open", "refused", "batch", "recycled" or "close"
    std::vector<std::string> paths;
    uint64_t bytes = 0;
    std::optional<std::string> note;
    bool operator==(const JournalLine&) const = default;
};

// The line as compact JSON with its keys in the order above; `paths` left out when empty,
// `note` when absent.
std::string journal_line_text(const JournalLine& line);

// Appends one line and forces it to disk, creating the folder and the file when missing. The
// journal folder and the journal are never reached through a link (refused), and a journal
// made now is made new, never over anything; a file there that is not an ordinary file of one
// name is refused too.
Status append_journal_line(const std::filesystem::path& journal, const JournalLine& line);

// The library's "recycle-journals" folder inside its own ".orrerium" folder, made when missing;
// ".orrerium" is never made (a library gone is not made again to hold a journal), and neither
// may be a link. The refusal says why.
Result<std::filesystem::path> library_journal_folder(const std::filesystem::path& library_root);

// The lines of a journal's text that parse, in file order; damaged lines are passed over.
std::vector<JournalLine> read_journal_lines(std::string_view text);

// Now, in the journal's `ts` form.
std::string journal_timestamp();

// Sends one batch; answers the paths it actually sent (a sender may leave some out, such as
// paths inside the protected copy), or why the batch failed.
using SendBatch = std::function<Result<std::vector<std::filesystem::path>>(const std::vector<std::filesystem::path>&)>;

// The Trash call of a batch of proven files: each goes only while its name still leads to the
// very file proven, unchanged, looked at right before it moves and after
// (`recycle::send_proven_to_bin`); a file that changed fails the call and stays.
using ProvenSend = std::function<Status(const std::vector<const file_guard::Proven*>&)>;

// Files proven for the Trash by the guard (file_guard.h), held open until their batch goes:
// `sender` is a batch's sending operation that sends only the paths proven, each carrying its
// proof down to the rename into the Trash, never a path alone. A path that was not proven,
// lies in the protected copy, or whose file changed since its proof is left out (and stays),
// and `changed` says what changed.
class ProvenBatch {
  public:
    // `path` as the batch names it.
    void add(const std::string& path, file_guard::Proven proven);
    // What changed under `path` between its proof and its send; empty when nothing did.
    std::string changed(const std::string& path) const;
    // Valid while this batch lives. `send` is the proven files' Trash call (none: the
    // program's own, `recycle::send_proven_to_bin`).
    SendBatch sender(ProvenSend send = {});

  private:
    std::map<std::string, file_guard::Proven> files_;
    std::map<std::string, std::string> changed_;
};

struct GuardedRecycleReport {
    std::string op;
    std::string journal;
    trashroom::BinFitReport fit;      // the check of the paths still to send
    std::vector<std::string> errors; // one sentence per failed batch or unreadable path
    uint64_t files_recycled = 0;
    uint64_t bytes_recycled = 0;
    uint64_t skipped_already_recycled = 0;
};

// The guarded run (see above); the refusal sentence, or a journal writer's sentence, as error.
// The journal is the run's own: the first run of `journal` records its name in the catalog's
// `recycle_journals` (outside any transaction, so not inside one), makes the file new and
// records its device and inode; later runs of the same `journal` read and append to that file
// only while it is still the one recorded. A file another program put at the name is left as
// it is and the journal takes the next free name ("<op>-2.jsonl", ...); `report.journal` says
// which file was written.
Result<GuardedRecycleReport> recycle_with_quota_guard(catalog::Connection& conn, const std::string& op,
                                                      const std::filesystem::path& journal,
                                                      const std::vector<std::filesystem::path>& paths,
                                                      const SendBatch& send, const trashroom::BinProbe& probe);
// The same on this computer's volumes.
Result<GuardedRecycleReport> recycle_with_quota_guard(catalog::Connection& conn, const std::string& op,
                                                      const std::filesystem::path& journal,
                                                      const std::vector<std::filesystem::path>& paths,
                                                      const SendBatch& send);

}  // namespace recycle
