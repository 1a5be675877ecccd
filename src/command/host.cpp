#include "command/host.h"

#include <mutex>

namespace command {

namespace {
std::mutex g_host_mutex;
Host* g_host = nullptr;
}  // namespace

void store_host(Host* host) {
    std::lock_guard lock(g_host_mutex);
    g_host = host;
}

void emit_to_page(std::string_view event, const core::Json& payload) {
    // Held during the call: at shutdown the host is cleared before it is destroyed, and a
    // job thread emitting at that moment must not reach a host that is gone. Emitting only
    // queues the event, so the lock is short.
    std::lock_guard lock(g_host_mutex);
    if (g_host) g_host->emit(event, payload);
}

}  // namespace command
