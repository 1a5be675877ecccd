/*
 * Names the main thread, hands the arguments to app::run and returns its result; an exception that
 * escapes becomes a stderr line and exit status 101.
 */
#include <pthread.h>

#include <cstdio>
#include <exception>

#include "app/lib.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    try {
#if ORRERIUM_HAVE_WINDOW
        return app::run(argc, argv, &shell::make_gtk_window);
#else
        return app::run(argc, argv);
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Orrerium: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "error while running Orrerium\n");
    }
    return 101;
}
