// A library for the sorting commands: photo rows as the detector and the router leave them,
// with their files where the rows say (each row's size and content those of its file; the
// import hashes are made up), and short reads of the catalog for the checks.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "jobs/runner.h"
#include "platform/digest.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/library_test.h"

namespace testing_support {

struct SortPhoto {
    std::string rel;                       // its file, library-relative
    std::optional<int64_t> score = 99;     // meme_score
    std::string reasons = "no_exif,#meme";  // meme_reasons
    std::optional<int64_t> routable = 1;   // meme_routable
    std::optional<std::string> kind;       // routed_kind
    bool routed = false;                   // meme_routed_at set
    bool archived = false;                 // meme_archived_at set
    std::optional<std::string> home;       // meme_home_rel
    std::optional<std::string> verdict;    // sort_verdict
    bool video = false;
    bool raw_linked = false;
    std::optional<int64_t> not_a_meme;
    std::optional<std::string> bytes = std::string("pixels");  // the file's bytes; none: no file
};

// The catalog reads and file helpers every sorting test checks with.
class SortingChecks : public LibraryTest {
  protected:
    static void write(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // 64 hexadecimal characters, different for each photo.
    static std::string hash_of(int64_t n) { return fmt::format("{:064x}", n); }

    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : std::string("<null>");
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // rel_path|routed_kind|home|routed archived|not_a_meme|verdict
    std::string filing(int64_t id) {
        return text(
            "SELECT COALESCE(rel_path,'-')||'|'||COALESCE(routed_kind,'-')||'|'||COALESCE(meme_home_rel,'-')||'|'"
            "||(meme_routed_at IS NOT NULL)||(meme_archived_at IS NOT NULL)||'|'||COALESCE(not_a_meme,0)||'|'||"
            "COALESCE(sort_verdict,'-') FROM photos WHERE id=" +
            std::to_string(id));
    }
    void set(const std::function<void(settings::Settings&)>& change) {
        auto s = c.state.settings_copy();
        change(s);
        c.state.replace_settings(s);
    }
};

class SortingLibrary : public SortingChecks {
  protected:
    void SetUp() override {
        SortingChecks::SetUp();
        set([](settings::Settings& s) { s.governor.disk_floor_enforced = false; });
        // Jobs take their bodies from the program's table as it is at each start, so that a
        // test may put a body of its own in place.
        jobs::install_job_environment({});
    }

    int64_t add(const SortPhoto& p) {
        auto conn = catalog();
        const int64_t n = ++photos_;
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video, raw_linked, "
            "meme_score, meme_reasons, meme_routable, routed_kind, meme_routed_at, meme_archived_at, meme_home_rel, "
            "sort_verdict, not_a_meme) VALUES (?1, ?2, '2019-05-17 10:00:00', 2019, 5, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, CASE WHEN ?11 THEN '2024-01-01 00:00:00' END, CASE WHEN ?12 THEN '2024-01-02 00:00:00' END, ?13, "
            "?14, ?15)");
        EXPECT_TRUE(st) << (st ? "" : st.error());
        const int64_t size = p.bytes ? static_cast<int64_t>(p.bytes->size()) : 6;
        st->bind(1, hash_of(n)).bind(2, size).bind(3, p.rel);
        st->bind(4, std::filesystem::path(p.rel).filename().string());
        st->bind(5, int64_t{p.video}).bind(6, int64_t{p.raw_linked}).bind(7, p.score).bind(8, p.reasons);
        st->bind(9, p.routable).bind(10, p.kind).bind(11, int64_t{p.routed}).bind(12, int64_t{p.archived});
        st->bind(13, p.home).bind(14, p.verdict).bind(15, p.not_a_meme.value_or(0));
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        const int64_t id = conn.last_insert_rowid();
        if (p.bytes) {
            write(lib / p.rel, *p.bytes);
            describe_file(conn, id, *p.bytes);
        }
        return id;
    }
    // A thumbnail file for the photo, where the lists look for it.
    std::filesystem::path thumb_for(int64_t id) {
        const std::string h = text("SELECT hash FROM photos WHERE id=" + std::to_string(id));
        const std::string rel = ".orrerium/thumbs/" + h.substr(0, 2) + "/" + h + ".jpg";
        const std::string bytes = "jpeg " + std::to_string(id);
        write(lib / rel, bytes);
        // Its row, as the import records a thumbnail it placed: the lists show only a recorded one.
        auto conn = catalog();
        auto st = conn.prepare(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (?1, 'thumb', ?2, ?3, ?4)");
        EXPECT_TRUE(st) << (st ? "" : st.error());
        st->bind(1, id).bind(2, rel).bind(3, static_cast<int64_t>(bytes.size()));
        st->bind(4, platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return lib / rel;
    }

    // The id of a job a command started, once the job has ended; its final state in `state`.
    int64_t finished(const command::Answer& started, std::string* state = nullptr) {
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (!started) return -1;
        const int64_t id = started->get<int64_t>();
        const std::string final_state = wait_job_final(c.state, [&] {
            return text(fmt::format("SELECT state FROM jobs WHERE id={}", id));
        });
        if (state) *state = final_state;
        return id;
    }
    core::Json job_result(int64_t id) {
        return core::Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", id)));
    }

  private:
    int64_t photos_ = 0;
};

}  // namespace testing_support
