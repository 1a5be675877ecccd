// Every module's commands, bound into one table, and every module's import-time analysers.
// Adding a module's commands or analysers is one line here.
#pragma once

namespace command {
class CommandTable;
}

namespace app {
void register_all_commands(command::CommandTable& table);
// Every module's analysers of a newly imported photo, in the order they run. Adding a module's
// analysers is one line here; running it again changes nothing.
void register_all_analysers();
}  // namespace app
