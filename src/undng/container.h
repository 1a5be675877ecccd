// The container in which a DNG keeps the camera RAW file it was made from (the value of its
// OriginalRawFileData tag): a big-endian length, a table of block positions and one zlib
// stream per 64 KiB block. `recover_one` writes the RAW file out of it byte for byte: it
// proves the whole stored value against the DNG's own MD5 digest before a single byte is
// written, inflates block by block with bounded memory, hashes what it writes with BLAKE3
// and forces the file to disk before it succeeds.
//
// Runs on the caller's thread; reads the stop and pause flags between chunks and blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/threads.h"
#include "undng/probe.h"

namespace undng {

inline constexpr uint32_t kBlockSize = 65536;
inline constexpr const char kCancelled[] = "__materialize_cancelled__";
inline constexpr const char kPaused[] = "__materialize_paused__";

struct ContainerHeader {
    uint32_t fork_length = 0;
    std::vector<uint32_t> table;  // N + 1 positions from the start of the stored value
};

// Checks the header bytes (read from the start of the stored value) against the stored
// length; the refusal as a sentence.
Result<ContainerHeader> parse_container_header(std::span<const uint8_t> header, uint64_t data_length);

struct RecoveredRaw {
    std::string blake3;
    uint64_t bytes = 0;
    bool verified = false;
};

// Writes the RAW file held in the DNG's container to `output`, which it creates (refused when
// anything, a link included, has that name). Proven by the DNG's checksum, whatever came out
// is the camera's file; without one it must start like a camera RAW file (TIFF-based, CR3,
// RAF, ORF, RW2). After
// a failure `output` may hold part of the file; the caller removes it. `between_blocks`, when
// given, is called after every block written; `created`, when given, with the descriptor of
// `output` right after it was created (so the caller can tell the very file it made from one
// put at that name later).
Result<RecoveredRaw> recover_one(int dng_fd, const EmbeddedOriginal& original, const std::filesystem::path& output,
                                 const core::SharedFlag& stop, const core::SharedFlag& pause,
                                 const std::function<void()>& between_blocks = {},
                                 const std::function<void(int)>& created = {});

}  // namespace undng
