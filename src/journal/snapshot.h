// What one undo item remembers of a removed or moved thing: a `RowSnapshot`, stored as
// compact JSON in undo_items.row_json.
//
// The written text is stored data that other code searches with LIKE patterns
// (%"kind":"photo"%, %"photo_id":<id>,%), so its form is fixed: "kind" first, then the
// variant's fields in their fixed order, every field present (an absent value as null),
// no white space, strings as UTF-8 with only the characters JSON requires escaped, and the
// keys of a metadata merge's `before` in ascending byte order.
//
// Reading is lenient where older rows may differ and strict where a row is damaged: "kind"
// may stand anywhere, unknown members are skipped, nested records may also be written as
// arrays in field order, a field given twice, a missing required field, a value of the
// wrong type or an integer out of range refuses the whole record with a sentence naming
// it. A record is never half read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace catalog {
class Connection;
}

namespace journal {

// The file columns of an undo item; all absent for an item without a file.
struct ItemFile {
    std::optional<std::string> real_path;
    std::optional<int64_t> bytes;
    std::optional<std::string> recycle_mode;  // "direct" or "quarantine"
    std::optional<std::string> quarantine_dir;
    std::optional<std::string> quarantine_name;
    // The bytes the file held as it left (BLAKE3, hex), when the remover knew them: the undo
    // takes back from the Trash only a file that holds them.
    std::optional<std::string> hash;
};

// One artifacts row of a photo.
struct ArtifactSnapshot {
    std::string tier;
    std::string rel_path;
    int64_t bytes = 0;
    // Of the bytes its writer put there, when its row recorded one (none in older journals).
    std::optional<std::string> content_hash = std::nullopt;
    bool operator==(const ArtifactSnapshot&) const = default;
};

// Every row that was the photo's own as it stood (catalog/photo_rows.h): compared as data,
// whatever the order of its members.
struct RecordedRows {
    core::Json value = core::Json::object();
    bool operator==(const RecordedRows& other) const;
};

// A photos row with its artifacts.
struct PhotoSnapshot {
    std::string hash;
    int64_t size = 0;
    std::string taken_at;
    int32_t year = 0;
    int32_t month = 0;
    std::string rel_path;
    std::string original_name;
    std::optional<std::string> source_path;
    int64_t is_video = 0;
    int64_t has_thumb = 0;
    std::optional<int64_t> batch_id;
    std::optional<int64_t> phash;
    std::optional<int64_t> folder_id;
    int64_t raw_linked = 0;
    std::optional<std::string> original_abs_path;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<int64_t> meme_score;
    std::optional<std::string> meme_reasons;
    std::vector<ArtifactSnapshot> artifacts;
    // The hash of the bytes the file held when they were not the imported ones (last, so rows
    // written before it was kept read without it).
    std::optional<std::string> content_hash;
    // The photo's own id, and every row that was its own: the photo comes back as itself, under
    // that id, with them. Absent from the journals written before they were kept, which bring
    // back the fields above alone.
    std::optional<int64_t> photo_id;
    std::optional<RecordedRows> rows;
    bool operator==(const PhotoSnapshot&) const = default;
};

// The bytes (BLAKE3, 64 lower-case hex digits) the photo's file held when the snapshot was
// taken: those recorded as rewritten in place, else those it was imported with; empty when
// neither is such a hash. Only a file holding them is the photo an undo brings back.
std::string file_bytes_of(const PhotoSnapshot& p);

// An archived duplicate (duplicates row).
struct DuplicateSnapshot {
    std::string hash;
    int64_t size = 0;
    std::string original_name;
    std::string source_path;
    std::string archive_path;
    std::optional<int64_t> matched_photo_id;
    std::optional<int64_t> batch_id;
    int64_t raw_linked = 0;
    bool operator==(const DuplicateSnapshot&) const = default;
};

// A file held for review (review_queue row).
struct ReviewSnapshot {
    std::string held_rel_path;
    std::string hash;
    int64_t phash = 0;
    int64_t size = 0;
    std::string original_name;
    std::string source_path;
    std::optional<int64_t> folder_id;
    int64_t match_photo_id = 0;
    int64_t likeness = 0;
    std::string taken_at;
    int32_t year = 0;
    int32_t month = 0;
    int64_t raw_linked = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<double> gps_lat;
    std::optional<double> gps_lon;
    bool operator==(const ReviewSnapshot&) const = default;
};

// A member that left a resolved duplicate group; `sibling_item_id` is the undo item of the
// same entry that records the member's photo (is_photo) or archived duplicate.
struct RecycledMemberSnapshot {
    int64_t sibling_item_id = 0;
    bool is_photo = false;
    int64_t bytes = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;
    std::string taken_at;
    std::string source_path;
    int64_t likeness = 0;
    int64_t is_raw_linked = 0;
    bool operator==(const RecycledMemberSnapshot&) const = default;
};

struct RowSnapshot {
    struct GroupResolved {
        int64_t group_id = 0;
        std::vector<int64_t> kept_member_ids;
        std::vector<RecycledMemberSnapshot> recycled_members;
        bool operator==(const GroupResolved&) const = default;
    };
    // A file that is no catalog row; the item's file columns describe it.
    struct PlainFile {
        bool operator==(const PlainFile&) const = default;
    };
    struct MetaMerge {
        int64_t photo_id = 0;
        core::Json before = core::Json::object();  // field name -> value before the merge
        // The order of the names does not matter.
        bool operator==(const MetaMerge& other) const;
    };
    struct PairAdoption {
        PhotoSnapshot photo;
        int64_t raw_photo_id = 0;
        std::string moved_to;
        bool operator==(const PairAdoption&) const = default;
    };
    struct FileRelocated {
        int64_t photo_id = 0;
        std::string from_rel;
        std::string to_rel;
        int64_t bytes = 0;
        bool operator==(const FileRelocated&) const = default;
    };
    struct ArchiveFileRelocated {
        int64_t plan_id = 0;
        int64_t move_id = 0;
        std::string from_abs;
        std::string to_abs;
        int64_t bytes = 0;
        bool operator==(const ArchiveFileRelocated&) const = default;
    };
    struct VideoMovedOut {
        int64_t photo_id = 0;
        PhotoSnapshot photo;
        std::string moved_to;
        bool operator==(const VideoMovedOut&) const = default;
    };
    // A held file refused as a duplicate: its review row went, the duplicates row
    // `duplicate_id` took its place and its file moved to `archive_path` (empty when nothing
    // moved: a linked RAW, or a held copy already gone).
    struct HeldRefused {
        ReviewSnapshot review;
        int64_t duplicate_id = 0;
        std::string archive_path;
        bool operator==(const HeldRefused&) const = default;
    };
    // A held file kept as the library photo `photo_id` in place of the photo it was matched
    // with: its review row went and its file was filed at `filed_rel`. Its undo moves the file
    // back to its held place and puts the review row in place of the photo's rows.
    struct HeldKept {
        ReviewSnapshot review;
        int64_t photo_id = 0;
        std::string filed_rel;
        bool operator==(const HeldKept&) const = default;
    };
    // An import's History row (batches row `batch_id`), removed once every photo of the
    // import had gone: `row` holds its other columns by name, as they stood.
    struct BatchRemoved {
        int64_t batch_id = 0;
        core::Json row = core::Json::object();
        bool operator==(const BatchRemoved& other) const;
    };

    // A side file that came in with a photo (a Takeout JSON, an XMP sidecar): its
    // photo_companions row as it stood when it left with the photo whose undo item is
    // `photo_item_id`. The item's file columns describe the file itself.
    struct Companion {
        int64_t photo_item_id = 0;
        int64_t photo_id = 0;
        std::string kind;
        std::string source_key;
        std::string source_name;
        std::string path;
        int64_t bytes = 0;
        std::string hash;
        bool operator==(const Companion&) const = default;
    };

    // A JPEG archived beside its RAW partner: its photos row and every row that named it went,
    // the duplicates row `duplicate_id` matched to the RAW `raw_photo_id` took its place and its
    // file moved to `archive_path`. Its undo moves the file back and brings the photo back as
    // itself, with its rows, in place of that duplicates row.
    struct PairArchived {
        PhotoSnapshot photo;
        int64_t raw_photo_id = 0;
        int64_t duplicate_id = 0;
        std::string archive_path;
        bool operator==(const PairArchived&) const = default;
    };

    // In the order of `kKinds`.
    using Value = std::variant<PhotoSnapshot, DuplicateSnapshot, ReviewSnapshot, GroupResolved, PlainFile, MetaMerge,
                               PairAdoption, FileRelocated, ArchiveFileRelocated, VideoMovedOut, HeldRefused,
                               BatchRemoved, Companion, HeldKept, PairArchived>;
    Value value;

    std::string_view kind() const;
    bool operator==(const RowSnapshot&) const = default;

    // Appends the snapshot as one item of the journal entry, after the entry's highest seq
    // (0 for the first); true when the row was written. Defined with the journal's writers.
    static bool serialize(catalog::Connection& conn, int64_t entry, const RowSnapshot& snapshot,
                          const ItemFile& file = {});
};

// The kind values, as stored.
inline constexpr std::string_view kKinds[] = {"photo",          "duplicate",      "review_reinsert",
                                              "group_resolved", "plain_file",     "meta_merge",
                                              "pair_adoption",  "file_relocated", "archive_file_relocated",
                                              "video_moved_out", "held_refused",   "batch_removed",
                                              "companion",      "held_kept",      "pair_archived"};

// The stored text of a snapshot; fails only for text that is not valid UTF-8.
Result<std::string> write_row_json(const RowSnapshot& snapshot);

// Reads one whole row_json text. The error names the problem, with the line and column where
// reading stopped.
Result<RowSnapshot> read_row_json(std::string_view text);

}  // namespace journal
