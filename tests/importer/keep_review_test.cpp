// The keep rule applied to every held file through the page's command and the real job: a
// better newcomer takes its library photo's place (the old one journalled and in the Trash), a
// worse one is archived, a RAW newcomer and a hold whose photo is gone keep waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recycle/refusals.h"
#include "../support/gate_wait.h"
#include "../support/library_test.h"
#include "imaging/lookalike_index.h"
#include "importer/review.h"
#include "jobs/gate.h"
#include "platform/digest.h"
#include "support/meta_fixtures.h"
#include "massdelete/mass_job.h"
#include "settings/settings.h"

namespace importer_keep_review_test {

namespace fs = std::filesystem;
using core::Json;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

// The hash a held file's review row records for the bytes the fixture writes for it.
std::string held_hash(const std::string& name) {
    platform::Blake3 h;
    h.update("held bytes of " + name);
    return h.hex();
}

class KeepReview : public testing_support::LibraryTest {
  protected:
    std::string q(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t photo(const std::string& name, int w, int h, char hash, int64_t phash) {
        write_file(lib / "p" / name, "library bytes of " + name);
        exec("INSERT INTO photos(hash, phash, size, taken_at, year, month, rel_path, original_name, source_path, "
             "width, height) VALUES ('" + std::string(64, hash) + "', " + std::to_string(phash) +
             ", 20, '2024-01-01 00:00:00', 2024, 1, 'p/" + name + "', '" + name + "', '/old/" + name + "', " +
             std::to_string(w) + ", " + std::to_string(h) + ")");
        const int64_t id = std::stoll(q("SELECT MAX(id) FROM photos"));
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(id) +
             ", 'original_copy', 'p/" + name + "', 20)");
        auto& index = lookalike_index::process_index();
        std::lock_guard lock(index.mutex);
        index.index.insert(id, static_cast<uint64_t>(phash));
        return id;
    }
    int64_t held(const std::string& name, std::optional<int64_t> match, int w, int h, char hash, bool raw = false) {
        const std::string rel = raw ? "" : ".orrerium/review/" + std::string(64, hash) + ".jpg";
        const fs::path source = home.base() / "card" / name;
        if (raw) write_file(source, "raw bytes of " + name);
        else write_file(lib / rel, "held bytes of " + name);
        // A file in the review area is recorded as it is (its length and hash), as a hold records it.
        const std::string recorded = raw ? std::string(64, hash) : held_hash(name);
        const std::string bytes = raw ? "30" : std::to_string(std::string("held bytes of " + name).size());
        exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
             "likeness, taken_at, year, month, raw_linked, width, height) VALUES ('" + rel + "', '" + recorded +
             "', 777, " + bytes + ", '" + name + "', '" + source.string() + "', " +
             (match ? std::to_string(*match) : "NULL") + ", 95, '2024-01-01 00:00:00', 2024, 1, " + (raw ? "1" : "0") +
             ", " + std::to_string(w) + ", " + std::to_string(h) + ")");
        return std::stoll(q("SELECT MAX(id) FROM review_queue"));
    }
    // Starts the job and waits for its end; its final state and progress.
    std::pair<std::string, Json> run(Json args) {
        const Json id = ok("apply_keep_review_start", std::move(args));
        EXPECT_TRUE(id.is_number_integer()) << id.dump();
        EXPECT_TRUE(testing_support::wait_gate_free(c.state)) << "the job did not finish";
        const std::string where = " FROM jobs WHERE id=" + std::to_string(id.get<int64_t>());
        return {q("SELECT state" + where), Json::parse(q("SELECT progress_json" + where))};
    }
    std::size_t in_trash() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(home.home() / ".local/share/Trash/files", ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
    void TearDown() override { lookalike_index::reset_index(lookalike_index::process_index()); }
};

TEST_F(KeepReview, SwapRefuseAndSkipInOneRunJournalledForUndo) {
    // The smart rule swaps or archives only where one copy plainly stands for the other: here
    // the same picture in more than a tenth more bytes than the library's file, or fewer.
    const int64_t small = photo("IMG_1.jpg", 4000, 3000, 'a', 1111);
    const int64_t big = photo("IMG_2.jpg", 4000, 3000, 'b', 2222);
    const int64_t third = photo("IMG_3.jpg", 100, 100, 'c', 3333);
    const int64_t gone = photo("IMG_4.jpg", 100, 100, 'd', 4444);
    exec("UPDATE photos SET title='Old title' WHERE id=" + std::to_string(small));
    held("IMG_1_full_size.jpg", small, 4000, 3000, '1');  // better: takes the photo's place
    held("I2.jpg", big, 4000, 3000, '2');           // worse: archived
    held("IMG_3.NEF", third, 6000, 4000, '3', true);  // a RAW the rule prefers: waits
    held("IMG_4.jpg", gone, 4000, 3000, '4');       // its photo was deleted: waits
    exec("DELETE FROM photos WHERE id=" + std::to_string(gone));

    const auto [state, progress] = run(Json{{"rule", "smart"}});
    EXPECT_EQ(state, "done") << progress.dump();
    for (const auto& [key, want] : std::vector<std::pair<std::string, Json>>{
             {"swapped", 1}, {"refused", 1}, {"skipped", 2}, {"error_count", 0}, {"errors", Json::array()}})
        EXPECT_EQ(progress[key], want) << key;

    // The newcomer is a library photo carrying the old one's title; the old one is in the Trash.
    const std::string rel = q("SELECT rel_path FROM photos WHERE hash='" + held_hash("IMG_1_full_size.jpg") + "'");
    EXPECT_EQ(read_file(lib / rel), "held bytes of IMG_1_full_size.jpg");
    EXPECT_EQ(q("SELECT title FROM photos WHERE hash='" + held_hash("IMG_1_full_size.jpg") + "'"), "Old title");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(small)), "0");
    EXPECT_FALSE(fs::exists(lib / "p/IMG_1.jpg"));
    EXPECT_GE(in_trash(), 1u);
    {
        auto& index = lookalike_index::process_index();
        std::lock_guard lock(index.mutex);
        for (const auto& hit : index.index.query(1111, 100)) EXPECT_NE(hit.id, small);
    }
    // The worse one is archived against the big photo; the RAW and the orphan still wait.
    EXPECT_EQ(q("SELECT matched_photo_id FROM duplicates WHERE hash='" + held_hash("I2.jpg") + "'"),
              std::to_string(big));
    EXPECT_EQ(q("SELECT group_concat(original_name, ',') FROM (SELECT original_name FROM review_queue ORDER BY id)"),
              "IMG_3.NEF,IMG_4.jpg");
    EXPECT_TRUE(fs::exists(lib / "p/IMG_3.jpg"));
    EXPECT_EQ(q("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "apply_keep_review|restorable|Applied \"smart\" to the review queue \u2014 1 replaced, 1 archived");
    EXPECT_GE(std::stoll(q("SELECT COUNT(*) FROM undo_items")), 1);

    const std::string archived = q("SELECT archive_path FROM duplicates WHERE hash='" + held_hash("I2.jpg") + "'");
    const fs::path held2 = lib / (".orrerium/review/" + std::string(64, '2') + ".jpg");
    EXPECT_EQ(read_file(archived), "held bytes of I2.jpg");
    EXPECT_FALSE(fs::exists(held2));

    // Undo brings the replaced photo back, and both held files back to the queue (the one
    // filed in its place and the archived one), where they wait as before.
    const Json undo = ok("undo_last_action_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
    EXPECT_EQ(q("SELECT state FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>())), "done")
        << q("SELECT progress_json FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>()));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE hash='" + std::string(64, 'a') + "'"), "1");
    EXPECT_EQ(read_file(lib / "p/IMG_1.jpg"), "library bytes of IMG_1.jpg");
    EXPECT_EQ(read_file(held2), "held bytes of I2.jpg");
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(q("SELECT group_concat(original_name || ':' || match_photo_id || ':' || held_rel_path, ',') FROM "
                "(SELECT * FROM review_queue ORDER BY id)"),
              "IMG_3.NEF:" + std::to_string(third) + ":,IMG_4.jpg:" + std::to_string(gone) + ":.orrerium/review/" +
                  std::string(64, '4') + ".jpg,IMG_1_full_size.jpg:" + std::to_string(small) + ":.orrerium/review/" +
                  std::string(64, '1') + ".jpg,I2.jpg:" + std::to_string(big) + ":.orrerium/review/" +
                  std::string(64, '2') + ".jpg");
    // The restored photo is found again by a look-alike query, under its new id.
    const int64_t back = std::stoll(q("SELECT id FROM photos WHERE hash='" + std::string(64, 'a') + "'"));
    {
        auto& index = lookalike_index::process_index();
        std::lock_guard lock(index.mutex);
        bool found = false;
        for (const auto& hit : index.index.query(1111, 0)) found = found || hit.id == back;
        EXPECT_TRUE(found) << "the undo left the look-alike index without the photo it brought back";
    }
}

TEST_F(KeepReview, UndoOfASwapPutsTheHeldFileBackOnHoldAndLeavesNoNewPhoto) {
    // The held copy filed in the old photo's place is part of the same act: an undo brings the
    // library back as it stood, the held file waiting under its review row and no photo of it.
    const int64_t small = photo("IMG_1.jpg", 4000, 3000, 'a', 1111);
    exec("UPDATE photos SET title='Old title' WHERE id=" + std::to_string(small));
    held("IMG_1_full_size.jpg", small, 4000, 3000, '1');
    const fs::path held_at = lib / (".orrerium/review/" + std::string(64, '1') + ".jpg");
    const std::string photos_sql =
        "SELECT group_concat(id || ':' || hash || ':' || rel_path || ':' || COALESCE(title,''), ',') FROM "
        "(SELECT * FROM photos ORDER BY id)";
    const std::string review_sql =
        "SELECT group_concat(held_rel_path || ':' || hash || ':' || size || ':' || original_name || ':' || "
        "source_path || ':' || match_photo_id || ':' || likeness || ':' || width || 'x' || height, ',') FROM "
        "(SELECT * FROM review_queue ORDER BY id)";
    const std::string photos_before = q(photos_sql), review_before = q(review_sql);

    const auto [state, progress] = run(Json{{"rule", "smart"}});
    ASSERT_EQ(progress["swapped"], 1) << progress.dump();
    const std::string filed_id = q("SELECT id FROM photos WHERE hash='" + held_hash("IMG_1_full_size.jpg") + "'");
    const std::string filed_rel = q("SELECT rel_path FROM photos WHERE id=" + filed_id);
    ASSERT_TRUE(fs::exists(lib / filed_rel));

    const Json undo = ok("undo_last_action_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
    EXPECT_EQ(q("SELECT state FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>())), "done")
        << q("SELECT progress_json FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>()));
    EXPECT_EQ(q("SELECT state FROM undo_journal"), "restored");
    EXPECT_EQ(q(photos_sql), photos_before);
    EXPECT_EQ(q(review_sql), review_before);
    EXPECT_EQ(read_file(held_at), "held bytes of IMG_1_full_size.jpg");
    EXPECT_FALSE(fs::exists(lib / filed_rel)) << "the held copy stayed filed in the library";
    EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts WHERE photo_id=" + filed_id), "0");
    {
        auto& index = lookalike_index::process_index();
        std::lock_guard lock(index.mutex);
        for (const auto& hit : index.index.query(777, 0)) EXPECT_NE(std::to_string(hit.id), filed_id);
    }
}

// A swap whose old photo cannot leave (its drive has no Trash it may use) changes nothing: the
// held file is not filed beside the photo it was to replace, and it still waits on hold.
TEST_F(KeepReview, ASwapWhoseOldPhotoCannotLeaveLeavesTheLibraryAndTheHoldAsTheyWere) {
    const int64_t small = photo("IMG_1.jpg", 4000, 3000, 'a', 1111);
    exec("UPDATE photos SET title='Old title' WHERE id=" + std::to_string(small));
    held("IMG_1_full_size.jpg", small, 4000, 3000, '1');
    const fs::path held_at = lib / (".orrerium/review/" + std::string(64, '1') + ".jpg");
    const std::string photos_sql =
        "SELECT group_concat(id || ':' || hash || ':' || rel_path || ':' || COALESCE(title,''), ',') FROM "
        "(SELECT * FROM photos ORDER BY id)";
    const std::string review_sql = "SELECT group_concat(id || ':' || held_rel_path, ',') FROM review_queue";
    const std::string photos_before = q(photos_sql), review_before = q(review_sql);
    // The Trash's place is taken by a file: the volume has no Trash to send the old photo to.
    fs::remove_all(home.home() / ".local/share/Trash");
    write_file(home.home() / ".local/share/Trash", "not a folder");

    const auto [state, progress] = run(Json{{"rule", "smart"}});
    EXPECT_EQ(state, "failed") << progress.dump();
    EXPECT_EQ(progress["swapped"], 0) << progress.dump();
    EXPECT_EQ(progress["error_count"], 1) << progress.dump();
    EXPECT_EQ(q(photos_sql), photos_before);
    EXPECT_EQ(q(review_sql), review_before);
    EXPECT_EQ(read_file(held_at), "held bytes of IMG_1_full_size.jpg");
    EXPECT_EQ(read_file(lib / "p/IMG_1.jpg"), "library bytes of IMG_1.jpg");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items WHERE row_json LIKE '%held_kept%' OR row_json LIKE "
                "'%\"kind\":\"review%'"),
              "0");
    fs::remove(home.home() / ".local/share/Trash");
}

// A swap whose held file cannot be filed once the old photo has gone (the held file changed in
// that moment) takes the removal back in the same run: the old photo is home again with its
// bytes and its rows, the held file waits on hold matched with it, and nothing of the swap is
// left in the undo entry or recorded as unfinished.
TEST_F(KeepReview, ASwapWhoseFilingIsRefusedAfterTheRemovalBringsTheOldPhotoBack) {
    const int64_t small = photo("IMG_1.jpg", 4000, 3000, 'a', 1111);
    exec("UPDATE photos SET title='Old title' WHERE id=" + std::to_string(small));
    held("IMG_1_full_size.jpg", small, 4000, 3000, '1');
    const fs::path held_at = lib / (".orrerium/review/" + std::string(64, '1') + ".jpg");
    const std::string photos_sql =
        "SELECT group_concat(hash || ':' || rel_path || ':' || COALESCE(title,''), ',') FROM "
        "(SELECT * FROM photos ORDER BY id)";
    const std::string review_sql =
        "SELECT group_concat(r.held_rel_path || ':' || p.hash, ',') FROM review_queue r JOIN photos p ON "
        "p.id = r.match_photo_id";
    const std::string photos_before = q(photos_sql), review_before = q(review_sql);
    bool changed = false;
    review::observe_swap_removed([&] {
        write_file(held_at, "other bytes of IMG_1_full_size.jpg");
        changed = true;
    });
    const auto [state, progress] = run(Json{{"rule", "smart"}});
    review::observe_swap_removed({});
    ASSERT_TRUE(changed) << "the swap never removed the old photo";
    EXPECT_EQ(progress["swapped"], 0) << progress.dump();
    ASSERT_EQ(progress["error_count"], 1) << progress.dump();
    EXPECT_NE(progress["errors"][0].get<std::string>().find("IMG_1.jpg is back in the library"), std::string::npos)
        << progress.dump();
    EXPECT_EQ(q(photos_sql), photos_before);
    EXPECT_EQ(q(review_sql), review_before);
    EXPECT_EQ(read_file(lib / "p/IMG_1.jpg"), "library bytes of IMG_1.jpg");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items"), "0");
    EXPECT_EQ(in_trash(), 0u);
    // The held file gets back the bytes its row records, so the library check judges the run's work.
    write_file(held_at, "held bytes of IMG_1_full_size.jpg");
}

// A swap is a rule's act: a photo no rule may send to the Trash stays, with the sentence that
// says why, and its held file keeps waiting.
TEST_F(KeepReview, ASwapLeavesAPhotoNoRuleMayRecycle) {
    const std::vector<std::pair<std::string, std::string>> table = {{"unsure", "Unsure folder"},
                                                                     {"unknown", "Unknown folder"}};
    std::vector<int64_t> ids;
    char hash = 'a', held_hash_char = '1';
    for (const auto& [kind, _] : table) {
        const int64_t id = photo("IMG_" + kind + ".jpg", 4000, 3000, hash++, 1111 + static_cast<int64_t>(ids.size()));
        exec("UPDATE photos SET routed_kind='" + kind + "' WHERE id=" + std::to_string(id));
        held("IMG_" + kind + "_full_size.jpg", id, 4000, 3000, held_hash_char++);
        ids.push_back(id);
    }
    const auto [state, progress] = run(Json{{"rule", "smart"}});
    EXPECT_EQ(progress["swapped"], 0) << progress.dump();
    ASSERT_EQ(progress["error_count"], static_cast<int>(table.size())) << progress.dump();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].first);
        EXPECT_NE(progress["errors"].dump().find(table[i].second), std::string::npos) << progress.dump();
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(ids[i])), "1");
        EXPECT_EQ(read_file(lib / ("p/IMG_" + table[i].first + ".jpg")), "library bytes of IMG_" + table[i].first + ".jpg");
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM review_queue"), std::to_string(table.size()));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(in_trash(), 0u);
}

TEST_F(KeepReview, TheRuleIsTheOneAskedFor) {
    // The same picture in more bytes in the library: "smart" keeps the photo and archives
    // the newcomer. More pixels in the library, more bytes in the newcomer: neither plainly
    // stands for the other (the larger may be an enlargement), so "smart" leaves the pair for
    // a person, while "largest" swaps the newcomer in.
    const int64_t a = photo("IMG_5.jpg", 4000, 3000, 'e', 5555);
    const int64_t b = photo("IMG_6.jpg", 4000, 3000, 'g', 6666);
    const int64_t ha = held("I5.jpg", a, 4000, 3000, '5');  // fewer bytes than the photo's
    const int64_t hb = held("IMG_6_full_size.jpg", b, 100, 100, '6');  // its bytes outnumber the photo's
    before_act();  // the rows now describe their files, which the guard proves before one goes
    auto conn = catalog();
    const settings::Settings s = c.state.settings_copy();
    auto smart = review::swap_held_into_library(conn, lib, s, lookalike_index::process_index(), "smart", ha, std::nullopt,
                                                "bulk");
    ASSERT_TRUE(smart) << smart.error();
    EXPECT_EQ(*smart, importer::KeepAnswer::Refused);
    auto waits = review::swap_held_into_library(conn, lib, s, lookalike_index::process_index(), "smart", hb, std::nullopt,
                                                "bulk");
    ASSERT_TRUE(waits) << waits.error();
    EXPECT_EQ(*waits, importer::KeepAnswer::Skipped);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(b)), "1");
    auto largest = review::swap_held_into_library(conn, lib, s, lookalike_index::process_index(), "largest", hb,
                                                  std::nullopt, "bulk");
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(*largest, importer::KeepAnswer::Swapped);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(b)), "0");
    // A review row no longer there counts nowhere.
    auto again = review::swap_held_into_library(conn, lib, s, lookalike_index::process_index(), "smart", hb, std::nullopt,
                                                "bulk");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, importer::KeepAnswer::NothingToCount);
}

TEST_F(KeepReview, TheStartCommandRefusesWhileBusyAndReadsANonTextRuleAsSmart) {
    {
        auto gate = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("apply_keep_review_start", Json{{"rule", "smart"}}), recycle::kImportRunning);
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM jobs"), "0");
    const auto [state, progress] = run(Json{{"rule", 5}});
    EXPECT_EQ(state, "done");
    EXPECT_EQ(q("SELECT params_json FROM jobs"), "{\"rule\":\"smart\"}");
    EXPECT_EQ(progress["swapped"], 0);
    const auto [state2, progress2] = run(Json{{"rule", "'; DROP TABLE photos; --"}});
    EXPECT_EQ(state2, "done");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("apply_keep_review_start", Json::object()), "no library configured");
}

}  // namespace
