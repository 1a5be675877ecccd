// The program's fixed configuration: who it is, its main window, and the content
// security policy of its page. Compiled in, built once at start-up, never changed.
#pragma once

#include <string>
#include <vector>

namespace app {

struct SemanticVersion {
    int major = 0, minor = 0, patch = 0;
};

struct PackageFacts {
    std::string product_name;
    std::string version_text;
    SemanticVersion version;
    std::string identifier;
    std::string description;
    std::string package_name;
};

struct MainWindowConfig {
    std::string label;
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size
    bool resizable = true;
};

struct AppConfig {
    PackageFacts package;
    MainWindowConfig window;
    // The five directives of the page's policy; the shell appends script-src when serving.
    std::string content_security_policy;
    std::string checkin_origin;
};

// Fails only on a compiled-in value that does not parse (then start-up ends with 101).
AppConfig build_app_config();

// The policy sent with every HTML response: the configured directives followed by
// script-src with 'self' and the hashes of scripts the shell itself injects.
std::string page_policy(const AppConfig& config, const std::vector<std::string>& injected_script_hashes);

inline constexpr const char* kVersion = ORRERIUM_VERSION;
inline constexpr const char* kUserAgent = "Orrerium/" ORRERIUM_VERSION;

}  // namespace app
