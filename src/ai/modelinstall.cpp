/*
 * Carries one model from its catalog entry to a working install. install_model settles the
 * licence, the hub's listing, the plan and the disk space before the first file is fetched, then
 * marks the model untried, fetches and records file after file, and clears the mark once the trial
 * has passed. The progress struct `p` is shared by these steps: they change and publish it, and
 * fetch_file writes its byte counters into the same struct. download_body wraps this as the body
 * of a download job and connects it to the stop and pause flags.
 */
#include "ai/modelinstall.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/data_home.h"
#include "platform/own_files.h"

#include "ai/installplan.h"
#include "ai/modelfetch.h"
#include "core/utf8.h"

namespace modelinstall {

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

// Tests against the room left above b, because a + b would already have wrapped. A sum too big
// stays at the maximum, so a huge plan cannot look small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// One slot for the whole process, built on first use. install_model reads it without a lock, so
// the observer is set before an install starts.
std::function<void()>& placed_slot() {
    static std::function<void()> slot;
    return slot;
}

// What a stop leaves: nothing of the model, or the files that were here before the run started
// (a run removes only what it wrote), said with their count and size as they stand on disk.
std::string stopped_sentence(const fs::path& models, const aicatalog::CatalogModel& model) {
    const std::string name(model.name);
    uint64_t count = 0, bytes = 0;
    if (auto folder = platform::OwnFolder::open(models, std::string(model.id)); folder)
        for (const auto& file : model.files)
            if (auto st = folder->look(file.file_name); st && S_ISREG(st->st_mode)) {
                ++count;
                bytes += static_cast<uint64_t>(st->st_size);
            }
    if (count == 0)
        return fmt::format("Stopped, and everything this download had written was removed. “{}” is not installed and "
                           "no space is being used by it.",
                           name);
    // Below 1048576 the exact bytes are given, since a small file would read “0 MB”; 1500000 bytes
    // reads “1 MB”.
    const std::string size = bytes < 1048576 ? fmt::format("{} bytes", bytes)
                                             : fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
    return fmt::format("Stopped, and everything this download had written was removed. “{}” is not installed: {} of its "
                       "files ({}) {} already here before this download started and {} still on this computer. Remove "
                       "the model on the AI page to free that space.",
                       name, count, size, count == 1 ? "was" : "were", count == 1 ? "is" : "are");
}

}  // namespace

void observe_file_placed(std::function<void()> observer) { placed_slot() = std::move(observer); }

// Each return below comes after running is set to false and published, so a watcher sees how the
// run ended and not one that seems to hang.
aidownload::Outcome install_model(const InstallRun& run) {
    const auto& model = run.model;
    const std::string name(model.name);
    aidownload::InstallProgress p;
    auto publish = [&] {
        if (run.publish) run.publish(p);
    };
    auto fail_install = [&](std::string sentence) -> aidownload::Outcome {
        p.running = false;
        p.phase = "failed";
        p.message = sentence;
        p.error = sentence;
        publish();
        return aidownload::Failed{std::move(sentence)};
    };

    p.running = true;
    p.model_id = std::string(model.id);
    p.model_name = name;
    p.phase = "preparing";
    p.file_count = model.files.size();
    p.message = fmt::format("Asking {} what “{}” contains…", run.hub_base, name);
    publish();

    if (auto licence = installplan::check_licence(model.licence); !licence)
        return fail_install(fmt::format("Orrerium will not download “{}”: {}", name, licence.error()));

    // A snapshot for planning only; later changes go through update_installed_index, which keeps
    // choices made in the meantime.
    const auto start_index = aicatalog::read_installed_index(run.models);
    // The listing is asked for at the catalog's pinned revision, the same one the file addresses
    // use, so its sizes and checksums belong to the bytes that will be fetched.
    const std::string listing_url =
        fmt::format("{}/api/models/{}/revision/{}?blobs=true", run.hub_base, model.repo, model.revision);
    auto listing_text = hubtransport::fetch_text(run.client, listing_url);
    if (!listing_text)
        return fail_install(fmt::format("Orrerium could not reach {} to find out what “{}” contains, so it has not "
                                        "downloaded anything: {}",
                                        run.hub_base, name, listing_text.error()));
    auto listed = installplan::read_listing(*listing_text);
    if (!listed) return fail_install(listed.error());
    auto plan = installplan::plan_files(model, *listed, start_index, run.models, run.hub_base);
    if (!plan) return fail_install(plan.error());

    const uint64_t to_download = plan->to_download;
    p.bytes_total = to_download;
    p.message = fmt::format("About to download {:.0f} MB for “{}”.", static_cast<double>(to_download) / kMiB, name);
    publish();

    const std::string models_shown = core::path_text(run.models);
    if (run.free_bytes) {
        // Wants the download, a tenth more and 268435456 bytes (256 MiB) on top: 1000000000 bytes
        // to fetch need 1368435456, shown as 1.3 GB. Exactly that much free is enough.
        const uint64_t need = saturating_add(saturating_add(to_download, to_download / 10), 268435456ull);
        if (*run.free_bytes < need)
            return fail_install(fmt::format("There is not enough room on the drive that holds {}. “{}” needs about "
                                            "{:.1f} GB free and only {:.1f} GB is available. Nothing was downloaded.",
                                            models_shown, name, static_cast<double>(need) / kGiB,
                                            static_cast<double>(*run.free_bytes) / kGiB));
    } else {
        p.message = fmt::format("Orrerium could not read how much free space the drive that holds {} has, so it did "
                                "not check. The download will still stop if the drive fills up.",
                                models_shown);
        publish();
    }

    // The model's own folder inside the models folder, no link followed on the way.
    (void)platform::make_folders(run.models);  // the data home's models folder, when missing
    // Tried before the index is touched, so a folder that cannot be made leaves no untried mark
    // behind.
    if (auto made = platform::OwnFolder::open(run.models, std::string(model.id), /*make=*/true); !made)
        return fail_install(fmt::format("Could not create the model folder: {}", made.error()));

    // Until its trial has passed the model is not ready, whatever its files say: a kill between
    // the files' records and the trial's end leaves it to be tried again, never taken for a
    // model that was checked.
    if (auto marked = aicatalog::update_installed_index(run.models, [&](aicatalog::InstalledIndex& index) {
            if (aicatalog::is_untried(index, model.id)) return false;
            aicatalog::mark_untried(index, model.id, true);
            return true;
        });
        !marked)
        return fail_install(marked.error());

    // Names just the files this run put in place. remove_run_files is given this list, so files
    // that were here before survive a cancel or a failed trial.
    std::vector<std::string> run_files;
    uint64_t downloaded = 0;
    const uint64_t count = model.files.size();
    for (uint64_t i = 1; i <= count; ++i) {
        const auto& file = model.files[i - 1];
        const installplan::FilePlan* fp = nullptr;
        for (const auto& f : plan->files)
            if (f.file_name == file.file_name) fp = &f;
        if (!fp) {
            modelfetch::remove_run_files(run.models, model, run_files);
            return fail_install(fmt::format("Orrerium could not price {}. Nothing was installed.", file.file_name));
        }
        p.file_index = i;
        p.current_file = fp->file_name;
        p.file_bytes_total = fp->size;
        p.file_bytes_done = 0;
        // Stays out of run_files and adds nothing to downloaded, as no byte of it was fetched.
        if (fp->already_here) {
            p.message = fmt::format("{} is already here.", fp->file_name);
            publish();
            continue;
        }
        p.phase = "downloading";
        p.message = fmt::format("Downloading {} ({:.0f} MB) — file {} of {}.", fp->file_name,
                                static_cast<double>(fp->size) / kMiB, i, count);
        publish();

        // Filled by position, so the order must follow FetchInputs. `downloaded` goes in as
        // bytes_before: with 700 MB finished and 200 MB of this file in, bytes_done stands at 900
        // MB.
        modelfetch::FetchInputs in{*fp,   run.models, model.id, run.client, p, run.publish, downloaded,
                                   run.cancel, run.pause, run.publish_every};
        auto result = modelfetch::fetch_file(in);
        // Nothing is rolled back: finished files keep their records and the current one its
        // partial file, so the saved figure adds both.
        if (const auto* paused = std::get_if<modelfetch::Paused>(&result)) {
            const uint64_t saved = downloaded + paused->bytes_saved;
            p.running = false;
            p.phase = "paused";
            p.file_bytes_done = paused->bytes_saved;
            p.message = fmt::format("Paused. {:.0f} MB of “{}” is saved on this computer — starting it again "
                                    "continues from there rather than beginning over.",
                                    static_cast<double>(saved) / kMiB, name);
            publish();
            return aidownload::Paused{saved};
        }
        if (std::holds_alternative<modelfetch::Cancelled>(result)) {
            // fetch_file has already removed the current partial file; this takes back the files
            // finished earlier. stopped_sentence looks at the folder, so it has to come
            // afterwards.
            modelfetch::remove_run_files(run.models, model, run_files);
            p.running = false;
            p.phase = "cancelled";
            p.message = stopped_sentence(run.models, model);
            publish();
            return aidownload::Stopped{};
        }
        if (const auto* failed = std::get_if<modelfetch::Failed>(&result)) return fail_install(failed->sentence);

        const auto& done = std::get<modelfetch::Done>(result);
        // Called when the file has its final name but no record yet.
        if (const auto& placed = placed_slot()) placed();
        downloaded += done.bytes;
        p.bytes_done = downloaded;
        if (!fp->sha256 && std::find(p.pinned_files.begin(), p.pinned_files.end(), fp->file_name) == p.pinned_files.end())
            p.pinned_files.push_back(fp->file_name);
        auto record = modelfetch::record_for(model, file, *fp, done);
        auto saved = aicatalog::update_installed_index(run.models, [&](aicatalog::InstalledIndex& index) {
            modelfetch::put_record(index, record);
            return true;
        });
        // Listed before the save is checked: if the record could not be written, the file is in
        // place all the same and the rollback must include it.
        run_files.push_back(fp->file_name);
        if (!saved) {
            modelfetch::remove_run_files(run.models, model, run_files);
            return fail_install(saved.error());
        }
    }

    p.phase = "checking";
    p.message = fmt::format("Checking that “{}” really loads and runs…", name);
    publish();
    // A missing trial counts as a failed one, so the untried mark is never cleared for a model
    // that has not run.
    auto trial = run.trial ? run.trial(model, run.models) : Result<std::string>(fail("no trial is available"));
    if (!trial) {
        // The untried mark is left standing, so files that were here before the run are not taken
        // for a checked model.
        modelfetch::remove_run_files(run.models, model, run_files);
        return fail_install(fmt::format("“{}” downloaded and matched its checksums, but would not run on this "
                                        "computer, so it was removed rather than left where something could try to "
                                        "use it: {}",
                                        name, trial.error()));
    }
    // Clears the mark and makes the choice in one update, so both are saved together. The model
    // becomes active only where none of its kind is chosen; an earlier choice stays.
    auto tried = aicatalog::update_installed_index(run.models, [&](aicatalog::InstalledIndex& index) {
        aicatalog::mark_untried(index, model.id, false);
        auto& active = model.kind == aicatalog::ModelKind::Enhance ? index.active_enhance_model : index.active_search_model;
        if (!active) aicatalog::set_active_model(index, model.kind, std::string(model.id));
        return true;
    });
    if (!tried) return fail_install(tried.error());

    p.running = false;
    p.phase = "done";
    p.bytes_done = downloaded;
    if (p.pinned_files.empty()) {
        p.message = fmt::format("“{}” is installed, checked and working. {}", name, *trial);
    } else {
        std::string joined;
        for (const auto& n : p.pinned_files) joined += (joined.empty() ? "" : ", ") + n;
        p.message = fmt::format("“{}” is installed, checked and working. {} {} carried no published checksum, so "
                                "Orrerium recorded the checksum of what it received and will refuse anything different "
                                "from now on.",
                                name, *trial, joined);
    }
    publish();
    // Zero when every file was already here; the trial has run even then.
    return aidownload::Installed{downloaded};
}

// Hub, trial and timeouts are captured by value, so the body can outlive this call and serve
// several jobs. The client is built anew for each job and lives until install_model returns.
aidownload::DownloadBody download_body(hubsettings::Hub hub, Trial trial, hubtransport::Timeouts timeouts) {
    return [hub = std::move(hub), trial = std::move(trial), timeouts](const aidownload::DownloadJob& job) {
        auto client = hubtransport::DownloadClient::build(hub, timeouts);
        // Unknown free space becomes nullopt, which makes install_model say so and go on without
        // the check; a 0 in its place would refuse the download.
        InstallRun run{client,
                       hub.base,
                       job.models,
                       *job.model,
                       job.free_space_known ? std::optional<uint64_t>(job.free_bytes) : std::nullopt,
                       [](const aidownload::InstallProgress& p) { aidownload::publish_progress(p); },
                       aidownload::stop_requested(),
                       aidownload::pause_requested(),
                       trial};
        return install_model(run);
    };
}

}  // namespace modelinstall
