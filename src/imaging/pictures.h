// The picture services the import, thumbnails, working copies and exports share: the JPEG
// previews embedded in RAW files and the best of them, decoding bytes held in memory, a file's pixel size and orientation from its EXIF data
// alone, whether LibRaw develops a RAW extension, and writing a JPEG safely in sRGB.
//
// None of the picture services reports a message: failure is nothing, an empty list or
// false, and the caller decides what to say. No shared state beyond a counter for temporary
// names; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/embedded_previews.h"
#include "library/own_file.h"
#include "umbra/glance_fwd.h"
#include "umbra/picture.h"

namespace imaging {

// Every JPEG stream in the file, in file order, at most 24 (empty when it cannot be opened).
std::vector<EmbeddedPreview> embedded_previews(const std::filesystem::path& path);
// The order in which previews are tried: three-component streams first, then longer first
// (stable), as indexes into `previews`.
std::vector<std::size_t> preview_order(const std::vector<EmbeddedPreview>& previews);
// The bytes of the best preview that decodes: three-component streams first, longer first.
std::optional<std::vector<uint8_t>> best_embedded_preview(const std::filesystem::path& path);

// Decodes bytes with the format their first bytes announce (never a name); refuses a picture
// needing more than 512 MiB before decoding it. The error is the decoder's sentence.
std::expected<umbra::Picture, std::string> decode_image_bytes(std::span<const uint8_t> bytes);

inline constexpr uint32_t kMaxExifSide = 200000;
// (width, height) from PixelXDimension/PixelYDimension, DefaultCropSize or ImageWidth/
// ImageLength, the one with the longest side winning over the ones read before it.
std::optional<std::pair<uint32_t, uint32_t>> exif_pixel_dimensions(const std::filesystem::path& path);
// The primary image's Orientation, 1 to 8.
std::optional<uint32_t> exif_orientation(const std::filesystem::path& path);

// The primary image's Orientation (1 to 8) and the EXIF ColorSpace as decimal text, from one
// read of the file's EXIF block; each counts only when stored as BYTE, SHORT or LONG.
struct ExifPictureNotes {
    std::optional<uint32_t> orientation;
    std::optional<std::string> colour_space;
};
ExifPictureNotes exif_picture_notes(const std::filesystem::path& path);
// The same of a picture's bytes in memory.
ExifPictureNotes exif_picture_notes(std::span<const uint8_t> bytes);
// The EXIF ColorSpace as decimal text under the wider reading of RAW files: rationals as their
// quotient (none for a zero denominator), signed values with negatives read as 0.
std::optional<std::string> exif_color_space_text(const std::filesystem::path& path);

// The ICC profile embedded in a picture file, read from its headers alone: a JPEG's APP2
// segments, any other format's profile as libvips's loader finds it (a PNG's, a TIFF's, a
// WebP's, a phone's HEIF). None when there is none or the file cannot be read.
std::optional<std::vector<uint8_t>> embedded_icc(const std::filesystem::path& path);
// The same of a picture's bytes in memory.
std::optional<std::vector<uint8_t>> embedded_icc(std::span<const uint8_t> bytes);

// What a picture file's header says of its decode, read without decoding a pixel: its size,
// its bands, and whether a HEIF or AVIF decoder takes it (that decoder holds its own planes of
// the whole picture beside the pixels handed out). None when libvips cannot open the file.
struct PictureHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bands = 0;
    bool heif = false;
};
std::optional<PictureHeader> read_picture_header(const std::filesystem::path& path);

// True only for a camera RAW extension that an installed codec (LibRaw) develops.
bool codecs_develop_raw(std::string_view ext);

// The next value of the one process-wide counter that numbers temporary files (JPEG writes,
// staging copies), so that no two temporary names of this process meet.
uint64_t next_temp_number();

// Writes the picture as an 8-bit RGB JPEG of quality 85 with the program's sRGB profile,
// through a temporary file beside the destination that is forced to disk and then given the
// destination's name: NewFile only where nothing stands (a file, a link or anything else at
// the name stays, and the answer is false); Replace over the file there, for a writer that
// rewrites a file it made itself. Creates missing folders by library::make_folder_in_library
// (never a library's or vault's own folder again). False on any failure, leaving no temporary
// behind. `made`, when given, receives the identity of the file placed, taken through the
// descriptor it was written through (never by a look at its name afterwards).
enum class JpegWrite { NewFile, Replace };
bool write_jpeg(const umbra::Picture& picture, const std::filesystem::path& destination,
                JpegWrite how = JpegWrite::NewFile, std::optional<own_file::Identity>* made = nullptr);
// The picture encoded as write_jpeg writes it, in memory; none when it cannot be encoded.
std::optional<std::vector<uint8_t>> jpeg_bytes(const umbra::Picture& picture);
// The same for a JPEG encoded already (false for no bytes).
bool write_encoded_jpeg(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                        JpegWrite how = JpegWrite::NewFile, std::optional<own_file::Identity>* made = nullptr);

// Thumbnails: one JPEG per photo, fitted into a 360 × 360 box.
inline constexpr uint32_t kThumbnailBox = 360;

// Fits `picture` (already upright and in sRGB) into the thumbnail box and writes it with
// write_jpeg. `full_size` is the size the box is computed from when the picture was decoded
// at a reduced scale (its own size otherwise), so that the result is the size a full-size
// decode would give.
bool write_thumbnail(const umbra::Picture& picture, std::pair<uint32_t, uint32_t> full_size,
                     const std::filesystem::path& destination);

// The thumbnail of a decoded picture as it lies: fitted into the box computed from
// `full_size` (the upright size a full-size decode has), turned upright by an EXIF
// orientation (1 to 8; anything else leaves it) and brought to sRGB from its profile or EXIF
// colour-space note, in that order, so that only the thumbnail's pixels are converted. None
// when the reduction fails.
std::optional<umbra::Picture> upright_thumbnail(umbra::Picture picture, std::pair<uint32_t, uint32_t> full_size,
                                                std::optional<uint32_t> orientation,
                                                std::optional<std::span<const uint8_t>> profile,
                                                std::optional<std::string_view> colour_space);

// The thumbnail of a decoded full-size picture (upright_thumbnail) encoded as write_jpeg
// encodes it: the bytes write_upright_thumbnail writes. With `glance`, the closer look of
// the thumbnail's own pixels (umbra::looks_of) is kept there too, at no further reduction.
std::optional<std::vector<uint8_t>> upright_thumbnail_jpeg(umbra::Picture picture, std::optional<uint32_t> orientation,
                                                           const std::optional<std::vector<uint8_t>>& profile,
                                                           const std::optional<std::string>& colour_space,
                                                           umbra::Looks* glance = nullptr);

// The thumbnail of a decoded full-size picture (upright_thumbnail) written as a JPEG.
bool write_upright_thumbnail(umbra::Picture picture, std::optional<uint32_t> orientation,
                             const std::optional<std::vector<uint8_t>>& profile,
                             const std::optional<std::string>& colour_space, const std::filesystem::path& destination,
                             std::optional<own_file::Identity>* made = nullptr);

// Makes the photo's thumbnail into a new file at bucketed_path(folder, key): a camera RAW
// file from its best embedded preview (its EXIF orientation and colour note applied), a video
// never, anything else through decode::decode_with_exif. True only when it made the file now:
// anything already standing at the name (another writer's file, a link) is never taken for the
// thumbnail and stays as it is.
bool make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view key);

// A thumbnail made ahead of the row that will record it, in a file of this process's own
// beside its name ("<bucket>/<key>.<process id>.<n>.tmp", the cache writers' temporary form,
// which the launch removes once its process is gone): the row's writer gives it its name
// (library::place_thumbnail) and calls `taken`. The file goes with the last owner otherwise,
// only as the very file its maker wrote (its identity, taken through the descriptor it was
// written through): the name can be foreseen, so another file put there stays, and a draft whose
// maker could not say what it made is left for that clean-up of the launch.
class ThumbnailDraft {
  public:
    explicit ThumbnailDraft(std::filesystem::path path, std::optional<own_file::Identity> made = std::nullopt)
        : path_(std::move(path)), made_(std::move(made)) {}
    ~ThumbnailDraft();
    ThumbnailDraft(const ThumbnailDraft&) = delete;
    ThumbnailDraft& operator=(const ThumbnailDraft&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The file its maker wrote at `path`, as it was when written; none when not known.
    const std::optional<own_file::Identity>& identity() const { return made_; }
    void made(const own_file::Identity& identity) { made_ = identity; }
    // The file took its name (or was removed by whoever took it): nothing is left to remove.
    void taken() { taken_ = true; }

  private:
    std::filesystem::path path_;
    std::optional<own_file::Identity> made_;
    bool taken_ = false;
};
// A fresh draft name for the thumbnail of `key` in `folder` (nothing is created).
std::filesystem::path thumbnail_draft_path(const std::filesystem::path& folder, std::string_view key);
// The thumbnail of `source` made as make_thumbnail makes it, into a new draft; none when none
// could be made.
std::shared_ptr<ThumbnailDraft> make_thumbnail_draft(const std::filesystem::path& source,
                                                     const std::filesystem::path& folder, std::string_view key);
// A thumbnail encoded already (upright_thumbnail_jpeg), written into a new draft; none when it
// could not be written.
std::shared_ptr<ThumbnailDraft> thumbnail_draft_of_jpeg(std::span<const uint8_t> jpeg,
                                                        const std::filesystem::path& folder, std::string_view key);

}  // namespace imaging
