// The undo records of a library's catalog that a new place of its vault sets aside: a vault
// moved to another drive, or a drive that came back at another mount point. What an undo made
// before puts back it takes from where its files were (the Trash of the old place keeps them
// under the old paths), so each would find nothing there, or put a file back at the old place.
// One list, kept here: the undo journal's entries still offered, and the DNG unpackings taken so
// far (the unpacking keeps its own record of what its undo takes back).
#pragma once

#include <cstdint>
#include <string_view>

#include "catalog/sqlite.h"

namespace set_aside_undo {

// The unpacking's remembered choice (`undng_prefs`) naming the last run set aside: a run of that
// number or lower is no longer taken back.
inline constexpr std::string_view kUnpackingSetAsideThrough = "undo_set_aside_through";
// The unpacking's record (`undng_prefs`) of the run paused or cut short, "<run>:<disposition>":
// that run is taken up again under its own number.
inline constexpr std::string_view kUnpackingOpenRun = "open_recover_run";

// Sets aside every undo made so far in the catalog: the journal's entries still offered (one
// partly put back included: what is left of it would go back to the old place) and every DNG
// unpacking run but one paused or cut short: that run is taken up again at the new place, where
// its DNGs still in the library go to the Trash its undo looks in. A failure is ignored: an
// entry then stays offered, and undoing it finds its files missing and says so.
void set_aside_all(catalog::Connection& conn);

// The last unpacking run set aside; 0 when none is.
int64_t unpacking_set_aside_through(catalog::Connection& conn);

}  // namespace set_aside_undo
