// One turn of one photo: the orientation table, where the note goes, recording the turn with
// its thumbnail, and undo. The note writers themselves live in rotation_note.cpp.
#include "rotation/rotation.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "cleanup/sweep.h"
#include "fullcopy/camera_jpeg.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "imaging/decode.h"
#include "imaging/pictures.h"
#include "rotation/note.h"
#include "imaging/thumbs.h"
#include "sorting/companions.h"
#include "core/paths.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/folders.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "metadata/side_files.h"
#include "settings/settings.h"

namespace rotation {

namespace {

constexpr std::string_view kVideoRefusal = "Videos cannot be turned. Orrerium only changes a photo's orientation note.";

bool in_list(std::string_view ext, std::initializer_list<std::string_view> list) {
    for (auto e : list)
        if (e == ext) return true;
    return false;
}

// The orientation that undoes `o`: the quarter turns swap, everything else is its own inverse.
uint16_t inverse_orientation(uint16_t o) {
    if (o == 6) return 8;
    if (o == 8) return 6;
    return o;
}

// The thumbnail maker shows a side-file photo at the orientation its file carries; the note
// in the side file asks for `wanted`. The thumbnail is turned from the one to the other.
bool turn_thumbnail(const fs::path& thumb, const fs::path& source, uint16_t wanted) {
    const uint16_t shown = normalise_orientation(imaging::exif_orientation(source).value_or(1));
    if (shown == wanted) return true;
    std::vector<uint8_t> bytes;
    {
        std::error_code ec;
        const auto size = fs::file_size(thumb, ec);
        if (ec || size == 0 || size > (64u << 20)) return false;
        FILE* f = std::fopen(thumb.c_str(), "rb");
        if (!f) return false;
        bytes.resize(size);
        const bool read_all = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        std::fclose(f);
        if (!read_all) return false;
    }
    auto picture = imaging::decode_image_bytes(bytes);
    if (!picture) return false;
    umbra::Picture raw_view = umbra::apply_exif_orientation(std::move(*picture), inverse_orientation(shown));
    // The thumbnail the turn just made, rewritten turned.
    return imaging::write_jpeg(umbra::apply_exif_orientation(std::move(raw_view), wanted), thumb,
                               imaging::JpegWrite::Replace);
}

// The launch step that writes a turn's own rows when its note landed before a kill.
constexpr std::string_view kTurnStep = "rotation.turn";

// The turn's record and the photo's orientation, as the note's transaction writes them.
Status record_turn_rows(catalog::Connection& c, int64_t photo_id, uint16_t before, uint16_t after,
                        std::string_view set_by) {
    auto st = c.prepare(
        "INSERT INTO photo_rotation(photo_id, previous_orientation, applied_orientation,\n"
        "                                    set_by, unconfirmed, changed_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, 0, datetime('now','localtime'))\n"
        "         ON CONFLICT(photo_id) DO UPDATE SET\n"
        "             applied_orientation = excluded.applied_orientation,\n"
        "             set_by              = excluded.set_by,\n"
        "             unconfirmed         = 0,\n"
        "             changed_at          = excluded.changed_at");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, int64_t{before}).bind(3, int64_t{after}).bind(4, set_by);
    if (auto done = st->run(); !done) return done;
    auto up = c.prepare("UPDATE photos SET orientation=?2 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, photo_id).bind(2, int64_t{after});
    return up->run();
}

// The photo's derived copies show it as it was before the turn: each goes, its file after its
// row, the way the library retires a copy (only the copy the row records, proven; a copy another
// photo shares stays with that photo's row), so that nothing is left for the next render to take
// for the turned photo. The camera's own JPEG kept as a RAW's Quick-View Copy is the exception:
// it is the user's file, the only one of its kind in the library, so it keeps its row and its
// place (it goes with the photo to the Trash and comes back with it); it shows the photo as the
// camera saw it, and is simply not shown or exported while a turn is applied, and is again once
// the turn is undone.
void retire_copies(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                   int64_t photo_id) {
    const auto roots = file_guard::Roots::of(library_root, settings);
    for (const char* tier : {"screen", "full", "daily", "hq"}) {
        if (std::string_view(tier) == "full")
            if (auto row = file_guard::read_artifact(conn, photo_id, tier); row && fullcopy::is_camera_jpeg_row(row->rel_path))
                continue;
        if (auto retired = library::retire_derived_copy(conn, roots, photo_id, tier); !retired)
            std::fprintf(stderr, "%s\n", retired.error().c_str());
    }
}

Status forget_turn(catalog::Connection& c, int64_t photo_id) {
    auto st = c.prepare("DELETE FROM photo_rotation WHERE photo_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    return st->run();
}

}  // namespace

void register_landed_turns() {
    register_landed_side_files();
    move_intent::register_in_place_step(
        std::string(kTurnStep), [](catalog::Connection& c, const move_intent::Intent&, const core::Json& v) -> Status {
            const int64_t photo = v.value("photo", int64_t{0});
            const auto before = normalise_orientation(v.value("before", int64_t{1}));
            const auto after = normalise_orientation(v.value("after", int64_t{1}));
            if (auto done = record_turn_rows(c, photo, before, after, v.value("set_by", std::string("you"))); !done)
                return done;
            return v.value("undo", false) ? forget_turn(c, photo) : Status{};
        });
}

std::optional<Turn> parse_turn(std::string_view word) {
    if (word == "left") return Turn::Left;
    if (word == "right") return Turn::Right;
    if (word == "upside_down") return Turn::UpsideDown;
    return std::nullopt;
}

uint16_t normalise_orientation(int64_t value) {
    return value >= 1 && value <= 8 ? static_cast<uint16_t>(value) : uint16_t{1};
}

uint16_t turned_right(uint16_t orientation) {
    static constexpr uint16_t kRight[9] = {6, 6, 7, 8, 5, 2, 3, 4, 1};
    return kRight[normalise_orientation(orientation)];
}

uint16_t apply_turn(uint16_t orientation, Turn turn) {
    const int steps = turn == Turn::Right ? 1 : turn == Turn::UpsideDown ? 2 : 3;
    uint16_t o = normalise_orientation(orientation);
    for (int i = 0; i < steps; ++i) o = turned_right(o);
    return o;
}

Turn turn_between(uint16_t from, uint16_t to) {
    if (apply_turn(from, Turn::Right) == to) return Turn::Right;
    if (apply_turn(from, Turn::UpsideDown) == to) return Turn::UpsideDown;
    if (apply_turn(from, Turn::Left) == to) return Turn::Left;
    return Turn::UpsideDown;
}

void to_json(core::Json& j, const RotationState& s) {
    j = core::Json::object();
    j["photo_id"] = s.photo_id;
    j["orientation"] = s.orientation;
    j["previous"] = s.previous;
    j["set_by"] = s.set_by;
    j["in_xside"] = s.in_xside;
    j["thumb_rebuilt"] = s.thumb_rebuilt;
    if (!s.thumb_kept.empty()) j["thumb_kept"] = s.thumb_kept;
    j["changed_at"] = s.changed_at;
}

Result<RotationSubject> load_rotation_subject(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    const std::string missing = fmt::format("There is no photo {} in the catalog.", photo_id);
    auto st = conn.prepare(
        "SELECT id, hash, original_name, is_video, raw_linked, rel_path,\n"
        "                COALESCE(original_abs_path,''), COALESCE(orientation,1)\n"
        "         FROM photos WHERE id=?1");
    if (!st) return fail(missing);
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return fail(missing);
    RotationSubject s;
    s.id = st->column_int(0);
    s.hash = st->column_text(1);
    s.original_name = st->column_text(2);
    s.is_video = st->column_int(3) != 0;
    s.raw_linked = st->column_int(4) != 0;
    const std::string linked = st->column_text(6);
    s.path = s.raw_linked && !linked.empty() ? fs::path(linked) : library_root / st->column_text(5);
    s.orientation = st->column_type(7) == SQLITE_INTEGER ? normalise_orientation(st->column_int(7)) : uint16_t{1};
    return s;
}

Result<NoteTarget> orientation_note_target(catalog::Connection& conn, const RotationSubject& subject) {
    if (subject.is_video) return fail(std::string(kVideoRefusal));
    const std::string ext = core::lower_extension_text(subject.original_name);
    if (decode::is_raw_extension(subject.raw_linked, ext)) {
        for (const auto& companion : cleanup::list_companions(conn, subject.id))
            if (companion.kind == "xside") return NoteTarget(NoteInSideFile{companion.path});
        std::optional<fs::path> chosen;
        for (const auto& candidate : metadata::sidecar_candidates(subject.path)) {
            if (core::is_plain_file(candidate)) {
                chosen = candidate;
                break;
            }
        }
        if (!chosen) chosen = fs::path(subject.path).replace_extension("xmp");
        if (const auto owner = sorting::companion_owner(conn, *chosen); owner && *owner != subject.id)
            return fail(fmt::format("{} belongs to another photograph, so Orrerium did not write the orientation note. "
                                    "Nothing was changed.",
                                    core::utf8_lossy(chosen->string())));
        return NoteTarget(NoteInSideFile{*chosen});
    }
    // The EXIF writer in use cannot put a block into HEIF, AVIF or JPEG XL files: those are
    // refused like any other format without a place for the note, never half-written.
    if (in_list(ext, {"jpg", "jpeg", "png", "tif", "tiff", "webp"})) return NoteTarget(NoteInFile{});
    return fail(fmt::format("Orrerium cannot write an orientation note into a .{} file, so it will not pretend to "
                            "turn it.",
                            core::utf8_lossy(ext)));
}

Result<RotationState> record_rotation(catalog::Connection& conn, const fs::path& library_root,
                                      const settings::Settings& settings, const RotationSubject& subject,
                                      const NoteTarget& target, uint16_t before, uint16_t after,
                                      std::string_view set_by, bool undoing) {
    const auto* side = std::get_if<NoteInSideFile>(&target);
    // A note written into the photo's file rewrites it: the file there must be the one the
    // row means before anything is written, the rotation record included.
    std::optional<file_guard::Proven> proven;
    if (!side) {
        auto proof = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, settings), subject.id,
                                             file_guard::Act::Paint);
        if (!proof) return fail(std::move(proof.error().sentence));
        proven = std::move(*proof);
    }
    // The note's rewrite is recorded before the file changes; the turn's rows, the photo's
    // orientation and the bytes the file now holds follow it in the transaction that ends that
    // record. A kill before the rename leaves the catalog as it was and a temporary the next
    // launch removes.
    // An undo ends with the turn's record gone, in this same transaction, so that a kill after
    // it cannot leave a record of a turn the file no longer carries; what the page is told of
    // the record is read just before it goes.
    std::optional<std::pair<uint16_t, std::string>> forgotten;
    const auto follow = [&](catalog::Connection& c) -> Status {
        if (auto done = record_turn_rows(c, subject.id, before, after, set_by); !done) return done;
        if (undoing) {
            auto st = c.prepare("SELECT COALESCE(previous_orientation,1), changed_at FROM photo_rotation WHERE photo_id=?1");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, subject.id);
            auto found = st->step();
            if (!found) return fail(std::move(found.error()));
            if (*found) forgotten.emplace(normalise_orientation(st->column_int(0)), st->column_text(1));
            if (auto done = forget_turn(c, subject.id); !done) return done;
        }
        // A note written into the file itself rewrote it: the catalog records the bytes it holds now.
        if (side) return {};
        auto digest = library::hash_file(subject.path);
        if (!digest) return fail(std::move(digest.error().message));
        return file_guard::record_content(c, subject.id, library::hash_hex(*digest), core::file_size_or_zero(subject.path));
    };

    // The writer goes by name: the name must still lead to the file proven.
    Status written{};
    if (proven)
        if (auto same = proven->still_the_same(); !same) written = fail(std::move(same.error().sentence));
    // The same rows, recorded with the rewrite, for a launch after a kill between the rename and
    // `follow` (the rows proving the file are the launch's own); an undo ends with its row gone.
    const FollowAtLaunch at_launch{std::string(kTurnStep),
                                   core::Json{{"photo", subject.id},
                                              {"before", before},
                                              {"after", after},
                                              {"set_by", std::string(set_by)},
                                              {"undo", undoing}}};
    if (written) written = side ? write_side_file_note(conn, subject.id, side->path, after, follow, at_launch)
                                : write_file_note(conn, subject.path, after, follow, at_launch);
    if (!written) return fail(fmt::format("Could not rotate \u201c{}\u201d. {}", subject.original_name, written.error()));

    // The old thumbnail shows the old orientation: it goes, and a new one is made. Only a
    // thumbnail a row records, proven to be the bytes written for it, goes; anything else at
    // its name (a file no row names, other bytes, a link) stays as it is, and the turn says so.
    const fs::path folder = library::picture_filing_root(library_root, settings, subject.original_name).thumbs;
    const fs::path thumb = library::bucketed_path(folder, subject.hash);
    const std::string thumb_rel = library::rel_path_under(library_root, thumb);
    std::string thumb_kept;
    std::error_code ec;
    if (fs::symlink_status(thumb, ec).type() != fs::file_type::not_found) {
        std::optional<int64_t> owner;
        if (auto st = conn.prepare("SELECT photo_id FROM artifacts WHERE tier='thumb' AND rel_path=?1 "
                                   "ORDER BY photo_id<>?2 LIMIT 1")) {
            st->bind(1, thumb_rel).bind(2, subject.id);
            if (auto found = st->step(); found && *found) owner = st->column_int(0);
        }
        if (!owner) {
            thumb_kept = fmt::format("Orrerium did not overwrite {}: no thumbnail it recorded stands there, so it kept "
                                     "that file and made no new thumbnail.",
                                     core::utf8_lossy(thumb_rel));
        } else if (auto recorded = file_guard::read_artifact(conn, *owner, "thumb"); !recorded) {
            thumb_kept = recorded.error();
        } else if (auto proof = file_guard::prove_artifact(file_guard::Roots::of(library_root, settings), *recorded,
                                                           file_guard::Act::Overwrite);
                   !proof) {
            thumb_kept = proof.error().sentence;
        } else if (auto same = proof->still_the_same(); !same) {
            thumb_kept = same.error().sentence;
        } else if (auto removed = file_acts::remove_proven_file(*proof); !removed) {
            thumb_kept = fmt::format("Orrerium could not remove the old thumbnail {}: {}", core::utf8_lossy(thumb_rel),
                                     removed.error());
        }
    }
    if (!thumb_kept.empty()) {
        // The photo keeps the thumbnail it had and the rows that describe it.
        RotationState kept{subject.id, after, before, std::string(set_by), side != nullptr, false, {}, thumb_kept};
        if (forgotten) std::tie(kept.previous, kept.changed_at) = *forgotten;
        retire_copies(conn, library_root, settings, subject.id);
        if (auto st = conn.prepare("SELECT COALESCE(previous_orientation,1), changed_at FROM photo_rotation\n"
                                   "             WHERE photo_id=?1")) {
            st->bind(1, subject.id);
            if (auto row = st->step(); row && *row) {
                kept.previous = normalise_orientation(st->column_int(0));
                kept.changed_at = st->column_text(1);
            }
        }
        return kept;
    }
    bool rebuilt = thumbs::make_or_rescue_thumbnail(subject.path, folder, subject.hash);
    if (rebuilt && side) rebuilt = turn_thumbnail(thumb, subject.path, after);

    if (auto st = conn.prepare("UPDATE photos SET has_thumb=?2 WHERE id=?1")) {
        st->bind(1, subject.id).bind(2, rebuilt ? 1 : 0);
        (void)st->run();
    }
    retire_copies(conn, library_root, settings, subject.id);
    // The thumbnail's row follows the file made again: its length and hash are what prove the
    // file its own when the photo later goes or turns again (a stale one would keep the photo
    // from the Trash), and a thumbnail that could not be made again takes its row along.
    // Every row naming the thumbnail file (photos with the same content share it) describes the
    // bytes made now.
    if (auto st = rebuilt ? conn.prepare("UPDATE artifacts SET bytes=?3, content_hash=?4 WHERE ?1 IS NOT NULL AND "
                                         "tier='thumb' AND rel_path=?2")
                          : conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='thumb' AND rel_path=?2")) {
        st->bind(1, subject.id).bind(2, thumb_rel);
        if (rebuilt) {
            const library::CopyFacts made = library::copy_facts(thumb);
            st->bind(3, made.bytes).bind(4, made.hash);
        }
        (void)st->run();
    }
    if (rebuilt) library::put_derived_artifact(conn, subject.id, "thumb", thumb_rel, thumb);

    RotationState state{subject.id, after, before, std::string(set_by), side != nullptr, rebuilt, {}, {}};
    if (forgotten) std::tie(state.previous, state.changed_at) = *forgotten;
    if (auto st = conn.prepare("SELECT COALESCE(previous_orientation,1), changed_at FROM photo_rotation\n"
                               "             WHERE photo_id=?1")) {
        st->bind(1, subject.id);
        if (auto row = st->step(); row && *row) {
            state.previous = normalise_orientation(st->column_int(0));
            state.changed_at = st->column_text(1);
        }
    }
    return state;
}

Result<RotationState> turn_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                                 int64_t photo_id, Turn turn, std::string_view set_by) {
    auto subject = load_rotation_subject(conn, library_root, photo_id);
    if (!subject) return fail(std::move(subject.error()));
    auto target = orientation_note_target(conn, *subject);
    if (!target) return fail(std::move(target.error()));
    const uint16_t after = apply_turn(subject->orientation, turn);
    return record_rotation(conn, library_root, settings, *subject, *target, subject->orientation, after, set_by);
}

Result<std::optional<RotationState>> undo_rotation(catalog::Connection& conn, const fs::path& library_root,
                                                   const settings::Settings& settings, int64_t photo_id) {
    std::optional<int64_t> previous;
    {
        auto st = conn.prepare("SELECT previous_orientation, applied_orientation FROM photo_rotation WHERE photo_id=?1");
        if (!st) return std::optional<RotationState>();
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row || st->is_null(1)) return std::optional<RotationState>();
        previous = st->column_opt_int(0);
    }
    auto subject = load_rotation_subject(conn, library_root, photo_id);
    if (!subject) return fail(std::move(subject.error()));
    auto target = orientation_note_target(conn, *subject);
    if (!target) return fail(std::move(target.error()));
    const uint16_t back = normalise_orientation(previous.value_or(1));
    auto state = record_rotation(conn, library_root, settings, *subject, *target, subject->orientation, back, "you",
                                 true);
    if (!state) return fail(std::move(state.error()));
    return std::optional<RotationState>(std::move(*state));
}

}  // namespace rotation
