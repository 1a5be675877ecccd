// A photo the user has made their own (in an album, turned right, given a quality tier, rated,
// tagged, its text read) removed through the commands the page sends and brought back, by
// the undo or because the Trash would not take its file: it comes back as the same photo,
// under its own id, with every row that named it, and the album's list and grid count it alike.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "library/folders.h"
#include "platform/digest.h"
#include "support/derived_rows.h"
#include "support/file_fixtures.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/library_test.h"
#include "support/meta_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/test_child.h"
#include "undo/restore_job.h"

namespace undo_whole_photo_test {

namespace fs = std::filesystem;
using core::Json;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WholePhoto : public testing_support::LibraryTest {
  protected:
    static std::string hash_of(int64_t id) { return fmt::format("{:02x}", id) + std::string(62, 'c'); }
    fs::path file(int64_t id) const { return lib / "2024/05" / fmt::format("IMG_{:04}.jpg", id); }
    fs::path thumb(int64_t id) const { return library::bucketed_path(lib / ".orrerium" / "thumbs", hash_of(id)); }
    fs::path trash_files() const { return home.home() / ".local/share/Trash/files"; }

    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }

    // A JPEG as photo `id` of import `batch`, with its thumbnail, rows as an import leaves them.
    void add_jpeg(int64_t id, std::optional<int64_t> batch = std::nullopt) {
        fs::create_directories(file(id).parent_path());
        photo_fixtures::card_jpeg(file(id), 64, 48, photo_fixtures::Notes{1, std::nullopt});
        fs::create_directories(thumb(id).parent_path());
        std::ofstream(thumb(id), std::ios::binary) << "the thumbnail of photo " << id;
        const std::string rel = fs::relative(file(id), lib).string();
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb, "
                         "orientation, batch_id, rating, camera_make, camera_model, phash) VALUES ({}, '{}', 1, "
                         "'2024-05-0{} 10:00:00', 2024, 5, '{}', '{}', 1, 1, {}, 4, 'Fujifilm', 'X-T30', {})",
                         id, hash_of(id), id, rel, file(id).filename().string(), batch ? std::to_string(*batch) : "NULL",
                         1000 + id));
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0}, 'original_copy', '{1}', {2}), "
                         "({0}, 'thumb', '{3}', {4})",
                         id, rel, fs::file_size(file(id)), fs::relative(thumb(id), lib).string(), fs::file_size(thumb(id))));
        auto conn = catalog();
        testing_support::describe_file(conn, id, read_text(file(id)));
        testing_support::record_derived_hashes(conn, lib);
    }

    // The screen copy and the full-size Quick-View Copy of photo `id`, each with its row as
    // their makers record them (the bytes they hold and the hash of those bytes).
    fs::path derived(int64_t id, const std::string& tier) const {
        return library::bucketed_path(lib / ".orrerium" / "derived" / tier, hash_of(id));
    }
    void add_derived_copies(int64_t id) {
        for (const std::string tier : {"screen", "full"}) {
            const fs::path at = derived(id, tier);
            fs::create_directories(at.parent_path());
            std::ofstream(at, std::ios::binary) << "the " << tier << " copy of photo " << id;
            const auto digest = platform::blake3_file(at);
            ASSERT_TRUE(digest);
            exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, '{}', "
                             "'{}', {}, '{}')",
                             id, tier, fs::relative(at, lib).string(), fs::file_size(at), *digest));
        }
    }

    // Photo `id` as the user made it their own, through the page's commands where it has one.
    void make_it_theirs(int64_t id, int64_t album) {
        EXPECT_EQ(ok("album_add", Json{{"albumId", album}, {"photoIds", Json::array({id})}}), 1);
        const Json turned = ok("rotate_photo", Json{{"photoId", id}, {"turn", "right"}});
        EXPECT_EQ(turned["orientation"], 6) << turned.dump();
        ok("quality_set_user_tier", Json{{"photoId", id}, {"tier", "high"}});
        exec(fmt::format("INSERT INTO photo_tag(photo_id, tag, score, state, model_id) VALUES ({}, 'beach', 0.9, "
                         "'suggested', 'tagger')",
                         id));
        ok("tag_confirm", Json{{"photoId", id}, {"tag", "beach"}});
        exec(fmt::format("INSERT INTO photo_text(photo_id, text, word_count, line_count) VALUES ({}, 'GATE 12', 2, 1)", id));
        exec(fmt::format("INSERT INTO photo_passes(photo_id, code, score, verdict) VALUES ({}, 'boarding_pass', 40, 'none')",
                         id));
    }

    // Every row that names photo `id`, as text (the derived copies' own numbers only with
    // `artifact_ids`: a copy put back may take another number).
    std::string whole(int64_t id, bool artifact_ids) {
        auto conn = catalog();
        std::string out;
        const struct {
            const char* table;
            const char* column;
        } tables[] = {{"photos", "id"},          {"artifacts", "photo_id"},     {"album_photos", "photo_id"},
                      {"photo_rotation", "photo_id"}, {"photo_tag", "photo_id"}, {"photo_text", "photo_id"},
                      {"photo_passes", "photo_id"}, {"photo_metadata", "photo_id"}};
        for (const auto& t : tables) {
            std::string columns;
            auto names = conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", t.table));
            EXPECT_TRUE(names);
            while (names) {
                auto row = names->step();
                if (!row || !*row) break;
                const std::string name = names->column_text(0);
                if (!artifact_ids && std::string(t.table) == "artifacts" && name == "id") continue;
                columns += (columns.empty() ? "" : "||'|'||") + fmt::format("quote({})", name);
            }
            auto st = conn.prepare(fmt::format("SELECT {} FROM {} WHERE {}={} ORDER BY 1", columns, t.table, t.column, id));
            EXPECT_TRUE(st) << (st ? "" : st.error());
            if (!st) continue;
            out += std::string(t.table) + ":";
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                out += " [" + st->column_text(0) + "]";
            }
            out += "\n";
        }
        return out;
    }

    // The album's photos as its card in the list and its grid count them.
    std::pair<int64_t, int64_t> album_counts(int64_t album) {
        int64_t listed = -1;
        for (const auto& a : ok("album_list"))
            if (a["id"] == album) listed = a["photo_count"].get<int64_t>();
        return {listed, ok("album_photos_count", Json{{"albumId", album}}).get<int64_t>()};
    }

    void undo() {
        const Json job = ok("undo_last_action_start");
        ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
        EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job.get<int64_t>())), "done")
            << text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job.get<int64_t>()));
        EXPECT_EQ(number("SELECT COUNT(*) FROM undo_items WHERE restore_error IS NOT NULL"), 0)
            << text("SELECT group_concat(restore_error, ' / ') FROM undo_items");
    }
};

// Deleted and undone: photo 1 is back as photo 1, in its album, turned right in the catalog as
// in its file (a further right turn turns it on from there), with its tier, rating, tag, text
// and verdict; while it is away the album's list and grid both count it out.
TEST_F(WholePhoto, ADeletedPhotoUndoneComesBackAsItselfWithEveryRowThatNamedIt) {
    add_jpeg(1);
    const int64_t album = ok("album_create", Json{{"name", "Holiday"}})["id"].get<int64_t>();
    make_it_theirs(1, album);
    add_derived_copies(1);
    const std::string before = whole(1, false);
    ASSERT_NE(before.find("photo_rotation: [1|1|6|'you'"), std::string::npos) << before;
    ASSERT_NE(before.find("'screen'"), std::string::npos) << before;
    ASSERT_NE(before.find("'full'"), std::string::npos) << before;
    EXPECT_EQ(album_counts(album), std::make_pair(int64_t{1}, int64_t{1}));

    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    ASSERT_EQ(out["photos_removed"], 1) << out.dump();
    EXPECT_FALSE(fs::exists(file(1)));
    EXPECT_EQ(album_counts(album), std::make_pair(int64_t{0}, int64_t{0}));

    for (const std::string tier : {"screen", "full"}) EXPECT_FALSE(fs::exists(derived(1, tier))) << tier;

    undo();
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(whole(1, false), before);
    // Its screen and full-size copies are back with their files, as they were.
    for (const std::string tier : {"screen", "full"})
        EXPECT_EQ(read_text(derived(1, tier)), "the " + tier + " copy of photo 1") << tier;
    EXPECT_EQ(album_counts(album), std::make_pair(int64_t{1}, int64_t{1}));
    EXPECT_EQ(ok("albums_for_photo", Json{{"photoId", 1}}).size(), 1u);
    EXPECT_EQ(ok("rotation_state", Json{{"photoId", 1}})["orientation"], 6);
    EXPECT_EQ(ok("quality_photo_tiers", Json{{"photoId", 1}})["effective_tier"], "high");
    const Json again = ok("rotate_photo", Json{{"photoId", 1}, {"turn", "right"}});
    EXPECT_EQ(again["orientation"], 3) << again.dump();
    EXPECT_EQ(meta_fixtures::exiftool(file(1), "-Orientation")["Orientation"], 3);
}

// The photo's folder renamed away between the delete and its undo, and a link to a folder
// outside the library (or a file) put at its name: the undo never puts the photo through it,
// nor takes the photo's bytes found behind the link for the photo back in place; the photo
// waits in the Trash, and once the folder is back the resumed undo brings it home.
TEST_F(WholePhoto, AnUndoNeverPutsThePhotoThroughWhatStandsAtItsFoldersName) {
    enum class AtItsName { LinkOutside, LinkOutsideHoldingTheBytes, File };
    const struct {
        const char* name;
        AtItsName at;
    } cases[] = {
        {"a link to a folder outside the library", AtItsName::LinkOutside},
        {"a link to a folder outside holding the photo's own bytes", AtItsName::LinkOutsideHoldingTheBytes},
        {"a file", AtItsName::File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM photos; DELETE FROM artifacts; DELETE FROM photo_metadata; DELETE FROM undo_items; "
             "DELETE FROM undo_journal");
        fs::remove_all(lib / "2024");
        fs::remove_all(trash_files().parent_path());
        add_jpeg(1);
        add_jpeg(2);
        // Its thumbnail's bytes recorded, as the import records them.
        const auto digest = platform::blake3_file(thumb(1));
        ASSERT_TRUE(digest);
        exec(fmt::format("UPDATE artifacts SET content_hash='{}' WHERE photo_id=1 AND tier='thumb'", *digest));
        const std::string bytes = read_text(file(1));
        const std::string before = whole(1, false);
        const Json out = ok("delete_photo", Json{{"photoId", 1}});
        ASSERT_EQ(out["photos_removed"], 1) << out.dump();

        const fs::path folder = file(1).parent_path();
        const fs::path away = folder.parent_path() / "05-away";
        const fs::path outside = home.base() / "outside";
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::rename(folder, away);
        if (c.at == AtItsName::File) {
            std::ofstream(folder) << "not a folder";
        } else {
            fs::create_directory_symlink(outside, folder);
            if (c.at == AtItsName::LinkOutsideHoldingTheBytes) std::ofstream(outside / file(1).filename()) << bytes;
        }
        setup_done();

        const int64_t job = ok("undo_last_action_start").get<int64_t>();
        ASSERT_TRUE(testing_support::wait_gate_free(this->c.state));
        EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id=1"), 0);
        EXPECT_EQ(number("SELECT COUNT(*) FROM undo_items WHERE restored=0 AND restore_error IS NOT NULL"), 1);
        if (c.at == AtItsName::LinkOutsideHoldingTheBytes) {
            EXPECT_EQ(read_text(outside / file(1).filename()), bytes);
        } else {
            EXPECT_TRUE(fs::is_empty(outside));
        }
        EXPECT_EQ(read_text(trash_files() / file(1).filename()), bytes);

        // The folder back where it was: the photo comes home, the same photo.
        fs::remove(folder);
        fs::rename(away, folder);
        setup_done();
        ok("job_resume", Json{{"id", job}});
        ASSERT_TRUE(testing_support::wait_gate_free(this->c.state));
        EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done")
            << text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job));
        EXPECT_EQ(read_text(file(1)), bytes);
        EXPECT_EQ(whole(1, false), before);
    }
}

// An undo killed once the photo's file is back from the Trash and before its rows: the next
// launch gives the file its rows (the photo whole, its thumbnail with it), so no file of the
// library is left that no row names; the resumed undo then has nothing left to do.
TEST_F(WholePhoto, AnUndoKilledOnceThePhotoIsBackGetsItsRowsAtTheNextLaunch) {
    add_jpeg(1);
    const auto digest = platform::blake3_file(thumb(1));
    ASSERT_TRUE(digest);
    exec(fmt::format("UPDATE artifacts SET content_hash='{}' WHERE photo_id=1 AND tier='thumb'", *digest));
    const std::string bytes = read_text(file(1));
    const std::string before = whole(1, false);
    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    ASSERT_EQ(out["photos_removed"], 1) << out.dump();
    const int64_t entry = number("SELECT id FROM undo_journal WHERE action='delete_photo'");
    const auto s = c.state.settings_copy();
    exec("INSERT INTO jobs(kind, state, params_json, started_at) VALUES ('undo_restore', 'running', '{}', "
         "datetime('now'))");
    const int64_t job = number("SELECT MAX(id) FROM jobs");
    before_act();

    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        undo::observe_restore_steps([](undo::RestoreStep step) {
            if (step == undo::RestoreStep::FilesBack) ::_exit(9);
        });
        auto conn = catalog::open_catalog(lib);
        if (!conn) ::_exit(2);
        undo::RestoreRun run{*conn, entry, job, lib, s};
        (void)undo::run_undo_restore_job(run);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the undo was not cut short: " << status;
    // Cut short: the file is at its place, no row names it yet.
    EXPECT_EQ(read_text(file(1)), bytes);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id=1"), 0);

    // The launch finds the run cut short waiting to be resumed.
    exec(fmt::format("UPDATE jobs SET state='paused' WHERE id={}", job));
    {
        auto conn = catalog();
        const auto settled = undo::settle_interrupted_restores(conn, lib, s);
        EXPECT_EQ(settled.restored, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_EQ(whole(1, false), before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM undo_items WHERE restored=0"), 0);
    // Nothing is left to bring back: the undo is over, not waiting to be resumed.
    EXPECT_EQ(text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
    EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
}

// The Trash takes nothing (its folder refuses new entries): the photo stays as it was, every
// row untouched (none taken away and written again, so no derived copy is renumbered and no
// removal is told in its history), and nothing of the delete is left on offer to undo.
TEST_F(WholePhoto, APhotoTheTrashRefusesKeepsEveryRowAsItWas) {
    add_jpeg(1);
    const int64_t album = ok("album_create", Json{{"name", "Holiday"}})["id"].get<int64_t>();
    make_it_theirs(1, album);
    const std::string before = whole(1, true);
    fs::create_directories(trash_files());
    file_fixtures::UnwritableFolder refusing(trash_files());
    if (!refusing.held()) GTEST_SKIP() << "no way to make the Trash refuse here";

    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    EXPECT_EQ(out["photos_removed"], 0) << out.dump();
    ASSERT_GE(out["errors"].size(), 1u) << out.dump();
    EXPECT_TRUE(out["errors"][0].get<std::string>().ends_with("it stays in your library with its catalog entry"))
        << out.dump();
    EXPECT_TRUE(fs::exists(file(1)));
    EXPECT_EQ(whole(1, true), before);
    EXPECT_EQ(album_counts(album), std::make_pair(int64_t{1}, int64_t{1}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_events WHERE photo_id=1 AND kind IN ('recycled','restored')"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM undo_journal WHERE action='delete_photo'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM intent_files"), 0);
}

// A whole import deleted while the Trash refuses: every photo stays under its own id with its
// rows, and nothing was lost.
TEST_F(WholePhoto, AnImportTheTrashRefusesKeepsEveryPhotoUnderItsId) {
    exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const int64_t album = ok("album_create", Json{{"name", "Holiday"}})["id"].get<int64_t>();
    std::vector<std::string> before;
    for (int64_t id = 1; id <= 4; ++id) {
        add_jpeg(id, 5);
        make_it_theirs(id, album);
        before.push_back(whole(id, true));
    }
    fs::create_directories(trash_files());
    file_fixtures::UnwritableFolder refusing(trash_files());
    if (!refusing.held()) GTEST_SKIP() << "no way to make the Trash refuse here";

    const Json job = ok("delete_import", Json{{"batchId", 5}});
    ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the deletion did not finish";
    const std::string progress = text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job.get<int64_t>()));
    EXPECT_NE(progress.find("\"photos_removed\":0"), std::string::npos) << progress;
    for (int64_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(fs::exists(file(id)));
        EXPECT_EQ(whole(id, true), before[static_cast<std::size_t>(id - 1)]);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), 4);
    EXPECT_EQ(album_counts(album), std::make_pair(int64_t{4}, int64_t{4}));
    EXPECT_EQ(text("SELECT group_concat(id) FROM batches"), "5");
}

// A photo's removal that leaves its folder standing (the photo alone, or its import) takes none
// of the folder's lines in the import queue, so its undo puts none back: a line the user removed
// from the Import page meanwhile stays removed, and the photo comes back under its folder. Before,
// every removal kept the folder's lines and its undo brought them back once none named the folder.
TEST_F(WholePhoto, AnUndoOfARemovalThatLeftTheFolderNeverBringsBackAnImportLineRemovedSince) {
    exec("INSERT INTO batches(id, sources) VALUES (5, '/card');"
         "INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card'), (4, '/phone', '/phone'), (9, '/b', "
         "'/b');"
         "INSERT INTO import_queue(id, path, folder_id, state, total, processed, new_count, errors_json) VALUES "
         "(11, '/card', 3, 'done', 1, 1, 1, '[]'), (12, '/phone', 4, 'done', 1, 1, 1, '[]'), (13, '/b', 9, 'done', 1, "
         "1, 1, '[]')");
    const struct {
        const char* name;
        int64_t photo, folder, line;
        const char* command;
        Json args;
    } cases[] = {
        {"the photo alone", 1, 3, 11, "delete_photo", Json{{"photoId", 1}}},
        {"its import", 2, 4, 12, "delete_import", Json{{"batchId", 5}}},
    };
    for (const auto& k : cases) {
        add_jpeg(k.photo, std::string(k.command) == "delete_import" ? std::optional<int64_t>(5) : std::nullopt);
        exec(fmt::format("UPDATE photos SET folder_id={} WHERE id={}", k.folder, k.photo));
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ok(k.command, k.args);
        ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the removal did not finish";
        ASSERT_EQ(number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", k.photo)), 0);
        ASSERT_EQ(number(fmt::format("SELECT COUNT(*) FROM import_queue WHERE id={}", k.line)), 1);
        ok("queue_delete", Json{{"id", k.line}});
        ASSERT_EQ(number(fmt::format("SELECT COUNT(*) FROM import_queue WHERE folder_id={}", k.folder)), 0);

        undo();
        EXPECT_EQ(number(fmt::format("SELECT folder_id FROM photos WHERE id={}", k.photo)), k.folder);
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM import_queue WHERE folder_id={}", k.folder)), 0);
        EXPECT_EQ(text("SELECT group_concat(path) FROM (SELECT path FROM import_queue WHERE folder_id=9)"), "/b");
    }
}

}  // namespace undo_whole_photo_test
