// Camera RAW files through LibRaw, the installed codec that develops them. Kept apart from
// the decoding module because LibRaw's headers take names (such as `decode`) for their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "umbra/picture.h"

namespace imaging {

// Whether LibRaw, as built here, develops files of this lower-case RAW extension.
bool libraw_claims(std::string_view ext);

// The sensor data developed at full size (camera white balance, no turning) as 8-bit RGBA,
// or the sentence naming the step that failed.
std::expected<umbra::Picture, std::string> develop_raw(const std::filesystem::path& path);

}  // namespace imaging
