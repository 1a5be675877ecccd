// Where a click or a script may take the native window: the page stays on the shell's
// origin; web, mail and telephone links opened "in a new tab" go to the default program.
#include <gtest/gtest.h>

#include "shell/window_links.h"

namespace shell_window_links_test {

using shell::NavigationFacts;
using shell::NavigationVerdict;

constexpr const char* kOwn = "http://127.0.0.1:47815";

NavigationFacts click(std::string uri) {
    NavigationFacts f;
    f.uri = std::move(uri);
    f.link_click = true;
    f.user_gesture = true;
    f.mouse_button = 1;
    return f;
}

NavigationFacts blank(std::string uri) {
    NavigationFacts f = click(std::move(uri));
    f.new_window = true;
    return f;
}

TEST(WindowNavigation, DecidesEachKindOfNavigation) {
    struct Case {
        const char* what;
        NavigationFacts facts;
        NavigationVerdict verdict;
    };
    auto with = [](NavigationFacts f, auto change) {
        change(f);
        return f;
    };
    const Case cases[] = {
        {"the key link loads", NavigationFacts{.uri = "http://127.0.0.1:47815/?key=abc"}, NavigationVerdict::Follow},
        {"a page link inside the shell", click("http://127.0.0.1:47815/settings"), NavigationVerdict::Follow},
        {"origin compared without case", click("HTTP://127.0.0.1:47815/x"), NavigationVerdict::Follow},
        {"about:blank frames", NavigationFacts{.uri = "about:blank"}, NavigationVerdict::Follow},
        {"a blob made by the page", NavigationFacts{.uri = "blob:http://127.0.0.1:47815/1f2e"}, NavigationVerdict::Follow},
        {"_blank https link", blank("https://example.org/help"), NavigationVerdict::OpenExternally},
        {"_blank http link", blank("http://example.org/"), NavigationVerdict::OpenExternally},
        {"_blank mailto link", blank("mailto:support@example.org"), NavigationVerdict::OpenExternally},
        {"_blank tel link", blank("tel:+4930123456"), NavigationVerdict::OpenExternally},
        {"ctrl-click https", with(click("https://example.org"), [](auto& f) { f.ctrl = true; }),
         NavigationVerdict::OpenExternally},
        {"shift-click https", with(click("https://example.org"), [](auto& f) { f.shift = true; }),
         NavigationVerdict::OpenExternally},
        {"keyboard activation of a _blank link", with(blank("https://example.org"), [](auto& f) { f.mouse_button = 0; }),
         NavigationVerdict::OpenExternally},
        {"_blank link with Alt", with(blank("https://example.org"), [](auto& f) { f.alt = true; }),
         NavigationVerdict::Ignore},
        {"_blank link with Meta", with(blank("https://example.org"), [](auto& f) { f.meta = true; }),
         NavigationVerdict::Ignore},
        {"_blank link with the middle button", with(blank("https://example.org"), [](auto& f) { f.mouse_button = 2; }),
         NavigationVerdict::Ignore},
        {"_blank link to a local file", blank("file:///etc/passwd"), NavigationVerdict::Ignore},
        {"_blank javascript link", blank("javascript:alert(1)"), NavigationVerdict::Ignore},
        {"window.open without a user gesture",
         NavigationFacts{.uri = "https://example.org", .new_window = true}, NavigationVerdict::Ignore},
        {"window.open from a click", NavigationFacts{.uri = "https://example.org", .new_window = true, .user_gesture = true},
         NavigationVerdict::OpenExternally},
        {"_blank link to the shell's own page never opens a second window",
         with(blank("http://127.0.0.1:47815/x"), [](auto& f) { f.alt = true; }), NavigationVerdict::Ignore},
        {"plain click leaving the shell goes to the browser", click("https://example.org"),
         NavigationVerdict::OpenExternally},
        {"plain click on a mail link", click("mailto:a@example.org"), NavigationVerdict::OpenExternally},
        {"plain click with Alt leaving the shell", with(click("https://example.org"), [](auto& f) { f.alt = true; }),
         NavigationVerdict::Ignore},
        {"script navigation away", NavigationFacts{.uri = "https://example.org"}, NavigationVerdict::Ignore},
        {"another port on loopback", click("http://127.0.0.1:9999/"), NavigationVerdict::OpenExternally},
        {"script to another port", NavigationFacts{.uri = "http://127.0.0.1:9999/"}, NavigationVerdict::Ignore},
        {"user info posing as our origin", NavigationFacts{.uri = "http://127.0.0.1:47815@evil.example/"},
         NavigationVerdict::Ignore},
        {"a data address", NavigationFacts{.uri = "data:text/html,<p>x"}, NavigationVerdict::Ignore},
        {"a local file", click("file:///home/you/Pictures/a.jpg"), NavigationVerdict::Ignore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shell::decide_navigation(c.facts, kOwn), c.verdict);
    }
}

TEST(WindowNavigation, OriginOfAnAddress) {
    EXPECT_EQ(shell::origin_of("http://127.0.0.1:47815/?key=a"), "http://127.0.0.1:47815");
    EXPECT_EQ(shell::origin_of("http://127.0.0.1:47815"), "http://127.0.0.1:47815");
    EXPECT_EQ(shell::origin_of("http://127.0.0.1:47815#x"), "http://127.0.0.1:47815");
    EXPECT_EQ(shell::origin_of("https://Example.ORG/a"), "https://example.org");
    EXPECT_EQ(shell::origin_of("blob:http://127.0.0.1:1/abc"), "http://127.0.0.1:1");
    EXPECT_EQ(shell::origin_of("mailto:a@b"), "");
    EXPECT_EQ(shell::origin_of("http:relative"), "");
    EXPECT_EQ(shell::origin_of("http://u:p@host/"), "");
    EXPECT_EQ(shell::origin_of(""), "");
}

}  // namespace
