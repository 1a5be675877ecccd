// Recycling flagged memes from the Memes page through the dispatcher: the Unsure and Unknown
// folders are never a delete queue, and a plain selection goes through the mass deletion to
// the test's own Trash and comes back with undo.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/transfer.h"
#include "settings/settings.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/second_mount.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace massdelete_recycle_memes_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

// Opening sentence of the refusals below. The tests put the whole answer together as this lead,
// then the count, then kAdvice, so a change of wording in the command must be matched here letter
// for letter.
constexpr const char* kUnsure =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it from "
    "that folder.";
constexpr const char* kUnknown =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That is "
    "never a delete queue. Say what it is first \u2014 then recycle it from that folder.";
constexpr const char* kAdvice =
    "Mark them as memes or screenshots first \u2014 they move to that folder, and you can recycle them from there.";

// The order of the members matters: root is built from env, so env has to come first, and c,
// declared last, is destroyed first, while the folders of env still exist.
struct Scene {
    TrashEnv env;
    fs::path root = env.first() / "library";
    std::unique_ptr<testing_support::Commands> c;

    Scene() {
        fs::create_directories(root);
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        // settings_copy hands out a copy, so the library folder set on it takes effect only once
        // replace_settings puts it back.
        auto s = c->state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        c->state.replace_settings(s);
        (void)db();
    }
    // A destructor's body runs before the members are destroyed, so a job still holding the gate
    // is waited for while the command state and the folders it works on are there.
    ~Scene() { testing_support::wait_gate_free(c->state); }
    // Opens a connection of its own on each call. Rows written through earlier ones stay: seven
    // calls of photo() are later counted as seven rows. An open that fails is not handled, the
    // result is dereferenced at once.
    catalog::Connection db() { return std::move(*testing_support::fresh_catalog(root)); }
    // A failed query and a NULL both read as "<null>", so a state or action that is missing shows
    // up as a plain mismatch in the expectation.
    std::string text(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_text(sql);
        return v && *v ? **v : "<null>";
    }
    // The fallback of -1 can't be taken for a count, since COUNT(*) is never below zero.
    int64_t number(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_int(sql);
        return v && *v ? **v : -1;
    }
    // A photo filed under `kind` with its library file.
    int64_t photo(const std::string& name, const std::optional<std::string>& kind) {
        // The file is written before the row because the hash and size in the row are taken from
        // the file on disk. The content includes the name, so photos of different names differ in
        // their bytes and hashes.
        const fs::path file = root / "Memes" / name;
        TrashEnv::write(file, "the bytes of " + name);
        auto conn = db();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, routed_kind, meme_score) "
            "VALUES (?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4, ?5, 99)");
        st->bind(1, library::hash_hex(*library::hash_file(file))).bind(2, static_cast<int64_t>(fs::file_size(file)));
        st->bind(3, "Memes/" + name).bind(4, name).bind(5, kind);
        EXPECT_TRUE(st->run());
        // Read before the artifacts insert, which would replace the connection's last row id with
        // its own.
        const int64_t id = conn.last_insert_rowid();
        // The name goes into the SQL text as it stands, so a name passed to photo() must hold no
        // single quote.
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', 'Memes/{}', {})", id,
            name, fs::file_size(file))));
        return id;
    }
    // Expects the command to fail and answers its error sentence. If the command went through, the
    // empty string returned makes the caller's comparison fail too, and the log shows what was
    // answered.
    std::string refused(Json ids) {
        auto a = c->call("recycle_memes", Json{{"photoIds", std::move(ids)}});
        EXPECT_FALSE(a) << (a ? a->dump() : "");
        return a ? "" : a.error();
    }
};

TEST(RecycleMemes, UnsureAndUnknownPhotosHoldTheWholeSelectionBack) {
    Scene s;
    // Two kinds that may be recycled are mixed in on purpose: m3 has no kind at all and m4 is a
    // screenshot. Neither is counted among those held back.
    const int64_t m1 = s.photo("a.png", "memes"), m2 = s.photo("b.png", "memes"), m3 = s.photo("c.png", std::nullopt);
    const int64_t m4 = s.photo("d.png", "screenshots");
    const int64_t unsure = s.photo("u.png", "unsure");
    const int64_t unknown1 = s.photo("k1.png", "unknown"), unknown2 = s.photo("k2.png", "unknown");

    // One photo out of five holds back the other four. The count names the one held back against
    // the whole selection, and one photo takes "is" and a single folder name.
    EXPECT_EQ(s.refused(Json{m1, m2, unsure, m3, m4}),
              fmt::format("{} 1 of the 5 selected is in Unsure. {}", kUnsure, kAdvice));
    // With both folders in the selection the count covers them together: two unknown and one
    // unsure make 3 of 3. In this case and the next the opening sentence fits the last photo held
    // back in the order sent: unsure last gives kUnsure, unknown1 last gives kUnknown.
    EXPECT_EQ(s.refused(Json{unknown1, unknown2, unsure}),
              fmt::format("{} 3 of the 3 selected are in Unsure or Unknown. {}", kUnsure, kAdvice));
    EXPECT_EQ(s.refused(Json{unsure, unknown1}),
              fmt::format("{} 2 of the 2 selected are in Unsure or Unknown. {}", kUnknown, kAdvice));
    EXPECT_EQ(s.refused(Json{unknown2}), fmt::format("{} 1 of the 1 selected is in Unknown. {}", kUnknown, kAdvice));
    // A refusal comes before any job row is written, and the four recyclable and three held back
    // photos are all still in the catalog.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 7);

    EXPECT_EQ(s.refused(Json::array()), "Nothing selected.");
    {
        // The gate's own sentence comes first, even for an empty selection.
        auto gate = jobs::begin_exclusive_change(s.c->state);
        // The gate is held until the end of this block. Without the inner scope the last check of
        // the test would meet the busy sentence instead of the one about the library folder.
        ASSERT_TRUE(gate);
        EXPECT_EQ(s.refused(Json::array()), "An import or background job is running \u2014 pause or finish it first.");
    }
    auto settings = s.c->state.settings_copy();
    // Last in the test, as the command has no library folder to work on from here. The id sent is
    // a valid meme, so the missing folder is the reason left for refusing.
    settings.library_root.reset();
    s.c->state.replace_settings(settings);
    EXPECT_EQ(s.refused(Json{m1}), "Set a library folder in Settings first.");
}

// The command only starts a job and answers its id, so files and rows are looked at after
// wait_job_final has seen the job end.
TEST(RecycleMemes, FlaggedMemesGoToTheTrashAndUndoBringsThemBack) {
    Scene s;
    const int64_t a = s.photo("a.png", "memes");
    const int64_t b = s.photo("b.png", std::nullopt);
    const int64_t keep = s.photo("keep.png", "memes");
    // 4242 is the id of no photo. The job passes over it and still ends as done, and the photo
    // without a kind goes like the flagged one.
    auto started = s.c->call("recycle_memes", Json{{"photoIds", Json{b, a, 4242}}});
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    EXPECT_EQ(testing_support::wait_job_final(
                  s.c->state, [&] { return s.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); }),
              "done");
    // The job keeps the selection as it was sent: b before a, and the unknown id 4242 still in it.
    EXPECT_EQ(Json::parse(s.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)))["selector"],
              (Json{{"op", "recycle_memes"}, {"photo_ids", Json{b, a, 4242}}}));
    EXPECT_FALSE(fs::exists(s.root / "Memes/a.png"));
    EXPECT_FALSE(fs::exists(s.root / "Memes/b.png"));
    EXPECT_TRUE(fs::exists(s.root / "Memes/keep.png"));
    // The one row left is the photo that was not selected, so the list of ids is its id alone.
    EXPECT_EQ(s.text("SELECT group_concat(id) FROM photos"), std::to_string(keep));
    EXPECT_EQ(s.text("SELECT action FROM undo_journal"), "recycle_memes");

    auto undo = s.c->call("undo_last_action_start", Json::object());
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(testing_support::wait_job_final(s.c->state,
                                              [&] {
                                                  return s.text(fmt::format("SELECT state FROM jobs WHERE id={}",
                                                                            undo->get<int64_t>()));
                                              }),
              "done");
    EXPECT_EQ(TrashEnv::read(s.root / "Memes/a.png"), "the bytes of a.png");
    // Counts rows and compares no ids, so it holds whichever ids the returned photos are given.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM photos"), 3);
}

}  // namespace massdelete_recycle_memes_test

namespace massdelete_recycle_memes_test {

// Files a scan found outside the library go to the Trash and come back with undo; a file
// inside the library, or one that is not the bytes the scan judged (grown, another file of the
// same length, a link at its name, or found by a scan that kept no hash), stays with its row.
TEST(RecycleMemeFiles, OnlyScannedFilesOutsideTheLibraryAndUnchangedSinceGo) {
    Scene s;
    const fs::path phone = s.env.first() / "phone";
    const std::vector<std::string> names = {"a.png", "grown.png", "other.png", "link.png", "older.png"};
    for (const auto& name : names) TrashEnv::write(phone / name, "bbbb");
    // Overwrites the "bbbb" the loop wrote, so a.png, the one file expected to go, has bytes of
    // its own to be known by after the undo.
    TrashEnv::write(phone / "a.png", "aaaa");
    TrashEnv::write(s.root / "Memes/inside.png", "cccc");
    // The row a scan writes: the length and hash of the bytes it judged (none from older scans).
    const auto candidate = [&](const fs::path& path, bool hashed = true) {
        // Size and hash are read from the file at the moment of the call, so the calls must come
        // before the files are changed below. When hashed is false the fourth column's parameter
        // stays unbound, which SQLite stores as NULL.
        auto conn = s.db();
        auto st = conn.prepare("INSERT INTO meme_candidates(job_id, path, bytes, score, hash) VALUES (1, ?1, ?2, 90, ?3)");
        st->bind(1, path.string()).bind(2, static_cast<int64_t>(fs::file_size(path)));
        if (hashed) st->bind(3, library::hash_hex(*library::hash_file(path)));
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    };
    const int64_t a = candidate(phone / "a.png");
    const int64_t grown = candidate(phone / "grown.png");
    const int64_t other = candidate(phone / "other.png");
    const int64_t link = candidate(phone / "link.png");
    const int64_t older = candidate(phone / "older.png", false);
    const int64_t inside = candidate(s.root / "Memes/inside.png");
    // Grows the file from the 4 bytes recorded to 28, so its length alone gives it away.
    TrashEnv::write(phone / "grown.png", "bbbb and more since the scan");
    // Still 4 bytes long, so the length agrees with the row and the hash has to tell the
    // difference.
    TrashEnv::write(phone / "other.png", "xxxx");
    // The old file must go first, as create_symlink fails on a name that is taken. The link leads
    // to older.png, whose "bbbb" is just what link.png held when its row was written, so length
    // and hash read through the link would both agree; what sets it apart is being a link.
    fs::remove(phone / "link.png");
    fs::create_symlink(phone / "older.png", phone / "link.png");

    const auto refused = [&](Json ids) {
        auto answer = s.c->call("recycle_meme_files", Json{{"candidateIds", std::move(ids)}});
        EXPECT_FALSE(answer) << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    };
    EXPECT_EQ(refused(Json::array()), "Nothing selected.");
    {
        auto gate = jobs::begin_exclusive_change(s.c->state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused(Json::array()), "An import or background job is running \u2014 pause or finish it first.");
    }
    // The list holds a string where an id is expected, so the call fails on its arguments. Only
    // the start of the sentence is compared.
    EXPECT_TRUE(refused(Json{"1"}).starts_with("invalid args `candidateIds`"));

    // The one file that may go stands between those that must stay, and 777 is the id of no row,
    // so the job has to carry on past what it refuses.
    const Json ids{grown, a, other, link, older, inside, 777};
    auto started = s.c->call("recycle_meme_files", Json{{"candidateIds", ids}});
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    testing_support::wait_job_final(s.c->state,
                                    [&] { return s.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); });
    EXPECT_EQ(Json::parse(s.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)))["selector"],
              (Json{{"candidate_ids", ids}, {"op", "recycle_meme_files"}}));
    EXPECT_FALSE(fs::exists(phone / "a.png"));
    EXPECT_EQ(TrashEnv::read(phone / "grown.png"), "bbbb and more since the scan");
    EXPECT_EQ(TrashEnv::read(phone / "other.png"), "xxxx");
    EXPECT_TRUE(fs::is_symlink(phone / "link.png"));
    EXPECT_EQ(TrashEnv::read(phone / "older.png"), "bbbb");
    EXPECT_EQ(TrashEnv::read(s.root / "Memes/inside.png"), "cccc");
    // The rows were inserted in this order, so sorting by id gives a fixed list to compare with.
    // The row of a.png is gone with its file.
    EXPECT_EQ(s.text("SELECT group_concat(id) FROM (SELECT id FROM meme_candidates ORDER BY id)"),
              fmt::format("{},{},{},{},{}", grown, other, link, older, inside));
    const Json outcome = Json::parse(s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(outcome["files_recycled"], 1);
    // The reasons are looked for in the whole outcome written out as text, so the test does not
    // depend on where in it they are kept. No reason is asked for inside.png or 777.
    const std::string said = outcome.dump();
    for (const std::string& why :
         {fmt::format("{}: the file there holds 28 bytes where the catalog records 4", (phone / "grown.png").string()),
          fmt::format("{}: the file there is not this photo", (phone / "other.png").string()),
          fmt::format("Orrerium did not send to the Trash {}", (phone / "link.png").string()),
          fmt::format("{} was not recycled: the meme scan that found it kept no record of its content",
                      (phone / "older.png").string())})
        EXPECT_NE(said.find(why), std::string::npos) << why << "\n" << said;
    EXPECT_EQ(s.text("SELECT action FROM undo_journal"), "recycle_meme_files");

    auto undo = s.c->call("undo_last_action_start", Json::object());
    ASSERT_TRUE(undo) << undo.error();
    testing_support::wait_job_final(
        s.c->state, [&] { return s.text(fmt::format("SELECT state FROM jobs WHERE id={}", undo->get<int64_t>())); });
    EXPECT_EQ(TrashEnv::read(phone / "a.png"), "aaaa");
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

// A scan of the library reached under a second name (a bind mount in a child of the test where
// it may mount, else a linked parent) lists the library's own photos as candidates under that
// name: they are shown as in the library, and recycling them sends nothing to the Trash.
TEST(RecycleMemeFiles, TheLibrarysOwnPhotosUnderASecondNameNeverLeaveAsCandidates) {
    Scene s;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        const fs::path file = s.root / "2024" / name;
        TrashEnv::write(file, std::string("meme ") + name);
        auto conn = s.db();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
            "VALUES (?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4)");
        st->bind(1, library::hash_hex(*library::hash_file(file))).bind(2, static_cast<int64_t>(fs::file_size(file)));
        st->bind(3, std::string("2024/") + name).bind(4, name);
        ASSERT_TRUE(st->run());
    }
    const auto before = testing_support::files_below(s.root);
    const fs::path point = s.env.first() / "x" / "lib";
    fs::create_directories(point);
    // Works on the library reached as `library` and answers one string, the form in_second_mount
    // takes back from the callback. The settings still name the library by its first path, while
    // the candidates are written under the second.
    const auto answer = [&](const fs::path& library) {
        testing_support::Commands own;  // the child's own command threads
        own.state.replace_settings(s.c->state.settings_copy());
        Json ids = Json::array();
        {
            auto conn = s.db();
            for (const char* name : {"a.png", "b.png", "c.png"}) {
                auto st = conn.prepare("INSERT INTO meme_candidates(job_id, path, bytes, score) VALUES (1, ?1, ?2, 90)");
                st->bind(1, (library / "2024" / name).string()).bind(2, int64_t{11});
                // This sentence is not JSON, so the parse below yields no object and the assertion
                // there prints it.
                if (!st->run()) return std::string("the candidates could not be written");
                ids.push_back(conn.last_insert_rowid());
            }
        }
        auto listed = own.call("meme_candidates_list", Json{{"offset", 0}, {"limit", 10}});
        auto started = own.call("recycle_meme_files", Json{{"candidateIds", ids}});
        // Refusing to start is as good an answer here as a job that recycles nothing, so an error
        // is recorded and not asserted on.
        Json said{{"listed", listed ? *listed : Json(listed.error())},
                  {"started", started ? Json("started") : Json(started.error())}};
        if (started) {
            const int64_t job = started->get<int64_t>();
            testing_support::wait_job_final(own.state,
                                            [&] { return s.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); });
            said["outcome"] = Json::parse(s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)), nullptr, false);
            // The commands are local to this call, so their job must have let go of the gate
            // before they are destroyed.
            testing_support::wait_gate_free(own.state);
        }
        return said.dump();
    };
    std::string said = testing_support::in_second_mount(s.root, point, answer);
    // Where no mount could be made, x becomes a link to the folder that holds the library, so
    // x/library leads to the same files. The folder x made for the mount has to be removed first,
    // or its name would be taken.
    if (testing_support::skipped(said)) {
        fs::remove_all(s.env.first() / "x");
        fs::create_directory_symlink(s.env.first(), s.env.first() / "x");
        said = answer(s.env.first() / "x" / "library");
    }
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    ASSERT_TRUE(a["listed"].is_object()) << said;
    ASSERT_EQ(a["listed"]["items"].size(), 3u) << said;
    for (const auto& item : a["listed"]["items"]) EXPECT_EQ(item["in_library"], true) << item.dump();
    // The outcome is there only when a job was started. The default of -1 makes a missing count
    // fail instead of passing for 0.
    if (a.contains("outcome")) EXPECT_EQ(a["outcome"].value("files_recycled", -1), 0) << said;
    EXPECT_EQ(testing_support::files_below(s.root), before);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

}  // namespace massdelete_recycle_memes_test

namespace massdelete_recycle_memes_test {

// The memes and screenshots folders set outside the library are the library's all the same:
// a scan that listed their files as candidates sends none of them to the Trash, while a file of
// the user's own beside them goes.
TEST(RecycleMemeFiles, FilesInTheLibrarysFoldersOutsideItNeverLeaveAsCandidates) {
    Scene s;
    const fs::path memes = s.env.first() / "Memes";
    const fs::path shots = s.env.first() / "Shots";
    const fs::path phone = s.env.first() / "phone";
    TrashEnv::write(memes / "a.png", "aaaa");
    TrashEnv::write(memes / "2024" / "b.png", "bbbb");
    TrashEnv::write(shots / "c.png", "cccc");
    TrashEnv::write(phone / "d.png", "dddd");
    // Gives the memes folder a second name, so a.png is listed twice below, once by each path. It
    // must exist before the loop, which hashes the file through it.
    fs::create_directory_symlink(memes, s.env.first() / "Memes link");
    auto settings = s.c->state.settings_copy();
    settings.memes_dir = memes.string();
    settings.screenshots_dir = shots.string();
    s.c->state.replace_settings(settings);
    Json ids = Json::array();
    for (const auto& [path, bytes] : std::vector<std::pair<fs::path, int64_t>>{{memes / "a.png", 4},
                                                                               {memes / "2024" / "b.png", 4},
                                                                               {s.env.first() / "Memes link" / "a.png", 4},
                                                                               {shots / "c.png", 4},
                                                                               {phone / "d.png", 4}}) {
        auto conn = s.db();
        // The row a scan writes: the length and hash of the bytes it judged.
        auto st = conn.prepare("INSERT INTO meme_candidates(job_id, path, bytes, score, hash) VALUES (1, ?1, ?2, 90, ?3)");
        // The length and hash agree with the file as it is now, so nothing has changed since the
        // scan and the four refusals can rest only on where the files are.
        st->bind(1, path.string()).bind(2, bytes).bind(3, library::hash_hex(*library::hash_file(path)));
        ASSERT_TRUE(st->run());
        ids.push_back(conn.last_insert_rowid());
    }
    auto started = s.c->call("recycle_meme_files", Json{{"candidateIds", ids}});
    ASSERT_TRUE(started) << started.error();
    const int64_t job = started->get<int64_t>();
    testing_support::wait_job_final(s.c->state,
                                    [&] { return s.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)); });
    EXPECT_EQ(TrashEnv::read(memes / "a.png"), "aaaa");
    EXPECT_EQ(TrashEnv::read(memes / "2024" / "b.png"), "bbbb");
    EXPECT_EQ(TrashEnv::read(shots / "c.png"), "cccc");
    EXPECT_FALSE(fs::exists(phone / "d.png"));
    const Json outcome = Json::parse(s.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)));
    // Five candidates were sent and one recycled: d.png, in a folder that is neither the library's
    // nor set as its memes or screenshots folder.
    EXPECT_EQ(outcome["files_recycled"], 1) << outcome.dump();
    EXPECT_TRUE(testing_support::library_is_consistent(s.root, s.c->state.settings_copy()));
}

}  // namespace massdelete_recycle_memes_test
