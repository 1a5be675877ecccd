#include "edition/edition.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/result.h"
#include "platform/data_home.h"
#include "governor/compute.h"
#include "updates/updater.h"

namespace edition {

namespace {

using core::Json;

constexpr const char* kEverydayGpuNote =
    "The Everyday edition contains no GPU code path, so there is nothing here to switch on. Every photo is decoded and "
    "encoded on the processor. Real GPU work needs the CUDA runtime, which is what the Summit edition is for.";

constexpr const char* kNoNvidia =
    "Orrerium found no NVIDIA graphics card on this computer. A Summit edition would be the same app with an NVIDIA path "
    "added, and that path is not built today \u2014 so there is nothing here for it to use. Everyday is the right edition "
    "for this machine.";

bool names_nvidia(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name.find("nvidia") != std::string::npos || name.find("geforce") != std::string::npos ||
           name.find("quadro") != std::string::npos;
}

Result<Json> edition_status(command::CallContext& ctx) {
    const settings::ProcessingDevice requested = ctx.state.settings_copy().processing_device;
    return edition_status_json(requested, compute::list_gpu_adapters());
}

}  // namespace

std::vector<std::string> nvidia_adapters(const std::vector<platform::GpuAdapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters)
        if (names_nvidia(a.name)) out.push_back(a.name);
    return out;
}

governor::DeviceStatus everyday_gpu_note(settings::ProcessingDevice requested, std::vector<std::string> nvidia) {
    governor::DeviceStatus d;
    d.requested = requested == settings::ProcessingDevice::Gpu ? "gpu" : "cpu";
    d.effective = "cpu";
    d.gpu_selectable = false;
    d.reason = kEverydayGpuNote;
    d.nvidia_adapters = std::move(nvidia);
    return d;
}

Json edition_status_json(settings::ProcessingDevice requested, const std::vector<platform::GpuAdapter>& adapters) {
    const std::vector<std::string> nvidia = nvidia_adapters(adapters);
    std::string note = kNoNvidia;
    if (!nvidia.empty()) {
        std::string names;
        for (const auto& n : nvidia) names += (names.empty() ? "" : ", ") + n;
        note = "Found " + names +
               ". Orrerium has no graphics-card path today, so nothing in this build uses it. A Summit edition is where "
               "that would live, and it is not built.";
    }
    const std::string origin = updater::relay_endpoint().origin;
    Json out = Json::object();
    out["edition"] = "everyday";
    out["edition_label"] = "Orrerium Everyday";
    out["app_version"] = updater::kRunningVersion;
    out["upgrade_applies"] = true;
    out["summit_would_help"] = !nvidia.empty();
    out["nvidia_adapters"] = nvidia;
    out["nvidia_note"] = note;
    out["manifest_url"] = origin + "/orreriumrelay/summit/latest.json";
    out["relay_base"] = origin + "/orreriumrelay/summit/";
    out["download_mb_estimate"] = 400;
    out["installed_mb_estimate"] = 1024;
    out["everyday_download_mb"] = 5;
    // An update is unpacked beside the program: administrator rights are needed only when
    // that folder is not the user's to write in.
    const auto folder = platform::Environment::from_process().program_dir;
    out["needs_admin"] = folder.empty() || ::access(folder.c_str(), W_OK) != 0;
    Json device;
    governor::to_json(device, everyday_gpu_note(requested, nvidia));
    out["device"] = std::move(device);
    return out;
}

void register_commands(command::CommandTable& table) { table.bind<&edition_status>("edition_status"); }

}  // namespace edition
