// What every step of a cleanup plan shares: the notes a run keeps for the page (at most this
// many) and how often it tells its progress, in rows or groups.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace cleanup {

inline constexpr std::size_t kMaxNotes = 50;
inline constexpr int64_t kProgressEvery = 25;

// A wait after each file a step sends to the Trash or tidies, in milliseconds, named by
// ORRERIUM_TEST_CLEANUP_STEP_DELAY_MS (at most a second; unset or not a number: none). Only the
// browser tests of Pause and Stop set it: with it a step over a few dozen photos lasts long
// enough to be pressed by hand on any machine, where without it hundreds had to be imported
// first. It sleeps, so it costs no processor time, and it changes nothing a step does.
inline void pace_step() {
    static const std::chrono::milliseconds delay = [] {
        const char* text = std::getenv("ORRERIUM_TEST_CLEANUP_STEP_DELAY_MS");
        if (!text || !*text) return std::chrono::milliseconds(0);
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (*end != '\0' || ms <= 0) return std::chrono::milliseconds(0);
        return std::chrono::milliseconds(ms > 1000 ? 1000 : ms);
    }();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

}  // namespace cleanup
