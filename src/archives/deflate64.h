// Decoding Deflate64, the "enhanced deflate" some ZIP writers (Windows' own "send to
// compressed folder" for large files, 7-Zip on request) store entries with, method 9 of the
// ZIP format. libarchive unpacks every other ZIP method but not this one.
//
// Deflate64 is Deflate with three changes: a 64 KiB window instead of 32 KiB, distance codes
// 30 and 31 (reaching back up to 65,536 bytes), and length code 285 meaning 3 plus a 16-bit
// extra value instead of a fixed 258. Block types, Huffman tables and stored blocks are
// Deflate's.
//
// The decoder streams: it pulls compressed bytes through `read` and pushes decoded bytes
// through `write` in pieces of at most 256 KiB, holding only its window. It never trusts the
// stream: a code the tables do not hold, a distance before the start of the output, a stream
// that ends early, or more output than `cap` bytes is an error, and nothing is written past
// `cap`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/result.h"

namespace archives {

// Fills the buffer with up to `size` compressed bytes; answers how many (0 at the end of the
// input) or an error sentence.
using Deflate64Read = std::function<Result<std::size_t>(uint8_t* buffer, std::size_t size)>;
// Takes the next decoded bytes.
using Deflate64Write = std::function<Status(const uint8_t* bytes, std::size_t size)>;

// Decodes one whole Deflate64 stream (up to and including its final block) and answers the
// number of bytes it decoded. Errors are sentences such as "the compressed data is damaged".
Result<uint64_t> inflate64(const Deflate64Read& read, const Deflate64Write& write, uint64_t cap);

}  // namespace archives
