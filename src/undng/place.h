// Where a recovered camera RAW file goes and what is written beside it: the library's copy
// of the same bytes (then nothing is written), the dated folder for its capture date, a file
// name that collides with nothing, and the xside (XMP side file) that carries what the DNG
// knew. Nothing here replaces an existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/own_file.h"
#include "settings/settings.h"
#include "undng/probe.h"

namespace undng {

// The name of a library photo with that content hash: the last part of its `rel_path`, or
// its `original_name`; none for an empty hash, no row or a failed query.
std::optional<std::string> find_library_copy(catalog::Connection& conn, std::string_view blake3);

// The library's dated folder of the category `others` for the date; without a library
// folder <base>/<yyyy>/<mm>; without a date <base>/Undated.
std::filesystem::path output_folder(catalog::Connection& conn, const settings::Settings& s,
                                    const std::filesystem::path& base, const std::optional<CaptureDate>& date,
                                    bool library_folder);

// The name the RAW file is given in `folder`: its recorded name made safe, else tagged with
// the digest's first 8 characters, numbered, and finally tagged with the whole digest. A
// candidate is taken when anything exists at it or its path is among `used` (lower-cased).
std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view original_name,
                                       std::string_view digest, const std::set<std::string>& used);

struct XsideWritten {
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string hash;  // BLAKE3 of the bytes written, which its companion row records
    bool from_dng = false;
};
// How a run records the xside it writes: its name with the run's token, handed to `intent`
// before anything is created there (a failed record creates nothing), then the identity of the
// bytes standing proven under the token's staging name, before the file gets its name.
struct XsideRecord {
    std::function<Status(const std::filesystem::path& target, std::string_view token)> intent;
    own_file::RecordIdentity identity;
};
// Writes the xside beside `raw`: "<raw name>.xmp" when another file of the folder shares the
// RAW file's stem, else "<stem>.xmp"; refused when that file exists. Written the run's own way
// (`record`): created exclusively under the token's staging name, then renamed to its name
// without replacing anything, so a kill leaves only what the record names as the run's. Its
// length and hash are those of the bytes written, so that a later move, rewrite or recycle can
// prove the file is still the one written.
Result<XsideWritten> write_xside(const std::filesystem::path& raw, std::string_view dng_path,
                                 const std::optional<std::string>& xmp, const XsideRecord& record);

// Whether an xside's bytes, as `write_xside` writes them, carry what the DNG knew (not the empty
// packet it writes for a DNG that knew nothing of its own).
bool xside_from_dng(std::string_view content);

// The camera's own full-quality JPEG, copied byte for byte out of the placed RAW file (the
// RAW file is never changed): the largest embedded three-component stream (the later of two
// equal ones), written beside the RAW file as "<stem>.jpg" (else "<stem>_<n>.jpg") the run's
// own way: each name is handed to `intent` with the run's token and the bytes' hash and
// length before anything is created there (a failed record creates nothing), the bytes go to
// the token's staging name, created exclusively, whose identity `identity` receives before
// the file is renamed to the name without replacing anything. A name taken is passed over.
struct CameraJpeg {
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string hash;              // BLAKE3 of the bytes written
    bool below_full_size = false;  // its longer side is under 98 % of the RAW file's
};
struct NoPreview {};
struct JpegRecord {
    std::function<Status(const std::filesystem::path& target, std::string_view token, std::string_view hash,
                         uint64_t bytes)>
        intent;
    own_file::RecordIdentity identity;
};
// The JPEG, no preview (nothing written, nothing recorded), or "<path>: <error>" / "<raw> was
// not there when the JPG step reached it".
Result<std::variant<CameraJpeg, NoPreview>> write_camera_jpeg(const std::filesystem::path& raw,
                                                              const JpegRecord& record);

}  // namespace undng
