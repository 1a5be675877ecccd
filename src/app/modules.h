// Every module's commands, bound into one table. Adding a module's commands is one line here.
#pragma once

namespace app {
class CommandTable;
void register_all_commands(CommandTable& table);
}  // namespace app
