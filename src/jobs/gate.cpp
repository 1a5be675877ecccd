#include "jobs/gate.h"

#include "app/host.h"

namespace jobs {

void to_json(lib::Json& j, const Finishing& f) {
    j = lib::Json{{"what", f.what}, {"done", f.done}, {"total", f.total}};
}

void to_json(lib::Json& j, const GateStatus& s) {
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? lib::Json(*v) : lib::Json(); };
    j = lib::Json::object();
    j["held"] = s.held;
    j["winding_down"] = s.winding_down;
    j["kind"] = text_or_null(s.kind);
    j["what"] = text_or_null(s.what);
    j["page"] = text_or_null(s.page);
    j["finishing"] = s.finishing ? lib::Json(*s.finishing) : lib::Json();
}

GateStatus gate_status(const lib::AppState& state) {
    GateStatus s;
    s.held = state.work_gate->load();
    s.winding_down = s.held && (state.stop_requested->load() || state.pause_requested->load());
    return s;
}

void emit_gate_status(const lib::AppState& state) {
    try {
        lib::emit_to_page("gate_status", gate_status(state));
    } catch (...) {
        // A status that cannot be sent is dropped; the page asks again on its next poll.
    }
}

}  // namespace jobs
