/*
 * Chooses names and folders for unpacked RAW files and writes the two files that stand beside one:
 * an XMP xside and a JPG taken from the RAW file's embedded previews. The naming half creates
 * nothing; it turns a recorded name, a date and a digest into a path that was free when checked.
 * The writing half follows a fixed order: pick a name, draw a token, let the caller record both
 * through `intent`, then hand the bytes to `own_file::write_owned` with the caller's `identity`
 * callback. Recording has to come before creation, because the record is what ties a leftover file
 * to its run.
 */
#include "undng/place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "imaging/pictures.h"
#include "library/own_file.h"
#include "platform/digest.h"
#include "sorting/organize.h"

namespace undng {

namespace fs = std::filesystem;

namespace {

// `write_xside` writes this text and `xside_from_dng` later compares against it byte for byte.
// Changing even its white space would make xsides already on disk read as holding metadata from
// their DNG.
constexpr const char* kEmptyPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"/>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

std::string trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

// Decodes one UTF-8 character at `i` (the text is valid UTF-8).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t len) {
    // The cast to unsigned matters where plain char is signed: a byte such as 0xE2 would otherwise
    // turn negative before masking and shifting. As a worked case, the bytes E2 82 AC give 0x2000
    // | 0x80 | 0x2C, which is 0x20AC.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (len == 1) return b(0);
    if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (len == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Reduces a recorded name to one path component, or to an empty string when nothing usable is
// left, which the caller must handle. The lossy conversion comes first because `code_point_at`
// reads continuation bytes without checking them.
std::string safe_base_name(std::string_view original) {
    const std::string text = core::utf8_lossy(original);
    std::string_view last = text;
    if (const auto cut = last.find_last_of("\\/"); cut != std::string_view::npos) last = last.substr(cut + 1);
    const std::string trimmed = trim_dots(core::trim_white_space(last));
    std::string out;
    for (std::size_t i = 0; i < trimmed.size();) {
        // At least one byte is consumed per round, so a reported length of 0 cannot stall the
        // loop.
        const std::size_t len = std::max<std::size_t>(1, core::utf8_char_length(trimmed, i));
        const char32_t c = code_point_at(trimmed, i, len);
        // Control characters are dropped before the list is searched, since strchr would match a
        // zero character on the list's own terminator. The `c < 0x80` test below keeps the cast
        // from folding a wider character onto a listed one: U+013A would become 0x3A, a colon.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            // dropped
        } else if (c < 0x80 && std::strchr("<>:\"|?*\\/", static_cast<char>(c)) != nullptr) {
            out += '_';
        } else {
            out.append(trimmed, i, len);
        }
        i += len;
    }
    std::string result(core::trim_white_space(out));
    // Dots can come back after the trimming above: ". . ." loses its outer dots, leaving " . ",
    // and the second white space trim makes that ".".
    if (result == "." || result == "..") result.clear();
    return result;
}

// The longest file name the file systems the program runs on take, in bytes.
constexpr std::size_t kNameMax = 255;

// `stem` + `tail` within kNameMax bytes: the stem is cut at a character boundary when the
// whole would be longer (the tail, a tag and the extension, stays whole).
std::string fitted(std::string_view stem, std::string_view tail) {
    if (stem.size() + tail.size() <= kNameMax) return std::string(stem) + std::string(tail);
    // With the tail ".jpg" 251 bytes remain for the stem. Getting here means the stem is longer
    // than `keep`, so reading `stem[keep]` below stays in range.
    std::size_t keep = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    keep = std::min(keep, stem.size());
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    std::string out(core::trim_white_space(stem.substr(0, keep)));
    return out + std::string(tail);
}

// `used` has to hold paths lowered in this same way, or a name promised earlier in the run is not
// recognised. Lowering makes names that differ only in case collide.
bool taken(const fs::path& candidate, const std::set<std::string>& used) {
    return core::exists_no_follow(candidate) || used.contains(core::unicode_lower(core::path_text(candidate)));
}

}  // namespace

// Gives the file name of a photo row with this hash. A failed query also gives nullopt, so that
// result does not prove the library lacks the bytes.
std::optional<std::string> find_library_copy(catalog::Connection& conn, std::string_view blake3) {
    if (blake3.empty()) return std::nullopt;
    auto st = conn.prepare("SELECT rel_path, original_name FROM photos WHERE hash=?1 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, blake3);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const std::string rel = st->column_text(0);
    const auto cut = rel.find_last_of("\\/");
    std::string name = cut == std::string::npos ? rel : rel.substr(cut + 1);
    // Reached when the path is empty or ends in a separator; the name returned can still be empty
    // if the row has no original name.
    if (name.empty()) name = st->column_text(1);
    return name;
}

// A category folder that fails or is absent falls through to the dated layout, so the caller gets
// a path in each case. March 2021 gives 2021/03 under `base`; the day matters only to the category
// folder.
fs::path output_folder(catalog::Connection& conn, const settings::Settings& s, const fs::path& base,
                       const std::optional<CaptureDate>& date, bool library_folder) {
    if (!date) return base / "Undated";
    if (library_folder)
        if (auto folder = organize::category_folder_path(conn, s, "others", date->year, date->month, date->day);
            folder && *folder)
            return **folder;
    return base / fmt::format("{:04}", date->year) / fmt::format("{:02}", date->month);
}

// Tries the plain name, then one with a digest tag, then numbered ones: DSC_1.NEF,
// DSC_1_0a1b2c3d.NEF, DSC_1_0a1b2c3d_2.NEF. `used` is only read here, so the caller must add the
// returned path before asking for the next file, or both may get the same one.
fs::path free_output_path(const fs::path& folder, std::string_view original_name, std::string_view digest,
                          const std::set<std::string>& used) {
    std::string tag(digest.substr(0, std::min<std::size_t>(8, digest.size())));
    // A short digest is padded on the left, so "ab" becomes "000000ab" and the tag has eight
    // characters.
    if (tag.size() < 8) tag.insert(0, 8 - tag.size(), '0');
    std::string name = safe_base_name(original_name);
    if (name.empty()) name = "original_" + tag + ".NEF";
    std::string stem = name, ext = ".NEF";
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // An "extension" so long that no tag would fit beside it is part of the stem: the name is
    // shortened there instead.
    const bool plain_ext = ext.size() + 34 <= kNameMax;
    if (!plain_ext) {
        stem = name;
        ext.clear();
    }
    // A recorded name longer than a file name can be is shortened, its extension kept.
    const std::string first_name = name.size() <= kNameMax ? name : fitted(stem, ext);
    if (const fs::path first = folder / first_name; !taken(first, used)) return first;
    const std::string tagged_ext = plain_ext ? ext : std::string(".NEF");
    if (const fs::path tagged = folder / fitted(stem, "_" + tag + tagged_ext); !taken(tagged, used)) return tagged;
    for (int n = 2; n <= 999; ++n)
        if (const fs::path p = folder / fitted(stem, fmt::format("_{}_{}{}", tag, n, tagged_ext)); !taken(p, used))
            return p;
    // Placed with a rename that refuses an existing name, so even this one never replaces.
    return folder / fitted(stem, "_" + std::string(digest) + tagged_ext);
}

// Skips the comment line `write_xside` puts first and checks whether the rest is the empty packet.
// Text without a line break cannot be that packet and counts as coming from the DNG.
bool xside_from_dng(std::string_view content) {
    const auto line_end = content.find('\n');
    return line_end == std::string_view::npos || content.substr(line_end + 1) != kEmptyPacket;
}

Result<XsideWritten> write_xside(const fs::path& raw, std::string_view dng_path, const std::optional<std::string>& xmp,
                                 const XsideRecord& record) {
    const fs::path folder = raw.parent_path();
    const std::string raw_name = raw.filename().string();
    const std::string stem = raw.stem().string();
    bool shared_stem = false;
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path other = it->path();
        if (other.filename() == raw.filename()) continue;
        // DSC_1.NEF next to DSC_1.JPG gets DSC_1.NEF.xmp, so the xside belongs clearly to one of
        // them; alone it gets DSC_1.xmp. An existing DSC_1.xmp shares the stem too and so also
        // leads to the longer name.
        if (other.stem().string() == stem) {
            shared_stem = true;
            break;
        }
    }
    const fs::path side = shared_stem ? fs::path(raw.string() + ".xmp") : fs::path(raw).replace_extension("xmp");
    if (core::exists_no_follow(side))
        return fail(fmt::format("{} already has an xside beside it, so it was left alone.", raw_name));

    // XML forbids two hyphens in a row inside a comment, so a path holding "a--b" is written as
    // "a__b".
    std::string comment(dng_path);
    for (std::size_t at = comment.find("--"); at != std::string::npos; at = comment.find("--", at))
        comment.replace(at, 2, "__");
    std::string content = "<!-- Unpacked by Orrerium from " + comment + " -->\n";
    content += xmp ? *xmp + "\n" : std::string(kEmptyPacket);

    if (!record.intent || !record.identity)
        return fail(fmt::format("{}: no name was recorded for the xside", core::path_text(side)));
    auto token = own_file::new_token();
    if (!token) return fail(fmt::format("{}: {}", core::path_text(side), token.error()));
    // Recorded before anything is created under it: a kill from here on leaves only what the
    // record names as the run's.
    if (auto noted = record.intent(side, *token); !noted)
        return fail(fmt::format("{}: {}", core::path_text(side), noted.error()));
    // Placed without replacing anything: a file that turns up in the meantime is not written over.
    auto placed = own_file::write_owned(side, *token, content, record.identity);
    if (!placed) {
        if (placed.error().kind == own_file::PlaceFailure::Taken)
            return fail(fmt::format("{} already has an xside beside it, so it was left alone.", raw_name));
        return fail(fmt::format("{}: {}", core::path_text(side), placed.error().message));
    }
    // Length and hash cover the whole content, comment line included, and come from memory rather
    // than from reading the file back.
    const auto written = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return XsideWritten{side, content.size(), platform::blake3_hex(written), xmp.has_value()};
}

Result<std::variant<CameraJpeg, NoPreview>> write_camera_jpeg(const fs::path& raw, const JpegRecord& record) {
    std::error_code ec;
    // The status is taken without following links, so a symbolic link at this path is refused even
    // if it leads to a regular file.
    if (!fs::is_regular_file(fs::symlink_status(raw, ec)) || ec)
        return fail(fmt::format("{} was not there when the JPG step reached it", core::path_text(raw)));
    auto previews = imaging::embedded_previews(raw);
    // Points into `previews`, which must stay alive and unchanged until the bytes are written
    // below.
    const imaging::EmbeddedPreview* best = nullptr;
    uint64_t best_area = 0;
    for (const auto& p : previews) {
        if (!p.frame || p.frame->components != 3) continue;
        const uint64_t area = uint64_t{p.frame->width} * p.frame->height;
        // On equal areas the later preview wins.
        if (best == nullptr || area >= best_area) {
            best = &p;
            best_area = area;
        }
    }
    // Having no three-component preview is a successful outcome, not an error.
    if (best == nullptr) return std::variant<CameraJpeg, NoPreview>{NoPreview{}};

    CameraJpeg out;
    if (const auto dims = imaging::exif_pixel_dimensions(raw)) {
        const uint64_t raw_long = std::max(dims->first, dims->second);
        const uint64_t jpeg_long = std::max(best->frame->width, best->frame->height);
        // Compares long edges with a two percent allowance: against 6000 pixels, a preview of 5880
        // passes and one of 5879 is flagged. A RAW length of zero is flagged as well.
        out.below_full_size = raw_long == 0 || jpeg_long * 100 < raw_long * 98;
    }

    const fs::path folder = raw.has_parent_path() ? raw.parent_path() : fs::path(".");
    std::string name = raw.filename().string();
    std::string stem = name.empty() ? std::string("original") : name;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
    // Yields DSC_1.jpg, then DSC_1_2.jpg up to _999. Number 1000 uses a hash of the RAW file's
    // path, not of the picture.
    const auto candidate = [&](int n) {
        if (n == 1) return folder / fitted(stem, ".jpg");
        if (n <= 999) return folder / fitted(stem, fmt::format("_{}.jpg", n));
        platform::Blake3 h;
        h.update(core::path_text(raw));
        return folder / fitted(stem, "_" + h.hex() + ".jpg");
    };
    if (!record.intent || !record.identity)
        return fail(fmt::format("{}: no name was recorded for the JPG", core::path_text(candidate(1))));
    auto token = own_file::new_token();
    if (!token) return fail(fmt::format("{}: {}", core::path_text(candidate(1)), token.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(best->bytes.data()), best->bytes.size());
    out.bytes = bytes.size();
    out.hash = platform::blake3_hex(best->bytes);
    std::string last;
    for (int n = 1; n <= 1000; ++n) {
        const fs::path target = candidate(n);
        // The last candidate skips this check, so its attempt always runs and `last` holds a
        // message when the loop ends without success.
        if (n <= 999 && core::exists_no_follow(target)) continue;
        // Recorded before anything is created under it: a kill from here on leaves only what
        // the record names as the run's.
        if (auto noted = record.intent(target, *token, out.hash, out.bytes); !noted)
            return fail(fmt::format("{}: {}", core::path_text(target), noted.error()));
        auto placed = own_file::write_owned(target, *token, bytes, record.identity);
        if (placed) {
            out.path = target;
            return std::variant<CameraJpeg, NoPreview>{out};
        }
        last = fmt::format("{}: {}", core::path_text(target), placed.error().message);
        // Only a name taken in the meantime moves on to the next candidate, which is recorded
        // afresh under the same token. Other failures would not be cured by another name.
        if (placed.error().kind != own_file::PlaceFailure::Taken) break;
    }
    return fail(std::move(last));
}

}  // namespace undng
