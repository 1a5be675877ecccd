/*
 * Turns JSON text into a value tree and a parallel tree of end positions, then reads typed values
 * out of it with refusals that can name line and column. The parser pulls characters through an
 * iterator that reports each one to a tracker, and its callbacks reach a builder that asks the
 * tracker where it stands. The two trees share only their order: the i-th mark belongs to the i-th
 * member or item. Readers take a cursor, a value paired with its mark, and write their output only
 * on success. The rule for lacking keys is kept apart, per thread.
 */
#include "core/strict_json.h"

#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

namespace strict_json {

namespace {

// Follows the parser through the text: how far it read, and the line and column of the
// last character it took (and of the one before, for numbers, whose end the parser only
// sees by reading one character past it).
struct Tracker {
    // Column 0 means nothing was taken on this line yet, so the first character lands on column 1.
    // Columns count bytes: a two-byte UTF-8 letter advances by two.
    Position now{1, 0};
    Position before{1, 0};
    char last = 0;
    // The first character of the latest run of characters a number may be made of: when the
    // parser hands over an integer, that run is its text.
    char run_first = 0;

    // Must run exactly once per character, in order. The old position is saved whole, because a
    // line feed after a number resets the column and the number's end could not be computed back.
    void take(char ch) {
        before = now;
        const bool number_char = (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
                                 ch == '-';
        const bool was_number_char = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                                     last == '+' || last == '-';
        // Set only where a run starts: in `[-0,` the minus follows `[` and is kept, the 0
        // continues the run, and the comma leaves it alone, so the minus is still there when the
        // integer is handed over.
        if (number_char && !was_number_char) run_first = ch;
        last = ch;
        if (ch == '\n') {
            ++now.line;
            now.column = 0;
        } else {
            ++now.column;
        }
    }
};

// Advancing is what counts a character; reading through `*` does not. Copies share one tracker, so
// advancing two copies over the same text would count it twice.
class TrackingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, Tracker* tracker) : p_(p), tracker_(tracker) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        if (tracker_) tracker_->take(*p_);
        ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator copy = *this;
        ++*this;
        return copy;
    }
    // Compares the place only, since the end iterator carries no tracker and must still equal the
    // one that arrives there.
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

  private:
    const char* p_ = nullptr;
    Tracker* tracker_ = nullptr;
};

// The same set of characters as in Tracker::take; the two have to stay in step for number ends to
// come out right.
bool is_number_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
}

std::string with_position(std::string_view message, Position p) {
    return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

// Builds the value and its marks, refusing a key given twice in one object (or, with
// `later_key_wins`, keeping the later value and noting the repetition).
class Builder {
  public:
    Builder(Tracker& tracker, const ParseOptions& options) : tracker_(tracker), options_(options) {}

    Document document;
    std::string error;

    bool null() { return scalar(Json(nullptr), false); }
    bool boolean(bool v) { return scalar(Json(v), false); }
    // The parser calls this for integers written with a minus and number_unsigned for the others,
    // which is why the readers below test for both kinds.
    bool number_integer(Json::number_integer_t v) {
        // JSON's -0 is the floating-point negative zero, not the integer 0.
        if (v == 0 && tracker_.run_first == '-') return scalar(Json(-0.0), true);
        return scalar(Json(v), true);
    }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), true); }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v), true); }
    bool string(std::string& v) { return scalar(Json(std::move(v)), false); }
    bool binary(Json::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    // Runs when the key's closing quote was the last character taken. A new key's place is the
    // number of keys so far, because each one appends one member. In `{"a":1,"b":2,"a":3}` with
    // `later_key_wins`, the second `a` finds place 0, so 3 replaces 1 and the order stays a, b.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        const std::size_t next = f.keys.size();
        auto [it, fresh] = f.keys.try_emplace(k, next);
        if (!fresh) {
            if (!options_.later_key_wins) return refuse("duplicate field `" + k + "`");
            if (!f.marks->repeated) f.marks->repeated = std::make_unique<std::vector<RepeatedKey>>();
            f.marks->repeated->push_back(RepeatedKey{k, tracker_.now});
            pending_index_ = it->second;
        } else {
            pending_index_ = kNew;
        }
        // Moved last: the key map and the repetition entry above copy from `k`.
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error.empty()) return false;
        std::string what = core::strip_json_exception_prefix(ex.what());
        // "parse error at line 1, column 5: syntax error while parsing value - ..."
        if (auto colon = what.find(": "); what.starts_with("parse error") && colon != std::string::npos)
            what = what.substr(colon + 2);
        // The order matters: "unexpected end of input" contains "expected end of input", so
        // testing the latter first would report a text cut short as trailing characters.
        if (what.find("missing closing quote") != std::string::npos) what = "EOF while parsing a string";
        else if (what.find("unexpected end of input") != std::string::npos) what = end_of_input(what);
        else if (what.find("expected end of input") != std::string::npos) what = "trailing characters";
        else if (what.starts_with("number overflow")) what = "number out of range";
        error = with_position(what, tracker_.now);
        return false;
    }

  private:
    // An array or object still open. The pointers lead into the parent's own storage and stay
    // valid because only the innermost open container grows; the parent gets its next member after
    // this frame is popped.
    struct Frame {
        Json* value;
        Marks* marks;
        std::unordered_map<std::string, std::size_t> keys;  // each key of an object and its place
    };
    static constexpr std::size_t kNew = static_cast<std::size_t>(-1);

    // Where the text ended: inside a value still to come, or inside an object or a list
    // (an array not yet holding an item counts as the list).
    std::string end_of_input(const std::string& what) const {
        if (what.find("while parsing object") != std::string::npos) return "EOF while parsing an object";
        if (what.find("while parsing array") != std::string::npos) return "EOF while parsing a list";
        // After `[` the parser was expecting a value, yet the list is still empty, so the list is
        // named. After `[1,` it holds an item and the answer is a value.
        if (!stack_.empty() && stack_.back().value->is_array() && stack_.back().value->empty())
            return "EOF while parsing a list";
        return "EOF while parsing a value";
    }

    // Returning false from a callback makes the parser stop, so this sentence is the one the
    // caller gets.
    bool refuse(std::string message) {
        error = with_position(message, tracker_.now);
        return false;
    }

    // Places a new value in its parent (or as the document) and returns where it went.
    std::pair<Json*, Marks*> place(Json v) {
        if (stack_.empty()) {
            document.value = std::move(v);
            return {&document.value, &document.marks};
        }
        Frame& f = stack_.back();
        if (f.value->is_object()) {
            // Keys are known to be new (or their place known) from the frame, so the object's
            // own search by key, linear in its size, is never run.
            auto& members = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
            if (pending_index_ != kNew) {
                Json& slot = members[pending_index_].second;
                slot = std::move(v);
                Marks& m = f.marks->children[pending_index_];
                // Clears the marks of the replaced value. For `{"a":[1,2],"a":[3]}` the new list
                // would otherwise append its mark behind two old ones and item 0 would report the
                // wrong place.
                m = Marks{};
                return {&slot, &m};
            }
            members.emplace_back(std::move(pending_key_), std::move(v));
            // Members and marks grow together; Cursor::child relies on equal indexes.
            f.marks->children.emplace_back();
            return {&members.back().second, &f.marks->children.back()};
        }
        f.marks->children.emplace_back();
        Marks* m = &f.marks->children.back();
        f.value->push_back(std::move(v));
        return {&f.value->back(), m};
    }

    bool scalar(Json v, bool number) {
        auto [value, marks] = place(std::move(v));
        (void)value;
        // A number is known to be over only once the next character is read. In `[12,` the tracker
        // is at the comma, column 4, so the end is the position before, column 3. When the text
        // ends right after the digits nothing extra was taken and the current position is right.
        marks->end = number && !is_number_char(tracker_.last) ? tracker_.before : tracker_.now;
        return true;
    }

    bool open(Json v) {
        // Checked before anything is placed. With a limit of 256, the 257th nested opening bracket
        // is refused, at its own position.
        if (stack_.size() >= options_.max_depth) return refuse("recursion limit exceeded");
        auto [value, marks] = place(std::move(v));
        stack_.push_back(Frame{value, marks, {}});
        return true;
    }

    bool close() {
        // A container's end is known only here, at its closing bracket; until then its mark holds
        // zeros.
        stack_.back().marks->end = tracker_.now;
        stack_.pop_back();
        return true;
    }

    Tracker& tracker_;
    const ParseOptions& options_;
    std::vector<Frame> stack_;
    std::string pending_key_;
    // Set by `key` and meant for the very next value. A nested object is placed before its own
    // keys overwrite this, and arrays do not look at it.
    std::size_t pending_index_ = kNew;
};

// One per thread, so a read on one thread cannot change the rule for lacking keys on another.
thread_local ReadMode t_read_mode;

template <class T>
Status read_unsigned(const Cursor& c, T& out, std::string_view name) {
    const Json& v = c.value();
    // Tested before `is_number_integer`, which is also true for unsigned values. The range is
    // checked at 64 bits before narrowing: 300 cast straight to u8 would become 44. A number with
    // a fraction or exponent, even 3.0, is a wrong type here.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max())
            return fail(c.located(fmt::format("invalid value: integer `{}`, expected {}", u, name)));
        out = static_cast<T>(u);
        return {};
    }
    if (v.is_number_integer())
        return fail(c.located(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name)));
    return fail(c.invalid_type(name));
}

}  // namespace

ReadMode& current_read_mode() { return t_read_mode; }

// Counts brackets outside strings and checks nothing else, so true does not mean the text is valid
// JSON, and `[}` counts as balanced.
bool within_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so `\"` does not end the string. A backslash at the
            // very end just ends the loop.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only above depth zero; a stray closing bracket would otherwise wrap the
            // unsigned count and cause a false refusal.
            --depth;
        }
    }
    return true;
}

std::string at_position(std::string_view message, Position p) { return with_position(message, p); }

Result<Document> parse(std::string_view text, const ParseOptions& options) {
    // The parser below would skip a byte-order mark; a file of ours never starts with one.
    if (text.starts_with("\xEF\xBB\xBF")) return fail(with_position("expected value", Position{1, 1}));
    // Declared before the builder, which keeps references to it and to `options` throughout the
    // parse.
    Tracker tracker;
    Builder builder(tracker, options);
    const bool ok = Json::sax_parse(TrackingIterator(text.data(), &tracker),
                                    TrackingIterator(text.data() + text.size(), nullptr), &builder,
                                    nlohmann::detail::input_format_t::json, /*strict=*/true);
    if (!ok || !builder.error.empty()) {
        if (builder.error.empty()) builder.error = with_position("invalid JSON", tracker.now);
        return fail(std::move(builder.error));
    }
    // Moving is harmless to the marks, which match values by index and hold no pointers to them.
    return std::move(builder.document);
}

std::string Cursor::located(std::string_view message) const {
    if (!marks_) return std::string(message);
    return with_position(message, marks_->end);
}

std::string Cursor::invalid_type(std::string_view expected) const {
    return located(fmt::format("invalid type: {}, expected {}", core::describe_json_value(value_), expected));
}

// `index` must be the place in iteration order. Without a mark the child has no position either,
// so everything read below it is refused with the bare message.
Cursor Cursor::child(std::size_t index, const Json& value) const {
    const Marks* m = marks_ && index < marks_->children.size() ? &marks_->children[index] : nullptr;
    return Cursor(value, m);
}

Status read(const Cursor& c, std::string& out) {
    if (!c.value().is_string()) return fail(c.invalid_type("a string"));
    out = c.value().get<std::string>();
    return {};
}

Status read(const Cursor& c, bool& out) {
    if (!c.value().is_boolean()) return fail(c.invalid_type("a boolean"));
    out = c.value().get<bool>();
    return {};
}

Status read(const Cursor& c, std::uint8_t& out) { return read_unsigned(c, out, "u8"); }
Status read(const Cursor& c, std::uint16_t& out) { return read_unsigned(c, out, "u16"); }
Status read(const Cursor& c, std::uint32_t& out) { return read_unsigned(c, out, "u32"); }
Status read(const Cursor& c, std::uint64_t& out) { return read_unsigned(c, out, "u64"); }

// 9223372036854775807 is the largest value taken; one more still fits the unsigned kind and is
// refused as out of range, not as a wrong type.
Status read(const Cursor& c, std::int64_t& out) {
    const Json& v = c.value();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(c.located(fmt::format("invalid value: integer `{}`, expected i64", u)));
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return {};
    }
    return fail(c.invalid_type("i64"));
}

Status read(const Cursor& c, float& out) {
    const Json& v = c.value();
    if (!v.is_number()) return fail(c.invalid_type("f32"));
    const double d = v.get<double>();
    // Halfway between the largest float and the next power of two rounds away, to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    // Too large is not a refusal: 1e39 succeeds as infinity. The branches come before the cast
    // because converting a double outside the float range is undefined in C++.
    if (d >= kOverflow) out = std::numeric_limits<float>::infinity();
    else if (d <= -kOverflow) out = -std::numeric_limits<float>::infinity();
    else out = static_cast<float>(d);
    return {};
}

// Words match byte for byte. With words `low` and `high`, "high" gives 1 and "max" is refused with
// "unknown variant `max`, expected `low` or `high`". An object with a second key or a value other
// than null is a wrong type.
Status read_variant(const Cursor& c, std::string_view enum_name, std::span<const std::string_view> words,
                    std::size_t& out) {
    std::string text;
    if (c.value().is_string()) {
        text = c.value().get<std::string>();
    } else if (c.value().is_object() && c.value().size() == 1 && c.value().begin().value().is_null()) {
        text = c.value().begin().key();  // {"balanced": null}: the word as the one key of an object
    } else {
        return fail(c.invalid_type(fmt::format("enum {}", enum_name)));
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) {
            out = i;
            return {};
        }
    }
    std::string expected;
    if (words.size() == 1) expected = fmt::format("`{}`", words[0]);
    else if (words.size() == 2) expected = fmt::format("`{}` or `{}`", words[0], words[1]);
    else {
        expected = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", words[i]);
    }
    return fail(c.located(fmt::format("unknown variant `{}`, expected {}", text, expected)));
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace strict_json
