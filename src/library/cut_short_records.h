// The records a library's catalog keeps of acts a kill may cut short, which know the files they
// name by what those files are on their drive (an inode, a device, a folder's identity, paths
// inside records of their own): a file's move or change and its rows (a black-out's swap among
// them), a removal's files still to send, a DNG unpacked halfway or its derived copies still to rename or
// remove, a library DNG its unpacking still owes the Trash, an import's staging folder and the archive entries it took out, a
// straightening's moves waiting for its plan's next run, an enhanced copy's
// name claimed by an older version. One list, read by the launch's settling (what it leaves is
// said) and by a vault's move, which refuses while any of them waits: at another place every one
// of those files would be a stranger to its record, left where it is or never found.
//
// Only reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace cut_short_records {

// What ends a record: the settling of its library (at launch, or when the program switches to
// it), the next Go of the import it belongs to, or the next run of the straightening plan whose
// moves the settling could not tell.
enum class EndedBy { Settling, ImportGo, PlanRun };

struct Kind {
    std::string_view table;
    std::string_view waiting;  // the condition of a record that still waits; empty: every row
    std::string_view one, many;  // how a sentence names one of them, and several ("2 …")
    std::string_view note;  // a column whose first waiting value the sentence quotes; may be empty
    EndedBy ended_by = EndedBy::Settling;
};

std::span<const Kind> kinds();

struct Waiting {
    const Kind* kind = nullptr;
    int64_t count = 0;
    std::string note;  // the first record's note, when its kind quotes one
};

// Every kind with records still waiting in the catalog open at `db`, in the order of `kinds()`.
// A table an older catalog lacks, or one that cannot be read, has none.
std::vector<Waiting> waiting(sqlite3* db);

// "1 change of a file and its rows, 2 … and 3 …", each kind with its count (and its note).
std::string listed(const std::vector<Waiting>& found);

}  // namespace cut_short_records
