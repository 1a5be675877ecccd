// The commands of the passes panel that only read or start work: the status with its folders
// and counts, the queue of photos waiting for an answer, the start of the pass scan, and
// forgetting what pass detection learned from the answers (the answers themselves stay).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "cleanup/lookalikes.h"
#include "command/call_context.h"
#include "jobs/runner.h"
#include "passes/passes.h"
#include "passreview/passreview.h"
#include "sorting/meme.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace passreview {

namespace fs = std::filesystem;

namespace {

int64_t count_or_zero(catalog::Connection& conn, const char* sql) {
    // The value is wrapped twice, once for a failed query and once for no value, and either gives
    // 0, so one unreadable count does not cost the page its whole status.
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

// Queries using this must name photo_passes as pp. The temp table belongs to a single SQLite
// connection, so it has to be refreshed on the connection that runs the query.
constexpr const char* kNotHidden = "pp.photo_id NOT IN (SELECT photo_id FROM temp.hidden_lookalikes)";

}  // namespace

Result<core::Json> passes_status(command::CallContext& ctx) {
    auto lib = passes::open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto learned = passes::learning_state(lib->conn);
    core::Json j = core::Json::object();
    j["folders"] = passes::folder_status_rows(lib->conn, lib->settings);
    // Hidden lookalikes are not left out here, so this number can be higher than the total
    // passes_queue gives.
    j["pending"] = count_or_zero(lib->conn, "SELECT COUNT(*) FROM photo_passes WHERE verdict IS NULL");
    j["pending_unsure"] =
        count_or_zero(lib->conn, "SELECT COUNT(*) FROM photo_passes WHERE verdict IS NULL AND code='unsure_pass'");
    const auto active = static_cast<int64_t>(learned->corrections);
    // The total is never shown below the active count: with a total of 3 and 5 active, it reads 5.
    j["decisions"] = std::max(static_cast<int64_t>(learned->corrections_total), active);
    j["decisions_active"] = active;
    // A guess of "unsure_pass" differs from every answer passes_decide can record, so those
    // answers count as disagreements too.
    j["decisions_disagreed"] =
        count_or_zero(lib->conn, "SELECT COUNT(*) FROM pass_corrections WHERE guessed_kind <> chosen_kind");
    // Text whose photo has left the catalog is not counted.
    j["text_read"] = count_or_zero(
        lib->conn, "SELECT COUNT(*) FROM photo_text t WHERE EXISTS (SELECT 1 FROM photos p WHERE p.id=t.photo_id)");
    j["unread"] = count_or_zero(lib->conn,
                                "SELECT COUNT(*) FROM photos p WHERE p.is_video=0 AND NOT EXISTS (SELECT 1 FROM "
                                "photo_text t WHERE t.photo_id=p.id)");
    j["learning_applied"] = learned->kind_applied || learned->restraint_applied;
    j["learning_note"] = learned->note;
    return j;
}

Result<core::Json> passes_queue(command::CallContext& ctx, int64_t offset, int64_t limit) {
    auto lib = passes::open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto thumbs = meme::thumbnail_roots(lib->settings, lib->root);
    // Must run before the count and the list, since both filter on the table it fills.
    if (auto hidden = lookalikes::refresh_hidden_lookalikes(lib->conn, lib->root.string(),
                                                            settings::likeness_threshold_in_use(lib->settings));
        !hidden)
        return fail(std::move(hidden.error()));
    // Uses the same filter as the list below, so the total matches what paging through it will
    // show.
    auto total = lib->conn.query_int(std::string("SELECT COUNT(*) FROM photo_passes pp WHERE pp.verdict IS NULL AND ") +
                                     kNotHidden);
    if (!total) return fail(std::move(total.error()));

    // The photo id breaks ties between equal scores; without it, such photos could change places
    // between two pages and be shown twice or missed.
    auto st = lib->conn.prepare(std::string(passes::kQueueHead) + " WHERE pp.verdict IS NULL AND " + kNotHidden +
                                " ORDER BY pp.score DESC, pp.photo_id DESC LIMIT ?1 OFFSET ?2");
    if (!st) return fail(std::move(st.error()));
    // A limit of 0 becomes 1 and 5000 becomes 2000. SQLite reads a negative limit as no limit at
    // all, so the lower bound also keeps the page finite.
    st->bind(1, std::clamp<int64_t>(limit, 1, 2000)).bind(2, std::max<int64_t>(offset, 0));
    std::vector<passes::PassQueueItem> items;
    for (;;) {
        auto row = st->step();
        // A read that fails midway fails the call, so a cut-off page is not mistaken for the end
        // of the queue.
        if (!row) return fail("Orrerium could not read the detections waiting for you to check: " + row.error());
        if (!*row) break;
        const passes::QueueRow queued = passes::read_queue_row(*st);
        items.push_back(passes::build_queue_item(meme::thumbnail_of(lib->conn, thumbs, queued.photo_id), lib->root, queued));
    }
    core::Json j = core::Json::object();
    j["total"] = total->value_or(0);
    j["items"] = items;
    return j;
}

Result<int64_t> passes_scan_start(command::CallContext& ctx) {
    // The job name must match the one register_commands installs the scan's body under.
    return jobs::start_job(ctx.state, "pass_scan", core::Json::object());
}

Result<int64_t> passes_forget_learning(command::CallContext& ctx) {
    auto lib = passes::open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto reset = passes::forget_learning(lib->conn);
    if (!reset) return fail(std::move(reset.error()));
    // The cache is dropped only after the stored learning was reset; without this, detection could
    // go on using what was just forgotten.
    passes::forget_cached_learning();
    return *reset;
}

void register_commands(command::CommandTable& table) {
    // Ties the "pass_scan" name to its body, which passes_scan_start relies on when it starts the
    // job.
    jobs::install_program_body("pass_scan", &run_pass_scan);
    table.bind<&passes_status>("passes_status");
    table.bind<&passes_queue>("passes_queue");
    table.bind<&passes_decide>("passes_decide");
    table.bind<&passes_file_confirmed>("passes_file_confirmed");
    table.bind<&passes_scan_start>("passes_scan_start");
    table.bind<&passes_forget_learning>("passes_forget_learning");
    table.bind<&passes_reopen>("passes_reopen");
}

}  // namespace passreview
