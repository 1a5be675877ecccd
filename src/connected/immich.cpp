/*
 * Turns calls for an Immich server into HTTP requests, and each outcome into either a parsed JSON
 * value or one ConnectorError with a sentence for the user. build_connector puts the address, the
 * key and the client into one connector, which send_request then needs for its work. send_request
 * builds the URL and headers, sends, and judges transport failure, status and body in that order.
 * probe_server strings several such requests together, starting with a ping that carries no key,
 * and gathers the answers in a ProbeReport. Failures travel inside the returned variant, so
 * callers test for ConnectorError before they read a value.
 */
#include "connected/immich.h"

#include <algorithm>

#include "connected/weburl.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "platform/wiped_json.h"

namespace immich {

// Some sentences are completed by `carried`: the address for Unreachable, CertificateRefused and
// NoAnswerInTime, the permission name for PermissionMissing. Whoever makes one of these must fill
// it, or the sentence has a gap. There is no default case, so a new Kind without a case of its own
// ends in the empty string at the bottom.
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

namespace {

using Kind = ConnectorError::Kind;

// Judges the status alone and gives nothing for 200 to 299. Whether the key was sent changes the
// meaning: a 401, 403 or 404 to a request without it is taken as a sign that the server is not
// Immich. A 403 to a request with the key and "asset.statistics" gives PermissionMissing carrying
// that name.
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
    // What is left lands here, for example 400 or 409.
    return ConnectorError::of(Kind::UnexpectedAnswer);
}

// A transport failure in the words the page shows, naming the address.
ConnectorError transport_error(const platform::HttpFailure& f, const std::string& address) {
    switch (f.kind) {
        case platform::HttpFailure::Kind::TimedOut: return ConnectorError::of(Kind::NoAnswerInTime, address);
        case platform::HttpFailure::Kind::Certificate: return ConnectorError::of(Kind::CertificateRefused, address);
        case platform::HttpFailure::Kind::AnswerTooLarge: return ConnectorError::of(Kind::AnswerTooLarge);
        // Of the headers send_request sets, only the key has a value that is not a constant, so a
        // refused header is put down to the key.
        case platform::HttpFailure::Kind::HeaderRefused: return ConnectorError::of(Kind::KeySpaceOrBreak);
        case platform::HttpFailure::Kind::Unreachable:
        case platform::HttpFailure::Kind::TooManyRedirects:
        case platform::HttpFailure::Kind::NoClient: return ConnectorError::of(Kind::Unreachable, address);
    }
    return ConnectorError::of(Kind::Unreachable, address);
}

}  // namespace

// Both texts go through weburl::parse first, so the comparison is made on normalised forms: host
// in lower case, default port dropped, dot segments resolved. A target of "/immich/../admin" is
// therefore compared as "/admin" and does not count as lying below "/immich". A text that does not
// parse, or has no host, is refused.
bool redirect_stays_under(const std::string& address, const std::string& target) {
    auto base = weburl::parse(address);
    auto to = weburl::parse(target);
    if (!base || !to || !base->host || !to->host) return false;
    if (weburl::origin(*base) != weburl::origin(*to)) return false;
    if (!to->username.empty() || !to->password.empty()) return false;
    std::string root = base->path;
    while (root.ends_with('/')) root.pop_back();
    const std::string& path = to->path;
    // An address without a path of its own leaves an empty root, and then every path on the same
    // origin is accepted.
    if (root.empty()) return true;
    // The character after the root must be "/", so with root "/immich" the path "/immich/api"
    // passes and "/immichx" does not. The index is within range: a path that starts with the root
    // but differs from it is longer.
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

ImmichConnector build_connector(connected::ServerAddress server, SecretText key) {
    ImmichConnector c;
    c.server = std::move(server);
    c.key = std::move(key);
    platform::HttpClientSettings settings;
    settings.user_agent = kUserAgent;
    // This computer is never reached through a proxy; other hosts use the one the
    // environment names, as every other program here does.
    settings.use_proxy = c.server.host_class != connected::HostClass::loopback;
    // The key goes along only below the tested address on the same scheme, host and port.
    settings.may_follow = [address = c.server.address](const std::string& target) {
        // The lambda holds its own copy of the address, because `c` is returned by value and the
        // client can outlive this function's local.
        return redirect_stays_under(address, target);
    };
    settings.most_redirects = 10;
    auto client = platform::HttpClient::open(std::move(settings));
    if (!client) {
        c.client_error = ConnectorError::of(Kind::Unreachable, c.server.address);
        return c;
    }
    // Copies of the connector share this one client through the pointer.
    c.client = std::make_shared<platform::HttpClient>(std::move(*client));
    return c;
}

// Sends one request and gives back the parsed body or the first error met. The checks before the
// send cost no network traffic: a connector without a client and a key with control characters are
// answered here. Limits are filled in for each call, so changing the connector's timeouts affects
// the next request.
Answer send_request(ImmichConnector& c, Method method, std::string_view path, bool send_key,
                    const std::optional<core::Json>& body, std::string_view permission, uint64_t answer_limit) {
    if (c.client_error) return *c.client_error;
    if (!c.client) return ConnectorError::of(Kind::Unreachable, c.server.address);

    platform::HttpRequest request;
    request.method = method == Method::Post ? platform::HttpMethod::Post : platform::HttpMethod::Get;
    request.url = c.server.address + "/api" + std::string(path);
    request.headers.push_back({"Accept", SecretText("application/json"), false});
    if (send_key) {
        // A line break inside a header value would end that header early, so control characters
        // other than tab stop the request. Reading as unsigned char matters: as a negative signed
        // char, a byte of 0x80 or more would wrongly count as below 0x20.
        for (unsigned char ch : c.key.view())
            if ((ch < 0x20 && ch != 0x09) || ch == 0x7F) return ConnectorError::of(Kind::KeySpaceOrBreak);
        request.headers.push_back({"x-api-key", c.key, true});
    }
    if (body) {
        request.headers.push_back({"Content-Type", SecretText("application/json"), false});
        request.body = body->dump();
    }
    platform::HttpLimits limits;
    limits.answer_limit = answer_limit;
    limits.connect_timeout = c.connect_timeout;
    limits.read_timeout = c.read_timeout;
    limits.total_timeout = c.request_timeout;

    auto answer = c.client->send(request, limits);
    if (!answer) return transport_error(answer.error(), c.server.address);
    // The answer's text goes with the request, read or not.
    struct WipeBody {
        std::string& text;
        // Runs at every return below. The wiper is declared after `answer`, so it is destroyed
        // first, while the string still exists. It covers the capacity and not just the size,
        // because bytes beyond the current end may still hold text.
        ~WipeBody() {
            if (text.capacity()) platform::wipe_bytes(text.data(), text.capacity());
        }
    } wipe_body{answer->body};
    // The status is judged before the body, so a 503 with an HTML error page reads as
    // ServerTrouble and not as NotImmich.
    if (auto e = status_error(answer->status, send_key, permission)) return *e;
    // Only white space may stand around the value: the parser would pass over a byte-order mark.
    const std::string& text = answer->body;
    // The depth is checked on the raw text, before the parser gets it.
    if (text.starts_with("\xEF\xBB\xBF") || !strict_json::within_depth(text)) return ConnectorError::of(Kind::NotImmich);
    // A hostile server may send the key back: read where no scratch copy of it stays.
    auto value = platform::parse_wiped_or_none(text);
    if (!value) return ConnectorError::of(Kind::NotImmich);
    platform::WipedValue read(std::move(*value));
    return read;
}

// ---- the connection test

std::vector<std::string> string_items(const core::Json& array) {
    std::vector<std::string> out;
    // Something other than an array gives an empty list, and items that are not strings are
    // skipped without an error.
    if (!array.is_array()) return out;
    for (const auto& item : array)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// A key with the entry "all" counts as having every permission, so both functions below test for
// it before they compare single names.
bool has_all_permission(const std::vector<std::string>& permissions) {
    return std::find(permissions.begin(), permissions.end(), "all") != permissions.end();
}

namespace {
// extra_permissions compares against entries 0 and 1 by index, so a third entry here needs a
// change there too; missing_permissions loops over the whole array.
constexpr std::string_view kRequiredPermissions[] = {"asset.read", "asset.statistics"};

// The pointer refers into `v` and is valid only as long as that value lives. Null stands for both
// a missing key and a `v` that is not an object; a JSON null member gives a pointer to it.
const core::Json* member(const core::Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Accepts whole numbers of zero or more, whether the JSON value holds them as unsigned or signed.
// A negative number, a fraction, a string or a missing member gives nothing, so an unreadable
// count does not turn into 0.
std::optional<uint64_t> count_member(const core::Json& v, const char* key) {
    const core::Json* m = member(v, key);
    if (m && m->is_number_unsigned()) return m->get<uint64_t>();
    if (m && m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}
}  // namespace

// No list means the permissions are unknown, and then nothing is reported missing. An empty list
// is a known answer and reports both required names; a list of just "asset.read" reports
// "asset.statistics".
std::vector<std::string> missing_permissions(const std::optional<std::vector<std::string>>& permissions) {
    std::vector<std::string> out;
    if (!permissions || has_all_permission(*permissions)) return out;
    for (auto need : kRequiredPermissions)
        if (std::find(permissions->begin(), permissions->end(), need) == permissions->end())
            out.emplace_back(need);
    return out;
}

// Names what the key may do beyond the required permissions: "asset.read" with "asset.delete"
// gives "asset.delete". A list containing "all" gives just "all", whatever else it holds.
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

// The ping goes first and without the key, so a server that does not answer like Immich is dropped
// before the key is sent to it. After that, version, features and config only add detail and their
// failures are passed over, while errors from the two requests with the key end the test, apart
// from one tolerated kind each.
ProbeResult probe_server(ImmichConnector& c) {
    const uint64_t limit = c.small_answer_limit;
    auto get = [&](const char* path, bool key, std::string_view permission) {
        return send_request(c, Method::Get, path, key, std::nullopt, permission, limit);
    };
    ProbeReport report;

    auto ping = get("/server/ping", false, "");
    if (auto* e = std::get_if<ConnectorError>(&ping)) return *e;
    const core::Json* res = member(*std::get<platform::WipedValue>(ping), "res");
    // The type test has to come before get_ref, which does not accept a value of another type.
    if (!res || !res->is_string() || res->get_ref<const std::string&>() != "pong") return ConnectorError::of(Kind::NotImmich);

    // This text stays unless all three numbers can be read, so a partial version is not shown.
    // Numbers 1, 2 and 3 give "1.2.3", and a `prerelease` that is present and not null adds the
    // suffix.
    report.version = "an unknown version";
    auto version = get("/server/version", false, "");
    if (auto* read = std::get_if<platform::WipedValue>(&version)) {
        const core::Json* v = &**read;
        auto major = count_member(*v, "major"), minor = count_member(*v, "minor"), patch = count_member(*v, "patch");
        if (major && minor && patch) {
            report.version = std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*patch);
            const core::Json* pre = member(*v, "prerelease");
            if (pre && !pre->is_null()) report.version += " (pre-release)";
        }
    }

    auto me = get("/api-keys/me", true, "");
    if (auto* e = std::get_if<ConnectorError>(&me)) {
        // A 404 here leaves `permissions` unset, meaning unknown, and the test goes on with both
        // derived lists empty.
        if (e->kind != Kind::NotFound) return *e;
    } else {
        const core::Json* list = member(*std::get<platform::WipedValue>(me), "permissions");
        // An answer without a usable array becomes an empty list, not an unset one, so both
        // required permissions are then reported as missing.
        report.permissions = list && list->is_array() ? string_items(*list) : std::vector<std::string>{};
    }
    report.missing_permissions = missing_permissions(report.permissions);
    report.extra_permissions = extra_permissions(report.permissions);

    auto stats = get("/assets/statistics", true, "asset.statistics");
    if (auto* e = std::get_if<ConnectorError>(&stats)) {
        // A key without this permission still gets a report: the three counts stay unset, and the
        // user can see from the lists what the key lacks.
        if (e->kind != Kind::PermissionMissing) return *e;
    } else {
        const core::Json& s = *std::get<platform::WipedValue>(stats);
        report.asset_total = count_member(s, "total");
        report.image_count = count_member(s, "images");
        report.video_count = count_member(s, "videos");
    }

    auto features = get("/server/features", false, "");
    if (auto* read = std::get_if<platform::WipedValue>(&features)) {
        const core::Json* f = &**read;
        const core::Json* trash = member(*f, "trash");
        // Three outcomes are kept apart: trash switched off gives 0 days, trash switched on leads
        // to a second request for the number, and anything else leaves the days unset.
        if (trash && trash->is_boolean()) {
            if (!trash->get<bool>()) {
                report.trash_days = 0;
            } else {
                auto config = get("/server/config", false, "");
                if (auto* read_config = std::get_if<platform::WipedValue>(&config)) {
                    const core::Json* cfg = &**read_config;
                    const core::Json* days = member(*cfg, "trashDays");
                    if (days && days->is_number_unsigned()) {
                        const uint64_t d = days->get<uint64_t>();
                        // A value too large for int64_t leaves the days unset, since the cast
                        // would not keep it. Below, a negative number becomes 0.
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
