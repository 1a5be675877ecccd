// The TIFF conversion commands of Settings › Health & tools: what the conversion would do
// (`tiff_convert_status`), the run (`tiff_convert_run`, which holds the work gate while it
// converts) and sending one converted source TIFF to the Trash once its JPEG is proven in
// the library (`tiff_convert_recycle_original`, behind the typed word DELETE).
#pragma once

#include <functional>

#include "command/call_context.h"

namespace tiffconvert {

// Registers the commands, and the launch's settling of a source TIFF's send a kill cut short.
void register_commands(command::CommandTable& table);

// The point a crash test stops a source TIFF's removal at: the TIFF sent to the Trash, its rows
// not yet removed. Process-wide; none is set in the program.
void observe_source_sent(std::function<void()> observer);
// The point between the source TIFF's proof and its Trash call: what a test swaps the TIFF's
// name at. Process-wide; none is set in the program.
void observe_source_sending(std::function<void()> observer);
// The point right after the source TIFF was proven, before its undo item is written: what a
// test swaps the TIFF's name at before the undo records it. Process-wide; none is set in the program.
void observe_source_proven(std::function<void()> observer);

}  // namespace tiffconvert
