// Burst stacks: which frames of one camera form a run (each at most two seconds after the
// previous, sub-seconds clamped), what never joins or splits a run, how cameras compare,
// the frame the ranking crowns, and the command's answer on an empty library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "duplicates/bursts.h"
#include "catalog/catalog.h"
#include "support/derived_rows.h"
#include "support/dup_library.h"

namespace duplicates_bursts_test {

namespace fs = std::filesystem;
using core::Json;
using dup_test::Library;

// One photo row to put in. The two camera fields default so that most cases give only a name and a
// time, as in {"a.jpg", t + "00", 0}.
struct Frame {
    std::string name;
    // Plain text written to the row unparsed, which lets a case store a malformed time.
    std::string taken_at;
    // No value becomes SQL NULL, which is a different row from a stored 0. Values outside 0 to 999
    // are stored as given, so the clamping falls to the command.
    std::optional<int64_t> subsec;
    // Setting std::nullopt stores NULL and "" stores an empty text; the cases need to tell the two
    // apart.
    std::optional<std::string> make = "Canon";
    std::optional<std::string> model = "EOS R5";
};

// The frames as photos with files of their own (in the given order), then the stacks as
// "<make>/<model>: name name ..." with a "*" after the crowned frame.
std::vector<std::string> stacks_of(Library& lib, const std::vector<Frame>& frames, const std::string& extra = "") {
    // Every frame gets the same 400 by 300 size, so size alone does not set one frame above
    // another.
    for (const auto& f : frames) {
        const int64_t id = lib.photo(f.name, 1000);
        // The values are pasted into the SQL between single quotes, so a name, time or camera
        // holding a quote would break the statement. The extra text lands right after the height,
        // so it must begin with a comma to add another assignment.
        lib.exec(fmt::format("UPDATE photos SET taken_at='{}', subsec_ms={}, camera_make={}, camera_model={}, "
                             "width=400, height=300 {} WHERE id={}",
                             f.taken_at, f.subsec ? std::to_string(*f.subsec) : "NULL",
                             f.make ? "'" + *f.make + "'" : "NULL", f.model ? "'" + *f.model + "'" : "NULL", extra,
                             id));
    }
    auto listed = lib.call("burst_stacks_list");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The early return below then keeps a failed answer from being
    // read.
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    std::vector<std::string> out;
    if (!listed) return out;
    for (const auto& s : *listed) {
        // An absent make must arrive as an empty string, since get<std::string>() throws on a JSON
        // null. A frame without a make and with model X100 thus gives "/X100:".
        std::string line = s["camera_make"].get<std::string>() + "/" + s["camera_model"].get<std::string>() + ":";
        for (const auto& m : s["members"])
            line += " " + m["original_name"].get<std::string>() + (m["crowned"].get<bool>() ? "*" : "");
        // Stacks and members keep the order of the answer, so comparing the lines checks that
        // order too.
        out.push_back(line);
    }
    return out;
}

using Stacks = std::vector<std::string>;

TEST(BurstStacks, ThreeFramesOneNinthOfASecondApartStackAndTheAnswerIsADisplayGroupingOnly) {
    Library lib;
    auto none = lib.call("burst_stacks_list");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, Json::array());

    // The times are 0.000, 1.900 and 3.800 s. Each gap is 1900 ms, so all three stack although the
    // first and last lie 3800 ms apart: the limit holds between neighbours, not over the run. The
    // returned lines are dropped because the test reads the full answer below.
    stacks_of(lib, {{"a.jpg", "2024-05-01 10:00:00", 0}, {"b.jpg", "2024-05-01 10:00:01", 900},
                    {"c.jpg", "2024-05-01 10:00:03", 800}});
    auto listed = lib.call("burst_stacks_list");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    const Json& stack = (*listed)[0];
    EXPECT_EQ(stack["camera_make"], "Canon");
    EXPECT_EQ(stack["camera_model"], "EOS R5");
    EXPECT_EQ(stack["started_at"], "2024-05-01 10:00:00");
    EXPECT_EQ(stack["note"], "Your photos are never modified or deleted automatically. This is a display grouping only "
                             "\u2014 use the ordinary photo delete or the Duplicates page to act on it.");
    ASSERT_EQ(stack["members"].size(), 3u);
    int crowned = 0;
    for (const auto& m : stack["members"]) {
        EXPECT_EQ(m["format"], "jpg");
        EXPECT_EQ(m["width"], 400);
        EXPECT_EQ(m["file_exists"], true);
        EXPECT_EQ(m["is_raw_linked"], false);
        EXPECT_EQ(m["thumb"], nullptr);
        crowned += m["crowned"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(crowned, 1);
    std::vector<std::string> keys;
    for (const auto& [k, _] : stack["members"][0].items()) keys.push_back(k);
    // Pins the number of fields in a member, so adding or dropping one in the answer fails here.
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 3) << "nothing is written";
}

// Checks the grouping alone. A case expecting {} means that no stack is listed: a frame left by
// itself makes none.
TEST(BurstStacks, GapsSubSecondsAndWhatNeverJoinsARun) {
    const std::string t = "2024-05-01 10:00:";
    // The clamping cases are picked so that raw values would give the opposite result. With 1500
    // as 999 and -5 as 0, the times are 0.999 and 3.000 s, 2001 ms apart and no stack; raw, they
    // would be 1495 ms apart. With -5 as 0 before 2.000 s the gap is exactly 2000 ms and stacks;
    // raw, it would be 2005 ms.
    const struct {
        const char* what;
        std::vector<Frame> frames;
        Stacks expected;
    } cases[] = {
        {"exactly 2000 ms", {{"a.jpg", t + "00", 0}, {"b.jpg", t + "02", 0}}, {"Canon/EOS R5: a.jpg b.jpg"}},
        {"2001 ms", {{"a.jpg", t + "00", 0}, {"b.jpg", t + "02", 1}}, {}},
        {"one without sub-seconds", {{"a.jpg", t + "00", 100}, {"b.jpg", t + "00", std::nullopt}}, {"Canon/EOS R5: b.jpg a.jpg"}},
        {"1500 counts as 999, -5 as 0", {{"a.jpg", t + "00", 1500}, {"b.jpg", t + "03", -5}}, {}},
        {"-5 counts as 0", {{"a.jpg", t + "00", -5}, {"b.jpg", t + "02", 0}}, {"Canon/EOS R5: a.jpg b.jpg"}},
        {"across midnight", {{"a.jpg", "2024-05-01 23:59:59", 500}, {"b.jpg", "2024-05-02 00:00:00", 400}},
         {"Canon/EOS R5: a.jpg b.jpg"}},
        {"a malformed time neither joins nor splits",
         {{"a.jpg", t + "00", 0},
          {"x.jpg", "2024-05-01T10:00:01", 0},
          {"y.jpg", "2024-05-01 10:00:01.5", 0},
          {"z.jpg", " 2024-05-01 10:00:01", 0},
          {"w.jpg", "2024-02-30 10:00:01", 0},
          {"b.jpg", t + "01", 0}},
         {"Canon/EOS R5: a.jpg b.jpg"}},
        {"a blank model neither joins nor splits",
         {{"a.jpg", t + "00", 0}, {"x.jpg", t + "01", 0, "Canon", "  "}, {"b.jpg", t + "02", 0}},
         {"Canon/EOS R5: a.jpg b.jpg"}},
        {"two cameras at the same instants",
         {{"a.jpg", t + "00", 0}, {"n1.jpg", t + "00", 0, "Nikon", "Z6"}, {"b.jpg", t + "01", 0},
          {"n2.jpg", t + "01", 0, "Nikon", "Z6"}},
         {"Canon/EOS R5: a.jpg b.jpg", "Nikon/Z6: n1.jpg n2.jpg"}},
        {"letter case is one camera, the first frame's names shown",
         {{"a.jpg", t + "00", 0, "CANON", "eos r5"}, {"b.jpg", t + "01", 0, "canon", "EOS R5"}},
         {"CANON/eos r5: a.jpg b.jpg"}},
        {"a trailing blank is another camera", {{"a.jpg", t + "00", 0}, {"b.jpg", t + "01", 0, "Canon", "EOS R5 "}}, {}},
        {"an absent make and an empty one are one camera",
         {{"a.jpg", t + "00", 0, std::nullopt, "X100"}, {"b.jpg", t + "01", 0, "", "X100"}}, {"/X100: a.jpg b.jpg"}},
        {"no model", {{"a.jpg", t + "00", 0, "Canon", std::nullopt}, {"b.jpg", t + "01", 0, "Canon", std::nullopt}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new library for each case, as many reuse the same camera and times and would otherwise
        // run together.
        Library lib;
        auto got = stacks_of(lib, c.frames);
        // Takes the crown marks out, so that a change in the ranking does not fail the grouping
        // cases.
        for (auto& line : got) line.erase(std::remove(line.begin(), line.end(), '*'), line.end());
        EXPECT_EQ(got, c.expected);
    }
}

TEST(BurstStacks, TheRankingCrownsOneFrameOnlyWhenItCan) {
    // Ends in the tens digit of the seconds, so t + "1" is 10:00:01.
    const std::string t = "2024-05-01 10:00:0";
    {
        // A RAW and its JPEG of one instant stack; the RAW is the better copy.
        Library lib;
        lib.consistency.opt_out("the ranking only reads rows that stand for files the test never writes");
        EXPECT_EQ(stacks_of(lib, {{"IMG_1.CR2", t + "0", 10}, {"IMG_1.JPG", t + "0", 10}}),
                  Stacks{"Canon/EOS R5: IMG_1.CR2* IMG_1.JPG"});
    }
    {
        // Frames whose files are all gone are listed, none crowned.
        Library lib;
        lib.consistency.opt_out("the ranking only reads rows that stand for files the test never writes");
        stacks_of(lib, {{"a.jpg", t + "0", 0}, {"b.jpg", t + "1", 0}});
        // Only the files go. The rows stay, so the frames still stack and just file_exists and the
        // crown change.
        fs::remove(lib.root / "2024/a.jpg");
        fs::remove(lib.root / "2024/b.jpg");
        auto listed = lib.call("burst_stacks_list");
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        for (const auto& m : (*listed)[0]["members"]) {
            EXPECT_EQ(m["file_exists"], false);
            EXPECT_EQ(m["crowned"], false);
        }
    }
    {
        // A frame on disk without its size: no crown at all.
        Library lib;
        lib.consistency.opt_out("the ranking only reads rows that stand for files the test never writes");
        stacks_of(lib, {{"a.jpg", t + "0", 0}, {"b.jpg", t + "1", 0}});
        lib.exec("UPDATE photos SET width=NULL WHERE original_name='b.jpg'");
        auto listed = lib.call("burst_stacks_list");
        ASSERT_TRUE(listed);
        // a.jpg still has its size and its file, yet is not crowned either: one unknown size
        // withholds the crown from the whole stack.
        for (const auto& m : (*listed)[0]["members"]) EXPECT_EQ(m["crowned"], false);
        // Index 1 is b.jpg, taken one second after a.jpg.
        EXPECT_EQ((*listed)[0]["members"][1]["width"], nullptr);
    }
    {
        // The thumbnail a frame's row records is named; a frame without one names none.
        Library lib;
        lib.consistency.opt_out("the ranking only reads rows that stand for files the test never writes");
        stacks_of(lib, {{"a.jpg", t + "0", 0}, {"b.jpg", t + "1", 0}});
        const std::string hash = lib.text("SELECT hash FROM photos WHERE original_name='a.jpg'");
        // The folder is the first two characters of the hash: a hash ab12 would give ab/ab12.jpg.
        const fs::path thumb = lib.root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
        dup_test::TrashEnv::write(thumb, "thumb");
        {
            // The inner block destroys this connection before the command runs again.
            auto conn = catalog::open_catalog(lib.root);
            ASSERT_TRUE(conn) << conn.error();
            // The row records the path relative to the library root, while the answer below
            // carries it joined to the root.
            testing_support::record_derived_copy(
                *conn, lib.root, lib.number("SELECT id FROM photos WHERE original_name='a.jpg'"), "thumb",
                ".orrerium/thumbs/" + hash.substr(0, 2) + "/" + hash + ".jpg");
        }
        auto listed = lib.call("burst_stacks_list");
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)[0]["members"][0]["thumb"], thumb.string());
        // Put through the naming rule above, this hash would give
        // .orrerium/thumbs/../../../etc.jpg, a path outside the library root. The frame has no
        // recorded thumbnail, so the answer must stay null whatever its hash says.
        lib.exec("UPDATE photos SET hash='../../etc' WHERE original_name='b.jpg'");
        listed = lib.call("burst_stacks_list");
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)[0]["members"][1]["thumb"], nullptr);
    }
}

// A name without a dot, or with nothing after the last one, gives an empty format. A leading dot
// counts like any other, so ".hidden" gives "hidden". Only ASCII letters are lowered: the accented
// capital in the last case comes back unchanged.
TEST(BurstStacks, FormatIsTheTextAfterTheLastDotInLowerCase) {
    const struct {
        const char* name;
        const char* format;
    } cases[] = {{"IMG_1.JPG", "jpg"}, {"a.tar.GZ", "gz"}, {"noext", ""}, {"ends.", ""}, {".hidden", "hidden"},
                 {"", ""},         {"\u00c9T\u00c9.\u00c9", "\u00c9"}};
    for (const auto& c : cases) EXPECT_EQ(bursts::format_of_name(c.name), c.format) << c.name;
}

}  // namespace
