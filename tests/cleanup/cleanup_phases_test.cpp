// The last four steps of a duplicate cleanup plan on a small library with a Trash of the test's
// own: adjudication's decision table, the execute phase sending condemned copies to the Trash
// with undo items, the sweep of what they left, the check that closes the groups, one undo
// putting the whole cleanup back, and the runs cut short by a stop or a kill and resumed.
#include <gtest/gtest.h>

#include <span>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "support/fresh_catalog.h"
#include "command/call_context.h"
#include "support/dup_library.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "platform/digest.h"
#include "cleanup/execute_phase.h"
#include "cleanup/move_aside.h"
#include "cleanup/survey_phase.h"
#include "cleanup/sweep.h"
#include "importplan/plan_model.h"
#include "importplan/planexec.h"
#include "settings/settings.h"
#include "support/test_child.h"

namespace cleanup_cleanup_phases_test {

namespace fs = std::filesystem;
using core::Json;
using Kind = jobs::JobOutcome::Kind;

// The BLAKE3 of `bytes`, as a survey records a file it read.
std::string digest_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A plan written as the survey and the metadata steps would leave it, ready for step 4.
struct Plan : dup_test::Library {
    int64_t plan_id = 0;
    int64_t dir_2024 = 0;

    Plan() {
        exec("INSERT INTO dup_plans(id, kind, rule, phase) VALUES (1, 'cleanup', 'smart', 'planning')");
        plan_id = 1;
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, '2024')");
        dir_2024 = 1;
    }
    std::string hash_of(int64_t photo) { return text(fmt::format("SELECT hash FROM photos WHERE id={}", photo)); }
    // A row of the plan; `hash` empty for NULL.
    int64_t row(std::optional<int64_t> group, std::optional<int64_t> member, std::optional<int64_t> photo,
                std::optional<int64_t> steward, const std::string& role, const std::string& name, int64_t bytes,
                const std::string& hash, int64_t dir = 1) {
        auto st = conn.prepare(
            "INSERT INTO dup_plan_files(plan_id, group_id, member_id, photo_id, steward_photo_id, role, dir_id, name, "
            "bytes, hash) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        EXPECT_TRUE(st);
        st->bind(1, group).bind(2, member).bind(3, photo).bind(4, steward).bind(5, role).bind(6, dir).bind(7, name);
        st->bind(8, bytes).bind(9, hash.empty() ? std::optional<std::string>() : std::optional<std::string>(hash));
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return conn.last_insert_rowid();
    }
    // An exact group of a kept photo and one copy of the same bytes, both listed in the plan;
    // answers the copy's photo id.
    int64_t pair(int64_t g, const std::string& kept_name, const std::string& copy_name) {
        const int64_t kept = photo(kept_name), copy = photo(copy_name);
        exec(fmt::format("UPDATE photos SET hash=(SELECT hash FROM photos WHERE id={}) WHERE id={}", kept, copy));
        group(g);
        member(g * 10 + 1, g, kept, 9);
        member(g * 10 + 2, g, copy, 9);
        const std::string h = hash_of(kept);
        const int64_t size = static_cast<int64_t>(fs::file_size(root / "2024" / copy_name));
        row(g, g * 10 + 1, kept, kept, "original", kept_name, size, h);
        row(g, g * 10 + 2, copy, kept, "duplicate", copy_name, size, h);
        return copy;
    }
    // An exact group of a kept photo and an archived copy of its bytes (duplicates row 5, group
    // member 12) in the folder "archive", both listed in the plan; answers the copy's file.
    fs::path archived_pair(const std::string& kept_name) {
        const int64_t kept = photo(kept_name);
        group(1);
        member(11, 1, kept, 9);
        const std::string h = hash_of(kept);
        const int64_t size = static_cast<int64_t>(fs::file_size(root / "2024" / kept_name));
        row(1, 11, kept, kept, "original", kept_name, size, h);
        const fs::path copy = root / "archive/b1.jpg";
        testing_support::TrashEnv::write(copy, testing_support::read_bytes(root / "2024" / kept_name));
        // The archived copy's row records its bytes (the kept photo's, as they are on disk).
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, "
                         "matched_photo_id) SELECT 5, COALESCE(content_hash, hash), {}, 'b1.jpg', '/card/b1.jpg', "
                         "'{}', {} FROM photos WHERE id={}",
                         size, copy.string(), kept, kept));
        member(12, 1, 0, 9, "duplicate_id=5, photo_id=NULL");
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (2, 1, 'archive')");
        const int64_t id = row(1, 12, std::nullopt, kept, "duplicate", "b1.jpg", size, h, 2);
        exec(fmt::format("UPDATE dup_plan_files SET dup_id=5 WHERE id={}", id));
        return copy;
    }
    int64_t step(int phase) {
        auto a = call("dup_plan_run_phase", Json{{"phase", phase}});
        EXPECT_TRUE(a) << "step " << phase << ": " << (a ? "" : a.error());
        if (!a) return -1;
        const int64_t job = a->get<int64_t>();
        EXPECT_EQ(wait(job), "done") << "step " << phase << ": " << job_error(job);
        return job;
    }
    std::string of_row(const std::string& what, const std::string& name) {
        return text(fmt::format("SELECT {} FROM dup_plan_files WHERE plan_id=1 AND name='{}'", what, name));
    }
    std::string phase() { return text("SELECT phase FROM dup_plans WHERE id=1"); }
    Json notes() { return Json::parse(text("SELECT preflight_json FROM dup_plans WHERE id=1")); }
};

// The Trash of the test's home holds a file sent from `path`.
bool in_home_trash(const dup_test::Library& lib, const fs::path& path) {
    const fs::path info = lib.env.home_trash() / "info";
    std::error_code ec;
    if (!fs::is_directory(info, ec)) return false;
    for (const auto& e : fs::directory_iterator(info)) {
        const std::string text = testing_support::TrashEnv::read(e.path());
        if (text.find("Path=" + path.string() + "\n") != std::string::npos) return true;
    }
    return false;
}

TEST(CleanupPhases, DecideCarryOutSweepAndCheckThenOneUndoPutsTheWholeCleanupBack) {
    Plan p;
    const fs::path lib = p.root;
    // 1: a copy that may go, with a sidecar, a thumbnail of the shared content and an edit
    // that came in with it.
    const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
    testing_support::TrashEnv::write(lib / "2024/b1.xmp", "<x:xmpmeta/>");
    testing_support::TrashEnv::write(lib / "2024/t1.jpg", "thumb");
    testing_support::TrashEnv::write(lib / "2024/b1_edit.tif", "edit");
    // The sidecar and the edit are recorded as the survey and the import record them (their
    // length and content), and go only while they still hold those bytes.
    p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", 12, digest_of("<x:xmpmeta/>"));
    p.row(1, 12, std::nullopt, std::nullopt, "thumb", "t1.jpg", 5, "");
    p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'edit', '{}', 4, '{}')",
                       b1, (lib / "2024/b1_edit.tif").string(), digest_of("edit")));
    // 2: the copy changed size since it was found.
    p.pair(2, "a2.jpg", "b2.jpg");
    testing_support::TrashEnv::write(lib / "2024/b2.jpg", "grown since the survey looked at it");
    // 3: the copy being kept is gone from disk.
    p.pair(3, "a3.jpg", "b3.jpg");
    fs::remove(lib / "2024/a3.jpg");
    // 4: information merged into the kept copy is not written into its file yet.
    p.pair(4, "a4.jpg", "b4.jpg");
    p.exec("INSERT INTO meta_provenance(photo_id, field, value_text, from_kind) SELECT id, 'title', 'Beach', 'photo' "
           "FROM photos WHERE original_name='a4.jpg'");
    // 5: the metadata check of the copy has no answer.
    p.pair(5, "a5.jpg", "b5.jpg");
    p.exec("INSERT INTO dup_meta_scan(plan_id, member_id, steward_photo_id, carries) SELECT 1, 52, id, -1 FROM photos "
           "WHERE original_name='a5.jpg'");
    // 6: a copy that may go but whose folder cannot be looked at when the Trash step runs.
    p.pair(6, "a6.jpg", "b6.jpg");
    fs::create_directories(lib / "loopy");
    fs::rename(lib / "2024/b6.jpg", lib / "loopy/b6.jpg");
    p.exec("UPDATE photos SET rel_path='loopy/b6.jpg' WHERE original_name='b6.jpg'");
    p.exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (2, 1, 'loopy')");
    p.exec("UPDATE dup_plan_files SET dir_id=2 WHERE name='b6.jpg'");
    // 7: a copy that may go, but a link stands in its place when the Trash step runs.
    p.pair(7, "a7.jpg", "b7.jpg");
    p.consistency.opt_out("the test puts a link and an unreadable folder in the library to see them refused");
    // An old verdict is not left standing while the new one is measured.
    p.exec("UPDATE dup_plans SET bin_verdict='NO_BIN_ON_VOLUME', bin_json='{\"stale\":1}' WHERE id=1");

    // Step 4: every row gets its fate.
    p.step(4);
    EXPECT_EQ(p.phase(), "ready");
    struct Expect {
        const char* name;
        const char* action;
        const char* says;
    };
    const Expect table[] = {
        {"a1.jpg", "keep", "is the copy this set is keeping"},
        {"b1.jpg", "recycle", ""},
        {"b1.xmp", "skip", "is a sidecar that Orrerium generated"},
        {"t1.jpg", "skip", "is a thumb that Orrerium generated"},
        {"b2.jpg", "keep", "bytes when the copies were found and it is 35 bytes now"},
        {"b3.jpg", "keep", "was KEPT: the copy this set is keeping cannot be found on disk"},
        {"b4.jpg", "keep", "has not been written into that copy's own file yet"},
        {"b5.jpg", "keep", "could not yet tell whether it carries information"},
        {"b6.jpg", "recycle", ""},
        {"b7.jpg", "recycle", ""},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(p.of_row("action", e.name), e.action);
        const std::string refusal = p.of_row("refusal", e.name);
        if (*e.says) EXPECT_NE(refusal.find(e.says), std::string::npos) << refusal;
        else EXPECT_EQ(refusal, "");
        EXPECT_EQ(p.of_row("fingerprint", e.name).empty(), std::string(e.action) != "recycle");
    }
    const Json tally = p.notes()["plan"];
    EXPECT_EQ(tally["condemned"], 3);
    EXPECT_EQ(tally["refused_by_law"], 4);
    EXPECT_EQ(tally["skipped_derived"], 2);
    EXPECT_EQ(tally["notes"].size(), 4u);
    EXPECT_EQ(p.text("SELECT bin_verdict FROM dup_plans WHERE id=1"), "FITS");
    const Json bin = Json::parse(p.text("SELECT bin_json FROM dup_plans WHERE id=1"));
    EXPECT_EQ(bin["payload_files"], 3);
    EXPECT_EQ(bin["safety_margin_bytes"], 1073741824);
    EXPECT_FALSE(bin.contains("stale"));

    // Step 5, with b6's folder a link to itself: it can be neither read nor counted gone.
    fs::rename(lib / "loopy", lib / "loopy_real");
    fs::create_directory_symlink("loopy", lib / "loopy");
    fs::remove(lib / "2024/b7.jpg");
    fs::create_symlink(lib / "2024/a7.jpg", lib / "2024/b7.jpg");
    p.step(5);
    EXPECT_EQ(p.of_row("state", "b7.jpg"), "vanished");
    EXPECT_NE(p.of_row("error", "b7.jpg").find("is not on the disk where the catalog says it is"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(lib / "2024/b7.jpg"));
    EXPECT_TRUE(fs::exists(lib / "2024/a7.jpg"));
    EXPECT_EQ(p.of_row("state", "b1.jpg"), "gone");
    EXPECT_NE(p.of_row("error", "b1.jpg").find("went to the Trash. It was never permanently deleted"), std::string::npos);
    EXPECT_FALSE(fs::exists(lib / "2024/b1.jpg"));
    EXPECT_TRUE(in_home_trash(p, lib / "2024/b1.jpg"));
    for (const char* stays : {"a1.jpg", "b2.jpg", "b3.jpg", "b4.jpg", "b5.jpg", "b1.xmp", "t1.jpg"})
        EXPECT_EQ(p.of_row("state", stays), "kept") << stays;
    EXPECT_EQ(p.of_row("state", "b6.jpg"), "planned");
    EXPECT_NE(p.of_row("error", "b6.jpg").find("could not be looked at"), std::string::npos);
    EXPECT_EQ(p.phase(), "executing");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND reason LIKE 'Duplicate cleanup:%'"), 1);

    // Once the folder can be read again, running the step again finishes it.
    fs::remove(lib / "loopy");
    fs::rename(lib / "loopy_real", lib / "loopy");
    p.step(5);
    EXPECT_EQ(p.of_row("state", "b6.jpg"), "gone");
    EXPECT_EQ(p.phase(), "sweeping");

    // Step 6: the sidecar and the edit follow; the thumbnail of the kept content stays.
    p.step(6);
    EXPECT_EQ(p.phase(), "verifying");
    EXPECT_EQ(p.of_row("state", "b1.xmp"), "gone");
    EXPECT_NE(p.of_row("refusal", "b1.xmp").find("is the information sidecar for a copy that has gone to the Trash"),
              std::string::npos);
    EXPECT_EQ(p.of_row("state", "t1.jpg"), "kept");
    EXPECT_NE(p.of_row("refusal", "t1.jpg").find("the copy you are keeping shares that same content"), std::string::npos);
    EXPECT_TRUE(fs::exists(lib / "2024/t1.jpg"));
    EXPECT_FALSE(fs::exists(lib / "2024/b1.xmp"));
    EXPECT_FALSE(fs::exists(lib / "2024/b1_edit.tif"));
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_companions"), 0);
    const Json sweep = p.notes()["sweep"];
    EXPECT_EQ(sweep["recycled"], 2);
    EXPECT_EQ(sweep["kept_shared"], 1);

    // Step 7: the recycled copies leave the catalog and their groups close.
    p.step(7);
    EXPECT_EQ(p.phase(), "done");
    const Json verify = p.notes()["verify"];
    EXPECT_EQ(verify["retired"], 2);
    EXPECT_EQ(verify["groups_resolved"], 2);
    // The copy kept because it changed since it was found is not what its row records, and the
    // kept copy that went missing before the cleanup is missing: both reported, not hidden.
    EXPECT_EQ(verify["disagreements"], 2) << verify.dump();
    EXPECT_NE(verify["notes"][0].get<std::string>().find("“b2.jpg” was kept, but the file at its place is not the copy "
                                                         "the catalog records (the file there holds 35 bytes"),
              std::string::npos)
        << verify.dump();
    EXPECT_NE(verify["notes"][1].get<std::string>().find("“2024/a3.jpg” (original_copy) missing"), std::string::npos);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos WHERE original_name IN ('b1.jpg','b6.jpg')"), 0);
    EXPECT_EQ(p.text("SELECT GROUP_CONCAT(id) FROM dup_groups WHERE resolved_at IS NOT NULL ORDER BY id"), "1,6");

    // One undo puts it all back: files, catalog rows and open groups.
    const auto status = p.call("undo_status");
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->is_object()) << status->dump();
    EXPECT_EQ((*status)["action"], "recycle_all_duplicates") << status->dump();
    auto started = p.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(p.wait(started->get<int64_t>()), "done") << p.job_error(started->get<int64_t>());
    for (const char* back : {"2024/b1.jpg", "loopy/b6.jpg", "2024/b1.xmp", "2024/b1_edit.tif"})
        EXPECT_TRUE(fs::exists(lib / back)) << back;
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos WHERE original_name IN ('b1.jpg','b6.jpg')"), 2);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NOT NULL"), 0);
}

// Another action between the Trash step and the sweep leaves the Trash step's undo entry
// superseded: the copy it sent can no longer be put back from here. The sweep that follows
// still sends the copy's sidecar after it, but an undo offered afterwards must not bring that
// sidecar back alone, beside no photo: the two stay together in the Trash.
TEST(CleanupPhases, AnUndoAfterTheTrashStepWasSupersededNeverBringsBackALeftoverWithoutItsPhoto) {
    Plan p;
    const fs::path lib = p.root;
    p.pair(1, "a1.jpg", "b1.jpg");
    testing_support::TrashEnv::write(lib / "2024/b1.xmp", "<x:xmpmeta/>");
    p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", 12, digest_of("<x:xmpmeta/>"));
    p.step(4);
    p.step(5);
    ASSERT_EQ(p.of_row("state", "b1.jpg"), "gone");
    // As another job's start leaves the entries it makes unsafe to undo. The plan stands between
    // its steps (the copy in the Trash, its row retired by the last step): that is the start.
    p.exec("UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable')");
    p.setup_done();

    p.step(6);
    EXPECT_EQ(p.of_row("state", "b1.xmp"), "gone");
    EXPECT_FALSE(fs::exists(lib / "2024/b1.xmp"));
    EXPECT_TRUE(in_home_trash(p, lib / "2024/b1.xmp"));
    p.step(7);
    EXPECT_EQ(p.phase(), "done");

    // Whatever the undo still offers puts back no sidecar without its photo.
    const auto status = p.call("undo_status");
    ASSERT_TRUE(status) << status.error();
    if (status->is_object() && status->contains("action")) {
        auto started = p.call("undo_last_action_start");
        ASSERT_TRUE(started) << started.error();
        (void)p.wait(started->get<int64_t>());
    }
    EXPECT_EQ(fs::exists(lib / "2024/b1.xmp"), fs::exists(lib / "2024/b1.jpg"));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, p.c->state.settings_copy()));
}

// Keeps a callback for the job_progress events of one phase.
class PhaseHost final : public command::Host {
  public:
    explicit PhaseHost(std::string phase) : phase_(std::move(phase)) { command::store_host(this); }
    ~PhaseHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        if (event != "job_progress" || !payload["detail"].is_object() ||
            payload["detail"].value("phase", "") != phase_ || payload["detail"].contains("started"))
            return;
        std::lock_guard lock(mutex_);
        if (on_report) on_report(payload);
    }
    void set_asset_scope(std::vector<fs::path>) override {}
    std::function<void(const Json&)> on_report;

  private:
    std::string phase_;
    std::mutex mutex_;
};

jobs::JobOutcome run_body(Plan& p, const std::string& mode, const core::SharedFlag& stop,
                          const std::function<jobs::JobOutcome(jobs::JobInputs&)>& body) {
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const Json params{{"mode", mode}, {"plan_id", 1}};
    const auto s = p.c->state.settings_copy();
    const std::string kind = "dup_plan";
    const jobs::BodyChoice choice{};
    jobs::JobInputs in{p.conn, kind, p.root, s, params, choice, stop, core::make_flag(), progress};
    p.before_act();
    return body(in);
}

// A copy's file replaced after the plan was decided (other bytes of its length and time, another
// length, a link) is not the copy the plan means: the Trash step leaves it where it is, with
// the reason (the guard's, where only the bytes differ), and sends nothing.
// A look-alike clean-up sends a look-alike (another file than the copy kept) only when the
// user ticked it beside the photo it resembles: the decision keeps it with the sentence that
// says so, the review lists it with both pictures, ticking makes it go, unticking keeps it,
// and the Trash step sends only the ticked one. Once sending began, nothing is ticked any more.
TEST(CleanupPhases, ALookAlikeGoesOnlyWhenTheUserTickedIt) {
    Plan p;
    p.consistency.opt_out("between the Trash step and the check step a plan's sent copy keeps its row by design");
    p.exec(R"(UPDATE dup_plans SET preflight_json='{"scope":{"min_likeness":95}}' WHERE id=1)");
    // Two look-alike sets, each of a screenshot kept and another capture one bit apart.
    std::vector<int64_t> rows;
    for (int g = 1; g <= 2; ++g) {
        const std::string kept_name = fmt::format("Screenshot_{}a.png", g), other_name = fmt::format("Screenshot_{}b.png", g);
        const int64_t kept = p.photo(kept_name), other = p.photo(other_name);
        p.exec(fmt::format("UPDATE photos SET phash={} WHERE id={}", 81985529216486895 + 16 * g, kept));
        p.exec(fmt::format("UPDATE photos SET phash={} WHERE id={}", 81985529216486894 + 16 * g, other));
        p.group(g, "similar");
        p.member(g * 10 + 1, g, kept, 9);
        p.member(g * 10 + 2, g, other, 9);
        const auto size = [&](const std::string& n) { return static_cast<int64_t>(fs::file_size(p.root / "2024" / n)); };
        p.row(g, g * 10 + 1, kept, kept, "original", kept_name, size(kept_name), p.hash_of(kept));
        rows.push_back(p.row(g, g * 10 + 2, other, kept, "duplicate", other_name, size(other_name), p.hash_of(other)));
    }

    p.step(4);
    for (const char* name : {"Screenshot_1b.png", "Screenshot_2b.png"}) {
        EXPECT_EQ(p.of_row("action", name), "keep") << name;
        EXPECT_EQ(p.of_row("refusal", name), cleanup::lookalike_not_a_copy(name));
    }
    auto review = p.call("dup_plan_review");
    ASSERT_TRUE(review) << review.error();
    ASSERT_EQ((*review)["lookalikes"].size(), 2u) << review->dump();
    EXPECT_EQ((*review)["lookalikes"][0]["kept_name"], "Screenshot_1a.png");
    EXPECT_EQ((*review)["lookalikes"][0]["chosen"], false);
    EXPECT_FALSE((*review)["actions"].contains("recycle"));

    // Ticked, unticked, ticked again: the first one goes; a row that is no look-alike is passed over.
    for (const bool chosen : {true, false, true}) {
        auto changed = p.call("dup_plan_choose_lookalikes", Json{{"rowIds", Json::array({rows[0], 999})}, {"chosen", chosen}});
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(*changed, 1);
    }
    EXPECT_EQ(p.of_row("action", "Screenshot_1b.png"), "recycle");
    EXPECT_FALSE(p.of_row("fingerprint", "Screenshot_1b.png").empty());
    review = p.call("dup_plan_review");
    ASSERT_TRUE(review);
    EXPECT_EQ((*review)["lookalikes"][0]["chosen"], true);
    EXPECT_EQ((*review)["actions"]["recycle"]["files"], 1);

    p.step(5);
    EXPECT_TRUE(in_home_trash(p, p.root / "2024/Screenshot_1b.png"));
    // The copy sent is one duplicate removed, as Home counts them.
    EXPECT_EQ(p.number("SELECT value FROM counters WHERE key='duplicates_ever_removed'"), 1);
    EXPECT_EQ(p.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), 1);
    EXPECT_FALSE(fs::exists(p.root / "2024/Screenshot_1b.png"));
    EXPECT_TRUE(fs::exists(p.root / "2024/Screenshot_2b.png")) << "the look-alike left unticked stays";
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos WHERE original_name='Screenshot_2b.png'"), 1);
    auto late = p.call("dup_plan_choose_lookalikes", Json{{"rowIds", Json::array({rows[1]})}, {"chosen", true}});
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("Nothing was changed."), std::string::npos) << late.error();
    // The rest of the plan closes the set the ticked look-alike left and retires its row.
    p.step(6);
    p.step(7);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos WHERE original_name='Screenshot_1b.png'"), 0);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos WHERE original_name='Screenshot_2b.png'"), 1);
}

// A look-alike sent to the Trash leaves the copies named after its own content. Only a copy a row
// records follows it, proven by what that row recorded; a file of another program's at a copy's
// name, which no row records, stays where it is whatever it holds.
TEST(CleanupPhases, OnlyACopyARowRecordsFollowsALookAlikeIntoTheTrash) {
    Plan p;
    p.consistency.opt_out("between the Trash step and the check step a plan's sent copy keeps its row by design; the "
                          "library is checked whole once the check ran");
    p.exec(R"(UPDATE dup_plans SET preflight_json='{"scope":{"min_likeness":95}}' WHERE id=1)");
    const int64_t kept = p.photo("Screenshot_1a.png"), other = p.photo("Screenshot_1b.png");
    p.exec(fmt::format("UPDATE photos SET phash={} WHERE id={}", 81985529216486911, kept));
    p.exec(fmt::format("UPDATE photos SET phash={} WHERE id={}", 81985529216486910, other));
    p.group(1, "similar");
    p.member(11, 1, kept, 9);
    p.member(12, 1, other, 5);  // the smaller: the one that may go
    const std::string h = p.hash_of(other);
    const fs::path daily = p.root / ".orrerium/derived/daily" / h.substr(0, 2) / (h + ".jpg");
    const fs::path thumb = p.root / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
    testing_support::TrashEnv::write(daily, "the look-alike's daily copy");
    p.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'daily', '{}', "
                       "{}, '{}')",
                       other, daily.lexically_relative(p.root).string(), 27, digest_of("the look-alike's daily copy")));
    const std::string strangers = "another program's picture";
    testing_support::TrashEnv::write(thumb, strangers);

    cleanup::SurveyStats stats;
    p.before_act();
    auto surveyed = cleanup::survey_group(p.conn, file_guard::Roots::of(p.root, p.c->state.settings_copy()), p.root,
                                          cleanup::working_folders(p.root, p.c->state.settings_copy()), p.plan_id, 1,
                                          "largest", stats);
    ASSERT_TRUE(surveyed) << surveyed.error();
    // The metadata check found nothing the look-alike carries that the kept copy lacks.
    p.exec("UPDATE dup_meta_scan SET carries=0 WHERE plan_id=1");
    p.step(4);
    const int64_t row = p.number("SELECT id FROM dup_plan_files WHERE plan_id=1 AND name='Screenshot_1b.png'");
    auto ticked = p.call("dup_plan_choose_lookalikes", Json{{"rowIds", Json::array({row})}, {"chosen", true}});
    ASSERT_TRUE(ticked) << ticked.error();
    p.step(5);
    ASSERT_TRUE(in_home_trash(p, p.root / "2024/Screenshot_1b.png"));
    p.step(6);
    EXPECT_FALSE(fs::exists(daily));
    EXPECT_TRUE(in_home_trash(p, daily));
    EXPECT_EQ(testing_support::TrashEnv::read(thumb), strangers);
    EXPECT_FALSE(in_home_trash(p, thumb));
    EXPECT_EQ(p.text("SELECT state FROM dup_plan_files WHERE plan_id=1 AND role='thumb'"), "kept");
    EXPECT_NE(p.text("SELECT refusal FROM dup_plan_files WHERE plan_id=1 AND role='thumb'")
                  .find("nothing Orrerium recorded of it proves"),
              std::string::npos);
    p.step(7);
    EXPECT_EQ(p.phase(), "done");
    // The other program takes its file away; the library is whole.
    fs::remove(thumb);
    EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
}

TEST(CleanupPhases, AFileThatIsNotTheCopysOwnIsNeverSentToTheTrash) {
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        Plan p;
        p.pair(1, "a1.jpg", "b1.jpg");
        p.step(4);
        ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle");
        const fs::path place = p.root / "2024/b1.jpg";
        const std::string bytes = testing_support::read_bytes(place);
        p.consistency.opt_out("the case stands another file at a copy's place; the library is checked whole once the "
                              "copy's bytes are back");
        const auto when = fs::last_write_time(place);
        sub.apply(place, bytes, p.root.parent_path() / "aside.jpg");
        const bool link = fs::is_symlink(place);
        const bool same_length = !link && fs::file_size(place) == bytes.size();
        // Same length and time: nothing but the bytes tells it from the copy the plan decided.
        if (same_length) fs::last_write_time(place, when);
        const std::string standing = link ? "" : testing_support::read_bytes(place);
        p.step(5);
        EXPECT_EQ(p.of_row("state", "b1.jpg"), "vanished");
        if (same_length) EXPECT_NE(p.of_row("error", "b1.jpg").find(sub.what), std::string::npos) << p.of_row("error", "b1.jpg");
        if (!link) EXPECT_EQ(testing_support::read_bytes(place), standing);
        EXPECT_EQ(link, fs::is_symlink(place));
        EXPECT_FALSE(in_home_trash(p, place));
        EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), 0);
        testing_support::restore_file(place, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
    }
}

// The same for an archived copy: other bytes of its length and time at its place are not the
// copy its row records, and stay.
TEST(CleanupPhases, AnArchivedCopysPlaceHoldingOtherBytesIsNeverSentToTheTrash) {
    Plan p;
    const fs::path place = p.archived_pair("a1.jpg");
    p.step(4);
    ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle") << p.of_row("refusal", "b1.jpg");
    const std::string bytes = testing_support::read_bytes(place);
    p.consistency.opt_out("the case stands another file at an archived copy's place; the library is checked whole once "
                          "the copy's bytes are back");
    const auto when = fs::last_write_time(place);
    testing_support::file_substitutes()[0].apply(place, bytes, p.root.parent_path() / "aside.jpg");
    fs::last_write_time(place, when);
    const std::string standing = testing_support::read_bytes(place);
    p.step(5);
    EXPECT_EQ(p.of_row("state", "b1.jpg"), "vanished");
    EXPECT_NE(p.of_row("error", "b1.jpg").find(testing_support::file_substitutes()[0].what), std::string::npos)
        << p.of_row("error", "b1.jpg");
    EXPECT_EQ(testing_support::read_bytes(place), standing);
    EXPECT_FALSE(in_home_trash(p, place));
    testing_support::restore_file(place, bytes);
    EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
}

TEST(CleanupPhases, AStopInTheCompanionPassLeavesTheSweepToBeResumed) {
    Plan p;
    const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
    testing_support::TrashEnv::write(p.root / "2024/b1.xmp", "<x:xmpmeta/>");
    testing_support::TrashEnv::write(p.root / "2024/b1_edit.tif", "edit");
    const int64_t sidecar = p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", 12, digest_of("<x:xmpmeta/>"));
    p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'edit', '{}', 4, '{}')",
                       b1, (p.root / "2024/b1_edit.tif").string(), digest_of("edit")));
    // As the Trash step leaves it: the copy gone, its sidecar kept for the sweep.
    p.exec("UPDATE dup_plan_files SET action='recycle', state='gone' WHERE name='b1.jpg'");
    p.exec("UPDATE dup_plan_files SET action='keep', state='kept' WHERE name='a1.jpg'");
    p.exec(fmt::format("UPDATE dup_plan_files SET action='skip', state='kept' WHERE id={}", sidecar));
    p.exec("UPDATE dup_plans SET phase='sweeping' WHERE id=1");
    fs::remove(p.root / "2024/b1.jpg");

    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    const auto sweep = [&](jobs::JobInputs& in) { return cleanup::run_sweep_phase(in, probe); };
    const core::SharedFlag stop = core::make_flag();
    {
        // The one leftover row is reported first; the stop raised then is seen by the
        // companion pass.
        PhaseHost host("sweeping");
        host.on_report = [&](const Json&) { stop->store(true); };
        const auto out = run_body(p, "plan_sweep", stop, sweep);
        EXPECT_EQ(out.kind, Kind::Cancelled);
    }
    EXPECT_EQ(p.phase(), "sweeping");
    EXPECT_EQ(p.of_row("state", "b1.xmp"), "gone");
    EXPECT_TRUE(fs::exists(p.root / "2024/b1_edit.tif"));
    EXPECT_EQ(p.notes()["sweep"]["recycled"], 1);

    stop->store(false);
    const auto again = run_body(p, "plan_sweep", stop, sweep);
    EXPECT_EQ(again.kind, Kind::Done) << again.error;
    EXPECT_EQ(p.phase(), "verifying");
    EXPECT_FALSE(fs::exists(p.root / "2024/b1_edit.tif"));
    const Json counts = p.notes()["sweep"];
    EXPECT_EQ(counts["already_decided"], 1);
    EXPECT_EQ(counts["recycled"], 1);
    EXPECT_EQ(counts["recycled_example"], (p.root / "2024/b1_edit.tif").string());
}

TEST(CleanupPhases, CompanionPathsCompareExactlySoANameInAnotherCaseIsAnotherFile) {
    // Each case: the companion of b1 (gone in this plan) and a companion whose name differs
    // only in letter case, belonging to a kept photo or to another copy gone in this plan.
    const struct {
        const char* name;
        bool other_is_kept;
    } cases[] = {
        {"the other belongs to the kept photo", true},
        {"the other belongs to another copy that went", false},
    };
    for (const auto& c : cases) {
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        const int64_t other = c.other_is_kept ? p.number("SELECT id FROM photos WHERE original_name='a1.jpg'") : p.pair(2, "a2.jpg", "b2.jpg");
        const fs::path mine = p.root / "2024/edit.tif", theirs = p.root / "2024/EDIT.TIF";
        testing_support::TrashEnv::write(mine, "b1's edit");
        testing_support::TrashEnv::write(theirs, "the other's edit");
        p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'edit', '{}', "
                           "9, '{}'), ({}, 'edit', '{}', 16, '{}')",
                           b1, mine.string(), digest_of("b1's edit"), other, theirs.string(),
                           digest_of("the other's edit")));
        p.exec("UPDATE dup_plan_files SET action='recycle', state='gone' WHERE name IN ('b1.jpg','b2.jpg')");
        p.exec("UPDATE dup_plan_files SET action='keep', state='kept' WHERE name IN ('a1.jpg','a2.jpg')");
        p.exec("UPDATE dup_plans SET phase='sweeping' WHERE id=1");
        fs::remove(p.root / "2024/b1.jpg");
        fs::remove(p.root / "2024/b2.jpg");

        p.step(6);
        EXPECT_EQ(p.phase(), "verifying") << c.name;
        EXPECT_FALSE(fs::exists(mine)) << c.name;
        EXPECT_TRUE(in_home_trash(p, mine)) << c.name;
        EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", b1)), 0) << c.name;
        if (c.other_is_kept) {
            // The kept photo's companion and its row stay.
            EXPECT_EQ(testing_support::TrashEnv::read(theirs), "the other's edit") << c.name;
            EXPECT_EQ(p.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={}", other)),
                      theirs.string())
                << c.name;
        } else {
            // The other copy's companion is swept by its own row, not left behind without one.
            EXPECT_FALSE(fs::exists(theirs)) << c.name;
            EXPECT_TRUE(in_home_trash(p, theirs)) << c.name;
            EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_companions"), 0) << c.name;
        }
    }
}

// The sweep sends a gone copy's side file to the Trash only while it holds what its row
// records: an xside the user edited since stays, with its row and a sentence; an older row
// that records no hash proves nothing of the file there, which stays too.
TEST(CleanupPhases, ARecordedSideFileEditedSinceIsNotSwept) {
    const struct {
        const char* name;
        bool recorded_hash;
        bool edited;
        bool swept;
    } cases[] = {
        {"as written", true, false, true},
        {"edited since", true, true, false},
        // A row that records nothing of the bytes proves nothing: the file there stays.
        {"older row, edited", false, true, false},
        {"older row, as written", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        const fs::path side = p.root / "2024/b1.jpg.xmp";
        const std::string written = "<x:xmpmeta>written</x:xmpmeta>\n";
        const std::string hash = platform::blake3_hex(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
        testing_support::TrashEnv::write(side, c.edited ? "<x:xmpmeta>the user's own</x:xmpmeta>\n" : written);
        p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) "
                           "VALUES ({}, 'xside', 'b1.jpg.xmp', '{}', 0, {}, '{}')",
                           b1, side.string(), written.size(), c.recorded_hash ? hash : std::string()));
        p.exec("UPDATE dup_plan_files SET action='recycle', state='gone' WHERE name='b1.jpg'");
        p.exec("UPDATE dup_plan_files SET action='keep', state='kept' WHERE name='a1.jpg'");
        p.exec("UPDATE dup_plans SET phase='sweeping' WHERE id=1");
        fs::remove(p.root / "2024/b1.jpg");

        p.step(6);
        EXPECT_EQ(p.phase(), "verifying");
        const Json counts = p.notes()["sweep"];
        if (c.swept) {
            EXPECT_FALSE(fs::exists(side));
            EXPECT_TRUE(in_home_trash(p, side));
            EXPECT_EQ(counts["recycled"], 1) << counts.dump();
            EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_companions"), 0);
        } else {
            EXPECT_EQ(testing_support::TrashEnv::read(side),
                      c.edited ? "<x:xmpmeta>the user's own</x:xmpmeta>\n" : written);
            EXPECT_FALSE(in_home_trash(p, side));
            EXPECT_EQ(counts["recycled"], 0) << counts.dump();
            EXPECT_EQ(counts["refused"], 1) << counts.dump();
            const std::string sentence =
                c.recorded_hash
                    ? fmt::format("Orrerium did not send to the Trash {}: the sidecar was changed after Orrerium last "
                                  "placed or wrote it, so it was kept as it is. Nothing was changed.",
                                  side.string())
                    : std::string("\u201cb1.jpg.xmp\u201d was left exactly where it is: nothing Orrerium recorded of "
                                  "it proves the file there is the one its row names.");
            EXPECT_NE(counts.dump().find(Json(sentence).dump()), std::string::npos) << counts.dump();
            EXPECT_EQ(p.text("SELECT path FROM photo_companions"), side.string());
        }
    }
}

// The copy the set keeps is proven by its bytes before any other copy goes: replaced before the
// decision (the copy is kept with the reason) or between the decision and the Trash step
// (other bytes of its length and time, another length, a link), no copy of the set is sent to
// the Trash, its sidecar stays, and the check reports the kept copy instead of passing it.
TEST(CleanupPhases, AKeptCopyThatIsNotItsOwnBytesKeepsEveryOtherCopy) {
    const struct {
        const char* name;
        std::size_t substitute;  // in testing_support::file_substitutes()
        bool before_the_decision;
        bool to_the_end;
    } cases[] = {
        {"other bytes after the decision", 0, false, true},
        {"another length after the decision", 1, false, false},
        {"a link after the decision", 2, false, false},
        {"another length before the decision", 1, true, false},
    };
    const std::string keeps_it = "was KEPT: the copy this set is keeping is not the file the catalog records";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& sub = testing_support::file_substitutes()[c.substitute];
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        const std::string side = "<x:xmpmeta>b1</x:xmpmeta>";
        testing_support::TrashEnv::write(p.root / "2024/b1.xmp", side);
        p.row(1, 12, b1, std::nullopt, "sidecar", "b1.xmp", static_cast<int64_t>(side.size()),
              platform::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(side.data()), side.size())));
        const fs::path crown = p.root / "2024/a1.jpg";
        const std::string bytes = testing_support::read_bytes(crown);
        p.consistency.opt_out("each case stands another file at the kept copy's place; the library is checked whole "
                              "once its bytes are back");
        const auto replace_crown = [&] {
            const auto when = fs::last_write_time(crown);
            sub.apply(crown, bytes, p.root.parent_path() / "aside.jpg");
            if (!fs::is_symlink(crown)) fs::last_write_time(crown, when);
        };
        if (c.before_the_decision) replace_crown();
        p.step(4);
        if (c.before_the_decision) {
            EXPECT_EQ(p.of_row("action", "b1.jpg"), "keep");
            EXPECT_NE(p.of_row("refusal", "b1.jpg").find(keeps_it), std::string::npos) << p.of_row("refusal", "b1.jpg");
        } else {
            ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle");
            replace_crown();
        }
        p.step(5);
        EXPECT_NE(p.of_row("state", "b1.jpg"), "gone");
        if (!c.before_the_decision)
            EXPECT_NE(p.of_row("error", "b1.jpg").find(keeps_it), std::string::npos) << p.of_row("error", "b1.jpg");
        EXPECT_TRUE(fs::is_regular_file(p.root / "2024/b1.jpg"));
        EXPECT_FALSE(in_home_trash(p, p.root / "2024/b1.jpg"));
        EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), 0);
        if (c.to_the_end) {
            p.step(6);
            EXPECT_EQ(testing_support::read_bytes(p.root / "2024/b1.xmp"), side);
            p.step(7);
            const Json verify = p.notes()["verify"];
            EXPECT_GE(verify["disagreements"].get<int64_t>(), 1) << verify.dump();
            EXPECT_NE(verify.dump().find(Json(std::string("“a1.jpg” was kept, but the file at its place is not the copy "
                                                          "the catalog records (") + sub.what).dump().substr(1, 60)),
                      std::string::npos)
                << verify.dump();
            EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", b1)), 1);
        }
        testing_support::restore_file(crown, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
    }
}

// A recycled copy back at its place before the check (restored from the Trash, or moved away
// and back): the check looks at the file first and keeps its catalog entry, so no file is left
// on disk that no row names. Once the file is gone again, the check retires the entry.
TEST(CleanupPhases, ACopyBackAtItsPlaceBeforeTheCheckKeepsItsCatalogEntry) {
    for (const bool archived : {false, true}) {
        SCOPED_TRACE(archived ? "an archived copy" : "a library photo");
        Plan p;
        fs::path copy;
        std::string count_sql;
        if (!archived) {
            const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
            copy = p.root / "2024/b1.jpg";
            count_sql = fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", b1);
        } else {
            copy = p.archived_pair("a1.jpg");
            count_sql = "SELECT COUNT(*) FROM duplicates WHERE id=5";
        }
        const std::string bytes = testing_support::read_bytes(copy);
        p.step(4);
        ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle") << p.of_row("refusal", "b1.jpg");
        p.step(5);
        ASSERT_EQ(p.of_row("state", "b1.jpg"), "gone") << p.of_row("error", "b1.jpg");
        ASSERT_TRUE(in_home_trash(p, copy));
        p.step(6);
        // The user puts the file back at its place before the check.
        p.consistency.opt_out("the user puts a recycled copy back by hand; the library is checked whole at the end");
        testing_support::TrashEnv::write(copy, bytes);
        p.step(7);
        const Json verify = p.notes()["verify"];
        EXPECT_EQ(verify["retired"], 0) << verify.dump();
        EXPECT_EQ(verify["disagreements"], 1) << verify.dump();
        EXPECT_NE(verify["notes"][0].get<std::string>().find("“b1.jpg” was recycled, but a file is still on disk"),
                  std::string::npos)
            << verify.dump();
        EXPECT_EQ(p.number(count_sql), 1);
        EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));

        // Gone again: the check, run once more, retires the entry.
        fs::remove(copy);
        const auto again = run_body(p, "plan_verify", core::make_flag(), [](jobs::JobInputs& in) {
            return cleanup::run_verify_phase(in, lookalike_index::process_index());
        });
        EXPECT_EQ(again.kind, Kind::Done) << again.error;
        EXPECT_EQ(p.notes()["verify"]["retired"], 1) << p.notes()["verify"].dump();
        EXPECT_EQ(p.number(count_sql), 0);
    }
}

// A copy the user took back from the Trash by hand after the plan had sent it with its thumbnail
// and its side file, which stayed there: the check keeps the copy's rows and takes away those of
// the thumbnail and the side file, so that none names a file in the Trash (the thumbnail rebuild
// makes the photo's again). A thumbnail or side file taken back too keeps its row.
TEST(CleanupPhases, ACopyTakenBackWithoutItsThumbnailAndSideFileLosesTheirRowsAtTheCheck) {
    for (const bool taken_back_too : {false, true}) {
        SCOPED_TRACE(taken_back_too ? "all three taken back" : "the copy alone taken back");
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        const std::string side_text = "<x:xmpmeta>b1</x:xmpmeta>";
        const fs::path thumb = p.root / "2024/t1.jpg", side = p.root / "2024/b1.xmp";
        p.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                           "'2024/t1.jpg', 5, '{}')",
                           b1, digest_of("thumb")));
        p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, path, bytes, hash) VALUES ({}, 'xside', '{}', "
                           "{}, '{}')",
                           b1, side.string(), side_text.size(), digest_of(side_text)));
        p.row(1, 12, b1, std::nullopt, "thumb", "t1.jpg", 5, "");
        p.row(1, 12, b1, std::nullopt, "sidecar", "b1.xmp", static_cast<int64_t>(side_text.size()),
              digest_of(side_text));
        // As the plan left them once it had sent the three, the copy then put back at its place.
        p.exec("UPDATE dup_plan_files SET state='gone' WHERE plan_id=1 AND role<>'original'");
        p.exec("UPDATE dup_plans SET phase='verifying' WHERE id=1");
        if (taken_back_too) {
            testing_support::TrashEnv::write(thumb, "thumb");
            testing_support::TrashEnv::write(side, side_text);
        }
        const auto out = run_body(p, "plan_verify", core::make_flag(), [](jobs::JobInputs& in) {
            return cleanup::run_verify_phase(in, lookalike_index::process_index());
        });
        EXPECT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", b1)), 1);
        EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", b1)),
                  taken_back_too ? 1 : 0);
        EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE photo_id={}", b1)),
                  taken_back_too ? 1 : 0);
        EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
    }
}

// A recycled copy taken back from the Trash by hand before the sweep is a library photo again,
// at its old place or filed elsewhere since by the program (here the duplicate move's mover,
// which takes its edit along): the sweep leaves its side file and its edit, and the check keeps
// its rows, both saying why. A copy that stays gone loses them to the Trash and its rows to the
// check, as before.
TEST(CleanupPhases, ACopyInTheLibraryAgainKeepsItsFilesAndRows) {
    enum class Since { StaysGone, PutBack, PutBackAndMoved };
    const struct {
        const char* what;
        Since since;
        const char* file_after;  // where the copy's bytes are after the check, "" for none
    } cases[] = {
        {"stays gone", Since::StaysGone, ""},
        {"put back at its place", Since::PutBack, "2024/b1.jpg"},
        {"put back and filed elsewhere", Since::PutBackAndMoved, "Duplicates Archive/b1.jpg"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        const fs::path copy = p.root / "2024/b1.jpg";
        const std::string bytes = testing_support::read_bytes(copy);
        // Its side file, listed by the plan and recorded as the photo's, and a file that came in
        // with it; both travel with the photo when it is filed elsewhere.
        const std::pair<std::string, std::string> side_files[] = {{"b1.xmp", "<x:xmpmeta/>"},
                                                                  {"b1.jpg.json", "{\"title\":\"b1\"}"}};
        for (const auto& [name, text] : side_files) {
            testing_support::TrashEnv::write(p.root / "2024" / name, text);
            p.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, bytes, hash) VALUES "
                               "({}, '{}', '{}', '{}', {}, '{}')",
                               b1, name.ends_with(".xmp") ? "xside" : "export", name, (p.root / "2024" / name).string(),
                               text.size(), digest_of(text)));
        }
        p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", 12, digest_of("<x:xmpmeta/>"));
        p.step(4);
        ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle") << p.of_row("refusal", "b1.jpg");
        p.step(5);
        ASSERT_EQ(p.of_row("state", "b1.jpg"), "gone") << p.of_row("error", "b1.jpg");
        // Until the check, a recycled copy keeps its rows; the library is checked whole at the end.
        p.consistency.opt_out("a recycled copy keeps its rows until the check, and may be taken back by hand");
        if (k.since != Since::StaysGone) testing_support::TrashEnv::write(copy, bytes);
        if (k.since == Since::PutBackAndMoved) {
            auto moved = cleanup::move_companions_with_photo(p.conn, p.root, std::nullopt, std::nullopt, b1,
                                                             p.root / "Duplicates Archive");
            ASSERT_TRUE(moved) << moved.error();
            ASSERT_FALSE(fs::exists(copy));
            ASSERT_EQ(p.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", b1)), "Duplicates Archive/b1.jpg");
        }
        std::vector<std::pair<std::string, std::string>> carried;  // each side file's place and text now
        for (const auto& [name, text] : side_files)
            carried.emplace_back(p.text(fmt::format("SELECT path FROM photo_companions WHERE photo_id={} AND "
                                                    "source_name='{}'",
                                                    b1, name)),
                                 text);
        p.step(6);
        const Json sweep = p.notes()["sweep"];
        if (k.since == Since::StaysGone) {
            EXPECT_EQ(sweep["recycled"], 2) << sweep.dump();
            for (const auto& [name, text] : side_files) EXPECT_TRUE(in_home_trash(p, p.root / "2024" / name)) << name;
        } else {
            EXPECT_EQ(sweep["recycled"], 0) << sweep.dump();
            for (const auto& [place, text] : carried) {
                EXPECT_EQ(testing_support::read_bytes(place), text) << place;
                EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE path='{}'", place)), 1)
                    << place;
            }
            EXPECT_NE(sweep.dump().find("is in the library again"), std::string::npos) << sweep.dump();
        }
        p.step(7);
        const Json verify = p.notes()["verify"];
        if (k.since == Since::StaysGone) {
            EXPECT_EQ(verify["retired"], 1) << verify.dump();
            EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", b1)), 0);
        } else {
            EXPECT_EQ(verify["retired"], 0) << verify.dump();
            EXPECT_EQ(verify["disagreements"], 1) << verify.dump();
            EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", b1)), 1);
            EXPECT_EQ(testing_support::read_bytes(p.root / k.file_after), bytes);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
    }
}

// The leftovers a gone copy left (its sidecar, its generated copies) follow it only while they
// are the files the plan recorded: a sidecar edited since the survey looked at it, or another
// file standing at a derived copy's place, stays with its row and the guard's sentence.
TEST(CleanupPhases, ALeftoverChangedSinceTheSurveyIsNotSwept) {
    const struct {
        const char* name;
        const char* role;
        bool by_artifact_row;  // else recorded by the survey on the plan row
        bool changed;
    } cases[] = {
        {"sidecar as surveyed", "sidecar", false, false},
        {"sidecar edited since", "sidecar", false, true},
        {"thumbnail as made", "thumb", true, false},
        {"another file at the thumbnail's place", "thumb", true, true},
        {"copy no row names, changed since", "hq", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plan p;
        const int64_t b1 = p.pair(1, "a1.jpg", "b1.jpg");
        // b1's content is its own, so nothing kept shares what its copies were made from.
        p.exec("UPDATE dup_plan_files SET hash='b1-own' WHERE name='b1.jpg'");
        const std::string name = std::string(c.role) == "sidecar" ? "b1.xmp" : std::string("b1-") + c.role + ".jpg";
        const fs::path file = p.root / "2024" / name;
        const std::string made = std::string("as the survey saw it: ") + c.role;
        testing_support::TrashEnv::write(file, made);
        const std::string hash = platform::blake3_hex(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(made.data()), made.size()));
        p.row(1, 12, b1, std::nullopt, c.role, name, static_cast<int64_t>(made.size()), c.by_artifact_row ? "" : hash);
        if (c.by_artifact_row)
            p.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, '{}', "
                               "'2024/{}', {}, '{}')",
                               b1, c.role, name, made.size(), hash));
        // As the Trash step leaves it: the copy gone, its leftovers kept for the sweep.
        p.exec("UPDATE dup_plan_files SET action='recycle', state='gone' WHERE name='b1.jpg'");
        p.exec("UPDATE dup_plan_files SET action='keep', state='kept' WHERE name='a1.jpg'");
        p.exec(fmt::format("UPDATE dup_plan_files SET action='skip', state='kept' WHERE name='{}'", name));
        p.exec("UPDATE dup_plans SET phase='sweeping' WHERE id=1");
        fs::remove(p.root / "2024/b1.jpg");
        p.consistency.opt_out("until the check retires them, the catalog names the files a gone copy left; the library "
                              "is checked whole once the check ran");
        const std::string standing = c.changed ? std::string("the user's own ") + c.role + " of that length!!" : made;
        if (c.changed) testing_support::TrashEnv::write(file, standing.substr(0, made.size()));

        p.step(6);
        EXPECT_EQ(p.phase(), "verifying");
        const Json counts = p.notes()["sweep"];
        if (!c.changed) {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_TRUE(in_home_trash(p, file));
            EXPECT_EQ(counts["recycled"], 1) << counts.dump();
            EXPECT_EQ(p.of_row("state", name), "gone");
        } else {
            EXPECT_EQ(testing_support::TrashEnv::read(file), standing.substr(0, made.size()));
            EXPECT_FALSE(in_home_trash(p, file));
            EXPECT_EQ(counts["recycled"], 0) << counts.dump();
            EXPECT_EQ(counts["refused"], 1) << counts.dump();
            EXPECT_EQ(p.of_row("state", name), "kept");
            EXPECT_NE(p.of_row("refusal", name).find("Orrerium did not send to the Trash"), std::string::npos)
                << p.of_row("refusal", name);
            // The user takes their own file away; the sidecar is theirs to keep beside the photo.
            if (std::string(c.role) != "sidecar") fs::remove(file);
        }
        // The check retires what the copy left in the catalog, and the library is whole; the
        // user's own sidecar kept beside the photo is the one thing the library check points
        // at, as the side file of a photo that is gone.
        p.step(7);
        EXPECT_EQ(p.phase(), "done");
        if (c.changed && std::string(c.role) == "sidecar")
            EXPECT_EQ(testing_support::library_discrepancies(p.root, p.c->state.settings_copy()),
                      std::vector<std::string>{"2024/b1.xmp: a side file no row names, of no photo beside it"});
        else
            EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
    }
}

// What the undo item of a leftover sent to the Trash records is what its proof read, through the
// file it holds: a look at its name a moment later may see another file, put there and taken
// away again before the send, and the undo would then not know the file the sweep sent.
TEST(CleanupPhases, ASweptLeftoverIsRecordedAsItsProofReadIt) {
    Plan p;
    p.consistency.opt_out("between the Trash step and the check step a plan's sent copy keeps its row by design; the "
                          "library is checked whole once the undo ran");
    p.pair(1, "a1.jpg", "b1.jpg");
    const fs::path xmp = p.root / "2024/b1.xmp";
    const std::string sidecar = "<x:xmpmeta/>";
    testing_support::TrashEnv::write(xmp, sidecar);
    p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", static_cast<int64_t>(sidecar.size()),
          digest_of(sidecar));
    p.step(4);
    p.step(5);
    ASSERT_EQ(p.phase(), "sweeping");

    // Once the sweep has proven the sidecar (it asks which undo entry holds its copy's removal),
    // another program puts a longer file of its own at the sidecar's name; it puts the sidecar
    // back as the undo item is written, before the send. It swaps the sidecar's folder, so the
    // sidecar itself is never renamed (which would move its inode change time, and make it a
    // file that may have been rewritten meanwhile).
    struct Swap {
        fs::path file;
        int step = 0;
        static int on_statement(unsigned, void* self, void*, void* sql_text) {
            auto& s = *static_cast<Swap*>(self);
            const std::string_view sql(static_cast<const char*>(sql_text));
            const fs::path folder = s.file.parent_path(), aside = folder.string() + ".aside";
            if (s.step == 0 && sql.find("json_extract(row_json,'$.kind')='photo'") != std::string_view::npos) {
                fs::rename(folder, aside);
                testing_support::TrashEnv::write(s.file, "another program's file, longer than the sidecar");
                s.step = 1;
            } else if (s.step == 1 && sql.starts_with("INSERT INTO undo_items")) {
                fs::remove_all(folder);
                fs::rename(aside, folder);
                s.step = 2;
            }
            return 0;
        }
    } swap{xmp};
    sqlite3_trace_v2(p.conn.handle(), SQLITE_TRACE_STMT, &Swap::on_statement, &swap);
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    const auto out = run_body(p, "plan_sweep", core::make_flag(),
                              [&](jobs::JobInputs& in) { return cleanup::run_sweep_phase(in, probe); });
    sqlite3_trace_v2(p.conn.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(out.kind, Kind::Done) << out.error;
    ASSERT_EQ(swap.step, 2);
    EXPECT_FALSE(fs::exists(xmp));
    EXPECT_TRUE(in_home_trash(p, xmp));
    EXPECT_EQ(p.number(fmt::format("SELECT file_bytes FROM undo_items WHERE file_real_path='{}'", xmp.string())),
              static_cast<int64_t>(sidecar.size()));

    // The undo knows the sidecar by what was recorded and brings it back beside its photo.
    p.step(7);
    auto started = p.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(p.wait(started->get<int64_t>()), "done") << p.job_error(started->get<int64_t>());
    EXPECT_TRUE(fs::exists(p.root / "2024/b1.jpg"));
    ASSERT_TRUE(fs::exists(xmp));
    EXPECT_EQ(testing_support::TrashEnv::read(xmp), sidecar);
    EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));
}

// A Trash of a size the test chooses.
class FixedProbe final : public trashroom::BinProbe {
  public:
    uint64_t size = 0, used = 0;
    bool has_bin = true;
    std::string prefix = "/vol/";
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (path.string().rfind(prefix, 0) != 0) return std::nullopt;
        return std::string("/vol");
    }
    Result<fs::path> trash_folder(const std::string&) const override {
        if (!has_bin) return fail(std::string("read-only"));
        return fs::path("/vol/.Trash-0");
    }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override { return trashroom::BinUsage{used, 1}; }
    Result<uint64_t> volume_size(const std::string&) const override { return size; }
};

TEST(CleanupPhases, TrashRoomIsReservedPerVolumeWithTheMargin) {
    constexpr int64_t MiB = 1 << 20;
    FixedProbe probe;
    probe.size = 3ull << 30;
    probe.used = 1ull << 30;  // 2 GiB free
    cleanup::BinRoomLedger ledger;
    EXPECT_FALSE(cleanup::reserve_bin_room(ledger, probe, "/vol/a.jpg", 600 * MiB));
    auto second = cleanup::reserve_bin_room(ledger, probe, "/vol/b.jpg", 600 * MiB);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->subject, "/vol");
    EXPECT_EQ(second->reason, "the Trash does not have room for it");
    // The refusal reserved nothing: a smaller file still fits.
    EXPECT_FALSE(cleanup::reserve_bin_room(ledger, probe, "/vol/c.jpg", 100 * MiB));
    EXPECT_EQ(ledger.reserved["/vol"], static_cast<uint64_t>(700 * MiB));

    struct Case {
        uint64_t size, used;
        bool bin;
        std::string path;
        int64_t bytes;
        std::optional<std::pair<std::string, std::string>> refused;
    };
    const Case cases[] = {
        // Less than the margin free refuses even an empty file.
        {(1ull << 30) + 10, 20, true, "/vol/x", -5, std::pair{"/vol", "the Trash does not have room for it"}},
        {(1ull << 30) + 10, 10, true, "/vol/x", 0, std::nullopt},
        {5ull << 30, 0, false, "/vol/x", 1, std::pair{"/vol", "there is no Trash on this volume"}},
        {5ull << 30, 0, true, "/net/share/x", 1,
         std::pair{"/net/share/x", "the system reports no Trash for the volume this file is on"}},
        {5ull << 30, 0, true, "/vol/x", INT64_MAX, std::pair{"/vol", "the Trash does not have room for it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.bytes));
        FixedProbe one;
        one.size = c.size;
        one.used = c.used;
        one.has_bin = c.bin;
        cleanup::BinRoomLedger fresh;
        const auto got = cleanup::reserve_bin_room(fresh, one, c.path, c.bytes);
        ASSERT_EQ(got.has_value(), c.refused.has_value());
        if (got) {
            EXPECT_EQ(got->subject, c.refused->first);
            EXPECT_EQ(got->reason, c.refused->second);
        }
    }
}

TEST(CleanupPhases, TheVerdictIsNotMeasuredWhenTheVolumeCannotBeRead) {
    FixedProbe probe;
    probe.size = 0;
    auto v = cleanup::measure_plan_bin(probe, "/vol/library", 10, 1);
    EXPECT_EQ(v.verdict, "");
    EXPECT_TRUE(v.record.contains("error"));
    v = cleanup::measure_plan_bin(probe, "/elsewhere/library", 10, 1);
    EXPECT_EQ(v.verdict, "");
    probe.size = (1ull << 30) + 100;
    EXPECT_EQ(cleanup::measure_plan_bin(probe, "/vol/library", 100, 1).verdict, "FITS");
    EXPECT_EQ(cleanup::measure_plan_bin(probe, "/vol/library", 101, 1).verdict, "WILL_NOT_FIT");
    probe.has_bin = false;
    EXPECT_EQ(cleanup::measure_plan_bin(probe, "/vol/library", 1, 1).verdict, "NO_BIN_ON_VOLUME");
}

TEST(CleanupPhases, APhaseJobWithoutItsPlanFailsWithItsSentenceAndChangesNothing) {
    Plan p;
    p.pair(1, "a1.jpg", "b1.jpg");
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    using Body = std::function<jobs::JobOutcome(jobs::JobInputs&)>;
    const std::pair<Body, std::string> bodies[] = {
        {[&](jobs::JobInputs& in) { return cleanup::run_adjudicate_phase(in, probe); }, "to decide"},
        {[&](jobs::JobInputs& in) { return cleanup::run_execute_phase(in, probe); }, "to run"},
        {[&](jobs::JobInputs& in) { return cleanup::run_sweep_phase(in, probe); }, "to sweep"},
        {[&](jobs::JobInputs& in) { return cleanup::run_verify_phase(in, lookalike_index::process_index()); }, "to verify"},
    };
    const Json hostile[] = {Json::object(), Json{{"plan_id", "1"}}, Json{{"plan_id", 1.5}}, Json{{"plan_id", nullptr}},
                            Json{{"job_id", "1; DROP TABLE photos"}}, Json::array(), Json{{"job_id", 77}}};
    for (const auto& [body, verb] : bodies)
        for (const Json& params : hostile) {
            SCOPED_TRACE(verb + " " + params.dump());
            auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
            jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
            const auto s = p.c->state.settings_copy();
            const std::string kind = "dup_plan";
            const jobs::BodyChoice choice{};
            jobs::JobInputs in{p.conn, kind, p.root, s, params, choice, core::make_flag(), core::make_flag(), progress};
            const auto out = body(in);
            EXPECT_EQ(out.kind, Kind::Failed);
            EXPECT_EQ(out.error, "there is no open duplicate plan " + verb +
                                     " — “Find every copy” has not run for this job");
        }
    EXPECT_EQ(p.phase(), "planning");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM dup_plan_files WHERE action<>'undecided' OR state<>'planned'"), 0);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photos"), 2);
    EXPECT_TRUE(fs::exists(p.root / "2024/b1.jpg"));
}

TEST(CleanupPhases, WithoutATrashOrItsRoomEveryFileStaysWithItsSentence) {
    Plan p;
    p.pair(1, "a1.jpg", "b1.jpg");
    testing_support::TrashEnv::write(p.root / "2024/b1.xmp", "<x:xmpmeta/>");
    p.row(1, 12, std::nullopt, std::nullopt, "sidecar", "b1.xmp", 12, digest_of("<x:xmpmeta/>"));
    p.step(4);
    ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle");

    FixedProbe no_bin;
    no_bin.prefix = "/";
    no_bin.size = 5ull << 30;
    no_bin.has_bin = false;
    const auto execute = [&](jobs::JobInputs& in) { return cleanup::run_execute_phase(in, no_bin); };
    EXPECT_EQ(run_body(p, "plan_execute", core::make_flag(), execute).kind, Kind::Done);
    EXPECT_EQ(p.of_row("state", "b1.jpg"), "vanished");
    EXPECT_EQ(p.of_row("error", "b1.jpg"),
              "\u201cb1.jpg\u201d was left exactly where it is: there is no Trash on this volume on /vol. Orrerium will "
              "not hand a photograph to a volume whose Trash cannot hold it, or that has no Trash at all, because the "
              "file would then be gone for good. Nothing was done to this file.");
    EXPECT_TRUE(fs::exists(p.root / "2024/b1.jpg"));

    // The sidecar's owner went after all; a Trash short of its margin keeps the sidecar.
    p.exec("UPDATE dup_plan_files SET state='gone' WHERE name='b1.jpg'");
    fs::remove(p.root / "2024/b1.jpg");
    p.consistency.opt_out("the copy is taken for sent to the Trash by hand; its rows stay until the check");
    FixedProbe full = no_bin;
    full.has_bin = true;
    full.size = (1ull << 30) + 4;
    const auto sweep = [&](jobs::JobInputs& in) { return cleanup::run_sweep_phase(in, full); };
    EXPECT_EQ(run_body(p, "plan_sweep", core::make_flag(), sweep).kind, Kind::Done);
    EXPECT_EQ(p.of_row("state", "b1.xmp"), "kept");
    EXPECT_EQ(p.of_row("refusal", "b1.xmp"),
              "\u201cb1.xmp\u201d was left exactly where it is: the Trash does not have room for it on /vol.");
    EXPECT_TRUE(fs::exists(p.root / "2024/b1.xmp"));
    const Json counts = p.notes()["sweep"];
    EXPECT_EQ(counts["refused"], 1);
    EXPECT_EQ(counts["notes"].size(), 1u);
}

TEST(CleanupPhases, AStoppedAdjudicationKeepsItsDecisionsAndTheNextRunGoesOn) {
    Plan p;
    for (int g = 1; g <= 3; ++g) p.pair(g, fmt::format("a{}.jpg", g), fmt::format("b{}.jpg", g));
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    const auto decide = [&](jobs::JobInputs& in) { return cleanup::run_adjudicate_phase(in, probe); };
    const core::SharedFlag stop = core::make_flag();
    {
        PhaseHost host("planning");
        host.on_report = [&](const Json&) { stop->store(true); };
        EXPECT_EQ(run_body(p, "plan_adjudicate", stop, decide).kind, Kind::Cancelled);
    }
    EXPECT_EQ(p.phase(), "planning");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM dup_plan_files WHERE action<>'undecided'"), 1);
    EXPECT_EQ(p.notes()["plan"]["decided"], 1);
    EXPECT_EQ(p.text("SELECT bin_verdict FROM dup_plans WHERE id=1"), "");

    stop->store(false);
    const auto out = run_body(p, "plan_adjudicate", stop, decide);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["already_decided"], 1);
    EXPECT_EQ(out.progress["decided"], 5);
    EXPECT_EQ(out.progress["rows_done"], 6);
    EXPECT_EQ(out.progress["condemned"], 3);
    EXPECT_EQ(p.phase(), "ready");
    EXPECT_EQ(p.text("SELECT bin_verdict FROM dup_plans WHERE id=1"), "FITS");
}

// The child of the kill test: one execute run of the plan, killing itself at the point the
// environment names.
TEST(CleanupExecuteKillChild, RunsOneExecute) {
    const char* lib = std::getenv("ORR_EXEC_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string point = std::getenv("ORR_EXEC_CHILD_POINT");
    const int64_t at = std::atoll(std::getenv("ORR_EXEC_CHILD_AT"));
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn);
    settings::Settings s;
    s.library_root = lib;
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const Json params{{"mode", "plan_execute"}, {"plan_id", 1}};
    const std::string kind = "dup_plan";
    const jobs::BodyChoice choice{};
    const fs::path root(lib);
    jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
    int64_t seen = 0;
    if (point == "copy_sent")
        cleanup::observe_copy_sent([&] {
            if (++seen == at) ::kill(::getpid(), SIGKILL);
        });
    const auto probe = trashroom::system_probe();
    const auto out = cleanup::run_execute_phase(in, probe, [&](planexec::RunPoint p, int64_t) {
        if ((p == planexec::RunPoint::Acted && point == "acted") || (p == planexec::RunPoint::Recorded && point == "recorded"))
            if (++seen == at) ::kill(::getpid(), SIGKILL);
    });
    EXPECT_EQ(out.kind, Kind::Done) << out.error;
}

int run_child(const fs::path& lib, const std::string& point, int64_t at) {
    return testing_support::run_test_child("CleanupExecuteKillChild.*",
                                           {"ORR_EXEC_CHILD_LIBRARY=" + lib.string(), "ORR_EXEC_CHILD_POINT=" + point,
                                            "ORR_EXEC_CHILD_AT=" + std::to_string(at)});
}

TEST(CleanupPhases, AKilledExecuteResumesWithEveryCopySentOnceAndJournalled) {
    Plan p;
    // The test ends between the Trash step and the check that takes the sent copies' rows out of
    // the catalog: until the plan goes on, those rows name files that are in the Trash.
    p.consistency.opt_out("the plan is left between sending the copies to the Trash and removing their rows");
    constexpr int kGroups = 8;
    for (int g = 1; g <= kGroups; ++g) p.pair(g, fmt::format("a{}.jpg", g), fmt::format("b{}.jpg", g));
    p.step(4);
    ASSERT_EQ(p.phase(), "ready");
    ASSERT_EQ(p.number("SELECT COUNT(*) FROM dup_plan_files WHERE action='recycle'"), kGroups);
    p.wait_gate_free();

    struct Kill {
        std::string point;
        int64_t at;
    };
    // The moment the Trash took a copy, before its row, its event and its counts; after a copy
    // was sent but before its row said so; after a row was written.
    for (const Kill& k : {Kill{"copy_sent", 3}, Kill{"acted", 2}, Kill{"recorded", 5}, Kill{"acted", 1}}) {
        SCOPED_TRACE(k.point + " " + std::to_string(k.at));
        const int status = run_child(p.root, k.point, k.at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(p.phase(), "executing");
        for (int g = 1; g <= kGroups; ++g) EXPECT_TRUE(fs::exists(p.root / fmt::format("2024/a{}.jpg", g))) << g;
    }
    const int status = run_child(p.root, "none", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(p.phase(), "sweeping");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM dup_plan_files WHERE name LIKE 'b%' AND state='gone'"), kGroups);
    for (int g = 1; g <= kGroups; ++g) {
        const fs::path copy = p.root / fmt::format("2024/b{}.jpg", g);
        EXPECT_FALSE(fs::exists(copy)) << g;
        EXPECT_TRUE(in_home_trash(p, copy)) << g;
        EXPECT_TRUE(fs::exists(p.root / fmt::format("2024/a{}.jpg", g))) << g;
        // Every copy sent has its undo item, in the one entry of the plan.
        EXPECT_GE(p.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE file_real_path='{}'", copy.string())), 1)
            << g;
    }
    EXPECT_EQ(p.number("SELECT COUNT(DISTINCT journal_id) FROM undo_items"), 1);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM undo_journal WHERE action='recycle_all_duplicates' AND state='restorable'"), 1);
    // The copy the Trash took the moment before a kill is told and counted as every other one,
    // once: in the photo's history and in the figures Home shows.
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND reason LIKE 'Duplicate cleanup:%'"), kGroups);
    EXPECT_EQ(p.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), kGroups);
    EXPECT_EQ(p.number("SELECT value FROM counters WHERE key='bytes_ever_reclaimed'"),
              p.number("SELECT SUM(bytes) FROM dup_plan_files WHERE name LIKE 'b%'"));
}

// A copy found gone that the Trash does not hold as it was sent (the user emptied that item
// before the run went on) is not told as sent by this run, nor counted: it had gone already.
TEST(CleanupPhases, ACopyCutOffAtItsSendIsCountedOnlyWhileTheTrashHoldsIt) {
    Plan p;
    p.consistency.opt_out("the plan is left between sending the copies to the Trash and removing their rows");
    p.pair(1, "a1.jpg", "b1.jpg");
    p.pair(2, "a2.jpg", "b2.jpg");
    p.step(4);
    p.wait_gate_free();
    const int status = run_child(p.root, "copy_sent", 1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(in_home_trash(p, p.root / "2024/b1.jpg"));
    for (const auto& e : fs::directory_iterator(p.env.home_trash() / "info"))
        if (testing_support::TrashEnv::read(e.path()).find("/b1.jpg\n") != std::string::npos) {
            fs::remove(p.env.home_trash() / "files" / e.path().stem());
            fs::remove(e.path());
        }
    ASSERT_EQ(run_child(p.root, "none", 0), 0);
    EXPECT_EQ(p.phase(), "sweeping");
    EXPECT_NE(p.of_row("error", "b1.jpg").find("had already gone to the Trash"), std::string::npos);
    EXPECT_NE(p.of_row("error", "b2.jpg").find("went to the Trash."), std::string::npos);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), 1);
    EXPECT_EQ(p.number("SELECT value FROM counters WHERE key='files_ever_recycled'"), 1);
}


// An archived copy the Trash took the moment before a kill keeps its duplicates row while the
// plan is open, as a sent photo keeps its own: the run that goes on after the kill tells it as
// sent, the plan's check takes its row out once the file is gone, and one undo brings file and
// row back together.
TEST(CleanupPhases, AnArchivedCopyCutOffAtItsSendLosesItsRowAtTheCheckAndComesBackWhole) {
    Plan p;
    const fs::path copy = p.archived_pair("a1.jpg");
    const std::string bytes = testing_support::read_bytes(copy);
    p.step(4);
    ASSERT_EQ(p.of_row("action", "b1.jpg"), "recycle") << p.of_row("refusal", "b1.jpg");
    p.wait_gate_free();
    const int status = run_child(p.root, "copy_sent", 1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(in_home_trash(p, copy));
    ASSERT_EQ(run_child(p.root, "none", 0), 0);
    EXPECT_EQ(p.phase(), "sweeping");
    EXPECT_EQ(p.of_row("state", "b1.jpg"), "gone");
    EXPECT_NE(p.of_row("error", "b1.jpg").find("went to the Trash."), std::string::npos) << p.of_row("error", "b1.jpg");
    // Until the check, the row names a file that is in the Trash.
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM duplicates WHERE id=5"), 1);

    // The sweep and the check run as the plan's own next steps, with no look at the library
    // between them: until the check the row is the plan's to take out, not a fault.
    const auto next_step = [&](const std::string& mode, const std::function<jobs::JobOutcome(jobs::JobInputs&)>& body) {
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        const Json params{{"mode", mode}, {"plan_id", 1}};
        const auto s = p.c->state.settings_copy();
        const std::string kind = "dup_plan";
        const jobs::BodyChoice choice{};
        jobs::JobInputs in{p.conn, kind, p.root, s, params, choice, core::make_flag(), core::make_flag(), progress};
        return body(in);
    };
    const auto probe = trashroom::system_probe();
    const auto swept = next_step("plan_sweep", [&](jobs::JobInputs& in) { return cleanup::run_sweep_phase(in, probe); });
    ASSERT_EQ(swept.kind, Kind::Done) << swept.error;
    const auto checked = next_step("plan_verify", [](jobs::JobInputs& in) {
        return cleanup::run_verify_phase(in, lookalike_index::process_index());
    });
    ASSERT_EQ(checked.kind, Kind::Done) << checked.error;
    EXPECT_EQ(p.notes()["verify"]["retired"], 1) << p.notes()["verify"].dump();
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM duplicates WHERE id=5"), 0);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(testing_support::library_is_consistent(p.root, p.c->state.settings_copy()));

    auto started = p.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(p.wait(started->get<int64_t>()), "done") << p.job_error(started->get<int64_t>());
    EXPECT_EQ(testing_support::read_bytes(copy), bytes);
    EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM duplicates WHERE archive_path='{}'", copy.string())), 1);
}


// The child of the sweep's kill test: one sweep run of the plan, killing itself at the n-th
// time it reaches the step the environment names.
TEST(CleanupSweepKillChild, RunsOneSweep) {
    const char* lib = std::getenv("ORR_SWEEP_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string point = std::getenv("ORR_SWEEP_CHILD_POINT");
    const int64_t at = std::atoll(std::getenv("ORR_SWEEP_CHILD_AT"));
    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn);
    settings::Settings s;
    s.library_root = lib;
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const Json params{{"mode", "plan_sweep"}, {"plan_id", 1}};
    const std::string kind = "dup_plan";
    const jobs::BodyChoice choice{};
    const fs::path root(lib);
    jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
    int64_t seen = 0;
    cleanup::observe_sweep_step([&](cleanup::SweepStep st) {
        if ((st == cleanup::SweepStep::Journalled && point == "journalled") ||
            (st == cleanup::SweepStep::Sent && point == "sent"))
            if (++seen == at) ::kill(::getpid(), SIGKILL);
    });
    const auto probe = trashroom::system_probe();
    const auto out = cleanup::run_sweep_phase(in, probe);
    cleanup::observe_sweep_step(nullptr);
    EXPECT_EQ(out.kind, Kind::Done) << out.error;
}

// A sweep killed between a leftover's undo item and its send, or between the send and its plan
// row, and run again: every leftover is in the Trash once, named by one undo item of the plan's
// entry, and one undo of the cleanup brings back every copy with all it left.
TEST(CleanupPhases, AKilledSweepResumesWithEveryLeftoverSentOnceAndJournalledOnce) {
    Plan p;
    constexpr int kGroups = 4;
    for (int g = 1; g <= kGroups; ++g) {
        p.pair(g, fmt::format("a{}.jpg", g), fmt::format("b{}.jpg", g));
        const std::string side = fmt::format("<x:xmpmeta n='{}'/>", g);
        testing_support::TrashEnv::write(p.root / fmt::format("2024/b{}.xmp", g), side);
        p.row(g, g * 10 + 2, std::nullopt, std::nullopt, "sidecar", fmt::format("b{}.xmp", g),
              static_cast<int64_t>(side.size()), digest_of(side));
    }
    p.step(4);
    p.step(5);
    ASSERT_EQ(p.phase(), "sweeping");
    p.wait_gate_free();
    // Between the Trash step and the check that retires their rows, the sent copies' rows name
    // files in the Trash: that is where the plan stands, taken as the setup of what follows.
    p.setup_done();

    const auto run_child = [&](const std::string& point, int64_t at) {
        return testing_support::run_test_child("CleanupSweepKillChild.*",
                                               {"ORR_SWEEP_CHILD_LIBRARY=" + p.root.string(),
                                                "ORR_SWEEP_CHILD_POINT=" + point,
                                                "ORR_SWEEP_CHILD_AT=" + std::to_string(at)});
    };
    struct Kill {
        std::string point;
        int64_t at;
    };
    for (const Kill& k : {Kill{"journalled", 1}, Kill{"sent", 1}, Kill{"journalled", 1}}) {
        SCOPED_TRACE(k.point + " " + std::to_string(k.at));
        const int status = run_child(k.point, k.at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(p.phase(), "sweeping");
    }
    const int status = run_child("none", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(p.phase(), "verifying");
    for (int g = 1; g <= kGroups; ++g) {
        SCOPED_TRACE(g);
        const fs::path side = p.root / fmt::format("2024/b{}.xmp", g);
        EXPECT_EQ(p.of_row("state", side.filename().string()), "gone");
        EXPECT_FALSE(fs::exists(side));
        EXPECT_TRUE(in_home_trash(p, side));
        EXPECT_EQ(p.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE file_real_path='{}'", side.string())), 1);
    }
    EXPECT_EQ(p.number("SELECT COUNT(DISTINCT journal_id) FROM undo_items"), 1);

    p.step(7);
    EXPECT_EQ(p.phase(), "done");
    // What the undo offers counts each leftover once.
    const std::string offered = p.text("SELECT summary FROM undo_journal WHERE action='recycle_all_duplicates'");
    EXPECT_NE(offered.find("4 leftover files"), std::string::npos) << offered;
    auto started = p.call("undo_last_action_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(p.wait(started->get<int64_t>()), "done") << p.job_error(started->get<int64_t>());
    for (int g = 1; g <= kGroups; ++g) {
        EXPECT_TRUE(fs::exists(p.root / fmt::format("2024/b{}.jpg", g))) << g;
        EXPECT_TRUE(fs::exists(p.root / fmt::format("2024/b{}.xmp", g))) << g;
    }
}

}  // namespace
