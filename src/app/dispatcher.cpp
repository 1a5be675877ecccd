#include "app/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string.h>

#include "catalog/plain_words.h"
#include "jobs/gate.h"
#include "library/move_intent.h"
#include "settings/folders.h"

namespace app {

namespace {

// The texts of a call's arguments, zeroed before the call's memory is given back: an argument
// may be a secret (a connected library's API key) that must not stay in freed memory.
void wipe_texts(core::Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.capacity()) ::explicit_bzero(text.data(), text.capacity());
        return;
    }
    if (value.is_array() || value.is_object())
        for (auto& item : value) wipe_texts(item);
}

}  // namespace

Dispatcher::Dispatcher(const command::CommandTable& table, command::CallContext context, std::size_t async_workers)
    : table_(table), context_(context) {
    threads_.emplace_back([this] { serve(sync_); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, async_workers); ++i)
        threads_.emplace_back([this] { serve(async_); });
    settler_ = std::jthread([this] { settle_left(); });
}

Dispatcher::~Dispatcher() {
    for (Queue* q : {&sync_, &async_}) {
        std::lock_guard lock(q->mutex);
        q->closing = true;
        q->ready.notify_all();
    }
    threads_.clear();  // joins; queued calls are answered before the threads end
    // What the last commands left is tried once more (when the gate is free) before the end.
    {
        std::lock_guard lock(settling_.mutex);
        settling_.closing = true;
        settling_.ready.notify_all();
    }
    if (settler_.joinable()) settler_.join();
}

bool Dispatcher::dispatch(command::Invocation invocation, command::Responder responder) {
    const command::CommandTable::Entry* entry = table_.find(invocation.name);
    if (!entry) return false;
    Queue& queue = entry->command->kind == command::CommandKind::Sync ? sync_ : async_;
    {
        std::lock_guard lock(queue.mutex);
        queue.jobs.push_back(Job{entry, std::move(invocation), std::move(responder)});
    }
    queue.ready.notify_one();
    return true;
}

void Dispatcher::run(Job& job) {
    command::Answer answer;
    try {
        answer = job.entry->handler(context_, job.invocation);
    } catch (const std::exception& e) {
        answer = fail(fmt::format("Orrerium could not finish {}: an internal error occurred ({}).", job.invocation.name,
                                  e.what()));
    } catch (...) {
        answer = fail(fmt::format("Orrerium could not finish {}: an internal error occurred.", job.invocation.name));
    }
    if (job.invocation.args) wipe_texts(*job.invocation.args);
    // The refusal as the page shows it: what SQLite said put in the program's words.
    if (!answer) {
        const auto s = context_.state.settings_copy();
        std::optional<std::filesystem::path> root;
        if (!settings::is_blank(s.library_root)) root = std::filesystem::path(*s.library_root);
        answer = fail(catalog::in_plain_words(answer.error(), root));
    }
    job.responder(std::move(answer));
    // What the command left for the end of its act (a removal the system refused) is tried
    // again once it has answered, off this thread.
    if (move_intent::anything_left_for_later()) ask_for_settling();
}

void Dispatcher::ask_for_settling() {
    std::lock_guard lock(settling_.mutex);
    settling_.wanted = true;
    settling_.ready.notify_all();
}

void Dispatcher::settle_under_gate() {
    if (!move_intent::anything_left_for_later()) return;
    // Settling moves files back: never beside a job or a change that holds the gate. Whatever
    // holds it settles what is left when it ends: a job's end while it still holds the gate, a
    // command's end here once it has given it back.
    auto gate = jobs::try_take_work_gate(context_.state);
    if (!gate) return;
    // Work asked for meanwhile waits the moment this takes, rather than hearing that something runs.
    jobs::mark_work_gate_ending();
    for (const auto& line : move_intent::settle_left_for_later()) std::fprintf(stderr, "%s\n", line.c_str());
}

void Dispatcher::settle_left() {
    std::unique_lock lock(settling_.mutex);
    for (;;) {
        settling_.ready.wait(lock, [&] { return settling_.closing || settling_.wanted; });
        if (!settling_.wanted) return;
        const bool closing = settling_.closing;
        settling_.wanted = false;
        lock.unlock();
        settle_under_gate();
        lock.lock();
        if (closing) return;
    }
}

void Dispatcher::serve(Queue& queue) {
    for (;;) {
        std::unique_lock lock(queue.mutex);
        queue.ready.wait(lock, [&] { return queue.closing || !queue.jobs.empty(); });
        if (queue.jobs.empty()) return;
        Job job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
        lock.unlock();
        run(job);
    }
}

}  // namespace app
