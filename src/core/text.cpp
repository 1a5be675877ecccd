/*
 * Trims, collapses, re-cases, formats and parses short texts, holding no state between calls. The
 * Unicode trims and the collapse rest on one recognizer that measures a white-space character at
 * the front of a view; the backward search reuses it on ever longer tails. Case mapping goes
 * through ICU and drops to the ASCII loops when ICU reports a failure. The trims return views into
 * the caller's buffer, so that buffer must outlive the result.
 */
#include "core/text.h"

#include <unicode/ucasemap.h>

#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace core {

namespace {

// Length of a white-space character at the start of `s` (0 when it starts with none).
std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
        // U+200B (E2 80 8B), the zero-width space, falls just past the 8A bound and so counts as
        // text.
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                                        // U+2000..200A, 2028, 2029, 202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Length of a white-space character at the end of `s`.
std::size_t space_at_end(std::string_view s) {
    for (std::size_t len : {1u, 2u, 3u}) {
        if (s.size() < len) break;
        const std::string_view tail = s.substr(s.size() - len);
        // The match must fill the whole tail: for "x ab" the three-byte tail " ab" starts with a
        // space of length 1, not 3, so nothing is trimmed.
        if (space_at_start(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    while (!text.empty()) {
        if (const std::size_t n = space_at_start(text)) {
            // A run only marks a space as owed, and only once something was written, so leading
            // white space vanishes and a trailing run is never paid out: "  a \t b " gives "a b".
            pending_space = !out.empty();
            text.remove_prefix(n);
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        // Copying byte by byte cannot split a character wrongly, as no UTF-8 continuation byte
        // begins a white-space sequence.
        out.push_back(text.front());
        text.remove_prefix(1);
    }
    return out;
}

namespace {

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string unicode_case(std::string_view text, CaseMapper mapper, std::string (*fallback)(std::string_view)) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return fallback(text);
    // Case mapping can lengthen text, so the first try gets generous room: 2 bytes in give a
    // 10-byte buffer, cut to the reported length at the end.
    std::string out(text.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    const int32_t n =
        mapper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the length it needs, so the second call fits exactly.
        out.assign(static_cast<std::size_t>(n), '\0');
        // ICU calls do nothing when handed a failing status, so it must be cleared before the
        // retry.
        status = U_ZERO_ERROR;
        mapper(map.get(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return fallback(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return unicode_case(text, &ucasemap_utf8ToLower, &ascii_lower); }

std::string unicode_upper(std::string_view text) { return unicode_case(text, &ucasemap_utf8ToUpper, &ascii_upper); }

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // For "  ab " the first kept index is 2 and the last 3, giving length 2.
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::string size_text(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so 5120 TB stays "5120.0 TB"; 1536 bytes divide once to "1.5 KB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters lie outside A-Z whether char is signed or not, so UTF-8 stays
    // intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<int64_t> signed_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Checked after the sign is taken off, so a lone "-" is refused too; a second sign fails the
    // digit test below.
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace core
