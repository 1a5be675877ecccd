// Steps of the reprocessing job that lists what older imports left empty and writes back
// what a fresh read of the file found. Each list selects only what is still missing, so a
// run's writes decide what the next run lists. The job body itself waits for decoding,
// metadata reading and perceptual hashing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "fullcopy/make.h"
#include "settings/settings.h"

namespace backfill {

struct PhotoFileRow {
    int64_t id = 0;
    std::string rel_path;
    std::string original_abs_path;
    bool raw_linked = false;
    std::string extra;  // original_name, source_path or hash, as the list names it
    std::string original_name;  // the sidecar-details list only (its `extra` is the source path)
};

struct HeldFileRow {
    int64_t id = 0;
    std::string held_rel_path;
    std::string source_path;
    bool raw_linked = false;
    std::string hash;  // of the held file's bytes, which a read of it proves them by
    int64_t size = 0;
};

// A photo's Quick-View Copy: the photo and the copy's path below the library root.
struct QuickViewCopy {
    int64_t photo_id = 0;
    std::string rel_path;
    bool operator==(const QuickViewCopy&) const = default;
};

struct EmbedPhotoRow {
    int64_t id = 0;
    std::string rel_path;
    std::string source_path;
    std::optional<std::string> taken_at;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
};

// The camera details a fresh metadata read gives; absent values stay absent.
struct CameraDetails {
    std::optional<std::string> camera_make, camera_model, lens_model;
    std::optional<double> focal_len;
    std::optional<int64_t> focal_len_35;
    std::optional<double> f_number, exposure_time;
    std::optional<std::string> exposure_label;
    std::optional<int64_t> iso, flash_fired, orientation;
    std::optional<double> gps_alt;
    std::optional<int64_t> tz_offset_min, subsec_ms;
    std::optional<std::string> software, artist, copyright, color_space;
    std::optional<int64_t> bit_depth;
    std::optional<std::string> meta_json;
};

std::string raw_name_conditions();
bool is_jpeg_or_png_name(std::string_view rel_path);
std::vector<EmbedPhotoRow> keep_jpeg_and_png(std::vector<EmbedPhotoRow> rows);

// Photos (not videos) still without a perceptual hash, a width or a meme score.
Result<std::vector<PhotoFileRow>> list_photos_to_analyse(catalog::Connection& conn);
Result<std::vector<HeldFileRow>> list_held_without_dimensions(catalog::Connection& conn);
Result<std::vector<PhotoFileRow>> list_photos_without_camera(catalog::Connection& conn);
Result<std::vector<HeldFileRow>> list_held_without_camera(catalog::Connection& conn);
Result<std::vector<PhotoFileRow>> list_photos_without_sidecar_details(catalog::Connection& conn);
Result<std::vector<HeldFileRow>> list_held_without_sidecar_details(catalog::Connection& conn);
Result<std::vector<EmbedPhotoRow>> list_photos_for_embedded_date(catalog::Connection& conn);
Result<std::vector<PhotoFileRow>> list_raws_without_quick_view(catalog::Connection& conn);
// One full-copy pool item per listed RAW, in list order: its file (the original when linked,
// else its library copy), its content hash, and whether the file lies in the RAW vault (whose
// own derived folder then takes the copy).
std::vector<fullcopy::DeferredFullCopy> quick_view_work_items(const std::vector<PhotoFileRow>& rows,
                                                              const std::filesystem::path& root,
                                                              const settings::Settings& s);
// Every Quick-View Copy of a photo (not a video), by photo id.
Result<std::vector<QuickViewCopy>> list_quick_view_copies(catalog::Connection& conn);
// The copies whose embedded XMP is out of date: a JPEG copy (by its name) of a photo whose
// catalog fields can be read, are not empty, and fingerprint differently from the one the
// copy's row keeps (a missing or unreadable stored value counts as different).
std::vector<QuickViewCopy> select_copies_needing_xmp(catalog::Connection& conn, std::vector<QuickViewCopy> copies);

// Writes fill only the columns that are still empty: values other features wrote (an
// artist, a copyright) are never replaced by what the file says. Failures are dropped.
void write_photo_camera(catalog::Connection& conn, int64_t photo_id, const CameraDetails& details);
void write_review_camera(catalog::Connection& conn, int64_t review_id, const CameraDetails& details);
void fill_photo_text_defaults(catalog::Connection& conn, int64_t photo_id);
// Writes a held file's four descriptive fields, an absent one as the empty text, so that it
// is not listed again.
void write_review_sidecar_details(catalog::Connection& conn, int64_t review_id, const std::optional<std::string>& keywords,
                                  const std::optional<std::string>& label, const std::optional<std::string>& title,
                                  const std::optional<std::string>& description);

}  // namespace backfill
