// Rendering one RAW file's full-quality copy (its Quick-View Copy): the camera's own
// full-size preview written out byte for byte when it is nearly as large as the photo, else
// the sensor data developed through LibRaw, turned upright and encoded as a JPEG (or TIFF)
// carrying the program's sRGB profile. Writes to the catalog only the record of its temporary file.
//
// Threads: any number of renders may run at once. Renders of one content hash never overlap:
// a second render of a hash waits until the first has ended (and then finds its copy), and
// every render writes through a recorded temporary name of its own, so two writers never share
// a file and a kill leaves nothing the next launch cannot tell as the render's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/settings.h"

namespace fullcopy {

enum class FullCopyOrigin : uint8_t { CameraPreview = 0, Rendered = 1, Reused = 2 };

struct FullCopyMade {
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::optional<std::pair<uint32_t, uint32_t>> dimensions;
    FullCopyOrigin origin = FullCopyOrigin::Rendered;
    // The hash of the bytes written (or of the recorded copy reused, when its row keeps one):
    // what the row records, and what proves the file is still the copy made.
    std::optional<std::string> hash;
};

// Why no copy could be made. `NeedsCodec` carries the sentence naming the RAW kind LibRaw
// cannot open here.
struct FailureMessage {
    std::string text;
};
struct FailureNeedsCodec {
    std::string what;
};
struct FailureNoLibrary {};
using FullCopyFailure = std::variant<FailureMessage, FailureNeedsCodec, FailureNoLibrary>;

struct FullCopyResult {
    enum class Kind : uint8_t { Made, Failed, Deferred, NotApplicable };
    Kind kind = Kind::NotApplicable;
    FullCopyMade made;         // Made only
    FullCopyFailure failure;   // Failed only

    static FullCopyResult of(FullCopyMade m) { return {Kind::Made, std::move(m), {}}; }
    static FullCopyResult failed(FullCopyFailure f) { return {Kind::Failed, {}, std::move(f)}; }
    static FullCopyResult deferred() { return {Kind::Deferred, {}, {}}; }
    static FullCopyResult not_applicable() { return {Kind::NotApplicable, {}, {}}; }
};

// The note shown for a RAW without a Quick-View Copy.
std::string quick_view_note(const FullCopyFailure& failure);
// The failure's own words (the message, the codec sentence, or the no-library sentence).
std::string failure_text(const FullCopyFailure& failure);

// True when the lower-cased text after the last dot of the path (the whole path as text) is
// one of the RAW extensions.
bool is_raw_path(const std::filesystem::path& path);

// Produces the copy's file for `source` under the name `hash`: Made or Failed only. The
// JPEG and TIFF qualities come from `s.full_copy_quality`; the folders from `s`.
//   - Reused: only a copy a row records, proven to hold what that row records (the photo's own
//     full row first, else the row of another photo of the same content at this content's
//     place). A file that merely stands at a copy's name is never taken for one.
//   - With `photo_id`, the RAW is the photo's file proven (its recorded bytes), the copy shows
//     the photo at the orientation the catalog records (a turn by hand lives beside the RAW),
//     and the photo's full row names the copy in the step that places it. A camera JPEG the
//     row keeps as the copy is the user's: it is reused, or, when the file there is not the one
//     recorded, the render fails and leaves it as it is.
//   - The copy is written under a temporary name recorded in the catalog first (on a connection
//     of the render's own) and placed without replacing anything; a file at the copy's name is
//     replaced only when it is the copy `photo_id`'s row records, proven right before the rename;
//     any other file there stays, and the copy takes a name of its own beside it.
FullCopyResult render_full_copy(const settings::Settings& s, const std::filesystem::path& source, std::string_view hash,
                                bool in_raw_vault, std::optional<int64_t> photo_id = std::nullopt);

// Registers the launch's writes for a copy made again whose new bytes landed before a kill: the
// photo's row of it records how it was made and that no details are embedded in it yet.
// Idempotent, from start-up registration.
void register_landed_copies();

// The quality text recorded with a rendered copy: "q85", "q92", "q95" or "tiff".
std::string_view quality_text(settings::FullCopyQuality q);

// The dimensions of a copy already on disk: its JPEG frame, else the image decoders' header.
std::optional<std::pair<uint32_t, uint32_t>> copy_dimensions(const std::filesystem::path& path);

}  // namespace fullcopy
