// The protected copy run on a library whose copy lives on a second file system: what the
// analysis counts, what a run copies, proves and records (files, `originals_files` rows,
// the manifest, the ledger), what a second run leaves alone, a pause and its resume, the
// drive going away mid-run, and the sentences of the runs that cannot start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/killed_at_record.h"
#include "support/library_consistency.h"
#include "support/second_mount.h"
#include "library/own_file.h"
#include "originals/copy_fixture.h"
#include "platform/digest.h"
#include "originals/relocate.h"
#include "settings/settings.h"
#include "sidecars/sidecar_record.h"

namespace originals_relocate_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::CopyLibraryTest;

std::string read_text(const fs::path& p) { return file_fixtures::read(p); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find("\r\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

struct Row {
    std::string hash;
    int64_t bytes;
    std::string vault_path;
};

class RelocateTest : public CopyLibraryTest {
  protected:
    std::map<int64_t, Row> rows() {
        std::map<int64_t, Row> out;
        auto conn = lib.catalog();
        auto st = conn.prepare("SELECT photo_id, hash, bytes, vault_path FROM originals_files ORDER BY photo_id");
        while (*st->step()) out[st->column_int(0)] = Row{st->column_text(1), st->column_int(2), st->column_text(3)};
        return out;
    }
    Json analyze() {
        auto a = commands.call("originals_analyze");
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : Json();
    }
};

TEST_F(RelocateTest, CopiesProvesAndRecordsEveryOriginalAndASecondRunAddsNothing) {
    // Three photos protected by an earlier run.
    std::vector<int64_t> earlier;
    for (int i = 0; i < 3; ++i)
        earlier.push_back(add_photo("early" + std::to_string(i) + ".jpg", file_fixtures::pattern(3000 + i, i + 1), 2018, 12));
    ASSERT_EQ(run_job()["state"], "done");
    ASSERT_EQ(rows().size(), 3u);

    // Six more to copy: two of one name in one month, a name with a comma and a quote, a
    // month out of range; and one whose file is gone.
    std::map<int64_t, std::string> contents;
    const auto add = [&](const std::string& name, int year, int month, const std::string& rel, uint32_t seed) {
        const std::string bytes = file_fixtures::pattern(5000 + seed * 7, 100 + seed);
        const int64_t id = add_photo(name, bytes, year, month, rel);
        contents[id] = bytes;
        return id;
    };
    const int64_t first_img = add("IMG_0001.JPG", 2019, 3, "2019/a/IMG_0001.JPG", 1);
    const int64_t second_img = add("IMG_0001.JPG", 2019, 3, "2019/b/IMG_0001.JPG", 2);
    const int64_t comma = add("Tom, \"the\" cat.jpg", 2019, 3, "", 3);
    add("late.png", 2020, 14, "", 4);
    add("zero.png", 2021, 0, "", 5);
    add("six.heic", 2022, 6, "", 6);
    const int64_t missing = add_photo("gone.jpg", "x", 2019, 3);
    fs::remove(library / "2019/gone.jpg");

    const Json a = analyze();
    EXPECT_EQ(a["configured"], true);
    EXPECT_EQ(a["vault_reachable"], true);
    EXPECT_EQ(a["photos_scanned"], 10);
    EXPECT_EQ(a["already_held"], 3);
    EXPECT_EQ(a["to_copy"], 6);
    EXPECT_EQ(a["cannot_copy"], 1);
    ASSERT_EQ(a["cannot"].size(), 1u);
    EXPECT_EQ(a["cannot"][0]["count"], 1);
    EXPECT_EQ(a["cannot"][0]["samples"], Json::array({(library / "2019/gone.jpg").string()}));
    EXPECT_EQ(a["fits"], true);
    uint64_t bytes = 0;
    for (auto& [id, b] : contents) bytes += b.size();
    EXPECT_EQ(a["to_copy_bytes"], bytes);
    EXPECT_EQ(a["bytes_required"], static_cast<uint64_t>(static_cast<double>(bytes) * 1.02));

    const Json run = run_job(Json{{"speedLimitMbps", nullptr}});
    ASSERT_EQ(run["state"], "done") << run.dump();
    const Json& r = run["detail"];
    EXPECT_EQ(r["copied"], 6);
    EXPECT_EQ(r["already_held"], 3);
    EXPECT_EQ(r["skipped"], 1);
    EXPECT_EQ(r["photos_done"], 7);
    EXPECT_EQ(r["photos_total"], 6);
    EXPECT_EQ(r["error_count"], 1);
    EXPECT_EQ(r["errors"], Json::array({"gone.jpg: not on disk at " + (library / "2019/gone.jpg").string() +
                                        " \u2014 nothing to protect"}));
    EXPECT_EQ(r["phase"], "done");
    EXPECT_EQ(r["destination_lost"], false);

    // Each copy holds the library file's bytes, in its dated folder; the rows say so.
    const auto recorded = rows();
    ASSERT_EQ(recorded.size(), 9u);
    for (auto& [id, b] : contents) {
        ASSERT_TRUE(recorded.count(id));
        EXPECT_EQ(read_text(recorded.at(id).vault_path), b);
        EXPECT_EQ(recorded.at(id).bytes, static_cast<int64_t>(b.size()));
    }
    EXPECT_FALSE(recorded.count(missing));
    EXPECT_EQ(fs::path(recorded.at(first_img).vault_path), root() / "2019/MAR/IMG_0001.JPG");
    EXPECT_EQ(fs::path(recorded.at(second_img).vault_path), root() / "2019/MAR/IMG_0001_0001.JPG");
    EXPECT_EQ(fs::path(recorded.at(comma).vault_path).parent_path(), root() / "2019/MAR");
    EXPECT_TRUE(fs::exists(root() / "2020/DEC/late.png"));
    EXPECT_TRUE(fs::exists(root() / "2021/JAN/zero.png"));

    // The manifest lists this run's copies, in copy order, with the rows' values.
    const fs::path manifest = r["manifest_path"].get<std::string>();
    EXPECT_EQ(manifest.parent_path(), chosen() / "orrerium/manifests");
    const auto lines = lines_of(read_text(manifest));
    ASSERT_EQ(lines.size(), 7u) << read_text(manifest);
    EXPECT_EQ(lines[0], "photo_id,name,bytes,hash,vault_path");
    const std::string march = (root() / "2019/MAR").string();
    EXPECT_EQ(lines[1], fmt::format("{},IMG_0001.JPG,{},{},{}", first_img, recorded.at(first_img).bytes,
                                    recorded.at(first_img).hash, march));
    EXPECT_EQ(lines[2], fmt::format("{},IMG_0001.JPG,{},{},{}", second_img, recorded.at(second_img).bytes,
                                    recorded.at(second_img).hash, march));
    EXPECT_EQ(lines[3], fmt::format("{},\"Tom, \"\"the\"\" cat.jpg\",{},{},{}", comma, recorded.at(comma).bytes,
                                    recorded.at(comma).hash, march));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='copied' AND reason='copied into the "
                         "protected copy and verified byte-for-byte' AND job_id IS NOT NULL"),
              9);

    // A second run copies nothing; the one missing photo is reported, the run is not a failure.
    const auto before = files_in_copy();
    const Json again = run_job();
    ASSERT_EQ(again["state"], "done") << again.dump();
    EXPECT_EQ(again["detail"]["copied"], 0);
    EXPECT_EQ(again["detail"]["already_held"], 9);
    EXPECT_EQ(again["detail"]["error_count"], 1);
    EXPECT_EQ(files_in_copy(), before);
    EXPECT_EQ(read_text(again["detail"]["manifest_path"].get<std::string>()), "photo_id,name,bytes,hash,vault_path");
    EXPECT_NE(again["detail"]["manifest_path"], r["manifest_path"]);
}

TEST_F(RelocateTest, ALibraryFileRewrittenInPlaceIsProtectedAsItIsNow) {
    const int64_t id = add_photo("turned.jpg", file_fixtures::pattern(4000, 7), 2019, 3);
    // The program later rewrote the file (a turn, an embedded date): the catalog keeps the
    // imported identity and records the bytes the file holds now, which are longer.
    const std::string now = file_fixtures::pattern(4100, 8);
    file_fixtures::write(library / "2019/turned.jpg", now);
    {
        auto conn = lib.catalog();
        testing_support::describe_file(conn, id, now);
    }

    const auto first = run_direct();
    ASSERT_EQ(first.outcome.kind, jobs::JobOutcome::Kind::Done) << first.outcome.error;
    EXPECT_EQ(first.outcome.progress["copied"], 1);
    const auto recorded = rows();
    ASSERT_TRUE(recorded.count(id));
    EXPECT_EQ(read_text(recorded.at(id).vault_path), now);

    // It stays protected: a second run finds the copy and makes no other.
    const auto second = run_direct();
    EXPECT_EQ(second.outcome.progress["already_held"], 1);
    EXPECT_EQ(second.outcome.progress["copied"], 0);
    EXPECT_EQ(files_in_copy().size(), 1u);
}

// The copy made of the photo as imported is no copy of it once the program rewrote its file at
// another length, whatever the file at the photo's place shows: one put back there by hand with
// the imported bytes (so the copy's length) leaves the photo to be copied again as its row
// records it, once its file is that again.
TEST_F(RelocateTest, ACopyOfThePhotoAsImportedIsNotHeldOnceItsFileWasRewrittenWhateverLengthItsPlaceShows) {
    const std::string imported = file_fixtures::pattern(4000, 7);
    const int64_t id = add_photo("turned.jpg", imported, 2019, 3);
    ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
    const std::string first_copy = rows().at(id).vault_path;
    const std::string now = file_fixtures::pattern(4100, 8);
    {
        auto conn = lib.catalog();
        testing_support::describe_file(conn, id, now);
    }
    // Looked at straight from the module, which only reads: the library stands apart from its
    // catalog only for this look.
    file_fixtures::write(library / "2019/turned.jpg", imported);
    {
        auto conn = lib.catalog();
        auto a = originals::analyze_protected_copy(conn, library, lib.state.settings_copy(), std::nullopt);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->already_held, 0u);
        EXPECT_EQ(a->to_copy, 1u);
    }

    file_fixtures::write(library / "2019/turned.jpg", now);
    const auto again = run_direct();
    ASSERT_EQ(again.outcome.kind, jobs::JobOutcome::Kind::Done) << again.outcome.error;
    EXPECT_EQ(again.outcome.progress["copied"], 1);
    EXPECT_EQ(read_text(rows().at(id).vault_path), now);
    EXPECT_EQ(read_text(first_copy), imported) << "the older copy stays as it was";
    EXPECT_EQ(run_direct().outcome.progress["already_held"], 1);
}

TEST_F(RelocateTest, ACopyTheWriteBackWroteDetailsIntoStaysTheHeldCopy) {
    const int64_t id = add_photo("detailed.jpg", file_fixtures::pattern(4000, 7), 2019, 3);
    ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
    // The details write-back wrote into the copy (its best copy) and recorded what it holds
    // now; the library file stays as it was.
    const std::string written = file_fixtures::pattern(4200, 9);
    file_fixtures::write(rows().at(id).vault_path, written);
    {
        auto conn = lib.catalog();
        ASSERT_TRUE(conn.exec(fmt::format("UPDATE originals_files SET bytes={}, content_hash='{}' WHERE photo_id={}",
                                          written.size(), library::hash_hex(*library::hash_file(rows().at(id).vault_path)), id)));
    }

    const auto second = run_direct();
    EXPECT_EQ(second.outcome.progress["already_held"], 1);
    EXPECT_EQ(second.outcome.progress["copied"], 0);
    EXPECT_EQ(files_in_copy().size(), 1u) << "no second copy beside the one the details went into";
    EXPECT_EQ(read_text(rows().at(id).vault_path), written);
}

TEST_F(RelocateTest, APhotoThatChangedIsCopiedAgainBesideItsOlderCopy) {
    const int64_t id = add_photo("swap.jpg", file_fixtures::pattern(3000, 1), 2019, 3);
    ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
    const std::string old_copy = rows().at(id).vault_path;

    // A better copy took the photo's place: new bytes, new identity, new size.
    const std::string better = file_fixtures::pattern(6000, 2);
    file_fixtures::write(library / "2019/swap.jpg", better);
    auto digest = library::hash_file(library / "2019/swap.jpg");
    lib.exec(fmt::format("UPDATE photos SET hash='{}', size={} WHERE id={}", library::hash_hex(*digest),
                         better.size(), id));

    const auto again = run_direct();
    EXPECT_EQ(again.outcome.progress["copied"], 1);
    const Row now = rows().at(id);
    EXPECT_NE(now.vault_path, old_copy);
    EXPECT_EQ(read_text(now.vault_path), better);
    EXPECT_EQ(read_text(old_copy), file_fixtures::pattern(3000, 1)) << "the older copy stays as it was";
}

// A protected copy is the photo's only while it holds the bytes it was proven to hold: another
// program that rewrote it with other bytes of its length (its modification time put back), or
// put a link to a file of the photo's bytes at its name, leaves the photo unprotected, and the
// next run copies it again beside what stands there, which it never changes.
TEST_F(RelocateTest, ACopyNoLongerHoldingItsProvenBytesIsNotCountedHeld) {
    const std::string bytes = file_fixtures::pattern(4000, 3);
    struct Case {
        const char* what;
        std::function<void(const fs::path& copy, const fs::path& elsewhere)> change;
    } cases[] = {
        {"rewritten with other bytes of its length, its time put back",
         [](const fs::path& copy, const fs::path&) {
             const auto when = fs::last_write_time(copy);
             file_fixtures::write(copy, file_fixtures::pattern(4000, 4));
             fs::last_write_time(copy, when);
         }},
        {"a link to a file of its bytes at its name",
         [&](const fs::path& copy, const fs::path& elsewhere) {
             file_fixtures::write(elsewhere, bytes);
             fs::remove(copy);
             fs::create_symlink(elsewhere, copy);
         }},
        {"its row made to record other bytes for it, the file as it was",
         [&](const fs::path& copy, const fs::path&) {
             lib.exec(fmt::format("UPDATE originals_files SET content_hash='{}' WHERE vault_path='{}'",
                                  std::string(64, 'e'), copy.string()));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "held" + std::to_string(n++) + ".jpg";
        const int64_t id = add_photo(name, bytes, 2019, 3);
        ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
        const fs::path copy = rows().at(id).vault_path;
        // Unchanged, it is held, and told so without being read whole again.
        EXPECT_EQ(analyze()["to_copy"], 0);

        c.change(copy, second / (name + ".elsewhere"));
        const bool was_link = fs::is_symlink(copy);
        const std::string was = was_link ? std::string() : read_text(copy);
        const Json a = analyze();
        EXPECT_EQ(a["already_held"], n - 1);
        EXPECT_EQ(a["to_copy"], 1);
        const auto again = run_direct();
        EXPECT_EQ(again.outcome.progress["copied"], 1);
        const fs::path now = rows().at(id).vault_path;
        EXPECT_NE(now, copy);
        EXPECT_EQ(read_text(now), bytes);
        EXPECT_EQ(fs::is_symlink(copy), was_link) << "what stands at the older copy's name stays as it is";
        if (!was_link) EXPECT_EQ(read_text(copy), was) << "what stands at the older copy's name stays as it is";
        EXPECT_EQ(run_direct().outcome.progress["copied"], 0);
    }
}

// A photo whose copy and library file were both taken away by hand still holds its copy's name:
// another photo of the same name and month gets a name of its own, so the first photo's row
// never comes to name the newcomer's bytes.
TEST_F(RelocateTest, ANameAnotherPhotosCopyKeepsWhileItsFileIsAwayIsNotGivenToANewcomer) {
    const int64_t first = add_photo("same.jpg", file_fixtures::pattern(3000, 1), 2019, 3);
    ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
    const std::string first_copy = rows().at(first).vault_path;
    fs::remove(first_copy);
    fs::remove(library / "2019/same.jpg");

    const int64_t second = add_photo("same.jpg", file_fixtures::pattern(4000, 2), 2019, 3, "2019/b/same.jpg");
    lib.setup_done();
    const auto run = run_direct();
    EXPECT_EQ(run.outcome.progress["copied"], 1);
    const auto now = rows();
    EXPECT_EQ(now.at(first).vault_path, first_copy);
    EXPECT_NE(now.at(second).vault_path, first_copy);
    EXPECT_EQ(read_text(now.at(second).vault_path), file_fixtures::pattern(4000, 2));
    EXPECT_FALSE(fs::exists(first_copy));
}

// The sidecar a write-back recorded beside the copy keeps its record when the run makes a new
// copy: beside an older copy that stays, and beside a copy that was gone, where the new copy
// takes the same name and the next write there must prove the sidecar before writing over it.
TEST_F(RelocateTest, ANewCopyKeepsTheRecordOfTheSidecarBesideTheOldOne) {
    struct Case {
        const char* name;
        bool photo_changed;  // else the older copy is gone
    };
    for (const Case c : {Case{"photo changed", true}, Case{"older copy gone", false}}) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.photo_changed ? "changed" : "gone") + ".jpg";
        const int64_t id = add_photo(file, file_fixtures::pattern(3000, 3), 2019, 3);
        ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
        const fs::path old_copy = rows().at(id).vault_path;
        const fs::path side = fs::path(old_copy).replace_extension(".xmp");
        const std::string written = "<x:xmpmeta>written</x:xmpmeta>";
        file_fixtures::write(side, written);
        {
            auto conn = lib.catalog();
            ASSERT_TRUE(sidecar_record::record_written(conn, side, written));
            ASSERT_TRUE(conn.exec(fmt::format("UPDATE originals_files SET content_hash='{}' WHERE photo_id={}",
                                              std::string(64, 'c'), id)));
        }
        if (c.photo_changed) {
            const std::string better = file_fixtures::pattern(6000, 4);
            file_fixtures::write(library / "2019" / file, better);
            lib.exec(fmt::format("UPDATE photos SET hash='{}', size={} WHERE id={}",
                                 library::hash_hex(*library::hash_file(library / "2019" / file)), better.size(), id));
        } else {
            fs::remove(old_copy);
        }

        EXPECT_EQ(run_direct().outcome.progress["copied"], 1);
        // The older copy stays, or the new copy took its name.
        EXPECT_TRUE(fs::exists(old_copy));
        EXPECT_EQ(rows().at(id).vault_path == old_copy.string(), !c.photo_changed);
        EXPECT_EQ(file_fixtures::read(side), written);
        auto conn = lib.catalog();
        const auto recorded = sidecar_record::find(conn, side);
        ASSERT_TRUE(recorded);
        EXPECT_TRUE(recorded->protected_copy);
        EXPECT_EQ(recorded->id, id);
        EXPECT_TRUE(recorded->provable());
        EXPECT_EQ(recorded->bytes, static_cast<int64_t>(written.size()));
        // The new copy's own proof starts afresh: the details written into the older copy are
        // not the new one's.
        auto proof = conn.query_text(
            fmt::format("SELECT COALESCE(content_hash, '-') FROM originals_files WHERE photo_id={}", id));
        ASSERT_TRUE(proof && *proof);
        EXPECT_EQ(**proof, "-");
    }
}

// The protected copy holds the bytes the catalog records for the photo's file: a file someone
// changed behind the catalog's back (the same length, other bytes) is not copied as the photo,
// and nothing of the attempt is left in the copy.
TEST_F(RelocateTest, AFileThatNoLongerHoldsTheRecordedBytesIsNotCopied) {
    const struct {
        const char* name;
        bool changed;
    } cases[] = {{"as recorded", false}, {"changed behind the catalog", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.changed ? "changed" : "kept") + ".jpg";
        const std::string bytes = file_fixtures::pattern(3000, 5);
        const int64_t id = add_photo(file, bytes, 2019, 3);
        lib.before_act();
        if (c.changed) {
            lib.consistency.opt_out("the test puts other bytes in a photo's file behind the catalog's back");
            file_fixtures::write(library / "2019" / file, file_fixtures::pattern(3000, 6));
        }
        const auto run = run_direct();
        EXPECT_EQ(run.outcome.progress["copied"], c.changed ? 0 : 1);
        EXPECT_EQ(rows().count(id), c.changed ? 0u : 1u);
        if (c.changed) {
            ASSERT_EQ(run.outcome.progress["errors"].size(), 1u) << run.outcome.progress.dump();
            EXPECT_NE(run.outcome.progress["errors"][0].get<std::string>().find(file), std::string::npos);
        } else {
            EXPECT_EQ(read_text(rows().at(id).vault_path), bytes);
        }
        for (const auto& name : files_in_copy())
            EXPECT_EQ(name.find(c.changed ? "changed" : ".qz-own-"), std::string::npos) << name;
    }
}

// A copy a kill cut short is the run's own by what the run recorded before making it: the
// next run removes it (staged, or placed but never recorded as the photo's copy) and copies
// the photo again; a file of the user's standing at a recorded place stays as it is.
TEST_F(RelocateTest, AnUnfinishedCopyIsRemovedByItsRecordAndAUsersFileStays) {
    const int64_t first = add_photo("first.jpg", file_fixtures::pattern(2000, 1), 2019, 3);
    ASSERT_EQ(run_direct().outcome.progress["copied"], 1);
    const fs::path folder = fs::path(rows().at(first).vault_path).parent_path();

    const std::string staged_bytes = file_fixtures::pattern(2500, 2);
    const std::string placed_bytes = file_fixtures::pattern(2600, 3);
    const int64_t staged = add_photo("staged.jpg", staged_bytes, 2019, 3);
    const int64_t placed = add_photo("placed.jpg", placed_bytes, 2019, 3);
    const int64_t users = add_photo("users.jpg", file_fixtures::pattern(2700, 4), 2019, 3);
    const auto hash_of = [](const std::string& bytes) {
        return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    const std::string token_a(32, 'a'), token_b(32, 'b'), token_c(32, 'c');
    file_fixtures::write(own_file::staging_path(folder / "staged.jpg", token_a), staged_bytes.substr(0, 1000));
    file_fixtures::write(folder / "placed.jpg", placed_bytes);
    file_fixtures::write(folder / "users.jpg", "the user's own file");
    {
        auto conn = lib.catalog();
        const auto identity = own_file::identity_of(folder / "placed.jpg");
        ASSERT_TRUE(identity);
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO protected_copy_pending(photo_id, destination, token, identity, content_hash) VALUES "
            "({}, '{}', '{}', NULL, '{}'), ({}, '{}', '{}', '{}', '{}'), ({}, '{}', '{}', NULL, '{}')",
            staged, (folder / "staged.jpg").string(), token_a, hash_of(staged_bytes), placed,
            (folder / "placed.jpg").string(), token_b, identity->text(), hash_of(placed_bytes), users,
            (folder / "users.jpg").string(), token_c, hash_of("x"))));
    }

    const auto run = run_direct();
    EXPECT_EQ(run.outcome.progress["copied"], 3) << run.outcome.progress.dump();
    EXPECT_FALSE(fs::exists(own_file::staging_path(folder / "staged.jpg", token_a)));
    EXPECT_EQ(read_text(folder / "users.jpg"), "the user's own file");
    const auto now = rows();
    EXPECT_EQ(read_text(now.at(staged).vault_path), staged_bytes);
    EXPECT_EQ(read_text(now.at(placed).vault_path), placed_bytes);
    EXPECT_NE(now.at(users).vault_path, (folder / "users.jpg").string());
    EXPECT_EQ(files_in_copy().size(), 5u);  // four copies and the user's file
    auto conn = lib.catalog();
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM protected_copy_pending"), 0);
}

// A kill right after a copy stands at its place, before its row: the next run finds the copy
// by its pending record, takes it away as its own and makes it again; every photo ends with
// one copy named by its row.
TEST_F(RelocateTest, ARunKilledWithACopyPlacedBeforeItsRowLeavesNoCopyNoRowNames) {
    const int64_t one = add_photo("one.jpg", file_fixtures::pattern(2000, 1), 2019, 3);
    const int64_t two = add_photo("two.jpg", file_fixtures::pattern(2100, 2), 2019, 3);
    lib.before_act();
    const auto s = lib.state.settings_copy();
    (void)testing_support::killed_then_repaired(
        library, s, [] { originals::observe_copy_placed([] { ::_exit(9); }); },
        [&](catalog::Connection& conn) {
            std::atomic<bool> stop{false}, pause{false};
            const originals::ProgressSink sink = [](uint64_t, uint64_t, Json) {};
            const Json params = Json::object();
            (void)originals::run_relocate(originals::RelocateInputs{conn, library, s, params, stop, pause, sink});
        },
        "a copy placed");
    ASSERT_EQ(files_in_copy().size(), 1u) << "the kill left no copy at its place";
    EXPECT_TRUE(rows().empty());

    const auto run = run_direct();
    ASSERT_EQ(run.outcome.kind, jobs::JobOutcome::Kind::Done) << run.outcome.error;
    EXPECT_EQ(run.outcome.progress["copied"], 2);
    const auto now = rows();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(read_text(now.at(one).vault_path), file_fixtures::pattern(2000, 1));
    EXPECT_EQ(read_text(now.at(two).vault_path), file_fixtures::pattern(2100, 2));
    EXPECT_EQ(files_in_copy().size(), 2u);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM protected_copy_pending"), 0);
}

// Files planted under every name a manifest's temporary could have had for this run (the
// seconds around it and the program's process id) are never written through, truncated or
// renamed into the manifest; the manifest holds the run's own lines and nothing of the run's
// is left beside it.
TEST_F(RelocateTest, TheManifestIsWrittenThroughAFileMadeNewNeverOnePlantedBesideIt) {
    add_photo("one.jpg", file_fixtures::pattern(2000, 1), 2019, 3);
    const fs::path manifests = chosen() / "orrerium" / "manifests";
    fs::create_directories(manifests);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::map<std::string, std::string> planted;
    for (auto t = now - 1; t <= now + 5; ++t)
        planted[fmt::format(".originals-{}-{}.csv.tmp", t, ::getpid())] = "planted " + std::to_string(t);
    for (const auto& [name, bytes] : planted) file_fixtures::write(manifests / name, bytes);

    const auto run = run_direct();
    const fs::path manifest = run.outcome.progress["manifest_path"].get<std::string>();
    ASSERT_FALSE(manifest.empty()) << run.outcome.progress.dump();
    const auto lines = lines_of(read_text(manifest));
    ASSERT_EQ(lines.size(), 2u) << read_text(manifest);
    EXPECT_EQ(lines[0], originals::kManifestHeader);
    std::map<std::string, std::string> beside;
    for (const auto& e : fs::directory_iterator(manifests))
        if (e.path() != manifest) beside[e.path().filename().string()] = read_text(e.path());
    EXPECT_EQ(beside, planted);
}

TEST_F(RelocateTest, APausedRunResumesWhereTheCopyStands) {
    for (int i = 0; i < 8; ++i) add_photo("p" + std::to_string(i) + ".jpg", file_fixtures::pattern(256 * 1024, i), 2020, 5);
    // At 1 MB/s each quarter-megabyte copy takes a quarter of a second: time to pause.
    auto started = commands.call("vault_relocate_start", Json{{"speedLimitMbps", 1}});
    ASSERT_TRUE(started) << started.error();
    const int64_t id = started->get<int64_t>();
    EXPECT_EQ(lib.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", id)), R"({"speed_limit_mbps":1.0})");
    for (int i = 0; i < 2000 && rows().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(commands.call("job_pause"));
    const Json paused = final_of(id);
    ASSERT_EQ(paused["state"], "paused") << paused.dump();
    const uint64_t copied = paused["detail"]["copied"];
    EXPECT_GE(copied, 1u);
    EXPECT_LT(copied, 8u);
    EXPECT_EQ(paused["detail"]["stopped_early"], true);
    EXPECT_EQ(lib.job_state(id), "paused");
    EXPECT_EQ(rows().size(), copied);

    // Resumed, it skips what is protected and copies the rest.
    auto resumed = commands.call("job_resume", Json{{"id", id}});
    ASSERT_TRUE(resumed) << resumed.error();
    const int64_t again = resumed->get<int64_t>();
    const Json done = final_of(again, again == id ? 1 : 0);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["detail"]["already_held"], copied);
    EXPECT_EQ(done["detail"]["copied"], 8 - copied);
    EXPECT_EQ(rows().size(), 8u);
    EXPECT_EQ(files_in_copy().size(), 8u);
}

TEST_F(RelocateTest, ADriveThatGoesAwayPausesTheRunAndNothingIsMadeInItsPlace) {
    for (int i = 0; i < 5; ++i) add_photo("d" + std::to_string(i) + ".jpg", file_fixtures::pattern(2000, i), 2020, 5);
    // The chosen folder is the drive: taking it away leaves its mount point empty.
    const fs::path away = second / "Unplugged";
    bool pulled = false;
    originals::RelocateTiming quick;
    for (auto& w : quick.retry_waits) w = std::chrono::milliseconds(1);
    // The drive is pulled once two copies are made; the speed limit spaces the copies so
    // that every photo is reported.
    const auto run = run_direct(
        [&](const Json& detail) {
            if (!pulled && detail.contains("copied") && detail["copied"] == 2) {
                fs::rename(chosen(), away);
                pulled = true;
            }
        },
        Json{{"speed_limit_mbps", 0.008}}, quick);
    ASSERT_TRUE(pulled);
    ASSERT_EQ(run.outcome.kind, jobs::JobOutcome::Kind::Paused) << run.outcome.error;
    const Json& p = run.outcome.progress;
    EXPECT_EQ(p["destination_lost"], true);
    EXPECT_EQ(p["phase"], "paused");
    EXPECT_EQ(p["stopped_early"], true);
    EXPECT_EQ(p["copied"], 2);
    EXPECT_EQ(p["errors"].back(), root().string() +
                                      " stopped being reachable. Nothing was lost \u2014 reconnect it and resume; "
                                      "already-verified best copies are skipped.");
    EXPECT_FALSE(fs::exists(chosen())) << "the run made folders again where the drive was";
    EXPECT_EQ(p["manifest_path"], "");

    // Plugged back in, the next run copies only the rest.
    fs::rename(away, chosen());
    const auto again = run_direct();
    ASSERT_EQ(again.outcome.kind, jobs::JobOutcome::Kind::Done) << again.outcome.error;
    EXPECT_EQ(again.outcome.progress["already_held"], 2);
    EXPECT_EQ(again.outcome.progress["copied"], 3);
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_EQ(lines_of(read_text(again.outcome.progress["manifest_path"].get<std::string>())).size(), 4u);
}

// The folder was judged outside the library when it was chosen; a link put on its way since
// leads the run's path into the library. Each run judges what the path leads to now: nothing
// is written through it, and the user is told why.
TEST_F(RelocateTest, AProtectedCopyLedIntoTheLibraryAfterItWasChosenCopiesNothingThere) {
    struct Case {
        const char* what;
        fs::path replaced;  // the folder on the copy's way that becomes a link into the library
        fs::path leads_to;  // the folder inside the library the link leads to (its root's stand-in)
    };
    const fs::path inside = library / "Inner";
    const Case cases[] = {
        {"the folder chosen", chosen(), inside / "Chosen"},
        {"the orrerium folder below it", chosen() / "orrerium", inside / "Made"},
    };
    add_photo("one.jpg", file_fixtures::pattern(2000, 1), 2019, 3);
    add_photo("two.jpg", file_fixtures::pattern(2100, 2), 2019, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path below = c.replaced == chosen() ? fs::path("orrerium") / "pictures" / "originals"
                                                      : fs::path("pictures") / "originals";
        fs::create_directories(c.leads_to / below);
        const fs::path aside = c.replaced.string() + ".aside";
        fs::rename(c.replaced, aside);
        fs::create_directory_symlink(c.leads_to, c.replaced);

        const auto run = run_direct();
        ASSERT_EQ(run.outcome.kind, jobs::JobOutcome::Kind::Failed) << run.outcome.progress.dump();
        EXPECT_EQ(run.outcome.error, "The protected copy at " + root().string() + " now leads into the library folder " +
                                         library.string() +
                                         ", where it would be lost with the vault. Nothing was copied. Choose its "
                                         "drive again on the Protected copy page.");
        for (const auto& e : fs::recursive_directory_iterator(inside))
            EXPECT_FALSE(e.is_regular_file()) << e.path() << " was written inside the library";
        EXPECT_TRUE(rows().empty());

        fs::remove(c.replaced);
        fs::rename(aside, c.replaced);
    }
    fs::remove_all(inside);
    // Back as it was chosen, the copy is made where it belongs.
    EXPECT_EQ(run_direct().outcome.progress["copied"], 2);
    EXPECT_EQ(files_in_copy().size(), 2u);
}

// The dated folder is renamed away once the run holds it, and a link into the library put at
// its path: the copy is written into the folder the run made and checked, never through the
// link.
TEST_F(RelocateTest, ADatedFolderSwappedForALinkOnceHeldTakesNoCopyThroughIt) {
    const std::string bytes = file_fixtures::pattern(2000, 1);
    add_photo("one.jpg", bytes, 2019, 3);
    const fs::path inside = library / "Inner";
    fs::create_directories(inside);
    fs::path aside;
    originals::observe_copy_folder_held([&](const fs::path& folder) {
        aside = folder.string() + ".aside";
        fs::rename(folder, aside);
        fs::create_directory_symlink(inside, folder);
    });
    const auto run = run_direct();
    originals::observe_copy_folder_held({});
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(run.outcome.progress["copied"], 1) << run.outcome.progress.dump();
    EXPECT_TRUE(fs::is_empty(inside)) << "the copy went through the link into the library";
    EXPECT_EQ(read_text(aside / "one.jpg"), bytes);
    fs::remove(aside.parent_path() / aside.stem());
    fs::remove_all(inside);
}

// A folder of the library mounted at the name of a month's folder of the copy (a bind mount
// made between two runs): the root was judged outside the library, the mount below it was
// not, and no copy goes through it into the library.
TEST_F(RelocateTest, AMonthFolderThatIsAMountOfALibraryFolderTakesNoCopy) {
    add_photo("one.jpg", file_fixtures::pattern(2000, 3), 2019, 3);
    const fs::path month = root() / "2019/MAR";
    fs::create_directories(month);
    const fs::path shown = library / "2019";
    const std::string said = testing_support::in_second_mount(shown, month, [&](const fs::path&) {
        const auto run = run_direct();
        std::string out = run.outcome.progress["copied"].dump() + "|";
        for (const auto& e : run.outcome.progress["errors"]) out += e.get<std::string>() + "|";
        return out;
    });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, "0|one.jpg: could not make the folder " + month.string() + ": " + month.string() +
                        ": another drive or folder is mounted where a folder belongs \u2014 nothing was removed|");
    std::vector<std::string> in_library;
    for (const auto& e : fs::directory_iterator(shown)) in_library.push_back(e.path().filename().string());
    std::sort(in_library.begin(), in_library.end());
    EXPECT_EQ(in_library, std::vector<std::string>{"one.jpg"});
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(fs::is_empty(month));
}

TEST_F(RelocateTest, RunsThatCannotCopyEndWithTheirSentence) {
    // Every source missing: nothing could be done, and the record of why is kept.
    add_photo("a.jpg", "aaaa", 2020, 1);
    add_photo("b.jpg", "bbbb", 2020, 1);
    fs::remove_all(library / "2020");
    const Json all_missing = run_job();
    ASSERT_EQ(all_missing["state"], "failed");
    EXPECT_EQ(all_missing["detail"]["error"],
              "Nothing could be done: all 2 originals failed. Nothing was lost \u2014 see the details below for why, "
              "fix it, and press Resume.");
    EXPECT_EQ(all_missing["detail"]["skipped"], 2);

    add_photo("c.jpg", "cccc", 2020, 1);
    // A copy folder whose drive is not there.
    set_copy_folder(second / "Unplugged", false);
    const Json unreachable = run_job();
    EXPECT_EQ(unreachable["detail"]["error"],
              "The protected copy at " + root().string() + " cannot be reached. Nothing was copied.");
    EXPECT_FALSE(fs::exists(second / "Unplugged"));

    // No folder chosen: the job refuses; the start command refuses before any job row.
    set_copy_folder("", false);
    const auto rows_before = lib.number("SELECT COUNT(*) FROM jobs");
    auto refused = commands.call("vault_relocate_start", Json{{"speedLimitMbps", 5}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Choose a drive for your protected copy first. You do that on the Protected copy page.");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), rows_before);
    EXPECT_EQ(run_direct().outcome.error,
              "No protected copy is set up. Choose a drive for your protected copy first. You do that on the Protected "
              "copy page.");
    const Json a = *commands.call("originals_analyze");
    EXPECT_EQ(a["configured"], false);
    EXPECT_EQ(a["to_copy"], 0);
    EXPECT_EQ(a["vault_path"], "");
}

TEST_F(RelocateTest, TheStartReadsItsSpeedLimitLeniently) {
    add_photo("a.jpg", "aaaa", 2020, 1);
    struct Case {
        Json args;
        std::string stored;
    } cases[] = {
        {Json{{"speedLimitMbps", 12.5}}, R"({"speed_limit_mbps":12.5})"},
        {Json{{"speedLimitMbps", 40}}, R"({"speed_limit_mbps":40.0})"},
        {Json::object(), R"({"speed_limit_mbps":0.0})"},
        {Json{{"speedLimitMbps", nullptr}}, R"({"speed_limit_mbps":0.0})"},
        {Json{{"speedLimitMbps", "fast"}}, R"({"speed_limit_mbps":0.0})"},
        {Json{{"speedLimitMbps", Json::array({1, 2})}}, R"({"speed_limit_mbps":0.0})"},
    };
    for (const auto& c : cases) {
        auto id = commands.call("vault_relocate_start", c.args);
        ASSERT_TRUE(id) << c.args.dump() << ": " << id.error();
        (void)final_of(id->get<int64_t>());
        EXPECT_EQ(lib.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", id->get<int64_t>())), c.stored)
            << c.args.dump();
    }
    // A call whose arguments came as raw bytes is refused with the bridge's sentence.
    std::promise<command::Answer> p;
    auto f = p.get_future();
    commands.dispatcher->dispatch(command::Invocation{"vault_relocate_start", std::nullopt},
                                  [&](command::Answer a) { p.set_value(std::move(a)); });
    const auto bytes = f.get();
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("command vault_relocate_start expected a value for key speedLimitMbps but the IPC "
                                 "call used a bytes payload"),
              std::string::npos);
    // A negative or text limit in a job's parameters counts as no limit.
    for (const auto& params : {Json{{"speed_limit_mbps", -3}}, Json{{"speed_limit_mbps", "9"}}, Json::array()})
        EXPECT_EQ(originals::speed_limit_of(params), 0.0) << params.dump();
    EXPECT_EQ(originals::speed_limit_of(Json{{"speed_limit_mbps", 2.5}}), 2.5);
}

TEST_F(RelocateTest, StatusCountsWhatTheCopyHoldsEvenWithItsDriveAway) {
    for (int i = 0; i < 3; ++i) add_photo("s" + std::to_string(i) + ".jpg", std::string(1000 + i, 's'), 2021, 2);
    ASSERT_EQ(run_job()["state"], "done");
    add_photo("new.jpg", "n", 2021, 2);

    Json s = *commands.call("vault_status");
    EXPECT_EQ(s, (Json{{"configured", true},
                       {"vault_path", root().string()},
                       {"root_path", chosen().string()},
                       {"reachable", true},
                       {"free_bytes", s["free_bytes"]},
                       {"photos_held", 3},
                       {"bytes_held", 3003},
                       {"photos_total", 4}}));
    EXPECT_GT(s["free_bytes"].get<uint64_t>(), 0u);

    fs::rename(second / "Backup", second / "Away");
    s = *commands.call("vault_status");
    EXPECT_EQ(s["reachable"], false);
    EXPECT_EQ(s["free_bytes"], 0);
    EXPECT_EQ(s["photos_held"], 3);
    const Json a = *commands.call("originals_analyze");
    EXPECT_EQ(a["vault_reachable"], false);
    EXPECT_EQ(a["destination_free_bytes"], 0);
    fs::rename(second / "Away", second / "Backup");

    // Without a library the status names why.
    auto none = lib.state.settings_copy();
    none.library_root.reset();
    lib.state.replace_settings(none);
    auto refused = commands.call("vault_status");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no library configured");
}

TEST(ProtectedCopyText, FieldsAndSizesAreWrittenAsTheManifestAndSentencesNeed) {
    const std::pair<std::string, std::string> fields[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},  {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""}, {"cr\rhere", "\"cr\rhere\""}, {"", ""},
    };
    for (const auto& [in, out] : fields) EXPECT_EQ(originals::csv_field(in), out) << in;
    const std::pair<uint64_t, std::string> sizes[] = {
        {512, "512.0 B"},           {1536, "1.5 KB"}, {1610612736, "1.5 GB"}, {2199023255552ull, "2.0 TB"},
        {110058536960ull, "102.5 GB"}, {0, "0.0 B"}, {1125899906842624ull, "1024.0 TB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(originals::size_text(bytes), text) << bytes;
}

}  // namespace
