// Reading an address the way a web browser reads what is typed into its address bar (the
// WHATWG URL rules): scheme, user name and password, host (domain, IPv4 or IPv6), port,
// path. Query and fragment are accepted but not kept: nothing that uses this needs them.
// Hosts with letters outside ASCII (internationalised domain names) are refused: turning
// them into their ASCII form needs Unicode tables this program does not carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace weburl {

struct Host {
    enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
    Kind kind = Kind::Empty;
    std::string name;                   // Domain (lower-cased ASCII) and Opaque hosts
    uint32_t ipv4 = 0;                  // Ipv4
    std::array<uint16_t, 8> ipv6 = {};  // Ipv6, most significant piece first
};

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<uint16_t> port;  // none for the scheme's default port
    std::string path;              // serialised; "/" and up for http(s), as written otherwise
};

// The URL, or none when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// "a.b.c.d", "[x:y::z]" (compressed, lower-case hex) or the name.
std::string serialize_host(const Host& host);

// scheme "://" host, then ":" port when the port is not the scheme's default.
std::string origin(const Url& url);

// The IPv4 reading of a host text (decimal, octal "0…", hex "0x…", one to four parts).
std::optional<uint32_t> parse_ipv4(std::string_view text);
// The IPv6 reading of the text between the brackets.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view text);

}  // namespace weburl
