#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>

#include <optional>
#include <set>
#include <vector>

#include "app/app_config.h"
#include "shell/assets.h"
#include "shell/z85.h"

namespace shell_z85_assets_test {

TEST(Z85, EncodesTheReferenceVector) {
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(shell::z85_encode(hello), "HelloWorld");
    const uint8_t zeros[4] = {};
    EXPECT_EQ(shell::z85_encode(zeros), "00000");
    const uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(shell::z85_encode(ones), "%nSc0");
}

TEST(Z85, BridgeKeysAreTwentyCharactersAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto key = shell::make_bridge_key();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 20u);
        EXPECT_TRUE(seen.insert(*key).second);
    }
}

struct Packed {
    std::string path;
    std::string text;
    std::vector<uint8_t> br;
    std::vector<uint8_t> gz;
};

std::vector<uint8_t> brotli_of(const std::string& text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &n, out.data());
    out.resize(n);
    return out;
}

std::vector<uint8_t> gzip_of(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, text.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::optional<std::string> gunzip(std::string_view bytes, std::size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

Packed pack(std::string path, std::string text) {
    auto br = brotli_of(text);
    auto gz = gzip_of(text);
    return {std::move(path), std::move(text), std::move(br), std::move(gz)};
}

std::vector<shell::EmbeddedAsset> table_of(const std::vector<Packed>& files) {
    std::vector<shell::EmbeddedAsset> table;
    for (const auto& f : files)
        table.push_back({f.path.c_str(), f.br.data(), f.br.size(), f.gz.data(), f.gz.size(), f.text.size()});
    return table;
}

TEST(EmbeddedAssets, PathsFallBackToThePage) {
    std::vector<Packed> files = {pack("/index.html", "<page>"), pack("/assets/app.css", "body{}"),
                                 pack("/assets/app.js", "js"), pack("/favicon.svg", "<svg/>"),
                                 pack("/help/index.html", "<help>")};
    const auto table = table_of(files);

    struct Case {
        const char* request;
        const char* body;
        const char* type;
    };
    const Case cases[] = {
        {"/", "<page>", "text/html"},
        {"", "<page>", "text/html"},
        {"/index.html", "<page>", "text/html"},
        {"/settings", "<page>", "text/html"},         // a page key answers with the page
        {"/assets/missing.js", "<page>", "text/html"},
        {"/assets/app.css", "body{}", "text/css"},
        {"/assets/app.css/", "body{}", "text/css"},    // one trailing "/" dropped
        {"/assets/app.js", "js", "text/javascript"},
        {"/favicon.svg", "<svg/>", "image/svg+xml"},
        {"/help", "<help>", "text/html"},              // path + "/index.html"
        {"/index", "<page>", "text/html"},             // path + ".html"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = shell::serve_embedded(c.request, "", table);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body(), c.body);
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->is_html, std::string(c.type) == "text/html");
        EXPECT_EQ(served->content_encoding(), "");
    }
    // Without the page in the table nothing answers.
    std::vector<shell::EmbeddedAsset> no_page(table.begin() + 1, table.end() - 1);
    EXPECT_FALSE(shell::serve_embedded("/settings", "br", no_page));
}

TEST(EmbeddedAssets, EachFileGoesOutInTheStoredEncodingTheBrowserAccepts) {
    std::vector<Packed> files = {pack("/index.html", std::string(3000, 'p')),
                                 pack("/assets/index-AbC123.js", "console.log('orrerium');")};
    const auto table = table_of(files);
    const auto& script = files[1];
    const std::string_view stored_br(reinterpret_cast<const char*>(script.br.data()), script.br.size());
    const std::string_view stored_gz(reinterpret_cast<const char*>(script.gz.data()), script.gz.size());

    auto br = shell::serve_embedded("/assets/index-AbC123.js", "gzip, deflate, br, zstd", table);
    ASSERT_TRUE(br);
    EXPECT_EQ(br->content_encoding(), "br");
    // The very bytes of the table: nothing was unpacked and packed again.
    EXPECT_EQ(br->body().data(), stored_br.data());
    EXPECT_EQ(br->body(), stored_br);
    EXPECT_EQ(br->cache_control, "public, max-age=31536000, immutable");

    auto gz = shell::serve_embedded("/assets/index-AbC123.js", "gzip, deflate", table);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->content_encoding(), "gzip");
    EXPECT_EQ(gz->body().data(), stored_gz.data());
    EXPECT_EQ(gunzip(gz->body(), script.text.size()), script.text);

    auto plain = shell::serve_embedded("/assets/index-AbC123.js", "deflate", table);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->content_encoding(), "");
    EXPECT_EQ(plain->body(), script.text);

    // The page, and whatever falls back to it, is asked for again at every start.
    for (const char* path : {"/", "/assets/gone-123.js", "/settings"}) {
        SCOPED_TRACE(path);
        auto page = shell::serve_embedded(path, "br", table);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->path, "/index.html");
        EXPECT_EQ(page->cache_control, "no-cache");
    }
    EXPECT_EQ(shell::cache_control_for("/favicon.svg"), "no-cache");
}

TEST(EmbeddedAssets, DamagedBrotliBytesServeNothingPlainButKeepTheStoredForms) {
    const std::string text = "body{color:red}";
    std::vector<Packed> files = {pack("/index.html", "<page>"), pack("/assets/a-1.css", text)};
    files[1].br.resize(files[1].br.size() / 2);  // cut short
    const auto table = table_of(files);
    EXPECT_FALSE(shell::serve_embedded("/assets/a-1.css", "", table));
    EXPECT_FALSE(shell::unpacked(table[1]));
    // The stored forms are sent as they are; the browser is the one that unpacks them.
    ASSERT_TRUE(shell::serve_embedded("/assets/a-1.css", "gzip", table));
    EXPECT_EQ(gunzip(shell::serve_embedded("/assets/a-1.css", "gzip", table)->body(), text.size()), text);
}

TEST(EmbeddedAssets, EachFormOfEachFileHasItsOwnValidator) {
    std::vector<Packed> files = {pack("/index.html", "<page>"), pack("/assets/a.js", "one"), pack("/assets/b.js", "two")};
    auto table = table_of(files);
    const auto tag = [&](const char* path, const char* accept) { return shell::serve_embedded(path, accept, table)->etag; };
    const std::string br = tag("/assets/a.js", "br"), gz = tag("/assets/a.js", "gzip"), plain = tag("/assets/a.js", "");
    for (const auto& t : {br, gz, plain}) {
        SCOPED_TRACE(t);
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t.front(), '"');
        EXPECT_EQ(t.back(), '"');
        EXPECT_EQ(t.find('"', 1), t.size() - 1);
    }
    // One file's three forms differ, two files differ, and a file asked for again keeps its tag.
    EXPECT_NE(br, gz);
    EXPECT_NE(br, plain);
    EXPECT_NE(gz, plain);
    EXPECT_NE(br, tag("/assets/b.js", "br"));
    EXPECT_EQ(br, tag("/assets/a.js", "gzip;q=0, br"));
    // A page key that falls back to the page carries the page's tag.
    EXPECT_EQ(tag("/settings", "br"), tag("/index.html", "br"));

    // The same path with other content, as a new build would have it, gets another tag.
    files[1] = pack("/assets/a.js", "ONE");
    table = table_of(files);
    EXPECT_NE(br, tag("/assets/a.js", "br"));
}

TEST(EmbeddedAssets, IfNoneMatchMatchesOnlyAWellFormedTagOfThisForm) {
    const std::string etag = "\"00c0ffee00c0ffee-br\"";
    struct Case {
        std::string header;
        bool matches;
    };
    const std::string big(100000, 'a');
    const Case cases[] = {
        {etag, true},
        {"  " + etag + "\t", true},
        {"W/" + etag, true},                            // compared weakly
        {"\"other\", " + etag, true},                    // anywhere in the list
        {"\"a,b\"," + etag, true},                       // a comma inside a tag is part of it
        {", ," + etag + ",", true},                     // empty list elements are allowed
        {"*", true},
        {" * ", true},
        {"", false},
        {"\"00c0ffee00c0ffee-gz\"", false},             // the gzip form's tag
        {"\"00c0ffee00c0ffee\"", false},                // the plain form's tag
        {"00c0ffee00c0ffee-br", false},                 // no quotes
        {"\"x" + etag.substr(1), false},                 // longer opaque text containing it
        {"w/" + etag, false},                           // "W/" is case-sensitive
        {"\"00c0ffee00c0ffee-br", false},                // unterminated
        {etag + "\"", false},                            // a stray quote after it
        {"\"other\" " + etag, false},                    // two tags without a comma
        {"*, " + etag, false},                          // "*" is only ever alone
        {"\"a\tb\", " + etag, false},                    // a control character inside a tag
        {std::string("\"a\0b\", ", 7) + etag, false},
        {"\"" + big + "\", " + etag, true},              // a long tag is only a tag
        {"\"" + big, false},
        {std::string(100000, ','), false},
        {std::string(100000, '"'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.substr(0, 60));
        EXPECT_EQ(shell::none_match(c.header, etag), c.matches);
    }
}

TEST(EmbeddedAssets, AcceptEncodingIsReadWithItsWeights) {
    using shell::Encoding;
    struct Case {
        const char* header;
        Encoding expected;
    };
    const Case cases[] = {
        {"", Encoding::identity},
        {"gzip, deflate, br", Encoding::brotli},
        {"br", Encoding::brotli},
        {"BR", Encoding::brotli},
        {"gzip", Encoding::gzip},
        {"x-gzip", Encoding::gzip},
        {"deflate", Encoding::identity},
        {"br;q=0, gzip", Encoding::gzip},
        {"br;q=0.5, gzip;q=1", Encoding::gzip},
        {"br;q=1, gzip;q=1", Encoding::brotli},        // equal weights: the smaller file
        {"gzip;q=0.9, br;q=0.900", Encoding::brotli},
        {"br ; q=0.001", Encoding::brotli},
        {"*", Encoding::brotli},
        {"*;q=0", Encoding::identity},
        {"gzip, *;q=0", Encoding::gzip},
        {"identity;q=0", Encoding::identity},          // the plain file is still the last resort
        {"brotli, gzipped, xbr", Encoding::identity},  // no partial words
        {"br;q=2", Encoding::identity},                // out of range weights accept nothing
        {"br;q=-1, gzip", Encoding::gzip},
        {"br;q=0.5000", Encoding::identity},
        {"br;q=abc", Encoding::identity},
        {"br;q=", Encoding::identity},
        {"br;level=3", Encoding::brotli},
        {",,, ;;; ,br", Encoding::brotli},
        {"\xff\xfe br", Encoding::identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(shell::choose_encoding(c.header), c.expected);
    }
    // A header of any length is read without trouble.
    std::string huge;
    for (int i = 0; i < 20000; ++i) huge += "deflate;q=0.1, ";
    EXPECT_EQ(shell::choose_encoding(huge), Encoding::identity);
    EXPECT_EQ(shell::choose_encoding(huge + "gzip"), Encoding::gzip);
}

TEST(EmbeddedAssets, TheBuiltFrontEndHasItsPageAndNoInlineScript) {
    auto page = shell::serve_embedded("/", "", shell::embedded_assets());
    ASSERT_TRUE(page);
    const std::string body(page->body());
    EXPECT_NE(body.find("<div id=\"app\">"), std::string::npos);
    EXPECT_NE(body.find("<title>Orrerium</title>"), std::string::npos);
    // every <script> must name a file: the policy admits no inline script
    std::size_t at = 0;
    while ((at = body.find("<script", at)) != std::string::npos) {
        auto end = body.find('>', at);
        EXPECT_NE(body.substr(at, end - at).find("src="), std::string::npos);
        at = end;
    }
    EXPECT_TRUE(shell::serve_embedded("/favicon.svg", "", shell::embedded_assets()));
}

TEST(EmbeddedAssets, TheBuiltGzipCopiesHoldTheSameFilesAsTheBrotliBytes) {
    for (const auto& asset : shell::embedded_assets()) {
        SCOPED_TRACE(asset.path);
        auto plain = shell::unpacked(asset);
        ASSERT_TRUE(plain);
        EXPECT_EQ(gunzip({reinterpret_cast<const char*>(asset.gzip), asset.gzip_size}, asset.original_size), *plain);
        // The stored forms are worth storing: neither is larger than the file itself by more
        // than its frame.
        EXPECT_LE(asset.brotli_size, asset.original_size + 32);
        EXPECT_LE(asset.gzip_size, asset.original_size + 32);
    }
}

TEST(AppConfig, PolicyAndWindow) {
    const auto c = app::build_app_config();
    EXPECT_EQ(c.package.version_text, "0.7.5");
    EXPECT_EQ(c.package.version.minor, 7);
    EXPECT_EQ(c.package.identifier, "com.marlowfen.orrerium");
    EXPECT_EQ(c.window.width, 1380);
    EXPECT_EQ(c.window.min_height, 620);
    const std::string policy = app::page_policy(c, {"'sha256-abc'"});
    EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self' "
                                   "'unsafe-inline'; connect-src 'self' "));
    EXPECT_TRUE(policy.ends_with("; script-src 'self' 'sha256-abc'"));
}

}  // namespace
