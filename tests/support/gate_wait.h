// Waiting out a job started through the dispatcher: its thread gives the work gate back as
// its very last step, after the job's row and events are final.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "app/app_state.h"

namespace testing_support {

// True once the work gate is free; false when it is still held after `limit` (a sanitizer
// build on a busy machine is slow, so the default is generous).
inline bool wait_gate_free(const app::AppState& state,
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (state.work_gate->load()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The job's state once it has left "running" and its thread has given the gate back;
// `read_state` answers the job row's state. The last state read when `limit` runs out. The
// row is read only while the gate is free: reading it opens the catalog, which a wait of many
// seconds would otherwise do a hundred times a second beside the job it waits for.
template <class ReadState>
std::string wait_job_final(const app::AppState& state, ReadState&& read_state,
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool out_of_time = std::chrono::steady_clock::now() >= until;
        if (!state.work_gate->load() || out_of_time) {
            std::string now = read_state();
            if ((now != "running" && !state.work_gate->load()) || out_of_time) return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testing_support
