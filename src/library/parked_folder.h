// A removal's staging folder ("recycle-…" below the library's own staging folder) holding files
// the removal parked there: what proves it may go to the Trash whole, and the send. The launch's
// sweep and an undo stopped while the folder is back at home both send it only so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "core/result.h"

namespace library {

// None when every file left in `folder` holds the bytes its removal recorded for it (each
// proven through a descriptor that followed no link); else the sentence naming one that does
// not, or that nothing records. Only what the removal set aside goes with the folder.
std::optional<std::string> stranger_in_parked_folder(catalog::Connection& conn, const std::filesystem::path& folder);

// Sends the staging folder at `folder` to the Trash whole: held open from before it is looked
// into, every file in it proven one the removal parked there, and sent only while its name still
// leads to the very folder held. A stranger in it, a folder that cannot be held or a Trash that
// refuses keeps it where it is, and the sentence says why.
Status send_parked_folder_to_trash(catalog::Connection& conn, const std::filesystem::path& folder);

}  // namespace library
