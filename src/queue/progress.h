// What the counting scans of the queues tell the page: the progress record `QueueProgress`
// (always all 38 keys), its two events, the scan failure event and the label of the busiest
// import stage. Sending never fails: an event that cannot reach the page is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"

namespace queue {

struct QueueProgress {
    int64_t queue_id = 0;
    std::string state;
    uint64_t total = 0, processed = 0, new_count = 0, exact_dup_count = 0, review_count = 0, error_count = 0;
    std::string current_file, current_subfolder;
    uint64_t files_seen = 0, eligible_found = 0, already_imported_skipped = 0, rate_files_per_s = 0, elapsed_s = 0;
    uint64_t size_bytes = 0, total_bytes = 0;
    uint64_t memes_count = 0, screenshots_count = 0, unsure_count = 0, videos_count = 0;
    uint64_t raw_count = 0, raw_bytes = 0, nonraw_count = 0, nonraw_bytes = 0;
    uint64_t likely_screenshot_count = 0, likely_screenshot_bytes = 0, video_count = 0, video_bytes = 0;
    uint64_t other_count = 0, other_bytes = 0;
    std::string stage;
    uint64_t live_raw_count = 0, live_nonraw_count = 0, live_other_count = 0;
    uint64_t originals_moved = 0, originals_kept = 0, declined_count = 0;
};
void to_json(core::Json& j, const QueueProgress& p);

using ProgressSink = std::function<void(QueueProgress)>;

void emit_queue_progress(const QueueProgress& p);
void emit_archive_progress(const QueueProgress& p);
// `import_error` with "Scan failed: " and the sentence.
void emit_scan_failed(const std::string& error);

// The label of the import stage with the most files in flight (the lowest stage wins a
// tie); empty when nothing is in flight.
std::string busiest_stage_label();

}  // namespace queue
