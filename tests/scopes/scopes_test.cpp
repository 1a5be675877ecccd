// Scope actions through the dispatcher: which photos a page, a category or the library covers,
// the plan with its reasons, the dry run's answer, the typed word and the other refusals of
// the start, and the filing job: one batch Undo puts back, a resumed run that files nothing
// twice, and a run that fails only when nothing could be filed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "governor/governor.h"

#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "scopes/scopes.h"
#include "support/sorting_library.h"

namespace scopes_scopes_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

// Given both to a photo already in the folder its guess names and to one with no readable guess
// that already sits among the photographs, so a single count can mix the two.
constexpr const char* kInPlace = "it is already exactly where this would put it";
constexpr const char* kFolders = "the folder that category is set to use \u2014 nothing is deleted";
// Serves twice: as the refusal when the whole category is to be recycled, and as the exclusion
// reason for a single such photo when the library is. The tests compare the full sentence, so a
// change of wording must be made here too.
constexpr const char* kUnsure =
    "This is in the Unsure folder, which is never a delete queue. Say what it is first \u2014 then recycle it from "
    "that folder.";
constexpr const char* kUnknown =
    "This is in the Unknown folder \u2014 where a photo goes when you looked and could not say what it is. That is "
    "never a delete queue. Say what it is first \u2014 then recycle it from that folder.";
// Only recycling the category "others" gets this answer. Refiling the same category is still
// planned, and a library recycle drops these photos from its scope without listing a reason for
// them.
constexpr const char* kPhotographs =
    "These are the ordinary photographs of your library, and Orrerium never sends them to the Trash as a whole "
    "category \u2014 the library scope leaves them out too. Recycle a photograph by selecting it on a page; emptying "
    "a library is \u201cRemove all data\u201d in Settings, and it stays there. Nothing has been touched.";

// Builds scope and action arguments as JSON and sends them through the command calls, so argument
// parsing, planning and the job are tested together. Several tests swap the job body, which is why
// the fixture has a teardown of its own.
class Scopes : public testing_support::SortingLibrary {
  protected:
    // Puts the real body back under its "kind:mode" key, since tests replace it with one that
    // pauses or stops at once. Without this, a later test in the same process could run the
    // replacement.
    void TearDown() override {
        jobs::install_program_body("meme_rescan:scope_refile", &scopes::run_scope_action_job);
        // The filing jobs move files: every test ends with the library consistency check.
        SortingLibrary::TearDown();
    }

    // Passes the ids on as given, with duplicates and unknown ids left in, because the display
    // text counts the list as sent while the plan counts the photos found.
    static Json page(std::vector<int64_t> ids) { return Json{{"kind", "page"}, {"photo_ids", ids}}; }
    static Json category(const std::string& code) { return Json{{"kind", "category"}, {"code", code}}; }
    static Json library() { return Json{{"kind", "library"}}; }
    static Json approve() { return Json{{"action", "approve"}}; }
    static Json recycle() { return Json{{"action", "recycle"}}; }
    static Json reclassify(const std::string& into) { return Json{{"action", "reclassify"}, {"into", into}}; }

    Json preflight(const Json& scope, const Json& action) {
        return ok("scope_action_preflight", Json{{"scope", scope}, {"action", action}});
    }
    // Returns the refusal's text, for scopes or actions that are turned down before there is a
    // plan to show.
    std::string refused_preflight(const Json& scope, const Json& action) {
        return refused("scope_action_preflight", Json{{"scope", scope}, {"action", action}});
    }
    // Returns the raw answer, so a test can either read its error or hand it to finished() to wait
    // for the job. The word is sent even when empty, because the command rejects arguments that
    // have no confirm field.
    command::Answer start(const Json& scope, const Json& action, const std::string& confirm = "") {
        return c.call("scope_action_start", Json{{"scope", scope}, {"action", action}, {"confirm", confirm}});
    }
    // Keys each count and example file name by its sentence, so tests need not depend on the
    // list's order. Order has to be checked on the raw array, as a map would sort it anyway.
    static std::map<std::string, std::pair<int64_t, std::string>> reasons_of(const Json& p) {
        std::map<std::string, std::pair<int64_t, std::string>> out;
        for (const auto& r : p["excluded_reasons"]) out[r["reason"]] = {r["count"], r["example"]};
        return out;
    }

    // Holds every id in the order added, and by name the four photos that approving moves. The
    // others are left alone and matter only through the exclusion counts.
    struct Approvals {
        std::vector<int64_t> all;
        int64_t unfiled_meme, filed_shot, filed_plain, guessed_capital;
    };
    // A page with one photo for each rule of approving.
    Approvals approvals() {
        // Ten photos: p1, p3, p5 and p10 move; p2, p6 and p9 are already in place; p4 has no
        // guess, p7 is a video and p8 carries the user's own ruling. A photo added here shifts the
        // 10, 4 and 6 expected of the page and the 5 and 5 expected of the two categories.
        Approvals a;
        a.unfiled_meme = add({.rel = "2019/p1.png", .reasons = "no_exif,#meme"});
        // Carries two tags, and the meme one decides: the photo counts as in place in Memes
        // instead of moving to Screenshots.
        const int64_t in_place = add({.rel = "Memes/p2.png", .reasons = "#meme,#screenshot", .kind = "memes", .routed = true});
        // Has no recorded home, so the place it is moved from, Memes/p3.png, becomes its home when
        // it goes to Screenshots.
        a.filed_shot = add({.rel = "Memes/p3.png", .reasons = "no_exif,#screenshot", .kind = "memes", .routed = true});
        const int64_t not_sure = add({.rel = "Memes/p4.png", .reasons = "#unsure", .kind = "memes", .routed = true});
        // A filed photo whose reasons hold no tag is taken for an ordinary photograph, so
        // approving sends it back to its recorded home and rules it "photo".
        a.filed_plain = add({.rel = "Memes/p5.png", .reasons = "no_exif", .kind = "memes", .routed = true,
                             .home = "2019/p5.png"});
        const int64_t plain = add({.rel = "2019/p6.png", .reasons = "no_exif"});
        const int64_t video = add({.rel = "2019/p7.mp4", .video = true});
        const int64_t ruled = add({.rel = "2019/p8.png", .verdict = "photo"});
        // The space after the comma keeps the tag from being recognised. The photo is therefore
        // read as having no guess and, being among the photographs already, counts as in place.
        const int64_t spaced = add({.rel = "2019/p9.png", .reasons = "no_exif, #meme"});
        // Tags are matched by exact case, so "#Meme" is no guess either. As this photo sits in
        // Memes, the result is a move home, not a photo left in place.
        a.guessed_capital = add({.rel = "Memes/p10.png", .reasons = "#Meme", .kind = "memes", .routed = true,
                                 .home = "2019/p10.png"});
        a.all = {a.unfiled_meme, in_place, a.filed_shot, not_sure, a.filed_plain, plain, video, ruled, spaced,
                 a.guessed_capital};
        return a;
    }
};

TEST_F(Scopes, ApprovingAPageFilesEachPhotoWhereItsGuessSaysUnlessARuleLeavesItAlone) {
    const Approvals a = approvals();
    std::vector<int64_t> given = a.all;
    given.push_back(99999);         // no such photo
    given.push_back(a.all.front());  // listed twice
    const Json p = preflight(page(given), approve());
    // Collects the field names in the order the answer gives them, so the comparison fixes the
    // order of the fields as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"scope_kind", "scope_display", "action", "universe", "in_scope", "eligible",
                                              "bytes", "excluded", "excluded_reasons", "confirm_word",
                                              "requires_typed_confirm", "destination", "nothing_because"}));
    EXPECT_EQ(p["scope_kind"], "page");
    // Twelve counts the ids sent: ten real ones, one unknown and one repeat. The scope below is
    // ten, because the unknown id finds no photo and the repeat is counted once. Eligible and
    // excluded must add up to it: 4 + 6 = 10.
    EXPECT_EQ(p["scope_display"], "the 12 photos on this page");
    EXPECT_EQ(p["universe"], "Only the photos you can see or have selected right now.");
    EXPECT_EQ(p["in_scope"], 10);
    EXPECT_EQ(p["eligible"], 4);
    EXPECT_EQ(p["excluded"], 6);
    // Zero although four photos are eligible: a filing frees no space. Recycling is where this
    // figure carries the sizes.
    EXPECT_EQ(p["bytes"], 0);
    // The three in place are p2, p6 and p9, and the example is the first of them. The counts 3 + 1
    // + 1 + 1 give the six excluded.
    EXPECT_EQ(reasons_of(p), (std::map<std::string, std::pair<int64_t, std::string>>{
                                 {kInPlace, {3, "p2.png"}},
                                 {"Orrerium is not sure what this one is \u2014 there is no guess to approve", {1, "p4.png"}},
                                 {"videos are never scored for memes", {1, "p7.mp4"}},
                                 {"you have already ruled on this one yourself", {1, "p8.png"}},
                             }));
    // Ordered by the sentence's bytes.
    std::vector<std::string> order;
    for (const auto& r : p["excluded_reasons"]) order.push_back(r["reason"]);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // A page is acted on without a typed word; approving the whole library asks for one.
    EXPECT_EQ(p["confirm_word"], "");
    EXPECT_EQ(p["requires_typed_confirm"], false);
    EXPECT_EQ(p["destination"], kFolders);
    EXPECT_EQ(p["nothing_because"], "");

    // The start hands the same plan to the job, which files it as one batch.
    std::string state;
    const int64_t job = finished(start(page(given), approve()), &state);
    EXPECT_EQ(state, "done");
    const Json params = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(params["mode"], "scope_refile");
    // The job stores the scope as sent, all twelve ids, not the four eligible ones. The run works
    // the plan out again from it, which is what lets a resumed run notice photos filed in the
    // meantime.
    EXPECT_EQ(params["scope"]["photo_ids"].size(), 12u);
    const Json detail = job_result(job);
    EXPECT_EQ(detail["phase"], "scope_refile");
    EXPECT_EQ(detail["action"], "approve");
    EXPECT_EQ(detail["scope"], "page");
    EXPECT_EQ(detail["filed"], 4);
    EXPECT_EQ(detail["left_alone"], 0);
    EXPECT_EQ(detail["remaining"], 0);
    EXPECT_EQ(detail["batch"], 1);
    EXPECT_EQ(detail["errors"], Json::array());
    // The first field is where the photo is now, the third the home it would go back to, and the
    // last the saved ruling. Here the ruling is the guess that was approved.
    EXPECT_EQ(filing(a.unfiled_meme), "Memes/Originals/2019/05 MAY/p1.png|memes|2019/p1.png|10|0|meme");
    EXPECT_EQ(filing(a.filed_shot), "Screenshots/Originals/2019/05 MAY/p3.png|screenshots|Memes/p3.png|10|0|screenshot");
    EXPECT_EQ(filing(a.filed_plain), "2019/p5.png|-|-|00|1|photo");
    EXPECT_EQ(filing(a.guessed_capital), "2019/p10.png|-|-|00|1|photo");
    // DISTINCT leaves a single value, so each ruling saved by this run is marked as coming from a
    // scope action.
    EXPECT_EQ(text("SELECT group_concat(DISTINCT source) FROM sort_corrections"), "scope");

    // Planned again, everything is in place; one batch puts it all back.
    const Json again = preflight(page(given), approve());
    // The rulings just saved do not hide these photos behind "already ruled": a ruling that equals
    // the guess, on a photo that is in place, counts as in place.
    EXPECT_EQ(again["eligible"], 0);
    EXPECT_EQ(again["nothing_because"],
              "Every photo in the 12 photos on this page is protected by one of Orrerium's laws, or is already where "
              "this would put it \u2014 the reasons are listed above. Nothing will happen.");
    // The preflight answers an empty plan with an explanation, while the start refuses it
    // outright, in a different sentence.
    EXPECT_EQ(start(page(given), approve()).error(),
              "There is nothing in the 12 photos on this page that a law doesn't already protect, or that isn't "
              "already where this would put it. Nothing has been touched.");
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", 1}})["moved"], 4);
    // Undo clears the ruling along with the move: the last field is "-" again, and the photo is
    // back in Memes with its recorded home intact.
    EXPECT_EQ(filing(a.filed_plain), "Memes/p5.png|memes|2019/p5.png|10|0|-");
}

TEST_F(Scopes, WhatACategoryOrTheLibraryCovers) {
    const Approvals a = approvals();
    // Spaces around the code are trimmed before it is looked up. The five photos are those stored
    // in Memes: p2, p3, p4, p5 and p10.
    const Json memes = preflight(category(" memes "), approve());
    EXPECT_EQ(memes["scope_display"], "Memes");
    EXPECT_EQ(memes["universe"], "Every photo filed under this category, not just the ones on screen.");
    EXPECT_EQ(memes["in_scope"], 5);
    // "others" stands for the photos that are in no category folder: p1, p6, p7, p8 and p9.
    // Together with the five in Memes they make up the ten of the library.
    EXPECT_EQ(preflight(category("others"), approve())["in_scope"], 5);
    EXPECT_EQ(preflight(category("others"), approve())["scope_display"], "Photographs");
    const Json whole = preflight(library(), approve());
    EXPECT_EQ(whole["in_scope"], 10);
    EXPECT_EQ(whole["scope_display"], "your whole library");
    // Approving the whole library moves files and must be confirmed with MOVE; a recycle of the
    // same scope asks for DELETE.
    EXPECT_EQ(whole["confirm_word"], "MOVE");
    EXPECT_EQ(whole["requires_typed_confirm"], true);
    EXPECT_EQ(whole["universe"], "Every photo in your library, filed or not.");

    struct Case {
        std::string code, sentence;
    };
    // Quotes the code after trimming, so " anime " appears in the sentence without its spaces.
    const auto cannot = [](const std::string& code) {
        return fmt::format("Orrerium cannot act on a whole category called \u201c{}\u201d \u2014 it is not a folder "
                           "photos are filed into, or it is switched off. Nothing has been touched.",
                           code);
    };
    // A blank code has its own sentence, and whitespace alone counts as blank. All others share
    // one refusal, including "Memes", since codes are matched by exact case, and a code with a
    // quote in it, which is compared as one whole name.
    for (const Case& k : std::initializer_list<Case>{
             {"", "No category was named, so there is nothing to act on."},
             {" \t ", "No category was named, so there is nothing to act on."},
             {"boarding_passes", cannot("boarding_passes")},
             {"tickets", cannot("tickets")},
             {"raw", cannot("raw")},
             {" anime ", cannot("anime")},
             {"Memes", cannot("Memes")},
             {"memes' OR 1=1 --", cannot("memes' OR 1=1 --")},
         }) {
        SCOPED_TRACE(k.code);
        EXPECT_EQ(refused_preflight(category(k.code), approve()), k.sentence);
    }
    // The check reads the enabled flag at the time of the call: the category accepted at the top
    // of this test is refused once it is switched off, though its photos are still filed there.
    exec("UPDATE categories SET enabled=0 WHERE code='memes'");
    EXPECT_EQ(refused_preflight(category("memes"), approve()), cannot("memes"));
    (void)a;
}

TEST_F(Scopes, AnApprovalWhoseMoveWasCutShortIsFiledWhenApprovedAgain) {
    // As a kill leaves it between the saved ruling and the move: the ruling is the guess, the
    // photo is not there yet.
    const int64_t cut = add({.rel = "2019/cut.png", .reasons = "no_exif,#meme", .verdict = "meme"});
    // This ruling disagrees with the guess, so it is the user's own decision and approving must
    // not override it. Only a ruling equal to the guess can mean a move that was cut short.
    const int64_t other = add({.rel = "2019/other.png", .reasons = "no_exif,#meme", .verdict = "screenshot"});
    // Ruling and guess agree as in the first photo, but this one has already reached Memes, so
    // there is nothing left to finish.
    const int64_t done = add({.rel = "Memes/done.png", .reasons = "no_exif,#meme", .kind = "memes", .routed = true,
                              .home = "2019/done.png", .verdict = "meme"});
    const Json p = preflight(page({cut, other, done}), approve());
    EXPECT_EQ(p["eligible"], 1);
    const auto reasons = reasons_of(p);
    // All three photos carry a ruling, yet only one is reported as ruled on; the other two are
    // told apart by whether the file is where the guess puts it.
    EXPECT_EQ(reasons.at("you have already ruled on this one yourself"), (std::pair<int64_t, std::string>{1, "other.png"}));
    EXPECT_EQ(reasons.at(kInPlace), (std::pair<int64_t, std::string>{1, "done.png"}));
    std::string state;
    finished(start(page({cut, other, done}), approve()), &state);
    EXPECT_EQ(state, "done");
    EXPECT_EQ(filing(cut), "Memes/Originals/2019/05 MAY/cut.png|memes|2019/cut.png|10|0|meme");
    EXPECT_EQ(filing(other), "2019/other.png|-|-|00|0|screenshot");
}

TEST_F(Scopes, ARecycleSendsAPhotoToTheTrashOnlyWhenItsFileIsTheOneItsRowMeans) {
    // Each photo has bytes of its own, so the two files can be told apart by content once one of
    // them is overwritten.
    const int64_t one = add({.rel = "Memes/m1.png", .kind = "memes", .routed = true, .bytes = std::string("meme one")});
    const int64_t two = add({.rel = "Memes/m2.png", .kind = "memes", .routed = true, .bytes = std::string("meme two")});
    // Another program wrote other bytes of the same length over the second one.
    write(lib / "Memes/m2.png", "meme 2!!");
    // The replaced file no longer matches its row, and that is the very state this test needs, so
    // the library check at teardown must not judge it.
    consistency.opt_out("the test replaces a photo's file by hand");
    std::string state;
    const int64_t job = finished(start(category("memes"), recycle()), &state);
    // Both contents are eight bytes long, so comparing sizes would not notice the change; the
    // refusal depends on the content. The sentence names the file that was kept back.
    const std::string result = text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job));
    EXPECT_NE(result.find("Orrerium did not send to the Trash Memes/m2.png: the file there is not this photo"),
              std::string::npos)
        << state << " " << result;
    // One refused photo does not hold up the others: the first file leaves the library and its row
    // is deleted, while the second keeps its row and the foreign bytes.
    EXPECT_FALSE(fs::exists(lib / "Memes/m1.png"));
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", one)), 0);
    EXPECT_EQ(read(lib / "Memes/m2.png"), "meme 2!!");
    EXPECT_EQ(text(fmt::format("SELECT rel_path FROM photos WHERE id={}", two)), "Memes/m2.png");
}

TEST_F(Scopes, ACategoryThatIsNeverADeleteQueueIsRefusedBeforeAnythingIsRecycled) {
    const int64_t plain = add({.rel = "2019/05 MAY/plain.jpg"});
    const int64_t other = add({.rel = "2019/05 MAY/other.jpg"});
    add({.rel = "Unsure/u1.png", .kind = "unsure", .routed = true});
    add({.rel = "Unknown/k1.png", .kind = "unknown", .routed = true});
    // The padded codes check that the refusal is decided on the trimmed code. An untrimmed
    // comparison would let " unsure " or " others" past this rule.
    const std::pair<const char*, const char*> cases[] = {
        {" unsure ", kUnsure}, {"unknown", kUnknown}, {"others", kPhotographs}, {" others", kPhotographs}};
    for (const auto& [code, sentence] : cases) {
        EXPECT_EQ(refused_preflight(category(code), recycle()), sentence) << code;
        // No typed word is asked of a category scope, so the start refuses on its own.
        for (const char* word : {"", "DELETE"}) {
            auto started = start(category(code), recycle(), word);
            ASSERT_FALSE(started) << code << ": " << started->dump();
            EXPECT_EQ(started.error(), sentence) << code;
        }
    }
    // No job row exists, so the refusal comes before anything is queued, and all four photos are
    // still recorded.
    EXPECT_EQ(number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), 4);
    EXPECT_EQ(read(lib / "2019/05 MAY/plain.jpg"), "pixels");
    EXPECT_EQ(read(lib / "2019/05 MAY/other.jpg"), "pixels");
    // Moving them stays open: only the Trash is refused.
    EXPECT_EQ(preflight(category("others"), reclassify("memes"))["eligible"], 2);
    (void)plain, (void)other;
}

TEST_F(Scopes, RecyclingLeavesThePhotographsAndWhatTheGuardProtects) {
    // The sizes 100 and 50 differ so that the total of 150 shows exactly these two were counted.
    const int64_t m1 = add({.rel = "Memes/m1.png", .kind = "memes", .routed = true, .bytes = std::string(100, 'm')});
    const int64_t s1 = add({.rel = "Screenshots/s1.png", .kind = "screenshots", .routed = true, .bytes = std::string(50, 's')});
    add({.rel = "Unsure/u1.png", .kind = "unsure", .routed = true});
    add({.rel = "2019/plain.png"});
    // Stands for a photo the guard protects: it is in a folder that can be recycled, but its link
    // to a raw file keeps it out of the eligible ones.
    const int64_t linked = add({.rel = "Memes/own.png", .kind = "memes", .routed = true, .raw_linked = true});
    EXPECT_EQ(refused_preflight(category(" unsure "), recycle()), kUnsure);
    EXPECT_EQ(refused_preflight(category("unknown"), recycle()), kUnknown);
    // The category itself can still be acted on; only recycling it is refused.
    EXPECT_EQ(preflight(category("unsure"), approve())["in_scope"], 1);

    const Json p = preflight(library(), recycle());
    EXPECT_EQ(p["scope_display"], "every filed photo in your library");
    // The four are m1, s1, u1 and own.png. The unfiled plain.png is not in scope at all, so it is
    // not among the excluded either. u1 and own.png then drop out, each with its own reason, which
    // leaves two.
    EXPECT_EQ(p["in_scope"], 4);
    EXPECT_EQ(p["eligible"], 2);
    EXPECT_EQ(p["bytes"], 150);
    EXPECT_EQ(p["confirm_word"], "DELETE");
    EXPECT_EQ(p["destination"], "the Trash");
    EXPECT_TRUE(p["universe"].get<std::string>().starts_with("Every photo the router has filed into a review folder"));
    const auto reasons = reasons_of(p);
    EXPECT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons.at(kUnsure), (std::pair<int64_t, std::string>{1, "u1.png"}));
    EXPECT_EQ(preflight(page({m1, s1}), recycle())["bytes"], 150);

    // The word for the library: checked first, trimmed, in capitals.
    EXPECT_EQ(start(library(), recycle(), "MOVE").error(), "Type DELETE to confirm. Nothing has been touched.");
    // The word belongs to the action: DELETE does not confirm a move, just as MOVE does not
    // confirm a recycle.
    EXPECT_EQ(start(library(), approve(), "DELETE").error(), "Type MOVE to confirm. Nothing has been touched.");
    {
        // Holds the exclusive gate for this block only. With it taken, a wrong word still gets the
        // answer about the word, and only the right word reaches the busy refusal. The gate has to
        // be released before the real start further down.
        auto gate = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(start(library(), recycle(), "nope").error(), "Type DELETE to confirm. Nothing has been touched.");
        EXPECT_EQ(start(library(), recycle(), "DELETE").error(),
                  "An import or background job is running \u2014 pause or finish it first.");
    }
    // Only the eligible photos reach the mass deletion.
    const int64_t job = finished(start(library(), recycle(), " delete "));
    // Recycling does not use the filing job: the start hands the ids it planned to the mass
    // deletion. The list must hold just m1 and s1, since that job is given photos, not a scope to
    // plan again.
    const Json params = Json::parse(text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)));
    EXPECT_EQ(text(fmt::format("SELECT kind FROM jobs WHERE id={}", job)), "mass_recycle");
    EXPECT_EQ(params["selector"]["op"], "recycle_memes");
    EXPECT_EQ(params["selector"]["photo_ids"], (Json{m1, s1}));
    (void)linked;
    set([](settings::Settings& s) { s.library_root.reset(); });
    // With no library folder set, the word is still checked first. The preflight takes no word, so
    // it goes straight to the sentence about the folder.
    EXPECT_EQ(start(library(), recycle(), "bad").error(), "Type DELETE to confirm. Nothing has been touched.");
    EXPECT_EQ(start(library(), recycle(), "DELETE").error(), "Set a library folder in Settings first.");
    EXPECT_EQ(refused_preflight(page({}), approve()), "Set a library folder in Settings first.");
}

// Refiled into the memes folder set on a drive that is unplugged now (the folder gone, the mount
// point left empty): the start does not make it again on the system disk, nor does the run, and
// the photo stays where it is.
TEST_F(Scopes, RefilingIntoAFolderWhoseDriveIsAwayMakesItNowhere) {
    // The mount point exists but is empty, and the Memes folder set beneath it does not exist,
    // which is how an unplugged drive looks from the file system.
    const fs::path drive = home.base() / "media/usb";
    fs::create_directories(drive);
    set([&](settings::Settings& s) { s.memes_dir = (drive / "Memes").string(); });
    const int64_t a = add({.rel = "2019/a.png"});
    // The start is accepted and the run ends with nothing filed. Creating the missing folder at
    // either stage would put photos on the system disk, hidden once the drive is mounted again.
    const int64_t job = finished(start(page({a}), reclassify("memes")));
    EXPECT_EQ(job_result(job)["filed"], 0);
    EXPECT_TRUE(fs::is_empty(drive));
    EXPECT_EQ(read(lib / "2019/a.png"), "pixels");
}

TEST_F(Scopes, RefilingIntoACategoryPreparesItsFolderAndRefusesOneThatCannotTakePhotos) {
    const int64_t a = add({.rel = "2019/a.png"});
    const int64_t b = add({.rel = "Memes/b.png", .kind = "memes", .routed = true, .home = "2019/b.png"});
    // The page is empty, yet the answer is about the category: the target is checked before any
    // photos are looked at.
    EXPECT_EQ(refused_preflight(page({}), reclassify("tickets")),
              "\u201cTickets\u201d is switched off, so nothing is filed there. Turn it back on under Settings, then try "
              "again.");
    EXPECT_EQ(refused_preflight(page({a}), reclassify("anime")),
              "\u201cAnime & Animated\u201d is switched off, so nothing is filed there. Turn it back on under "
              "Settings, then try again.");
    exec("UPDATE categories SET enabled=1 WHERE code IN ('tickets','anime')");
    // Being switched on is not enough. The target must also be able to take photos, which is a
    // separate check with its own sentence.
    EXPECT_EQ(refused_preflight(page({a}), reclassify("anime")),
              "Orrerium cannot file photos into \u201cAnime & Animated\u201d yet \u2014 the folder is set up, but "
              "nothing moves there until the detector for it ships.");

    const Json p = preflight(page({a, b}), reclassify("tickets"));
    EXPECT_EQ(p["eligible"], 2);
    EXPECT_EQ(p["bytes"], 0);
    EXPECT_EQ(p["destination"], kFolders);
    // A preflight changes nothing on disk. The folder appears only with the start, which also adds
    // it to the host's scope.
    EXPECT_FALSE(fs::exists(lib / "Tickets"));
    const int64_t job = finished(start(page({a, b}), reclassify("tickets")));
    EXPECT_TRUE(fs::is_directory(lib / "Tickets"));
    const auto scope = c.host.scope();
    EXPECT_NE(std::find(scope.begin(), scope.end(), lib / "Tickets"), scope.end());
    EXPECT_EQ(job_result(job)["filed"], 2);
    EXPECT_EQ(filing(a), "Tickets/Originals/2019/05 MAY/a.png|tickets|2019/a.png|10|0|ticket");

    // Back among the photographs: no folder to prepare.
    const auto before = c.host.scope();
    // Going to "others" needs no category folder, so the host's scope must come out the same as
    // before.
    const int64_t back = finished(start(page({a, b}), reclassify("others")));
    EXPECT_EQ(job_result(back)["filed"], 2);
    EXPECT_EQ(c.host.scope(), before);
    // This photo went from Memes to Tickets and then home. It lands at 2019/b.png and not in Memes
    // because the second move kept the home already recorded instead of replacing it with the last
    // folder.
    EXPECT_EQ(filing(b), "2019/b.png|-|-|00|1|photo");

    // In turn: ids as text, a kind in the wrong case, no ids, no kind, and an array where an
    // object is expected. Each must be refused while the arguments are read, before any planning.
    for (const Json& bad : {Json{{"kind", "page"}, {"photo_ids", Json{"1"}}}, Json{{"kind", "Page"}, {"photo_ids", Json::array()}},
                            Json{{"kind", "page"}}, Json{{"photo_ids", Json::array()}}, Json::array()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_TRUE(refused_preflight(bad, approve()).starts_with("invalid args `scope` for command `scope_action_preflight`"));
    }
    EXPECT_EQ(refused_preflight(page({}), Json{{"action", "reclassify"}}),
              "invalid args `action` for command `scope_action_preflight`: missing field `into`");
    EXPECT_EQ(refused_preflight(page({}), Json{{"action", "delete"}}),
              "invalid args `action` for command `scope_action_preflight`: unknown variant `delete`, expected one of "
              "`approve`, `reclassify`, `recycle`");
    // Sent without the confirm field on purpose. Leaving it out is an error even for a page, which
    // needs no word; an empty string is the way to say none was typed.
    EXPECT_TRUE(refused("scope_action_start", Json{{"scope", page({a})}, {"action", approve()}})
                    .starts_with("invalid args `confirm`"));
}

TEST_F(Scopes, AnEmptyPageAndAPageReadInChunks) {
    const Json empty = preflight(page({}), approve());
    // An empty page is a valid scope: the preflight answers with a plan of zeros, and its sentence
    // differs from the one used when photos exist but are all excluded.
    EXPECT_EQ(empty["in_scope"], 0);
    EXPECT_EQ(empty["scope_display"], "the 0 photos on this page");
    EXPECT_EQ(empty["nothing_because"], "There is nothing in the 0 photos on this page right now.");
    EXPECT_EQ(start(page({}), approve()).error(),
              "There is nothing in the 0 photos on this page that a law doesn't already protect, or that isn't already "
              "where this would put it. Nothing has been touched.");
    // The id belongs to no photo, but the text still counts it, and one takes the singular.
    EXPECT_EQ(preflight(page({77}), approve())["scope_display"], "the 1 photo on this page");

    // Only rows are written, with no files behind them, and all of them are still planned as
    // eligible. The table is empty beforehand, so the ids run from 1 to 1250.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<1250) INSERT INTO photos(hash, size, "
         "taken_at, year, month, rel_path, original_name, meme_reasons) SELECT printf('%064d', i), 1, '2019-01-01', "
         "2019, 1, 'p'||i||'.png', 'p'||i||'.png', '#meme' FROM k");
    std::vector<int64_t> ids;
    // The ids are sent in descending order, so the page does not match the order of the rows. With
    // this many, a lost or repeated chunk would show in the count.
    for (int64_t i = 1250; i >= 1; --i) ids.push_back(i);
    const Json p = preflight(page(ids), approve());
    EXPECT_EQ(p["scope_display"], "the 1,250 photos on this page");
    EXPECT_EQ(p["in_scope"], 1250);
    EXPECT_EQ(p["eligible"], 1250);
}

TEST_F(Scopes, TheSidebarsUndoPutsAFilingRunBackAsThePanelPromises) {
    // Each case says where its photos start, whether the scope is the category or a page, and the
    // summary the sidebar should show for the run.
    struct Case {
        const char* name;
        bool filed_memes, category_scope;
        Json action;
        const char* summary;
    };
    const Case cases[] = {
        {"approving a page", false, false, approve(), "3 photos filed as Orrerium guessed"},
        {"refiling a category into another", true, true, reclassify("screenshots"),
         "3 photos filed into \u201cScreenshots\u201d"},
        {"refiling a page among the photographs", true, false, reclassify("others"), "3 photos filed into your library"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The loop variable is a reference into the array, so the subtraction gives the case's
        // index. It keeps file names apart, u00 to u02 and then u10 to u12, because photos of
        // earlier cases stay in the library.
        const std::string tag = std::to_string(&k - cases);
        std::vector<int64_t> ids;
        for (int i = 0; i < 3; ++i) {
            const std::string name = fmt::format("u{}{}.png", tag, i);
            ids.push_back(k.filed_memes ? add({.rel = "Memes/" + name, .reasons = "#meme", .kind = "memes",
                                                  .routed = true, .home = "2019/" + name})
                                           : add({.rel = "2019/" + name, .reasons = "no_exif,#meme"}));
        }
        std::map<int64_t, std::string> before;
        for (int64_t id : ids) before[id] = filing(id);

        std::string state;
        // The category case expects exactly three filed, which holds only because the first case
        // was undone and left none of its photos in Memes.
        const int64_t job = finished(start(k.category_scope ? category("memes") : page(ids), k.action), &state);
        ASSERT_EQ(state, "done");
        ASSERT_EQ(job_result(job)["filed"], 3);
        // Makes sure each photo really moved; otherwise the comparison after the undo would pass
        // without anything having been put back.
        for (int64_t id : ids) ASSERT_NE(filing(id), before[id]);

        // The sidebar offers the run as its one undo, with what it filed.
        const Json offered = ok("undo_status", Json::object());
        ASSERT_TRUE(offered.is_object()) << offered.dump();
        EXPECT_EQ(offered["action"], "scope_refile");
        EXPECT_EQ(offered["summary"], k.summary);
        EXPECT_EQ(offered["item_count"], 3);

        const int64_t undo = finished(c.call("undo_last_action_start", Json::object()), &state);
        EXPECT_EQ(state, "done") << job_result(undo).dump();
        EXPECT_EQ(job_result(undo)["restored"], 3);
        for (int64_t id : ids) {
            // Cuts off the last field, the saved ruling, and compares the rest: the place, the
            // category, the home and the flags must be as they were before the run.
            EXPECT_EQ(filing(id).substr(0, filing(id).rfind('|')), before[id].substr(0, before[id].rfind('|'))) << id;
            EXPECT_TRUE(fs::exists(lib / filing(id).substr(0, filing(id).find('|')))) << filing(id);
        }
        // The move log must agree with the files: a row of this batch without a reversal time
        // would still count as a move in force.
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meme_moves WHERE batch={} AND reversed_at IS NULL",
                                     job_result(job)["batch"].get<int64_t>())),
                  0);
        // The undo uses up its entry, so the sidebar offers nothing and asking again is refused
        // instead of moving the photos a second time.
        EXPECT_TRUE(ok("undo_status", Json::object()).is_null());
        EXPECT_EQ(refused("undo_last_action_start", Json::object()), "There is nothing to undo right now.");
    }

    // Put back from the panel instead, the run is no longer the sidebar's to undo.
    const int64_t one = add({.rel = "2019/panel.png", .reasons = "no_exif,#meme"});
    // Both ways of undoing share one state: putting the batch back from the panel must also
    // withdraw the sidebar's entry, or it would offer moves that are already reversed.
    const int64_t job = finished(start(page({one}), approve()));
    ASSERT_TRUE(ok("undo_status", Json::object()).is_object());
    EXPECT_EQ(ok("memes_undo_move", Json{{"batch", job_result(job)["batch"]}})["moved"], 1);
    EXPECT_TRUE(ok("undo_status", Json::object()).is_null());
    EXPECT_EQ(filing(one), "2019/panel.png|-|-|00|0|-");
}

TEST_F(Scopes, AResumedJobPlansAgainAndFilesNothingTwice) {
    std::vector<int64_t> ids;
    // No reasons are given, so these rely on the default guess of add(): all five have to be
    // eligible for the counts below.
    for (int i = 0; i < 5; ++i) ids.push_back(add({.rel = fmt::format("2019/r{}.png", i)}));
    // The first run is paused before its first batch.
    jobs::install_program_body("meme_rescan:scope_refile", [](jobs::JobInputs& in) {
        // Swaps in a flag that is already set, so the real job sees the pause at its first check.
        // It plans five photos and files none, which makes the pause independent of timing.
        in.pause = core::make_flag(true);
        return scopes::run_scope_action_job(in);
    });
    std::string state;
    const int64_t job = finished(start(page(ids), approve()), &state);
    ASSERT_EQ(state, "paused");
    EXPECT_EQ(job_result(job)["remaining"], 5);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 0);

    // Meanwhile two of them are filed by another run, as a paused run leaves what it filed.
    jobs::install_program_body("meme_rescan:scope_refile", &scopes::run_scope_action_job);
    // Files the first and fourth photo, so the paused job's stored scope now holds two that are
    // done and three that are not.
    const int64_t other = finished(start(page({ids[0], ids[3]}), approve()));
    // Batch 1 stays the paused run's even though it logged no move; the other run retired the
    // paused run's entry, so the resumed run files under a batch of its own.
    EXPECT_EQ(job_result(other)["batch"], 2);
    ASSERT_TRUE(jobs::resume_job(c.state, job));
    testing_support::wait_gate_free(c.state);
    EXPECT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
    // The resumed run plans its stored scope again and finds 5 - 2 = 3 left. Five moves for five
    // different photos then show that none was filed twice.
    EXPECT_EQ(job_result(job)["filed"], 3);
    EXPECT_EQ(job_result(job)["batch"], 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meme_moves"), 5);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT photo_id) FROM meme_moves"), 5);

    // A stop ends the run between batches as cancelled, with the detail of that moment.
    const int64_t more = add({.rel = "2019/more.png"});
    // Same approach with the stop flag: the run ends as cancelled, and the photo has neither moved
    // nor been ruled on.
    jobs::install_program_body("meme_rescan:scope_refile", [](jobs::JobInputs& in) {
        in.stop = core::make_flag(true);
        return scopes::run_scope_action_job(in);
    });
    const int64_t stopped = finished(start(page({more}), approve()), &state);
    EXPECT_EQ(state, "cancelled");
    EXPECT_EQ(job_result(stopped)["remaining"], 1);
    EXPECT_EQ(filing(more), "2019/more.png|-|-|00|0|-");
}

// The user pauses a run once it has filed its first batch, and goes on: the undo on offer is
// the whole run's, and takes back what both parts filed.
TEST_F(Scopes, ARunPausedAndResumedIsUndoneWhole) {
    set([](settings::Settings& s) { s.perf_mode = settings::PerfMode::LowPower; });
    // One batch more than three photos: the pause lands between the first batch and the rest.
    const auto batch = 8 * governor::job_workers_now(settings::PerfMode::LowPower, lib.string());
    std::vector<int64_t> ids;
    std::map<int64_t, std::string> before;
    // Three more than a full batch: with one worker, for example, a batch is 8 and the page holds
    // 11. The size follows the worker count of the machine, so the expected numbers are computed,
    // not written out.
    for (uint64_t i = 0; i < batch + 3; ++i) {
        ids.push_back(add({.rel = fmt::format("2019/w{}.png", i), .reasons = "no_exif,#meme"}));
        before[ids.back()] = filing(ids.back());
    }

    // The pause is asked for as the run journals its first move, as Pause pressed then.
    jobs::install_program_body("meme_rescan:scope_refile", [](jobs::JobInputs& in) {
        ::sqlite3_update_hook(
            in.conn.handle(),
            [](void* flag, int op, const char*, const char* table, sqlite3_int64) {
                // SQLite calls the hook for each row changed on this connection. The callback is a
                // plain function pointer and cannot capture, so the flag comes in as the user
                // pointer. Setting it at the first journal row asks for the pause while the first
                // batch is still being filed.
                if (op == SQLITE_INSERT && std::string_view(table) == "undo_items")
                    static_cast<std::atomic<bool>*>(flag)->store(true);
            },
            in.pause.get());
        // The hook is set only around the run and removed before returning, so the connection does
        // not keep a raw pointer to this run's flag.
        auto outcome = scopes::run_scope_action_job(in);
        ::sqlite3_update_hook(in.conn.handle(), nullptr, nullptr);
        return outcome;
    });
    std::string state;
    const int64_t job = finished(start(page(ids), approve()), &state);
    ASSERT_EQ(state, "paused");
    // The pause was asked for at the first move, yet the whole batch was filed: the flag takes
    // effect between batches, never in the middle of one.
    ASSERT_EQ(job_result(job)["filed"], batch);
    EXPECT_EQ(job_result(job)["remaining"], 3);

    jobs::install_program_body("meme_rescan:scope_refile", &scopes::run_scope_action_job);
    ASSERT_TRUE(jobs::resume_job(c.state, job));
    testing_support::wait_gate_free(c.state);
    ASSERT_EQ(text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
    // The detail counts the resumed part alone, three photos, and not the total of the job.
    EXPECT_EQ(job_result(job)["filed"], 3);
    for (int64_t id : ids) ASSERT_NE(filing(id), before[id]) << id;

    // One entry, the job's, offers both parts back.
    EXPECT_EQ(number("SELECT COUNT(*) FROM undo_journal"), 1);
    const Json offered = ok("undo_status", Json::object());
    ASSERT_TRUE(offered.is_object()) << offered.dump();
    EXPECT_EQ(offered["item_count"], batch + 3);
    const int64_t undo = finished(c.call("undo_last_action_start", Json::object()), &state);
    EXPECT_EQ(state, "done") << job_result(undo).dump();
    EXPECT_EQ(job_result(undo)["restored"], batch + 3);
    for (int64_t id : ids) {
        const std::string now = filing(id);
        EXPECT_EQ(now.substr(0, now.rfind('|')), before[id].substr(0, before[id].rfind('|'))) << id;
        EXPECT_TRUE(fs::exists(lib / now.substr(0, now.find('|')))) << now;
    }
}

TEST_F(Scopes, AJobFailsWithoutItsRecordsOrWhenNothingCouldBeFiled) {
    // Parameters that the start command would not write, each with the error the job itself must
    // end with.
    struct Case {
        Json params;
        std::string error;
    };
    for (const Case& k : std::initializer_list<Case>{
             {Json{{"mode", "scope_refile"}},
              "This job has no scope recorded, so Orrerium cannot tell which photos it was asked to file. Nothing has "
              "been touched."},
             {Json{{"mode", "scope_refile"}, {"scope", Json{{"kind", "nowhere"}}}, {"action", approve()}},
              "This job has no scope recorded, so Orrerium cannot tell which photos it was asked to file. Nothing has "
              "been touched."},
             {Json{{"mode", "scope_refile"}, {"scope", library()}},
              "This job has no action recorded, so Orrerium cannot tell what it was asked to do. Nothing has been "
              "touched."},
             {Json{{"mode", "scope_refile"}, {"scope", library()}, {"action", recycle()}},
              "Orrerium will not delete anything from this job. Nothing has been touched."},
         }) {
        SCOPED_TRACE(k.params.dump());
        std::string state;
        // Starts the job directly, past the command's own checks, because the body has to validate
        // what it reads from its record. An unknown scope kind is treated like a missing one, and
        // a recorded recycle is refused because this job only files.
        auto started = jobs::start_job(c.state, "meme_rescan", k.params);
        ASSERT_TRUE(started) << started.error();
        const int64_t job = finished(command::Answer(core::Json(*started)), &state);
        EXPECT_EQ(state, "failed");
        EXPECT_EQ(text(fmt::format("SELECT error FROM jobs WHERE id={}", job)), k.error);
    }

    // Sixty photos whose files are gone: nothing filed, the first fifty sentences kept.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<60) INSERT INTO photos(hash, size, "
         "taken_at, year, month, rel_path, original_name, meme_reasons) SELECT printf('%064d', i), 1, '2019-01-01', "
         "2019, 1, 'gone'||i||'.png', 'gone'||i||'.png', '#meme' FROM k");
    std::string state;
    const int64_t job = finished(start(library(), approve(), "MOVE"), &state);
    EXPECT_EQ(state, "failed");
    // The error counts all sixty failures, while the detail keeps the first fifty sentences, so
    // the number of kept sentences must not be used as the number of failures.
    EXPECT_EQ(text(fmt::format("SELECT error FROM jobs WHERE id={}", job)),
              "Nothing could be done: all 60 photos failed. Nothing was lost \u2014 see the details below for why, fix "
              "it, and press Resume.");
    EXPECT_EQ(job_result(job)["errors"].size(), 50u);
    // The ruling is saved before the move is tried, so a missing file fails the move without
    // losing the choice.
    EXPECT_EQ(job_result(job)["errors"][0], "gone1.png: not on disk \u2014 your choice was still saved");

    // Their choice was saved, so approving finds them ruled on now; refiled, one that can be
    // filed among them makes the run done.
    add({.rel = "2019/here.png"});
    const int64_t done = finished(start(library(), reclassify("memes"), "MOVE"), &state);
    EXPECT_EQ(state, "done");
    // One filed photo is enough for the run to be done, despite sixty failures. It also shows that
    // refiling, unlike approving, does not skip photos that already carry a ruling.
    EXPECT_EQ(job_result(done)["filed"], 1);
    EXPECT_EQ(job_result(done)["errors"].size(), 50u);
}

}  // namespace scopes_scopes_test
