// The outbox's commands: what the usage-count channel holds and clearing it, for the privacy
// screen; saving and listing bug reports, for the "Report a bug" form.
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "outbox/bug_reports.h"
#include "outbox/outbox.h"

namespace outbox {

namespace {

Result<core::Json> outbox_queued(command::CallContext& ctx) { return queued_summary(distinct_roots(outbox_roots(ctx.state))); }

Result<core::Json> outbox_clear_queue(command::CallContext& ctx, std::string kind) {
    // An unknown kind is refused before any folder is looked for.
    if (kind != "analytics") return clear_queue({}, kind);
    return clear_queue(distinct_roots(outbox_roots(ctx.state)), kind);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&outbox_queued>("outbox_queued");
    table.bind<&outbox_clear_queue>("outbox_clear_queue");
    table.bind<&bug_report_submit>("bug_report_submit");
    table.bind<&bug_reports_list>("bug_reports_list");
}

}  // namespace outbox
