// The library layout commands: the layout in force and whether it may change freely, the
// conform and layout-change analyses, the two starts of the `library_restructure` job, and
// the staged restructure (mark, stage, undo, apply, the undo estimate and the runs). Also
// the guard the settings change asks before it accepts another `library_layout`, and the
// put-back of the holding area that the launch and the close run.
//
// Analyses, estimate and status only read and take no gate. Marking and applying hold the
// work gate while they run; staging and undo take it and do their moving as background work
// that reports `job_progress` under its own id and ends with the run as its detail.
#pragma once

#include <filesystem>

#include "command/call_context.h"

namespace layout {

// Binds the twelve commands, installs the job bodies and the settings guard.
void register_commands(command::CommandTable& table);

// Takes home what the holding area holds in this library, with its one line on standard
// error when anything was done (`at_launch`: the launch's wording, else the close's).
void take_home_holding(const std::filesystem::path& library_root, bool at_launch);

}  // namespace layout
