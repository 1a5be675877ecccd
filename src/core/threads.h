// The background threads of the program's own work (job bodies and their watchdogs, the
// catalog check after an unclean close, the reaper of a started helper program). Each is
// kept track of, so that the program waits for every one of them before it ends: a thread
// still running while the process tears down its globals reads memory already freed.
//
// Threads: any thread may start one; `join_background_threads` may be called from any
// thread that is not itself a background thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace core {

// A flag a background thread can keep its own handle to after its starter returned.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }
// Whether `flag` is there and raised.
inline bool raised(const SharedFlag& flag) { return flag && flag->load(); }

// Starts `body` on a new thread named `name` (at most 15 characters) with a stack of
// `stack_bytes` (0: the system's default). An exception leaving `body` is swallowed: what
// unwound has already released what it held. The system's reason when no thread could be
// made.
Status start_background_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Waits until every background thread started so far, and every one those start in
// turn, has ended.
void join_background_threads();

// The program is on its way out: background waits end early (see below) and work that
// can stop should. Never undone within a process.
void begin_closing_down();
bool closing_down();

// Sleeps for `d`, or less once the program begins closing down; true when it was woken
// by the close.
bool sleep_unless_closing(std::chrono::milliseconds d);

// Runs `work` on `workers` threads at once (on this one alone for 1 or fewer) and waits for
// every one to end; then the first exception one of them threw, or the failure to make a
// thread, is thrown again.
void run_on_workers(uint64_t workers, const std::function<void()>& work);

}  // namespace core
