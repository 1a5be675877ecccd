// Content digests. A photo's content hash is the BLAKE3 of its whole contents, written as
// 64 lower-case hexadecimal characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <blake3.h>

#include "core/result.h"

namespace platform {

class Blake3 {
  public:
    Blake3() { blake3_hasher_init(&hasher_); }
    void update(std::span<const uint8_t> bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }
    void update(std::string_view text) { blake3_hasher_update(&hasher_, text.data(), text.size()); }
    // The first `length` bytes of the output, as lower-case hex (32 bytes by default).
    std::string hex(std::size_t length = BLAKE3_OUT_LEN) const;

  private:
    blake3_hasher hasher_;
};

std::string to_hex(std::span<const uint8_t> bytes);
std::string blake3_hex(std::span<const uint8_t> bytes);

// Streams the file; the error names the file and the system's reason.
Result<std::string> blake3_file(const std::filesystem::path& path);

}  // namespace platform
