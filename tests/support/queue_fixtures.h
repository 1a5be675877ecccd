// A library test for the import queues: rows counted in both tables, a host that records
// the page's events, waiting for the work gate to come free, and archive writers.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_host.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/temp_dir.h"

namespace queue_fixtures {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    return fs::path(ORRERIUM_SOURCE_DIR) / "tests" / "fixtures" / "archives" / name;
}

// A file of `size` bytes that takes no room on disk.
inline void sized(const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream touch(p); }
    fs::resize_file(p, size);
}

struct ZipItem {
    std::string name;
    std::string bytes;
    bool folder = false;
};

// A ZIP archive of these entries; with a passphrase every file entry is encrypted.
inline void write_zip(const fs::path& p, const std::vector<ZipItem>& items, const char* passphrase = nullptr) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (passphrase) {
        ASSERT_EQ(archive_write_set_options(a, "zip:encryption=zipcrypt"), ARCHIVE_OK) << archive_error_string(a);
        ASSERT_EQ(archive_write_set_passphrase(a, passphrase), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
    for (const auto& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_size(e, item.folder ? 0 : static_cast<la_int64_t>(item.bytes.size()));
        archive_entry_set_filetype(e, item.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!item.folder) archive_write_data(a, item.bytes.data(), item.bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class QueueTest : public testing_support::LibraryTest {
  protected:
    testing_support::RecordingHost events;
    testing_support::TempDir sources;

    int64_t count(const std::string& table) {
        auto conn = catalog();
        auto n = conn.query_int("SELECT COUNT(*) FROM " + table);
        return n && *n ? **n : -1;
    }
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto t = conn.query_text(sql);
        return t && *t ? **t : std::string("<none>");
    }
    int64_t integer(const std::string& sql) {
        auto conn = catalog();
        auto n = conn.query_int(sql);
        return n && *n ? **n : INT64_MIN;
    }
    void set(auto&& change) {
        auto s = c.state.settings_copy();
        change(s);
        c.state.replace_settings(s);
    }
    // An import plan of a queue entry, as the plan commands record it; a job in `job_state`
    // when that is not empty.
    void add_plan(int64_t id, const std::string& kind, int64_t entry, const std::string& path,
                  const std::string& phase, const std::string& job_state) {
        std::string job = "NULL";
        if (!job_state.empty()) {
            exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (" + std::to_string(id) +
                 ", 'import_plan', '" + job_state + "', '{}')");
            job = std::to_string(id);
        }
        core::Json source = {{"entry_id", entry}, {"entry_kind", kind}, {"path", path}};
        exec("INSERT INTO dup_plans(id, kind, rule, phase, job_id, source_json) VALUES (" + std::to_string(id) +
             ", 'import', 'import', '" + phase + "', " + job + ", '" + source.dump() + "')");
    }
    // Waits until the work gate is free again (the runner's or the single row's thread ended).
    void wait_for_gate() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.state.work_gate->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(c.state.work_gate->load());
    }
    // scan_all_start through the dispatcher, then the end of the run.
    void scan_all() {
        ok("scan_all_start");
        wait_for_gate();
        ASSERT_EQ(events.payloads("scan_all_done").size(), 1u);
    }
};

}  // namespace queue_fixtures
