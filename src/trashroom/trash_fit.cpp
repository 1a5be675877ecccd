/*
 * Weighs a batch of files against the Trash of each volume they lie on, and folds the answer into
 * the plan for deleting a vault's folder. read_bin_policy walks the paths, sums their bytes per
 * mount point, asks the probe for each volume's size and Trash usage, and keeps the worst verdict
 * with a text for the user. vault_delete_fit runs that for one folder and joins it with the
 * cooling-off record, and to_json shapes the result. Volume facts come only through BinProbe,
 * while the sizes of the batch's files are read straight from the disk.
 */
#include "trashroom/trash_fit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/mounts.h"
#include "platform/trash.h"
#include "vaults/delete_cooling.h"

namespace trashroom {

namespace fs = std::filesystem;

namespace {

// Signed 128-bit, because the result goes below zero when the batch is too large, where uint64_t
// would wrap. With 10 GiB of room, a 9 GiB batch leaves exactly 0 once the 1 GiB margin is taken,
// which still counts as fitting; one byte more gives -1.
__int128 room_minus_need(uint64_t room, uint64_t bytes) {
    return static_cast<__int128>(room) - static_cast<__int128>(bytes) - static_cast<__int128>(kSafetyMargin);
}

}  // namespace

std::string_view verdict_name(BinVerdict v) {
    switch (v) {
        case BinVerdict::FITS: return "FITS";
        case BinVerdict::WILL_NOT_FIT: return "WILL_NOT_FIT";
        case BinVerdict::NO_BIN_ON_VOLUME: return "NO_BIN_ON_VOLUME";
    }
    // Reached only by a value outside the enum, which then reads as the strictest verdict.
    return "NO_BIN_ON_VOLUME";
}

std::string gib_text(long double bytes) { return fmt::format("{:.2f} GiB", static_cast<double>(bytes / 1073741824.0L)); }

// ---- the system look-ups

SystemBinProbe::SystemBinProbe(platform::VolumeRoots roots, fs::path home_trash, uid_t uid)
    : roots_(std::move(roots)), home_trash_(std::move(home_trash)), uid_(uid) {}

// The path is made canonical first and then matched against a mount table read anew on each call,
// so a drive mounted since the last call is seen. An empty canonical form, an unreadable table and
// no matching mount all give nullopt, which callers treat as a path without a Trash.
std::optional<std::string> SystemBinProbe::volume_of_path(const fs::path& path) const {
    const std::string canonical = platform::canonical_absolute(path.string());
    if (canonical.empty()) return std::nullopt;
    auto table = platform::read_mount_table(roots_.system);
    if (!table) return std::nullopt;
    auto mount = platform::mount_holding(*table, canonical);
    if (!mount) return std::nullopt;
    return mount->mount_point;
}

Result<fs::path> SystemBinProbe::trash_folder(const std::string& root) const {
    return platform::trash_folder_for_mount(platform::TrashPlaces{roots_, home_trash_, uid_}, root);
}

Result<BinUsage> SystemBinProbe::query_bin_usage(const fs::path& trash) const {
    BinUsage usage;
    const fs::path files = trash / "files";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(files, ec))) return usage;  // an empty Trash not made yet
    // Items are the direct children of "files", while bytes add up the regular files at every
    // depth below it. A trashed folder holding three 10-byte files is 1 item and 30 bytes.
    fs::directory_iterator top(files, ec);
    if (ec) return fail(fmt::format("could not read the Trash {}: {}", trash.string(), ec.message()));
    for (; top != fs::directory_iterator(); top.increment(ec)) {
        if (ec) break;
        ++usage.items;
    }
    // Best effort: folders the user may not enter and entries whose size cannot be read add
    // nothing, rather than failing the whole look-up.
    fs::recursive_directory_iterator it(files, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        const auto st = it->symlink_status(e);
        if (e || !fs::is_regular_file(st)) continue;
        const auto size = it->file_size(e);
        if (!e) usage.bytes += size;
    }
    return usage;
}

Result<uint64_t> SystemBinProbe::volume_size(const std::string& root) const {
    auto space = platform::space_of(root);
    if (!space) return fail(fmt::format("could not size the volume {}", root));
    return space->total_bytes;
}

fs::path home_trash_folder() { return platform::home_trash_folder(); }

SystemBinProbe system_probe() { return SystemBinProbe(platform::volume_roots(), home_trash_folder(), ::getuid()); }

// ---- the fit report

void collect_files_under(const fs::path& path, std::vector<FileEntry>& into, uint64_t& unreadable) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // The status is that of the link itself, so a dangling link passes this test and is listed
    // below as an entry of 0 bytes.
    if (ec || !fs::exists(st)) {
        ++unreadable;
        return;
    }
    if (!fs::is_directory(st)) {
        // A file, or a link (which goes to the Trash as the link itself).
        uint64_t bytes = 0;
        if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(path, ec);
            if (!ec) bytes = size;
        }
        into.push_back({path, bytes});
        return;
    }
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        const auto s = it->symlink_status(e);
        // Folders add no entry of their own and links inside a folder are left out. What remains
        // is regular files and special ones; a socket or a pipe is listed with 0 bytes.
        if (e || fs::is_directory(s) || fs::is_symlink(s)) continue;
        uint64_t bytes = 0;
        if (fs::is_regular_file(s)) {
            const auto size = it->file_size(e);
            if (!e) bytes = size;
        }
        into.push_back({it->path(), bytes});
    }
}

VolumeQuota volume_quota_facts(const BinProbe& probe, const std::string& root) {
    VolumeQuota q;
    q.root = root;
    // A size that cannot be read leaves volume_bytes, and so quota_bytes, at 0. read_bin_policy
    // then finds no room and answers WILL_NOT_FIT even for an empty batch, instead of assuming
    // space.
    if (auto size = probe.volume_size(root)) q.volume_bytes = *size;
    auto trash = probe.trash_folder(root);
    if (!trash) {
        q.no_bin = true;
        q.quota_source = QuotaSource::NoBin;
        return q;
    }
    q.trash = trash->string();
    if (auto usage = probe.query_bin_usage(*trash)) {
        q.used_bytes = usage->bytes;
        q.used_items = usage->items;
    }
    // The Trash keeps whatever is renamed into it until the user empties it: its only limit
    // is the volume itself. A volume whose size cannot be read has no room on record.
    q.quota_bytes = q.volume_bytes;
    q.quota_source = QuotaSource::MaxCapacity;
    return q;
}

Result<VolumeQuota> bin_fit_for_path(const BinProbe& probe, const fs::path& path) {
    const auto root = probe.volume_of_path(path);
    if (!root) return fail(fmt::format("{} has no volume behind it \u2014 there is no Trash for it", path.string()));
    return volume_quota_facts(probe, *root);
}

BinFitReport read_bin_policy(const std::vector<fs::path>& paths, const BinProbe& probe) {
    struct Tally {
        uint64_t files = 0;
        uint64_t bytes = 0;
    };
    BinFitReport report;
    // Paths on the same volume share one tally because they compete for the same room: two 5 GiB
    // folders on one mount are judged as 10 GiB. The ordered map also puts the volumes in mount
    // point order.
    std::map<std::string, Tally> by_root;
    std::optional<std::string> first_without_volume;
    uint64_t without_volume = 0;
    for (const auto& path : paths) {
        std::vector<FileEntry> files;
        collect_files_under(path, files, report.unreadable);
        const auto root = probe.volume_of_path(path);
        if (!root) {
            // A path with nothing to delete, such as an empty folder, does not turn the verdict
            // into NO_BIN_ON_VOLUME.
            if (!files.empty()) {
                if (!first_without_volume) first_without_volume = path.string();
                ++without_volume;
            }
            continue;
        }
        Tally& t = by_root[*root];
        for (const auto& f : files) {
            t.files += 1;
            t.bytes += f.bytes;
        }
    }
    for (const auto& [root, tally] : by_root) {
        VolumeFit fit;
        fit.quota = volume_quota_facts(probe, root);
        fit.files = tally.files;
        fit.bytes = tally.bytes;
        // Subtracting only when the quota is the larger gives 0 for a Trash that holds more than
        // the recorded size, where the unsigned difference would wrap to a huge room.
        const uint64_t room = fit.quota.quota_bytes > fit.quota.used_bytes ? fit.quota.quota_bytes - fit.quota.used_bytes : 0;
        fit.spare = room_minus_need(room, tally.bytes);
        // no_bin is tested before spare: without a Trash the quota is 0, so spare is negative and
        // the volume would otherwise read as WILL_NOT_FIT.
        if (fit.quota.no_bin) fit.verdict = BinVerdict::NO_BIN_ON_VOLUME;
        else if (fit.spare < 0) fit.verdict = BinVerdict::WILL_NOT_FIT;
        else fit.verdict = BinVerdict::FITS;
        report.total_files += tally.files;
        report.total_bytes += tally.bytes;
        report.verdict = std::max(report.verdict, fit.verdict);
        report.volumes.push_back(std::move(fit));
    }
    // All paths without a volume share one entry, named after the first of them. Its files field
    // holds the number of such paths, and they add nothing to the report's totals.
    if (first_without_volume) {
        VolumeFit fit;
        fit.quota.root = *first_without_volume;
        fit.quota.no_bin = true;
        fit.quota.quota_source = QuotaSource::NoBin;
        fit.files = without_volume;
        fit.verdict = BinVerdict::NO_BIN_ON_VOLUME;
        report.verdict = BinVerdict::NO_BIN_ON_VOLUME;
        report.volumes.push_back(std::move(fit));
    }

    std::string text;
    switch (report.verdict) {
        case BinVerdict::FITS:
            text = fmt::format("{} file(s), {}, all fit the Trash. ", report.total_files, gib_text(report.total_bytes));
            break;
        case BinVerdict::WILL_NOT_FIT:
            text = fmt::format("{} file(s), {}, will NOT fit the Trash. ", report.total_files,
                               gib_text(report.total_bytes));
            break;
        case BinVerdict::NO_BIN_ON_VOLUME:
            text = "at least one of these paths is on a volume with NO Trash \u2014 anything deleted there is gone for "
                   "good. ";
            break;
    }
    // A negative spare is printed with its sign turned, as a shortage that includes the margin.
    // Short by 1.50 GiB with a 1 GiB margin means the files themselves exceed the room by 0.50
    // GiB.
    for (const auto& v : report.volumes) {
        if (v.verdict == BinVerdict::NO_BIN_ON_VOLUME)
            text += fmt::format("[{}: no Trash on this volume] ", v.quota.root);
        else if (v.verdict == BinVerdict::FITS)
            text += fmt::format("[{}: quota {}, already used {}, this run needs {} \u2014 {} to spare beyond the {} "
                                "reserved safety margin] ",
                                v.quota.root, gib_text(v.quota.quota_bytes), gib_text(v.quota.used_bytes),
                                gib_text(v.bytes), gib_text(static_cast<long double>(v.spare)), gib_text(v.margin));
        else
            text += fmt::format("[{}: quota {}, already used {}, this run needs {} \u2014 short by {}, of which {} is "
                                "the reserved safety margin] ",
                                v.quota.root, gib_text(v.quota.quota_bytes), gib_text(v.quota.used_bytes),
                                gib_text(v.bytes), gib_text(static_cast<long double>(-v.spare)), gib_text(v.margin));
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.pop_back();
    report.explanation = std::move(text);
    return report;
}

// ---- deleting a vault's folder

void to_json(core::Json& j, const VaultDeletePlan& plan) {
    core::Json cooling;
    // Only the fields that hold for the state are sent: the start once there is one, the remaining
    // seconds while waiting. A reader must look at the state before reading either.
    switch (plan.state) {
        case CoolingState::not_started: cooling = core::Json{{"state", "not_started"}}; break;
        case CoolingState::waiting:
            cooling = core::Json{{"state", "waiting"},
                                {"started_at", plan.started_at},
                                {"remaining_seconds", plan.remaining_seconds}};
            break;
        case CoolingState::ready: cooling = core::Json{{"state", "ready"}, {"started_at", plan.started_at}}; break;
    }
    j = core::Json{
        {"space",
         {{"verdict", verdict_name(plan.verdict)}, {"explanation", plan.explanation}, {"total_bytes", plan.total_bytes}}},
        {"cooling_off", std::move(cooling)},
        {"recycle_allowed", plan.recycle_allowed},
        {"rename_aside_suggestion",
         core::or_null(plan.rename_aside_suggestion)},
        {"rename_aside_recommended", plan.rename_aside_recommended},
    };
}

VaultDeletePlan vault_delete_fit(const fs::path& folder, const std::optional<fs::path>& cooling_dir,
                                 const std::string& vault_key, int64_t now, const std::string& today,
                                 const BinProbe& probe, const std::string& vault_id) {
    VaultDeletePlan plan;
    const BinFitReport fit = read_bin_policy({folder}, probe);
    plan.explanation = fit.explanation;
    plan.total_bytes = fit.total_bytes;
    plan.verdict = fit.verdict;

    // started stays empty, and the state not_started, when any step comes up short: no folder, no
    // readable record, no entry under the key, or an entry with another vault id. A lost record
    // can therefore hold a deletion back but not allow one.
    std::optional<int64_t> started;
    if (cooling_dir)
        if (auto file = vaults::load_delete_cooling(*cooling_dir))
            if (auto it = file->vaults.find(vault_key); it != file->vaults.end() && it->second.vault_id == vault_id)
                started = it->second.started_at;
    if (started) {
        plan.started_at = *started;
        // Signed on purpose: a start in the future keeps the vault waiting until a full
        // day after that start.
        const __int128 elapsed = static_cast<__int128>(now) - *started;
        // The test is inclusive, so the wait is over at exactly kCoolingSeconds. If the record
        // starts 600 seconds ahead of now, elapsed is -600 and remaining comes to kCoolingSeconds
        // + 600.
        if (elapsed >= vaults::kCoolingSeconds) {
            plan.state = CoolingState::ready;
        } else {
            plan.state = CoolingState::waiting;
            const __int128 remaining = static_cast<__int128>(*started) + vaults::kCoolingSeconds - now;
            // remaining is above 0 here because elapsed fell short of the wait, so only the upper
            // end needs a cap before narrowing to 64 bits.
            plan.remaining_seconds = remaining > INT64_MAX ? INT64_MAX : static_cast<int64_t>(remaining);
        }
    }

    if (auto target = vaults::rename_aside_target(folder, today)) plan.rename_aside_suggestion = target->string();
    // Both conditions are needed: a finished wait does not help a folder that will not fit, and a
    // folder that fits must still wait. Moving aside is recommended on the fit alone, whatever the
    // state of the wait.
    plan.recycle_allowed = plan.state == CoolingState::ready && plan.verdict == BinVerdict::FITS;
    plan.rename_aside_recommended = plan.verdict != BinVerdict::FITS;
    return plan;
}

}  // namespace trashroom
