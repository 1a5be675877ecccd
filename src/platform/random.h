// Random bytes from the kernel's cryptographic generator (getrandom), for keys and secrets.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"

namespace platform {

// Fills `out` whole, or fails with the system's text; never hands back fewer bytes.
Status random_bytes(std::span<uint8_t> out);

}  // namespace platform
