// A file's metadata read from bytes a caller proved, with the side files it proved handed over
// rather than looked for beside a path: what a command records as a library photo's comes
// only from the photo's own bytes and from the side files its rows name, never from a file
// found by name beside it or beside where it was imported from.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "metadata/file_meta.h"

namespace metadata {

struct GivenSideFiles {
    std::optional<std::string> xmp;          // the text of its XMP side file
    std::optional<std::string> export_json;  // the text of its export's JSON side file
    // The name it was found under, for a date its name carries and, by its extension, whether
    // it is a video (the bytes' own name, a held copy's, may have no extension).
    std::string found_name;
    std::optional<std::time_t> modified;  // its modified time, for the last resort of its date (now without one)
};

// As `read_metadata` reads a file, with the side files given: an absent one is none, and
// nothing beside `read_path` or anywhere else is looked at.
FileMeta read_metadata_given(const std::filesystem::path& read_path, const GivenSideFiles& given);

}  // namespace metadata
