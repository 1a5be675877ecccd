/*
 * Turns the registry's HTTP answers into outcome words, and holds the one exchange that fetches
 * them. A command makes a client with registry_client(), sends through exchange() or post_json(),
 * and hands the result to the outcome function for that command. Failures travel as values: a
 * sentence in ExchangeResult becomes "offline", and a body that does not parse becomes
 * "malformed". The endpoint is asked of the updater at each use, while a client keeps the proxy
 * choice and certificate file it was made with, so a client belongs to the endpoint in force when
 * it was made.
 */
#include "catregistry/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace catregistry {

using core::Json;
using strict_json::Cursor;

namespace {

// The default of `created` does not stand in for a missing key: the table below marks both keys as
// required.
struct EnrolOk {
    std::string id;
    bool created = false;
};
constexpr RecordField<EnrolOk> kEnrolOkFields[] = {
    {"id", true, read_member<&EnrolOk::id>},
    {"created", true, read_member<&EnrolOk::created>},
};
Status read_enrol_ok(const Cursor& c, EnrolOk& r) { return read_fields<EnrolOk>(c, "EnrolOk", kEnrolOkFields, r); }

struct ListOk {
    std::vector<RegistryRow> categories;
};
// The list needs a reader of its own because its elements are records: read_row reads each one
// into `categories`.
Status read_categories(const Cursor& c, ListOk& r) {
    return strict_json::read_sequence_with(c, r.categories, read_row);
}
constexpr RecordField<ListOk> kListOkFields[] = {{"categories", true, read_categories}};
Status read_list_ok(const Cursor& c, ListOk& r) { return read_fields<ListOk>(c, "ListOk", kListOkFields, r); }

struct TakenBody {
    std::string slug;
};
constexpr RecordField<TakenBody> kTakenFields[] = {{"slug", true, read_member<&TakenBody::slug>}};
Status read_taken(const Cursor& c, TakenBody& r) { return read_fields<TakenBody>(c, "TakenBody", kTakenFields, r); }

// Both keys are optional, so an object with neither still parses. An absent key equals no word,
// and the callers then fall through to their general outcome.
struct ErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> field;
};
constexpr RecordField<ErrorBody> kErrorFields[] = {
    {"error", false, read_member<&ErrorBody::error>},
    {"field", false, read_member<&ErrorBody::field>},
};
Status read_error_body(const Cursor& c, ErrorBody& r) { return read_fields<ErrorBody>(c, "ErrorBody", kErrorFields, r); }

std::string limit_text() { return std::to_string(kAnswerLimit); }

std::string did_not_parse(const std::string& why) { return "the registry's answer did not parse (" + why + ")"; }

Outcome plain(std::string status) { return Outcome{std::move(status)}; }

// A status nobody expected counts as "offline" even though the registry did answer: 500 gives the
// reason "the registry answered 500".
Outcome unexpected_status(uint16_t status) {
    return with_reason("offline", "the registry answered " + std::to_string(status));
}

}  // namespace

Endpoint endpoint() { return updater::relay_endpoint(); }

void set_endpoint_for_tests(std::optional<Endpoint> e) { updater::set_relay_for_tests(std::move(e)); }

std::string registry_address() { return endpoint().origin + kRegistryPath; }
std::string registry_prefix() { return endpoint().origin + "/"; }

// A client that cannot be opened is still returned, with `http` null, the sentence in `unusable`
// and the limits set. The endpoint is read once, so the proxy choice and the certificate file come
// from the same one.
RegistryClient registry_client() {
    RegistryClient c;
    const Endpoint e = endpoint();
    c.limits.connect_timeout = std::chrono::seconds(15);
    c.limits.total_timeout = std::chrono::seconds(30);
    // No clock of its own for silence: the whole exchange has its 30 seconds.
    c.limits.read_timeout = c.limits.total_timeout;
    c.limits.answer_limit = kAnswerLimit;
    platform::HttpClientSettings settings;  // no user agent, no redirect followed
    settings.use_proxy = !updater::names_this_computer(e.origin);
    if (!e.ca_file.empty()) settings.ca_file = e.ca_file;
    auto unusable = [](const std::string& problem) {
        return "Orrerium could not open a secure connection to the category registry (" + problem + ").";
    };
    // Tested before the client is opened, so that the sentence can name the file.
    if (!e.ca_file.empty() && ::access(e.ca_file.c_str(), R_OK) != 0) {
        c.unusable = unusable("the certificate authority file " + e.ca_file + " cannot be read");
        return c;
    }
    auto client = platform::HttpClient::open(std::move(settings));
    if (!client) {
        c.unusable = unusable(client.error().text());
        return c;
    }
    c.http = std::make_shared<platform::HttpClient>(std::move(*client));
    return c;
}

// The prefix ends in a slash, which closes the host name. Compared with the bare origin, a longer
// host name that merely begins the same way would pass.
Status require_registry_url(const std::string& address) {
    if (address.starts_with(registry_prefix())) return {};
    return fail("Orrerium only talks to its own category registry, and \u201c" + address +
                "\u201d is not it. Nothing was requested.");
}

// The address is checked before the client's own state, so a wrong address is reported as such
// even when no client could be made. A body is sent with Post only: other methods ignore one, and
// a Post without one sends an empty body.
ExchangeResult exchange(RegistryClient& client, platform::HttpMethod method, const std::string& address,
                        const HeaderList& headers, std::optional<std::string_view> body) {
    if (auto ok = require_registry_url(address); !ok) return ok.error();
    if (client.unusable) return *client.unusable;
    // Covers a client that was not filled in by registry_client() and so has neither a connection
    // nor a sentence.
    if (!client.http) return std::string("Orrerium could not open a secure connection to the category registry.");

    platform::HttpRequest request;
    request.method = method;
    request.url = address;
    request.headers = headers;
    if (method == platform::HttpMethod::Post) request.body = std::string(body.value_or(std::string_view()));
    // Refusals carry what the registry says about them.
    request.read_body_of_failures = true;
    auto answer = client.http->send(request, client.limits);
    // An enrolment's body carries the secret.
    if (request.body) platform::wipe_bytes(request.body->data(), request.body->capacity());
    if (!answer) {
        const platform::HttpFailure& f = answer.error();
        // Too large has two forms: a size announced up front can be quoted, while a body that
        // outgrew the limit as it was read has no total to name.
        if (f.kind == platform::HttpFailure::Kind::AnswerTooLarge) {
            if (f.announced)
                return "the registry offered " + std::to_string(*f.announced) + " bytes, more than the " + limit_text() +
                       " Orrerium will accept.";
            return "the response passed the " + limit_text() + "-byte limit Orrerium accepts.";
        }
        const std::string text = f.detail.empty() ? f.text() : f.detail;
        if (f.head_seen) return "the connection failed part-way through: " + text;
        return text;
    }
    // The address the answer came from is held to the same rule as the one asked for, so a body
    // from elsewhere is never parsed.
    if (auto ok = require_registry_url(answer->url); !ok) return ok.error();
    // Clamped before narrowing, because a bare cast would wrap: 65736 would turn into 200 and read
    // as success, whereas 65535 ends as an unexpected status.
    return Answer{static_cast<uint16_t>(std::clamp<long>(answer->status, 0, 65535)), std::move(answer->body)};
}

ExchangeResult post_json(RegistryClient& client, const std::string& address, const HeaderList& headers,
                         std::string_view body) {
    return exchange(client, platform::HttpMethod::Post, address, headers, body);
}

// The extra keys are copied after the word, so one named "status" would replace it. Outcomes must
// not use that name in `extra`.
Json Outcome::to_json() const {
    Json j = Json::object();
    j["status"] = status;
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
}

Outcome with_reason(std::string status, std::string reason) {
    Outcome o{std::move(status)};
    o.extra["reason"] = std::move(reason);
    return o;
}

// The same status means different things to different commands: 401 is "secret_mismatch" here, but
// "unauthorized" for a list or a create.
Outcome enrol_outcome(const ExchangeResult& result) {
    if (auto* failure = std::get_if<std::string>(&result)) return with_reason("offline", *failure);
    const Answer& a = std::get<Answer>(result);
    switch (a.status) {
        case 200: {
            auto ok = parse_record<EnrolOk>(a.body, read_enrol_ok);
            if (!ok) return with_reason("malformed", did_not_parse(ok.error()));
            Outcome o{"enrolled"};
            o.extra["app"] = ok->id;
            o.extra["created"] = ok->created;
            return o;
        }
        case 401: return plain("secret_mismatch");
        case 403: return plain("bad_operator_token");
        case 429: return plain("slow_down");
        case 507: return plain("registry_full");
        default: return unexpected_status(a.status);
    }
}

Outcome list_outcome(const ExchangeResult& result) {
    if (auto* failure = std::get_if<std::string>(&result)) return with_reason("offline", *failure);
    const Answer& a = std::get<Answer>(result);
    switch (a.status) {
        case 200: {
            auto ok = parse_record<ListOk>(a.body, read_list_ok);
            if (!ok) return with_reason("malformed", did_not_parse(ok.error()));
            Outcome o{"ok"};
            // Moved out of the parsed record first; the loop below must therefore read `o.rows`,
            // not `ok->categories`.
            o.rows = std::move(ok->categories);
            // Set before the loop so that an empty registry answers with an empty array and not
            // without the key.
            o.extra["rows"] = Json::array();
            for (const auto& r : o.rows) o.extra["rows"].push_back(Json(r));
            return o;
        }
        case 401: return plain("unauthorized");
        case 429: return plain("slow_down");
        default: return unexpected_status(a.status);
    }
}

Outcome create_outcome(const ExchangeResult& result) {
    if (auto* failure = std::get_if<std::string>(&result)) return with_reason("offline", *failure);
    const Answer& a = std::get<Answer>(result);
    switch (a.status) {
        case 200: {
            auto ok = parse_record<RegistryRow>(a.body, read_row);
            if (!ok) return with_reason("malformed", did_not_parse(ok.error()));
            Outcome o{"created"};
            o.rows = {*ok};
            // Replaces the whole of `extra`, so the row's own keys stand beside "status" instead
            // of under a key of their own.
            o.extra = Json(*ok);
            return o;
        }
        // Only a body that parses and names "root" or "name" gets its own word. Another field, no
        // field or an unreadable body is "malformed".
        case 400: {
            auto body = parse_record<ErrorBody>(a.body, read_error_body);
            if (body && body->field == "root") return plain("invalid_root");
            if (body && body->field == "name") return plain("invalid_name");
            return with_reason("malformed", "the registry refused this request");
        }
        case 401: return plain("unauthorized");
        // A conflict is no failure: the slug the registry sends back becomes an "offer" to the
        // caller. Without a readable slug there is nothing to offer.
        case 409: {
            auto taken = parse_record<TakenBody>(a.body, read_taken);
            if (!taken) return with_reason("malformed", "the registry's conflict answer did not parse (" + taken.error() + ")");
            Outcome o{"offer"};
            o.extra["slug"] = taken->slug;
            return o;
        }
        case 429: return plain("slow_down");
        // One status covers two cases. "disk_full" needs a body that says so; a different or
        // unreadable body counts as "registry_full".
        case 507: {
            auto body = parse_record<ErrorBody>(a.body, read_error_body);
            if (body && body->error == "disk_full") return plain("disk_full");
            return plain("registry_full");
        }
        default: return unexpected_status(a.status);
    }
}

}  // namespace catregistry
