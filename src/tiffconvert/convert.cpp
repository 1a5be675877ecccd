#include "tiffconvert/convert.h"

#include <jpeglib.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/jpeg_frame.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/exif.h"
#include "metadata/exiv2_file.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/sysinfo.h"
#include "sidecars/sidecars.h"
#include "tiffconvert/pending.h"
#include "tiffconvert/structure.h"

namespace tiffconvert {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMaxJpegSide = 65535;
// The most pixels a conversion decodes, as for every other picture Orrerium opens: a header
// that claims more (a few bytes can claim 65,535 × 65,535) is refused before any memory is
// taken for it.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// How often a name taken between choosing it and placing the JPEG is chosen again.
constexpr int kPlacingTries = 16;

// The decoded scan as libtiff hands it over: one packed ABGR value a pixel, rows top to
// bottom as stored. The JPEG rows are made from it one at a time.
struct TiffRaster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

int keep_tiff_message(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* out = static_cast<std::string*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (out && out->empty()) *out = module && *module ? fmt::format("{}: {}", module, text) : std::string(text);
    return 1;
}
int drop_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::expected<TiffRaster, std::string> decode_tiff_pixels(const fs::path& path) {
    std::string message;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return std::unexpected("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_tiff_message, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, drop_tiff_warning, nullptr);
    TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tiff) return std::unexpected(message.empty() ? std::string("libtiff could not open the file") : message);

    std::expected<TiffRaster, std::string> out = std::unexpected(std::string());
    TIFFRGBAImage img;
    char why[1024] = {0};
    if (!TIFFRGBAImageOK(tiff, why) || !TIFFRGBAImageBegin(&img, tiff, 0, why)) {
        out = std::unexpected(std::string(why));
    } else {
        // Pixels as stored: the EXIF copy carries the orientation, so turning them here
        // would turn the photo twice.
        img.req_orientation = img.orientation;
        if (img.width == 0 || img.height == 0 || img.width > kMaxJpegSide || img.height > kMaxJpegSide) {
            out = std::unexpected(fmt::format("JPEG encode failed: a JPEG holds at most {} by {} pixels, this TIFF is {}x{}",
                                              kMaxJpegSide, kMaxJpegSide, img.width, img.height));
        } else if (uint64_t{img.width} * img.height > kMaxPixels) {
            out = std::unexpected(fmt::format("the TIFF claims {}x{} pixels, past the size Orrerium will decode",
                                              img.width, img.height));
        } else {
            TiffRaster raster{img.width, img.height, {}};
            raster.pixels.resize(std::size_t{img.width} * img.height);
            if (!TIFFRGBAImageGet(&img, raster.pixels.data(), img.width, img.height))
                out = std::unexpected(message.empty() ? std::string("libtiff could not read the pixels") : message);
            else
                out = std::move(raster);
        }
        TIFFRGBAImageEnd(&img);
    }
    TIFFClose(tiff);
    return out;
}

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_error_jump(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// The colour space a profile describes, from its header ("RGB ", "GRAY", "CMYK", ...).
std::string_view profile_space(const std::vector<uint8_t>& icc) {
    if (icc.size() < 128) return {};
    return std::string_view(reinterpret_cast<const char*>(icc.data()) + 16, 4);
}

// Baseline JPEG, JFIF, the standard tables, every component at full resolution: three for
// colour, or one when the scan is grey and its profile is a grey one, which only a grey JPEG
// can carry. The profile goes in only when it describes the JPEG's own channels: a
// profile of another kind would make every colour-managed program read the colours wrong.
struct JpegShape {
    bool grey = false;
    const std::vector<uint8_t>* profile = nullptr;  // none: no profile goes in
};

std::expected<std::vector<uint8_t>, std::string> encode_jpeg_shaped(const TiffRaster& pic, uint8_t quality,
                                                                    const JpegShape& shape) {
    const bool grey = shape.grey;
    jpeg_compress_struct cinfo{};
    JpegErrorManager err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> row(std::size_t{pic.width} * (grey ? 1 : 3));
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpeg_error_jump;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return std::unexpected(fmt::format("JPEG encode failed: {}", err.message));
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = pic.width;
    cinfo.image_height = pic.height;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    if (shape.profile)
        jpeg_write_icc_profile(&cinfo, shape.profile->data(), static_cast<unsigned int>(shape.profile->size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint32_t* from = pic.pixels.data() + std::size_t{cinfo.next_scanline} * pic.width;
        for (uint32_t x = 0; x < pic.width; ++x) {
            if (grey) {
                row[x] = static_cast<uint8_t>(TIFFGetR(from[x]));
            } else {
                row[3 * std::size_t{x}] = static_cast<uint8_t>(TIFFGetR(from[x]));
                row[3 * std::size_t{x} + 1] = static_cast<uint8_t>(TIFFGetG(from[x]));
                row[3 * std::size_t{x} + 2] = static_cast<uint8_t>(TIFFGetB(from[x]));
            }
        }
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const TiffRaster& pic, uint8_t quality,
                                                             uint16_t samples_per_pixel,
                                                             const std::optional<std::vector<uint8_t>>& icc) {
    const std::string_view space = icc ? profile_space(*icc) : std::string_view();
    JpegShape shape;
    shape.grey = samples_per_pixel == 1 && space == "GRAY";
    if (shape.grey || space == "RGB ") shape.profile = &*icc;
    return encode_jpeg_shaped(pic, quality, shape);
}

std::optional<std::vector<uint8_t>> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}

// The TIFF's EXIF into the JPEG's bytes, in memory, leaving out the tags that describe the
// TIFF's own pixel layout (they would lie about the JPEG) and the blocks the JPEG carries
// elsewhere. The JPEG as it was when the TIFF has no EXIF to give or it cannot be written:
// a copy without EXIF is still the photograph.
std::vector<uint8_t> with_exif(const fs::path& tiff, std::vector<uint8_t> jpeg) {
    // Image structure (sizes, strips, tiles, samples, compression), the colour profile and
    // the XMP packet, by tag number in the first directory.
    static constexpr uint16_t kLayoutTags[] = {254, 255, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284,
                                               317, 320, 322, 323, 324, 325, 330, 338, 339, 347, 700, 34675};
    try {
        metadata::exif_library_ready();
        auto source = metadata::open_image(tiff);
        if (!source.get()) return jpeg;
        source->readMetadata();
        Exiv2::ExifData exif;
        for (const auto& datum : source->exifData()) {
            // Only the first image's directory and the EXIF, GPS and interoperability blocks:
            // a second page's or a thumbnail's tags describe pictures the JPEG does not hold.
            const std::string group = datum.groupName();
            if (group != "Image" && group != "Photo" && group != "GPSInfo" && group != "Iop") continue;
            if (group == "Image" && std::find(std::begin(kLayoutTags), std::end(kLayoutTags), datum.tag()) !=
                                        std::end(kLayoutTags))
                continue;
            exif.add(datum);
        }
        if (exif.empty()) return jpeg;
        // The writer works on the bytes in memory: no name is opened for it, so nothing standing
        // at one (a link put where the copy will go) is ever written through.
        auto target = metadata::open_image_bytes(jpeg);
        if (!target.get()) return jpeg;
        target->readMetadata();
        target->setExifData(exif);
        target->writeMetadata();
        Exiv2::BasicIo& io = target->io();
        if (io.open() != 0) return jpeg;
        std::vector<uint8_t> out(static_cast<std::size_t>(io.size()));
        const long read = out.empty() ? 0 : io.read(out.data(), static_cast<long>(out.size()));
        io.close();
        if (read != static_cast<long>(out.size())) return jpeg;
        return out;
    } catch (...) {
        return jpeg;
    }
}

// Reads the whole open file from its start into `out`; false when it cannot be read whole.
bool read_back(int fd, std::vector<uint8_t>& out, std::size_t expected) {
    out.assign(expected + 1, 0);
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    out.resize(at);
    return true;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}
// The ordinary file `name` leads to in the held folder, a link not followed.
std::optional<FileIdentity> identity_at(const library::HeldFolder& folder, const std::string& name) {
    const auto st = folder.look(name);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return FileIdentity{st->st_dev, st->st_ino};
}

std::function<void(const fs::path&)>& temporary_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

// The TIFF's XMP: its side file when it has one (none when that cannot be read), else the
// packet stored in the TIFF.
std::optional<std::string> tiff_xmp(const fs::path& tiff, const TiffFacts& facts) {
    if (auto side = sidecars::find_sidecar_file(tiff)) {
        auto bytes = read_whole(*side);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    return facts.xmp;
}

std::string stem_of(const fs::path& file) {
    const std::string name = file.filename().string();
    if (!core::utf8_valid(name)) return "converted";
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string system_error(int err) { return "I/O error: " + core::errno_text(err); }

// Writes the side file beside the JPEG `jpeg` of `dest` under the name the import looks for; a
// name already taken keeps its file (the packet still travels inside the JPEG).
void write_side_file(const library::HeldFolder& dest, const std::string& jpeg, const std::string& packet) {
    const std::string side = sidecars::new_sidecar_path(fs::path(jpeg)).filename().string();
    auto tmp = file_acts::temporary_in(dest, side + ".qz_tiffconvert_tmp.", "");
    if (!tmp || !tmp->write(packet)) return;
    (void)tmp->place_in_folder_code(side);
}

struct OneResult {
    enum class Kind { Converted, Kept, Error, Refused } kind = Kind::Error;
    std::vector<std::string> reasons;
    std::string error;
    std::string jpeg;  // its name in the destination
    std::string hash;  // of the bytes written and read back
};

OneResult convert_one(const fs::path& tiff, const HoldDestination& hold, uint8_t quality) {
    OneResult r;
    if (!is_tiff_file(tiff)) {
        r.error = "not a TIFF file";
        return r;
    }
    auto facts = read_tiff_facts(tiff);
    if (!facts) {
        r.error = facts.error().text();
        return r;
    }
    auto verdict = classify(*facts);
    if (verdict.keep) {
        r.kind = OneResult::Kind::Kept;
        r.reasons = std::move(verdict.reasons);
        return r;
    }
    const DestinationHold held = hold();
    if (held.refusal) {
        r.kind = OneResult::Kind::Refused;
        r.error = *held.refusal;
        return r;
    }
    if (!held.folder) {
        r.error = system_error(held.error);
        return r;
    }
    const library::HeldFolder& dest = *held.folder;
    auto pixels = decode_tiff_pixels(tiff);
    if (!pixels) {
        r.error = TiffReadError{TiffReadError::Kind::Decode, pixels.error()}.text();
        return r;
    }
    const std::string stem = stem_of(tiff);
    auto jpeg = encode_jpeg(*pixels, quality, facts->samples_per_pixel, facts->icc_profile);
    pixels->pixels = {};
    if (!jpeg) {
        r.error = TiffReadError{TiffReadError::Kind::Decode, jpeg.error()}.text();
        return r;
    }
    // The EXIF and the XMP go into the bytes in memory, and the copy is checked there: the
    // picture at the TIFF's size, or it is not kept.
    std::vector<uint8_t> bytes = with_exif(tiff, std::move(*jpeg));
    const auto packet = tiff_xmp(tiff, *facts);
    if (packet)
        if (auto spliced = fullcopy_xmp::splice_xmp_jpeg(bytes, *packet)) bytes = std::move(*spliced);
    const auto frame = fullcopy_xmp::jpeg_frame_info(bytes);
    if (!frame || frame->width != facts->width || frame->height != facts->height) {
        r.error = TiffReadError{TiffReadError::Kind::Decode,
                                "converted JPEG failed its own dimension check; nothing was kept"}.text();
        return r;
    }
    // A new file only, never through a link, under a name nobody can prepare: anyone who can
    // write the destination folder cannot lead the copy into another file. Written and read
    // back through the one descriptor it was created with, never by opening its name again;
    // removed with `temp` unless it takes its place.
    auto temp = file_acts::temporary_in(dest, stem + ".qz_tiffconvert_tmp.", ".jpg", false, true);
    if (!temp) {
        r.error = "I/O error: " + temp.error();
        return r;
    }
    const fs::path tmp = temp->path();
    const std::string tmp_name = temp->name();
    if (auto written = temp->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !written) {
        r.error = "I/O error: " + written.error();
        return r;
    }
    if (::fsync(temp->fd()) != 0) {
        r.error = system_error(errno);
        return r;
    }
    if (temporary_observer()) temporary_observer()(tmp);
    std::vector<uint8_t> back;
    const auto own = identity_of_fd(temp->fd());
    if (!read_back(temp->fd(), back, bytes.size()) || back != bytes || !own) {
        r.error = "I/O error: the converted JPEG did not read back as it was written; nothing was kept";
        return r;
    }
    const std::string hash = platform::blake3_hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
    back = {};
    bytes = {};
    // Placed only while its name still leads to the file written: one put in its place (a
    // link to another file included) is never given a photo's name.
    const auto changed = [&] {
        r.error = "I/O error: the converted JPEG's temporary was replaced by another file before it took its name; "
                  "nothing was kept";
        return r;
    };
    if (identity_at(dest, tmp_name) != own) return changed();
    auto placed = place_without_replacing(*temp, [&] { return free_name(dest, stem, "jpg"); });
    if (!placed) {
        r.error = system_error(placed.error());
        return r;
    }
    const std::string target = *placed;
    if (identity_at(dest, target) != own) return changed();
    if (packet) write_side_file(dest, target, *packet);
    r.hash = hash;
    r.kind = OneResult::Kind::Converted;
    r.jpeg = target;
    return r;
}

}  // namespace

void observe_temporary_written(std::function<void(const fs::path& temporary)> observer) {
    temporary_observer() = std::move(observer);
}

std::string free_name(const library::HeldFolder& folder, std::string_view stem, std::string_view ext) {
    std::string plain = fmt::format("{}.{}", stem, ext);
    if (!folder.look(plain)) return plain;
    for (int n = 2; n <= 9999; ++n) {
        std::string numbered = fmt::format("{} ({}).{}", stem, n, ext);
        if (!folder.look(numbered)) return numbered;
    }
    return fmt::format("{}.{}.{}", stem, ::getpid(), ext);
}

std::expected<std::string, int> place_without_replacing(file_acts::Temporary& tmp,
                                                        const std::function<std::string()>& choose) {
    int error = EEXIST;
    for (int i = 0; i < kPlacingTries && error == EEXIST; ++i) {
        std::string target = choose();
        error = tmp.place_in_folder_code(target);
        if (error == 0) return target;
    }
    return std::unexpected(error);
}

ConvertReport convert_tiffs(const std::vector<fs::path>& tiffs, const library::HeldFolder& dest, uint8_t quality) {
    return convert_tiffs(tiffs, [&] { return DestinationHold{&dest, std::nullopt, 0}; }, quality);
}

ConvertReport convert_tiffs(const std::vector<fs::path>& tiffs, const HoldDestination& hold, uint8_t quality) {
    ConvertReport report;
    const library::HeldFolder* dest = nullptr;
    const HoldDestination remembered = [&] {
        DestinationHold held = hold();
        dest = held.folder;
        return held;
    };
    for (const auto& tiff : tiffs) {
        ++report.scanned;
        auto one = convert_one(tiff, remembered, quality);
        switch (one.kind) {
            case OneResult::Kind::Refused: report.refusal = std::move(one.error); return report;
            case OneResult::Kind::Kept: report.kept.emplace_back(tiff, std::move(one.reasons)); break;
            case OneResult::Kind::Error: report.errors.emplace_back(tiff, std::move(one.error)); break;
            case OneResult::Kind::Converted: {
                ++report.converted_count;
                report.converted.push_back({tiff, dest->path_of(one.jpeg), std::move(one.hash)});
                break;
            }
        }
    }
    return report;
}

}  // namespace tiffconvert
