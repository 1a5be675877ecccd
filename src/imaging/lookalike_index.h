// The program's shared look-alike index (umbra::PhashIndex behind its lock) with the flag
// that says it was filled from the current library's catalog, and the one instance that
// decisions made outside a run (keeping a held file, an undo, a photo's fresh analysis) keep
// up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "catalog/sqlite.h"
#include "umbra/phash.h"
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

// The look-alikes of a picture in an index of stored hashes: looked up by its eight
// orientation hashes when they are known (so a copy is found whichever orientation won in
// either picture), else by its hash alone. As `PhashIndex::query` orders them.
std::vector<LookAlike> lookalikes_of(const PhashIndex& index, uint64_t hash,
                                     const std::optional<umbra::OrientationHashes>& orientations, uint8_t min_likeness);

// A library photo's fingerprint as the catalog keeps it: `photos.phash` and, when recorded,
// `photos.phash_orientations`. None for a photo without a hash, or one that cannot be read.
struct StoredFingerprint {
    uint64_t hash = 0;
    std::optional<umbra::OrientationHashes> orientations;
};
std::optional<StoredFingerprint> stored_fingerprint(catalog::Connection& conn, int64_t photo_id);

// The likeness of two fingerprints, whichever orientation wins (phash::fingerprint_distance).
uint8_t likeness_of(const StoredFingerprint& a, const StoredFingerprint& b);

// Empties the index and marks it not loaded, so that the next user fills it from the library
// that is current then (another library became the current one).
void reset_index(LockedIndex& shared);

}  // namespace lookalike_index
