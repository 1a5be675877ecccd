#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/text.h"
#include "platform/wiping_memory.h"

namespace platform {

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (data && size) ::explicit_bzero(data, size);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    // The whole capacity: a text that shrank keeps its old bytes past its end.
    if (text_.capacity()) wipe_bytes(text_.data(), text_.capacity());
    text_.clear();
}

std::string HttpFailure::text() const {
    std::string out;
    switch (kind) {
        case Kind::TimedOut: out = "no answer in time"; break;
        case Kind::Certificate: out = "the server's certificate could not be verified"; break;
        case Kind::Unreachable: out = "the server could not be reached"; break;
        case Kind::TooManyRedirects: out = "the server sent Orrerium on to other addresses too many times"; break;
        case Kind::AnswerTooLarge: out = "the answer was larger than Orrerium accepts"; break;
        case Kind::HeaderRefused: out = "a header held a line break or another control character"; break;
        case Kind::NoClient: out = "the connection could not be prepared"; break;
    }
    if (!detail.empty()) out += " (" + detail + ")";
    return out;
}

struct CurlSession {
    CURL* easy = nullptr;
    ~CurlSession() {
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

using Kind = HttpFailure::Kind;

// libcurl's own memory and the TLS library's: every block either lets go of is zeroed first,
// so that an API key in a header line, in a request libcurl built or in the TLS library's
// record buffers does not outlive the request in freed memory.
char* wiping_strdup(const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(platform::wiping_malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = platform::wiping_malloc(count * size);
    if (block) std::memset(block, 0, count * size);
    return block;
}

void* tls_malloc(std::size_t size, const char*, int) { return platform::wiping_malloc(size); }
void tls_free(void* block, const char*, int) { platform::wiping_free(block); }
void* tls_realloc(void* block, std::size_t size, const char*, int) {
    // As the TLS library's own: a size of nothing frees the block.
    if (size == 0) {
        platform::wiping_free(block);
        return nullptr;
    }
    return platform::wiping_realloc(block, size);
}

bool tls_memory_wiped = false;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The TLS library accepts its memory functions only before its first allocation, and
        // libcurl's initialisation is what first starts it (it loads its configuration, error
        // texts and ciphers): so they go in first.
        tls_memory_wiped = CRYPTO_set_mem_functions(tls_malloc, tls_realloc, tls_free) == 1;
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, platform::wiping_malloc, platform::wiping_free,
                             platform::wiping_realloc, wiping_strdup, wiping_calloc);
    });
}

// Every use of libcurl, a URL parsed included, must meet the allocator that frees its blocks,
// and the TLS library must not have allocated anything before its functions are set (a digest
// computed by another part of the program while it starts would): installed as the program
// loads, ahead of the program's other initialisers, before any thread runs.
[[gnu::constructor(101)]] void install_wiping_memory_at_load() { global_init_once(); }

}  // namespace

bool tls_memory_is_wiped() {
    global_init_once();
    return tls_memory_wiped;
}

namespace {

// What one exchange saw, filled by libcurl's callbacks.
struct Exchange {
    uint64_t limit = 0;
    bool read_failures = false;
    std::string url;
    const std::function<bool(const HttpAnswer&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_piece = nullptr;
    std::string content_range;
    // The read clock: libcurl's low-speed check averages over several seconds, so a silence
    // is timed here from the last byte that arrived (or from when the connection was made).
    CURL* easy = nullptr;
    std::chrono::milliseconds read_timeout{0};
    std::optional<std::chrono::steady_clock::time_point> last_data;
    bool stalled = false;
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string location;
    bool head_done = false;  // a final (non-1xx) head was read
    bool too_large = false;
    std::optional<uint64_t> announced_too_large;
    // Zeroed as it grows and when it goes: a server may send a secret back in its answer.
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> body;
};

bool is_redirect(long status) { return status >= 300 && status <= 399; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex.last_data = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex.status = 0;
        ex.content_length.reset();
        ex.content_range.clear();
        ex.location.clear();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), ex.status);
        }
        return n;
    }
    if (line.empty()) {
        if (ex.status >= 100 && ex.status < 200) return n;  // an interim head; the real one follows
        ex.head_done = true;
        // An answer the caller decides by its status alone is not read on, and one that
        // announces more than the limit is refused before a byte of it is read.
        const bool success = ex.status >= 200 && ex.status <= 299;
        if (!success && (is_redirect(ex.status) || !ex.read_failures)) return 0;
        if (success && ex.on_piece && *ex.on_piece) {
            if (ex.on_head && *ex.on_head) {
                HttpAnswer head;
                head.status = ex.status;
                head.url = ex.url;
                head.content_length = ex.content_length;
                head.content_range = ex.content_range;
                if (!(*ex.on_head)(head)) return 0;
            }
            return n;
        }
        if (ex.content_length && *ex.content_length > ex.limit) {
            ex.too_large = true;
            ex.announced_too_large = ex.content_length;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = core::ascii_lower(line.substr(0, colon));
    const std::string_view value = core::trim_white_space(line.substr(colon + 1));
    if (name == "content-length") {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && p == value.data() + value.size()) ex.content_length = v;
        else if (ec == std::errc::result_out_of_range) ex.content_length = UINT64_MAX;
    } else if (name == "location") {
        ex.location = std::string(value);
    } else if (name == "content-range") {
        ex.content_range = std::string(value);
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex.last_data = std::chrono::steady_clock::now();
    if (ex.on_piece && *ex.on_piece) {
        if (n == 0) return 0;
        return (*ex.on_piece)(std::string_view(data, n)) ? n : 0;
    }
    if (ex.body.size() + n > ex.limit) {
        ex.too_large = true;
        return 0;
    }
    ex.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!ex.last_data) {
        // Connecting has a clock of its own; the silence is counted once the connection stands.
        curl_off_t connected = 0;
        if (curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected <= 0) return 0;
        ex.last_data = now;
        return 0;
    }
    if (ex.read_timeout.count() > 0 && now - *ex.last_data > ex.read_timeout) {
        ex.stalled = true;
        return 1;
    }
    return 0;
}

HttpFailure classify(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += std::string(": ") + detail;
    if (code == CURLE_OPERATION_TIMEDOUT) return {Kind::TimedOut, text};
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
        code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_CACERT_BADFILE)
        return {Kind::Certificate, text};
    // Some TLS back ends report a refused certificate under a general TLS code.
    if (core::ascii_lower(text).find("certificate") != std::string::npos) return {Kind::Certificate, text};
    return {Kind::Unreachable, text};
}

bool header_value_sendable(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
    return true;
}

// The header lines of one request; sensitive ones are wiped before libcurl's copies are freed.
struct HeaderList {
    curl_slist* list = nullptr;
    std::vector<curl_slist*> sensitive;
    ~HeaderList() {
        for (curl_slist* l = list; l; l = l->next)
            if (l->data && std::find(sensitive.begin(), sensitive.end(), l) != sensitive.end())
                wipe_bytes(l->data, std::strlen(l->data));
        curl_slist_free_all(list);
    }
    bool add(const std::string& name, const std::string& value, bool secret) {
        return add_line(SecretText(name + ": " + value), secret);
    }
    bool add_line(const SecretText& line, bool secret) {
        curl_slist* grown = curl_slist_append(list, line.view().c_str());
        if (!grown) return false;
        list = grown;
        if (secret) {
            curl_slist* last = list;
            while (last->next) last = last->next;
            sensitive.push_back(last);
        }
        return true;
    }
};

}  // namespace

std::string resolve_url(const std::string& from, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
        curl_free(text);
    }
    curl_url_cleanup(u);
    return out;
}

std::expected<UrlParts, std::string> parse_url(const std::string& address) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(std::string("out of memory"));
    UrlParts parts;
    std::string error;
    const CURLUcode set = curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (set == CURLUE_NO_HOST) {
        // libcurl refuses a hostless address before it keeps any part of it; the scheme is
        // what stands before the first colon.
        const auto colon = address.find(':');
        if (colon != std::string::npos) parts.scheme = core::ascii_lower(std::string_view(address).substr(0, colon));
    } else if (set != CURLUE_OK) {
        error = curl_url_strerror(set);
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) parts.scheme = core::ascii_lower(scheme);
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) parts.host = host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    if (!error.empty()) return std::unexpected(error);
    return parts;
}

std::expected<HttpClient, HttpFailure> HttpClient::open(HttpClientSettings settings) {
    global_init_once();
    auto session = std::make_shared<CurlSession>();
    session->easy = curl_easy_init();
    if (!session->easy) return std::unexpected(HttpFailure{Kind::NoClient, {}});
    HttpClient client;
    client.settings_ = std::move(settings);
    client.session_ = std::move(session);
    return client;
}

std::expected<HttpAnswer, HttpFailure> HttpClient::send(const HttpRequest& request, const HttpLimits& limits) {
    if (!session_ || !session_->easy) return std::unexpected(HttpFailure{Kind::NoClient, {}});
    HeaderList headers;
    // No caller wants libcurl's 100-continue wait before a body: a name with nothing after
    // its colon removes that header.
    if (!headers.add_line(SecretText("Expect:"), false)) return std::unexpected(HttpFailure{Kind::NoClient, {}});
    for (const auto& h : request.headers) {
        if (!header_value_sendable(h.value.view()) || !header_value_sendable(h.name) ||
            h.name.find(':') != std::string::npos)
            return std::unexpected(HttpFailure{Kind::HeaderRefused, {}});
        if (!headers.add(h.name, h.value.view(), h.sensitive)) return std::unexpected(HttpFailure{Kind::NoClient, {}});
    }

    curl_slist* resolve = nullptr;
    for (const auto& entry : settings_.resolve) {
        curl_slist* grown = curl_slist_append(resolve, entry.c_str());
        if (!grown) {
            curl_slist_free_all(resolve);
            return std::unexpected(HttpFailure{Kind::NoClient, {}});
        }
        resolve = grown;
    }
    struct ResolveList {
        curl_slist* list;
        ~ResolveList() { curl_slist_free_all(list); }
    } resolve_list{resolve};
    curl_slist* connect_to = nullptr;
    for (const auto& entry : settings_.connect_to) {
        curl_slist* grown = curl_slist_append(connect_to, entry.c_str());
        if (!grown) {
            curl_slist_free_all(connect_to);
            return std::unexpected(HttpFailure{Kind::NoClient, {}});
        }
        connect_to = grown;
    }
    ResolveList connect_list{connect_to};

    const std::string body = request.body.value_or(std::string());
    std::string url = request.url;
    bool post = request.method == HttpMethod::Post;
    CURL* h = session_->easy;

    for (int hop = 0;; ++hop) {
        Exchange ex;
        ex.limit = limits.answer_limit;
        ex.read_failures = request.read_body_of_failures;
        ex.url = url;
        ex.on_head = &request.on_head;
        ex.on_piece = &request.on_piece;
        char error_text[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (settings_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent->c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
        // libcurl has no per-read limit: the read time-out without one byte arriving stands for it.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<int64_t>(1, (limits.read_timeout.count() + 999) / 1000)));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
        if (resolve_list.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.list);
        if (connect_list.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list.list);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        if (!settings_.use_proxy) {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        ex.easy = h;
        ex.read_timeout = limits.read_timeout;
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        if (post) {
            // libcurl reads the body from this memory while the request runs.
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode code = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (ex.too_large) return std::unexpected(HttpFailure{Kind::AnswerTooLarge, {}, ex.announced_too_large, true});
        if (ex.stalled) {
            HttpFailure failure{Kind::TimedOut,
                                "no data arrived for " + std::to_string(limits.read_timeout.count()) + " milliseconds"};
            failure.head_seen = ex.head_done;
            return std::unexpected(std::move(failure));
        }
        // An answer cut short on purpose after its head is an answer, not a failure.
        if (code != CURLE_OK && !(ex.head_done && code == CURLE_WRITE_ERROR)) {
            HttpFailure failure = classify(code, error_text);
            failure.head_seen = ex.head_done;
            return std::unexpected(std::move(failure));
        }

        HttpAnswer answer;
        answer.status = ex.status;
        answer.url = url;
        answer.content_length = ex.content_length;
        answer.content_range = ex.content_range;
        if (is_redirect(ex.status) && !ex.location.empty()) {
            const std::string target = resolve_url(url, ex.location);
            if (!target.empty() && settings_.may_follow && settings_.may_follow(target)) {
                if (hop + 1 > settings_.most_redirects) return std::unexpected(HttpFailure{Kind::TooManyRedirects, {}});
                // A see-other answer, and the older two that browsers treat alike, ask for a plain read.
                if (post && (ex.status == 301 || ex.status == 302 || ex.status == 303)) post = false;
                url = target;
                continue;
            }
            answer.location = target;
            return answer;
        }
        // One block of the exact size: the answer's text is the caller's to wipe.
        answer.body.assign(ex.body.data(), ex.body.size());
        return answer;
    }
}

}  // namespace platform
