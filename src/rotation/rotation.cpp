// One turn of one photo: the orientation table, where the note goes, recording the turn with
// its thumbnail, and undo. The note writers themselves live in rotation_note.cpp.
#include "rotation/rotation.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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
#include "library/own_file.h"
#include "library/thumbnails.h"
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
// in the side file asks for `wanted`. The thumbnail is turned from the one to the other: the
// draft is read only as the file its maker wrote, and what replaces it is the draft from then on.
bool turn_thumbnail(const file_guard::Roots& roots, const fs::path& library_root, imaging::ThumbnailDraft& thumb,
                    const fs::path& source, uint16_t wanted) {
    const uint16_t shown = normalise_orientation(imaging::exif_orientation(source).value_or(1));
    if (shown == wanted) return true;
    if (!thumb.identity()) return false;
    auto proven = file_guard::prove_renamed(roots, library::rel_path_under(library_root, thumb.path()), {*thumb.identity()},
                                            file_guard::Act::Read);
    if (!proven || proven->size() == 0 || proven->size() > (64u << 20)) return false;
    const auto bytes = proven->read_whole();
    if (!bytes) return false;
    auto picture = imaging::decode_image_bytes(*bytes);
    if (!picture) return false;
    umbra::Picture raw_view = umbra::apply_exif_orientation(std::move(*picture), inverse_orientation(shown));
    // The thumbnail the turn just made, rewritten turned.
    std::optional<own_file::Identity> made;
    if (!imaging::write_jpeg(umbra::apply_exif_orientation(std::move(raw_view), wanted), thumb.path(),
                             imaging::JpegWrite::Replace, &made) ||
        !made)
        return false;
    thumb.made(*made);
    return true;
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

// What the turn tells of itself, read after its rows were written.
RotationState state_after(catalog::Connection& conn, const RotationSubject& subject, uint16_t before, uint16_t after,
                          std::string_view set_by, bool in_side_file,
                          const std::optional<std::pair<uint16_t, std::string>>& forgotten, bool rebuilt,
                          std::string thumb_kept) {
    RotationState state{subject.id, after, before, std::string(set_by), in_side_file, rebuilt, {}, std::move(thumb_kept)};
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

std::function<void(ThumbStep)>& thumbnail_observer() {
    static std::function<void(ThumbStep)> observer;
    return observer;
}

void thumbnail_step(ThumbStep step) {
    if (const auto& observer = thumbnail_observer()) observer(step);
}

// The thumbnail's rows follow the file now at `rel`, in one step with the end of the record
// under which it took that name. Every row naming the file (photos of one content share it)
// describes the bytes made now: they are what prove it the photo's when it later goes or
// turns again.
Status record_thumbnail_rows(catalog::Connection& conn, int64_t photo_id, const std::string& rel, int64_t bytes,
                             const std::string& hash, const std::function<Status()>& end_record) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto up = conn.prepare("UPDATE photos SET has_thumb=1 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, photo_id);
    if (auto done = up->run(); !done) return done;
    auto own = conn.prepare("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash)\n"
                            "         VALUES (?1, 'thumb', ?2, ?3, ?4)");
    if (!own) return fail(std::move(own.error()));
    own->bind(1, photo_id).bind(2, rel).bind(3, bytes).bind(4, hash);
    if (auto done = own->run(); !done) return done;
    auto shared = conn.prepare("UPDATE artifacts SET bytes=?2, content_hash=?3 WHERE tier='thumb' AND rel_path=?1");
    if (!shared) return fail(std::move(shared.error()));
    shared->bind(1, rel).bind(2, bytes).bind(3, hash);
    if (auto done = shared->run(); !done) return done;
    if (auto done = end_record(); !done) return done;
    return tx->commit();
}

// The new thumbnail `made` (the turn's own draft, removed once copied) takes the place of the recorded one proven
// in `old`: its bytes are copied to a temporary recorded beside it, renamed over the old one
// only while that is still the file proven, and the rows follow. A kill before the rename
// leaves the old thumbnail and its rows as they were (the launch removes the temporary); after
// it, the launch records the bytes that stand there. The failure is a sentence; the old
// thumbnail then stays.
Status replace_thumbnail(catalog::Connection& conn, int64_t photo_id, const file_guard::Proven& old,
                         const std::string& rel, std::shared_ptr<imaging::ThumbnailDraft>& made) {
    const auto cannot = [&](const std::string& why) {
        return fail(fmt::format("Orrerium kept the old thumbnail {}: {}", core::utf8_lossy(rel), why));
    };
    auto temporary = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, old.path(), rel);
    if (!temporary) return cannot(temporary.error());
    const Status copied = temporary->copy_from(made->path());
    // The draft is not recorded anywhere: it goes at once (a kill before this leaves it to the
    // launch's clean-up of the caches, by its writer's ended process).
    made.reset();
    if (!copied) return cannot(copied.error());
    const library::CopyFacts facts = library::copy_facts(temporary->path());
    if (!facts.hash) return cannot("the new thumbnail could not be read back");
    if (auto replaced = temporary->replace_proven(old); !replaced) return cannot(replaced.error());
    thumbnail_step(ThumbStep::Placed);
    if (auto recorded = record_thumbnail_rows(conn, photo_id, rel, facts.bytes, *facts.hash,
                                              [&] { return temporary->complete(); });
        !recorded) {
        // The new thumbnail stands there: the next launch records it by what it holds.
        temporary->leave_for_launch();
        std::fprintf(stderr, "the rows of the thumbnail %s wait for the next start: %s\n", rel.c_str(),
                     recorded.error().c_str());
    }
    return {};
}

// The photo keeps the thumbnail it had and the rows that describe it; its working copies,
// which show it as it was, still go.
RotationState kept_thumbnail(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                             const RotationSubject& subject, uint16_t before, uint16_t after, std::string_view set_by,
                             bool in_side_file, const std::optional<std::pair<uint16_t, std::string>>& forgotten,
                             std::string why) {
    retire_copies(conn, library_root, settings, subject.id);
    return state_after(conn, subject, before, after, set_by, in_side_file, forgotten, false, std::move(why));
}

}  // namespace

void observe_thumbnail_steps(std::function<void(ThumbStep)> observer) { thumbnail_observer() = std::move(observer); }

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
    // A note in a side file leaves the photo's file as it is, but the new thumbnail is made from
    // it: there too the file must be the one the row means, or nothing is turned.
    std::optional<file_guard::Proven> proven;
    {
        auto proof = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, settings), subject.id,
                                             side ? file_guard::Act::Render : file_guard::Act::Paint);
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
        return {};
    };
    // A note written into the file itself rewrote it: the catalog records the bytes put there.
    const auto follow_file = [&](catalog::Connection& c, const NoteBytes& written) -> Status {
        if (auto done = follow(c); !done) return done;
        return file_guard::record_content(c, subject.id, written.hash, static_cast<uint64_t>(written.bytes));
    };

    // Nothing is written once the name no longer leads to the file proven.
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
                                : write_file_note(conn, *proven, after, follow_file, at_launch);
    if (!written) return fail(fmt::format("Could not rotate \u201c{}\u201d. {}", subject.original_name, written.error()));

    // The old thumbnail shows the old orientation: a new one takes its place. Only a thumbnail
    // a row records, proven to be the bytes written for it, is replaced; anything else at its
    // name (a file no row names, other bytes, a link) stays as it is, and the turn says so.
    // The old one stays where it is until the new one is complete, and the new bytes take its
    // name under a record that the launch after a kill completes (the rows then describe what
    // stands there), so that no moment leaves a row naming a file that is gone.
    // The old one is the thumbnail the photo's row records, also one that took a name of its own
    // beside another file at its content's name: the new one takes that very place.
    const fs::path folder = library::picture_filing_root(library_root, settings, subject.original_name).thumbs;
    const auto roots = file_guard::Roots::of(library_root, settings);
    const library::ThumbPlace own_place = library::photo_thumbnail_place(conn, roots, library_root, folder, subject.hash, subject.id);
    const fs::path& thumb = own_place.path;
    const std::string& thumb_rel = own_place.rel_path;
    std::string thumb_kept;
    std::optional<file_guard::Proven> old_thumb;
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
        } else if (auto proof = file_guard::prove_artifact(roots, *recorded, file_guard::Act::Overwrite); !proof) {
            thumb_kept = proof.error().sentence;
        } else {
            old_thumb = std::move(*proof);
        }
    }
    if (!thumb_kept.empty()) return kept_thumbnail(conn, library_root, settings, subject, before, after, set_by, side != nullptr,
                                                   forgotten, std::move(thumb_kept));

    // The new thumbnail is made beside the name, never at it.
    std::shared_ptr<imaging::ThumbnailDraft> draft;
    if (library::make_folder_in_library(library_root, thumb.parent_path()))
        draft = thumbs::make_or_rescue_thumbnail_draft(subject.path, folder, subject.hash);
    if (draft && side && !turn_thumbnail(roots, library_root, *draft, subject.path, after)) draft.reset();
    // Beside a side-file note the picture came from the photo's file by its name: it is the
    // photo's only while that name still leads to the file proven, unchanged.
    if (draft && side && !proven->still_the_same()) draft.reset();

    bool rebuilt = false;
    if (draft && old_thumb) {
        auto placed = replace_thumbnail(conn, subject.id, *old_thumb, thumb_rel, draft);
        if (!placed) {
            return kept_thumbnail(conn, library_root, settings, subject, before, after, set_by, side != nullptr, forgotten,
                                  std::move(placed.error()));
        }
        rebuilt = true;
    } else if (draft) {
        auto put = library::place_thumbnail(conn, roots, library_root, folder, subject.hash, draft->path(),
                                            draft->identity(), library::OwnName::Allowed);
        draft->taken();
        if (put) {
            thumbnail_step(ThumbStep::Placed);
            if (auto recorded = record_thumbnail_rows(conn, subject.id, put->rel_path, put->bytes, put->hash,
                                                      [&] { return library::end_thumbnail_record(conn, *put); });
                recorded) {
                rebuilt = true;
            } else {
                library::withdraw_thumbnail(conn, roots, *put);
            }
        }
    } else if (old_thumb) {
        // No new thumbnail could be made: the old one, which shows the photo as it was, is
        // retired with its row as one recorded act (a thumbnail another photo shares stays).
        if (auto retired = library::retire_derived_copy(conn, roots, subject.id, "thumb"); !retired)
            std::fprintf(stderr, "%s\n", retired.error().c_str());
    }
    draft.reset();
    if (!rebuilt)
        if (auto st = conn.prepare("UPDATE photos SET has_thumb=0 WHERE id=?1")) {
            st->bind(1, subject.id);
            (void)st->run();
        }
    retire_copies(conn, library_root, settings, subject.id);

    return state_after(conn, subject, before, after, set_by, side != nullptr, forgotten, rebuilt, {});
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
