// What every download from the vendor relay's release shelf passes: where the relay is, the
// address guard, the one blocking fetch with its byte limit, and the minisign (Ed25519)
// signature check the shelf's files are proven with.
//
// - The relay's origin is fixed when the program is built; only tests put a relay of their
//   own (and its certificate authority) in force.
// - A fetch sends one GET, follows no redirect, never retries, and keeps no partial body:
//   its outcome is exactly one `FetchOutcome`. It blocks the calling thread until the
//   answer is in, bounded by the client's connect and read time-outs.
// - A signature is minisign's: an untrusted comment line, the signature line, the trusted
//   comment line and the global signature. The caller chooses the key, and whether the
//   legacy form (Ed25519 over the raw bytes rather than over their BLAKE2b-512 digest) counts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/http_client.h"

namespace updater {

// ---- the vendor relay

struct RelayEndpoint {
    std::string origin;   // "https://host[:port]", no trailing "/"
    std::string ca_file;  // empty: the system's trust store
    // libcurl's "host:port:address:port" entries: the relay's name reached at another
    // address (a test's server on 127.0.0.1), so the origin keeps its name and no port.
    std::vector<std::string> connect_to;
};
RelayEndpoint relay_endpoint();
void set_relay_for_tests(std::optional<RelayEndpoint> endpoint);
// The host of the relay's origin, without scheme or port ("relay.example.com").
std::string relay_host();
// Whether an https origin names this computer, which is never reached through a proxy.
bool names_this_computer(std::string_view origin);

// Nothing when `url` begins, byte for byte, with the relay's origin and "/"; else the
// sentence naming the whole address.
Status require_shelf_url(const std::string& url);

// ---- fetching from the shelf

// A client for the shelf: no redirect followed, 20 s to connect, 120 s of silence at most and
// the whole request bounded by `whole_request_deadline`; `user_agent` none sends no User-Agent header. The error is
// the sentence "Orrerium could not open a secure connection (<why>). Nothing was checked."
using ShelfClient = std::expected<std::shared_ptr<platform::HttpClient>, std::string>;
ShelfClient shelf_client(std::optional<std::string> user_agent);

struct FetchOutcome {
    enum class Kind { NotFound, HttpStatus, Failed, Refused, Body };
    Kind kind = Kind::Failed;
    uint16_t status = 0;  // HttpStatus
    std::string text;     // Failed: what went wrong; Refused: the sentence for the user
    std::string body;     // Body
};

// How long one request for at most `limit` bytes may take as a whole (the platform's rule).
std::chrono::milliseconds whole_request_deadline(uint64_t limit);
// Tests: every request's whole deadline instead (none: back to the rule above).
void set_request_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline);

// One GET of `url` with `headers`, at most `limit` bytes of body (exactly the limit passes).
// `who` names the shelf in the sentence about an announced size ("The release shelf",
// "The shelf").
FetchOutcome fetch(ShelfClient& client, const std::string& url, uint64_t limit,
                   const std::vector<platform::HttpHeader>& headers, std::string_view who);

// The fetch with no header of its own, as the shelf check and the updater make it.
FetchOutcome block_on_fetch(ShelfClient& client, const std::string& url, uint64_t limit);

// ---- minisign signatures

struct MinisignKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> public_key{};
};
// The 56 base64 characters of a minisign public key (algorithm "Ed", key id, Ed25519 key);
// none for anything else, an empty text included.
std::optional<MinisignKey> decode_public_key(std::string_view text);

struct MinisignSignature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed": the legacy form
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};
// The four lines of a minisign signature (line feeds, or carriage return and line feed;
// nothing but white space after them); none when the text is not of that form.
std::optional<MinisignSignature> read_signature(std::string_view text);

enum class Legacy { Accepted, Refused };
// Whether the signature is the key's over `bytes` and its trusted comment is the one signed.
bool signature_holds(std::string_view bytes, const MinisignSignature& signature, const MinisignKey& key,
                     Legacy legacy);

// The check of a downloaded file: the text is trimmed; a blank one, a text that is no
// signature (also once its line breaks are removed and it is read as base64 of one), or a
// signature that does not verify with `key` (either form) is refused with its sentence.
Status verify_signature(std::string_view bytes, std::string_view signature_text, const MinisignKey& key);

inline constexpr const char* kNoSignature = "This release has no signature. Nothing was installed.";
inline constexpr const char* kUnreadableSignature =
    "The release listing's signature is not a signature Orrerium can read. Nothing was installed.";
inline constexpr const char* kSignatureMismatch =
    "The downloaded file's signature does not check out: it was not signed with Orrerium's release key, or it "
    "changed after it was signed. Nothing was installed.";

// ---- releases of the program

// The running version, and the platform whose builds this program installs.
inline constexpr const char* kRunningVersion = ORRERIUM_VERSION;
inline constexpr const char* kPlatformKey = "linux-x86_64";
// The release listing: the relay's origin followed by this path.
inline constexpr const char* kListingPath = "/depot/orrerium/latest.json";

// Three dot-separated numbers compared number by number; the refusal is the parser's sentence.
Result<int> compare_versions(std::string_view a, std::string_view b);

struct PlatformEntry {
    std::string url;
    std::string signature;
};
struct LatestManifest {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::vector<std::pair<std::string, PlatformEntry>> platforms;  // a key given twice: the later entry
    const PlatformEntry* platform(std::string_view key) const;
};
// The listing, strictly: unknown keys passed over, a key twice refused, `version` and each
// entry's `url` and `signature` required; the error is the JSON reader's own text.
Result<LatestManifest> read_listing(std::string_view body);

// Whether a listing's download address is one the program downloads from: under the
// relay's /depot/orrerium/releases/, or the relay's depot.php with exactly the five
// parameters of a release of this product. The refusal names the address.
Status check_release_url(const std::string& url);
// The file a release address names: its last path segment, or for the depot.php form the
// value of its `file` parameter.
std::string release_file_name(const std::string& url);
// The release archive's name for a version ("Orrerium_0.8.0_linux-x86_64.tar.gz").
std::string release_archive_name(std::string_view version);

// The compiled-in text of the release key (56 base64 characters), empty when the build has none.
std::string_view release_key_text();
// Whether this build trusts a release key at all (a test's key counts).
bool has_update_key();
// The key releases are signed with, decoded once from its compiled-in text.
const MinisignKey& update_public_key();
// Tests sign releases with a throwaway key of their own (the 56-character public key text);
// none puts the compiled-in key back.
void set_update_key_for_tests(std::optional<std::string> key_text);

// Whether the signature's trusted comment names `version` as the release it signs (a
// "version:<v>" word): a release signed for an older version cannot pose as a newer one.
// Only meaningful once `verify_signature` has accepted the signature.
bool signed_for_version(std::string_view signature_text, std::string_view version);
// The value of the "<name>:<value>" word of the signature's trusted comment, the first one;
// none when there is no such word or the text is no signature. Only meaningful once
// `verify_signature` has accepted the signature.
std::optional<std::string> signed_word(std::string_view signature_text, std::string_view name);

// Where the update files are kept: $XDG_DATA_HOME/Tiberon Works/Orrerium/updates (nothing is
// created). The error is a sentence for an account without a home folder.
Result<std::filesystem::path> updates_dir();

}  // namespace updater
