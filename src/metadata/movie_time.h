// When a video says it was recorded: the creation time of its movie header (`mvhd`, inside
// the `moov` box) of an MP4, MOV, M4V or 3GP file, the ISO base media layout that phones and
// cameras write. Only box headers and the few bytes of that one box are read, through a
// reader of byte ranges, so a file of any size costs a handful of small reads; a box that
// claims more than its parent holds, a size below its own header or a walk of more boxes
// than a real file has ends the read with no answer, never a read outside the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace metadata {

// Reads up to `into.size()` bytes at `offset`; the number read (fewer at the end), or none
// on an error.
using ByteRanges = std::function<std::optional<std::size_t>(uint64_t offset, std::span<uint8_t> into)>;

// The movie's creation time in seconds since 1970 (UTC), when its `mvhd` holds one that is
// set and lies between 1971 and 2200; none otherwise. `size` is the length of the data.
std::optional<int64_t> movie_creation_time(const ByteRanges& read, uint64_t size);
std::optional<int64_t> movie_creation_time(std::span<const uint8_t> bytes);
std::optional<int64_t> movie_creation_time(const std::filesystem::path& file);

}  // namespace metadata
