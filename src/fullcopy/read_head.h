// A JPEG's pixel size read from the start of its file, without decoding the picture: how a
// full copy's size is learnt and how a rewritten copy is proven intact.
#pragma once

#include <filesystem>
#include <optional>

#include "fullcopy/jpeg_frame.h"

namespace fullcopy {

// Reads until 64 KiB are in hand or the file ends and looks for the frame header there.
// None when the file cannot be opened or read (a broken pipe counts as the end of the file)
// or holds no readable frame within those bytes.
std::optional<fullcopy_xmp::JpegFrame> read_head(const std::filesystem::path& path);

}  // namespace fullcopy
