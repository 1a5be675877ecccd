// The program's shared look-alike index (umbra::PhashIndex behind its lock) with the flag
// that says it was filled from the current library's catalog, and the one instance that
// decisions made outside a run (keeping a held file, an undo, a photo's fresh analysis) keep
// up to date.
#pragma once

#include <atomic>
#include <mutex>

#include "umbra/phash_index.h"

namespace lookalike_index {

using umbra::likeness_of_distance;
using umbra::LookAlike;
using umbra::PhashIndex;

// An index shared by the threads of one run (or of the whole program) with its lock and the
// flag that says it was filled from the catalog.
struct LockedIndex {
    std::mutex mutex;
    PhashIndex index;
    std::atomic<bool> loaded{false};
};

// The one index of the whole program.
LockedIndex& process_index();

// Empties the index and marks it not loaded, so that the next user fills it from the library
// that is current then (another library became the current one).
void reset_index(LockedIndex& shared);

}  // namespace lookalike_index
