#include "app/lib.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/crash_points.h"
#include "app/dispatcher.h"
#include "command/host.h"
#include "command/restart.h"
#include "app/launch.h"
#include "app/modules.h"
#include "ai/aidownload.h"
#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "catalog/session.h"
#include "core/threads.h"
#include "platform/data_home.h"
#include "governor/commands.h"
#include "layout/layout_commands.h"
#include "jobs/runner.h"
#include "library/move_intent.h"
#include "queue/watched.h"
#include "platform/display.h"
#include "platform/opener.h"
#include "recycle/recycle.h"
#include "redact/redact.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "shell/listing.h"
#include "shell/server.h"
#include "shell/single_instance.h"
#include "shell/window.h"
#include "shell/window_routes.h"
#include "shell/z85.h"
#include "steward/steward_consume.h"
#include "straighten/run.h"
#include "undng/run.h"
#include "updates/versions.h"
#include "upkeep/upkeep.h"
#include "vaults/move_switch.h"
#include "vaults/records.h"
#include "vaults/rename_aside.h"
#include "vaults/vaults.h"
#include "videos/video_moveout.h"

namespace app {

namespace {

struct Options {
    bool no_window = false;
    bool list_commands = false;
    std::optional<int> port;
};

constexpr const char* kUsage =
    "usage: orrerium [--no-window] [--port N] [--list-commands]\n"
    "  --no-window      serve only, and print the address to open\n"
    "  --port N         listen on 127.0.0.1 port N (0: any free port)\n"
    "  --list-commands  print the commands this build answers, one per line\n";

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--no-window") o.no_window = true;
        else if (a == "--list-commands") o.list_commands = true;
        else if (a == "--port" && i + 1 < argc) {
            try {
                int p = std::stoi(argv[++i]);
                if (p < 0 || p > 65535) return std::nullopt;
                o.port = p;
            } catch (...) {
                return std::nullopt;
            }
        } else return std::nullopt;
    }
    return o;
}

// The fixed configuration is built on a thread with a reserved 8 MiB stack, as deep
// value building may need more than a default thread offers.
std::optional<AppConfig> build_config_on_big_stack() {
    struct Shared {
        std::optional<AppConfig> config;
        std::string error;
    } shared;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* s = static_cast<Shared*>(p);
            try {
                s->config = build_app_config();
            } catch (const std::exception& e) {
                s->error = e.what();
            }
            return nullptr;
        },
        &shared);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!shared.config) std::fprintf(stderr, "the built-in configuration could not be made: %s\n", shared.error.c_str());
    return shared.config;
}

// Libraries loaded with the program (the web view's JavaScript engine among them) start
// threads before main() that leave every signal unblocked. A SIGTERM the kernel hands to
// one of them would end the program on the spot, without closing down; instead, each such
// signal is passed on to the main thread, which has it blocked and waits for it.
pthread_t g_signal_thread;

extern "C" void pass_signal_on(int signal) {
    const int saved = errno;
    pthread_kill(g_signal_thread, signal);
    errno = saved;
}

void forward_signals_to(pthread_t thread) {
    g_signal_thread = thread;
    struct sigaction action {};
    action.sa_handler = pass_signal_on;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Each connection to the shell is an open file, as is each file it serves: the usual soft
// limit of 1,024 would refuse connections in a burst of page loads. Take more, as the system allows.
void raise_open_file_limit() {
    rlimit limit{};
    constexpr rlim_t kEnough = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= std::min(limit.rlim_max, kEnough)) return;
    limit.rlim_cur = std::min(limit.rlim_max, kEnough);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// How many times (200 ms apart) a start waits for a running instance that is closing.
constexpr int kClosingWaits = 75;

// A clean way out, once no call can come in any more: the calls already taken are answered,
// running work is asked to pause and every background thread (jobs, their watchdogs, the
// catalog check) has ended before the library's session is marked closed. Nothing of the
// program runs on after this but the main thread.
void close_down(AppState& state, std::optional<Dispatcher>& dispatcher) {
    dispatcher.reset();  // answers what is queued, then joins its threads
    core::begin_closing_down();
    state.pause_requested->store(true);
    // A model download pauses too, keeping what came, so that closing never waits for the
    // rest of a large file and the next install carries on from there.
    aidownload::pause_requested().store(true);
    core::join_background_threads();
    governor::stop();
    const auto root = state.settings_copy().library_root;
    if (settings::is_blank(root)) return;
    // No photo stays in the restructure holding area across a restart.
    layout::take_home_holding(*root, false);
    catalog::mark_session_closed(*root);
}

}  // namespace

int run(int argc, char** argv, shell::NativeWindowFactory make_window) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // A newer version an update left is started instead of this one, before anything else.
    versions::start_newest(argv);

    command::CommandTable table;
    register_all_commands(table);
    register_all_analysers();
    if (options->list_commands) {
        for (auto name : table.registered()) std::cout << name << '\n';
        return 0;
    }
    // Only for the chaos run, which sets ORRERIUM_CRASH_AT for the one start it kills at a file
    // step; see crash_points.h. Armed before the launch-time repairs, which are file steps too.
    if (auto refused = arm_crash_point_from_environment()) std::fprintf(stderr, "%s\n", refused->c_str());

    // Signals are taken by the main thread alone: block them before any thread of ours
    // starts, and send on any that reach a thread started before us.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigset_t original_mask;
    pthread_sigmask(SIG_BLOCK, &signals, &original_mask);
    forward_signals_to(pthread_self());

    auto key = shell::make_bridge_key();
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().c_str());
        return 101;
    }

    const auto data_home = platform::resolve_data_home(platform::Environment::from_process());
    // Optional so that a restart can let go of the lock before the next start takes it.
    std::optional<shell::SingleInstance> instance;
    Result<shell::SingleInstance::Role> role;
    // A running instance that is closing down answers "closing": wait for it to let go.
    for (int attempt = 0;; ++attempt) {
        instance.emplace();
        role = instance->acquire(data_home);
        if (!role) {
            std::fprintf(stderr, "%s\n", role.error().c_str());
            return 101;
        }
        if (*role != shell::SingleInstance::Role::HandedOver || !instance->running_reply().starts_with("closing"))
            break;
        instance.reset();
        if (attempt == kClosingWaits) {
            std::fprintf(stderr, "Orrerium is still closing down from its last start; start it again in a moment.\n");
            return 101;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (*role == shell::SingleInstance::Role::HandedOver) {
        // The running instance answers "window" when it brought its own window forward,
        // else "browser" and its address, which we open for the user.
        const std::string& reply = instance->running_reply();
        const auto newline = reply.find('\n');
        const std::string how = reply.substr(0, newline);
        std::string link = newline == std::string::npos ? "" : reply.substr(newline + 1);
        while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
        if (!link.empty()) std::cout << "Orrerium is already running: " << link << std::endl;
        if (how == "browser" && !options->no_window && !link.empty()) (void)platform::open_with_default_program(link);
        return 0;
    }

    // From here every library this program opens is its alone while it is open, and one
    // another program holds is refused with that program named.
    catalog::enforce_library_locks(data_home.string());

    AppState state;
    command::MigrationNotice notice;

    auto config = build_config_on_big_stack();
    if (!config) return 101;

    // The native window hosts the page when there is a display to show it on; without
    // one (or when it cannot reach it) the page opens in the user's browser.
    std::unique_ptr<shell::NativeWindow> window;
    if (!options->no_window && make_window && shell::display_announced()) {
        window = make_window();
        if (auto connected = window->connect(); !connected) {
            std::fprintf(stderr, "%s; Orrerium opens in the browser instead.\n", connected.error().c_str());
            window.reset();
        }
    }

    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host(events, scope);

    // The launch-time setup ends before the dispatcher exists, so no command is answered
    // against default settings or a data home still being moved.
    // Modules plug their launch services in here (Trash, display size, restructure holding
    // area, vault registry, governor sampler, watched folders, Steward model folders); an absent
    // one is skipped.
    LaunchServices services = library_services();
    services.env = platform::Environment::from_process();
    services.start_governor_sampler = [&state] { governor::start(state); };
    services.start_watched_folder_poller = [&state] { watched::start_watching(state); };
    services.settle_model_folders = [](const std::filesystem::path& home) {
        std::lock_guard lock(steward_consume::folders_lock());
        steward_consume::settle_base_change(home, steward_consume::now_unix());
        steward_consume::settle_model_folders(home);
    };
    services.complete_from_display = [](settings::Settings& loaded) {
        if (loaded.working_copy_long_edge) return;
        loaded.working_copy_long_edge = platform::display_long_edge();
        if (auto saved = settings::save_settings(loaded); !saved)
            std::fprintf(stderr, "settings save failed: %s\n", saved.error().c_str());
    };
    // What a job left for the end of its act (a removal the system refused) is tried again then.
    jobs::on_every_job_end([] {
        for (const auto& line : move_intent::settle_left_for_later()) std::fprintf(stderr, "%s\n", line.c_str());
    });
    services.settle_home_intents = [](const std::filesystem::path& home) {
        for (const auto& line : move_intent::recover_home(home).notes) std::fprintf(stderr, "%s\n", line.c_str());
    };
    services.settle_vault_switches = [](const std::filesystem::path& home) {
        for (const auto& line : vaults::settle_interrupted_switches(home)) std::fprintf(stderr, "%s\n", line.c_str());
    };
    services.sync_vault_registry = [&notice, data_home](const settings::Settings& loaded) {
        const auto registry_lock = vaults::lock_registry();
        // A vault moved aside whose registry save a kill cut short is found where it went.
        for (const auto& line : vaults::settle_renamed_aside(data_home)) std::fprintf(stderr, "%s\n", line.c_str());
        auto registry = vaults::load_registry(data_home);
        if (registry.set_aside) {
            auto sentences = notice.copy();
            sentences.push_back(*registry.set_aside);
            notice.replace(std::move(sentences));
        }
        if (!vaults::register_current_library(registry.registry, loaded)) return;
        if (auto saved = vaults::save_registry(data_home, registry.registry); !saved)
            std::fprintf(stderr, "vault registry save failed: %s\n", saved.error().c_str());
    };
    // A Remove all data a kill cut short is finished by the launch with the program's own
    // context, as the command would have run.
    upkeep::register_removal_settler(command::CallContext{state, notice, host});
    launch_setup(state, notice, host, services);

    command::CallContext context{state, notice, host};
    std::optional<Dispatcher> dispatcher(std::in_place, table, context);
    shell::ServerConfig server_config{*key, page_policy(*config, {}), shell::embedded_assets()};
    server_config.open_thumbnail = thumbnail_opener(state);
    server_config.open_library_file = library_file_opener(state);
    shell::Server server(*dispatcher, events, scope, std::move(server_config));
    shell::install_listing_routes(server);
    server.set_facts(core::Json{{"product", config->package.product_name},
                          {"version", config->package.version_text},
                          {"window", window != nullptr}});
    shell::install_dialog_routes(server, window.get());
    std::atomic<bool> restart_requested{false};
    const pthread_t main_thread = pthread_self();
    shell::install_restart_route(server, [&restart_requested, &window, main_thread] {
        restart_requested = true;
        if (window) window->end();
        else pthread_kill(main_thread, SIGTERM);
    });
    raise_open_file_limit();
    const int wanted = options->port.value_or(ORRERIUM_DEFAULT_PORT);
    auto port = server.start(wanted, !options->port.has_value());
    if (!port) {
        std::fprintf(stderr, "error while running Orrerium: %s\n", port.error().c_str());
        command::store_host(nullptr);
        close_down(state, dispatcher);
        return 101;
    }

    const std::string link = server.key_link();
    // A later start brings our window forward, or else opens our address in a browser;
    // once we are on our way out it waits for us to go, and then starts afresh.
    std::atomic<bool> closing{false};
    instance->serve([link, shown = window.get(), &closing]() -> std::string {
        if (closing) return "closing\n";
        if (!shown) return "browser\n" + link + "\n";
        return shown->present() ? "window\n" + link + "\n" : "closing\n";
    });
    std::cout << "Orrerium is running. Open " << link << std::endl;
    if (window) {
        window->run(shell::WindowSettings{
            .title = config->window.title,
            .launch_title = config->package.product_name + " - Beta V " + config->package.version_text,
            .width = config->window.width,
            .height = config->window.height,
            .min_width = config->window.min_width,
            .min_height = config->window.min_height,
            .url = link,
            .origin = server.origin(),
            .web_data_folder = data_home / "webview",
        });
        forward_signals_to(pthread_self());  // the window's loop took them while it ran
    } else {
        if (!options->no_window) {
            if (auto opened = platform::open_with_default_program(link); !opened)
                std::fprintf(stderr, "%s\n", opened.error().c_str());
        }
        int received = 0;
        sigwait(&signals, &received);
    }

    closing = true;
    command::store_host(nullptr);
    server.stop();
    close_down(state, dispatcher);
    (void)catalog::set_open_library(std::nullopt);  // the library is free for another program
    instance.reset();  // stops answering later starts, and lets go of the lock
    if (!restart_requested) return 0;

    // Restart: the same program with the same arguments, in this process. The signals get
    // their usual effect back before they are unblocked (passing one on to ourselves, now
    // unblocked, would go round for ever).
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
    // After an update was unpacked beside this program, the restart starts the new one.
    const auto next = command::restart_program();
    ::execv(next ? next->c_str() : "/proc/self/exe", argv);
    std::fprintf(stderr, "Orrerium could not restart: %s\n", std::strerror(errno));
    return 101;
}

}  // namespace app
