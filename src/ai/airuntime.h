// The one place Orrerium runs AI models. ONNX Runtime runs in a helper process of ours
// (Node.js with onnxruntime-node, src/ai/helper.js), started on demand and spoken to over a
// pipe in framed messages with plain tensors; a fault inside the engine ends the helper,
// never the program.
//
// The probe asks the helper to open a tiny built-in model on the processor (the engine
// can run) and on the WebGPU provider (`gpu_device`; nothing is ever run there). Sessions
// live in the helper; a `ModelSession` names one and closes it when dropped.
//
// Threads: every call may come from any thread, and several runs may be in flight at
// once. A helper that dies fails the calls in flight with `run_failed`; the next probe or
// open starts a new one, and sessions of the dead one answer `run_failed`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "governor/governor.h"
#include "settings/settings.h"

namespace command {
class State;
}

namespace airuntime {

struct EngineCapability {
    bool available = false;
    std::string backend = "onnxruntime";
    bool cpu_device = false;
    bool gpu_device = false;
    std::string detail;
    bool gpu_selectable = false;
    std::string gpu_note;
    std::string governance_note;
};
core::Json to_json(const EngineCapability& c);

// The cached verdict, probing when there is none. Never fails.
std::shared_ptr<const EngineCapability> probe_engine();
// Empties the cache: the next probe_engine asks the helper again.
void forget_probe();

enum class ErrorKind { Unavailable, LoadFailed, RunFailed };
struct RunnerError {
    ErrorKind kind;
    std::string message;
};
// The sentence the user reads for a runtime failure.
std::string runner_error_text(const RunnerError& e);

template <class T>
using Expected = std::expected<T, RunnerError>;

class ModelSession;
using Session = std::shared_ptr<const ModelSession>;

Expected<Session> open_session(const std::filesystem::path& model);
std::vector<std::string> model_input_names(const ModelSession& s);
std::vector<std::string> model_output_names(const ModelSession& s);
bool on_graphics_card(const ModelSession& s);
// False once the helper that holds the session has ended: every run of it would fail, and
// opening the model again starts a new helper.
bool session_alive(const ModelSession& s);

std::string feature_mismatch_message(std::string_view label, const std::vector<std::string>& expected,
                                     const std::vector<std::string>& found);

template <class T>
struct TensorInput {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<T> data;
};
using FloatInput = TensorInput<float>;
using IntInput = TensorInput<int64_t>;

// One evaluation: binds the inputs (floats first, then integers, each in the order given)
// and answers the named output as a flat list of floats.
Expected<std::vector<float>> run_model(const ModelSession& s, const std::vector<FloatInput>& floats,
                                       const std::vector<IntInput>& ints, std::string_view output);

// How the helper is started: the Node.js program (looked up on PATH) and the script. By
// default the script beside the program file (ai/helper.js), else the one in the source
// tree the program was built from. Tests point it elsewhere; a helper already running
// is ended, so the next use starts the new one.
struct HelperCommand {
    std::string node = "node";
    std::filesystem::path script;
    bool operator==(const HelperCommand&) const = default;
};
HelperCommand default_helper_command();
void set_helper_command(std::optional<HelperCommand> command);

// Requests sent to the running helper whose answers have not come back yet (0 when no
// helper runs).
std::size_t calls_in_flight();

// Memory an AI job may use now, of `available` bytes: all of it with the governor off;
// otherwise the share-of-free-memory percentage of the situation `intent` (the governor's
// own percentage when that situation sets none, or when no situation was sampled yet),
// held to 10..90 per cent.
uint64_t memory_budget(const settings::Governor& governor, governor::Intent intent, uint64_t available);

// Whether an AI job that needs about `needed` bytes may start with `free` bytes free: within
// the memory budget above, or the sentence that says why not. Nothing is refused when either
// number is unknown (0).
Status check_free_memory(const settings::Governor& governor, governor::Intent intent, uint64_t free, uint64_t needed);

// The AI status report of `ai_status` and `ai_recheck`.
// What the status report says of models pinned in advance: this build has none, and the
// models it installs come from the AI page's own list.
inline constexpr std::string_view kPinnedModelsDisclaimer =
    "There are no pinned-in-advance models in this build. The models Orrerium can install are on the AI page's "
    "own list: it downloads them from their publishers on one click, checks every byte against the checksum the "
    "publisher published before anything is installed, and you can remove them at any time and see the space "
    "that frees. Nothing about your photos is sent anywhere at any point \u2014 model files come in, and nothing goes "
    "out.";

core::Json capability_report(command::State& state);

}  // namespace airuntime
