// Routes each command the page sends, by its exact name, to the handler a module bound
// to it. Synchronous commands run one at a time in arrival order on the command thread;
// asynchronous ones run on a pool of workers. Names without a bound handler are "not found".
// What a command left for the end of its act (a removal the system refused) is settled after
// its answer, on a thread of its own that holds the work gate: a record whose file lies on a
// drive that hangs slows no answer, and it never runs beside a job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "command/call_context.h"

namespace app {

class Dispatcher final : public command::CommandRouter {
  public:
    Dispatcher(const command::CommandTable& table, command::CallContext context, std::size_t async_workers = 4);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Hands the call to its handler and returns true, or returns false without answering
    // when no handler has the name (the caller answers "Command <name> not found").
    bool dispatch(command::Invocation invocation, command::Responder responder) override;

  private:
    struct Job {
        const command::CommandTable::Entry* entry;
        command::Invocation invocation;
        command::Responder responder;
    };
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closing = false;
    };
    struct Settling {
        std::mutex mutex;
        std::condition_variable ready;
        bool wanted = false;
        bool closing = false;
    };
    void run(Job& job);
    void serve(Queue& queue);
    void ask_for_settling();
    void settle_left();
    void settle_under_gate();

    const command::CommandTable& table_;
    command::CallContext context_;
    Queue sync_;
    Queue async_;
    Settling settling_;
    std::vector<std::jthread> threads_;
    std::jthread settler_;
};

}  // namespace app
