// The export in a chosen format: every photo the filter selects decoded once, turned upright,
// brought to sRGB and written again as JPEG, PNG, TIFF or WebP (lossless or lossy) with the
// program's sRGB profile and no other metadata, plus the CSV manifest of every file.
//
// A target that exists is recorded as already present and never touched. Each file is
// encoded under an exclusive ".qz_" temporary name, forced to disk and renamed into place
// without replacing anything. The pictures are decoded and encoded on as many workers as the
// governor grants; the job's own thread names the targets and puts the files in place one
// after another in the selection's order, so the files, the manifest and the counts come out
// as one photo after another would make them, and a stop or pause puts nothing more in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browse/photo_filter.h"
#include "catalog/sqlite.h"
#include "command/args.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "export/export_files.h"
#include "jobs/executor.h"
#include "settings/settings.h"
#include "umbra/picture.h"

namespace export_format {

enum class Kind { Jpeg, Png, Tiff, WebpLossless, WebpLossy };
struct ExportFormat {
    Kind kind = Kind::Jpeg;
    uint8_t quality = 90;  // jpeg and webp_lossy only
};
std::string_view kind_name(Kind k);    // "jpeg", "png", "tiff", "webp_lossless", "webp_lossy"
std::string_view extension_of(Kind k);  // jpg, png, tiff, webp
// An object with `kind` and, for jpeg and webp_lossy, a required integer `quality` 0..255.
Result<ExportFormat> format_from_value(const core::Json& v);
core::Json format_to_value(const ExportFormat& f);

// What one run has done so far.
struct ExportProgress {
    std::string phase = "preparing";
    std::string dest, format, structure;
    uint64_t files_total = 0, files_written = 0, files_already_present = 0, files_missing_source = 0,
             files_undecodable = 0, files_alpha_dropped = 0, files_bit_depth_reduced = 0, bytes_written = 0,
             error_count = 0;
    std::vector<std::string> errors;
    std::string manifest_path, current;
    bool stopped_early = false;

    core::Json json() const;
    void error(std::string line) { export_files::push_error_capped(errors, error_count, std::move(line)); }
};

struct ExportRow {
    int64_t id = 0;
    std::string original_name;
    std::string rel_path;
    bool raw_linked = false;
    std::optional<std::string> original_abs_path;
    int64_t year = 0, month = 0;
    std::string source_path;
    std::string taken_at;  // "YYYY-MM-DD hh:mm:ss", blank when none
    std::optional<int64_t> orientation;
    std::optional<std::string> color_space;
};

// Upright and sRGB: orientation 2..8 applied; converted from a profile that is not sRGB or
// from an Adobe RGB note (alpha kept beside the converted 8-bit colours). `reduced` is set
// when a 16-bit or float picture came out at 8 bits.
umbra::Picture prepare_pixels(umbra::Picture picture, std::optional<int64_t> orientation,
                              const std::optional<std::vector<uint8_t>>& profile,
                              const std::optional<std::string>& color_space, bool& reduced);

// The encoded file's bytes, with flags for what the format could not carry; or the
// encoder's error text.
struct Encoded {
    std::vector<uint8_t> bytes;
    bool alpha_dropped = false;
    bool depth_reduced = false;
};
Result<Encoded> encode(const umbra::Picture& picture, Kind kind, int quality);

// The workers a re-encoding export may run now: as many as the governor grants work on the
// library and the destination, and no more than the memory it allows for camera-sized
// pictures holds. At least one.
uint64_t convert_workers(const settings::Settings& s, const std::filesystem::path& library_root,
                         const std::filesystem::path& destination);

jobs::JobOutcome run_export_convert(jobs::JobInputs& in);
void install_export_convert_body();
// The point a test stops an export at: a photo's file written whole under its recorded
// temporary in the user's folder, not yet given its name. Process-wide; none is set in the program.
void observe_photo_written(std::function<void()> observer);

// ---- commands
Result<core::Json> export_format_preflight(command::CallContext& ctx, photo_filter::PhotoFilter filter,
                                           std::string dest);
Result<int64_t> export_format_start(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest,
                                    ExportFormat format, export_files::ExportStructure structure);

// The point a test acts at: a photo's new file written and forced to disk under its temporary
// name, not yet held nor named. Process-wide; none is set in the program.
void observe_temporary_written(std::function<void(const std::filesystem::path& temporary)> observer);

}  // namespace export_format

namespace command {
template <>
struct ArgCodec<export_format::ExportFormat> {
    static Result<export_format::ExportFormat> read(const core::Json& v) { return export_format::format_from_value(v); }
};
}  // namespace command
