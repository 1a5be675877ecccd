// The rules that turn an Immich server address typed by the user into the one normalised
// address every connected-library feature uses, and the command that checks an address
// while it is being typed. Classifying a host is decided from its text alone: no name is
// looked up, nothing is sent anywhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "connected/weburl.h"
#include "core/json.h"
#include "core/result.h"

namespace connected {

// Where a server is: this computer, the home or office network, the internet, or the
// unspecified address (which no server can have).
enum class HostClass { loopback, local_network, internet, unusable };

// Why a typed address was refused.
enum class AddressProblem { Empty, Malformed, WrongScheme, HasCredentials, PlainHttpOnInternet };

struct ServerAddress {
    std::string address;  // scheme://host[:port][path], no trailing "/" nor final "/api"
    bool is_http = false;
    HostClass host_class = HostClass::internet;
};

// The address users are shown as an example in the refusals.
inline constexpr const char* kExampleAddress = "http://192.168.1.20:2283";

// Trims, reads a text without "://" as http, and refuses what cannot be used: not a URL, a
// scheme other than http or https, a name or password in it, the unspecified address, or
// plain http to a host on the internet. Pure.
std::expected<ServerAddress, AddressProblem> parse_address(std::string_view text);

HostClass classify_host(const weburl::Host& host);

// The sentence the user reads for a refused address.
std::string address_problem_sentence(AddressProblem problem);

// An API key sent to this server would cross the network unencrypted.
bool key_travels_unencrypted(const ServerAddress& server);

// ---- command
struct AddressCheck {
    std::optional<std::string> clean;
    bool unencrypted = false;
    std::optional<std::string> refused;
};
void to_json(core::Json& j, const AddressCheck& c);

// Never fails: an empty address is neither accepted nor refused.
Result<AddressCheck> connected_library_check_address(command::CallContext& ctx, std::string address);

// The blocking bodies of the test and the status commands.
Result<core::Json> run_test(command::CallContext& ctx, std::string address, std::string key,
                            std::optional<bool> plain_http_ok);
Result<core::Json> read_status(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace connected
