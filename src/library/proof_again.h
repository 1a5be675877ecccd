// A proof the program's own act has moved on. A Trash call that fails for one file of its batch
// puts back the files it had already taken, and those renames move each file's inode change
// time, which the last look before an act compares (`file_guard::Proven::still_the_same`): the
// files are the ones proven, but nothing in their identity says so any more. Here such a proof is
// taken again, by the bytes it proved, before its file is acted on once more.
//
// Synchronous, blocking (the file is read again whole), safe on any thread.
#pragma once

#include "library/file_guard.h"

namespace file_guard {

// When the name `proven` was proven by still leads to the very file it holds open (the same
// device and inode, its length, modification and birth times as proven) and that file's bytes,
// read again through the descriptor held, still hash to the proven hash: its identity is taken
// again, inode change time included, and the next last look compares against that. The refusal
// otherwise (a proof by length alone is never taken again), and the proof stays as it was.
Guarded<void> prove_again(Proven& proven);

}  // namespace file_guard
