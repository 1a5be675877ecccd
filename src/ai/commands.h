// The AI page's commands: the setup answer, the status report and its fresh probe,
// choosing and deleting models, the two commands of models pinned in advance (none in
// this build), and the download commands of aidownload.h.
#pragma once

#include <string_view>

#include "command/call_context.h"

namespace ai {

void register_commands(command::CommandTable& table);

// The notes the AI page and the enhancement status show beside enhanced copies: what a copy
// is (and is not), and where the enhancement models' licences stand.
std::string_view enhance_honesty_note();
std::string_view enhance_models_note();

}  // namespace ai
