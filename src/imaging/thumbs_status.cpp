// The commands of Settings › Health & tools › Missing thumbnails: start the rebuild, count
// the photos with and without a thumbnail, and explain one photo's missing thumbnail by
// looking at its file the way the thumbnail makers do and naming the first obstacle found.
#include <fmt/format.h>

#include "command/call_context.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "imaging/decode_tiff.h"
#include "imaging/thumbs.h"
#include "library/derived_copies.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/folders.h"
#include "imaging/pictures.h"
#include "jobs/executor.h"
#include "jobs/runner.h"
#include "settings/settings.h"

namespace thumbs {

namespace {

constexpr std::string_view kClosing = "Your photo file is safe and unchanged. Its tile stays grey.";
constexpr std::string_view kCutShort =
    "This JPEG is cut short: the file ends partway through its picture, so it was damaged before Orrerium imported "
    "it (by a copy, a download or a card taken out too early). Orrerium keeps it exactly as it came but cannot show a "
    "picture from it, so its tile stays grey. If you still have a whole copy, import that one.";
// The place that rebuilds thumbnails in this version: the card on Import › History.
constexpr std::string_view kRebuildHint =
    "Open Import, then History, and press Rebuild thumbnails.";

std::string with_closing(std::string_view sentence) { return fmt::format("{} {}", sentence, kClosing); }

// <EXT>: the extension in capitals, or "file" when the name has none.
std::string upper_ext(std::string_view ext) {
    if (ext.empty()) return "file";
    std::string out(ext);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whether the thumbnail makers could give this file a thumbnail now.
bool passes_decoding_test(const fs::path& file, bool raw) {
    if (!core::is_file_following_links(file)) return false;
    const bool signature = decode::sniff_image_signature(file).has_value();
    if (signature && raw) return imaging::best_embedded_preview(file) || decode::decode_by_content(file);
    if (signature) return decode::decode_image(file, 2 * imaging::kThumbnailBox) || decode::decode_by_content(file);
    if (raw) {
        if (imaging::best_embedded_preview(file)) return true;
        const auto tiff = decode::read_tiff_directories(file);
        if (!tiff) return false;
        const auto pick = decode::pick_tiff_directory(tiff->order, tiff->directories);
        return pick.kind != decode::TiffPick::Kind::Nothing && decode::decode_by_content(file).has_value();
    }
    return decode::decode_image(file, 2 * imaging::kThumbnailBox).has_value();
}

// The structure test: what the file's TIFF directories say about the picture inside it.
std::string structure_reason(const fs::path& file, const std::string& ext, bool raw) {
    const std::string no_picture = raw ? fmt::format("This {} holds no picture Orrerium can read.", upper_ext(ext))
                                       : std::string("Orrerium could not read a picture out of this file.");
    const auto tiff = decode::read_tiff_directories(file);
    if (!tiff) return no_picture;
    for (const auto& dir : tiff->directories)
        if (decode::is_preview_directory(tiff->order, dir))
            return fmt::format("Orrerium could not read the preview picture inside this {}.", upper_ext(ext));
    for (const auto& dir : tiff->directories) {
        const auto photometric = decode::tiff_uints(dir, tiff->order, tiff_tags::PhotometricInterpretation);
        if (photometric.empty()) continue;
        const auto sensor_layout = fmt::format(
            "This {} has no preview picture. Orrerium cannot yet read the way its sensor data is stored.", upper_ext(ext));
        if (photometric.front() == 34892) return sensor_layout;
        if (photometric.front() == 32803) {
            const auto compression = decode::tiff_uints(dir, tiff->order, tiff_tags::Compression);
            if (!compression.empty() && compression.front() == 1) return sensor_layout;
            return fmt::format(
                "This {} has no preview picture. Orrerium cannot yet read the compressed sensor data inside it.",
                upper_ext(ext));
        }
    }
    return no_picture;
}

// A decoder's refusal for want of memory: the words other decoders use ("memory limit"), or
// the program's own refusal of a picture needing more than the decoders may take.
bool too_large(const std::string& sentence) {
    const std::string lower = core::ascii_lower(sentence);
    return lower.find("memory limit") != std::string::npos || lower.find("mib of memory") != std::string::npos;
}

std::optional<fs::path> library_of(const settings::Settings& s) {
    if (!s.library_root) return std::nullopt;
    return fs::path(*s.library_root);
}

}  // namespace

bool is_codec_only_extension(std::string_view ext) {
    return decode::store_codec_for(core::ascii_lower(ext)).has_value();
}

std::string gap_reason(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    fs::path file;
    {
        auto st = conn.prepare(
            "SELECT rel_path, COALESCE(original_abs_path,''), raw_linked, has_thumb\n"
            "FROM photos WHERE id=?1");
        if (!st) return {};
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return {};
        if (st->column_int(3) != 0) return {};
        file = st->column_int(2) != 0 ? fs::path(st->column_text(1)) : library_root / st->column_text(0);
    }
    if (!core::is_file_following_links(file))
        return "Orrerium cannot find this file. The drive it is on may not be connected.";
    const std::string ext = core::lower_extension(file);
    if (core::is_video_extension(ext)) return "Orrerium does not make thumbnails for videos.";
    if (!decode::codecs_can_decode(ext))
        if (const auto package = decode::missing_codec_error(ext))
            return fmt::format("This computer cannot read a .{} picture yet. Install the free \"{}\" from Debian's packages. {}",
                               ext, *package, kRebuildHint);

    const bool raw = decode::is_raw_extension(false, ext);
    if (passes_decoding_test(file, raw))
        return fmt::format("Orrerium has not made this thumbnail yet. {}", kRebuildHint);

    if (is_codec_only_extension(ext))
        return with_closing(fmt::format("The decoders installed on this computer could not read this .{} picture.", ext));
    if (!raw) {
        const auto decoded = decode::decode_image(file);
        if (!decoded && too_large(decoded.error().sentence()))
            return with_closing("This picture is too large for Orrerium to open on this computer.");
        // A file damaged before it came in is not called safe: the user learns what is wrong
        // with it, and that a whole copy is the one worth having.
        if (!decoded && decode::jpeg_ends_early(file)) return std::string(kCutShort);
    }
    return with_closing(structure_reason(file, ext, raw));
}

Result<int64_t> thumb_regen_start(command::CallContext& ctx, bool only_ghosts, bool only_missing) {
    return jobs::start_thumb_regen(ctx.state, only_ghosts, only_missing);
}

Result<core::Json> thumb_regen_status(command::CallContext& ctx) {
    const auto settings = ctx.state.settings_copy();
    int64_t photos = 0, thumbs = 0, bytes = 0, missing = 0, missing_dng = 0;
    if (const auto root = library_of(settings)) {
        auto conn = catalog::open_catalog(*root);
        if (!conn) return fail(std::move(conn.error()));
        auto one = [&](const char* sql, int64_t& first, int64_t* second = nullptr) {
            auto st = conn->prepare(sql);
            if (!st) return;
            auto row = st->step();
            if (!row || !*row) return;
            first = st->column_int(0);
            if (second) *second = st->column_int(1);
        };
        one("SELECT COUNT(*) FROM photos WHERE is_video=0", photos);
        one("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM artifacts WHERE tier='thumb'", thumbs, &bytes);
        one("SELECT COUNT(*) FROM photos WHERE is_video=0 AND has_thumb=0", missing);
        one("SELECT COUNT(*) FROM photos\n"
            "WHERE is_video=0 AND has_thumb=0 AND LOWER(original_name) LIKE '%.dng'",
            missing_dng);
    }
    core::Json j = core::Json::object();
    j["photos"] = photos;
    j["thumbs"] = thumbs;
    j["bytes"] = bytes;
    j["thumb_px"] = imaging::kThumbnailBox;
    j["quality"] = 85;
    j["missing"] = missing;
    j["missing_dng"] = missing_dng;
    return j;
}

Result<std::string> thumb_gap_reason(command::CallContext& ctx, int64_t photo_id) {
    const auto settings = ctx.state.settings_copy();
    const auto root = library_of(settings);
    if (!root) return std::string();
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return gap_reason(*conn, *root, photo_id);
}

void install_thumb_regen_body() {
    jobs::install_program_body("thumb_regen", &run_thumb_regen);
    // A thumbnail replaced or placed, its rows not yet written when a kill came: the next
    // launch records the replaced one's bytes, and removes a new one so it is made again.
    own_file::register_temporary_recovery();
    library::register_thumbnail_recovery();
    // A grey Quick-View Copy sent to the Trash, its rows not yet gone when a kill came: the
    // next launch takes those rows.
    library::register_trashed_copy_recovery();
}

void register_commands(command::CommandTable& table) {
    install_thumb_regen_body();
    table.bind<&thumb_regen_start>("thumb_regen_start");
    table.bind<&thumb_regen_status>("thumb_regen_status");
    table.bind<&thumb_gap_reason>("thumb_gap_reason");
}

}  // namespace thumbs
