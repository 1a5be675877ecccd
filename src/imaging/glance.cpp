#include "imaging/glance.h"

#include "imaging/colormanage.h"
#include "imaging/pictures.h"
#include "imaging/resample.h"

namespace glance {

umbra::Looks of_picture(const umbra::Picture& lying, std::optional<uint32_t> orientation,
                         std::optional<std::span<const uint8_t>> profile, std::optional<std::string_view> colour_space) {
    if (lying.width == 0 || lying.height == 0) return {};
    // Reduced to the thumbnail's size as the picture lies, then turned and converted: the
    // pixels the thumbnail itself is made of.
    const uint32_t turn = orientation.value_or(1);
    const bool quarter = orientation && turn >= 5 && turn <= 8;
    const auto [w, h] = quarter ? imaging::fit_into_box(lying.height, lying.width, imaging::kThumbnailBox)
                                : imaging::fit_into_box(lying.width, lying.height, imaging::kThumbnailBox);
    const uint32_t lying_w = quarter ? h : w, lying_h = quarter ? w : h;
    auto small = imaging::resample_rgb8(lying, lying_w, lying_h, imaging::Filter::Average);
    if (!small) return {};
    return umbra::looks_of(colormanage::to_srgb(std::move(*small), orientation.has_value(), turn, profile, colour_space));
}

std::optional<umbra::Looks> of_photo_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                int64_t photo_id) {
    const auto row = file_guard::read_artifact(conn, photo_id, "thumb");
    if (!row) return std::nullopt;
    // Proven by the hash its writer recorded: a picture of other bytes must not speak for the
    // photo when the answer may send a file away.
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Render);
    if (!proven) return std::nullopt;
    const auto bytes = proven->read_whole();
    if (!bytes) return std::nullopt;
    auto picture = imaging::decode_image_bytes(*bytes);
    if (!picture) return std::nullopt;
    umbra::Looks g = umbra::looks_of(*picture);
    if (g.empty()) return std::nullopt;
    return g;
}

umbra::GlanceComparison compare(const std::optional<umbra::Looks>& a, const std::optional<umbra::Looks>& b) {
    if (!a || !b) return {};
    return umbra::compare_looks(*a, *b);
}

bool same_photograph(const std::optional<umbra::Looks>& a, const std::optional<umbra::Looks>& b) {
    return compare(a, b).likeness == umbra::Likeness::Same;
}

}  // namespace glance
