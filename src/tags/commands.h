// The tag commands: whether tagging can run and how far it has got, the start of the
// `auto_tag` job, one photo's tags, and the user's confirmation or rejection of one
// suggestion. Suggestions become tags only by hand; nothing here writes into a photo.
#pragma once

#include "command/call_context.h"

namespace tags {

void register_commands(command::CommandTable& table);

}  // namespace tags
