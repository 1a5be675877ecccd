// The update commands the page calls: check, disclosure, stage, pending, apply, discard.
#pragma once

#include <filesystem>
#include <optional>

#include "command/call_context.h"

namespace update_commands {

void register_commands(command::CommandTable& table);

// Where an installed update is unpacked: the program's own folder, or for a test a folder of
// its own (none puts the program's folder back).
std::filesystem::path program_dir();
void set_program_dir_for_tests(std::optional<std::filesystem::path> folder);

}  // namespace update_commands
