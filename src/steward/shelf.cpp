// The release shelf: its records, the two clients and their fetch, the address guards, the
// dotted versions, and the shelf check that adopts a base bundle.
#include <charconv>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"

namespace steward_consume {

namespace {

using strict_json::Cursor;
using strict_json::read_member;
using strict_json::RecordField;

// The nesting bound read_listing hands to the strict parser; the text it applies to comes straight
// from the network.
constexpr std::size_t kListingDepth = 127;

// The flag sets url and signature apart from sha256 and bytes. A listing that leaves the checksum
// out is therefore not turned away here but by the blank test in check_shelf_in, which still runs
// before the download.
constexpr RecordField<ModelArtifact> kArtifactFields[] = {
    {"url", true, read_member<&ModelArtifact::url>},
    {"sha256", false, read_member<&ModelArtifact::sha256>},
    {"bytes", false, read_member<&ModelArtifact::bytes>},
    {"signature", true, read_member<&ModelArtifact::signature>},
};

// Reader for the nested object, called through read_optional_with in the table below. The shape is
// tested first, so that a text or a number in this place is reported as the wrong type for the
// whole record and not as a missing field.
Status read_artifact(const Cursor& c, ModelArtifact& a) {
    if (!c.value().is_object()) return fail(c.invalid_type("struct ModelArtifact"));
    return strict_json::read_fields<ModelArtifact>(c, "ModelArtifact", kArtifactFields, a);
}

// No member here carries the true flag, so a sparse listing still parses. Whatever a member must
// hold is judged later, one rule at a time, in check_shelf_in, where each refusal has its own
// sentence.
constexpr RecordField<ModelManifest> kListingFields[] = {
    {"manifest_seq", false, read_member<&ModelManifest::manifest_seq>},
    {"expires_at_unix", false, read_member<&ModelManifest::expires_at_unix>},
    {"min_client_version", false, read_member<&ModelManifest::min_client_version>},
    {"rollout_percent", false, read_member<&ModelManifest::rollout_percent>},
    {"deny_hashes", false, read_member<&ModelManifest::deny_hashes>},
    {"artifact", false,
     [](const Cursor& c, ModelManifest& m) { return strict_json::read_optional_with(c, m.artifact, read_artifact); }},
    {"model_version", false, read_member<&ModelManifest::model_version>},
    {"vocabulary_id", false, read_member<&ModelManifest::vocabulary_id>},
    {"feature_schema_version", false, read_member<&ModelManifest::feature_schema_version>},
    {"trained_on_events", false, read_member<&ModelManifest::trained_on_events>},
    {"trained_at", false, read_member<&ModelManifest::trained_at>},
    {"notes", false, read_member<&ModelManifest::notes>},
};

// The same five keys ModelListing::to_json writes. The two lists have to change together, or a
// written record no longer reads back.
constexpr RecordField<ModelListing> kModelListingFields[] = {
    {"model_version", true, read_member<&ModelListing::model_version>},
    {"url", true, read_member<&ModelListing::url>},
    {"signature", true, read_member<&ModelListing::signature>},
    {"notes", false, read_member<&ModelListing::notes>},
    {"pub_date", false, read_member<&ModelListing::pub_date>},
};

// An empty body counts as blank too. This is asked only after parsing has failed, to tell an empty
// shelf from one that answered with something else.
bool blank_body(std::string_view body) {
    for (char c : body)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

bool blank(std::string_view text) { return core::trim_ascii_space(text).empty(); }

// Checksums are hexadecimal text and may come in either case. Nothing is trimmed, and two empty
// texts are equal, so a caller that must not match on "no checksum" has to test blank first, as
// check_shelf_in does with the installed record.
bool same_lowered(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// The last sentence holds only while the key test in check_shelf_in returns before the first
// request. Keep that order, or change the text.
const char* const kNoKeyNote =
    "No public key pinned: the shared trainer has never published the key a Steward model would be signed with, so "
    "Orrerium would have no way to tell a real model from one somebody made up. It will not download or install one "
    "until that key exists, and it did not ask the shelf.";
// Shared by the three ways a shelf can be empty: the listing is not found, its body is blank, or
// it names no artifact.
const char* const kNothingPublishedNote =
    "Nothing published yet: there is no trained Steward model on the release shelf, so there is nothing for "
    "Orrerium to download. Nothing is wrong, and nothing needs reinstalling. When a model appears, this check will "
    "simply start answering. What Steward knows on this computer is what you taught it.";

// The arguments are not in the order of the struct: the text comes second here and the version
// last, so that outcomes without a version can leave it off.
ShelfCheckOutcome outcome(std::string status, std::string text, std::string version = {}) {
    return ShelfCheckOutcome{std::move(status), std::move(version), std::move(text)};
}

}  // namespace

// ---- records

Result<ModelManifest> read_listing(std::string_view bytes) {
    auto doc = strict_json::parse(bytes, strict_json::ParseOptions{kListingDepth, true});
    if (!doc) return fail(std::move(doc.error()));
    const Cursor top(*doc);
    // A bare array or number is valid JSON, so the parser lets it through and the top level needs
    // its own shape test.
    if (!doc->value.is_object()) return fail(top.invalid_type("struct ModelManifest"));
    ModelManifest m;
    if (auto ok = strict_json::read_fields<ModelManifest>(top, "ModelManifest", kListingFields, m); !ok)
        return fail(std::move(ok.error()));
    return m;
}

core::Json ModelListing::to_json() const {
    core::Json j = core::Json::object();
    j["model_version"] = model_version;
    j["url"] = url;
    j["signature"] = signature;
    j["notes"] = notes;
    j["pub_date"] = core::or_null(pub_date);
    return j;
}

// Works on JSON that is already parsed, so no depth bound applies here. On the first error the
// half-filled record is dropped and only the error goes back.
Result<ModelListing> read_model_listing(const core::Json& value) {
    ModelListing l;
    if (auto ok = strict_json::read_fields<ModelListing>(Cursor(value), "ModelListing", kModelListingFields, l); !ok)
        return fail(std::move(ok.error()));
    return l;
}

// The one text field goes out under "reason" for refused and offline and under "note" for every
// other status. A reader must look at status first; model_version is present only with up_to_date.
core::Json ShelfCheckOutcome::to_json() const {
    core::Json j = core::Json::object();
    j["status"] = status;
    if (status == "up_to_date") j["model_version"] = model_version;
    if (status == "refused" || status == "offline") j["reason"] = text;
    else j["note"] = text;
    return j;
}

// ---- clients and addresses

updater::ShelfClient http_client() { return updater::shelf_client(std::string("Orrerium/") + std::string(steward::kRunningVersion)); }
// Passes no name where http_client passes "Orrerium/" and the running version. The shelf check
// below uses this one.
updater::ShelfClient bare_http_client() { return updater::shelf_client(std::nullopt); }

// Adds the installed version as a header to the one request. check_shelf_in does not come through
// here but calls block_on_fetch directly, so its requests do not get this header.
updater::FetchOutcome fetch_shelf(updater::ShelfClient& client, const std::string& url, uint64_t limit,
                                  int64_t installed_version) {
    std::vector<platform::HttpHeader> headers;
    headers.push_back(platform::HttpHeader{"X-Steward-Model-Version", platform::SecretText(std::to_string(installed_version)), false});
    return updater::fetch(client, url, limit, headers, "The shelf");
}

namespace {

// Gives 0 to 15, or -1 for anything else, which climbs takes as a broken escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether an address climbs out of the folder it names, as the server reads it: "%2e%2e" is
// ".." to a web server, and so is "%252e%252e" to one that decodes twice. An escape that is
// not two hexadecimal digits is no address Orrerium knows how to judge, and counts as climbing.
bool climbs(std::string_view url) {
    std::string text(url);
    // Each round tests the text and then strips one layer of escapes. "%252e%252e" becomes
    // "%2e%2e" in the first round and ".." in the second, and the third round finds it. The bound
    // keeps a deeply nested address from costing more than four passes.
    for (int round = 0; round < 4; ++round) {
        // Two dots count anywhere, not just as a whole path segment, so a file name such as
        // "a..b.zip" is refused as well.
        if (text.find("..") != std::string::npos) return true;
        // With no percent sign left, further decoding cannot change the text, so this answer is
        // final.
        if (text.find('%') == std::string::npos) return false;
        std::string decoded;
        decoded.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                decoded += text[i];
                continue;
            }
            // Two characters must follow the percent sign. In "%2" the size is 2 and i is 0, so 0
            // + 2 >= 2 and the escape is cut short; in "%2e" the size is 3 and it passes.
            if (i + 2 >= text.size()) return true;
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return true;
            // For "%2e" this is 2 * 16 + 14 = 46, the full stop. The two digits are then skipped,
            // so that they are not copied as ordinary text.
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        text = std::move(decoded);
    }
    // After four decodings the last result has not been looked at yet. An address that still holds
    // an escape by then is refused and not decoded further.
    return text.find("..") != std::string::npos || text.find('%') != std::string::npos;
}

}  // namespace

// The prefix ends in a slash, so a host or folder that merely begins with the same letters does
// not match. The prefix alone is not enough, because "<prefix>../x.zip" starts correctly and leads
// elsewhere; climbs covers that. An empty Status means the address is accepted.
Status refuse_foreign_url(const std::string& url) {
    const std::string prefix = updater::relay_endpoint().origin + "/depot/steward/";
    if (url.starts_with(prefix) && !climbs(url) && url.ends_with(".zip")) return {};
    return fail("Orrerium only downloads Steward models from its own shelf, and \u201c" + url +
                "\u201d is not on it. Nothing was downloaded.");
}

// The same guard for base models: it is confined to the narrower models folder and asks for no
// particular file ending. check_shelf_in uses it before it fetches the artifact.
Status refuse_foreign_base_url(const std::string& url) {
    const std::string prefix = updater::relay_endpoint().origin + "/depot/steward/models/";
    if (url.starts_with(prefix) && !climbs(url)) return {};
    return fail("the model listing points somewhere Orrerium does not download from (" + url +
                "). Nothing was downloaded.");
}

Result<DottedVersion> parse_dotted_version(std::string_view text) {
    // An owned copy, because the error sentences quote the full text after it has been cut into
    // pieces.
    const std::string whole(text);
    auto not_a_version = [&] {
        return fail("\u201c" + whole + "\u201d is not a version Orrerium understands (it expects three numbers, like 0.5.0)");
    };
    std::vector<std::string_view> pieces;
    // Splits at every dot and keeps empty pieces: "1." gives "1" and "", and an empty text gives
    // one empty piece. The loop ends at the piece that has no dot after it, for which substr takes
    // all the rest.
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() != 3) return not_a_version();
    uint64_t values[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view p = pieces[i];
        // Only plain digits pass, so signs, spaces and suffixes such as "0-beta" stop here and
        // never reach the number parser.
        if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return not_a_version();
        // A single "0" is fine; only a zero with more digits behind it is ambiguous.
        if (p.size() > 1 && p[0] == '0')
            return fail("\u201c" + whole +
                        "\u201d has a leading zero in it. \u201c0.5.01\u201d and \u201c0.5.1\u201d would mean the same thing "
                        "to a person and different things to a computer, so Orrerium refuses the ambiguous one rather "
                        "than guessing.");
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), values[i]);
        // The piece is known to be all digits, so what can still go wrong is the range:
        // 18446744073709551615 fits in 64 bits and the next number does not.
        if (ec != std::errc() || end != p.data() + p.size())
            return fail("\u201c" + whole + "\u201d has a number too large to be a version");
    }
    // Kept as numbers and not as text, since as text "0.10.0" would sort below "0.9.0".
    return DottedVersion{values[0], values[1], values[2]};
}

// ---- the listing checks

std::optional<std::string> rollout_refusal(std::optional<uint8_t> rollout) {
    // No percentage means no hold. The type can carry values up to 255, so anything from 100 up
    // counts as released to everybody.
    if (!rollout || *rollout >= 100) return std::nullopt;
    if (*rollout == 0) return "the trainer has paused this model's rollout, so Orrerium is not installing it. Nothing is wrong here.";
    // Reached for 1 to 99. A 25 is refused on every computer alike, because there is no
    // per-install draw.
    return fmt::format("this model is being released to {}% of installs first, and Orrerium has no way to know whether "
                       "this computer is one of them without an identifier it will not invent. It will install when the "
                       "release reaches everybody.",
                       *rollout);
}

// Case does not matter, so an entry in capitals still withdraws a file whose listing spells its
// checksum in small letters. An empty list withdraws nothing.
bool deny_list_contains(const std::vector<std::string>& deny_hashes, std::string_view sha256) {
    for (const auto& d : deny_hashes)
        if (same_lowered(d, sha256)) return true;
    return false;
}

// For sentences shown to people. The text may come from the listing, where nothing has proved it
// to be hexadecimal, so it can hold characters of several bytes. Twelve bytes or fewer are
// returned whole, without the ellipsis.
std::string short_hash(std::string_view text) {
    if (text.size() <= 12) return std::string(text);
    // Never cut inside a character: back off to the start of the one the twelfth byte is in.
    std::size_t cut = 12;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

// Fails only when the data folder cannot be found; every later problem is an outcome with a
// status. The time is read once, so that expiry, memo and install record all use the same moment.
Result<ShelfCheckOutcome> check_shelf() {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    return check_shelf_in(*home, now_unix());
}

// Runs from cheap to costly: the key, the listing, the rules that need only the listing, then the
// download, the checks on its bytes, and last the adoption under the lock. Nothing is written
// before the artifact has been asked for. The order also decides which sentence a user sees when
// several rules fail at once.
ShelfCheckOutcome check_shelf_in(const fs::path& data_home, int64_t now) {
    const fs::path base = base_dir(data_home);
    const auto record = read_installed_record(base);
    const RefusalMemo memo = refusal_memo(base);
    const auto key = model_key();
    auto client = bare_http_client();
    // Without a key no file could be verified, so the check ends before any request is made.
    if (!key) return outcome("no_key_pinned", kNoKeyNote);

    using Kind = updater::FetchOutcome::Kind;
    const auto listing_answer = updater::block_on_fetch(client, listing_url(), kListingLimit);
    // Only a body goes on. Not found is the normal answer of an empty shelf; every other failure
    // is reported as offline, because it says nothing about a model.
    switch (listing_answer.kind) {
        case Kind::NotFound: return outcome("nothing_published", kNothingPublishedNote);
        case Kind::HttpStatus:
            return outcome("offline", fmt::format("the release shelf answered {}. Orrerium could not find out whether "
                                                  "there is an improved Steward.",
                                                  listing_answer.status));
        case Kind::Failed:
            return outcome("offline", "Orrerium could not reach the release shelf (" + listing_answer.text +
                                          "). This is what it looks like with no internet connection, and nothing is "
                                          "wrong with your library.");
        case Kind::Refused: return outcome("offline", listing_answer.text);
        case Kind::Body: break;
    }
    auto listing = read_listing(listing_answer.body);
    if (!listing) {
        // A blank body cannot parse, so it always lands in this branch and has to be separated
        // from a malformed listing here.
        if (blank_body(listing_answer.body)) return outcome("nothing_published", kNothingPublishedNote);
        return outcome("refused", "the release shelf answered with something that is not a model listing (" +
                                      listing.error() + "). Nothing was downloaded.");
    }
    // A listing may be valid and still offer no file. The reference taken next depends on this
    // test, and points into the listing, which must stay in place for the rest of the function.
    if (!listing->artifact) return outcome("nothing_published", kNothingPublishedNote);
    const ModelArtifact& artifact = *listing->artifact;

    // For refusals made before the download. They leave the memo alone, so a corrected listing is
    // judged afresh at the next check; the recorded helper further down is the one that remembers.
    auto refused = [](std::string reason) { return outcome("refused", std::move(reason)); };
    // The expiry second itself is already too late: good until 1000 is refused at 1000. A listing
    // without an expiry is not held to one.
    if (listing->expires_at_unix && *listing->expires_at_unix <= now)
        return refused(fmt::format("this model listing expired (it was good until {}, and it is now {}). An "
                                   "out-of-date pointer is how a stale or replayed model looks from here, so Orrerium "
                                   "will not follow it.",
                                   *listing->expires_at_unix, now));
    if (record) {
        // With 7 recorded, listing 6 is refused, 7 is up to date, and 8 goes on unless its
        // checksum is the one already installed. Without a record there is nothing to compare and
        // all of this is skipped.
        if (listing->manifest_seq < record->manifest_seq)
            return refused(fmt::format(
                "the shelf is offering model listing {} and this computer already holds {}. Orrerium never accepts "
                "older listing information than it already has \u2014 to go back to an earlier model, use the roll-back "
                "button, which uses the copy already on this computer.",
                listing->manifest_seq, record->manifest_seq));
        // The file in use is the one offered (a listing whose number was not signed is not
        // recorded as the number to beat, so it does not say "newest" by its number).
        if (listing->manifest_seq == record->manifest_seq ||
            (!blank(record->sha256) && same_lowered(record->sha256, artifact.sha256)))
            return outcome("up_to_date", "Steward's shared base model " + record->model_version + " is the newest there is.",
                           record->model_version);
    }
    // An unreadable requirement is refused, not ignored. An equal version is enough: a model that
    // asks for 0.5.0 is accepted by 0.5.0.
    if (listing->min_client_version) {
        auto wanted = parse_dotted_version(*listing->min_client_version);
        if (!wanted) return refused(wanted.error());
        const auto running = parse_dotted_version(steward::kRunningVersion);
        if (running && *wanted > *running)
            return refused("this model needs Orrerium " + *listing->min_client_version + " or newer and this is " +
                           std::string(steward::kRunningVersion) +
                           ". Update Orrerium first \u2014 it will pick the model up afterwards.");
    }
    // An exact match and not a minimum: a model written for an older schema is held back just like
    // one for a newer schema.
    if (listing->feature_schema_version != kFeatureSchemaVersion)
        return refused(fmt::format("this model was written against Steward feature schema {} and this build of Orrerium "
                                   "implements {}. Orrerium would rather hold back a model it cannot read correctly "
                                   "than serve you its guesses.",
                                   listing->feature_schema_version, kFeatureSchemaVersion));
    const std::string own_vocabulary = steward_adapter::vocabulary_id();
    if (listing->vocabulary_id != own_vocabulary) {
        // A blank name would leave empty quotation marks in the sentence, so it is spelled out.
        const std::string shown = blank(listing->vocabulary_id) ? "(none stated)" : listing->vocabulary_id;
        return refused("this model was trained against Steward vocabulary \u201c" + shown +
                       "\u201d and this build of Orrerium speaks \u201c" + own_vocabulary +
                       "\u201d. The evidence Orrerium measures and the evidence the model was taught to weigh are not "
                       "the same list, so its numbers would be applied to the wrong things. Orrerium is holding it back "
                       "rather than guessing; updating Orrerium is what closes the gap.");
    }
    if (auto held = rollout_refusal(listing->rollout_percent)) return refused(*held);
    if (deny_list_contains(listing->deny_hashes, artifact.sha256))
        return refused("the trainer has withdrawn this model (" + short_hash(artifact.sha256) +
                       "). Orrerium will not install a model its own publisher has taken back.");
    // The memo is filled by the recorded helper below after a bad download. Asking it here is what
    // spares the same file from being fetched again at every check.
    if (refused_recently(memo.denied, artifact.sha256, now))
        return refused("Orrerium already refused this exact model (" + short_hash(artifact.sha256) +
                       ") on this computer and will not download it again for a month. Nothing is wrong with your "
                       "library.");
    // The address comes from a listing that is not signed, so it is judged before anything is
    // requested from it.
    if (auto ok = refuse_foreign_base_url(artifact.url); !ok) return refused(ok.error());
    // This size is only what the listing claims. The same limit is therefore passed to the fetch
    // as well, and a file of exactly the limit is allowed.
    if (artifact.bytes > kBaseFileLimit)
        return refused(fmt::format("the model listing claims a file of {} bytes, and Orrerium will not download a "
                                   "Steward model larger than {}. Nothing was downloaded.",
                                   artifact.bytes, kBaseFileLimit));
    // Both the signature and the checksum are needed once the file is here, so their absence is
    // settled before spending a download.
    if (blank(artifact.signature))
        return refused("this model has no signature in the listing. Orrerium will not download a model nobody signed.");
    if (blank(artifact.sha256))
        return refused("this model listing carries no checksum. Orrerium will not download a model whose publisher "
                       "did not say what it should contain.");

    // One spelling for the memo, the messages and the install record, whatever case the listing
    // used.
    const std::string offer_sha = core::ascii_lower(artifact.sha256);
    // From here on a refused file is remembered, so that it is not fetched again for a month.
    auto recorded = [&](const std::string& sentence) {
        // The reason shown is what record_refusal returns, not the sentence passed in.
        return refused(record_refusal(base, sentence, offer_sha, now));
    };
    const auto file = updater::block_on_fetch(client, artifact.url, kBaseFileLimit);
    switch (file.kind) {
        case Kind::NotFound:
            // Passed without the checksum, unlike the refusals below: a missing file says nothing
            // against the model's contents.
            return refused(record_refusal(
                base, "the model listing points at a file the shelf does not have. Nothing was downloaded.", std::nullopt,
                now));
        // Trouble on the way is not the model's fault, so these cases stay out of the memo and the
        // next check may try again.
        case Kind::HttpStatus:
            return outcome("offline", fmt::format("the release shelf answered {}. Nothing was downloaded.", file.status));
        case Kind::Failed: return outcome("offline", "Orrerium could not download the Steward model (" + file.text + ").");
        case Kind::Refused: return outcome("offline", file.text);
        case Kind::Body: break;
    }
    if (file.body.empty()) return recorded("the download was empty. Nothing was installed.");
    // Done on the raw bytes before any of them are interpreted. The later steps, down to reading
    // the bundle, work only on a body that has passed this.
    if (!updater::verify_signature(file.body, artifact.signature, *key))
        return recorded("the downloaded model's signature does not check out. It is not the model the trainer signed "
                        "\u2014 it may have been damaged in transit, or replaced. Nothing was installed.");
    // The listing itself is not signed, so its sequence number only counts as the number every
    // later listing must beat when the file's signature names it ("manifest_seq:<n>" in its
    // trusted comment). A number nobody signed can never lock the later listings out.
    std::optional<uint64_t> signed_seq;
    if (const auto named = updater::signed_word(artifact.signature, "manifest_seq")) {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(named->data(), named->data() + named->size(), value);
        // The whole word must be a number and must equal the listing's. With listing 12, "12"
        // passes, while "13" and "12x" are refused; the end test is what catches the trailing
        // letter.
        if (ec != std::errc() || end != named->data() + named->size() || value != listing->manifest_seq)
            return recorded(fmt::format("the model listing calls itself listing {} but its file was signed as listing "
                                        "\u201c{}\u201d. Nothing was installed.",
                                        listing->manifest_seq, *named));
        signed_seq = value;
    }
    // Computed from the received bytes and compared with the listing's claim, since offer_sha is
    // what gets stored as the identity of the installed file.
    const std::string file_sha = steward::sha256_hex(file.body);
    if (!same_lowered(file_sha, artifact.sha256))
        return recorded("the downloaded model does not match the checksum its own listing published (listing said " +
                        short_hash(offer_sha) + ", the file is " + short_hash(file_sha) + "). Nothing was installed.");
    if (!core::utf8_valid(file.body)) return recorded("the downloaded model is not text Orrerium can read. Nothing was installed.");
    auto bundle = steward::read_base_bundle(file.body);
    if (!bundle) return recorded(bundle.error());
    if (bundle->domain != kDomain)
        return recorded("this model was trained for \u201c" + bundle->domain + "\u201d, not \u201c" + std::string(kDomain) +
                        "\u201d (Orrerium's own sorting). Nothing was installed.");

    // Held until the function returns, so the kept copies, the adoption, the install record and
    // the memo change as one stretch for whoever takes the same lock. The slow download is already
    // over by now.
    std::lock_guard lock(folders_lock());
    // Copied out first, because the bundle is moved into adopt_base and must not be read
    // afterwards.
    const std::string version = bundle->version;
    // An adoption whose record cannot be written is undone, so the base before it is not lost.
    const KeptFiles before = keep_files({base / "current.json", base / "previous.json"});
    std::optional<std::string> detail;
    // adopt_base may leave its own explanation in detail; only when it does not is the sentence
    // built from the error.
    if (auto ok = adopt_base(base, std::move(*bundle), listing->model_version, detail); !ok)
        return recorded(detail ? *detail : adoption_failure_text(ok.error()));
    // With 7 recorded and an unsigned listing 12, the bar stays at 7, so listing 8 can still be
    // offered later. If 12 is signed, the bar becomes 12. A first install without a signed number
    // starts at 0.
    const uint64_t bar = signed_seq ? *signed_seq : record ? record->manifest_seq : 0;
    InstallRecord fresh{bar, version, listing->vocabulary_id, listing->feature_schema_version, offer_sha, now};
    // Not put in the memo: the file passed every check and only the writing failed, so it may be
    // fetched again at once.
    if (auto ok = write_installed_record(base, fresh); !ok) {
        put_back(before);
        return refused(ok.error());
    }
    // Read again, because the copy from the start of the check is older than the download. Only
    // the last refusal is cleared; the list of denied files stays. A failed write is ignored, as
    // the new base is already in place.
    RefusalMemo cleared = refusal_memo(base);
    cleared.last.reset();
    cleared.last_at_unix.reset();
    (void)write_refusal_memo(base, cleared);
    return outcome("up_to_date", "Steward's shared base model " + version + " is now in use.", version);
}

}  // namespace steward_consume
