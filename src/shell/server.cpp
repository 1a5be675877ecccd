#include "shell/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <httplib.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCookieName = "orrerium_key";

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view rest = header;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
    return {};
}

bool protected_route(const std::string& path) {
    return path.starts_with("/ipc/") || path == "/events" || path.starts_with("/asset/") ||
           path.starts_with("/shell/");
}

}  // namespace

void answer_json(httplib::Response& res, int status, const lib::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void Server::get(const std::string& pattern, RouteHandler handler) { http_->Get(pattern, std::move(handler)); }

void Server::post(const std::string& pattern, RouteHandler handler) { http_->Post(pattern, std::move(handler)); }

void Server::set_facts(lib::Json facts) { facts_ = std::move(facts); }

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

void AssetScope::replace(std::vector<fs::path> folders) {
    std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
}

std::optional<fs::path> AssetScope::admit(const fs::path& requested) const {
    if (!requested.is_absolute()) return std::nullopt;
    std::error_code ec;
    // The canonical form resolves "..", and links that lead out of a scope folder.
    const fs::path real = fs::canonical(requested, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    const std::string real_text = real.string();
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(mutex_);
        folders = folders_;
    }
    for (const auto& folder : folders) {
        const fs::path root = fs::canonical(folder, ec);
        if (ec) continue;
        std::string root_text = root.string();
        if (root_text != "/") root_text.push_back('/');
        if (real_text.starts_with(root_text)) return real;
    }
    return std::nullopt;
}

Server::Server(lib::Dispatcher& dispatcher, EventHub& events, AssetScope& scope, ServerConfig config)
    : dispatcher_(dispatcher), events_(events), scope_(scope), config_(std::move(config)),
      http_(std::make_unique<httplib::Server>()) {
    // Each listening page holds one connection open for events, so keep enough workers.
    http_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    http_->set_payload_max_length(64u << 20);
    // Headers and body go out in separate writes; without this, Nagle holds the body back
    // until the page acknowledges the headers, which adds tens of milliseconds per call.
    http_->set_tcp_nodelay(true);
    install_routes();
}

Server::~Server() { stop(); }

std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Server::key_link() const { return fmt::format("{}/?key={}", origin(), percent_encode(config_.bridge_key)); }

Result<int> Server::start(int port, bool fall_back) {
    install_page_route();
    int bound = -1;
    if (port != 0 && http_->bind_to_port("127.0.0.1", port)) bound = port;
    else if (port == 0 || fall_back) bound = http_->bind_to_any_port("127.0.0.1");
    if (bound <= 0)
        return fail(fmt::format("Orrerium could not listen on 127.0.0.1 port {}: the port is in use or not allowed.",
                                port));
    port_ = bound;
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so a stop right after the
    // start would leave the listening thread behind: return only once it serves.
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void Server::stop() {
    if (!thread_.joinable()) return;
    events_.close();
    http_->stop();
    thread_.join();
}

void Server::install_routes() {
    // Every request must name our own loopback address (no DNS rebinding), carry this
    // start's key on the routes that reach the program, and post only from our own page.
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
            answer_json(res, 403, "Orrerium answers only on its own loopback address.");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (protected_route(req.path) && !same_secret(cookie_value(req, kCookieName), config_.bridge_key)) {
            answer_json(res, 401,
                        "Orrerium refused this request: it does not carry the key of this start. Open the link "
                        "Orrerium printed when it started.");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST") {
            const std::string origin = req.get_header_value("Origin");
            if (origin != fmt::format("http://127.0.0.1:{}", port_) &&
                origin != fmt::format("http://localhost:{}", port_)) {
                answer_json(res, 403, "Orrerium refused a request that did not come from its own page.");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http_->Post(R"(/ipc/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
        lib::Invocation inv;
        inv.name = req.matches[1];
        const std::string type = req.get_header_value("Content-Type");
        if (type.starts_with("application/octet-stream")) {
            inv.args.reset();
        } else if (req.body.empty()) {
            inv.args = lib::Json::object();
        } else {
            try {
                inv.args = lib::Json::parse(req.body);
            } catch (const nlohmann::json::exception& e) {
                answer_json(res, 400,
                            fmt::format("Orrerium could not read the arguments of {}: {}", inv.name,
                                        lib::strip_json_exception_prefix(e.what())));
                return;
            }
        }
        auto promise = std::make_shared<std::promise<lib::Answer>>();
        auto future = promise->get_future();
        const std::string name = inv.name;
        if (!dispatcher_.dispatch(std::move(inv), [promise](lib::Answer a) { promise->set_value(std::move(a)); })) {
            answer_json(res, 404, lib::not_found_message(name));
            return;
        }
        lib::Answer answer = future.get();
        if (answer) answer_json(res, 200, *answer);
        else answer_json(res, 400, answer.error());
    });

    http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        auto sub = events_.subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [sub](size_t, httplib::DataSink& sink) {
                std::string frame;
                if (sub->next(frame, std::chrono::seconds(15))) return sink.write(frame.data(), frame.size());
                if (sub->closed()) {
                    sink.done();
                    return true;
                }
                static constexpr char kKeepAlive[] = ": keep-alive\n\n";
                return sink.write(kKeepAlive, sizeof kKeepAlive - 1);
            },
            [this, sub](bool) { events_.unsubscribe(sub); });
    });

    http_->Get(R"(/asset/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string requested = req.matches[1];
        if (!requested.starts_with('/')) requested.insert(requested.begin(), '/');
        auto file = scope_.admit(requested);
        if (!file) {
            answer_json(res, 403, "Orrerium shows only files inside the open library.");
            return;
        }
        const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            answer_json(res, 404, fmt::format("Orrerium could not read {}: {}", file->string(), std::strerror(errno)));
            return;
        }
        std::string type = content_type_for(file->string());
        const std::string ext = file->extension().string();
        if (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG" || ext == ".JPEG") type = "image/jpeg";
        else if (ext == ".webp") type = "image/webp";
        else if (ext == ".gif") type = "image/gif";
        else if (ext == ".mp4") type = "video/mp4";
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(
            static_cast<size_t>(st.st_size), type,
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[65536];
                while (length > 0) {
                    const ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                    if (n <= 0) return false;
                    if (!sink.write(buf, static_cast<size_t>(n))) return false;
                    offset += static_cast<size_t>(n);
                    length -= static_cast<size_t>(n);
                }
                return true;
            },
            [fd](bool) { ::close(fd); });
    });

    http_->Get("/shell/facts", [this](const httplib::Request&, httplib::Response& res) {
        answer_json(res, 200, facts_);
    });
}

void Server::install_page_route() {
    // Everything else is the embedded page and its files. The key link sets the cookie
    // and then sends the browser on to the page, so the key does not stay in the address.
    http_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/" && req.has_param("key")) {
            if (!same_secret(req.get_param_value("key"), config_.bridge_key)) {
                res.status = 401;
                res.set_content("This link belongs to an earlier start of Orrerium. Open the link Orrerium printed "
                                "when it started this time.",
                                "text/plain; charset=utf-8");
                return;
            }
            // The HTTP layer percent-decodes header values it receives, and Z85 holds "%": the
            // cookie carries the key percent-encoded so that it comes back as the key itself.
            res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName,
                                                     percent_encode(config_.bridge_key)));
            res.set_header("Cache-Control", "no-store");
            res.set_redirect("/", 303);
            return;
        }
        auto file = serve_embedded(req.path, req.get_header_value("Accept-Encoding"), config_.assets);
        if (!file) {
            res.status = 404;
            res.set_content("Orrerium could not find its page in the program file.", "text/plain; charset=utf-8");
            return;
        }
        if (file->is_html) res.set_header("Content-Security-Policy", config_.page_policy);
        res.set_header("Cache-Control", file->cache_control);
        res.set_header("Vary", "Accept-Encoding");
        if (!file->content_encoding().empty()) res.set_header("Content-Encoding", std::string(file->content_encoding()));
        // The bytes are sent as stored. A body set with set_content would be compressed again
        // by the HTTP layer for every browser that accepts Brotli or gzip; a provider of known
        // length is passed through untouched.
        auto served = std::make_shared<ServedFile>(std::move(*file));
        const std::string type = served->content_type;
        res.set_content_provider(served->body().size(), type,
                                 [served](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const auto body = served->body();
                                     if (offset > body.size()) return false;
                                     return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                                 });
    });
}

}  // namespace shell
