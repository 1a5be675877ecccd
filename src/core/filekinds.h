// Kinds of file by name: the extensions of camera RAW files, of videos and of every picture
// the importer takes, and the helpers that read an extension off a name or a path.
// Extensions are kept lower-case and without their dot.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::array<std::string_view, 28> kRawExtensions = {
    "dng", "arw", "cr2", "cr3", "nef", "nrw", "orf", "rw2", "raf", "srw", "pef", "crw", "sr2", "srf",
    "mrw", "dcr", "kdc", "erf", "mef", "rwl", "ptx", "x3f", "3fr", "fff", "iiq", "cap", "mos", "gpr"};

inline constexpr std::array<std::string_view, 10> kVideoExtensions = {"mp4", "mov", "m4v", "avi",  "wmv",
                                                                      "mkv", "mts", "3gp", "webm", "m2ts"};

// Every picture the importer takes: the ordinary formats, then the RAW ones above.
inline constexpr std::array<std::string_view, 55> kPictureExtensions = {
    "jpg", "jpeg", "jpe", "jfif", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif", "avif", "jxl",
    "qoi", "tga",  "ico", "exr",  "hdr", "pnm", "pbm", "pgm", "ppm",  "pam",  "dds",  "psd",  "psb",  "dng",
    "arw", "cr2",  "cr3", "nef",  "nrw", "orf", "rw2", "raf", "srw",  "pef",  "crw",  "sr2",  "srf",  "mrw",
    "dcr", "kdc",  "erf", "mef",  "rwl", "ptx", "x3f", "3fr", "fff",  "iiq",  "cap",  "mos",  "gpr"};

// Whether a lower-case extension is in the list of its kind.
bool is_raw_extension(std::string_view lower_extension);
bool is_video_extension(std::string_view lower_extension);
bool is_picture_extension(std::string_view lower_extension);

// The extension of the last name of a path text (a bare file name included), without the
// dot; none when that name has no dot, starts with its only dot, or is "." or "..".
// Trailing slashes are ignored.
std::optional<std::string_view> file_extension(std::string_view path);

// The extension of `path`'s last name, lower-case; empty when there is none or it is not
// valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);

// `file_extension` of a path text, lower-case; empty when there is none. Unlike
// `lower_extension`, bytes that are not UTF-8 are kept as they are.
std::string lower_extension_text(std::string_view path);

// The text after the last dot anywhere in `text`, lower-case; empty without a dot. Older
// name tests cut this way: unlike `file_extension`, a name that starts with its only dot
// (".NEF") has the extension "nef", and slashes are not looked at.
std::string lower_after_last_dot(std::string_view text);

// Whether `path` itself (a link is not followed) is a plain file.
bool is_plain_file(const std::filesystem::path& path);

// Whether `path`, or what a link there leads to, is a plain file.
bool is_file_following_links(const std::filesystem::path& path);

// What kind of file a name stands for, decided on the name alone: a camera RAW, a picture,
// a picture whose name marks it as a screen capture, a video, or a Photoshop document.
// Import counts and the library statistics sort files by it.
enum class FileKind { raw = 0, nonraw = 1, likely_screenshot = 2, video = 3, other = 4 };
FileKind file_kind(std::string_view file_name);

}  // namespace core
