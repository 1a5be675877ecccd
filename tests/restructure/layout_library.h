// A library for the layout tests: photos written to disk with their real content hash and
// their catalog rows, the program's commands and job bodies, the page's events kept, and a
// data home and Trash of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "library/transfer.h"
#include "support/job_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace layout_test {

namespace fs = std::filesystem;
using core::Json;

// Missing parent folders are created first, and a file already at the path is replaced. The stream
// is a temporary that closes at the end of its statement, so a caller can hash or read the file
// straight after.
inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so a test that cares about absence has to
// check existence separately.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LayoutLibrary : public ::testing::Test {
  protected:
    // Declaration order matters from here down: the environment variables take their values from
    // this folder and are set before the library is built, while the commands and the root are
    // built from the library.
    testing_support::TempDir data_home;
    testing_support::ScopedEnv home{"HOME", (data_home / "home").string()};
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (data_home / "home/.config").string()};
    testing_support::ScopedEnv data{"XDG_DATA_HOME", (data_home / "home/.local/share").string()};
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";

    void SetUp() override {
        fs::create_directories(data_home / "home/.local/share");
        // The job bodies are filled in before the install call that follows.
        lib.bodies = jobs::program_kind_table();
        lib.install();
    }

    // A photo whose file at <library>/<rel> holds `bytes`, taken on `taken_at`.
    int64_t photo(const std::string& rel, const std::string& bytes, const std::string& taken_at = "2024-07-15 10:00:00",
                  const std::string& extra = "") {
        // An absolute path is used as it stands, so a photo can lie outside the library root; its
        // rows then hold that absolute path.
        const fs::path file = fs::path(rel).is_absolute() ? fs::path(rel) : root / rel;
        write_file(file, bytes);
        const auto digest = library::hash_file(file);
        const std::string hash = digest ? library::hash_hex(*digest) : std::string(64, '0');
        auto conn = lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, '/card')");
        st->bind(1, hash).bind(2, static_cast<int64_t>(bytes.size())).bind(3, taken_at);
        // Year and month are cut from fixed positions, so the date must begin as YYYY-MM:
        // "2024-07-15 10:00:00" gives 2024 and 7.
        st->bind(4, static_cast<int64_t>(std::stoi(taken_at.substr(0, 4))));
        st->bind(5, static_cast<int64_t>(std::stoi(taken_at.substr(5, 2))));
        st->bind(6, rel).bind(7, file.filename().string());
        EXPECT_TRUE(st->run());
        // Read before the artifact insert, which would replace the connection's last row id with
        // its own.
        const int64_t id = conn.last_insert_rowid();
        auto art = conn.prepare("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1,'original_copy',?2,?3)");
        art->bind(1, id).bind(2, rel).bind(3, static_cast<int64_t>(bytes.size()));
        EXPECT_TRUE(art->run());
        // The extra text is pasted in as the SET list of an UPDATE, so it can override columns the
        // insert filled.
        if (!extra.empty()) lib.exec(fmt::format("UPDATE photos SET {} WHERE id={}", extra, id));
        return id;
    }
    std::string rel_of(int64_t id) { return lib.text(fmt::format("SELECT COALESCE(rel_path,'') FROM photos WHERE id={}", id)); }
    std::string artifact_of(int64_t id) {
        return lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='original_copy'", id));
    }
    void set_layout(const std::string& layout) {
        auto s = lib.state.settings_copy();
        s.library_layout = layout;
        lib.state.replace_settings(s);
    }
    // A refusal fails the test without stopping it, and the caller gets a null Json.
    Json call_ok(const std::string& name, Json args = Json::object()) {
        auto answer = commands.call(name, std::move(args));
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
        return answer ? *answer : Json();
    }
    std::string refusal(const std::string& name, Json args = Json::object()) {
        auto answer = commands.call(name, std::move(args));
        EXPECT_FALSE(answer) << name << " was not refused: " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }
    // The last event of a job (tracked or not) once it has given the gate back.
    Json final_of(int64_t id) {
        // The events are read only after this wait, so that the job has finished with the gate
        // first.
        lib.wait_gate_free();
        const auto finals = lib.finals(id);
        EXPECT_FALSE(finals.empty()) << "job " << id << " sent no final event";
        return finals.empty() ? Json() : finals.back();
    }
};

}  // namespace layout_test
