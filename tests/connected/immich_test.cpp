// The Immich client against a fake server on 127.0.0.1: how each status becomes a sentence,
// the answer-size limits (exactly at and over, announced and chunked), hostile answers,
// redirects that would carry the key elsewhere, time-outs, certificates and proxies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "connected/connected.h"
#include "connected/immich.h"
#include "support/fake_immich.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace connected_immich_test {

using immich::ConnectorError;
using Kind = immich::ConnectorError::Kind;
using testing_support::FakeImmich;

// The address must be one that parse_address accepts: EXPECT_TRUE records a failure but goes on,
// and the result is dereferenced two lines below.
immich::ImmichConnector connect(const std::string& address, const std::string& key = "good-key") {
    auto server = connected::parse_address(address);
    EXPECT_TRUE(server) << address;
    return immich::build_connector(*server, immich::SecretText(key));
}

// An empty optional means the answer holds no error, so the tests write ASSERT_FALSE(kind_of(...))
// for success. What is tested is the presence of a kind, not its value, so even an enumerator
// equal to zero counts as an error.
std::optional<Kind> kind_of(const immich::Answer& a) {
    if (auto* e = std::get_if<ConnectorError>(&a)) return e->kind;
    return std::nullopt;
}

// Paths are given without the "/api" prefix: a request for "/status" arrives at the fake as
// "/api/status". The permission does not change what is sent in these tests; it decides how a 403
// is explained.
immich::Answer get(immich::ImmichConnector& c, const std::string& path, bool key = true, std::string permission = "",
                   uint64_t limit = immich::kSmallAnswerLimit) {
    return immich::send_request(c, immich::Method::Get, path, key, std::nullopt, permission, limit);
}

TEST(ImmichClient, EachStatusBecomesItsErrorAndOnlySuccessIsRead) {
    FakeImmich fake;
    struct Case {
        int status;
        bool key;
        const char* permission;
        std::optional<Kind> expect;
    };
    // The same status can mean different things. A 401 to a request without a key is NotImmich,
    // but with a key it is KeyRefused. A 403 with a key becomes PermissionMissing if the caller
    // named a permission, and KeyRefused if it did not.
    const Case cases[] = {
        {200, true, "", std::nullopt},
        {204, true, "", Kind::NotImmich},  // no body to read
        {301, false, "", Kind::RedirectRefused},  // no Location at all
        {304, true, "", Kind::RedirectRefused},
        {401, false, "", Kind::NotImmich},
        {401, true, "", Kind::KeyRefused},
        {403, false, "", Kind::NotImmich},
        {403, true, "asset.statistics", Kind::PermissionMissing},
        {403, true, "", Kind::KeyRefused},
        {404, false, "", Kind::NotImmich},
        {404, true, "", Kind::NotFound},
        {418, true, "", Kind::UnexpectedAnswer},
        {429, false, "", Kind::SlowDown},
        {500, true, "", Kind::ServerTrouble},
        {599, true, "", Kind::ServerTrouble},
        {400, true, "", Kind::UnexpectedAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.key ? " with key" : " without key"));
        // The path is registered anew for each case, and the request must meet the latest handler.
        // The handler holds c by reference, which is enough because the request is over before the
        // loop moves on.
        fake.on("/api/status", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // HTTP gives 204 and 304 no body, so none is set. The 204 case then shows that a
            // success status alone is not enough: without JSON to read, the answer is NotImmich.
            if (c.status != 204 && c.status != 304) res.set_content(R"({"ok":true})", "application/json");
        });
        auto conn = connect(fake.address());
        auto answer = get(conn, "/status", c.key, c.permission);
        EXPECT_EQ(kind_of(answer), c.expect);
        if (!c.expect) EXPECT_EQ((*std::get<platform::WipedValue>(answer)), core::Json({{"ok", true}}));
    }
    auto conn = connect(fake.address());
    // A second 403 checks the wording. The permission passed to get has to turn up in the
    // sentence, since that is how the user learns which box to tick.
    fake.on("/api/status", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    auto denied = get(conn, "/status", true, "asset.statistics");
    EXPECT_EQ(std::get<ConnectorError>(denied).sentence(),
              "The API key is not allowed to do this. Make a new key in Immich under your account settings and tick "
              "the permission asset.statistics.");
}

TEST(ImmichClient, UserAgentAndKeyAreSentOnlyWhenAsked) {
    FakeImmich fake;
    auto conn = connect(fake.address(), "good-key");
    ASSERT_FALSE(kind_of(get(conn, "/server/ping", false)));
    ASSERT_FALSE(kind_of(get(conn, "/api-keys/me", true)));
    auto log = fake.log();
    // The log is indexed below, so the count has to stop the test when it is wrong. Entry 0 is the
    // ping without a key and entry 1 the request with it, in the order they were sent.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].user_agent, "Orrerium/0.7.5");
    EXPECT_FALSE(log[0].had_key);
    EXPECT_EQ(log[1].api_key, "good-key");
}

TEST(ImmichClient, AKeyWithABreakIsRefusedBeforeAnythingIsSent) {
    FakeImmich fake;
    // The key with a NUL needs its length of 3 spelled out; built from the bare literal, the
    // string would end after "a" and be an ordinary key. The last one ends in the control
    // character DEL, which is refused like a line break.
    for (const std::string& key : {std::string("abc\ndef"), std::string("abc\rdef"), std::string("a\0b", 3),
                                   std::string("abc\x7f")}) {
        auto conn = connect(fake.address(), key);
        EXPECT_EQ(kind_of(get(conn, "/api-keys/me", true)), Kind::KeySpaceOrBreak);
    }
    // The error kind alone would not show when the refusal came. An empty log proves that none of
    // the four keys led to a request.
    EXPECT_TRUE(fake.log().empty());
    // Without the key the same connector asks freely.
    auto conn = connect(fake.address(), "abc\ndef");
    EXPECT_FALSE(kind_of(get(conn, "/server/ping", false)));
}

// The body of an answer of exactly `size` bytes that is valid JSON.
std::string json_of_size(size_t size) {
    // The two quotes count towards the size, so size must be at least 2; below that, size - 2
    // would wrap round to a huge number. A size of 10 gives 8 letters between quotes.
    std::string s = "\"";
    s.append(size - 2, 'x');
    s += '"';
    return s;
}

TEST(ImmichClient, AnswersAreReadUpToTheLimitAndNotAByteMore) {
    FakeImmich fake;
    struct Case {
        uint64_t limit;
        uint64_t size;
        bool chunked;
        bool accepted;
    };
    const uint64_t small = immich::kSmallAnswerLimit, page = immich::kPageAnswerLimit;
    // Both limits are tried at the exact size and one byte over, each with a Content-Length and
    // chunked. A chunked answer announces no total, so there the excess can be noticed only while
    // the body is being read.
    const Case cases[] = {
        {small, small, false, true},   {small, small + 1, false, false}, {small, small, true, true},
        {small, small + 1, true, false}, {page, page, false, true},      {page, page + 1, false, false},
        {page, page, true, true},      {page, page + 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with a length"));
        // The chunk provider runs after the handler has returned, so the body is shared and
        // captured by value. A reference to a local of the handler would be dangling by then.
        auto body = std::make_shared<std::string>(json_of_size(c.size));
        fake.on("/api/big", [&, body](const httplib::Request&, httplib::Response& res) {
            if (!c.chunked) return res.set_content(*body, "application/json");
            // The provider is called again and again, with offset as the number of bytes already
            // handed over. The stream ends when offset reaches the body's size and done() is
            // called; without that call the client would not see the last chunk.
            res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // Pieces are at most 65536 bytes and the last one is shorter: a body of 100000
                // bytes goes out as 65536 and then 34464.
                const size_t n = std::min<size_t>(65536, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
        });
        auto conn = connect(fake.address());
        auto answer = get(conn, "/big", true, "", c.limit);
        if (c.accepted) {
            ASSERT_FALSE(kind_of(answer));
            // The parsed string lacks its two quotes, hence c.size - 2. Comparing the length shows
            // that an answer exactly at the limit arrives whole and is not cut short.
            EXPECT_EQ((*std::get<platform::WipedValue>(answer)).get_ref<const std::string&>().size(), c.size - 2);
        } else {
            EXPECT_EQ(kind_of(answer), Kind::AnswerTooLarge);
        }
    }
}

// A server that answers one request with a head announcing `length` bytes, then sends
// nothing and holds the connection until the client lets go.
class AnnouncingServer {
  public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // socket is already listening when the constructor returns, so a client may connect before the
    // thread has reached accept.
    explicit AnnouncingServer(std::string head) : head_(std::move(head)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        // The thread is started last because it uses fd_ and head_ through this. The object must
        // therefore stay where it is; its destructor and its thread member leave it neither
        // copyable nor movable.
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            // This is the way out when no client ever connected: the destructor shuts the
            // listening socket down and accept fails.
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
            // The wait below ends when the client closes, or after 10 s without data, when recv
            // returns -1. The limit keeps the destructor's join from hanging on a client that
            // holds its connection open.
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    // The order matters: shutdown wakes a thread still blocked in accept, and only then can join
    // return. Leaving out the join would end the program, because destroying a joinable
    // std::thread calls std::terminate.
    ~AnnouncingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    std::string head_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(ImmichClient, AnAnnouncedLengthOverTheLimitIsRefusedWithoutWaitingForTheBody) {
    // The announced length is 100 GiB (100 * 1024^3 = 107374182400), far over the small limit that
    // get applies by default. The head is complete, so the client has all it needs to refuse.
    AnnouncingServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 107374182400\r\n\r\n");
    auto conn = connect("http://127.0.0.1:" + std::to_string(server.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of(get(conn, "/server/ping", false)), Kind::AnswerTooLarge);
    // The body never comes; a client that waited for it would sit out its 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ImmichClient, HostileBodiesAreNotImmich) {
    FakeImmich fake;
    // Half a million opened and unclosed arrays. A parser that recursed for each bracket without a
    // depth limit could run out of stack here and take the program down.
    const std::string deep(500000, '[');
    // In order: nothing, a web page, JSON cut off, two values in a row, a byte order mark before
    // the value, the deep nesting, a string that is not UTF-8, and a form feed, which JSON does
    // not count as white space.
    const std::string cases[] = {"", "<html><body>Welcome to nginx</body></html>", "{\"res\":", "{} {}",
                                 "\xef\xbb\xbf{}", deep, "{\"a\":\"\xff\"}", "\x0c{}"};
    for (const auto& body : cases) {
        SCOPED_TRACE(body.substr(0, 20));
        fake.on("/api/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); });
        auto conn = connect(fake.address());
        EXPECT_EQ(kind_of(get(conn, "/x", false)), Kind::NotImmich);
    }
}

TEST(ImmichClient, RedirectsAreFollowedOnlyBelowTheAddressOnTheSameServer) {
    FakeImmich fake, other;
    // Returns a handler that owns copies of the target and the status, so it stays valid after the
    // strings passed in are gone.
    auto redirect = [](std::string to, int status = 302) {
        return [to, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", to);
        };
    };
    // Below the address: followed, and the key goes along.
    fake.on("/immich/api/moved", redirect("/immich/api/server/version", 301));
    fake.on("/immich/api/server/version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"major":1})", "application/json");
    });
    auto conn = connect(fake.address("/immich"));
    auto followed = get(conn, "/moved", true);
    ASSERT_FALSE(kind_of(followed));
    EXPECT_EQ((*std::get<platform::WipedValue>(followed))["major"], 1);
    // at(0) throws if the target was never asked, so this checks both that the redirect was
    // followed and that the key was sent along.
    EXPECT_EQ(fake.log_of("/immich/api/server/version").at(0).api_key, "good-key");

    // A path that merely starts with the same letters, another port, another host name for
    // the same machine, another scheme: none is followed, and nothing reaches them.
    const std::string port = std::to_string(fake.port());
    // The last target names the same host, port and path as the connector's own address but adds a
    // user name and password, and that alone is enough for a refusal.
    const std::string refused[] = {
        "/immich2/api/server/version",
        "/other",
        other.address("/immich/api/server/version"),
        "http://localhost:" + port + "/immich/api/server/version",
        "https://127.0.0.1:" + port + "/immich/api/server/version",
        "http://user:pw@127.0.0.1:" + port + "/immich/api/server/version",
    };
    for (const auto& to : refused) {
        SCOPED_TRACE(to);
        fake.on("/immich/api/away", redirect(to));
        auto c = connect(fake.address("/immich"));
        EXPECT_EQ(kind_of(get(c, "/away", true)), Kind::RedirectRefused);
    }
    // RedirectRefused says what the client reported; the empty logs show that it did not ask the
    // target first and complain afterwards.
    EXPECT_TRUE(other.log().empty());
    EXPECT_TRUE(fake.log_of("/immich2/api/server/version").empty());
    EXPECT_TRUE(fake.log_of("/other").empty());

    // Ten in a row are followed; the eleventh fails the request.
    for (int i = 1; i <= 11; ++i)
        fake.on("/api/hop/" + std::to_string(i), redirect("/api/hop/" + std::to_string(i - 1)));
    fake.on("/api/hop/0", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"res":"pong"})", "application/json");
    });
    auto c = connect(fake.address());
    // /hop/10 passes through 10, 9 and so on down to 0, which takes ten redirects. Starting at 11
    // needs one more, and running over the count is reported as Unreachable, not as
    // RedirectRefused.
    EXPECT_FALSE(kind_of(get(c, "/hop/10", false)));
    EXPECT_EQ(kind_of(get(c, "/hop/11", false)), Kind::Unreachable);
}

TEST(ImmichClient, RedirectTargetsAreComparedAsAddressesNotAsText) {
    struct Case {
        const char* address;
        const char* target;
        bool under;
    };
    const Case cases[] = {
        {"http://10.0.0.5:2283", "http://10.0.0.5:2283/api/x", true},
        {"http://10.0.0.5:2283", "http://10.0.0.5:22830/api/x", false},
        {"http://10.0.0.5:2283", "http://10.0.0.5:2283.evil.example/api/x", false},
        {"http://10.0.0.5:2283/immich", "http://10.0.0.5:2283/immich", true},
        {"http://10.0.0.5:2283/immich", "http://10.0.0.5:2283/immich/api", true},
        {"http://10.0.0.5:2283/immich", "http://10.0.0.5:2283/immichx/api", false},
        {"http://10.0.0.5:2283/immich", "http://10.0.0.5:2283/api", false},
        {"http://nas.lan", "http://NAS.LAN:80/api", true},
        {"https://nas.lan", "http://nas.lan/api", false},
        {"http://nas.lan", "http://nas.lan@evil.example/api", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " -> " + c.target);
        EXPECT_EQ(immich::redirect_stays_under(c.address, c.target), c.under);
    }
}

TEST(ImmichClient, TransportFailuresNameTheAddress) {
    // Silence until the client has given up: the answer is held back until the test has seen
    // the request time out, so the server is not left sleeping out a fixed delay afterwards.
    auto gave_up = std::make_shared<std::promise<void>>();
    // A shared_future can be copied into the handler, which a plain future cannot. The 30 s limit
    // in the handler is a fallback for a test that never gets as far as set_value.
    std::shared_future<void> released = gave_up->get_future().share();
    FakeImmich slow;
    slow.on("/api/server/ping", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(std::chrono::seconds(30));
        res.set_content(R"({"res":"pong"})", "application/json");
    });
    auto c = connect(slow.address());
    c.request_timeout = std::chrono::milliseconds(300);
    auto late = get(c, "/server/ping", false);
    // Release the handler before the check: a failing ASSERT leaves the test at once, and the
    // handler would then sit out its 30 s.
    gave_up->set_value();
    ASSERT_EQ(kind_of(late), Kind::NoAnswerInTime);
    EXPECT_EQ(std::get<ConnectorError>(late).sentence(),
              slow.address() + " did not answer in time. Check that Immich is running, then try again.");

    // A port nobody listens on.
    int port = 0;
    {
        // Binding to port 0 and reading the number back finds a port that was free a moment ago.
        // The socket never listens and is closed again, so connecting there is refused instead of
        // timing out.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(port);
    auto d = connect(closed);
    auto refused = get(d, "/server/ping", false);
    ASSERT_EQ(kind_of(refused), Kind::Unreachable);
    EXPECT_EQ(std::get<ConnectorError>(refused).sentence(),
              "Orrerium could not reach " + closed +
                  ". Check that Immich is running and that the address matches the one you open in your browser.");

    // A certificate this computer does not trust.
    testing_support::TempDir tls;
    // The folder makes the fake speak https with a certificate of its own. tls is declared before
    // the server and is therefore destroyed after it.
    const std::filesystem::path dir = tls.path();
    FakeImmich secure(&dir);
    auto e = connect(secure.address());
    auto untrusted = get(e, "/server/ping", false);
    ASSERT_EQ(kind_of(untrusted), Kind::CertificateRefused);
    EXPECT_NE(std::get<ConnectorError>(untrusted).sentence().find(secure.address()), std::string::npos);
    // The connection fails during the TLS handshake, before an HTTP request is written, so the
    // server has nothing to log.
    EXPECT_TRUE(secure.log().empty());
}

TEST(ImmichClient, TheEnvironmentsProxyIsUsedExceptForThisComputer) {
    FakeImmich server, proxy;
    // Both spellings of each variable are set, so whatever the environment running the tests holds
    // cannot decide the outcome.
    testing_support::ScopedEnv p1("http_proxy", proxy.address()), p2("HTTP_PROXY", proxy.address()),
        p3("no_proxy", ""), p4("NO_PROXY", "");
    auto loopback = connect(server.address());
    EXPECT_FALSE(kind_of(get(loopback, "/server/ping", false)));
    EXPECT_TRUE(proxy.log().empty());
    EXPECT_EQ(server.log().size(), 1u);

    // The same machine reached as if it were on the home network goes through the proxy.
    connected::ServerAddress lan{server.address(), true, connected::HostClass::local_network};
    // The address is still the loopback one; only the host class, filled in by hand, says local
    // network. The choice of proxy thus follows the class and not the text of the address.
    auto through = immich::build_connector(lan, immich::SecretText("good-key"));
    (void)get(through, "/server/ping", false);
    EXPECT_EQ(proxy.log().size(), 1u);
    // The count stays at 1 from the direct request: the second one ended at the proxy, which is
    // itself a fake and passes nothing on.
    EXPECT_EQ(server.log().size(), 1u);
}

using Prepare = std::function<void(FakeImmich&)>;

FakeImmich::Handler answer(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

TEST(ImmichProbe, EachAnswerGivesItsPartOfTheReportOrEndsTheTest) {
    struct Case {
        const char* name;
        Prepare setup;
        std::optional<Kind> error;  // the test ends with it
        core::Json expect;          // else: these members of the report
    };
    // Failures differ in weight. A bad ping, a refused key or missing statistics ends the test,
    // while a failing version or config request only leaves its part unknown. Numbers are read
    // strictly: 7.0 and -1 are no counts, negative trash days become 0, and 9223372036854775808 is
    // 2^63, one more than a signed 64-bit integer holds, so it gives null.
    const Case cases[] = {
        {"capital PONG", [](FakeImmich& f) { f.on("/api/server/ping", answer(200, R"({"res":"PONG"})")); }, Kind::NotImmich, {}},
        {"res true", [](FakeImmich& f) { f.on("/api/server/ping", answer(200, R"({"res":true})")); }, Kind::NotImmich, {}},
        {"an array", [](FakeImmich& f) { f.on("/api/server/ping", answer(200, R"(["pong"])")); }, Kind::NotImmich, {}},
        {"ping refused", [](FakeImmich& f) { f.on("/api/server/ping", answer(401, "{}")); }, Kind::NotImmich, {}},
        {"no version", [](FakeImmich& f) { f.on("/api/server/version", answer(500, "{}")); }, std::nullopt,
         {{"version", "an unknown version"}}},
        {"pre-release", [](FakeImmich& f) { f.data().version["prerelease"] = "rc.1"; }, std::nullopt,
         {{"version", "1.118.2 (pre-release)"}}},
        {"pre-release null", [](FakeImmich& f) { f.data().version["prerelease"] = nullptr; }, std::nullopt,
         {{"version", "1.118.2"}}},
        {"fractional major", [](FakeImmich& f) { f.data().version["major"] = 1.5; }, std::nullopt,
         {{"version", "an unknown version"}}},
        {"no key request", [](FakeImmich& f) { f.on("/api/api-keys/me", answer(404, "{}")); }, std::nullopt,
         {{"permissions", nullptr}, {"missing_permissions", core::Json::array()}, {"extra_permissions", core::Json::array()}}},
        {"key refused", [](FakeImmich& f) { f.on("/api/api-keys/me", answer(401, "{}")); }, Kind::KeyRefused, {}},
        {"all", [](FakeImmich& f) { f.data().permissions = {"all"}; }, std::nullopt,
         {{"missing_permissions", core::Json::array()}, {"extra_permissions", core::Json::array({"all"})}}},
        {"read only", [](FakeImmich& f) { f.data().permissions = {"asset.read"}; }, std::nullopt,
         {{"missing_permissions", core::Json::array({"asset.statistics"})}, {"extra_permissions", core::Json::array()},
          {"asset_total", nullptr}, {"image_count", nullptr}, {"video_count", nullptr}}},
        {"one extra", [](FakeImmich& f) { f.data().permissions = {"album.read", "asset.statistics", "asset.read"}; },
         std::nullopt, {{"missing_permissions", core::Json::array()}, {"extra_permissions", core::Json::array({"album.read"})}}},
        {"none", [](FakeImmich& f) { f.data().permissions.clear(); }, std::nullopt,
         {{"missing_permissions", core::Json::array({"asset.read", "asset.statistics"})},
          {"extra_permissions", core::Json::array()}, {"asset_total", nullptr}}},
        {"no permissions member",
         [](FakeImmich& f) { f.on("/api/api-keys/me", answer(200, R"({"id":"k"})")); }, std::nullopt,
         {{"permissions", core::Json::array()}, {"missing_permissions", core::Json::array({"asset.read", "asset.statistics"})}}},
        {"statistics not found", [](FakeImmich& f) { f.on("/api/assets/statistics", answer(404, "{}")); },
         Kind::NotFound, {}},
        {"odd counts", [](FakeImmich& f) { f.data().statistics = {{"total", 7.0}, {"images", -1}, {"videos", 3}}; },
         std::nullopt, {{"asset_total", nullptr}, {"image_count", nullptr}, {"video_count", 3}}},
        {"trash off", [](FakeImmich& f) { f.data().features = {{"trash", false}}; }, std::nullopt, {{"trash_days", 0}}},
        {"trash days 0", [](FakeImmich& f) { f.data().config = {{"trashDays", 0}}; }, std::nullopt, {{"trash_days", 0}}},
        {"trash days -5", [](FakeImmich& f) { f.data().config = {{"trashDays", -5}}; }, std::nullopt, {{"trash_days", 0}}},
        {"trash days 2.5", [](FakeImmich& f) { f.data().config = {{"trashDays", 2.5}}; }, std::nullopt,
         {{"trash_days", nullptr}}},
        {"trash days too many", [](FakeImmich& f) { f.on("/api/server/config", answer(200, R"({"trashDays":9223372036854775808})")); },
         std::nullopt, {{"trash_days", nullptr}}},
        {"no config", [](FakeImmich& f) { f.on("/api/server/config", answer(500, "{}")); }, std::nullopt,
         {{"trash_days", nullptr}}},
        {"trash not a boolean", [](FakeImmich& f) { f.data().features = {{"trash", "yes"}}; }, std::nullopt,
         {{"trash_days", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps changed data and handlers from leaking into the next one.
        FakeImmich fake;
        c.setup(fake);
        auto conn = connect(fake.address());
        auto result = immich::probe_server(conn);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<ConnectorError>(result));
            EXPECT_EQ(std::get<ConnectorError>(result).kind, *c.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<immich::ProbeReport>(result)) << std::get<ConnectorError>(result).sentence();
        const core::Json report = std::get<immich::ProbeReport>(result);
        // Only the listed members are compared, so a case names just what it is about. The report
        // is const and [] cannot add to it, so an expected key must be present even where its
        // value is null.
        for (auto& [key, value] : c.expect.items()) EXPECT_EQ(report[key], value) << key;
        // The fake speaks plain http, yet the key does not count as sent unencrypted, because it
        // stays on this computer.
        EXPECT_EQ(report["key_sent_unencrypted"], false);
    }
    // The trash's days are asked only when the trash is on.
    FakeImmich off;
    off.data().features = {{"trash", false}};
    auto conn = connect(off.address());
    (void)immich::probe_server(conn);
    EXPECT_TRUE(off.log_of("/api/server/config").empty());
    // Five requests remain: ping, version, key, statistics and features. Config would be the
    // sixth.
    EXPECT_EQ(off.log().size(), 5u);
}

}  // namespace connected_immich_test
