// The AI page's commands: the setup answer, the status report and its fresh probe,
// choosing and deleting models, the two commands of models pinned in advance (none in
// this build), and the download commands of aidownload.h.
#pragma once

#include "command/call_context.h"

namespace ai {

void register_commands(command::CommandTable& table);

}  // namespace ai
