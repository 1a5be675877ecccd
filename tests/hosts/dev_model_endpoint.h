// The development unit of the program the browser tests drive against a test model hub:
// `ORRERIUM_DEV_MODEL_ENDPOINT` names the hub (an https address of this computer, no path)
// and `ORRERIUM_DEV_MODEL_CA` the certificate authority its certificate comes from. Only
// that program reads them this way; the shipped Orrerium never fetches from anywhere but the
// publisher, and never trusts this authority.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include "ai/hubsettings.h"
#include "core/text.h"
#include "platform/http_client.h"

namespace devmodel {

// None when no endpoint is set (the program then fetches from the publisher as shipped), the
// hub, or why the two values cannot be used.
inline std::expected<std::optional<hubsettings::Hub>, std::string> development_hub(const char* endpoint,
                                                                                  const char* ca_file) {
    if (!endpoint || !*endpoint) return std::optional<hubsettings::Hub>{};
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto parts = platform::parse_url(base);
    if (!parts) return std::unexpected("ORRERIUM_DEV_MODEL_ENDPOINT is not an address: " + parts.error());
    if (parts->scheme != "https") return std::unexpected("ORRERIUM_DEV_MODEL_ENDPOINT must be an https address");
    if (parts->host.empty()) return std::unexpected("ORRERIUM_DEV_MODEL_ENDPOINT names no host");
    const std::string host = core::ascii_lower(parts->host);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]")
        return std::unexpected("ORRERIUM_DEV_MODEL_ENDPOINT must name this computer (127.0.0.1 or localhost)");
    // Nothing after the host and port: every address of a download is made from the base.
    const auto after_scheme = base.find("://") + 3;
    if (base.find_first_of("/?#@", after_scheme) != std::string::npos)
        return std::unexpected("ORRERIUM_DEV_MODEL_ENDPOINT must be the hub's origin alone, without a path");
    struct stat st{};
    if (!ca_file || !*ca_file || ::stat(ca_file, &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("ORRERIUM_DEV_MODEL_CA must name the test hub's certificate authority file");
    hubsettings::Hub hub;
    hub.base = base;
    hub.hosts = {host};
    hub.ca_file = std::string(ca_file);
    return hub;
}

}  // namespace devmodel
