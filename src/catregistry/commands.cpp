/*
 * Carries out the four registry commands: each finds its base folder through registry_base_dir,
 * works on the files kept there and answers JSON. Enrolling has to come first, because fetching
 * and creating send the app and secret that enrol saved. Rows that come back are merged into the
 * mirror on disk, and the list command answers from that file. WipeOnExit guards overwrite the
 * secret strings and the enrolment body as their scopes end.
 */
#include "catregistry/commands.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/strict_json.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "platform/random.h"

namespace catregistry {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kProductApp = "orrerium";
// Written as hex, 32 bytes become 64 characters, inside the 32 to 128 that usable_pending_secret
// accepts. More than 64 bytes would give over 128 characters, and a saved pending secret would be
// refused on the next try.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMostRawNameBytes = 256;
constexpr std::size_t kMostNameBytes = 64;

// Overwrites the whole capacity, not just the current length, so the tail of a longer earlier
// value goes too.
void wipe(std::string& text) {
    platform::wipe_bytes(text.data(), text.capacity());
    text.clear();
}

// The text is wiped when the scope ends: secrets and the request bodies that carry them.
struct WipeOnExit {
    // A reference, so the guard may be set up before the string is filled, as enrol does. Declare
    // it after the string: locals are destroyed in reverse order, and the string must still exist
    // when the guard runs.
    std::string& text;
    ~WipeOnExit() { wipe(text); }
};

int64_t now_unix() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return std::max<int64_t>(0, seconds);
}

// Two lower-case digits for each byte, high half first: 0xA7 gives 10 and 7, so "a7". Reserving
// the full length keeps the string from reallocating as it grows, which would leave partial copies
// of a secret behind.
std::string hex_of(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Finds control characters by their UTF-8 bytes: C2 85 (U+0085) is refused, while C2 A0 (no-break
// space) passes.
bool has_forbidden_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20,
        // refusing every accented name.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool usable_pending_secret(std::string_view secret) {
    if (secret.size() < 32 || secret.size() > 128) return false;
    return std::all_of(secret.begin(), secret.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A secret is reused for as long as one can be loaded, so pressing Enrol again after a lost reply
// sends the same token. The pending file outlives every early return; only a saved enrolment
// removes it.
Outcome enrol(const fs::path& base, RegistryClient& client, const std::string& code, const RandomSource& random) {
    std::string secret;
    WipeOnExit wipe_secret{secret};
    if (auto enrolment = load_enrolment(base)) {
        secret = std::move(enrolment->secret);
    } else if (auto pending = load_pending_secret(base); pending && usable_pending_secret(*pending)) {
        secret = std::move(*pending);
    } else {
        std::array<uint8_t, kSecretBytes> bytes{};
        auto drawn = random(bytes);
        if (drawn) secret = hex_of(bytes);
        // Wiped before the result is looked at, so a failed draw leaves no partial bytes either;
        // the hex copy has already been made.
        platform::wipe_bytes(bytes.data(), bytes.size());
        // Without 32 random bytes there is no secret, and nothing is sent.
        if (!drawn)
            return with_reason("malformed", "Orrerium could not make its connection key on this computer (" +
                                                drawn.error() + "). Nothing was sent.");
        // On disk before the request goes out: if the program stops after the registry has
        // accepted, the next try still knows the accepted secret.
        if (auto saved = save_pending_secret(base, secret); !saved)
            return with_reason("malformed", "Orrerium could not save its connection key on this computer (" +
                                                saved.error() + "). Nothing was sent. Free some space, then press Enrol again.");
    }

    std::string body = strict_json::dump_compact(Json{{"app", kProductApp}, {"token", secret}});
    WipeOnExit wipe_body{body};
    const HeaderList headers{{"Content-Type", platform::SecretText("application/json"), false},
                             {"X-Category-Enrol", platform::SecretText(code), true}};
    Outcome outcome = enrol_outcome(post_json(client, registry_address() + "?action=cat_enrol", headers, body));
    // Any other answer leaves the pending secret in place for the next try.
    if (outcome.status != "enrolled") return outcome;

    // The app name comes from the answer, not from kProductApp, so an "enrolled" outcome must
    // carry `app` as a string.
    EnrolmentRecord record{outcome.extra["app"].get<std::string>(), secret, now_unix()};
    WipeOnExit wipe_record{record.secret};
    if (auto saved = save_enrolment(base, record); !saved)
        return with_reason("malformed", "the registry accepted Orrerium, but Orrerium could not save the connection on "
                                        "this computer (" +
                                            saved.error() + "). Free some space, then press Enrol again.");
    // The enrolment is on disk (data and folder entry) before the pending secret goes.
    clear_pending_secret(base);
    return outcome;
}

Outcome refresh_list(const fs::path& base, RegistryClient& client) {
    auto enrolment = load_enrolment(base);
    if (!enrolment) return with_reason("offline", kNotEnrolled);
    WipeOnExit wipe_secret{enrolment->secret};
    const HeaderList headers{{"X-Category-App", platform::SecretText(enrolment->app), false},
                             {"X-Category-Secret", platform::SecretText(enrolment->secret), true}};
    Outcome verdict =
        list_outcome(exchange(client, platform::HttpMethod::Get, registry_address() + "?action=cat_list", headers, std::nullopt));
    // Loaded only after the exchange, so the rows merged into are those on disk when the answer
    // arrives. A failed fetch keeps them and records only the attempt.
    RegistryMirror mirror = load_mirror(base);
    const bool ok = verdict.status == "ok";
    if (ok) mirror.rows = merge_rows(mirror.rows, verdict.rows);
    // The time of the last attempt, successful or not; last_fetch_ok tells which.
    mirror.last_fetch_unix = now_unix();
    mirror.last_fetch_ok = ok;
    (void)save_mirror(base, mirror);
    return verdict;
}

// The root is judged first, so a request with both parts wrong answers "invalid_root". Case and
// outer white space are forgiven, but the request carries the fixed spelling: " other " becomes
// "Other".
std::variant<CreateRequest, std::string> check_create(std::string_view name, std::string_view root) {
    CreateRequest request;
    const std::string lower_root = core::unicode_lower(core::trim_white_space(root));
    if (lower_root == core::unicode_lower("Boarding Passes")) request.root = "Boarding Passes";
    else if (lower_root == core::unicode_lower("Other")) request.root = "Other";
    else return std::string("invalid_root");

    // Both limits count bytes, not letters: this one bounds the raw input before it is collapsed,
    // the tighter one the result. 32 two-byte letters make 64 bytes and fit; 33 make 66 and are
    // refused.
    if (name.size() > kMostRawNameBytes) return std::string("invalid_name");
    request.name = core::collapse_white_space(name);
    if (request.name.empty() || has_forbidden_character(request.name) || request.name.size() > kMostNameBytes)
        return std::string("invalid_name");
    return request;
}

Result<Json> category_registry_status(command::CallContext& ctx) {
    auto base = registry_base_dir(ctx.state);
    if (!base) return fail(std::move(base.error()));
    auto enrolment = load_enrolment(*base);
    if (enrolment) wipe(enrolment->secret);  // only the identity is answered
    const RegistryMirror mirror = load_mirror(*base);
    Json j = Json::object();
    j["enrolled"] = enrolment.has_value();
    j["app"] = enrolment ? Json(enrolment->app) : Json(nullptr);
    // Describes the last recorded attempt, not the connection now. An enrolment with no recorded
    // attempt counts as "unreachable".
    j["online"] = !enrolment ? "absent" : mirror.last_fetch_ok.value_or(false) ? "live" : "unreachable";
    j["last_fetch_unix"] = core::or_null(mirror.last_fetch_unix);
    return j;
}

Result<Json> category_registry_enrol(command::CallContext& ctx, std::string operator_token) {
    auto base = registry_base_dir(ctx.state);
    if (!base) return fail(std::move(base.error()));
    const std::string code = core::trimmed(operator_token);
    // A code of nothing but white space ends here, before a secret is drawn or saved.
    if (code.empty()) return fail("Type the enrolment code first.");
    RegistryClient client = registry_client();
    Outcome outcome = enrol(*base, client, code, platform::random_bytes);
    // The fetch right after an enrolment only records itself in the mirror, so the status
    // can tell whether the list can be reached.
    if (outcome.status == "enrolled") (void)refresh_list(*base, client);
    return outcome.to_json();
}

Result<Json> category_registry_list(command::CallContext& ctx) {
    auto base = registry_base_dir(ctx.state);
    if (!base) return fail(std::move(base.error()));
    RegistryClient client = registry_client();
    const Outcome verdict = refresh_list(*base, client);
    // Read back from disk after the fetch, so a failed fetch still answers the rows kept from
    // earlier ones, beside its verdict.
    const RegistryMirror mirror = load_mirror(*base);
    Json rows = Json::array();
    for (const auto& r : mirror.rows) rows.push_back(Json(r));
    Json verdict_json = verdict.to_json();
    return Json{{"verdict", std::move(verdict_json)}, {"rows", std::move(rows)}};
}

Result<Json> category_registry_create(command::CallContext& ctx, std::string name, std::string root) {
    auto base = registry_base_dir(ctx.state);
    if (!base) return fail(std::move(base.error()));
    RegistryClient client = registry_client();
    auto enrolment = load_enrolment(*base);
    // Comes before the name and root checks, so a computer that is not enrolled gets this answer
    // even for an invalid name.
    if (!enrolment) return with_reason("offline", kNotEnrolled).to_json();
    WipeOnExit wipe_secret{enrolment->secret};

    auto checked = check_create(name, root);
    if (auto* word = std::get_if<std::string>(&checked)) return Outcome{*word}.to_json();
    const auto& request = std::get<CreateRequest>(checked);

    const std::string body = strict_json::dump_compact(Json{{"name", request.name}, {"root", request.root}});
    const HeaderList headers{{"Content-Type", platform::SecretText("application/json"), false},
                             {"X-Category-App", platform::SecretText(enrolment->app), false},
                             {"X-Category-Secret", platform::SecretText(enrolment->secret), true}};
    Outcome outcome = create_outcome(post_json(client, registry_address() + "?action=cat_create", headers, body));
    if (outcome.status == "created") {
        // Merging the returned rows puts the new category in the mirror without another fetch. The
        // last-fetch fields stay as they were, since no list was asked for.
        RegistryMirror mirror = load_mirror(*base);
        mirror.rows = merge_rows(mirror.rows, outcome.rows);
        (void)save_mirror(*base, mirror);
    }
    return outcome.to_json();
}

void register_commands(command::CommandTable& table) {
    table.bind<&category_registry_status>("category_registry_status");
    table.bind<&category_registry_enrol>("category_registry_enrol");
    table.bind<&category_registry_list>("category_registry_list");
    table.bind<&category_registry_create>("category_registry_create");
}

}  // namespace catregistry
