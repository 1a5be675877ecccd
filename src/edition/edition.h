// Which edition this build is, the NVIDIA graphics cards of this computer, and the
// processing-device status the Settings screens show. This build is the Everyday edition:
// all image work runs on the processor, whatever the settings ask.
#pragma once

#include <filesystem>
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

void register_commands(command::CommandTable& table);

}  // namespace edition
