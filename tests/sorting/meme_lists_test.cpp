// The Memes page's lists, marks, summary and starts through the dispatcher, as the page calls
// them: which photos count as flagged, the newest scan of each file, the router's counts and
// newest open batch, the filed photos for review, and the scan and rescan starts with what
// they refuse before anything widens or starts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jobs/gate.h"
#include "platform/data_home.h"
#include "support/sorting_library.h"

namespace sorting_meme_lists_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

// The wording the page shows for the stored codes no_exif and text_density. Tests compare whole
// sentences, so a change to either text on the page has to be made here as well.
constexpr const char* kNoExif = "no camera information \u2014 it did not come from a camera";
constexpr const char* kText = "the picture is dense with readable text";

class MemeLists : public testing_support::SortingLibrary {
  protected:
    MemeLists() { consistency.opt_out("the lists only read rows that stand for files the tests never write"); }
    // Photo lists name their rows photo_id and the candidates list names them id, so both are
    // accepted. The order of the page is kept, which lets one comparison check membership and
    // sorting together.
    static std::vector<int64_t> ids_of(const Json& page) {
        std::vector<int64_t> out;
        for (const auto& item : page["items"]) out.push_back(item.contains("photo_id") ? item["photo_id"].get<int64_t>()
                                                                                      : item["id"].get<int64_t>());
        return out;
    }
    // Gives the keys in the order the object holds them. The expected lists are not alphabetical,
    // so the comparisons also pin the order in which the answer writes its fields; a new or moved
    // field means updating them.
    static std::vector<std::string> keys_of(const Json& object) {
        std::vector<std::string> out;
        for (const auto& [k, v] : object.items()) out.push_back(k);
        return out;
    }
    // Puts a candidate row in place directly, without a scan or a file behind it. Job numbers are
    // chosen by the caller to stand for older and newer scans, bytes is fixed at 5, and scanned_at
    // is left for the table to fill. The returned row id is what the page reports as id.
    int64_t candidate(int64_t job, const std::string& path, int64_t score, const std::string& reasons = "no_exif") {
        auto conn = catalog();
        auto st = conn.prepare("INSERT INTO meme_candidates(job_id, path, bytes, score, reasons) VALUES (?1,?2,5,?3,?4)");
        st->bind(1, job).bind(2, path).bind(3, score).bind(4, reasons);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }
    // Many routed photos at once, for the page bounds.
    void routed_rows(int n) {
        // The recursive query counts from 1 to n and writes one photo per number in a single
        // statement, far quicker than adding files one by one. The hash is the number 900000+i
        // padded with zeros to 64 digits, so no two of these rows share one.
        exec(fmt::format(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<{}) INSERT INTO photos(hash, size, "
            "taken_at, year, month, rel_path, original_name, meme_score, meme_routed_at, routed_kind) SELECT "
            "printf('%064d', 900000+i), 1, '2019-01-01', 2019, 1, 'Memes/b'||i||'.png', 'b'||i||'.png', 75, "
            "'2024-01-01', 'memes' FROM k",
            n));
    }
};

// Ten photos with one trait varied at a time. Five must be listed: the video, t2, t1, a and at.
// The others fall out for being one point short, marked, filed, archived or without a score. Being
// a video does not keep a photo off this list.
TEST_F(MemeLists, FlaggedMemesAreTheUnfiledUnmarkedOnesAtOrAboveTheThreshold) {
    const int64_t a = add({.rel = "2019/a.png", .score = 80, .reasons = "no_exif,text_density,#meme,~caption_band,!camera_exif"});
    const int64_t at = add({.rel = "2019/at.png", .score = 70, .reasons = ""});
    // One point under the threshold of 70, against at.png standing exactly on it: together they
    // pin the comparison as "at or above".
    add({.rel = "2019/below.png", .score = 69});
    add({.rel = "2019/marked.png", .score = 99, .not_a_meme = 1});
    add({.rel = "Memes/routed.png", .kind = "memes", .routed = true});
    add({.rel = "Memes Archive/old.png", .archived = true});
    add({.rel = "2019/unscored.png", .score = std::nullopt});
    const int64_t video = add({.rel = "2019/v.mp4", .score = 90, .video = true});
    const int64_t t1 = add({.rel = "2019/t1.png", .score = 85});
    // A stored 0 in not_a_meme counts as unmarked. The score ties with t1 on purpose, so the order
    // of equal scores is checked too.
    const int64_t t2 = add({.rel = "2019/t2.png", .score = 85, .not_a_meme = 0});
    const auto thumb = thumb_for(a);

    const Json page = ok("memes_in_library", Json{{"offset", 0}, {"limit", 50}});
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["threshold"], 70);
    // Highest score first: 90, 85, 85, 80, 70. Of the two photos at 85 the one added later comes
    // first. Without a fixed order for ties a photo could show up on two pages or on none.
    EXPECT_EQ(ids_of(page), (std::vector<int64_t>{video, t2, t1, a, at}));
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"total", "threshold", "items"}));
    const Json& first_a = page["items"][3];
    EXPECT_EQ(keys_of(first_a),
              (std::vector<std::string>{"photo_id", "name", "score", "reasons", "why", "bytes", "taken_at", "thumb"}));
    // Of the five stored pieces just no_exif and text_density become sentences. The extra
    // parentheses are needed because the commas inside the braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ(first_a["why"], (Json{kNoExif, kText}));  // the "~", "!" and "#" pieces are no reasons
    EXPECT_EQ(first_a["thumb"], thumb.string());
    // Six is the length of "pixels", the content the fixture writes for a photo when the test
    // gives no bytes.
    EXPECT_EQ(first_a["bytes"], 6);
    EXPECT_EQ(first_a["taken_at"], "2019-05-17 10:00:00");
    // With nothing to explain, why is still an array, while a missing thumbnail is null; the page
    // can loop over the first and has to test the second.
    EXPECT_EQ(page["items"][4]["why"], Json::array());
    EXPECT_EQ(page["items"][4]["thumb"], nullptr);

    // Bounds: at least one row, at most 200, an offset below 0 from the first.
    EXPECT_EQ(ids_of(ok("memes_in_library", Json{{"offset", -5}, {"limit", 0}})), std::vector<int64_t>{video});
    // An offset past the end is no error: the items are empty and the total still counts all five,
    // so the page can tell it has gone too far.
    const Json beyond = ok("memes_in_library", Json{{"offset", 99}, {"limit", 5}});
    EXPECT_EQ(beyond["total"], 5);
    EXPECT_EQ(beyond["items"], Json::array());

    // "Not a meme" takes a photo off the list for good and changes nothing else of it.
    const std::string before = filing(t1);
    // Marking the same photo twice, or an id that no photo has, answers null like the first mark,
    // so a repeated click does no harm.
    EXPECT_EQ(ok("meme_not_a_meme", Json{{"photoId", t1}}), nullptr);
    EXPECT_EQ(ok("meme_not_a_meme", Json{{"photoId", t1}}), nullptr);
    EXPECT_EQ(ok("meme_not_a_meme", Json{{"photoId", 424242}}), nullptr);
    // Packs two columns into one number: a mark of 1 and a routable flag of 0 give 1*10+0 = 10.
    // Marking therefore also takes away the photo's routable flag, while the score of 85 checked
    // next is kept.
    EXPECT_EQ(number(fmt::format("SELECT not_a_meme*10+meme_routable FROM photos WHERE id={}", t1)), 10);
    EXPECT_EQ(number(fmt::format("SELECT meme_score FROM photos WHERE id={}", t1)), 85);
    // The last "|0|" in the filing text is where the mark stands. Cutting there and adding "|1|-"
    // builds the expected text from the old one: "path|-|-|00|0|..." becomes "path|-|-|00|1|-". A
    // change in any earlier field, the path included, would fail the comparison.
    EXPECT_EQ(filing(t1), before.substr(0, before.rfind("|0|")) + "|1|-");
    EXPECT_EQ(ok("memes_in_library", Json{{"offset", 0}, {"limit", 50}})["total"], 4);

    // A value of the wrong kind in a row fails the page with the sentence, never a made-up value.
    exec(fmt::format("UPDATE photos SET size='big' WHERE id={}", a));
    // SQLite stores 'big' as text because it cannot be turned into a number, so the update itself
    // succeeds and the wrong type comes to light when the row is read. One such row refuses the
    // whole page.
    EXPECT_EQ(refused("memes_in_library", Json{{"offset", 0}, {"limit", 50}}),
              "Orrerium could not read the flagged memes in your library: column 4 is not an integer");
    // The row damaged above is still damaged, yet the answer names the argument: arguments are
    // checked before the catalog is read. A number written as text is refused just like a missing
    // one.
    EXPECT_TRUE(refused("memes_in_library", Json{{"offset", "0"}, {"limit", 5}}).starts_with("invalid args `offset`"));
    EXPECT_TRUE(refused("memes_in_library", Json{{"offset", 0}}).starts_with("invalid args `limit`"));

    set([](settings::Settings& s) { s.library_root.reset(); });
    for (const char* name : {"memes_in_library", "meme_candidates_list"})
        EXPECT_EQ(refused(name, Json{{"offset", 0}, {"limit", 5}}), "Set a library folder in Settings first.");
    EXPECT_EQ(refused("meme_not_a_meme", Json{{"photoId", a}}), "Set a library folder in Settings first.");
}

TEST_F(MemeLists, APageHoldsAtMostTwoHundredFlaggedMemes) {
    // 205 rows are five more than a page may hold. The limit of 1000 is cut to 200 without an
    // error, while the total still says 205, so the page knows there is more to fetch.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<205) INSERT INTO photos(hash, size, "
         "taken_at, year, month, rel_path, original_name, meme_score) SELECT printf('%064d', i), 1, '2019-01-01', "
         "2019, 1, 'p'||i||'.png', 'p'||i||'.png', 90 FROM k");
    const Json page = ok("memes_in_library", Json{{"offset", 0}, {"limit", 1000}});
    EXPECT_EQ(page["total"], 205);
    EXPECT_EQ(page["items"].size(), 200u);
}

// Seven rows stand for six files, since twice.png was found by two scans. The remaining paths
// cover a vanished file, a file in the library, the library folder itself, a folder beside it and
// a way in through a link.
TEST_F(MemeLists, CandidatesAreTheNewestScanOfEachFileWithWhereItIsNow) {
    const fs::path phone = home.base() / "phone";
    write(phone / "twice.png", "x");
    write(lib / "inside.png", "x");
    write(home.base() / "library2" / "near.png", "x");
    fs::create_symlink(lib, home.base() / "link-to-library");
    const int64_t old = candidate(1, (phone / "twice.png").string(), 80, "no_exif,text_density");
    const int64_t gone = candidate(1, (phone / "gone.png").string(), 95);
    const int64_t newer = candidate(2, (phone / "twice.png").string(), 90, "");
    const int64_t inside = candidate(2, (lib / "inside.png").string(), 70);
    // The library folder itself, written with a trailing slash, must count as inside the library;
    // a comparison of path text that trips over the last slash would get this wrong.
    const int64_t root_itself = candidate(2, lib.string() + "/", 60);
    // The folder library2 is not part of the library, so a similar folder name must not be enough
    // to make a file count as inside.
    const int64_t near = candidate(2, (home.base() / "library2" / "near.png").string(), 50);
    const int64_t linked = candidate(2, (home.base() / "link-to-library" / "inside.png").string(), 40);

    const Json page = ok("meme_candidates_list", Json{{"offset", 0}, {"limit", 50}});
    EXPECT_EQ(page["total"], 6);
    // Sorted by score, 95 down to 40. The older row of twice.png, with 80, is missing because its
    // newer scan stands for the file, and the total of 6 counts files rather than rows.
    EXPECT_EQ(ids_of(page), (std::vector<int64_t>{gone, newer, inside, root_itself, near, linked}));
    const Json& twice = page["items"][1];
    EXPECT_EQ(keys_of(twice), (std::vector<std::string>{"id", "path", "bytes", "score", "reasons", "why", "scanned_at",
                                                        "file_exists", "in_library"}));
    EXPECT_EQ(twice["score"], 90);
    EXPECT_EQ(twice["why"], Json::array());
    EXPECT_FALSE(twice["scanned_at"].get<std::string>().empty());
    std::vector<std::pair<bool, bool>> where;
    for (const auto& item : page["items"]) where.emplace_back(item["file_exists"], item["in_library"]);
    // Each pair is file_exists, then in_library, in the order of the ids above. The last pair is
    // the telling one: that path goes through a link outside the library, and reads as inside
    // because the link leads there.
    EXPECT_EQ(where, (std::vector<std::pair<bool, bool>>{
                         {false, false}, {true, false}, {true, true}, {true, true}, {true, false}, {true, true}}));

    // Dismissing the newer row brings the older scan of the same file back.
    EXPECT_EQ(ok("meme_dismiss_candidate", Json{{"id", newer}}), nullptr);
    EXPECT_EQ(ok("meme_dismiss_candidate", Json{{"id", 98765}}), nullptr);
    // With the row of 90 gone, the scan of 80 stands for twice.png and lands second, after the 95
    // of gone.png, which is why offset 1 finds it. The total stays 6, as the file still has a row.
    const Json after = ok("meme_candidates_list", Json{{"offset", 1}, {"limit", 1}});
    EXPECT_EQ(after["total"], 6);
    EXPECT_EQ(after["items"][0]["id"], old);
    EXPECT_EQ(after["items"][0]["why"], (Json{kNoExif, kText}));

    exec(fmt::format("UPDATE meme_candidates SET score='high' WHERE id={}", old));
    EXPECT_EQ(refused("meme_candidates_list", Json{{"offset", 0}, {"limit", 50}}),
              "Orrerium could not read the meme candidates found on disk: column 3 is not an integer");
    // Text where a number belongs is refused as an argument. The count below proves nothing was
    // deleted by it: seven rows were added and one was dismissed, which leaves six.
    EXPECT_TRUE(refused("meme_dismiss_candidate", Json{{"id", "1 OR 1=1"}}).starts_with("invalid args `id`"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_candidates"), 6);
}

// One photo for each way of being counted or left out, so that every total in the summary comes
// from known rows. Batches are written straight into meme_moves, because their state matters here
// and not the moving of files.
TEST_F(MemeLists, TheRouterSummaryCountsAndNamesTheNewestBatchStillOpen) {
    add({.rel = "Memes/r.png", .kind = "memes", .routed = true});
    add({.rel = "Screenshots/s.png", .kind = "screenshots", .routed = true});
    add({.rel = "Memes Archive/a.png", .archived = true});
    add({.rel = "2019/flagged.png", .score = 90});
    add({.rel = "2019/video.mp4", .score = 90, .video = true});
    add({.rel = "2019/raw.dng", .score = 10, .raw_linked = true});
    add({.rel = "2019/marked.png", .score = 95, .not_a_meme = 1});
    add({.rel = "2019/plain.png", .score = 5});
    // Writes one line of the move log. All of them name photo 1 and the made-up places a and b,
    // since the summary is tested on batch, action and whether reversed_at is set.
    const auto move = [&](int64_t batch, const std::string& action, bool reversed) {
        exec(fmt::format("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, reversed_at) VALUES "
                         "({}, '{}', 1, 'a', 'b', {})",
                         batch, action, reversed ? "'2024-03-03'" : "NULL"));
    };
    const auto status = [&] { return ok("meme_router_status"); };
    EXPECT_EQ(status()["last_batch"], nullptr);
    EXPECT_EQ(status()["last_batch_action"], nullptr);
    EXPECT_EQ(status()["last_batch_count"], 0);
    // Batch 1 has two open moves. Batch 2 has three open route moves, an open archive move and a
    // reversed to_pictures move. Batch 3 is wholly reversed, so it has the highest number but must
    // not be offered for undoing.
    move(1, "route", false), move(1, "route", false);
    for (int i = 0; i < 3; ++i) move(2, "route", false);
    move(2, "archive", false), move(2, "to_pictures", true);
    move(3, "archive", true);

    Json s = status();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"flag_threshold", "move_threshold", "auto_route", "memes_dir",
                                                    "memes_dir_exists", "archive_dir", "archive_dir_exists", "routed",
                                                    "archived", "flagged", "not_a_meme", "eligible", "last_batch",
                                                    "last_batch_action", "last_batch_count"}));
    EXPECT_EQ(s["flag_threshold"], 70);
    EXPECT_EQ(s["move_threshold"], 98);
    EXPECT_EQ(s["memes_dir"], (lib / "Memes").string());
    EXPECT_EQ(s["memes_dir_exists"], true);  // the routed photo's file made it
    EXPECT_EQ(s["archive_dir"], (lib / "Memes Archive").string());
    EXPECT_EQ(s["archive_dir_exists"], true);
    // Flagged is 2: flagged.png and the video, both at 90. Eligible is also 2, which fits
    // flagged.png and plain.png, the photos a rescan can score: filed, archived, marked, video and
    // raw-linked ones are passed over, and a low score does not exclude.
    EXPECT_EQ((std::vector<int64_t>{s["routed"], s["archived"], s["flagged"], s["not_a_meme"], s["eligible"]}),
              (std::vector<int64_t>{2, 1, 2, 1, 2}));
    EXPECT_EQ(s["last_batch"], 2);
    EXPECT_EQ(s["last_batch_action"], "route");
    // Batch 2 has four open moves, but the count is 3: it covers the moves of the action named
    // beside it. Neither the open archive move nor the reversed one is added.
    EXPECT_EQ(s["last_batch_count"], 3);

    // With the rest of batch 2 reversed, the offer falls back to batch 1 and its two open moves.
    exec("UPDATE meme_moves SET reversed_at='2024-04-04' WHERE batch=2");
    EXPECT_EQ(status()["last_batch"], 1);
    EXPECT_EQ(status()["last_batch_count"], 2);

    set([&](settings::Settings& st) {
        // The stored 30 is below the lowest move threshold and is reported as 50; further down,
        // 120 is reported as 100. The summary shows the value in force rather than the stored one.
        st.meme_move_threshold = 30;
        st.meme_threshold = 91;
        st.memes_dir = (home.base() / "Elsewhere").string();
        // A setting of nothing but spaces counts as not set, so the archive folder is again the
        // one in the library.
        st.memes_archive_dir = "   ";
    });
    s = status();
    EXPECT_EQ(s["move_threshold"], 50);
    EXPECT_EQ(s["flag_threshold"], 91);
    // At a threshold of 91 the two photos scored 90 are no longer flagged.
    EXPECT_EQ(s["flagged"], 0);
    EXPECT_EQ(s["memes_dir"], (home.base() / "Elsewhere").string());
    EXPECT_EQ(s["memes_dir_exists"], false);
    EXPECT_EQ(s["archive_dir"], (lib / "Memes Archive").string());
    set([](settings::Settings& st) { st.meme_move_threshold = 120; });
    EXPECT_EQ(status()["move_threshold"], 100);

    // A count that cannot be made reads 0; the summary still answers.
    exec("ALTER TABLE meme_moves RENAME TO meme_moves_gone");
    // With the move log out of reach the batch fields are blank, while the routed count, which
    // comes from the photos, still reads 2.
    s = status();
    EXPECT_EQ(s["last_batch"], nullptr);
    EXPECT_EQ(s["routed"], 2);
}

// Covers both sides of the review page: photos filed and not archived, and photos archived. The
// archived total is given on both, so the page can label the other side without asking again.
TEST_F(MemeLists, TheReviewListShowsFiledOrArchivedPhotos) {
    const int64_t shot = add({.rel = "Screenshots/s.png", .score = 60, .kind = "screenshots", .routed = true});
    const int64_t meme = add({.rel = "Memes/m.png", .score = std::nullopt, .reasons = "", .kind = "memes", .routed = true});
    const int64_t kept = add({.rel = "Memes Archive/k.png", .score = 99, .reasons = "no_exif", .archived = true});
    add({.rel = "2019/plain.png"});
    const auto list = [&](bool archived, int64_t limit = 50) {
        return ok("memes_review_list", Json{{"offset", 0}, {"limit", limit}, {"archived", archived}});
    };
    Json routed = list(false);
    EXPECT_EQ(routed["total"], 2);
    EXPECT_EQ(routed["archived_total"], 1);
    EXPECT_EQ(ids_of(routed), (std::vector<int64_t>{shot, meme}));
    EXPECT_EQ(keys_of(routed["items"][0]), (std::vector<std::string>{"photo_id", "name", "score", "reasons", "why",
                                                                     "bytes", "taken_at", "thumb", "path", "archived",
                                                                     "routed_kind"}));
    EXPECT_EQ(routed["items"][0]["routed_kind"], "screenshots");
    EXPECT_EQ(routed["items"][0]["archived"], false);
    EXPECT_EQ(routed["items"][0]["path"], "Screenshots/s.png");
    // A filed photo without a score is listed last and shown with 0, so the page has a number to
    // show.
    EXPECT_EQ(routed["items"][1]["score"], 0);
    const Json archived = list(true);
    EXPECT_EQ(archived["total"], archived["archived_total"]);
    EXPECT_EQ(ids_of(archived), std::vector<int64_t>{kept});
    EXPECT_EQ(archived["items"][0]["archived"], true);
    EXPECT_EQ(archived["items"][0]["routed_kind"], nullptr);
    // Braces around a single string build an array of one element here, which is the shape why
    // has.
    EXPECT_EQ(archived["items"][0]["why"], Json{kNoExif});

    // Together with the two photos above this makes 2007 on the filed side, so a limit of 5000 is
    // seen to be cut to 2000. This list allows ten times the page size of the flagged list. A
    // negative limit is raised to 1.
    routed_rows(2005);
    EXPECT_EQ(list(false, 5000)["items"].size(), 2000u);
    EXPECT_EQ(list(false, -1)["items"].size(), 1u);
    EXPECT_TRUE(refused("memes_review_list", Json{{"offset", 0}, {"limit", 5}, {"archived", "yes"}})
                    .starts_with("invalid args `archived`"));
}

TEST_F(MemeLists, AScanStartsOnlyForAFullPathToAFolderAndWidensThePageScopeOnlyThen) {
    const fs::path phone = home.base() / "phone";
    write(phone / "notes.txt", "x");
    fs::create_symlink(phone, home.base() / "phone-link");
    struct Case {
        std::string path, sentence;
    };
    // Each case fails at a different check: no text, blanks alone, a relative path, a folder that
    // is not there, and a file. The scope and the job table are looked at after the loop, so one
    // case that widened or started anything fails the test.
    for (const Case& k : std::initializer_list<Case>{
             {"", "Choose a folder to scan for memes first."},
             {"  ", "Choose a folder to scan for memes first."},
             {"phone", "\u201cphone\u201d is not a full folder path, so Orrerium cannot tell which folder to scan. "
                       "Nothing was started."},
             {(home.base() / "missing").string(),
              fmt::format("There is no folder at {}. Nothing was started.", (home.base() / "missing").string())},
             {(phone / "notes.txt").string(),
              fmt::format("{} is a file, not a folder. Choose the folder that holds it. Nothing was started.",
                          (phone / "notes.txt").string())},
         }) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(refused("meme_scan_start", Json{{"path", k.path}}), k.sentence);
    }
    EXPECT_TRUE(c.host.scope().empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM jobs"), 0);

    // A folder named through a link is scanned, and shown, as what it really is.
    std::string state;
    // No threshold is given, so the job gets the flag threshold of 70. The path stored for the job
    // is the resolved folder and not the link, and the same resolved folder is what joins the
    // page's scope.
    const int64_t job = finished(c.call("meme_scan_start", Json{{"path", (home.base() / "phone-link").string()}}), &state);
    EXPECT_EQ(state, "done");
    const Json params = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(params["path"], fs::canonical(phone).string());
    EXPECT_EQ(params["threshold"], 70);
    const auto scope = c.host.scope();
    EXPECT_NE(std::find(scope.begin(), scope.end(), fs::canonical(phone)), scope.end());

    // While a job runs, the gate's sentence.
    {
        // The gate is held until the closing brace. It must be gone before the next call, which
        // expects a different refusal.
        auto gate = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("meme_scan_start", Json{{"path", phone.string()}}),
                  "An import or background job is running \u2014 pause or finish it first.");
    }
    set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(refused("meme_scan_start", Json{{"path", phone.string()}}), "no library configured");
}

// The whole system, the system's own file systems and Orrerium's own data are refused as every
// other scan of a folder refuses them, also when a link of the user's points there, before the
// page's scope widens or a job starts.
TEST_F(MemeLists, AScanRefusesTheSystemItsOwnFoldersAndLinksToThem) {
    fs::create_directory_symlink("/", home.base() / "everything");
    fs::create_directory_symlink("/proc/self", home.base() / "me");
    // /proc/self is itself a link to the folder of the running process, for instance /proc/4321,
    // so the expected text cannot be written out beforehand. Resolving it here gives the same path
    // as the command, because both run in this process.
    const std::string me = fs::canonical(home.base() / "me").string();
    const auto data_home = platform::data_home_dir();
    ASSERT_TRUE(data_home);
    // The folder has to exist: for a missing one the command would answer that there is no folder
    // there, and the refusal under test would not be reached.
    fs::create_directories(*data_home / "logs");
    const std::string data = fs::canonical(*data_home).string();
    // The first argument is the folder after links are resolved, the second the system folder
    // above it. For the link "me" that is the process's own folder, and /proc.
    auto system = [](const std::string& path, const std::string& folder) {
        return fmt::format("{} is inside the system folder {}. Orrerium imports photographs from your own folders, not "
                           "from system folders.",
                           path, folder);
    };
    const std::string top = "/ is the top of the whole system. Pick the folder that holds your photographs.";
    struct Case {
        std::string path, sentence;
    };
    for (const Case& k : std::initializer_list<Case>{
             {"/", top},
             {(home.base() / "everything").string(), top},
             {"/proc", system("/proc", "/proc")},
             {"/proc/self", system(me, "/proc")},
             {(home.base() / "me").string(), system(me, "/proc")},
             {"/sys", system("/sys", "/sys")},
             {"/sys/kernel", system("/sys/kernel", "/sys")},
             {"/etc", system("/etc", "/etc")},
             {(*data_home / "logs").string(),
              fmt::format("{}/logs is inside Orrerium's own data folder, where Orrerium keeps its settings. Pick a "
                          "folder of your own.",
                          data)},
         }) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(refused("meme_scan_start", Json{{"path", k.path}}), k.sentence);
    }
    EXPECT_TRUE(c.host.scope().empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(MemeLists, ARescanPreparesTheMemesFolderAndHoldsItsThresholdTo50Through100) {
    struct Case {
        std::optional<int> given;
        int setting, expected;
    };
    // With no threshold given the setting is used, then held to the range: 98 stays and 30 becomes
    // 50. A given value wins over the setting: 20 becomes 50, 250 becomes 100, and 77 stands
    // although the setting is 30.
    for (const Case& k : {Case{std::nullopt, 98, 98}, Case{20, 98, 50}, Case{250, 98, 100}, Case{std::nullopt, 30, 50},
                          Case{77, 30, 77}}) {
        SCOPED_TRACE(k.expected);
        set([&](settings::Settings& s) { s.meme_move_threshold = static_cast<uint8_t>(k.setting); });
        // An explicit null is sent in place of a missing threshold and means the same: use the
        // setting.
        const Json args = k.given ? Json{{"threshold", *k.given}} : Json{{"threshold", nullptr}};
        std::string state;
        const int64_t job = finished(c.call("meme_rescan_start", args), &state);
        EXPECT_EQ(state, "done");
        const Json params = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)));
        EXPECT_EQ(params["threshold"], k.expected);
    }
    // The library holds no photo in this test, so the folder was made by the start itself and not
    // by a move.
    EXPECT_TRUE(fs::is_directory(lib / "Memes"));
    const auto scope = c.host.scope();
    EXPECT_NE(std::find(scope.begin(), scope.end(), lib / "Memes"), scope.end());
    // Two kinds of out of range: 250 above was accepted and held to 100, but 256 and -1 do not fit
    // an unsigned byte and are refused as arguments.
    EXPECT_TRUE(refused("meme_rescan_start", Json{{"threshold", 256}}).starts_with("invalid args `threshold`"));
    EXPECT_TRUE(refused("meme_rescan_start", Json{{"threshold", -1}}).starts_with("invalid args `threshold`"));

    // A memes folder set outside the library that is not there (its drive unplugged, the mount
    // point left empty; or a file where a folder on its way should be) is said so and never made
    // again where its path leads.
    write(home.base() / "blocked", "a file");
    // The two ways for the folder to be missing: here the parent exists and is empty, so creating
    // the folder would succeed and must not be tried; under "blocked" a file stands in the way.
    fs::create_directories(home.base() / "media/usb");
    for (const fs::path& memes : {home.base() / "blocked" / "Memes", home.base() / "media/usb/Memes"}) {
        SCOPED_TRACE(memes.string());
        set([&](settings::Settings& s) { s.memes_dir = memes.string(); });
        EXPECT_EQ(refused("meme_rescan_start"),
                  fmt::format("Your library's memes folder {} is not there (its drive may not be connected, or the "
                              "folder was moved or deleted), so nothing was put in it and it was not made again. "
                              "Connect its drive, or choose another folder for it in Settings.",
                              memes.string()));
    }
    EXPECT_TRUE(fs::is_empty(home.base() / "media/usb"));
    // Inside the library, a file where the folder should be cannot be made into one.
    fs::remove_all(lib / "Memes");
    write(lib / "Memes", "a file");
    set([&](settings::Settings& s) { s.memes_dir.reset(); });
    // Only the beginning is compared, because the reason after the colon comes from the system and
    // its wording may differ.
    const std::string sentence = refused("meme_rescan_start");
    EXPECT_TRUE(sentence.starts_with(fmt::format("The memes folder {} could not be created: ", (lib / "Memes").string())))
        << sentence;
    fs::remove(lib / "Memes");
    set([](settings::Settings& s) { s.library_root.reset(); });
    EXPECT_EQ(refused("meme_rescan_start"), "Set a library folder in Settings first.");
}

}  // namespace sorting_meme_lists_test

namespace sorting_meme_lists_test {

// The pages that show a photo's thumbnail beside the choice of what to do with it (the Memes
// page, the Sorting page's queue): another program's picture at the thumbnail name of the
// photo's content, which made the photo's own thumbnail take a name of its own beside it, is
// never shown as the photo; a photo with no recorded thumbnail shows none.
class ShownThumbnails : public testing_support::SortingLibrary {
  protected:
    // The photo's own thumbnail, recorded under a name of its own because `planted` stands at
    // the content's name.
    fs::path own_thumbnail(int64_t id) {
        // Builds the thumbnail's path from the photo's hash: the first two characters name the
        // folder, and the extra piece before .jpg keeps it apart from the plain content name. The
        // artifacts row records the size and BLAKE3 hash of the bytes written, so a later change
        // to the file can be told from the record.
        const std::string h = text("SELECT hash FROM photos WHERE id=" + std::to_string(id));
        const std::string rel = ".orrerium/thumbs/" + h.substr(0, 2) + "/" + h + ".0123456789ab.jpg";
        const std::string bytes = "the photo's own thumbnail " + std::to_string(id);
        write(lib / rel, bytes);
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                         "'{}', {}, '{}')",
                         id, rel, bytes.size(),
                         platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
        return lib / rel;
    }
    // Puts a foreign file at the plain content name and adds no artifacts row, so nothing but its
    // name ties it to the photo.
    fs::path planted(int64_t id) {
        const std::string h = text("SELECT hash FROM photos WHERE id=" + std::to_string(id));
        const fs::path file = lib / ".orrerium/thumbs" / h.substr(0, 2) / (h + ".jpg");
        write(file, "another program's picture");
        return file;
    }
    // A photo missing from the page gives a text of its own, not null. Otherwise a check that
    // expects no thumbnail would also pass when the photo was not listed at all.
    static Json thumb_of(const Json& page, int64_t id) {
        for (const auto& item : page["items"])
            if (item["photo_id"] == id) return item["thumb"];
        return "not listed";
    }
};

TEST_F(ShownThumbnails, AFileAtTheContentsThumbnailNameIsNeverShownAsThePhoto) {
    const int64_t flagged = add({.rel = "2019/05 MAY/flagged.png"});
    const int64_t filed = add({.rel = "Memes/Originals/2019/05 MAY/filed.png", .kind = "memes", .routed = true});
    const int64_t bare = add({.rel = "Memes/Originals/2019/05 MAY/bare.png", .kind = "memes", .routed = true});
    // All three photos get the foreign file, but just two get a thumbnail of their own. For "bare"
    // the foreign file is the one picture that could be shown, so null proves the name alone is
    // not enough.
    for (const int64_t id : {flagged, filed, bare}) planted(id);
    const fs::path flagged_own = own_thumbnail(flagged);
    const fs::path filed_own = own_thumbnail(filed);

    const Json in_library = ok("memes_in_library", Json{{"offset", 0}, {"limit", 50}});
    EXPECT_EQ(thumb_of(in_library, flagged), flagged_own.string());
    const Json review = ok("memes_review_list", Json{{"offset", 0}, {"limit", 50}, {"archived", false}});
    EXPECT_EQ(thumb_of(review, filed), filed_own.string());
    EXPECT_EQ(thumb_of(review, bare), nullptr);
    const Json queue = ok("sorting_queue", Json{{"kind", "memes"}, {"offset", 0}, {"limit", 50}});
    EXPECT_EQ(thumb_of(queue, filed), filed_own.string());
    EXPECT_EQ(thumb_of(queue, bare), nullptr);

    // The photo's own thumbnail changed since it was recorded is not shown either.
    write(filed_own, "changed");
    setup_done();
    const Json again = ok("memes_review_list", Json{{"offset", 0}, {"limit", 50}, {"archived", false}});
    EXPECT_EQ(thumb_of(again, filed), nullptr);
    // The same bytes go back, so the file matches its recorded size and hash again when the test
    // ends.
    write(filed_own, "the photo's own thumbnail " + std::to_string(filed));
    setup_done();
}

}  // namespace sorting_meme_lists_test

namespace sorting_meme_lists_test {

// A sorting folder the settings keep on a drive of its own, chosen while the drive was plugged
// in: unplugged, its path leads to an empty mount point on the system disk. The starts that
// prepare their folders for the page (a rescan, an autotrust run, a scope action that files)
// never make it again there, so nothing of the library is filed onto the system disk; the
// photo stays where it is, with its row.
class UnpluggedMemesFolder : public testing_support::SortingLibrary {};

TEST_F(UnpluggedMemesFolder, NoStartMakesItAgainWhereItsPathLeads) {
    const fs::path mount_point = home.base() / "Drive";
    const fs::path memes = mount_point / "Memes";
    // The folder has to be there when the setting is saved, as it would be with the drive plugged
    // in.
    fs::create_directories(memes);
    set([&](settings::Settings& s) { s.memes_dir = memes.string(); });
    // A score of 99 with the #meme tag is above the move threshold of 98, so the photo would be a
    // clear case for filing if its folder were there. That it stays put is then due to the missing
    // folder.
    const int64_t meme = add({.rel = "2019/05 MAY/caption.png", .score = 99, .reasons = "no_exif,#meme"});
    const fs::path file = lib / "2019/05 MAY/caption.png";
    // Removes the empty Memes folder and leaves its parent, so the path could be created again
    // without any error. That makes it the case where the starts must hold back by themselves.
    fs::remove(memes);  // the drive unplugged: its mount point stays, empty
    setup_done();

    const Json scope_page{{"kind", "page"}, {"photo_ids", Json::array({meme})}};
    struct Case {
        std::string command;
        Json args;
        bool starts_a_job;
    };
    // The rescan prepares its folder first and is refused before a job exists. The other two do
    // start a job, which tries the photo and reports the missing folder among its errors, so the
    // two kinds are checked in different ways.
    for (const Case& k : {
             Case{"meme_rescan_start", Json::object(), false},
             Case{"meme_autotrust_start", Json{{"scope", Json{{"kind", "library"}}}, {"confirm", "MOVE"}}, true},
             Case{"scope_action_start",
                  Json{{"scope", scope_page}, {"action", Json{{"action", "approve"}}}, {"confirm", ""}}, true},
         }) {
        SCOPED_TRACE(k.command);
        before_act();
        if (k.starts_a_job) {
            // The job tried the photo, and its move said why it stayed.
            const Json errors = job_result(finished(c.call(k.command, k.args)))["errors"];
            ASSERT_EQ(errors.size(), 1u) << errors.dump();
            EXPECT_NE(errors[0].get<std::string>().find("folder " + memes.string() + " is not there"),
                      std::string::npos)
                << errors[0];
        } else {
            const std::string sentence = refused(k.command);
            EXPECT_EQ(sentence, fmt::format("Your library's memes folder {} is not there (its drive may not be "
                                            "connected, or the folder was moved or deleted), so nothing was put in it "
                                            "and it was not made again. Connect its drive, or choose another folder "
                                            "for it in Settings.",
                                            memes.string()));
        }
        // Checked after every start: the folder was not made, nothing else was put at the mount
        // point, and the photo's bytes are still in the library.
        EXPECT_FALSE(fs::exists(memes));
        EXPECT_TRUE(fs::is_empty(mount_point));
        EXPECT_EQ(read(file), "pixels");
        // (A scope's approval keeps the choice it saved; the file and its filing stay.)
        EXPECT_TRUE(filing(meme).starts_with("2019/05 MAY/caption.png|-|-|00|0|")) << filing(meme);
        // A folder that was not prepared must not be opened to the page either; a rescan that
        // succeeds does add its memes folder to this scope.
        const auto scope = c.host.scope();
        EXPECT_EQ(std::find(scope.begin(), scope.end(), memes), scope.end());
    }
    // After all three starts the move log is empty, so no failed attempt left a batch behind that
    // the page would offer to undo.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);
}

}  // namespace sorting_meme_lists_test
