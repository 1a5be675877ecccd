// UTF-8 text: character lengths and prefixes, validity, the lossy text form of a file name,
// and the characters that change the direction text is shown in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Bytes of the character that starts at `i`: a whole UTF-8 sequence, or one stray byte.
inline std::size_t utf8_char_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

// The first `n` characters of `s`, never splitting a character.
inline std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) i += utf8_char_length(s, i);
    return s.substr(0, i);
}

// Whether `s` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates and nothing beyond U+10FFFF.
inline bool utf8_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

// `s` with every byte that does not start a well-formed character replaced by U+FFFD: the
// text form of a file name for JSON and messages.
inline std::string utf8_lossy(std::string_view s) {
    // Most texts are plain ASCII: nothing to replace, and no character to take apart.
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_char_length(s, i);
        const std::string_view piece = s.substr(i, len);
        if (utf8_valid(piece)) out.append(piece);
        else out.append("\xEF\xBF\xBD");
        i += len;
    }
    return out;
}

// A path as the text of a message: file names are bytes, messages are UTF-8.
inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Whether `s` holds a character that changes the direction text is shown in: the
// embeddings and overrides U+202A-U+202E, the isolates U+2066-U+2069, the marks U+200E,
// U+200F and U+061C. A name holding one can display as something other than it is.
inline bool has_direction_controls(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_char_length(s, i);
        std::uint32_t cp = static_cast<unsigned char>(s[i]);
        if (len > 1) {
            cp &= len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07;
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
            cp == 0x061C)
            return true;
        i += len;
    }
    return false;
}

}  // namespace core
