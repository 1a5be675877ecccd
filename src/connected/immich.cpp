#include "connected/immich.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "connected/weburl.h"
#include "core/strict_json.h"
#include "core/text.h"

namespace immich {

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
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
    text_.clear();
}

std::string ConnectorError::sentence() const {
    switch (kind) {
        case Kind::Address:
            return connected::address_problem_sentence(problem);
        case Kind::PlainHttpNotConfirmed:
            return "This address does not use https, so your API key would cross your network without encryption. "
                   "Tick the box under the address if that is fine on your home network, or use an https address.";
        case Kind::KeyMissing:
            return "Paste your Immich API key first. Make one in Immich under your account settings.";
        case Kind::KeySpaceOrBreak:
            return "The API key has a space or a line break in it. Copy it again from Immich, with nothing around it.";
        case Kind::KeyUnsendableCharacter:
            return "The API key has a character Orrerium cannot send, such as an accented letter. Copy it again from "
                   "Immich, with nothing around it.";
        case Kind::Unreachable:
            return "Orrerium could not reach " + carried +
                   ". Check that Immich is running and that the address matches the one you open in your browser.";
        case Kind::CertificateRefused:
            return "Orrerium could not trust the security certificate that " + carried +
                   " sent, so it did not connect. If Immich made the certificate itself, use its http address on your "
                   "home network, or give Immich a certificate your computer trusts.";
        case Kind::NoAnswerInTime:
            return carried + " did not answer in time. Check that Immich is running, then try again.";
        case Kind::NotImmich:
            return "That address answered, but not like Immich. Check the address, including the port (Immich uses "
                   "2283 unless you changed it).";
        case Kind::KeyRefused:
            return "The API key was refused. Make a new one in Immich under your account settings.";
        case Kind::PermissionMissing:
            return "The API key is not allowed to do this. Make a new key in Immich under your account settings and "
                   "tick the permission " +
                   carried + ".";
        case Kind::SlowDown:
            return "Immich asked Orrerium to slow down. Wait a minute, then try again.";
        case Kind::ServerTrouble:
            return "Immich had a problem and could not answer. Wait a minute and try again, and look at Immich's own "
                   "log if it keeps happening.";
        case Kind::RedirectRefused:
            return "The server sent Orrerium to a different address, and Orrerium does not follow that. Use the exact "
                   "address you open Immich with in your browser.";
        case Kind::AnswerTooLarge:
            return "Immich sent far more than Orrerium expects in one answer, so Orrerium stopped reading. Nothing was "
                   "changed.";
        case Kind::UnexpectedAnswer:
            return "Immich answered with something Orrerium did not expect. Check that Immich is up to date, and that "
                   "Orrerium is too.";
        case Kind::NotFound:
            return "Immich could not find that. It may have been removed in Immich since Orrerium last looked.";
    }
    return {};
}

struct CurlHandle {
    CURL* easy = nullptr;
    ~CurlHandle() {
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

using Kind = ConnectorError::Kind;

void global_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)sodium_init();
    });
}

// What one exchange saw, filled by libcurl's callbacks.
struct Exchange {
    uint64_t limit = 0;
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string location;
    bool head_done = false;    // a final (non-1xx) head was read
    bool too_large = false;
    std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex.status = 0;
        ex.content_length.reset();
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
        // Every answer but a success is decided by its status alone, and a success that
        // announces more than the limit is refused before a byte of it is read.
        if (ex.status < 200 || ex.status > 299) return 0;
        if (ex.content_length && *ex.content_length > ex.limit) {
            ex.too_large = true;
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
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (ex.body.size() + n > ex.limit) {
        ex.too_large = true;
        return 0;
    }
    ex.body.append(data, n);
    return n;
}

ConnectorError classify_send_error(CURLcode code, const char* detail, const std::string& address) {
    if (code == CURLE_OPERATION_TIMEDOUT) return ConnectorError::of(Kind::NoAnswerInTime, address);
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
        code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        return ConnectorError::of(Kind::CertificateRefused, address);
    const std::string text = core::ascii_lower(std::string(curl_easy_strerror(code)) + " " + detail);
    if (text.find("certificate") != std::string::npos) return ConnectorError::of(Kind::CertificateRefused, address);
    return ConnectorError::of(Kind::Unreachable, address);
}

std::optional<ConnectorError> status_error(long status, bool send_key, std::string_view permission) {
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status >= 300 && status <= 399) return ConnectorError::of(Kind::RedirectRefused);
    if (status == 401) return ConnectorError::of(send_key ? Kind::KeyRefused : Kind::NotImmich);
    if (status == 403) {
        if (!send_key) return ConnectorError::of(Kind::NotImmich);
        if (permission.empty()) return ConnectorError::of(Kind::KeyRefused);
        return ConnectorError::of(Kind::PermissionMissing, std::string(permission));
    }
    if (status == 404) return ConnectorError::of(send_key ? Kind::NotFound : Kind::NotImmich);
    if (status == 429) return ConnectorError::of(Kind::SlowDown);
    if (status >= 500 && status <= 599) return ConnectorError::of(Kind::ServerTrouble);
    return ConnectorError::of(Kind::UnexpectedAnswer);
}

// The key's header line, wiped before libcurl's copy of it is freed.
struct KeyHeader {
    curl_slist* list = nullptr;
    ~KeyHeader() {
        for (curl_slist* l = list; l; l = l->next)
            if (l->data) sodium_memzero(l->data, std::strlen(l->data));
        curl_slist_free_all(list);
    }
};

constexpr int kMostRedirects = 10;

// The absolute address a Location names, read against the address that sent it; empty when
// it cannot be read.
std::string resolve_location(const std::string& from, const std::string& location) {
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

}  // namespace

bool redirect_stays_under(const std::string& address, const std::string& target) {
    auto base = weburl::parse(address);
    auto to = weburl::parse(target);
    if (!base || !to || !base->host || !to->host) return false;
    if (weburl::origin(*base) != weburl::origin(*to)) return false;
    if (!to->username.empty() || !to->password.empty()) return false;
    std::string root = base->path;
    while (root.ends_with('/')) root.pop_back();
    const std::string& path = to->path;
    if (root.empty()) return true;
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

ImmichConnector build_connector(connected::ServerAddress server, SecretText key) {
    global_curl_once();
    ImmichConnector c;
    c.server = std::move(server);
    c.key = std::move(key);
    auto handle = std::make_shared<CurlHandle>();
    handle->easy = curl_easy_init();
    if (!handle->easy) {
        c.client_error = ConnectorError::of(Kind::Unreachable, c.server.address);
        return c;
    }
    c.client = std::move(handle);
    return c;
}

Answer send_request(ImmichConnector& c, Method method, std::string_view path, bool send_key,
                    const std::optional<core::Json>& body, std::string_view permission, uint64_t answer_limit) {
    if (c.client_error) return *c.client_error;
    if (!c.client || !c.client->easy) return ConnectorError::of(Kind::Unreachable, c.server.address);

    KeyHeader key_header;
    if (send_key) {
        for (unsigned char ch : c.key.view())
            if ((ch < 0x20 && ch != 0x09) || ch == 0x7F) return ConnectorError::of(Kind::KeySpaceOrBreak);
        SecretText line("x-api-key: " + c.key.view());
        key_header.list = curl_slist_append(nullptr, line.view().c_str());
        if (!key_header.list) return ConnectorError::of(Kind::Unreachable, c.server.address);
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    struct FreeList {
        curl_slist* l;
        ~FreeList() { curl_slist_free_all(l); }
    } free_headers{headers};
    if (key_header.list) {
        // Joined at the end of the list only for the request; detached again before it is freed.
        curl_slist* tail = headers;
        while (tail->next) tail = tail->next;
        tail->next = key_header.list;
    }
    struct Detach {
        curl_slist* head;
        curl_slist* key;
        ~Detach() {
            for (curl_slist* l = head; l; l = l->next)
                if (l->next == key) {
                    l->next = nullptr;
                    break;
                }
        }
    } detach{headers, key_header.list};

    std::string body_text = body ? body->dump() : std::string();
    std::string url = c.server.address + "/api" + std::string(path);
    bool post = method == Method::Post;
    CURL* h = c.client->easy;

    for (int hop = 0;; ++hop) {
        Exchange ex;
        ex.limit = answer_limit;
        char error_text[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.request_timeout.count()));
        // libcurl has no per-read limit: a minute without one byte arriving stands for it.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, c.read_timeout.count() / 1000)));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        // This computer is never reached through a proxy; other hosts use the one the
        // environment names, as every other program here does.
        if (c.server.host_class == connected::HostClass::loopback) {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        if (post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_text.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode code = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (ex.too_large) return ConnectorError::of(Kind::AnswerTooLarge);
        if (code != CURLE_OK && !(ex.head_done && code == CURLE_WRITE_ERROR))
            return classify_send_error(code, error_text, c.server.address);

        if (ex.status >= 300 && ex.status <= 399 && !ex.location.empty()) {
            const std::string target = resolve_location(url, ex.location);
            if (target.empty() || !redirect_stays_under(c.server.address, target))
                return ConnectorError::of(Kind::RedirectRefused);
            if (hop + 1 > kMostRedirects) return ConnectorError::of(Kind::Unreachable, c.server.address);
            // A see-other answer, and the older two that browsers treat alike, ask for a plain read.
            if (post && (ex.status == 301 || ex.status == 302 || ex.status == 303)) post = false;
            url = target;
            continue;
        }
        if (auto e = status_error(ex.status, send_key, permission)) return *e;
        // Only white space may stand around the value: the parser would pass over a byte-order mark.
        if (ex.body.starts_with("\xEF\xBB\xBF") || !strict_json::within_depth(ex.body))
            return ConnectorError::of(Kind::NotImmich);
        auto value = core::Json::parse(ex.body, nullptr, false);
        if (value.is_discarded()) return ConnectorError::of(Kind::NotImmich);
        return value;
    }
}

// ---- the connection test

std::vector<std::string> string_items(const core::Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& item : array)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

bool has_all_permission(const std::vector<std::string>& permissions) {
    return std::find(permissions.begin(), permissions.end(), "all") != permissions.end();
}

namespace {
constexpr std::string_view kRequiredPermissions[] = {"asset.read", "asset.statistics"};

const core::Json* member(const core::Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<uint64_t> count_member(const core::Json& v, const char* key) {
    const core::Json* m = member(v, key);
    if (m && m->is_number_unsigned()) return m->get<uint64_t>();
    if (m && m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}
}  // namespace

std::vector<std::string> missing_permissions(const std::optional<std::vector<std::string>>& permissions) {
    std::vector<std::string> out;
    if (!permissions || has_all_permission(*permissions)) return out;
    for (auto need : kRequiredPermissions)
        if (std::find(permissions->begin(), permissions->end(), need) == permissions->end())
            out.emplace_back(need);
    return out;
}

std::vector<std::string> extra_permissions(const std::optional<std::vector<std::string>>& permissions) {
    if (!permissions) return {};
    if (has_all_permission(*permissions)) return {"all"};
    std::vector<std::string> out;
    for (const auto& p : *permissions)
        if (p != kRequiredPermissions[0] && p != kRequiredPermissions[1]) out.push_back(p);
    return out;
}

void to_json(core::Json& j, const ProbeReport& r) {
    j = core::Json::object();
    j["version"] = r.version;
    j["asset_total"] = core::or_null(r.asset_total);
    j["image_count"] = core::or_null(r.image_count);
    j["video_count"] = core::or_null(r.video_count);
    j["permissions"] = core::or_null(r.permissions);
    j["missing_permissions"] = r.missing_permissions;
    j["extra_permissions"] = r.extra_permissions;
    j["trash_days"] = core::or_null(r.trash_days);
    j["key_sent_unencrypted"] = r.key_sent_unencrypted;
}

ProbeResult probe_server(ImmichConnector& c) {
    const uint64_t limit = c.small_answer_limit;
    auto get = [&](const char* path, bool key, std::string_view permission) {
        return send_request(c, Method::Get, path, key, std::nullopt, permission, limit);
    };
    ProbeReport report;

    auto ping = get("/server/ping", false, "");
    if (auto* e = std::get_if<ConnectorError>(&ping)) return *e;
    const core::Json* res = member(std::get<core::Json>(ping), "res");
    if (!res || !res->is_string() || res->get<std::string>() != "pong") return ConnectorError::of(Kind::NotImmich);

    report.version = "an unknown version";
    auto version = get("/server/version", false, "");
    if (auto* v = std::get_if<core::Json>(&version)) {
        auto major = count_member(*v, "major"), minor = count_member(*v, "minor"), patch = count_member(*v, "patch");
        if (major && minor && patch) {
            report.version = std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*patch);
            const core::Json* pre = member(*v, "prerelease");
            if (pre && !pre->is_null()) report.version += " (pre-release)";
        }
    }

    auto me = get("/api-keys/me", true, "");
    if (auto* e = std::get_if<ConnectorError>(&me)) {
        if (e->kind != Kind::NotFound) return *e;
    } else {
        const core::Json* list = member(std::get<core::Json>(me), "permissions");
        report.permissions = list && list->is_array() ? string_items(*list) : std::vector<std::string>{};
    }
    report.missing_permissions = missing_permissions(report.permissions);
    report.extra_permissions = extra_permissions(report.permissions);

    auto stats = get("/assets/statistics", true, "asset.statistics");
    if (auto* e = std::get_if<ConnectorError>(&stats)) {
        if (e->kind != Kind::PermissionMissing) return *e;
    } else {
        const auto& s = std::get<core::Json>(stats);
        report.asset_total = count_member(s, "total");
        report.image_count = count_member(s, "images");
        report.video_count = count_member(s, "videos");
    }

    auto features = get("/server/features", false, "");
    if (auto* f = std::get_if<core::Json>(&features)) {
        const core::Json* trash = member(*f, "trash");
        if (trash && trash->is_boolean()) {
            if (!trash->get<bool>()) {
                report.trash_days = 0;
            } else {
                auto config = get("/server/config", false, "");
                if (auto* cfg = std::get_if<core::Json>(&config)) {
                    const core::Json* days = member(*cfg, "trashDays");
                    if (days && days->is_number_unsigned()) {
                        const uint64_t d = days->get<uint64_t>();
                        if (d <= static_cast<uint64_t>(INT64_MAX)) report.trash_days = static_cast<int64_t>(d);
                    } else if (days && days->is_number_integer()) {
                        report.trash_days = std::max<int64_t>(0, days->get<int64_t>());
                    }
                }
            }
        }
    }
    report.key_sent_unencrypted = connected::key_travels_unencrypted(c.server);
    return report;
}

}  // namespace immich
