/*
 * Looks up, reads and compares photo fingerprints, and holds the index shared by the whole
 * program; lookalikes_of takes no lock itself, whereas reset_index does.
 */
#include "imaging/lookalike_index.h"

#include "imaging/phash.h"

namespace lookalike_index {

std::vector<LookAlike> lookalikes_of(const PhashIndex& index, uint64_t hash,
                                     const std::optional<umbra::OrientationHashes>& orientations, uint8_t min_likeness) {
    if (!orientations) return index.query(hash, min_likeness);
    // The hash is the smallest of the eight, so asking by the eight asks by it too.
    return index.query_any(*orientations, min_likeness);
}

std::optional<StoredFingerprint> stored_fingerprint(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT phash, phash_orientations FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    // A failed step, an unknown id and a NULL phash all end alike, so callers cannot tell them
    // apart.
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    StoredFingerprint out;
    // SQLite integers are signed, so a hash with its top bit set reads as negative; the cast
    // restores it: -1 becomes 0xFFFFFFFFFFFFFFFF.
    out.hash = static_cast<uint64_t>(st->column_int(0));
    if (!st->is_null(1)) out.orientations = phash::orientations_of_blob(st->column_blob(1), out.hash);
    return out;
}

uint8_t likeness_of(const StoredFingerprint& a, const StoredFingerprint& b) {
    return likeness_of_distance(phash::fingerprint_distance(a.hash, a.orientations, b.hash, b.orientations));
}

LockedIndex& process_index() {
    // Built on the first call, once even when threads race for it.
    static LockedIndex index;
    return index;
}

void reset_index(LockedIndex& shared) {
    // Held over both changes, so no other holder of the mutex finds an emptied index still marked
    // loaded.
    std::lock_guard lock(shared.mutex);
    shared.index.clear();
    shared.loaded = false;
}

}  // namespace lookalike_index
