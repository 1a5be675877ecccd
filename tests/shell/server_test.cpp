// The shell's bridge over real HTTP on 127.0.0.1: who may call, what is served, and
// which library files may reach the page.
#include <atomic>
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/app_config.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "shell/server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lib::Json;

struct Running {
    lib::AppState state;
    lib::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    lib::CommandTable table;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    std::unique_ptr<shell::Server> server;
    // Holds "%0A": the key must survive the HTTP layer's decoding of header values.
    std::string key = "gN&B[.YfLHA{%0A%gi@5";
    std::string policy;

    Running() {
        lib::register_all_commands(table);
        dispatcher = std::make_unique<lib::Dispatcher>(table, lib::CallContext{state, notice, host});
        policy = lib::page_policy(lib::build_app_config(), {});
        server = std::make_unique<shell::Server>(*dispatcher, events, scope,
                                                 shell::ServerConfig{key, policy, shell::embedded_assets()});
        auto port = server->start(0, false);
        EXPECT_TRUE(port) << (port ? "" : port.error());
    }
    ~Running() { server->stop(); }

    std::string origin() const { return server->origin(); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(5, 0);
        return c;
    }
    httplib::Headers with_key(httplib::Headers extra = {}) const {
        extra.emplace("Cookie", "orrerium_key=" + shell::percent_encode(key));
        return extra;
    }
};

std::string raw_get(int port, const std::string& target, const std::string& extra_headers = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" + extra_headers + "\r\n";
    (void)::send(fd, request.data(), request.size(), 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

TEST(ShellServer, KeyLinkSetsAStrictHttpOnlyCookieAndLeavesTheKeyOutOfTheAddress) {
    Running r;
    auto c = r.client();
    auto res = c.Get(("/?key=" + shell::percent_encode(r.key)).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("orrerium_key=")) << cookie;
    // The HTTP client decodes header values as the server does; the bytes on the wire must
    // carry the key encoded, as a browser stores and returns them verbatim.
    EXPECT_NE(raw_get(r.server->port(), "/?key=" + shell::percent_encode(r.key))
                  .find("Set-Cookie: orrerium_key=" + shell::percent_encode(r.key) + ";"),
              std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    auto stale = c.Get("/?key=AAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_TRUE(stale->get_header_value("Set-Cookie").empty());
}

TEST(ShellServer, BridgeRefusesCallersWithoutTheKeyOrFromElsewhere) {
    Running r;
    auto c = r.client();
    const std::string host = "127.0.0.1:" + std::to_string(r.server->port());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"key and own origin", r.with_key({{"Origin", r.origin()}}), 200},
        {"localhost origin", r.with_key({{"Origin", "http://localhost:" + std::to_string(r.server->port())}}), 200},
        {"no cookie", {{"Origin", r.origin()}}, 401},
        {"stale key", {{"Origin", r.origin()}, {"Cookie", "orrerium_key=AAAAAAAAAAAAAAAAAAAA"}}, 401},
        {"key of another length", {{"Origin", r.origin()}, {"Cookie", "orrerium_key=" + shell::percent_encode(r.key) + "x"}}, 401},
        {"key not encoded", {{"Origin", r.origin()}, {"Cookie", "orrerium_key=" + r.key}}, 401},
        {"key in another cookie", {{"Origin", r.origin()}, {"Cookie", "other=" + r.key}}, 401},
        {"foreign origin", r.with_key({{"Origin", "http://evil.example"}}), 403},
        {"other port origin", r.with_key({{"Origin", "http://127.0.0.1:1"}}), 403},
        {"no origin", r.with_key(), 403},
        {"foreign host", r.with_key({{"Origin", r.origin()}, {"Host", "evil.example:80"}}), 403},
        {"rebound name", r.with_key({{"Origin", r.origin()}, {"Host", "attacker.test:" + std::to_string(r.server->port())}}),
         403},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        auto res = c.Post("/ipc/datahome_migration_errors", cse.headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, cse.status);
        if (cse.status == 200) EXPECT_EQ(res->body, "[]");
        else EXPECT_TRUE(Json::parse(res->body).is_string());
    }
    // the event stream and the asset route need the key as well
    auto events = c.Get("/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
    auto asset = c.Get("/asset/%2Fetc%2Fpasswd");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 401);
}

TEST(ShellServer, CommandAnswersAndRefusals) {
    Running r;
    auto c = r.client();
    auto headers = r.with_key({{"Origin", r.origin()}});
    r.notice.replace({"Orrerium could not move settings.json."});
    auto ok = c.Post("/ipc/datahome_migration_errors", headers, "", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Json::parse(ok->body), Json::array({"Orrerium could not move settings.json."}));

    auto missing = c.Post("/ipc/no_such_command", headers, "{}", "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(Json::parse(missing->body), "Command no_such_command not found");

    auto unbuilt = c.Post("/ipc/enhance_status", headers, "{}", "application/json");  // in the table, not yet bound
    ASSERT_TRUE(unbuilt);
    EXPECT_EQ(Json::parse(unbuilt->body), "Command enhance_status not found");

    auto garbled = c.Post("/ipc/datahome_migration_errors", headers, "{not json", "application/json");
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->status, 400);
    EXPECT_TRUE(Json::parse(garbled->body).get<std::string>().starts_with(
        "Orrerium could not read the arguments of datahome_migration_errors: "));
}

TEST(ShellServer, PageFilesCarryThePolicyOnlyOnHtml) {
    Running r;
    auto c = r.client();
    for (const char* path : {"/", "/index.html", "/settings", "/favicon%2Esvg"}) {
        SCOPED_TRACE(path);
        auto res = c.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        const bool svg = std::string(path).find("favicon") != std::string::npos;
        EXPECT_EQ(res->get_header_value("Content-Type"), svg ? "image/svg+xml" : "text/html");
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), svg ? "" : r.policy);
    }
    // the style sheet the page names is served as CSS, without the policy header
    auto page = c.Get("/");
    const auto at = page->body.find("/assets/");
    const auto css_end = page->body.find(".css", at);
    ASSERT_NE(css_end, std::string::npos);
    const auto css_start = page->body.rfind("/assets/", css_end);
    auto css = c.Get(page->body.substr(css_start, css_end + 4 - css_start).c_str());
    ASSERT_TRUE(css);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
    EXPECT_FALSE(css->has_header("Content-Security-Policy"));
}

// The response as it comes over the wire: its head (status line and headers) and its body.
struct Wire {
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

Wire wire_get(int port, const std::string& target, const std::string& accept_encoding) {
    const std::string raw =
        raw_get(port, target, accept_encoding.empty() ? "" : "Accept-Encoding: " + accept_encoding + "\r\n");
    const auto split = raw.find("\r\n\r\n");
    if (split == std::string::npos) return {raw, {}};
    return {raw.substr(0, split + 2), raw.substr(split + 4)};
}

TEST(ShellServer, PageFilesGoOutAsStoredWithTheirCachingRules) {
    Running r;
    const int port = r.server->port();
    const Wire page = wire_get(port, "/", "");
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_EQ(page.header("Content-Encoding"), "");
    const auto at = page.body.find("/assets/index-");
    ASSERT_NE(at, std::string::npos) << page.body;
    const std::string script = page.body.substr(at, page.body.find(".js", at) + 3 - at);
    const shell::EmbeddedAsset* stored = nullptr;
    for (const auto& asset : shell::embedded_assets())
        if (script == asset.path) stored = &asset;
    ASSERT_NE(stored, nullptr) << script;

    // A browser's own header: the stored Brotli bytes, exactly, and never packed a second time.
    const Wire br = wire_get(port, script, "gzip, deflate, br, zstd");
    EXPECT_NE(br.head.find("HTTP/1.1 200"), std::string::npos) << br.head;
    EXPECT_EQ(br.header("Content-Encoding"), "br");
    EXPECT_EQ(br.header("Content-Type"), "text/javascript");
    EXPECT_EQ(br.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(br.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(br.header("Content-Length"), std::to_string(stored->brotli_size));
    // Compared whole, reported by size: the bytes themselves say nothing to a reader.
    EXPECT_TRUE(br.body == std::string(reinterpret_cast<const char*>(stored->brotli), stored->brotli_size))
        << br.body.size() << " bytes came, " << stored->brotli_size << " are stored";

    const Wire gz = wire_get(port, script, "gzip");
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(gz.body == std::string(reinterpret_cast<const char*>(stored->gzip), stored->gzip_size))
        << gz.body.size() << " bytes came, " << stored->gzip_size << " are stored";

    const Wire plain = wire_get(port, script, "");
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.body.size(), stored->original_size);
    EXPECT_TRUE(plain.body == shell::unpacked(*stored).value_or(""));

    // The page itself, in Brotli, keeps its policy and is asked for again every time.
    const Wire page_br = wire_get(port, "/settings", "br");
    EXPECT_EQ(page_br.header("Content-Encoding"), "br");
    EXPECT_EQ(page_br.header("Cache-Control"), "no-cache");
    EXPECT_EQ(page_br.header("Content-Security-Policy"), r.policy);
}

TEST(ShellServer, AssetRouteServesOnlyInsideTheScope) {
    testing_support::TempDir tmp;
    const fs::path library = tmp / "Library";
    fs::create_directories(library / "2024/05");
    fs::create_directories(tmp / "outside");
    std::ofstream(library / "2024/05/photo.jpg") << "JPEGDATA";
    std::ofstream(tmp / "outside/secret.txt") << "SECRET";
    fs::create_symlink(tmp / "outside/secret.txt", library / "2024/escape.jpg");
    fs::create_directories(tmp / "Library-other");
    std::ofstream(tmp / "Library-other/x.jpg") << "NEIGHBOUR";

    Running r;
    auto c = r.client();
    auto url = [](const fs::path& p) { return "/asset/" + shell::percent_encode(p.string()); };

    auto before = c.Get(url(library / "2024/05/photo.jpg").c_str(), r.with_key());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 403);  // the scope starts empty

    r.host.set_asset_scope({library});
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {url(library / "2024/05/photo.jpg"), 200},
        {url(library / "2024/05/../05/photo.jpg"), 200},
        {url(library / "2024/../../outside/secret.txt"), 403},
        {url(library / "2024/escape.jpg"), 403},             // a link that leads out of the scope
        {url(tmp / "Library-other/x.jpg"), 403},             // a sibling whose name starts the same
        {url(tmp / "outside/secret.txt"), 403},
        {url(library / "2024/05/none.jpg"), 403},
        {url(library / "2024/05"), 403},                     // folders are not served
        {"/asset/" + shell::percent_encode("relative/photo.jpg"), 403},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.path);
        auto res = c.Get(cse.path.c_str(), r.with_key());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, cse.status);
        if (cse.status == 200) {
            EXPECT_EQ(res->body, "JPEGDATA");
            EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
        }
    }
}

TEST(ShellServer, EventsReachTheStreamAndLateListenersGetTheStandingState) {
    Running r;
    r.host.emit("gate_status", Json{{"held", false}});
    r.host.emit("job_progress", Json{{"done", 1}});  // not a standing state: not replayed
    auto c = r.client();
    std::string received;
    std::atomic<bool> listening{false};
    std::thread emitter([&] {
        // The live event goes out once the stream is open (the replay has arrived), however
        // slowly the client connects on a loaded machine.
        for (int i = 0; i < 1000 && !listening.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r.host.emit("job_progress", Json{{"job_id", 3}});
    });
    auto res = c.Get("/events", r.with_key(), [&](const char* data, size_t len) {
        received.append(data, len);
        if (received.find("gate_status") != std::string::npos) listening.store(true);
        return received.find("job_id") == std::string::npos;  // stop once the live event arrived
    });
    emitter.join();
    EXPECT_TRUE(received.starts_with("event: gate_status\ndata: {\"held\":false}\n\n")) << received;
    EXPECT_NE(received.find("event: job_progress\ndata: {\"job_id\":3}\n\n"), std::string::npos);
    EXPECT_EQ(received.find("\"done\""), std::string::npos);
}

}  // namespace
