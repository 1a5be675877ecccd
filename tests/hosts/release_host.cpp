// Orrerium with a fake vendor relay offering a newer release: the browser tests of updating
// start this program instead of `orrerium`. The relay keeps its own name (relay.orrerium.test,
// reached on 127.0.0.1 through libcurl's connect-to list, with a certificate authority made
// here); it offers 0.8.0, a release archive made here and signed with a throwaway key that
// this program trusts as its release key. An installed update is unpacked into a folder
// beside the certificates, and its program (and the Summit edition 0.9.0's) is a script that writes "<version> <arguments>"
// into $ORRERIUM_TEST_MARK. Everything else is the real program, with the same arguments.

#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

#include "app/lib.h"
#include "core/json.h"
#include "platform/digest.h"
#include "support/fake_release.h"
#include "support/fake_shelf.h"
#include "updates/update_commands.h"
#include "updates/updater.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    try {
        const char* home = std::getenv("HOME");
        std::string pattern = std::string(home && *home ? home : "/tmp") + "/release-relay-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("release host: no folder for its relay");
            return 101;
        }
        const std::filesystem::path dir(pattern);
        const std::string host = "relay.orrerium.test";
        testing_support::FakeShelf shelf{dir, "DNS:" + host};
        testing_support::SodiumSigner signer;
        const std::string version = "0.8.0";
        const std::string archive = testing_support::release_archive(version);
        const std::string path = "/depot/orrerium/releases/" + updater::release_archive_name(version);
        shelf.put(path, archive);
        core::Json listing{{"version", version},
                           {"notes", "Imports of large folders start sooner."},
                           {"pub_date", "2026-12-01"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", "https://" + host + path},
                               {"signature", signer.sign(archive, testing_support::SodiumSigner::release_comment(version))}}}}}};
        shelf.put("/depot/orrerium/latest.json", listing.dump());
        // The Summit edition 0.9.0, with the size and checksum its manifest promises.
        const std::string summit = testing_support::release_archive("0.9.0");
        const std::string summit_path = "/orreriumrelay/summit/Orrerium_0.9.0_summit_linux-x86_64.tar.gz";
        shelf.put(summit_path, summit);
        core::Json summit_listing{
            {"version", "0.9.0"},
            {"notes", "RAW Quick-View Copies on the graphics card."},
            {"platforms",
             {{"linux-x86_64",
               {{"url", "https://" + host + summit_path},
                {"signature", signer.sign(summit, testing_support::SodiumSigner::release_comment("0.9.0"))}}}}},
            {"orrerium_summit",
             {{"download_bytes", summit.size()},
              {"installed_bytes", 1073741824},
              {"blake3", platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(summit.data()), summit.size()))},
              {"requires_nvidia", true},
              {"min_driver", "550.54"}}}};
        shelf.put("/orreriumrelay/summit/latest.json", summit_listing.dump());
        testing_support::FakeShelf::Use use{shelf, host};
        updater::set_update_key_for_tests(signer.public_key());
        std::filesystem::create_directories(dir / "program");
        update_commands::set_program_dir_for_tests(dir / "program");
        return app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Orrerium: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "error while running Orrerium\n");
    }
    return 101;
}
