// The front end's files, built into the program Brotli-compressed, and how a request path
// finds its file: unknown paths fall back to the page, so every page key loads the app.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
    const char* path;  // request path with its leading "/"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// The table generated from the front end's build.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedFile {
    std::string path;  // the table path that answered
    std::string body;
    std::string content_type;
    bool is_html = false;
};

// `request_path` is already percent-decoded (the HTTP layer does that). Empty when even the
// page is missing from the table, or its data cannot be decompressed.
std::optional<ServedFile> serve_embedded(std::string_view request_path, std::span<const EmbeddedAsset> table);

std::string content_type_for(std::string_view path);

}  // namespace shell
