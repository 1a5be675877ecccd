/*
 * Turns the backup's records into JSON and back by two routes. The whole-value route has a field
 * table per record that drives both write_value and the Cursor readers; the parked-row payloads
 * take this route too. The streamed route writes with the hand-written emit functions and reads
 * through a second set of tables that drive read_stream_record on a Reader. The keys of a row
 * record therefore stand in three places, its field table, its emit and its stream table, and a
 * new or renamed member has to change in all three, at the same position. LearningState has no
 * table on either route, because its keys are data and not members.
 */
#include "catbackup/records.h"

#include <array>
#include <map>
#include <span>

#include <fmt/format.h>

#include "catbackup/stream.h"

namespace catbackup {

namespace {

using core::Json;
using strict_json::Cursor;
using strict_json::Field;
using strict_json::field;

// The position of an entry matters as well as its name, because the array form of a record is
// matched to the table by index. Moving one entry changes which value of an array lands in which
// member.
const std::array<Field<CategoryRow>, 6> kCategoryRowFields{{
    field<&CategoryRow::code>("code"),
    field<&CategoryRow::display>("display"),
    field<&CategoryRow::folder>("folder"),
    field<&CategoryRow::disposition>("disposition"),
    field<&CategoryRow::builtin>("builtin"),
    field<&CategoryRow::enabled>("enabled"),
}};

// One table serves both sort_corrections and pass_corrections, since the two sections hold the
// same row type; a key added here appears in both.
const std::array<Field<CorrectionRow>, 9> kCorrectionRowFields{{
    field<&CorrectionRow::photo_hash>("photo_hash"),
    field<&CorrectionRow::original_name>("original_name"),
    field<&CorrectionRow::guessed_kind>("guessed_kind"),
    field<&CorrectionRow::chosen_kind>("chosen_kind"),
    field<&CorrectionRow::score>("score"),
    field<&CorrectionRow::reasons>("reasons"),
    field<&CorrectionRow::move_threshold>("move_threshold"),
    field<&CorrectionRow::source>("source"),
    field<&CorrectionRow::decided_at>("decided_at"),
}};

const std::array<Field<AlbumRow>, 3> kAlbumRowFields{{
    field<&AlbumRow::name>("name"),
    field<&AlbumRow::created_at>("created_at"),
    field<&AlbumRow::photo_hashes>("photo_hashes"),
}};

const std::array<Field<PhotoMark>, 4> kPhotoMarkFields{{
    field<&PhotoMark::photo_hash>("photo_hash"),
    field<&PhotoMark::not_a_meme>("not_a_meme"),
    field<&PhotoMark::meme_routable>("meme_routable"),
    field<&PhotoMark::sort_verdict>("sort_verdict"),
}};

// The two hashes, width and height are std::optional in the struct, so those four may be absent or
// null. The other seven have to be present.
const std::array<Field<DupMemberRow>, 11> kDupMemberRowFields{{
    field<&DupMemberRow::photo_hash>("photo_hash"),
    field<&DupMemberRow::duplicate_hash>("duplicate_hash"),
    field<&DupMemberRow::bytes>("bytes"),
    field<&DupMemberRow::width>("width"),
    field<&DupMemberRow::height>("height"),
    field<&DupMemberRow::format>("format"),
    field<&DupMemberRow::taken_at>("taken_at"),
    field<&DupMemberRow::source_path>("source_path"),
    field<&DupMemberRow::likeness>("likeness"),
    field<&DupMemberRow::is_raw_linked>("is_raw_linked"),
    field<&DupMemberRow::kept>("kept"),
}};

const std::array<Field<DupGroupRow>, 7> kDupGroupRowFields{{
    field<&DupGroupRow::kind>("kind"),
    field<&DupGroupRow::key_hash>("key_hash"),
    field<&DupGroupRow::threshold>("threshold"),
    field<&DupGroupRow::note>("note"),
    field<&DupGroupRow::resolved_at>("resolved_at"),
    field<&DupGroupRow::created_at>("created_at"),
    field<&DupGroupRow::members>("members"),
}};

// The inner `field` names a member of the row, while the outer one is the strict_json helper; the
// two don't clash because the member is written with its class name.
const std::array<Field<MetaProvRow>, 7> kMetaProvRowFields{{
    field<&MetaProvRow::photo_hash>("photo_hash"),
    field<&MetaProvRow::field>("field"),
    field<&MetaProvRow::value_text>("value_text"),
    field<&MetaProvRow::from_kind>("from_kind"),
    field<&MetaProvRow::from_name>("from_name"),
    field<&MetaProvRow::from_path>("from_path"),
    field<&MetaProvRow::merged_at>("merged_at"),
}};

const std::array<Field<LedgerRow>, 6> kLedgerRowFields{{
    field<&LedgerRow::photo_hash>("photo_hash"),
    field<&LedgerRow::kind>("kind"),
    field<&LedgerRow::from_path>("from_path"),
    field<&LedgerRow::to_path>("to_path"),
    field<&LedgerRow::reason>("reason"),
    field<&LedgerRow::at>("at"),
}};

// The nine sections from categories to ledger are optional members, so a body without one of those
// keys reads as not carrying that section. `sections` and `notes` are plain lists: their keys have
// to be there even when the lists are empty.
const std::array<Field<Body>, 18> kBodyFields{{
    field<&Body::kind>("kind"),
    field<&Body::format_version>("format_version"),
    field<&Body::encryption>("encryption"),
    field<&Body::created_at>("created_at"),
    field<&Body::app_version>("app_version"),
    field<&Body::library_root>("library_root"),
    field<&Body::schema_version>("schema_version"),
    field<&Body::sections>("sections"),
    field<&Body::categories>("categories"),
    field<&Body::sort_corrections>("sort_corrections"),
    field<&Body::pass_corrections>("pass_corrections"),
    field<&Body::learning_state>("learning_state"),
    field<&Body::albums>("albums"),
    field<&Body::photo_marks>("photo_marks"),
    field<&Body::dup_decisions>("dup_decisions"),
    field<&Body::meta_provenance>("meta_provenance"),
    field<&Body::ledger>("ledger"),
    field<&Body::notes>("notes"),
}};

const std::array<Field<Envelope>, 2> kEnvelopeFields{{
    field<&Envelope::checksum>("checksum"),
    field<&Envelope::body>("body"),
}};

// Rec is deduced from the table and from the record, and the two must agree, so pairing a table
// with another record type doesn't compile. N is deduced as well, which lets one template serve
// tables from 2 to 18 entries long.
template <class Rec, std::size_t N>
Json record_json(const std::array<Field<Rec>, N>& fields, const Rec& r) {
    return strict_json::write_record<Rec>(std::span<const Field<Rec>>(fields), r);
}

template <class Rec, std::size_t N>
Status record_read(const Cursor& c, std::string_view name, const std::array<Field<Rec>, N>& fields, Rec& out) {
    // The name is passed as plain text and nothing ties it to Rec, so the callers below have to
    // keep the two in step by hand.
    return strict_json::read_record<Rec>(c, name, std::span<const Field<Rec>>(fields), out);
}

// Parses the text into a document first and then reads one record from its root, so a syntax error
// is returned before a rule about fields is looked at.
template <class T>
Result<T> read_payload(std::string_view text) {
    auto doc = strict_json::parse(text, backup_parse_options());
    if (!doc) return fail(std::move(doc.error()));
    // T selects the read overload for the record. The two switches are the ones the Cursor readers
    // are written for: a missing key is refused by name, and an array is accepted as the record's
    // values in order.
    return strict_json::read_whole<T>(Cursor(*doc), strict_json::Missing::Name, strict_json::Arrays::AsRecord);
}

}  // namespace

Json write_value(const CategoryRow& r) { return record_json(kCategoryRowFields, r); }
Json write_value(const CorrectionRow& r) { return record_json(kCorrectionRowFields, r); }
Json write_value(const AlbumRow& r) { return record_json(kAlbumRowFields, r); }
Json write_value(const PhotoMark& r) { return record_json(kPhotoMarkFields, r); }
Json write_value(const DupMemberRow& r) { return record_json(kDupMemberRowFields, r); }
Json write_value(const DupGroupRow& r) { return record_json(kDupGroupRowFields, r); }
Json write_value(const MetaProvRow& r) { return record_json(kMetaProvRowFields, r); }
Json write_value(const LedgerRow& r) { return record_json(kLedgerRowFields, r); }
Json write_value(const Body& r) { return record_json(kBodyFields, r); }
Json write_value(const Envelope& r) { return record_json(kEnvelopeFields, r); }

Json write_value(const LearningState& r) {
    // Starting from an explicit object makes an empty map come out as an empty object, which the
    // reader accepts as a map; a null would be refused.
    Json out = Json::object();
    for (const auto& [key, value] : r.entries) out[key] = value;  // the map keeps them in byte order
    return out;
}

// Each of these overloads joins a record to its table and its name. Nested rows, such as the
// members of a group, rely on the overloads being declared in the header, whatever their order
// here.
Status read(const Cursor& c, CategoryRow& out) { return record_read(c, "CategoryRow", kCategoryRowFields, out); }
Status read(const Cursor& c, CorrectionRow& out) { return record_read(c, "CorrectionRow", kCorrectionRowFields, out); }
Status read(const Cursor& c, AlbumRow& out) { return record_read(c, "AlbumRow", kAlbumRowFields, out); }
Status read(const Cursor& c, PhotoMark& out) { return record_read(c, "PhotoMark", kPhotoMarkFields, out); }
Status read(const Cursor& c, DupMemberRow& out) { return record_read(c, "DupMemberRow", kDupMemberRowFields, out); }
Status read(const Cursor& c, DupGroupRow& out) { return record_read(c, "DupGroupRow", kDupGroupRowFields, out); }
Status read(const Cursor& c, MetaProvRow& out) { return record_read(c, "MetaProvRow", kMetaProvRowFields, out); }
Status read(const Cursor& c, LedgerRow& out) { return record_read(c, "LedgerRow", kLedgerRowFields, out); }
Status read(const Cursor& c, Body& out) { return record_read(c, "Body", kBodyFields, out); }
Status read(const Cursor& c, Envelope& out) { return record_read(c, "Envelope", kEnvelopeFields, out); }

// Reads an object whose names are free and whose values must be texts. Unlike the table-driven
// records it has no array form, no required names and no unknown ones.
Status read(const Cursor& c, LearningState& out) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    LearningState state;
    // Counts entries in step with the iterator, because child() wants the index of a value as well
    // as the value itself.
    std::size_t i = 0;
    // The parser has already let a later value of a repeated name replace the earlier one.
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        std::string value;
        if (auto ok = strict_json::read(c.child(i, it.value()), value); !ok) return ok;
        state.entries[it.key()] = std::move(value);
    }
    // Assigned only after the last entry has been read, so a refused map leaves `out` as it was.
    out = std::move(state);
    return {};
}

strict_json::ParseOptions backup_parse_options() {
    strict_json::ParseOptions options;
    options.max_depth = kBackupMaxDepth;
    // Needed for the free names of LearningState, where a repeated name is allowed and its later
    // value stays.
    options.later_key_wins = true;
    return options;
}

// These three produce the payloads that the read_..._payload functions below take back. They go
// through write_value, so a payload has the same keys as the record inside a whole backup.
std::string compact_text(const PhotoMark& r) { return strict_json::dump_compact(write_value(r)); }
std::string compact_text(const DupGroupRow& r) { return strict_json::dump_compact(write_value(r)); }
std::string compact_text(const MetaProvRow& r) { return strict_json::dump_compact(write_value(r)); }

Result<PhotoMark> read_mark_payload(std::string_view text) { return read_payload<PhotoMark>(text); }
Result<DupGroupRow> read_group_payload(std::string_view text) { return read_payload<DupGroupRow>(text); }
Result<MetaProvRow> read_provenance_payload(std::string_view text) { return read_payload<MetaProvRow>(text); }

// ---- the streamed forms

void emit(JsonWriter& w, const CategoryRow& r) {
    w.begin_object();
    // The comma operator finishes its left side before its right, so the key is written before its
    // value. The writer gets the pairs in exactly the order of these lines, which has to stay that
    // of kCategoryRowFields.
    w.key("code"), w.string(r.code);
    w.key("display"), w.string(r.display);
    w.key("folder"), w.string(r.folder);
    w.key("disposition"), w.string(r.disposition);
    w.key("builtin"), w.boolean(r.builtin);
    w.key("enabled"), w.boolean(r.enabled);
    w.end_object();
}

void emit(JsonWriter& w, const CorrectionRow& r) {
    w.begin_object();
    w.key("photo_hash"), w.string(r.photo_hash);
    w.key("original_name"), w.string(r.original_name);
    w.key("guessed_kind"), w.string(r.guessed_kind);
    w.key("chosen_kind"), w.string(r.chosen_kind);
    w.key("score"), w.integer(r.score);
    w.key("reasons"), w.string(r.reasons);
    w.key("move_threshold"), w.integer(r.move_threshold);
    w.key("source"), w.string(r.source);
    w.key("decided_at"), w.string(r.decided_at);
    w.end_object();
}

void emit(JsonWriter& w, const LearningState& r) {
    w.begin_object();
    // Key and value are joined by a comma because the loop has no braces; split into two
    // statements, the value would fall outside the loop.
    for (const auto& [key, value] : r.entries) w.key(key), w.string(value);  // the map keeps byte order
    w.end_object();
}

void emit(JsonWriter& w, const AlbumRow& r) {
    w.begin_object();
    w.key("name"), w.string(r.name);
    w.key("created_at"), w.string(r.created_at);
    w.key("photo_hashes");
    // The array is opened and closed even for an album without photographs, which gives an empty
    // list. The reader needs that, since photo_hashes is a required key.
    w.begin_array();
    for (const auto& h : r.photo_hashes) w.string(h);
    w.end_array();
    w.end_object();
}

void emit(JsonWriter& w, const PhotoMark& r) {
    w.begin_object();
    w.key("photo_hash"), w.string(r.photo_hash);
    w.key("not_a_meme"), w.boolean(r.not_a_meme);
    // The key is written whether or not there is a verdict; a value that is none becomes null, so
    // "no verdict" stays distinct from false.
    w.key("meme_routable"), w.optional_boolean(r.meme_routable);
    w.key("sort_verdict"), w.optional_string(r.sort_verdict);
    w.end_object();
}

void emit(JsonWriter& w, const DupMemberRow& r) {
    w.begin_object();
    w.key("photo_hash"), w.optional_string(r.photo_hash);
    w.key("duplicate_hash"), w.optional_string(r.duplicate_hash);
    w.key("bytes"), w.integer(r.bytes);
    w.key("width"), w.optional_integer(r.width);
    w.key("height"), w.optional_integer(r.height);
    w.key("format"), w.string(r.format);
    w.key("taken_at"), w.string(r.taken_at);
    w.key("source_path"), w.string(r.source_path);
    w.key("likeness"), w.integer(r.likeness);
    w.key("is_raw_linked"), w.boolean(r.is_raw_linked);
    w.key("kept"), w.boolean(r.kept);
    w.end_object();
}

void emit(JsonWriter& w, const DupGroupRow& r) {
    w.begin_object();
    w.key("kind"), w.string(r.kind);
    w.key("key_hash"), w.string(r.key_hash);
    w.key("threshold"), w.integer(r.threshold);
    w.key("note"), w.string(r.note);
    w.key("resolved_at"), w.optional_string(r.resolved_at);
    w.key("created_at"), w.string(r.created_at);
    w.key("members");
    w.begin_array();
    // Picks the DupMemberRow overload, so a member has the same form inside a group as it has
    // alone.
    for (const auto& m : r.members) emit(w, m);
    w.end_array();
    w.end_object();
}

void emit(JsonWriter& w, const MetaProvRow& r) {
    w.begin_object();
    w.key("photo_hash"), w.string(r.photo_hash);
    w.key("field"), w.string(r.field);
    w.key("value_text"), w.optional_string(r.value_text);
    w.key("from_kind"), w.string(r.from_kind);
    w.key("from_name"), w.string(r.from_name);
    w.key("from_path"), w.string(r.from_path);
    w.key("merged_at"), w.string(r.merged_at);
    w.end_object();
}

void emit(JsonWriter& w, const LedgerRow& r) {
    w.begin_object();
    w.key("photo_hash"), w.optional_string(r.photo_hash);
    w.key("kind"), w.string(r.kind);
    w.key("from_path"), w.optional_string(r.from_path);
    w.key("to_path"), w.optional_string(r.to_path);
    w.key("reason"), w.string(r.reason);
    w.key("at"), w.string(r.at);
    w.end_object();
}

namespace {

// Keeps two states apart: a section that isn't carried becomes null, while a carried section with
// no rows becomes an empty array. Merging them would lose that difference when the backup is read
// back.
template <class T>
void emit_section(JsonWriter& w, const std::optional<std::vector<T>>& rows) {
    if (!rows) return w.null();
    w.begin_array();
    for (const auto& row : *rows) emit(w, row);
    w.end_array();
}

void emit_texts(JsonWriter& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
}

}  // namespace

// The caller writes only the body object here, with its 18 keys always present. The order has to
// match kBodyFields, so that both routes give the same members in the same order.
void emit(JsonWriter& w, const Body& b) {
    w.begin_object();
    w.key("kind"), w.string(b.kind);
    w.key("format_version"), w.unsigned_integer(b.format_version);
    w.key("encryption"), w.string(b.encryption);
    w.key("created_at"), w.string(b.created_at);
    w.key("app_version"), w.string(b.app_version);
    w.key("library_root"), w.string(b.library_root);
    w.key("schema_version"), w.integer(b.schema_version);
    w.key("sections"), emit_texts(w, b.sections);
    w.key("categories"), emit_section(w, b.categories);
    w.key("sort_corrections"), emit_section(w, b.sort_corrections);
    w.key("pass_corrections"), emit_section(w, b.pass_corrections);
    w.key("learning_state");
    // Written out by hand because this section is a single object and not a list of rows, so
    // emit_section doesn't fit. The null for a section not carried is the same.
    if (b.learning_state) emit(w, *b.learning_state);
    else w.null();
    w.key("albums"), emit_section(w, b.albums);
    w.key("photo_marks"), emit_section(w, b.photo_marks);
    w.key("dup_decisions"), emit_section(w, b.dup_decisions);
    w.key("meta_provenance"), emit_section(w, b.meta_provenance);
    w.key("ledger"), emit_section(w, b.ledger);
    w.key("notes"), emit_texts(w, b.notes);
    w.end_object();
}

namespace {

template <class Rec>
struct StreamField {
    // A view and not a copy, so the name must outlive the table; the string literals used below
    // do.
    std::string_view key;
    bool optional;
    // A plain function pointer, so the entries of one table share a type although their members
    // have different ones.
    Status (*read)(Reader&, Rec&);
};

// Builds a table entry from a member pointer. Whether the key may be missing follows from the
// member's type: `meme_routable` is a std::optional<bool> and may be, `not_a_meme` is a bool and
// may not. Making a member optional in the struct thus also relaxes the streamed reader.
template <auto Member>
constexpr StreamField<typename strict_json::detail::MemberOf<decltype(Member)>::record> sfield(std::string_view key) {
    using Rec = typename strict_json::detail::MemberOf<decltype(Member)>::record;
    // Member is a template argument, so the lambda captures nothing and can convert to the
    // function pointer that StreamField holds.
    return StreamField<Rec>{key,
                            strict_json::detail::is_optional<typename strict_json::detail::MemberOf<decltype(Member)>::type>,
                            [](Reader& r, Rec& rec) -> Status { return r.read(rec.*Member); }};
}

// A record, as an object whose members come in any order (unknown ones skipped, its own
// refused twice, every one but the optional ones required), or as the array of its values.
template <class Rec, std::size_t N>
Status read_stream_record(Reader& r, std::string_view name, const std::array<StreamField<Rec>, N>& fields, Rec& out) {
    // The kind of the coming value picks the branch; r.array or r.object then reads the value
    // itself.
    auto kind = r.next_kind();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == Reader::Kind::Array) {
        // Stays 0 for an empty array, as the callback never runs. A PhotoMark given as two values
        // ends with a count of 2 and is refused with "invalid length 2, expected struct PhotoMark
        // with 4 elements". Optional members get no allowance here: the array form needs all N
        // values.
        std::size_t count = 0;
        auto ok = r.array([&](std::size_t i) -> Status {
            count = i + 1;
            if (i < N) return fields[i].read(r, out);
            // The surplus value is read past before it is refused, so a fault inside that value is
            // reported in place of the trailing one.
            if (auto skipped = r.skip(); !skipped) return skipped;
            return r.json_fault(r.located("trailing characters"));
        });
        // Has to come before the length check: a value refused at index 0 leaves the count at 1,
        // and the real reason would be replaced by a complaint about length.
        if (!ok) return ok;
        if (count < N)
            return r.json_fault(
                r.located(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N)));
        return {};
    }
    if (*kind != Reader::Kind::Object) return r.wrong_type("struct " + std::string(name));
    std::array<bool, N> seen{};
    auto ok = r.object([&](std::string&& key, const strict_json::Position& at) -> Status {
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].key != key) continue;
            // Checked before the value is read, so the first value isn't overwritten, and the
            // refusal points at the repeated key through `at`.
            if (seen[i]) return r.json_fault(strict_json::at_position("duplicate field `" + key + "`", at));
            seen[i] = true;
            return fields[i].read(r, out);
        }
        return r.skip();
    });
    if (!ok) return ok;
    // Reports the first missing key in table order, whatever order the input had. For a PhotoMark,
    // photo_hash and not_a_meme are enough; leaving out not_a_meme is refused. An absent optional
    // key leaves its member of `out` untouched, so a caller should pass a fresh record.
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !fields[i].optional)
            return r.json_fault(r.located("missing field `" + std::string(fields[i].key) + "`"));
    return {};
}

// The count in the type has to equal the number of entries. Too small doesn't compile; too large
// does, and leaves a last entry with an empty name and a null read pointer. `enabled` is required
// although the struct defaults it to true.
const std::array<StreamField<CategoryRow>, 6> kCategoryStream{{
    sfield<&CategoryRow::code>("code"),
    sfield<&CategoryRow::display>("display"),
    sfield<&CategoryRow::folder>("folder"),
    sfield<&CategoryRow::disposition>("disposition"),
    sfield<&CategoryRow::builtin>("builtin"),
    sfield<&CategoryRow::enabled>("enabled"),
}};
const std::array<StreamField<CorrectionRow>, 9> kCorrectionStream{{
    sfield<&CorrectionRow::photo_hash>("photo_hash"),
    sfield<&CorrectionRow::original_name>("original_name"),
    sfield<&CorrectionRow::guessed_kind>("guessed_kind"),
    sfield<&CorrectionRow::chosen_kind>("chosen_kind"),
    sfield<&CorrectionRow::score>("score"),
    sfield<&CorrectionRow::reasons>("reasons"),
    sfield<&CorrectionRow::move_threshold>("move_threshold"),
    sfield<&CorrectionRow::source>("source"),
    sfield<&CorrectionRow::decided_at>("decided_at"),
}};
// The hash list gets a hand-made entry, because it is read by the free read overload for a list of
// texts and not by a member function of Reader. The false marks it as required.
const std::array<StreamField<AlbumRow>, 3> kAlbumStream{{
    sfield<&AlbumRow::name>("name"),
    sfield<&AlbumRow::created_at>("created_at"),
    StreamField<AlbumRow>{"photo_hashes", false,
                          [](Reader& r, AlbumRow& a) -> Status { return read(r, a.photo_hashes); }},
}};
const std::array<StreamField<PhotoMark>, 4> kPhotoMarkStream{{
    sfield<&PhotoMark::photo_hash>("photo_hash"),
    sfield<&PhotoMark::not_a_meme>("not_a_meme"),
    sfield<&PhotoMark::meme_routable>("meme_routable"),
    sfield<&PhotoMark::sort_verdict>("sort_verdict"),
}};
// The struct's default likeness of 100 never stands in for a missing key: the member isn't
// optional, so a row without it is refused.
const std::array<StreamField<DupMemberRow>, 11> kDupMemberStream{{
    sfield<&DupMemberRow::photo_hash>("photo_hash"),
    sfield<&DupMemberRow::duplicate_hash>("duplicate_hash"),
    sfield<&DupMemberRow::bytes>("bytes"),
    sfield<&DupMemberRow::width>("width"),
    sfield<&DupMemberRow::height>("height"),
    sfield<&DupMemberRow::format>("format"),
    sfield<&DupMemberRow::taken_at>("taken_at"),
    sfield<&DupMemberRow::source_path>("source_path"),
    sfield<&DupMemberRow::likeness>("likeness"),
    sfield<&DupMemberRow::is_raw_linked>("is_raw_linked"),
    sfield<&DupMemberRow::kept>("kept"),
}};
const std::array<StreamField<DupGroupRow>, 7> kDupGroupStream{{
    sfield<&DupGroupRow::kind>("kind"),
    sfield<&DupGroupRow::key_hash>("key_hash"),
    sfield<&DupGroupRow::threshold>("threshold"),
    sfield<&DupGroupRow::note>("note"),
    sfield<&DupGroupRow::resolved_at>("resolved_at"),
    sfield<&DupGroupRow::created_at>("created_at"),
    StreamField<DupGroupRow>{"members", false,
                             [](Reader& r, DupGroupRow& g) -> Status {
                                 auto kind = r.next_kind();
                                 if (!kind) return fail(std::move(kind.error()));
                                 if (*kind != Reader::Kind::Array) return r.wrong_type("a sequence");
                                 // Emptied first, so rows already in the record don't mix with the
                                 // ones read now.
                                 g.members.clear();
                                 return r.array([&](std::size_t) -> Status {
                                     // A new row for each element: an optional key that is absent
                                     // then reads as none, where a reused row would keep the value
                                     // of the member before it.
                                     DupMemberRow m;
                                     if (auto ok = read(r, m); !ok) return ok;
                                     g.members.push_back(std::move(m));
                                     return {};
                                 });
                             }},
}};
const std::array<StreamField<MetaProvRow>, 7> kMetaProvStream{{
    sfield<&MetaProvRow::photo_hash>("photo_hash"),
    sfield<&MetaProvRow::field>("field"),
    sfield<&MetaProvRow::value_text>("value_text"),
    sfield<&MetaProvRow::from_kind>("from_kind"),
    sfield<&MetaProvRow::from_name>("from_name"),
    sfield<&MetaProvRow::from_path>("from_path"),
    sfield<&MetaProvRow::merged_at>("merged_at"),
}};
const std::array<StreamField<LedgerRow>, 6> kLedgerStream{{
    sfield<&LedgerRow::photo_hash>("photo_hash"),
    sfield<&LedgerRow::kind>("kind"),
    sfield<&LedgerRow::from_path>("from_path"),
    sfield<&LedgerRow::to_path>("to_path"),
    sfield<&LedgerRow::reason>("reason"),
    sfield<&LedgerRow::at>("at"),
}};

}  // namespace

// These readers fill `out` member by member as the input arrives, so after a refusal it can hold
// part of a record and shouldn't be used.
Status read(Reader& r, CategoryRow& out) { return read_stream_record(r, "CategoryRow", kCategoryStream, out); }
Status read(Reader& r, CorrectionRow& out) { return read_stream_record(r, "CorrectionRow", kCorrectionStream, out); }
Status read(Reader& r, AlbumRow& out) { return read_stream_record(r, "AlbumRow", kAlbumStream, out); }
Status read(Reader& r, PhotoMark& out) { return read_stream_record(r, "PhotoMark", kPhotoMarkStream, out); }
Status read(Reader& r, DupMemberRow& out) { return read_stream_record(r, "DupMemberRow", kDupMemberStream, out); }
Status read(Reader& r, DupGroupRow& out) { return read_stream_record(r, "DupGroupRow", kDupGroupStream, out); }
Status read(Reader& r, MetaProvRow& out) { return read_stream_record(r, "MetaProvRow", kMetaProvStream, out); }
Status read(Reader& r, LedgerRow& out) { return read_stream_record(r, "LedgerRow", kLedgerStream, out); }

// The list is cleared only once the value is known to be an array; a refusal further on leaves the
// texts read up to there.
Status read(Reader& r, std::vector<std::string>& out) {
    auto kind = r.next_kind();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Reader::Kind::Array) return r.wrong_type("a sequence");
    out.clear();
    return r.array([&](std::size_t) -> Status {
        std::string text;
        if (auto ok = r.read(text); !ok) return ok;
        out.push_back(std::move(text));
        return {};
    });
}

// Checks the types after the whole object has been read, because a later value may still replace a
// bad one. Take b: 1, a: 2, b: "x" in that order. b gets place 0 and a place 1, b is then mended
// by its second value, and the refusal is about a. With b: "y" and then b: 3, the entry is
// refused.
Status read(Reader& r, LearningState& out) {
    auto kind = r.next_kind();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Reader::Kind::Object) return r.wrong_type("a map");
    // A later value of a repeated name replaces the earlier one in its place, and only the
    // value that stays is held to being a text: the whole-text reader's rule.
    struct Entry {
        // Empty means that the latest value wasn't a text; shape and at are meaningful only then.
        std::optional<std::string> text;
        std::string shape;
        strict_json::Position at;
        // Order of the name's first appearance, counted from 0. The map sorts by name and would
        // otherwise lose that order.
        std::size_t place = 0;
    };
    std::map<std::string, Entry> entries;
    auto ok = r.object([&](std::string&& key, const strict_json::Position&) -> Status {
        auto value = r.value_or_shape();
        if (!value) return fail(std::move(value.error()));
        auto [it, fresh] = entries.try_emplace(std::move(key));
        // Nothing is erased from the map, so its size after the insertion gives the next free
        // place: the first name gets 0, the second 1. A repeated name isn't fresh and keeps its
        // old place.
        if (fresh) it->second.place = entries.size() - 1;
        if (value->is_string()) {
            it->second.text = value->get<std::string>();
        } else {
            // Drops a text from an earlier value of the same name; without this the stale text
            // would hide the bad value that replaced it.
            it->second.text.reset();
            it->second.shape = core::describe_json_value(*value);
            // Noted now because the refusal is made only after the rest of the object has been
            // read, when the reader has moved on.
            it->second.at = r.end();
        }
        return {};
    });
    if (!ok) return ok;
    const Entry* first_bad = nullptr;
    // The loop goes by name, so the lowest place has to be sought to report the bad entry whose
    // name came first in the input.
    for (const auto& [key, e] : entries)
        if (!e.text && (!first_bad || e.place < first_bad->place)) first_bad = &e;
    if (first_bad)
        return r.json_fault(
            strict_json::at_position("invalid type: " + first_bad->shape + ", expected a string", first_bad->at));
    LearningState state;
    // Every entry holds a text by now, since one without would have returned above; that is what
    // allows the dereference.
    for (auto& [key, e] : entries) state.entries.emplace(key, std::move(*e.text));
    out = std::move(state);
    return {};
}

// Writes the pair as a bare array, album first: album "Trip" with hash "ab12" becomes an array of
// "Trip" and "ab12". read_membership_payload relies on that order, as there are no keys to tell
// the two apart.
std::string membership_payload(std::string_view album, std::string_view photo_hash) {
    return strict_json::dump_compact(Json::array({std::string(album), std::string(photo_hash)}));
}

// The counterpart of membership_payload. An object is refused here even if it names both parts,
// unlike the record payloads, which accept objects and arrays.
Result<AlbumMembership> read_membership_payload(std::string_view text) {
    auto doc = strict_json::parse(text, backup_parse_options());
    if (!doc) return fail(std::move(doc.error()));
    const Cursor c(*doc);
    const Json& v = c.value();
    if (!v.is_array()) return fail(c.invalid_type("a tuple of size 2"));
    AlbumMembership m;
    // Index in the array to member: 0 is the album, 1 the photograph's hash.
    std::string* parts[] = {&m.album, &m.photo_hash};
    // The values are read before the length is judged, and the second bound keeps a short array
    // from being read past its end. An array holding just the number 5 is therefore refused for
    // the type of its first value, while one holding just "Trip" passes the loop and is refused
    // for its length of 1.
    for (std::size_t i = 0; i < 2 && i < v.size(); ++i)
        if (auto ok = strict_json::read(c.child(i, v[i]), *parts[i]); !ok) return fail(std::move(ok.error()));
    if (v.size() < 2)
        return fail(c.located("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"));
    // Both texts have been read by this point; the refusal is placed at the third value, the first
    // one too many.
    if (v.size() > 2) return fail(c.child(2, v[2]).located("trailing characters"));
    return m;
}

}  // namespace catbackup
