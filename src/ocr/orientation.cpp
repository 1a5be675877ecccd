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

namespace {

// A box of a width × height picture as it lies once the picture is turned clockwise.
template <class Box>
Box turned_box(Box b, uint32_t width, uint32_t height, uint8_t rotation) {
    Box t = b;
    switch (rotation & 3) {
        case 1:
            t.x = height - std::min(height, b.y + b.height);
            t.y = b.x;
            t.width = b.height;
            t.height = b.width;
            break;
        case 2:
            t.x = width - std::min(width, b.x + b.width);
            t.y = height - std::min(height, b.y + b.height);
            break;
        case 3:
            t.x = b.y;
            t.y = width - std::min(width, b.x + b.width);
            t.width = b.height;
            t.height = b.width;
            break;
        default: break;
    }
    return t;
}

uint64_t gap_between(const glimmer::ocr::TextRegion& a, const glimmer::ocr::TextLine& l) {
    const auto apart = [](uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) -> uint64_t {
        if (b0 >= a1) return b0 - a1;
        if (a0 >= b1) return a0 - b1;
        return 0;
    };
    return apart(a.x, uint64_t{a.x} + a.width, l.x, uint64_t{l.x} + l.width) +
           apart(a.y, uint64_t{a.y} + a.height, l.y, uint64_t{l.y} + l.height);
}

}  // namespace

glimmer::ocr::TextFinding turned(const glimmer::ocr::TextFinding& finding, uint32_t width, uint32_t height,
                                 uint8_t rotation) {
    glimmer::ocr::TextFinding out = finding;
    for (auto& l : out.lines) {
        l = turned_box(l, width, height, rotation);
        if (rotation & 1) l.vertical = !l.vertical;
    }
    for (auto& r : out.regions) r = turned_box(r, width, height, rotation);
    std::sort(out.regions.begin(), out.regions.end(), [](const auto& a, const auto& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return out;
}

std::optional<VoteSample> vote_sample(const glimmer::ocr::TextFinding& finding, uint32_t width, uint32_t height) {
    const auto& lines = finding.lines;
    if (lines.empty() || width == 0 || height == 0) return std::nullopt;
    // Which way the text runs: the glyphs of a line chain into one long run, while glyphs of
    // lines above each other chain only where they happen to line up (a left margin), so the
    // way of the long runs wins, each run weighing the square of its glyphs.
    double across = 0, up_down = 0;
    for (const auto& l : lines) (l.vertical ? up_down : across) += static_cast<double>(l.marks) * l.marks;
    const bool vertical = up_down > across;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].vertical == vertical && (!best || lines[i].marks > lines[*best].marks)) best = i;
    const auto& first = lines[*best];
    glimmer::ocr::TextRegion box{first.x, first.y, first.width, first.height};
    uint32_t marks = first.marks;
    if (2 * marks > 3 * kSampleMarks) {
        // A long line: its first part holds glyphs enough.
        const double part = static_cast<double>(kSampleMarks) / marks;
        if (first.vertical)
            box.height = std::max<uint32_t>(1, static_cast<uint32_t>(box.height * part));
        else
            box.width = std::max<uint32_t>(1, static_cast<uint32_t>(box.width * part));
        marks = kSampleMarks;
    }
    std::vector<bool> taken(lines.size(), false);
    taken[*best] = true;
    const uint64_t reach = 3ull * std::max<uint32_t>(first.glyph, 1);
    for (int more = 0; marks < kSampleMarks && more < 5; ++more) {
        std::optional<std::size_t> next;
        uint64_t nearest = reach + 1;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (taken[i] || lines[i].vertical != first.vertical) continue;
            if (const uint64_t d = gap_between(box, lines[i]); d < nearest) {
                nearest = d;
                next = i;
            }
        }
        if (!next) break;
        taken[*next] = true;
        const auto& l = lines[*next];
        const uint32_t x1 = std::max(box.x + box.width, l.x + l.width), y1 = std::max(box.y + box.height, l.y + l.height);
        box.x = std::min(box.x, l.x);
        box.y = std::min(box.y, l.y);
        box.width = x1 - box.x;
        box.height = y1 - box.y;
        marks += l.marks;
    }
    // Room around the glyphs, short of the lines above and below.
    const uint32_t m = first.glyph / 3 + 2;
    const uint32_t x0 = box.x > m ? box.x - m : 0, y0 = box.y > m ? box.y - m : 0;
    const uint32_t x1 = std::min(width, box.x + box.width + m), y1 = std::min(height, box.y + box.height + m);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return VoteSample{{x0, y0, x1 - x0, y1 - y0}, first.vertical};
}

std::optional<OrientationVote> vote_on_sample(const umbra::Picture& image, const VoteSample& sample,
                                              const glimmer::ocr::OcrBackend& backend) {
    umbra::Picture part = glimmer::ocr::cut_out(image, sample.region);
    if (part.width == 0 || part.height == 0) return std::nullopt;
    // The sample at the scale the picture's own reduced copy would have.
    const auto [w, h] = orientation_copy_size(image.width, image.height);
    if (w != image.width || h != image.height) {
        const double scale = std::min(static_cast<double>(w) / image.width, static_cast<double>(h) / image.height);
        const auto side = [&](uint32_t v) {
            return static_cast<uint32_t>(std::max<double>(1.0, std::round(static_cast<double>(v) * scale)));
        };
        part = umbra::resize_linear(part, side(part.width), side(part.height));
    }
    std::array<RotationReading, 4> readings;
    for (uint8_t i = 0; i < 4; ++i) {
        readings[i] = RotationReading{0, 0, i};
        if ((i % 2 == 1) != sample.vertical) continue;
        auto read = i == 0 ? glimmer::ocr::read_text(backend, part) : glimmer::ocr::read_text(backend, turned(part, i));
        if (!read) return std::nullopt;
        readings[i] = score_reading(read->words, i);
    }
    return decide_orientation(readings);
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
