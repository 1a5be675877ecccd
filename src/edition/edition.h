// Which edition this build is, the NVIDIA graphics cards of this computer, and the
// processing-device status the Settings screens show. This build is the Everyday edition:
// all image work runs on the processor, whatever the settings ask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "governor/reports.h"
#include "platform/mounts.h"
#include "platform/sysinfo.h"
#include "settings/settings.h"

namespace edition {

// The names of the NVIDIA cards among the graphics adapters, in the adapter list's order.
std::vector<std::string> nvidia_adapters(const std::vector<platform::GpuAdapter>& adapters);

// The device status of the Everyday edition for a requested device: effective cpu, never selectable.
governor::DeviceStatus everyday_gpu_note(settings::ProcessingDevice requested, std::vector<std::string> nvidia);

// The `edition_status` answer for the adapters found and the requested device.
core::Json edition_status_json(settings::ProcessingDevice requested, const std::vector<platform::GpuAdapter>& adapters);

// ---- the Summit edition offer, asked for only when the user presses a button

// What the Summit manifest's `orrerium_summit` member promises; a value of the wrong kind
// counts as absent (`requires_nvidia` as true).
struct SummitManifest {
    std::optional<uint64_t> download_bytes;
    std::optional<uint64_t> installed_bytes;
    std::optional<std::string> blake3;  // 64 lower-case hexadecimal digits
    std::optional<std::string> min_driver;
    bool requires_nvidia = true;
};
SummitManifest read_summit_manifest(const core::Json& listing);

// The largest Summit download accepted, whatever the manifest says.
inline constexpr uint64_t kSummitLimit = 1ull << 30;

// `summit_check`: coming_soon, available with the offer, or error.
core::Json check_summit();
// `summit_install`: downloads, proves (signature naming the version, size, digest) and
// unpacks the Summit release beside the program, naming it for the restart; emits
// "summit_upgrade_progress" through `emit`. Answers the unpacked program, or the refusal.
using Emit = std::function<void(const core::Json&)>;
Result<std::filesystem::path> install_summit(const Emit& emit, const std::filesystem::path& program_dir);

void register_commands(command::CommandTable& table);

}  // namespace edition
