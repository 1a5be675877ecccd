// The photo detail view's description panel: the photo's plain-words description, why
// there is no scene description, and whether the description has been written into the
// photo's full-quality copy. It only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "metadata/photo_facts.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace browse {

inline constexpr const char* kSceneReason =
    "Orrerium has no scene-description model, so it cannot tell you what a photo is OF. What you see below is "
    "assembled from your camera's own metadata and any text read out of the image \u2014 every word of it is "
    "checkable against the file itself.";

inline constexpr const char* kEmbedNote =
    "A Full-Quality Copy can be self-describing, or it can be a byte-for-byte copy of the file your camera wrote, but "
    "for an adopted camera JPEG it cannot be both. Orrerium already writes your OWN metadata into it \u2014 a rating, "
    "a keyword or a title is enough \u2014 so a described photo's full copy is not byte-identical to the camera's "
    "file whatever this is set to. This switch decides one further thing: whether Orrerium's own machine-written "
    "description goes in as well. It ships off.";

// Whether the description is in the full copy: "nothing_to_write", "switch_off",
// "no_full_copy", "not_a_jpeg_copy" (with the copy's extension in capitals), "written" or
// "not_written_yet".
struct EmbedState {
    std::string state;
    std::optional<std::string> ext;
    bool operator==(const EmbedState&) const = default;
};
void to_json(core::Json& j, const EmbedState& e);

// The command's answer for a photo that can be read.
struct PhotoDescriptionAnswer {
    metadata::PhotoDescription description;
    EmbedState embed;
};
void to_json(core::Json& j, const PhotoDescriptionAnswer& a);

// Decides the write-back state of a described photo on an open catalog, reading the
// auto-describe switch from its process-wide copy.
EmbedState embed_state(catalog::Connection& conn, int64_t photo_id, const metadata::PhotoDescription& description);

// ---- command: the answer, or null when the photo is not in the catalog (or its row
// cannot be read).
Result<core::Json> photo_description(command::CallContext& ctx, int64_t photo_id);

void register_commands(command::CommandTable& table);

}  // namespace browse
