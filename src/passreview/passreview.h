// The review of detected boarding passes and tickets: the pass scan (job kind pass_scan) that
// scores again every photo whose text was read; the user's answers, which are recorded, teach
// pass detection and file a boarding pass or a ticket into its category folder at once while
// filing into it is on; filing later every confirmed photo of one kind; taking one answer
// back, which moves a filed photo back where it was; and the commands of the passes panel.
//
// The answers, the later filing and the take-back are direct filing changes: each runs on the
// command thread under the one-change-at-a-time guard, one statement after another (no
// enclosing transaction), and every file move goes through the sort-verdict routine and its
// move log, so a filed pass is put back like any other routed photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "passes/passes.h"
#include "settings/settings.h"

namespace command {
class CommandTable;
}

namespace passreview {

// ---- the pass scan

// The counts of one run, which are also its progress detail and its result.
struct ScanCounts {
    uint64_t read = 0;   // scored so far, those before a pause included
    uint64_t found = 0;  // detections recorded in this run
    uint64_t boarding_passes = 0, tickets = 0;
    uint64_t total = 0;  // photos with text, at the start
    int64_t unread = 0;  // photos (not videos) without text, at the start
};
core::Json scan_detail(const ScanCounts& c);

// Texts are read this many at a time.
inline constexpr int64_t kScanPage = 2000;

// The body of pass_scan: every text after the checkpoint in photo order, a page at a time;
// the checkpoint is the last photo of each page scored.
jobs::JobOutcome run_pass_scan(jobs::JobInputs& in);

// ---- answering

// What an answer or a later filing did.
struct PassDecisionOutcome {
    int64_t filed = 0;          // moved into the category folder
    int64_t labelled_only = 0;  // answered a kind whose filing is off or whose category is missing
    int64_t dismissed = 0;      // answered neither
    int64_t unchanged = 0;      // filed already: the routine moved nothing
    std::vector<std::string> errors;
    int64_t batch = 0;  // the move batch when anything was filed, else 0
    std::string note;
};
void to_json(core::Json& j, const PassDecisionOutcome& o);

// Filing errors kept, at most.
inline constexpr std::size_t kMaxErrors = 50;

// What taking an answer back did.
struct PassReopenOutcome {
    int64_t photo_id = 0;
    std::string name;
    bool moved_back = false;
    std::string note;
    std::optional<passes::PassQueueItem> item;  // the photo as it waits again
};
void to_json(core::Json& j, const PassReopenOutcome& o);

// The body of a take-back on an open catalog (the caller holds the guard).
Result<PassReopenOutcome> reopen_answer(catalog::Connection& conn, const std::filesystem::path& root,
                                        const settings::Settings& s, int64_t photo_id);

// ---- commands

Result<core::Json> passes_status(command::CallContext& ctx);
Result<core::Json> passes_queue(command::CallContext& ctx, int64_t offset, int64_t limit);
Result<PassDecisionOutcome> passes_decide(command::CallContext& ctx, std::vector<int64_t> photo_ids,
                                          std::string kind);
Result<PassDecisionOutcome> passes_file_confirmed(command::CallContext& ctx, std::string code);
Result<int64_t> passes_scan_start(command::CallContext& ctx);
Result<int64_t> passes_forget_learning(command::CallContext& ctx);
Result<PassReopenOutcome> passes_reopen(command::CallContext& ctx, int64_t photo_id);

// Binds the commands and puts the scan's body in the program's table.
void register_commands(command::CommandTable& table);

}  // namespace passreview
