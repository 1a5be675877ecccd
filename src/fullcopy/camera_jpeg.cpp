#include "fullcopy/camera_jpeg.h"

#include <fmt/format.h>

#include <system_error>

#include <unistd.h>

#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/embed.h"
#include "fullcopy/jpeg_name.h"
#include "imaging/derivatives.h"
#include "library/file_acts.h"
#include "library/row_write.h"
#include "library/folders.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCameraSuffix = ".camera.jpg";

std::optional<std::string> full_row(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

std::function<void(const fs::path&)>& placed_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::optional<fs::path> camera_jpeg_path(const settings::Settings& s, std::string_view hash, bool in_raw_vault) {
    const auto rendered = derivatives::full_copy_path(s, hash, in_raw_vault);
    if (!rendered) return std::nullopt;
    return rendered->parent_path() / fmt::format("{}{}", hash, kCameraSuffix);
}

bool is_camera_jpeg_row(std::string_view rel_path) {
    if (rel_path.size() < kCameraSuffix.size()) return false;
    return core::ascii_lower(std::string(rel_path.substr(rel_path.size() - kCameraSuffix.size()))) == kCameraSuffix;
}

namespace {

// The rendered copy the photo's full row recorded before the camera JPEG took its place: it goes
// only while it is that copy (its place and length, no link followed), never the camera JPEG
// itself; a file at a render's place that no row names is left as it is. True when the row
// was a rendered copy's.
bool drop_rendered(const fs::path& library_root, const settings::Settings& s,
                   const std::optional<file_guard::ArtifactRow>& rendered_row, const fs::path& camera_jpeg) {
    if (!rendered_row || is_camera_jpeg_row(rendered_row->rel_path)) return false;
    const auto roots = file_guard::Roots::of(library_root, s);
    if (auto proven = file_guard::prove_artifact(roots, *rendered_row, file_guard::Act::Delete);
        proven && !same_file(proven->path(), camera_jpeg))
        (void)file_acts::remove_proven_file(*proven);
    return true;
}

std::optional<file_guard::ArtifactRow> full_artifact(catalog::Connection& conn, int64_t photo_id) {
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row) return std::nullopt;
    return *row;
}

}  // namespace

bool drop_superseded_full_copies(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                 const FullCopyOwner& owner, const fs::path& camera_jpeg) {
    (void)owner;
    return drop_rendered(library_root, s, full_artifact(conn, owner.photo_id), camera_jpeg);
}

Status camera_jpeg_place_free(catalog::Connection& conn, const settings::Settings& s, const FullCopyOwner& owner) {
    const auto destination = camera_jpeg_path(s, owner.hash, owner.in_raw_vault);
    if (!destination) return fail("no library folder is configured to keep full-quality copies in");
    // Whatever already has the camera JPEG's name stays as it is: the RAW's own camera JPEG, or
    // a file nothing of this placement put there, which may be the user's.
    std::error_code ec;
    if (fs::symlink_status(*destination, ec).type() == fs::file_type::not_found) return {};
    if (auto row = full_row(conn, owner.photo_id); row && is_camera_jpeg_row(*row))
        return fail(
            "this RAW already keeps a full-quality camera JPEG of its own \u2014 the newer one is archived rather "
            "than overwriting it");
    return fail(fmt::format("{} is already there and Orrerium did not put it there; it was left as it is and the "
                            "camera JPEG stayed where it was",
                            core::utf8_lossy(destination->string())));
}

void observe_camera_jpeg_placed(std::function<void(const fs::path&)> observer) { placed_observer() = std::move(observer); }

Result<PlacedCameraJpeg> place_camera_jpeg(catalog::Connection& conn, const fs::path& library_root,
                                           const settings::Settings& s, const FullCopyOwner& owner,
                                           const fs::path& jpeg, const CameraJpegRows& rows) {
    const auto destination = camera_jpeg_path(s, owner.hash, owner.in_raw_vault);
    if (!destination) return fail("no library folder is configured to keep full-quality copies in");
    if (!destination->has_parent_path()) return fail("the full-quality copy has nowhere to live");
    std::error_code ec;
    if (auto made = library::make_folder_in_library(library_root, destination->parent_path()); !made)
        return fail(std::move(made.error()));

    if (auto free = camera_jpeg_place_free(conn, s, owner); !free) return fail(std::move(free.error()));

    // Where the file goes is recorded before it moves, with the token a copy to another drive is
    // made under: a kill midway leaves only what the next launch tells as this placement's own.
    // The row naming the copy is written only in the transaction that ends the record, so the
    // next launch sends a placed file back where it came from and removes an unfinished copy.
    std::optional<move_intent::Intent> intent;
    if (!conn.in_transaction()) {
        move_intent::Intent i;
        i.kind = "camera_jpeg";
        i.from_path = library::rel_path_under(library_root, jpeg);
        i.to_path = library::rel_path_under(library_root, *destination);
        i.payload[move_intent::kReturnUnrowed] = true;
        i.payload[move_intent::kWithdrawUnplaced] = true;
        if (auto begun = move_intent::begin(conn, i); !begun)
            return fail(fmt::format("could not record where the camera JPEG goes: {}", begun.error()));
        if (auto identity = own_file::identity_of(jpeg))
            if (move_intent::note_identity(conn, i.id, *identity)) i.identity = *identity;
        intent = std::move(i);
    }
    const auto note_copy = [&](const own_file::Identity& copy) -> Status {
        if (!intent) return {};
        if (auto noted = move_intent::note_identity(conn, intent->id, copy); !noted) return noted;
        intent->identity = copy;
        return {};
    };
    const std::string token = intent ? intent->token : std::string();
    if (auto placed = library::place_file(jpeg, *destination, token, note_copy); !placed) {
        if (intent) (void)move_intent::reverse(conn, intent->id);
        return fail(fmt::format("could not place the camera JPEG as the full-quality copy: {}", placed.error().message));
    }
    if (placed_observer()) placed_observer()(*destination);

    PlacedCameraJpeg out;
    out.path = *destination;
    if (const auto n = fs::file_size(*destination, ec); !ec) out.bytes = n;
    const std::optional<file_guard::ArtifactRow> rendered_row = full_artifact(conn, owner.photo_id);

    // The copy's row, the caller's rows and the end of the record land together; when they
    // cannot, the file goes back where it came from.
    const auto write_rows = [&]() -> Status {
        auto st = conn.prepare("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality, "
                               "content_hash) VALUES (?1, 'full', ?2, ?3, ?4, ?5)");
        if (!st) return fail(st.error());
        const library::CopyFacts placed = library::copy_facts(*destination);
        st->bind(1, owner.photo_id).bind(2, library::rel_path_under(library_root, *destination));
        st->bind(3, static_cast<int64_t>(out.bytes.value_or(0))).bind_null(4);
        st->bind(5, placed.bytes == static_cast<int64_t>(out.bytes.value_or(0)) ? placed.hash : std::nullopt);
        if (auto ran = st->run(); !ran) return ran;
        if (rows) return rows(conn);
        return {};
    };
    Status recorded;
    if (intent) {
        auto tx = catalog::Transaction::begin(conn);
        recorded = tx ? write_rows() : Status(fail(tx.error()));
        if (recorded) recorded = move_intent::complete(conn, intent->id);
        if (recorded) recorded = tx->commit();
    } else {
        recorded = write_rows();
    }
    if (!recorded) {
        const auto back = [&] {
            if (!intent) return static_cast<bool>(library::place_file(*destination, jpeg));
            move_intent::Intent way_back;
            way_back.kind = "camera_jpeg_return";
            way_back.from_path = intent->to_path;
            way_back.to_path = intent->from_path;
            way_back.identity = intent->identity;
            if (!move_intent::begin(conn, way_back)) return false;
            const auto note_back = [&](const own_file::Identity& copy) {
                return move_intent::note_identity(conn, way_back.id, copy);
            };
            const bool returned = static_cast<bool>(library::place_file(*destination, jpeg, way_back.token, note_back));
            (void)move_intent::reverse(conn, way_back.id);
            if (returned) (void)move_intent::reverse(conn, intent->id);
            return returned;
        }();
        if (back) return fail(fmt::format("could not record the camera JPEG as the full-quality copy: {}", recorded.error()));
        return fail(fmt::format("could not record the camera JPEG as the full-quality copy: {} (it is at {} and could "
                                "not go back; Orrerium will put it back when it next starts)",
                                recorded.error(), core::utf8_lossy(destination->string())));
    }

    out.superseded = drop_rendered(library_root, s, rendered_row, *destination);
    // The copy carries the photo's catalog details like every other JPEG copy.
    if (fullcopy::is_jpeg_name(destination->native())) (void)fullcopy_xmp::embed_xmp(conn, owner.photo_id, *destination);
    return out;
}

Result<PlacedCameraJpeg> place_staged_camera_jpeg(catalog::Connection& conn, const fs::path& library_root,
                                                  const settings::Settings& s, const FullCopyOwner& owner,
                                                  const fs::path& jpeg, const CameraJpegRows& rows) {
    std::error_code ec;
    const auto st = fs::status(jpeg, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st))
        return fail(fmt::format("{} is not on disk", core::utf8_lossy(jpeg.string())));
    return place_camera_jpeg(conn, library_root, s, owner, jpeg, rows);
}

}  // namespace fullcopy
