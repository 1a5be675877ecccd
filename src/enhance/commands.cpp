#include "enhance/commands.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "ai/commands.h"
#include "catalog/catalog.h"
#include "core/utf8.h"
#include "enhance/copies.h"
#include "enhance/enhancer.h"
#include "enhance/job.h"
#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "recycle/recycle.h"
#include "settings/settings.h"

namespace enhance {

namespace fs = std::filesystem;

namespace {

std::function<void()>& sent_slot() {
    static std::function<void()> observer;
    return observer;
}

Result<core::Json> status_command(command::CallContext& ctx) { return enhancement_status(ctx.state); }

Result<int64_t> enhance_start(command::CallContext& ctx, std::vector<int64_t> photo_ids) {
    if (photo_ids.empty()) return fail(std::string("Pick the photos you want enhanced first."));
    core::Json params = core::Json::object();
    params["photo_ids"] = photo_ids;
    params["store_dir"] = aicatalog::models_dir_or_dot().string();
    return jobs::start_job(ctx.state, "enhance", std::move(params));
}

Result<core::Json> enhance_get(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_current_catalog(ctx.state);
    if (!lib) return core::Json();
    auto record = read_enhancement(lib->conn, lib->root, photo_id);
    if (!record) return core::Json();
    return to_json(*record, photo_id);
}

Result<uint64_t> enhance_remove(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_current_catalog(ctx.state);
    if (!lib) return fail(std::string("no library configured"));
    // The removal proves the copy, records it and sends it to the Trash: an enhance run beside
    // it may be placing or recording that very copy, and other work that holds the gate may be
    // moving the library's files. So it waits its turn like every other removal, and says what
    // runs when refused, touching nothing.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::gate_refusal_message(ctx.state.pause_requested->load() || ctx.state.stop_requested->load()));
    // A copy a killed run left unrecorded is removed with the rest.
    const uint64_t unrecorded = clear_unrecorded_copies(lib->conn, lib->root, photo_id);
    auto record = read_enhancement(lib->conn, lib->root, photo_id);
    if (!record) return unrecorded;
    const fs::path abs = absolute_of(lib->root, record->rel_path);
    if (!inside_enhanced_folder(lib->root, abs))
        return fail(fmt::format("refusing to remove {} — it is not an enhanced copy", abs.string()));
    uint64_t bytes = 0;
    // A copy's place may be stored whole, inside the library.
    const file_guard::Roots roots{lib->root, {lib->root}};
    // The copy goes only while it is the one its artifacts row records (its place, length and
    // content); another file standing there stays, and so do the rows. A copy already gone
    // leaves its rows to go. Without that row nothing records what the program wrote there: the
    // enhancement's own record of a length proves nothing, so a file at its place stays.
    auto listed = file_guard::read_artifact(lib->conn, photo_id, "enhanced");
    auto proven = listed ? file_guard::prove_artifact(roots, *listed, file_guard::Act::Recycle)
                         : file_guard::open_recorded(roots, record->rel_path, file_guard::Act::Recycle, abs.string());
    if (!listed && proven)
        return fail(fmt::format("Orrerium did not remove {}: the catalog keeps no record of the enhanced copy's "
                                "content, so nothing proves the file there is the copy Orrerium made. Nothing was "
                                "changed.",
                                core::path_text(abs)));
    if (!proven && proven.error().kind != file_guard::Refusal::Kind::Missing)
        return fail(std::move(proven.error().sentence));
    std::optional<int64_t> removal;
    if (proven) {
        // The very file proven goes, by the name it was proven under, only while it is still there.
        if (!inside_enhanced_folder(lib->root, proven->path()))
            return fail(fmt::format("refusing to remove {} — it is not an enhanced copy", core::path_text(proven->path())));
        // Recorded before it goes, so that a kill between the Trash and the rows leaves an act
        // the next launch finishes, never rows naming a copy that is gone.
        auto recorded = record_copy_removal(lib->conn, *listed);
        if (!recorded) return fail(std::move(recorded.error()));
        removal = *recorded;
        auto sent = recycle::recycle_proven(*proven);
        if (!sent) {
            withdraw_copy_removal(lib->conn, *removal);
            return fail(std::move(sent.error()));
        }
        bytes = sent->bytes;
        if (sent_slot()) sent_slot()();
    }
    if (auto gone = forget_copy_rows(lib->conn, photo_id, removal); !gone) return fail(std::move(gone.error()));
    return bytes + unrecorded;
}

}  // namespace

std::optional<CurrentLibrary> open_current_catalog(const command::State& state) {
    const settings::Settings s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return std::nullopt;
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return std::nullopt;
    return CurrentLibrary{std::move(*conn), fs::path(*s.library_root)};
}

core::Json enhancement_status(const command::State& state) {
    const fs::path models = aicatalog::models_dir_or_dot();
    const settings::Settings s = state.settings_copy();
    int64_t copies = 0, bytes = 0;
    if (auto lib = open_current_catalog(state))
        if (auto st = lib->conn.prepare("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM photo_enhancement"))
            if (auto row = st->step(); row && *row) {
                copies = st->column_int(0);
                bytes = st->column_int(1);
            }
    core::Json j = core::Json::object();
    std::string reason;
    const aicatalog::CatalogModel* model = nullptr;
    if (!s.ai_enabled) {
        reason = kAiOffSentence;
    } else if (s.perf_mode == settings::PerfMode::LowPower) {
        reason = kLowPowerSentence;
    } else if (const auto engine = airuntime::probe_engine(); !engine->available) {
        reason = engine->detail;
    } else if (auto chosen = choose_enhance_model(models); !chosen) {
        reason = chosen.error();
    } else {
        model = *chosen;
    }
    j["ready"] = model != nullptr;
    j["reason"] = reason;
    j["model_id"] = model ? std::string(model->id) : std::string();
    j["model_name"] = model ? std::string(model->name) : std::string();
    j["scale"] = model && model->enhance ? model->enhance->scale : 0;
    j["licence"] = model ? std::string(model->licence) : std::string();
    j["licence_note"] = model ? std::string(model->licence_note) : std::string();
    j["honesty_note"] = ai::enhance_honesty_note();
    j["models_note"] = ai::enhance_models_note();
    j["max_source_megapixels"] = kMaxSourcePixels / 1'000'000;
    j["copies"] = copies < 0 ? 0 : copies;
    j["bytes_on_disk"] = bytes < 0 ? 0 : bytes;
    return j;
}

void observe_copy_sent(std::function<void()> observer) { sent_slot() = std::move(observer); }

void register_commands(command::CommandTable& table) {
    table.bind<&status_command>("enhance_status");
    table.bind<&enhance_start>("enhance_start");
    table.bind<&enhance_get>("enhance_get");
    table.bind<&enhance_remove>("enhance_remove");
    jobs::install_program_body("enhance", &run_enhance);
    register_copy_recovery();
}

}  // namespace enhance
