// Every module's commands, bound into one table. Adding a module's commands is one line here.
#pragma once

namespace command {
class CommandTable;
}

namespace app {
void register_all_commands(command::CommandTable& table);
}  // namespace app
