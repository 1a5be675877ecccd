// Every request the connected-library features send to a self-hosted Immich server: one
// connector (address, API key, one client of the program's HTTP client, platform/http_client.h)
// per connection test or comparison run, one blocking request at a time, and the one error
// type whose sentences the page shows.
//
// The key never leaves for another place: redirects are followed by hand and only below the
// tested address on the same scheme, host and port; it is wiped from memory when the
// connector goes away and is never logged. Answers are bounded in size before they are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connected/connected.h"
#include "core/json.h"
#include "platform/http_client.h"
#include "platform/wiped_json.h"

namespace immich {

// The API key's text, wiped before its memory is given back.
using SecretText = platform::SecretText;

struct ConnectorError {
    enum class Kind {
        Address,
        PlainHttpNotConfirmed,
        KeyMissing,
        KeySpaceOrBreak,
        KeyUnsendableCharacter,
        Unreachable,
        CertificateRefused,
        NoAnswerInTime,
        NotImmich,
        KeyRefused,
        PermissionMissing,
        SlowDown,
        ServerTrouble,
        RedirectRefused,
        AnswerTooLarge,
        UnexpectedAnswer,
        NotFound,
    };
    Kind kind = Kind::UnexpectedAnswer;
    connected::AddressProblem problem = connected::AddressProblem::Empty;  // for Address
    std::string carried;  // the address, or the permission

    static ConnectorError of(Kind k, std::string carried = {}) { return {k, connected::AddressProblem::Empty, std::move(carried)}; }
    static ConnectorError address(connected::AddressProblem p) { return {Kind::Address, p, {}}; }

    // The sentence the user reads.
    std::string sentence() const;
};

inline constexpr uint64_t kSmallAnswerLimit = 1048576;
inline constexpr uint64_t kPageAnswerLimit = 67108864;
inline constexpr const char* kUserAgent = "Orrerium/" ORRERIUM_VERSION;

struct ImmichConnector {
    connected::ServerAddress server;
    SecretText key;
    uint64_t small_answer_limit = kSmallAnswerLimit;
    uint64_t page_answer_limit = kPageAnswerLimit;
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{60000};
    // The client, kept between requests so connections are reused, or why none could be
    // made (always Unreachable with the address).
    std::shared_ptr<platform::HttpClient> client;
    std::optional<ConnectorError> client_error;
};

// Never fails: a handle that cannot be made is kept as the error every request answers.
ImmichConnector build_connector(connected::ServerAddress server, SecretText key);

enum class Method { Get, Post };

// A server may send the key back in what it answers: the value read is wiped when it goes.
using Answer = std::variant<platform::WipedValue, ConnectorError>;

// One request under `<address>/api`. `permission` names what a 403 to a request with the key
// lacks; an empty one makes that 403 a refused key.
Answer send_request(ImmichConnector& connector, Method method, std::string_view path, bool send_key,
                    const std::optional<core::Json>& body, std::string_view permission, uint64_t answer_limit);

// Whether `target` (an absolute URL a server redirected to) lies under `address`: the same
// scheme, host and port, and a path equal to the address's path or below it at a "/".
bool redirect_stays_under(const std::string& address, const std::string& target);

// ---- the connection test
struct ProbeReport {
    std::string version;
    std::optional<uint64_t> asset_total;
    std::optional<uint64_t> image_count;
    std::optional<uint64_t> video_count;
    std::optional<std::vector<std::string>> permissions;
    std::vector<std::string> missing_permissions;
    std::vector<std::string> extra_permissions;
    std::optional<int64_t> trash_days;
    bool key_sent_unencrypted = false;
};
void to_json(core::Json& j, const ProbeReport& r);

using ProbeResult = std::variant<ProbeReport, ConnectorError>;
ProbeResult probe_server(ImmichConnector& connector);

std::vector<std::string> string_items(const core::Json& array);
bool has_all_permission(const std::vector<std::string>& permissions);
std::vector<std::string> missing_permissions(const std::optional<std::vector<std::string>>& permissions);
std::vector<std::string> extra_permissions(const std::optional<std::vector<std::string>>& permissions);

}  // namespace immich
