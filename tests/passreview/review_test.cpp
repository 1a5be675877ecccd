// The passes panel's commands through the dispatcher: answers that file a boarding pass at once
// and teach pass detection, answers kept while a folder's filing is off and filed later, taking
// an answer back with its file moved back (also after a kill right as a pass was filed), every
// refusal that leaves the file alone, the status with its folders and counts, forgetting what
// was learned, and the queue's pages.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>

#include <sys/wait.h>
#include <unistd.h>

#include "library/file_guard.h"
#include "library/move_intent.h"
#include "passes/passes.h"
#include "passreview/passreview.h"
#include "support/file_substitutes.h"
#include "support/sorting_library.h"
#include "support/test_child.h"
#include "undo/manual_change.h"
#include "undo/meme_moves.h"

namespace passreview_review_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::SortPhoto;

// The default evidence of a detection, in the form the scorer stores it. Its four codes add up to
// the 85 used as the default score, and a correction must copy the text unchanged.
constexpr const char* kPassReasons =
    "pass_phrase,flight_designator,airport_pair,boarding_words,~pass_phrase,~flight_designator,~airport_pair,"
    "~boarding_words";
// The place pass.jpg is filed at: the pass folder, then Originals, then the photo's old dated
// path. Only a photo from "2019/05 MAY" named pass.jpg lands here.
constexpr const char* kFiled = "Boarding Passes/Originals/2019/05 MAY/pass.jpg";

// The tests run the panel's commands against a real library on disk and then compare three things
// that must agree: where the file is, what the photo's catalog row says, and what the answer row
// says. The helpers turn rows into short strings so that one comparison covers several columns.
class PassReview : public testing_support::SortingLibrary {
  protected:
    // The base class builds the library first; the learning cache is dropped afterwards so that no
    // state of an earlier library is used for this one.
    void SetUp() override {
        SortingLibrary::SetUp();
        passes::forget_cached_learning();
    }
    void TearDown() override { passes::forget_cached_learning(); }

    // A photo in the dated library with its detection waiting.
    int64_t detected(const std::string& rel, const std::string& code = "boarding_passes", int64_t score = 85,
                     const std::string& reasons = kPassReasons) {
        // The photo gets no score or reasons from the sorter, so what happens to it comes from the
        // pass commands. Leaving the verdict out of the insert makes it NULL, which is what
        // "waiting" means. Values go into the SQL as they are and must not contain an apostrophe.
        const int64_t id = add({.rel = rel, .score = 0, .reasons = "", .routable = 0});
        exec(fmt::format("INSERT INTO photo_passes(photo_id, code, score, reasons) VALUES ({}, '{}', {}, '{}')", id, code,
                         score, reasons));
        return id;
    }
    // The kind is passed on untouched, spaces and letter case included, because the tests also
    // check how the command reads it.
    Json decide(std::vector<int64_t> ids, const std::string& kind) {
        return ok("passes_decide", Json{{"photoIds", ids}, {"kind", kind}});
    }
    // verdict|decided|filed
    std::string answer(int64_t id) {
        // The two stamps are reduced to 0 or 1: "tickets|1|0" is an answer saved but not yet
        // filed, "-|0|0" a photo that still waits.
        return text(fmt::format("SELECT COALESCE(verdict,'-')||'|'||(decided_at IS NOT NULL)||'|'||(filed_at IS NOT "
                                "NULL) FROM photo_passes WHERE photo_id={}",
                                id));
    }
    // The inner query fixes the order by id before the rows are joined. Without rows group_concat
    // gives NULL, which COALESCE turns into an empty string.
    std::string corrections() {
        return text("SELECT COALESCE(group_concat(photo_id||':'||guessed_kind||'>'||chosen_kind, ' '),'') FROM "
                    "(SELECT * FROM pass_corrections ORDER BY id)");
    }
    void enable(const std::string& code, bool on) {
        ok("category_set_enabled", Json{{"code", code}, {"enabled", on}});
    }
};

// Follows one photo there and back. Filing changes the file, the photo's row, the answer, the
// corrections and the move record together, so taking the answer back has to undo each of them.
TEST_F(PassReview, ABoardingPassIsFiledAtOnceAndTakingTheAnswerBackMovesItHome) {
    const int64_t p = detected("2019/05 MAY/pass.jpg");
    const Json out = decide({p}, "boarding_passes");
    EXPECT_EQ(out, (Json{{"filed", 1}, {"labelled_only", 0}, {"dismissed", 0}, {"unchanged", 0},
                         {"errors", Json::array()}, {"batch", 1}, {"note", ""}}));
    // The old path is kept in the photo's row next to the new one; it must be gone again once the
    // file is back home.
    EXPECT_EQ(filing(p), std::string(kFiled) + "|boarding_passes|2019/05 MAY/pass.jpg|10|0|boarding_pass");
    EXPECT_EQ(read(lib / kFiled), "pixels");
    EXPECT_FALSE(fs::exists(lib / "2019/05 MAY/pass.jpg"));
    EXPECT_EQ(answer(p), "boarding_passes|1|1");
    // The correction copies the score, the reasons and the line of 55 as they stood at the answer,
    // so later changes to the detection row do not alter what was learned from.
    EXPECT_EQ(text(fmt::format("SELECT hash||'|'||original_name||'|'||score||'|'||reasons||'|'||move_threshold||'|'||"
                               "source FROM pass_corrections WHERE photo_id={}",
                               p)),
              hash_of(p) + "|pass.jpg|85|" + kPassReasons + "|55|pass_review");
    // Passes share the move record with memes. The action names the pass folder, and taking back
    // relies on finding such a row.
    EXPECT_EQ(text("SELECT action||'|'||batch FROM meme_moves"), "to_boarding_passes|1");
    // The sorter's own learning hears nothing of passes.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sort_corrections"), 0);

    // The reply carries the photo as a queue item again, so the panel can put it back without
    // loading the page anew.
    const Json back = ok("passes_reopen", Json{{"photoId", p}});
    EXPECT_EQ(back["photo_id"], p);
    EXPECT_EQ(back["name"], "pass.jpg");
    EXPECT_EQ(back["moved_back"], true);
    EXPECT_EQ(back["note"], "");
    EXPECT_EQ(back["item"]["photo_id"], p);
    EXPECT_EQ(back["item"]["path"], (lib / "2019/05 MAY/pass.jpg").string());
    EXPECT_EQ(filing(p), "2019/05 MAY/pass.jpg|-|-|00|0|-");
    EXPECT_EQ(read(lib / "2019/05 MAY/pass.jpg"), "pixels");
    EXPECT_EQ(answer(p), "-|0|0");
    EXPECT_EQ(corrections(), "");
    // The move record is stamped as reversed and stays in the table, unlike the correction, which
    // is removed.
    EXPECT_EQ(text("SELECT reversed_at IS NOT NULL FROM meme_moves"), "1");
    // Without a verdict there is nothing to take back, so a second request is refused and does not
    // look for a file to move.
    EXPECT_EQ(refused("passes_reopen", Json{{"photoId", p}}), "\u201cpass.jpg\u201d is already waiting for your answer.");
    EXPECT_EQ(refused("passes_reopen", Json{{"photoId", 999}}),
              "Orrerium has no answer on record for that photo, so there is nothing to take back.");
}

// Answering and filing are separate steps. With the folder off only the first happens, and the
// verdict without a filed stamp is what the later filing looks for.
TEST_F(PassReview, WithFilingOffTheAnswerIsSavedAndFiledOnceFilingIsOn) {
    const int64_t a = detected("2019/05 MAY/a.jpg", "tickets", 70);
    const int64_t b = detected("2019/05 MAY/b.jpg", "unsure_pass", 60);
    // Tickets ship switched off.
    const Json out = decide({a, b}, " tickets\n");
    EXPECT_EQ(out["labelled_only"], 2);
    EXPECT_EQ(out["filed"], 0);
    // A batch of 0 means nothing moved. The first real filing below still gets number 1, so a
    // saved answer does not use up a batch number.
    EXPECT_EQ(out["batch"], 0);
    EXPECT_EQ(out["note"],
              "Filing into \u201cTickets\u201d is switched off, so your choice was saved and nothing moved. Turn filing on "
              "and these will go to their folder.");
    EXPECT_EQ(answer(a), "tickets|1|0");
    EXPECT_EQ(filing(a), "2019/05 MAY/a.jpg|-|-|00|0|-");
    // Agreement is recorded as well as disagreement, and an undecided guess is kept as
    // unsure_pass.
    EXPECT_EQ(corrections(), fmt::format("{}:tickets>tickets {}:unsure_pass>tickets", a, b));
    // Asked to file while the folder is off, the command refuses outright instead of replying with
    // a count of 0.
    EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "tickets"}}),
              "\u201cTickets\u201d is switched off, so nothing is filed there. Turn filing on first.");

    // Switching the folder on moves nothing by itself: both photos are still there for the next
    // command to file.
    enable("tickets", true);
    const Json filed = ok("passes_file_confirmed", Json{{"code", "tickets"}});
    EXPECT_EQ(filed, (Json{{"filed", 2}, {"labelled_only", 0}, {"dismissed", 0}, {"unchanged", 0},
                           {"errors", Json::array()}, {"batch", 1}, {"note", ""}}));
    EXPECT_EQ(filing(a), "Tickets/Originals/2019/05 MAY/a.jpg|tickets|2019/05 MAY/a.jpg|10|0|ticket");
    EXPECT_EQ(answer(b), "tickets|1|1");
    EXPECT_EQ(text("SELECT group_concat(action, ' ') FROM meme_moves"), "to_tickets to_tickets");
    // Filing later writes no correction: it was written with the answer.
    EXPECT_EQ(number("SELECT COUNT(*) FROM pass_corrections"), 2);
    // Filed photos carry their stamp, so the same request finds none left and moves nothing twice.
    EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "tickets"}}), "There is nothing waiting to be filed.");
    // The code must match exactly. The display name "Tickets" is refused like the code of a folder
    // that does not belong to passes.
    for (const char* other : {"memes", "Tickets", "", "none"})
        EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", other}}),
                  "Choose the Boarding Passes folder or the Tickets folder.")
            << other;
}

// Each photo is checked at its own turn, so one bad id does not stop the others, and the errors
// follow the order of the request.
TEST_F(PassReview, AnswersThatAreNotWaitingAreNamedAndNeitherNeverMovesAFile) {
    const int64_t a = detected("2019/05 MAY/a.jpg");
    const int64_t b = detected("2019/05 MAY/b.jpg");
    const int64_t loose = add({.rel = "2019/05 MAY/loose.jpg"});  // no detection at all
    EXPECT_EQ(refused("passes_decide", Json{{"photoIds", Json::array()}, {"kind", "none"}}), "Nothing selected.");
    // The word is trimmed before it is compared. It is a guess the scorer may make but not an
    // answer a user may give, and the refusal comes before any row is touched.
    EXPECT_EQ(refused("passes_decide", Json{{"photoIds", Json{a}}, {"kind", " unsure_pass "}}),
              "Choose a boarding pass, a ticket, or neither.");
    EXPECT_EQ(answer(a), "-|0|0");

    // Any other word, another letter case included, is neither.
    const Json out = decide({a, a, loose, 4242, b}, "Boarding_Passes");
    EXPECT_EQ(out["dismissed"], 2);
    EXPECT_EQ(out["filed"], 0);
    EXPECT_EQ(out["batch"], 0);
    // The repeated id was answered by its first appearance, so the second finds it no longer
    // waiting. A photo without a detection and an id without a photo get the same message.
    EXPECT_EQ(out["errors"], (Json{fmt::format("photo {} is not waiting for a decision", a),
                                   fmt::format("photo {} is not waiting for a decision", loose),
                                   "photo 4242 is not waiting for a decision"}));
    EXPECT_EQ(answer(a), "none|1|0");
    EXPECT_EQ(filing(a), "2019/05 MAY/a.jpg|-|-|00|0|-");
    EXPECT_EQ(filing(loose), "2019/05 MAY/loose.jpg|-|-|00|0|-");
    EXPECT_EQ(corrections(), fmt::format("{}:boarding_passes>none {}:boarding_passes>none", a, b));
    // An answered photo is passed over: answering it again moves nothing.
    EXPECT_EQ(decide({a}, "boarding_passes")["errors"], Json{fmt::format("photo {} is not waiting for a decision", a)});
    EXPECT_EQ(filing(a), "2019/05 MAY/a.jpg|-|-|00|0|-");

    // Words that try to reach the statements are only words: neither, and nothing else happens.
    const int64_t c = detected("2019/05 MAY/c.jpg");
    // The word reaches the command as plain data. It matches no folder, so photo c is dismissed
    // like any other "neither", and the ids -1 and INT64_MAX match no waiting row and give one
    // error each.
    const Json hostile = decide({c, -1, INT64_MAX}, "tickets'); DROP TABLE photo_passes; --");
    EXPECT_EQ(hostile["dismissed"], 1);
    EXPECT_EQ(hostile["errors"].size(), 2u);
    EXPECT_EQ(answer(c), "none|1|0");
    EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "tickets' OR '1'='1"}}),
              "Choose the Boarding Passes folder or the Tickets folder.");
    // Argument types are checked strictly: the string "1" is not turned into the number 1, and the
    // message names the argument.
    EXPECT_TRUE(refused("passes_decide", Json{{"photoIds", Json{"1"}}, {"kind", "none"}}).starts_with("invalid args `photoIds`"));
    EXPECT_TRUE(refused("passes_reopen", Json{{"photoId", "1; DELETE FROM photos"}}).starts_with("invalid args `photoId`"));
    // One row for each of a, b and c, which shows that neither the odd word nor the malformed id
    // removed anything.
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_passes"), 3);

    // Taking "neither" back: no file to move, the newest matching correction goes.
    const Json back = ok("passes_reopen", Json{{"photoId", a}});
    EXPECT_EQ(back["moved_back"], false);
    EXPECT_EQ(back["item"]["photo_id"], a);
    EXPECT_EQ(corrections(), fmt::format("{0}:boarding_passes>none {1}:boarding_passes>none", b, c));
}

// The answer is stored even if the move fails, so a failure on disk costs the user no decision and
// the photo stays among those to be filed.
TEST_F(PassReview, AFilingThatFailsKeepsTheAnswerForALaterFiling) {
    const int64_t gone = detected("2019/05 MAY/gone.jpg");
    fs::remove(lib / "2019/05 MAY/gone.jpg");
    const Json out = decide({gone}, "boarding_passes");
    EXPECT_EQ(out["filed"], 0);
    EXPECT_EQ(out["batch"], 0);
    // The error names the file and says the choice was kept; without the second half a user might
    // think the answer has to be given again.
    EXPECT_EQ(out["errors"], Json{"gone.jpg: not on disk \u2014 your choice was still saved"});
    EXPECT_EQ(answer(gone), "boarding_passes|1|0");
    // Nothing is decided anew. Putting the file back is enough, because the verdict without a
    // filed stamp keeps the photo on the list.
    write(lib / "2019/05 MAY/gone.jpg", "pixels");
    EXPECT_EQ(ok("passes_file_confirmed", Json{{"code", "boarding_passes"}})["filed"], 1);
    EXPECT_EQ(answer(gone), "boarding_passes|1|1");
}

// Killed the moment a boarding pass's move is recorded: the answer already says the photo is
// filed, so taking it back after the restart moves the file home rather than leaving it in
// the pass folder with the answer gone.
TEST_F(PassReview, AKillRightAfterAPassIsFiledLeavesAnAnswerThatTakingBackMovesHome) {
    const int64_t p = detected("2019/05 MAY/pass.jpg");
    before_act();
    // Only the thread that calls fork lives on in the child. A lock held by another thread at that
    // moment would stay locked there for good, so the threads are brought to rest first.
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) {
        // The observer is set inside the child, so the commands the parent runs later are not cut
        // off.
        move_intent::observe_steps([](move_intent::Step step) {
            // _exit ends the process without destructors or exit handlers, much as a kill would.
            // The status 9 differs from the 0 of a normal finish, so a step that was never reached
            // shows up as a failure.
            if (step == move_intent::Step::Committed) ::_exit(9);
        });
        (void)passreview::passes_decide(c.ctx, {p}, "boarding_passes");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the point: " << status;
    {
        auto conn = catalog();
        const auto recovered = move_intent::recover(conn, file_guard::Roots::of(lib, c.state.settings_copy()));
        // The move had been recorded in full, so recovery has nothing to finish, reverse or give
        // up on.
        EXPECT_EQ(recovered.stuck + recovered.completed + recovered.reversed, 0);
    }
    EXPECT_EQ(filing(p), std::string(kFiled) + "|boarding_passes|2019/05 MAY/pass.jpg|10|0|boarding_pass");
    // The filed stamp must already be there at the moment of the kill. If it were written later,
    // the photo would sit in the pass folder with an answer that still seemed to wait for filing.
    EXPECT_EQ(answer(p), "boarding_passes|1|1");
    EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "boarding_passes"}}), "There is nothing waiting to be filed.");

    const Json back = ok("passes_reopen", Json{{"photoId", p}});
    EXPECT_EQ(back["moved_back"], true);
    EXPECT_EQ(read(lib / "2019/05 MAY/pass.jpg"), "pixels");
    EXPECT_FALSE(fs::exists(lib / kFiled));
    EXPECT_EQ(filing(p), "2019/05 MAY/pass.jpg|-|-|00|0|-");
    EXPECT_EQ(answer(p), "-|0|0");
}

// Changes one thing at a time, expects a refusal, and puts it right before the next. At the end
// the same request succeeds, which shows that each refusal was due to the change and left nothing
// behind.
TEST_F(PassReview, TakingBackRefusesToMoveAFileItCannotTrace) {
    const int64_t p = detected("2019/05 MAY/pass.jpg");
    ASSERT_EQ(decide({p}, "boarding_passes")["filed"], 1);
    const std::string filed_place = (lib / kFiled).string();
    const auto reopen = [&] { return refused("passes_reopen", Json{{"photoId", p}}); };

    // A move record that leads out of the library.
    for (const char* from : {"../outside.jpg", "/etc/pass.jpg", "C:\\pass.jpg", "2019/../../x.jpg"}) {
        exec(fmt::format("UPDATE meme_moves SET from_rel='{}'", from));
        EXPECT_EQ(reopen(),
                  "Orrerium will not move \u201cpass.jpg\u201d back, because its move record names a place outside your "
                  "library. Move the file yourself if you want it elsewhere.")
            << from;
    }
    // A folder of the library that is a link to somewhere else.
    fs::create_directories(lib.parent_path() / "elsewhere");
    // Written down, "2019/linked/pass.jpg" looks like a place in the library. Only following the
    // link shows that it leads outside, so checking the text for ".." would not be enough.
    fs::create_directory_symlink(lib.parent_path() / "elsewhere", lib / "2019/linked");
    exec("UPDATE meme_moves SET from_rel='2019/linked/pass.jpg'");
    EXPECT_TRUE(reopen().starts_with("Orrerium will not move \u201cpass.jpg\u201d back, because its move record names a place outside"));
    // The old place is valid again and the filed place is now the one outside, so both ends of the
    // record have to be checked.
    exec("UPDATE meme_moves SET from_rel='2019/05 MAY/pass.jpg', to_rel='../Boarding Passes/x.jpg'");
    EXPECT_TRUE(reopen().starts_with("Orrerium will not move"));
    exec(fmt::format("UPDATE meme_moves SET to_rel='{}'", kFiled));

    // Moved by hand inside the library: the catalog no longer names the filed place.
    exec(fmt::format("UPDATE photos SET rel_path='Elsewhere/pass.jpg' WHERE id={}", p));
    EXPECT_EQ(reopen(), "\u201cpass.jpg\u201d is no longer where Orrerium filed it, so Orrerium did not move it. Put it "
                        "back at " + filed_place + " or leave it where it is.");
    exec(fmt::format("UPDATE photos SET rel_path='{}' WHERE id={}", kFiled, p));
    // The file gone from the filed place.
    fs::rename(lib / kFiled, lib / "moved.jpg");
    EXPECT_TRUE(reopen().starts_with("\u201cpass.jpg\u201d is no longer where Orrerium filed it"));
    fs::rename(lib / "moved.jpg", lib / kFiled);
    // No move on record.
    exec("UPDATE meme_moves SET action='route'");
    EXPECT_EQ(reopen(), "Orrerium has no record of moving \u201cpass.jpg\u201d, so it did not take your answer back. "
                        "Move the file yourself, then answer again.");
    exec("UPDATE meme_moves SET action='to_boarding_passes'");
    // Another filing change under way.
    {
        // The guard stands for another change in progress and is held until the end of the block.
        // All three commands that change answers or files must refuse at once instead of waiting
        // for it.
        auto guard = undo::begin_manual_change(c.state);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_EQ(reopen(), "Orrerium is still saving your previous change. Try again in a moment.");
        EXPECT_EQ(refused("passes_decide", Json{{"photoIds", Json{p}}, {"kind", "none"}}),
                  "Orrerium is still saving your previous change. Try again in a moment.");
        EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "boarding_passes"}}),
                  "Orrerium is still saving your previous change. Try again in a moment.");
    }
    // Through all of it the answer stayed and nothing moved.
    EXPECT_EQ(answer(p), "boarding_passes|1|1");
    EXPECT_EQ(read(lib / kFiled), "pixels");
    EXPECT_FALSE(fs::exists(lib / "2019/05 MAY/pass.jpg"));
    EXPECT_FALSE(fs::exists(lib.parent_path() / "outside.jpg"));
    EXPECT_TRUE(fs::is_empty(lib.parent_path() / "elsewhere"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM pass_corrections"), 1);

    // Its old name taken meanwhile: back under a free name, and the note says which.
    write(lib / "2019/05 MAY/pass.jpg", "someone else");
    const Json back = ok("passes_reopen", Json{{"photoId", p}});
    EXPECT_EQ(back["moved_back"], true);
    EXPECT_EQ(back["note"], "Another file already had that name, so \u201cpass.jpg\u201d went back as \u201cpass_0001.jpg\u201d.");
    EXPECT_EQ(read(lib / "2019/05 MAY/pass_0001.jpg"), "pixels");
    EXPECT_EQ(read(lib / "2019/05 MAY/pass.jpg"), "someone else");
    EXPECT_EQ(answer(p), "-|0|0");
}

// A file standing at the filed place that is not the pass (other bytes, another length, a link
// to its very bytes) is not carried back when the answer is taken back: the guard's sentence,
// the answer kept, nothing moved.
TEST_F(PassReview, TakingBackNeverCarriesAFileThatIsNotThePass) {
    // The filed place has the right name in every case below, so a check of the path alone would
    // accept the wrong file.
    const int64_t p = detected("2019/05 MAY/pass.jpg");
    ASSERT_EQ(decide({p}, "boarding_passes")["filed"], 1);
    const fs::path place = lib / kFiled;
    // The bytes are kept to build the substitutes from and to restore the true file after each
    // case.
    const std::string bytes = read(place);
    consistency.opt_out("each case stands another file at the pass's place; the library is checked whole once the "
                        "pass's bytes are back");
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        // The third path lies beside the library and not in it, so a file put aside there cannot
        // be taken for one of the library's own.
        sub.apply(place, bytes, lib.parent_path() / "aside.jpg");
        const std::string sentence = refused("passes_reopen", Json{{"photoId", p}});
        EXPECT_TRUE(sentence.starts_with("Orrerium did not move ")) << sentence;
        // The sentence must also say what is wrong with the file in this case; a general refusal
        // would not tell the user what to look at.
        EXPECT_NE(sentence.find(sub.what), std::string::npos) << sentence;
        EXPECT_FALSE(fs::exists(lib / "2019/05 MAY/pass.jpg"));
        EXPECT_EQ(answer(p), "boarding_passes|1|1");
        // The move record must stay open, because the last request of the test still needs it to
        // bring the true file home.
        EXPECT_EQ(text("SELECT reversed_at IS NULL FROM meme_moves"), "1");
        // Each case starts from the true file again, and the consistency check then shows that the
        // refusal left no half-finished change.
        testing_support::restore_file(place, bytes);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
    EXPECT_EQ(ok("passes_reopen", Json{{"photoId", p}})["moved_back"], true);
    EXPECT_EQ(read(lib / "2019/05 MAY/pass.jpg"), bytes);
}

// The batch undo has already brought the file home, so its move record is reversed while the
// answer still stands. Taking back must accept this state, clear the answer and leave the file
// alone.
TEST_F(PassReview, AFiledPassWhoseMoveWasUndoneElsewhereIsOnlyReopened) {
    const int64_t p = detected("2019/05 MAY/pass.jpg");
    ASSERT_EQ(decide({p}, "boarding_passes")["filed"], 1);
    ASSERT_EQ(ok("memes_undo_move", Json{{"batch", 1}})["moved"], 1);
    const Json back = ok("passes_reopen", Json{{"photoId", p}});
    EXPECT_EQ(back["moved_back"], false);
    EXPECT_EQ(back["note"], "\u201cpass.jpg\u201d was already back in its old place.");
    EXPECT_EQ(answer(p), "-|0|0");
    EXPECT_EQ(filing(p), "2019/05 MAY/pass.jpg|-|-|00|0|-");
}

// Undoing the sorting batch that filed a boarding pass, in one go or killed once the file is back
// at its old place and finished by the launch: the pass's answer stays, no longer stamped filed,
// so the photo waits to be filed again and is, and the library is consistent after each step.
TEST_F(PassReview, UndoingTheBatchThatFiledAPassLeavesItsAnswerWaitingToBeFiledAgain) {
    // Both rounds use the same library. By the second the first pass has been filed again, so the
    // count of 1 at the end of each round also shows that no finished photo is filed twice.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the undo killed with the file back, finished by the launch" : "the undo in one go");
        const std::string rel = killed ? "2019/05 MAY/killed.jpg" : "2019/05 MAY/pass.jpg";
        const int64_t p = detected(rel);
        ASSERT_EQ(decide({p}, "boarding_passes")["filed"], 1);
        // The batch number is read from the photo's own move, since the second round works on a
        // later batch than the first.
        const int64_t batch = number(fmt::format("SELECT batch FROM meme_moves WHERE photo_id={}", p));
        ASSERT_EQ(answer(p), "boarding_passes|1|1");
        if (!killed) {
            ASSERT_EQ(ok("memes_undo_move", Json{{"batch", batch}})["moved"], 1);
        } else {
            before_act();
            testing_support::settle_threads_before_fork();
            const pid_t child = ::fork();
            if (child == 0) {
                move_intent::observe_steps([](move_intent::Step step) {
                    // This step comes earlier than the one used in the filing test: the file is
                    // already back at its old place but the undo is not yet recorded in the
                    // catalog.
                    if (step == move_intent::Step::Placed) ::_exit(9);
                });
                (void)undo::memes_undo_move(c.ctx, batch);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the point: " << status;
            auto conn = catalog();
            const auto recovered = move_intent::recover(conn, file_guard::Roots::of(lib, c.state.settings_copy()));
            // Unlike after a recorded move, recovery has one change to complete here. Its notes
            // are printed if the count differs.
            EXPECT_EQ(recovered.completed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        }
        EXPECT_EQ(read(lib / rel), "pixels");
        EXPECT_EQ(text(fmt::format("SELECT reversed_at IS NOT NULL FROM meme_moves WHERE photo_id={}", p)), "1");
        // The verdict and its time stay and only the filed stamp is cleared. Left in place, the
        // stamp would hide the photo from the next filing although its file is no longer in the
        // folder.
        EXPECT_EQ(answer(p), "boarding_passes|1|0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

        const Json again = ok("passes_file_confirmed", Json{{"code", "boarding_passes"}});
        // If the command failed the reply may not be an object, and indexing it could fail too;
        // the check turns that into an ordinary mismatch with the reply printed.
        EXPECT_EQ(again.is_object() ? again["filed"] : Json(), 1) << again.dump();
        EXPECT_FALSE(fs::exists(lib / rel));
        EXPECT_EQ(answer(p), "boarding_passes|1|1");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// The two older rows belong to the same photo, and one has the same chosen kind. The decision adds
// boarding_passes>none as a third, and only that one may go.
TEST_F(PassReview, TakingBackRemovesOnlyTheNewestMatchingCorrection) {
    const int64_t p = detected("2019/05 MAY/a.jpg");
    exec(fmt::format("INSERT INTO pass_corrections(photo_id, guessed_kind, chosen_kind) VALUES ({0}, 'tickets', "
                     "'none'), ({0}, 'tickets', 'tickets')",
                     p));
    ASSERT_EQ(decide({p}, "none")["dismissed"], 1);
    ok("passes_reopen", Json{{"photoId", p}});
    EXPECT_EQ(corrections(), fmt::format("{0}:tickets>none {0}:tickets>tickets", p));
}

// The status is checked on an empty library, then with mixed answers, then after forgetting and
// without a library. Some counts cover the whole history and others only what learning still uses.
TEST_F(PassReview, TheStatusCountsWhatWaitsAndForgettingKeepsTheDecisions) {
    const Json empty = ok("passes_status");
    std::vector<std::string> keys;
    for (const auto& [k, v] : empty.items()) keys.push_back(k);
    // The keys are compared in the order they are sent, so moving a field fails here even if its
    // value is right.
    EXPECT_EQ(keys, (std::vector<std::string>{"folders", "pending", "pending_unsure", "decisions", "decisions_active",
                                              "decisions_disagreed", "text_read", "unread", "learning_applied",
                                              "learning_note"}));
    EXPECT_EQ(empty["pending"], 0);
    EXPECT_EQ(empty["decisions"], 0);
    EXPECT_EQ(empty["learning_applied"], false);
    EXPECT_EQ(empty["learning_note"], "Nothing has been learned yet. The program is sorting exactly as it shipped.");
    ASSERT_EQ(empty["folders"].size(), 2u);
    // The folder's path is reported before the folder exists, and dir_exists tells the two states
    // apart. It turns true once a pass has been filed.
    EXPECT_EQ(empty["folders"][0], (Json{{"code", "boarding_passes"}, {"display", "Boarding passes"},
                                         {"dir", (lib / "Boarding Passes").string()}, {"dir_exists", false},
                                         {"enabled", true}, {"disposition", "move"}, {"filed", 0}}));
    EXPECT_EQ(empty["folders"][1]["code"], "tickets");
    EXPECT_EQ(empty["folders"][1]["enabled"], false);

    const int64_t a = detected("2019/05 MAY/a.jpg");
    const int64_t b = detected("2019/05 MAY/b.jpg", "unsure_pass");
    detected("2019/05 MAY/c.jpg", "unsure_pass");
    add({.rel = "2019/05 MAY/clip.mp4", .video = true});
    // The second text row belongs to no photo. It must not count as read, or text_read would be 2
    // and no longer fit the number of photos.
    exec(fmt::format("INSERT INTO photo_text(photo_id, text, word_count) VALUES ({}, 'BOARDING PASS', 2), (9999, "
                     "'orphan', 1)",
                     a));
    // Answer a agrees with the guess and is filed. Answer b settles an unsure guess as a ticket
    // and is only saved, because that folder is off, so photo c alone is left waiting.
    decide({a}, "boarding_passes");
    decide({b}, "tickets");
    const Json s = ok("passes_status");
    EXPECT_EQ(s["pending"], 1);
    EXPECT_EQ(s["pending_unsure"], 1);
    EXPECT_EQ(s["decisions"], 2);
    EXPECT_EQ(s["decisions_active"], 2);
    // Picking a kind for an unsure guess counts as disagreeing, since the chosen word differs from
    // the guessed one.
    EXPECT_EQ(s["decisions_disagreed"], 1);
    EXPECT_EQ(s["text_read"], 1);
    EXPECT_EQ(s["unread"], 2);  // b and c; the video is never read
    EXPECT_EQ(s["folders"][0]["filed"], 1);
    EXPECT_EQ(s["folders"][0]["dir_exists"], true);

    const Json reset = ok("passes_forget_learning");
    EXPECT_EQ(reset, number("SELECT MAX(id) FROM pass_corrections"));
    // Forgetting twice gives the same id, because no correction has been added in between.
    EXPECT_EQ(ok("passes_forget_learning"), reset);
    const Json after = ok("passes_status");
    EXPECT_EQ(after["decisions"], 2);
    // Only the active count drops to 0. The decisions and disagreements are counted over all
    // corrections, which are still stored.
    EXPECT_EQ(after["decisions_active"], 0);
    EXPECT_EQ(after["decisions_disagreed"], 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM pass_corrections"), 2);

    set([](settings::Settings& st) { st.library_root.reset(); });
    for (const char* name : {"passes_status", "passes_forget_learning"})
        EXPECT_EQ(refused(name), "Set a library folder in Settings first.") << name;
    EXPECT_EQ(refused("passes_queue", Json{{"offset", 0}, {"limit", 40}}), "Set a library folder in Settings first.");
    // The commands that change answers or files refuse in other words than those that only report
    // or reset, so the two sentences are checked apart.
    EXPECT_EQ(refused("passes_decide", Json{{"photoIds", Json{a}}, {"kind", "none"}}), "no library configured");
    EXPECT_EQ(refused("passes_reopen", Json{{"photoId", a}}), "no library configured");
    EXPECT_EQ(refused("passes_file_confirmed", Json{{"code", "tickets"}}), "no library configured");
}

TEST_F(PassReview, TheQueueServesWaitingPhotosBestFirstWithTheirEvidenceInWords) {
    // The reasons are untidy on purpose: a space after a comma, an empty piece, one code of each
    // prefix and a code without a description. The queue has to sort them into its three lists all
    // the same.
    const int64_t low = detected("2019/05 MAY/low.jpg", "tickets", 60, "ticket_phrase, venue_words,,~ticket_phrase,!wall_of_text,mystery");
    const int64_t same1 = detected("2019/05 MAY/s1.jpg", "boarding_passes", 90);
    const int64_t same2 = detected("2019/05 MAY/s2.jpg", "boarding_passes", 90);
    // This photo has the highest score but is answered, so it would come first if the queue did
    // not leave out decided rows.
    const int64_t answered = detected("2019/05 MAY/done.jpg", "boarding_passes", 99);
    exec(fmt::format("UPDATE photo_passes SET verdict='none' WHERE photo_id={}", answered));
    const std::string long_text = "BOARDING\tPASS\n" + std::string(230, 'x');
    exec(fmt::format("INSERT INTO photo_text(photo_id, text, word_count) VALUES ({}, '  GATE\n\n 12A\tSEAT  ', 3), ({}, "
                     "'{}', 3)",
                     low, same1, long_text));
    // Only one of the photos gets a thumbnail, which shows that the others are sent with null and
    // not with a path to a file that is not there.
    const auto thumb = thumb_for(same2);
    const auto queue = [&](int64_t offset, int64_t limit) {
        return ok("passes_queue", Json{{"offset", offset}, {"limit", limit}});
    };
    const Json page = queue(0, 40);
    // The total counts every waiting photo, not the page, so it stays 3 even for an offset beyond
    // the end.
    EXPECT_EQ(page["total"], 3);
    ASSERT_EQ(page["items"].size(), 3u);
    EXPECT_EQ(page["items"][0]["photo_id"], same2);  // equal scores: the newer photo first
    EXPECT_EQ(page["items"][1]["photo_id"], same1);
    EXPECT_EQ(page["items"][2]["photo_id"], low);
    EXPECT_EQ(page["items"][0]["thumb"], thumb.string());
    EXPECT_EQ(page["items"][1]["thumb"], nullptr);
    const Json& t = page["items"][2];
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"photo_id", "name", "score", "bytes", "taken_at", "thumb", "path",
                                              "guessed", "routed_kind", "why", "why_kind", "protections", "snippet",
                                              "reasons"}));
    // The bare codes go to "why" in their stored order, and the unknown one is described in
    // general words instead of being dropped.
    EXPECT_EQ(t["why"], (Json{passes::describe_evidence("ticket_phrase"), passes::describe_evidence("venue_words"),
                              "a piece of evidence this version has no words for"}));
    // A "~" code is listed apart from the reasons for the detection, since it explains the choice
    // between pass and ticket; a "!" code goes to the protections.
    EXPECT_EQ(t["why_kind"], Json{passes::describe_evidence("ticket_phrase")});
    EXPECT_EQ(t["protections"], Json{passes::describe_evidence("wall_of_text")});
    EXPECT_EQ(t["snippet"], "GATE 12A SEAT");
    EXPECT_EQ(t["guessed"], "tickets");
    EXPECT_EQ(t["taken_at"], "2019-05-17 10:00:00");
    const std::string snippet = page["items"][1]["snippet"];
    // With the tab and the line break each turned into one space the text has 14 + 230 = 244
    // characters, so the snippet keeps 206 of the x's and ends in an ellipsis.
    EXPECT_EQ(snippet, ("BOARDING PASS " + std::string(230, 'x')).substr(0, 220) + "\u2026");

    // Values out of range are corrected and not refused: offset -1 becomes 0 and limit 0 becomes
    // 1, so exactly the best photo comes back.
    EXPECT_EQ(queue(-1, 0)["items"].size(), 1u);
    EXPECT_EQ(queue(-1, 0)["items"][0]["photo_id"], same2);
    EXPECT_EQ(queue(1, 5000)["items"].size(), 2u);
    const Json beyond = queue(10, 40);
    EXPECT_EQ(beyond["total"], 3);
    EXPECT_EQ(beyond["items"], Json::array());
    // An absent limit is refused, unlike a limit that is merely too small, so there is no default
    // page size to rely on.
    EXPECT_TRUE(refused("passes_queue", Json{{"offset", 0}}).starts_with("invalid args `limit`"));
}

// The limit is inclusive: 220 characters pass unchanged, and the ellipsis is added on top of the
// 220 only when something was cut.
TEST(PassSnippet, TheRecognisedTextOnOneLineCutAfter220Characters) {
    EXPECT_EQ(passes::snippet_of(std::string(220, 'a')), std::string(220, 'a'));
    EXPECT_EQ(passes::snippet_of(std::string(221, 'a')), std::string(220, 'a') + "\u2026");
    // Characters, not bytes: 221 two-byte letters are cut after the 220th.
    std::string wide;
    // Each letter takes two bytes in UTF-8, so 220 of them end at byte 440. A cut after 220 bytes
    // would keep just 110 letters.
    for (int i = 0; i < 221; ++i) wide += "\u00e9";
    EXPECT_EQ(passes::snippet_of(wide), wide.substr(0, 440) + "\u2026");
    // White space at both ends goes and every run inside becomes one space, including the carriage
    // return and the two line breaks.
    EXPECT_EQ(passes::snippet_of(" \tBOARDING\r\n\nPASS  "), "BOARDING PASS");
    EXPECT_EQ(passes::snippet_of(""), "");
}

}  // namespace passreview_review_test
