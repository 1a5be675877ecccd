// The Steward profile commands: writing the library's profile to a file the user chose, and
// reading one back in, proven before anything is merged, then giving the photos that still
// wait for a sort verdict the verdict their newest correction chose.
#pragma once

namespace command {
class CommandTable;
}

namespace profile_commands {

void register_commands(command::CommandTable& table);

}  // namespace profile_commands
