#include "sorting/organize.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/utf8.h"
#include "settings/change.h"
#include "settings/folders.h"

namespace organize {

namespace fs = std::filesystem;

namespace {

// Shared by both name fallbacks; starts at 0 with the program and is never reset.
std::atomic<uint64_t> g_name_counter{0};

uint64_t next_counter() { return g_name_counter.fetch_add(1) + 1; }

constexpr std::size_t kMaxChars = 100;
// Room below the 255-byte limit of Linux names for a "_<number>" before the extension.
constexpr std::size_t kMaxBytes = 200;

constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool forbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|';
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool reserved_device_name(std::string_view name) {
    const std::string stem = ascii_upper(name.substr(0, name.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return true;
    return false;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A name that may be created in a folder as it is.
bool keepable(std::string_view name) {
    if (name.empty() || name.size() > kMaxBytes || !core::utf8_valid(name)) return false;
    if (std::any_of(name.begin(), name.end(), forbidden)) return false;
    if (name == "." || name == ".." || name.back() == '.') return false;
    if (core::trim_white_space(name) != name) return false;
    return !reserved_device_name(name);
}

std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

LibraryLayout LibraryLayout::parse(const std::optional<std::string>& text) {
    const std::string word = settings::effective_layout(text);
    using F = Form;
    if (word == "yyyy_mm_mmm_dd") return {F::YyyyMmMmmDd};
    if (word == "yyyy_mm") return {F::YyyyMm};
    if (word == "yyyy_mmm") return {F::YyyyMmm};
    if (word == "yyyy_mm_dd") return {F::YyyyMmDd};
    if (word == "yyyy") return {F::Yyyy};
    return {F::YyyyMmMmm};
}

fs::path dated_folder(LibraryLayout layout, int32_t year, int32_t month, int32_t day) {
    month = std::clamp(month, 1, 12);
    day = std::clamp(day, 1, 31);
    const std::string yyyy = fmt::format("{:04}", year);
    const std::string mm = fmt::format("{:02}", month);
    const std::string dd = fmt::format("{:02}", day);
    const std::string mon = kMonths[static_cast<std::size_t>(month - 1)];
    using F = LibraryLayout::Form;
    switch (layout.form) {
        case F::YyyyMmMmmDd: return fs::path(yyyy) / (mm + " " + mon) / dd;
        case F::YyyyMm: return fs::path(yyyy) / mm;
        case F::YyyyMmm: return fs::path(yyyy) / mon;
        case F::YyyyMmDd: return fs::path(yyyy) / mm / dd;
        case F::Yyyy: return fs::path(yyyy);
        case F::YyyyMmMmm: break;
    }
    return fs::path(yyyy) / (mm + " " + mon);
}

std::string clean_file_name(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t len = core::utf8_char_length(name, i);
        const std::string_view ch = name.substr(i, len);
        if ((len == 1 && (forbidden(name[i]) || static_cast<unsigned char>(name[i]) >= 0x80)) ||
            (len > 1 && !core::utf8_valid(ch)))
            replaced += '_';
        else replaced += ch;
        i += len;
    }
    std::string_view s = core::trim_white_space(replaced);
    s = core::trim_white_space(strip_trailing_dots(s));
    if (s.empty() || s == "." || s == "..") return {};

    std::string out;
    if (reserved_device_name(s)) {
        const auto dot = s.find('.');
        if (dot == std::string_view::npos) out = std::string(s) + "_";
        else out = std::string(s.substr(0, dot)) + "_." + std::string(s.substr(dot + 1));
    } else {
        out = std::string(core::utf8_prefix(s, kMaxChars));
    }
    while (out.size() > kMaxBytes) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < out.size(); i += core::utf8_char_length(out, i)) last = i;
        out.erase(last);
    }
    return out;
}

std::string safe_file_name(const fs::path& /*folder*/, std::string_view wanted) {
    // Names are checked as single names without separators, so whatever is kept stays
    // inside the folder it is joined to.
    if (keepable(wanted)) return std::string(wanted);
    std::string cleaned = clean_file_name(wanted);
    if (!cleaned.empty()) return cleaned;
    return fmt::format("file_{}", next_counter());
}

fs::path free_destination_name(const fs::path& folder, std::string_view wanted) {
    const std::string name = safe_file_name(folder, wanted);
    const fs::path first = folder / name;
    if (!exists_no_follow(first)) return first;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int i = 1; i <= 99999; ++i) {
        fs::path candidate = folder / fmt::format("{}_{:04}{}", stem, i, ext);
        if (!exists_no_follow(candidate)) return candidate;
    }
    return folder / fmt::format("{}_{}{}", stem, next_counter(), ext);
}

}  // namespace organize
