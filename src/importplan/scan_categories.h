// The category each row of an import plan is expected to be filed under at Go, with a band
// saying how sure that expectation is, so that Review can count the rows by category before
// anything is imported. Only rows that bring a file in are categorised; the values stay on
// the rows (`category`, `category_band`).
//
// The choice, in order: what the user chose for these exact bytes before; a RAW file, a video
// or a Photoshop document by its name; a picture named as a screen capture; a picture whose
// EXIF names a camera or a capture time; a picture that cannot be decoded; and every other
// picture as the meme detector sees it, against the move threshold and the unsure band the
// import's routing will use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/meme_detector.h"
#include "settings/settings.h"

namespace importplan {

struct ExpectedCategory {
    std::string category;
    std::string band;
};

// What the meme detector said of a picture, as far as its expected category needs it.
struct MemeLook {
    uint8_t score = 0;
    meme_detector::MemeKind kind = meme_detector::MemeKind::none;
    bool routable = false;
};

// What the scan already learnt of a file when it read it: whether its EXIF names a camera
// or a capture time, whether it decoded, and (for a decoded picture without camera EXIF) what
// the meme detector said.
struct ReadLook {
    bool camera_exif = false;
    bool decodes = false;
    std::optional<MemeLook> meme;
};

// The move threshold (held to 50..100), the lower edge of the unsure band below it, and whether
// the import files anything by its look at all (`meme_auto_route`).
struct MemeThresholds {
    uint8_t move = 98;
    uint8_t unsure_from = 98;
    bool files = true;
    static MemeThresholds of(const settings::Settings& s);
};

// The category a picture's detection files it under: library, unsure, memes or screenshots,
// the band from its score.
ExpectedCategory category_of_look(const MemeLook& look, const MemeThresholds& t);
// By the file's path relative to the source ("folder/name", or the name alone at its top).
using ReadLooks = std::unordered_map<std::string, ReadLook>;

// The expected category of one file of the source. With `known`, the file is not read again.
std::optional<ExpectedCategory> expected_category(catalog::Connection& conn, const MemeThresholds& t,
                                                  const std::filesystem::path& file, const std::string& name,
                                                  const std::string& hash, const ReadLook* known = nullptr);

// Categorises the plan's rows still without a category, 300 at a time in id order, and
// answers how many it categorised. A stop or pause request ends it with the count so far.
// A file found in `known` is taken as the scan read it; any other is read here.
Result<int64_t> categorise_steward_rows(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id,
                                        const std::filesystem::path& source_root, const core::SharedFlag& stop,
                                        const core::SharedFlag& pause, const ReadLooks* known = nullptr);

}  // namespace importplan
