// The program a restart of Orrerium starts: an update unpacked beside this program, proven
// before it is named here, or none for this program again.
#pragma once

#include <filesystem>
#include <optional>

namespace command {

void set_restart_program(std::optional<std::filesystem::path> program);
std::optional<std::filesystem::path> restart_program();

}  // namespace command
