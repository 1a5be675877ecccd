/*
 * Finds out how long the user has been away and whether a program holds off idleness, by asking
 * desktop services over D-Bus. A reading tries the user bus first and lets logind on the system
 * bus fill in what is still unanswered. Both connections persist between readings under one mutex,
 * are opened on demand and are dropped once broken. Built without sd-bus, a reading is just a
 * default result.
 */
#include "platform/idle.h"

#include <unistd.h>

#include <ctime>
#include <string>

#ifdef ORRERIUM_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace platform {

#ifdef ORRERIUM_HAVE_SDBUS

namespace {

// In microseconds, so 250 ms: each call blocks its caller, and a service that hangs costs no more
// than this per call.
constexpr uint64_t kCallTimeoutUsec = 250'000;
// A bus that could not be reached is tried again after this long, not at every sample.
constexpr auto kRetryAfter = std::chrono::seconds(30);

struct Bus {
    sd_bus* bus = nullptr;
    // Means nothing until failed_once is set. On a clock counting from boot, the default value
    // would look like a recent failure: 10 s after boot, 10 s is below the 30 s wait and the first
    // open would be skipped.
    std::chrono::steady_clock::time_point failed_at{};
    bool failed_once = false;

    ~Bus() { drop(); }
    void drop() {
        if (bus) sd_bus_flush_close_unref(bus);
        // Null makes the next get() open a new connection, and keeps the destructor from releasing
        // this one twice.
        bus = nullptr;
    }
    // Opens the bus on first use; null while it cannot be reached.
    sd_bus* get(bool user) {
        if (bus) return bus;
        const auto now = std::chrono::steady_clock::now();
        if (failed_once && now - failed_at < kRetryAfter) return nullptr;
        const int r = user ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
        if (r < 0 || !bus) {
            bus = nullptr;
            failed_once = true;
            failed_at = now;
            return nullptr;
        }
        sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
        return bus;
    }
    // After a failed call: a broken connection is reopened at the next reading.
    void check_alive() {
        // An error reply, such as an absent service, leaves the connection open and is kept; only
        // a closed or failed one is dropped.
        if (bus && sd_bus_is_open(bus) <= 0) drop();
    }
};

// Owns the reply and error of one call, freeing both on every return path. Strings read from the
// message point into it, so they must not outlive this object.
struct Reply {
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(m);
        sd_bus_error_free(&error);
    }
};

std::optional<uint64_t> mutter_idle(sd_bus* bus) {
    Reply r;
    if (sd_bus_call_method(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor", "GetIdletime", &r.error, &r.m, "") < 0)
        return std::nullopt;
    uint64_t ms = 0;
    if (sd_bus_message_read(r.m, "t", &ms) < 0) return std::nullopt;
    // Milliseconds rounded down: 1999 gives 1.
    return ms / 1000;
}

std::optional<uint64_t> screensaver_idle(sd_bus* bus) {
    Reply r;
    if (sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "GetSessionIdleTime", &r.error, &r.m, "") < 0)
        return std::nullopt;
    uint32_t seconds = 0;
    if (sd_bus_message_read(r.m, "u", &seconds) < 0) return std::nullopt;
    return seconds;
}

// logind marks a session idle only after the desktop's own idle delay; until then the user
// counts as here (0 seconds).
std::optional<uint64_t> logind_idle(sd_bus* bus) {
    static constexpr const char* kSession = "/org/freedesktop/login1/session/auto";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // An int, not a bool: sd-bus stores a 'b' value as an int and would write past a bool.
    int hint = 0;
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", kSession,
                                              "org.freedesktop.login1.Session", "IdleHint", &error, 'b', &hint);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    if (!hint) return 0;
    uint64_t since_usec = 0;
    const int r2 = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", kSession,
                                               "org.freedesktop.login1.Session", "IdleSinceHint", &error, 't',
                                               &since_usec);
    sd_bus_error_free(&error);
    if (r2 < 0 || since_usec == 0) return std::nullopt;
    // IdleSinceHint is wall-clock time, hence CLOCK_REALTIME rather than a steady clock.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now_usec = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    // If the clock was set back behind the start of idleness, the unsigned subtraction would wrap
    // to a huge value, so that gives 0. Otherwise 90'500'000 µs gives 90.
    return now_usec > since_usec ? (now_usec - since_usec) / 1'000'000 : 0;
}

// GNOME's session manager: flag 8 is "inhibit the session being marked as idle".
bool gnome_idle_inhibited(sd_bus* bus) {
    Reply r;
    if (sd_bus_call_method(bus, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                           "IsInhibited", &r.error, &r.m, "u", uint32_t{8}) < 0)
        return false;
    // Also an int for a 'b' value. A failed call counts as not inhibited, which lets read() go on
    // to ask logind.
    int inhibited = 0;
    if (sd_bus_message_read(r.m, "b", &inhibited) < 0) return false;
    return inhibited != 0;
}

// A blocking "idle" inhibitor that one of this user's programs holds in logind.
bool logind_idle_inhibited(sd_bus* bus) {
    Reply r;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &r.error, &r.m, "") < 0)
        return false;
    if (sd_bus_message_enter_container(r.m, 'a', "(ssssuu)") < 0) return false;
    const uid_t me = ::getuid();
    bool found = false;
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        uint32_t uid = 0, pid = 0;
        const int k = sd_bus_message_read(r.m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        // Zero is the end of the array, negative a read error; either way what was found so far
        // stands.
        if (k <= 0) break;
        // The first field can name several things joined by colons, as in "sleep:idle", so it is
        // searched, not compared. Inhibitors in "delay" mode do not count.
        if (uid == me && std::string(mode) == "block" && std::string(what).find("idle") != std::string::npos) found = true;
    }
    return found;
}

}  // namespace

struct SessionActivity::Buses {
    Bus user;
    Bus system;
};

SessionActivity::SessionActivity() : buses_(std::make_unique<Buses>()) {}
SessionActivity::~SessionActivity() = default;

UserActivity SessionActivity::read() {
    // Held across the blocking calls, as the connections are shared; a second caller waits for the
    // whole reading.
    std::lock_guard lock(mutex_);
    UserActivity a;
    if (sd_bus* user = buses_->user.get(true)) {
        a.idle_seconds = mutter_idle(user);
        // Tests for a missing answer, not for zero: 0 seconds from the first service is a valid
        // reading and stops the search.
        if (!a.idle_seconds) a.idle_seconds = screensaver_idle(user);
        a.presence = gnome_idle_inhibited(user);
        buses_->user.check_alive();
    }
    if (sd_bus* system = buses_->system.get(false)) {
        if (!a.idle_seconds) a.idle_seconds = logind_idle(system);
        if (!a.presence) a.presence = logind_idle_inhibited(system);
        buses_->system.check_alive();
    }
    return a;
}

#else

struct SessionActivity::Buses {};
SessionActivity::SessionActivity() = default;
SessionActivity::~SessionActivity() = default;
UserActivity SessionActivity::read() { return {}; }

#endif

}  // namespace platform
