// The consent page of photo training: the disclosure of every field a lesson carries, and the
// switch that turns photo training on only with the typed word "SHARE".
#pragma once

namespace command {
class CommandTable;
}

namespace training_consent {

void register_commands(command::CommandTable& table);

}  // namespace training_consent
