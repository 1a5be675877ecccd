/*
 * Checks and normalises the address of an Immich server, tests it with an API key, keeps the
 * working pair in memory, and starts and reports the comparison jobs. A typed address becomes a
 * ServerAddress with a host class, and that class decides whether plain http is refused, needs
 * consent or passes without a question. A test that succeeds stores server and key in one slot
 * guarded by a mutex; the status, forget and compare-start commands work from that slot. This code
 * saves only the address to the settings, so the key has to be tested again after a restart. The
 * commands can be called by name only after register_commands has run.
 */
#include "connected/connected.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "catalog/catalog.h"
#include "connected/compare.h"
#include "connected/held.h"
#include "connected/immich.h"
#include "core/text.h"
#include "jobs/runner.h"
#include "settings/change.h"
#include "settings/settings.h"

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
    // A name with a single label, such as "nas", is taken as a machine on the local network. The
    // suffixes below start with a dot, so they match whole labels only: "foo.wlan" does not pass
    // as ".lan".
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
    // Reached only by a kind outside the cases above. Internet is the strictest usable class,
    // because parse_address refuses plain http for it.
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
    // Http to loopback does not leave the machine, so it needs no consent. An address from
    // parse_address that gets true here is on the local network, since http to the internet was
    // already refused.
    return server.is_http && server.host_class != HostClass::loopback;
}

void to_json(core::Json& j, const AddressCheck& c) {
    j = core::Json::object();
    j["clean"] = core::or_null(c.clean);
    j["unencrypted"] = c.unencrypted;
    j["refused"] = core::or_null(c.refused);
}

// A refused address is still a successful call: the sentence travels in `refused`. Empty input
// sets neither `clean` nor `refused`, so a box not yet filled in shows no error.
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

// ---- the held connection

namespace {
// Guards held_slot(); take it before touching the slot, for reading too.
std::mutex held_mutex;
std::optional<HeldConnection>& held_slot() {
    static std::optional<HeldConnection> slot;
    return slot;
}
}  // namespace

// Hands out a copy made under the lock, so a caller can go on using it without holding the mutex
// while another thread replaces or clears the slot.
std::optional<HeldConnection> current_connection() {
    std::lock_guard lock(held_mutex);
    return held_slot();
}

void hold_connection(HeldConnection connection) {
    // Declared outside the locked block so that the previous connection is destroyed after the
    // mutex is released.
    std::optional<HeldConnection> old;
    {
        std::lock_guard lock(held_mutex);
        old = std::move(held_slot());
        held_slot() = std::move(connection);
    }
}

void forget_connection() {
    std::optional<HeldConnection> old;
    {
        std::lock_guard lock(held_mutex);
        old = std::move(held_slot());
        // A moved-from optional still holds a value, so without the reset current_connection would
        // go on reporting a connection.
        held_slot().reset();
    }
}

// ---- the test, the status, forgetting

namespace {

bool key_char_is_space_or_control(char32_t c) {
    return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x85;
}

// Each code point of UTF-8 text, or none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return std::nullopt;
            // Each continuation byte adds six bits. E2 80 89 starts as 2, becomes 0x80, then
            // 0x2009, a thin space that key_char_is_space_or_control catches.
            cp = (cp << 6) | (d & 0x3F);
        }
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

}  // namespace

// Address, consent and key are checked in that order before the server is contacted. The
// connection is held only after the probe succeeds, so a failed test leaves an earlier connection
// in place.
Result<core::Json> run_test(command::CallContext& ctx, std::string address, std::string key_text,
                            std::optional<bool> plain_http_ok) {
    immich::SecretText typed(std::move(key_text));
    auto server = parse_address(address);
    if (!server) return fail(immich::ConnectorError::address(server.error()).sentence());
    using Kind = immich::ConnectorError::Kind;
    if (key_travels_unencrypted(*server) && !plain_http_ok.value_or(false))
        return fail(immich::ConnectorError::of(Kind::PlainHttpNotConfirmed).sentence());
    // White space around a pasted key is forgiven here; a space or line break inside it is refused
    // below.
    immich::SecretText key(core::trimmed(typed.view()));
    typed.wipe();
    if (key.empty()) return fail(immich::ConnectorError::of(Kind::KeyMissing).sentence());
    auto points = code_points(key.view());
    if (!points) return fail(immich::ConnectorError::of(Kind::KeyUnsendableCharacter).sentence());
    // Runs over the whole key before the next loop, so a key with both a space and an accented
    // letter gets the message about the space. A key that passes both loops holds only characters
    // 0x21 to 0x7E.
    for (char32_t c : *points)
        if (key_char_is_space_or_control(c)) return fail(immich::ConnectorError::of(Kind::KeySpaceOrBreak).sentence());
    for (char32_t c : *points)
        if (c > 0x7E) return fail(immich::ConnectorError::of(Kind::KeyUnsendableCharacter).sentence());

    auto connector = immich::build_connector(*server, key);
    auto probe = immich::probe_server(connector);
    // Wiped before the probe result is looked at, so the error return is covered as well.
    connector.key.wipe();
    if (auto* e = std::get_if<immich::ConnectorError>(&probe)) return fail(e->sentence());
    hold_connection(HeldConnection{*server, std::move(key)});

    auto current = ctx.state.settings_copy();
    if (current.connected_library_address != server->address) {
        current.connected_library_address = server->address;
        // Remembering the address is a convenience: the test stands even when it cannot be saved.
        (void)settings::apply_settings_change(ctx.host, ctx.state, std::move(current));
    }
    return core::Json(std::get<immich::ProbeReport>(probe));
}

namespace {

Result<core::Json> connected_library_test(command::CallContext& ctx, std::string address, std::string key,
                                          std::optional<bool> plainHttpOk) {
    return run_test(ctx, std::move(address), std::move(key), plainHttpOk);
}

}  // namespace

// Works without a library, a readable catalog or a connection: the fields concerned are then null
// or false, and the call still succeeds.
Result<core::Json> read_status(command::CallContext& ctx) {
    const auto settings = ctx.state.settings_copy();
    auto held = current_connection();
    core::Json out = core::Json::object();
    // The connection in memory wins over the saved address, which may differ when saving it
    // failed.
    if (held) out["address"] = held->server.address;
    else out["address"] = core::or_null(settings.connected_library_address);
    out["key_in_memory"] = held.has_value();
    // Drops this copy of the connection, key included, before the database work.
    held.reset();
    core::Json resumable = nullptr, last = nullptr;
    if (settings.library_root) {
        if (auto conn = catalog::open_catalog(*settings.library_root)) {
            // Newest first, and only the latest 20 comparisons are looked at. The LIKE matches the
            // stored text exactly, so params written with a space after the colon would not be
            // found.
            auto s = conn->prepare(
                "SELECT id, state, progress_json, finished_at FROM jobs WHERE kind = 'catalog_export' "
                "AND params_json LIKE '%\"mode\":\"immich_compare\"%' ORDER BY id DESC LIMIT 20");
            while (s) {
                auto row = s->step();
                if (!row || !*row) break;
                const std::string state = s->column_text(1);
                // Takes the newest paused or failed job and stops at the newest finished one with
                // a readable report. With 9 paused, 8 failed, 7 done and 6 paused, job 9 is
                // resumable and job 7 gives the last report.
                if ((state == "paused" || state == "failed") && resumable.is_null()) {
                    resumable = s->column_int(0);
                } else if (state == "done") {
                    // Parsing without exceptions turns a damaged report into a discarded value,
                    // and the search goes on to older rows.
                    auto report = core::Json::parse(s->column_text(2), nullptr, false);
                    if (report.is_discarded()) continue;
                    // Only an object can take the extra key; indexing other JSON values, such as
                    // an array, by name would throw.
                    if (report.is_object())
                        if (auto at = s->column_opt_text(3)) report["finished_at"] = *at;
                    last = std::move(report);
                    break;
                }
            }
        }
    }
    out["resumable_job_id"] = resumable;
    out["last_report"] = last;
    out["has_library"] = settings.library_root.has_value();
    return out;
}

namespace {

Result<core::Json> connected_library_status(command::CallContext& ctx) { return read_status(ctx); }

// Clears only the connection in memory. The saved address stays, so the status still shows it,
// with key_in_memory false.
Result<void> connected_library_forget(command::CallContext&) {
    forget_connection();
    return {};
}

Result<int64_t> connected_library_compare_start(command::CallContext& ctx) {
    if (!ctx.state.settings_copy().library_root)
        return fail("Open a vault first. The comparison looks at the best copies in your vault.");
    if (!current_connection())
        return fail("Test the connection first. Orrerium needs your Immich API key, and it only keeps it while "
                    "Orrerium is open.");
    // The params carry the mode alone; neither address nor key is passed to the job here.
    return jobs::start_job(ctx.state, "catalog_export", core::Json{{"mode", "immich_compare"}});
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&connected_library_check_address>("connected_library_check_address");
    table.bind<&connected_library_test>("connected_library_test");
    table.bind<&connected_library_status>("connected_library_status");
    table.bind<&connected_library_forget>("connected_library_forget");
    table.bind<&connected_library_compare_start>("connected_library_compare_start");
    // Kind and mode in this name must stay the same as those passed to start_job and searched for
    // in read_status.
    jobs::install_program_body("catalog_export:immich_compare", compare::run_compare_job);
}

}  // namespace connected
