#include "ai/commands.h"

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/airuntime.h"
#include "catalog/catalog.h"
#include "settings/settings.h"

namespace ai {

namespace {

constexpr std::string_view kDownloadRunning = "A download is running. Stop it before removing a model.";

std::string unknown_model(std::string_view id) { return fmt::format("Orrerium does not know a model called “{}”.", id); }

// Removes the model's picture embeddings from the open library; nothing when there is
// none. The model's files are already gone, so a failure here is not the user's concern:
// rows left behind name a model no longer installed.
void delete_model_embeddings(command::State& state, std::string_view id) {
    auto root = settings::library_root_or_refuse(state);
    if (!root || root->empty()) return;
    auto conn = catalog::open_catalog(*root);
    if (!conn) return;
    auto stmt = conn->prepare("DELETE FROM photo_embedding WHERE model_id=?1");
    if (!stmt) return;
    stmt->bind(1, id);
    (void)stmt->step();
}

constexpr std::string_view kNothingLeaves =
    "Model files come IN; nothing about your photos ever goes OUT. The AI features make exactly one kind of network "
    "call, and only when you press an install button: Orrerium asks the model publisher for the file's published "
    "checksum and then fetches the file itself. Nothing else about AI ever touches the network, and once a model is "
    "installed you can disconnect this computer from the internet entirely and every AI feature keeps working.\n\n"
    "Orrerium as a whole does two other things over the internet, and it would be dishonest to leave them off this "
    "page. It checks whether a newer version of Orrerium has been released — this is ON unless you turn it off, at "
    "Settings › What leaves this computer › “Check for updates automatically”. That request carries nothing "
    "Orrerium chose to put in it, not even the version you are running: it asks for one small file that says which version is newest, and "
    "the comparison happens on this computer after the answer arrives. It can also check in so this install can be "
    "counted, sending a random ID and a version number — this is OFF unless you turn it on, in the same place. "
    "Neither one carries anything about your photos, and neither has anything to do with AI.\n\n"
    "Your photos, their contents, their names, their locations, the words you search for and the results you get "
    "are never uploaded, never logged anywhere but this computer, and never seen by Orrerium or by anyone else.";

constexpr std::string_view kFaceModels =
    "Orrerium does not group faces, and nothing on this page downloads or runs a face model. When it is built, it "
    "will not use the two best-known face pipelines: InsightFace's models (RetinaFace and ArcFace) are licensed for "
    "non-commercial research only, and YOLOv8-face inherits an AGPL-3.0 licence — neither may ship in software that "
    "is sold. The licence-clean alternatives are OpenCV Zoo's YuNet detector (MIT, well under a megabyte) and its "
    "SFace recogniser (Apache-2.0, about 39 MB), and those are what a future version would use.";

constexpr std::string_view kSiglip =
    "There is a third model, SigLIP, with a cleaner licence than CLIP's (Apache-2.0 on the weights themselves) and "
    "better accuracy for about 205 MB. It is not offered here because it turns phrases into tokens by a different "
    "method than CLIP does, and Orrerium has not built that half yet. Offering it today would give you a search box "
    "that returned nonsense.";

constexpr std::string_view kEnhanceHonesty =
    "An enhanced copy is a NEW file. Your photo is never changed, never moved and never replaced — enhancing it adds "
    "a second picture beside it and leaves the first one exactly as it was. \n\n"
    "What the enhanced copy contains is a guess. The model was trained on millions of photographs and it fills in "
    "detail that its training says probably belongs there; it is not recovering detail your camera captured and "
    "something lost. Faces, small text, licence plates and patterns are where invented detail shows up most, and it "
    "can be confidently wrong. Treat an enhanced copy as an interpretation of your photo, never as evidence of what "
    "was in front of the lens.\n\n"
    "Orrerium will never enhance a photo on its own. It happens when you ask for it, on the photos you picked, and "
    "never as part of importing or any background pass.";

constexpr std::string_view kEnhanceModels =
    "Both enhancement models Orrerium offers are Apache-2.0 — a licence that permits commercial use and that covers "
    "the weights themselves, not only the code. That is a cleaner position than the search models', whose weights "
    "carry no separate licence file at all. \n\n"
    "Two better-known upscalers are deliberately absent. Real-ESRGAN's own code is permissive, but its "
    "widely-distributed weights are trained through a pipeline whose components are not uniformly licensed for "
    "commercial redistribution, and its GFPGAN face-restoration companion is non-commercial. Anything built on "
    "Ultralytics' YOLO line inherits AGPL-3.0. Neither may ship in software that is sold, so neither is here, and "
    "neither may be added without a purchased licence.";

Result<core::Json> ai_setup(command::CallContext& ctx) {
    const auto models = aicatalog::models_dir_or_dot();
    // The download's progress is read before the index: an install that ends while this answer
    // is being put together (the engine probe below can take a while) then shows as still
    // running, and the page asks again when it ends, rather than as ended beside an index read
    // before it chose the model it installed.
    const auto install = aidownload::progress_copy();
    const auto index = aicatalog::read_installed_index(models);
    const auto verdict = airuntime::probe_engine();
    const bool enabled = ctx.state.settings_copy().ai_enabled;
    const auto origin = aicatalog::download_origin();
    core::Json views = core::Json::array();
    for (const auto& m : aicatalog::catalog()) views.push_back(aicatalog::model_state(models, m, index).json);
    // The total is taken from a fresh read, so it matches the files as they are now.
    const auto again = aicatalog::read_installed_index(models);
    uint64_t on_disk = 0;
    for (const auto& m : aicatalog::catalog()) on_disk += aicatalog::model_state(models, m, again).bytes_on_disk;

    core::Json j = core::Json::object();
    j["store_dir"] = models.string();
    j["models"] = std::move(views);
    j["bytes_on_disk"] = on_disk;
    j["active_model_id"] = index.active_search_model.value_or("");
    j["active_enhance_model_id"] = index.active_enhance_model.value_or("");
    j["install"] = aidownload::to_json(install);
    j["download_origin"] = origin.endpoint;
    j["download_origin_official"] = origin.official;
    j["download_origin_note"] = origin.note;
    j["nothing_leaves_note"] = kNothingLeaves;
    j["face_models_note"] = kFaceModels;
    j["siglip_note"] = kSiglip;
    j["enhance_honesty_note"] = kEnhanceHonesty;
    j["enhance_models_note"] = kEnhanceModels;
    j["runtime_available"] = verdict->available;
    j["runtime_detail"] = verdict->detail;
    j["ai_enabled"] = enabled;
    return j;
}

Result<core::Json> ai_status(command::CallContext& ctx) { return airuntime::capability_report(ctx.state); }

Result<core::Json> ai_recheck(command::CallContext& ctx) {
    airuntime::forget_probe();
    return airuntime::capability_report(ctx.state);
}

Result<void> ai_model_choose(command::CallContext&, std::string id) {
    const aicatalog::CatalogModel* model = aicatalog::find_model(id);
    if (!model) return fail(unknown_model(id));
    auto found = aicatalog::models_dir();
    if (!found) return fail(found.error());
    const auto& models = *found;
    // Checked and saved under the index's lock, so records an install adds meanwhile stay.
    std::string refusal;
    auto saved = aicatalog::update_installed_index(models, [&](aicatalog::InstalledIndex& index) {
        if (aicatalog::model_state(models, *model, index).state != aicatalog::InstallState::Ready) {
            refusal = fmt::format("“{}” is not fully installed on this computer yet, so it cannot be the one search uses.",
                                  model->name);
            return false;
        }
        aicatalog::set_active_model(index, model->kind, std::string(model->id));
        return true;
    });
    if (!refusal.empty()) return fail(refusal);
    if (!saved) return fail(saved.error());
    aicatalog::forget_open_search_model();
    return {};
}

Result<uint64_t> ai_model_delete(command::CallContext& ctx, std::string id) {
    const aicatalog::CatalogModel* model = aicatalog::find_model(id);
    if (!model) return fail(unknown_model(id));
    if (aidownload::download_running().load()) return fail(std::string(kDownloadRunning));
    // Without a models folder there is nothing of Orrerium's to remove, and the current
    // folder is no stand-in for it.
    auto models = aicatalog::models_dir();
    if (!models) return fail(models.error());
    auto freed = aicatalog::delete_model_files(*models, model->id);
    // Forgotten even when the removal stopped part-way: some of the files may be gone.
    aicatalog::forget_open_search_model();
    if (!freed) return fail(freed.error());
    delete_model_embeddings(ctx.state, model->id);
    return *freed;
}

Result<uint64_t> ai_models_delete_all(command::CallContext& ctx) {
    if (aidownload::download_running().load()) return fail(std::string(kDownloadRunning));
    auto found = aicatalog::models_dir();
    if (!found) return fail(found.error());
    const auto& models = *found;
    uint64_t total = 0;
    for (const auto& m : aicatalog::catalog()) {
        auto freed = aicatalog::delete_model_files(models, m.id);
        if (!freed) {
            aicatalog::forget_open_search_model();
            return fail(freed.error());
        }
        total += *freed;
    }
    aicatalog::forget_open_search_model();
    for (const auto& m : aicatalog::catalog()) delete_model_embeddings(ctx.state, m.id);
    return total;
}

// Models pinned in advance would be adopted from a file or removed here; this build pins
// none, so every id is refused and nothing is read, written or deleted. A model of the AI
// page's own list is known all the same: its refusal says where it is installed from.
Result<void> ai_model_install_from_file(command::CallContext&, std::string id, std::string) {
    if (aicatalog::find_model(id)) return fail(std::string(airuntime::kPinnedModelsDisclaimer));
    return fail(fmt::format("Orrerium does not know a model called “{}”, so it will not install one.", id));
}

Result<void> ai_model_remove(command::CallContext&, std::string id) { return fail(unknown_model(id)); }

}  // namespace

std::string_view enhance_honesty_note() { return kEnhanceHonesty; }
std::string_view enhance_models_note() { return kEnhanceModels; }

void register_commands(command::CommandTable& table) {
    table.bind<&ai_setup>("ai_setup");
    table.bind<&ai_status>("ai_status");
    table.bind<&ai_recheck>("ai_recheck");
    table.bind<&ai_model_choose>("ai_model_choose");
    table.bind<&ai_model_delete>("ai_model_delete");
    table.bind<&ai_models_delete_all>("ai_models_delete_all");
    table.bind<&ai_model_install_from_file>("ai_model_install_from_file");
    table.bind<&ai_model_remove>("ai_model_remove");
    aidownload::register_commands(table);
}

}  // namespace ai
