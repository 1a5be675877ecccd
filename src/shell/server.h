// The shell: an HTTP server on 127.0.0.1 that serves the embedded page, carries command
// calls to the dispatcher (POST /ipc/<name>), events to the page (GET /events, Server-Sent
// Events) and library files inside the asset scope (GET /asset/<path>). Only a browser
// that opened this start's key link holds the cookie these routes require.
//
// No connection ties up a thread: a few threads serve every connection as its bytes come
// and go, so slow, idle or listening clients never keep the others waiting. Each request
// is bounded before any work is done for it: its header must arrive in time and within
// 64 KB, its body within 64 MB counted on the bytes read (whatever the transfer coding),
// and its key and origin are checked on the header alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "core/result.h"
#include "shell/assets.h"
#include "shell/events.h"

namespace shell {

// True when `file` (a canonical path) lies in a `.orrerium` folder anywhere but in its
// thumbnails (`thumbs/`) or its working copies (`derived/`): the catalog, its backups, the
// staging and review folders and the rest of Orrerium's own files are never served.
bool inside_own_working_files(const std::filesystem::path& file);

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

class ShellHost final : public command::Host {
  public:
    ShellHost(EventHub& events, AssetScope& scope) : events_(events), scope_(scope) {}
    void emit(std::string_view event, const core::Json& payload) override { events_.emit(event, payload); }
    void set_asset_scope(std::vector<std::filesystem::path> folders) override { scope_.replace(std::move(folders)); }

  private:
    EventHub& events_;
    AssetScope& scope_;
};

struct ServerConfig {
    std::string bridge_key;
    std::string page_policy;  // Content-Security-Policy of HTML responses
    std::span<const EmbeddedAsset> assets;
    // A request's header must arrive whole within this time of its first byte, and a
    // connection may wait this long for its next request; then it is closed.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // A connection that has not shown this start's key (its cookie, or the key link) must send
    // a whole request header within this time of being accepted, or of its last answer, and
    // at most `max_unkeyed` such connections are kept: beyond that the oldest one waiting for
    // its request is closed. So another program on this computer cannot run Orrerium out of
    // file descriptors by opening connections and sending nothing.
    std::chrono::milliseconds unkeyed_timeout = std::chrono::seconds(5);
    std::size_t max_unkeyed = 1024;
    // Opens a file of a thumbnails folder (a `.orrerium/thumbs` folder, by the names of the path
    // asked for or of the file it leads to) that the page asked for by its whole path: a
    // descriptor of that file as the library proves it the thumbnail a catalog row records (the
    // server closes it), or -1. Anything else standing at a thumbnail's name is never served as
    // one, and without this no thumbnail is served at all.
    std::function<int(const std::filesystem::path& requested)> open_thumbnail;
    // Opens any other library file the page asked for by its whole path (`admitted`: where the
    // asset scope found it leads): when a catalog row names that place (a photo's own file, a
    // derived copy), a descriptor of the file the library proves to hold the bytes that row
    // records (the server closes it), or -1 when nothing there is; none when no row names it,
    // and the file is opened as it stands.
    std::function<std::optional<int>(const std::filesystem::path& requested, const std::filesystem::path& admitted)>
        open_library_file;
};

// True when `file` names a file in a thumbnails folder: a `thumbs` folder of a `.orrerium` one.
bool inside_thumbnails(const std::filesystem::path& file);

// One request as a route sees it.
struct Request {
    std::string method;
    std::string path;  // percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;  // the query's, decoded
    std::string body;

    // The first header of that name (names compare without case); empty when absent.
    std::string get_header_value(std::string_view name) const;
    bool has_param(std::string_view name) const;
    std::string get_param_value(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void set_header(std::string name, std::string value);
    void set_content(std::string content, std::string content_type);
};

class Server {
  public:
    Server(command::CommandRouter& dispatcher, EventHub& events, AssetScope& scope, ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:`port` (0: any free port). When the port is taken and `fall_back`
    // is set, the next free port above it, else any free one; without `fall_back` a taken
    // port is refused. Serving starts on threads of its own.
    Result<int> start(int port, bool fall_back);
    // Stops taking connections, lets the requests under way finish their answers (a few
    // seconds at most) and ends every connection.
    void stop();

    // Further routes of the shell's own facilities (dialogs, folder listing), at an exact
    // path. Register them before start(). Paths under /shell/ need the key. Their handlers
    // run on worker threads and may take their time.
    using RouteHandler = std::function<void(const Request&, Response&)>;
    void get(const std::string& path, RouteHandler handler);
    void post(const std::string& path, RouteHandler handler);

    // Facts the page reads once from GET /shell/facts (that it is served by Orrerium, and
    // whether a native window hosts it). Set before start().
    void set_facts(core::Json facts);

    int port() const;
    std::string origin() const;
    // The address that hands this start's key to a browser.
    std::string key_link() const;

    struct Core;

  private:
    std::unique_ptr<Core> core_;
};

// Answers a JSON value with the status; errors are JSON strings, as on the command bridge.
void answer_json(Response& res, int status, const core::Json& body);

// Percent-encodes everything but unreserved characters (the key holds Z85 punctuation).
std::string percent_encode(std::string_view text);

}  // namespace shell
