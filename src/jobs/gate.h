// The work gate as the page sees it: whether new work may start, and what holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/json.h"

#include "app/app_state.h"

namespace jobs {

struct Finishing {
    std::string what;
    uint64_t done = 0;
    uint64_t total = 0;
};

struct GateStatus {
    bool held = false;
    bool winding_down = false;
    std::optional<std::string> kind;
    std::optional<std::string> what;
    std::optional<std::string> page;
    std::optional<Finishing> finishing;
};

void to_json(lib::Json& j, const Finishing& f);
void to_json(lib::Json& j, const GateStatus& s);

GateStatus gate_status(const lib::AppState& state);

// Sends the current status as the `gate_status` event; never fails.
void emit_gate_status(const lib::AppState& state);

}  // namespace jobs
