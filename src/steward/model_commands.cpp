// The commands of the Steward model page: status, the two shelf checks, the installed model,
// install, going back, and rolling the base back. Each runs on the command's thread; the two
// checks and the install block it while the shelf answers, and only when the user asked.
#include <fmt/format.h>

#include "command/call_context.h"
#include "core/strict_json.h"
#include "platform/data_home.h"
#include "steward/steward_adapter.h"
#include "steward/steward_consume.h"

namespace command {
// Lets a command take a ModelListing as its argument, as steward_model_install does. It has to
// stand before register_model_commands, whose bind of that command needs it.
template <>
struct ArgCodec<steward_consume::ModelListing> {
    static Result<steward_consume::ModelListing> read(const core::Json& v) { return steward_consume::read_model_listing(v); }
};
}  // namespace command

namespace steward_adapter {

namespace {

namespace sc = steward_consume;
using core::Json;

// The common start of the answers below: `status` says which outcome it was, and each command adds
// its own members. Refusals and an unreachable shelf are answers of this kind, not failed
// commands.
Json answer(std::string status) {
    Json j = Json::object();
    j["status"] = std::move(status);
    return j;
}

std::string offline_sentence() { return "Could not reach " + updater::relay_host() + ". Nothing changed. Try again later."; }

// The last sentence says what is so in this build: without the trainer's key nothing is asked
// for at all; with it, whether a base model from the shelf is in use.
std::string disclosure(bool key_pinned, bool base_installed) {
    // The missing key is tested first, so without one the text says nothing is asked for even if a
    // base is installed.
    std::string closing;
    if (!key_pinned)
        closing = "None of this happens in this build: it has no signing key of the trainer's pinned, so it could not "
                  "tell a real model from one somebody made up, and it neither asks nor downloads anything.";
    else if (!base_installed)
        closing = "The trainer's signing key is pinned now, but the trainer has not published a model yet, so today's "
                  "real answer is: nothing published, and nothing downloaded.";
    else
        closing = "The trainer's signing key is pinned, and the base model in use here was checked against it.";
    return "Looking for an improved Steward. Orrerium only asks when you tell it to \u2014 never on its own, and never on "
           "a timer. It asks " +
           updater::relay_endpoint().origin +
           " for one small file that says which version is newest, and downloads that model if it is signed by the "
           "trainer's own key. The request carries nothing Orrerium chose to put in it: no photo, no file name, no path, "
           "no correction of yours, not even an id \u2014 only, sometimes, the version already installed here, so the "
           "server can say whether a newer one exists. This direction only receives. Nothing you have taught Steward "
           "leaves this computer as part of it. That is a separate switch, off by itself, on the sharing page. " +
           closing;
}

const char* const kNoKeySentence =
    "Orrerium cannot check the signature on a Steward model yet. Mossgate has not published the key that signs them. "
    "Nothing was downloaded and nothing changed.";
const char* const kNothingPublished = "No Steward model has been published yet. Nothing changed.";

// Tells what is on this computer without asking the shelf: it calls neither check_shelf nor
// fetch_shelf. Only a missing data home fails the command.
Result<Json> steward_model_status(command::CallContext&) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    const auto base = sc::base_dir(*home);
    auto current = sc::read_base_file(base, "current.json");
    auto previous = sc::read_base_file(base, "previous.json");
    const auto record = sc::read_installed_record(base);
    const auto memo = sc::refusal_memo(base);
    const bool key = sc::model_key().has_value();
    // Two layers are opened here: the read may have failed, and a read that worked may have found
    // no base. Both come out as a null pointer, so an unreadable base is reported like an absent
    // one. The pointers look into `current` and `previous`, which must stay alive until the answer
    // is built.
    const steward::BaseBundle* cur = current && *current ? &**current : nullptr;
    const steward::BaseBundle* prev = previous && *previous ? &**previous : nullptr;

    Json j = Json::object();
    j["domain"] = sc::kDomain;
    j["channel"] = "steward";
    j["manifest_url"] = sc::listing_url();
    j["key_pinned"] = key;
    j["feature_schema_version"] = sc::kFeatureSchemaVersion;
    j["vocabulary_id"] = vocabulary_id();
    j["installed_version"] = cur ? Json(cur->version) : Json(nullptr);
    // The record is read apart from the base file, so these two can be null while
    // `installed_version` is not, and the other way round.
    j["installed_manifest_seq"] = record ? Json(record->manifest_seq) : Json(nullptr);
    j["installed_at_unix"] = record ? Json(record->installed_at_unix) : Json(nullptr);
    j["trained_on_events"] = cur ? Json(cur->trained_on_events) : Json(nullptr);
    j["previous_version"] = prev ? Json(prev->version) : Json(nullptr);
    j["last_refusal"] = core::or_null(memo.last);
    j["last_refusal_at_unix"] = core::or_null(memo.last_at_unix);
    j["disclosure"] = disclosure(key, cur != nullptr);
    std::string sentence;
    // The order of the cases matters. A missing key outranks everything, and the last refusal
    // becomes the sentence only while no base is installed; once there is one, the refusal shows
    // only in `last_refusal`. Past the third case `cur` is known to be set, which the last two
    // rely on.
    if (!key) {
        sentence =
            "No public key pinned: the shared trainer has never published the key a Steward model would be signed with, "
            "so Orrerium would have no way to tell a real model from one somebody made up. It will not download or "
            "install one until that key exists, and it did not ask the shelf.";
    } else if (!cur && memo.last) {
        sentence = "Refused: " + *memo.last;
    } else if (!cur) {
        sentence =
            "Nothing published yet: there is no trained Steward model on the release shelf, so there is nothing for "
            "Orrerium to download. Nothing is wrong, and nothing needs reinstalling. When a model appears, this check "
            "will simply start answering. What Steward knows on this computer is what you taught it.";
    } else if (prev) {
        sentence = "Base " + cur->version + " installed, previous " + prev->version +
                   " available to go back to. Your own corrections still outrank both.";
    } else {
        sentence = "Base " + cur->version +
                   " installed. There is no previous base to go back to. This is the first one. Your own corrections "
                   "still outrank it.";
    }
    j["sentence"] = sentence;
    return j;
}

// Unlike steward_model_check_now, this leaves the whole check to check_shelf, and an error from it
// fails the command.
Result<Json> steward_model_check(command::CallContext&) {
    auto outcome = sc::check_shelf();
    if (!outcome) return fail(std::move(outcome.error()));
    return outcome->to_json();
}

Result<Json> steward_model_installed(command::CallContext&) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    const InstalledModelView v = installed_model_view(*home);
    Json j = Json::object();
    j["model_version"] = v.model_version;
    j["installed_at_unix"] = core::or_null(v.installed_at_unix);
    j["trained_on"] = core::or_null(v.trained_on);
    j["trained_at"] = core::or_null(v.trained_at);
    j["notes"] = core::or_null(v.notes);
    j["previous_version"] = core::or_null(v.previous_version);
    j["key_present"] = v.key_present;
    j["manifest_url"] = v.manifest_url;
    return j;
}

// A member that is absent and one that is not a string both give "", so callers test for emptiness
// alone.
std::string text_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Asks the shelf for its listing and turns it into one answer: a newer model with its listing,
// none newer, nothing published, a refusal or no connection. It downloads no model and changes
// nothing on disk itself.
Result<Json> steward_model_check_now(command::CallContext&) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    auto client = sc::http_client();
    const int64_t installed = installed_model_view(*home).model_version;
    auto finish = [](Json j, std::string sentence) {
        j["sentence"] = std::move(sentence);
        return j;
    };
    // This must come before the fetch: the disclosure promises that a build without the key asks
    // for nothing.
    if (!sc::model_key()) return finish(answer("no_key"), kNoKeySentence);

    using Kind = updater::FetchOutcome::Kind;
    const auto got = sc::fetch_shelf(client, sc::listing_url(), sc::kListingLimit, installed);
    // Each kind other than a body is dealt with here, so `got.body` is read only when there is
    // one. Whatever is neither NotFound nor Refused counts as offline.
    if (got.kind == Kind::NotFound) return finish(answer("nothing_published"), kNothingPublished);
    if (got.kind == Kind::Refused) return finish(answer("refused"), got.text);
    if (got.kind != Kind::Body) return finish(answer("offline"), offline_sentence());

    const char* const unreadable = "The shelf's listing was not something Orrerium can read.";
    if (!strict_json::within_depth(got.body)) return finish(answer("refused"), unreadable);
    auto doc = strict_json::parse(got.body);
    if (!doc) return finish(answer("refused"), unreadable);
    const Json& l = doc->value;
    // An empty listing, one that is not an object and one without a version text all mean an empty
    // shelf, not a damaged one. A version that is present but cannot be parsed is refused below.
    if (!l.is_object() || l.empty() || text_member(l, "version").empty())
        return finish(answer("nothing_published"), kNothingPublished);
    const std::string version_text = text_member(l, "version");
    auto version = sc::parse_dotted_version(version_text);
    if (!version) return finish(answer("refused"), version.error());

    std::string url, signature;
    // Sets the address and the signature together, so both always come from the same entry. If an
    // entry has a signature but no address, the next source tried overwrites both and a stray
    // signature is not paired with another file's address. An entry that is not an object changes
    // neither.
    auto take = [&](const Json& entry) {
        if (!entry.is_object()) return;
        url = text_member(entry, "url");
        signature = text_member(entry, "signature");
    };
    auto platforms = l.find("platforms");
    auto files = l.find("files");
    // Three places are tried in turn, each only while no address has been found: the `platforms`
    // map, the first element of `files`, then the listing's own top level.
    if (platforms != l.end() && platforms->is_object() && !platforms->empty()) {
        std::vector<std::pair<std::string, const Json*>> entries;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) entries.emplace_back(it.key(), &it.value());
        // Sorting by name makes the choice independent of the order in the listing. With "windows"
        // at a.zip, "any" at b.tar and "linux" at c.zip, the order is any, linux, windows, and
        // linux is taken as the first whose address ends in ".zip".
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // The first name in order stands when no address ends in ".zip"; the match minds case, so
        // ".ZIP" does not count.
        const Json* chosen = entries.front().second;
        for (const auto& [name, entry] : entries) {
            const std::string u = entry->is_object() ? text_member(*entry, "url") : std::string();
            if (u.size() >= 4 && u.ends_with(".zip")) {
                chosen = entry;
                break;
            }
        }
        take(*chosen);
    }
    if (url.empty() && files != l.end() && files->is_array() && !files->empty()) take(files->front());
    if (url.empty()) take(l);
    if (url.empty()) return finish(answer("nothing_published"), kNothingPublished);

    sc::ModelListing listing;
    // Capped before the cast: a first number above the signed range would otherwise turn negative
    // and look older than any installed model.
    listing.model_version = static_cast<int64_t>(std::min<uint64_t>(version->major, INT64_MAX));
    listing.url = url;
    listing.signature = signature;
    listing.notes = text_member(l, "notes");
    if (auto p = l.find("pub_date"); p != l.end() && p->is_string()) listing.pub_date = p->get<std::string>();
    // Comes before the version comparison, so a listing with a refused address is reported as
    // refused even when its model is no newer.
    if (auto ok = sc::refuse_foreign_url(url); !ok) return finish(answer("refused"), ok.error());

    // A model is known by its one number, the first of the listed version, as the install
    // knows it: a 3.1.0 over an installed 3 is model 3 again, which the install would refuse
    // after the whole download.
    if (listing.model_version <= installed) {
        // Names the installed version, not the listed one: with 4 installed and 3 on the shelf,
        // the answer is that v4 is the newest.
        Json j = answer("up_to_date");
        j["model_version"] = installed;
        return finish(std::move(j), fmt::format("Steward v{} is the newest model.", installed));
    }
    Json j = answer("available");
    j["listing"] = listing.to_json();
    // `pub_date` stays unset when it is missing or not a string, and the sentence then ends after
    // the version.
    return finish(std::move(j), fmt::format("A new Steward model is ready: v{}{}.", listing.model_version,
                                            listing.pub_date ? ", published " + *listing.pub_date : std::string()));
}

// Fetches the model the given listing names and hands it to install_model. The listing arrives as
// an argument and the shelf is not asked for it again, so nothing found out by an earlier check is
// relied on here.
Result<Json> steward_model_install(command::CallContext&, sc::ModelListing listing) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    auto client = sc::http_client();
    // Taken before the download starts. install_model uses it for the record and for the names of
    // its staging and discard folders, so all of them carry the start of the run, not its end.
    const uint64_t now = static_cast<uint64_t>(sc::now_unix());
    auto refused = [](std::string sentence) {
        Json j = answer("refused");
        j["sentence"] = std::move(sentence);
        return j;
    };
    // Key and address are tested before the fetch so that a refusal costs no download;
    // install_model tests both again for itself.
    if (!sc::model_key()) return refused(kNoKeySentence);
    if (auto ok = sc::refuse_foreign_url(listing.url); !ok) return refused(ok.error());
    const int64_t installed = installed_model_view(*home).model_version;
    const auto got = sc::fetch_shelf(client, listing.url, sc::kModelLimit, installed);
    using Kind = updater::FetchOutcome::Kind;
    if (got.kind == Kind::Refused) return refused(got.text);
    if (got.kind != Kind::Body) {
        Json j = answer("offline");
        j["sentence"] = offline_sentence();
        return j;
    }
    // The whole download is in memory at this point. install_model checks its signature and
    // contents before it makes a folder, and failures to write also come back as an outcome with a
    // sentence, so there is no separate error to handle.
    const auto outcome = sc::install_model(*home, got.body, listing, now);
    if (!outcome.installed) return refused(outcome.sentence);
    Json j = answer("installed");
    j["model_version"] = outcome.model_version;
    // The model just replaced, which is kept for going back. It is null after a first install, or
    // when the replaced model had no readable record.
    j["previous_version"] = core::or_null(outcome.previous_version);
    j["sentence"] = outcome.sentence;
    return j;
}

Result<Json> steward_model_go_back(command::CallContext&) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    const auto outcome = sc::go_back(*home, sc::now_unix());
    // `answer` takes its text by value, so `outcome.status` is still whole for the comparison that
    // follows.
    Json j = answer(outcome.status);
    // The other outcomes, "failed" and "nothing_to_go_back_to", carry 0 as the version, which is
    // no model, so the member is left out for them.
    if (outcome.status == "went_back") j["model_version"] = outcome.model_version;
    j["sentence"] = outcome.sentence;
    return j;
}

// Acts on the base through roll_back_base, where steward_model_go_back acts on the installed model
// through go_back; the two are separate steps back.
Result<Json> steward_model_rollback(command::CallContext&) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    const auto outcome = sc::roll_back_base(*home, sc::now_unix());
    Json j = answer(outcome.status);
    if (outcome.status == "rolled_back") j["model_version"] = outcome.model_version;
    // This answer has no `sentence`: the text goes under "reason" for a failure and under "note"
    // for any other status, so a reader must look at `status` first.
    j[outcome.status == "failed" ? "reason" : "note"] = outcome.text;
    return j;
}

}  // namespace

// The strings are the names the commands are called by, so changing one breaks its callers even
// though the code still compiles. Of the seven, only steward_model_install takes an argument.
void register_model_commands(command::CommandTable& table) {
    table.bind<&steward_model_status>("steward_model_status");
    table.bind<&steward_model_check>("steward_model_check");
    table.bind<&steward_model_rollback>("steward_model_rollback");
    table.bind<&steward_model_installed>("steward_model_installed");
    table.bind<&steward_model_check_now>("steward_model_check_now");
    table.bind<&steward_model_install>("steward_model_install");
    table.bind<&steward_model_go_back>("steward_model_go_back");
}

}  // namespace steward_adapter
