#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <set>
#include <vector>

#include "app/app_config.h"
#include "shell/assets.h"
#include "shell/z85.h"

namespace {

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
    std::vector<uint8_t> bytes;
    std::size_t size;
};

Packed pack(std::string path, const std::string& text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &n, out.data());
    out.resize(n);
    return {std::move(path), std::move(out), text.size()};
}

TEST(EmbeddedAssets, PathsFallBackToThePage) {
    std::vector<Packed> files = {pack("/index.html", "<page>"), pack("/assets/app.css", "body{}"),
                                 pack("/assets/app.js", "js"), pack("/favicon.svg", "<svg/>"),
                                 pack("/help/index.html", "<help>")};
    std::vector<shell::EmbeddedAsset> table;
    for (const auto& f : files) table.push_back({f.path.c_str(), f.bytes.data(), f.bytes.size(), f.size});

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
        auto served = shell::serve_embedded(c.request, table);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, c.body);
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->is_html, std::string(c.type) == "text/html");
    }
    // Without the page in the table nothing answers.
    std::vector<shell::EmbeddedAsset> no_page(table.begin() + 1, table.end() - 1);
    EXPECT_FALSE(shell::serve_embedded("/settings", no_page));
}

TEST(EmbeddedAssets, TheBuiltFrontEndHasItsPageAndNoInlineScript) {
    auto page = shell::serve_embedded("/", shell::embedded_assets());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<div id=\"app\">"), std::string::npos);
    EXPECT_NE(page->body.find("<title>Orrerium</title>"), std::string::npos);
    // every <script> must name a file: the policy admits no inline script
    std::size_t at = 0;
    while ((at = page->body.find("<script", at)) != std::string::npos) {
        auto end = page->body.find('>', at);
        EXPECT_NE(page->body.substr(at, end - at).find("src="), std::string::npos);
        at = end;
    }
    EXPECT_TRUE(shell::serve_embedded("/favicon.svg", shell::embedded_assets()));
}

TEST(AppConfig, PolicyAndWindow) {
    const auto c = lib::build_app_config();
    EXPECT_EQ(c.package.version_text, "0.7.5");
    EXPECT_EQ(c.package.version.minor, 7);
    EXPECT_EQ(c.package.identifier, "com.marlowfen.orrerium");
    EXPECT_EQ(c.window.width, 1380);
    EXPECT_EQ(c.window.min_height, 620);
    const std::string policy = lib::page_policy(c, {"'sha256-abc'"});
    EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self' "
                                   "'unsafe-inline'; connect-src 'self' "));
    EXPECT_TRUE(policy.ends_with("; script-src 'self' 'sha256-abc'"));
}

}  // namespace
