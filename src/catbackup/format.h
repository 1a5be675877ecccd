// The decisions backup file: one JSON object, the envelope, holding the body and the SHA-256
// of the body's canonical text. The canonical text is made from the records in memory (never
// copied from the file), so re-indenting a file, re-ordering its members or writing its
// strings with other escapes keeps it valid, while any change of a value does not.
//
// Reading checks, in this order, that the text parses into a body, that the checksum
// matches, that the kind is a decisions backup, that the format is not newer than this build
// reads and that the body is plain text, and refuses with one sentence for each. A file larger
// than `kMaxBackupBytes` is refused before it is read, and nesting is bounded while parsing.
// Everything here is a pure function and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "catbackup/records.h"
#include "core/result.h"

namespace catbackup {

// The largest backup this build writes or reads. The whole file is parsed in memory, so a
// bound keeps a hostile or mistaken file (a disk image picked by accident) from exhausting it.
inline constexpr uint64_t kMaxBackupBytes = 512ull << 20;

// The body as compact JSON: every member in order, none left out, no white space.
Result<std::string> canonical_body_json(const Body& body);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string newer_format_error(uint32_t version);

// The file's text: the envelope indented two spaces a level, no line break at the end.
std::string envelope_file_text(const Body& body, const std::string& checksum);

// The validated body of a backup's whole text, or the sentence that refuses it.
Result<Body> parse_backup(std::string_view text);

// The whole file as UTF-8 text, or "Couldn't read <path>: <cause>" (also for a folder, a
// file that is not UTF-8 and one larger than the bound), `path` named as given.
Result<std::string> read_backup_file(const std::string& path);

}  // namespace catbackup
