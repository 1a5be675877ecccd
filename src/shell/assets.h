// The front end's files, built into the program twice compressed (Brotli and gzip, both made
// at build time), and how a request finds its file and the form it is sent in.
//
// Unknown paths fall back to the page, so every page key loads the app. A file goes out in
// the encoding it is stored in: the Brotli bytes when the browser accepts "br", else the gzip
// copy when it accepts gzip, else the file unpacked from its Brotli bytes. Nothing is ever
// compressed while a request waits. Pure functions over the table: safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
    const char* path;  // request path with its leading "/"
    const unsigned char* brotli;
    std::size_t brotli_size;
    const unsigned char* gzip;
    std::size_t gzip_size;
    std::size_t original_size;
};

// The table generated from the front end's build.
std::span<const EmbeddedAsset> embedded_assets();

enum class Encoding { brotli, gzip, identity };

// The encoding to send, from a request's Accept-Encoding header: the accepted one with the
// highest weight, Brotli before gzip before none on equal weights. A missing header accepts
// only the plain file; "identity" is always the last resort, even when the header refuses it.
Encoding choose_encoding(std::string_view accept_encoding);

struct ServedFile {
    std::string path;  // the table path that answered
    Encoding encoding = Encoding::identity;
    std::string content_type;
    std::string cache_control;
    // A strong validator of the bytes that go out: the file's own, and the encoding's, so that
    // the Brotli, gzip and plain forms of one file never stand in for each other.
    std::string etag;
    bool is_html = false;

    // The bytes to send: the stored compressed bytes, or the unpacked file for identity.
    std::string_view body() const { return encoding == Encoding::identity ? std::string_view(plain) : stored; }
    // The Content-Encoding header value: "br", "gzip", or empty for the plain file.
    std::string_view content_encoding() const;

    std::string_view stored;  // points into the table, which lives as long as the program
    std::string plain;
};

// `request_path` is already percent-decoded (the HTTP layer does that). Empty when even the
// page is missing from the table, or the plain file was asked for and its Brotli bytes
// cannot be unpacked.
std::optional<ServedFile> serve_embedded(std::string_view request_path, std::string_view accept_encoding,
                                         std::span<const EmbeddedAsset> table);

// Whether a request's If-None-Match header names `etag`, so that the browser's copy is still
// current and a 304 may answer. Tags compare weakly, as the header asks ("W/" is ignored),
// and "*" matches any file. A header that does not parse as a list of quoted tags matches
// nothing: the browser then gets the whole file, which is always safe.
bool none_match(std::string_view if_none_match, std::string_view etag);

// The file unpacked from its Brotli bytes; empty when they are damaged.
std::optional<std::string> unpacked(const EmbeddedAsset& asset);

std::string content_type_for(std::string_view path);

// Files under /assets/ carry a content hash in their names, so a browser may keep them for
// good; everything else (the page above all) is asked for again at every start.
std::string cache_control_for(std::string_view table_path);

}  // namespace shell
