#include "platform/wiped_json.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <string.h>

#include "platform/wiping_memory.h"

// The JSON library's reader keeps two scratch texts: the token's value, of the JSON type's own
// text type (a wiped string below), and the token's raw bytes for its error messages, a
// `std::vector` of the reader's byte type with the standard allocator. The byte type is made
// a type of Orrerium's own so that its standard allocator may be one that wipes.
namespace platform {
enum class WipedByte : unsigned char {};
}  // namespace platform

template <>
struct std::allocator<platform::WipedByte> {
    using value_type = platform::WipedByte;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;
    constexpr allocator() noexcept = default;
    template <class U>
    constexpr allocator(const allocator<U>&) noexcept {}
    value_type* allocate(std::size_t count) { return platform::WipingAllocator<value_type>().allocate(count); }
    void deallocate(value_type* block, std::size_t count) noexcept {
        platform::WipingAllocator<value_type>().deallocate(block, count);
    }
    bool operator==(const allocator&) const noexcept { return true; }
};

#include <nlohmann/json.hpp>

namespace platform {

namespace {

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// Only read with, never built: its texts are the reader's scratch.
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString>;

// The text's bytes as the reader's byte type, read where they stand.
struct WipedByteIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = WipedByte;
    using difference_type = std::ptrdiff_t;
    using pointer = const WipedByte*;
    using reference = WipedByte;

    const char* at = nullptr;
    WipedByte operator*() const { return static_cast<WipedByte>(static_cast<unsigned char>(*at)); }
    WipedByteIterator& operator++() {
        ++at;
        return *this;
    }
    WipedByteIterator operator++(int) {
        WipedByteIterator before = *this;
        ++at;
        return before;
    }
    bool operator==(const WipedByteIterator&) const = default;
};

// Zeroes a text's whole capacity: one that shrank keeps its old bytes past its end. A member
// name is constant only to keep its map in order; it is wiped as the map goes.
void wipe_text(const std::string& text) noexcept {
    if (text.capacity()) ::explicit_bzero(const_cast<char*>(text.data()), text.capacity());
}

// Builds the value as the library's own reader does (a key given twice keeps its last value).
// An object's members are gathered first and put into it at its end, into room made for all
// of them: the ordered object's storage copies its members whenever it grows (their keys are
// constant, so they cannot be moved), and each copy given back would keep a text unwiped.
class Builder {
  public:
    explicit Builder(bool throw_errors) : throw_errors_(throw_errors) {}

    bool null() { return place(core::Json(nullptr)); }
    bool boolean(bool v) { return place(core::Json(v)); }
    bool number_integer(WipedJson::number_integer_t v) { return place(core::Json(v)); }
    bool number_unsigned(WipedJson::number_unsigned_t v) { return place(core::Json(v)); }
    bool number_float(WipedJson::number_float_t v, const WipedString&) { return place(core::Json(v)); }
    bool string(WipedString& v) {
        // Straight into the value's own text: no passing copy to leave behind.
        core::Json text(core::Json::value_t::string);
        text.get_ref<std::string&>().assign(v.data(), v.size());
        return place(std::move(text));
    }
    bool binary(WipedJson::binary_t&) { return false; }  // a JSON text has none
    bool start_object(std::size_t) {
        open_.emplace_back();
        open_.back().object = true;
        return true;
    }
    bool key(WipedString& name) {
        open_.back().members.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                                          std::forward_as_tuple());
        return true;
    }
    bool end_object() {
        Open done = std::move(open_.back());
        open_.pop_back();
        core::Json object = core::Json::object();
        auto& members = object.get_ref<core::Json::object_t&>();
        members.reserve(done.members.size());
        // Each name moves into the object as it is: the object's own operator[] takes its key
        // by value and copies it again, leaving that copy unwiped in freed memory. A name met
        // twice keeps its last value, as the library's own reader does.
        for (auto& [name, value] : done.members) {
            if (auto it = members.find(name); it != members.end()) {
                it->second = std::move(value);
                wipe_text(name);
                continue;
            }
            static_cast<core::Json::object_t::Container&>(members).emplace_back(std::move(name), std::move(value));
        }
        return place(std::move(object));
    }
    bool start_array(std::size_t) {
        open_.emplace_back();
        open_.back().array = core::Json::array();
        return true;
    }
    bool end_array() {
        core::Json array = std::move(open_.back().array);
        open_.pop_back();
        return place(std::move(array));
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        if (throw_errors_) throw error;
        return false;
    }

    core::Json take() { return std::move(root_); }

  private:
    // An object or array being filled; the vectors here move their items when they grow, and
    // a short name moved stays behind in the storage given back, so that storage is wiped.
    struct Open {
        bool object = false;
        // An object's, the last one's value pending.
        std::vector<std::pair<std::string, core::Json>, WipingAllocator<std::pair<std::string, core::Json>>> members;
        core::Json array;
    };

    bool place(core::Json&& value) {
        if (open_.empty())
            root_ = std::move(value);
        else if (open_.back().object)
            open_.back().members.back().second = std::move(value);
        else
            open_.back().array.push_back(std::move(value));
        return true;
    }

    bool throw_errors_;
    core::Json root_;
    std::vector<Open> open_;  // innermost last
};

std::optional<core::Json> parse(std::string_view text, bool throw_errors) {
    Builder builder(throw_errors);
    const WipedByteIterator first{text.data()}, last{text.data() + text.size()};
    // The library's own text reader, as `sax_parse` runs it; called directly because
    // `sax_parse` also builds its binary formats' reader, which takes only standard strings.
    auto input = nlohmann::detail::input_adapter(first, last);
    nlohmann::detail::parser<WipedJson, decltype(input)> reader(std::move(input));
    if (!reader.sax_parse(&builder, /*strict=*/true)) return std::nullopt;
    return builder.take();
}

}  // namespace

core::Json parse_wiped(std::string_view text) { return *parse(text, true); }

std::optional<core::Json> parse_wiped_or_none(std::string_view text) { return parse(text, false); }

void wipe_texts(core::Json& value) noexcept {
    if (value.is_string()) {
        wipe_text(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (auto& [name, member] : value.get_ref<core::Json::object_t&>()) {
            wipe_text(name);
            wipe_texts(member);
        }
    } else if (value.is_array()) {
        for (auto& item : value.get_ref<core::Json::array_t&>()) wipe_texts(item);
    }
    value = nullptr;
}

}  // namespace platform
