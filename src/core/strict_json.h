// The one strict way the program reads its JSON files and records.
//
// Text is parsed into a core::Json value while remembering where every value ended, so a
// refusal can say "at line L column C". A key given twice in one object is refused
// ("duplicate field `k`"), a byte-order mark or anything but white space around the value
// is refused, and nesting is bounded. Records are then read from a Cursor with readers
// whose refusals follow one wording: "invalid type: null, expected a string",
// "invalid value: integer `300`, expected u8", "unknown variant `max`, expected one of ...".
//
// Records describe their fields once (key, member) and get reading, completeness checks
// and writing in declaration order from that one list.
//
// Files that travel between computers (a decisions backup) are read with two further rules:
// a record may also be written as an array of its values in declaration order, and a record
// lacking a key that is not optional is refused naming that key ("missing field `k`"). Such
// files are parsed with `ParseOptions::later_key_wins`: a key given twice in a map keeps its
// later value, while a record still refuses any of its own keys given twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace strict_json {

using core::Json;

struct Position {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based column of the value's last character
};

// A key met a second time in one object, where it was met again.
struct RepeatedKey {
    std::string key;
    Position at;
};

// Where each value of a parsed text ended, shaped like the value: the children are the
// members of an object or the items of an array, in their order. An object parsed with
// `later_key_wins` lists the keys it met more than once (each repetition, in text order).
struct Marks {
    Position end;
    std::vector<Marks> children;
    std::unique_ptr<std::vector<RepeatedKey>> repeated;
};

struct Document {
    Json value;
    Marks marks;
};

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kMaxDepth = 256;

// Whether no array or object in `text` lies deeper than `limit` levels, found by a scan that
// builds nothing. JSON of unknown origin passes here before any parser that descends once
// per level (and would exhaust the stack on a deep enough value) reads it.
bool within_depth(std::string_view text, std::size_t limit = kMaxDepth);

struct ParseOptions {
    // Deeper nesting is refused ("recursion limit exceeded") before anything below it is built.
    std::size_t max_depth = kMaxDepth;
    // A key given twice in one object keeps its later value (in the place of its first) and is
    // listed in the object's marks, instead of refusing the text.
    bool later_key_wins = false;
};

// Parses one JSON value. Only space, tab, line feed and carriage return may stand before
// and after it. Refusals end with " at line L column C". A text that ends early says where it
// ended: "EOF while parsing a value", "... an object", "... a list" or "... a string". An
// integer written -0 is read as the floating-point value it is in JSON, so no integer field
// takes it.
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

// The message followed by " at line L column C".
std::string at_position(std::string_view message, Position p);

// A value being read, with where it ended in its text when it came from text (values of
// an already parsed command argument have no position).
class Cursor {
  public:
    explicit Cursor(const Json& value, const Marks* marks = nullptr) : value_(value), marks_(marks) {}
    explicit Cursor(const Document& doc) : value_(doc.value), marks_(&doc.marks) {}

    const Json& value() const { return value_; }
    bool is_null() const { return value_.is_null(); }

    // The message with " at line L column C" appended when the value has a position.
    std::string located(std::string_view message) const;
    // "invalid type: <what the value is>, expected <expected>", located.
    std::string invalid_type(std::string_view expected) const;

    // The i-th member of an object or item of an array.
    Cursor child(std::size_t index, const Json& value) const;
    // Where the value stood in its text; null for a value that came from no text.
    const Marks* marks() const { return marks_; }

  private:
    const Json& value_;
    const Marks* marks_;
};

// ---- scalar readers: each reads the value into `out` or refuses with a located sentence.
Status read(const Cursor& c, std::string& out);
Status read(const Cursor& c, bool& out);
Status read(const Cursor& c, std::uint8_t& out);
Status read(const Cursor& c, std::uint16_t& out);
Status read(const Cursor& c, std::uint32_t& out);
Status read(const Cursor& c, std::uint64_t& out);
Status read(const Cursor& c, std::int64_t& out);
// Any JSON number, as the nearest 32-bit float; beyond the float range, an infinity of its sign.
Status read(const Cursor& c, float& out);

// Declared ahead so that each can hold the other (an optional list, a list of optionals).
template <class T>
Status read(const Cursor& c, std::optional<T>& out);
template <class T>
Status read(const Cursor& c, std::vector<T>& out);

// An enumeration written as one of `words`, either as the plain string or as an object
// whose one key is the word and whose value is null. `out` receives the word's index.
Status read_variant(const Cursor& c, std::string_view enum_name, std::span<const std::string_view> words,
                    std::size_t& out);

// null reads as absent; anything else as T, read by `read_item(cursor, T&)`.
template <class T, class ReadItem>
Status read_optional_with(const Cursor& c, std::optional<T>& out, ReadItem&& read_item) {
    if (c.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto ok = read_item(c, value); !ok) return ok;
    out = std::move(value);
    return {};
}

// An array whose items are each read by `read_item(cursor, T&)`.
template <class T, class ReadItem>
Status read_sequence_with(const Cursor& c, std::vector<T>& out, ReadItem&& read_item) {
    if (!c.value().is_array()) return fail(c.invalid_type("a sequence"));
    std::vector<T> items;
    items.reserve(c.value().size());
    std::size_t i = 0;
    for (const Json& item : c.value()) {
        T value{};
        if (auto ok = read_item(c.child(i++, item), value); !ok) return ok;
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

template <class T>
Status read(const Cursor& c, std::optional<T>& out) {
    return read_optional_with(c, out, [](const Cursor& item, T& v) { return read(item, v); });
}

template <class T>
Status read(const Cursor& c, std::vector<T>& out) {
    return read_sequence_with(c, out, [](const Cursor& item, T& v) { return read(item, v); });
}

// ---- writers (the counterpart of each reader)
template <class T>
Json write_value(const std::optional<T>& v);
template <class T>
Json write_value(const std::vector<T>& v);
inline Json write_value(const std::string& v) { return Json(v); }
inline Json write_value(bool v) { return Json(v); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Json write_value(T v) {
    return Json(v);
}
template <class T>
Json write_value(const std::optional<T>& v) {
    return v ? write_value(*v) : Json(nullptr);
}
template <class T>
Json write_value(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(write_value(item));
    return out;
}

// ---- records

// What a record reader does with a key the object lacks.
enum class Missing {
    TakeDefault,  // the field keeps the value the record started with
    Refuse,       // the object must hold every key (a whole record was promised)
    Name,         // every key but the optional ones; the first one lacking is named
};

// Whether a record may also be given as an array of its values in declaration order.
enum class Arrays { Refuse, AsRecord };

template <class Rec>
struct Field {
    std::string_view key;
    Status (*read)(const Cursor&, Rec&);
    Json (*write)(const Rec&);
    bool optional = false;  // a std::optional member: under Missing::Name it may be left out
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using record = R;
    using type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// A field bound to a data member: field<&Settings::theme>("theme").
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::record> field(std::string_view key) {
    using Rec = typename detail::MemberOf<decltype(Member)>::record;
    return Field<Rec>{
        key,
        [](const Cursor& c, Rec& r) -> Status { return read(c, r.*Member); },
        [](const Rec& r) -> Json { return write_value(r.*Member); },
        detail::is_optional<typename detail::MemberOf<decltype(Member)>::type>,
    };
}

// Keys lacking from a record that had to be whole, collected by the reader.
struct MissingKeys {
    std::vector<std::string> keys;  // "governor.overnight_mode" for nested ones
    std::string prefix;             // the nesting the reader is in, e.g. "governor."
};

// The reader of records reads the nested records it meets with the same Missing rule;
// it keeps that rule here while it descends.
struct ReadMode {
    Missing missing = Missing::TakeDefault;
    MissingKeys* gather = nullptr;
    Arrays arrays = Arrays::Refuse;
};
ReadMode& current_read_mode();

namespace detail {
// A record given as the array of its values: every field, in declaration order.
template <class Rec>
Status read_record_array(const Cursor& c, std::string_view struct_name, std::span<const Field<Rec>> fields,
                         Rec& out) {
    const Json& items = c.value();
    const std::size_t n = std::min(items.size(), fields.size());
    for (std::size_t f = 0; f < n; ++f)
        if (auto ok = fields[f].read(c.child(f, items[f]), out); !ok) return ok;
    if (items.size() < fields.size())
        return fail(c.located("invalid length " + std::to_string(items.size()) + ", expected struct " +
                              std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements"));
    if (items.size() > fields.size())
        return fail(c.child(fields.size(), items[fields.size()]).located("trailing characters"));
    return {};
}
}  // namespace detail

// Reads the members of an object into `out`: keys matched byte for byte, unknown keys
// read past, a key twice refused. Every field starts from the value `out` holds.
template <class Rec>
Status read_record(const Cursor& c, std::string_view struct_name, std::span<const Field<Rec>> fields, Rec& out) {
    if (c.value().is_array() && current_read_mode().arrays == Arrays::AsRecord)
        return detail::read_record_array(c, struct_name, fields, out);
    if (!c.value().is_object()) return fail(c.invalid_type(std::string("struct ") + std::string(struct_name)));
    if (const Marks* m = c.marks(); m && m->repeated) {
        for (const auto& rep : *m->repeated)
            for (const auto& f : fields)
                if (f.key == rep.key) return fail(at_position("duplicate field `" + rep.key + "`", rep.at));
    }
    std::vector<bool> seen(fields.size(), false);
    std::size_t i = 0;
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        const std::string& key = it.key();
        const Cursor member = c.child(i, it.value());
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].key != key) continue;
            if (seen[f]) return fail(member.located("duplicate field `" + key + "`"));
            seen[f] = true;
            ReadMode& mode = current_read_mode();
            MissingKeys* gather = mode.gather;
            std::string saved;
            if (gather) {
                saved = gather->prefix;
                gather->prefix += key + ".";
            }
            auto ok = fields[f].read(member, out);
            if (gather) gather->prefix = saved;
            if (!ok) return ok;
            break;
        }
    }
    ReadMode& mode = current_read_mode();
    if (mode.missing == Missing::Refuse && mode.gather) {
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (!seen[f]) mode.gather->keys.push_back(mode.gather->prefix + std::string(fields[f].key));
    }
    if (mode.missing == Missing::Name) {
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (!seen[f] && !fields[f].optional)
                return fail(c.located("missing field `" + std::string(fields[f].key) + "`"));
    }
    return {};
}

template <class Rec>
Json write_record(std::span<const Field<Rec>> fields, const Rec& r) {
    Json out = Json::object();
    for (const auto& f : fields) out[std::string(f.key)] = f.write(r);
    return out;
}

// Reads a whole value with the given rule for lacking keys. With Missing::Refuse a value
// lacking any key, at any depth, is refused naming the keys, followed by `advice`.
template <class T>
Result<T> read_whole(const Cursor& c, Missing missing, T start = T{}, std::string_view advice = {}) {
    MissingKeys gathered;
    ReadMode& mode = current_read_mode();
    const ReadMode saved = mode;
    mode = ReadMode{missing, missing == Missing::Refuse ? &gathered : nullptr};
    auto ok = read(c, start);
    mode = saved;
    if (!ok) return fail(ok.error());
    if (!gathered.keys.empty()) {
        std::string list;
        const std::size_t shown = std::min<std::size_t>(gathered.keys.size(), 6);
        for (std::size_t k = 0; k < shown; ++k) {
            if (k) list += ", ";
            list += "`" + gathered.keys[k] + "`";
        }
        if (gathered.keys.size() > shown) list += " and " + std::to_string(gathered.keys.size() - shown) + " more";
        return fail("the record is incomplete: it lacks " + list + std::string(advice));
    }
    return start;
}

// Reads a whole value whose records may lack only their optional keys (Missing::Name),
// with the given rule for records written as arrays.
template <class T>
Result<T> read_whole(const Cursor& c, Missing missing, Arrays arrays, T start = T{}) {
    ReadMode& mode = current_read_mode();
    const ReadMode saved = mode;
    mode = ReadMode{missing, nullptr, arrays};
    auto ok = read(c, start);
    mode = saved;
    if (!ok) return fail(ok.error());
    return start;
}

// ---- records read field by field: an object whose unknown keys are passed over, or an
// array of the values in field order; a field twice (also when the text was parsed with
// `later_key_wins`), a missing required field or a value of the wrong type is refused with
// the reader's own sentence ("duplicate field `k`", "missing field `k`", located at the
// object's end).
template <class Rec>
struct RecordField {
    std::string_view key;
    bool required = true;
    Status (*read)(const Cursor&, Rec&);
};

// Reads one data member with the strict reader of its type.
template <auto Member>
Status read_member(const Cursor& c, typename detail::MemberOf<decltype(Member)>::record& r) {
    return read(c, r.*Member);
}

template <class Rec>
Status read_fields(const Cursor& c, std::string_view struct_name, std::span<const RecordField<Rec>> fields,
                   Rec& out) {
    const Json& v = c.value();
    if (v.is_array()) {
        std::size_t required = 0;
        for (const auto& f : fields) required += f.required ? 1 : 0;
        if (v.size() < required || v.size() > fields.size())
            return fail(c.located("invalid length " + std::to_string(v.size()) + ", expected struct " +
                                  std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements"));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto ok = fields[i].read(c.child(i, v[i]), out); !ok) return ok;
        return {};
    }
    if (!v.is_object()) return fail(c.invalid_type("struct " + std::string(struct_name)));
    if (const Marks* m = c.marks(); m && m->repeated) {
        for (const auto& rep : *m->repeated)
            for (const auto& f : fields)
                if (f.key == rep.key) return fail(at_position("duplicate field `" + rep.key + "`", rep.at));
    }
    std::vector<bool> seen(fields.size(), false);
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        const Cursor member = c.child(i, it.value());
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].key != it.key()) continue;
            if (seen[f]) return fail(member.located("duplicate field `" + it.key() + "`"));
            seen[f] = true;
            if (auto ok = fields[f].read(member, out); !ok) return ok;
            break;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (!seen[f] && fields[f].required) return fail(c.located("missing field `" + std::string(fields[f].key) + "`"));
    return {};
}

// Compact text (no white space) and the pretty form (two-space indentation, nothing
// after the final brace). Text that is not valid UTF-8 is written with U+FFFD.
std::string dump_compact(const Json& v);
std::string dump_pretty(const Json& v);

}  // namespace strict_json
