/*
 * Holds one process-wide host pointer, copied under a mutex and called after its release; events
 * emitted while it is null are dropped.
 */
#include "app/host.h"

#include <mutex>

namespace lib {

namespace {
std::mutex g_host_mutex;
Host* g_host = nullptr;
}  // namespace

void store_host(Host* host) {
    std::lock_guard lock(g_host_mutex);
    g_host = host;
}

void emit_to_page(std::string_view event, const lib::Json& payload) {
    Host* host = nullptr;
    {
        std::lock_guard lock(g_host_mutex);
        host = g_host;
    }
    if (host) host->emit(event, payload);
}

}  // namespace lib
