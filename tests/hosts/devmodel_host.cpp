// Orrerium itself, fetching AI models from a test hub on this computer instead of the
// publisher: the browser tests start this program instead of `orrerium` when a page installs
// a model. ORRERIUM_DEV_MODEL_ENDPOINT names the hub and ORRERIUM_DEV_MODEL_CA the authority
// its certificate comes from (both made by the test); without the endpoint it is the real
// program. Everything else is the real program, started with the same arguments.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/lib.h"
#include "hosts/dev_model_endpoint.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    try {
        auto hub = devmodel::development_hub(std::getenv("ORRERIUM_DEV_MODEL_ENDPOINT"), std::getenv("ORRERIUM_DEV_MODEL_CA"));
        if (!hub) {
            std::fprintf(stderr, "devmodel host: %s\n", hub.error().c_str());
            return 2;
        }
        if (*hub) hubsettings::set_hub_for_tests(std::move(**hub));
        return app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Orrerium: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "error while running Orrerium\n");
    }
    return 101;
}
