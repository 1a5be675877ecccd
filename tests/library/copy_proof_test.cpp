// A photo's derived copy is proven by the content its row records, never by its length: a
// file of the very length recorded standing at the copy's name (another program's, or the copy
// changed since) is not taken for it. A row an older version wrote without the content proves
// nothing: what would send the copy away leaves it, with the photo and its rows, and a rebuild
// for display makes a new copy under a name of its own instead of writing over that file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>

#include "imaging/thumbs.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "library/transfer.h"
#include "support/fresh_catalog.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/photo_fixtures.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace library_copy_proof_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

// One photo filed in the library with its thumbnail row, and a stranger of the row's length at
// the thumbnail's name; the commands run as the page sends them, the library checked before
// each of them and at the end.
struct CopyLibrary {
    TrashEnv env;
    fs::path root = env.first() / "library";
    std::unique_ptr<testing_support::Commands> c;
    testing_support::ConsistencyCheck consistency;
    int64_t photo = 0;
    std::string thumb_rel;
    const std::string stranger = "not the thumbnail Orrerium made";

    explicit CopyLibrary(bool hash_recorded) {
        fs::create_directories(root);
        thumbs::install_thumb_regen_body();
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        auto s = c->state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        c->state.replace_settings(s);
        c->before_each_call = [this] { consistency.checkpoint(root, settings(), c->state.work_gate->load()); };

        const std::string rel = "2024/05/IMG_0001.JPG";
        fs::create_directories((root / rel).parent_path());
        photo_fixtures::card_jpeg(root / rel, 320, 240);
        const std::string hash = library::hash_hex(*library::hash_file(root / rel));
        thumb_rel = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
        // The copy the program made, of the stranger's length: its hash is what the row records.
        const std::string made(stranger.size(), 'm');
        TrashEnv::write(root / thumb_rel, made);
        const std::string made_hash = library::hash_hex(*library::hash_file(root / thumb_rel));
        auto conn = db();
        EXPECT_TRUE(conn.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')"));
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
            "has_thumb) VALUES ('{}', {}, '2024-05-01 10:00:00', 2024, 5, '{}', 'IMG_0001.JPG', '/card/x.jpg', 5, 1)",
            hash, fs::file_size(root / rel), rel)));
        photo = conn.last_insert_rowid();
        EXPECT_TRUE(conn.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, "
                                          "'original_copy', '{}', {})",
                                          photo, rel, fs::file_size(root / rel))));
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', '{}', {}, {})",
            photo, thumb_rel, made.size(), hash_recorded ? "'" + made_hash + "'" : std::string("NULL"))));
        TrashEnv::write(root / thumb_rel, stranger);
    }
    ~CopyLibrary() {
        if (c) testing_support::wait_gate_free(c->state);
        if (!::testing::Test::HasFatalFailure()) consistency.finish(root, settings());
    }

    settings::Settings settings() const { return c->state.settings_copy(); }
    catalog::Connection db() {
        auto conn = testing_support::fresh_catalog(root);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        return std::move(*conn);
    }
    std::string text(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // The job's outcome once it ended, in `ended` (a removal of which nothing could go fails).
    Json run_job(const std::string& command, Json args, const std::string& ended = "done") {
        auto started = c->call(command, std::move(args));
        EXPECT_TRUE(started) << command << ": " << (started ? "" : started.error());
        if (!started || !started->is_number_integer()) return Json();
        testing_support::wait_gate_free(c->state);
        const int64_t job = started->get<int64_t>();
        const Json out = Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
        EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), ended) << out.dump();
        return out;
    }
    // Every file in this test's own Trash.
    int trashed() const {
        int n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(env.home_trash() / "files", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) ++n;
        return n;
    }
    std::string thumb_row() {
        return text(fmt::format("SELECT rel_path || '|' || bytes || '|' || COALESCE(content_hash, 'none') FROM "
                                "artifacts WHERE photo_id={} AND tier='thumb'",
                                photo));
    }
};

enum class Act { SendToTrash, RebuildForDisplay, ReadTheCopy };

struct Case {
    const char* name;
    Act act;
    bool hash_recorded;
};

TEST(DerivedCopyProof, AStrangerOfTheRecordedLengthIsNeverTakenForTheCopy) {
    const Case cases[] = {
        {"sent to the Trash with its photo, its row from an older version", Act::SendToTrash, false},
        {"rebuilt for display, its row from an older version", Act::RebuildForDisplay, false},
        {"read, its row recording the content it no longer holds", Act::ReadTheCopy, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CopyLibrary lib(k.hash_recorded);
        const std::string row_before = lib.thumb_row();
        switch (k.act) {
            case Act::SendToTrash: {
                const Json out = lib.run_job("delete_import", Json{{"batchId", 5}}, "failed");
                EXPECT_EQ(out["photos_removed"], 0) << out.dump();
                ASSERT_TRUE(out["errors"].is_array() && !out["errors"].empty()) << out.dump();
                EXPECT_EQ(out["errors"][0], fmt::format("Orrerium did not send to the Trash {}: the catalog records no "
                                                        "content for it, so nothing says it is the copy Orrerium made. "
                                                        "Nothing was changed.",
                                                        lib.thumb_rel));
                // The photo stays whole: its file, its row and the row of the copy that stayed.
                EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 1);
                EXPECT_TRUE(fs::exists(lib.root / "2024/05/IMG_0001.JPG"));
                EXPECT_EQ(lib.thumb_row(), row_before);
                EXPECT_EQ(lib.trashed(), 0);
                break;
            }
            case Act::RebuildForDisplay: {
                const Json out = lib.run_job("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
                EXPECT_EQ(out["rebuilt"], 1) << out.dump();
                // The new thumbnail took a name of its own beside the file it could not prove, and
                // its row records what it holds.
                const std::string now = lib.text(
                    fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", lib.photo));
                const std::string stem = fs::path(lib.thumb_rel).stem().string();
                EXPECT_NE(now, lib.thumb_rel);
                EXPECT_TRUE(fs::path(now).filename().string().starts_with(stem + ".")) << now;
                ASSERT_TRUE(fs::exists(lib.root / now)) << now;
                EXPECT_EQ(lib.thumb_row(), fmt::format("{}|{}|{}", now, fs::file_size(lib.root / now),
                                                       library::hash_hex(*library::hash_file(lib.root / now))));
                const std::string head = TrashEnv::read(lib.root / now).substr(0, 2);
                EXPECT_EQ(head, "\xFF\xD8");
                break;
            }
            case Act::ReadTheCopy: {
                lib.consistency.checkpoint(lib.root, lib.settings());
                auto conn = lib.db();
                auto row = file_guard::read_artifact(conn, lib.photo, "thumb");
                ASSERT_TRUE(row) << row.error();
                auto read = file_guard::prove_artifact(file_guard::Roots::of(lib.root, lib.settings()), *row,
                                                       file_guard::Act::Read);
                ASSERT_FALSE(read) << "a read took a file of the recorded length for the copy";
                EXPECT_EQ(read.error().kind, file_guard::Refusal::Kind::Content);
                EXPECT_EQ(lib.thumb_row(), row_before);
                break;
            }
        }
        // Whatever the act, the file at the copy's name is as the stranger left it.
        EXPECT_EQ(TrashEnv::read(lib.root / lib.thumb_rel), lib.stranger);
        // Rebuilt, the photo's row records its new thumbnail, and none the stranger's file: the
        // stranger takes it away.
        if (k.act == Act::RebuildForDisplay) fs::remove(lib.root / lib.thumb_rel);
    }
}

}  // namespace library_copy_proof_test
