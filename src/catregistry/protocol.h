// The client's side of the shared category registry on the vendor relay: where it is, the
// one exchange every request goes through (address check, the program's HTTP client with
// the registry's limits, answer cap) and how each answer becomes an outcome word.
//
// The relay's origin is fixed when the program is built; only tests may point the client at
// a registry of their own (with its certificate authority). Requests go out only when a
// registry command asks; nothing is retried, nothing is followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catregistry/local_state.h"
#include "core/json.h"
#include "platform/http_client.h"
#include "updates/updater.h"

namespace catregistry {

inline constexpr uint64_t kAnswerLimit = 1048576;
inline constexpr const char* kRegistryPath = "/category/category.php";
inline constexpr const char* kNotEnrolled =
    "Orrerium has not enrolled with the shared category registry yet. Type the enrolment code in Settings first.";

// Where the registry lives: on the vendor relay; tests put one of their own in force and
// take it away again.
using Endpoint = updater::RelayEndpoint;
Endpoint endpoint();
void set_endpoint_for_tests(std::optional<Endpoint> endpoint);

std::string registry_address();  // origin + the registry's path
std::string registry_prefix();   // origin + "/"

// A client for one command, or the sentence saying why none could be made; that sentence is
// reported only by an exchange that would have sent something.
struct RegistryClient {
    std::shared_ptr<platform::HttpClient> http;
    std::optional<std::string> unusable;
    platform::HttpLimits limits;
};
RegistryClient registry_client();

// Refused unless the address starts, byte for byte, with the registry prefix.
Status require_registry_url(const std::string& address);

struct Answer {
    uint16_t status = 0;
    std::string body;
};
// An answer, or the sentence of a failure.
using ExchangeResult = std::variant<Answer, std::string>;

// Header names and values in order; the secret ones are wiped after use.
using HeaderList = std::vector<platform::HttpHeader>;

ExchangeResult exchange(RegistryClient& client, platform::HttpMethod method, const std::string& address,
                        const HeaderList& headers, std::optional<std::string_view> body);
ExchangeResult post_json(RegistryClient& client, const std::string& address, const HeaderList& headers,
                         std::string_view body);

// An outcome: its word and the further keys of its answer, in order.
struct Outcome {
    std::string status;
    core::Json extra = core::Json::object();
    std::vector<RegistryRow> rows;  // "ok" of a list, for the mirror
    core::Json to_json() const;     // {"status": ..., then the extra keys}
};
Outcome with_reason(std::string status, std::string reason);

Outcome enrol_outcome(const ExchangeResult& result);
Outcome list_outcome(const ExchangeResult& result);
Outcome create_outcome(const ExchangeResult& result);

}  // namespace catregistry
