#include "imaging/lookalike_index.h"

namespace lookalike_index {

LockedIndex& process_index() {
    static LockedIndex index;
    return index;
}

void reset_index(LockedIndex& shared) {
    std::lock_guard lock(shared.mutex);
    shared.index.clear();
    shared.loaded = false;
}

}  // namespace lookalike_index
