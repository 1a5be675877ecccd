// The trims of white space from both ends of a text: the Unicode one every name, folder
// and typed value goes through, and the ASCII one for values the program itself wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// `text` without the Unicode white space at either end: tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_white_space(std::string_view text);

// `text` without space, tab, line feed, carriage return, form feed or vertical tab at
// either end.
std::string_view trim_ascii_space(std::string_view text);

// `trim_white_space` of `text`, as a text of its own.
inline std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// `text` split at every run of that same white space and joined again with one space, so
// nothing is left at either end and tabs and line breaks inside become single spaces.
std::string collapse_white_space(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (ICU, root locale); ASCII lower-casing when ICU
// cannot do it.
std::string unicode_lower(std::string_view text);
// Full Unicode upper-casing (ß becomes SS), the same way; ASCII upper-casing without ICU.
std::string unicode_upper(std::string_view text);

// `text` with the ASCII capitals A-Z made small; every other byte as it was.
std::string ascii_lower(std::string_view text);
// The same with a-z made capitals.
std::string ascii_upper(std::string_view text);

// The system's sentence for an errno value ("No such file or directory").
std::string errno_text(int err);

// A whole decimal number with an optional leading sign ("+12", "-3"), nothing else around
// it; none for empty text, any other character, or a value beyond 64 bits.
std::optional<int64_t> signed_decimal(std::string_view text);

// A size in sentences: one decimal and B below 1024 bytes, else divided by 1024 for KB, MB,
// GB and at most TB ("512.0 B", "1.5 KB", "2.0 TB").
std::string size_text(uint64_t bytes);

}  // namespace core
