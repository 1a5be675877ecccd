/*
 * Parses an absolute URL into scheme, user name, password, host, port and path, in the normalised
 * way browsers do it, so that two spellings of one address can be compared as text. parse cuts the
 * text from left to right and hands the host to parse_host, which chooses between IPv6, IPv4, a
 * domain and an opaque name. serialize_host and origin turn the parts back into text. The
 * functions share no state, and a text that cannot be read gives nullopt and no further reason.
 */
#include "connected/weburl.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace weburl {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted; anything else gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// For these schemes parse treats "\" like "/", resolves dot segments in the path and applies the
// domain and IPv4 rules to the host.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Characters no host may contain; a domain may not contain '%' or a control character either.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end and "%zz" are copied as they
        // stand. Decoding is done once: "%2541" becomes "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One part of an IPv4 text: decimal, "0x" hexadecimal or "0" octal. Values that cannot fit
// any IPv4 part come back as a number above 2^32 rather than wrapping around.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // The leading zero is taken off and the rest must be octal digits, so "010" is 8 and "09"
        // is refused. A single "0" does not come here and is read as decimal.
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        value = value * radix + d;
        // Holding the value at 2^40 keeps the next multiplication far from the end of uint64_t,
        // however many digits follow. The number remains too large for the range checks in
        // parse_ipv4.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // far too large already
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    // The result has at least one part, even for an empty text, so callers may use back() without
    // a test. "a..b" gives "a", "" and "b".
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// A domain whose last label is a number is read as an IPv4 address (and refused when it
// is not a valid one), as browsers do.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". An empty text has no last
    // label and is not a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

// Expects the host without its port. Brackets are tried first because ":" is a forbidden character
// in the other forms. Hosts of schemes that are not special are kept as written, without decoding
// or lower case.
std::optional<Host> parse_host(std::string_view text, bool special) {
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
        if (!v6) return std::nullopt;
        Host h;
        h.kind = Host::Kind::Ipv6;
        h.ipv6 = *v6;
        return h;
    }
    if (!special) {
        for (unsigned char c : text)
            if (forbidden_host_char(c)) return std::nullopt;
        Host h;
        h.kind = text.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
        h.name = std::string(text);
        return h;
    }
    // Decoding comes before the checks, so an escaped character is judged like a plain one: "%2F"
    // is refused as "/", and "%31" takes part in the IPv4 test as "1".
    std::string domain = percent_decode(text);
    for (char& c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return std::nullopt;  // internationalised names are not supported
        if (forbidden_domain_char(u)) return std::nullopt;
        c = lower(c);
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_a_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return std::nullopt;
        Host h;
        h.kind = Host::Kind::Ipv4;
        h.ipv4 = *v4;
        return h;
    }
    Host h;
    h.kind = Host::Kind::Domain;
    h.name = std::move(domain);
    return h;
}

// "%" is not in the set, so escapes already in the path are kept and not encoded twice.
bool in_path_encode_set(unsigned char c) {
    return c <= 0x1F || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '^' || c == '`' || c == '{' || c == '}';
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The escaped spellings count as well, in either case of the letter. Without them "/a/%2e%2e/b"
// would keep a step upwards that a server may resolve later.
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: segments split on "/" or "\", "." dropped, ".." going up.
std::string special_path(std::string_view rest) {
    std::vector<std::string> segments;
    std::string buffer;
    size_t i = 0;
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) i = 1;
    for (;; ++i) {
        // The loop takes one step past the last character, so that the final segment goes through
        // the same code as the others.
        const bool end = i >= rest.size();
        const char c = end ? '\0' : rest[i];
        if (end || c == '/' || c == '\\') {
            const bool slash = !end;
            if (double_dot(buffer)) {
                // Going up at the root changes nothing. When ".." is the last segment an empty one
                // is added to keep the closing slash: "/immich/api/.." becomes "/immich/".
                if (!segments.empty()) segments.pop_back();
                if (!slash) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if (in_path_encode_set(u)) buffer += fmt::format("%{:02X}", u);
        else buffer.push_back(c);
    }
    std::string path;
    // An empty path has one empty segment and so comes out as "/"; a special URL's path therefore
    // always begins with a slash.
    for (const auto& s : segments) path += "/" + s;
    return path;
}

std::string percent_encode_userinfo(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Separators are in the list because the password may contain them: "p@ss" is stored as
        // "p%40ss". "%" itself stays as it is.
        const bool encode = c <= 0x1F || c >= 0x7F || std::string_view(" \"#<>?`{}/:;=@[\\]^|").find(static_cast<char>(c)) !=
                                                         std::string_view::npos;
        if (encode) out += fmt::format("%{:02X}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the others leave open. With four numbers the limit is
    // 2^8, with two it is 2^24, with one 2^32. For "127.1" the 1 fills three bytes and 127 is
    // shifted by 24, giving 127.0.0.1.
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t v = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(v);
}

// Takes the text without brackets. `piece` is the next index to fill and `compress` the index just
// after the "::", if there was one. Pieces behind the gap are first stored directly after it and
// moved to the end once the text is read.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<uint16_t, 8> a = {};
    int piece = 0;
    std::optional<int> compress;
    size_t p = 0;
    // Gives a zero character past the end, so looking ahead needs no bounds test of its own.
    auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < s.size()) {
        if (piece == 8) return std::nullopt;
        if (s[p] == ':') {
            // A second "::" is refused, since the length of each gap could not be told.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < s.size() && is_hex(s[p])) {
            value = value * 16 + hex_value(s[p]);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal before the dot showed that an IPv4 tail begins,
            // so the position goes back to read them as decimal. The tail fills two pieces, which
            // is why it may start at index 6 at the latest.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < s.size()) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    if (s[p] == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const unsigned d = s[p] - '0';
                    if (!part) part = d;
                    else if (*part == 0) return std::nullopt;
                    else part = *part * 10 + d;
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                // Two parts share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8. `piece`
                // moves on after the second and the fourth part.
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ":" at the end promises a piece that does not come, as in "1:".
            if (p >= s.size()) return std::nullopt;
        } else if (p < s.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces behind the gap to the end, last one first, and the zeros there take
        // their place. For "fe80::1" the 1 sits at index 2 with `compress` 2 and `piece` 3, so one
        // swap brings it to index 7.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string serialize_host(const Host& host) {
    switch (host.kind) {
        case Host::Kind::Ipv4:
            return fmt::format("{}.{}.{}.{}", host.ipv4 >> 24, (host.ipv4 >> 16) & 0xFF, (host.ipv4 >> 8) & 0xFF,
                               host.ipv4 & 0xFF);
        case Host::Kind::Ipv6: {
            // The first longest run of two or more zero pieces is written as "::".
            int best = -1, best_len = 1;
            for (int i = 0; i < 8;) {
                if (host.ipv6[i] != 0) {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < 8 && host.ipv6[j] == 0) ++j;
                // Starting from a length of 1 leaves a lone zero written out, and the strict
                // comparison keeps the first of two equal runs.
                if (j - i > best_len) {
                    best = i;
                    best_len = j - i;
                }
                i = j;
            }
            std::string out = "[";
            bool ignore0 = false;
            for (int i = 0; i < 8; ++i) {
                if (ignore0 && host.ipv6[i] == 0) continue;
                ignore0 = false;
                if (i == best) {
                    // The piece before the run has already written one ":", so only a run at the
                    // very start needs both. 1:0:0:2:0:0:0:3 comes out as "[1:0:0:2::3]".
                    out += i == 0 ? "::" : ":";
                    ignore0 = true;
                    continue;
                }
                out += fmt::format("{:x}", host.ipv6[i]);
                if (i != 7) out += ":";
            }
            return out + "]";
        }
        case Host::Kind::Domain:
        case Host::Kind::Opaque:
            return host.name;
        case Host::Kind::Empty:
            return "";
    }
    return "";
}

std::string origin(const Url& url) {
    std::string out = url.scheme + "://";
    if (url.host) out += serialize_host(*url.host);
    if (url.port) out += fmt::format(":{}", *url.port);
    return out;
}

std::optional<Url> parse(std::string_view raw) {
    // Leading and trailing controls and spaces go; tabs and line breaks go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Views taken below point into this local string; the returned Url holds copies of its own.
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    // Scheme. Without one the text is a relative reference, which needs a base: refused.
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        ++i;
    // Any word before a ":" passes as a scheme: "localhost:2283" parses with scheme "localhost",
    // path "2283" and no host. Callers who need a server must test `host`, as redirect_stays_under
    // does.
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    Url url;
    url.scheme = input.substr(0, i);
    for (char& c : url.scheme) c = lower(c);
    std::string_view rest = std::string_view(input).substr(i + 1);
    const bool special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);

        // Everything up to the last "@" is the user name and password.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (url.scheme == "file") return std::nullopt;
            // Splitting at the last "@" lets a password contain one: "user:p@ss@host" gives user
            // "user", password "p%40ss" and host "host". The first colon separates name and
            // password.
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::nullopt;
            const size_t colon = userinfo.find(':');
            url.username = percent_encode_userinfo(userinfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password = percent_encode_userinfo(userinfo.substr(colon + 1));
        }

        // Host, then an optional ":port" (a colon inside brackets belongs to an IPv6 host).
        size_t colon = std::string_view::npos;
        bool brackets = false;
        for (size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') brackets = true;
            else if (authority[k] == ']') brackets = false;
            else if (authority[k] == ':' && !brackets) {
                colon = k;
                break;
            }
        }
        // Without a colon the length is npos, and substr then takes the whole authority.
        std::string_view host_text = authority.substr(0, colon);
        if (host_text.empty() && special && url.scheme != "file") return std::nullopt;
        if (colon != std::string_view::npos) {
            if (url.scheme == "file") return std::nullopt;
            std::string_view port_text = authority.substr(colon + 1);
            if (host_text.empty() && !port_text.empty()) return std::nullopt;
            uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return std::nullopt;
                port = port * 10 + (c - '0');
                // Testing after each digit stops the number long before uint32_t could overflow.
                // Leading zeros are allowed, so "00080" is 80.
                if (port > 65535) return std::nullopt;
            }
            if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
        }
        // Of the special schemes only file can still have an empty host here; passing false lets
        // parse_host return the Empty kind instead of refusing it.
        auto host = parse_host(host_text, special && !host_text.empty());
        if (!host) return std::nullopt;
        url.host = std::move(*host);
    }

    // Path; the query and fragment after it are not kept.
    size_t path_end = 0;
    while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
    std::string_view path = rest.substr(0, path_end);
    // Only special schemes have their path normalised; for others it is kept character by
    // character.
    url.path = special ? special_path(path) : std::string(path);
    return url;
}

}  // namespace weburl
