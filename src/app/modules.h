// Every module's commands, bound into one table, and every module's import-time analysers.
// Adding a module's commands or analysers is one line here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace command {
class CommandTable;
class State;
}

namespace app {
void register_all_commands(command::CommandTable& table);
// Every module's analysers of a newly imported photo, in the order they run. Adding a module's
// analysers is one line here; running it again changes nothing.
void register_all_analysers();
// How the page's server opens a thumbnail it is asked for (shell::ServerConfig::open_thumbnail):
// in the configured library's catalog, the file a row records there, proven by the library.
std::function<int(const std::filesystem::path& requested)> thumbnail_opener(const command::State& state);
// How it opens any other library file it is asked for (shell::ServerConfig::open_library_file):
// a place a row of the configured library's catalog names, only as the library proves its file.
std::function<std::optional<int>(const std::filesystem::path& requested, const std::filesystem::path& admitted)>
library_file_opener(const command::State& state);
}  // namespace app
