// Writing the capture time and place that came from an export sidecar (Google Takeout,
// Facebook) into the library's copy of a JPEG or PNG photo, so that the copy carries them
// when it leaves the program.
//
// The library copy is never put at risk: the new EXIF block is written into a copy beside
// it, which must read back and be forced to disk before it replaces the library file. Any
// failure leaves the library file exactly as it was and is written as one line to the
// standard error stream.
//
// The photo's content hash stays the hash of the bytes as they were imported (that is how a
// re-import of the same file is recognised); the caller records the rewritten file's own
// hash and size (file_guard::record_content, or the new row's content_hash) from the answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "metadata/file_meta.h"

namespace file_guard {
class Proven;
}

namespace metadata {

// The bytes the library file holds now when it was replaced by a copy carrying the embedded
// fields; none in every other case (nothing came from an export sidecar, not a JPEG or PNG, or
// a failure, which leaves the file as it was).
struct Embedded {
    std::string hash;  // of the file as replaced
    uint64_t size = 0;
};
// Whether `embed_metadata` has anything to write into `library_file` for `meta` (a date or a
// place from an export sidecar, into a JPEG or PNG): the caller proves the file only then.
bool embed_wanted(const std::filesystem::path& library_file, const metadata::FileMeta& meta);
// Writes the fields into the file `target` proved (for painting: its content hash checked) by a
// rewrite of that very file: the bytes proven (read through the file held open, never a second
// read of the path) go into a recorded temporary beside it (own_file::RecordedTemporary,
// committed: call it outside any transaction), so that a copy a kill leaves is removed at the
// next launch; the fields are written there, and the temporary takes the proven file's place
// only while its name still leads to that file unchanged. Its new bytes are recorded before
// they take the file's name, and the record ends in one transaction with `follow`, the caller's
// catalog writes that follow them (the photo's row recording what its file holds now): a kill
// after the rename and before that commit is completed at the next launch, the rows that prove
// the file recording the new bytes. When that transaction fails the record is left for the next
// launch the same way; the answer is the new bytes either way.
using EmbeddedFollow = std::function<Status(catalog::Connection&, const Embedded&)>;
std::optional<Embedded> embed_metadata(catalog::Connection& conn, const file_guard::Proven& target,
                                       const metadata::FileMeta& meta, const EmbeddedFollow& follow);

// Whether the file's EXIF block can be read (JPEG, PNG, TIFF, HEIF, WebP and the other
// containers the EXIF reader knows).
bool exif_readable(const std::filesystem::path& path);

// "2019-07-04 18:30:00" as EXIF writes a date: "2019:07:04 18:30:00"; empty without a blank.
std::string exif_date_text(std::string_view taken_at);

// Degrees, minutes and thousandths of seconds of an absolute coordinate. Seconds that round
// up to a whole minute are carried into the minutes (and on into the degrees), so a position
// is never written with 60 seconds or 60 minutes.
struct DegreesMinutesSeconds {
    int64_t degrees = 0;
    int64_t minutes = 0;
    int64_t milliseconds = 0;  // seconds × 1000, rounded
    bool operator==(const DegreesMinutesSeconds&) const = default;
};
DegreesMinutesSeconds to_dms(double coordinate);

}  // namespace metadata
