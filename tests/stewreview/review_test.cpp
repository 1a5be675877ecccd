// Steward's review surfaces through the dispatcher, as the Sort the Others page and its
// dialogs drive them: accepting photograph guesses as one step that Back one takes back, the
// deletion marks and their trip to the Trash, the repair of stamps and steps, the trainer
// deck and its filing, and the refusals of bad input.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/transfer.h"
#include "rapid/rapid.h"
#include "settings/settings.h"
#include "steward/steward_lesson.h"
#include "support/gate_wait.h"
#include "support/library_consistency.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace stewreview_review_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

// Tests compare the whole sentence, so a change to its wording or its dash has to be made here as
// well.
constexpr const char* kGateBusy = "An import or background job is running \u2014 pause or finish it first.";

// One library in a temporary place, with the command dispatcher set up on it. The order of members
// matters: `root` is built from `env`, so `env` has to come first, and it is destroyed last, after
// the commands that work on its files.
struct Scene {
    TrashEnv env;
    fs::path root = env.first() / "library";
    std::unique_ptr<testing_support::Commands> c;
    int photos = 0;
    // Judged at the end of the tests that call `check_at_end`.
    testing_support::ConsistencyCheck consistency;
    // Also turns on the checkpoint before each command; tests that leave it off pay for neither.
    bool checked = false;

    explicit Scene(bool sharing = true) {
        fs::create_directories(root);
        jobs::install_job_environment({});
        c = std::make_unique<testing_support::Commands>();
        auto s = c->state.settings_copy();
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        s.steward_sharing = sharing;
        // A threshold this high keeps the scores of 97 and below used here short of it, so cat.png
        // at 97 is still waiting in the pile with a meme guess.
        s.meme_move_threshold = 98;
        c->state.replace_settings(s);
        (void)db();
    }
    ~Scene() {
        // A job may still be working on the library when a test ends. The wait comes before the
        // consistency check and before the members are destroyed, so neither happens under a
        // running job.
        testing_support::wait_gate_free(c->state);
        // After a fatal failure the test stopped halfway, and judging the library then would only
        // add noise to the real message.
        if (checked && !::testing::Test::HasFatalFailure()) consistency.finish(root, c->state.settings_copy());
    }
    // Call it before the first command: checkpoints are skipped until it is set.
    void check_at_end() { checked = true; }
    void before_call() {
        // Takes its picture just before a command runs, through both `ok` and `refused`, so rows a
        // test plants by SQL are already in place by then.
        if (checked) consistency.checkpoint(root, c->state.settings_copy(), c->state.work_gate->load());
    }
    // The helpers below take a connection for one statement and let it go on return, so the test
    // holds none open while a command or a job writes.
    catalog::Connection db() { return std::move(*testing_support::fresh_catalog(root)); }
    void exec(const std::string& sql) {
        auto conn = db();
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    // Two layers are unpacked: a failed statement is reported with its SQL, while a query that
    // yields no value gives "<null>", which a test can compare like any other text.
    std::string text(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    // No value gives -1, which a COUNT cannot return, so a missing answer does not pass for zero.
    int64_t number(const std::string& sql) {
        auto conn = db();
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // An ordinary photograph with its library file, as the detector left it.
    int64_t photo(const std::string& name, const std::string& reasons, int64_t score, const std::string& taken_at,
                  const std::optional<std::string>& kind = std::nullopt) {
        // The folder, like year and month in the row, is fixed to May 2024 whatever `taken_at`
        // says; that argument only fills its column. Names must differ within a test, since the
        // path and the bytes both follow from them.
        const std::string rel = "2024/05 MAY/" + name;
        TrashEnv::write(root / rel, "the bytes of " + name);
        auto conn = db();
        // The verdict and the not-a-meme mark are left to their defaults and meme_routable is 1,
        // so a new photo reads "-|0|1" in `verdict`.
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, routed_kind, meme_score, "
            "meme_reasons, meme_routable) VALUES (?1, ?2, ?3, 2024, 5, ?4, ?5, ?6, ?7, ?8, 1)");
        // Hash and size come from the file just written, because recycling later compares the file
        // with its row. An invented hash would make every photo look replaced.
        st->bind(1, library::hash_hex(*library::hash_file(root / rel)));
        st->bind(2, static_cast<int64_t>(fs::file_size(root / rel))).bind(3, taken_at).bind(4, rel).bind(5, name);
        st->bind(6, kind).bind(7, score).bind(8, reasons);
        EXPECT_TRUE(st->run());
        // Read before the artifact is inserted, since that insert would make this the artifact's
        // id.
        const int64_t id = conn.last_insert_rowid();
        // The path goes into the SQL text unbound, so a photo name here must not contain a quote.
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", id, rel,
            fs::file_size(root / rel))));
        return id;
    }
    // A refusal is reported but does not stop the test; the null that comes back makes the
    // comparisons on it fail too.
    Json ok(const std::string& name, Json args = Json::object()) {
        before_call();
        auto a = c->call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // If the command succeeds after all, the answer is printed and an empty string returned, which
    // matches none of the sentences the tests expect.
    std::string refused(const std::string& name, Json args = Json::object()) {
        before_call();
        auto a = c->call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // The wait gets a query to repeat, not a state, so each look reads the job's row anew.
    std::string job_final(int64_t id) {
        return testing_support::wait_job_final(
            c->state, [&] { return text(fmt::format("SELECT state FROM jobs WHERE id={}", id)); });
    }
    // verdict|not_a_meme|routable of a photo
    std::string verdict(int64_t id) {
        // Each column needs its COALESCE, since a single NULL would turn the whole joined text
        // into NULL. "photo|1|0" is a photo accepted as a photograph, "-|0|1" one still open.
        return text(fmt::format(
            "SELECT COALESCE(sort_verdict,'-')||'|'||COALESCE(not_a_meme,'-')||'|'||COALESCE(meme_routable,'-') FROM "
            "photos WHERE id={}",
            id));
    }
};

// The scripted run of the Sort the Others page: accept, Back one, marks to the Trash and back,
// repair, the trainer deck and its filing, and a stamp left behind by a pop.
TEST(StewardReview, AScriptedRunOfThePage) {
    Scene s;
    // Four photos, one for each way through: a plain one with a recorded reason but no "#" guess,
    // one with no reasons, one guessed a meme, and a file that is turned into a video below.
    const int64_t plain1 = s.photo("beach.jpg", "no_exif", 10, "2024-05-03 10:00:00");
    const int64_t plain2 = s.photo("dog.jpg", "", 40, "2024-05-02 10:00:00");
    const int64_t meme = s.photo("cat.png", "no_exif,~caption_band,#meme", 97, "2024-05-01 10:00:00");
    const int64_t video = s.photo("clip.mp4", "", 0, "2024-05-04 10:00:00");
    s.exec(fmt::format("UPDATE photos SET is_video=1 WHERE id={}", video));
    // Only beach.jpg gets a text reading; dog.jpg has none, which is what leaves its lesson
    // without a density band.
    s.exec(fmt::format("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density, engine) VALUES "
                       "({}, 'hello', 1, 1, 0.25, 'windows-ocr')",
                       plain1));

    // ---- accept the photograph guesses: the meme guess and the video stay in the pile
    EXPECT_EQ(s.ok("steward_photograph_guesses"), (Json{{"count", 2}}));
    // Null for photoIds means every open photograph guess, here the two plain photos; a list
    // limits the step to the ids in it.
    const Json accepted =
        s.ok("steward_accept_photograph_guesses", Json{{"photoIds", nullptr}, {"surface", "sort_the_others"}});
    EXPECT_EQ(accepted["stamped"], 2);
    EXPECT_EQ(accepted["reversible"], 2);
    EXPECT_EQ(accepted["refused"], Json::array());
    // The id of the step on the Back one stack. Unstamping takes it as an argument, while popping
    // takes whatever is on top.
    const int64_t step = accepted["stack_id"].get<int64_t>();
    EXPECT_EQ(s.verdict(plain1), "photo|1|0");
    EXPECT_EQ(s.verdict(plain2), "photo|1|0");
    EXPECT_EQ(s.verdict(meme), "-|0|1");
    EXPECT_EQ(s.text("SELECT group_concat(chosen_kind||':'||source) FROM sort_corrections"),
              "photo:steward_trainer,photo:steward_trainer");
    // A density of 0.25 is the top band, never "not checked"; a photo never read has none.
    EXPECT_EQ(s.text("SELECT group_concat(chosen||':'||COALESCE(text_density_band,'-')||':'||surface, ' ') FROM "
                     "(SELECT * FROM steward_lessons ORDER BY id)"),
              "others:b20_40:sort_the_others others:-:sort_the_others");
    EXPECT_EQ(s.text("SELECT value FROM steward_meta WHERE key='lessons_taught_total'"), "2");
    // Each stamp keeps the ids of the correction and the lesson its photo produced. Taking the
    // step back has to remove exactly those rows, and these links are how they can be found.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_stamps WHERE correction_id IS NOT NULL AND lesson_id IS NOT "
                       "NULL"),
              2);
    // One entry stands for the whole step, so it has a count of 2 and no photo id; batch is null
    // because accepting moved no files.
    const Json entry = s.ok("steward_back_peek");
    EXPECT_EQ(entry, (Json{{"id", step},
                           {"kind", "accept_all"},
                           {"photo_id", nullptr},
                           {"batch", nullptr},
                           {"name", ""},
                           {"into_code", "others"},
                           {"into_display", "Photographs"},
                           {"count", 2}}));

    // ---- Back one: unstamp, then pop
    EXPECT_EQ(s.ok("steward_unstamp", Json{{"stackId", step}}), 2);
    // Unstamping puts the photos' columns back and removes the step's corrections, lessons and
    // stamps, and the counter goes down with them.
    EXPECT_EQ(s.verdict(plain1), "-|0|1");
    EXPECT_EQ(s.verdict(plain2), "-|0|1");
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM sort_corrections"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_lessons"), 0);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_stamps"), 0);
    EXPECT_EQ(s.text("SELECT value FROM steward_meta WHERE key='lessons_taught_total'"), "0");
    // Unstamping leaves the entry on the stack: the pop still returns it, equal to what the peek
    // showed earlier. After it the stack is empty, and a peek gives null rather than an error.
    EXPECT_EQ(s.ok("steward_back_pop"), entry);
    EXPECT_EQ(s.ok("steward_back_peek"), Json());
    EXPECT_EQ(s.refused("steward_unstamp", Json{{"stackId", step}}), "Nothing to go back to yet.");

    // ---- a stamp left after a pop never reaches a new step
    const Json again = s.ok("steward_accept_photograph_guesses", Json{{"photoIds", Json{plain1}}, {"surface", "x"}});
    const int64_t left = again["stack_id"].get<int64_t>();
    // The stack was empty again, yet the new step gets a higher id than the old one. Were ids used
    // again, a stamp left behind by a popped step would belong to the next step with that number.
    EXPECT_GT(left, step);
    EXPECT_EQ(s.ok("steward_back_pop")["id"], left);  // popped without unstamping: its stamp stays
    const Json next = s.ok("steward_accept_photograph_guesses", Json{{"photoIds", Json{plain2}}, {"surface", "x"}});
    const int64_t fresh = next["stack_id"].get<int64_t>();
    EXPECT_GT(fresh, left);
    // Two stamps exist at this point, one under `left` and one under `fresh`; the count of 1 shows
    // that only the named step's stamp was taken.
    EXPECT_EQ(s.ok("steward_unstamp", Json{{"stackId", fresh}}), 1);
    EXPECT_EQ(s.verdict(plain2), "-|0|1");
    EXPECT_EQ(s.verdict(plain1), "photo|1|0");  // the other step's photo is untouched
    EXPECT_EQ(s.ok("steward_back_pop")["id"], fresh);

    // ---- repair: the leftover stamp, an empty accept_all step, a dangling lesson link
    s.ok("steward_back_push", Json{{"entry", Json{{"kind", "accept_all"}, {"into_code", "others"}}}});
    // A step of another kind has no stamps by nature, and the repair must not take it for an empty
    // one.
    s.ok("steward_back_push", Json{{"entry", Json{{"kind", "mark"}, {"photo_id", plain1}}}});
    // A healthy step with a stamp, so that its lesson link can be broken next.
    const Json third = s.ok("steward_accept_photograph_guesses", Json{{"photoIds", Json{plain2}}, {"surface", "x"}});
    // With the trigger in place, deleting the lessons would not leave a link behind. Dropping it
    // first produces the damage the repair is meant to find: stamps that name lessons which are
    // gone.
    s.exec("DROP TRIGGER trg_steward_stamps_lesson_gone");
    s.exec("DELETE FROM steward_lessons");
    // The three findings are the leftover stamp, the step without stamps and the third step's
    // broken link. The first two are removed, and the link is cleared while its stamp stays. The
    // leftover stamp's link is broken as well, but it goes with the stamp and is not counted
    // again.
    EXPECT_EQ(s.ok("steward_stamps_repair"),
              (Json{{"found", 3}, {"removed", 2}, {"steps_cleared", 1}, {"unlinked", 1}}));
    // A second run finds nothing, so the repair can be repeated without further changes.
    EXPECT_EQ(s.ok("steward_stamps_repair"),
              (Json{{"found", 0}, {"removed", 0}, {"steps_cleared", 0}, {"unlinked", 0}}));
    // The repair also puts the dropped trigger back, not only the rows.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM sqlite_master WHERE name='trg_steward_stamps_lesson_gone'"), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_back_stack WHERE kind='mark'"), 1);
    // Clearing the link kept the stamp usable: the step can still be taken back without its
    // lesson.
    EXPECT_EQ(s.ok("steward_unstamp", Json{{"stackId", third["stack_id"]}}), 1);

    // ---- marks: mark twice, list, recycle as one job, settle, undo brings it back
    EXPECT_EQ(s.ok("steward_mark", Json{{"photoId", plain2}, {"surface", "batch_review"}}), 1);
    // Marking a photo again adds no second mark, and the surface of the first one is kept.
    EXPECT_EQ(s.ok("steward_mark", Json{{"photoId", plain2}, {"surface", "other"}}), 1);
    EXPECT_EQ(s.text("SELECT surface FROM steward_marks"), "batch_review");
    const Json marks = s.ok("steward_marks_list");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0]["name"], "dog.jpg");
    // No thumbnail was recorded for this photo, so the field is null instead of a path to a file
    // that is not there.
    EXPECT_EQ(marks[0]["thumb"], nullptr);
    EXPECT_EQ(marks[0]["path"], (s.root / "2024/05 MAY/dog.jpg").string());
    // The command answers with a job id while the work goes on, so the file may be looked at only
    // after the job has reached its final state.
    const int64_t job = s.ok("steward_marks_recycle_start").get<int64_t>();
    EXPECT_EQ(s.job_final(job), "done");
    EXPECT_FALSE(fs::exists(s.root / "2024/05 MAY/dog.jpg"));
    EXPECT_EQ(s.ok("steward_marks_settle"), 0);
    EXPECT_EQ(s.ok("steward_marks_list"), Json::array());
    // With no marks left a new start is refused outright, so no empty job is made.
    EXPECT_EQ(s.refused("steward_marks_recycle_start"), "Nothing marked for deletion.");
    // Undo is a job too, with the same wait; the bytes are compared afterwards to show that the
    // same file came back, not just one of that name.
    const int64_t undo = s.ok("undo_last_action_start").get<int64_t>();
    EXPECT_EQ(s.job_final(undo), "done");
    EXPECT_EQ(TrashEnv::read(s.root / "2024/05 MAY/dog.jpg"), "the bytes of dog.jpg");

    // ---- the trainer deck, hardest and newest, and its filing
    const Json hardest = s.ok("trainer_deck", Json{{"order", " hardest "}, {"exclude", Json::array()}, {"limit", 10}});
    // The order is trimmed, so " hardest " is accepted and returned in its clean form.
    EXPECT_EQ(hardest["order"], "hardest");
    std::vector<std::string> names;
    for (const auto& card : hardest["cards"]) names.push_back(card["name"]);
    // beach.jpg was confirmed a photograph (not a meme) and the video never sorts.
    EXPECT_EQ(names, (std::vector<std::string>{"cat.png", "dog.jpg"}));
    // The card names a guess even though the score of 97 is below the threshold of 98; it is the
    // "#meme" in the reasons that marks it.
    EXPECT_EQ(hardest["cards"][0]["suggestion"],
              (Json{{"code", "memes"}, {"display", "Memes"}, {"score", 97}, {"threshold", 98}}));
    // Photos that can still be filed and photos left out are counted apart: two cards remain, and
    // beach.jpg and the clip are the two skipped.
    EXPECT_EQ(hardest["remaining"], 2);
    EXPECT_EQ(hardest["skipped"], 2);
    // The order is trimmed but not matched without regard to case: "Hardest" is unknown and falls
    // back to newest. A limit of 0 is raised to 1, so one card comes: dog.jpg, a day newer than
    // cat.png.
    const Json newest =
        s.ok("trainer_deck", Json{{"order", "Hardest"}, {"exclude", Json{plain1}}, {"limit", 0}});
    EXPECT_EQ(newest["order"], "newest");
    ASSERT_EQ(newest["cards"].size(), 1u);
    EXPECT_EQ(newest["cards"][0]["name"], "dog.jpg");
    EXPECT_EQ(s.ok("trainer_page_size"), 24);

    // Answering "others" for a photo in the pile changes its record and not its place: no move, no
    // batch, and so nothing to undo. `agreed` is null, not false, when the choice differs from the
    // guess.
    const Json filed = s.ok("trainer_file", Json{{"photoId", meme}, {"categoryCode", " others "}});
    EXPECT_EQ(filed, (Json{{"moved", false}, {"batch", 0}, {"undoable", false}, {"taught", true}, {"agreed", nullptr},
                           {"display", "Photographs"}}));
    // The training event keeps the guess beside the choice, with the score as a share: 97 becomes
    // 0.97.
    EXPECT_EQ(s.text("SELECT domain||'|'||chosen_category||'|'||model_guess||'|'||ROUND(model_confidence,2) FROM "
                     "training_events"),
              "orrerium.sort|others|memes|0.97");
    // Looked up by name because recycling deleted the row and the undo made it again, so the id
    // from the start of the test need not hold any more.
    const int64_t dog = s.number("SELECT id FROM photos WHERE original_name='dog.jpg'");
    // The repair removed beach.jpg's leftover stamp but not its verdict, so the photo still counts
    // as confirmed and cannot be filed as a meme.
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", plain1}, {"categoryCode", "memes"}}),
              "beach.jpg: you marked this as not a meme");
    // A filing that moves the file has a batch number above zero, which is what makes it undoable.
    // `agreed` is null here because dog.jpg had no guess to agree with.
    const Json moved = s.ok("trainer_file", Json{{"photoId", dog}, {"categoryCode", "memes"}});
    EXPECT_EQ(moved["moved"], true);
    EXPECT_EQ(moved["undoable"], true);
    EXPECT_EQ(moved["agreed"], nullptr);
    EXPECT_GT(moved["batch"].get<int64_t>(), 0);
    EXPECT_EQ(s.text(fmt::format("SELECT routed_kind FROM photos WHERE id={}", dog)), "memes");
}

TEST(StewardReview, TheReviewDeckGroupsThePileByGuessAndFilesWithItsSurface) {
    Scene s;
    // The score of 140 is above the scale on purpose; the deck has to show it as 100.
    const int64_t shot = s.photo("screen.png", "ui_chrome,#screenshot", 140, "2024-05-04 10:00:00");
    const int64_t meme = s.photo("cat.png", "no_exif,#meme", 90, "2024-05-03 10:00:00");
    // Two guesses in one list: "#unsure" comes first, and the photo is counted under the
    // photographs in spite of the "#meme" after it.
    const int64_t plain = s.photo("beach.jpg", "#unsure,#meme", 30, "2024-05-02 10:00:00");
    const int64_t marked = s.photo("marked.png", "#meme", 90, "2024-05-01 10:00:00");
    // A photo marked for deletion leaves the pile. Without this the memes tab would count 2.
    s.ok("steward_mark", Json{{"photoId", marked}, {"surface", "sort_the_others"}});
    const std::string hash = s.text(fmt::format("SELECT hash FROM photos WHERE id={}", meme));
    // The thumbnail is named after the photo's hash, in a folder named after the first two
    // characters of it.
    const fs::path thumb = s.root / ".orrerium" / "thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    TrashEnv::write(thumb, "jpeg");
    {
        // The deck shows a thumbnail that has a file and a record, so both are made. The block
        // closes this connection before the deck is asked for.
        auto conn = catalog::open_catalog(s.root);
        ASSERT_TRUE(conn) << conn.error();
        testing_support::record_derived_copy(*conn, s.root, meme, "thumb",
                                             ".orrerium/thumbs/" + hash.substr(0, 2) + "/" + hash + ".jpg");
    }

    // Three odd values at once: an unknown category falls back to the first tab, an offset of -5
    // becomes 0, and a limit of 0 becomes 1.
    const Json deck = s.ok("steward_review_deck", Json{{"category", "nothing"}, {"offset", -5}, {"limit", 0}});
    EXPECT_EQ(deck["tabs"], (Json::parse(R"([{"code":"memes","display":"Memes","count":1},
        {"code":"screenshots","display":"Screenshots","count":1},{"code":"others","display":"Photographs","count":1}])")));
    EXPECT_EQ(deck["category"], "memes");
    EXPECT_EQ(deck["total"], 1);
    EXPECT_EQ(deck["offset"], 0);
    ASSERT_EQ(deck["items"].size(), 1u);
    EXPECT_EQ(deck["items"][0]["photo_id"], meme);
    EXPECT_EQ(deck["items"][0]["thumb"], thumb.string());
    // Of "no_exif,#meme" only the first is a reason in words; the "#" entry is the guess itself
    // and gets no line.
    EXPECT_EQ(deck["items"][0]["why"].size(), 1u);
    const Json shots = s.ok("steward_review_deck", Json{{"category", "screenshots"}, {"offset", 0}, {"limit", 10}});
    EXPECT_EQ(shots["items"][0]["thumb"], nullptr);
    EXPECT_EQ(shots["items"][0]["score"], 100);
    EXPECT_EQ(shots["items"][0]["threshold"], 98);
    // An offset past the end is pulled back to the total, here from 9 to 1, and gives an empty
    // page rather than an error.
    const Json others = s.ok("steward_review_deck", Json{{"category", "others"}, {"offset", 9}, {"limit", 10}});
    EXPECT_EQ(others["offset"], 1);
    EXPECT_EQ(others["items"], Json::array());
    // The choices carry their number keys: the photographs come first with 1, and "unknown" closes
    // the list with 0.
    const Json choices = deck["choices"];
    EXPECT_EQ(choices[0]["code"], "others");
    EXPECT_EQ(choices[0]["key"], 1);
    EXPECT_EQ(choices.back()["code"], "unknown");
    EXPECT_EQ(choices.back()["key"], 0);

    // The surface lands on the lesson this filing queued, not on an older one.
    s.exec("INSERT INTO steward_lessons(chosen, day, surface) VALUES ('memes', '2024-01-01', 'batch_review')");
    // The row planted above has a surface of its own. If the filing set the surface on all lessons
    // or on the wrong one, "batch_review" would be gone from the list below.
    const Json out = s.ok("steward_review_file",
                          Json{{"photoId", shot}, {"categoryCode", "screenshots"}, {"surface", "mass_confirm"}});
    EXPECT_EQ(out["agreed"], true);
    // The inner query fixes the order by id, since group_concat alone promises none.
    EXPECT_EQ(s.text("SELECT group_concat(surface) FROM (SELECT surface FROM steward_lessons ORDER BY id)"),
              "batch_review,mass_confirm");
    s.ok("steward_review_file", Json{{"photoId", plain}, {"categoryCode", "unknown"}, {"surface", "mass_confirm"}});
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_lessons"), 2);  // "unknown" queues no lesson
}

TEST(StewardReview, BadInputIsRefusedWithASentenceAndChangesNothing) {
    Scene s;
    const int64_t plain = s.photo("beach.jpg", "", 10, "2024-05-03 10:00:00");
    const int64_t loose = s.photo("loose.jpg", "", 10, "2024-05-02 10:00:00");

    // Back one reverses only its four kinds, byte for byte.
    for (const char* kind : {"Mark", "filing ", "delete_all", ""})
        EXPECT_EQ(s.refused("steward_back_push", Json{{"entry", Json{{"kind", kind}, {"photo_id", 7}}}}),
                  fmt::format("\u201c{}\u201d is not something Back one can reverse.", kind));
    // Checked after all four refusals, so none of them may have left an entry before its kind was
    // looked at.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_back_stack"), 0);
    // A count that is given but null is refused, while one left out is filled in with 1.
    EXPECT_NE(s.refused("steward_back_push", Json{{"entry", Json{{"kind", "mark"}, {"count", nullptr}}}}), "");
    EXPECT_NE(s.refused("steward_back_push", Json{{"entry", Json{{"photo_id", 7}}}}), "");
    // An entry may also come as a plain list, read by position: kind, photo id, batch, name.
    // Fields past the end of the list get their defaults, so the texts are empty and the count is
    // 1.
    const int64_t pushed = s.ok("steward_back_push", Json{{"entry", Json{"pass", 7, nullptr, "a.jpg"}}}).get<int64_t>();
    EXPECT_EQ(s.ok("steward_back_peek"), (Json{{"id", pushed}, {"kind", "pass"}, {"photo_id", 7}, {"batch", nullptr},
                                                {"name", "a.jpg"}, {"into_code", ""}, {"into_display", ""},
                                                {"count", 1}}));
    s.ok("steward_back_pop");
    // The id is higher than that of the entry just popped, so ids are not reused here either, and
    // a count of -3 is raised to 1.
    EXPECT_GT(s.ok("steward_back_push", Json{{"entry", Json{{"kind", "mark"}, {"count", -3}}}}).get<int64_t>(), pushed);
    EXPECT_EQ(s.ok("steward_back_peek")["count"], 1);

    // Unknown photo ids are passed over, each with its sentence; a hostile surface is stored tamed.
    const Json out = s.ok("steward_accept_photograph_guesses",
                          Json{{"photoIds", Json{4242, plain, 4242}}, {"surface", "x'); DROP TABLE photos; --"}});
    // One bad id does not stop the others: beach.jpg is stamped, and 4242, though listed twice, is
    // reported once.
    EXPECT_EQ(out["stamped"], 1);
    EXPECT_EQ(out["refused"],
              (Json::array({Json{{"name", "photo 4242"}, {"why", "There is no photo 4242 in the catalog."}}})));
    // A surface that is not on the known list is replaced by "sort_the_others" as a whole, not cut
    // down or escaped.
    EXPECT_EQ(s.text("SELECT surface FROM steward_lessons"), "sort_the_others");
    EXPECT_EQ(s.refused("steward_mark", Json{{"photoId", 4242}, {"surface", "x"}}),
              "There is no photo 4242 in the catalog.");
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", 4242}, {"categoryCode", "memes"}}),
              "There is no photo 4242 in the catalog.");
    // The code is trimmed before it is looked up, so the sentence quotes an empty name rather than
    // two blanks.
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", loose}, {"categoryCode", "  "}}),
              "Orrerium has no category called \u201c\u201d.");
    // "raw" is a known category, so it gets a sentence of its own instead of the one for unknown
    // codes.
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", loose}, {"categoryCode", "raw"}}),
              "\u201cRAW files\u201d describes a kind of file, not a place to keep one \u2014 no photo can be moved there.");
    // Ids must be whole numbers; 1.5 is refused and not rounded.
    EXPECT_NE(s.refused("trainer_deck", Json{{"order", "newest"}, {"exclude", Json{1.5}}, {"limit", 5}}), "");

    // A held gate gives its sentence and nothing is written.
    {
        // The gate stays taken for as long as this object lives, so it is released at the end of
        // the block and the commands after it run again.
        auto gate = jobs::begin_exclusive_change(s.c->state);
        ASSERT_TRUE(gate);
        // Counted while the gate is held, and compared after the four refusals to show that none
        // of them wrote a correction.
        const int64_t corrections = s.number("SELECT COUNT(*) FROM sort_corrections");
        EXPECT_EQ(s.refused("steward_accept_photograph_guesses", Json{{"photoIds", nullptr}, {"surface", "x"}}),
                  kGateBusy);
        EXPECT_EQ(s.refused("steward_unstamp", Json{{"stackId", 1}}), kGateBusy);
        EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", plain}, {"categoryCode", "memes"}}), kGateBusy);
        // The missing index is a marker: a repair that started before asking for the gate could
        // have created it again, and the count below would be 1.
        s.exec("DROP INDEX IF EXISTS idx_steward_stamps_lesson");
        EXPECT_EQ(s.refused("steward_stamps_repair"), kGateBusy);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_steward_stamps_lesson'"), 0);
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM sort_corrections"), corrections);
    }

    // A full lesson queue gives its sentence to nobody and loses nothing: the filing stands.
    s.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
           "INSERT INTO steward_lessons(chosen, day) SELECT 'memes', '2024-01-01' FROM n");
    // The queue already held the lesson from the accepted photo, so its size is read here and not
    // assumed to be 20000.
    const int64_t held = s.number("SELECT COUNT(*) FROM steward_lessons");
    const int64_t taught = s.number("SELECT COALESCE(MAX(CAST(value AS INTEGER)),0) FROM steward_meta WHERE "
                                    "key='lessons_taught_total'");
    const int64_t other = s.photo("other.jpg", "", 10, "2024-05-01 10:00:00");
    // `taught` is true because the correction was recorded, although the full queue took no
    // lesson. The row count and the counter of lessons taught both stay as they were.
    EXPECT_EQ(s.ok("trainer_file", Json{{"photoId", other}, {"categoryCode", "others"}})["taught"], true);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM steward_lessons"), held);
    EXPECT_EQ(s.number("SELECT COALESCE(MAX(CAST(value AS INTEGER)),0) FROM steward_meta WHERE "
                       "key='lessons_taught_total'"),
              taught);
    {
        // Asked directly, the queue does return its error, which shows that the filing above
        // really met a full queue and did not report it.
        auto conn = s.db();
        steward_lesson::LessonInput lesson;
        lesson.chosen = "memes";
        EXPECT_EQ(steward_lesson::queue_lesson(conn, true, lesson).error(), steward_lesson::kQueueFull);
    }

    // Without a vault every review command says so before it reads anything.
    auto settings = s.c->state.settings_copy();
    // The catalog and files are still on disk; only the setting that points to them is cleared,
    // and the commands have to go by the setting.
    settings.library_root.reset();
    s.c->state.replace_settings(settings);
    // Apart from the missing library these calls have well-formed arguments, so the sentence
    // cannot come from a check of the input.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"steward_review_deck", Json{{"category", ""}, {"offset", 0}, {"limit", 1}}},
             {"steward_marks_list", Json::object()},
             {"steward_back_peek", Json::object()},
             {"steward_photograph_guesses", Json::object()},
             {"steward_stamps_repair", Json::object()},
             {"steward_accept_photograph_guesses", Json{{"photoIds", nullptr}, {"surface", "x"}}},
             {"steward_review_file", Json{{"photoId", plain}, {"categoryCode", "memes"}, {"surface", "x"}}}})
        EXPECT_EQ(s.refused(name, args), "Open a vault first.") << name;
    // The trainer deck has different wording for the same state, so it is kept out of the table
    // above.
    EXPECT_EQ(s.refused("trainer_deck", Json{{"order", ""}, {"exclude", Json::array()}, {"limit", 1}}),
              "Set a library folder in Settings first.");
}

TEST(StewardReview, TakingAStepBackAndFilingFollowTheirRules) {
    Scene s(/*sharing=*/true);
    const int64_t a = s.photo("a.jpg", "", 10, "2024-05-03 10:00:00");
    const int64_t b = s.photo("b.jpg", "", 10, "2024-05-03 10:00:00");
    // Given the newest date first and then emptied: if the old date or the row order still
    // counted, this photo would not come last.
    const int64_t undated = s.photo("c.jpg", "", 10, "2024-05-09 10:00:00");
    s.exec(fmt::format("UPDATE photos SET taken_at='' WHERE id={}", undated));
    // This and the next three are each kept out of the pile for a different reason: a raw file, a
    // photo linked to a raw file, one confirmed not a meme, and one already filed.
    const int64_t raw = s.photo("d.CR2", "", 10, "2024-05-05 10:00:00");
    const int64_t linked = s.photo("e.jpg", "", 10, "2024-05-05 10:00:00");
    s.exec(fmt::format("UPDATE photos SET raw_linked=1 WHERE id={}", linked));
    const int64_t kept = s.photo("f.jpg", "", 10, "2024-05-05 10:00:00");
    s.exec(fmt::format("UPDATE photos SET not_a_meme=1 WHERE id={}", kept));
    const int64_t filed = s.photo("g.jpg", "", 10, "2024-05-05 10:00:00", "memes");

    // The pile: same capture time by descending id, an empty capture time last; nothing that never sorts.
    const Json deck = s.ok("steward_review_deck", Json{{"category", "others"}, {"offset", 0}, {"limit", 50}});
    std::vector<int64_t> order;
    for (const auto& item : deck["items"]) order.push_back(item["photo_id"]);
    // `a` and `b` share a capture time, so the higher id comes first, which makes the order the
    // same on every call.
    EXPECT_EQ(order, (std::vector<int64_t>{b, a, undated}));
    (void)raw, (void)filed;

    // Unstamp twice without a pop: the second removes the entry, the third finds nothing.
    const Json step = s.ok("steward_accept_photograph_guesses", Json{{"photoIds", Json{a, b}}, {"surface", "x"}});
    // The photo goes but its correction and stamp were written by the step, so the unstamp has to
    // cope with a stamp whose photo no longer exists.
    s.exec(fmt::format("DELETE FROM photos WHERE id={}", b));  // gone from the library meanwhile
    // Only the photo still there is counted as put back, yet the corrections of both are removed.
    EXPECT_EQ(s.ok("steward_unstamp", Json{{"stackId", step["stack_id"]}}), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM sort_corrections"), 0);
    // This call is refused, but it still removes the used-up entry from the stack, as the empty
    // peek after it shows. Without that, Back one would stay stuck on a step with nothing left to
    // reverse.
    EXPECT_EQ(s.refused("steward_unstamp", Json{{"stackId", step["stack_id"]}}),
              "That step was already put back. Press Back one again to go back one more.");
    EXPECT_EQ(s.ok("steward_back_peek"), Json());
    EXPECT_EQ(s.refused("steward_unstamp", Json{{"stackId", step["stack_id"]}}), "Nothing to go back to yet.");
    // A deletion mark has no stamps. Unstamping must refuse it without removing it, unlike the
    // used-up accept step above.
    const int64_t mark = s.ok("steward_back_push", Json{{"entry", Json{{"kind", "mark"}, {"photo_id", a}}}});
    EXPECT_EQ(s.refused("steward_unstamp", Json{{"stackId", mark}}), "Nothing to go back to yet.");
    EXPECT_EQ(s.ok("steward_back_peek")["id"], mark);

    // A deletion mark whose photo went another way is dropped at the next count.
    EXPECT_EQ(s.ok("steward_mark", Json{{"photoId", undated}, {"surface", "sort_the_others"}}), 1);
    s.exec(fmt::format("DELETE FROM photos WHERE id={}", undated));
    EXPECT_EQ(s.ok("steward_marks_count"), 0);
    // Taking the mark off a photo that has none is not an error.
    EXPECT_EQ(s.ok("steward_unmark", Json{{"photoId", 4242}}), 0);

    // Boarding passes teach nothing but leave a training event; a category of the user's own
    // likewise, once it is switched on and has a folder.
    const Json pass = s.ok("trainer_file", Json{{"photoId", a}, {"categoryCode", "boarding_passes"}});
    // `taught` and `moved` are independent: a boarding pass is filed in its folder and recorded as
    // an event, yet no sort correction follows from it.
    EXPECT_EQ(pass["taught"], false);
    EXPECT_EQ(pass["moved"], true);
    // One category that works and two that must be refused: "bills" has a folder of two blanks,
    // which counts as none, and "old" is switched off.
    s.exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) VALUES "
           "('receipts', 'Receipts', 'Receipts', 'move', 0, 1), ('bills', 'Bills', '  ', 'move', 0, 1), "
           "('old', 'Old things', 'Old', 'move', 0, 0)");
    const int64_t h = s.photo("h.jpg", "#meme", 60, "2024-05-05 10:00:00");
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", h}, {"categoryCode", "bills"}}),
              "\u201cBills\u201d has no folder, so there is nowhere to put this photo.");
    EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", h}, {"categoryCode", "old"}}),
              "\u201cOld things\u201d is switched off, so nothing is filed there. Turn it back on under Settings, then "
              "try again.");
    const Json own = s.ok("trainer_file", Json{{"photoId", h}, {"categoryCode", "receipts"}});
    // `batch` is compared with itself, since its number is not fixed; all the other fields are
    // checked by value.
    EXPECT_EQ(own, (Json{{"moved", true}, {"batch", own["batch"]}, {"undoable", true}, {"taught", false},
                         {"agreed", nullptr}, {"display", "Receipts"}}));
    // The guess column is empty for the boarding pass because a.jpg had none, while h.jpg keeps
    // its "memes" guess beside the different choice.
    EXPECT_EQ(s.text("SELECT group_concat(chosen_category||':'||COALESCE(model_guess,'-'), ' ') FROM "
                     "(SELECT * FROM training_events ORDER BY id)"),
              "boarding_passes:- receipts:memes");
    // A lesson is queued for the user's own category although `taught` was false. The three flags
    // are 0 because h.jpg came from the pile and not out of a category folder.
    EXPECT_EQ(s.text("SELECT chosen||':'||was_in_a_category_folder||already_in_chosen||was_in_unknown FROM "
                     "steward_lessons ORDER BY id DESC LIMIT 1"),
              "receipts:000");
}

// A meme in the memes archive has no category (archiving clears it) but is sorted: every way
// of answering "Photographs" for the pile leaves it where it is, and Back one of such a step
// puts back everything the step changed.
TEST(StewardReview, AnsweringPhotographsLeavesArchivedMemesInTheArchive) {
    // The archived meme can be reached in two ways: with no list the command picks the photos
    // itself and must pass it over; with a list the caller names it and it must still be left
    // alone.
    const struct {
        const char* how;
        bool by_id;
    } cases[] = {{"accept every photograph guess", false}, {"confirm the photographs, or the library choice", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.how);
        // A new library for each case, so the verdicts and stamps of the first cannot help the
        // second to pass.
        Scene s;
        s.check_at_end();
        const int64_t plain = s.photo("beach.jpg", "", 10, "2024-05-03 10:00:00");
        const int64_t meme = s.photo("funny.png", "", 10, "2024-05-04 10:00:00");
        // Only a photo already filed under memes can go on to the archive, so the filing comes
        // first. It also leaves a correction, which is why the count is taken after it.
        s.ok("trainer_file", Json{{"photoId", meme}, {"categoryCode", "memes"}});
        const Json archived = s.ok("memes_archive_selected", Json{{"photoIds", Json{meme}}});
        ASSERT_EQ(archived["moved"], 1) << archived.dump();
        // The path is read from the row after archiving, and later compared again to prove that
        // the file did not move.
        const std::string archived_at =
            s.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", meme));
        ASSERT_TRUE(fs::is_regular_file(s.root / archived_at)) << archived_at;
        ASSERT_NE(archived_at.find("Memes Archive"), std::string::npos) << archived_at;
        // Taken after archiving and before the step; the archive date is part of it, so a step
        // that clears the date would be noticed even if the file stayed put.
        const std::string meme_before = s.text(fmt::format(
            "SELECT COALESCE(sort_verdict,'-')||'|'||COALESCE(meme_archived_at,'-')||'|'||COALESCE(not_a_meme,'-') "
            "FROM photos WHERE id={}",
            meme));
        const std::string plain_before = s.verdict(plain);
        const int64_t corrections_before = s.number("SELECT COUNT(*) FROM sort_corrections");

        // Neither the pile, the review deck nor the trainer's deck offers the archived meme.
        EXPECT_EQ(s.ok("steward_photograph_guesses")["count"], 1);
        const Json deck = s.ok("steward_review_deck", Json{{"category", "others"}, {"offset", 0}, {"limit", 50}});
        for (const auto& item : deck["items"]) EXPECT_EQ(item["photo_id"], plain) << deck.dump();
        const Json cards = s.ok("trainer_deck", Json{{"order", "newest"}, {"exclude", Json::array()}, {"limit", 24}});
        // The count makes the loop below meaningful: on an empty deck a loop that only looks for
        // the meme would pass without checking anything.
        EXPECT_EQ(cards["remaining"], 1);
        for (const auto& card : cards["cards"]) EXPECT_NE(card["photo_id"], meme) << cards.dump();

        // A null Json and a list with both ids are the two forms of the argument; the second
        // deliberately names the archived meme.
        const Json ids = k.by_id ? Json{plain, meme} : Json();
        const Json step = s.ok("steward_accept_photograph_guesses", Json{{"photoIds", ids}, {"surface", "x"}});
        // One in both cases, even where two ids were sent: the archived meme gets no stamp, so
        // Back one has nothing of it to undo.
        EXPECT_EQ(step["stamped"], 1) << step.dump();
        EXPECT_EQ(s.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", meme)), archived_at);
        EXPECT_TRUE(fs::is_regular_file(s.root / archived_at));
        EXPECT_EQ(s.text(fmt::format(
                      "SELECT COALESCE(sort_verdict,'-')||'|'||COALESCE(meme_archived_at,'-')||'|'||"
                      "COALESCE(not_a_meme,'-') FROM photos WHERE id={}",
                      meme)),
                  meme_before);
        EXPECT_EQ(s.verdict(plain), "photo|1|0");

        // Back one: the step's verdicts and corrections are gone again, and nothing moved.
        EXPECT_EQ(s.ok("steward_unstamp", Json{{"stackId", step["stack_id"]}}), 1);
        // Compared with what was read before the step, not with fixed values, so the whole state
        // has to return.
        EXPECT_EQ(s.verdict(plain), plain_before);
        // The correction from filing the meme was there before and must remain; only the step's
        // own one goes.
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM sort_corrections"), corrections_before);
        EXPECT_EQ(s.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", meme)), archived_at);
        EXPECT_EQ(s.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", plain)), "2024/05 MAY/beach.jpg");
        EXPECT_TRUE(fs::is_regular_file(s.root / "2024/05 MAY/beach.jpg"));
    }
}

// Photos marked for deletion go to the Trash only while their file is the one their row means:
// a file whose bytes or length changed since (replaced by another picture of the same name)
// stays where it is, with its row, and the job says why.
TEST(StewardReview, MarkedPhotosGoToTheTrashOnlyAsTheirRowsMeanThem) {
    Scene s;
    s.check_at_end();
    // Three marked photos, of which only this one keeps its file; the other two differ from their
    // rows in one way each.
    const int64_t same = s.photo("same.jpg", "", 10, "2024-05-03 10:00:00");
    const int64_t other = s.photo("other.jpg", "", 10, "2024-05-03 10:00:00");
    const int64_t longer = s.photo("longer.jpg", "", 10, "2024-05-03 10:00:00");
    for (int64_t id : {same, other, longer})
        s.ok("steward_mark", Json{{"photoId", id}, {"surface", "sort_the_others"}});
    // Said before the files change, since the next command takes a checkpoint and would find files
    // that do not match their rows.
    s.consistency.opt_out("the test replaces two photos' files behind the catalog's back");
    // The new text is as long as the old one, so a comparison of sizes sees no difference and only
    // the content can give it away.
    TrashEnv::write(s.root / "2024/05 MAY/other.jpg", "the bytes of XXXXX.jpg");  // same length
    TrashEnv::write(s.root / "2024/05 MAY/longer.jpg", "another picture altogether");

    const int64_t job = s.ok("steward_marks_recycle_start").get<int64_t>();
    // The job still ends as "done": files it leaves in place do not make it fail or stop it from
    // recycling the rest.
    EXPECT_EQ(s.job_final(job), "done");
    EXPECT_FALSE(fs::exists(s.root / "2024/05 MAY/same.jpg"));
    EXPECT_EQ(TrashEnv::read(s.root / "2024/05 MAY/other.jpg"), "the bytes of XXXXX.jpg");
    EXPECT_EQ(TrashEnv::read(s.root / "2024/05 MAY/longer.jpg"), "another picture altogether");
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id IN ({}, {})", other, longer)), 2);
    EXPECT_EQ(s.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", same)), 0);
    // Progress and error are joined because the test only asks that both names are reported, not
    // in which of the two columns.
    const std::string said = s.text(fmt::format("SELECT COALESCE(progress_json,'')||' '||COALESCE(error,'') FROM jobs WHERE id={}", job));
    EXPECT_NE(said.find("other.jpg"), std::string::npos) << said;
    EXPECT_NE(said.find("longer.jpg"), std::string::npos) << said;
}

// Sort the Others refuses a category of the user's own with the Sorting page's sentence, for
// every reason there is, and moves nothing.
TEST(StewardReview, TheTrainerRefusesACategoryAsTheSortingPageDoes) {
    Scene s;
    s.check_at_end();
    const int64_t h = s.photo("h.jpg", "", 10, "2024-05-05 10:00:00");
    s.exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) VALUES "
           "('bills', 'Bills', '  ', 'move', 0, 1), ('old', 'Old things', 'Old', 'move', 0, 0)");
    // A blank folder, a category switched off, and a code that does not exist.
    for (const char* code : {"bills", "old", "nosuch"}) {
        SCOPED_TRACE(code);
        auto conn = s.db();
        // The expected sentence is taken from the sorting page's own check at run time, so this
        // test fails if the two differ but not if the wording changes in both.
        auto sorting_page = rapid::hand_filing_refusal(conn, code);
        // The first part says the query worked, the second that there is a refusal; both are
        // needed before the sentence can be read out below.
        ASSERT_TRUE(sorting_page && *sorting_page);
        EXPECT_EQ(s.refused("trainer_file", Json{{"photoId", h}, {"categoryCode", code}}), **sorting_page);
    }
    // Checked once after all three refusals, since none of them may have moved the photo.
    EXPECT_EQ(s.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", h)), "2024/05 MAY/h.jpg");
}

TEST(StewardLesson, BandsAndTextDensity) {
    using steward_lesson::band_for;
    using steward_lesson::text_density_band;
    // Each band includes its lower edge and stops short of the next: 0.2 is already "b20_40", 0.94
    // is still "b80_95", and 0.95 begins the last one.
    const std::vector<std::pair<float, std::string_view>> bands{
        {0.0f, "lt20"},   {0.19f, "lt20"},  {0.2f, "b20_40"}, {0.4f, "b40_60"}, {0.6f, "b60_80"},
        {0.8f, "b80_95"}, {0.94f, "b80_95"}, {0.95f, "gte95"}, {1.0f, "gte95"}};
    for (const auto& [v, band] : bands) EXPECT_EQ(band_for(v), band) << v;
    // A share worked out by division has to land on the same side of the edge as the literal 0.2,
    // or a score of exactly 20 would drop a band.
    EXPECT_EQ(band_for(20.0f / 100.0f), "b20_40");
    // Comparisons with NaN are false, so a test for "below 0 or above 1" alone would let it
    // through; it has to give no band.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<std::optional<float>, std::optional<std::string_view>>> densities{
        // The band that holds the share of the frame under text: 5 % is less than 20 %.
        {0.05f, "lt20"},        {0.19f, "lt20"},     {0.25f, "b20_40"},           {0.9f, "b80_95"}, {0.0f, "lt20"},
        {1.0f, "gte95"},        {1.01f, std::nullopt}, {-0.01f, std::nullopt}, {nan, std::nullopt},
        {std::nullopt, std::nullopt}};
    // The -99 only appears in a failure message, in place of a missing density.
    for (const auto& [d, band] : densities) EXPECT_EQ(text_density_band(d), band) << (d ? *d : -99.0f);
    EXPECT_EQ(steward_lesson::stored_surface(std::nullopt), std::nullopt);
    EXPECT_EQ(steward_lesson::stored_surface("batch_review"), "batch_review");
    // Surfaces match by exact case, so the capital makes this one unknown and it gets the default.
    // No surface at all stays empty and is not given the default.
    EXPECT_EQ(steward_lesson::stored_surface("Mass_confirm"), "sort_the_others");
}

}  // namespace stewreview_review_test
