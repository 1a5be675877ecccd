// The first look at a newly imported photo: the analyses that run once its photo row is
// committed, each a named function that reads what preparation learned about the file and
// writes its own rows on the importer's connection. A module adds its analysis here from its
// own registration function, so the importer runs analyses of modules it may not include.
//
// Analysers run in the order they were added. Nothing here can fail an import: an analyser
// reports nothing back, and one that throws is named on the standard error stream and the
// next one runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "settings/settings.h"

namespace first_look {

// What text recognition found in one picture.
struct RecognizedText {
    std::string text;
    uint32_t word_count = 0;
    uint32_t line_count = 0;
    float text_density = 0;
    std::string lang;
    bool truncated = false;
    float coverage = 0;  // share of a 64 × 64 grid over the picture that the words touch
};

// What the meme detector said about a picture.
struct MemeVerdict {
    int64_t score = 0;    // 0..100
    std::string reasons;  // the detector's reasons text
    bool routable = false;
};

// The photo just imported and what preparation computed for it. A view for the length of
// one run: an analyser copies whatever it keeps.
struct NewPhoto {
    int64_t photo_id = 0;
    const std::filesystem::path& library_root;
    const settings::Settings& settings;
    std::string_view hash;
    // Where the photo's file was placed; empty when the catalog could not say.
    const std::filesystem::path& file;
    std::optional<uint32_t> width, height;
    const std::optional<MemeVerdict>& meme;
    const std::optional<RecognizedText>& text;
};

using Analyser = std::function<void(catalog::Connection&, const NewPhoto&)>;

// Adds an analyser after those already added. A name added again keeps its place and takes
// the new function, so a registration function may run more than once. Thread-safe.
void add(std::string name, Analyser analyser);
// Takes the named analyser out; nothing when there is none. Thread-safe.
void remove(std::string_view name);
// The names in the order they run.
std::vector<std::string> names();

// Runs every analyser on the photo, in order, each once.
void run_all(catalog::Connection& conn, const NewPhoto& photo);

}  // namespace first_look
