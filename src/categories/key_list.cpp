/*
 * Reads an optional JSON file that pairs category names with keyboard keys, and answers with
 * either a checked list or the reason it cannot be used. The checks run from the outside in: the
 * file and its size, its JSON, the header fields, then each line against the fixed key set and the
 * lines before it. The first check that fails ends the read, so a list is taken whole or not at
 * all. Nothing is kept between calls; each call reads the file afresh.
 */
#include "categories/key_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"

namespace key_list {

namespace fs = std::filesystem;

namespace {

// 10 number pad keys, 10 function keys and 26 letters. The count also bounds the assignments and
// appears in the refusals, so it must match the table: one too high would leave an empty entry at
// the end, and offered() would then accept an empty key.
constexpr std::size_t kOfferedCount = 46;
constexpr std::array<std::string_view, kOfferedCount> kOfferedKeys = {
    "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "Numpad0",
    "F1",      "F2",      "F3",      "F4",      "F5",      "F6",      "F7",      "F8",      "F9",      "F10",
    "KeyQ",    "KeyW",    "KeyE",    "KeyR",    "KeyT",    "KeyY",    "KeyU",    "KeyI",    "KeyO",    "KeyP",
    "KeyA",    "KeyS",    "KeyD",    "KeyF",    "KeyG",    "KeyH",    "KeyJ",    "KeyK",    "KeyL",    "KeyZ",
    "KeyX",    "KeyC",    "KeyV",    "KeyB",    "KeyN",    "KeyM"};
constexpr std::size_t kMaxCodeChars = 64;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool offered(std::string_view key) {
    for (auto k : kOfferedKeys)
        if (k == key) return true;
    return false;
}

// Used in the duplicate-key sentence: "Numpad7" reads "Number pad 7", "KeyQ" reads "Q", and "F5"
// stays as it is.
std::string key_label(std::string_view key) {
    if (key.starts_with("Numpad")) return "Number pad " + std::string(key.substr(6));
    if (key.starts_with("Key")) return std::string(key.substr(3));
    return std::string(key);
}

// The reason must be a complete sentence, because a second sentence is joined straight after it.
core::Json refused(std::string_view reason) {
    return core::Json{{"authority", nullptr},
                      {"problem", std::string(reason) + " Orrerium is dealing the keys in its own order instead."}};
}

// Steps from one UTF-8 character to the next, so a two-byte letter counts once against
// kMaxCodeChars.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += core::utf8_char_length(text, i)) ++n;
    return n;
}

}  // namespace

core::Json read_key_list(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // No file is the ordinary case, not a problem: both the authority and the reason come back
        // empty. Any other stat failure is reported.
        if (errno == ENOENT) return core::Json{{"authority", nullptr}, {"problem", ""}};
        return refused("Orrerium could not open the key list Steward left for it.");
    }
    if (!S_ISREG(st.st_mode)) return refused("The key list is not a file.");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxBytes) return refused("The key list is larger than Orrerium will read.");

    std::ifstream in(file, std::ios::binary);
    if (!in) return refused("Orrerium could not read the key list Steward left for it.");
    // One byte more than the limit is asked for, so a file of 65537 bytes or more fills the buffer
    // and is caught below instead of being cut to fit.
    std::string text(kMaxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail flags, which is expected here; bad()
    // alone marks a real read error.
    if (in.bad()) return refused("Orrerium could not read the key list Steward left for it.");
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The file may have grown since it was measured; what is read is held to the same bound.
    if (text.size() > kMaxBytes) return refused("The key list is larger than Orrerium will read.");

    std::string_view body = text;
    while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    // Nesting is measured before the parser sees the text, so a deeply nested file is turned away
    // first.
    if (!strict_json::within_depth(body)) return refused("The key list is not readable: it is not valid JSON.");
    auto doc = strict_json::parse(body);
    if (!doc) return refused("The key list is not readable: it is not valid JSON.");
    const core::Json& j = doc->value;
    if (!j.is_object()) return refused("The key list is not a list of categories and keys.");

    const auto version = j.find("version");
    // The version must be the whole number 1. The text "1" and the number 1.0 are both refused,
    // and the sentence shows what was found.
    if (version == j.end() || !version->is_number_unsigned() || version->get<uint64_t>() != 1) {
        const std::string found = version == j.end()      ? std::string("missing")
                                  : version->is_string() ? version->get<std::string>()
                                                         : version->dump();
        return refused(fmt::format("The key list is version {}, and Orrerium reads version {}.", found, 1));
    }
    const auto rule = j.find("order_rule");
    if (rule == j.end() || !rule->is_string()) return refused("The key list does not say how its keys were dealt.");
    const auto list = j.find("assignments");
    if (list == j.end() || !list->is_array()) return refused("The key list has no assignments.");
    // Keys may not repeat, so a list longer than the key set could never pass; this says so before
    // any line is read. An empty list is accepted.
    if (list->size() > kOfferedCount)
        return refused(fmt::format("The key list names more than {0} categories, and there are only {0} keys.",
                                   kOfferedCount));

    core::Json assignments = core::Json::array();
    std::vector<std::string> codes, keys;
    for (const auto& line : *list) {
        if (!line.is_object()) return refused("One line of the key list is not a category and a key.");
        const auto c = line.find("code");
        // The code is trimmed before the length and duplicate checks, so "memes" and " memes "
        // count as the same category. A code that is absent or not text becomes empty and is
        // refused below.
        const std::string code =
            c != line.end() && c->is_string() ? core::trimmed(c->get_ref<const std::string&>()) : std::string();
        if (code.empty() || char_count(code) > kMaxCodeChars)
            return refused("One line of the key list has no category name.");
        const auto k = line.find("key");
        // Keys are compared exactly and untrimmed: "keyq" or "KeyQ " is not offered.
        if (k == line.end() || !k->is_string() || !offered(k->get_ref<const std::string&>())) {
            const std::string shown = k == line.end() ? std::string("nothing")
                                      : k->is_string() ? k->get<std::string>()
                                                       : k->dump();
            return refused(fmt::format(
                "The key list gives \u201c{}\u201d the key \u201c{}\u201d, which is not one of the {} keys Orrerium "
                "offers.",
                code, shown, kOfferedCount));
        }
        const std::string key = k->get<std::string>();
        if (std::find(codes.begin(), codes.end(), code) != codes.end())
            return refused(fmt::format("The key list gives \u201c{}\u201d more than one key.", code));
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return refused(fmt::format("The key list gives {} to more than one category.", key_label(key)));
        codes.push_back(code);
        keys.push_back(key);
        assignments.push_back(core::Json{{"code", code}, {"key", key}});
    }
    core::Json authority{{"version", 1}, {"order_rule", rule->get<std::string>()}, {"assignments", assignments}};
    return core::Json{{"authority", std::move(authority)}, {"problem", ""}};
}

Result<core::Json> category_keys_get(command::CallContext&) {
    auto home = platform::data_home_dir();
    // A data home that cannot be found is the one command error; trouble with the list itself
    // travels in "problem" of a normal answer.
    if (!home) return fail(std::move(home.error()));
    return read_key_list(*home / "steward" / "category-keys.json");
}

void register_commands(command::CommandTable& table) { table.bind<&category_keys_get>("category_keys_get"); }

}  // namespace key_list
