/*
 * Builds the program's fixed configuration from literals and build-time macros. The page's policy
 * is made in two stages: build_app_config writes the directives that stay the same, and
 * page_policy adds script-src with the caller's hashes. A version text that does not parse throws
 * std::runtime_error out of build_app_config.
 */
#include "app/app_config.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace app {

namespace {

SemanticVersion parse_version(std::string_view text) {
    SemanticVersion v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        std::string_view part = i < 2 ? text.substr(0, dot) : text;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        // from_chars stops quietly at the first non-digit, hence the test of end. Without the npos
        // test, "7" would read as 7.7.7, because npos + 1 wraps to 0 and nothing is removed.
        if (ec != std::errc{} || end != part.data() + part.size() || (i < 2 && dot == std::string_view::npos))
            throw std::runtime_error("the version " + std::string(text) + " is not a semantic version");
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return v;
}

}  // namespace

AppConfig build_app_config() {
    AppConfig c;
    c.package.product_name = "Orrerium";
    c.package.version_text = kVersion;
    c.package.version = parse_version(kVersion);
    c.package.identifier = "com.marlowfen.orrerium";
    c.package.description =
        "A safe, fast photo importer that recognises duplicates and keeps a library laid out by year and month.";
    c.package.package_name = "orrerium";

    c.window.label = "main";
    c.window.title = "Orrerium";
    c.window.width = 1380;
    c.window.height = 900;
    c.window.min_width = 940;
    c.window.min_height = 620;

    c.checkin_origin = ORRERIUM_CHECKIN_ORIGIN;
    // Library files reach the page through the shell's own origin (/asset/...), and the
    // command bridge is the same origin too, so 'self' stands for both.
    c.content_security_policy = "default-src 'self'; img-src 'self' data:; media-src 'self'; "
                                "style-src 'self' 'unsafe-inline'; connect-src 'self' " +
                                c.checkin_origin;
    return c;
}

std::string page_policy(const AppConfig& config, const std::vector<std::string>& injected_script_hashes) {
    std::string policy = config.content_security_policy + "; script-src 'self'";
    // Each hash is added as it stands, so it must arrive as a complete source expression, with its
    // algorithm prefix and single quotes.
    for (const auto& hash : injected_script_hashes) policy += " " + hash;
    return policy;
}

}  // namespace app
