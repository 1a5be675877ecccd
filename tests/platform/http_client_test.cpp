// The program's one HTTP client against a small server on 127.0.0.1: it sends only what it
// is given, refuses header values that would split a request, hands redirects back unless
// the caller approves the target, reads failure bodies only when asked, runs out of time on
// silence as well as on the whole request, and trusts a certificate authority of a test's
// own only when it is named. The Immich client's own tests cover the size limits and the
// status table on top of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "support/fake_immich.h"
#include "support/temp_dir.h"

namespace platform_http_client_test {

using platform::HttpClient;
using platform::HttpClientSettings;
using platform::HttpFailure;
using platform::HttpLimits;
using platform::HttpMethod;
using platform::HttpRequest;
using platform::SecretText;
using testing_support::FakeImmich;

HttpClient open_client(HttpClientSettings settings = {}) {
    settings.use_proxy = false;
    auto c = HttpClient::open(std::move(settings));
    EXPECT_TRUE(c);
    return std::move(*c);
}

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

FakeImmich::Handler redirect(std::string to, int status) {
    return [to, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", to);
    };
}

FakeImmich::Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

TEST(HttpClient, SendsOnlyWhatItIsGiven) {
    FakeImmich server;
    std::atomic<bool> had_agent{true}, had_expect{true};
    std::string seen_token, seen_body, seen_type;
    server.on("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        had_agent = req.has_header("User-Agent");
        had_expect = req.has_header("Expect");
        seen_token = req.get_header_value("X-Token");
        seen_type = req.get_header_value("Content-Type");
        seen_body = req.body;
        res.set_content("{}", "application/json");
    });

    // No user agent of the program's own unless one is named.
    auto plain = open_client();
    HttpRequest post = get(server.address("/echo"));
    post.method = HttpMethod::Post;
    post.headers.push_back({"X-Token", SecretText("t0ken"), true});
    post.headers.push_back({"Content-Type", SecretText("application/json"), false});
    post.body = std::string(70000, 'b');  // large enough that libcurl would ask to continue
    auto a = plain.send(post, HttpLimits{});
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{}");
    EXPECT_FALSE(had_agent);
    EXPECT_FALSE(had_expect);
    EXPECT_EQ(seen_token, "t0ken");
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_body.size(), 70000u);

    HttpClientSettings named;
    named.user_agent = "Orrerium/test";
    auto agent = open_client(named);
    std::string ua;
    server.on("/ua", [&](const httplib::Request& req, httplib::Response& res) {
        ua = req.get_header_value("User-Agent");
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(agent.send(get(server.address("/ua")), HttpLimits{}));
    EXPECT_EQ(ua, "Orrerium/test");
}

TEST(HttpClient, HeaderValuesThatWouldSplitTheRequestAreRefusedBeforeAnythingIsSent) {
    FakeImmich server;
    auto client = open_client();
    const std::string values[] = {"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3), "a\x7f"};
    for (const auto& v : values) {
        HttpRequest r = get(server.address("/x"));
        r.headers.push_back({"X-Key", SecretText(v), true});
        auto a = client.send(r, HttpLimits{});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind, HttpFailure::Kind::HeaderRefused);
    }
    HttpRequest named = get(server.address("/x"));
    named.headers.push_back({"X-Evil: 1\r\nX-Key", SecretText("v"), false});
    EXPECT_FALSE(client.send(named, HttpLimits{}));
    EXPECT_TRUE(server.log().empty());
}

TEST(HttpClient, RedirectsComeBackUnlessTheCallerApprovesTheTarget) {
    FakeImmich server, other;
    other.on("/landed", answer(200, R"({"where":"other"})"));
    server.on("/away", redirect(other.address("/landed"), 302));
    server.on("/in/relative", redirect("../landed?x=1", 301));

    // Without approval nothing is followed: the 3xx comes back with its target read whole.
    auto strict = open_client();
    auto a = strict.send(get(server.address("/away")), HttpLimits{});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 302);
    EXPECT_EQ(a->location, other.address("/landed"));
    EXPECT_TRUE(a->body.empty());
    auto rel = strict.send(get(server.address("/in/relative")), HttpLimits{});
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->location, server.address("/landed?x=1"));
    EXPECT_TRUE(other.log().empty());

    // The caller sees each target and decides; a see-other turns a POST into a read, a 307
    // keeps it, with its body.
    std::vector<std::string> asked;
    HttpClientSettings follow;
    follow.may_follow = [&](const std::string& target) {
        asked.push_back(target);
        return target.starts_with(server.address());
    };
    follow.most_redirects = 3;
    auto lenient = open_client(follow);
    server.on("/post/303", redirect("/seen", 303));
    server.on("/post/307", redirect("/seen", 307));
    std::string method, body;
    server.on("/seen", [&](const httplib::Request& req, httplib::Response& res) {
        method = req.method;
        body = req.body;
        res.set_content("{}", "application/json");
    });
    for (const auto& [path, want] : {std::pair{"/post/303", "GET"}, std::pair{"/post/307", "POST"}}) {
        SCOPED_TRACE(path);
        HttpRequest p = get(server.address(path));
        p.method = HttpMethod::Post;
        p.body = "{\"a\":1}";
        auto done = lenient.send(p, HttpLimits{});
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 200);
        EXPECT_EQ(done->url, server.address("/seen"));
        EXPECT_EQ(method, want);
        EXPECT_EQ(body, std::string(want) == "POST" ? "{\"a\":1}" : "");
    }
    // A target the caller does not approve comes back unfollowed, even mid-way.
    auto refused = lenient.send(get(server.address("/away")), HttpLimits{});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 302);
    EXPECT_TRUE(other.log().empty());

    // Three in a row are followed, the fourth fails the request.
    for (int i = 1; i <= 4; ++i) server.on("/hop/" + std::to_string(i), redirect("/hop/" + std::to_string(i - 1), 302));
    server.on("/hop/0", answer(200, "{}"));
    EXPECT_TRUE(lenient.send(get(server.address("/hop/3")), HttpLimits{}));
    auto loop = lenient.send(get(server.address("/hop/4")), HttpLimits{});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpFailure::Kind::TooManyRedirects);
}

TEST(HttpClient, FailureBodiesAreReadOnlyWhenAskedAndWithinTheLimit) {
    FakeImmich server;
    server.on("/missing", answer(404, R"({"message":"Not found"})"));
    auto client = open_client();
    HttpRequest r = get(server.address("/missing"));
    auto quiet = client.send(r, HttpLimits{});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->status, 404);
    EXPECT_TRUE(quiet->body.empty());

    r.read_body_of_failures = true;
    auto told = client.send(r, HttpLimits{});
    ASSERT_TRUE(told);
    EXPECT_EQ(told->body, R"({"message":"Not found"})");

    HttpLimits tight;
    tight.answer_limit = 10;
    auto big = client.send(r, tight);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, HttpFailure::Kind::AnswerTooLarge);
}

TEST(HttpClient, SilenceEndsARequestAsSurelyAsTheWholeClockDoes) {
    FakeImmich server;
    // The head and a first piece come at once, then nothing until the client has given up.
    auto released = std::make_shared<std::atomic<bool>>(false);
    server.on("/stall", [released](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [released](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("[1", 2);
            for (int i = 0; i < 3000 && !*released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sink.done();
            return true;
        });
    });
    auto client = open_client();
    HttpLimits limits;
    limits.read_timeout = std::chrono::milliseconds(1000);
    limits.total_timeout = std::chrono::milliseconds(0);  // no limit on the whole
    auto a = client.send(get(server.address("/stall")), limits);
    *released = true;
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, HttpFailure::Kind::TimedOut);
    EXPECT_NE(a.error().text().find("no answer in time"), std::string::npos);
}

TEST(HttpClient, ACertificateAuthorityOfItsOwnIsTrustedOnlyWhenNamed) {
    testing_support::TempDir tls;
    const std::filesystem::path dir = tls.path();
    FakeImmich secure(&dir);
    secure.on("/hello", answer(200, "{}"));

    auto system_only = open_client();
    auto refused = system_only.send(get(secure.address("/hello")), HttpLimits{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Certificate);
    EXPECT_TRUE(secure.log().empty());

    HttpClientSettings own;
    own.ca_file = (dir / "fake-cert.pem").string();
    auto trusting = open_client(own);
    auto a = trusting.send(get(secure.address("/hello")), HttpLimits{});
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->status, 200);
}

}  // namespace platform_http_client_test
