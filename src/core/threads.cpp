#include "core/threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

namespace {

struct Thread {
    pthread_t handle;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Start {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Keeper {
    std::mutex mutex;
    std::list<Thread> threads;
    // Closing down: a flag, and a condition the sleepers wait on.
    std::mutex closing_mutex;
    std::condition_variable closing_changed;
    std::atomic<bool> closing{false};
};

// Never destroyed: threads may still wait on it while the process's globals go away.
Keeper& keeper() {
    static Keeper* const k = new Keeper;
    return *k;
}

void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    try {
        start->body();
    } catch (...) {
        // What unwound here has already released what it held.
    }
    const auto done = start->done;
    start.reset();  // the body's captures go while the thread is still counted
    done->store(true);
    return nullptr;
}

// Joins the threads whose bodies have ended; called with the keeper's mutex held. Their
// joins are immediate, as all that is left of them is returning.
void reap_finished(Keeper& k) {
    for (auto it = k.threads.begin(); it != k.threads.end();) {
        if (!it->done->load()) {
            ++it;
            continue;
        }
        pthread_join(it->handle, nullptr);
        it = k.threads.erase(it);
    }
}

}  // namespace

Status start_background_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
    Keeper& k = keeper();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto* start = new Start{std::move(name), std::move(body), done};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
    std::lock_guard lock(k.mutex);
    reap_finished(k);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, run, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(std::strerror(rc));
    }
    k.threads.push_back(Thread{handle, std::move(done)});
    return {};
}

void join_background_threads() {
    Keeper& k = keeper();
    for (;;) {
        std::list<Thread> waiting;
        {
            std::lock_guard lock(k.mutex);
            waiting.swap(k.threads);
        }
        if (waiting.empty()) return;
        // A thread joined here may have started others meanwhile: go round until none is left.
        for (auto& t : waiting) pthread_join(t.handle, nullptr);
    }
}

void begin_closing_down() {
    Keeper& k = keeper();
    {
        std::lock_guard lock(k.closing_mutex);
        k.closing.store(true);
    }
    k.closing_changed.notify_all();
}

bool closing_down() { return keeper().closing.load(); }

bool sleep_unless_closing(std::chrono::milliseconds d) {
    Keeper& k = keeper();
    std::unique_lock lock(k.closing_mutex);
    return k.closing_changed.wait_for(lock, d, [&] { return k.closing.load(); });
}

void run_on_workers(uint64_t workers, const std::function<void()>& work) {
    if (workers <= 1) {
        work();
        return;
    }
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto keep = [&] {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        try {
            for (uint64_t i = 0; i < workers; ++i)
                threads.emplace_back([&] {
                    try {
                        work();
                    } catch (...) {
                        keep();
                    }
                });
        } catch (...) {
            keep();
        }
    }  // every worker has ended here
    if (failure) std::rethrow_exception(failure);
}

}  // namespace core
