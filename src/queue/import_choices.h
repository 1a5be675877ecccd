// Past imports to narrow the duplicate review to: every import run with its latest
// statistics row and the number of open duplicate groups it left behind, newest first.
// Reads only, on the command thread and its own catalog connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace queue {

struct ImportChoice {
    int64_t batch_id = 0;
    std::string kind;
    std::string source;
    std::string label;  // the last name of `source`, trailing separators ignored
    int64_t files = 0;
    int64_t open_groups = 0;
    std::string at;
};
void to_json(core::Json& j, const ImportChoice& c);

// The last component of a source path after trailing "/" and "\" are removed.
std::string choice_label(std::string_view source);

Result<std::vector<ImportChoice>> import_choices(command::CallContext& ctx);

void register_choice_commands(command::CommandTable& table);

}  // namespace queue
