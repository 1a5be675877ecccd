#include "shell/window_links.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace shell {

namespace {

std::string scheme_of(const std::string& uri) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    const std::string_view scheme(uri.data(), colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    return core::ascii_lower(scheme);
}

bool for_default_program(const std::string& scheme) {
    static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

}  // namespace

std::string origin_of(const std::string& uri) {
    const std::string scheme = scheme_of(uri);
    if (scheme == "blob") return origin_of(uri.substr(5));
    if (scheme != "http" && scheme != "https") return {};
    const std::size_t authority = scheme.size() + 3;
    if (uri.compare(scheme.size(), 3, "://") != 0) return {};
    const auto end = uri.find_first_of("/?#", authority);
    std::string host = uri.substr(authority, end == std::string::npos ? std::string::npos : end - authority);
    // user:password@ in front of the host is not part of the origin, and would let an
    // address such as http://127.0.0.1:47815@elsewhere.example pose as ours.
    if (host.empty() || host.find('@') != std::string::npos) return {};
    return scheme + "://" + core::ascii_lower(host);
}

NavigationVerdict decide_navigation(const NavigationFacts& f, const std::string& own_origin) {
    const std::string scheme = scheme_of(f.uri);
    const bool main_button = f.mouse_button == 0 || f.mouse_button == 1;
    const bool plain_hand = !f.alt && !f.meta;
    const bool leaves_window = f.new_window || f.ctrl || f.shift;

    // The user opened a link in a new tab: the default program takes web, mail and
    // telephone addresses. With Alt or Meta, or another mouse button, nothing opens.
    if ((f.link_click || (f.new_window && f.user_gesture)) && main_button && plain_hand && leaves_window)
        return for_default_program(scheme) ? NavigationVerdict::OpenExternally : NavigationVerdict::Ignore;
    // The window never opens a second window.
    if (f.new_window) return NavigationVerdict::Ignore;

    if (scheme == "about") return NavigationVerdict::Follow;
    const std::string origin = origin_of(f.uri);
    if (!origin.empty() && origin == core::ascii_lower(own_origin)) return NavigationVerdict::Follow;

    // Anything else would take the page away from Orrerium. A link the user clicked
    // that leads to the web or to mail is theirs to follow, outside the window.
    if (f.link_click && main_button && plain_hand && for_default_program(scheme))
        return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Ignore;
}

}  // namespace shell
