/*
 * Keeps a process-wide list of named analysers that is replaced, not edited: add and remove copy
 * it under the mutex, change the copy and swap the pointer. run_all walks the list that was
 * current when it began.
 */
#include "library/first_look.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace first_look {

namespace {

struct NamedAnalyser {
    std::string name;
    Analyser run;
};
using AnalyserList = std::vector<NamedAnalyser>;

// Runs take the current list and let go of the lock, so an analyser that is slow (or that
// registers another) never holds up a registration or another import.
std::mutex g_analysers_mutex;
// Starts as an empty list, not null, because add and remove dereference it unchecked.
std::shared_ptr<const AnalyserList> g_analysers = std::make_shared<const AnalyserList>();

std::shared_ptr<const AnalyserList> current_analysers() {
    std::lock_guard lock(g_analysers_mutex);
    return g_analysers;
}

void report_thrown(std::string_view name, std::string_view what) {
    std::fputs(fmt::format("import analysis \"{}\" failed for one photo: {}\n", name, what).c_str(), stderr);
}

}  // namespace

void add(std::string name, Analyser analyser) {
    std::lock_guard lock(g_analysers_mutex);
    // A copy, since a run may be walking the old list without the lock.
    auto list = std::make_shared<AnalyserList>(*g_analysers);
    bool replaced = false;
    for (auto& entry : *list)
        if (entry.name == name) {
            entry.run = std::move(analyser);
            replaced = true;
        }
    // Adding "a", "b", then "a" again leaves the order a, b, with the new function in the first
    // entry.
    if (!replaced) list->push_back({std::move(name), std::move(analyser)});
    g_analysers = std::move(list);
}

void remove(std::string_view name) {
    std::lock_guard lock(g_analysers_mutex);
    auto list = std::make_shared<AnalyserList>(*g_analysers);
    std::erase_if(*list, [&](const NamedAnalyser& entry) { return entry.name == name; });
    g_analysers = std::move(list);
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : *current_analysers()) out.push_back(entry.name);
    return out;
}

void run_all(catalog::Connection& conn, const NewPhoto& photo) {
    // This pointer keeps the list alive, so an analyser that removes itself takes effect from the
    // next run.
    const auto list = current_analysers();
    for (const auto& entry : *list) {
        // Calling an empty std::function would throw and be reported as a failure.
        if (!entry.run) continue;
        try {
            entry.run(conn, photo);
        } catch (const std::exception& e) {
            report_thrown(entry.name, e.what());
        } catch (...) {
            report_thrown(entry.name, "not a standard exception");
        }
    }
}

}  // namespace first_look
