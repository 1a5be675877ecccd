#include "fullcopy/render.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "fullcopy/camera_jpeg.h"
#include "fullcopy/commands.h"
#include "fullcopy/read_head.h"
#include "fullcopy/srgb_icc.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "imaging/imaging.h"
#include "imaging/vips_image.h"
#include "imaging/pictures.h"
#include "imaging/embedded_previews.h"
#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/digest.h"
#include "core/utf8.h"
#include "core/paths.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

constexpr const char kNotWritten[] = "the rendered Quick-View Copy could not be written to disk";

// The hashes being rendered right now. A render of a hash already in the set waits for it
// to leave: the first render's copy is then found and reused instead of being made twice.
struct RenderLeases {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string, std::less<>> busy;
};
RenderLeases& leases() {
    static RenderLeases l;
    return l;
}

class HashLease {
  public:
    explicit HashLease(std::string_view hash) : hash_(hash) {
        auto& l = leases();
        std::unique_lock lock(l.mutex);
        l.freed.wait(lock, [&] { return l.busy.find(hash_) == l.busy.end(); });
        l.busy.insert(hash_);
    }
    ~HashLease() {
        auto& l = leases();
        {
            std::lock_guard lock(l.mutex);
            l.busy.erase(hash_);
        }
        l.freed.notify_all();
    }
    HashLease(const HashLease&) = delete;
    HashLease& operator=(const HashLease&) = delete;

  private:
    std::string hash_;
};

// A content hash names files: only lower-case hexadecimal text of at least two characters
// may, so that a damaged catalog value can never lead a write out of the copies' folder.
bool usable_hash(std::string_view hash) {
    if (hash.size() < 2) return false;
    return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The full row a copy at `stored` is recorded by: the photo's own first, else another photo's
// of the same content (photos of one content share their copy).
std::optional<int64_t> recorded_by(catalog::Connection& conn, const std::string& stored, std::optional<int64_t> photo_id) {
    auto st = conn.prepare("SELECT photo_id FROM artifacts WHERE tier='full' AND rel_path=?1 ORDER BY photo_id<>?2, "
                           "photo_id LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, stored).bind(2, photo_id.value_or(-1));
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

// A recorded copy, reused: the file the row names, proven to hold what the row records (its
// place, its length and the hash its writer kept), and a picture. Nothing else is ever taken
// for a copy: a file that only stands at a copy's name is no one's copy.
std::optional<FullCopyMade> reuse_recorded(const file_guard::Roots& roots, const file_guard::ArtifactRow& row) {
    auto proven = file_guard::prove_artifact(roots, row, file_guard::Act::Render);
    if (!proven) return std::nullopt;
    auto dims = copy_dimensions(proven->path());
    if (!dims) return std::nullopt;
    FullCopyMade made{proven->path(), proven->size(), dims, FullCopyOrigin::Reused};
    if (auto hash = proven->content_hash()) made.hash = std::move(*hash);
    return made;
}

// The copy another row records at `place` (another photo of the same content made it).
std::optional<FullCopyMade> reuse_at(catalog::Connection& conn, const file_guard::Roots& roots,
                                     const fs::path& library_root, const fs::path& place, std::optional<int64_t> photo_id) {
    const auto owner = recorded_by(conn, library::rel_path_under(library_root, place), photo_id);
    if (!owner) return std::nullopt;
    auto row = file_guard::read_artifact(conn, *owner, "full");
    if (!row) return std::nullopt;
    return reuse_recorded(roots, *row);
}

// What the photo's own full row holds, read once before anything is made.
struct OwnCopy {
    std::optional<file_guard::ArtifactRow> row;
    std::optional<FullCopyMade> reusable;
    // The camera's own JPEG kept as the copy stands at the row's place but is not the file
    // recorded: it is the user's, so it is neither replaced nor given up for another copy.
    std::optional<std::string> camera_jpeg_refusal;
};
OwnCopy own_copy(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    OwnCopy out;
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row) return out;
    out.row = *row;
    if ((out.reusable = reuse_recorded(roots, *row))) return out;
    if (!is_camera_jpeg_row(row->rel_path)) return out;
    auto there = file_guard::prove_artifact(roots, *row, file_guard::Act::Render);
    if (there || there.error().kind != file_guard::Refusal::Kind::Missing)
        out.camera_jpeg_refusal = fmt::format(
            "the camera's own JPEG kept as this RAW's Quick-View Copy ({}) is not the file Orrerium recorded, so it was "
            "left as it is and no other copy took its place",
            core::utf8_lossy(row->rel_path));
    return out;
}

// Whether a camera JPEG the photo's row records stands at its place now (then no other copy
// may take the row: the JPEG would be left with none).
bool camera_jpeg_stands(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row || !is_camera_jpeg_row(row->rel_path)) return false;
    auto there = file_guard::open_recorded(roots, row->rel_path, file_guard::Act::Read);
    return there || there.error().kind != file_guard::Refusal::Kind::Missing;
}

// The photo's orientation as the catalog records it: what its copy must show (a turn by hand
// is a note beside a RAW, never in the RAW's own EXIF). None without a photo or a value.
std::optional<uint32_t> catalog_orientation(catalog::Connection& conn, std::optional<int64_t> photo_id) {
    if (!photo_id) return std::nullopt;
    auto st = conn.prepare("SELECT orientation FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, *photo_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    const int64_t o = st->column_int(0);
    if (o < 1 || o > 8) return std::nullopt;
    return static_cast<uint32_t>(o);
}

// The orientation that undoes `o`: the quarter turns swap, every other one is its own inverse.
uint32_t inverse_orientation(uint32_t o) {
    if (o == 6) return 8;
    if (o == 8) return 6;
    return o;
}

// The launch steps that bring the photo's row of a copy up to what the new bytes are, when
// they landed before a kill (the bytes and hash are the launch's own): a copy made again, and
// a new copy whose row was to be written with it.
constexpr std::string_view kCopyRowStep = "fullcopy.copy_row";
constexpr std::string_view kNewCopyRowStep = "fullcopy.new_copy_row";

// The photo's row of the copy at `stored`, following new bytes: what they are, how they were
// made (no quality for the camera's own preview), and no details embedded in them yet. False
// when no such row names the copy.
Result<bool> row_follows(catalog::Connection& conn, int64_t photo_id, const std::string& stored,
                         const std::optional<std::string>& quality, const std::optional<std::pair<int64_t, std::string>>& bytes) {
    auto st = bytes ? conn.prepare("UPDATE artifacts SET gen_quality=?3, xmp_fp=NULL, bytes=?4, content_hash=?5 "
                                   "WHERE photo_id=?1 AND tier='full' AND rel_path=?2")
                    : conn.prepare("UPDATE artifacts SET gen_quality=?3, xmp_fp=NULL WHERE photo_id=?1 AND tier='full' "
                                   "AND rel_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, stored);
    if (quality) st->bind(3, *quality);
    else st->bind_null(3);
    if (bytes) st->bind(4, bytes->first).bind(5, bytes->second);
    if (auto done = st->run(); !done) return fail(std::move(done.error()));
    return conn.changes() > 0;
}

// The photo's row naming a new copy at `stored`: its bytes, how it was made, nothing embedded.
Status row_names(catalog::Connection& conn, int64_t photo_id, const std::string& stored,
                 const std::optional<std::string>& quality, const std::pair<int64_t, std::string>& bytes) {
    auto st = conn.prepare("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality, content_hash) "
                           "VALUES (?1, 'full', ?2, ?3, ?4, ?5)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, stored).bind(3, bytes.first).bind(5, bytes.second);
    if (quality) st->bind(4, *quality);
    else st->bind_null(4);
    return st->run();
}

// Where a copy went and what it holds.
struct Written {
    fs::path path;
    std::string hash;
};

// Writes `bytes` as the copy at `place` the run's own way: under a temporary name recorded
// before it is created (a kill leaves only what the next launch removes by that record), forced
// to disk, then given the copy's name without replacing anything. A file already at the name is
// replaced only when it is the copy the photo's full row records, proven right before the
// rename; anything else there (a file no row records, other bytes, a link) stays as it is and
// the copy takes a name of its own beside it. The photo's row follows the new bytes in the step
// that ends the record (and at the launch after a kill between the rename and that step), so it
// never describes the bytes the copy held before, and a copy placed is never left without the
// row that makes it the photo's. `quality` is what the row records of how the copy was made.
Result<Written> write_into_place(catalog::Connection& conn, const settings::Settings& s, std::optional<int64_t> photo_id,
                                 const fs::path& place, std::string_view bytes, const std::optional<std::string>& quality) {
    if (!s.library_root) return fail(kNotWritten);
    const fs::path root(*s.library_root);
    if (auto made = library::make_folder_in_library(root, place.parent_path()); !made)
        return fail(fmt::format("{}: {}", kNotWritten, made.error()));
    const auto roots = file_guard::Roots::of(root, s);
    const std::pair<int64_t, std::string> made{
        static_cast<int64_t>(bytes.size()),
        platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))};

    // The photo's recorded copy at `at`, proven, when it is the file standing there.
    const auto recorded_here = [&](const fs::path& at) -> std::optional<file_guard::Proven> {
        if (!photo_id) return std::nullopt;
        auto row = file_guard::read_artifact(conn, *photo_id, "full");
        if (!row) return std::nullopt;
        const auto recorded = file_guard::place_of(roots, row->rel_path, file_guard::Act::Overwrite);
        if (!recorded || recorded->lexically_normal() != at.lexically_normal()) return std::nullopt;
        auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Overwrite);
        if (!proven || !proven->still_the_same()) return std::nullopt;
        return std::move(*proven);
    };
    // One attempt at `at`: the copy placed (true), or the name held by a file that is not the
    // photo's copy (false: nothing of this attempt is left).
    const auto place_at = [&](const fs::path& at, bool may_replace) -> Result<bool> {
        const std::string stored = library::rel_path_under(root, at);
        std::error_code ec;
        const bool free = fs::symlink_status(at, ec).type() == fs::file_type::not_found;
        std::optional<file_guard::Proven> replaced;
        if (!free && may_replace) replaced = recorded_here(at);
        const bool replacing = replaced.has_value();
        if (!free && !replacing) return false;
        auto temporary = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, at, stored);
        if (!temporary) return fail(fmt::format("{}: {}", kNotWritten, temporary.error()));
        if (auto written = temporary->write(bytes); !written) return fail(fmt::format("{}: {}", kNotWritten, written.error()));
        if (photo_id)
            if (auto noted = temporary->finish_with(
                    replacing ? kCopyRowStep : kNewCopyRowStep,
                    core::Json{{"photo", *photo_id}, {"rel", stored}, {"quality", quality ? core::Json(*quality) : core::Json()}});
                !noted)
                return fail(fmt::format("{}: {}", kNotWritten, noted.error()));
        const auto rename = [&]() -> Status {
            if (!replacing) return temporary->place_new_target();
            // The name must still lead to the copy proven.
            if (auto same = replaced->still_the_same(); !same) return fail(std::move(same.error().sentence));
            return temporary->replace_target();
        };
        if (!photo_id) {
            if (auto renamed = rename(); !renamed) {
                if (std::error_code gone; fs::symlink_status(at, gone).type() != fs::file_type::not_found) return false;
                return fail(fmt::format("{}: {}", kNotWritten, renamed.error()));
            }
            if (auto ended = temporary->complete(); !ended) return fail(fmt::format("{}: {}", kNotWritten, ended.error()));
            return true;
        }
        // The rename and the end of the record, with the row following in the same step: the
        // write lock taken first, as other renders write their own rows on their connections.
        auto begun = catalog::Transaction::begin(conn);
        if (!begun) return fail(fmt::format("{}: {}", kNotWritten, begun.error()));
        std::optional<catalog::Transaction> unit(std::move(*begun));
        const auto row = [&]() -> Status {
            if (replacing) {
                auto followed = row_follows(conn, *photo_id, stored, quality, made);
                if (!followed) return fail(std::move(followed.error()));
                return {};
            }
            // The user's own camera JPEG that became the copy meanwhile keeps its row.
            if (camera_jpeg_stands(conn, roots, *photo_id))
                return fail("the camera's own JPEG is now this RAW's Quick-View Copy and keeps its place");
            return row_names(conn, *photo_id, stored, quality, made);
        };
        if (auto followed = row(); !followed) return fail(fmt::format("{}: {}", kNotWritten, followed.error()));
        if (auto ended = temporary->complete(); !ended) return fail(fmt::format("{}: {}", kNotWritten, ended.error()));
        if (auto renamed = rename(); !renamed) {
            unit.reset();  // rolled back: the temporary goes with its record
            if (std::error_code gone; fs::symlink_status(at, gone).type() != fs::file_type::not_found) return false;
            return fail(fmt::format("{}: {}", kNotWritten, renamed.error()));
        }
        if (!unit->commit()) {
            // The new bytes stand: the row follows them outside the step that failed.
            unit.reset();
            if (replacing) (void)row_follows(conn, *photo_id, stored, quality, made);
            else (void)row_names(conn, *photo_id, stored, quality, made);
            (void)temporary->complete();
        }
        return true;
    };
    auto first = place_at(place, true);
    if (!first) return fail(std::move(first.error()));
    if (*first) return Written{place, made.second};
    // The name is held by a file that is not this photo's copy: it stays, and the copy takes a
    // name of its own beside it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto token = own_file::new_token();
        if (!token) return fail(fmt::format("{}: {}", kNotWritten, token.error()));
        fs::path own = place;
        own.replace_filename(fmt::format("{}.{}{}", place.stem().string(), token->substr(0, 12), place.extension().string()));
        auto placed = place_at(own, false);
        if (!placed) return fail(std::move(placed.error()));
        if (*placed) return Written{own, made.second};
    }
    return fail(fmt::format("{}: every name it could take is held by another file", kNotWritten));
}

// The largest three-component preview, the later one of equal areas.
const imaging::EmbeddedPreview* best_preview(const std::vector<imaging::EmbeddedPreview>& previews) {
    const imaging::EmbeddedPreview* best = nullptr;
    uint64_t best_area = 0;
    for (const auto& p : previews) {
        if (!p.frame || p.frame->width == 0 || p.frame->height == 0 || p.frame->components != 3) continue;
        const uint64_t area = uint64_t{p.frame->width} * p.frame->height;
        if (!best || area >= best_area) {
            best = &p;
            best_area = area;
        }
    }
    return best;
}

std::optional<std::vector<uint8_t>> encode(const umbra::Picture& rgb, settings::FullCopyQuality q) {
    if (!imaging::start()) return std::nullopt;
    imaging::VipsRef image(vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                                      static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    if (!image) return std::nullopt;
    const auto profile = srgb_icc_profile();
    vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());
    void* buf = nullptr;
    std::size_t len = 0;
    int rc = 0;
    switch (q) {
        case settings::FullCopyQuality::Tiff: rc = vips_tiffsave_buffer(image.get(), &buf, &len, nullptr); break;
        case settings::FullCopyQuality::Q85: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 85, nullptr); break;
        case settings::FullCopyQuality::Q92: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 92, nullptr); break;
        case settings::FullCopyQuality::Q95: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 95, nullptr); break;
    }
    if (rc != 0 || buf == nullptr) {
        if (buf) g_free(buf);
        return std::nullopt;
    }
    std::vector<uint8_t> out(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

FullCopyResult failed_message(std::string text) { return FullCopyResult::failed(FailureMessage{std::move(text)}); }

}  // namespace

std::string failure_text(const FullCopyFailure& failure) {
    if (const auto* m = std::get_if<FailureMessage>(&failure)) return m->text;
    if (const auto* c = std::get_if<FailureNeedsCodec>(&failure)) return c->what;
    return "no library folder is configured";
}

std::string quick_view_note(const FullCopyFailure& failure) {
    if (const auto* m = std::get_if<FailureMessage>(&failure))
        return "no Quick-View Copy could be made from this RAW: " + m->text;
    if (const auto* c = std::get_if<FailureNeedsCodec>(&failure))
        return "no Quick-View Copy yet \u2014 " + c->what + "; with a LibRaw that opens them, run Reprocess library";
    return "no Quick-View Copy could be made: no library folder is configured";
}

bool is_raw_path(const fs::path& path) {
    return decode::is_raw_extension(false, core::lower_after_last_dot(path.native()));
}

std::string_view quality_text(settings::FullCopyQuality q) {
    switch (q) {
        case settings::FullCopyQuality::Q85: return "q85";
        case settings::FullCopyQuality::Q92: return "q92";
        case settings::FullCopyQuality::Q95: return "q95";
        case settings::FullCopyQuality::Tiff: return "tiff";
    }
    return "q92";
}

std::optional<std::pair<uint32_t, uint32_t>> copy_dimensions(const fs::path& path) {
    if (auto frame = read_head(path); frame && frame->width > 0 && frame->height > 0)
        return std::pair<uint32_t, uint32_t>{frame->width, frame->height};
    if (!imaging::start()) return std::nullopt;
    imaging::VipsRef image(vips_image_new_from_file(path.c_str(), nullptr));
    if (!image) {
        vips_error_clear();
        return std::nullopt;
    }
    const int w = vips_image_get_width(image.get()), h = vips_image_get_height(image.get());
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

FullCopyResult render_full_copy(const settings::Settings& s, const fs::path& given_source, std::string_view hash,
                                bool in_raw_vault, std::optional<int64_t> photo_id) {
    if (!usable_hash(hash)) return failed_message("this photo's content hash is not one Orrerium could have written");
    const HashLease lease(hash);

    // 1. What the import's staging already found in the file.
    std::optional<std::vector<imaging::EmbeddedPreview>> cached = imaging::take_remembered_previews(hash);

    // 2-4. The copy's places, and a copy already recorded: the photo's own, or the one another
    // photo of the same content recorded at a place of this content's.
    const auto jpeg_place = derivatives::full_copy_path(s, hash, in_raw_vault);
    if (!jpeg_place || !s.library_root) return FullCopyResult::failed(FailureNoLibrary{});
    const fs::path root(*s.library_root);
    const auto roots = file_guard::Roots::of(root, s);
    // A connection of this render's own: renders run on worker threads, away from the caller's.
    auto conn = catalog::open_catalog(root);
    if (!conn) return failed_message(fmt::format("{}: {}", kNotWritten, conn.error()));
    if (photo_id) {
        OwnCopy own = own_copy(*conn, roots, *photo_id);
        if (own.reusable) return FullCopyResult::of(std::move(*own.reusable));
        if (own.camera_jpeg_refusal) return failed_message(std::move(*own.camera_jpeg_refusal));
    }
    const bool tiff = s.full_copy_quality == settings::FullCopyQuality::Tiff;
    std::optional<fs::path> tiff_place;
    if (tiff) {
        tiff_place = derivatives::full_copy_path_with_ext(s, hash, in_raw_vault);
        if (tiff_place)
            if (auto there = reuse_at(*conn, roots, root, *tiff_place, photo_id)) return FullCopyResult::of(std::move(*there));
    }
    if (auto there = reuse_at(*conn, roots, root, *jpeg_place, photo_id)) return FullCopyResult::of(std::move(*there));

    // 5. The RAW file itself. The copy of a photo is made from the photo's own file, proven to
    // be the bytes its row records (a picture of other bytes would stand for it from then on),
    // wherever else the caller found the same file.
    fs::path source = given_source;
    std::optional<file_guard::Proven> from;
    if (photo_id) {
        auto proven = file_guard::prove_photo(*conn, roots, *photo_id, file_guard::Act::Render);
        if (!proven) {
            if (proven.error().kind == file_guard::Refusal::Kind::Missing)
                return failed_message(fmt::format("{} is not on disk", given_source.string()));
            return failed_message(std::move(proven.error().sentence));
        }
        source = proven->path();
        from = std::move(*proven);
    }
    if (!core::is_plain_file(source)) return failed_message(fmt::format("{} is not on disk", source.string()));
    // Read by name: the file must still be the one proven once everything is read of it.
    const auto unchanged = [&]() -> std::optional<std::string> {
        if (!from) return std::nullopt;
        if (auto same = from->still_the_same(); !same) return std::move(same.error().sentence);
        return std::nullopt;
    };
    const uint32_t own_orientation = imaging::exif_orientation(source).value_or(1);
    const uint32_t wanted = catalog_orientation(*conn, photo_id).value_or(own_orientation);

    const auto made_at = [&](const Written& w, uint64_t bytes, std::pair<uint32_t, uint32_t> dims, FullCopyOrigin origin) {
        FullCopyMade made{w.path, bytes, dims, origin};
        made.hash = w.hash;
        return FullCopyResult::of(std::move(made));
    };
    const auto encoded_and_placed = [&](const umbra::Picture& picture, const fs::path& output) -> FullCopyResult {
        const umbra::Picture rgb = umbra::to_rgb8(picture);
        const auto bytes = encode(rgb, s.full_copy_quality);
        if (!bytes) return failed_message(kNotWritten);
        if (auto changed = unchanged()) return failed_message(std::move(*changed));
        auto written = write_into_place(*conn, s, photo_id, output,
                                        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                        std::string(quality_text(s.full_copy_quality)));
        if (!written) return failed_message(std::move(written.error()));
        return made_at(*written, bytes->size(), {rgb.width, rgb.height}, FullCopyOrigin::Rendered);
    };
    const fs::path output = tiff && tiff_place ? *tiff_place : *jpeg_place;

    // 6. The camera's own preview, when it is nearly as large as the photo: written out as it
    // is while the photo shows the RAW's own orientation, turned to the one the catalog records
    // when the photo was turned since (the preview lies as the sensor saw it).
    if (const auto exif = imaging::exif_pixel_dimensions(source)) {
        std::vector<imaging::EmbeddedPreview> previews =
            cached ? std::move(*cached) : imaging::embedded_previews(source);
        const uint64_t exif_long = std::max(exif->first, exif->second);
        if (const auto* best = best_preview(previews); best && exif_long > 0) {
            const uint64_t preview_long = std::max(best->frame->width, best->frame->height);
            if (preview_long * 100 >= exif_long * 98) {
                if (wanted != own_orientation) {
                    auto picture = imaging::decode_image_bytes(best->bytes);
                    if (!picture) return failed_message("the camera's preview could not be decoded: " + picture.error());
                    return encoded_and_placed(umbra::apply_exif_orientation(std::move(*picture), wanted), output);
                }
                if (auto changed = unchanged()) return failed_message(std::move(*changed));
                const std::string_view bytes(reinterpret_cast<const char*>(best->bytes.data()), best->bytes.size());
                auto written = write_into_place(*conn, s, photo_id, *jpeg_place, bytes, std::nullopt);
                if (!written) return failed_message(std::move(written.error()));
                return made_at(*written, best->bytes.size(), {best->frame->width, best->frame->height},
                               FullCopyOrigin::CameraPreview);
            }
        }
    }

    // 7. Developing the sensor data.
    const std::string ext = core::lower_extension(source);
    if (!decode::is_raw_extension(false, ext))
        return failed_message(fmt::format("no decoder on this computer can read a .{} image", ext));
    if (!core::is_plain_file(source)) return failed_message(fmt::format("{} is not a file", source.string()));
    if (!imaging::codecs_develop_raw(ext)) return FullCopyResult::failed(FailureNeedsCodec{raw_kind_not_opened(ext)});
    auto developed = decode::decode_with_codecs(source);
    if (!developed) return failed_message("the image data could not be decoded: " + developed.error());
    umbra::Picture picture = std::move(*developed);

    // 8. Upright at the photo's orientation; a developer that already turned the picture by the
    // RAW's own is taken back to the sensor's first.
    {
        const auto exif = imaging::exif_pixel_dimensions(source);
        const bool already_turned = own_orientation >= 5 && exif && exif->first != exif->second &&
                                    picture.width == exif->second && picture.height == exif->first;
        if (already_turned) {
            if (wanted != own_orientation)
                picture = umbra::apply_exif_orientation(
                    umbra::apply_exif_orientation(std::move(picture), inverse_orientation(own_orientation)), wanted);
        } else if (wanted != 1) {
            picture = umbra::apply_exif_orientation(std::move(picture), wanted);
        }
    }

    // 9, 10. Encoded with the sRGB profile and put in place.
    return encoded_and_placed(picture, output);
}

void register_landed_copies() {
    const auto quality_of = [](const core::Json& v) {
        const auto q = v.find("quality");
        return q != v.end() && q->is_string() ? std::optional<std::string>(q->get<std::string>()) : std::nullopt;
    };
    move_intent::register_in_place_step(
        std::string(kCopyRowStep), [=](catalog::Connection& c, const move_intent::Intent&, const core::Json& v) -> Status {
            auto followed = row_follows(c, v.value("photo", int64_t{0}), v.value("rel", std::string()), quality_of(v),
                                        std::nullopt);
            if (!followed) return fail(std::move(followed.error()));
            return {};
        });
    // A new copy placed before a kill: the row that makes it the photo's, with the bytes the
    // launch found there.
    move_intent::register_in_place_step(
        std::string(kNewCopyRowStep), [=](catalog::Connection& c, const move_intent::Intent& i, const core::Json& v) -> Status {
            return row_names(c, v.value("photo", int64_t{0}), v.value("rel", std::string()), quality_of(v),
                             {static_cast<int64_t>(i.size), i.content_hash});
        });
}

}  // namespace fullcopy
