// Keep rules over duplicate groups, on a small catalog whose files exist: which copy each
// rule keeps, which copies the law leaves alone and how they are counted, a photo kept in
// one group never leaving from another, groups resolved or noted passed over, apply mode
// resolving a group where nothing could go while the other modes leave it open, and a
// mass recycle job with a keep-rule selector putting the copies given up in the Trash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "library/filing.h"
#include "jobs/runner.h"
#include "library/folders.h"
#include "massdelete/keep_rule.h"
#include "massdelete/resolve.h"
#include "massdelete/selector.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "support/meta_fixtures.h"
#include "recycle/mass_run.h"
#include "recycle/recycle.h"
#include "support/file_substitutes.h"
#include "support/killed_at_record.h"
#include "trashroom/trash_fit.h"
#include "support/trash_env.h"
#include "trash_library.h"
#include "support/vault_env.h"

namespace massdelete_keep_rule_test {

namespace fs = std::filesystem;
using core::Json;
using namespace massdelete;
using namespace recycle;
using testing_support::TrashEnv;

struct Lib : testing_support::TrashLibrary {
    std::atomic<bool> stop{false}, pause{false};
    std::function<void(uint64_t, uint64_t, Json)> progress = [](uint64_t, uint64_t, Json) {};
    std::vector<recycle::ResolvedItem> items;
    recycle::MassOutcome outcome;

    // Every category set to recycle, so that only the law decides in the cases below; what a
    // category's disposition changes has a test of its own.
    Lib() { exec("UPDATE categories SET disposition='recycle'"); }

    // A photo with its library file; `extra` sets further columns ("routed_kind='unsure'").
    int64_t photo(const std::string& name, const std::string& extra = "") {
        const std::string rel = "2024/" + name;
        TrashEnv::write(root / rel, "bytes of " + name);
        exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                         "('h{}', 9, '2024-05-01 10:00:00', 2024, 5, '{}', '{}')",
                         name, rel, name));
        const int64_t id = conn.last_insert_rowid();
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', 9)",
                         id, rel));
        // The row describes the file written for it: a kept copy is proven by its bytes.
        testing_support::describe_file(conn, id, "bytes of " + name);
        if (!extra.empty()) exec(fmt::format("UPDATE photos SET {} WHERE id={}", extra, id));
        return id;
    }
    void group(int64_t id, const std::string& extra = "") {
        exec(fmt::format("INSERT INTO dup_groups(id, kind) VALUES ({}, 'exact')", id));
        if (!extra.empty()) exec(fmt::format("UPDATE dup_groups SET {} WHERE id={}", extra, id));
    }
    // A member: `photo` a photo id, or 0 with `dup` an archived duplicate's id.
    void member(int64_t id, int64_t group_id, int64_t photo, int64_t bytes, int64_t side = 100, int64_t dup = 0,
                int linked = 0) {
        exec(fmt::format("INSERT INTO dup_members(id, group_id, photo_id, duplicate_id, bytes, width, height, format, "
                         "is_raw_linked) VALUES ({}, {}, {}, {}, {}, {}, {}, 'jpg', {})",
                         id, group_id, photo ? std::to_string(photo) : "NULL", dup ? std::to_string(dup) : "NULL",
                         bytes, side, side, linked));
    }
    int64_t archived(const std::string& archive_path) {
        exec(fmt::format("INSERT INTO duplicates(hash, size, archive_path, original_name, source_path) VALUES ('hd', 7, '{}', "
                         "'d.jpg', '/card/d.jpg')",
                         archive_path));
        return conn.last_insert_rowid();
    }
    Status run(std::string_view rule, std::vector<int64_t> ids, massdelete::KeepMode mode, bool chosen = false) {
        const jobs::PrepareContext context{stop, pause, progress};
        return massdelete::resolve_keep_rule(conn, root, rule, ids, mode, context,
                                 [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
                                     items.push_back(std::move(item));
                                     return {};
                                 },
                                 outcome, chosen);
    }
    // Each item in a few words: "photo 3", "member 12 (duplicate 4, 1 file)", "group 1 keeps 10 11".
    std::vector<std::string> described() const {
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (const auto* p = std::get_if<recycle::LibraryPhotoTarget>(&item.target)) {
                out.push_back(fmt::format("photo {}", p->photo_id));
            } else if (const auto* d = std::get_if<recycle::GroupMemberDuplicateTarget>(&item.target)) {
                out.push_back(fmt::format("member {} (duplicate {}, {} file)", d->member_id, d->duplicate_id.value_or(0),
                                          item.files.size()));
            } else if (const auto* g = std::get_if<recycle::GroupResolutionTarget>(&item.target)) {
                out.push_back(fmt::format("group {} keeps {}", g->group_id, fmt::join(g->kept_member_ids, " ")));
            } else {
                out.push_back("other");
            }
        }
        return out;
    }
};

TEST(KeepRule, TheRuleChoosesTheCopyToKeepAndTheOthersLeaveTowardsIt) {
    const struct {
        const char* rule;
        int64_t bytes_b, side_b;
        std::vector<std::string> expected;
    } cases[] = {
        // a: 1000 bytes at 100x100; b as given.
        {"largest", 2000, 50, {"photo 1", "group 1 keeps 11"}},
        {"smart", 2000, 50, {"photo 2", "group 1 keeps 10"}},
        // All equal: the lower member id stays.
        {"largest", 1000, 100, {"photo 2", "group 1 keeps 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.rule, c.bytes_b, c.side_b));
        Lib lib;
        const int64_t a = lib.photo("a.jpg"), b = lib.photo("b.jpg");
        lib.group(1);
        lib.member(10, 1, a, 1000, 100);
        lib.member(11, 1, b, c.bytes_b, c.side_b);
        ASSERT_TRUE(lib.run(c.rule, {1}, massdelete::KeepMode::Apply));
        EXPECT_EQ(lib.described(), c.expected);
        // The copy given up names the kept copy, to be proven first, and merges into it.
        const int64_t kept_photo = c.expected[1] == "group 1 keeps 11" ? b : a;
        const auto& gone = lib.items.front();
        EXPECT_EQ(gone.keep, kept_copy::KeptCopy::photo(kept_photo));
        ASSERT_TRUE(gone.merge);
        EXPECT_EQ(gone.merge->kept_photo_id, kept_photo);
        EXPECT_EQ(std::get<recycle::MergeFromPhoto>(gone.merge->source).photo_id, kept_photo == a ? b : a);
        // The group's resolution waits on the same proof.
        EXPECT_EQ(lib.items.back().keep, kept_copy::KeptCopy::photo(kept_photo));
        EXPECT_EQ(lib.outcome.excluded_by_law, 0);
    }
}

TEST(KeepRule, CopiesTheLawProtectsStayAndApplyModeStillResolvesTheGroup) {
    // Group 1: member 10 (the kept photo, largest) and member 11 as each case makes it.
    const struct {
        const char* what;
        std::function<void(Lib&)> make_other;
        std::vector<std::string> apply, best_only;
        int64_t law;
    } cases[] = {
        {"filed under Unsure", [](Lib& l) { l.member(11, 1, l.photo("o.jpg", "routed_kind='unsure'"), 10); },
         {"group 1 keeps 10 11"}, {}, 1},
        {"filed under Unknown", [](Lib& l) { l.member(11, 1, l.photo("o.jpg", "routed_kind='unknown'"), 10); },
         {"group 1 keeps 10 11"}, {}, 1},
        {"a linked RAW photo", [](Lib& l) { l.member(11, 1, l.photo("o.jpg", "raw_linked=1"), 10); },
         {"group 1 keeps 10 11"}, {}, 1},
        {"kept as best copy of another group",
         [](Lib& l) {
             const int64_t o = l.photo("o.jpg");
             l.member(11, 1, o, 10);
             l.exec("INSERT INTO dup_groups(id, kind, resolved_at) VALUES (9, 'exact', '2024-01-01')");
             l.exec(fmt::format("INSERT INTO dup_members(id, group_id, photo_id, kept) VALUES (90, 9, {}, 1)", o));
         },
         {"group 1 keeps 10 11"}, {}, 1},
        {"whose row is gone", [](Lib& l) { l.member(11, 1, 999, 10); }, {"group 1 keeps 10 11"}, {}, 1},
        {"a linked archived duplicate", [](Lib& l) { l.member(11, 1, 0, 10, 100, l.archived("/ext/d.jpg"), 1); },
         {"group 1 keeps 10 11"}, {}, 1},
        // Not protected: they go in every mode.
        {"filed under the user's own category",
         [](Lib& l) { l.member(11, 1, l.photo("o.jpg", "routed_kind='my_cats'"), 10); },
         {"photo 2", "group 1 keeps 10"}, {"photo 2", "group 1 keeps 10"}, 0},
        {"an archived duplicate", [](Lib& l) { l.member(11, 1, 0, 10, 100, l.archived("/ext/d.jpg")); },
         {"member 11 (duplicate 1, 1 file)", "group 1 keeps 10"}, {"member 11 (duplicate 1, 1 file)", "group 1 keeps 10"},
         0},
        {"an archived duplicate without a path", [](Lib& l) { l.member(11, 1, 0, 10, 100, l.archived("")); },
         {"member 11 (duplicate 1, 0 file)", "group 1 keeps 10"}, {"member 11 (duplicate 1, 0 file)", "group 1 keeps 10"},
         0},
    };
    for (const auto& c : cases) {
        for (const massdelete::KeepMode mode : {massdelete::KeepMode::Apply, massdelete::KeepMode::BestOnly, massdelete::KeepMode::Sweep}) {
            SCOPED_TRACE(fmt::format("{} / mode {}", c.what, static_cast<int>(mode)));
            Lib lib;
            lib.group(1);
            lib.member(10, 1, lib.photo("k.jpg"), 5000);
            c.make_other(lib);
            ASSERT_TRUE(lib.run("largest", {1}, mode));
            EXPECT_EQ(lib.described(), mode == massdelete::KeepMode::Apply ? c.apply : c.best_only);
            EXPECT_EQ(lib.outcome.excluded_by_law, c.law);
            EXPECT_EQ(lib.outcome.left_by_disposition, 0);
        }
    }
}

// A look-alike set holds different files: two captures of one screen can be 98 % alike. A
// rule run over every open set takes from it only a copy that is the same file as the one
// kept; the others stay, are counted, and keep the set open for the user. Sets the user
// chose (named by the caller, or an approved pattern) give up their look-alikes too.
TEST(KeepRule, ALookAlikeThatIsNotTheSameFileStaysUnlessTheUserChoseTheSet) {
    for (const massdelete::KeepMode mode : {massdelete::KeepMode::Apply, massdelete::KeepMode::BestOnly, massdelete::KeepMode::Sweep}) {
        for (const bool chosen : {false, true}) {
            SCOPED_TRACE(fmt::format("mode {} chosen {}", static_cast<int>(mode), chosen));
            Lib lib;
            const int64_t kept = lib.photo("Screenshot_20230404-120303.png");
            const int64_t other = lib.photo("Screenshot_20231010-180909.png");
            const int64_t same = lib.photo("Screenshot_20230404-120303 (1).png");
            lib.exec(fmt::format("UPDATE photos SET hash=(SELECT hash FROM photos WHERE id={}) WHERE id={}", kept, same));
            lib.exec("INSERT INTO dup_groups(id, kind) VALUES (1, 'similar')");
            lib.member(10, 1, kept, 5000);
            lib.member(11, 1, other, 10);
            lib.member(12, 1, same, 10);
            ASSERT_TRUE(lib.run("largest", {1}, mode, chosen));
            if (chosen) {
                EXPECT_EQ(lib.described(), (std::vector<std::string>{"photo 2", "photo 3", "group 1 keeps 10"}));
                EXPECT_EQ(lib.outcome.lookalikes_left, 0);
            } else {
                EXPECT_EQ(lib.described(), std::vector<std::string>{"photo 3"});
                EXPECT_EQ(lib.outcome.lookalikes_left, 1);
            }
        }
    }
}

TEST(KeepRule, APhotoKeptInOneGroupIsNeitherRecycledNorClaimedByAnother) {
    Lib lib;
    const int64_t p = lib.photo("p.jpg"), q = lib.photo("q.jpg"), r = lib.photo("r.jpg");
    lib.group(1);
    lib.group(2);
    lib.member(10, 1, p, 3000);
    lib.member(11, 1, q, 1000);
    lib.member(20, 2, p, 3000);
    lib.member(21, 2, r, 5000);
    ASSERT_TRUE(lib.run("largest", {1, 2}, massdelete::KeepMode::Apply));
    EXPECT_EQ(lib.described(), (std::vector<std::string>{fmt::format("photo {}", q), "group 1 keeps 10", "group 2 keeps 21"}));
    EXPECT_EQ(lib.outcome.excluded_by_law + lib.outcome.left_by_disposition, 0);

    // In best-only mode the second group, where nothing went, stays open.
    Lib other;
    const int64_t p2 = other.photo("p.jpg"), q2 = other.photo("q.jpg"), r2 = other.photo("r.jpg");
    other.group(1);
    other.group(2);
    other.member(10, 1, p2, 3000);
    other.member(11, 1, q2, 1000);
    other.member(20, 2, p2, 3000);
    other.member(21, 2, r2, 5000);
    ASSERT_TRUE(other.run("largest", {1, 2}, massdelete::KeepMode::BestOnly));
    EXPECT_EQ(other.described(), (std::vector<std::string>{fmt::format("photo {}", q2), "group 1 keeps 10"}));
}

TEST(KeepRule, BestOnlyLeavesCopiesOfCategoriesTheUserSetToKeepOrMove) {
    const struct {
        const char* disposition;
        std::vector<std::string> best_only;
        int64_t left;
    } cases[] = {{"recycle", {"photo 2", "group 1 keeps 10"}, 0}, {"keep", {}, 1}, {"move", {}, 1}};
    for (const auto& c : cases) {
        for (const massdelete::KeepMode mode : {massdelete::KeepMode::Apply, massdelete::KeepMode::BestOnly, massdelete::KeepMode::Sweep}) {
            SCOPED_TRACE(fmt::format("{} / mode {}", c.disposition, static_cast<int>(mode)));
            Lib lib;
            lib.exec(fmt::format("UPDATE categories SET disposition='{}' WHERE code='screenshots'", c.disposition));
            lib.group(1);
            lib.member(10, 1, lib.photo("k.jpg"), 5000);
            lib.member(11, 1, lib.photo("o.jpg", "routed_kind='screenshots'"), 10);
            ASSERT_TRUE(lib.run("largest", {1}, mode));
            if (mode == massdelete::KeepMode::BestOnly) {
                // The group where nothing went stays open for the user.
                EXPECT_EQ(lib.described(), c.best_only);
                EXPECT_EQ(lib.outcome.left_by_disposition, c.left);
            } else {
                // Apply and sweep go by the protection rules alone.
                EXPECT_EQ(lib.described(), (std::vector<std::string>{"photo 2", "group 1 keeps 10"}));
                EXPECT_EQ(lib.outcome.left_by_disposition, 0);
            }
            EXPECT_EQ(lib.outcome.excluded_by_law, 0);
        }
    }
}

TEST(KeepRule, ResolvedNotedMissingAndUnpickableGroupsArePassedOver) {
    Lib lib;
    for (int64_t g : {1, 2, 3, 4}) {
        lib.group(g, g == 1 ? "resolved_at='2024-01-01'" : g == 2 ? "note='kept on purpose'" : "");
        if (g == 3) continue;  // a group without members: nothing to keep
        lib.member(g * 10, g, lib.photo(fmt::format("a{}.jpg", g)), 3000);
        lib.member(g * 10 + 1, g, lib.photo(fmt::format("b{}.jpg", g)), 1000);
    }
    // Group 4's files are gone from disk: no copy can be chosen, and nothing changes.
    fs::remove(lib.root / "2024/a4.jpg");
    fs::remove(lib.root / "2024/b4.jpg");
    ASSERT_TRUE(lib.run("largest", {1, 2, 3, 4, 77}, massdelete::KeepMode::Apply));
    EXPECT_TRUE(lib.items.empty()) << fmt::format("{}", fmt::join(lib.described(), ", "));

    // Through the selector: an empty list covers nothing, no list every open group without a note.
    const jobs::PrepareContext context{lib.stop, lib.pause, lib.progress};
    const recycle::ItemSink sink = [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
        lib.items.push_back(std::move(item));
        return {};
    };
    lib.group(5);
    lib.member(50, 5, lib.photo("a5.jpg"), 3000);
    const int64_t b5 = lib.photo("b5.jpg");
    lib.member(51, 5, b5, 1000);
    ASSERT_TRUE(massdelete::resolve_selector(lib.conn, lib.root, massdelete::ApplyKeep{"largest", std::vector<int64_t>{}}, context, lib.outcome, sink));
    EXPECT_TRUE(lib.items.empty());
    ASSERT_TRUE(massdelete::resolve_selector(lib.conn, lib.root, massdelete::KeepOnlyBest{"largest", std::nullopt}, context, lib.outcome, sink));
    EXPECT_EQ(lib.described(), (std::vector<std::string>{fmt::format("photo {}", b5), "group 5 keeps 50"}));
}

TEST(KeepRule, AStopBeforeListingAndASinkErrorEndTheRun) {
    Lib lib;
    lib.group(1);
    lib.member(10, 1, lib.photo("a.jpg"), 3000);
    lib.member(11, 1, lib.photo("b.jpg"), 1000);
    lib.member(12, 1, lib.photo("c.jpg"), 1000);
    lib.stop = true;
    auto stopped = lib.run("largest", {1}, massdelete::KeepMode::Apply);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "__materialize_cancelled__");
    EXPECT_TRUE(lib.items.empty());
    lib.stop = false;

    const jobs::PrepareContext context{lib.stop, lib.pause, lib.progress};
    int handed = 0;
    auto refused = massdelete::resolve_keep_rule(lib.conn, lib.root, "largest", std::vector<int64_t>{1}, massdelete::KeepMode::Apply, context,
                                     [&](recycle::ResolvedItem, recycle::MassOutcome&) -> Status {
                                         ++handed;
                                         return fail("the Trash is full");
                                     },
                                     lib.outcome);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the Trash is full");
    EXPECT_EQ(handed, 1);
}

TEST(RecycleAllDuplicates, EveryCopyBesideASettledBestCopyOnDiskGoes) {
    Lib lib;
    lib.outcome.excluded_by_law = 5;  // what an earlier run left: this run's count replaces it
    // 1: resolved, kept copy on disk; one photo goes, one archived copy goes, a linked RAW stays.
    lib.group(1, "resolved_at='2024-01-01'");
    const int64_t k1 = lib.photo("k1.jpg");
    lib.member(10, 1, k1, 10);
    lib.exec("UPDATE dup_members SET kept=1 WHERE id=10");
    const int64_t gone1 = lib.photo("o1.jpg");
    lib.member(11, 1, gone1, 10);
    lib.member(12, 1, 0, 10, 100, lib.archived("/ext/d.jpg"));
    lib.member(13, 1, lib.photo("raw1.cr2", "raw_linked=1"), 10);
    // 2: the kept copy's file is gone: nothing of the group goes, both others are counted.
    lib.group(2);
    lib.member(20, 2, lib.photo("k2.jpg"), 10);
    lib.exec("UPDATE dup_members SET kept=1 WHERE id=20");
    fs::remove(lib.root / "2024/k2.jpg");
    lib.member(21, 2, lib.photo("o2.jpg"), 10);
    lib.member(22, 2, lib.photo("p2.jpg"), 10);
    // 3: the only other copy is filed under Unsure: left alone, and no resolution item.
    lib.group(3);
    lib.member(30, 3, lib.photo("k3.jpg"), 10);
    lib.exec("UPDATE dup_members SET kept=1 WHERE id=30");
    lib.member(31, 3, lib.photo("o3.jpg", "routed_kind='unsure'"), 10);
    // 4: no settled copy; 5: a note. Neither is covered.
    lib.group(4);
    lib.member(40, 4, lib.photo("a4.jpg"), 10);
    lib.group(5, "note='pair'");
    lib.member(50, 5, lib.photo("k5.jpg"), 10);
    lib.exec("UPDATE dup_members SET kept=1 WHERE id=50");
    lib.member(51, 5, lib.photo("o5.jpg"), 10);

    const jobs::PrepareContext context{lib.stop, lib.pause, lib.progress};
    const recycle::ItemSink sink = [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
        lib.items.push_back(std::move(item));
        return {};
    };
    ASSERT_TRUE(resolve_selector(lib.conn, lib.root, massdelete::RecycleAllDuplicates{false}, context, lib.outcome, sink));
    EXPECT_EQ(lib.described(), (std::vector<std::string>{fmt::format("photo {}", gone1), "member 12 (duplicate 1, 1 file)",
                                                          "group 1 keeps 10 13"}));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lib.items[i].keep, kept_copy::KeptCopy::photo(k1));
        EXPECT_FALSE(lib.items[i].merge);
    }
    EXPECT_EQ(lib.outcome.excluded_by_law, 1 + 2 + 1);
}

// A library of three copies of one photograph in one group (the largest, IMG_1, is the one
// "largest" keeps), an apply_keep job over that group, and what the Trash then holds.
struct KeepJob {
    TrashEnv env;
    fs::path root = env.first() / "library";
    testing_support::Commands c;
    catalog::Connection conn;
    int64_t ids[3] = {};

    KeepJob() {
        fs::create_directories(root);
        jobs::install_job_environment({});
        auto s = c.state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        c.state.replace_settings(s);
        conn = std::move(*testing_support::fresh_catalog(root));
        for (int i = 0; i < 3; ++i) {
            const std::string rel = fmt::format("2024/IMG_{}.JPG", i);
            TrashEnv::write(root / rel, fmt::format("picture {}", i));
            exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                             "('h{0}', 9, '2024-05-01 10:00:00', 2024, 5, '{1}', 'IMG_{0}.JPG')",
                             i, rel));
            ids[i] = conn.last_insert_rowid();
            exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', 9)",
                             ids[i], rel));
            testing_support::describe_file(conn, ids[i], fmt::format("picture {}", i));
        }
        exec("INSERT INTO dup_groups(id, kind) VALUES (1, 'exact')");
        exec(fmt::format("INSERT INTO dup_members(id, group_id, photo_id, bytes, width, height, format) VALUES "
                         "(10, 1, {}, 900, 10, 10, 'jpg'), (11, 1, {}, 5000, 10, 10, 'jpg'), (12, 1, {}, 700, 10, 10, "
                         "'jpg')",
                         ids[0], ids[1], ids[2]));
    }
    void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }
    // The job's final state and its record.
    std::pair<std::string, Json> run(const std::string& rule = "largest") {
        Json params = Json::object();
        params["selector"] = massdelete::selector_to_json(massdelete::ApplyKeep{rule, std::vector<int64_t>{1}});
        auto job = jobs::start_job(c.state, "mass_recycle", params);
        EXPECT_TRUE(job) << job.error();
        if (!job) return {};
        std::string state;
        for (int i = 0; i < 6000; ++i) {
            state = conn.query_text(fmt::format("SELECT state FROM jobs WHERE id={}", *job))->value_or("");
            if (state != "running" && !c.state.work_gate->load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {state, Json::parse(conn.query_text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", *job))
                                       ->value_or("{}"))};
    }
    std::multiset<std::string> trashed() const {
        std::multiset<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(env.home_trash() / "files", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) out.insert(TrashEnv::read(it->path()));
        return out;
    }
};

TEST(KeepRule, AMassRecycleJobAppliesTheKeepRuleAndTrashesTheCopiesGivenUp) {
    KeepJob k;
    const auto [state, out] = k.run();
    ASSERT_EQ(state, "done") << out.dump();
    EXPECT_EQ(k.trashed(), (std::multiset<std::string>{"picture 0", "picture 2"}));
    EXPECT_TRUE(fs::exists(k.root / "2024/IMG_1.JPG"));
    EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(**k.conn.query_int("SELECT kept FROM dup_members WHERE id=11"), 1);
    EXPECT_EQ(**k.conn.query_int("SELECT resolved_at IS NOT NULL FROM dup_groups WHERE id=1"), 1);
}

// A copy that goes gives its details to the kept copy only once proven to be the file its
// row means: one whose bytes were replaced stays, with its details, and the kept copy gets
// nothing from it.
TEST(KeepRule, ACopyThatFailsItsProofGivesNoDetailsToTheKeptCopy) {
    KeepJob k;
    k.exec(fmt::format("UPDATE photos SET title='Harbour at dusk', camera_make='Fuji' WHERE id={}", k.ids[0]));
    TrashEnv::write(k.root / "2024/IMG_0.JPG", "picture X");  // the recorded length, other bytes
    const auto [state, out] = k.run();
    EXPECT_EQ(state, "done") << out.dump();
    EXPECT_EQ(out["photos_removed"], 1) << out.dump();  // IMG_2 only
    EXPECT_EQ(TrashEnv::read(k.root / "2024/IMG_0.JPG"), "picture X");
    EXPECT_EQ(k.conn.query_text(fmt::format("SELECT COALESCE(title,'') FROM photos WHERE id={}", k.ids[1]))->value_or("?"),
              "");
    EXPECT_EQ(k.conn.query_text(fmt::format("SELECT COALESCE(camera_make,'') FROM photos WHERE id={}", k.ids[1]))
                  ->value_or("?"),
              "");
    EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM meta_provenance"), 0);
}

// The copy the rule keeps is proven before any other goes: emptied, overwritten with another
// photograph, or replaced by a link to a copy that would go, it keeps every copy of the group
// in the library, the group open and nothing marked kept.
TEST(KeepRule, AKeptCopyThatIsNotThePhotographKeepsEveryCopyOfItsGroup) {
    const struct {
        const char* name;
        void (*damage)(const fs::path& root);
        const char* what;
    } cases[] = {
        {"emptied", [](const fs::path& r) { TrashEnv::write(r / "2024/IMG_1.JPG", ""); }, "holds 0 bytes"},
        {"another photograph", [](const fs::path& r) { TrashEnv::write(r / "2024/IMG_1.JPG", "picture 7"); },
         "its content is not what the catalog records"},
        {"a link to a copy that would go",
         [](const fs::path& r) {
             fs::remove(r / "2024/IMG_1.JPG");
             fs::create_symlink(r / "2024/IMG_0.JPG", r / "2024/IMG_1.JPG");
         },
         "a link stands there"},
    };
    for (const auto& d : cases) {
        SCOPED_TRACE(d.name);
        KeepJob k;
        d.damage(k.root);
        const auto [state, out] = k.run();
        EXPECT_EQ(state, "failed") << out.dump();
        EXPECT_EQ(out["photos_removed"], 0) << out.dump();
        EXPECT_EQ(out["files_recycled"], 0) << out.dump();
        ASSERT_FALSE(out["errors"].empty()) << out.dump();
        const std::string first = out["errors"][0].get<std::string>();
        EXPECT_NE(first.find("the copy that stays is not proven"), std::string::npos) << first;
        EXPECT_NE(first.find("IMG_1.JPG"), std::string::npos) << first;
        EXPECT_NE(first.find(d.what), std::string::npos) << first;
        EXPECT_TRUE(k.trashed().empty());
        EXPECT_EQ(TrashEnv::read(k.root / "2024/IMG_0.JPG"), "picture 0");
        EXPECT_EQ(TrashEnv::read(k.root / "2024/IMG_2.JPG"), "picture 2");
        EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM photos"), 3);
        EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM dup_members WHERE kept=1"), 0);
        EXPECT_EQ(**k.conn.query_int("SELECT resolved_at IS NULL FROM dup_groups WHERE id=1"), 1);
    }
}

// What the ranking weighs of a copy (its encoder's quality, its camera facts) is read only from
// the bytes its row proves. Three copies of the same length, none carrying a camera's facts:
// one whose file was replaced (by a picture that does carry them, at the recorded length; by
// other bytes; by a file of another length; by a link to its very bytes) decides nothing. The
// set stays open with every copy in it, and the run names the file that is not its copy's.
TEST(KeepRule, ACopyWhoseFileIsNotItsOwnDecidesNothingOfItsSet) {
    testing_support::TempDir scratch;
    meta_fixtures::exif_jpeg(scratch / "camera.jpg", [](Exiv2::ExifData& d) {
        d["Exif.Image.Make"] = "Acme";
        d["Exif.Image.Model"] = "X1";
        d["Exif.Photo.DateTimeOriginal"] = "2024:01:01 10:00:00";
        d["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
    });
    const std::string camera = TrashEnv::read(scratch / "camera.jpg");
    struct Case {
        std::string name;
        std::string what;
        std::function<void(const fs::path&, const std::string&, const fs::path&)> apply;
    };
    std::vector<Case> cases = {{"a camera's picture at the recorded length", "its content is not what the catalog records",
                                [&](const fs::path& place, const std::string&, const fs::path&) {
                                    TrashEnv::write(place, camera);
                                }}};
    for (const auto& sub : testing_support::file_substitutes()) cases.push_back({sub.name, sub.what, sub.apply});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepJob k;
        // Every copy of the camera's length, so that only what a file says of itself tells them apart.
        for (int i = 0; i < 3; ++i) {
            const std::string own(camera.size(), static_cast<char>('a' + i));
            TrashEnv::write(k.root / fmt::format("2024/IMG_{}.JPG", i), own);
            testing_support::describe_file(k.conn, k.ids[i], own);
        }
        k.exec("UPDATE dup_members SET bytes=900");
        const fs::path place = k.root / "2024/IMG_2.JPG";
        const std::string own = TrashEnv::read(place);
        c.apply(place, own, k.root.parent_path() / "aside.jpg");

        const auto [state, out] = k.run("smart");
        EXPECT_EQ(out["photos_removed"], 0) << out.dump();
        EXPECT_TRUE(k.trashed().empty());
        ASSERT_FALSE(out["errors"].empty()) << out.dump();
        const std::string first = out["errors"][0].get<std::string>();
        EXPECT_TRUE(first.starts_with("A duplicate set was left open: Orrerium did not read 2024/IMG_2.JPG")) << first;
        EXPECT_NE(first.find(c.what), std::string::npos) << first;
        EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM photos"), 3);
        EXPECT_EQ(**k.conn.query_int("SELECT COUNT(*) FROM dup_members WHERE kept=1"), 0);
        EXPECT_EQ(**k.conn.query_int("SELECT resolved_at IS NULL FROM dup_groups WHERE id=1"), 1);

        testing_support::restore_file(place, own);
        EXPECT_TRUE(testing_support::library_is_consistent(k.root, k.c.state.settings_copy()));
    }
}

// An archived copy in a duplicates archive the settings set outside the library is proven
// there, as its removal proves it: the rule weighs it and resolves its set.
TEST(KeepRule, AnArchivedCopyOutsideTheLibraryIsWeighedInTheArchiveTheSettingsName) {
    KeepJob k;
    const fs::path archive = k.env.first() / "Archive";
    auto s = k.c.state.settings_copy();
    s.archive_dir = archive.string();
    k.c.state.replace_settings(s);
    const std::string bytes = "an archived copy";
    TrashEnv::write(archive / "IMG_9.JPG", bytes);
    k.exec(fmt::format("INSERT INTO duplicates(id, hash, size, archive_path, original_name, source_path) VALUES (40, '{}', "
                       "{}, '{}', 'IMG_9.JPG', '/card/IMG_9.JPG')",
                       platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                       bytes.size(), (archive / "IMG_9.JPG").string()));
    k.exec("INSERT INTO dup_members(id, group_id, duplicate_id, bytes, width, height, format) VALUES (13, 1, 40, 16, 10, "
           "10, 'jpg')");
    const auto [state, out] = k.run("smart");
    EXPECT_EQ(state, "done") << out.dump();
    EXPECT_EQ(k.trashed(), (std::multiset<std::string>{"picture 0", "picture 2", "an archived copy"})) << out.dump();
    EXPECT_EQ(**k.conn.query_int("SELECT kept FROM dup_members WHERE id=11"), 1);
    EXPECT_EQ(**k.conn.query_int("SELECT resolved_at IS NOT NULL FROM dup_groups WHERE id=1"), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(k.root, k.c.state.settings_copy()));
}

// The Trash, except for the one file it refuses (the batch and the call for its own item).
class RefuseOne final : public recycle::Disposer {
  public:
    explicit RefuseOne(fs::path refused) : refused_(std::move(refused)) {}
    Status dispose_stamped(const std::vector<fs::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override {
        for (const auto& p : paths)
            if (p == refused_) return fail(std::string("the Trash refused the batch"));
        return real_.dispose_stamped(paths, stamps);
    }

  private:
    fs::path refused_;
    recycle::RecycleBinDisposer real_;
};

// A copy that goes gives the kept copy its blank fields in the very step its rows go, and only
// for as long as it stays gone: its removal cut short before its batch committed (as the copy's
// row is about to go) leaves the copy with its row and the kept photo's fields as they were; a
// kill once the batch committed (before its file reached the Trash, or once it had) leaves the
// fields merged, with the launch finishing the send; a copy the Trash refuses after the commit
// gets its rows back and takes its merge back with them. Before, the fields were merged first in
// commits of their own (a kill left the kept photo with the title of a copy that stayed), and
// then after the copy went in a commit of its own (a kill between left the kept photo without
// what the copy that went knew).
TEST(KeepRule, ACopyGivesItsFieldsToTheKeptCopyOnlyOnceItHasLeft) {
    enum class Cut { BeforeTheCommit, AfterTheCommit, OnceItWent, TrashRefuses, None };
    const struct {
        const char* name;
        Cut cut;
        bool copy_goes;
    } cases[] = {
        {"killed before its batch committed", Cut::BeforeTheCommit, false},
        {"killed between the commit and the Trash", Cut::AfterTheCommit, true},
        {"killed once its file reached the Trash", Cut::OnceItWent, true},
        {"its file refused by the Trash after the commit", Cut::TrashRefuses, false},
        {"the removal whole", Cut::None, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Lib lib;
        const int64_t big = lib.photo("big.jpg");
        const int64_t donor = lib.photo("donor.jpg", "title='Harbour at dusk'");
        lib.group(1);
        lib.member(10, 1, big, 900);
        lib.member(11, 1, donor, 100);
        ASSERT_TRUE(lib.run("largest", {1}, KeepMode::Apply));
        ASSERT_TRUE(std::any_of(lib.items.begin(), lib.items.end(), [](const auto& i) { return i.merge.has_value(); }));
        settings::Settings s;
        s.library_root = lib.root.string();
        const fs::path copy = lib.root / "2024/donor.jpg";
        const RefuseOne refusing(copy);
        const recycle::RecycleBinDisposer to_trash;
        const recycle::Disposer& disposer =
            k.cut == Cut::TrashRefuses ? static_cast<const recycle::Disposer&>(refusing) : to_trash;
        const auto remove = [&](catalog::Connection& conn) {
            static const std::atomic<bool> never{false};
            const trashroom::SystemBinProbe probe = trashroom::system_probe();
            recycle::MassRun run{conn,  lib.root, std::string("apply_keep"), "apply_keep", false,   disposer, probe,
                                 false, never,    never,                     std::nullopt, nullptr, {}};
            run.settings = &s;
            for (auto& item : lib.items) (void)recycle::take_resolved_item(run, std::move(item));
            (void)recycle::flush_item_batches(run, true);
        };
        const auto killed_at = [&](recycle::BatchStep point) {
            return testing_support::killed_then_repaired(
                lib.root, s,
                [point] {
                    recycle::observe_batches([point](recycle::BatchStep step) {
                        if (step == point) ::_exit(9);
                    });
                },
                remove, "the batch's step");
        };
        move_intent::Recovery recovered;
        switch (k.cut) {
            case Cut::BeforeTheCommit:
                recovered = testing_support::killed_at_the_write_then_repaired(lib.root, s, "BEFORE DELETE ON photos", remove);
                break;
            case Cut::AfterTheCommit: recovered = killed_at(recycle::BatchStep::Committed); break;
            case Cut::OnceItWent: recovered = killed_at(recycle::BatchStep::Sent); break;
            case Cut::TrashRefuses:
            case Cut::None: remove(lib.conn); break;
        }
        EXPECT_EQ(recovered.stuck, 0);
        (void)recycle::settle_interrupted_sends(lib.conn, lib.root, s);
        EXPECT_EQ(fs::exists(copy), !k.copy_goes);
        EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", donor)), k.copy_goes ? 0 : 1);
        EXPECT_EQ(lib.conn.query_text(fmt::format("SELECT COALESCE(title,'') FROM photos WHERE id={}", big))->value_or("?"),
                  k.copy_goes ? "Harbour at dusk" : "");
        EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT COUNT(*) FROM meta_provenance WHERE photo_id={}", big)),
                  k.copy_goes ? 1 : 0);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
    }
}

// Two copies of one set give the kept copy their fields in one batch: the first fills the title,
// so the second, which has another, fills nothing; the Trash then refuses the first, whose rows
// come back with its merge taken back. The second is gone, so its title goes into the kept copy
// then, as it would have had the first not filled it, recorded for the undo to put the kept
// copy's title back as it was. Before, the kept copy stayed without a title and the second's was lost with it.
TEST(KeepRule, ACopyTheTrashRefusesLeavesTheKeptCopyTheFieldsOfTheCopyThatWent) {
    Lib lib;
    const int64_t big = lib.photo("big.jpg");
    const int64_t first = lib.photo("first.jpg", "title='Harbour at dusk'");
    const int64_t second = lib.photo("second.jpg", "title='Boats at noon'");
    lib.group(1);
    lib.member(10, 1, big, 900);
    lib.member(11, 1, first, 100);
    lib.member(12, 1, second, 100);
    ASSERT_TRUE(lib.run("largest", {1}, KeepMode::Apply));
    settings::Settings s;
    s.library_root = lib.root.string();
    const RefuseOne refusing(lib.root / "2024/first.jpg");
    {
        static const std::atomic<bool> never{false};
        const trashroom::SystemBinProbe probe = trashroom::system_probe();
        recycle::MassRun run{lib.conn, lib.root, std::string("apply_keep"), "apply_keep", false,   refusing, probe,
                             false,    never,    never,                     std::nullopt, nullptr, {}};
        run.settings = &s;
        for (auto& item : lib.items) (void)recycle::take_resolved_item(run, std::move(item));
        (void)recycle::flush_item_batches(run, true);
    }
    const auto title_of = [&](int64_t id) {
        return lib.conn.query_text(fmt::format("SELECT COALESCE(title,'') FROM photos WHERE id={}", id))->value_or("<gone>");
    };
    EXPECT_EQ(title_of(first), "Harbour at dusk");
    EXPECT_EQ(title_of(second), "<gone>");
    EXPECT_EQ(title_of(big), "Boats at noon");
    EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT COUNT(*) FROM meta_provenance WHERE photo_id={}", big)), 1);
    // The undo has what the title was before, to put it back.
    EXPECT_EQ(**lib.conn.query_int(fmt::format("SELECT COUNT(*) FROM undo_items WHERE row_json LIKE "
                                               "'%\"kind\":\"meta_merge\",\"photo_id\":{},\"before\":{{\"title\":null}}%'",
                                               big)),
              1);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
}

}  // namespace
