// The native window: a GTK window holding a WebKit view of the shell's page. Everything
// GTK happens on the thread that called connect() and run() (the main thread); other
// threads reach it only through the default main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "platform/display.h"
#include "platform/opener.h"
#include "shell/window.h"
#include "shell/window_links.h"

namespace shell {

namespace {

namespace fs = std::filesystem;

using Chosen = Result<std::optional<std::vector<std::string>>>;

// One dialog request on its way from the asking thread to the window's thread and back. It is held
// through shared_ptr by the waiting caller, by jobs_ and by the dialog's signal handler, so it
// lives until the last of them lets go.
struct DialogJob {
    bool save = false;
    OpenDialogRequest open;
    SaveDialogRequest save_request;
    std::promise<Chosen> promise;
    std::atomic<bool> answered{false};

    // The first answer wins. The user's choice and close_down() can both try to answer, and a
    // second set_value on the same promise would throw.
    void finish(Chosen answer) {
        if (!answered.exchange(true)) promise.set_value(std::move(answer));
    }
};

// "jpg" → "*.[jJ][pP][gG]": file names on Linux keep their case, and a photo is as
// likely to be "IMG_0001.JPG" as "img_0001.jpg".
std::string pattern_for(const std::string& extension) {
    // Without this case "*" would become "*.[*]", which matches only names ending in a dot and a
    // star.
    if (extension == "*") return "*";
    std::string pattern = "*.";
    // Unsigned, because std::isalpha is undefined for negative values, which bytes of a UTF-8 name
    // could otherwise be. "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]": dots and digits pass through
    // unchanged.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
            // Glob characters in an extension stand for themselves.
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

// Each FileFilter becomes one entry in the dialog's type list, and a file is shown when it matches
// one of that entry's patterns. The new filter has a floating reference that the chooser takes
// over, so nothing is released here.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A folder opens the dialog there; a file opens its folder with the file chosen (or, when
// saving, with its name filled in).
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool save) {
    if (!default_path || default_path->empty()) return;
    const fs::path path(*default_path);
    std::error_code ec;
    // The error_code overloads answer false for a path that cannot be examined, where the others
    // would throw out of a callback run by GLib.
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    const fs::path parent = path.parent_path();
    // A bare name such as "a.png" has no parent, so the dialog keeps the folder it would open in
    // anyway.
    if (!parent.empty() && fs::is_directory(parent, ec)) gtk_file_chooser_set_current_folder(chooser, parent.c_str());
    if (save) {
        // With "/tmp/out/a.png" and /tmp/out present, a save dialog opens in /tmp/out with "a.png"
        // typed in, whether or not that file exists. An open dialog selects it only if it exists.
        if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (fs::exists(path, ec)) {
        gtk_file_chooser_select_filename(chooser, path.c_str());
    }
}

// Calls from other threads become work queued on the default main context, which run() serves.
// Callers that need an answer wait on a future, and close_down() settles the dialogs still open so
// that no dialog caller waits forever.
class GtkNativeWindow final : public NativeWindow {
  public:
    Status connect() override {
        // Set before GTK starts, since GDK takes the identity it gives the desktop for its windows
        // from the program name.
        g_set_prgname("orrerium");
        g_set_application_name("Orrerium");
        // gtk_init_check reports a missing display, where gtk_init would end the process.
        if (!gtk_init_check(nullptr, nullptr)) {
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            const char* x11 = std::getenv("DISPLAY");
            // Names the display for the message: a non-empty WAYLAND_DISPLAY first, then DISPLAY,
            // then nothing.
            const char* name = wayland && *wayland ? wayland : x11 ? x11 : "";
            return fail(std::string("Orrerium could not reach the display ") + name);
        }
        // Needs the display opened just above, so it cannot come earlier.
        record_display_size();
        std::lock_guard lock(mutex_);
        accepting_ = true;
        return {};
    }

    void run(const WindowSettings& settings) override {
        settings_ = settings;
        // Made before the window, because the window's destroy handler quits this loop.
        loop_ = g_main_loop_new(nullptr, FALSE);
        create_window();

        // The handlers are in place before the signals are unblocked below. A signal already
        // pending then quits the loop instead of ending the process by its default action.
        guint sources[] = {g_unix_signal_add(SIGINT, on_signal, this), g_unix_signal_add(SIGTERM, on_signal, this),
                           g_unix_signal_add(SIGHUP, on_signal, this)};
        // Every other thread keeps these signals blocked, so they reach GLib's handler here.
        sigset_t signals, previous;
        sigemptyset(&signals);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
        pthread_sigmask(SIG_UNBLOCK, &signals, &previous);

        g_main_loop_run(loop_);

        // The caller's mask comes back before the handlers go, so if it blocked these signals, a
        // late one stays pending rather than meeting the default action.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        for (guint id : sources) g_source_remove(id);
        close_down();
    }

    // Only quits the loop; run() then does the closing itself on its own thread.
    void end() override {
        invoke([this] { g_main_loop_quit(loop_); });
    }

    bool present() override {
        // Shared with the queued work, because this call may give up after two seconds while the
        // work is still to run and will set the value later.
        auto shown = std::make_shared<std::promise<bool>>();
        auto answer = shown->get_future();
        if (!invoke([this, shown] {
                if (window_) gtk_window_present(GTK_WINDOW(window_));
                shown->set_value(window_ != nullptr);
            }))
            return false;
        // A window still being made is brought forward as soon as it exists.
        if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return true;
        try {
            // Throws when the queued work was dropped unrun, which destroys the promise without a
            // value.
            return answer.get();
        } catch (const std::future_error&) {
            return false;  // the window's loop ended before it got to it
        }
    }

    Chosen open_dialog(const OpenDialogRequest& request) override {
        auto job = std::make_shared<DialogJob>();
        job->open = request;
        return run_dialog(job);
    }

    Result<std::optional<std::string>> save_dialog(const SaveDialogRequest& request) override {
        auto job = std::make_shared<DialogJob>();
        job->save = true;
        job->save_request = request;
        auto chosen = run_dialog(job);
        if (!chosen) return std::unexpected(chosen.error());
        // Cancelling arrives as an empty optional, not as an error, and is passed on that way.
        if (!*chosen || (*chosen)->empty()) return std::nullopt;
        return (*chosen)->front();
    }

  private:
    // Queues `work` for the window's thread; false when the window is gone, or going.
    bool invoke(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) return false;
        }
        // GLib runs the work at once when the caller already owns the context, and otherwise
        // queues it. The heap copy belongs to GLib: the second callback deletes it whether or not
        // the work ran.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // One run only; the source is dropped afterwards.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    }

    // Blocks until the job is answered. On the window's own thread it would stop the very loop
    // that has to deliver the answer.
    Chosen run_dialog(const std::shared_ptr<DialogJob>& job) {
        auto answer = job->promise.get_future();
        {
            // The check and the insert share one lock with close_down(). Either the closing is
            // seen here and refused, or close_down() finds the job in jobs_ and answers it.
            std::lock_guard lock(mutex_);
            if (!accepting_) return fail("The Orrerium window is closing, so it cannot show a dialog.");
            jobs_.insert(job);
        }
        // The result can be ignored: if the window began closing since the check, close_down()
        // answers the job and the wait below still ends.
        invoke([this, job] { show_dialog(job); });
        // Waits without the lock, which close_down() and other callers need in the meantime.
        Chosen chosen = answer.get();
        std::lock_guard lock(mutex_);
        jobs_.erase(job);
        return chosen;
    }

    void show_dialog(const std::shared_ptr<DialogJob>& job) {
        // close_down() may have answered the job before this queued work got its turn; a dialog
        // shown now would have nobody waiting for it.
        if (job->answered) return;
        const bool save = job->save;
        // Saving takes precedence, so `directory` matters only when opening.
        const bool directory = !save && job->open.directory;
        const auto& title = save ? job->save_request.title : job->open.title;
        const char* fallback = save ? "Save" : directory ? "Select Folder" : "Open";
        // The parent may be null when the window is already gone. The two null labels leave the
        // buttons with GTK's own wording.
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            title ? title->c_str() : fallback, window_ ? GTK_WINDOW(window_) : nullptr,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        // Keeps the choice to files with a local path, as on_dialog_response() reads plain file
        // names.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            add_filters(chooser, job->save_request.filters);
            apply_default_path(chooser, job->save_request.default_path, true);
        } else {
            gtk_file_chooser_set_select_multiple(chooser, job->open.multiple);
            // Filters describe files, so a folder dialog gets none.
            if (!directory) add_filters(chooser, job->open.filters);
            apply_default_path(chooser, job->open.default_path, false);
        }
        // The handler owns its own shared_ptr to the job, deleted together with the signal
        // connection. The job therefore outlives the return from this method.
        g_signal_connect_data(native, "response", G_CALLBACK(on_dialog_response),
                              new std::shared_ptr<DialogJob>(job),
                              [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogJob>*>(data); },
                              GConnectFlags{});
        // Returns at once; the answer comes later through on_dialog_response().
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }

    static void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
        auto& job = *static_cast<std::shared_ptr<DialogJob>*>(data);
        // Anything but acceptance, including closing the dialog, counts as cancelling.
        if (response != GTK_RESPONSE_ACCEPT) {
            job->finish(std::nullopt);
        } else {
            std::vector<std::string> paths;
            // The list and each string in it are ours to free, hence g_free in the loop and
            // g_slist_free after it.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
            for (GSList* n = names; n; n = n->next) {
                paths.emplace_back(static_cast<const char*>(n->data));
                g_free(n->data);
            }
            g_slist_free(names);
            // An accepted dialog that yields no local path is reported as cancelled, so a caller
            // never gets an empty list.
            if (paths.empty()) job->finish(std::nullopt);
            else job->finish(std::move(paths));
        }
        // Gives up the reference taken in show_dialog(), after the chooser's file names have been
        // read.
        g_object_unref(native);
    }

    void create_window() {
        const fs::path data = settings_.web_data_folder / "data";
        const fs::path cache = settings_.web_data_folder / "cache";
        // The manager goes into the context and the context into the view. Each holds its own
        // reference to the one before, so ours are dropped as soon as they are handed on.
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // WebKit's leanest cache model, meant for showing a page rather than browsing among many.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_object_unref(context);

        WebKitSettings* web = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(web, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);

        // Connected before the first load, so that load too passes through on_decide_policy().
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
        // The smallest size belongs to the page area, so the frame adds to it.
        gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.min_width, settings_.min_height);
        // The container takes over the view's floating reference, so the view is destroyed along
        // with the window.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));

        webkit_web_view_load_uri(view_, settings_.url.c_str());
        // The running program names its window with the version it is.
        gtk_window_set_title(GTK_WINDOW(window_), settings_.launch_title.c_str());
    }

    // Runs once the loop has ended, whether by the user, end() or a signal. New work is refused
    // first, then waiting callers are answered, and only then is the window destroyed.
    void close_down() {
        std::set<std::shared_ptr<DialogJob>> left;
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
            // A copy, because each answer wakes a run_dialog() that erases its job from jobs_,
            // which would upset a loop over the set itself.
            left = jobs_;
        }
        for (const auto& job : left) job->finish(fail("The Orrerium window was closed before the dialog was answered."));
        // Still set when end() or a signal stopped the loop; after the user closed the window it
        // is already null. Destroying it calls on_window_destroyed(), which clears the pointers.
        if (window_) gtk_widget_destroy(window_);
        // Let the destruction reach the display and the page's process before we go on.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        // Released last, since the destroy handler and an end() still queued use loop_ while the
        // events above are drained.
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }

    void record_display_size() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Wayland has no notion of a primary monitor, so the first one listed stands in. With no
        // monitor at all, nothing is recorded.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // For example, a monitor of 1920 by 1080 logical pixels at scale 2 is recorded as 3840 by
        // 2160.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // Checked before the casts below, where a negative size would turn into a huge unsigned
        // one.
        if (area.width <= 0 || area.height <= 0) return;
        // The monitor reports logical pixels; working copies are sized in device pixels.
        platform::set_window_display_size({static_cast<std::uint32_t>(area.width) * static_cast<std::uint32_t>(scale),
                                           static_cast<std::uint32_t>(area.height) * static_cast<std::uint32_t>(scale)});
    }

    static gboolean on_signal(gpointer self) {
        g_main_loop_quit(static_cast<GtkNativeWindow*>(self)->loop_);
        // Keeps the source alive, so that run() can remove it by its id; a source already gone
        // would draw a GLib warning there.
        return G_SOURCE_CONTINUE;
    }

    static void on_window_destroyed(GtkWidget*, gpointer self) {
        auto* me = static_cast<GtkNativeWindow*>(self);
        // With the pointers cleared, present() answers false, a dialog gets no parent and
        // close_down() does not destroy the window twice.
        me->window_ = nullptr;
        me->view_ = nullptr;
        g_main_loop_quit(me->loop_);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        // Other decisions, such as those about responses, are left to WebKit by returning FALSE.
        // The cast below is valid only for these two types.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* me = static_cast<GtkNativeWindow*>(self);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        NavigationFacts facts;
        facts.uri = uri ? uri : "";
        facts.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        facts.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        facts.user_gesture = webkit_navigation_action_is_user_gesture(action);
        facts.mouse_button = webkit_navigation_action_get_mouse_button(action);
        const guint modifiers = webkit_navigation_action_get_modifiers(action);
        facts.ctrl = modifiers & GDK_CONTROL_MASK;
        facts.shift = modifiers & GDK_SHIFT_MASK;
        facts.alt = modifiers & GDK_MOD1_MASK;
        facts.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
        // The verdict comes from decide_navigation(), given the facts and the shell's own origin;
        // this method only gathers the facts and carries the verdict out.
        switch (decide_navigation(facts, me->settings_.origin)) {
            case NavigationVerdict::Follow:
                webkit_policy_decision_use(decision);
                break;
            case NavigationVerdict::OpenExternally:
                // The view stays on its page while the address goes to the desktop's default
                // program. If that fails, the error is printed and the navigation stays ignored.
                webkit_policy_decision_ignore(decision);
                if (auto opened = platform::open_with_default_program(facts.uri); !opened)
                    std::fprintf(stderr, "%s\n", opened.error().c_str());
                break;
            case NavigationVerdict::Ignore:
                webkit_policy_decision_ignore(decision);
                break;
        }
        // Tells WebKit that the decision has been made, so its default handling does not run as
        // well.
        return TRUE;
    }

    // A page process that crashed leaves an empty window: load the page again, but not in
    // a loop when it keeps crashing.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* me = static_cast<GtkNativeWindow*>(self);
        // Ended on request through WebKit's API, so this is no crash and nothing is reloaded.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::fprintf(stderr, "the page's process in the Orrerium window ended unexpectedly\n");
        const auto now = std::chrono::steady_clock::now();
        // After a reload at 0 s, a crash at 20 s leaves the window empty, while one at 40 s loads
        // the page again. The flag is needed because a steady clock may start near zero, which
        // would make a first crash look like a recent reload.
        if (me->reloaded_ && now - me->last_reload_ < std::chrono::seconds(30)) return;
        me->reloaded_ = true;
        me->last_reload_ = now;
        webkit_web_view_load_uri(view, me->settings_.url.c_str());
    }

    // Guards accepting_ and jobs_, the two fields that other threads read or change directly.
    std::mutex mutex_;
    // True from a successful connect() until close_down(); while false, invoke() and run_dialog()
    // refuse work.
    bool accepting_ = false;
    // Dialogs asked for and not yet collected by their callers; close_down() answers whatever is
    // left here.
    std::set<std::shared_ptr<DialogJob>> jobs_;

    // The window's thread only.
    WindowSettings settings_;
    // Exists only from the start of run() to the end of close_down().
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool reloaded_ = false;
    std::chrono::steady_clock::time_point last_reload_{};
};

}  // namespace

// Touches no display yet: GTK is started by connect().
std::unique_ptr<NativeWindow> make_gtk_window() { return std::make_unique<GtkNativeWindow>(); }

}  // namespace shell
