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
#include <iterator>
#include <optional>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/jpeg_frame.h"
#include "fullcopy/jpeg_xmp.h"
#include "library/proven_read.h"
#include "metadata/exif.h"
#include "metadata/exiv2_file.h"
#include "metadata/side_files.h"
#include "metadata/xmp_sidecar.h"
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

// The TIFF's EXIF that its JPEG takes, read from the scan's held bytes: the tags that describe
// the TIFF's own pixel layout (they would lie about the JPEG) and the blocks the JPEG carries
// elsewhere are left out. None when the TIFF has none to give or it cannot be read: a copy
// without EXIF is still the photograph.
Exiv2::ExifData scan_exif(const fs::path& held) {
    // Image structure (sizes, strips, tiles, samples, compression), the colour profile and
    // the XMP packet, by tag number in the first directory.
    static constexpr uint16_t kLayoutTags[] = {254, 255, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284,
                                               317, 320, 322, 323, 324, 325, 330, 338, 339, 347, 700, 34675};
    Exiv2::ExifData exif;
    try {
        metadata::exif_library_ready();
        auto source = metadata::open_image(held);
        if (!source.get()) return {};
        source->readMetadata();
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
    } catch (...) {
        return {};
    }
    return exif;
}

// The EXIF into the JPEG's bytes, in memory; the JPEG as it was when there is none or it
// cannot be written.
std::vector<uint8_t> with_exif(const Exiv2::ExifData& exif, std::vector<uint8_t> jpeg) {
    if (exif.empty()) return jpeg;
    try {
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

std::function<void(const fs::path&)>& decoding_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

// The TIFF's XMP: the side file the catalog pairs with it when it has one, read beside the proven
// scan through the folder the proof holds (none when it cannot be read whole, or is larger than
// any side file the import reads), and only while it holds the bytes its row records when the row
// records them; else the packet stored in the scan's bytes.
std::optional<std::string> tiff_xmp(const file_guard::Proven& tiff, const std::optional<Scan::Side>& paired,
                                     const TiffFacts& facts) {
    if (!paired) return facts.xmp;
    auto side = proven_read::read_beside(tiff, paired->name, metadata::kMaxSidecarBytes);
    if (!side) return std::nullopt;
    if (!side->ordinary) return facts.xmp;
    if (side->bytes && paired->recorded) {
        const auto& [size, hash] = *paired->recorded;
        const auto* data = reinterpret_cast<const uint8_t*>(side->bytes->data());
        // Changed since its row was written: not the side file the row means.
        if (side->bytes->size() != size || platform::blake3_hex(std::span(data, side->bytes->size())) != hash)
            return facts.xmp;
    }
    return side->bytes;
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
    std::vector<std::string> plain;
    std::string error;
    std::string jpeg;         // its name in the destination
    std::string hash;         // of the bytes written and read back
    std::string source_hash;  // of the scan's bytes, as proven
};

OneResult convert_one(const Scan& scan, const HoldDestination& hold, uint8_t quality) {
    OneResult r;
    const fs::path& tiff = scan.path;
    if (!has_tiff_name(tiff)) {
        r.error = "not a TIFF file";
        return r;
    }
    // The scan is read only as proven, and only once: every reading below (its directories, its
    // pixels, its EXIF, its packet) is of the bytes held here, which nothing can change, so a
    // file put at its name meanwhile is never what its JPEG is made of.
    if (!scan.prove) {
        r.error = "not converted: nothing says which photo it is";
        return r;
    }
    auto proven = scan.prove();
    if (!proven) {
        r.error = "not converted: " + proven.error().what;
        return r;
    }
    std::optional<proven_read::Held> held;
    if (auto bytes = proven_read::hold(*proven, file_guard::Act::Export)) held = std::move(*bytes);
    else {
        r.error = "not converted: " + bytes.error().what;
        return r;
    }
    auto facts = read_tiff_facts(held->path());
    if (!facts) {
        r.error = facts.error().text();
        return r;
    }
    auto verdict = classify(*facts);
    if (verdict.keep) {
        r.kind = OneResult::Kind::Kept;
        r.reasons = std::move(verdict.reasons);
        r.plain = std::move(verdict.plain);
        return r;
    }
    const DestinationHold into = hold();
    if (into.refusal) {
        r.kind = OneResult::Kind::Refused;
        r.error = *into.refusal;
        return r;
    }
    if (!into.folder) {
        r.error = system_error(into.error);
        return r;
    }
    const library::HeldFolder& dest = *into.folder;
    if (decoding_observer()) decoding_observer()(tiff);
    auto pixels = decode_tiff_pixels(held->path());
    if (!pixels) {
        r.error = TiffReadError{TiffReadError::Kind::Decode, pixels.error()}.text();
        return r;
    }
    const Exiv2::ExifData exif = scan_exif(held->path());
    const auto packet = tiff_xmp(*proven, scan.side, *facts);
    const std::string source_hash = held->hash();
    held.reset();  // the scan's bytes are not needed again: their memory goes before the JPEG's is taken
    const std::string stem = stem_of(tiff);
    auto jpeg = encode_jpeg(*pixels, quality, facts->samples_per_pixel, facts->icc_profile);
    pixels->pixels = {};
    if (!jpeg) {
        r.error = TiffReadError{TiffReadError::Kind::Decode, jpeg.error()}.text();
        return r;
    }
    // The EXIF and the XMP go into the bytes in memory, and the copy is checked there: the
    // picture at the TIFF's size, or it is not kept.
    std::vector<uint8_t> bytes = with_exif(exif, std::move(*jpeg));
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
    // A scan changed or replaced while it was converted is no longer what its JPEG shows: the
    // copy does not take a name, and nothing is recorded for it.
    if (!proven->still_the_same()) {
        r.error = "the TIFF changed while it was being converted, so the JPEG made from it was not kept; convert it "
                  "again once it stays as it is";
        return r;
    }
    auto placed = place_without_replacing(*temp, [&] { return free_name(dest, stem, "jpg"); });
    if (!placed) {
        r.error = system_error(placed.error());
        return r;
    }
    const std::string target = *placed;
    if (identity_at(dest, target) != own) return changed();
    if (packet) write_side_file(dest, target, *packet);
    r.hash = hash;
    r.source_hash = source_hash;
    r.kind = OneResult::Kind::Converted;
    r.jpeg = target;
    return r;
}

}  // namespace

void observe_temporary_written(std::function<void(const fs::path& temporary)> observer) {
    temporary_observer() = std::move(observer);
}

void observe_decoding(std::function<void(const fs::path& scan)> observer) { decoding_observer() = std::move(observer); }

std::string free_name(const library::HeldFolder& folder, std::string_view stem, std::string_view ext) {
    // A converted copy is brought in by the import with whatever stands at its side files'
    // names: a name beside another photograph's sidecar or export JSON is not free.
    const auto free = [&](const std::string& name) {
        return !folder.look(name) && (ext != "jpg" || !metadata::side_file_names_taken(folder, name));
    };
    std::string plain = fmt::format("{}.{}", stem, ext);
    if (free(plain)) return plain;
    for (int n = 2; n <= 9999; ++n) {
        std::string numbered = fmt::format("{} ({}).{}", stem, n, ext);
        if (free(numbered)) return numbered;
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

ConvertReport convert_tiffs(const std::vector<Scan>& tiffs, const library::HeldFolder& dest, uint8_t quality) {
    return convert_tiffs(tiffs, [&] { return DestinationHold{&dest, std::nullopt, 0}; }, quality);
}

ConvertReport convert_tiffs(const std::vector<Scan>& tiffs, const HoldDestination& hold, uint8_t quality) {
    ConvertReport report;
    const library::HeldFolder* dest = nullptr;
    const HoldDestination remembered = [&] {
        DestinationHold held = hold();
        dest = held.folder;
        return held;
    };
    for (const auto& scan : tiffs) {
        ++report.scanned;
        const fs::path& tiff = scan.path;
        auto one = convert_one(scan, remembered, quality);
        switch (one.kind) {
            case OneResult::Kind::Refused: report.refusal = std::move(one.error); return report;
            case OneResult::Kind::Kept: report.kept.push_back({tiff, std::move(one.reasons), std::move(one.plain)}); break;
            case OneResult::Kind::Error: report.errors.emplace_back(tiff, std::move(one.error)); break;
            case OneResult::Kind::Converted: {
                ++report.converted_count;
                report.converted.push_back(
                    {tiff, dest->path_of(one.jpeg), std::move(one.hash), std::move(one.source_hash)});
                break;
            }
        }
    }
    return report;
}

}  // namespace tiffconvert
