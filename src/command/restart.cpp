/*
 * Keeps one process-wide program path behind a mutex and hands out copies, so no caller holds a
 * reference that a later set could change.
 */
#include "command/restart.h"

#include <mutex>

namespace command {

namespace {
std::mutex g_restart_mutex;
std::optional<std::filesystem::path> g_restart_program;
}  // namespace

void set_restart_program(std::optional<std::filesystem::path> program) {
    std::lock_guard lock(g_restart_mutex);
    g_restart_program = std::move(program);
}

std::optional<std::filesystem::path> restart_program() {
    std::lock_guard lock(g_restart_mutex);
    return g_restart_program;
}

}  // namespace command
