#include "lightroom/develop_settings.h"

#include <expat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "lightroom/lrcat.h"
#include "metadata/expat_driver.h"

namespace lrcat {

namespace {

// The part after "crs:" of a qualified name, or none: the prefix is taken as written, no
// namespace is resolved.
std::optional<std::string_view> crs_key(std::string_view name) {
    constexpr std::string_view kPrefix = "crs:";
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
    return name.substr(kPrefix.size());
}

struct DevelopReader : xmp::ExpatText {
    std::map<std::string, std::string>* settings = nullptr;
    int depth = 0;
    std::optional<std::string> list_key;  // the crs element whose items are being gathered
    int list_depth = 0;
    std::vector<std::string> items;
    bool stopped = false;

    // Tested before every event: once the map is full nothing more is read.
    bool stop_here() {
        if (stopped) return true;
        if (settings->size() < kMaxDevelopSettings) return false;
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
        return true;
    }

    void start(const XML_Char* name, const XML_Char** atts) {
        if (stop_here()) return;
        for (const XML_Char** a = atts; a && a[0]; a += 2)
            if (const auto key = crs_key(a[0])) settings->emplace(std::string(*key), clip_text(a[1] ? a[1] : ""));
        if (empty_element_tag()) {
            skip_end = true;  // attributes only: an empty crs element never opens a list
            return;
        }
        ++depth;
        if (!list_key)
            if (const auto key = crs_key(name)) {
                list_key = std::string(*key);
                list_depth = depth;
                items.clear();
            }
    }

    void end() {
        if (stop_here()) return;
        if (list_key && depth == list_depth) {
            if (!items.empty()) {
                std::string joined;
                for (const auto& item : items) {
                    if (!joined.empty()) joined += ", ";
                    joined += item;
                }
                settings->emplace(*list_key, clip_text(joined));
            }
            list_key.reset();
            items.clear();
        }
        if (depth > 0) --depth;
    }

    void take_text(const std::string& t) {
        if (stop_here() || !list_key) return;
        const std::string_view item = core::trim_white_space(t);
        if (!item.empty()) items.emplace_back(item);
    }
};

}  // namespace

std::map<std::string, std::string> develop_settings(std::string_view packet) {
    std::map<std::string, std::string> settings;
    DevelopReader reader;
    reader.settings = &settings;
    (void)xmp::drive_expat(reader, packet);
    return settings;
}

std::optional<std::string> read_develop_settings(std::string_view packet) {
    const auto settings = develop_settings(packet);
    if (settings.empty()) return std::nullopt;
    core::Json out = core::Json::object();
    for (const auto& [key, value] : settings) out[key] = value;  // the map's order: bytes ascending
    return strict_json::dump_compact(out);
}

}  // namespace lrcat
