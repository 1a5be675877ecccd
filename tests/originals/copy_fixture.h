// A library in the temporary folder whose protected copy goes to a second file system (a
// folder on /dev/shm), with the program's job bodies and commands in front of it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_fixtures.h"
#include "library/transfer.h"
#include "support/job_fixture.h"
#include "originals/relocate.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace testing_support {

class CopyLibraryTest : public ::testing::Test {
  protected:
    TempHome home;
    ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    JobLibrary lib;
    JobCommands commands{lib};
    file_fixtures::OtherVolumeDir second{lib.dir.path()};
    std::filesystem::path library = lib.dir / "library";

    void SetUp() override {
        if (second.path().empty())
            GTEST_SKIP() << "/dev/shm is not a second file system here, so there is nowhere to put the protected copy";
        // The program's own bodies, with the relocate body the commands installed.
        lib.bodies = jobs::program_kind_table();
        lib.install();
        set_copy_folder(second / "Backup");
    }

    // The folder the user chose, and the copy's root made as a settings change makes it.
    void set_copy_folder(const std::filesystem::path& chosen, bool make_root = true) {
        auto s = lib.state.settings_copy();
        s.originals_vault_dir = chosen.string();
        lib.state.replace_settings(s);
        if (make_root) std::filesystem::create_directories(root());
    }
    std::filesystem::path chosen() const { return *lib.state.settings_copy().originals_vault_dir; }
    std::filesystem::path root() const { return chosen() / "orrerium" / "pictures" / "originals"; }

    // Writes the library file and its catalog row; the row's hash and size are the file's.
    int64_t add_photo(const std::string& name, const std::string& bytes, int year, int month,
                      const std::string& rel = "") {
        const std::string rel_path = rel.empty() ? std::to_string(year) + "/" + name : rel;
        file_fixtures::write(library / rel_path, bytes);
        auto digest = library::hash_file(library / rel_path);
        EXPECT_TRUE(digest);
        auto conn = lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1,?2,?3,?4,?5,?6,?7)");
        st->bind(1, library::hash_hex(*digest))
            .bind(2, static_cast<int64_t>(bytes.size()))
            .bind(3, "2019-03-07 10:00:00")
            .bind(4, year)
            .bind(5, month)
            .bind(6, rel_path)
            .bind(7, name);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }

    // The run straight on this thread, with its reports kept.
    struct Direct {
        jobs::JobOutcome outcome;
        std::vector<core::Json> reports;
    };
    template <class OnReport>
    Direct run_direct(OnReport on_report, core::Json params = core::Json::object(),
                      originals::RelocateTiming timing = {}) {
        Direct out;
        std::atomic<bool> stop{false}, pause{false};
        const originals::ProgressSink sink = [&](uint64_t, uint64_t, core::Json detail) {
            out.reports.push_back(detail);
            on_report(detail);
        };
        lib.before_act();
        auto conn = lib.catalog();
        const auto s = lib.state.settings_copy();
        out.outcome = originals::run_relocate(originals::RelocateInputs{conn, library, s, params, stop, pause, sink, timing});
        return out;
    }
    Direct run_direct() {
        return run_direct([](const core::Json&) {});
    }

    // A run started as the page starts it, followed to its end: the final job_progress event.
    core::Json run_job(core::Json args = core::Json::object()) {
        auto id = commands.call("vault_relocate_start", std::move(args));
        EXPECT_TRUE(id) << (id ? "" : id.error());
        if (!id) return {};
        return final_of(id->get<int64_t>());
    }
    // The first final event of the job after the `seen` ones it already had.
    core::Json final_of(int64_t id, std::size_t seen = 0) {
        for (int i = 0; i < 2000; ++i) {
            auto finals = lib.finals(id);
            if (finals.size() > seen) {
                lib.wait_gate_free();
                return finals.back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "job " << id << " never ended";
        return {};
    }

    // Every file below the copy's root, as paths relative to it.
    std::vector<std::string> files_in_copy() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!std::filesystem::exists(root(), ec)) return out;
        for (auto& e : std::filesystem::recursive_directory_iterator(root()))
            if (e.is_regular_file()) out.push_back(e.path().lexically_relative(root()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace testing_support
