// The Sorting page's commands through the dispatcher: decisions that file the photos at once
// in one batch Undo puts back, teach the sorter and count one usage event; moving one photo
// into any category; and the queue, overview, corrections, filing choices and rapid deck with
// the photos hidden as look-alikes left out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/dates.h"
#include "jobs/gate.h"
#include "settings/published.h"
#include "support/sorting_library.h"
#include "undo/manual_change.h"

namespace rapid_rapid_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

// The sentences expected for stored reason codes: `no_exif`, `caption_band`, `camera_exif`, and
// the last for a code that is not recognised. The same sentence can turn up in different lists of
// an answer, depending on the mark in front of its code.
constexpr const char* kNoExif = "no camera information \u2014 it did not come from a camera";
constexpr const char* kCaption = "a caption band above or below the picture";
constexpr const char* kCamera = "it carries real camera information, so it is never moved automatically";
constexpr const char* kOlder = "an older signal this version no longer recognises";

class Rapid : public testing_support::SortingLibrary {
  protected:
    void SetUp() override {
        SortingLibrary::SetUp();
        // The flag belongs to the whole process, not to this library, so its old value is kept and
        // put back in TearDown; otherwise later tests would inherit it. It is switched on because
        // the tests read the usage events that decisions write.
        was_ = settings::ANALYTICS_ACTIVE.load();
        settings::ANALYTICS_ACTIVE.store(true);
    }
    void TearDown() override { settings::ANALYTICS_ACTIVE.store(was_); }

    static Json ids(std::initializer_list<int64_t> list) { return Json(list); }
    Json decide(Json photo_ids, const std::string& kind) {
        return ok("sorting_decide", Json{{"photoIds", std::move(photo_ids)}, {"kind", kind}});
    }
    // Turns today's event file into lines such as "classify_action 2": the event's name and its
    // `corrected` count, or 0 where the event has none. If no file was written, the stream fails
    // to open and the list is empty.
    std::vector<std::string> usage_lines() {
        std::vector<std::string> out;
        std::ifstream in(lib / ".orrerium" / "outbox" / "analytics" / (core::today_ymd() + ".jsonl"));
        for (std::string line; std::getline(in, line);) {
            const Json j = Json::parse(line);
            out.push_back(fmt::format("{} {}", j["event"].get<std::string>(), j.value("corrected", uint64_t{0})));
        }
        return out;
    }
    // An exact look-alike pair among the memes: the smaller copy is hidden from the sorting views.
    std::pair<int64_t, int64_t> lookalike_pair() {
        // The smaller copy scores 91 against 90, so if it were not hidden it would come before the
        // larger one in a list sorted by score. That makes a leak visible in the order as well as
        // in the totals.
        const int64_t big = add({.rel = "Memes/big.png", .score = 90, .kind = "memes", .routed = true});
        const int64_t small = add({.rel = "Memes/small.png", .score = 91, .kind = "memes", .routed = true});
        exec(fmt::format("UPDATE photos SET size=500, width=40, height=40 WHERE id={}", big));
        exec(fmt::format("UPDATE photos SET size=400, width=20, height=20 WHERE id={}", small));
        exec("INSERT INTO dup_groups(kind, threshold, note) VALUES ('exact', 100, '')");
        // The members copy their size and dimensions from the photos table, so the two updates
        // above must come first. `MAX(id)` picks the group that was just inserted.
        for (int64_t p : {big, small})
            exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, "
                             "source_path) SELECT (SELECT MAX(id) FROM dup_groups), id, size, width, height, 'png', "
                             "taken_at, '/card/'||original_name FROM photos WHERE id={}",
                             p));
        return {big, small};
    }
    // Keeps the order of the list, so comparing the result checks the sorting as well as which
    // photos are there.
    static std::vector<int64_t> ids_in(const Json& list, const char* key = "photo_id") {
        std::vector<int64_t> out;
        for (const auto& item : list) out.push_back(item[key].get<int64_t>());
        return out;
    }

  private:
    bool was_ = false;
};

TEST_F(Rapid, ADecisionFilesThePhotosInOneBatchThatUndoPutsBack) {
    const int64_t loose = add({.rel = "2019/05 MAY/a.png", .reasons = "no_exif,#screenshot"});
    const int64_t unsure = add({.rel = "Unsure/Originals/2019/05 MAY/b.png", .reasons = "#unsure", .kind = "unsure",
                                .routed = true, .home = "2019/05 MAY/b.png"});
    const int64_t video = add({.rel = "2019/05 MAY/c.mp4", .video = true});
    const int64_t gone = add({.rel = "2019/05 MAY/gone.png", .bytes = std::nullopt});

    // One list with two photos that can move and three entries that cannot: a video, an id with no
    // photo, and a photo whose file is missing. The bad entries do not stop the good ones, and
    // each leaves its own sentence, in the order asked.
    const Json out = decide(ids({loose, unsure, video, 4242, gone}), "meme");
    EXPECT_EQ(out["moved"], 2);
    EXPECT_EQ(out["unchanged"], 0);
    EXPECT_EQ(out["batch"], 1);
    EXPECT_EQ(out["errors"], (Json{"c.mp4: videos are never scored for memes", "photo 4242: it is not in the catalog",
                                   "gone.png: not on disk \u2014 your choice was still saved"}));
    EXPECT_EQ(filing(loose), "Memes/Originals/2019/05 MAY/a.png|memes|2019/05 MAY/a.png|10|0|meme");
    // The path under Memes is built from the photo's home, `2019/05 MAY/b.png`, and not from where
    // it lay under Unsure. The home itself, the third part of the line, stays unchanged, so a
    // photo can pass through several folders and still find its way back.
    EXPECT_EQ(filing(unsure), "Memes/Originals/2019/05 MAY/b.png|memes|2019/05 MAY/b.png|10|0|meme");
    EXPECT_EQ(read(lib / "Memes/Originals/2019/05 MAY/a.png"), "pixels");
    // Three rows for two moves: the missing file could not be moved, but the answer given for it
    // still teaches the sorter. The video and the unknown id teach nothing. The inner query fixes
    // the order in which the rows are joined.
    EXPECT_EQ(text("SELECT group_concat(guessed_kind||'>'||chosen_kind||':'||source, ' ') FROM "
                   "(SELECT * FROM sort_corrections ORDER BY id)"),
              "screenshot>meme:unsure_editor unsure>meme:unsure_editor meme>meme:unsure_editor");
    // The event carries the number of photos moved, 2, and not the three corrections saved.
    EXPECT_EQ(usage_lines(), std::vector<std::string>{"classify_action 2"});

    // Everything already where the answer puts it: nothing moves, and nothing is counted.
    const Json again = decide(ids({loose}), "meme");
    // Batch 0 stands for no batch at all: no number is used up, and the next decision that moves
    // something gets 2.
    EXPECT_EQ(again, (Json{{"moved", 0}, {"unchanged", 1}, {"errors", Json::array()}, {"batch", 0}}));
    EXPECT_EQ(usage_lines().size(), 1u);

    // The batch goes back as one.
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", 1}})["moved"], 2);
    // Undo takes back the answer along with the file: the last part of the line returns to "-".
    // Each photo goes to where it was before the batch, so the second one returns to the Unsure
    // folder and not to its home.
    EXPECT_EQ(filing(loose), "2019/05 MAY/a.png|-|-|00|0|-");
    EXPECT_EQ(filing(unsure), "Unsure/Originals/2019/05 MAY/b.png|unsure|2019/05 MAY/b.png|10|0|-");

    // Any word that is not one of the decision kinds files the photos as photographs.
    const Json photo = decide(ids({unsure}), "whatever it is");
    EXPECT_EQ(photo["moved"], 1);
    EXPECT_EQ(photo["batch"], 2);
    // A photograph is filed at its home path, and the home entry is then empty, because the photo
    // is no longer kept anywhere else.
    EXPECT_EQ(filing(unsure), "2019/05 MAY/b.png|-|-|00|1|photo");
    // The undo in between added no event, so the list holds just the two decisions that moved
    // photos.
    EXPECT_EQ(usage_lines(), (std::vector<std::string>{"classify_action 2", "classify_action 1"}));
}

TEST_F(Rapid, ADecisionIsRefusedBeforeItTouchesAnything) {
    const int64_t a = add({.rel = "Unsure/a.png", .kind = "unsure", .routed = true});
    // This request has two faults, an empty list and a kind that is refused, and the answer names
    // the list: the selection is checked first. "unsure" is refused by name in the next call,
    // although other unknown words count as photographs.
    EXPECT_EQ(refused("sorting_decide", Json{{"photoIds", Json::array()}, {"kind", "unsure"}}), "Nothing selected.");
    EXPECT_EQ(refused("sorting_decide", Json{{"photoIds", ids({a})}, {"kind", "unsure"}}),
              "Choose a picture, a meme or a screenshot.");
    {
        // The guard stands for a change that is still being saved, and holds until the end of this
        // block. Both commands must answer with the same sentence. The block also frees it in
        // time, so that the next refusal comes from the gate alone.
        auto guard = undo::begin_manual_change(c.state);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_EQ(refused("sorting_decide", Json{{"photoIds", ids({a})}, {"kind", "meme"}}),
                  "Orrerium is still saving your previous change. Try again in a moment.");
        EXPECT_EQ(refused("reclassify_photo", Json{{"photoId", a}, {"categoryCode", "memes"}}),
                  "Orrerium is still saving your previous change. Try again in a moment.");
    }
    {
        auto gate = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(gate);
        // Only the refusal is checked here, not its wording.
        EXPECT_FALSE(c.call("sorting_decide", Json{{"photoIds", ids({a})}, {"kind", "meme"}}));
    }
    EXPECT_TRUE(refused("sorting_decide", Json{{"photoIds", "1"}, {"kind", "meme"}}).starts_with("invalid args `photoIds`"));
    // Looked at after the refusals above and before the library is taken away: the photo has not
    // moved and no correction was saved. Removing the library root comes last because it makes
    // these commands refuse whatever they are given.
    EXPECT_EQ(filing(a), "Unsure/a.png|unsure|-|10|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);
    set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(refused("sorting_decide", Json{{"photoIds", ids({a})}, {"kind", "meme"}}), "no library configured");
    EXPECT_EQ(refused("reclassify_photo", Json{{"photoId", a}, {"categoryCode", "memes"}}), "no library configured");
}

TEST_F(Rapid, OnePhotoGoesIntoAnyCategoryThatTakesPhotosByHand) {
    const int64_t p = add({.rel = "2019/05 MAY/p.png", .reasons = "#meme"});
    const int64_t v = add({.rel = "2019/05 MAY/v.mp4", .video = true});
    // Calls the dispatcher directly and returns the raw result, since this test looks at answers
    // and errors alike.
    const auto reclassify = [&](int64_t id, const std::string& code) {
        return c.call("reclassify_photo", Json{{"photoId", id}, {"categoryCode", code}});
    };
    auto into_unknown = reclassify(p, "unknown");
    ASSERT_TRUE(into_unknown) << into_unknown.error();
    EXPECT_EQ(*into_unknown, (Json{{"moved", 1}, {"unchanged", 0}, {"errors", Json::array()}, {"batch", 1}}));
    // Unknown is a place and not an answer about what the picture is, so the photo moves with no
    // verdict (the final "-") and no correction is saved.
    EXPECT_EQ(filing(p), "Unknown/Originals/2019/05 MAY/p.png|unknown|2019/05 MAY/p.png|10|0|-");
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);
    EXPECT_EQ(*reclassify(p, "unknown"), (Json{{"moved", 0}, {"unchanged", 1}, {"errors", Json::array()}, {"batch", 0}}));

    auto into_tickets = reclassify(p, "screenshots");
    ASSERT_TRUE(into_tickets);
    EXPECT_EQ((*into_tickets)["batch"], 2);
    // The photo came here from Unknown, yet its path is again built from the 2019 home.
    // Screenshots does say what the picture is, so this move sets the verdict and saves one
    // correction, whose source tells it apart from a decision made in the sorting view.
    EXPECT_EQ(filing(p), "Screenshots/Originals/2019/05 MAY/p.png|screenshots|2019/05 MAY/p.png|10|0|screenshot");
    EXPECT_EQ(text("SELECT source FROM sort_corrections"), "reclassify");

    struct Case {
        int64_t id;
        std::string code, sentence;
    };
    // Videos are refused whatever the category, and codes must match exactly, so "Memes" is not
    // "memes". The code with quotes in it is handled as plain text and comes back whole in the
    // sentence; the photo is still found in its place at the end of the test.
    for (const Case& k : std::initializer_list<Case>{
             {v, "unknown", "v.mp4: videos are never scored for memes"},
             {v, "memes", "v.mp4: videos are never scored for memes"},
             {p, "anime",
              "\u201cAnime & Animated\u201d is switched off, so nothing is filed there. Turn it back on under Settings, "
              "then try again."},
             {p, "raw", "\u201cRAW files\u201d describes a kind of file, not a place to keep one \u2014 no photo can be "
                        "moved there."},
             {p, "Memes", "Orrerium has no category called \u201cMemes\u201d."},
             {p, "'; DROP TABLE photos; --", "Orrerium has no category called \u201c'; DROP TABLE photos; --\u201d."},
             {424242, "unknown", "photo 424242: it is not in the catalog"},
         }) {
        SCOPED_TRACE(k.code);
        auto answer = reclassify(k.id, k.code);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), k.sentence);
    }
    exec("UPDATE categories SET enabled=0 WHERE code='unknown'");
    EXPECT_EQ(reclassify(p, "unknown").error(),
              "\u201cUnknown\u201d is switched off, so nothing is filed there. Turn it back on under Settings, then try "
              "again.");
    // A folder of nothing but spaces counts as none. The category is switched on again in the same
    // statement, because otherwise the answer would be the switched-off sentence from the step
    // before.
    exec("UPDATE categories SET enabled=1, folder='  ' WHERE code='unknown'");
    EXPECT_EQ(reclassify(p, "unknown").error(), "\u201cUnknown\u201d has no folder, so there is nowhere to put this photo.");
    EXPECT_EQ(filing(p), "Screenshots/Originals/2019/05 MAY/p.png|screenshots|2019/05 MAY/p.png|10|0|screenshot");
}

TEST_F(Rapid, TheQueueListsOneFolderBestFirstWithItsReasonsInWordsAndNoHiddenCopy) {
    const auto [big, small] = lookalike_pair();
    // The mark in front of a code decides where it goes: none puts it in `why`, `~` in `why_kind`
    // and `!` in `protections`, while `#meme` becomes the guessed kind and is in none of the
    // three. A bare `~` or `!` and the unknown `~blank` add nothing to `why_kind` or
    // `protections`.
    const int64_t top = add({.rel = "Memes/top.png", .score = 99, .reasons = "no_exif,caption_band,#meme,~caption_band,!camera_exif, ~blank,~,!,mystery",
                             .kind = "memes", .routed = true, .verdict = "meme"});
    // A photo without a score is listed as 0, so it comes last, and without a kind tag its guess
    // is "photo".
    const int64_t none = add({.rel = "Memes/none.png", .score = std::nullopt, .reasons = "", .kind = "memes", .routed = true});
    const int64_t u = add({.rel = "Unsure/u.png", .score = 80, .reasons = "#Meme", .kind = "unsure", .routed = true});
    const int64_t s = add({.rel = "Screenshots/s.png", .score = 70, .reasons = "#screenshot,#meme", .kind = "screenshots", .routed = true});
    const auto thumb = thumb_for(top);
    const auto queue = [&](const std::string& kind, int64_t offset = 0, int64_t limit = 50) {
        return ok("sorting_queue", Json{{"kind", kind}, {"offset", offset}, {"limit", limit}});
    };
    const Json memes = queue("memes");
    // Three of the four photos in the folder: the hidden copy is missing from the total too, not
    // just from the page.
    EXPECT_EQ(memes["total"], 3);
    EXPECT_EQ(ids_in(memes["items"]), (std::vector<int64_t>{top, big, none}));
    const Json& first = memes["items"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    // The names are compared in the order they are written, so this also pins the layout of the
    // answer. It relies on the Json type keeping insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"photo_id", "name", "score", "bytes", "taken_at", "thumb", "path",
                                              "routed_kind", "guessed_kind", "sort_verdict", "why", "why_kind",
                                              "protections", "reasons"}));
    EXPECT_EQ(first["thumb"], thumb.string());
    EXPECT_EQ(first["path"], (lib / "Memes/top.png").string());
    EXPECT_EQ(first["guessed_kind"], "meme");
    EXPECT_EQ(first["sort_verdict"], "meme");
    EXPECT_EQ(first["why"], (Json{kNoExif, kCaption, kOlder}));
    EXPECT_EQ(first["why_kind"], Json{kCaption});
    EXPECT_EQ(first["protections"], Json{kCamera});
    EXPECT_EQ(memes["items"][2]["score"], 0);
    EXPECT_EQ(memes["items"][2]["guessed_kind"], "photo");
    EXPECT_EQ(memes["items"][2]["why"], Json::array());
    EXPECT_EQ(memes["items"][2]["thumb"], nullptr);

    // A kind that is not known, or has the wrong case, shows the Unsure folder instead of failing.
    // The tag is just as strict about case: `#Meme` on this photo is not taken as a guess, so it
    // reads as "photo".
    for (const char* other : {"Memes", "meme", "", "unsure"}) EXPECT_EQ(ids_in(queue(other)["items"]), std::vector<int64_t>{u});
    EXPECT_EQ(queue("unsure")["items"][0]["guessed_kind"], "photo");
    EXPECT_EQ(queue("screenshots")["items"][0]["guessed_kind"], "screenshot");
    // A negative offset is taken as 0 and a limit of 0 as 1, so this returns the first row. An
    // offset past the end gives an empty page that still has the full total.
    EXPECT_EQ(ids_in(queue("memes", -5, 0)["items"]), std::vector<int64_t>{top});
    const Json beyond = queue("memes", 3, 10);
    EXPECT_EQ(beyond["total"], 3);
    EXPECT_EQ(beyond["items"], Json::array());
    EXPECT_TRUE(refused("sorting_queue", Json{{"kind", "memes"}, {"offset", 0}}).starts_with("invalid args `limit`"));
    (void)small, (void)s;
}

TEST_F(Rapid, TheOverviewCountsEachFolderWithoutHiddenCopiesAndNamesTheLastOpenBatch) {
    lookalike_pair();
    add({.rel = "Unsure/u.png", .kind = "unsure", .routed = true});
    add({.rel = "Screenshots/s.png", .kind = "screenshots", .routed = true});
    add({.rel = "Screenshots/t.png", .kind = "screenshots", .routed = true});
    write(home.base() / "a-file", "not a folder");
    set([&](settings::Settings& s) {
        // The setting points at a plain file, and the status below still reports that it exists:
        // the flag says that something is at that path, not that it is a folder.
        s.unsure_dir = (home.base() / "a-file").string();
        s.unsure_band = 40;
        s.meme_move_threshold = 30;
        s.likeness_threshold = 80;
    });
    // Five corrections, of which one agrees with its guess (meme, meme), so four disagree. Three
    // share the same pair and become a single line with count 3 in the corrections list, which
    // puts the largest count first.
    exec("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('h','meme','meme'),('h','meme','photo'),"
         "('h','screenshot','photo'),('h','meme','photo'),('h','meme','photo')");
    // Batch 3 is the newest but has been reversed, so batch 2 is the last one still open. Both of
    // its rows count, whatever their action.
    exec("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, reversed_at) VALUES "
         "(1,'route',1,'a','b',NULL),(2,'route',1,'a','b',NULL),(2,'archive',1,'a','b',NULL),(3,'route',1,'a','b','x')");
    Json s = ok("sorting_status");
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"memes_dir", "screenshots_dir", "unsure_dir", "screenshots_dir_exists",
                                              "unsure_dir_exists", "unsure_count", "screenshot_count", "meme_count",
                                              "move_threshold", "unsure_band", "corrections", "corrections_disagreed",
                                              "last_batch", "last_batch_count"}));
    EXPECT_EQ(s["memes_dir"], (lib / "Memes").string());
    EXPECT_EQ(s["screenshots_dir"], (lib / "Screenshots").string());
    EXPECT_EQ(s["unsure_dir"], (home.base() / "a-file").string());
    EXPECT_EQ(s["screenshots_dir_exists"], true);
    EXPECT_EQ(s["unsure_dir_exists"], true);
    EXPECT_EQ((std::vector<int64_t>{s["unsure_count"], s["screenshot_count"], s["meme_count"]}),
              (std::vector<int64_t>{1, 2, 1}));
    // The settings hold 30 and 40, but the status reports 50 and 25: it shows limited values and
    // not the raw numbers from the settings.
    EXPECT_EQ(s["move_threshold"], 50);
    EXPECT_EQ(s["unsure_band"], 25);
    EXPECT_EQ(s["corrections"], 5);
    EXPECT_EQ(s["corrections_disagreed"], 4);
    EXPECT_EQ(s["last_batch"], 2);
    EXPECT_EQ(s["last_batch_count"], 2);

    const Json pairs = ok("sorting_corrections");
    EXPECT_EQ(pairs, (Json{{{"guessed_kind", "meme"}, {"chosen_kind", "photo"}, {"count", 3}},
                           {{"guessed_kind", "meme"}, {"chosen_kind", "meme"}, {"count", 1}},
                           {{"guessed_kind", "screenshot"}, {"chosen_kind", "photo"}, {"count", 1}}}));

    exec("DELETE FROM meme_moves; DELETE FROM sort_corrections;");
    s = ok("sorting_status");
    // With no open batch the number is null and not 0, while its count is a plain 0.
    EXPECT_EQ(s["last_batch"], nullptr);
    EXPECT_EQ(s["last_batch_count"], 0);
    EXPECT_EQ(s["corrections"], 0);
    EXPECT_EQ(ok("sorting_corrections"), Json::array());
    set([](settings::Settings& st) { st.library_root.reset(); });
    for (const char* name : {"sorting_status", "sorting_corrections", "reclassify_targets"})
        EXPECT_EQ(refused(name), "Set a library folder in Settings first.");
}

TEST_F(Rapid, TheFilingChoicesPutThePhotographsFirstAndBoardingPassesLast) {
    const auto codes = [&] {
        std::vector<std::string> out;
        for (const auto& choice : ok("reclassify_targets")) out.push_back(choice["code"]);
        return out;
    };
    EXPECT_EQ(codes(), (std::vector<std::string>{"others", "memes", "screenshots", "unknown", "unsure",
                                                 "boarding_passes"}));
    const Json first = ok("reclassify_targets")[0];
    EXPECT_EQ(first, (Json{{"code", "others"}, {"display", "Photographs"}, {"library", true}, {"builtin", true}}));
    exec("UPDATE categories SET enabled=1 WHERE code IN ('tickets','anime')");
    exec("UPDATE categories SET enabled=0 WHERE code='unknown'");
    exec("INSERT INTO categories(code, display, folder, disposition, builtin, enabled) VALUES "
         "('aardvark','Aardvarks','Aardvarks','move',0,1)");
    // Being switched on is not enough to be offered: tickets appears, but anime and the added
    // category do not. Switching off unknown removes it. Boarding passes stays last even though
    // others would follow it by name.
    EXPECT_EQ(codes(), (std::vector<std::string>{"others", "memes", "screenshots", "tickets", "unsure",
                                                 "boarding_passes"}));
}

TEST_F(Rapid, TheDeckDealsFileablePhotosOfOneScopeAndCountsTheRest) {
    const auto [big, small] = lookalike_pair();
    // With the look-alike hidden, the folder has five rows by falling score: raw.CR2 99, v.mp4 98,
    // marked.png 97, big 90 and this one 80. The first three cannot be dealt, which makes
    // `skipped` 3 and `remaining` 2.
    const int64_t m1 = add({.rel = "Memes/m1.png", .score = 80, .reasons = "no_exif,#screenshot,!camera_exif,~pure_runs",
                            .kind = "memes", .routed = true});
    add({.rel = "Memes/raw.CR2", .score = 99, .kind = "memes", .routed = true});
    add({.rel = "Memes/v.mp4", .score = 98, .kind = "memes", .routed = true, .video = true});
    add({.rel = "Memes/marked.png", .score = 97, .kind = "memes", .routed = true, .not_a_meme = 1});
    const int64_t loose = add({.rel = "2019/loose.png", .score = 10, .reasons = ""});
    const auto deck = [&](const std::string& scope, int64_t offset = 0, int64_t limit = 60) {
        return ok("rapid_deck", Json{{"scope", scope}, {"offset", offset}, {"limit", limit}});
    };
    // Spaces around the scope are dropped before it is looked up, though its case still matters.
    const Json d = deck(" memes ");
    EXPECT_EQ(d["scope"], "memes");
    EXPECT_EQ(d["scope_display"], "Memes");
    EXPECT_EQ(d["remaining"], 2);
    EXPECT_EQ(d["skipped"], 3);
    EXPECT_EQ(d["survives_rebuild"], false);
    EXPECT_EQ(ids_in(d["cards"]), (std::vector<int64_t>{big, m1}));
    const Json& card = d["cards"][1];
    std::vector<std::string> keys;
    for (const auto& [k, v] : card.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"photo_id", "name", "thumb", "path", "taken_at", "in_folder", "guessed",
                                              "score", "why"}));
    EXPECT_EQ(card["guessed"], "screenshot");
    EXPECT_EQ(card["in_folder"], "memes");
    // Only the code without a mark reaches the card. The tag becomes the guess, "screenshot", even
    // though the photo lies in the memes folder.
    EXPECT_EQ(card["why"], Json{kNoExif});
    EXPECT_EQ(card["path"], (lib / "Memes/m1.png").string());
    EXPECT_EQ(d["choices"][0]["code"], "others");

    // The same counts on every page; refused rows are passed over within a window of three
    // times the page, and a window of refused rows deals nothing.
    const Json refused_only = deck("memes", 0, 1);
    // The offset counts all rows, those that cannot be dealt included. A limit of 1 looks at three
    // rows: from 0 these are the RAW file, the video and the marked photo, so no card comes out.
    // From 3 the window starts at the big copy and stops after one card, and from 4 it finds the
    // last photo.
    EXPECT_EQ(refused_only["cards"], Json::array());
    EXPECT_EQ(ids_in(deck("memes", 3, 1)["cards"]), std::vector<int64_t>{big});
    const Json later = deck("memes", 4, 1);
    EXPECT_EQ(ids_in(later["cards"]), std::vector<int64_t>{m1});
    EXPECT_EQ(later["remaining"], 2);
    EXPECT_EQ(later["skipped"], 3);

    // A scope that is unknown, misspelt or switched off falls back to the photographs instead of
    // failing, and then deals only the loose photo, none from Memes. Switching memes off below
    // sends its own scope the same way.
    for (const char* other : {"Memes", "tickets", "anime", "others", "", "'; DROP TABLE photos; --"}) {
        SCOPED_TRACE(other);
        const Json o = deck(other);
        EXPECT_EQ(o["scope"], "others");
        EXPECT_EQ(o["scope_display"], "Photographs");
        EXPECT_EQ(ids_in(o["cards"]), std::vector<int64_t>{loose});
    }
    exec("UPDATE categories SET enabled=0 WHERE code='memes'");
    EXPECT_EQ(deck("memes")["scope"], "others");

    exec("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('h','meme','photo')");
    EXPECT_EQ(deck("others")["taught"], 1);
    set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(refused("rapid_deck", Json{{"scope", "memes"}, {"offset", 0}, {"limit", 5}}),
              "Set a library folder in Settings first.");
    // Answered although the library was just removed, so the page size does not depend on one.
    EXPECT_EQ(ok("rapid_page_size"), 60);
    (void)small;
}

}  // namespace rapid_rapid_test
