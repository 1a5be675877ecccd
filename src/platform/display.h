// The size of the user's display, for sizing working copies of photos: the monitor the
// window system reports while the native window runs, else the first connected output
// the kernel's display driver lists, else a safe default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct DisplaySize {
    std::uint32_t width = 0;   // device pixels
    std::uint32_t height = 0;  // device pixels
    bool operator==(const DisplaySize&) const = default;
};

// The first mode of the first connected output under `drm_root` (normally
// "/sys/class/drm"): connectors are the folders "card<N>-<name>", taken in name order,
// whose "status" reads "connected"; their "modes" file lists "<width>x<height>" lines,
// the preferred mode first.
std::optional<DisplaySize> first_connected_drm_mode(const std::filesystem::path& drm_root);

// Recorded by the native window once it has reached the display (any thread).
void set_window_display_size(DisplaySize size);

// The window's monitor when known, else the first connected DRM output, else nothing.
std::optional<DisplaySize> display_size();

// The long edge of a display: the larger side when both sides lie within
// 1..262144 pixels; otherwise (or with no display known) 3840.
std::uint32_t long_edge_of(std::optional<DisplaySize> size);

// long_edge_of(display_size()): the default for the working-copy long edge.
std::uint32_t display_long_edge();

}  // namespace platform
