// An archived duplicate's file, proven to be the copy its `duplicates` row records before
// anything reads it, moves it or acts on it on the row's behalf: what a stranger's file at its
// place says never stands for the copy.
#pragma once

#include <cstdint>

#include "catalog/sqlite.h"
#include "library/file_guard.h"

namespace archived_copy {

// The file at the row's `archive_path`, held open, once the guard has proven it holds the
// row's length and content hash (for a Read too: the hash is taken through the file held).
// The path lies under one of `roots`, or, stored whole, under the library itself; a RAW file
// linked in place lies in the photographer's own folder, which is opened as it is named. The
// refusal (in the guard's words) when the row cannot be read, records no hash, or the file is
// missing, another file, a link, not an ordinary file or unreadable.
file_guard::Guarded<file_guard::Proven> prove(catalog::Connection& conn, const file_guard::Roots& roots,
                                              int64_t duplicate_id, file_guard::Act act);

}  // namespace archived_copy
