#include "export/export_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "catalog/catalog.h"
#include "core/ordered_pool.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "export/export_copy.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/pool.h"
#include "library/file_acts.h"
#include "library/staged_place.h"
#include "library/file_guard.h"
#include "fullcopy/srgb_icc.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/picture_spare.h"
#include "imaging/pictures.h"
#include "imaging/vips_image.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sorting/organize.h"
#include "umbra/colormanage.h"

namespace export_format {

namespace fs = std::filesystem;
using umbra::PixelLayout;

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Jpeg: return "jpeg";
        case Kind::Png: return "png";
        case Kind::Tiff: return "tiff";
        case Kind::WebpLossless: return "webp_lossless";
        case Kind::WebpLossy: return "webp_lossy";
    }
    return "jpeg";
}

std::string_view extension_of(Kind k) {
    switch (k) {
        case Kind::Jpeg: return "jpg";
        case Kind::Png: return "png";
        case Kind::Tiff: return "tiff";
        case Kind::WebpLossless:
        case Kind::WebpLossy: return "webp";
    }
    return "jpg";
}

Result<ExportFormat> format_from_value(const core::Json& v) {
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum ExportFormat",
                                core::describe_json_value(v)));
    if (!v.contains("kind")) return fail("missing field `kind`");
    const auto& k = v["kind"];
    if (!k.is_string())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum ExportFormat",
                                core::describe_json_value(k)));
    const std::string& name = k.get_ref<const std::string&>();
    ExportFormat f;
    if (name == "jpeg") f.kind = Kind::Jpeg;
    else if (name == "png") f.kind = Kind::Png;
    else if (name == "tiff") f.kind = Kind::Tiff;
    else if (name == "webp_lossless") f.kind = Kind::WebpLossless;
    else if (name == "webp_lossy") f.kind = Kind::WebpLossy;
    else
        return fail(fmt::format(
            "unknown variant `{}`, expected one of `jpeg`, `png`, `tiff`, `webp_lossless`, `webp_lossy`", name));
    if (f.kind == Kind::Jpeg || f.kind == Kind::WebpLossy) {
        const char* variant = f.kind == Kind::Jpeg ? "struct variant ExportFormat::Jpeg"
                                                   : "struct variant ExportFormat::WebpLossy";
        if (!v.contains("quality") || v["quality"].is_null())
            return fail(fmt::format("missing field `quality` in {}", variant));
        const auto& q = v["quality"];
        if (!q.is_number_integer())
            return fail(fmt::format("invalid type: {}, expected u8", core::describe_json_value(q)));
        const int64_t n = q.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(q.get<uint64_t>(), 1000))
                                                 : q.get<int64_t>();
        if (n < 0 || n > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", n));
        f.quality = static_cast<uint8_t>(n);
    }
    return f;
}

core::Json format_to_value(const ExportFormat& f) {
    core::Json j = core::Json::object();
    j["kind"] = std::string(kind_name(f.kind));
    if (f.kind == Kind::Jpeg || f.kind == Kind::WebpLossy) j["quality"] = f.quality;
    return j;
}

core::Json ExportProgress::json() const {
    core::Json j = core::Json::object();
    j["phase"] = phase;
    j["dest"] = dest;
    j["format"] = format;
    j["structure"] = structure;
    j["files_total"] = files_total;
    j["files_written"] = files_written;
    j["files_already_present"] = files_already_present;
    j["files_missing_source"] = files_missing_source;
    j["files_undecodable"] = files_undecodable;
    j["files_alpha_dropped"] = files_alpha_dropped;
    j["files_bit_depth_reduced"] = files_bit_depth_reduced;
    j["bytes_written"] = bytes_written;
    j["error_count"] = error_count;
    j["errors"] = errors;
    j["manifest_path"] = manifest_path;
    j["current"] = current;
    j["stopped_early"] = stopped_early;
    return j;
}

namespace {

std::function<void(const fs::path&)>& temporary_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

bool deeper_than_8(PixelLayout l) { return umbra::bytes_per_sample(l) > 1; }
bool is_float(PixelLayout l) { return l == PixelLayout::Rgb32F || l == PixelLayout::Rgba32F; }

// 16-bit samples rounded to 8 bits, keeping the channels (grey stays grey).
umbra::Picture narrow16(const umbra::Picture& p) {
    const PixelLayout to = p.layout == PixelLayout::L16    ? PixelLayout::L8
                           : p.layout == PixelLayout::La16 ? PixelLayout::La8
                           : p.layout == PixelLayout::Rgb16 ? PixelLayout::Rgb8
                                                            : PixelLayout::Rgba8;
    std::vector<uint8_t> out(p.data.size() / 2);
    const auto* s = reinterpret_cast<const uint16_t*>(p.data.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((s[i] * 255u + 32767u) / 65535u);
    return *umbra::Picture::from_buffer(p.width, p.height, to, std::move(out));
}

Result<std::vector<uint8_t>> vips_encode(const umbra::Picture& p, Kind kind, int q) {
    if (auto started = imaging::start(); !started) return fail(started.error());
    const unsigned bands = umbra::channels(p.layout);
    const unsigned bps = umbra::bytes_per_sample(p.layout);
    const VipsBandFormat format = bps == 1 ? VIPS_FORMAT_UCHAR : bps == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_FLOAT;
    imaging::VipsRef image(vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                                      static_cast<int>(p.height), static_cast<int>(bands), format));
    if (!image) return fail("the picture could not be handed to the encoder");
    const bool grey = bands <= 2;
    const VipsInterpretation interp = grey ? (bps == 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                           : (bps == 2 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    imaging::VipsRef tagged;
    if (vips_copy(image.get(), tagged.out(), "interpretation", interp, nullptr) != 0)
        return fail("the picture could not be handed to the encoder");
    const auto profile = fullcopy::srgb_icc_profile();
    vips_image_set_blob_copy(tagged.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());
    void* buf = nullptr;
    std::size_t len = 0;
    const std::size_t mark = imaging::vips_error_mark();
    int rc = -1;
    switch (kind) {
        case Kind::Jpeg: rc = vips_jpegsave_buffer(tagged.get(), &buf, &len, "Q", q, nullptr); break;
        case Kind::Png:
            rc = vips_pngsave_buffer(tagged.get(), &buf, &len, "compression", 9, "filter", VIPS_FOREIGN_PNG_FILTER_ALL,
                                     "bitdepth", bps == 2 ? 16 : 8, nullptr);
            break;
        case Kind::Tiff: rc = vips_tiffsave_buffer(tagged.get(), &buf, &len, nullptr); break;
        case Kind::WebpLossless: rc = vips_webpsave_buffer(tagged.get(), &buf, &len, "lossless", TRUE, nullptr); break;
        case Kind::WebpLossy: break;
    }
    if (rc != 0 || !buf) {
        if (buf) g_free(buf);
        std::string why = imaging::take_vips_error(mark);
        return fail(why.empty() ? std::string("the encoder failed") : why);
    }
    std::vector<uint8_t> out(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

// Lossy WebP by libwebp, then the sRGB profile put in as an ICCP chunk by libwebp's mux,
// which also writes the VP8X header that announces it.
Result<std::vector<uint8_t>> webp_lossy(const umbra::Picture& p, int q) {
    uint8_t* out = nullptr;
    std::size_t len = 0;
    const bool alpha = p.layout == PixelLayout::Rgba8;
    if (alpha)
        len = WebPEncodeRGBA(p.data.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                             static_cast<int>(p.row_bytes()), static_cast<float>(q), &out);
    else
        len = WebPEncodeRGB(p.data.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                            static_cast<int>(p.row_bytes()), static_cast<float>(q), &out);
    if (len == 0 || !out) {
        if (out) WebPFree(out);
        return fail("the WebP encoder failed");
    }
    const auto profile = fullcopy::srgb_icc_profile();
    WebPData image{out, len};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    if (!mux) {
        WebPFree(out);
        return fail("the WebP file could not be reopened to add its colour profile");
    }
    WebPData icc{profile.data(), profile.size()};
    WebPData assembled;
    WebPDataInit(&assembled);
    const bool ok = WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK &&
                    WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    WebPFree(out);
    if (!ok) {
        WebPDataClear(&assembled);
        return fail("the colour profile could not be added to the WebP file");
    }
    std::vector<uint8_t> bytes(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return bytes;
}

// Writes the bytes to an exclusive temporary file beside the target `target` of `folder`, forced
// to disk; the guard names it once written, as the very file made. The system's text on
// failure, with nothing of the run's left behind (the file made goes as the one held open).
// Writes the bytes under a temporary name beside the target, forced to disk, and holds the
// file through the descriptor it was written through (`library::hold_written`): only that very
// file later takes the photo's name, never another put at the temporary's name meanwhile.
Result<file_guard::Proven> write_temporary(const std::vector<uint8_t>& bytes, const export_files::Folder& folder,
                                           const std::string& target, export_files::PartialOutputGuard& guard) {
    // Recorded before it is made, so that a kill before it has the photo's name leaves nothing
    // of the run's in the user's folder after the next start.
    auto record = recorded_write::Temporary::make(*folder, target, O_RDWR);
    if (!record) return fail(record.error());
    const std::string temp = record->name();
    const int fd = record->fd();
    const auto give_up = [&](std::string why) -> Result<file_guard::Proven> {
        (void)file_acts::remove_held_file(*folder, temp, fd);
        ::close(fd);
        return fail(std::move(why));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_up(n < 0 ? std::strerror(errno) : "the write made no progress");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(std::strerror(errno));
    if (const auto& written = temporary_observer()) written(folder->path_of(temp));
    const auto made = own_file::identity_of_fd(fd);
    if (!made) return give_up("the file written could not be looked at");
    auto held = library::hold_written(*folder, temp, fd, file_guard::Act::Export);
    if (!held)
        return fail(fmt::format("another file took the place of the one Orrerium wrote, {}, so Orrerium left it as "
                                "it is ({})",
                                core::path_text(folder->path_of(temp)), held.error().what));
    guard.arm(folder, temp, *made);
    guard.keep_record(std::move(*record));
    // Read back through that descriptor: the file holds the bytes encoded, or it is not kept.
    auto reread = held->content_hash();
    if (!reread || *reread != platform::blake3_hex(std::span<const uint8_t>(bytes.data(), bytes.size())))
        return fail("the file written did not read back as the bytes encoded");
    return std::move(*held);
}

}  // namespace

void observe_temporary_written(std::function<void(const fs::path& temporary)> observer) {
    temporary_observer() = std::move(observer);
}

umbra::Picture prepare_pixels(umbra::Picture picture, std::optional<int64_t> orientation,
                              const std::optional<std::vector<uint8_t>>& profile,
                              const std::optional<std::string>& color_space, bool& reduced) {
    if (orientation && *orientation >= 2 && *orientation <= 8)
        picture = umbra::apply_exif_orientation(std::move(picture), static_cast<uint32_t>(*orientation));
    std::optional<std::span<const uint8_t>> bytes;
    if (profile) bytes = std::span<const uint8_t>(*profile);
    std::optional<std::string_view> hint;
    if (color_space) hint = *color_space;
    if (!umbra::colormanage::conversion_profile(bytes, hint)) return picture;
    const bool deep = deeper_than_8(picture.layout);
    std::optional<umbra::Picture> rgba;
    if (umbra::has_alpha(picture.layout)) rgba = umbra::to_rgba8(picture);
    umbra::Picture rgb = umbra::colormanage::convert_to_srgb(std::move(picture), bytes, hint);
    if (rgb.layout != PixelLayout::Rgb8) rgb = umbra::to_rgb8(rgb);
    if (deep) reduced = true;
    if (!rgba) return rgb;
    const std::size_t n = std::size_t{rgb.width} * rgb.height;
    std::vector<uint8_t> out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        out[i * 4] = rgb.data[i * 3];
        out[i * 4 + 1] = rgb.data[i * 3 + 1];
        out[i * 4 + 2] = rgb.data[i * 3 + 2];
        out[i * 4 + 3] = rgba->data[i * 4 + 3];
    }
    return *umbra::Picture::from_buffer(rgb.width, rgb.height, PixelLayout::Rgba8, std::move(out));
}

Result<Encoded> encode(const umbra::Picture& picture, Kind kind, int quality) {
    const int q = std::clamp(quality, 1, 100);
    Encoded e;
    const PixelLayout l = picture.layout;
    // The picture is handed to the encoder as it is when its layout suits the format: a copy
    // of a camera-sized picture costs as much as a good part of its encoding.
    std::optional<umbra::Picture> converted;
    switch (kind) {
        case Kind::Jpeg:
            if (l != PixelLayout::Rgb8) converted = umbra::to_rgb8(picture);
            e.alpha_dropped = umbra::has_alpha(l);
            e.depth_reduced = deeper_than_8(l);
            break;
        case Kind::Png:
        case Kind::Tiff:
            if (is_float(l)) {
                converted = umbra::to_rgba8(picture);
                e.depth_reduced = true;
            }
            break;
        case Kind::WebpLossless:
            if (is_float(l)) converted = l == PixelLayout::Rgba32F ? umbra::to_rgba8(picture) : umbra::to_rgb8(picture);
            else if (deeper_than_8(l)) converted = narrow16(picture);
            e.depth_reduced = deeper_than_8(l);
            break;
        case Kind::WebpLossy:
            if (umbra::has_alpha(l) ? l != PixelLayout::Rgba8 : l != PixelLayout::Rgb8)
                converted = umbra::has_alpha(l) ? umbra::to_rgba8(picture) : umbra::to_rgb8(picture);
            e.depth_reduced = deeper_than_8(l);
            break;
    }
    const umbra::Picture& ready = converted ? *converted : picture;
    auto bytes = kind == Kind::WebpLossy ? webp_lossy(ready, q) : vips_encode(ready, kind, q);
    if (!bytes) return fail(bytes.error());
    e.bytes = std::move(*bytes);
    return e;
}

namespace {

// What earlier exports wrote into a destination, as their manifests there recorded it: for
// each file written, the photo it was made from and its length. A name on this list is that
// photo's export; any other file under a name this export wants is someone else's.
struct Exported {
    int64_t photo_id = 0;
    uint64_t bytes = 0;
};
using ExportedFiles = std::map<std::string, Exported>;

// The fields of one CSV line as the manifest writes them (quoted when they hold a comma, a
// quote or a line break, quotes doubled).
std::vector<std::string> csv_fields(std::string_view line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
            else if (c == '"') quoted = false;
            else out.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::optional<int64_t> whole_number(std::string_view text) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Every "written" row of the manifests at the top of the destination but this run's own. A
// manifest is read only when it is an ordinary file of a size a manifest can have.
ExportedFiles earlier_exports(const library::HeldFolder& dest, const std::string& own_manifest) {
    constexpr uint64_t kMostManifestBytes = 256ull << 20;
    ExportedFiles out;
    const int listing = dest.open_file(".", O_RDONLY | O_DIRECTORY);
    if (listing < 0) return out;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return out;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.starts_with("orrerium-export-") && name.ends_with(".csv") && name != own_manifest) names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const auto st = dest.look(name);
        if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMostManifestBytes) continue;
        const int fd = dest.open_file(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        std::string text(static_cast<std::size_t>(st->st_size), '\0');
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        text.resize(at);
        // Rows end with CR LF; a quoted path may hold a line break of its own.
        std::size_t start = 0;
        bool quoted = false;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] == '"') quoted = !quoted;
            if (i < text.size() && (quoted || text[i] != '\n')) continue;
            std::string_view line(text.data() + start, i - start);
            start = i + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto f = csv_fields(line);
            if (f.size() != 6 || f[5] != "written") continue;
            const auto id = whole_number(f[1]);
            const auto bytes = whole_number(f[4]);
            if (!id || !bytes || *bytes < 0) continue;
            out[f[0]] = Exported{*id, static_cast<uint64_t>(*bytes)};
        }
    }
    return out;
}

// What the job's thread settles about a photo, in selection order, before any picture work:
// the file it becomes, or why it is done with already.
struct Planned {
    std::string target;                     // its name in `folder`
    std::optional<uint64_t> present_bytes;  // the photo's own export stands at the target
    std::optional<std::string> error;       // its folder could not be made
    bool raw = false;
    // The photo's row as the guard proves its file by, read here (the workers read no catalog).
    std::optional<file_guard::PhotoRow> photo;
    std::string photo_refusal;              // why the row could not be read
    // A RAW's recorded full copy, when it shows the photo as it is now (not yet looked at).
    std::optional<file_guard::ArtifactRow> full_copy;
    // The names this photo's file can have (the first, then numbered ones), which one the
    // target is, and the names passed over because another file holds them.
    export_files::Folder folder;
    std::string stem, ext;
    int name_number = 0;
    std::vector<std::string> passed_over;
    bool settled() const { return present_bytes || error; }
    fs::path path_of(const std::string& name) const { return folder->path_of(name); }
};

constexpr int kMostNumberedNames = 9999;

std::string numbered_name(const Planned& plan, int n) {
    const std::string wanted = n == 0 ? fmt::format("{}.{}", plan.stem, plan.ext) : fmt::format("{}_{:04}.{}", plan.stem, n, plan.ext);
    return organize::safe_file_name(plan.folder->path(), wanted);
}

// The ordinary file `name` of `folder`, by its length; none for nothing, a folder or a link.
std::optional<uint64_t> plain_file_bytes(const library::HeldFolder& folder, const std::string& name) {
    const auto st = folder.look(name);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st->st_size);
}

// Whether the file at `p` is this photo's export by an earlier manifest's word.
bool recorded_for(const ExportedFiles& exported, const fs::path& p, int64_t photo_id, uint64_t bytes) {
    const auto it = exported.find(core::path_text(p));
    return it != exported.end() && it->second.photo_id == photo_id && it->second.bytes == bytes;
}

Planned plan_photo(const file_guard::Roots& roots, const library::HeldFolder& destination,
                   export_files::ExportStructure structure, organize::LibraryLayout layout, Kind kind,
                   const ExportRow& row, catalog::Connection& conn,
                   const ExportedFiles& exported) {
    Planned plan;
    const fs::path sub = export_files::structure_subfolder(structure, layout, {row.year, row.month, row.taken_at},
                                                           row.source_path, row.rel_path);
    auto made = destination.folder(sub, true);
    if (!made) {
        plan.error = fmt::format("could not create {}: {}", core::path_text(destination.path() / sub),
                                 std::strerror(made.error()));
        return plan;
    }
    plan.folder = std::make_shared<const library::HeldFolder>(std::move(*made));
    const auto dot = row.original_name.rfind('.');
    plan.stem = dot == std::string::npos ? row.original_name : row.original_name.substr(0, dot);
    plan.ext = std::string(extension_of(kind));
    // The first name that is free, or that holds this photo's own earlier export.
    for (plan.name_number = 0; plan.name_number <= kMostNumberedNames; ++plan.name_number) {
        plan.target = numbered_name(plan, plan.name_number);
        if (plan.folder->is_free(plan.target)) break;
        if (const auto bytes = plain_file_bytes(*plan.folder, plan.target)) {
            if (recorded_for(exported, plan.path_of(plan.target), row.id, *bytes)) {
                plan.present_bytes = *bytes;
                return plan;
            }
            plan.passed_over.push_back(plan.target);
        }
    }
    if (plan.name_number > kMostNumberedNames) {
        plan.error = fmt::format("could not write {}: every name for it is taken", row.original_name);
        return plan;
    }
    std::string ext = dot == std::string::npos ? std::string() : row.original_name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    plan.raw = decode::is_raw_extension(row.raw_linked, ext);
    auto photo = file_guard::read_photo(conn, row.id);
    if (photo && photo->unproven && !photo->content_hash) {
        // A photo an older version rewrote is settled here, on the job's connection, when its
        // file can be proven; the workers then prove it as any other.
        (void)file_guard::prove_photo(conn, roots, *photo, file_guard::Act::Export);
        photo = file_guard::read_photo(conn, row.id);
    }
    if (photo) plan.photo = std::move(*photo);
    else plan.photo_refusal = photo.error();
    if (plan.raw)
        if (auto full = file_guard::read_artifact(conn, row.id, "full");
            full && fullcopy::copy_shows_photo_now(conn, row.id, full->rel_path))
            plan.full_copy = std::move(*full);
    return plan;
}

// What a worker made of a photo: its encoded file written under a temporary name, or why not.
struct Rendered {
    enum class Kind { Written, Missing, Undecodable, Refused, Failed } kind = Kind::Failed;
    // Why it is undecodable, why the file there is not the photo's (the guard's sentence), or
    // why its file could not be written.
    std::string text;
    std::unique_ptr<export_files::PartialOutputGuard> temp;
    std::optional<file_guard::Proven> held;  // the file written, held through its descriptor
    bool alpha_dropped = false, depth_reduced = false;
};

// Decodes the photo once, turns it upright and into sRGB, encodes it and writes it beside its
// target, forced to disk. Every file it reads is proven first to be the one its row records
// (the photo's file, or its Quick-View Copy: length and hash), and still that file once read:
// another picture or a link at its place is refused, never exported as the photo. Reads no
// catalog: runs on any thread.
Rendered render_photo(const file_guard::Roots& roots, Kind kind, int quality, const ExportRow& row, const Planned& plan) {
    Rendered out;
    std::optional<umbra::Picture> pixels;
    bool reduced = false;
    auto undecodable = [&](std::string why) {
        out.kind = Rendered::Kind::Undecodable;
        out.text = std::move(why);
        return std::move(out);
    };
    auto missing = [&] {
        out.kind = Rendered::Kind::Missing;
        return std::move(out);
    };
    auto refused = [&](std::string why) {
        out.kind = Rendered::Kind::Refused;
        out.text = std::move(why);
        return std::move(out);
    };
    // The file was read by name: it must still be the one proven.
    auto changed = [&](const file_guard::Proven& proven) -> std::optional<std::string> {
        if (auto same = proven.still_the_same(); !same) return std::move(same.error().sentence);
        return std::nullopt;
    };
    const auto photo_file = [&]() -> std::expected<file_guard::Proven, Rendered> {
        if (!plan.photo) return std::unexpected(refused(plan.photo_refusal));
        if (plan.photo->raw_linked && core::trimmed(plan.photo->linked_path).empty()) return std::unexpected(missing());
        auto proven = file_guard::prove_photo(roots, *plan.photo, file_guard::Act::Export);
        if (proven) return std::move(*proven);
        if (proven.error().kind == file_guard::Refusal::Kind::Missing) return std::unexpected(missing());
        return std::unexpected(refused(std::move(proven.error().sentence)));
    };
    // A RAW's recorded Quick-View Copy, proven; one that is gone falls back on the RAW, one that
    // is not the file Orrerium made is not exported as this photo, and the export says so.
    std::optional<file_guard::Proven> copy;
    if (plan.raw && plan.full_copy) {
        auto proven = file_guard::prove_artifact(roots, *plan.full_copy, file_guard::Act::Export);
        if (proven) copy = std::move(*proven);
        else if (proven.error().kind != file_guard::Refusal::Kind::Missing)
            return refused(std::move(proven.error().sentence));
    }
    if (!plan.raw) {
        auto source = photo_file();
        if (!source) return std::move(source.error());
        auto d = decode::decode_image(source->path());
        if (!d) return undecodable(d.error().sentence());
        auto profile = imaging::embedded_icc(source->path());
        if (auto why = changed(*source)) return refused(std::move(*why));
        pixels = prepare_pixels(std::move(*d), row.orientation, std::move(profile), row.color_space, reduced);
    } else if (copy) {
        auto d = decode::decode_image(copy->path());
        if (!d) return undecodable(d.error().sentence());
        if (auto why = changed(*copy)) return refused(std::move(*why));
        pixels = std::move(*d);  // already upright and sRGB
    } else {
        auto source = photo_file();
        if (!source) return std::move(source.error());
        auto preview = imaging::best_embedded_preview(source->path());
        if (!preview)
            return undecodable("this RAW has no Quick-View Copy yet and Orrerium could not find an embedded preview "
                               "to fall back to");
        auto d = imaging::decode_image_bytes(*preview);
        if (!d) return undecodable(d.error());
        // The orientation the photo has now (a turn by hand is a note beside the RAW), else the
        // RAW's own.
        std::optional<int64_t> orientation = row.orientation;
        if (!orientation)
            if (auto o = imaging::exif_orientation(source->path())) orientation = *o;
        auto color = imaging::exif_color_space_text(source->path());
        if (auto why = changed(*source)) return refused(std::move(*why));
        pixels = prepare_pixels(std::move(*d), orientation, umbra::colormanage::read_jpeg_icc_bytes(*preview),
                                std::move(color), reduced);
    }

    auto encoded = encode(*pixels, kind, quality);
    imaging::reuse_pixels(std::move(pixels->data));
    pixels.reset();
    if (!encoded) {
        out.text = encoded.error();
        return out;
    }
    out.temp = std::make_unique<export_files::PartialOutputGuard>();
    auto written = write_temporary(encoded->bytes, plan.folder, plan.target, *out.temp);
    if (!written) {
        out.text = written.error();
        return out;
    }
    out.held = std::move(*written);
    out.kind = Rendered::Kind::Written;
    out.alpha_dropped = encoded->alpha_dropped;
    out.depth_reduced = encoded->depth_reduced || reduced;
    return out;
}

std::function<void()>& photo_written_observer() {
    static std::function<void()> observer;
    return observer;
}

// Puts the photo's file in place and records it, in selection order. A file already under a
// name it could have is this photo's when an earlier manifest says so or when it holds the
// very bytes this export made; any other file (an earlier photo of the same name, a user's
// file) keeps its name and the photo takes the next free one.
void settle_photo(Kind kind, const ExportRow& row, const Planned& plan, Rendered rendered, ExportProgress& progress,
                  export_files::ExportManifest& manifest, ExportedFiles& exported) {
    if (plan.error) {
        progress.error(*plan.error);
        return;
    }
    auto already_present = [&](const fs::path& at, uint64_t bytes) {
        ++progress.files_already_present;
        export_files::push_manifest_row(manifest, at, row.id, row.original_name, kind_name(kind), bytes, "already_present");
    };
    if (plan.present_bytes) return already_present(plan.target, *plan.present_bytes);
    switch (rendered.kind) {
        case Rendered::Kind::Missing:
            ++progress.files_missing_source;
            progress.error(fmt::format("source file missing for {}", row.original_name));
            return;
        case Rendered::Kind::Undecodable:
            ++progress.files_undecodable;
            progress.error(fmt::format("{}: {}", row.original_name,
                                       rendered.text.empty() ? std::string("it could not be decoded") : rendered.text));
            return;
        case Rendered::Kind::Refused:
            // Not written, and not counted as anything else: the error line says why.
            progress.error(fmt::format("{}: {}", row.original_name, rendered.text));
            return;
        case Rendered::Kind::Failed:
            progress.error(fmt::format("could not write {}: {}", core::path_text(plan.path_of(plan.target)), rendered.text));
            return;
        case Rendered::Kind::Written: break;
    }
    if (const auto& observer = photo_written_observer()) observer();
    const std::string temp = rendered.temp->name();
    // The temporary goes only as the file this run wrote; another that took its name stays, said.
    const auto drop_temp = [&] {
        if (auto left = rendered.temp->remove()) progress.error(fmt::format("{}: {}", row.original_name, *left));
    };
    const library::HeldFolder& folder = *plan.folder;
    const file_guard::Proven& held = *rendered.held;
    // A file standing at `name` that holds exactly the bytes written.
    const auto holds_written = [&](const std::string& name) {
        const auto bytes = plain_file_bytes(folder, name);
        if (!bytes || *bytes != held.size()) return false;
        const auto h = library::hash_file_in(folder, name);
        return h && library::hash_hex(*h) == held.hash();
    };
    for (const auto& taken : plan.passed_over)
        if (holds_written(taken)) {
            drop_temp();
            return already_present(plan.path_of(taken), *plain_file_bytes(folder, taken));
        }
    std::string target;
    for (int n = plan.name_number; n <= kMostNumberedNames && target.empty(); ++n) {
        const std::string candidate = n == plan.name_number ? plan.target : numbered_name(plan, n);
        const int code = file_acts::rename_proven(held, folder, candidate);
        if (code == 0) {
            target = candidate;
            break;
        }
        if (code == ESTALE || code == EBUSY) {
            // Not the run's file any more: it stays where it was put, and nothing takes the name.
            rendered.temp->disarm();
            progress.error(fmt::format("{}: another file took the place of the one Orrerium wrote, {}, so Orrerium left "
                                       "it as it is and gave the photo's name to nothing",
                                       row.original_name, core::path_text(plan.path_of(temp))));
            return;
        }
        if (code != EEXIST) {
            drop_temp();
            progress.error(fmt::format("could not write {}: {}", core::path_text(plan.path_of(candidate)),
                                       std::strerror(code)));
            return;
        }
        // Taken since the photo was planned (by an earlier photo of this run, say).
        if (const auto bytes = plain_file_bytes(folder, candidate);
            bytes && (recorded_for(exported, plan.path_of(candidate), row.id, *bytes) || holds_written(candidate))) {
            drop_temp();
            return already_present(plan.path_of(candidate), *bytes);
        }
    }
    if (target.empty()) {
        drop_temp();
        progress.error(fmt::format("could not write {}: every name for it is taken", row.original_name));
        return;
    }
    rendered.temp->disarm();
    (void)folder.sync();
    if (rendered.alpha_dropped) ++progress.files_alpha_dropped;
    if (rendered.depth_reduced) ++progress.files_bit_depth_reduced;
    const uint64_t size = held.size();
    const fs::path placed = plan.path_of(target);
    ++progress.files_written;
    progress.bytes_written += size;
    exported[core::path_text(placed)] = Exported{row.id, size};
    export_files::push_manifest_row(manifest, placed, row.id, row.original_name, kind_name(kind), size, "written");
}

struct Grant {
    uint64_t workers = 1;
    settings::PerfMode mode = settings::PerfMode::Balanced;
};

// Decoding and encoding camera-sized pictures is processor work that holds a large picture per
// worker: the governor's count for rendering pictures, which its memory allowance bounds.
Grant render_grant(const settings::Settings& s, const fs::path& library_root, const fs::path& destination) {
    const std::string paths[] = {library_root.string(), destination.string()};
    const auto plan = governor::budget_for_job(s.perf_mode, paths);
    return Grant{std::max<uint64_t>(1, plan.full_copy_workers), plan.mode};
}

}  // namespace

void observe_photo_written(std::function<void()> observer) { photo_written_observer() = std::move(observer); }

uint64_t convert_workers(const settings::Settings& s, const fs::path& library_root, const fs::path& destination) {
    return render_grant(s, library_root, destination).workers;
}

jobs::JobOutcome run_export_convert(jobs::JobInputs& in) {
    const photo_filter::PhotoFilter filter = export_copy::filter_from_params(in.params);
    auto format = format_from_value(in.params.is_object() && in.params.contains("format") ? in.params["format"]
                                                                                        : core::Json());
    if (!format) return jobs::JobOutcome::failed(fmt::format("bad export format: {}", format.error()));
    export_files::ExportStructure structure = export_files::ExportStructure::YearMonth;
    if (in.params.is_object() && in.params.contains("structure"))
        if (auto s = export_files::structure_from_param(in.params["structure"])) structure = *s;
    const std::string dest_text = jobs::param_text(in.params, "dest").value_or("");
    const int64_t job_id = jobs::param_int(in.params, "job_id").value_or(0);
    auto dest = export_files::check_destination(in.settings, dest_text);
    if (!dest) return jobs::JobOutcome::failed(dest.error());
    if ((format->kind == Kind::Jpeg || format->kind == Kind::WebpLossy) &&
        (format->quality < 1 || format->quality > 100))
        return jobs::JobOutcome::failed("Quality must be between 1 and 100.");

    ExportProgress p;
    p.dest = core::path_text(*dest);
    p.format = std::string(kind_name(format->kind));
    p.structure = std::string(export_files::structure_name(structure));
    in.progress.report(0, 0, p.json());
    auto count = photo_filter::count_filtered(in.conn, filter);
    if (!count) return jobs::JobOutcome::failed(fmt::format("could not count the selection: {}", count.error()));
    p.files_total = static_cast<uint64_t>(std::max<int64_t>(*count, 0));
    auto held = export_files::hold_destination(in.settings, dest_text);
    if (!held) {
        if (held.error().unreachable)
            return jobs::JobOutcome::failed(fmt::format(
                "the destination folder is not reachable ({}) \u2014 reconnect the drive and try again",
                core::path_text(*dest)));
        return jobs::JobOutcome::failed(held.error().sentence);
    }
    const export_files::Folder destination = std::move(*held);
    auto made = export_files::create_manifest(destination, fmt::format("orrerium-export-{}.csv", job_id),
                                              "exported_path,source_photo_id,original_name,format,bytes,status\r\n");
    if (!made) return jobs::JobOutcome::failed(fmt::format("could not write the export manifest: {}", made.error()));
    export_files::ExportManifest manifest = std::move(*made);
    p.manifest_path = core::path_text(manifest.path);
    ExportedFiles exported = earlier_exports(*destination, manifest.name);
    p.phase = "converting";

    auto end_early = [&](bool cancelled) {
        (void)export_files::flush_manifest(manifest);
        p.phase = cancelled ? "cancelled" : "paused";
        p.stopped_early = cancelled;
        p.current.clear();
        return cancelled ? jobs::JobOutcome::cancelled(p.json()) : jobs::JobOutcome::paused(p.json());
    };

    const export_files::SelectionPages pages = export_files::selection_pages(filter, ", p.orientation, p.color_space");
    const file_guard::Roots roots = file_guard::Roots::of(in.root, in.settings);
    const auto layout = organize::LibraryLayout::parse(in.settings.library_layout);
    uint64_t handled = 0, since_report = 64;
    auto last_report = std::chrono::steady_clock::now();
    int64_t last_id = 0;
    for (;;) {
        std::vector<ExportRow> page;
        auto read = export_files::read_selection_page(in.conn, pages, last_id, 500, [&](const catalog::Statement& st) {
            ExportRow row;
            row.id = st.column_int(0);
            row.original_name = core::utf8_lossy(st.column_text(1));
            row.rel_path = st.column_text(2);
            row.raw_linked = st.column_int(3) != 0;
            row.original_abs_path = st.column_opt_text(4);
            row.year = st.column_int(5);
            row.month = st.column_int(6);
            row.source_path = st.column_text(7);
            row.taken_at = st.column_text(8);
            row.orientation = st.column_opt_int(9);
            row.color_space = st.column_opt_text(10);
            page.push_back(std::move(row));
        });
        if (!read) return jobs::JobOutcome::failed(fmt::format("could not read the selection: {}", read.error()));
        if (page.empty()) break;

        // The photos are planned and put in place here, in selection order; only their
        // pictures are made on the workers, a few photos ahead of the one being put in place.
        // The grant is read again for every page, so the workers follow what the user does.
        const Grant grant = render_grant(in.settings, in.root, *dest);
        const std::size_t workers = std::min<std::size_t>(grant.workers, page.size());
        const std::size_t ahead = workers < 2 ? 1 : 2 * workers;
        std::vector<Planned> planned(page.size());
        core::OrderedPool<Rendered> pool(
            workers, page.size(),
            [&](std::size_t i) { return render_photo(roots, format->kind, format->quality, page[i], planned[i]); },
            [mode = grant.mode](const std::function<void()>& work) {
                const governor::JobThreadPriority lowered(governor::engine(), mode);
                // Each photo's picture fills the memory of the one before instead of fresh pages.
                const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
                work();
            });
        std::size_t submitted = 0;
        for (std::size_t at = 0; at < page.size(); ++at) {
            const ExportRow& row = page[at];
            last_id = row.id;
            if (core::raised(in.stop)) return end_early(true);
            if (core::raised(in.pause)) return end_early(false);
            for (; submitted < page.size() && submitted < at + ahead; ++submitted) {
                planned[submitted] =
                    plan_photo(roots, *destination, structure, layout, format->kind, page[submitted], in.conn,
                               exported);
                if (!planned[submitted].settled()) pool.submit(submitted);
            }
            p.current = row.original_name;
            settle_photo(format->kind, row, planned[at], planned[at].settled() ? Rendered{} : pool.take(at), p,
                         manifest, exported);
            if (manifest.pending.size() >= 256)
                if (auto f = export_files::flush_manifest(manifest); !f)
                    p.error(fmt::format("manifest write failed: {}", f.error()));
            ++handled;
            ++since_report;
            const auto now = std::chrono::steady_clock::now();
            if (since_report >= 64 || now - last_report >= std::chrono::milliseconds(200)) {
                in.progress.report(handled, p.files_total, p.json());
                last_report = now;
                since_report = 0;
            }
        }
    }
    if (auto f = export_files::flush_manifest(manifest); !f) p.error(fmt::format("manifest write failed: {}", f.error()));
    p.phase = "done";
    p.current.clear();
    in.progress.report(handled, p.files_total, p.json());
    return jobs::done_outcome("files", p.files_written + p.files_already_present, p.error_count, p.json());
}

void install_export_convert_body() { jobs::install_program_body("export_convert", &run_export_convert); }

Result<core::Json> export_format_preflight(command::CallContext& ctx, photo_filter::PhotoFilter filter,
                                           std::string dest) {
    return export_copy::preflight(ctx, filter, dest);
}

Result<int64_t> export_format_start(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest,
                                    ExportFormat format, export_files::ExportStructure structure) {
    const auto s = ctx.state.settings_copy();
    auto checked = export_files::check_destination(s, dest);
    if (!checked) return fail(checked.error());
    core::Json params = core::Json::object();
    params["filter"] = photo_filter::serialize(filter);
    params["dest"] = core::path_text(*checked);
    params["format"] = format_to_value(format);
    params["structure"] = std::string(export_files::structure_name(structure));
    return jobs::start_job(ctx.state, "export_convert", std::move(params));
}

}  // namespace export_format
