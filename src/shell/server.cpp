#include "shell/server.h"

// Asio of this Boost release uses std::exchange without including <utility> itself.
#include <utility>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/strict_json.h"
#include "platform/wiped_json.h"

namespace shell {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The storage requests are read into is zeroed before it is given back: a call's arguments
// may carry a secret (a connected library's API key) that must not stay in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p && n) ::explicit_bzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

void wipe_text(std::string& text) {
    if (text.capacity()) ::explicit_bzero(text.data(), text.capacity());
    text = std::string();
}

constexpr const char* kCookieName = "orrerium_key";
// The largest body taken: command arguments and dialog requests.
constexpr std::uint64_t kMaxBody = 64ull << 20;
// Requests other than calls have no use for a body.
constexpr std::uint64_t kMaxOtherBody = 64u << 10;
constexpr std::uint32_t kMaxHeader = 64u << 10;
// How long a body may take to arrive, and a client to take a piece of an answer.
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// An event stream that has nothing to say sends a comment this often, so that a page that
// went away is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// After refusing a request whose body was not read, the rest is read and dropped for this
// long, so that the refusal reaches the client before the connection closes.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kFileChunk = 256u << 10;
// At stop, how long the requests under way may take to finish their answers.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Connections are served by these few threads without ever waiting on one of them; work
// that may block (files, folder listings, dialogs, reading large arguments) goes to the workers.
constexpr int kIoThreads = 2;
constexpr int kWorkers = 8;
// Arguments up to this size are read by the connection's own thread.
constexpr std::size_t kSmallArguments = 64u << 10;
// When the requested port is taken, how many ports above it are tried before any free one.
constexpr int kPortsTried = 20;

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string cookie_value(std::string_view header, std::string_view name) {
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// What a library file is served as. The page shows pictures and videos, and sidecar text;
// anything else (a web page, a drawing, XML: files a browser would run) is only ever
// handed over as a download.
struct Media {
    std::string_view type;
    bool shown;
};

Media asset_media(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".jpe", "image/jpeg"},
        {".jfif", "image/jpeg"},      {".png", "image/png"},        {".apng", "image/apng"},
        {".gif", "image/gif"},        {".webp", "image/webp"},      {".avif", "image/avif"},
        {".bmp", "image/bmp"},        {".tif", "image/tiff"},       {".tiff", "image/tiff"},
        {".heic", "image/heic"},      {".heif", "image/heif"},      {".jxl", "image/jxl"},
        {".mp4", "video/mp4"},        {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
        {".webm", "video/webm"},      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".3gp", "video/3gpp"},       {".mts", "video/mp2t"},       {".m2ts", "video/mp2t"},
        {".mpg", "video/mpeg"},       {".mpeg", "video/mpeg"},      {".ogv", "video/ogg"},
        {".xmp", "text/plain; charset=utf-8"}, {".json", "text/plain; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
    };
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : kShown)
        if (ext == known) return Media{type, true};
    return Media{"application/octet-stream", false};
}

// A single byte range of a file of `size` bytes ("bytes=a-b", "bytes=a-", "bytes=-n").
// Absent: serve the whole file (no range, or several, which the page never asks for).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool satisfiable = true;
};

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view wanted = header.substr(6);
    if (wanted.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = wanted.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return value;
    };
    const std::string_view a = wanted.substr(0, dash);
    const std::string_view b = wanted.substr(dash + 1);
    ByteRange r;
    if (a.empty()) {
        auto suffix = number(b);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
        r.first = size - std::min(*suffix, size);
        r.length = size - r.first;
        return r;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto given = number(b);
        if (!given || *given < *first) return std::nullopt;
        last = std::min(last, *given);
    }
    if (*first >= size) return ByteRange{0, 0, false};
    r.first = *first;
    r.length = last - *first + 1;
    return r;
}

// Headers every answer carries; answers from /asset/ are also kept from running anything
// and from being read by any other origin.
void add_guard_headers(http::fields& fields, std::string_view path) {
    fields.set("X-Content-Type-Options", "nosniff");
    if (path.starts_with("/asset/")) {
        fields.set("Content-Security-Policy", "sandbox; default-src 'none'");
        fields.set("Cross-Origin-Resource-Policy", "same-origin");
    }
}

// Posts to a connection from threads outside the server (the dispatcher's, the event
// hub's) only while the server runs: once it stops, nothing more may reach its connections.
class Gate {
  public:
    // Posts `fn` to the owner's executor while the gate is open and the owner lives. The
    // executor is taken here, under the lock, and let go before it is released: a copy kept
    // by a caller (a command's answer still held by a worker thread) would outlive the I/O
    // context once the server is gone, and a strand must not be destroyed after its context.
    template <class Owner, class Fn>
    void post(const std::weak_ptr<Owner>& owner, Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        if (auto alive = owner.lock()) net::post(alive->executor(), std::forward<Fn>(fn));
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

  private:
    std::mutex mutex_;
    bool open_ = true;
};

class Session;

std::string text_of(beast::string_view v) { return std::string(v.data(), v.size()); }

}  // namespace

std::string Request::get_header_value(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_text_ignoring_case(key, name)) return value;
    return {};
}

bool Request::has_param(std::string_view name) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::string Request::get_param_value(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return {};
}

void Response::set_header(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (same_text_ignoring_case(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
    body = std::move(content);
    set_header("Content-Type", std::move(content_type));
}

void answer_json(Response& res, int status, const core::Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool inside_own_working_files(const fs::path& file) {
    for (auto it = file.begin(); it != file.end(); ++it) {
        if (*it != ".orrerium") continue;
        const auto next = std::next(it);
        if (next == file.end() || std::next(next) == file.end()) return true;  // a file of .orrerium itself
        if (*next != "thumbs" && *next != "derived") return true;
    }
    return false;
}

bool inside_thumbnails(const fs::path& file) {
    for (auto it = file.begin(); it != file.end(); ++it) {
        if (*it != ".orrerium") continue;
        const auto next = std::next(it);
        if (next != file.end() && *next == "thumbs" && std::next(next) != file.end()) return true;
    }
    return false;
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
    if (inside_own_working_files(real)) return std::nullopt;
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

// Everything the connections share. Declared in the order it must be torn down in reverse:
// the connections die with the I/O context, and they still reach the registry then.
struct Server::Core {
    Core(command::CommandRouter& d, EventHub& e, AssetScope& s, ServerConfig c)
        : dispatcher(d), events(e), scope(s), config(std::move(c)), cookie_key(percent_encode(config.bridge_key)) {}

    command::CommandRouter& dispatcher;
    EventHub& events;
    AssetScope& scope;
    ServerConfig config;
    // The HTTP layer hands header values over as they came; the cookie holds the key
    // percent-encoded (Z85 holds characters a cookie cannot), as the key link set it.
    std::string cookie_key;
    core::Json facts = core::Json::object();
    std::map<std::string, RouteHandler, std::less<>> gets;
    std::map<std::string, RouteHandler, std::less<>> posts;
    std::atomic<int> port{0};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    std::mutex sessions_mutex;
    std::condition_variable sessions_gone;
    std::map<Session*, std::pair<std::weak_ptr<Session>, net::any_io_executor>> sessions;
    // The connections that have not shown the key yet, oldest first (by the order they came in).
    std::map<std::uint64_t, std::pair<std::weak_ptr<Session>, net::any_io_executor>> unkeyed;
    std::uint64_t accepted = 0;
    bool stopping = false;

    net::io_context io{kIoThreads};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    tcp::acceptor acceptor{net::make_strand(io)};
    net::steady_timer accept_pause{acceptor.get_executor()};
    net::thread_pool workers{kWorkers};
    std::vector<std::thread> threads;

    void accept();
};

namespace {

using Core = Server::Core;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Core& core, tcp::socket socket)
        : core_(core), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

    ~Session() {
        if (subscription_) core_.events.unsubscribe(subscription_);
        if (fd_ >= 0) ::close(fd_);
        std::lock_guard lock(core_.sessions_mutex);
        core_.sessions.erase(this);
        core_.unkeyed.erase(serial_);
        if (core_.sessions.empty()) core_.sessions_gone.notify_all();
    }

    void start() {
        request_deadline_ = std::chrono::steady_clock::now() + core_.config.unkeyed_timeout;
        {
            std::lock_guard lock(core_.sessions_mutex);
            core_.sessions.emplace(this, std::pair{weak_from_this(), stream_.get_executor()});
            stopping_ = core_.stopping;
            serial_ = ++core_.accepted;
            core_.unkeyed.emplace(serial_, std::pair{weak_from_this(), stream_.get_executor()});
            // Too many connections without the key: the oldest one still waiting for its
            // request makes room. It is claimed here, under the lock, because its close runs
            // later on its own strand: in a burst of connections the next ones accepted before
            // that close has run would otherwise all pick the same one, and only a few of the
            // burst would go before their time-out.
            if (core_.unkeyed.size() > core_.config.max_unkeyed)
                for (const auto& [serial, entry] : core_.unkeyed) {
                    if (serial == serial_) break;
                    const auto other = entry.first.lock();
                    if (!other || !other->waiting_.exchange(false)) continue;
                    net::post(entry.second, [weak = entry.first] {
                        if (auto s = weak.lock(); s && !s->keyed_ &&
                                                  (s->state_ == State::Waiting || s->state_ == State::Reading))
                            s->close();
                    });
                    break;
                }
        }
        // Headers and body go out in separate writes; without this, Nagle holds the body
        // back until the page acknowledges the headers, which adds tens of milliseconds.
        error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
    }

    // On the connection's strand: the server stops. A connection between requests ends now;
    // one answering ends after its answer; an event stream ends as the hub closes.
    void stop_when_idle() {
        stopping_ = true;
        if (state_ == State::Waiting || state_ == State::Reading) close();
    }

  private:
    enum class State { Waiting, Reading, Busy, Streaming, Closed };

    Core& core_;
    beast::tcp_stream stream_;
    beast::basic_flat_buffer<WipingAllocator<char>> buffer_;
    net::steady_timer timer_;
    // Whether the connection has shown the key, and until when one that has not must have
    // sent its next request header; its place among those that have not; whether it waits
    // for a request now and has not yet been picked to make room (taken by the accepting
    // strand as it picks one to close).
    bool keyed_ = false;
    bool first_request_ = true;
    std::chrono::steady_clock::time_point request_deadline_;
    std::uint64_t serial_ = 0;
    std::atomic<bool> waiting_{true};
    std::optional<http::request_parser<http::string_body>> parser_;
    State state_ = State::Waiting;
    bool stopping_ = false;
    bool keep_alive_ = true;
    bool head_only_ = false;
    unsigned version_ = 11;
    Request request_;

    // an answer being written
    std::optional<http::response<http::string_body>> answer_;
    std::optional<http::response_serializer<http::string_body>> answer_writer_;
    std::optional<http::response<http::empty_body>> head_;
    std::optional<http::response_serializer<http::empty_body>> head_writer_;

    // a file being sent
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<char> chunk_;

    // an event stream
    std::shared_ptr<EventHub::Subscription> subscription_;
    std::string queued_frames_;
    std::string frames_in_flight_;
    bool writing_frames_ = false;
    bool stream_ending_ = false;
    char ignored_[512];
    std::vector<char> drained_;

    friend class Gate;  // posts to the session's executor while the server stands
    auto executor() { return stream_.get_executor(); }

    // The connection showed this start's key: the limits on connections without it no longer apply.
    void keyed() {
        if (keyed_) return;
        keyed_ = true;
        std::lock_guard lock(core_.sessions_mutex);
        core_.unkeyed.erase(serial_);
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        waiting_ = false;
        {
            std::lock_guard lock(core_.sessions_mutex);
            core_.unkeyed.erase(serial_);
        }
        timer_.cancel();
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        if (subscription_) {
            core_.events.unsubscribe(subscription_);
            subscription_.reset();
        }
    }

    // ---- reading requests

    void wait_for_request() {
        if (state_ == State::Closed) return;
        state_ = State::Waiting;
        waiting_ = true;
        if (stopping_) return close();
        // One without the key has a short while from its acceptance, or from its last answer,
        // to send its next request whole.
        if (!keyed_ && !first_request_)
            request_deadline_ = std::chrono::steady_clock::now() + core_.config.unkeyed_timeout;
        first_request_ = false;
        if (buffer_.size() > 0) return read_header();
        // Between requests a connection costs nothing but its socket; it may stay open
        // for the idle time-out, and its next header must then arrive in good time.
        if (keyed_) timer_.expires_after(core_.config.idle_timeout);
        else timer_.expires_at(request_deadline_);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && self->state_ == State::Waiting) self->close();
        });
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (self->state_ != State::Waiting) return;
            self->timer_.cancel();
            if (ec) return self->close();
            self->read_header();
        });
    }

    void read_header() {
        state_ = State::Reading;
        request_ = Request{};
        parser_.emplace();
        parser_->header_limit(kMaxHeader);
        parser_->body_limit(kMaxBody);
        auto allowed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(core_.config.header_timeout);
        if (!keyed_)
            allowed = std::clamp(request_deadline_ - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration(std::chrono::milliseconds(1)), allowed);
        stream_.expires_after(allowed);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_header(ec);
        });
    }

    void on_header(error_code ec) {
        if (state_ == State::Closed) return;
        stream_.expires_never();
        waiting_ = false;
        if (ec == http::error::body_limit) return refuse(413, "Orrerium refused a request larger than 64 MB.");
        if (ec == http::error::header_limit) return refuse(431, "Orrerium refused a request whose header is too large.");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof)
            return close();
        if (ec) return refuse(400, "Orrerium could not read this request.");

        const auto& header = parser_->get();
        request_.method = text_of(header.method_string());
        for (const auto& field : header) request_.headers.emplace_back(text_of(field.name_string()), text_of(field.value()));
        if (same_secret(cookie_value(request_.get_header_value("Cookie"), kCookieName), core_.cookie_key)) keyed();
        version_ = header.version();
        keep_alive_ = header.keep_alive();
        head_only_ = header.method() == http::verb::head;

        const std::string target_text = text_of(header.target());
        const std::string_view target = target_text;
        const auto question = target.find('?');
        request_.path = percent_decode(target.substr(0, question), false);
        if (question != std::string_view::npos) {
            std::string_view query = target.substr(question + 1);
            while (!query.empty()) {
                const auto amp = query.find('&');
                const std::string_view pair = query.substr(0, amp);
                query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
                if (pair.empty()) continue;
                const auto eq = pair.find('=');
                request_.params.emplace_back(percent_decode(pair.substr(0, eq), true),
                                             eq == std::string_view::npos ? std::string{}
                                                                          : percent_decode(pair.substr(eq + 1), true));
            }
        }

        Response refusal;
        if (!admissible(refusal)) {
            answer_json(refusal, refusal.status, refusal.body);
            return respond(std::move(refusal), true);
        }

        if (header.method() != http::verb::post) {
            const auto length = parser_->content_length();
            if (length && *length > kMaxOtherBody) return refuse(413, "Orrerium refused a request larger than it takes.");
            parser_->body_limit(kMaxOtherBody);
        } else if (parser_->chunked()) {
            // A body of unknown length grows in place, never copied as it doubles: only
            // the pages it fills take memory.
            parser_->get().body().reserve(kMaxBody);
        }
        if (same_text_ignoring_case(request_.get_header_value("Expect"), "100-continue") && !parser_->is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(kWriteTimeout);
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    // The checks made on the header alone, before any body is read or any work is done.
    bool admissible(Response& res) {
        const int port = core_.port.load();
        auto refuse_with = [&](int status, std::string sentence, std::string allow = {}) {
            res.status = status;
            res.body = std::move(sentence);
            if (!allow.empty()) res.set_header("Allow", std::move(allow));
            return false;
        };
        // Our own loopback address only (no DNS rebinding).
        const std::string host = request_.get_header_value("Host");
        if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
            return refuse_with(403, "Orrerium answers only on its own loopback address.");
        if (!request_.path.starts_with('/') || has_control_character(request_.path))
            return refuse_with(400, "Orrerium refused an address with a control character in it.");
        const std::string& path = request_.path;
        if (protected_route(path)) {
            if (!same_secret(cookie_value(request_.get_header_value("Cookie"), kCookieName), core_.cookie_key))
                return refuse_with(401,
                                   "Orrerium refused this request: it does not carry the key of this start. Open the "
                                   "link Orrerium printed when it started.");
            // Every port of 127.0.0.1 is the same site, so the cookie also rides along on
            // requests that a page served from another local port starts. Browsers say who
            // started a request: only our own page may call, listen or load library files;
            // the user may also open a library file directly.
            const std::string site = request_.get_header_value("Sec-Fetch-Site");
            const bool own = site.empty() || site == "same-origin" || (site == "none" && !path.starts_with("/ipc/"));
            if (!own) return refuse_with(403, "Orrerium refused a request that another site started.");
        }
        const http::verb method = parser_->get().method();
        if (method == http::verb::post) {
            const std::string origin = request_.get_header_value("Origin");
            if (origin != fmt::format("http://127.0.0.1:{}", port) && origin != fmt::format("http://localhost:{}", port))
                return refuse_with(403, "Orrerium refused a request that did not come from its own page.");
        }
        const bool get = method == http::verb::get || method == http::verb::head;
        const char* kWrongMethod = "Orrerium does not answer this method here.";
        if (path.starts_with("/ipc/")) {
            if (method != http::verb::post) return refuse_with(405, kWrongMethod, "POST");
        } else if (path == "/events") {
            if (method != http::verb::get) return refuse_with(405, kWrongMethod, "GET");
        } else if (core_.posts.contains(path)) {
            if (method != http::verb::post) return refuse_with(405, kWrongMethod, "POST");
        } else if (!get) {
            return refuse_with(405, kWrongMethod, "GET, HEAD");
        }
        return true;
    }

    // What the read buffer held of this request is zeroed once the request is taken out of it,
    // unless the next request's bytes already wait there.
    void wipe_read_storage() {
        if (buffer_.size() != 0) return;
        buffer_.clear();
        const auto room = buffer_.prepare(buffer_.capacity());
        if (room.size()) ::explicit_bzero(room.data(), room.size());
    }

    void read_body() {
        if (parser_->is_done()) return on_body({});
        stream_.expires_after(kBodyTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_body(ec);
        });
    }

    void on_body(error_code ec) {
        if (state_ == State::Closed) return;
        stream_.expires_never();
        if (ec == http::error::body_limit) return refuse(413, "Orrerium refused a request larger than 64 MB.");
        if (ec) return close();
        request_.body = std::move(parser_->get().body());
        parser_.reset();
        wipe_read_storage();
        state_ = State::Busy;
        route();
    }

    // ---- answering

    void route() {
        const std::string& path = request_.path;
        if (path.starts_with("/ipc/")) return call();
        if (path == "/events") return start_events();
        if (path.starts_with("/asset/")) {
            net::post(core_.workers, [self = shared_from_this()] { self->open_asset(); });
            return;
        }
        if (path == "/shell/facts") {
            Response res;
            answer_json(res, 200, core_.facts);
            return respond(std::move(res), false);
        }
        const auto& routes = request_.method == "POST" ? core_.posts : core_.gets;
        if (auto found = routes.find(path); found != routes.end()) {
            net::post(core_.workers, [self = shared_from_this(), handler = &found->second] {
                Response res;
                try {
                    (*handler)(self->request_, res);
                } catch (const std::exception& e) {
                    answer_json(res, 500, fmt::format("Orrerium could not answer {}: {}", self->request_.path, e.what()));
                }
                net::post(self->executor(), [self, res = std::move(res)]() mutable { self->respond(std::move(res), false); });
            });
            return;
        }
        Response res;
        answer_page(res);
        respond(std::move(res), false);
    }

    void answer_page(Response& res) {
        // Everything else is the embedded page and its files. The key link sets the cookie
        // and then sends the browser on to the page, so the key does not stay in the address.
        if (request_.path == "/" && request_.has_param("key")) {
            if (!same_secret(request_.get_param_value("key"), core_.config.bridge_key)) {
                res.status = 401;
                res.set_content("This link belongs to an earlier start of Orrerium. Open the link Orrerium printed "
                                "when it started this time.",
                                "text/plain; charset=utf-8");
                return;
            }
            keyed();
            res.set_header("Set-Cookie",
                           fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, core_.cookie_key));
            res.set_header("Cache-Control", "no-store");
            res.set_header("Location", "/");
            res.status = 303;
            return;
        }
        auto file = serve_embedded(request_.path, request_.get_header_value("Accept-Encoding"), core_.config.assets);
        if (!file) {
            res.status = 404;
            res.set_content("Orrerium could not find its page in the program file.", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Cache-Control", file->cache_control);
        res.set_header("Vary", "Accept-Encoding");
        res.set_header("ETag", file->etag);
        // The browser's copy is still this file: say so, and send none of its bytes.
        if (none_match(request_.get_header_value("If-None-Match"), file->etag)) {
            res.status = 304;
            return;
        }
        if (file->is_html) res.set_header("Content-Security-Policy", core_.config.page_policy);
        if (!file->content_encoding().empty()) res.set_header("Content-Encoding", std::string(file->content_encoding()));
        // The bytes go out as stored (Brotli, gzip or plain): nothing is compressed while a
        // request waits.
        res.set_content(std::string(file->body()), file->content_type);
    }

    void refuse(int status, std::string sentence) {
        Response res;
        answer_json(res, status, sentence);
        respond(std::move(res), true);
    }

    // Writes an answer; `close` when the connection ends after it (a refusal whose body
    // was never read).
    void respond(Response res, bool close_after) {
        if (state_ == State::Closed) return;
        state_ = State::Busy;
        const bool keep = keep_alive_ && !close_after && !stopping_;
        answer_.emplace(static_cast<http::status>(res.status), version_);
        for (auto& [name, value] : res.headers) answer_->insert(name, value);
        add_guard_headers(answer_->base(), request_.path);
        answer_->body() = std::move(res.body);
        answer_->keep_alive(keep);
        answer_->prepare_payload();
        // A 304 has no body, and a length of 0 would misstate the file it stands for.
        if (answer_->result() == http::status::not_modified) answer_->erase(http::field::content_length);
        answer_writer_.emplace(*answer_);
        stream_.expires_after(kWriteTimeout);
        auto done = [self = shared_from_this(), keep, close_after](error_code ec, std::size_t) {
            self->stream_.expires_never();
            self->answer_writer_.reset();
            self->answer_.reset();
            if (ec) return self->close();
            if (close_after) return self->linger();
            if (!keep) return self->close();
            self->wait_for_request();
        };
        if (head_only_) http::async_write_header(stream_, *answer_writer_, std::move(done));
        else http::async_write(stream_, *answer_writer_, std::move(done));
    }

    // The client may still be sending the body of a refused request: closing at once would
    // reset the connection and could lose the refusal on its way. Stop sending, read and
    // drop what comes for a short while, then close.
    void linger() {
        if (state_ == State::Closed) return;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        timer_.expires_after(kLinger);
        timer_.async_wait([self = shared_from_this()](error_code e) {
            if (!e) self->close();
        });
        drained_.resize(64u << 10);
        drain();
    }

    void drain() {
        stream_.socket().async_read_some(net::buffer(drained_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    // ---- command calls

    struct Arguments {
        command::Invocation invocation;
        std::optional<std::string> refusal;
    };

    void call() {
        // Small arguments (nearly every call) are read at once; large ones on a worker, as
        // reading them must hold up no other connection.
        if (request_.body.size() <= kSmallArguments) return go_on(read_arguments());
        net::post(core_.workers, [self = shared_from_this()] {
            net::post(self->executor(), [self, read = self->read_arguments()]() mutable { self->go_on(std::move(read)); });
        });
    }

    Arguments read_arguments() {
        Arguments read;
        command::Invocation& inv = read.invocation;
        inv.name = request_.path.substr(5);
        const std::string type = request_.get_header_value("Content-Type");
        if (type.starts_with("application/octet-stream")) {
            inv.args.reset();
        } else if (request_.body.empty()) {
            inv.args = core::Json::object();
        } else if (!strict_json::within_depth(request_.body)) {
            // The parser descends once per level: a deep enough value would end the program.
            read.refusal = fmt::format("Orrerium could not read the arguments of {}: they nest deeper than {} levels.",
                                       inv.name, strict_json::kMaxDepth);
        } else {
            try {
                inv.args = platform::parse_wiped(request_.body);
            } catch (const nlohmann::json::exception& e) {
                read.refusal = fmt::format("Orrerium could not read the arguments of {}: {}", inv.name,
                                           core::strip_json_exception_prefix(e.what()));
            }
        }
        wipe_text(request_.body);
        return read;
    }

    void go_on(Arguments read) {
        if (read.refusal) return refuse_kept(400, std::move(*read.refusal));
        dispatch(std::move(read.invocation));
    }

    // A refusal after the whole request was read: the connection may go on.
    void refuse_kept(int status, std::string sentence) {
        Response res;
        answer_json(res, status, sentence);
        respond(std::move(res), false);
    }

    void dispatch(command::Invocation inv) {
        const std::string name = inv.name;
        // While the command runs, this wait keeps the connection alive; the answer ends it.
        timer_.expires_at(net::steady_timer::time_point::max());
        timer_.async_wait([self = shared_from_this()](error_code) {});
        std::weak_ptr<Session> weak = weak_from_this();
        auto answered = [weak, gate = core_.gate](command::Answer answer) {
            gate->post(weak, [weak, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock()) self->on_answer(std::move(answer));
            });
        };
        if (!core_.dispatcher.dispatch(std::move(inv), std::move(answered))) {
            timer_.cancel();
            refuse_kept(404, command::not_found_message(name));
        }
    }

    void on_answer(command::Answer answer) {
        timer_.cancel();
        Response res;
        if (answer) answer_json(res, 200, *answer);
        else answer_json(res, 400, answer.error());
        respond(std::move(res), false);
    }

    // ---- library files

    // On a worker: finding and opening the file touches the disk.
    void open_asset() {
        auto answer_now = [this](Response res) {
            net::post(executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
                self->respond(std::move(res), false);
            });
        };
        std::string requested = request_.path.substr(std::string_view("/asset/").size());
        if (!requested.starts_with('/')) requested.insert(requested.begin(), '/');
        auto file = core_.scope.admit(requested);
        Response res;
        if (!file) {
            answer_json(res, 403, "Orrerium shows only files inside the open library.");
            return answer_now(std::move(res));
        }
        // A thumbnail stands for its photo: only the file its row records, proven, is sent, never
        // whatever else stands at its name (a link, a stranger, another photo's thumbnail).
        const bool thumbnail = inside_thumbnails(fs::path(requested)) || inside_thumbnails(*file);
        // So does a photo's own file and a derived copy: the picture the page shows is taken for
        // the photo, so a place a row names is sent only as the file that row proves.
        std::optional<int> named;
        if (!thumbnail && core_.config.open_library_file)
            named = core_.config.open_library_file(fs::path(requested), *file);
        const int fd = thumbnail ? (core_.config.open_thumbnail ? core_.config.open_thumbnail(fs::path(requested)) : -1)
                       : named   ? *named
                                 : ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        if (thumbnail && fd < 0) {
            answer_json(res, 404, "Orrerium shows a thumbnail only as its photo's catalog records it.");
            return answer_now(std::move(res));
        }
        if (named && fd < 0) {
            answer_json(res, 404,
                        "Orrerium shows a photo's file only as its catalog records it, and the file there is not the one "
                        "the catalog records.");
            return answer_now(std::move(res));
        }
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            answer_json(res, 404, fmt::format("Orrerium could not read {}: {}", file->string(), std::strerror(error)));
            return answer_now(std::move(res));
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        ByteRange range{0, size, true};
        http::status status = http::status::ok;
        if (auto asked = parse_range(request_.get_header_value("Range"), size)) {
            if (!asked->satisfiable) {
                ::close(fd);
                answer_json(res, 416, "Orrerium cannot send that part of the file.");
                res.set_header("Content-Range", fmt::format("bytes */{}", size));
                return answer_now(std::move(res));
            }
            range = *asked;
            status = http::status::partial_content;
        }
        const Media media = asset_media(*file);
        http::response<http::empty_body> head{status, version_};
        head.set(http::field::content_type, std::string(media.type));
        if (!media.shown)
            head.set(http::field::content_disposition,
                     "attachment; filename*=UTF-8''" + percent_encode(file->filename().string()));
        head.set(http::field::cache_control, "no-store");
        head.set(http::field::accept_ranges, "bytes");
        if (status == http::status::partial_content)
            head.set(http::field::content_range,
                     fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        head.content_length(range.length);
        net::post(executor(), [self = shared_from_this(), head = std::move(head), fd, range]() mutable {
            self->send_file(std::move(head), fd, range);
        });
    }

    void send_file(http::response<http::empty_body> head, int fd, ByteRange range) {
        if (state_ == State::Closed) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        offset_ = range.first;
        remaining_ = head_only_ ? 0 : range.length;
        const bool keep = keep_alive_ && !stopping_;
        head.keep_alive(keep);
        add_guard_headers(head.base(), request_.path);
        head_.emplace(std::move(head));
        head_writer_.emplace(*head_);
        stream_.expires_after(kWriteTimeout);
        http::async_write_header(stream_, *head_writer_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->stream_.expires_never();
            self->head_writer_.reset();
            self->head_.reset();
            if (ec) return self->close();
            self->next_file_chunk();
        });
    }

    void next_file_chunk() {
        if (state_ == State::Closed) return;
        if (remaining_ == 0) {
            ::close(fd_);
            fd_ = -1;
            if (!keep_alive_ || stopping_) return close();
            return wait_for_request();
        }
        net::post(core_.workers, [self = shared_from_this()] {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, self->remaining_));
            self->chunk_.resize(want);
            const ssize_t n = ::pread(self->fd_, self->chunk_.data(), want, static_cast<off_t>(self->offset_));
            net::post(self->executor(), [self, n] { self->write_file_chunk(n); });
        });
    }

    void write_file_chunk(ssize_t n) {
        if (state_ == State::Closed) return;
        // A file that shrank while it was sent cannot be finished: end the connection.
        if (n <= 0) return close();
        offset_ += static_cast<std::uint64_t>(n);
        remaining_ -= static_cast<std::uint64_t>(n);
        stream_.expires_after(kWriteTimeout);
        net::async_write(stream_, net::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->stream_.expires_never();
                             if (ec) return self->close();
                             self->next_file_chunk();
                         });
    }

    // ---- event stream

    void start_events() {
        state_ = State::Streaming;
        http::response<http::empty_body> head{http::status::ok, version_};
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-store");
        head.chunked(true);
        add_guard_headers(head.base(), request_.path);
        head_.emplace(std::move(head));
        head_writer_.emplace(*head_);
        stream_.expires_after(kWriteTimeout);
        http::async_write_header(stream_, *head_writer_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->stream_.expires_never();
            self->head_writer_.reset();
            self->head_.reset();
            if (ec) return self->close();
            self->listen();
        });
    }

    void listen() {
        if (state_ == State::Closed) return;
        std::weak_ptr<Session> weak = weak_from_this();
        subscription_ = core_.events.subscribe([weak, gate = core_.gate] {
            gate->post(weak, [weak] {
                if (auto self = weak.lock()) self->pump_events();
            });
        });
        // The page sends nothing more; a read that ends tells that it went away.
        watch_for_hangup();
        keep_alive_later();
    }

    void watch_for_hangup() {
        stream_.socket().async_read_some(net::buffer(ignored_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watch_for_hangup();
        });
    }

    void keep_alive_later() {
        timer_.expires_after(kKeepAlive);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->state_ != State::Streaming) return;
            self->queued_frames_ += ": keep-alive\n\n";
            self->pump_events();
            self->keep_alive_later();
        });
    }

    void pump_events() {
        if (state_ != State::Streaming || writing_frames_ || !subscription_) return;
        subscription_->take(queued_frames_);
        if (queued_frames_.empty()) {
            if (subscription_->closed() || stopping_) end_events();
            return;
        }
        writing_frames_ = true;
        frames_in_flight_ = std::move(queued_frames_);
        queued_frames_.clear();
        stream_.expires_after(kWriteTimeout);
        net::async_write(stream_, http::make_chunk(net::buffer(frames_in_flight_)),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->stream_.expires_never();
                             self->writing_frames_ = false;
                             if (ec) return self->close();
                             self->pump_events();
                         });
    }

    // The hub closed (the program is stopping): end the stream properly, then the connection.
    void end_events() {
        if (stream_ending_) return;
        stream_ending_ = true;
        timer_.cancel();
        stream_.expires_after(std::chrono::seconds(2));
        net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](error_code, std::size_t) {
            self->close();
        });
    }
};

}  // namespace

void Server::Core::accept() {
    acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
        if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of file descriptors, say: wait a moment rather than spin.
            accept_pause.expires_after(std::chrono::milliseconds(100));
            accept_pause.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        std::make_shared<Session>(*this, std::move(socket))->start();
        accept();
    });
}

Server::Server(command::CommandRouter& dispatcher, EventHub& events, AssetScope& scope, ServerConfig config)
    : core_(std::make_unique<Core>(dispatcher, events, scope, std::move(config))) {}

Server::~Server() { stop(); }

void Server::get(const std::string& path, RouteHandler handler) { core_->gets[path] = std::move(handler); }

void Server::post(const std::string& path, RouteHandler handler) { core_->posts[path] = std::move(handler); }

void Server::set_facts(core::Json facts) { core_->facts = std::move(facts); }

int Server::port() const { return core_->port.load(); }

std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string Server::key_link() const {
    return fmt::format("{}/?key={}", origin(), percent_encode(core_->config.bridge_key));
}

Result<int> Server::start(int port, bool fall_back) {
    Core& c = *core_;
    // No SO_REUSEPORT: a port that another program listens on is never shared with it.
    // SO_REUSEADDR only lets a restart listen again while the last start's connections wind down.
    auto listen_on = [&c](int p) -> error_code {
        error_code ec;
        c.acceptor.close(ec);
        c.acceptor.open(tcp::v4(), ec);
        if (!ec) c.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) c.acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(p)), ec);
        // The longest queue the system allows: a burst of new connections waits there
        // rather than being dropped.
        if (!ec) c.acceptor.listen(SOMAXCONN, ec);
        if (ec) {
            error_code ignored;
            c.acceptor.close(ignored);
        }
        return ec;
    };
    error_code ec = listen_on(port);
    if (ec == net::error::address_in_use && fall_back && port != 0) {
        for (int next = port + 1; next <= std::min(port + kPortsTried, 65535) && ec; ++next) ec = listen_on(next);
        if (ec) ec = listen_on(0);
    }
    if (ec == net::error::address_in_use)
        return fail(fmt::format("Orrerium could not listen on 127.0.0.1 port {}: another program uses it. Choose "
                                "another port, or leave --port out to let Orrerium find a free one.",
                                port));
    if (ec) return fail(fmt::format("Orrerium could not listen on 127.0.0.1 port {}: {}", port, ec.message()));
    c.port = c.acceptor.local_endpoint().port();

    c.work.emplace(c.io.get_executor());
    c.accept();
    for (int i = 0; i < kIoThreads; ++i) c.threads.emplace_back([&c] { c.io.run(); });
    return c.port.load();
}

void Server::stop() {
    Core& c = *core_;
    if (c.threads.empty()) return;
    net::post(c.acceptor.get_executor(), [&c] {
        error_code ec;
        c.acceptor.close(ec);
        c.accept_pause.cancel();
    });
    c.events.close();
    {
        std::unique_lock lock(c.sessions_mutex);
        c.stopping = true;
        for (auto& [raw, entry] : c.sessions) {
            net::post(entry.second, [weak = entry.first] {
                if (auto s = weak.lock()) s->stop_when_idle();
            });
        }
        c.sessions_gone.wait_for(lock, kStopGrace, [&c] { return c.sessions.empty(); });
    }
    // Whatever is still under way is dropped with the I/O context.
    c.gate->close();
    c.workers.stop();
    c.workers.join();
    c.work.reset();
    c.io.stop();
    for (auto& t : c.threads) t.join();
    c.threads.clear();
}

}  // namespace shell
