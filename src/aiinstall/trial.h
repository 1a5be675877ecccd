// The install's last step before a model counts as installed: the model is opened the way
// search or enhancement opens it and run once on a made-up input, so that a model which
// downloaded correctly but cannot run here is found at once and removed. Also where the
// shipped program hands the install its body: the publisher's hub and this trial.
#pragma once

#include <filesystem>
#include <string>

#include "ai/aicatalog.h"
#include "command/call_context.h"
#include "core/result.h"

namespace aiinstall {

// The summary sentence, or the sentence of the step that failed. The opened model is let go
// before it returns.
Result<std::string> trial_run(const aicatalog::CatalogModel& model, const std::filesystem::path& models);

// Gives `ai_install_start` its body: downloads from the publisher's hub, checked by `trial_run`.
void register_commands(command::CommandTable& table);

}  // namespace aiinstall
