// Where AI model files come from, fixed when Orrerium is built: the model publisher's hub,
// the one short alias host it also answers on (a redirect may lead to either, or to a
// sub-domain of either), the certificates its connections are checked against, and the
// publisher accounts whose repositories the model catalog names. Nothing the user sets or
// the environment holds changes any of it in the program as shipped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hubsettings {

struct Hub {
    std::string base;                    // https and the host, no "/" at the end
    std::vector<std::string> hosts;      // lower case: the hub's own host, then its alias
    std::optional<std::string> ca_file;  // none: the system's trusted certificates
    // libcurl "host:port:address" entries answered instead of the name service; empty as
    // shipped (a test hub on this computer stands in for the named hosts through it).
    std::vector<std::string> resolve;
};

// The publisher's hub: the one models are fetched from, shown on the AI page as the source.
const Hub& publisher_hub();

// Puts another hub in the publisher's place, for a development program that is never
// shipped (a test hub on this computer with its own certificate authority). Called before
// anything asks for the hub; none: the publisher's again.
void set_hub_for_tests(std::optional<Hub> hub);

// The publisher accounts whose repositories hold the catalog's models.
std::span<const std::string_view> repository_accounts();

}  // namespace hubsettings
