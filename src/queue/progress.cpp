/*
 * Turns a progress record into JSON, sends it or a scan failure to the page as a named event, and
 * finds the import stage with the most work in flight. The stage counts are read from the
 * governor's shared counters; the rest works on what the caller hands in.
 */
#include "queue/progress.h"

#include "command/call_context.h"
#include "governor/reports.h"

namespace queue {

// Each key repeats its field's name, and the object is built anew, so whatever j held is gone. A
// field added to the struct reaches the page only once it has a line here.
void to_json(core::Json& j, const QueueProgress& p) {
    j = core::Json::object();
    j["queue_id"] = p.queue_id;
    j["state"] = p.state;
    j["total"] = p.total;
    j["processed"] = p.processed;
    j["new_count"] = p.new_count;
    j["exact_dup_count"] = p.exact_dup_count;
    j["review_count"] = p.review_count;
    j["error_count"] = p.error_count;
    j["current_file"] = p.current_file;
    j["current_subfolder"] = p.current_subfolder;
    j["files_seen"] = p.files_seen;
    j["eligible_found"] = p.eligible_found;
    j["already_imported_skipped"] = p.already_imported_skipped;
    j["rate_files_per_s"] = p.rate_files_per_s;
    j["elapsed_s"] = p.elapsed_s;
    j["size_bytes"] = p.size_bytes;
    j["total_bytes"] = p.total_bytes;
    j["memes_count"] = p.memes_count;
    j["screenshots_count"] = p.screenshots_count;
    j["unsure_count"] = p.unsure_count;
    j["videos_count"] = p.videos_count;
    j["raw_count"] = p.raw_count;
    j["raw_bytes"] = p.raw_bytes;
    j["nonraw_count"] = p.nonraw_count;
    j["nonraw_bytes"] = p.nonraw_bytes;
    j["likely_screenshot_count"] = p.likely_screenshot_count;
    j["likely_screenshot_bytes"] = p.likely_screenshot_bytes;
    j["video_count"] = p.video_count;
    j["video_bytes"] = p.video_bytes;
    j["other_count"] = p.other_count;
    j["other_bytes"] = p.other_bytes;
    j["stage"] = p.stage;
    j["live_raw_count"] = p.live_raw_count;
    j["live_nonraw_count"] = p.live_nonraw_count;
    j["live_other_count"] = p.live_other_count;
    j["originals_moved"] = p.originals_moved;
    j["originals_kept"] = p.originals_kept;
    j["declined_count"] = p.declined_count;
}

void emit_queue_progress(const QueueProgress& p) { command::emit_to_page("queue_progress", core::Json(p)); }
void emit_archive_progress(const QueueProgress& p) { command::emit_to_page("archive_progress", core::Json(p)); }
void emit_scan_failed(const std::string& error) { command::emit_to_page("import_error", core::Json("Scan failed: " + error)); }

std::string busiest_stage_label() {
    uint64_t best = 0;
    // kImportStages, one past the last index, stands for no stage found. Counts of 0, 3 and 3 pick
    // index 1, because neither a zero nor an equal count exceeds best. The counters are loaded one
    // after another, so the answer is a passing picture and not one consistent snapshot.
    std::size_t at = governor::kImportStages;
    for (std::size_t i = 0; i < governor::kImportStages; ++i) {
        const uint64_t n = governor::IMPORT_STAGE_IN_FLIGHT[i].load();
        if (n > best) {
            best = n;
            at = i;
        }
    }
    return at == governor::kImportStages ? std::string() : std::string(governor::kImportStageLabels[at]);
}

}  // namespace queue
