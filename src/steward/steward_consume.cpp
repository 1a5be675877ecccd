#include "steward/steward_consume.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/strict_json.h"

namespace steward_consume {

namespace {

// Larger than any record the program writes; a bigger file is not one.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

std::optional<int64_t> signed_field(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

std::optional<std::string> text_field(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<ModelInstallRecord> read_install_record(const std::filesystem::path& folder) {
    const auto file = folder / "install.json";
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxRecordBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !strict_json::within_depth(text)) return std::nullopt;
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const core::Json& o = doc->value;
    ModelInstallRecord r;
    auto model_version = signed_field(o, "model_version");
    auto installed_at = signed_field(o, "installed_at_unix");
    auto from_version = signed_field(o, "from_version");
    auto trained_on = signed_field(o, "trained_on");
    auto trained_at = text_field(o, "trained_at");
    auto notes = text_field(o, "notes");
    auto zip = text_field(o, "zip_sha256");
    if (!model_version || !installed_at || !from_version || !trained_on || !trained_at || !notes || !zip)
        return std::nullopt;
    r.model_version = *model_version;
    r.installed_at_unix = *installed_at;
    r.from_version = *from_version;
    r.trained_on = *trained_on;
    r.trained_at = std::move(*trained_at);
    r.notes = std::move(*notes);
    r.zip_sha256 = std::move(*zip);
    return r;
}

}  // namespace steward_consume
