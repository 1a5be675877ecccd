// The develop settings of an XMP packet on any text: never a crash, never more settings than
// the bound allows beyond one tag's attributes, every value clipped, and the JSON text a
// strict reader takes as an object of as many strings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strict_json.h"
#include "lightroom/develop_settings.h"
#include "lightroom/lrcat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = lrcat::develop_settings(text);
    // One tag can carry at most one attribute per seven bytes of input ("crs:a=''" less one).
    if (settings.size() > lrcat::kMaxDevelopSettings + size / 7) std::abort();
    for (const auto& [key, value] : settings)
        if (key.empty() || value.size() > lrcat::kClipBytes) std::abort();
    const auto json = lrcat::read_develop_settings(text);
    if (json.has_value() == settings.empty()) std::abort();
    if (json) {
        const auto doc = strict_json::parse(*json);
        if (!doc || !doc->value.is_object() || doc->value.size() != settings.size()) std::abort();
        for (const auto& item : doc->value.items())
            if (!item.value().is_string()) std::abort();
    }
    return 0;
}
