// The TIFF conversion commands of Settings › Health & tools: what the conversion would do
// (`tiff_convert_status`), the run (`tiff_convert_run`, which holds the work gate while it
// converts) and sending one converted source TIFF to the Trash once its JPEG is proven in
// the library (`tiff_convert_recycle_original`, behind the typed word DELETE).
#pragma once

#include "command/call_context.h"

namespace tiffconvert {

void register_commands(command::CommandTable& table);

}  // namespace tiffconvert
