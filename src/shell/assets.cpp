/*
 * Answers a request for a front-end file from a table held in memory. serve_embedded ties the
 * steps together: it turns the path into a table key with fallbacks, picks an encoding from the
 * request header, points at the stored bytes or unpacks them, and derives the tag, type and
 * caching rule from the entry that answered. none_match works apart from it, comparing a request
 * header with a tag built there.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace shell {

namespace {

// Table paths carry a leading "/" and the argument does not: "app.js" has 6 characters and matches
// "/app.js" with 7. The result points into the table, so it is valid as long as the table is.
const EmbeddedAsset* lookup(std::string_view path, std::span<const EmbeddedAsset> table) {
    for (const auto& asset : table) {
        std::string_view p(asset.path);
        if (p.size() == path.size() + 1 && p.substr(1) == path) return &asset;
    }
    return nullptr;
}

// FNV-1a over the stored Brotli bytes and the file's size: every encoding is made from
// those bytes at build time, so they name the file's content. The stored files are small
// (the largest is a few hundred kilobytes packed), so this is worked out at each request
// rather than kept.
uint64_t content_hash(const EmbeddedAsset& asset) {
    uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](unsigned char byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    for (std::size_t i = 0; i < asset.brotli_size; ++i) mix(asset.brotli[i]);
    // Mixes the size in as eight bytes, lowest first: 258 gives 2, 1 and six zeros. Widening to 64
    // bits first keeps the larger shifts valid where size_t is narrower.
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(uint64_t(asset.original_size) >> shift));
    return h;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char from a
// header can hold.
bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A weight as HTTP writes it, in thousandths: "0", "0.5", "1", "1.000". Anything else is
// malformed, and a malformed weight accepts nothing.
int weight_of(std::string_view text) {
    text = trim(text);
    // Five characters is the longest valid form, a digit, a point and three decimals. "0.1234" has
    // six and is refused, which also keeps `scale` from reaching zero while digits remain.
    if (text.empty() || text.size() > 5) return 0;
    if (text[0] != '0' && text[0] != '1') return 0;
    int whole = text[0] - '0';
    int thousandths = 0;
    if (text.size() > 1) {
        if (text[1] != '.') return 0;
        // Each decimal counts a tenth of the one before: "0.25" gives 2 * 100 + 5 * 10 = 250.
        int scale = 100;
        for (std::size_t i = 2; i < text.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
            thousandths += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    const int weight = whole * 1000 + thousandths;
    // Catches a weight above one: "1.001" adds up to 1001 and so accepts nothing.
    return weight > 1000 ? 0 : weight;
}

}  // namespace

Encoding choose_encoding(std::string_view accept_encoding) {
    // -1: not named in the header.
    int br = -1, gzip = -1, any = -1;
    std::string_view rest = accept_encoding;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view coding = trim(item.substr(0, semicolon));
        // A coding listed without a weight counts as fully accepted.
        int weight = 1000;
        if (semicolon != std::string_view::npos) {
            std::string_view params = item.substr(semicolon + 1);
            while (!params.empty()) {
                const auto next = params.find(';');
                const std::string_view param = trim(params.substr(0, next));
                params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
                // Other parameters are passed over, and if "q" is repeated the last one counts.
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                    weight = weight_of(param.substr(2));
            }
        }
        // A coding named twice keeps its highest weight; "x-gzip" is the old name for gzip. Empty
        // items and unknown codings match no branch and drop out.
        if (same_word(coding, "br")) br = std::max(br, weight);
        else if (same_word(coding, "gzip") || same_word(coding, "x-gzip")) gzip = std::max(gzip, weight);
        else if (coding == "*") any = std::max(any, weight);
    }
    // Done after the loop because "*" may stand anywhere in the list. It fills in only codings
    // that were not named: "br;q=0, *" leaves br at 0 and lifts gzip to 1000, so gzip is sent.
    if (br < 0) br = any;
    if (gzip < 0) gzip = any;
    // Testing for more than zero rules out both -1, not named, and 0, refused.
    if (br > 0 && br >= gzip) return Encoding::brotli;
    if (gzip > 0) return Encoding::gzip;
    return Encoding::identity;
}

std::string_view ServedFile::content_encoding() const {
    switch (encoding) {
        case Encoding::brotli:
            return "br";
        case Encoding::gzip:
            return "gzip";
        case Encoding::identity:
            break;
    }
    return {};
}

bool none_match(std::string_view header, std::string_view etag) {
    header = trim(header);
    if (header == "*") return true;
    // A match is remembered, not returned at once, because a malformed remainder must still turn
    // the answer to false: with the tag "a", the header "a", b matches nothing.
    bool matched = false;
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    };
    bool expect_tag = true;
    while (i < header.size()) {
        skip_space();
        if (i == header.size()) break;
        if (header[i] == ',') {  // empty list elements are allowed
            ++i;
            expect_tag = true;
            continue;
        }
        if (!expect_tag) return false;  // two tags with no comma between them
        if (header.substr(i, 2) == "W/") i += 2;
        if (i >= header.size() || header[i] != '"') return false;
        // Searching for the closing quote, not for a comma, lets a tag contain commas.
        const std::size_t close = header.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        // Keeps the quotes, since the tag built by serve_embedded includes them too.
        const std::string_view opaque = header.substr(i, close - i + 1);
        for (char c : opaque.substr(1, opaque.size() - 2))
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
        if (opaque == etag) matched = true;
        i = close + 1;
        expect_tag = false;
    }
    return matched;
}

std::optional<std::string> unpacked(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    // Goes in as the room available and comes back as the bytes written. A stream that unpacks to
    // fewer bytes than expected succeeds in the decoder, so the size is compared as well.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.original_size)
        return std::nullopt;
    return out;
}

// The order of the tests does not matter, as no listed ending is the tail of another. Letter case
// does: ".PNG" gets the general binary type.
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

std::string cache_control_for(std::string_view table_path) {
    if (table_path.starts_with("/assets/")) return "public, max-age=31536000, immutable";
    return "no-cache";
}

std::optional<ServedFile> serve_embedded(std::string_view request_path, std::string_view accept_encoding,
                                         std::span<const EmbeddedAsset> table) {
    std::string_view path = request_path;
    // Removes one slash from each end. For "/" the first step already leaves nothing, which then
    // stands for the page.
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string key = path.empty() ? std::string("index.html") : std::string(path);

    // For "about" the tries are /about, /about.html, /about/index.html and finally /index.html.
    const EmbeddedAsset* found = lookup(key, table);
    if (!found) found = lookup(key + ".html", table);
    if (!found) found = lookup(key + "/index.html", table);
    if (!found) found = lookup("index.html", table);
    if (!found) return std::nullopt;

    ServedFile file;
    // The path that answered, not the one requested, drives the type and caching below. An unknown
    // name under /assets/ falls back to /index.html and so gets "no-cache", where the asset rule
    // would pin the page under that name for a year.
    file.path = found->path;
    file.encoding = choose_encoding(accept_encoding);
    switch (file.encoding) {
        case Encoding::brotli:
            file.stored = {reinterpret_cast<const char*>(found->brotli), found->brotli_size};
            break;
        case Encoding::gzip:
            file.stored = {reinterpret_cast<const char*>(found->gzip), found->gzip_size};
            break;
        case Encoding::identity: {
            // The one form that needs work and memory of its own; `plain` owns it, while `stored`
            // merely points into the table.
            auto plain = unpacked(*found);
            if (!plain) return std::nullopt;
            file.plain = std::move(*plain);
            break;
        }
    }
    // Indexed by the numeric value of Encoding, so the order must follow the enum: brotli, gzip,
    // identity.
    static constexpr const char* kSuffix[] = {"-br", "-gz", ""};
    file.etag = fmt::format("\"{:016x}{}\"", content_hash(*found), kSuffix[static_cast<int>(file.encoding)]);
    file.content_type = content_type_for(file.path);
    file.cache_control = cache_control_for(file.path);
    file.is_html = file.path.ends_with(".html");
    return file;
}

}  // namespace shell
