/*
 * Converts a MassSelector to JSON and back, driven by one table of fields per alternative. An
 * operation's position in kSelectorOps equals its position in the variant, and only that order
 * ties the name to the type. Writing visits the held alternative and runs each field's write
 * function. Reading finds the index from the name, walks the variant to the matching type and
 * fills a default-built value from an object or an array. A new operation therefore needs the same
 * position in both lists and a Fields specialization.
 */
#include "massdelete/selector.h"

#include <fmt/format.h>

#include "core/strict_json.h"

namespace massdelete {

namespace {

using core::Json;
using strict_json::Cursor;

// One field of an alternative: its key, whether it may be left out, and how it is read
// and written.
template <class Alt>
struct MemberField {
    std::string_view key;
    bool optional;
    // Plain function pointers let the tables below be compile-time constants.
    Status (*read)(const Cursor&, Alt&);
    Json (*write)(const Alt&);
};

template <class T>
Json write_field(const T& v) {
    return strict_json::write_value(v);
}
// Being no template, this overload wins over the one above for an optional list. A missing list
// becomes null and an empty one becomes [], which must stay apart: the first can mean every open
// group, the second means none.
Json write_field(const std::optional<std::vector<int64_t>>& v) { return v ? strict_json::write_value(*v) : Json(nullptr); }

// The member pointer is a template argument, so the lambdas capture nothing and can convert to the
// function pointers MemberField holds.
template <auto Member>
constexpr auto member_field(std::string_view key, bool optional = false) {
    using Alt = typename strict_json::detail::MemberOf<decltype(Member)>::record;
    return MemberField<Alt>{
        key, optional, [](const Cursor& c, Alt& a) -> Status { return strict_json::read(c, a.*Member); },
        [](const Alt& a) -> Json { return write_field(a.*Member); }};
}

// Declared without a definition, so an alternative that has no table fails to compile.
template <class Alt>
struct Fields;
template <>
struct Fields<EmptyArchive> {
    static constexpr std::array<MemberField<EmptyArchive>, 0> list{};
};
template <>
struct Fields<RecycleOrphans> {
    static constexpr std::array<MemberField<RecycleOrphans>, 0> list{};
};
template <>
struct Fields<DeleteFolder> {
    static constexpr std::array list{member_field<&DeleteFolder::folder_id>("folder_id")};
};
template <>
struct Fields<DeleteImport> {
    static constexpr std::array list{member_field<&DeleteImport::batch_id>("batch_id")};
};
template <>
struct Fields<ApplyKeep> {
    // The optional mark counts only in the object form; the array form needs an element for each
    // field.
    static constexpr std::array list{member_field<&ApplyKeep::rule>("rule"), member_field<&ApplyKeep::group_ids>("group_ids", true)};
};
template <>
struct Fields<RecycleMemes> {
    static constexpr std::array list{member_field<&RecycleMemes::photo_ids>("photo_ids")};
};
template <>
struct Fields<RecycleMemeFiles> {
    static constexpr std::array list{member_field<&RecycleMemeFiles::candidate_ids>("candidate_ids")};
};
template <>
struct Fields<TriagePattern> {
    static constexpr std::array list{member_field<&TriagePattern::pattern_key>("pattern_key")};
};
template <>
struct Fields<KeepOnlyBest> {
    static constexpr std::array list{member_field<&KeepOnlyBest::rule>("rule"),
                                     member_field<&KeepOnlyBest::group_ids>("group_ids", true)};
};
template <>
struct Fields<RecycleAllDuplicates> {
    static constexpr std::array list{member_field<&RecycleAllDuplicates::permanent>("permanent")};
};
template <>
struct Fields<SweepDuplicates> {
    // Table order is also the array order, so moving an entry changes the meaning of stored
    // arrays. ["sweep_duplicates", "smart", false, 2] reads as rule "smart", permanent false and
    // slice_index 2.
    static constexpr std::array list{member_field<&SweepDuplicates::rule>("rule"),
                                     member_field<&SweepDuplicates::permanent>("permanent"),
                                     member_field<&SweepDuplicates::slice_index>("slice_index")};
};

// Walks the keys present and marks the fields it fills; a key that matches no field falls through.
// For keep_only_best, leaving out group_ids passes and leaves it without a value, while leaving
// out rule is refused as a missing field.
template <class Alt>
Result<MassSelector> read_object(const Json& object) {
    Alt alt{};
    const auto& fields = Fields<Alt>::list;
    std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "op") continue;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].key != it.key()) continue;
            if (auto ok = fields[f].read(Cursor(it.value()), alt); !ok) return fail(ok.error());
            seen[f] = true;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (!seen[f] && !fields[f].optional) return fail(fmt::format("missing field `{}`", fields[f].key));
    return MassSelector(std::move(alt));
}

template <class Alt>
Result<MassSelector> read_positional(const Json& array, std::string_view op) {
    Alt alt{};
    const auto& fields = Fields<Alt>::list;
    // The caller must have refused an empty array already, since size() - 1 would wrap around. The
    // operation name is not counted: ["delete_folder"] is reported as length 0 where 1 element was
    // expected.
    if (array.size() - 1 != fields.size())
        return fail(fmt::format("invalid length {}, expected tuple variant MassSelector::{} with {} element{}",
                                array.size() - 1, op, fields.size(), fields.size() == 1 ? "" : "s"));
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (auto ok = fields[f].read(Cursor(array[f + 1]), alt); !ok) return fail(ok.error());
    return MassSelector(std::move(alt));
}

// Turns a run-time index into a type by trying I = 0, 1, 2 and so on. The `if constexpr` ends the
// recursion at the variant's size, past which variant_alternative_t would not compile.
template <std::size_t I = 0>
Result<MassSelector> read_by_index(std::size_t index, const Json& value, bool positional) {
    if constexpr (I < std::variant_size_v<MassSelector>) {
        using Alt = std::variant_alternative_t<I, MassSelector>;
        if (index == I) return positional ? read_positional<Alt>(value, kSelectorOps[I]) : read_object<Alt>(value);
        return read_by_index<I + 1>(index, value, positional);
    } else {
        return fail("unknown operation");
    }
}

Result<std::size_t> op_index(const Json& op) {
    if (!op.is_string()) return fail(Cursor(op).invalid_type("a string naming the operation"));
    std::size_t index = 0;
    if (auto ok = strict_json::read_variant(Cursor(op), "MassSelector", kSelectorOps, index); !ok)
        return fail(ok.error());
    return index;
}

}  // namespace

std::string_view op_name(const MassSelector& selector) { return kSelectorOps[selector.index()]; }

Json selector_to_json(const MassSelector& selector) {
    Json out = Json::object();
    out["op"] = std::string(op_name(selector));
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            for (const auto& f : Fields<Alt>::list) out[std::string(f.key)] = f.write(alt);
        },
        selector);
    return out;
}

// The shape of the value chooses the reader. Both forms go through op_index first, so an unknown
// name is refused before any field is read.
Result<MassSelector> read_selector(const Json& value) {
    if (value.is_object()) {
        auto op = value.find("op");
        if (op == value.end()) return fail("missing field `op`");
        auto index = op_index(*op);
        if (!index) return fail(index.error());
        return read_by_index(*index, value, false);
    }
    if (value.is_array()) {
        if (value.empty()) return fail("invalid length 0, expected an operation name first");
        auto index = op_index(value[0]);
        if (!index) return fail(index.error());
        return read_by_index(*index, value, true);
    }
    return fail(Cursor(value).invalid_type("internally tagged enum MassSelector"));
}

// Only these two alternatives carry the flag. Another alternative that can delete outright has to
// be added here, or it will be reported as going to the Trash.
bool is_permanent(const MassSelector& selector) {
    if (auto* all = std::get_if<RecycleAllDuplicates>(&selector)) return all->permanent;
    if (auto* sweep = std::get_if<SweepDuplicates>(&selector)) return sweep->permanent;
    return false;
}

}  // namespace massdelete
