#include "semsearch/commands.h"

#include "ai/aicatalog.h"
#include "jobs/executor.h"
#include "semsearch/encoders.h"
#include "semsearch/index_job.h"
#include "semsearch/search.h"
#include "semsearch/similar.h"

namespace semsearch {

namespace {

Result<core::Json> status_command(command::CallContext& ctx) { return semantic_status(ctx); }

Result<core::Json> search_command(command::CallContext& ctx, std::string query, std::optional<uint64_t> limit) {
    return semantic_search_photos(ctx, query, limit);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&status_command>("semantic_status");
    table.bind<&semantic_index_start>("semantic_index_start");
    table.bind<&search_command>("semantic_search_photos");
    table.bind<&similar_photos>("similar_photos");
    jobs::install_program_body("semantic_index", &run_semantic_index);
    // Choosing or removing a model lets the opened set go, so the next user opens the one in force.
    aicatalog::set_search_model_forgetter(&forget_encoders);
}

}  // namespace semsearch
