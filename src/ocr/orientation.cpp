// Which way is up, from text: the photo read at its four quarter turns on a reduced copy, each
// turn scored by its legible characters, and a vote only when one turn reads clearly best.
#include <umbra/resize.h>

#include <algorithm>
#include <cmath>

#include "ocr/ocr.h"

namespace ocr {

namespace {

constexpr float kMinScore = 12.0f;
constexpr uint32_t kMinWords = 3;
constexpr float kMinMargin = 0.25f;

// EXIF orientation values that turn a picture by index × 90° clockwise.
constexpr uint32_t kTurns[] = {1, 6, 3, 8};

}  // namespace

RotationReading score_reading(const std::vector<glimmer::ocr::OcrWord>& words, uint8_t rotation) {
    RotationReading r;
    r.rotation = rotation;
    // Only what reads as it stands tells which way is up: a word the recogniser found by
    // turning the picture itself would make a photo on its side read as well as upright.
    for (const auto& w : words) {
        if (w.turned) continue;
        r.score += w.legible_characters();
        if (r.words < UINT32_MAX) ++r.words;
    }
    return r;
}

std::optional<OrientationVote> decide_orientation(std::array<RotationReading, 4> readings) {
    std::sort(readings.begin(), readings.end(),
              [](const RotationReading& a, const RotationReading& b) { return a.rotation < b.rotation; });
    std::stable_sort(readings.begin(), readings.end(), [](const RotationReading& a, const RotationReading& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.words > b.words;
    });
    const RotationReading& best = readings[0];
    const RotationReading& second = readings[1];
    if (!(best.score >= kMinScore) || best.words < kMinWords) return std::nullopt;
    const float margin = std::clamp((best.score - second.score) / best.score, 0.0f, 1.0f);
    if (!(margin >= kMinMargin)) return std::nullopt;
    return OrientationVote{best.rotation, margin};
}

std::pair<uint32_t, uint32_t> orientation_copy_size(uint32_t width, uint32_t height) {
    if (std::max(width, height) <= kOrientationSide) return {width, height};
    const double scale = std::min(static_cast<double>(kOrientationSide) / width,
                                  static_cast<double>(kOrientationSide) / height);
    const auto side = [&](uint32_t v) {
        return static_cast<uint32_t>(std::max<double>(1.0, std::round(static_cast<double>(v) * scale)));
    };
    return {side(width), side(height)};
}

std::optional<OrientationVote> vote_orientation(const umbra::Picture& image, const glimmer::ocr::OcrBackend& backend,
                                                const glimmer::ocr::TextRecord* upright) {
    const auto [w, h] = orientation_copy_size(image.width, image.height);
    const bool reduced = w != image.width || h != image.height;
    umbra::Picture copy;
    if (reduced) copy = umbra::resize_linear(image, w, h);
    const umbra::Picture& base = reduced ? copy : image;

    std::array<RotationReading, 4> readings;
    for (uint8_t i = 0; i < 4; ++i) {
        if (i == 0 && !reduced && upright) {
            readings[0] = score_reading(upright->words, 0);
            continue;
        }
        // The turned copies are made one at a time and dropped after their read.
        auto read = i == 0 ? glimmer::ocr::read_text(backend, base)
                           : glimmer::ocr::read_text(backend, turned(base, i));
        if (!read) return std::nullopt;
        readings[i] = score_reading(read->words, i);
    }
    return decide_orientation(readings);
}

umbra::Picture turned(const umbra::Picture& image, uint8_t rotation) {
    return umbra::apply_exif_orientation(image, kTurns[rotation & 3]);
}

void record_vote(catalog::Connection& conn, int64_t photo_id, const OrientationVote& vote) {
    auto st = conn.prepare(
        "INSERT INTO photo_orientation(photo_id, suggested_rotation, confidence, voted_at) VALUES (?1,?2,?3, "
        "datetime('now','localtime')) ON CONFLICT(photo_id) DO UPDATE SET suggested_rotation=excluded.suggested_rotation, "
        "confidence=excluded.confidence, voted_at=excluded.voted_at");
    if (!st) return;
    st->bind(1, photo_id).bind(2, vote.label()).bind(3, static_cast<double>(vote.confidence));
    (void)st->run();
}

}  // namespace ocr
