/*
 * Answers what the Everyday edition can do on this computer, and finds, downloads, checks and
 * unpacks a Summit release. The status answer works from the requested device and the adapter
 * names, and sends no request to the relay. Checking and installing both start from ask_relay,
 * which turns the relay's listing into one of three outcomes. An install then runs strictly in
 * order: address and key checks, a size-capped download into memory, signature, length and digest,
 * and only then unpacking and naming the restart program. A failed step ends the install with a
 * sentence for the user.
 */
#include "edition/edition.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <span>

#include "command/restart.h"
#include "core/result.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "platform/http_client.h"
#include "updates/staging.h"
#include "updates/update_commands.h"
#include "platform/data_home.h"
#include "governor/compute.h"
#include "updates/updater.h"

namespace edition {

namespace {

using core::Json;

// Given as the device status reason whatever was requested and whatever cards were found.
constexpr const char* kEverydayGpuNote =
    "The Everyday edition contains no GPU code path, so there is nothing here to switch on. Every photo is decoded and "
    "encoded on the processor. Real GPU work needs the CUDA runtime, which is what the Summit edition is for.";

// The default note; edition_status_json replaces it as soon as one adapter name matches.
constexpr const char* kNoNvidia =
    "Orrerium found no NVIDIA graphics card on this computer. A Summit edition would be the same app with an NVIDIA path "
    "added, and that path is not built today \u2014 so there is nothing here for it to use. Everyday is the right edition "
    "for this machine.";

// Takes its own copy of the name so that it can lower the ASCII letters in place. A product line
// is enough without the maker's name: "Quadro P2000" becomes "quadro p2000" and matches on
// "quadro".
bool names_nvidia(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name.find("nvidia") != std::string::npos || name.find("geforce") != std::string::npos ||
           name.find("quadro") != std::string::npos;
}

// Settings and adapters are read afresh on each call, so a changed setting shows in the next
// answer.
Result<Json> edition_status(command::CallContext& ctx) {
    const settings::ProcessingDevice requested = ctx.state.settings_copy().processing_device;
    return edition_status_json(requested, compute::list_gpu_adapters());
}

}  // namespace

// Names are kept as the system reports them, and duplicates stay: two identical cards give two
// entries.
std::vector<std::string> nvidia_adapters(const std::vector<platform::GpuAdapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters)
        if (names_nvidia(a.name)) out.push_back(a.name);
    return out;
}

governor::DeviceStatus everyday_gpu_note(settings::ProcessingDevice requested, std::vector<std::string> nvidia) {
    governor::DeviceStatus d;
    // Echoes the user's setting, so the screen can show "gpu" requested beside "cpu" effective.
    // Any value other than Gpu reads as "cpu".
    d.requested = requested == settings::ProcessingDevice::Gpu ? "gpu" : "cpu";
    d.effective = "cpu";
    d.gpu_selectable = false;
    d.reason = kEverydayGpuNote;
    d.nvidia_adapters = std::move(nvidia);
    return d;
}

Json edition_status_json(settings::ProcessingDevice requested, const std::vector<platform::GpuAdapter>& adapters) {
    const std::vector<std::string> nvidia = nvidia_adapters(adapters);
    std::string note = kNoNvidia;
    if (!nvidia.empty()) {
        std::string names;
        // The separator goes before every name but the first, so two cards read "A, B" with
        // nothing trailing.
        for (const auto& n : nvidia) names += (names.empty() ? "" : ", ") + n;
        note = "Found " + names +
               ". Orrerium has no graphics-card path today, so nothing in this build uses it. A Summit edition is where "
               "that would live, and it is not built.";
    }
    const std::string origin = updater::relay_endpoint().origin;
    Json out = Json::object();
    out["edition"] = "everyday";
    out["edition_label"] = "Orrerium Everyday";
    out["app_version"] = updater::kRunningVersion;
    out["upgrade_applies"] = true;
    // Follows from the adapter names alone; no driver or card model is looked at.
    out["summit_would_help"] = !nvidia.empty();
    out["nvidia_adapters"] = nvidia;
    out["nvidia_note"] = note;
    // Must stay the same path as summit_manifest_url, which is the one really fetched.
    out["manifest_url"] = origin + "/orreriumrelay/summit/latest.json";
    out["relay_base"] = origin + "/orreriumrelay/summit/";
    // The size figures here are fixed in the code. The real sizes of a release come from its
    // manifest, through check_summit.
    out["download_mb_estimate"] = 400;
    out["installed_mb_estimate"] = 1024;
    out["everyday_download_mb"] = 5;
    // An update is unpacked beside the program: administrator rights are needed only when
    // that folder is not the user's to write in.
    const auto folder = platform::Environment::from_process().program_dir;
    // An unknown folder counts as needing administrator rights, and so does one that access cannot
    // confirm as writable, for instance because it does not exist.
    out["needs_admin"] = folder.empty() || ::access(folder.c_str(), W_OK) != 0;
    Json device;
    governor::to_json(device, everyday_gpu_note(requested, nvidia));
    out["device"] = std::move(device);
    return out;
}

namespace {

constexpr const char* kSummitNotPublished =
    "The Summit edition has not been published yet. Orrerium asked the relay and found no release there, so there is "
    "nothing to download. This card will offer the download the moment one exists \u2014 nothing needs to be "
    "reinstalled to find out.";

std::string summit_manifest_url() { return updater::relay_endpoint().origin + "/orreriumrelay/summit/latest.json"; }

// Accepts only whole, non-negative JSON numbers. -1, 4096.5 and "4096" all give nothing, and so
// does 4096.0, because it is stored as a floating-point value.
std::optional<uint64_t> whole_bytes(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// The outcome of one question to the relay. The kind says which fields count: error for Error;
// listing, entry and manifest for Release; none for NotPublished. NotPublished is the default, so
// an early return means "nothing to offer".
struct SummitAsk {
    enum class Kind { NotPublished, Error, Release } kind = Kind::NotPublished;
    std::string error;
    updater::LatestManifest listing;
    updater::PlatformEntry entry;
    SummitManifest manifest;
};

// Fetches the listing and sorts the result into the three kinds. It downloads no release, so a
// plain check costs one small request.
SummitAsk ask_relay(updater::ShelfClient& client) {
    using Kind = updater::FetchOutcome::Kind;
    SummitAsk out;
    auto got = updater::block_on_fetch(client, summit_manifest_url(), 65536);
    // An answer that is only an HTTP status is treated like a missing listing; a fetch that failed
    // or was refused is an error with its text.
    if (got.kind == Kind::NotFound || got.kind == Kind::HttpStatus) return out;
    if (got.kind == Kind::Failed || got.kind == Kind::Refused) {
        out.kind = SummitAsk::Kind::Error;
        out.error = got.text;
        return out;
    }
    if (core::trim_ascii_space(got.body).empty()) return out;  // 204, or an empty listing
    auto listing = updater::read_listing(got.body);
    if (!listing) {
        out.kind = SummitAsk::Kind::Error;
        out.error = "the Summit listing could not be read (" + listing.error() + ")";
        return out;
    }
    auto order = updater::compare_versions(listing->version, updater::kRunningVersion);
    if (!order) {
        out.kind = SummitAsk::Kind::Error;
        out.error = order.error();
        return out;
    }
    const updater::PlatformEntry* entry = listing->platform(updater::kPlatformKey);
    // Only a strictly newer version with an entry for this platform is an offer. If the listing
    // names the running version, the order is 0 and the outcome stays NotPublished.
    if (*order <= 0 || !entry) return out;
    out.kind = SummitAsk::Kind::Release;
    // The entry is copied before the listing is moved below, because the pointer came from that
    // listing.
    out.entry = *entry;
    // The body is parsed a second time to reach the orrerium_summit member. Exceptions are off: a
    // failed parse gives a value that is no object, which read_summit_manifest turns into an empty
    // manifest.
    out.manifest = read_summit_manifest(Json::parse(got.body, nullptr, false));
    out.listing = std::move(*listing);
    return out;
}

std::string mb(uint64_t bytes) { return std::to_string((bytes + 524288) / 1048576); }

std::string blake3_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Json progress(uint32_t pct, std::string label, bool done) {
    Json j = Json::object();
    j["pct"] = pct;
    j["label"] = std::move(label);
    j["done"] = done;
    return j;
}

Result<Json> summit_check(command::CallContext&) { return check_summit(); }

// The lambda holds ctx by reference, which works because install_summit calls it only while this
// call is still running.
Result<Json> summit_install(command::CallContext& ctx) {
    auto program = install_summit([&ctx](const Json& p) { ctx.host.emit("summit_upgrade_progress", p); },
                                  update_commands::program_dir());
    if (!program) return fail(std::move(program.error()));
    Json out = Json::object();
    out["program"] = core::path_text(*program);
    return out;
}

}  // namespace

// Each field is read on its own, so one bad value does not discard the others. Absent is not
// harmless later: install_summit refuses a release without download_bytes or blake3.
SummitManifest read_summit_manifest(const Json& listing) {
    SummitManifest m;
    if (!listing.is_object()) return m;
    auto it = listing.find("orrerium_summit");
    if (it == listing.end() || !it->is_object()) return m;
    const Json& o = *it;
    if (auto v = o.find("download_bytes"); v != o.end()) m.download_bytes = whole_bytes(*v);
    if (auto v = o.find("installed_bytes"); v != o.end()) m.installed_bytes = whole_bytes(*v);
    if (auto v = o.find("blake3"); v != o.end() && v->is_string()) {
        std::string d(core::trim_ascii_space(v->get<std::string>()));
        // Lowered because install_summit compares digests as plain text. The cast to unsigned char
        // is needed: tolower is undefined for negative char values.
        for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // 32 bytes written in hexadecimal make 64 digits. Any other length or character leaves the
        // checksum absent.
        const bool hex = d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        if (hex) m.blake3 = d;
    }
    if (auto v = o.find("requires_nvidia"); v != o.end() && v->is_boolean()) m.requires_nvidia = v->get<bool>();
    // Trimming only decides whether the text is blank; the value is stored as it was written.
    if (auto v = o.find("min_driver"); v != o.end() && v->is_string() && !core::trim_ascii_space(v->get<std::string>()).empty())
        m.min_driver = v->get<std::string>();
    return m;
}

Json check_summit() {
    auto client = updater::shelf_client(std::nullopt);
    SummitAsk ask = ask_relay(client);
    if (ask.kind == SummitAsk::Kind::NotPublished) return Json{{"status", "coming_soon"}, {"note", kSummitNotPublished}};
    if (ask.kind == SummitAsk::Kind::Error) return Json{{"status", "error"}, {"message", ask.error}};
    // An absent value becomes an explicit null, so the offer has the same keys for every release.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json offer = Json::object();
    offer["version"] = ask.listing.version;
    offer["notes"] = ask.listing.notes;
    offer["url"] = ask.entry.url;
    offer["download_bytes"] = opt(ask.manifest.download_bytes);
    offer["installed_bytes"] = opt(ask.manifest.installed_bytes);
    offer["requires_nvidia"] = ask.manifest.requires_nvidia;
    offer["min_driver"] = opt(ask.manifest.min_driver);
    return Json{{"status", "available"}, {"offer", std::move(offer)}};
}

// Asks the relay again instead of relying on an earlier check, so the entry, signature and
// manifest used here come from one listing. Nothing touches the disk until every check on the
// downloaded bytes has passed.
Result<std::filesystem::path> install_summit(const Emit& emit, const std::filesystem::path& program_dir) {
    auto client = updater::shelf_client(std::nullopt);
    SummitAsk ask = ask_relay(client);
    if (ask.kind == SummitAsk::Kind::NotPublished) return fail(kSummitNotPublished);
    if (ask.kind == SummitAsk::Kind::Error) return fail(ask.error);
    const std::string& url = ask.entry.url;
    const std::string prefix = updater::relay_endpoint().origin + "/orreriumrelay/summit/";
    // The prefix ends in a slash and includes the origin, so another host or a sibling folder
    // fails. The ".." test catches an address that starts correctly and then climbs out, such as
    // one ending "/summit/../other".
    if (!url.starts_with(prefix) || url.find("..") != std::string::npos)
        return fail("The Summit listing points somewhere Orrerium does not download from (" + url +
                    "). Nothing was installed.");
    // Tested before the download, since without a key the signature could not be checked
    // afterwards.
    if (!updater::has_update_key())
        return fail("This copy of Orrerium was built without a release key, so it cannot check the Summit edition's "
                    "signature and will not download it. Nothing was installed.");
    const SummitManifest& m = ask.manifest;
    // The manifest can lower the cap but not raise it: a promise of 300000000 bytes caps the
    // download there, while a promise of 2 GiB or none leaves kSummitLimit.
    const uint64_t limit = std::min(m.download_bytes.value_or(kSummitLimit), kSummitLimit);

    emit(progress(0, "Starting download\u2026", false));
    std::string body;
    std::optional<uint64_t> total;
    bool too_large = false;
    platform::HttpRequest request;
    request.url = url;
    request.on_head = [&](const platform::HttpAnswer& head) {
        total = head.content_length;
        // An announced length over the cap ends the download before its body is collected. The
        // flag keeps the reason for the check after send.
        if (total && *total > limit) {
            too_large = true;
            return false;
        }
        return true;
    };
    request.on_piece = [&](std::string_view piece) {
        // Tested before appending, so the body in memory never passes the cap even when the length
        // was not announced or was wrong.
        if (body.size() + piece.size() > limit) {
            too_large = true;
            return false;
        }
        body.append(piece);
        const uint64_t count = body.size();
        uint32_t pct = 0;
        std::string label = "Downloading\u2026 " + mb(count) + " MB";
        if (total) {
            // A total of zero would divide by zero. Multiplying first keeps the fraction: 50 MB of
            // 200 MB gives 25. With the body capped at 1 GiB the product fits easily in 64 bits,
            // and min holds the figure at 100 if more arrives than announced.
            pct = *total == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(100, count * 100 / *total));
            label += " of " + mb(*total) + " MB";
        }
        emit(progress(pct, label, false));
        return true;
    };
    platform::HttpLimits limits;
    limits.connect_timeout = std::chrono::seconds(20);
    limits.read_timeout = std::chrono::seconds(120);
    // A relay that sends a byte now and then is never silent for the read timeout: the whole
    // download has a deadline too, one a slow line still meets for the largest archive allowed.
    limits.total_timeout = updater::whole_request_deadline(limit);
    auto refused = [](const std::string& text) {
        return fail("Download or signature check failed: " + text + ". Nothing was installed.");
    };
    if (!client) return fail(client.error());
    auto answer = (*client)->send(request, limits);
    if (!answer) return refused(answer.error().text());
    if (answer->status < 200 || answer->status > 299)
        return refused("`Download request failed with status: " + std::to_string(answer->status) + "`");
    // The address the answer reports is checked as well, not only the one requested.
    if (auto ok = updater::require_shelf_url(answer->url); !ok) return refused(ok.error());
    if (too_large) return refused("the download passed the " + std::to_string(limit) + "-byte limit Orrerium accepts");
    // An empty body skips the signature so that it gets its own sentence further down; it is still
    // refused there.
    if (!body.empty()) {
        if (auto ok = updater::verify_signature(body, ask.entry.signature, updater::update_public_key()); !ok)
            return refused(ok.error());
        // A valid signature alone does not tie the bytes to the listed version. Without this, a
        // correctly signed older release could be installed under a newer number.
        if (!updater::signed_for_version(ask.entry.signature, ask.listing.version))
            return refused("its signature does not say it is version " + ask.listing.version);
    }
    emit(progress(100, "Checking the download\u2026", false));
    // From here a refusal also ends the progress display with done set. The sentence is emitted
    // first because the return moves it away.
    auto refuse_checked = [&](std::string sentence) {
        emit(progress(100, sentence, true));
        return fail(std::move(sentence));
    };
    if (body.empty()) return refuse_checked("The download was empty. Nothing was installed.");
    if (!m.download_bytes)
        return refuse_checked("This Summit release's manifest is missing its integrity block (orrerium_summit.download_bytes). "
                              "Orrerium will not install a file it cannot check. Nothing was installed.");
    if (!m.blake3)
        return refuse_checked("This Summit release's manifest is missing its checksum (orrerium_summit.blake3). Orrerium will "
                              "not install a file it cannot check. Nothing was installed.");
    // The cap is never above the promised size, so a mismatch here means the download is shorter
    // than promised, for example 990 bytes of 1000.
    if (body.size() != *m.download_bytes)
        return refuse_checked("The download is " + std::to_string(body.size()) + " bytes but the manifest promised " +
                              std::to_string(*m.download_bytes) + ". Nothing was installed.");
    const std::string digest = blake3_of(body);
    if (digest != *m.blake3)
        return refuse_checked("The download does not match its checksum. Expected " + *m.blake3 + ", got " + digest +
                              ". Nothing was installed.");
    emit(progress(100, "Verified. Unpacking the Summit edition\u2026", true));
    if (program_dir.empty()) return fail("The Summit edition would not start: the folder Orrerium runs from cannot be found");
    // The version is part of the name handed to unpack_release: listing 2.1.0 gives
    // "summit-2.1.0".
    auto program = staging::unpack_release(body, program_dir, "summit-" + ask.listing.version);
    if (!program) return fail("The Summit edition would not start: " + program.error());
    // Set only after unpacking succeeded, so a failed install leaves the restart program as it
    // was.
    command::set_restart_program(*program);
    return *program;
}

// The bound functions have internal linkage, so other code reaches them through these command
// names.
void register_commands(command::CommandTable& table) {
    table.bind<&edition_status>("edition_status");
    table.bind<&summit_check>("summit_check");
    table.bind<&summit_install>("summit_install");
}

}  // namespace edition
