#include "settings/change.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/dates.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/threads.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "steward/photo_channel.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// Held for a whole change, so two changes (the command thread and a background test of
// a connected library, say) never interleave their reads of the live record and swaps.
std::mutex g_change_mutex;

std::mutex g_services_mutex;
LibraryServices g_services;

LibraryServices services() {
    std::lock_guard lock(g_services_mutex);
    return g_services;
}

std::mutex g_maker_mutex;
FolderMaker g_maker;

FolderMaker folder_maker() {
    std::lock_guard lock(g_maker_mutex);
    return g_maker;
}

// What the folder steps of one change know: the record proposed and the one in force, the
// library folder, and whether the library is being set up (its folder just chosen).
struct FolderSteps {
    const Settings& s;
    const Settings& live;
    const ChangeOptions& options;
    bool setting_up = false;
    FolderMaker maker = folder_maker();
    std::vector<std::string> told;  // each sentence of a folder left as it is, said once

    // `folder` as this change has it, `before` as the record in force has it (none when that
    // record asks for no such folder). A folder is chosen by this save when its setting names
    // another folder than the record in force did, or none was asked for before; a vault opened
    // again brings the folders it remembers, none of them chosen now. The answer: an error when a
    // folder chosen could not be made; otherwise the folder stands, or was left as it is and that
    // is said on standard error.
    Status make(const fs::path& folder, const std::optional<fs::path>& before, bool library_itself = false) {
        if (!folder.is_absolute()) return fail(fmt::format("{} is not a full path", folder.string()));
        if (!maker) return {};
        const bool chosen = library_itself ? setting_up
                                           : !options.folders_remembered && (!before || *before != folder);
        auto made = maker(s, fs::path(*s.library_root), folder, chosen, setting_up);
        // A folder kept as it was that cannot be made now is the filing's to meet and tell: the
        // save of other settings does not stop for it.
        if (!made && chosen) return fail(std::move(made.error()));
        if (!made || *made) {
            const std::string why = made ? **made : fmt::format("{}: {}", folder.string(), made.error());
            if (std::find(told.begin(), told.end(), why) == told.end()) {
                std::fprintf(stderr, "settings saved without making a folder: %s\n", why.c_str());
                told.push_back(why);
            }
            return {};
        }
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return fail(fmt::format("{} is not a folder", folder.string()));
        return {};
    }
    // The record in force's folder of the same kind, when it asks for one.
    std::optional<fs::path> in_force(const std::function<std::optional<fs::path>(const Settings&)>& of,
                                     bool asked = true) const {
        if (!live.library_root || !asked) return std::nullopt;
        return of(live);
    }
};

// Step 8: the library's folders, in order; the first failure ends the change.
Status make_library_folders(FolderSteps& steps) {
    const Settings& s = steps.s;
    const Settings& live = steps.live;
    struct Wanted {
        std::function<std::optional<fs::path>(const Settings&)> of;
        bool asked_before;
        std::function<std::string(const fs::path&, const std::string&)> sentence;
    };
    auto fixed = [](const char* prefix) {
        return [prefix](const fs::path&, const std::string& error) { return std::string(prefix) + error; };
    };
    if (auto ok = steps.make(fs::path(*s.library_root), std::nullopt, true); !ok)
        return fail("cannot create library: " + ok.error());
    std::vector<Wanted> wanted = {
        {staging_folder, true, fixed("cannot create staging: ")},
        {duplicates_archive_dir, true, fixed("cannot create archive: ")},
        {thumbs_dir, true, fixed("cannot create thumbs: ")},
        {review_dir, true, fixed("cannot create review area: ")},
    };
    if (s.raw_vault_enabled) {
        wanted.push_back({raw_vault_dir, live.raw_vault_enabled, [](const fs::path& p, const std::string& e) {
                              return fmt::format("cannot create the RAW vault at {}: {}", p.string(), e);
                          }});
        wanted.push_back({raw_vault_thumbs_dir, live.raw_vault_enabled, fixed("cannot create RAW vault thumbs: ")});
    }
    if (s.meme_auto_route) {
        wanted.push_back({memes_dir, live.meme_auto_route, [](const fs::path& p, const std::string& e) {
                              return fmt::format("cannot create the memes folder at {}: {}", p.string(), e);
                          }});
    }
    for (const auto& w : wanted) {
        const auto folder = w.of(s);
        if (!folder) continue;
        if (auto ok = steps.make(*folder, steps.in_force(w.of, w.asked_before)); !ok)
            return fail(w.sentence(*folder, ok.error()));
    }
    return {};
}

// Step 9: the video folder must be a full path below a root, then it and its thumbnails exist.
Status make_video_folders(FolderSteps& steps) {
    const Settings& s = steps.s;
    auto videos = video_folder(s);
    if (!videos) return {};
    const std::string text = videos->string();
    if (!videos->is_absolute())
        return fail(fmt::format("{} is not a full path. The video folder needs a full path, like /media/you/Videos.",
                                text));
    if (videos->relative_path().empty() || videos->parent_path() == *videos)
        return fail(fmt::format("{} is the root of a drive. Choose a folder on the drive, not the drive itself.", text));
    if (auto ok = steps.make(*videos, steps.in_force(video_folder)); !ok)
        return fail(fmt::format("cannot create the video folder at {}: {}", text, ok.error()));
    if (auto thumbs = video_thumbs_dir(s); thumbs) {
        if (auto ok = steps.make(*thumbs, steps.in_force(video_thumbs_dir)); !ok)
            return fail("cannot create video folder thumbs: " + ok.error());
    }
    return {};
}

// Step 10: the protected copy's root. One this change does not choose is only looked for: when
// it is missing (its drive away), it is said and left.
Status make_protected_copy_root(FolderSteps& steps, bool tolerate) {
    const Settings& s = steps.s;
    if (is_blank(s.originals_vault_dir)) return {};
    const bool changed = s.originals_vault_dir != steps.live.originals_vault_dir;
    const auto root = default_originals_dir(*s.originals_vault_dir);
    const std::string text = root->string();
    if (!root->is_absolute())
        return fail(fmt::format(
            "{} is not a full path. The protected copy folder needs a full path, like /media/you/Archive.", text));
    if (!steps.maker) return {};
    const bool chosen = changed && !steps.options.folders_remembered;
    auto made = steps.maker(s, fs::path(*s.library_root), *root, chosen, false);
    if (made && !*made) return {};
    const std::string why = made ? **made : made.error();
    if (tolerate || !chosen) {
        std::fprintf(stderr, "protected copy folder not reachable right now (%s): %s\n", text.c_str(), why.c_str());
        return {};
    }
    return fail(fmt::format("cannot create the protected copy at {}: {}", text, why));
}

// Without the layout module nothing can tell how the library's photos are filed. A switch
// to another library brings that library's own remembered layout, which its photos were
// filed by; a library without photos strands none whatever its layout. Otherwise the
// layout stays until the photos can be judged.
Result<std::optional<std::string>> unchecked_layout_refusal(catalog::Connection& catalog, bool other_library) {
    if (other_library) return std::optional<std::string>();
    auto photos = catalog.query_int("SELECT EXISTS(SELECT 1 FROM photos)");
    if (!photos) return fail(photos.error());
    if (!*photos || **photos == 0) return std::optional<std::string>();
    return std::optional<std::string>(
        "Orrerium cannot check how the library's photos are filed, so it cannot change the folder structure yet.");
}


}  // namespace

void install_folder_maker(FolderMaker maker) {
    std::lock_guard lock(g_maker_mutex);
    g_maker = std::move(maker);
}

void install_library_services(LibraryServices next) {
    std::lock_guard lock(g_services_mutex);
    g_services = std::move(next);
}

void install_lookalike_reset(std::function<void(command::State& state)> reset) {
    std::lock_guard lock(g_services_mutex);
    g_services.reset_lookalike_index = std::move(reset);
}

void install_opt_out_recorder(
    std::function<void(const std::filesystem::path& orrerium_folder, const std::string& day, bool enabled)> record) {
    std::lock_guard lock(g_services_mutex);
    g_services.record_opt_out_changed = std::move(record);
}

void install_layout_refusal(decltype(LibraryServices::layout_setting_refusal) refusal) {
    std::lock_guard lock(g_services_mutex);
    g_services.layout_setting_refusal = std::move(refusal);
}

namespace {
std::function<void()>& folders_judged_observer() {
    static std::function<void()> observer;
    return observer;
}
}  // namespace

void observe_folders_judged(std::function<void()> observer) { folders_judged_observer() = std::move(observer); }

namespace {
std::function<void()>& settings_saved_observer() {
    static std::function<void()> observer;
    return observer;
}
}  // namespace

void observe_settings_saved(std::function<void()> observer) { settings_saved_observer() = std::move(observer); }

void install_folder_change_refusal(decltype(LibraryServices::folder_change_refusal) refusal) {
    std::lock_guard lock(g_services_mutex);
    g_services.folder_change_refusal = std::move(refusal);
}

void install_library_settle(decltype(LibraryServices::settle_opened_library) settle) {
    std::lock_guard lock(g_services_mutex);
    g_services.settle_opened_library = std::move(settle);
}

std::string effective_layout(const std::optional<std::string>& text) {
    if (!text) return "yyyy_mm_mmm";
    const std::string_view t = core::trim_white_space(*text);
    for (std::string_view known : {"yyyy_mm_mmm_dd", "yyyy_mm", "yyyy_mmm", "yyyy_mm_dd", "yyyy"})
        if (t == known) return std::string(known);
    return "yyyy_mm_mmm";
}

void lesson_sharing_switched_off(catalog::Connection& catalog) {
    // Each on its own: what can be deleted is deleted even when another table fails.
    (void)catalog.exec("DELETE FROM steward_lessons");
    (void)catalog.exec("DELETE FROM steward_outbox");
    if (auto st = catalog.prepare("DELETE FROM steward_meta WHERE key=?1"); st) (void)st->bind(1, "consent_granted_at").run();
}

void lesson_sharing_switched_off(const fs::path& library_root) {
    auto catalog = catalog::open_catalog(library_root);
    if (catalog) lesson_sharing_switched_off(*catalog);
}

void settle_lesson_sharing(catalog::Connection& catalog, const Settings& s) {
    if (steward_sharing_in_use(s)) return;
    // Lessons are queued and consent stamped only while sharing is on, so with it off anything
    // still there is what a switch-off cut short (or one made while another library was open)
    // was to delete. Looked at first, so that a launch with nothing left writes nothing.
    auto left = catalog.query_int(
        "SELECT EXISTS(SELECT 1 FROM steward_lessons) OR EXISTS(SELECT 1 FROM steward_outbox) OR "
        "EXISTS(SELECT 1 FROM steward_meta WHERE key='consent_granted_at')");
    if (left && *left && **left == 0) return;
    lesson_sharing_switched_off(catalog);
}

void lesson_sharing_switched_on(const fs::path& library_root) {
    auto catalog = catalog::open_catalog(library_root);
    if (!catalog) return;
    auto existing = catalog->prepare("SELECT value FROM steward_meta WHERE key=?1");
    if (!existing) return;
    auto row = existing->bind(1, "consent_granted_at").step();
    if (!row || *row) return;  // an earlier consent time is kept
    auto insert = catalog->prepare(
        "INSERT INTO steward_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!insert) return;
    (void)insert->bind(1, "consent_granted_at").bind(2, core::rfc3339_local(std::chrono::system_clock::now())).run();
}

namespace {

// Whether `next` names a library other than `in_force` (none before included).
bool other_library_than(const std::optional<std::string>& in_force, const Settings& next) {
    if (!next.library_root) return false;
    return is_blank(in_force) || core::normalize_path(*in_force) != core::normalize_path(*next.library_root);
}

// The one settling of a library about to be in force, the launch's: what a kill cut short there
// is finished or put back first. Its sentences join `notice` when one is given.
void settle_switched_library(const LibraryServices& hooks, const Settings& next, command::MigrationNotice* notice) {
    if (!hooks.settle_opened_library || is_blank(next.library_root)) return;
    const auto sentences = hooks.settle_opened_library(next);
    if (!notice || sentences.empty()) return;
    auto shown = notice->copy();
    for (const auto& line : sentences)
        if (std::find(shown.begin(), shown.end(), line) == shown.end()) shown.push_back(line);
    notice->replace(std::move(shown));
}

}  // namespace

Loaded reload_into_state(command::Host& host, command::State& state, const Places& places,
                         command::MigrationNotice* notice) {
    std::lock_guard change_lock(g_change_mutex);
    Loaded loaded = load_settings(places);
    const std::optional<std::string> old_root = state.settings_copy().library_root;
    const LibraryServices hooks = services();
    // The vault code rewrote the file to name another library (the open vault moved, its drive
    // came back at another mount point, the registry followed a re-point cut short): that
    // library is settled as any library switched to is, before the record naming it is in force.
    if (other_library_than(old_root, loaded.settings)) settle_switched_library(hooks, loaded.settings, notice);
    state.replace_settings(loaded.settings);
    if (old_root != loaded.settings.library_root && hooks.reset_lookalike_index) hooks.reset_lookalike_index(state);
    refresh_asset_scope(host, loaded.settings, places.data_home());
    return loaded;
}

Result<Settings> apply_settings_change(command::Host& host, command::State& state, Settings proposed,
                                       ChangeOptions options) {
    return apply_settings_change(host, state, std::move(proposed), options, Places::from_process());
}

Result<Settings> apply_settings_change(command::Host& host, command::State& state, Settings s, ChangeOptions options,
                                       const Places& places) {
    std::lock_guard change_lock(g_change_mutex);
    const Settings live = state.settings_copy();
    const LibraryServices hooks = services();

    // 1. The video policy and the videos switch say the same thing.
    if (s.video_import_policy == "ignore_videos" || s.video_import_policy == "move_videos_to_folder")
        s.include_videos = s.video_import_policy == "move_videos_to_folder";
    else
        s.video_import_policy = s.include_videos ? "move_videos_to_folder" : "ignore_videos";

    // 2.
    clamp_likeness_threshold(s);

    // 3. The page can neither clear nor invent the AI-features answer.
    if (s.ai_features_answer != "yes" && s.ai_features_answer != "no") s.ai_features_answer = live.ai_features_answer;
    else if (s.ai_features_answer != live.ai_features_answer) set_ai_features_answer(s, *s.ai_features_answer == "yes");

    // 4. Training photos: switched on only through their own consent.
    s.training_photos_opt_in = s.training_photos_opt_in && (options.may_switch_training_photos_on || live.training_photos_opt_in);

    // 5.
    publish_mode_and_switches(s);

    // 6. Analytics: a change of the answer is itself recorded, in both directions.
    const bool library_set = s.library_root.has_value();
    const bool analytics_before = analytics_in_use(live);
    const bool analytics_after = analytics_in_use(s);
    if (analytics_before == analytics_after || !library_set || !hooks.record_opt_out_changed) {
        ANALYTICS_ACTIVE.store(analytics_after);
    } else {
        const fs::path dot = fs::path(*s.library_root) / ".orrerium";
        if (analytics_after) {
            ANALYTICS_ACTIVE.store(true);
            hooks.record_opt_out_changed(dot, core::today_ymd(), true);
        } else {
            hooks.record_opt_out_changed(dot, core::today_ymd(), false);
            ANALYTICS_ACTIVE.store(false);
        }
    }

    // 7. There is no graphics-card path for this work.
    s.processing_device = ProcessingDevice::Cpu;

    // What the folder check holds (the work gate, when the change takes a folder away), kept
    // until the new record is in force and given back on every path out.
    std::shared_ptr<void> folder_gate;

    // Every folder named is in a place a folder of the user's may be, before any is made.
    if (auto refused = folder_settings_refusal(s, places.data_home())) return fail(*refused);

    // Another library than the one in force (none before included).
    const bool other_library = other_library_than(live.library_root, s);
    if (library_set) {
        // Choosing the library folder is the act that sets a library up. A save that keeps the
        // folder as it was finds the library there first: one that is gone (a drive not
        // connected, a folder deleted) is said so and refused, never replaced by a new, empty one.
        // Choosing the folder in force again is choosing it (what the sentence of a library
        // that is gone asks the user to do), once the folder is there: a folder that is still
        // missing may be on a drive that is not connected, and is never made on another.
        const bool just_chosen =
            other_library || (options.library_chosen && core::is_folder(*s.library_root));
        if (just_chosen)
            if (auto linked = catalog::linked_working_folder(fs::path(*s.library_root))) return fail(*linked);
        std::optional<catalog::Connection> kept;
        if (!just_chosen) {
            auto open = catalog::open_catalog(fs::path(*s.library_root));
            if (!open) return fail(std::move(open.error()));
            kept = std::move(*open);
        }

        // The same library with other folders: files its rows name in a folder the change
        // takes away would be left where nothing reaches them. Asked before any folder is made.
        if (!other_library && hooks.folder_change_refusal) {
            std::optional<catalog::Connection> chosen_again;
            if (!kept)
                if (auto open = catalog::Connection::open_existing(catalog::catalog_path(fs::path(*s.library_root))))
                    chosen_again = std::move(*open);
            if (catalog::Connection* conn = kept ? &*kept : chosen_again ? &*chosen_again : nullptr) {
                auto answer = hooks.folder_change_refusal(*conn, fs::path(*s.library_root), live, s, state);
                if (!answer) return fail(answer.error());
                if (answer->refusal) return fail(*answer->refusal);
                folder_gate = std::move(answer->held);
            }
        }

        if (const auto& observer = folders_judged_observer()) observer();

        // 8.-10. The folders. Only a folder this change chooses is made where its path leads; one
        // it keeps is made as the filing makes it, so a folder whose drive is away is never made
        // again, empty, on the system disk under the drive's empty mount point.
        FolderSteps steps{s, live, options, just_chosen};
        if (auto ok = make_library_folders(steps); !ok) return fail(ok.error());
        if (auto ok = make_video_folders(steps); !ok) return fail(ok.error());
        if (auto ok = make_protected_copy_root(steps, options.tolerate_unreachable_protected_copy); !ok)
            return fail(ok.error());

        // 11.-12. The catalog (created or brought up to date), and a layout change that
        // would strand photos filed the old way. The catalog is made here only when the
        // folder just chosen has none.
        {
            auto catalog = kept ? Result<catalog::Connection>(std::move(*kept))
                                : catalog::create_catalog(fs::path(*s.library_root));
            if (!catalog) return fail("catalog init failed: " + catalog.error());
            const std::string from = effective_layout(live.library_layout);
            const std::string to = effective_layout(s.library_layout);
            // Another library comes with its own remembered layout, which its photos were filed by.
            if (from != to && !other_library) {
                auto refusal = hooks.layout_setting_refusal
                                   ? hooks.layout_setting_refusal(*catalog, fs::path(*s.library_root), from, to)
                                   : unchecked_layout_refusal(*catalog, other_library);
                if (!refusal) return fail(refusal.error());
                if (*refusal) return fail(**refusal);
            }
        }
    }

    // 13.
    refresh_managed_roots(s);

    // 14. First commit point.
    if (auto saved = save_settings(places, s); !saved) return fail(saved.error());
    if (const auto& saved = settings_saved_observer()) saved();

    // 15.-17. What switching sharing means for the library's data; never stops the change.
    if (library_set) {
        const fs::path root(*s.library_root);
        const bool sharing_before = steward_sharing_in_use(live);
        const bool sharing_after = steward_sharing_in_use(s);
        if (sharing_before && !sharing_after) lesson_sharing_switched_off(root);
        if (!sharing_before && sharing_after) lesson_sharing_switched_on(root);
        if (live.training_photos_opt_in && !s.training_photos_opt_in) photo_channel::withdraw_queued(root);
    }

    // 18. The page's file scope follows the record, shrinking as well as growing.
    refresh_asset_scope(host, s, places.data_home());

    // What a kill cut short in the library switched to (or chosen again, back from a drive that
    // was away when the program started) is settled as the launch settles it, before the record
    // naming that library is in force: no command acts on it unsettled.
    if (other_library || (library_set && options.library_chosen)) settle_switched_library(hooks, s, options.notice);

    // 19. Second commit point.
    const std::optional<std::string> old_root = state.settings_copy().library_root;
    state.replace_settings(s);

    // 20.
    if (old_root != s.library_root && hooks.reset_lookalike_index) hooks.reset_lookalike_index(state);

    return s;
}

}  // namespace settings
