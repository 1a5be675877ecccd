/*
 * Makes an enlarged PNG of one photo by running overlapping tiles through a model and blending the
 * results. The path leads from a model that is ready (choose_enhance_model), through a checked and
 * opened session (open_enhancer), to enhance_photo, which reads, tiles, blends, encodes and places
 * the copy. The session carries the scale and tile sizes that the whole tile grid is derived from.
 * No catalog row is written directly here: the hooks passed to enhance_photo do the memory check,
 * the claim of the name and the noting of the file's identity, and the finished EnhancedCopy holds
 * what record_enhancement needs.
 */
#include "enhance/enhancer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/resample.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/sysinfo.h"
#include "umbra/picture.h"

namespace enhance {

namespace fs = std::filesystem;

namespace {

// Both lists are in order of preference: pick_feature_name takes the first of these names that the
// model offers.
constexpr std::array<std::string_view, 4> kInputNames{"pixel_values", "input", "x", "images"};
constexpr std::array<std::string_view, 4> kOutputNames{"reconstruction", "output", "output_0", "y"};
// The least divisor when the blended sums are turned into colours, so that a pixel with no weight
// gives black instead of a division by zero. Real weights stay above it at usual overlaps: a ramp
// of 128 output pixels has a corner weight of (0.5 / 128) squared, about 0.000015.
constexpr float kWeightFloor = 0.000001f;

std::vector<std::string> as_strings(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

// The next multiple of m at or above v: 200 with m = 64 gives 263 / 64 * 64 = 256, and 256 stays
// 256. An m of 0 means no constraint and must not reach the division.
uint32_t round_up(uint32_t v, uint32_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

// Sticks at the largest value instead of wrapping, because a wrapped product could look like a
// small memory need and pass the check. The division tests for overflow before multiplying.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}


}  // namespace

// The answer points at the catalog's own entry, not at a copy of it.
Result<const aicatalog::CatalogModel*> choose_enhance_model(const fs::path& models) {
    const aicatalog::InstalledIndex index = aicatalog::read_installed_index(models);
    const auto ready = [&](const aicatalog::CatalogModel& m) {
        return aicatalog::model_state(models, m, index).state == aicatalog::InstallState::Ready;
    };
    // The user's choice comes first, but one that is unknown or not ready is no error: the search
    // goes on to the first ready enhancement model in catalog order.
    if (index.active_enhance_model)
        if (const auto* chosen = aicatalog::find_model(*index.active_enhance_model); chosen && ready(*chosen))
            return chosen;
    for (const auto& m : aicatalog::catalog())
        if (m.kind == aicatalog::ModelKind::Enhance && ready(m)) return &m;
    return fail(std::string(kNoModelSentence));
}

// The outer loop runs over the expected names, so their order decides and not the model's: {"x",
// "input"} offered against kInputNames gives "input". None means that no expected name is offered.
std::optional<std::string> pick_feature_name(const std::vector<std::string>& offered,
                                             std::span<const std::string_view> expected) {
    for (const auto want : expected)
        if (std::find(offered.begin(), offered.end(), want) != offered.end()) return std::string(want);
    return std::nullopt;
}

// Everything is checked before a photo is touched: the files first, then the session, then its
// input and output names. The session keeps a pointer to `model`, so the model must outlive it.
Result<EnhancerSession> open_enhancer(const fs::path& models, const aicatalog::CatalogModel& model) {
    if (!model.enhance)
        return fail(fmt::format("“{}” is not a photo-enhancement model, so it cannot be used to enhance a photo.",
                                model.name));
    const aicatalog::InstalledIndex index = aicatalog::read_installed_index(models);
    std::optional<fs::path> enhancer_file;
    // Every listed file has to pass, not only the one that is opened, so a partly installed model
    // is refused here. The first file with the Enhancer role is the one opened.
    for (const auto& file : model.files) {
        const aicatalog::FileCheck check = aicatalog::check_model_file(models, model.id, file.file_name, index.files, true);
        if (std::holds_alternative<aicatalog::FileMissing>(check))
            return fail(fmt::format("“{}” is not completely installed — {} is missing. Install it again from the AI page.",
                                    model.name, file.file_name));
        if (const auto* refused = std::get_if<aicatalog::FileRefused>(&check)) return fail(refused->reason);
        if (file.role == aicatalog::FileRole::Enhancer && !enhancer_file)
            enhancer_file = models / std::string(model.id) / std::string(file.file_name);
    }
    if (!enhancer_file) return fail(fmt::format("“{}” has no enhancer file listed.", model.name));
    auto session = airuntime::open_session(*enhancer_file);
    if (!session) return fail(airuntime::runner_error_text(session.error()));
    const auto inputs = airuntime::model_input_names(**session);
    const auto input = pick_feature_name(inputs, kInputNames);
    if (!input) return fail(airuntime::feature_mismatch_message("picture input", as_strings(kInputNames), inputs));
    const auto outputs = airuntime::model_output_names(**session);
    const auto output = pick_feature_name(outputs, kOutputNames);
    if (!output) return fail(airuntime::feature_mismatch_message("picture output", as_strings(kOutputNames), outputs));
    EnhancerSession e;
    e.picture_input = *input;
    e.picture_output = *output;
    e.session = std::move(*session);
    e.on_graphics_card = false;
    e.model = &model;
    e.scale = model.enhance->scale;
    e.tile_size = model.enhance->tile_size;
    e.tile_overlap = model.enhance->tile_overlap;
    e.tile_multiple = model.enhance->tile_multiple;
    return e;
}

// Start positions along one side, such that the tiles cover it without reaching past its end. With
// tile 256, stride 240 and length 600 the loop gives 0 and 240, and the last tile is pulled back
// to 600 - 256 = 344, overlapping its neighbour by more than usual. A side no longer than one tile
// gets the single start 0.
std::vector<uint32_t> tile_starts(uint32_t tile, uint32_t stride, uint32_t length) {
    if (tile >= length) return {0};
    // A stride of 0 would never advance the loop. The 64-bit step and counter keep s + tile from
    // wrapping.
    const uint64_t step = std::max<uint32_t>(stride, 1);
    std::vector<uint32_t> out;
    for (uint64_t s = 0; s + tile < length; s += step) out.push_back(static_cast<uint32_t>(s));
    const uint32_t last = length - tile;
    if (out.empty() || out.back() != last) out.push_back(last);
    return out;
}

// The weight of position i (below extent) along one side of a tile, rising from each edge over
// `overlap` pixels. With extent 1024 and overlap 64, i = 0 gives 0.5 / 64 = 0.0078, i = 63 gives
// 0.992 and i = 64 gives 1. The added half keeps the edge above zero, so the photo's own border,
// covered by one tile alone, still divides out to its full colour.
float feather_weight(uint32_t i, uint32_t extent, uint32_t overlap) {
    // When the two ramps would meet or cross, the whole side gets equal weight.
    if (overlap == 0 || static_cast<uint64_t>(extent) <= 2ull * overlap) return 1.0f;
    const uint32_t d = std::min(i, extent - 1 - i);
    if (d < overlap) return (static_cast<float>(d) + 0.5f) / static_cast<float>(overlap);
    return 1.0f;
}

// Both ends are cut off before the cast, since converting a float outside the range of the integer
// type is undefined. 254.6 passes both tests and rounds to 255.
uint8_t to_level(float value) {
    if (!(value > 0.0f)) return 0;  // also NaN
    if (value >= 255.0f) return 255;
    return static_cast<uint8_t>(std::round(value));  // halves away from zero
}

// At a scale of 4, a 256×256 square should give 1024 × 1024 × 3 = 3145728 numbers. The widening to
// 64 bits comes first, so the product is not computed in 32.
std::string wrong_size(const EnhancerSession& s, std::size_t count, uint32_t pw, uint32_t ph) {
    const uint64_t expected = uint64_t{pw} * s.scale * ph * s.scale * 3;
    return fmt::format(
        "“{}” returned {} numbers for a {}×{} square where Orrerium expected {} — that is not the {}× enlargement this "
        "model is listed as. Nothing has been written.",
        s.model ? s.model->name : std::string_view("The model"), count, pw, ph, expected, s.scale);
}

// `planes` holds all red values, then all green, then all blue, each plane row by row, which is
// the {1, 3, height, width} shape given to the model. The result has the same layout at the
// enlarged size.
Result<std::vector<float>> run_tile(const EnhancerSession& s, std::span<const float> planes, uint32_t pw, uint32_t ph) {
    airuntime::FloatInput in{s.picture_input, {1, 3, static_cast<int64_t>(ph), static_cast<int64_t>(pw)},
                             std::vector<float>(planes.begin(), planes.end())};
    auto out = airuntime::run_model(*s.session, {std::move(in)}, {}, s.picture_output);
    if (!out) return fail(airuntime::runner_error_text(out.error()));
    const uint64_t expected = uint64_t{pw} * s.scale * ph * s.scale * 3;
    if (out->size() != expected) return fail(wrong_size(s, out->size(), pw, ph));
    return std::move(*out);
}

// Leaves rel_path empty, which keeps the rule that exactly one of path and error is set and makes
// record_enhancement ignore the copy.
EnhancedCopy photo_failure(const EnhanceTarget& t, std::string_view reason) {
    EnhancedCopy c;
    c.name = t.name;
    c.error = fmt::format("{}: {}", t.name, reason);
    c.photo_id = t.photo_id;
    return c;
}

// The need is 19 bytes for each output pixel. A 4000 × 3000 photo at 4× becomes 16000 × 12000, or
// 192 million pixels, and needs about 3.65 GB. These are the buffers enhance_photo allocates for
// the blended picture.
uint64_t copy_memory_need(uint32_t width, uint32_t height, uint32_t scale) {
    const uint64_t out_pixels = saturating_mul(saturating_mul(width, scale), saturating_mul(height, scale));
    // Three colour planes and a weight plane of 32-bit floats, and the 8-bit RGB result.
    return saturating_mul(out_pixels, 4 * sizeof(float) + 3);
}

Status copy_fits(const settings::Governor& governor, governor::Intent intent, uint64_t free, uint64_t model_need,
                 uint32_t w, uint32_t h, uint32_t scale) {
    const uint64_t copy = copy_memory_need(w, h, scale);
    // The model's own need is added on top, with the overflow tested by subtraction because the
    // sum itself would wrap.
    const uint64_t need =
        copy > std::numeric_limits<uint64_t>::max() - model_need ? std::numeric_limits<uint64_t>::max() : copy + model_need;
    auto room = airuntime::check_free_memory(governor, intent, free, need);
    if (room) return {};
    return fail(fmt::format("The {} × {} copy of this {} × {} photo would not fit in memory. {} Nothing has been written.",
                            uint64_t{w} * scale, uint64_t{h} * scale, w, h, room.error()));
}

// The governor is captured by value, so the returned check does not depend on the caller's object.
// Free memory and the current intent are read when the check is called, not when it is made.
RoomCheck memory_room_check(const settings::Governor& governor, uint64_t model_need, uint32_t scale) {
    return [governor, model_need, scale](uint32_t w, uint32_t h) -> Status {
        // A memory reading that is not available counts as 0 bytes free.
        const uint64_t free = platform::read_memory().available_bytes.value_or(0);
        return copy_fits(governor, governor::current_intent(), free, model_need, w, h, scale);
    };
}

// Needs session.model set, and an open session unless hooks.runner takes the model's place. The
// copy's file is created only in write_owned near the end, so the earlier returns leave no copy
// behind.
EnhancedCopy enhance_photo(const EnhancerSession& session, const fs::path& root, const EnhanceTarget& target,
                           const core::SharedFlag& stop, const EnhanceHooks& hooks) {
    // 1. The photo's bytes, proven against its row and held: the copy is made from them alone,
    // and their hash is the fingerprint of what was read. A link, another picture or a changed
    // file at the photo's place gives no copy.
    if (!target.proven)
        return photo_failure(target, target.unreadable.empty() ? std::string("its catalog row could not be read")
                                                               : target.unreadable);
    auto held = proven_read::read(*target.proven, file_guard::Act::Render);
    if (!held) return photo_failure(target, held.error().sentence);
    const std::string before = held->hash();

    // 2, 3. Where the copy goes, and whether it may go there.
    const std::string rel = copy_rel_path(target.key, session.model->id);
    const fs::path destination = absolute_of(root, rel);
    // Asked before decoding, so that a destination that is refused costs no model run. It is asked
    // again just before writing, because the tiles can take long.
    if (auto ok = check_destination(root, destination, target.source); !ok) return photo_failure(target, ok.error());

    // 4, 5. The picture, within the size limit and the memory there is.
    auto decoded = decode::decode_held(*held);
    if (!decoded) return photo_failure(target, decoded.error().sentence());
    held = std::unexpected(file_guard::Refusal{});  // the picture is all that is needed of the bytes now
    const umbra::Picture picture = umbra::to_rgb8(*decoded);
    decoded = umbra::Picture{};  // the decoder's own layout is not needed any more
    const uint32_t W = picture.width, H = picture.height;
    const uint32_t s = session.scale;
    // The tile loop reads three bytes for each pixel straight from this buffer, so it must hold at
    // least W × H × 3 of them.
    if (W == 0 || H == 0 || picture.data.size() < std::size_t{W} * H * 3)
        return photo_failure(target, "the decoder gave an empty picture. Nothing has been written.");
    if (uint64_t{W} * H > kMaxSourcePixels)
        return photo_failure(
            target, fmt::format("This photo is {:.0f} megapixels, and Orrerium will not enhance anything over {:.0f}. At "
                                "{}× that would be a picture no computer here could hold. Nothing has been written.",
                                static_cast<double>(uint64_t{W} * H) / 1e6, static_cast<double>(kMaxSourcePixels) / 1e6,
                                s));
    // The size is known only after decoding, and the four large float planes are not allocated
    // yet, so this is the point to refuse. Without the hook no memory check is made.
    if (hooks.room)
        if (auto room = hooks.room(W, H); !room) return photo_failure(target, room.error());

    // 6, 7. The tile grid.
    const uint32_t OW = W * s, OH = H * s;
    // A tile is at least one multiple wide, even when the listed tile size is smaller.
    const uint32_t T = std::max(session.tile_size, session.tile_multiple);
    // An overlap as large as the tile would make the unsigned subtraction give 0 or wrap, so the
    // step falls back to 1. With T = 256 and an overlap of 16 the stride is 240.
    const uint32_t stride = session.tile_overlap >= T ? 1 : T - session.tile_overlap;
    const uint32_t m = session.tile_multiple;
    // The overlap is given in source pixels, but the feathering is done on the enlarged tile: 16
    // at 4× is 64.
    const uint32_t ov = session.tile_overlap * s;
    const std::vector<uint32_t> ys = tile_starts(T, stride, H);
    const std::vector<uint32_t> xs = tile_starts(T, stride, W);
    // tw and th are the part of a tile that holds photo, pw and ph the padded size the model sees,
    // and rw and rh the enlarged part that is kept. For a photo 200 wide, with T = 256, a multiple
    // of 64 and 4×, tw is 200, pw is 256 and rw is 800. Since tile_starts keeps each tile inside
    // the photo, one set of sizes, weights and buffers serves all tiles.
    const uint32_t tw = std::min(T, W), th = std::min(T, H);
    const uint32_t pw = round_up(tw, m), ph = round_up(th, m);
    const uint32_t rw = tw * s, rh = th * s;

    const std::size_t out_pixels = std::size_t{OW} * OH;
    std::vector<float> red(out_pixels, 0.0f), green(out_pixels, 0.0f), blue(out_pixels, 0.0f), weight(out_pixels, 0.0f);
    std::vector<float> wx(rw), wy(rh);
    for (uint32_t x = 0; x < rw; ++x) wx[x] = feather_weight(x, rw, ov);
    for (uint32_t y = 0; y < rh; ++y) wy[y] = feather_weight(y, rh, ov);

    std::vector<float> planes(std::size_t{3} * pw * ph);
    const std::size_t plane = std::size_t{pw} * ph;
    for (const uint32_t y0 : ys) {
        for (const uint32_t x0 : xs) {
            // 8.1 A stop between tiles: nothing has been written yet.
            if (core::raised(stop)) return photo_failure(target, "cancelled");
            // 8.2, 8.3 The tile, its padding repeating its last column and row.
            for (uint32_t r = 0; r < ph; ++r) {
                const uint32_t sy = std::min(y0 + std::min(r, th - 1), H - 1);
                const uint8_t* row = picture.data.data() + std::size_t{sy} * W * 3;
                for (uint32_t c = 0; c < pw; ++c) {
                    // With tw = 200 and pw = 256, columns 200 to 255 all read column x0 + 199.
                    // Repeating the edge avoids a hard border that the model could carry into the
                    // kept part.
                    const uint32_t sx = std::min(x0 + std::min(c, tw - 1), W - 1);
                    const uint8_t* px = row + std::size_t{sx} * 3;
                    const std::size_t at = std::size_t{r} * pw + c;
                    planes[at] = static_cast<float>(px[0]) / 255.0f;
                    planes[plane + at] = static_cast<float>(px[1]) / 255.0f;
                    planes[2 * plane + at] = static_cast<float>(px[2]) / 255.0f;
                }
            }
            // 8.4 Through the model.
            auto out = hooks.runner ? hooks.runner(planes, pw, ph) : run_tile(session, planes, pw, ph);
            if (!out) return photo_failure(target, out.error());
            const uint64_t opw = uint64_t{pw} * s, oph = uint64_t{ph} * s;
            // A runner from the hooks does not go through run_tile, so the count is checked here
            // too before the loops index into the output.
            if (out->size() != opw * oph * 3) return photo_failure(target, wrong_size(session, out->size(), pw, ph));
            // 8.5–8.7 The enlargement of the tile itself, weighted into the whole.
            const std::size_t oplane = static_cast<std::size_t>(opw * oph);
            // Rows of the output are opw long but only rw of each are used, which drops the
            // enlarged padding: with rw = 800 and opw = 1024 the last 224 are skipped.
            for (uint32_t y = 0; y < rh; ++y) {
                const uint64_t oy = uint64_t{y0} * s + y;
                if (oy >= OH) continue;
                for (uint32_t x = 0; x < rw; ++x) {
                    const uint64_t ox = uint64_t{x0} * s + x;
                    if (ox >= OW) continue;
                    // The two side weights multiply into the pixel's weight. It is summed beside
                    // the colours, so the later division is right however many tiles overlap
                    // there.
                    const float w = wx[x] * wy[y];
                    const std::size_t from = static_cast<std::size_t>(uint64_t{y} * opw + x);
                    const std::size_t to = static_cast<std::size_t>(oy * OW + ox);
                    red[to] += (*out)[from] * w;
                    green[to] += (*out)[oplane + from] * w;
                    blue[to] += (*out)[2 * oplane + from] * w;
                    weight[to] += w;
                }
            }
        }
    }

    // 9. The 8-bit picture.
    umbra::Picture result;
    result.width = OW;
    result.height = OH;
    result.layout = umbra::PixelLayout::Rgb8;
    result.data.resize(out_pixels * 3);
    for (std::size_t i = 0; i < out_pixels; ++i) {
        // Dividing by the summed weight gives the weighted mean. A red of 0.5 at weight 0.25 and
        // 0.7 at weight 0.75 add up to 0.65 over 1.0, which becomes 165.75 and rounds to 166.
        const float wsum = std::max(weight[i], kWeightFloor);
        result.data[i * 3] = to_level(red[i] / wsum * 255.0f);
        result.data[i * 3 + 1] = to_level(green[i] / wsum * 255.0f);
        result.data[i * 3 + 2] = to_level(blue[i] / wsum * 255.0f);
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do. The photo is
    // read again and the PNG encoded next.
    std::vector<float>().swap(red);
    std::vector<float>().swap(green);
    std::vector<float>().swap(blue);
    std::vector<float>().swap(weight);

    // 10. The photo must still be what was read: a copy of bytes the photo no longer holds is
    // not its enhanced copy. Asked before the copy takes its name, so that nothing placed has
    // to be taken back.
    auto after = proven_read::read(*target.proven, file_guard::Act::Render);
    // A second read that fails counts as a change as well.
    if (!after || after->hash() != before)
        return photo_failure(target,
                             fmt::format("the best copy at {} changed while it was being read. The enhanced copy was "
                                         "thrown away. Nothing Orrerium does writes to that file, so something else on "
                                         "this computer did.",
                                         target.source.string()));
    after = std::unexpected(file_guard::Refusal{});

    // 11. Written under the run's own staging name, proven, and renamed into place without
    // replacing anything, its name and identity recorded first. The folder is made and held
    // from the library folder down, no link followed, and the copy goes in through that very
    // folder: one renamed away while the picture is encoded, and a link to another place put at
    // its path (or at a folder above it), leads nothing of the copy out of the library.
    auto into = library::hold_folder_in_library(root, destination.parent_path(), /*make=*/true);
    if (!into)
        return photo_failure(target, fmt::format("could not create {}: {}", destination.parent_path().string(),
                                                 into.error()));
    // The folder exists by now, so its links can be resolved, and a file may have appeared at the
    // destination since the first check.
    if (auto ok = check_destination(root, destination, target.source); !ok) return photo_failure(target, ok.error());
    auto png = imaging::png_bytes(result);
    if (!png) return photo_failure(target, fmt::format("could not write the enhanced copy: the PNG encoder could not write {}",
                                                       destination.string()));
    // The claim comes after the encoding, so a failed encoding leaves no claim open. From here on
    // a failure can leave one, which clear_unrecorded_copies settles.
    auto token = hooks.claim ? hooks.claim(rel) : own_file::new_token();
    if (!token) return photo_failure(target, fmt::format("could not record the enhanced copy before writing it: {}", token.error()));
    const own_file::RecordIdentity nothing_to_record = [](const own_file::Identity&) -> Status { return {}; };
    auto placed = own_file::write_owned(*into, destination.filename().string(), *token,
                                        std::string_view(reinterpret_cast<const char*>(png->data()), png->size()),
                                        hooks.placed ? hooks.placed : nothing_to_record);
    if (!placed) {
        // Another file can take the name after the check above. It is not replaced, and the
        // message tells the user what to do.
        if (placed.error().kind == own_file::PlaceFailure::Taken)
            return photo_failure(target, fmt::format("an enhanced copy is already at {} — remove it first if you want a "
                                                     "different one",
                                                     destination.string()));
        return photo_failure(target, fmt::format("could not finish the enhanced copy: {}", placed.error().message));
    }
    // The rows will name the copy by its path: while that path no longer leads to the folder
    // the copy went into (renamed away meanwhile, another folder or a link put at its name),
    // no row could find it there, so the copy is taken back, as the very file placed.
    if (!library::still_at_its_path(root, destination.parent_path(), *into)) {
        // Removal goes through the held folder and the placed file's identity, not through the
        // path, which now leads elsewhere. A result of 0 means the file is gone.
        const int removed =
            file_acts::remove_identified(into->fd(), into->path(), destination.filename().string(), *placed);
        return photo_failure(target, fmt::format("the folder of the enhanced copy, {}, was moved while the copy was "
                                                 "being written, so the copy was {}. Nothing else was changed.",
                                                 destination.parent_path().string(),
                                                 removed == 0 ? "thrown away" : "left where that folder went"));
    }
    const uint64_t bytes = placed->size;

    EnhancedCopy c;
    c.name = target.name;
    c.source_sha = before;
    c.rel_path = rel;
    c.photo_id = target.photo_id;
    c.bytes = bytes;
    // Hashed from the same bytes that were handed to write_owned, without reading the file back.
    c.content_hash = platform::blake3_hex(std::span<const uint8_t>(png->data(), png->size()));
    c.src_width = W;
    c.src_height = H;
    c.out_width = OW;
    c.out_height = OH;
    return c;
}

}  // namespace enhance
