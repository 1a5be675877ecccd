#include "shell/assets.h"

#include <brotli/decode.h>

namespace shell {

namespace {

const EmbeddedAsset* lookup(std::string_view path, std::span<const EmbeddedAsset> table) {
    for (const auto& asset : table) {
        std::string_view p(asset.path);
        if (p.size() == path.size() + 1 && p.substr(1) == path) return &asset;
    }
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.original_size)
        return std::nullopt;
    return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

std::optional<ServedFile> serve_embedded(std::string_view request_path, std::span<const EmbeddedAsset> table) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string key = path.empty() ? std::string("index.html") : std::string(path);

    const EmbeddedAsset* found = lookup(key, table);
    if (!found) found = lookup(key + ".html", table);
    if (!found) found = lookup(key + "/index.html", table);
    if (!found) found = lookup("index.html", table);
    if (!found) return std::nullopt;

    auto body = decompress(*found);
    if (!body) return std::nullopt;
    ServedFile file;
    file.path = found->path;
    file.body = std::move(*body);
    file.content_type = content_type_for(file.path);
    file.is_html = file.path.ends_with(".html");
    return file;
}

}  // namespace shell
