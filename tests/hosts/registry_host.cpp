// Orrerium itself, with the shared category registry of the tests standing in for the one on
// the vendor relay: the browser tests start this program instead of `orrerium` when a page
// talks to the registry. Everything else is the real program, started with the same
// arguments. The registry's enrolment code is "let-me-in" and it holds one shared category.

#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "app/lib.h"
#include "core/json.h"
#include "support/fake_registry.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    try {
        // The certificates live beside the test's own fresh home and go with it.
        const char* home = std::getenv("HOME");
        std::string pattern = std::string(home && *home ? home : "/tmp") + "/registry-tls-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("registry host: no folder for its certificates");
            return 101;
        }
        testing_support::FakeRegistry registry{std::filesystem::path(pattern)};
        registry.data().categories.push_back(
            core::Json{{"slug", "s0"}, {"name", "UK Rail Tickets"}, {"root", "Boarding Passes"}, {"created_on", "2026-04-02"}});
        testing_support::FakeRegistry::Use use{registry};
        return app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Orrerium: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "error while running Orrerium\n");
    }
    return 101;
}
