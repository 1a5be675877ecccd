// Z85 (ZeroMQ RFC 32) encoding, and the bridge key made from it at each start.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace shell {

// Encodes a length divisible by four; four bytes become five characters.
std::string z85_encode(std::span<const uint8_t> bytes);

// 16 bytes from the kernel's random generator in Z85: 20 characters, never stored.
Result<std::string> make_bridge_key();

}  // namespace shell
