// What a TIFF scan is made of, read from its directories without decoding a pixel, and the
// rule that says whether an 8-bit JPEG can stand in for it: only a flat, single-image, 8-bit
// grey or RGB TIFF converts; every other shape keeps its TIFF, with a sentence saying why.
//
// The reader trusts nothing in the file: it walks the directories through
// decode::read_tiff_directories, whose limits bound every read, and refuses a chain that
// loops, runs past 64 directories or cuts an entry short. No shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tiffconvert {

// The first directory's facts; `ifd_count` counts the directories on the main chain.
struct TiffFacts {
    std::vector<uint16_t> bits_per_sample;
    std::vector<uint16_t> extra_samples;
    std::optional<std::string> xmp;  // tag 700 as stored
    std::optional<std::vector<uint8_t>> icc_profile;  // tag 34675 as stored
    uint64_t ifd_count = 0;
    std::optional<uint16_t> photometric;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples_per_pixel = 1;
    uint16_t compression = 1;
    // The first picture is only a reduced-size preview (NewSubfileType bit 0), or the
    // picture itself lies in a sub-directory (SubIFDs) the rule does not read.
    bool first_is_preview = false;
};

struct TiffReadError {
    enum class Kind : uint8_t { NotTiff, Malformed, Io, Decode };
    Kind kind = Kind::NotTiff;
    std::string detail;
    // "not a TIFF file", "malformed TIFF: …", "I/O error: …", "decode failed: …"
    std::string text() const;
};

struct TiffVerdict {
    bool keep = true;
    std::vector<std::string> reasons;
    // The same verdict in the words of someone who scanned a photograph: what happens to
    // the file and why, one sentence for each reason (one when nothing else is said).
    std::vector<std::string> plain;
    bool operator==(const TiffVerdict&) const = default;
};

std::expected<TiffFacts, TiffReadError> read_tiff_facts(const std::filesystem::path& path);
// The same over an open descriptor, which the call takes over (closed on every path).
std::expected<TiffFacts, TiffReadError> read_tiff_facts_fd(int fd);

TiffVerdict classify(const TiffFacts& facts);

}  // namespace tiffconvert
