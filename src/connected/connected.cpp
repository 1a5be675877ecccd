#include "connected/connected.h"

#include <cstdint>

#include "core/text.h"

namespace connected {

namespace {

HostClass classify_ipv4(uint32_t a) {
    const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (a == 0) return HostClass::unusable;
    if (in(0x7F000000, 8)) return HostClass::loopback;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10))
        return HostClass::local_network;
    return HostClass::internet;
}

HostClass classify_ipv6(const std::array<uint16_t, 8>& a) {
    bool head_zero = true;  // the first five pieces
    for (int i = 0; i < 5; ++i) head_zero = head_zero && a[i] == 0;
    if (head_zero && a[5] == 0 && a[6] == 0 && a[7] == 0) return HostClass::unusable;
    if (head_zero && a[5] == 0 && a[6] == 0 && a[7] == 1) return HostClass::loopback;
    if (head_zero && a[5] == 0xFFFF) return classify_ipv4((uint32_t{a[6]} << 16) | a[7]);
    if ((a[0] & 0xFE00) == 0xFC00 || (a[0] & 0xFFC0) == 0xFE80) return HostClass::local_network;
    return HostClass::internet;
}

HostClass classify_domain(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    name = core::ascii_lower(name);
    if (name == "localhost" || name.ends_with(".localhost")) return HostClass::loopback;
    if (name.find('.') == std::string::npos) return HostClass::local_network;
    for (const char* suffix : {".local", ".lan", ".home", ".home.arpa", ".internal", ".localdomain", ".intranet"})
        if (name.ends_with(suffix)) return HostClass::local_network;
    return HostClass::internet;
}

}  // namespace

HostClass classify_host(const weburl::Host& host) {
    switch (host.kind) {
        case weburl::Host::Kind::Ipv4:
            return classify_ipv4(host.ipv4);
        case weburl::Host::Kind::Ipv6:
            return classify_ipv6(host.ipv6);
        case weburl::Host::Kind::Domain:
        case weburl::Host::Kind::Opaque:
        case weburl::Host::Kind::Empty:
            return classify_domain(host.name);
    }
    return HostClass::internet;
}

std::expected<ServerAddress, AddressProblem> parse_address(std::string_view typed) {
    const std::string_view trimmed = core::trim_white_space(typed);
    if (trimmed.empty()) return std::unexpected(AddressProblem::Empty);
    std::string text(trimmed);
    if (text.find("://") == std::string::npos) text = "http://" + text;

    auto url = weburl::parse(text);
    if (!url) return std::unexpected(AddressProblem::Malformed);
    if (url->scheme != "http" && url->scheme != "https") return std::unexpected(AddressProblem::WrongScheme);
    if (!url->host) return std::unexpected(AddressProblem::Malformed);
    if (!url->username.empty() || !url->password.empty()) return std::unexpected(AddressProblem::HasCredentials);

    const HostClass host_class = classify_host(*url->host);
    if (host_class == HostClass::unusable) return std::unexpected(AddressProblem::Malformed);
    const bool is_http = url->scheme == "http";
    if (is_http && host_class == HostClass::internet) return std::unexpected(AddressProblem::PlainHttpOnInternet);

    // The Immich client adds "/api" itself, so an address pasted with it must not double it.
    std::string path = url->path;
    while (path.ends_with('/')) path.pop_back();
    if (path.ends_with("/api")) path.resize(path.size() - 4);
    while (path.ends_with('/')) path.pop_back();

    return ServerAddress{weburl::origin(*url) + path, is_http, host_class};
}

std::string address_problem_sentence(AddressProblem problem) {
    const std::string example = kExampleAddress;
    switch (problem) {
        case AddressProblem::Empty:
            return "Type the address you open Immich with in your browser, for example " + example + ".";
        case AddressProblem::Malformed:
            return "That server address does not look right. Type it the way you open Immich in your browser, "
                   "for example " +
                   example + ".";
        case AddressProblem::WrongScheme:
            return "Orrerium connects to Immich with http or https. Start the address with http:// or https://, "
                   "the way your browser shows it.";
        case AddressProblem::HasCredentials:
            return "Leave the name and password out of the address. Paste the API key in the key box instead.";
        case AddressProblem::PlainHttpOnInternet:
            return "Orrerium will not send your API key to an address on the internet without encryption. Use the "
                   "https address, or the address you use at home, such as " +
                   example + ".";
    }
    return {};
}

bool key_travels_unencrypted(const ServerAddress& server) {
    return server.is_http && server.host_class != HostClass::loopback;
}

void to_json(core::Json& j, const AddressCheck& c) {
    j = core::Json::object();
    j["clean"] = core::or_null(c.clean);
    j["unencrypted"] = c.unencrypted;
    j["refused"] = core::or_null(c.refused);
}

Result<AddressCheck> connected_library_check_address(command::CallContext&, std::string address) {
    AddressCheck check;
    auto parsed = parse_address(address);
    if (parsed) {
        check.clean = parsed->address;
        check.unencrypted = key_travels_unencrypted(*parsed);
    } else if (parsed.error() != AddressProblem::Empty) {
        check.refused = address_problem_sentence(parsed.error());
    }
    return check;
}

void register_commands(command::CommandTable& table) {
    table.bind<&connected_library_check_address>("connected_library_check_address");
}

}  // namespace connected
