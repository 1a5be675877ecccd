/*
 * Fetches files from the configured relay and checks them against a minisign key. An address
 * passes a string guard, `fetch` turns one request into one outcome, and `read_listing` turns a
 * listing's body into a manifest whose entries carry an address and a signature.
 * `verify_signature` must accept a file before the words in its trusted comment mean anything. The
 * relay, the request deadline and the release key can each be replaced by a test through a global:
 * the relay and the key sit behind a mutex each, the deadline in an atomic.
 */
#include "updates/updater.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "steward/steward_consume.h"

namespace updater {

namespace {

// Guards `test_relay`, which `relay_endpoint` reads and `set_relay_for_tests` replaces.
std::mutex relay_mutex;
std::optional<RelayEndpoint> test_relay;

// `sodium_init` gives 0 the first time, 1 when the library was already set up and -1 on failure,
// hence the test for 0 or more. The static keeps the first answer, and a failure makes the key and
// signature functions below refuse.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The whole text decoded as standard base64 with its padding; none when any of it is not.
std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text has
    // room to spare; it is cut to the decoded length afterwards.
    std::vector<uint8_t> bin(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops early at a foreign
    // character. Comparing the pointer with the end of the text is what refuses trailing rubbish.
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bin.resize(len);
    return bin;
}

// `out` is written only when the decoded length is exactly N, so a refused text leaves it as it
// was.
template <std::size_t N>
bool base64_exact(std::string_view text, std::array<uint8_t, N>& out) {
    auto bytes = base64_bytes(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::string limit_text(uint64_t limit) { return std::to_string(limit); }

}  // namespace

// Returns a copy, so callers work on one consistent endpoint without holding the lock.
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
    // After the brackets must come the end or a port, so a longer text that only begins with
    // "[::1]" does not count.
    if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    // Whole-text equality: a longer name beginning with "localhost" is a different host.
    return host == "127.0.0.1" || host == "localhost";
}

// The "/" added to the origin closes the host name. Without it, an address whose host merely
// begins with the relay's name would pass.
Status require_shelf_url(const std::string& url) {
    if (url.starts_with(relay_endpoint().origin + "/")) return {};
    return fail("Orrerium only talks to its own release shelf, and \u201c" + url + "\u201d is not it. Nothing was requested.");
}

ShelfClient shelf_client(std::optional<std::string> user_agent) {
    // Taken once, so the proxy choice, the address entries and the authority file all come from
    // the same endpoint even if a test changes it meanwhile.
    const RelayEndpoint relay = relay_endpoint();
    auto unusable = [](const std::string& why) {
        return std::unexpected("Orrerium could not open a secure connection (" + why + "). Nothing was checked.");
    };
    platform::HttpClientSettings settings;  // no redirect followed
    settings.user_agent = std::move(user_agent);
    // A proxy would open the connection itself and pass over the `connect_to` entries, so it is
    // left out when they are set, as it is for this computer.
    settings.use_proxy = !names_this_computer(relay.origin) && relay.connect_to.empty();
    settings.connect_to = relay.connect_to;
    if (!relay.ca_file.empty()) {
        // Tested before the client is opened so that the error can name the file.
        if (::access(relay.ca_file.c_str(), R_OK) != 0)
            return unusable("the certificate authority file " + relay.ca_file + " cannot be read");
        settings.ca_file = relay.ca_file;
    }
    auto client = platform::HttpClient::open(std::move(settings));
    if (!client) return unusable(client.error().text());
    return std::make_shared<platform::HttpClient>(std::move(*client));
}

namespace {
// 0 stands for no override.
std::atomic<int64_t> g_deadline_for_tests{0};
}

// A test's deadline counts only when it is above 0 ms; otherwise the limit decides through the
// platform's rule.
std::chrono::milliseconds whole_request_deadline(uint64_t limit) {
    if (const int64_t ms = g_deadline_for_tests.load(); ms > 0) return std::chrono::milliseconds(ms);
    return platform::whole_request_deadline(limit);
}

void set_request_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) {
    g_deadline_for_tests.store(deadline ? deadline->count() : 0);
}

// Makes one attempt and sorts the result: Refused carries a finished sentence for the user, Failed
// a bare reason for the caller to word, and an answer becomes NotFound, HttpStatus or Body.
FetchOutcome fetch(ShelfClient& client, const std::string& url, uint64_t limit,
                   const std::vector<platform::HttpHeader>& headers, std::string_view who) {
    using Kind = FetchOutcome::Kind;
    auto refused = [](std::string sentence) { return FetchOutcome{Kind::Refused, 0, std::move(sentence), {}}; };
    // The address is checked before the client, so a foreign address gets its own sentence even
    // when the client could not be opened.
    if (auto ok = require_shelf_url(url); !ok) return refused(ok.error());
    if (!client) return refused(client.error());

    platform::HttpRequest request;
    request.url = url;
    request.headers = headers;
    platform::HttpLimits limits;
    limits.answer_limit = limit;
    limits.connect_timeout = std::chrono::seconds(20);
    limits.read_timeout = std::chrono::seconds(120);
    limits.total_timeout = whole_request_deadline(limit);
    auto answer = (*client)->send(request, limits);
    if (!answer) {
        const platform::HttpFailure& f = answer.error();
        // An answer over the limit is a refusal, not a connection failure. When the size was
        // announced the sentence can state it; otherwise the limit was passed while reading.
        if (f.kind == platform::HttpFailure::Kind::AnswerTooLarge) {
            if (f.announced)
                return refused(std::string(who) + " offered " + std::to_string(*f.announced) + " bytes, more than the " +
                               limit_text(limit) + " Orrerium will accept. Nothing was downloaded.");
            return refused("The download passed the " + limit_text(limit) +
                           "-byte limit Orrerium accepts. Nothing was downloaded.");
        }
        // Once the answer's head has arrived the relay was reached, so the text says the
        // connection broke part-way.
        if (f.head_seen) return FetchOutcome{Kind::Failed, 0, "the connection failed part-way through: " + f.text(), {}};
        return FetchOutcome{Kind::Failed, 0, f.text(), {}};
    }
    // 404 is told apart from other statuses so that a caller can treat an absent file differently
    // from a relay in trouble.
    if (answer->status == 404) return FetchOutcome{Kind::NotFound, 404, {}, {}};
    if (answer->status < 200 || answer->status > 299)
        return FetchOutcome{Kind::HttpStatus, static_cast<uint16_t>(answer->status), {}, {}};
    // The address the answer reports must pass the same guard as the one requested before its body
    // is handed on.
    if (auto ok = require_shelf_url(answer->url); !ok) return refused(ok.error());
    return FetchOutcome{Kind::Body, static_cast<uint16_t>(answer->status), {}, std::move(answer->body)};
}

FetchOutcome block_on_fetch(ShelfClient& client, const std::string& url, uint64_t limit) {
    return fetch(client, url, limit, {}, "The release shelf");
}

std::optional<MinisignKey> decode_public_key(std::string_view text) {
    // 56 base64 characters hold exactly 42 bytes: 2 for the algorithm, 8 for the key id and 32 for
    // the Ed25519 key.
    if (!sodium_ready() || text.size() != 56) return std::nullopt;
    std::array<uint8_t, 42> raw{};
    if (!base64_exact(text, raw)) return std::nullopt;
    // A public key carries "Ed" whichever form its signatures take; "ED" appears in signatures
    // alone.
    if (raw[0] != 'E' || raw[1] != 'd') return std::nullopt;
    MinisignKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.public_key.begin());
    return key;
}

std::optional<MinisignSignature> read_signature(std::string_view text) {
    std::vector<std::string_view> lines;
    // Splits at line feeds. A final line feed leaves the text empty and so adds no extra line.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The last line may have no line feed. Going on would add 1 to npos, which wraps to 0, and
        // the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.size() < 4) return std::nullopt;
    // Blank lines may follow the fourth, but any other text there makes the whole signature
    // unreadable.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!core::trim_ascii_space(lines[i]).empty()) return std::nullopt;
    constexpr std::string_view untrusted = "untrusted comment: ", trusted = "trusted comment: ";
    if (!lines[0].starts_with(untrusted) || !lines[2].starts_with(trusted)) return std::nullopt;
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. The global
    // signature on the fourth line is 64 bare bytes with no header.
    std::array<uint8_t, 74> sig{};
    MinisignSignature s;
    if (!base64_exact(lines[1], sig) || !base64_exact(lines[3], s.global_signature)) return std::nullopt;
    // The case of the second letter alone chooses what was signed: "ED" the digest of the file,
    // "Ed" the file's own bytes.
    if (sig[0] == 'E' && sig[1] == 'D') s.prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') s.prehashed = false;
    else return std::nullopt;
    std::copy(sig.begin() + 2, sig.begin() + 10, s.key_id.begin());
    std::copy(sig.begin() + 10, sig.end(), s.signature.begin());
    // Kept exactly as written after the prefix, since the global signature covers these bytes;
    // trimming or rewriting them would make it fail.
    s.trusted_comment = std::string(lines[2].substr(trusted.size()));
    return s;
}

// Two signatures must hold with the same key: one over the file, or its digest, and one over that
// signature joined with the trusted comment.
bool signature_holds(std::string_view bytes, const MinisignSignature& s, const MinisignKey& key, Legacy legacy) {
    if (!sodium_ready()) return false;
    // The key id says which key was used. A match proves nothing by itself, but a mismatch saves
    // hashing the file.
    if (s.key_id != key.key_id) return false;
    if (!s.prehashed && legacy == Legacy::Refused) return false;
    const auto* message = reinterpret_cast<const unsigned char*>(bytes.data());
    if (s.prehashed) {
        // The maximum size is 64 bytes, giving the BLAKE2b-512 digest minisign signs. A shorter
        // digest would be a different hash and fail to verify.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        if (crypto_generichash(digest.data(), digest.size(), message, bytes.size(), nullptr, 0) != 0) return false;
        if (crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0)
            return false;
    } else if (crypto_sign_verify_detached(s.signature.data(), message, bytes.size(), key.public_key.data()) != 0) {
        return false;
    }
    // The order is fixed by the format: the 64 raw signature bytes, then the comment without its
    // "trusted comment: " prefix. This ties the comment to this one signature, so it cannot be
    // moved to another file.
    std::vector<unsigned char> global(s.signature.begin(), s.signature.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    return crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(),
                                       key.public_key.data()) == 0;
}

Status verify_signature(std::string_view bytes, std::string_view signature_text, const MinisignKey& key) {
    const std::string_view text = core::trim_ascii_space(signature_text);
    if (text.empty()) return fail(kNoSignature);
    // The plain four-line form is tried first. Its comment lines contain spaces and colons, which
    // are not base64, so it cannot be confused with the wrapped form.
    auto signature = read_signature(text);
    if (!signature) {
        // A listing may carry the whole signature file as one base64 text.
        std::string joined;
        // Base64 is often wrapped over several lines, and the strict decoder would stop at the
        // first break.
        for (char c : text)
            if (c != '\r' && c != '\n') joined += c;
        if (auto decoded = base64_bytes(joined)) {
            const std::string inner(decoded->begin(), decoded->end());
            if (core::utf8_valid(inner)) signature = read_signature(inner);
        }
    }
    if (!signature) return fail(kUnreadableSignature);
    // The legacy form is accepted here; a caller that wants it refused calls `signature_holds`
    // itself.
    if (!signature_holds(bytes, *signature, key, Legacy::Accepted)) return fail(kSignatureMismatch);
    return {};
}

// ---- releases of the program

Result<int> compare_versions(std::string_view a, std::string_view b) {
    // The left version is parsed first, so when both are malformed the error speaks of `a`.
    auto left = steward_consume::parse_dotted_version(a);
    if (!left) return fail(std::move(left.error()));
    auto right = steward_consume::parse_dotted_version(b);
    if (!right) return fail(std::move(right.error()));
    // Gives -1, 0 or 1. Comparing numbers and not text puts 0.10.0 after 0.9.0.
    if (*left < *right) return -1;
    if (*right < *left) return 1;
    return 0;
}

// The pointer leads into `platforms`, so it holds only while the manifest lives and that vector is
// unchanged. Null means the listing has no build for the key.
const PlatformEntry* LatestManifest::platform(std::string_view key) const {
    for (const auto& [k, entry] : platforms)
        if (k == key) return &entry;
    return nullptr;
}

namespace {

using strict_json::Cursor;
using strict_json::RecordField;

// The flag marks a required member: an entry without its address or its signature makes the whole
// listing fail.
constexpr RecordField<PlatformEntry> kEntryFields[] = {
    {"url", true, &strict_json::read_member<&PlatformEntry::url>},
    {"signature", true, &strict_json::read_member<&PlatformEntry::signature>},
};

// One bad entry stops the reading, even for a platform this program does not install. The entries
// already added do no harm, because `read_listing` drops the manifest on an error.
Status read_platforms(const Cursor& c, LatestManifest& m) {
    if (!c.value().is_object()) return fail(c.invalid_type("a map"));
    m.platforms.clear();
    std::size_t i = 0;
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        PlatformEntry entry;
        if (auto ok = strict_json::read_fields<PlatformEntry>(c.child(i, it.value()), "PlatformEntry", kEntryFields, entry);
            !ok)
            return ok;
        m.platforms.emplace_back(it.key(), std::move(entry));
    }
    return {};
}

// Without "platforms" the listing is still valid; the list stays empty and looking up a platform
// gives null.
constexpr RecordField<LatestManifest> kListingFields[] = {
    {"version", true, &strict_json::read_member<&LatestManifest::version>},
    {"notes", false, &strict_json::read_member<&LatestManifest::notes>},
    {"pub_date", false, &strict_json::read_member<&LatestManifest::pub_date>},
    {"platforms", false, &read_platforms},
};

// application/x-www-form-urlencoded: "+" is a space, %XX its byte; bytes that are not
// UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" not followed by two hex digits stays as it is: "%41" gives "A", while "%4" at the
        // end remains "%4".
        if (text[i] == '+') out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else out += text[i];
    }
    // Checked after the loop, since one character may be spread over several %XX groups.
    return core::utf8_lossy(out);
}

struct UrlPieces {
    std::string scheme, host, path, query;
    bool fragment = false;
};

// Lets libcurl split the address, so the guard judges the same pieces the transfer library would
// see. None when it cannot be parsed, which includes an address without a scheme.
std::optional<UrlPieces> url_pieces(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    // Frees the handle on each way out, early returns included.
    struct Free {
        CURLU* u;
        ~Free() { curl_url_cleanup(u); }
    } guard{u};
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // With flags of 0 the piece comes back still percent-encoded, so `depot_query` can split it
    // first and decode it once. The text belongs to libcurl and is copied before it is freed.
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    UrlPieces p;
    p.scheme = part(CURLUPART_SCHEME).value_or("");
    p.host = part(CURLUPART_HOST).value_or("");
    p.path = part(CURLUPART_PATH).value_or("");
    p.query = part(CURLUPART_QUERY).value_or("");
    // Only its presence matters: `check_release_url` refuses an address that has one.
    p.fragment = part(CURLUPART_FRAGMENT).has_value();
    return p;
}

bool three_digit_runs(std::string_view v) {
    int parts = 0;
    std::size_t run = 0;
    for (char c : v) {
        if (c == '.') {
            if (run == 0) return false;
            ++parts;
            run = 0;
        } else if (c >= '0' && c <= '9') ++run;
        else return false;
    }
    // `parts` counts dots, and the last run has none after it, so it is tested here; "1.2." ends
    // with an empty run and is refused.
    return run > 0 && parts == 2;
}

// The five parameters of the depot.php form, decoded; none when they are not exactly five
// distinct names.
std::optional<std::vector<std::pair<std::string, std::string>>> depot_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const auto amp = query.find('&');
        // Splitting comes before decoding, so an encoded "&" or "=" inside a value stays part of
        // that value.
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            // A piece without "=" is a name with an empty value. Empty pieces, as in "a=1&&b=2",
            // are passed over and not counted.
            const auto eq = piece.find('=');
            std::string name = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            // Names are compared once decoded, so the same name spelled with %XX is still a
            // duplicate. A repeated name could otherwise be read one way here and another way by
            // the relay.
            for (const auto& [n, v] : pairs)
                if (n == name) return std::nullopt;
            pairs.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (pairs.size() != 5) return std::nullopt;
    return pairs;
}

// An absent name gives an empty text, which none of the comparisons in `check_release_url`
// accepts.
std::string param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return {};
}

std::mutex key_mutex;
std::optional<std::string> test_update_key;

}  // namespace

Result<LatestManifest> read_listing(std::string_view body) {
    auto doc = strict_json::parse(body, strict_json::ParseOptions{32, true});
    if (!doc) return fail(std::move(doc.error()));
    LatestManifest m;
    if (auto ok = strict_json::read_fields<LatestManifest>(Cursor(*doc), "LatestManifest", kListingFields, m); !ok)
        return fail(std::move(ok.error()));
    return m;
}

std::string release_archive_name(std::string_view version) {
    return "Orrerium_" + std::string(version) + "_" + kPlatformKey + ".tar.gz";
}

// Two forms pass: a file under the relay's releases folder, or the depot.php address naming a
// release. The first is a plain prefix test; the second is taken apart and compared piece by
// piece.
Status check_release_url(const std::string& url) {
    auto refuse = [&] {
        return fail("The release listing points somewhere Orrerium does not download from (" + url +
                    "). Nothing was downloaded.");
    };
    // Comes before the prefix test, since "releases/../other" begins with the right folder and yet
    // leads out of it. Neither accepted form needs two dots in a row.
    if (url.find("..") != std::string::npos) return refuse();
    const std::string origin = relay_endpoint().origin;
    if (url.starts_with(origin + "/depot/orrerium/releases/")) return {};
    auto p = url_pieces(url);
    if (!p || p->scheme != "https" || p->host.empty() || p->host != relay_host()) return refuse();
    if (p->path != "/depot/depot.php" || p->fragment) return refuse();
    auto pairs = depot_query(p->query);
    if (!pairs) return refuse();
    const std::string version = param(*pairs, "version");
    // With five distinct names in all and these five required, there is no room for an unknown
    // parameter. The file name is rebuilt from the version, so version 0.8.0 goes only with
    // "Orrerium_0.8.0_linux-x86_64.tar.gz".
    if (param(*pairs, "action") != "fetch" || param(*pairs, "kind") != "release" || param(*pairs, "app") != "orrerium" ||
        !three_digit_runs(version) || param(*pairs, "file") != release_archive_name(version))
        return refuse();
    return {};
}

// Picks out a name without judging the address, so `check_release_url` has to come first. In the
// depot.php form the last path segment would be the script's own name, hence the use of `file`.
std::string release_file_name(const std::string& url) {
    if (auto p = url_pieces(url); p && p->path == "/depot/depot.php") {
        if (auto pairs = depot_query(p->query)) return param(*pairs, "file");
    }
    const auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

const MinisignKey& update_public_key() {
    // Tests may put a key of their own in force; the compiled-in key is decoded once.
    {
        std::lock_guard lock(key_mutex);
        // A test's key is decoded on each call, because the test may change it between calls.
        if (test_update_key) {
            static MinisignKey test_key;
            auto decoded = decode_public_key(*test_update_key);
            test_key = decoded ? *decoded : MinisignKey{};
            return test_key;
        }
    }
    // The language runs this initialiser once even when several threads arrive together. A key
    // text that is present but does not decode is a broken build, and the program stops here
    // instead of running with no usable key.
    static const MinisignKey key = [] {
        const std::string_view text = release_key_text();
        if (text.empty()) return MinisignKey{};  // no release key: nothing verifies
        auto decoded = decode_public_key(text);
        if (!decoded) {
            std::fprintf(stderr, "UPDATE_PUBLIC_KEY_B64 is a fixed, compiled-in constant\n");
            std::abort();
        }
        return *decoded;
    }();
    return key;
}

// A test's key must decode to count, while for the compiled-in one a text that is not empty is
// enough; nothing here can reach the abort in `update_public_key`.
bool has_update_key() {
    {
        std::lock_guard lock(key_mutex);
        if (test_update_key) return decode_public_key(*test_update_key).has_value();
    }
    return !release_key_text().empty();
}

void set_update_key_for_tests(std::optional<std::string> key_text) {
    std::lock_guard lock(key_mutex);
    test_update_key = std::move(key_text);
}

// Reads the signature in either form `verify_signature` takes, but verifies nothing, so the word
// is only as good as that earlier check.
std::optional<std::string> signed_word(std::string_view signature_text, std::string_view name) {
    const std::string_view text = core::trim_ascii_space(signature_text);
    auto signature = read_signature(text);
    if (!signature) {
        std::string joined;
        for (char c : text)
            if (c != '\r' && c != '\n') joined += c;
        if (auto decoded = base64_bytes(joined)) signature = read_signature(std::string(decoded->begin(), decoded->end()));
    }
    if (!signature) return std::nullopt;
    // The colon is part of the match, so asking for "file" does not find "filename:x". For
    // "version:0.8.0 file:a" the name "file" gives "a".
    const std::string wanted = std::string(name) + ":";
    std::string_view comment = signature->trusted_comment;
    while (!comment.empty()) {
        // Two blanks in a row yield an empty word, which cannot match because `wanted` holds at
        // least the colon.
        const auto end = comment.find_first_of(" \t");
        const std::string_view word = comment.substr(0, end);
        if (word.starts_with(wanted)) return std::string(word.substr(wanted.size()));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Unlike `signed_word`, which takes the first word of a name, this looks through them all for one
// equal to the wanted version.
bool signed_for_version(std::string_view signature_text, std::string_view version) {
    const std::string_view text = core::trim_ascii_space(signature_text);
    auto signature = read_signature(text);
    if (!signature) {
        std::string joined;
        for (char c : text)
            if (c != '\r' && c != '\n') joined += c;
        if (auto decoded = base64_bytes(joined)) signature = read_signature(std::string(decoded->begin(), decoded->end()));
    }
    if (!signature) return false;
    const std::string wanted = "version:" + std::string(version);
    std::string_view comment = signature->trusted_comment;
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        // The whole word must be equal: a signature for 0.8.01 or 0.8.0-beta does not count for
        // 0.8.0.
        if (comment.substr(0, end) == wanted) return true;
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return false;
}

Result<std::filesystem::path> updates_dir() {
    // Downloads wait apart from the data home, where the vendor's programs keep theirs.
    const auto env = platform::Environment::from_process();
    // A relative folder would make the place depend on the directory the program was started from,
    // so it is refused just like an empty one.
    if (env.data_home.empty() || !env.data_home.is_absolute())
        return fail("Orrerium cannot tell where to keep downloaded updates: this account has no home folder.");
    return env.data_home / "Tiberon Works" / "Orrerium" / "updates";
}

}  // namespace updater
