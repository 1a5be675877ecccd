/*
 * Proves an installed model by opening it and running it once on input built in memory. trial_run
 * chooses the path by the model's kind: a flat grey square for an enhancer, or a plain picture and
 * a short phrase for a search model. The first step that fails ends the trial with an error; a
 * full pass returns a sentence for the user. register_commands passes trial_run on as the callback
 * of the install's body.
 */
#include "aiinstall/trial.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/aidownload.h"
#include "ai/hubsettings.h"
#include "ai/modelinstall.h"
#include "enhance/enhancer.h"
#include "semsearch/encoders.h"
#include "semsearch/picture.h"
#include "umbra/picture.h"

namespace aiinstall {

namespace {

std::string_view device_label(bool on_graphics_card) { return on_graphics_card ? "graphics card" : "processor"; }

Result<std::string> enhancer_trial(const aicatalog::CatalogModel& model, const std::filesystem::path& models) {
    auto session = enhance::open_enhancer(models, model);
    if (!session) return fail(session.error());
    // One square of mid grey, four size multiples on a side.
    const uint32_t side = 4 * session->tile_multiple;
    // Three planes of side × side floats: a tile multiple of 16 gives side 64 and 12,288 values.
    // The std::size_t factor stands first so the whole product is computed in that type, not in 32
    // bits.
    const std::vector<float> planes(std::size_t{3} * side * side, 0.5f);
    auto out = enhance::run_tile(*session, planes, side, side);
    if (!out) return fail(out.error());
    // Worked out from the scale, not read from the output: side 64 at scale 4 is reported as
    // 256×256.
    const uint32_t out_side = side * session->scale;
    return fmt::format("It loaded on the {} and turned a {}×{} square into {}×{}. How long it will take on one of your "
                       "photos has not been measured on this computer.",
                       device_label(session->on_graphics_card), side, side, out_side, out_side);
}

Result<std::string> search_trial(const aicatalog::CatalogModel& model, const std::filesystem::path& models) {
    auto encoders = semsearch::open_encoders(models, model);
    if (!encoders) return fail(encoders.error());
    const uint32_t side = model.picture_side;
    std::vector<uint8_t> rgb(std::size_t{3} * side * side);
    // Interleaved bytes, three to a pixel; the length is a multiple of three, so i + 2 stays in
    // range.
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 120;
        rgb[i + 1] = 90;
        rgb[i + 2] = 60;
    }
    auto picture = umbra::Picture::from_buffer(side, side, umbra::PixelLayout::Rgb8, std::move(rgb));
    if (!picture) return fail("the trial picture could not be made");
    auto prepared = semsearch::prepare_picture(*picture, side);
    if (!prepared) return fail(prepared.error());
    auto seen = semsearch::encode_picture(*encoders, prepared->values);
    if (!seen) return fail(seen.error());
    const std::vector<std::string> phrase{"a photograph"};
    auto said = semsearch::encode_phrases(*encoders, phrase);
    if (!said) return fail(said.error());
    // Both results must have the same length: 512 numbers for the picture against 768 for the
    // phrase fails the trial.
    if (seen->size() != said->size()) return fail("this model's two halves disagree about how long a result is");
    return fmt::format("It loaded on the {} and answered with {} numbers per photo. How fast it will index your library "
                       "has not been measured on this computer.",
                       device_label(encoders->on_graphics_card), seen->size());
}

}  // namespace

Result<std::string> trial_run(const aicatalog::CatalogModel& model, const std::filesystem::path& models) {
    // Any kind other than Enhance is tried as a search model, so a new kind needs its own branch
    // here.
    if (model.kind == aicatalog::ModelKind::Enhance) return enhancer_trial(model, models);
    return search_trial(model, models);
}

void register_commands(command::CommandTable&) {
    aidownload::set_download_body(modelinstall::download_body(hubsettings::publisher_hub(), &trial_run));
}

}  // namespace aiinstall
