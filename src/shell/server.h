// The shell: an HTTP server on 127.0.0.1 that serves the embedded page, carries command
// calls to the dispatcher (POST /ipc/<name>), events to the page (GET /events, Server-Sent
// Events) and library files inside the asset scope (GET /asset/<path>). Only a browser
// that opened this start's key link holds the cookie these routes require.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/host.h"
#include "app/result.h"
#include "shell/assets.h"
#include "shell/events.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace shell {

// The folders whose files the page may show. Starts empty.
class AssetScope {
  public:
    void replace(std::vector<std::filesystem::path> folders);
    // The canonical file for a requested path, when it exists and lies inside the scope.
    std::optional<std::filesystem::path> admit(const std::filesystem::path& requested) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

class ShellHost final : public lib::Host {
  public:
    ShellHost(EventHub& events, AssetScope& scope) : events_(events), scope_(scope) {}
    void emit(std::string_view event, const lib::Json& payload) override { events_.emit(event, payload); }
    void set_asset_scope(std::vector<std::filesystem::path> folders) override { scope_.replace(std::move(folders)); }

  private:
    EventHub& events_;
    AssetScope& scope_;
};

struct ServerConfig {
    std::string bridge_key;
    std::string page_policy;  // Content-Security-Policy of HTML responses
    std::span<const EmbeddedAsset> assets;
};

class Server {
  public:
    Server(lib::Dispatcher& dispatcher, EventHub& events, AssetScope& scope, ServerConfig config);
    ~Server();

    // Binds 127.0.0.1:`port`; when that port is taken and `fall_back` is set, any free port.
    // Port 0 means any free port. Serving starts on a thread of its own.
    Result<int> start(int port, bool fall_back);
    void stop();

    // Further routes of the shell's own facilities (dialogs, folder listing). Register them
    // before start(): the page's catch-all route comes last. Paths under /shell/ need the key.
    using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void get(const std::string& pattern, RouteHandler handler);
    void post(const std::string& pattern, RouteHandler handler);

    // Facts the page reads once from GET /shell/facts (that it is served by Orrerium, and
    // whether a native window hosts it). Set before start().
    void set_facts(lib::Json facts);

    int port() const { return port_; }
    std::string origin() const;
    // The address that hands this start's key to a browser.
    std::string key_link() const;

  private:
    void install_routes();
    void install_page_route();

    lib::Dispatcher& dispatcher_;
    EventHub& events_;
    AssetScope& scope_;
    ServerConfig config_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    lib::Json facts_ = lib::Json::object();
    int port_ = 0;
};

// Answers a JSON value with the status; errors are JSON strings, as on the command bridge.
void answer_json(httplib::Response& res, int status, const lib::Json& body);

// Percent-encodes everything but unreserved characters (the key holds Z85 punctuation).
std::string percent_encode(std::string_view text);

}  // namespace shell
