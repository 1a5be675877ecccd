#include "updates/updater.h"

#include <sodium.h>
#include <unistd.h>

#include <mutex>

#include "core/text.h"
#include "core/utf8.h"

namespace updater {

namespace {

std::mutex relay_mutex;
std::optional<RelayEndpoint> test_relay;

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The whole text decoded as standard base64 with its padding; none when any of it is not.
std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<uint8_t> bin(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bin.resize(len);
    return bin;
}

template <std::size_t N>
bool base64_exact(std::string_view text, std::array<uint8_t, N>& out) {
    auto bytes = base64_bytes(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::string limit_text(uint64_t limit) { return std::to_string(limit); }

}  // namespace

RelayEndpoint relay_endpoint() {
    std::lock_guard lock(relay_mutex);
    if (test_relay) return *test_relay;
    return RelayEndpoint{ORRERIUM_RELAY_ORIGIN, {}};
}

void set_relay_for_tests(std::optional<RelayEndpoint> endpoint) {
    std::lock_guard lock(relay_mutex);
    test_relay = std::move(endpoint);
}

std::string relay_host() {
    const std::string whole = relay_endpoint().origin;
    std::string_view origin = whole;
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find('/'));
    if (origin.starts_with("[")) return std::string(origin.substr(0, origin.find(']') + 1));
    return std::string(origin.substr(0, origin.find(':')));
}

bool names_this_computer(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (!origin.starts_with(scheme)) return false;
    std::string_view host = origin.substr(scheme.size());
    host = host.substr(0, host.find('/'));
    if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

Status require_shelf_url(const std::string& url) {
    if (url.starts_with(relay_endpoint().origin + "/")) return {};
    return fail("Orrerium only talks to its own release shelf, and \u201c" + url + "\u201d is not it. Nothing was requested.");
}

ShelfClient shelf_client(std::optional<std::string> user_agent) {
    const RelayEndpoint relay = relay_endpoint();
    auto unusable = [](const std::string& why) {
        return std::unexpected("Orrerium could not open a secure connection (" + why + "). Nothing was checked.");
    };
    platform::HttpClientSettings settings;  // no redirect followed
    settings.user_agent = std::move(user_agent);
    settings.use_proxy = !names_this_computer(relay.origin);
    if (!relay.ca_file.empty()) {
        if (::access(relay.ca_file.c_str(), R_OK) != 0)
            return unusable("the certificate authority file " + relay.ca_file + " cannot be read");
        settings.ca_file = relay.ca_file;
    }
    auto client = platform::HttpClient::open(std::move(settings));
    if (!client) return unusable(client.error().text());
    return std::make_shared<platform::HttpClient>(std::move(*client));
}

FetchOutcome fetch(ShelfClient& client, const std::string& url, uint64_t limit,
                   const std::vector<platform::HttpHeader>& headers, std::string_view who) {
    using Kind = FetchOutcome::Kind;
    auto refused = [](std::string sentence) { return FetchOutcome{Kind::Refused, 0, std::move(sentence), {}}; };
    if (auto ok = require_shelf_url(url); !ok) return refused(ok.error());
    if (!client) return refused(client.error());

    platform::HttpRequest request;
    request.url = url;
    request.headers = headers;
    platform::HttpLimits limits;
    limits.answer_limit = limit;
    limits.connect_timeout = std::chrono::seconds(20);
    limits.read_timeout = std::chrono::seconds(120);
    limits.total_timeout = std::chrono::milliseconds(0);  // a long download that keeps coming runs to its end
    auto answer = (*client)->send(request, limits);
    if (!answer) {
        const platform::HttpFailure& f = answer.error();
        if (f.kind == platform::HttpFailure::Kind::AnswerTooLarge) {
            if (f.announced)
                return refused(std::string(who) + " offered " + std::to_string(*f.announced) + " bytes, more than the " +
                               limit_text(limit) + " Orrerium will accept. Nothing was downloaded.");
            return refused("The download passed the " + limit_text(limit) +
                           "-byte limit Orrerium accepts. Nothing was downloaded.");
        }
        if (f.head_seen) return FetchOutcome{Kind::Failed, 0, "the connection failed part-way through: " + f.text(), {}};
        return FetchOutcome{Kind::Failed, 0, f.text(), {}};
    }
    if (answer->status == 404) return FetchOutcome{Kind::NotFound, 404, {}, {}};
    if (answer->status < 200 || answer->status > 299)
        return FetchOutcome{Kind::HttpStatus, static_cast<uint16_t>(answer->status), {}, {}};
    if (auto ok = require_shelf_url(answer->url); !ok) return refused(ok.error());
    return FetchOutcome{Kind::Body, static_cast<uint16_t>(answer->status), {}, std::move(answer->body)};
}

FetchOutcome block_on_fetch(ShelfClient& client, const std::string& url, uint64_t limit) {
    return fetch(client, url, limit, {}, "The release shelf");
}

std::optional<MinisignKey> decode_public_key(std::string_view text) {
    if (!sodium_ready() || text.size() != 56) return std::nullopt;
    std::array<uint8_t, 42> raw{};
    if (!base64_exact(text, raw)) return std::nullopt;
    if (raw[0] != 'E' || raw[1] != 'd') return std::nullopt;
    MinisignKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.public_key.begin());
    return key;
}

std::optional<MinisignSignature> read_signature(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.size() < 4) return std::nullopt;
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!core::trim_ascii_space(lines[i]).empty()) return std::nullopt;
    constexpr std::string_view untrusted = "untrusted comment: ", trusted = "trusted comment: ";
    if (!lines[0].starts_with(untrusted) || !lines[2].starts_with(trusted)) return std::nullopt;
    std::array<uint8_t, 74> sig{};
    MinisignSignature s;
    if (!base64_exact(lines[1], sig) || !base64_exact(lines[3], s.global_signature)) return std::nullopt;
    if (sig[0] == 'E' && sig[1] == 'D') s.prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') s.prehashed = false;
    else return std::nullopt;
    std::copy(sig.begin() + 2, sig.begin() + 10, s.key_id.begin());
    std::copy(sig.begin() + 10, sig.end(), s.signature.begin());
    s.trusted_comment = std::string(lines[2].substr(trusted.size()));
    return s;
}

bool signature_holds(std::string_view bytes, const MinisignSignature& s, const MinisignKey& key, Legacy legacy) {
    if (!sodium_ready()) return false;
    if (s.key_id != key.key_id) return false;
    if (!s.prehashed && legacy == Legacy::Refused) return false;
    const auto* message = reinterpret_cast<const unsigned char*>(bytes.data());
    if (s.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        if (crypto_generichash(digest.data(), digest.size(), message, bytes.size(), nullptr, 0) != 0) return false;
        if (crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0)
            return false;
    } else if (crypto_sign_verify_detached(s.signature.data(), message, bytes.size(), key.public_key.data()) != 0) {
        return false;
    }
    std::vector<unsigned char> global(s.signature.begin(), s.signature.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    return crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(),
                                       key.public_key.data()) == 0;
}

Status verify_signature(std::string_view bytes, std::string_view signature_text, const MinisignKey& key) {
    const std::string_view text = core::trim_ascii_space(signature_text);
    if (text.empty()) return fail(kNoSignature);
    auto signature = read_signature(text);
    if (!signature) {
        // A listing may carry the whole signature file as one base64 text.
        std::string joined;
        for (char c : text)
            if (c != '\r' && c != '\n') joined += c;
        if (auto decoded = base64_bytes(joined)) {
            const std::string inner(decoded->begin(), decoded->end());
            if (core::utf8_valid(inner)) signature = read_signature(inner);
        }
    }
    if (!signature) return fail(kUnreadableSignature);
    if (!signature_holds(bytes, *signature, key, Legacy::Accepted)) return fail(kSignatureMismatch);
    return {};
}

}  // namespace updater
