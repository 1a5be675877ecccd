// What a removal records of each file it sends away, so that whichever program looks for the
// file later finds it and knows it for the one sent: the length and hash of the bytes sent,
// kept with the file's undo item before the file goes, and the Trash folder and name it went
// to, kept once it went (or, when a kill came in between, found again at launch by the
// identity the rename into the Trash kept). And which program began a removal: a recorded
// send names that program's data home, and only that program finishes it.
//
// Everything runs on the caller's thread and connection; the Trash listing on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "jobs/shared.h"
#include "library/send_record.h"
#include "platform/trash.h"

namespace recycle {

// Recorded sends that name this program's data home by another path are made to name it as
// `own` does, so that a comparison of their text tells which are this program's.
void adopt_own_data_home(catalog::Connection& conn, const std::string& own);

// One file about to go: where it stands and the bytes it holds.
struct SentBytes {
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string hash;  // empty when it could not be read
};

// The undo items of entry `entry` with seq in (after, last] that name one of `files` keep its
// length and hash; answers, beside each file, the undo item that names it (none for a file no
// item names, such as a derived copy).
std::vector<std::optional<int64_t>> note_sent_bytes(catalog::Connection& conn, int64_t entry, int64_t after,
                                                    int64_t last, const std::vector<SentBytes>& files);

// Each undo item keeps the Trash folder and name its file went to.
void record_placements(catalog::Connection& conn, const std::vector<std::pair<int64_t, platform::TrashSlot>>& placed);

// How the Trash is listed for library/send_record.h's lookup: on a thread of its own, as every
// Trash call of the removal runs.
send_record::TrashLookup::Lister trash_lister();

// Whether this user's Trash holds an item sent from the very place `source` at or after `since`
// (Unix seconds; none: at any time) holding exactly `bytes` bytes whose BLAKE3 is `hash`: where a
// send a kill cut short right after the Trash call went, told by the bytes it held (a file of
// other bytes sent from that place, or none, is not it). False for an empty hash.
bool trash_holds_sent(const std::string& source, uint64_t bytes, const std::string& hash, std::optional<int64_t> since);

// What a send cut short by a kill, after the Trash call and before its rows, did send: the
// batch lines its journals wrote before the call name the files it was to send, and a file they
// name went by that send when the Trash holds an item sent from that very place at or after
// `since` (Unix seconds; none: at any time) holding exactly the bytes recorded of it (its
// length and BLAKE3). A file no journal names, bytes never recorded, or another file sent from
// the same place are never taken for it. The Trash is listed once, when first asked.
class JournalledSends {
  public:
    explicit JournalledSends(const std::vector<std::filesystem::path>& journals);
    bool sent(const std::string& source, uint64_t bytes, const std::string& hash, std::optional<int64_t> since);
    // Whether a journal's line written after the Trash call names `source` among the files that
    // call sent (whatever the Trash holds now: the user may have taken it back out since).
    bool recorded_sent(const std::string& source) const;
    // Whether `source` was in a Trash call that never returned: the batch line naming it is the
    // last line of its journal (a kill came during the call), so the Trash may have taken it
    // whatever stands at its place now.
    bool in_unreturned_call(const std::string& source) const;

  private:
    std::vector<std::string> named_;
    std::vector<std::string> recycled_;
    std::vector<std::string> unreturned_;
    std::optional<std::vector<jobs::BinItem>> listing_;
};

}  // namespace recycle
