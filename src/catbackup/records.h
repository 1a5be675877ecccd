// What a decisions backup carries: one record per catalog row the user's decisions live in,
// each naming its photograph by content hash and never by catalog id (an id names another
// file in another library), and the `Body` and `Envelope` that hold them.
//
// Every record is written with all its keys in declaration order, a value that is none as
// null, and read back by the strict reader's rules for files that travel: keys in any order,
// unknown keys skipped, a key of the record given twice refused, a key that is not optional
// refused when missing ("missing field `k`"), and the array form of a record (its values in
// declaration order) accepted. Reading and writing keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace catbackup {

class JsonWriter;
class Reader;

// One `categories` row (without the columns that are not the user's decision).
struct CategoryRow {
    std::string code;
    std::string display;
    std::string folder;
    std::string disposition;
    bool builtin = false;
    bool enabled = true;
    bool operator==(const CategoryRow&) const = default;
};

// One row of `sort_corrections` or of `pass_corrections`; `photo_hash` is the `hash` column.
struct CorrectionRow {
    std::string photo_hash;
    std::string original_name;
    std::string guessed_kind;
    std::string chosen_kind;
    int64_t score = 0;
    std::string reasons;
    int64_t move_threshold = 0;
    std::string source;
    std::string decided_at;
    bool operator==(const CorrectionRow&) const = default;
};

// The `learning_state` rows, held (and written) in ascending byte order of their keys.
struct LearningState {
    std::map<std::string, std::string> entries;
    bool operator==(const LearningState&) const = default;
};

// One album with the content hashes of its photographs, in the order they were added.
struct AlbumRow {
    std::string name;
    std::string created_at;
    std::vector<std::string> photo_hashes;
    bool operator==(const AlbumRow&) const = default;
};

// The hand-made verdicts of one photograph.
struct PhotoMark {
    std::string photo_hash;
    bool not_a_meme = false;
    std::optional<bool> meme_routable;
    std::optional<std::string> sort_verdict;
    bool operator==(const PhotoMark&) const = default;
};

// One member of a duplicate group: a library photograph (`photo_hash`), an archived
// duplicate (`duplicate_hash`), both or neither.
struct DupMemberRow {
    std::optional<std::string> photo_hash;
    std::optional<std::string> duplicate_hash;
    int64_t bytes = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;
    std::string taken_at;
    std::string source_path;
    int64_t likeness = 100;
    bool is_raw_linked = false;
    bool kept = false;
    bool operator==(const DupMemberRow&) const = default;
};

struct DupGroupRow {
    std::string kind;
    std::string key_hash;
    int64_t threshold = 0;
    std::string note;
    std::optional<std::string> resolved_at;
    std::string created_at;
    std::vector<DupMemberRow> members;
    bool operator==(const DupGroupRow&) const = default;
};

// Where one merged detail of a photograph came from; the donor by name and path only.
struct MetaProvRow {
    std::string photo_hash;
    std::string field;
    std::optional<std::string> value_text;
    std::string from_kind;
    std::string from_name;
    std::string from_path;
    std::string merged_at;
    bool operator==(const MetaProvRow&) const = default;
};

// One event of the photo history.
struct LedgerRow {
    std::optional<std::string> photo_hash;
    std::string kind;
    std::optional<std::string> from_path;
    std::optional<std::string> to_path;
    std::string reason;
    std::string at;
    bool operator==(const LedgerRow&) const = default;
};

inline constexpr std::string_view kBackupKind = "orrerium.catalog-backup";
inline constexpr uint32_t kBackupFormatVersion = 1;
inline constexpr std::string_view kNoEncryption = "none";

// What a backup carries. A section that is none is not carried; an empty list is carried
// without rows.
struct Body {
    std::string kind;
    uint32_t format_version = 0;
    std::string encryption;
    std::string created_at;
    std::string app_version;
    std::string library_root;
    int64_t schema_version = 0;
    std::vector<std::string> sections;
    std::optional<std::vector<CategoryRow>> categories;
    std::optional<std::vector<CorrectionRow>> sort_corrections;
    std::optional<std::vector<CorrectionRow>> pass_corrections;
    std::optional<LearningState> learning_state;
    std::optional<std::vector<AlbumRow>> albums;
    std::optional<std::vector<PhotoMark>> photo_marks;
    std::optional<std::vector<DupGroupRow>> dup_decisions;
    std::optional<std::vector<MetaProvRow>> meta_provenance;
    std::optional<std::vector<LedgerRow>> ledger;
    std::vector<std::string> notes;
    bool operator==(const Body&) const = default;
};

struct Envelope {
    std::string checksum;
    Body body;
};

// ---- JSON values of the records (the compact and the indented text are two dumps of one value)
core::Json write_value(const CategoryRow& r);
core::Json write_value(const CorrectionRow& r);
core::Json write_value(const LearningState& r);
core::Json write_value(const AlbumRow& r);
core::Json write_value(const PhotoMark& r);
core::Json write_value(const DupMemberRow& r);
core::Json write_value(const DupGroupRow& r);
core::Json write_value(const MetaProvRow& r);
core::Json write_value(const LedgerRow& r);
core::Json write_value(const Body& r);
core::Json write_value(const Envelope& r);

// ---- readers, for use under strict_json::read_whole with Missing::Name and Arrays::AsRecord
Status read(const strict_json::Cursor& c, CategoryRow& out);
Status read(const strict_json::Cursor& c, CorrectionRow& out);
// An object of texts; a name given twice keeps its later value.
Status read(const strict_json::Cursor& c, LearningState& out);
Status read(const strict_json::Cursor& c, AlbumRow& out);
Status read(const strict_json::Cursor& c, PhotoMark& out);
Status read(const strict_json::Cursor& c, DupMemberRow& out);
Status read(const strict_json::Cursor& c, DupGroupRow& out);
Status read(const strict_json::Cursor& c, MetaProvRow& out);
Status read(const strict_json::Cursor& c, LedgerRow& out);
Status read(const strict_json::Cursor& c, Body& out);
Status read(const strict_json::Cursor& c, Envelope& out);

// ---- the streamed forms: the same members in the same order, a record at a time
void emit(JsonWriter& w, const CategoryRow& r);
void emit(JsonWriter& w, const CorrectionRow& r);
void emit(JsonWriter& w, const LearningState& r);
void emit(JsonWriter& w, const AlbumRow& r);
void emit(JsonWriter& w, const PhotoMark& r);
void emit(JsonWriter& w, const DupMemberRow& r);
void emit(JsonWriter& w, const DupGroupRow& r);
void emit(JsonWriter& w, const MetaProvRow& r);
void emit(JsonWriter& w, const LedgerRow& r);
// The whole body, with the members of an album its photographs' hashes among them.
void emit(JsonWriter& w, const Body& b);

// One record read from a stream by the same rules as `read` above, the value at the cursor.
Status read(Reader& r, CategoryRow& out);
Status read(Reader& r, CorrectionRow& out);
// A whole album at once (a body's albums are streamed by the body's reader instead).
Status read(Reader& r, AlbumRow& out);
Status read(Reader& r, PhotoMark& out);
Status read(Reader& r, DupMemberRow& out);
Status read(Reader& r, DupGroupRow& out);
Status read(Reader& r, MetaProvRow& out);
Status read(Reader& r, LedgerRow& out);
// An object of texts; a name given twice keeps its later value, whose type alone is checked.
Status read(Reader& r, LearningState& out);
// An array of texts.
Status read(Reader& r, std::vector<std::string>& out);

// How every text of a backup (a whole file, a parked row's payload) is parsed: a name given
// twice in a map keeps its later value (records refuse their own keys twice), and nesting is
// held far below what could exhaust a reader.
strict_json::ParseOptions backup_parse_options();
inline constexpr std::size_t kBackupMaxDepth = 64;

// The compact text of one record: the payload of a parked row.
std::string compact_text(const PhotoMark& r);
std::string compact_text(const DupGroupRow& r);
std::string compact_text(const MetaProvRow& r);

// A parked row's payload read back: the record alone, with nothing but white space around it.
// The refusal is the reader's text with its line and column.
Result<PhotoMark> read_mark_payload(std::string_view text);
Result<DupGroupRow> read_group_payload(std::string_view text);
Result<MetaProvRow> read_provenance_payload(std::string_view text);

// An album membership waiting for its photograph: the album's name and the photograph's hash.
struct AlbumMembership {
    std::string album;
    std::string photo_hash;
};
std::string membership_payload(std::string_view album, std::string_view photo_hash);
// Exactly an array of two strings ("a tuple of size 2").
Result<AlbumMembership> read_membership_payload(std::string_view text);

}  // namespace catbackup
