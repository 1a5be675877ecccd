// What one photo's XMP sidecar says, in plain words: looked for beside the library copy,
// then the protected copy, then the file it came from; the first readable one is shown,
// grouped, with the fields that could move into the photo marked. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace sidecarview {

struct SidecarViewField {
    std::string code;
    std::string label;
    std::optional<std::string> value;
    bool portable = false;
};

struct SidecarViewGroup {
    std::string code;
    std::string label;
    std::vector<SidecarViewField> fields;
};

struct SidecarView {
    bool found = false;
    std::optional<std::string> sidecar_path;
    std::vector<SidecarViewGroup> groups;
    int64_t total = 0;
    bool empty = false;
    std::optional<std::string> notice;
    std::string checked_at;
};
void to_json(core::Json& j, const SidecarView& v);

SidecarView notice_view(std::string notice);
SidecarViewField make_field(std::string code, std::string label, std::optional<std::string> value, bool portable);
std::string repeat_symbol(std::string_view symbol, int64_t n);

// The view of a sidecar's text (exposed for tests; `path` is what the view names).
SidecarView view_of_text(const std::string& path, std::string_view text);

Result<SidecarView> view_for_photo(const command::State& state, int64_t photo_id);

Result<SidecarView> sidecar_view_for_photo(command::CallContext& ctx, int64_t photo_id);

}  // namespace sidecarview
