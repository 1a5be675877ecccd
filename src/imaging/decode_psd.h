// The checks a Photoshop document passes before any reader parses it: its version, and
// whether its header and sections fit inside the file and a flattened composite follows
// them. Pure functions over a byte reader; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace decode {

// The format version (1 for PSD, 2 for the large-document PSB) from the first six bytes,
// or none when the file cannot be read or does not start with "8BPS".
std::optional<uint16_t> psd_version(const std::filesystem::path& path);

// Reads `n` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, std::size_t n, uint8_t* out)>;

struct PsdCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The canvas when the document can be handed to a reader, else the sentence that refuses it
// (an empty or too large canvas, a header or section that runs past the file, no composite).
// `length` is the file's length in bytes.
std::variant<PsdCanvas, std::string> psd_precheck(const ReadAt& read, uint64_t length);

}  // namespace decode
