// RAW+JPEG pairs: a RAW photo and a non-RAW photo (called the JPEG, whatever its format) of
// one shutter press. Here are the description of one member, the decision of what the JPEG
// is to its RAW, and the steps that carry a decision out: the JPEG made the RAW's
// full-quality copy, archived beside it as a duplicate, or kept with it as an edited pair
// for the user to decide. The JPEG is always the photo that goes, the RAW the one that stays.
//
// Everything runs on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace file_guard {
class Proven;
struct Roots;
}

namespace pairs {

// One member of a pair. `path` is the member's file: the linked original of a linked RAW,
// else the library copy, else empty.
struct PairSide {
    int64_t photo_id = 0;
    std::optional<int64_t> width, height;
    std::string original_name;
    std::string path;
    std::optional<std::string> software;
    int64_t size = 0;
    bool raw_linked = false;
};

// The library photo's side; none when the row is missing or cannot be read as expected.
std::optional<PairSide> load_pair_side(catalog::Connection& conn, const std::filesystem::path& library_root,
                                       int64_t photo_id);

// Whether the text (ASCII lower-cased) contains the name of an image editor.
bool names_image_editor(std::optional<std::string_view> text);

struct PairVerdict {
    // A full-size camera sibling, a smaller camera preview, a pair that cannot be judged, an
    // edit; `reason` says why for the last two.
    enum class Kind { FullSibling, SmallerPreview, Unrankable, Edited };
    Kind kind = Kind::Unrankable;
    std::string reason;
    // For the first two kinds: whether the first side given is the RAW.
    bool first_is_raw = false;
};

inline constexpr const char kNotAPair[] = "not a RAW + JPEG pair after all";
inline constexpr const char kEditorNamed[] =
    "the JPEG (or the RAW's own XMP sidecar) names an image editor \u2014 this is an edit, not a camera sibling";
inline constexpr const char kSidecarUnexplained[] =
    "an .xmp sidecar sits beside the RAW and the JPEG does not say what wrote it";
inline constexpr const char kNoSensorSize[] =
    "the RAW would not say what size its sensor is, so Orrerium could not tell a full-quality camera JPEG from a "
    "small preview";
inline constexpr const char kJpegSizeUnread[] =
    "the JPEG's pixel size has not been read yet, so Orrerium could not compare it with the RAW's sensor";
inline constexpr const char kJpegSizeUnusable[] = "the JPEG's recorded pixel size is not usable";

// The RAW's sensor size as the EXIF of its file gives it (none when the EXIF does not say), read
// only from the bytes proven to be the file its row means (or, for a file arriving in an import,
// the bytes the import recorded for it); the refusal's sentence when the file is not that file.
using SensorSize = std::optional<std::pair<uint32_t, uint32_t>>;
using SensorOf = std::function<Result<SensorSize>(const PairSide& raw)>;

// A library photo's sensor size, from its proven file (by its photo row); never read by path.
SensorOf library_sensor(catalog::Connection& conn, const file_guard::Roots& roots);
// The same for a file no photo row names yet, proven by the size and hash recorded for it.
Result<SensorSize> found_sensor(const std::filesystem::path& path, uint64_t size, std::string_view hash);

// Whether an XMP sidecar stands beside the RAW's file, and the creator tool it names: read only
// beside the bytes proven to be the RAW (its folder as the proof holds it), from an ordinary
// file at one of the sidecar's names, never through a link; a RAW not proven has none.
struct RawSidecar {
    bool present = false;
    std::optional<std::string> creator_tool;
};
using SidecarOf = std::function<RawSidecar(const PairSide& raw)>;
// A library photo's sidecar, beside its proven file (by its photo row).
SidecarOf library_sidecar(catalog::Connection& conn, const file_guard::Roots& roots);
// The same beside a file no photo row names yet, proven by the size and hash recorded for it.
RawSidecar found_sidecar(const std::filesystem::path& path, uint64_t size, std::string_view hash);

// What the JPEG is to its RAW; the sides may come in either order. An edit is decided before
// any size is read; a JPEG whose long edge is at least 98 % of the sensor's is a sibling. The
// RAW's sensor size comes from `sensor_of` and its sidecar from `sidecar_of`; a RAW whose file
// is not the one its row means is unrankable, with the reason.
PairVerdict classify_pair(const PairSide& a, const PairSide& b, const SensorOf& sensor_of, const SidecarOf& sidecar_of);

// A photo's file as the pair steps need it.
struct PairMemberFile {
    std::string hash;
    std::filesystem::path path;
    int64_t photo_id = 0;
    bool in_managed_folder = false;  // kept in the RAW vault, whose full-copy folder it uses
};

// The photo's file (its library copy, or the linked original of a linked RAW) when it proves to
// be the file its row means (its length and content, no link followed); none otherwise.
std::optional<PairMemberFile> member_file_path(catalog::Connection& conn, const std::filesystem::path& library_root,
                                               const settings::Settings& s, int64_t photo_id);

struct AdoptionOutcome {
    int64_t bytes = 0;
    uint64_t fields_merged = 0;
    bool replaced_render = false;
    uint64_t derived_recycled = 0;       // the JPEG's thumbnail and derived copies sent to the Trash
    std::vector<std::string> notes;      // those that could not go, and why
};

// How the JPEG's own thumbnail and derived copies reach the Trash: one file a guard proved,
// sent only while its name still leads to that very file (recycle::send_proven_to_bin, on the
// Trash's own thread).
using TrashSender = std::function<Status(const file_guard::Proven&)>;

// Makes the JPEG the RAW's full-quality copy: its details merged into the RAW, its file moved
// to the RAW's camera-JPEG place, its duplicates pointed at the RAW and its photo row removed.
// With an undo entry the adoption is journalled before the file moves. Its thumbnail and
// derived copies that nothing accounts for once its row is gone (no other row names them, and
// no row still holds the content whose cache name they bear) then go to the Trash through
// `send`, each proven first and journalled with the entry before it goes; without a sender
// they stay.
Result<AdoptionOutcome> adopt_jpeg_as_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                const settings::Settings& s, const PairMemberFile& raw, int64_t jpeg_id,
                                                std::optional<int64_t> undo_entry, const TrashSender& send = {});

// The record of an adoption's second step (its JPEG's thumbnail and derived copies to the Trash
// once its row is gone), begun before the first: at launch, an adoption a kill cut short between
// the two sends the copies still there, proven and journalled with its undo entry; one whose row
// never went leaves them. Registered once at start-up with the program's sender.
inline constexpr const char kRetireCopiesKind[] = "pair_copies_retire";
void register_retire_recovery(TrashSender send);
// The point a crash test stops an adoption at: a derived copy journalled, not yet sent.
// Process-wide; none is set in the program.
void observe_derived_copy_journalled(std::function<void()> observer);

inline constexpr const char kCopyDeferred[] = "internal: the full-quality copy was deferred outside an import writer";
inline constexpr const char kCopyNotWanted[] = "the working-copy settings want no Quick-View Copy for this RAW";

// Renders the RAW a fresh Quick-View Copy now, on this thread, and records it; the note
// saying why there is none otherwise. An earlier rendered copy is removed only once the new
// one stands (a failed render leaves it as it was); a camera JPEG the RAW adopted already is
// its full-quality copy and is kept as it is. The earlier copy waits under
// "<copy>.superseded" (or "-2" … "-8" after it when a name is taken): only the copy the row
// records, proven first, moved without replacing anything under a name recorded before it
// moves, so that a kill during the render brings it back at the next launch. A file at a
// copy's place that no row names is refused and left as it is.
inline constexpr const char kSupersededSuffix[] = ".superseded";
// The record of a set-aside copy whose new copy is recorded: the launch removes that copy
// (only the very file set aside) and ends the record. Registered once at start-up.
inline constexpr const char kSupersededCopyKind[] = "full_copy_superseded";
void register_superseded_copy_recovery();
Status record_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                        const settings::Settings& s, const PairMemberFile& raw);
// The point a crash test stops `record_full_copy` at: the earlier copies set aside, the render
// not begun. Process-wide; none is set in the program.
void observe_copies_set_aside(std::function<void()> observer);

inline constexpr const char kArchivedBesideRaw[] =
    "RAW+JPEG pair resolution \u2014 archived beside its RAW rather than deleted";

// Moves the JPEG's file into the duplicates archive as a duplicate matched to its RAW and
// removes its photo row; the JPEG's size. The move is recorded as a file intent first (when no
// transaction of the caller's is open), and the duplicates row with the photo row's removal
// is one unit: when it fails the file is moved back and nothing of it stays; when the file
// cannot go back either (or a kill comes between the file and its rows), the intent stays and the
// next launch writes that unit, its undo item included (`register_archive_recovery`). The
// JPEG's thumbnail at its content's cache name stays for the
// archived copy; a copy of it that only its row named (one given a name of its own because
// another program's file took the plain one) goes to the Trash through `send` once the row is
// gone, under the same record as an adoption's copies, so that a kill between the two steps is
// finished at the next launch; without a sender it stays. With `undo_entry`, the unit also
// writes the entry's item that brings the JPEG back as the photo it was, with every row that
// named it (when that item cannot be written nothing is archived), and each copy of it that goes
// to the Trash is journalled under the entry too, as an adoption's are.
struct ArchiveHooks {
    std::function<void()> after_move;  // once the file is in the archive, before its rows
};
Result<int64_t> archive_jpeg_beside_raw(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const settings::Settings& s, int64_t jpeg_id, int64_t raw_id,
                                        const TrashSender& send = {}, const ArchiveHooks& hooks = {},
                                        std::optional<int64_t> undo_entry = std::nullopt);

// Lets the start-up recovery finish an archive beside a RAW that a kill cut short once the
// JPEG's file was in the archive: its rows are written as the run would have written them (the
// duplicates row, the undo entry's item while that entry is still on offer, the photo's rows
// removed). Called once at start-up.
void register_archive_recovery();

// Puts the two photos, the RAW first, into an open similar group noted "edited_derivative",
// unless such a group already holds both. Failures are silent.
void group_edited_pair(catalog::Connection& conn, int64_t raw_id, int64_t edited_id);

// The "pair_adoption" undo item of an adoption; nothing when the JPEG cannot be read.
void journal_pair_adoption(catalog::Connection& conn, int64_t entry, int64_t jpeg_id, int64_t raw_id,
                           std::string_view moved_to);

}  // namespace pairs
