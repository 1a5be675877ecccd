// Showing a file in the desktop's file manager: the file manager's own "show this item"
// call when one answers on the session bus, else the folder that holds the item opened
// with the default program.
#pragma once

#include <filesystem>
#include <string>

#include "command/call_context.h"
#include "core/result.h"

namespace platform {

// "file:///…" with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

Result<void> reveal_path(command::CallContext& ctx, std::string path);

void register_commands(command::CommandTable& table);

}  // namespace platform
