// Semantic search's commands, the body of its `semantic_index` job, and the hook through which
// the AI model commands empty the search-encoder cache.
#pragma once

#include "command/call_context.h"

namespace semsearch {

void register_commands(command::CommandTable& table);

}  // namespace semsearch
