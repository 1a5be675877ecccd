// Making one enhanced copy: which installed model enhances, the model opened as a session
// with a picture input and output the program knows, and the tiled enhancement of one photo.
//
// The picture is cut into overlapping square tiles (padded to the model's multiple by
// repeating the tile's last column and row); each tile goes through the model on its own, the
// enlargement of the padding is cut off, and the tiles are put back with linear feathering
// across the overlaps, so that overlapping weights always sum to one. The source is
// fingerprinted before it is read and again after the copy is written; a copy of a source
// that changed meanwhile is thrown away. The copy is written as `.png.part` and renamed into
// place without replacing anything.
//
// Everything runs on the calling thread, one model evaluation at a time; the session is used
// by one call at a time. Every failure is a sentence.
#pragma once

#include "library/own_file.h"
#include "library/proven_read.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "core/result.h"
#include "core/threads.h"
#include "enhance/copies.h"
#include "governor/governor.h"
#include "settings/settings.h"

namespace enhance {

inline constexpr uint64_t kMaxSourcePixels = 60'000'000;

// The sentences the job and the status give for why enhancement cannot run.
inline constexpr std::string_view kAiOffSentence =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them on "
    "in Settings when you want them — every other part of the app is unaffected either way.";
inline constexpr std::string_view kLowPowerSentence =
    "Enhancing is switched off in Low power mode. It is the heaviest thing Orrerium does to a photo, and Low power "
    "exists to keep the app off your battery and your fans. Switch to Balanced or Maximum in Settings and it becomes "
    "available again.";
inline constexpr std::string_view kNoModelSentence =
    "No photo-enhancement model is installed, so there is nothing to enhance with. Go to the AI page and install one — "
    "Orrerium will tell you how big it is before it downloads anything.";

// An installed enhancement model opened for a run.
struct EnhancerSession {
    std::string picture_input;
    std::string picture_output;
    airuntime::Session session;
    bool on_graphics_card = false;
    const aicatalog::CatalogModel* model = nullptr;
    uint32_t scale = 0, tile_size = 0, tile_overlap = 0, tile_multiple = 0;
};

// The user's enhancement choice when it names a ready catalog model, else the first ready
// enhancement model in catalog order, else the sentence asking to install one.
Result<const aicatalog::CatalogModel*> choose_enhance_model(const std::filesystem::path& models);

// The model's files checked in full against the index, the enhancer file opened, and its
// picture input and output found among the names the program knows.
Result<EnhancerSession> open_enhancer(const std::filesystem::path& models, const aicatalog::CatalogModel& model);

// The first of `expected`, in that order, that `offered` holds.
std::optional<std::string> pick_feature_name(const std::vector<std::string>& offered,
                                             std::span<const std::string_view> expected);

// Start offsets of tiles of side `tile` along an axis of `length`: [0] when the tile covers
// it; else 0, stride, 2·stride, … while start + tile < length, then length − tile.
std::vector<uint32_t> tile_starts(uint32_t tile, uint32_t stride, uint32_t length);

// The feathering factor at position `i` of a kept extent `extent` with an output overlap
// `overlap`: a linear ramp (d + 0.5) / overlap within `overlap` of either edge, 1 elsewhere,
// and 1 throughout when the overlap is 0 or the extent at most twice it.
float feather_weight(uint32_t i, uint32_t extent, uint32_t overlap);

// Rounds to the nearest whole level, halves away from zero, held to 0..255.
uint8_t to_level(float value);

// One padded tile through the model: three planes of pw × ph values in; pw·s × ph·s × 3
// values out, or the sentence (a wrong count says so, naming the sizes).
using TileRunner = std::function<Result<std::vector<float>>(std::span<const float> planes, uint32_t pw, uint32_t ph)>;
Result<std::vector<float>> run_tile(const EnhancerSession& session, std::span<const float> planes, uint32_t pw,
                                    uint32_t ph);
// The sentence for a tile whose answer holds `count` numbers.
std::string wrong_size(const EnhancerSession& session, std::size_t count, uint32_t pw, uint32_t ph);

// One photo to enhance.
struct EnhanceTarget {
    std::string name;  // original file name
    std::string key;   // content hash, or the id as 16 hexadecimal digits
    std::filesystem::path source;  // the best copy's place, as the user is told it
    int64_t photo_id = 0;
    // The photo's row and the folders its file may lie under: the copy is made from the bytes
    // this row proves (library/proven_read.h), never from whatever stands at `source` by now.
    // None when the row could not be read (`unreadable` says why): the photo then fails.
    std::optional<proven_read::Source> proven;
    std::string unreadable;
};

EnhancedCopy photo_failure(const EnhanceTarget& target, std::string_view reason);

// Bytes needed to make the copy of a W × H picture at `scale` (the four working planes and
// the 8-bit result), saturating.
uint64_t copy_memory_need(uint32_t width, uint32_t height, uint32_t scale);

// Asked once the photo is decoded, before the big working planes are made: nothing, or the
// sentence why the copy cannot be made now.
using RoomCheck = std::function<Status(uint32_t width, uint32_t height)>;
// Whether the copy of a W × H picture at `scale` may be made with `free` bytes free: the
// model's own need plus the copy's within the governor's share, or the sentence naming the
// sizes. Nothing is refused when the free memory is unknown (0).
Status copy_fits(const settings::Governor& governor, governor::Intent intent, uint64_t free, uint64_t model_need,
                 uint32_t width, uint32_t height, uint32_t scale);
// The room check of a run: `copy_fits` with the memory free at that moment.
RoomCheck memory_room_check(const settings::Governor& governor, uint64_t model_need, uint32_t scale);

struct EnhanceHooks {
    TileRunner runner;  // the session's own run when empty
    RoomCheck room;     // nothing is refused for memory when empty
    // The copy's name is recorded before its file is created (answering the token of the one
    // staging name it is written under), and the staged file's identity before it takes that
    // name, so that whatever a kill leaves is known as the run's own. A fresh token,
    // recorded nowhere, when empty.
    std::function<Result<std::string>(const std::string& rel_path)> claim;
    own_file::RecordIdentity placed;
};

// The enhanced copy of one photo; never fails as a call: a failure is the copy's `error`.
EnhancedCopy enhance_photo(const EnhancerSession& session, const std::filesystem::path& root,
                           const EnhanceTarget& target, const core::SharedFlag& stop, const EnhanceHooks& hooks = {});

}  // namespace enhance
