// A library whose catalog holds videos that really lie on disk, with a folder on the test's
// own file system and (where the machine has one) a folder on a second file system, so that
// moves are renames in one case and proved copies in the other. Also a folder mounted
// read-only after its files are laid in, for a library file that cannot be removed.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "support/trash_env.h"
#include "undo/restore_job.h"
#include "videos/video_moveout.h"

namespace videos_testing {

namespace fs = std::filesystem;

inline std::string hash_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string();
}

inline std::string hash_of_bytes(const std::string& bytes, const fs::path& scratch) {
    testing_support::TrashEnv::write(scratch, bytes);
    const std::string h = hash_of(scratch);
    fs::remove(scratch);
    return h;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes of a given length that differ from one video to the next.
inline std::string clip_bytes(int seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(seed) * 17) & 0xff);
    return bytes;
}

// A small tmpfs of the test's own; `mounted()` is false where the machine does not allow it.
class SmallMount {
  public:
    explicit SmallMount(const fs::path& at, const std::string& size = "1m") : at_(at) {
        fs::create_directories(at_);
        ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallMount() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return ok_; }
    // From now on nothing in it can be removed or added.
    bool make_read_only() {
        return ok_ && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    fs::path at_;
    bool ok_ = false;
};

class VideoLibrary {
  public:
    VideoLibrary() : lib(env.base() / "library") {
        fs::create_directories(lib);
        settings.library_root = lib.string();
        settings.governor.disk_floor_enforced = false;
        auto made = testing_support::fresh_catalog(lib);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) conn = std::move(*made);
        video_moveout::forget_run_journal(lib);
    }
    // A test that ran the move-out or its undo ends with the library's consistency check.
    ~VideoLibrary() {
        finish_check();
        video_moveout::forget_run_journal(lib);
    }
    // The check now, for a test whose library goes before the fixture does (a mount of its own).
    void finish_check() {
        if (acted_) check.finish(lib, settings);
        acted_ = false;
    }

    testing_support::TrashEnv env;
    fs::path lib;
    settings::Settings settings;
    catalog::Connection conn;
    testing_support::ConsistencyCheck check;

    // The video folder chosen in the settings, which make it when it is chosen.
    void choose_video_folder(const fs::path& folder) {
        fs::create_directories(folder);
        settings.video_folder_dir = folder.string();
    }

    // Just before a test acts on the module directly (the move-out and undo below do it themselves).
    void before_act() {
        acted_ = true;
        check.checkpoint(lib, settings);
    }

    // Writes a video at <library>/<rel> and records it; its id.
    int64_t video(const std::string& rel, const std::string& bytes, const std::string& taken_at = "2021-07-04 10:00:00",
                  bool write = true) {
        const fs::path p = lib / rel;
        std::string hash;
        if (write) {
            testing_support::TrashEnv::write(p, bytes);
            hash = hash_of(p);
        } else {
            hash = hash_of_bytes(bytes, env.base() / "scratch.bin");
        }
        return record(rel, hash, static_cast<int64_t>(bytes.size()), taken_at);
    }
    int64_t record(const std::string& rel, const std::string& hash, int64_t size, const std::string& taken_at,
                   int is_video = 1) {
        const int year = std::stoi(taken_at.substr(0, 4));
        const int month = std::stoi(taken_at.substr(5, 2));
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video, batch_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)");
        EXPECT_TRUE(st) << st.error();
        st->bind(1, hash).bind(2, size).bind(3, taken_at).bind(4, year).bind(5, month).bind(6, rel);
        st->bind(7, fs::path(rel).filename().string()).bind(8, is_video);
        auto ok = st->run();
        EXPECT_TRUE(ok) << ok.error();
        const int64_t id = conn.last_insert_rowid();
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})",
                         id, rel, size));
        return id;
    }

    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }

    video_moveout::MoveoutOutcome move_out(const fs::path& destination, bool same_volume,
                                           video_moveout::RunHooks hooks = {},
                                           core::SharedFlag stop = core::make_flag(),
                                           core::SharedFlag pause = core::make_flag()) {
        fs::create_directories(destination);
        before_act();
        video_moveout::MoveoutInputs in{conn,  lib,   destination.string(), same_volume, 0,
                                        stop,  pause, {},                   std::move(hooks), settings};
        return video_moveout::run_video_moveout(in);
    }

    // Puts back the newest restorable entry, as the undo's job does.
    jobs::JobOutcome undo_last() {
        const int64_t entry = number("SELECT id FROM undo_journal WHERE state IN ('restorable','open') ORDER BY id DESC LIMIT 1");
        before_act();
        undo::RestoreRun run{conn, entry, std::nullopt, lib, settings};
        return undo::run_undo_restore_job(run);
    }

  private:
    bool acted_ = false;
};

}  // namespace videos_testing
