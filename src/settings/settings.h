// The user's settings record. Only the fields the start-up code needs live here so far;
// the full record, its file and its reader replace this as the settings module grows.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace settings {

// The governor's performance mode; written in JSON as exactly these words.
enum class PerfMode { LowPower, Balanced, Maximum };
NLOHMANN_JSON_SERIALIZE_ENUM(PerfMode, {{PerfMode::LowPower, "lowpower"},
                                        {PerfMode::Balanced, "balanced"},
                                        {PerfMode::Maximum, "maximum"}})

struct Settings {
    std::optional<std::string> library_root;
    std::string theme = "dark";
    PerfMode perf_mode = PerfMode::Balanced;
};

}  // namespace settings
