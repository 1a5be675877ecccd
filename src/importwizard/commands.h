// The import-plan commands of the import card: open a queue entry's plan, scan the entry into
// it, start Go, put failed rows back, page through the rows that did not get there, the
// plan's status and what its Lightroom catalogs yielded. Each opens its own catalog
// connection; the scan and Go themselves run as the `import_plan` job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importwizard {

Result<core::Json> import_plan_open(command::CallContext& ctx, int64_t entry_id, std::string entry_kind);
Result<int64_t> import_plan_scan(command::CallContext& ctx, int64_t entry_id, std::string entry_kind);
Result<int64_t> import_plan_go(command::CallContext& ctx, int64_t plan_id, std::string transfer_mode);
Result<int64_t> import_plan_retry_failed(command::CallContext& ctx, int64_t plan_id);
Result<core::Json> import_plan_failed_rows(command::CallContext& ctx, int64_t plan_id, int64_t offset, int64_t limit,
                                           std::optional<std::string> reason);
Result<core::Json> import_plan_status(command::CallContext& ctx, int64_t plan_id);
// What the Lightroom catalogs of an import plan yielded: {catalogs, images, matched, notes};
// zeros and no notes for a plan without any.
Result<core::Json> lightroom_harvest_summary(command::CallContext& ctx, int64_t plan_id);

// A failed row is put back only while it has failed fewer times than this.
inline constexpr int64_t kRetryAttemptLimit = 5;

void register_commands(command::CommandTable& table);

}  // namespace importwizard
