// The desktop session readers against a private D-Bus daemon that plays GNOME's idle
// monitor, the freedesktop screen saver and GNOME's session manager.
#include <gtest/gtest.h>

#ifdef ORRERIUM_HAVE_SDBUS

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/idle.h"
#include "support/temp_dir.h"

extern char** environ;

namespace platform_idle_test {

// The test writes these fields and the bus handlers read them through their userdata pointer at
// the moment of a call, so a change made after serving began shows up in the next reply.
struct Answers {
    uint64_t mutter_ms = 0;
    uint32_t screensaver_s = 0;
    bool inhibited = false;
};

// The reply arguments are variadic, so the field's width has to match the signature: "t" takes a
// 64-bit unsigned value, and "u" in the next handler a 32-bit one.
int mutter_idletime(sd_bus_message* m, void* data, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "t", static_cast<Answers*>(data)->mutter_ms);
}
int screensaver_idletime(sd_bus_message* m, void* data, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "u", static_cast<Answers*>(data)->screensaver_s);
}
// Says yes when the flags asked about are exactly 8 and the test has set `inhibited`. Any other
// flags value gets no, so a reader that asks with different flags fails the first test.
int is_inhibited(sd_bus_message* m, void* data, sd_bus_error*) {
    uint32_t flags = 0;
    if (sd_bus_message_read(m, "u", &flags) < 0) return -EINVAL;
    // sd-bus takes a "b" argument as an int, hence the cast of the bool.
    return sd_bus_reply_method_return(m, "b", static_cast<int>(flags == 8 && static_cast<Answers*>(data)->inhibited));
}

// The signatures here must agree with what the handlers read and append. sd-bus keeps a pointer to
// the table, so it has to outlive the bus; static storage sees to that.
const sd_bus_vtable kMutter[] = {SD_BUS_VTABLE_START(0),
                                 SD_BUS_METHOD("GetIdletime", "", "t", mutter_idletime, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_VTABLE_END};
const sd_bus_vtable kScreenSaver[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionIdleTime", "", "u", screensaver_idletime, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
const sd_bus_vtable kSession[] = {SD_BUS_VTABLE_START(0),
                                  SD_BUS_METHOD("IsInhibited", "u", "b", is_inhibited, SD_BUS_VTABLE_UNPRIVILEGED),
                                  SD_BUS_VTABLE_END};

// Whether a daemon listens on the Unix socket at `path`.
bool accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the text to the array and ends it with a zero byte, so the path must be short
    // enough to fit `sun_path`, or another name is tried.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A session bus of our own with services on it, served from a thread.
class PrivateSession {
  public:
    // Failure is not reported from here: `daemon_` stays 0, the wait is skipped, and the test
    // finds out from `up()`.
    PrivateSession() {
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        std::string config = "--config-file=/usr/share/dbus-1/session.conf";
        std::string addr = "--address=" + address_;
        // posix_spawnp wants writable strings, so the two options live in local std::strings. With
        // --nofork the daemon stays our direct child, and `daemon_` is the process to signal and
        // reap later.
        char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), addr.data(), const_cast<char*>("--nofork"),
                        nullptr};
        // After a failed spawn the pid is unspecified. It is set back to 0, which the destructor
        // reads as nothing to stop; kill with pid 0 would signal the test's own process group.
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) daemon_ = 0;
        // The socket file appears when the daemon binds it, a moment before it listens: wait
        // until a connection is taken (a busy machine can make that moment long).
        for (int i = 0; daemon_ && i < 1000 && !accepts(dir_.path() / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The environment belongs to the whole process, so two sessions cannot be in use side by
        // side, and the tests build their `SessionActivity` after this has run.
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // No system bus: logind stays silent.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "none").string()).c_str(), 1);
    }
    // The order matters: the thread uses `bus_` until it is joined, so the bus is closed after
    // that, and the daemon is ended last. waitpid keeps it from staying behind as a zombie.
    ~PrivateSession() {
        stop_ = true;
        if (server_.joinable()) server_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
        if (daemon_) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    bool up() const { return daemon_ != 0 && accepts(dir_.path() / "bus"); }

    // Claims the names and serves until destroyed.
    bool serve(bool mutter, bool screensaver, bool session_manager) {
        // The connection is set up by hand so that it goes to `address_`. Marking it as a bus
        // client makes sd-bus do the Hello exchange, without which no name can be requested. After
        // a failure the destructor still releases `bus_`.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return false;
        // The object is registered before its name is claimed, so a caller that sees the name
        // finds the method there. With no slot kept, the registration lasts as long as the bus.
        auto add = [&](const char* path, const char* iface, const sd_bus_vtable* vt, const char* name) {
            return sd_bus_add_object_vtable(bus_, nullptr, path, iface, vt, &answers) >= 0 &&
                   sd_bus_request_name(bus_, name, 0) >= 0;
        };
        if (mutter && !add("/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", kMutter,
                           "org.gnome.Mutter.IdleMonitor"))
            return false;
        if (screensaver && !add("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", kScreenSaver,
                                "org.freedesktop.ScreenSaver"))
            return false;
        if (session_manager &&
            !add("/org/gnome/SessionManager", "org.gnome.SessionManager", kSession, "org.gnome.SessionManager"))
            return false;
        // Started after the names are claimed; from here until the join the bus is used by this
        // thread alone, as an sd_bus object is not made for concurrent use.
        server_ = std::thread([this] {
            while (!stop_) {
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // The timeout is in microseconds: 20 ms at most pass before `stop_` is looked at
                // again, which bounds how long the destructor waits for an idle thread.
                sd_bus_wait(bus_, 20'000);
            }
        });
        return true;
    }

    Answers answers;

  private:
    // Declared first and so destroyed last: the folder holds the daemon's socket and goes away
    // once the daemon has ended.
    testing_support::TempDir dir_;
    std::string address_;
    pid_t daemon_ = 0;
    sd_bus* bus_ = nullptr;
    std::thread server_;
    std::atomic<bool> stop_{false};
};

// All services are up and give different idle times, so 245 shows that Mutter was preferred; the
// screen saver would have given 17. 245'900 ms is cut down to 245 s, not rounded to 246.
TEST(SessionActivity, MutterFirstThenTheScreenSaverAndInhibitors) {
    PrivateSession session;
    ASSERT_TRUE(session.up()) << "dbus-daemon could not be started";
    session.answers = {245'900, 17, false};
    ASSERT_TRUE(session.serve(true, true, true));
    platform::SessionActivity activity;
    auto a = activity.read();
    EXPECT_EQ(a.idle_seconds, 245u);  // Mutter answers in milliseconds
    EXPECT_FALSE(a.presence);

    session.answers.inhibited = true;  // a video player keeps the desktop awake
    a = activity.read();
    EXPECT_TRUE(a.presence);
}

TEST(SessionActivity, ScreenSaverWhenMutterIsAbsent) {
    PrivateSession session;
    ASSERT_TRUE(session.up()) << "dbus-daemon could not be started";
    session.answers = {0, 17, false};
    ASSERT_TRUE(session.serve(false, true, false));
    platform::SessionActivity activity;
    auto a = activity.read();
    EXPECT_EQ(a.idle_seconds, 17u);
    EXPECT_FALSE(a.presence);
}

// `serve()` is not called, so the bus has no such names on it. The idle time must come back
// absent: a 0 would read as a user active just now.
TEST(SessionActivity, NothingAnswersMeansUnknown) {
    PrivateSession session;  // a bus without any of the services
    ASSERT_TRUE(session.up()) << "dbus-daemon could not be started";
    platform::SessionActivity activity;
    auto a = activity.read();
    EXPECT_EQ(a.idle_seconds, std::nullopt);
    EXPECT_FALSE(a.presence);
}

}  // namespace

#endif
