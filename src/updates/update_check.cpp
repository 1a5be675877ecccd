/*
 * Decides whether a newer release is on offer and returns each result as a JSON object whose
 * `status` tells the caller which other keys to expect. A check passes through the folder lookup,
 * the stamp and the switch before any request is made; then the listing is fetched, parsed,
 * compared with the running version and narrowed to this platform's entry. The stamp file is the
 * only state carried from one check to the next, and it is written after the request, whatever the
 * answer was.
 */
#include "updates/update_check.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/result.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/own_files.h"
#include "updates/updater.h"

namespace update_check {

namespace fs = std::filesystem;
using core::Json;

namespace {

int64_t clock_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is stored as 0.
    return s < 0 ? 0 : s;
}

const char* kNotPublished =
    "Orrerium asked the release shelf and found nothing published there yet, so there is nothing to download. Nothing "
    "needs reinstalling to find out when there is \u2014 this check will simply start answering.";

std::string disabled_note() {
    return std::string("Automatic update checks are switched off, so Orrerium did not ask. Turn them back on at Settings "
                       "\u2192 ") +
           kSwitchScreen + " \u2192 Checking for updates.";
}

// True for an empty body as well, since the loop then finds nothing to reject.
bool blank(const std::string& body) {
    for (char c : body)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

Json offline(std::string reason) { return Json{{"status", "offline"}, {"reason", std::move(reason)}}; }
Json malformed(std::string reason) { return Json{{"status", "malformed"}, {"reason", std::move(reason)}}; }

// Steps 7 and 8: the fetch and the reading of the listing.
Json ask_shelf(updater::ShelfClient& client) {
    using Kind = updater::FetchOutcome::Kind;
    const std::string url = updater::relay_endpoint().origin + updater::kListingPath;
    auto got = updater::block_on_fetch(client, url, kListingLimit);
    switch (got.kind) {
    case Kind::NotFound: return Json{{"status", "not_published"}, {"note", kNotPublished}};
    case Kind::HttpStatus:
        return offline("The release shelf answered " + std::to_string(got.status) +
                       ". Orrerium could not find out whether there is a new version.");
    case Kind::Failed:
        return offline("Orrerium could not reach the release shelf (" + got.text +
                       "). This is what it looks like with no internet connection, and nothing is wrong with your library.");
    // The text of a refusal is passed on as the whole reason, while the text of a failure above is
    // set inside a longer sentence.
    case Kind::Refused: return offline(got.text);
    case Kind::Body: break;
    }
    auto listing = updater::read_listing(got.body);
    if (!listing) {
        // Blankness is tested only once parsing has failed, so an empty answer reads as nothing
        // published and not as a broken listing.
        if (blank(got.body)) return Json{{"status", "not_published"}, {"note", kNotPublished}};
        return malformed("The release shelf answered with something that is not a release listing (" + listing.error() +
                         "). Nothing was downloaded.");
    }
    // The sign describes the listing relative to the running version: zero is up to date, negative
    // means the shelf offers something older, and only a positive result goes on to the platform
    // entry.
    auto order = updater::compare_versions(listing->version, updater::kRunningVersion);
    if (!order) return malformed(order.error());
    if (*order == 0) return Json{{"status", "up_to_date"}, {"running", updater::kRunningVersion}};
    if (*order < 0)
        return Json{{"status", "regression"}, {"running", updater::kRunningVersion}, {"offered", listing->version}};
    const updater::PlatformEntry* entry = listing->platform(updater::kPlatformKey);
    if (!entry)
        return Json{{"status", "platform_missing"},
                    {"platform", updater::kPlatformKey},
                    {"note", "Version " + listing->version +
                                 " is published, but not for this kind of computer (" + updater::kPlatformKey +
                                 "). Orrerium will not install a build that was not made for it."}};
    if (auto ok = updater::check_release_url(entry->url); !ok) return malformed(ok.error());
    // Only the presence of a signature is tested here, so one made of spaces is turned away; the
    // proof against the release key belongs to staging. The offer below carries the signature
    // untrimmed.
    if (core::trim_ascii_space(entry->signature).empty())
        return malformed("Version has no signature in the release listing. Orrerium will not download a build nobody signed.");
    Json offer = Json::object();
    offer["version"] = listing->version;
    offer["notes"] = listing->notes;
    offer["pub_date"] = listing->pub_date ? Json(*listing->pub_date) : Json(nullptr);
    offer["url"] = entry->url;
    offer["signature"] = entry->signature;
    return Json{{"status", "available"}, {"offer", std::move(offer)}};
}

}  // namespace

std::optional<int64_t> read_stamp(const fs::path& updates_dir) {
    std::ifstream in(updates_dir / "check-stamp.json", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file over 4096 bytes counts as no stamp, which makes a check due.
    if (text.size() > 4096) return std::nullopt;
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    auto it = doc->value.find("last_check_unix");
    // A fraction, a string or null is no stamp either; only a JSON integer is taken.
    if (it == doc->value.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

void write_stamp(const fs::path& updates_dir, int64_t unix_seconds) {
    // Failures here and below are dropped: the check's outcome still stands, but without a new
    // stamp the next check may ask again sooner.
    if (!platform::ensure_folder(updates_dir)) return;
    if (auto folder = platform::OwnFolder::open(updates_dir))
        (void)folder->write_file("check-stamp.json", Json{{"last_check_unix", unix_seconds}}.dump(2));
}

Json check_for_update(bool auto_update_check, const Result<fs::path>& updates_dir, bool force, int64_t now_unix) {
    if (!updates_dir) return offline(updates_dir.error());
    const auto stamp = read_stamp(*updates_dir);
    // With a stamp of 1000000, a check at 1086399 is 86399 seconds later and not due, while one at
    // 1086400 is. A stamp later than now is ignored, so a clock that was once set ahead cannot
    // hold checks back. `force` skips this wait but not the switch below.
    if (!force && stamp && *stamp <= now_unix && now_unix - *stamp < kIntervalSeconds)
        return Json{{"status", "not_due"}, {"last_check_unix", *stamp}, {"next_due_unix", *stamp + kIntervalSeconds}};
    auto client = updater::shelf_client(std::nullopt);
    if (!auto_update_check) return Json{{"status", "disabled"}, {"note", disabled_note()}};
    Json outcome = ask_shelf(client);
    // The clock is read again because the fetch may have taken a while, so the interval runs from
    // the end of the attempt and not from `now_unix`.
    write_stamp(*updates_dir, clock_now());
    return outcome;
}

Json disclosure() {
    // Taken from the same endpoint that the check asks, so the address shown to the user matches
    // the one contacted.
    const std::string origin = updater::relay_endpoint().origin;
    Json out = Json::object();
    out["origin"] = origin;
    out["manifest_url"] = origin + updater::kListingPath;
    // Equals `kIntervalSeconds` / 3600, 86400 / 3600 = 24. This number and "Once a day" in the
    // sentence are written by hand, so change them together with that constant.
    out["interval_hours"] = 24;
    out["sentence"] =
        "Checking for a new version of Orrerium. Once a day, Orrerium asks " + origin +
        " for one small file that says which version is the newest. The request carries nothing Orrerium chose to put in "
        "it \u2014 no photo, no file name, no path, no version number, not even an id \u2014 and the comparison with the "
        "version you are running happens on this computer, after the answer arrives. Like any request to any website it "
        "does reveal this computer's internet address to that server, which is why it is listed here. This is ON unless "
        "you turn it off, at Settings \u2192 " +
        std::string(kSwitchScreen) +
        " \u2192 \u201cChecking for updates\u201d, and turning it off stops the request being made at all.";
    return out;
}

}  // namespace update_check
