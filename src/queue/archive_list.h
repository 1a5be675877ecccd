// Reading the directory of a queued ZIP or RAR archive without unpacking anything: entry
// names, folder flags, uncompressed sizes as the directory records them, and whether an
// entry is encrypted. A ZIP archive is read through its central directory, a RAR archive
// header by header; no entry's data is read, so an entry stored with a method the reader
// cannot unpack (Deflate64) is listed like any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace queue {

enum class ArchiveFormat { Zip, Rar };

struct ArchiveEntry {
    std::string name;  // as stored, read as UTF-8 (code page 437 when it is not), "\" turned into "/"
    bool folder = false;
    uint64_t size = 0;
    bool encrypted = false;
    bool link = false;      // a symbolic link: its data is the path it points to
    bool bad_name = false;  // its stored name holds a NUL byte, which no file name can hold
};

// At most this many entries of one archive are examined in each pass.
inline constexpr uint64_t kArchiveEntryLimit = 500000;

struct ArchiveWalk {
    uint64_t examined = 0;
    // The reader gave up on a header (damage); the entries before it were visited.
    bool stopped_by_damage = false;
    // The archive's headers themselves are encrypted: nothing can be listed without a password.
    bool encrypted_headers = false;
    // The reader's reason when it stopped at damage.
    std::string damage;
    // The limit ended the walk with more entries behind it: how many were left out (0 when
    // the archive does not say how many it holds).
    bool limited = false;
    uint64_t left_out = 0;
};

// An entry the reader could not reach because of damage, listed from the ZIP's central
// directory: `at_damage` for the entry whose header is damaged, false for those after it.
using UnreadVisitor = std::function<void(const ArchiveEntry&, bool at_damage)>;

// Visits the entries in archive order until the end, damage, `limit` entries examined, or
// the visitor answering false. After damage in a ZIP whose central directory reads, `unread`
// is shown every entry from the damaged one on (in directory order). Fails with the system's sentence when the file cannot be
// opened, and with "not a valid zip: <reason>" / "not a valid rar: <reason>" when it is not
// an archive of that kind whose directory reads.
Result<ArchiveWalk> walk_archive(const std::filesystem::path& path, ArchiveFormat format,
                                 const std::function<bool(const ArchiveEntry&)>& visit,
                                 uint64_t limit = kArchiveEntryLimit, const UnreadVisitor& unread = {});

}  // namespace queue
