// The shell's bridge over real HTTP on 127.0.0.1: who may call, what is served, and
// which library files may reach the page.
#include <atomic>
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "command/command_table.h"
#include "app/modules.h"
#include "core/strict_json.h"
#include "shell/server.h"
#include "support/process_memory.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace shell_server_test {

namespace fs = std::filesystem;
using core::Json;

struct Running {
    app::AppState state;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::unique_ptr<shell::Server> server;
    // Holds "%0A": the key must survive the HTTP layer's decoding of header values.
    std::string key = "gN&B[.YfLHA{%0A%gi@5";
    std::string policy;

    explicit Running(std::function<void(shell::ServerConfig&)> adjust = {}) {
        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{state, notice, host});
        policy = app::page_policy(app::build_app_config(), {});
        shell::ServerConfig config{key, policy, shell::embedded_assets()};
        if (adjust) adjust(config);
        server = std::make_unique<shell::Server>(*dispatcher, events, scope, std::move(config));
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
    // One request written out by hand, with this start's key and our own Host, on a
    // connection of its own; `extra` holds further header lines ending in "\r\n".
    std::string raw(std::string_view method, std::string_view target, std::string_view extra = {},
                    std::string_view body = {}) const {
        std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server->port()) + "\r\nCookie: orrerium_key=" +
                              shell::percent_encode(key) + "\r\nConnection: close\r\n" + std::string(extra);
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n";
        request += body;
        return testing_support::exchange(server->port(), request);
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

    // A command of the table that this build has not bound yet, whichever that is now.
    std::string unbound;
    for (const auto& entry : command::command_specs())
        if (!r.table.find(entry.name)) {
            unbound = std::string(entry.name);
            break;
        }
    if (!unbound.empty()) {
        auto unbuilt = c.Post("/ipc/" + unbound, headers, "{}", "application/json");
        ASSERT_TRUE(unbuilt);
        EXPECT_EQ(Json::parse(unbuilt->body), "Command " + unbound + " not found");
    }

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
TEST(ShellServer, ACallThatCarriedAnApiKeyLeavesNoCopyOfItInMemory) {
    Running r;
    // The key, the request and the answer stay on this thread's stack, which the search
    // leaves out; the server reads the request into memory of its own.
    char key[41] = {};
    testing_support::random_secret(key, sizeof key - 1);
    const std::string_view needle(key, sizeof key - 1);
    const std::string cookie = shell::percent_encode(r.key);
    char body[160];
    // The arguments in the order the page sends them; nothing listens at the address.
    const int body_size = std::snprintf(body, sizeof body,
                                        R"({"address":"http://127.0.0.1:9/","key":"%s","plainHttpOk":true})", key);
    char request[768];
    const int request_size = std::snprintf(
        request, sizeof request,
        "POST /ipc/connected_library_test HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: orrerium_key=%s\r\nOrigin: "
        "%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
        r.server->port(), cookie.c_str(), r.origin().c_str(), body_size, body);
    ASSERT_LT(request_size, static_cast<int>(sizeof request));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(r.server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request, static_cast<std::size_t>(request_size), 0), request_size);
    char answer[4096];
    std::size_t answered = 0;
    for (ssize_t n; answered < sizeof answer && (n = ::recv(fd, answer + answered, sizeof answer - answered, 0)) > 0;)
        answered += static_cast<std::size_t>(n);
    ::close(fd);
    ::explicit_bzero(body, sizeof body);
    ::explicit_bzero(request, sizeof request);
    ASSERT_TRUE(std::string_view(answer, answered).starts_with("HTTP/1.1 400")) << std::string_view(answer, answered);
    ASSERT_NE(std::string_view(answer, answered).find("could not reach http://127.0.0.1:9"), std::string_view::npos)
        << std::string_view(answer, answered);

    EXPECT_EQ(testing_support::memory_holding_part_of(needle), std::vector<std::string>{});
    ::explicit_bzero(key, sizeof key);
}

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

TEST(ShellServer, AFileTheBrowserAlreadyHasIsAnsweredWithNotModified) {
    Running r;
    const int port = r.server->port();
    const Wire page = wire_get(port, "/", "br");
    const std::string page_tag = page.header("ETag");
    ASSERT_FALSE(page_tag.empty()) << page.head;
    const auto at = page.body.find("/assets/index-");
    std::string script = "/index.html";
    if (at != std::string::npos) script = page.body.substr(at, page.body.find(".js", at) + 3 - at);
    const Wire first = wire_get(port, "/assets/missing-but-page.js", "br");
    EXPECT_EQ(first.header("ETag"), page_tag);

    const Wire full = wire_get(port, "/", "br");
    const auto again = [&](const std::string& target, const std::string& accept, const std::string& tags) {
        const std::string raw = raw_get(port, target, "Accept-Encoding: " + accept + "\r\nIf-None-Match: " + tags + "\r\n");
        const auto split = raw.find("\r\n\r\n");
        return Wire{raw.substr(0, split + 2), split == std::string::npos ? std::string() : raw.substr(split + 4)};
    };

    // The browser's own tag: 304, no bytes, and the headers that keep its copy right.
    const Wire same = again("/", "br", page_tag);
    EXPECT_NE(same.head.find("HTTP/1.1 304"), std::string::npos) << same.head;
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.header("ETag"), page_tag);
    EXPECT_EQ(same.header("Cache-Control"), "no-cache");
    EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(same.header("Content-Length"), "");
    EXPECT_EQ(same.header("Content-Encoding"), "");
    EXPECT_EQ(again("/", "br", "W/" + page_tag + ", \"x\"").head.find("HTTP/1.1 304"), 0u);

    // A tag of another form, or a header that does not parse, gets the whole file.
    for (const std::string& odd : {std::string("\"nothing\""), page_tag.substr(0, page_tag.size() - 1),
                                   "\"x\" " + page_tag, std::string(6000, '"')}) {
        SCOPED_TRACE(odd.substr(0, 40));
        const Wire w = again("/", "br", odd);
        EXPECT_NE(w.head.find("HTTP/1.1 200"), std::string::npos) << w.head;
        EXPECT_EQ(w.body, full.body);
    }
    const Wire other_form = again("/", "gzip", page_tag);
    EXPECT_NE(other_form.head.find("HTTP/1.1 200"), std::string::npos) << other_form.head;
    EXPECT_EQ(other_form.header("Content-Encoding"), "gzip");
    EXPECT_NE(other_form.header("ETag"), page_tag);

    // A script works the same way, under its own tag.
    const Wire js = wire_get(port, script, "br");
    ASSERT_FALSE(js.header("ETag").empty());
    EXPECT_NE(again(script, "br", js.header("ETag")).head.find("HTTP/1.1 304"), std::string::npos);
    EXPECT_NE(again(script, "br", "*").head.find("HTTP/1.1 304"), std::string::npos);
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

TEST(ShellServer, DeeplyNestedArgumentsAreRefusedAndTheServerLivesOn) {
    Running r;
    auto c = r.client();
    auto headers = r.with_key({{"Origin", r.origin()}});
    const std::size_t limit = strict_json::kMaxDepth;
    auto nested = [](std::size_t levels) {
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ",\"b\":1}";
    };
    struct Case {
        const char* what;
        std::string command;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"100,000 levels to a command", "datahome_migration_errors", nested(100000), 400},
        {"100,000 levels to an unknown name", "no_such_command", nested(100000), 400},
        {"one level over the limit", "datahome_migration_errors", nested(limit + 1), 400},
        {"at the limit", "datahome_migration_errors", nested(limit), 200},
        {"brackets inside a text do not nest", "datahome_migration_errors",
         "{\"a\":\"" + std::string(100000, '[') + "\\\"" + std::string(1000, '{') + "\"}", 200},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        auto res = c.Post(("/ipc/" + cse.command).c_str(), headers, cse.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, cse.status);
        if (cse.status == 400)
            EXPECT_EQ(Json::parse(res->body),
                      "Orrerium could not read the arguments of " + cse.command +
                          ": they nest deeper than " + std::to_string(limit) + " levels.");
    }
    auto after = c.Post("/ipc/datahome_migration_errors", headers, "{}", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Orrerium's own folder inside the library holds the catalog and other working files the
// page never shows: only its thumbnails and working copies go out, wherever a .orrerium
// folder lies in the scope (a RAW vault keeps one too).
TEST(ShellServer, OwnWorkingFilesAreNotServedButWorkingCopiesAre) {
    testing_support::TempDir tmp;
    const fs::path library = tmp / "Library";
    const struct {
        std::string rel;
        int status;
    } cases[] = {
        {".orrerium/catalog.db", 403},
        {".orrerium/catalog.db-wal", 403},
        {".orrerium/backups/catalog-1.db", 403},
        {".orrerium/staging/recycle-1/a.jpg", 403},
        {".orrerium/review/held.jpg", 403},
        {".orrerium/sidecar-backups/a.xmp", 403},
        {"RAW/.orrerium/catalog.db", 403},
        // A thumbnail goes only as the catalog row that records it proves it (the program's
        // opener; thumbnail_route_test.cpp): without one, a file at a thumbnail's name is not sent.
        {".orrerium/thumbs/ab/abcdef.jpg", 404},
        {".orrerium/derived/screen/ab/abcdef.jpg", 200},
        {".orrerium/derived/full/ab/abcdef.jpg", 200},
        {"RAW/.orrerium/derived/full/ab/abcdef.jpg", 200},
        {"2024/05/.orrerium.jpg", 200},
    };
    for (const auto& cse : cases) {
        fs::create_directories((library / cse.rel).parent_path());
        std::ofstream(library / cse.rel) << "BYTES";
    }
    // A link from a shown place into the catalog does not open it either.
    fs::create_symlink(library / ".orrerium/catalog.db", library / ".orrerium/thumbs/ab/catalog.jpg");

    Running r;
    r.host.set_asset_scope({library});
    auto c = r.client();
    auto get = [&](const fs::path& p) { return c.Get(("/asset/" + shell::percent_encode(p.string())).c_str(), r.with_key()); };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.rel);
        auto res = get(library / cse.rel);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, cse.status);
        if (cse.status == 200) EXPECT_EQ(res->body, "BYTES");
        else EXPECT_EQ(res->body.find("BYTES"), std::string::npos);
    }
    auto linked = get(library / ".orrerium/thumbs/ab/catalog.jpg");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 403);
    auto climbing = get(library / ".orrerium/thumbs/../catalog.db");
    ASSERT_TRUE(climbing);
    EXPECT_EQ(climbing->status, 403);
}

TEST(ShellServer, AssetsAreServedOnlyAsTheMediaThePageShows) {
    testing_support::TempDir tmp;
    const fs::path library = tmp / "Library";
    fs::create_directories(library);
    const char* script = "<script>fetch('/ipc/get_settings',{method:'POST'})</script>";
    struct Case {
        const char* name;
        std::string type;
        bool attachment;
    };
    const Case cases[] = {
        {"photo.jpg", "image/jpeg", false},
        {"PHOTO.JPEG", "image/jpeg", false},
        {"shot.png", "image/png", false},
        {"anim.gif", "image/gif", false},
        {"shot.webp", "image/webp", false},
        {"shot.avif", "image/avif", false},
        {"scan.tif", "image/tiff", false},
        {"phone.heic", "image/heic", false},
        {"clip.mp4", "video/mp4", false},
        {"clip.MOV", "video/quicktime", false},
        {"clip.webm", "video/webm", false},
        {"photo.xmp", "text/plain; charset=utf-8", false},
        {"photo.jpg.json", "text/plain; charset=utf-8", false},
        {"notes.txt", "text/plain; charset=utf-8", false},
        {"x.html", "application/octet-stream", true},
        {"x.HTM", "application/octet-stream", true},
        {"x.xhtml", "application/octet-stream", true},
        {"x.svg", "application/octet-stream", true},
        {"x.xml", "application/octet-stream", true},
        {"x.pdf", "application/octet-stream", true},
        {"no-extension", "application/octet-stream", true},
    };
    for (const auto& cse : cases) std::ofstream(library / cse.name) << script;

    Running r;
    r.host.set_asset_scope({library});
    auto expect_guarded = [&](const std::string& answer) {
        EXPECT_EQ(testing_support::header_of(answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(testing_support::header_of(answer, "Content-Security-Policy"), "sandbox; default-src 'none'");
        EXPECT_EQ(testing_support::header_of(answer, "Cross-Origin-Resource-Policy"), "same-origin");
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.name);
        const std::string answer = r.raw("GET", "/asset/" + shell::percent_encode((library / cse.name).string()));
        EXPECT_EQ(testing_support::status_of(answer), 200);
        EXPECT_EQ(testing_support::header_of(answer, "Content-Type"), cse.type);
        const std::string disposition = testing_support::header_of(answer, "Content-Disposition");
        if (cse.attachment) EXPECT_EQ(disposition, "attachment; filename*=UTF-8''" + shell::percent_encode(cse.name));
        else EXPECT_EQ(disposition, "");
        expect_guarded(answer);
    }
    // refusals carry the same guard
    const std::string refused = r.raw("GET", "/asset/" + shell::percent_encode((tmp / "elsewhere.jpg").string()));
    EXPECT_EQ(testing_support::status_of(refused), 403);
    expect_guarded(refused);

    // a video element asks for pieces of the file
    std::ofstream(library / "clip.mp4", std::ios::trunc) << "0123456789";
    const std::string piece =
        r.raw("GET", "/asset/" + shell::percent_encode((library / "clip.mp4").string()), "Range: bytes=2-5\r\n");
    EXPECT_EQ(testing_support::status_of(piece), 206);
    EXPECT_EQ(testing_support::header_of(piece, "Content-Range"), "bytes 2-5/10");
    EXPECT_TRUE(piece.ends_with("\r\n\r\n2345")) << piece;
}

TEST(ShellServer, RequestsStartedByAnotherSiteAreRefused) {
    testing_support::TempDir tmp;
    std::ofstream(tmp / "photo.jpg") << "JPEGDATA";
    Running r;
    r.host.set_asset_scope({tmp.path()});
    const std::string asset = "/asset/" + shell::percent_encode((tmp / "photo.jpg").string());
    const std::string own = "Origin: " + r.origin() + "\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"asset from our page", "GET", asset, "Sec-Fetch-Site: same-origin\r\n", 200},
        {"asset opened by the user", "GET", asset, "Sec-Fetch-Site: none\r\n", 200},
        {"asset from a client that does not say", "GET", asset, "", 200},
        // every port of 127.0.0.1 is the same site: a page elsewhere that sends the browser here
        {"asset from another port", "GET", asset, "Sec-Fetch-Site: same-site\r\n", 403},
        {"asset from another site", "GET", asset, "Sec-Fetch-Site: cross-site\r\n", 403},
        {"call from our page", "POST", "/ipc/datahome_migration_errors", own + "Sec-Fetch-Site: same-origin\r\n", 200},
        {"call from another port", "POST", "/ipc/datahome_migration_errors", own + "Sec-Fetch-Site: same-site\r\n", 403},
        {"events from another port", "GET", "/events", "Sec-Fetch-Site: same-site\r\n", 403},
        {"shell facts from another site", "GET", "/shell/facts", "Sec-Fetch-Site: cross-site\r\n", 403},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        const std::string answer = r.raw(cse.method, cse.target, cse.headers, cse.method == "POST" ? "{}" : "");
        EXPECT_EQ(testing_support::status_of(answer), cse.status);
    }
}

TEST(ShellServer, WrongMethodsAndControlCharactersInPathsAreRefused) {
    testing_support::TempDir tmp;
    std::ofstream(tmp / "photo.jpg") << "JPEGDATA";
    Running r;
    r.host.set_asset_scope({tmp.path()});
    const std::string photo = "/asset/" + shell::percent_encode((tmp / "photo.jpg").string());
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"a call read with GET", "GET", "/ipc/get_settings", 405},
        {"a call sent with PUT", "PUT", "/ipc/get_settings", 405},
        {"a NUL before a harmless extension", "GET", photo + "%00.png", 400},
        {"a NUL inside the name", "GET", "/asset/" + shell::percent_encode(tmp.path().string()) + "%2Fpho%00to.jpg", 400},
        {"a line feed", "GET", photo + "%0A", 400},
        {"a control character", "GET", photo + "%01", 400},
        {"a delete character", "GET", photo + "%7F", 400},
        {"the file itself", "GET", photo, 200},
    };
    for (const auto& cse : cases) {
        SCOPED_TRACE(cse.what);
        const std::string answer = r.raw(cse.method, cse.target);
        EXPECT_EQ(testing_support::status_of(answer), cse.status);
        if (cse.status == 405) EXPECT_EQ(testing_support::header_of(answer, "Allow"), "POST");
        if (cse.status == 400) EXPECT_EQ(answer.find("JPEGDATA"), std::string::npos);
    }
}

TEST(ShellServer, APortInUseIsNeverShared) {
    Running first;
    const int taken = first.server->port();
    app::AppState state;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    command::CommandTable table;
    app::Dispatcher dispatcher(table, command::CallContext{state, notice, host});
    {
        shell::Server second(dispatcher, events, scope, shell::ServerConfig{"other", first.policy, shell::embedded_assets()});
        auto refused = second.start(taken, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Orrerium could not listen on 127.0.0.1 port " + std::to_string(taken) +
                                       ": another program uses it. Choose another port, or leave --port out to let "
                                       "Orrerium find a free one.");
    }
    shell::Server second(dispatcher, events, scope, shell::ServerConfig{"other", first.policy, shell::embedded_assets()});
    auto moved = second.start(taken, true);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(*moved, taken);
    // each start answers on its own port with its own key
    auto c = first.client();
    auto res = c.Post("/ipc/datahome_migration_errors", first.with_key({{"Origin", first.origin()}}), "{}",
                      "application/json");
    for (int i = 0; i < 20 && res; ++i) {
        EXPECT_EQ(res->status, 200);
        res = c.Post("/ipc/datahome_migration_errors", first.with_key({{"Origin", first.origin()}}), "{}",
                     "application/json");
    }
    second.stop();
}

// A call on a fresh connection, with the time it took (a long one when it got no answer).
std::pair<int, std::chrono::milliseconds> timed_call(const Running& r) {
    const auto started = std::chrono::steady_clock::now();
    const std::string request = "POST /ipc/datahome_migration_errors HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(r.server->port()) + "\r\nCookie: orrerium_key=" +
                                shell::percent_encode(r.key) + "\r\nOrigin: " + r.origin() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    const std::string answer = testing_support::exchange(r.server->port(), request, std::chrono::seconds(2));
    return {testing_support::status_of(answer),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

TEST(ShellServer, SlowAndListeningClientsDoNotHoldUpCalls) {
    Running r;
    const int port = r.server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = testing_support::connect_loopback(port);
        ASSERT_GE(fd, 0);
        testing_support::send_all(fd, "GET / HTTP/1.1\r\n" + host);
        slow.push_back(fd);
    }
    // pages listening for events hold their connections open as well
    std::vector<int> listening;
    for (int i = 0; i < 60; ++i) {
        const int fd = testing_support::connect_loopback(port);
        ASSERT_GE(fd, 0);
        testing_support::send_all(fd, "GET /events HTTP/1.1\r\n" + host + "Cookie: orrerium_key=" +
                                          shell::percent_encode(r.key) + "\r\n\r\n");
        listening.push_back(fd);
    }
    // each slow client sends one more header line every 3 s, never ending its request
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<int> rounds{0};
    std::thread drip([&] {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) {
            for (int fd : slow) testing_support::send_all(fd, "X-Slow-" + std::to_string(rounds.load()) + ": 1\r\n");
            ++rounds;
        }
    });
    while (rounds.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // A loaded test machine may pause any process now and then: the calls must come back
    // quickly in at least one of a few rounds, and every call must be answered.
    std::chrono::milliseconds best_round{std::chrono::hours(1)};
    for (int round = 0; round < 5 && best_round >= std::chrono::milliseconds(100); ++round) {
        std::chrono::milliseconds slowest{0};
        for (int call = 0; call < 5; ++call) {
            auto [status, took] = timed_call(r);
            EXPECT_EQ(status, 200);
            slowest = std::max(slowest, took);
        }
        best_round = std::min(best_round, slowest);
    }
    EXPECT_LT(best_round.count(), 100) << "the slowest call of the best round took " << best_round.count() << " ms";

    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    drip.join();
    for (int fd : slow) ::close(fd);
    for (int fd : listening) ::close(fd);
}

TEST(ShellServer, ConnectionsThatSendNothingUsefulAreClosed) {
    Running r([](shell::ServerConfig& config) {
        config.header_timeout = std::chrono::milliseconds(300);
        config.idle_timeout = std::chrono::milliseconds(300);
    });
    const int port = r.server->port();
    // closed: the peer ended the connection (a read returns no byte)
    auto closed_within = [](int fd, std::chrono::seconds limit, const std::function<void()>& each_tick) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            each_tick();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    };
    // a header that goes on for ever, one line at a time
    const int dripping = testing_support::connect_loopback(port);
    testing_support::send_all(dripping, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    EXPECT_TRUE(closed_within(dripping, std::chrono::seconds(10),
                              [&] { (void)::send(dripping, "X: 1\r\n", 6, MSG_NOSIGNAL); }));
    ::close(dripping);
    // a connection kept open after its answer, with nothing more asked
    const int idle = testing_support::connect_loopback(port);
    testing_support::send_all(idle, "GET /shell/facts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nCookie: orrerium_key=" + shell::percent_encode(r.key) + "\r\n\r\n");
    EXPECT_TRUE(closed_within(idle, std::chrono::seconds(10), [] {}));
    ::close(idle);
}

// Another program on this computer opens connections and never sends a request, or never
// shows the key: only a few of them are kept, each only a short while, so the program never runs
// out of descriptors; the page's own calls, with the key, go through all the while and keep
// their connections.
TEST(ShellServer, ConnectionsThatNeverShowTheKeyAreFewAndShortLived) {
    Running r([](shell::ServerConfig& config) {
        // Far longer than opening the 300 and letting the limit catch up take on a loaded
        // machine, so that without the limit every one of them would still stand when the test
        // looks.
        config.unkeyed_timeout = std::chrono::seconds(20);
        config.max_unkeyed = 16;
    });
    const int port = r.server->port();
    const auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = open_descriptors();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = testing_support::connect_loopback(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Half the rest send a request without the key, and then nothing more.
    for (std::size_t i = 0; i < idle.size(); i += 2)
        testing_support::send_all(idle[i], "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // The server's side of them: what this process holds beyond the test's own ends. Each new
    // connection lets the oldest one still waiting go, on that one's own strand, which a loaded
    // machine may run late (how late is no business of this test's): well before their time-out
    // the server holds no more than the kept ones and a few, where without the limit all 300
    // would stand until then.
    const auto server_side = [&] { return static_cast<long>(open_descriptors()) - static_cast<long>(before + idle.size()); };
    auto [status, took] = timed_call(r);
    EXPECT_EQ(status, 200) << took.count() << " ms";
    const long few = 2 * 16;
    long held = server_side();
    // (Two processors under the sanitizers, busy with other tests, took more than five seconds.)
    for (const auto settle_by = std::chrono::steady_clock::now() + std::chrono::seconds(12);
         held > few && std::chrono::steady_clock::now() < settle_by;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = server_side();
    }
    EXPECT_LE(held, few) << "of " << idle.size() << " connections opened, the server still held that many";

    // Within a moment of their time-out every one of them is closed by the server.
    std::size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(24);
    std::vector<bool> done(idle.size(), false);
    while (closed < idle.size() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (done[i]) continue;
            pollfd p{idle[i], POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(idle[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                done[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(closed, idle.size());
    for (int fd : idle) ::close(fd);

    // A connection that shows the key is kept for the idle time-out, not the short one.
    const int page = testing_support::connect_loopback(port);
    testing_support::send_all(page, "GET /shell/facts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nCookie: orrerium_key=" + shell::percent_encode(r.key) + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    testing_support::send_all(page, "GET /shell/facts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nCookie: orrerium_key=" + shell::percent_encode(r.key) +
                                        "\r\nConnection: close\r\n\r\n");
    const std::string both = testing_support::read_until_close(page, std::chrono::seconds(2));
    ::close(page);
    std::size_t answers = 0;
    for (auto at = both.find("HTTP/1.1 200"); at != std::string::npos; at = both.find("HTTP/1.1 200", at + 1)) ++answers;
    EXPECT_EQ(answers, 2u) << both;
}

}  // namespace
