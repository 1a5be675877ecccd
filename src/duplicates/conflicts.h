// The Duplicates page's list of what is left to decide: files held for review at import,
// each with the library photo it resembles, then the open duplicate groups, each entry with
// its copies, the copy the keep rule would keep (crowned), the bytes keeping only that copy
// frees, and the reason when no copy could be picked.
//
// Also the keep decision the entries rest on: ordering copies of one photograph by what
// makes a copy worth keeping, and the JPEG encoder quality read from a file's own tables.
//
// Everything here reads only: no catalog row and no file is changed. Synchronous, on the
// caller's thread and its own catalog connection. What a copy's file says of itself is read
// only from the bytes its row proves: a copy whose file stands at its place but is not the one
// its row means (another file, a link, one changed) decides nothing, and no copy of its group
// is picked while it is so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "metadata/jpeg_quality.h"
#include "settings/settings.h"
#include "umbra/glance.h"

namespace conflicts {

using metadata::Chroma;
using metadata::estimate_jpeg_quality;
using metadata::JpegEstimate;

// How many of eleven camera facts the file's primary image carries (make, model, lens,
// focal length, aperture, exposure time, ISO, capture time, orientation, software, GPS
// latitude): 0..11. A TIFF-structured file (most RAW formats) is walked directly, at most 8
// directories in its chain; anything else is read by the EXIF reader. Any fault gives 0.
uint32_t count_camera_facts(const std::filesystem::path& file);

// Where the keep decision reads a copy's file (its head, its camera facts, its pixels), proven
// to be the copy meant: a library photo's file by its row (a RAW linked in place included), an
// archived copy by its `duplicates` row, a file the catalog records (a held file) by its place,
// length and hash, or a file the scan found outside the library, read once and checked against
// the hash the scan took. Nothing set: the copy's file is not read.
struct PictureAt {
    std::optional<int64_t> photo;
    std::optional<int64_t> duplicate;  // an archived copy's row
    std::string recorded;  // the stored path of a held file
    std::filesystem::path found;
    uint64_t size = 0;     // of a recorded file
    std::string hash;      // of a recorded or found file
};

// One copy as the keep decision sees it.
struct CopyCandidate {
    std::optional<int64_t> photo_id;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;  // lower-case extension
    std::string taken_at;
    int64_t index = 0;  // member id, or the position of a held entry's copy
    int64_t bytes = 0;
    bool raw_linked = false;
    bool file_exists = false;
    std::optional<uint8_t> quality;  // only when trusted
    Chroma chroma = Chroma::Unknown;
    uint32_t camera_facts = 0;
    PictureAt picture;
    // The guard's sentence when a file stands at the copy's place that is not the one its row
    // means: what it says of itself is not the copy's.
    std::string unproven;
};

struct KeepPick {
    enum class Kind { Chosen, NeedsBackfill, UnsupportedFormat, NoneOnDisk, Unproven } kind = Kind::NoneOnDisk;
    std::size_t chosen = 0;  // position in the candidate list when `Chosen`
    std::string why;         // when `Unproven`: the guard's sentence for the first such copy
};

// Adds what the copy's file says of itself, read from the bytes `c.picture` names, proven: the
// JPEG head's encoder quality and chroma, and its count of camera facts (`c.format` names the
// file's kind). Nothing at its place (or no place named): `file_exists` false. A file there
// that is not the one meant: `unproven` set to the guard's sentence, and nothing of it read.
void assess_copy(catalog::Connection& conn, const file_guard::Roots& roots, CopyCandidate& c);

// Of two files already seen to be the same photograph as it is shown (a closer look than the
// perceptual hash said so) and stored the same way up: whether `mine` is plainly the better
// copy, plainly the lesser, or neither. Only what re-encoding and resizing leave tells: the
// same pixels encoded at a higher or a lower trusted quality, a smaller copy whose pixels the
// larger's detail shows to be a reduction of it (`sizes`, umbra::compare_detail of the two
// pictures), or a larger one carrying the camera's notes that the held copy was stripped of
// and not shown to be an enlargement. A smaller copy the pixels were not looked at for is
// neither: it may as well be the camera's file beside an enlargement of it.
// Bytes alone never make a copy better (an edit, an upscale or a re-encode grows them too).
enum class PlainOrder { Better, Lesser, Unclear };
PlainOrder plain_copy_order(const CopyCandidate& mine, const CopyCandidate& theirs,
                            umbra::SizeDetail sizes = umbra::SizeDetail::Unclear);

// Whether two copies differ enough in size that only their pixels tell a reduction from an
// enlargement (plain_copy_order's `sizes`).
bool sizes_differ(const CopyCandidate& a, const CopyCandidate& b);

// What the two copies' pictures say of the detail the larger holds (umbra::compare_detail).
using DetailLook = std::function<umbra::SizeDetail(const CopyCandidate&, const CopyCandidate&)>;
// The look through each copy's picture as `PictureAt` names it, each read proven (a file that
// is not the one its row or the scan means gives Unclear), decoded and compared; Unclear
// where either cannot be read or the sizes barely differ. Reads and decodes two files.
DetailLook detail_look(catalog::Connection& conn, const file_guard::Roots& roots);

// Whether a keep decision made without a person may keep `kept` in place of `other` (send
// `other` away, or let `kept` take its place): a RAW file stands for what was made from it;
// otherwise only a copy plainly better than the other, or beside one plainly lesser, by
// plain_copy_order with what `look` says of their pixels where their sizes differ. A copy
// whose pixels differ beyond a re-encode (an edit that grew its bytes, an upscale, a
// re-encode of its turned pixels) never stands for the camera's file: the ranking weighs
// bytes first and would crown it.
bool may_stand_for(const CopyCandidate& kept, const CopyCandidate& other, const DetailLook& look);
// Whether the pick's copy may stand for every other copy on disk (false without a pick).
bool stands_for_every_copy(std::span<const CopyCandidate> candidates, const KeepPick& pick, const DetailLook& look);

// 4 RAW, 3 tif/tiff/png, 2 jxl/webp/heic/heif/avif, 1 jpg/jpe/jpeg/gif/bmp, 0 anything else.
int format_rank(std::string_view format);
// Above 0 when `a` is the better copy to keep, below 0 when `b` is, 0 when nothing tells them apart.
int compare_copies(const CopyCandidate& a, const CopyCandidate& b);
// "largest": the most bytes, then pixels, then the lower index; any other rule: the full
// comparison, after the dimension check unless `ignore_dimensions`. Copies not on disk are
// never picked, and none is while a copy on disk is unproven (`Unproven`, its sentence).
KeepPick pick_member_to_keep(std::string_view rule, std::span<const CopyCandidate> candidates,
                             bool ignore_dimensions);
// The full comparison only, with the dimension check unless `ignore_dimensions`.
KeepPick rank_members(std::span<const CopyCandidate> candidates, bool ignore_dimensions);
// The package that would read the format of the first copy on disk that lacks its
// dimensions and that no installed decoder reads; none when no such copy or package.
std::optional<std::string> missing_codec_for(std::span<const CopyCandidate> candidates);

// A RAW file: its format is a RAW extension, or it is a linked RAW file.
bool is_raw_member(const catalog::GroupMemberRow& m);
// Exactly two members that are the RAW and the non-RAW file of one shot (same name before
// the extension, capture moments at most 2 s apart).
bool is_raw_jpeg_pair(std::span<const catalog::GroupMemberRow> members);

// Where a member's file is: its own path for a linked RAW file or an archived copy, else
// the library root joined with its relative path; none when that text is empty.
std::optional<std::filesystem::path> locate_member_file(const std::filesystem::path& library_root,
                                                        const catalog::GroupMemberRow& member);
// One candidate per member, in order. Without `read_contents` only whether each file is
// there is looked at; with it the JPEG head and the camera facts are read too, from each
// member's bytes as its row proves them (`assess_copy`).
std::vector<CopyCandidate> assess_member_files(catalog::Connection& conn, const file_guard::Roots& roots,
                                               std::span<const catalog::GroupMemberRow> members, bool read_contents);

struct ConflictMember {
    std::string key;
    std::optional<int64_t> member_id;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> duplicate_id;
    std::string name;
    int64_t bytes = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;
    std::string taken_at;
    std::string source_path;
    int64_t likeness = 0;
    bool is_raw_linked = false;
    bool is_library_photo = false;
    bool is_held = false;
    bool file_exists = false;
    bool crowned = false;
    std::optional<std::string> thumb;
    std::string hash;
    int64_t copies = 0;
};

struct ConflictGroup {
    std::string uid;
    std::string kind;
    std::optional<int64_t> review_id;
    std::optional<int64_t> group_id;
    int64_t threshold = 0;
    int64_t wasted_bytes = 0;
    bool needs_backfill = false;
    bool unsupported_format = false;
    std::optional<std::string> missing_codec;
    std::string pair_note;
    std::optional<std::string> quality_note;
    std::vector<ConflictMember> members;
};
void to_json(core::Json& j, const ConflictMember& m);
void to_json(core::Json& j, const ConflictGroup& g);

// Sets each member's `copies`: the photos, archived duplicates and held files with its hash.
void count_hash_copies(catalog::Connection& conn, std::vector<ConflictMember>& members);

struct GroupRow {
    int64_t id = 0;
    std::string kind;
    int64_t threshold = 0;
    int64_t wasted = 0;
    std::string note;
};
// The entry of one open group; none for a RAW file and its JPEG of one moment (no note).
// `roots`: the folders its members' files and thumbnails lie under (file_guard::Roots::of).
Result<std::optional<ConflictGroup>> conflict_group_entry(catalog::Connection& conn, const file_guard::Roots& roots,
                                                          std::string_view rule, const GroupRow& group);

// One page: held files first (by `held_offset`), then groups (by `group_offset`), at most
// `limit` (clamped to 1..100) entries in all.
Result<std::vector<ConflictGroup>> list_conflicts(const command::State& state, std::string_view show,
                                                  std::string_view sort, std::string_view rule,
                                                  const std::vector<int64_t>& imports, int64_t held_offset,
                                                  int64_t group_offset, int64_t limit);

Result<std::vector<ConflictGroup>> conflicts_list(command::CallContext& ctx, std::string show, std::string sort,
                                                  std::string rule, std::vector<int64_t> imports,
                                                  int64_t held_offset, int64_t group_offset, int64_t limit);

void register_commands(command::CommandTable& table);

}  // namespace conflicts
