/*
 * Starts, watches, pauses and cancels a model download, and carries its state between the commands
 * and the download's thread. A start passes its checks first, then lowers the old requests, raises
 * the running flag, resets the progress record and hands a copy of the installed body to a new
 * background thread. While it runs, that body can report through `publish_progress` and read the
 * pause and stop flags. When it returns or throws, the thread lowers the running flag and sends
 * the page one closing event.
 */
#include "ai/aidownload.h"

#include <sys/statvfs.h>

#include <mutex>

#include <fmt/format.h>

#include "command/host.h"
#include "core/threads.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace aidownload {

namespace {

std::mutex& progress_mutex() {
    static std::mutex m;
    return m;
}
// The reference may be used only while `progress_mutex` is held; `progress_copy` and
// `replace_progress` do this for everyone else.
InstallProgress& progress_slot() {
    static InstallProgress p;
    return p;
}

std::mutex& body_mutex() {
    static std::mutex m;
    return m;
}
DownloadBody& body_slot() {
    static DownloadBody b;
    return b;
}

void replace_progress(const InstallProgress& p) {
    std::lock_guard lock(progress_mutex());
    progress_slot() = p;
}

Result<void> ai_install_start(command::CallContext&, std::string id);

Result<core::Json> ai_install_progress(command::CallContext&) { return to_json(progress_copy()); }

// Success means only that the request was recorded. With no download running the flag stays raised
// until the next start lowers it.
Result<void> ai_install_pause(command::CallContext&) {
    pause_requested().store(true);
    return {};
}

Result<void> ai_install_cancel(command::CallContext&) {
    // A cancel takes back an earlier pause, so that the two requests do not stand side by side
    // with the body left to choose.
    pause_requested().store(false);
    stop_requested().store(true);
    return {};
}

Result<void> ai_install_start(command::CallContext& ctx, std::string id) {
    const aicatalog::CatalogModel* model = aicatalog::find_model(id);
    if (!model) return fail(fmt::format("Orrerium does not know a model called “{}”.", id));
    if (download_running().load()) return fail("A model is already downloading. Wait for it to finish, or stop it first.");
    // The body is copied under the lock and run from the copy: the lock is not held for the length
    // of a download, and a later `set_download_body` affects only the next start.
    DownloadBody body;
    {
        std::lock_guard lock(body_mutex());
        body = body_slot();
    }
    if (!body) return fail("This build of Orrerium cannot download models yet, so nothing was downloaded.");
    const settings::Governor floor = ctx.state.settings_copy().governor;
    // Files are only ever written into the models folder of the data home, never into
    // whatever the current folder happens to be.
    auto found = aicatalog::models_dir();
    if (!found) return fail(found.error());
    const std::filesystem::path models = *found;
    if (auto room = jobs::check_disk_floor(floor, models); !room) return fail(room.error());
    struct statvfs vfs{};
    const bool known = ::statvfs(models.c_str(), &vfs) == 0;
    // The space open to ordinary users, in fragments times fragment size: 1,000,000 fragments of
    // 4096 bytes give 4,096,000,000. The 0 of a failed call means unknown, not full, which is why
    // `known` goes to the body as well.
    const uint64_t free_bytes = known ? static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize : 0;

    // Old requests are lowered before the thread exists. Left raised, they could end the new
    // download at once; lowered later, they could wipe out a pause asked for in the meantime.
    stop_requested().store(false);
    pause_requested().store(false);
    download_running().store(true);
    InstallProgress start;
    start.running = true;
    start.model_id = std::string(model->id);
    start.model_name = std::string(model->name);
    start.phase = "preparing";
    start.message = "Starting…";
    replace_progress(start);

    DownloadJob job{model, models, known, free_bytes};
    auto started = core::start_background_thread("orr-ai-install", 0, [job, body = std::move(body)] {
        Outcome outcome = Failed{"the download stopped unexpectedly"};
        // An exception from the body becomes a `Failed` outcome, so the running flag is still
        // lowered and the page still hears of the end.
        try {
            outcome = body(job);
        } catch (const std::exception& e) {
            outcome = Failed{e.what()};
        }
        // Lowered before the event goes out, so that a page which answers the event with another
        // start is not refused.
        download_running().store(false);
        command::emit_to_page("ai-install-finished", finished_text(outcome));
    });
    // No thread exists to lower the flag or report the end, so both are done here; otherwise every
    // later start would be refused.
    if (!started) {
        download_running().store(false);
        InstallProgress failed = start;
        failed.running = false;
        failed.phase = "failed";
        failed.error = started.error();
        failed.message.clear();
        replace_progress(failed);
        return fail(fmt::format("Orrerium could not start the download: {}", started.error()));
    }
    return {};
}

}  // namespace

core::Json to_json(const InstallProgress& p) {
    core::Json j = core::Json::object();
    j["running"] = p.running;
    j["model_id"] = p.model_id;
    j["model_name"] = p.model_name;
    j["phase"] = p.phase;
    j["file_index"] = p.file_index;
    j["file_count"] = p.file_count;
    j["current_file"] = p.current_file;
    j["file_bytes_done"] = p.file_bytes_done;
    j["file_bytes_total"] = p.file_bytes_total;
    j["bytes_done"] = p.bytes_done;
    j["bytes_total"] = p.bytes_total;
    j["message"] = p.message;
    j["error"] = p.error;
    j["pinned_files"] = p.pinned_files;
    return j;
}

std::atomic<bool>& download_running() {
    static std::atomic<bool> flag{false};
    return flag;
}
std::atomic<bool>& pause_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}
std::atomic<bool>& stop_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

InstallProgress progress_copy() {
    std::lock_guard lock(progress_mutex());
    return progress_slot();
}

// The event is sent after `replace_progress` has released the mutex, so sending it does not hold
// up a command that reads the progress.
void publish_progress(const InstallProgress& p) {
    replace_progress(p);
    command::emit_to_page("ai-install", to_json(p));
}

std::string finished_text(const Outcome& o) {
    if (const auto* i = std::get_if<Installed>(&o)) return fmt::format("installed {} bytes", i->bytes);
    if (const auto* p = std::get_if<Paused>(&o)) return fmt::format("paused with {} bytes saved", p->bytes_saved);
    if (std::holds_alternative<Stopped>(o)) return "stopped, nothing left behind";
    // `Failed` is the one alternative left here. Another one added to `Outcome` needs its own line
    // above, or this `std::get` throws.
    return fmt::format("failed: {}", std::get<Failed>(o).reason);
}

// An empty function takes the body away again, after which `ai_install_start` refuses.
void set_download_body(DownloadBody body) {
    std::lock_guard lock(body_mutex());
    body_slot() = std::move(body);
}

void register_commands(command::CommandTable& table) {
    table.bind<&ai_install_start>("ai_install_start");
    table.bind<&ai_install_progress>("ai_install_progress");
    table.bind<&ai_install_pause>("ai_install_pause");
    table.bind<&ai_install_cancel>("ai_install_cancel");
}

}  // namespace aidownload
