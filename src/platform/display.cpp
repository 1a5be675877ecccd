/*
 * Finds the display's size and reduces it to one long edge in pixels. A size recorded by the
 * window wins; until there is one, each call looks through the kernel's connector folders again.
 * Missing or unusable answers end in the fallback edge, so display_long_edge always returns a
 * usable number.
 */
#include "platform/display.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLargestSide = 262144;
constexpr std::uint32_t kFallbackLongEdge = 3840;

// Guards g_window_size, which may be set on one thread and read on another.
std::mutex g_mutex;
std::optional<DisplaySize> g_window_size;

// A file that can't be opened gives an empty line, which is neither "connected" nor a valid mode.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "1920x1080" (an "i" or other suffix after the height is allowed).
std::optional<DisplaySize> parse_mode(std::string_view text) {
    const auto x = text.find('x');
    if (x == std::string_view::npos || x == 0) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    const char* begin = text.data();
    auto [wend, wec] = std::from_chars(begin, begin + x, w);
    // The width must be digits right up to the "x", whereas the height may stop early:
    // "1920x1080i" gives 1920 by 1080, but "1920 x1080" is refused.
    if (wec != std::errc{} || wend != begin + x) return std::nullopt;
    const char* hbegin = begin + x + 1;
    auto [hend, hec] = std::from_chars(hbegin, begin + text.size(), h);
    if (hec != std::errc{} || hend == hbegin) return std::nullopt;
    return DisplaySize{w, h};
}

bool is_connector(const std::string& name) {
    // "card0-HDMI-A-1"; "card0" itself and "renderD128" are devices, not outputs.
    if (!name.starts_with("card")) return false;
    const auto dash = name.find('-');
    // A dash at position 4 means no digits follow "card".
    if (dash == std::string::npos || dash == 4) return false;
    return std::all_of(name.begin() + 4, name.begin() + static_cast<std::ptrdiff_t>(dash),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<DisplaySize> first_connected_drm_mode(const fs::path& drm_root) {
    std::error_code ec;
    std::vector<std::string> connectors;
    for (fs::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_connector(name)) connectors.push_back(name);
    }
    // Folders are listed in no fixed order, so sorting makes the choice repeatable. The order is
    // by text: "card10-" comes before "card2-".
    std::sort(connectors.begin(), connectors.end());
    for (const auto& name : connectors) {
        const fs::path folder = drm_root / name;
        if (first_line(folder / "status") != "connected") continue;
        // A connected output without a readable mode is passed over for the next one.
        if (auto mode = parse_mode(first_line(folder / "modes"))) return mode;
    }
    return std::nullopt;
}

void set_window_display_size(DisplaySize size) {
    std::lock_guard lock(g_mutex);
    g_window_size = size;
}

std::optional<DisplaySize> display_size() {
    {
        // The lock covers only the copy and is released before the disk is read.
        std::lock_guard lock(g_mutex);
        if (g_window_size) return g_window_size;
    }
    return first_connected_drm_mode("/sys/class/drm");
}

std::uint32_t long_edge_of(std::optional<DisplaySize> size) {
    if (!size) return kFallbackLongEdge;
    const auto fits = [](std::uint32_t side) { return side >= 1 && side <= kLargestSide; };
    // One bad side discards both: 0 by 1080 gives 3840, while a portrait 1080 by 1920 gives 1920.
    if (!fits(size->width) || !fits(size->height)) return kFallbackLongEdge;
    return std::max(size->width, size->height);
}

std::uint32_t display_long_edge() { return long_edge_of(display_size()); }

}  // namespace platform
