#include "sidecars/sidecar_full.h"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "metadata/photo_facts.h"
#include "core/filekinds.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "catalog/sqlite.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_name.h"
#include "fullcopy/jpeg_xmp.h"
#include "metadata/xmp_sidecar.h"
#include "metadata/xmp.h"
#include "origmeta/best_copy.h"
#include "origmeta/embed_original.h"
#include "core/paths.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/protected_copy.h"
#include "library/protected_copy_rows.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "settings/published.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"

namespace fs = std::filesystem;

namespace sidecar_full {

namespace {

constexpr std::size_t kReadTextMaxChars = 8000;

constexpr const char* kNoFile = "that photo's file could not be found on disk";
constexpr const char* kNoRow = "that photo is no longer in the catalog";
constexpr const char* kTwoSidecars =
    "this photo has two sidecars that disagree \xE2\x80\x94 {} and {}. Orrerium will not choose between them or write "
    "into either; that decision is yours.";
constexpr const char* kUnreadable = "that sidecar could not be read, so it was left exactly as it was";
constexpr const char* kNotCreated = "a new sidecar could not be written";
constexpr const char* kNoDescription = "that sidecar has no rdf:Description to add to, so it was left alone";
constexpr const char* kNoSidecarBackup =
    "the sidecar was left untouched \xE2\x80\x94 Orrerium could not first make a verified copy of it";
constexpr const char* kNotWritten = "that sidecar could not be written safely";

constexpr const char* kJpegUnreadable = "that file could not be read";
constexpr const char* kNotJpeg = "this file is not a JPEG Orrerium can read";
constexpr const char* kNoSegment = "that JPEG could not take an XMP segment, so it was left alone";
constexpr const char* kPictureMoved = "the picture's own bytes would have moved, so nothing was written";
constexpr const char* kNoReadBack = "the packet did not read back, so nothing was written";
constexpr const char* kNoJpegBackup = "Orrerium could not first make a verified copy, so nothing was written";
constexpr const char* kJpegNotWritten = "that file could not be written";

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}

// A sidecar's text: a regular file of at most the size sidecars are read to, valid UTF-8.
std::optional<std::string> read_sidecar_text(const fs::path& path) {
    auto text = metadata::read_small_file(path, metadata::kMaxSidecarBytes);
    if (!text || !core::utf8_valid(*text)) return std::nullopt;
    return text;
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.string()); }

// How a rewrite of a user's file ended.
enum class Replaced {
    No,           // the file is as it was
    Yes,          // it holds the new bytes, and the catalog says so
    RowsAtLaunch  // it holds the new bytes; the catalog follows at the next launch, by the record
};

// New bytes put in place of a user's file: recorded first, written under a name only this
// rewrite uses (created exclusively, so whatever the user keeps beside the file is never
// touched), forced to disk and read back, then renamed over it and the folder synced. A crash
// leaves the old file or the new, never a mix, and a kill before the rename leaves a temporary
// the next launch removes by its record. The rename, the rows `follow` writes for the new
// bytes and the end of the record are one transaction that holds the catalog's write lock from
// before the rename, so a kill after the rename leaves the record for the next launch, which
// records the new bytes in the rows that prove the file; `proven` (when given) is checked to
// be the file still right before the rename.
Replaced replace_user_file(catalog::Connection& conn, const fs::path& target, std::string_view bytes,
                           const file_guard::Proven* proven,
                           const std::function<Status(catalog::Connection&)>& follow) {
    auto staged = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, target, path_text(target));
    if (!staged) return Replaced::No;
    // The file keeps the permissions it had, exactly.
    struct stat st{};
    const mode_t mode = proven && ::fstat(proven->fd(), &st) == 0 ? (st.st_mode & 07777)
                        : ::stat(target.c_str(), &st) == 0     ? (st.st_mode & 07777)
                                                                : 0644;
    if (!staged->write(bytes, mode, /*exact_mode=*/true)) return Replaced::No;
    const auto back = read_whole_file(staged->path());
    if (!back || *back != bytes) return Replaced::No;
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return Replaced::No;
    // A proven file is replaced through the folder it was proven in, only while its name still
    // leads to the file proven.
    if (proven ? !staged->replace_proven(*proven) : !staged->replace_target()) return Replaced::No;
    Status followed = follow ? follow(conn) : Status{};
    if (followed) followed = staged->complete();
    if (followed) followed = tx->commit();
    if (!followed) {
        staged->leave_for_launch();
        return Replaced::RowsAtLaunch;
    }
    return Replaced::Yes;
}

std::optional<RewriteBackup> verified_backup(const fs::path& root, int64_t photo_id, const fs::path& file,
                                             std::string_view old_bytes) {
    bool made = false;
    auto backup = backup_before_rewrite(root, photo_id, file, old_bytes, &made);
    if (!backup) return std::nullopt;
    RewriteBackup out{file, *backup, platform::blake3_hex(bytes_of(old_bytes)), old_bytes.size()};
    out.made_now = made;
    return out;
}

// Takes away a backup this rewrite made when the rewrite does not go ahead: an earlier backup of
// the same bytes (the file as its owner had it before Orrerium first rewrote it) stays.
void drop_backup_made_now(const fs::path& library_root, const RewriteBackup& backup) {
    if (!backup.made_now) return;
    if (auto folder = file_acts::own_record_folder(library_root, fs::path(".orrerium") / "sidecar-full-backups", false))
        (void)folder->remove_file(backup.backup.filename().string());
}

// ---- reading the record

template <typename T>
Result<std::optional<T>> column(const catalog::Statement& st, int col, const char* name);

template <>
Result<std::optional<int64_t>> column(const catalog::Statement& st, int col, const char* name) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return std::optional<int64_t>();
    if (type != SQLITE_INTEGER) return fail(fmt::format("photos.{} is not an integer", name));
    return std::optional<int64_t>(st.column_int(col));
}

template <>
Result<std::optional<double>> column(const catalog::Statement& st, int col, const char* name) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return std::optional<double>();
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return fail(fmt::format("photos.{} is not a number", name));
    return std::optional<double>(st.column_double(col));
}

// Text: NULL and blank are absent, any other text is kept untrimmed.
template <>
Result<std::optional<std::string>> column(const catalog::Statement& st, int col, const char* name) {
    return fullcopy_xmp::kept_text(st, col, name);
}

}  // namespace

Result<SidecarFields> read_sidecar_fields(catalog::Connection& conn, int64_t photo_id) {
    SidecarFields f;
    std::optional<std::string> taken_at;
    {
        auto st = conn.prepare(
            "SELECT title, description, keywords, artist, copyright, rating, label,\n"
            "  hash, camera_make, camera_model, lens_model, software, orientation,\n"
            "  width, height, bit_depth, iso, f_number, exposure_time, focal_len,\n"
            "  focal_len_35, flash_fired, color_space, gps_lat, gps_lon, gps_alt,\n"
            "  taken_at\n"
            "FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(fmt::format("photo {} is not in the catalog", photo_id));

#define READ(member, col, type, name)                        \
    do {                                                     \
        auto v = column<type>(*st, col, name);               \
        if (!v) return fail(v.error());                      \
        member = std::move(*v);                              \
    } while (0)
        std::optional<std::string> keywords;
        std::optional<int64_t> rating, flash;
        std::optional<double> lat, lon;
        READ(f.title, 0, std::string, "title");
        READ(f.description, 1, std::string, "description");
        if (st->column_type(2) != SQLITE_NULL && st->column_type(2) != SQLITE_TEXT) keywords.reset();
        else READ(keywords, 2, std::string, "keywords");
        READ(f.creator, 3, std::string, "artist");
        READ(f.rights, 4, std::string, "copyright");
        READ(rating, 5, int64_t, "rating");
        READ(f.label, 6, std::string, "label");
        READ(f.document_id, 7, std::string, "hash");
        READ(f.camera_make, 8, std::string, "camera_make");
        READ(f.camera_model, 9, std::string, "camera_model");
        READ(f.lens_model, 10, std::string, "lens_model");
        READ(f.creator_tool, 11, std::string, "software");
        READ(f.orientation, 12, int64_t, "orientation");
        READ(f.width, 13, int64_t, "width");
        READ(f.height, 14, int64_t, "height");
        READ(f.bit_depth, 15, int64_t, "bit_depth");
        READ(f.iso, 16, int64_t, "iso");
        READ(f.f_number, 17, double, "f_number");
        READ(f.exposure_time, 18, double, "exposure_time");
        READ(f.focal_len, 19, double, "focal_len");
        READ(f.focal_len_35, 20, int64_t, "focal_len_35");
        READ(flash, 21, int64_t, "flash_fired");
        READ(f.color_space, 22, std::string, "color_space");
        READ(lat, 23, double, "gps_lat");
        READ(lon, 24, double, "gps_lon");
        READ(f.gps_alt, 25, double, "gps_alt");
        READ(taken_at, 26, std::string, "taken_at");
#undef READ
        f.keywords = fullcopy_xmp::keyword_list(keywords);
        if (rating && *rating >= 1 && *rating <= 5) f.rating = rating;
        if (flash) f.flash_fired = *flash != 0;
        if (lat && lon) f.gps = std::pair{*lat, *lon};
    }

    // The other rows only add: a failed query or row leaves its members empty.
    if (auto st = conn.prepare("SELECT key, value FROM photo_metadata WHERE photo_id=?1 ORDER BY key")) {
        st->bind(1, photo_id);
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
            f.exif_tags[st->column_text(0)] = st->column_text(1);
        }
    }
    f.maker_note = maker_note_of(f.exif_tags);

    if (auto st = conn.prepare("SELECT text, engine, lang FROM photo_text WHERE photo_id=?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) {
            const std::string text(core::trim_white_space(st->column_text(0)));
            if (!text.empty()) f.read_text = std::string(core::utf8_prefix(text, kReadTextMaxChars));
            const std::string engine =
                std::string(core::trim_white_space(st->column_text(1))) + " " +
                std::string(core::trim_white_space(st->column_text(2)));
            const std::string_view joined = core::trim_white_space(engine);
            if (f.read_text && !joined.empty()) f.text_engine = std::string(joined);
        }
    }

    if (settings::AUTO_DESCRIBE_ACTIVE.load()) {
        if (auto details = metadata::load_photo_details(conn, photo_id); details && details->has_substance) {
            for (const auto& tag : details->tags) f.auto_tags.push_back(tag.code);
            if (!f.auto_tags.empty() && !core::trim_white_space(details->describer).empty())
                f.auto_tags_generator = details->describer;
        }
    }

    f.dates = dates_for(f.exif_tags, taken_at);
    return f;
}

Container xmp_container_for(const fs::path& photo) {
    return fullcopy::is_jpeg_name(photo.string()) ? Container::Jpeg : Container::Sidecar;
}

fs::path backup_folder(const fs::path& library_root) { return library_root / ".orrerium" / "sidecar-full-backups"; }

std::optional<fs::path> backup_before_rewrite(const fs::path& library_root, int64_t photo_id, const fs::path& file,
                                              std::string_view old_bytes, bool* made_now) {
    if (made_now) *made_now = false;
    const fs::path folder = backup_folder(library_root);
    // Held open, no link on the way below the library followed.
    auto held = file_acts::own_record_folder(library_root, fs::path(".orrerium") / "sidecar-full-backups", /*make=*/true);
    if (!held) return std::nullopt;
    std::error_code ec;
    const std::string last = file.filename().empty() ? "sidecar.xmp" : file.filename().string();
    const fs::path first = folder / (std::to_string(photo_id) + "_" + last);
    const std::string want = platform::blake3_hex(bytes_of(old_bytes));
    // The first backup is the file as its owner had it before Orrerium ever rewrote it: a later
    // rewrite never takes its name. Each later state goes beside it under the next free name
    // (<photo>_<name>-2, -3 ...), unless a backup of these very bytes is already there.
    for (int n = 1; n <= 1000; ++n) {
        fs::path backup = first;
        if (n > 1) backup.replace_filename(first.stem().string() + "-" + std::to_string(n) + first.extension().string());
        const auto status = fs::symlink_status(backup, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
        if (!ec && fs::exists(status)) {
            // A link of that name is removed, never followed; anything else that is no plain
            // file is left, and the next name is tried.
            if (fs::is_symlink(status)) {
                if (auto gone = held->remove_file(backup.filename().string()); !gone || !*gone) return std::nullopt;
            } else {
                if (fs::is_regular_file(status))
                    if (const auto held = read_whole_file(backup); held && platform::blake3_hex(bytes_of(*held)) == want)
                        return backup;
                continue;
            }
        }
        const origmeta::NewFile made = origmeta::write_new_file(backup, bytes_of(old_bytes));
        if (made == origmeta::NewFile::Taken) continue;
        if (made != origmeta::NewFile::Written) return std::nullopt;
        const auto back = read_whole_file(backup);
        if (!back || platform::blake3_hex(bytes_of(*back)) != want) {
            (void)held->remove_file(backup.filename().string());
            return std::nullopt;
        }
        if (made_now) *made_now = true;
        return backup;
    }
    return std::nullopt;
}

EmbedResult embed_full_packet_in_jpeg(catalog::Connection& conn, const SidecarFields& fields, const fs::path& photo, const fs::path& library_root,
                                      int64_t photo_id, const file_guard::Proven* proven) {
    auto failed = [](std::string sentence) {
        return EmbedResult{EmbedResult::Kind::Failed, std::move(sentence), std::nullopt};
    };
    std::optional<std::string> old_bytes;
    if (proven) {
        auto held = proven->read_whole();
        if (!held) return failed(std::move(held.error().sentence));
        old_bytes.emplace(held->begin(), held->end());
    } else {
        old_bytes = read_whole_file(photo);
    }
    if (!old_bytes) return failed(kJpegUnreadable);
    const auto old_span = bytes_of(*old_bytes);
    if (auto own = fullcopy_xmp::extract_jpeg_xmp(old_span); own && core::utf8_valid(*own))
        return {EmbedResult::Kind::Declined, {}, std::nullopt};
    const auto before = sidecars::jpeg_scan_fingerprint(old_span);
    if (!before) return failed(kNotJpeg);
    const std::string packet = fresh_full_packet(fields);
    const auto spliced = fullcopy_xmp::splice_xmp_jpeg(old_span, packet);
    if (!spliced) return failed(kNoSegment);
    const auto after = sidecars::jpeg_scan_fingerprint(*spliced);
    if (!after || *after != *before) return failed(kPictureMoved);
    const auto back = fullcopy_xmp::extract_jpeg_xmp(*spliced);
    if (!back || *back != packet) return failed(kNoReadBack);
    auto backup = verified_backup(library_root, photo_id, photo, *old_bytes);
    if (!backup) return failed(kNoJpegBackup);
    const std::string_view new_bytes(reinterpret_cast<const char*>(spliced->data()), spliced->size());
    // The rename goes by name: the name must still lead to the file proven.
    if (proven)
        if (auto same = proven->still_the_same(); !same) {
            drop_backup_made_now(library_root, *backup);
            return failed(std::move(same.error().sentence));
        }
    // The photo's own library file holds other bytes then: its row records them with the rename.
    const auto follow = [&](catalog::Connection& c) -> Status {
        if (!proven) return {};
        return file_guard::record_content(c, photo_id, platform::blake3_hex(bytes_of(new_bytes)), new_bytes.size());
    };
    if (replace_user_file(conn, photo, new_bytes, proven, follow) == Replaced::No)
        return {EmbedResult::Kind::Failed, kJpegNotWritten, std::move(backup)};
    return {EmbedResult::Kind::Written, {}, std::move(backup)};
}

FullSidecarOutcome write_full_sidecar(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    using Kind = FullSidecarOutcome::Kind;
    auto skipped = [](std::string reason) {
        FullSidecarOutcome o;
        o.kind = Kind::Skipped;
        o.reason = std::move(reason);
        return o;
    };

    // 1. The file, never one inside the protected copy: the library's own file stands in.
    auto target = origmeta::target_files_for_photo(conn, library_root, photo_id);
    if (!target) return skipped(kNoFile);
    if (auto refusal = library::refuse_inside_protected_copy(*target)) {
        auto own = origmeta::library_file_for_photo(conn, library_root, photo_id);
        if (!own) return skipped(*refusal);
        if (auto again = library::refuse_inside_protected_copy(*own)) return skipped(*again);
        target = std::move(own);
    }
    if (auto refusal = origmeta::refuse_source_path(conn, photo_id, *target)) return skipped(*refusal);
    auto fields = read_sidecar_fields(conn, photo_id);
    if (!fields) return skipped(kNoRow);

    // 2. The photo's side file is the one the catalog pairs with it: the one its row names,
    // whatever its name, else the one at its name that no row records (a file there that a row
    // records is another photo's, never this one's). Two side files at its names that say
    // different things, and no row to tell which is its own: the user decides, not us.
    const auto pairing = sidecar_record::pair_photo_sidecar(conn, photo_id, *target);
    // Its recorded side file is gone: what stands at its side-file names is someone else's, and
    // a new one made beside it would stand for a file the user removed.
    if (pairing.gone)
        return skipped(fmt::format("the side file the catalog records for this photo ({}) is no longer there, so no "
                                   "side file was written",
                                   path_text(*pairing.gone)));
    const auto& paired = pairing.paired;
    if (!paired || !paired->recorded) {
        const auto variants = sidecars::sidecar_path_variants(*target);
        auto first_plain = [&](const fs::path& a, const fs::path& b) -> std::optional<fs::path> {
            for (const auto& p : {a, b})
                if (core::is_plain_file(p) && !sidecar_record::find(conn, p)) return p;
            return std::nullopt;
        };
        const auto full = first_plain(variants[0], variants[1]);
        const auto stem = first_plain(variants[2], variants[3]);
        if (full && stem && *full != *stem) {
            const auto a = read_sidecar_text(*full);
            const auto b = read_sidecar_text(*stem);
            if (a && b) {
                const auto pa = xmp::parse_packet(*a);
                const auto pb = xmp::parse_packet(*b);
                if (pa.rating != pb.rating || pa.label != pb.label || pa.keywords != pb.keywords ||
                    pa.title != pb.title || pa.description != pb.description || pa.creator != pb.creator ||
                    pa.rights != pb.rights)
                    return skipped(fmt::format(fmt::runtime(kTwoSidecars), path_text(*full), path_text(*stem)));
            }
        }
    }

    // 3. A JPEG with no sidecar takes the packet itself, unless it carries one of its own or is a
    // file of the protected copy (one its rows record, wherever the copy lies now, also after
    // the settings named another folder for it): that one is never rewritten, it gets a sidecar.
    const std::optional<fs::path> existing = paired ? std::optional<fs::path>(paired->path) : std::nullopt;
    if (!existing && xmp_container_for(*target) == Container::Jpeg &&
        !library::refuse_protected_copy_file(conn, photo_id, *target)) {
        // The photo's own library file is rewritten only once proven to be the file its row means.
        const auto own = origmeta::library_file_for_photo(conn, library_root, photo_id);
        const bool own_file = own && own->lexically_normal() == target->lexically_normal();
        std::optional<file_guard::Proven> proven;
        if (own_file) {
            auto proof = file_guard::prove_photo(conn, file_guard::Roots::library_only(library_root), photo_id,
                                                 file_guard::Act::Paint);
            if (!proof) return skipped(std::move(proof.error().sentence));
            proven = std::move(*proof);
        }
        auto embed = embed_full_packet_in_jpeg(conn, *fields, *target, library_root, photo_id, proven ? &*proven : nullptr);
        if (embed.kind == EmbedResult::Kind::Written) {
            FullSidecarOutcome o;
            o.kind = Kind::Embedded;
            o.path = *target;
            o.container = std::string(kJpegContainerLabel);
            o.backup = std::move(embed.backup);
            return o;
        }
        if (embed.kind == EmbedResult::Kind::Failed) {
            auto o = skipped(embed.sentence);
            o.backup = std::move(embed.backup);
            return o;
        }
    }

    // 4. The sidecar route.
    if (!existing) {
        const fs::path path = sidecars::new_sidecar_path(*target);
        // Made with the companion row that pairs it with the photo, so that it moves with it.
        if (!sidecar_record::write_new(conn, path, fresh_full_packet(*fields), photo_id)) return skipped(kNotCreated);
        FullSidecarOutcome o;
        o.kind = Kind::Created;
        o.path = path;
        return o;
    }
    // A sidecar the catalog records is rewritten only while it holds what its row says.
    auto proof = sidecar_record::prove_before_rewrite(conn, *existing);
    if (!proof) return skipped(std::move(proof.error().sentence));
    const auto text = read_sidecar_text(*existing);
    if (!text) return skipped(kUnreadable);
    if (!proof->holds(*text)) return skipped(kUnreadable);
    const auto additions = missing_properties(*fields, *text);
    if (additions.empty()) {
        FullSidecarOutcome o;
        o.kind = Kind::Unchanged;
        o.path = *existing;
        return o;
    }
    const std::size_t kept = key_properties_present(*text).size();
    const auto merged = origmeta::add_to_description(*text, additions);
    if (!merged) return skipped(kNoDescription);
    auto backup = verified_backup(library_root, photo_id, *existing, *text);
    if (!backup) return skipped(kNoSidecarBackup);
    // The rename goes by name: the name must still lead to the file proven.
    if (proof->file)
        if (auto same = proof->file->still_the_same(); !same) {
            drop_backup_made_now(library_root, *backup);
            return skipped(std::move(same.error().sentence));
        }
    const auto follow = [&](catalog::Connection& c) { return sidecar_record::record_written(c, *existing, *merged); };
    if (replace_user_file(conn, *existing, *merged, proof->file ? &*proof->file : nullptr, follow) == Replaced::No) {
        auto o = skipped(kNotWritten);
        o.backup = std::move(backup);
        return o;
    }
    FullSidecarOutcome o;
    o.kind = Kind::Merged;
    o.path = *existing;
    o.properties_added = additions.attributes.size() + (additions.elements.empty() ? 0 : 1);
    o.key_properties_kept = kept;
    o.backup = std::move(backup);
    return o;
}

}  // namespace sidecar_full
