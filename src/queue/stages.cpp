/*
 * Keeps the per-stage counters with atomic additions alone, so pipeline threads never wait for
 * each other here.
 */
#include "queue/stages.h"

namespace queue {

std::chrono::steady_clock::time_point stage_begin(Stage stage) {
    governor::IMPORT_STAGE_IN_FLIGHT[static_cast<std::size_t>(stage)].fetch_add(1);
    return std::chrono::steady_clock::now();
}

void stage_done(Stage stage, std::chrono::steady_clock::time_point started) {
    const auto i = static_cast<std::size_t>(stage);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    STAGE_TOTAL_NS[i].fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, ns.count())));
    STAGE_COMPLETED[i].fetch_add(1);
    // Lowered last, so a finishing file is briefly in both counts rather than in neither.
    governor::IMPORT_STAGE_IN_FLIGHT[i].fetch_sub(1);
}

}  // namespace queue
