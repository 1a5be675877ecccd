/*
 * Turns the snapshot of an undo item into JSON text and back. Each record type has a constant
 * table that pairs every key with a typed reader and writer, so one table drives both directions.
 * Writing puts `kind` into an object and then the record's fields beside it. Reading parses the
 * text strictly, looks `kind` up in `kKinds` and hands the same object to the codec of the variant
 * alternative with that index. Because that index joins the two, the order of `kKinds` and of the
 * variant's alternatives must stay in step.
 */
#include "journal/snapshot.h"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "core/text.h"

namespace journal {

namespace {

using core::Json;
using strict_json::Cursor;

// Lets `def` see from a member's type that null, or no key at all, is an accepted value for it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What a record does with a field it was not given: refuse, leave it empty (a value that
// may be null), or take an empty list (also when an array form ends before it).
enum class Need { Required, Optional, EmptyList };

// One row of a field table. Reader and writer are plain function pointers, so a table is constant
// data and fields of different types can sit in one array.
template <class Rec>
struct Def {
    std::string_view key;
    Need need;
    Status (*read)(const Cursor&, Rec&);
    Json (*write)(const Rec&);
};

// Splits the type of a member pointer into its record and its value type, so that a table line
// only has to name the member.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using record = R;
    using type = T;
};

// ---- values -------------------------------------------------------------------------------

Status read_value(const Cursor& c, std::string& out) { return strict_json::read(c, out); }
Status read_value(const Cursor& c, bool& out) { return strict_json::read(c, out); }
Status read_value(const Cursor& c, int64_t& out) { return strict_json::read(c, out); }

// Checks the range before narrowing: 2147483647 is taken and 2147483648 is refused, where a bare
// cast would turn 4294967295 into -1.
Status read_value(const Cursor& c, int32_t& out) {
    const Json& v = c.value();
    if (v.is_number_unsigned() || v.is_number_integer()) {
        // The parser keeps non-negative integers as unsigned, so those are compared as uint64_t;
        // read as signed, a value of 2^63 or more would look negative and pass the upper bound.
        const bool fits = v.is_number_unsigned()
                              ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                              : v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                    v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
        if (!fits)
            return fail(c.located(fmt::format("invalid value: integer `{}`, expected i32",
                                              v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                                     : std::to_string(v.get<int64_t>()))));
        out = static_cast<int32_t>(v.get<int64_t>());
        return {};
    }
    // Also reached by a number with a fraction part, even 3.0, since that is held as a
    // floating-point value.
    return fail(c.invalid_type("i32"));
}

// Takes integers as well, so 5 reads as 5.0. Null is refused here; only the optional overload can
// let it through.
Status read_value(const Cursor& c, double& out) {
    if (!c.value().is_number()) return fail(c.invalid_type("f64"));
    out = c.value().get<double>();
    return {};
}

// The values a metadata merge overwrote, or the columns of a removed row: any object, kept as it is.
Status read_value(const Cursor& c, Json& out) {
    // Only the outer shape is checked. What the members hold is left to whoever puts the values
    // back.
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    out = c.value();
    return {};
}

// The wrapper adds no level to the JSON: its object stands directly under the field's key.
Status read_value(const Cursor& c, RecordedRows& out) { return read_value(c, out.value); }

// Declared ahead because the templates and tables below nest these types (a photo holds a list of
// artifacts, a held item holds a review) and name lookup must find each overload before its
// definition.
template <class T>
Status read_value(const Cursor& c, std::optional<T>& out);
template <class T>
Status read_value(const Cursor& c, std::vector<T>& out);
Status read_value(const Cursor& c, ArtifactSnapshot& out);
Status read_value(const Cursor& c, PhotoSnapshot& out);
Status read_value(const Cursor& c, RecycledMemberSnapshot& out);
Status read_value(const Cursor& c, ReviewSnapshot& out);

template <class T>
Status read_value(const Cursor& c, std::optional<T>& out) {
    // `read_value` is an overload set and cannot be passed by name, so a lambda picks the overload
    // for T.
    return strict_json::read_optional_with(c, out, [](const Cursor& item, T& v) { return read_value(item, v); });
}

template <class T>
Status read_value(const Cursor& c, std::vector<T>& out) {
    return strict_json::read_sequence_with(c, out, [](const Cursor& item, T& v) { return read_value(item, v); });
}

Json write_value(const std::string& v) { return Json(v); }
Json write_value(bool v) { return Json(v); }
Json write_value(int64_t v) { return Json(v); }
Json write_value(int32_t v) { return Json(v); }
Json write_value(double v) { return core::or_null(std::optional<double>(v)); }
// Declared ahead for the same reason as the readers: the list and optional writers below call them
// for nested records.
Json write_value(const ArtifactSnapshot& v);
Json write_value(const PhotoSnapshot& v);
Json write_value(const RecycledMemberSnapshot& v);
Json write_value(const ReviewSnapshot& v);

// Keys in ascending byte order: std::string compares its characters as unsigned bytes.
Json write_value(const Json& before) {
    // Sorting makes the text independent of the order in which the values were collected. `Zeta`
    // comes before `alpha`, as Z is byte 0x5A and a is 0x61. Only this level is sorted; nested
    // objects keep their own order. A null value has no members and comes out as `{}`, which the
    // reader accepts, whereas it would refuse null.
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = before.begin(); it != before.end(); ++it) members.emplace_back(it.key(), it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [k, v] : members) out[k] = std::move(v);
    return out;
}

Json write_value(const RecordedRows& rows) { return write_value(rows.value); }

template <class T>
Json write_value(const std::optional<T>& v) {
    // An empty value is written as null instead of being left out, so the key is present in what
    // is written.
    return v ? write_value(*v) : Json(nullptr);
}
template <class T>
Json write_value(const std::vector<T>& v) {
    // Starts from an array so that an empty list is written as `[]` and not as null.
    Json out = Json::array();
    for (const auto& item : v) out.push_back(write_value(item));
    return out;
}

// Builds a table row from a member pointer. The pointer is a template argument, so the two lambdas
// capture nothing and convert to the function pointers `Def` holds.
template <auto Member>
constexpr Def<typename MemberOf<decltype(Member)>::record> def(std::string_view key, bool empty_list = false) {
    using Rec = typename MemberOf<decltype(Member)>::record;
    using T = typename MemberOf<decltype(Member)>::type;
    // The flag wins over the member's type: an optional member marked with it becomes EmptyList,
    // which also lets an array form stop before it. Plain Optional allows only a missing key in
    // the object form.
    const Need need = empty_list ? Need::EmptyList : IsOptional<T>::value ? Need::Optional : Need::Required;
    return Def<Rec>{key, need, [](const Cursor& c, Rec& r) -> Status { return read_value(c, r.*Member); },
                    [](const Rec& r) -> Json { return write_value(r.*Member); }};
}

// ---- records --------------------------------------------------------------------------------

// Object form: members by name (case counts), unknown ones skipped, a field twice refused,
// then the first missing required field named. Array form: the fields by position.
template <class Rec>
Status read_record(const Cursor& c, std::string_view name, std::span<const Def<Rec>> fields, Rec& out) {
    // Filled aside and moved out at the end, so a failure halfway leaves `out` as it was.
    Rec rec{};
    const Json& v = c.value();
    if (v.is_object()) {
        // Indexed by the field's place in the table, not by the member's place in the text.
        std::vector<bool> seen(fields.size(), false);
        // Counts members in step with the iterator, because the cursor of a child is made from its
        // position.
        std::size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            for (std::size_t f = 0; f < fields.size(); ++f) {
                // A key that matches no field falls through the loop unread. That is how the row's
                // own `kind` member passes, since the whole row object is given to the record's
                // reader.
                if (fields[f].key != it.key()) continue;
                const Cursor member = c.child(i, it.value());
                // Tested before reading, so a second value never replaces the first.
                if (seen[f]) return fail(member.located(fmt::format("duplicate field `{}`", it.key())));
                seen[f] = true;
                if (auto ok = fields[f].read(member, rec); !ok) return ok;
                break;
            }
        }
        // Runs after all members were read: a bad value is reported ahead of a missing field, and
        // of several missing fields the first in table order is named. Other absent fields keep
        // their defaults.
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (!seen[f] && fields[f].need == Need::Required)
                return fail(c.located(fmt::format("missing field `{}`", fields[f].key)));
    } else if (v.is_array()) {
        // Both length checks come before any element is read, so a wrong length is reported rather
        // than a bad value.
        const std::size_t n = v.size();
        if (n > fields.size())
            return fail(c.located(fmt::format("invalid length {}, expected {} elements in sequence", n, fields.size())));
        // A short array passes only if every field it does not reach is EmptyList. For an artifact
        // with its 4 fields, 3 elements are accepted without the hash; 2 are refused with "invalid
        // length 2, expected struct ArtifactSnapshot with 4 elements".
        for (std::size_t f = n; f < fields.size(); ++f)
            if (fields[f].need != Need::EmptyList)
                return fail(c.located(
                    fmt::format("invalid length {}, expected struct {} with {} elements", n, name, fields.size())));
        for (std::size_t f = 0; f < n; ++f)
            if (auto ok = fields[f].read(c.child(f, v[f]), rec); !ok) return ok;
    } else {
        return fail(c.invalid_type(fmt::format("struct {}", name)));
    }
    out = std::move(rec);
    return {};
}

// Adds to `out` without clearing it, which keeps the `kind` already there. A table key named
// `kind` would overwrite it.
template <class Rec>
void write_fields(std::span<const Def<Rec>> fields, const Rec& r, Json& out) {
    for (const auto& f : fields) out[std::string(f.key)] = f.write(r);
}

// The keys are the stored format and the positions are the array form. Renaming a key or inserting
// a field in the middle changes how entries already journalled are read; a new field belongs at
// the end, marked as allowed to be absent.
const Def<ArtifactSnapshot> kArtifact[] = {
    def<&ArtifactSnapshot::tier>("tier"),
    def<&ArtifactSnapshot::rel_path>("rel_path"),
    def<&ArtifactSnapshot::bytes>("bytes"),
    // Absent from the journals written before copies kept their hash (also in array form).
    def<&ArtifactSnapshot::content_hash>("content_hash", true),
};

// 25 fields, of which the last two may be absent: an array of 23 elements, ending at
// `content_hash`, is still read and leaves `photo_id` and `rows` at their defaults, while one of
// 22 is refused.
const Def<PhotoSnapshot> kPhoto[] = {
    def<&PhotoSnapshot::hash>("hash"),
    def<&PhotoSnapshot::size>("size"),
    def<&PhotoSnapshot::taken_at>("taken_at"),
    def<&PhotoSnapshot::year>("year"),
    def<&PhotoSnapshot::month>("month"),
    def<&PhotoSnapshot::rel_path>("rel_path"),
    def<&PhotoSnapshot::original_name>("original_name"),
    def<&PhotoSnapshot::source_path>("source_path"),
    def<&PhotoSnapshot::is_video>("is_video"),
    def<&PhotoSnapshot::has_thumb>("has_thumb"),
    def<&PhotoSnapshot::batch_id>("batch_id"),
    def<&PhotoSnapshot::phash>("phash"),
    def<&PhotoSnapshot::folder_id>("folder_id"),
    def<&PhotoSnapshot::raw_linked>("raw_linked"),
    def<&PhotoSnapshot::original_abs_path>("original_abs_path"),
    def<&PhotoSnapshot::gps_lat>("gps_lat"),
    def<&PhotoSnapshot::gps_lon>("gps_lon"),
    def<&PhotoSnapshot::width>("width"),
    def<&PhotoSnapshot::height>("height"),
    def<&PhotoSnapshot::meme_score>("meme_score"),
    def<&PhotoSnapshot::meme_reasons>("meme_reasons"),
    def<&PhotoSnapshot::artifacts>("artifacts"),
    def<&PhotoSnapshot::content_hash>("content_hash"),
    // Absent from the journals written before a photo's own rows were kept (also in array form).
    def<&PhotoSnapshot::photo_id>("photo_id", true),
    def<&PhotoSnapshot::rows>("rows", true),
};

// Read only as a whole row, which must be an object, so the order here decides the order of
// writing and of missing-field errors but no array positions.
const Def<DuplicateSnapshot> kDuplicate[] = {
    def<&DuplicateSnapshot::hash>("hash"),
    def<&DuplicateSnapshot::size>("size"),
    def<&DuplicateSnapshot::original_name>("original_name"),
    def<&DuplicateSnapshot::source_path>("source_path"),
    def<&DuplicateSnapshot::archive_path>("archive_path"),
    def<&DuplicateSnapshot::matched_photo_id>("matched_photo_id"),
    def<&DuplicateSnapshot::batch_id>("batch_id"),
    def<&DuplicateSnapshot::raw_linked>("raw_linked"),
};

// Serves both as a row of its own and nested under `review` in the two held kinds, so a change
// here alters all three. No field is marked absent-able, so a nested array needs all 17 elements.
const Def<ReviewSnapshot> kReview[] = {
    def<&ReviewSnapshot::held_rel_path>("held_rel_path"),
    def<&ReviewSnapshot::hash>("hash"),
    def<&ReviewSnapshot::phash>("phash"),
    def<&ReviewSnapshot::size>("size"),
    def<&ReviewSnapshot::original_name>("original_name"),
    def<&ReviewSnapshot::source_path>("source_path"),
    def<&ReviewSnapshot::folder_id>("folder_id"),
    def<&ReviewSnapshot::match_photo_id>("match_photo_id"),
    def<&ReviewSnapshot::likeness>("likeness"),
    def<&ReviewSnapshot::taken_at>("taken_at"),
    def<&ReviewSnapshot::year>("year"),
    def<&ReviewSnapshot::month>("month"),
    def<&ReviewSnapshot::raw_linked>("raw_linked"),
    def<&ReviewSnapshot::width>("width"),
    def<&ReviewSnapshot::height>("height"),
    def<&ReviewSnapshot::gps_lat>("gps_lat"),
    def<&ReviewSnapshot::gps_lon>("gps_lon"),
};

// Gives the record functions a span whose record type they can deduce; an array would not convert
// to a span during template deduction.
template <class Rec, std::size_t N>
std::span<const Def<Rec>> all(const Def<Rec> (&table)[N]) {
    return std::span<const Def<Rec>>(table, N);
}

// Used only for the elements of a group's `recycled_members`, never as a row by itself.
const Def<RecycledMemberSnapshot> kMember[] = {
    def<&RecycledMemberSnapshot::sibling_item_id>("sibling_item_id"),
    def<&RecycledMemberSnapshot::is_photo>("is_photo"),
    def<&RecycledMemberSnapshot::bytes>("bytes"),
    def<&RecycledMemberSnapshot::width>("width"),
    def<&RecycledMemberSnapshot::height>("height"),
    def<&RecycledMemberSnapshot::format>("format"),
    def<&RecycledMemberSnapshot::taken_at>("taken_at"),
    def<&RecycledMemberSnapshot::source_path>("source_path"),
    def<&RecycledMemberSnapshot::likeness>("likeness"),
    def<&RecycledMemberSnapshot::is_raw_linked>("is_raw_linked"),
};

using R = RowSnapshot;

// An object without `recycled_members` is still read and leaves the list empty.
const Def<R::GroupResolved> kGroup[] = {
    def<&R::GroupResolved::group_id>("group_id"),
    def<&R::GroupResolved::kept_member_ids>("kept_member_ids"),
    def<&R::GroupResolved::recycled_members>("recycled_members", true),
};
// `before` is free-form: which columns it names is not checked here, and its keys are written
// sorted.
const Def<R::MetaMerge> kMerge[] = {
    def<&R::MetaMerge::photo_id>("photo_id"),
    def<&R::MetaMerge::before>("before"),
};
// The photo is nested whole under its own key, so its fields cannot clash with those beside it.
const Def<R::PairAdoption> kPair[] = {
    def<&R::PairAdoption::photo>("photo"),
    def<&R::PairAdoption::raw_photo_id>("raw_photo_id"),
    def<&R::PairAdoption::moved_to>("moved_to"),
};
const Def<R::PairArchived> kPairArchived[] = {
    def<&R::PairArchived::photo>("photo"),
    def<&R::PairArchived::raw_photo_id>("raw_photo_id"),
    def<&R::PairArchived::duplicate_id>("duplicate_id"),
    def<&R::PairArchived::archive_path>("archive_path"),
};
const Def<R::FileRelocated> kRelocated[] = {
    def<&R::FileRelocated::photo_id>("photo_id"),
    def<&R::FileRelocated::from_rel>("from_rel"),
    def<&R::FileRelocated::to_rel>("to_rel"),
    def<&R::FileRelocated::bytes>("bytes"),
};
const Def<R::ArchiveFileRelocated> kArchiveRelocated[] = {
    def<&R::ArchiveFileRelocated::plan_id>("plan_id"),
    def<&R::ArchiveFileRelocated::move_id>("move_id"),
    def<&R::ArchiveFileRelocated::from_abs>("from_abs"),
    def<&R::ArchiveFileRelocated::to_abs>("to_abs"),
    def<&R::ArchiveFileRelocated::bytes>("bytes"),
};
// Holds an id next to the nested photo, because a photo's own `photo_id` may be absent from an
// older snapshot.
const Def<R::VideoMovedOut> kVideo[] = {
    def<&R::VideoMovedOut::photo_id>("photo_id"),
    def<&R::VideoMovedOut::photo>("photo"),
    def<&R::VideoMovedOut::moved_to>("moved_to"),
};
const Def<R::HeldRefused> kHeldRefused[] = {
    def<&R::HeldRefused::review>("review"),
    def<&R::HeldRefused::duplicate_id>("duplicate_id"),
    def<&R::HeldRefused::archive_path>("archive_path"),
};
const Def<R::HeldKept> kHeldKept[] = {
    def<&R::HeldKept::review>("review"),
    def<&R::HeldKept::photo_id>("photo_id"),
    def<&R::HeldKept::filed_rel>("filed_rel"),
};
// `row` takes any object, so a column added to it needs no change to this table.
const Def<R::BatchRemoved> kBatchRemoved[] = {
    def<&R::BatchRemoved::batch_id>("batch_id"),
    def<&R::BatchRemoved::row>("row"),
};
// The member `kind` is stored as `companion_kind`, because the fields share one object with the
// row's `kind`; under the plain name it would overwrite the word that selects the reader.
const Def<R::Companion> kCompanion[] = {
    def<&R::Companion::photo_item_id>("photo_item_id"),
    def<&R::Companion::photo_id>("photo_id"),
    def<&R::Companion::kind>("companion_kind"),
    def<&R::Companion::source_key>("source_key"),
    def<&R::Companion::source_name>("source_name"),
    def<&R::Companion::path>("path"),
    def<&R::Companion::bytes>("bytes"),
    def<&R::Companion::hash>("hash"),
};


// Defined after the tables they use. The name passed in appears only in error messages.
Status read_value(const Cursor& c, ArtifactSnapshot& out) { return read_record(c, "ArtifactSnapshot", all(kArtifact), out); }
Status read_value(const Cursor& c, PhotoSnapshot& out) { return read_record(c, "PhotoSnapshot", all(kPhoto), out); }
Status read_value(const Cursor& c, RecycledMemberSnapshot& out) {
    return read_record(c, "RecycledMemberSnapshot", all(kMember), out);
}
Status read_value(const Cursor& c, ReviewSnapshot& out) { return read_record(c, "ReviewSnapshot", all(kReview), out); }

// Nested records get an object of their own here. A record that is the row itself skips these
// functions and has its fields written flat beside `kind`.
Json write_value(const ArtifactSnapshot& v) {
    Json out = Json::object();
    write_fields(all(kArtifact), v, out);
    return out;
}
Json write_value(const PhotoSnapshot& v) {
    Json out = Json::object();
    write_fields(all(kPhoto), v, out);
    return out;
}
Json write_value(const RecycledMemberSnapshot& v) {
    Json out = Json::object();
    write_fields(all(kMember), v, out);
    return out;
}
Json write_value(const ReviewSnapshot& v) {
    Json out = Json::object();
    write_fields(all(kReview), v, out);
    return out;
}

// How each kind's fields are read from and written into the row's own object.
template <class Rec>
struct KindCodec;
// The primary template is only declared, so an alternative added to the variant without a codec
// stops the build instead of failing when an undo is read.
#define UNDO_KIND_CODEC(Type, Name, Table)                                                                           \
    template <>                                                                                                    \
    struct KindCodec<Type> {                                                                                       \
        static Status read(const Cursor& c, Type& out) { return read_record(c, Name, all(Table), out); }           \
        static void write(const Type& v, Json& out) { write_fields(all(Table), v, out); }                          \
    };
// The order of these lines is free, as codecs are found by type; only `kKinds` has to follow the
// variant's order.
UNDO_KIND_CODEC(PhotoSnapshot, "PhotoSnapshot", kPhoto)
UNDO_KIND_CODEC(DuplicateSnapshot, "DuplicateSnapshot", kDuplicate)
UNDO_KIND_CODEC(ReviewSnapshot, "ReviewSnapshot", kReview)
UNDO_KIND_CODEC(R::GroupResolved, "RowSnapshot::GroupResolved", kGroup)
UNDO_KIND_CODEC(R::MetaMerge, "RowSnapshot::MetaMerge", kMerge)
UNDO_KIND_CODEC(R::PairAdoption, "RowSnapshot::PairAdoption", kPair)
UNDO_KIND_CODEC(R::FileRelocated, "RowSnapshot::FileRelocated", kRelocated)
UNDO_KIND_CODEC(R::ArchiveFileRelocated, "RowSnapshot::ArchiveFileRelocated", kArchiveRelocated)
UNDO_KIND_CODEC(R::VideoMovedOut, "RowSnapshot::VideoMovedOut", kVideo)
UNDO_KIND_CODEC(R::HeldRefused, "RowSnapshot::HeldRefused", kHeldRefused)
UNDO_KIND_CODEC(R::BatchRemoved, "RowSnapshot::BatchRemoved", kBatchRemoved)
UNDO_KIND_CODEC(R::Companion, "RowSnapshot::Companion", kCompanion)
UNDO_KIND_CODEC(R::HeldKept, "RowSnapshot::HeldKept", kHeldKept)
UNDO_KIND_CODEC(R::PairArchived, "RowSnapshot::PairArchived", kPairArchived)
#undef UNDO_KIND_CODEC

// A plain file carries nothing in its row: every member besides "kind" is skipped.
template <>
struct KindCodec<R::PlainFile> {
    static Status read(const Cursor&, R::PlainFile&) { return {}; }
    static void write(const R::PlainFile&, Json&) {}
};

template <std::size_t I = 0>
Status read_kind(std::size_t index, const Cursor& c, R::Value& out) {
    if constexpr (I < std::variant_size_v<R::Value>) {
        if (index != I) return read_kind<I + 1>(index, c, out);
        // Read into a local first, so `out` changes its alternative only once the whole record was
        // accepted.
        std::variant_alternative_t<I, R::Value> value{};
        if (auto ok = KindCodec<decltype(value)>::read(c, value); !ok) return ok;
        out.template emplace<I>(std::move(value));
        return {};
    } else {
        // Ends the recursion. It is reached only by an index past the last alternative, as would
        // happen if `kKinds` had more words than the variant has types.
        return fail("unknown kind");
    }
}

std::string expected_kinds() {
    std::string list = "one of ";
    for (std::size_t i = 0; i < std::size(kKinds); ++i) list += fmt::format("{}`{}`", i ? ", " : "", kKinds[i]);
    return list;
}

}  // namespace

// Compared as `nlohmann::json`, whose objects are sorted by key, so member order does not count. A
// snapshot read back equals the one written even though writing reordered its keys.
bool RowSnapshot::MetaMerge::operator==(const MetaMerge& other) const {
    return photo_id == other.photo_id && nlohmann::json(before) == nlohmann::json(other.before);
}

bool RecordedRows::operator==(const RecordedRows& other) const {
    return nlohmann::json(value) == nlohmann::json(other.value);
}

bool RowSnapshot::BatchRemoved::operator==(const BatchRemoved& other) const {
    return batch_id == other.batch_id && nlohmann::json(row) == nlohmann::json(other.row);
}

// Relies on `kKinds` listing the words in the order of the variant's alternatives; a swap would
// label rows with another kind, and they would then be read with the wrong table.
std::string_view RowSnapshot::kind() const { return kKinds[value.index()]; }

Result<std::string> write_row_json(const RowSnapshot& snapshot) {
    Json out = Json::object();
    // Set before the fields, which are added to the same object.
    out["kind"] = std::string(snapshot.kind());
    std::visit([&](const auto& v) { KindCodec<std::decay_t<decltype(v)>>::write(v, out); }, snapshot.value);
    try {
        // Compact text with non-ASCII characters left as UTF-8. The strict handler throws on
        // invalid UTF-8, so a file name with such bytes makes the write fail rather than be stored
        // altered and later point to another file.
        return out.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(core::strip_json_exception_prefix(e.what()));
    }
}

// Prefers `content_hash` and falls back to `hash` when it is absent or not 64 characters long, the
// length of a 256-bit hash in hex. If the chosen value is not that long either, the answer is
// empty, meaning the bytes are unknown. Only the length is checked, not the digits; lower case
// lets callers compare the results as plain strings.
std::string file_bytes_of(const PhotoSnapshot& p) {
    const std::string& hash = p.content_hash && p.content_hash->size() == 64 ? *p.content_hash : p.hash;
    return hash.size() == 64 ? core::ascii_lower(hash) : std::string();
}

Result<RowSnapshot> read_row_json(std::string_view text) {
    // Checked on the raw text before parsing, so deeply nested input is refused before a document
    // is built from it. The position in the message is fixed and does not point at the nesting.
    if (!strict_json::within_depth(text)) return fail("recursion limit exceeded at line 1 column 1");
    auto doc = strict_json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    const Cursor top(*doc);
    const Json& v = doc->value;
    // The array form works only for nested records; the row itself must be an object to carry
    // `kind`.
    if (!v.is_object()) return fail(top.invalid_type("internally tagged enum RowSnapshot"));
    std::optional<std::size_t> index;
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        // `kind` may stand anywhere among the members, so it is looked for in a pass of its own
        // before any field is read.
        if (it.key() != "kind") continue;
        const Cursor kind = top.child(i, it.value());
        if (!it.value().is_string()) return fail(kind.invalid_type("variant identifier"));
        const std::string& word = it.value().get_ref<const std::string&>();
        const auto* found = std::find(std::begin(kKinds), std::end(kKinds), word);
        if (found == std::end(kKinds))
            return fail(kind.located(fmt::format("unknown variant `{}`, expected {}", word, expected_kinds())));
        // The position in `kKinds` doubles as the variant index that `read_kind` expects.
        index = static_cast<std::size_t>(found - std::begin(kKinds));
    }
    if (!index) return fail(top.located("missing field `kind`"));
    RowSnapshot row;
    // Gets the cursor of the whole row, so errors in fields are located within the same document.
    if (auto ok = read_kind(*index, top, row.value); !ok) return fail(std::move(ok.error()));
    return row;
}

}  // namespace journal
