// Naming rules for filing a file: dated folders of every layout, safe names, free names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "support/temp_dir.h"

namespace sorting_organize_test {

namespace fs = std::filesystem;
using organize::LibraryLayout;
using testing_support::TempDir;

// The temporary stream closes at the end of the statement, so the file is on disk when this
// returns. The tests need only the name to be taken; the byte is never read.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

TEST(DatedFolder, EveryLayoutAndTheDateLimits) {
    struct Case {
        const char* setting;
        int year, month, day;
        const char* folder;
    };
    // Month and day are clamped, not refused: month 13 with day 32 gives "12 DEC/31", month -4
    // with day -1 gives "01/01". The year is padded to four digits, so 987 becomes 0987, while
    // 12345 keeps its fifth digit. Blanks round a setting are dropped before it is matched.
    const Case cases[] = {
        {nullptr, 2024, 3, 7, "2024/03 MAR"},
        {"yyyy_mm_mmm", 2024, 3, 7, "2024/03 MAR"},
        {" yyyy_mm_mmm_dd ", 2024, 3, 7, "2024/03 MAR/07"},
        {"yyyy_mm", 2024, 3, 7, "2024/03"},
        {"yyyy_mmm", 2024, 3, 7, "2024/MAR"},
        {"yyyy_mm_dd", 2024, 3, 7, "2024/03/07"},
        {"yyyy", 2024, 3, 7, "2024"},
        {"YYYY", 2024, 3, 7, "2024/03 MAR"},  // letter case counts: unknown means the default
        {"nonsense", 2024, 12, 31, "2024/12 DEC"},
        {"yyyy_mm_mmm_dd", 2024, 0, 0, "2024/01 JAN/01"},
        {"yyyy_mm_mmm_dd", 2024, 13, 32, "2024/12 DEC/31"},
        {"yyyy_mm_dd", 2024, -4, -1, "2024/01/01"},
        {"yyyy", 987, 1, 1, "0987"},
        {"yyyy", 12345, 1, 1, "12345"},
    };
    for (const Case& c : cases) {
        // A null pointer has to become an absent setting here, because a std::string must not be
        // built from one.
        const auto setting = c.setting ? std::optional<std::string>(c.setting) : std::nullopt;
        EXPECT_EQ(organize::dated_folder(LibraryLayout::parse(setting), c.year, c.month, c.day), fs::path(c.folder))
            << (c.setting ? c.setting : "(absent)") << " " << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(SafeFileName, KeepsGoodNamesAndCleansTheRest) {
    struct Case {
        std::string wanted;
        std::string safe;
    };
    // Each forbidden character turns into one underscore while inner dots stay, so
    // "../../etc/passwd" becomes a single name without a separator. A device name gets its
    // underscore before the first dot, as in "lpt9_.tar.gz".
    const Case cases[] = {
        {"IMG_0001.jpg", "IMG_0001.jpg"},
        {"Ünïcødé 写真.jpg", "Ünïcødé 写真.jpg"},
        {"CON.jpg", "CON_.jpg"},
        {"con.txt", "con_.txt"},
        {"NUL", "NUL_"},
        {"lpt9.tar.gz", "lpt9_.tar.gz"},
        {"COM10.jpg", "COM10.jpg"},  // not a device name
        {"a:b?.png", "a_b_.png"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", ""},
        {" spaced.jpg ", "spaced.jpg"},
        {"dots.jpg...", "dots.jpg"},
        {std::string("tab\there.jpg"), "tab_here.jpg"},
        {std::string("caf\xe9.jpg"), "caf_.jpg"},
        {std::string(150, 'x') + ".jpg", std::string(150, 'x') + ".jpg"},
        // Too long to take a "_0001" within the 255 bytes of a Linux name: cut to 100 characters.
        {std::string(250, 'x') + ".jpg", std::string(100, 'x')},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Rows without a fixed expected name are skipped: such a name comes from a counter and can
        // only be matched by pattern, as the loop further down does.
        if (c.safe.empty()) continue;
        EXPECT_EQ(organize::safe_file_name(dir.path(), c.wanted), c.safe) << c.wanted;
    }
    // 100 characters of four bytes each would not fit a Linux name with its suffix either.
    std::string emoji;
    for (int i = 0; i < 120; ++i) emoji += "\xF0\x9F\x93\xB7";
    const std::string cut = organize::clean_file_name(emoji);
    // The 120 characters take 480 bytes. The cut at 200 bytes leaves 50 whole characters, so the
    // byte limit acts before the limit of 100 characters does.
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, emoji.substr(0, 200));

    // Names with nothing usable left get a counter name.
    const std::regex counter_name("file_[0-9]+");
    for (const char* hopeless : {"...", "", "  ", ".", "..", "///"}) {
        const std::string got = organize::safe_file_name(dir.path(), hopeless);
        // Slashes become underscores, and underscores count as usable, so this one name needs no
        // counter.
        if (std::string(hopeless) == "///") EXPECT_EQ(got, "___");
        else EXPECT_TRUE(std::regex_match(got, counter_name)) << "'" << hopeless << "' gave " << got;
    }
    // The counter moves on with each call, even though no file was created in between.
    EXPECT_NE(organize::safe_file_name(dir.path(), "..."), organize::safe_file_name(dir.path(), "..."));
}

TEST(FreeDestinationName, NumbersFromFourDigitsUpward) {
    TempDir dir;
    EXPECT_EQ(organize::free_destination_name(dir.path(), "IMG_1234.jpg"), dir / "IMG_1234.jpg");
    touch(dir / "IMG_1234.jpg");
    EXPECT_EQ(organize::free_destination_name(dir.path(), "IMG_1234.jpg"), dir / "IMG_1234_0001.jpg");
    touch(dir / "IMG_1234_0001.jpg");
    EXPECT_EQ(organize::free_destination_name(dir.path(), "IMG_1234.jpg"), dir / "IMG_1234_0002.jpg");
    // A gap is filled first.
    touch(dir / "IMG_1234_0003.jpg");
    // With 0001 and 0003 taken, one above the highest would be 0004; the search tries numbers from
    // 1 upward instead. The same answer as before the touch also shows that asking for a name does
    // not reserve it.
    EXPECT_EQ(organize::free_destination_name(dir.path(), "IMG_1234.jpg"), dir / "IMG_1234_0002.jpg");

    // Numbers beyond 9999 take a fifth digit.
    fs::create_directories(dir / "full");
    touch(dir / "full" / "a.jpg");
    for (int i = 1; i <= 9999; ++i) {
        char name[32];
        // The width in %04d is a minimum, so the same pattern yields a_0001 and, past a_9999,
        // a_10000.
        std::snprintf(name, sizeof name, "a_%04d.jpg", i);
        touch(dir / "full" / name);
    }
    EXPECT_EQ(organize::free_destination_name(dir / "full", "a.jpg"), dir / "full" / "a_10000.jpg");

    // Without an extension, with several dots, with a hidden name; a dangling link is taken.
    touch(dir / "README");
    EXPECT_EQ(organize::free_destination_name(dir.path(), "README"), dir / "README_0001");
    touch(dir / "a.tar.gz");
    // The number goes before the last dot only, which leaves ".tar" in the stem.
    EXPECT_EQ(organize::free_destination_name(dir.path(), "a.tar.gz"), dir / "a.tar_0001.gz");
    // fs::exists follows links and would call this name free, so the link itself has to be looked
    // at.
    fs::create_symlink(dir / "nowhere", dir / "link.jpg");
    EXPECT_EQ(organize::free_destination_name(dir.path(), "link.jpg"), dir / "link_0001.jpg");
    // The wanted name is made safe before it is tried.
    touch(dir / "CON_.jpg");
    // One underscore comes from making the device name safe, the other from the number.
    EXPECT_EQ(organize::free_destination_name(dir.path(), "CON.jpg"), dir / "CON__0001.jpg");
}

TEST(MoveBatch, OneAboveTheHighestEverAndAnUnreadableLogIsAnError) {
    TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(meme::next_move_batch(*conn).value(), 1);
    // The highest batch is the reversed one. Counting only open moves would give 3, and one above
    // the highest of all gives 5.
    ASSERT_TRUE(conn->exec("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel, reversed_at) VALUES "
                           "(4,'route',1,'a','b','2024-01-01'), (2,'route',1,'b','c',NULL)"));
    EXPECT_EQ(meme::next_move_batch(*conn).value(), 5);  // a batch put back is never reused
    // An unreadable log must not pass for an empty one, which would hand out batch 1 again.
    ASSERT_TRUE(conn->exec("DROP TABLE meme_moves"));
    EXPECT_FALSE(meme::next_move_batch(*conn));
}

TEST(MoveBatch, AKeptNumberIsTakenBeforeAnyMoveOfItIsLogged) {
    TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(meme::keep_move_batch(*conn).value(), 1);
    EXPECT_EQ(meme::next_move_batch(*conn).value(), 2);  // no move of batch 1 is logged yet
    EXPECT_EQ(meme::keep_move_batch(*conn).value(), 2);
    ASSERT_TRUE(conn->exec("INSERT INTO meme_moves(batch, action, photo_id, from_rel, to_rel) VALUES "
                           "(7,'route',1,'a','b')"));
    // The last kept number is 2 and the log holds 7, so the larger of the two decides: 7 + 1 = 8.
    // Keeping 8 then makes 9 the next.
    EXPECT_EQ(meme::keep_move_batch(*conn).value(), 8);  // the log's own numbers count too
    EXPECT_EQ(meme::next_move_batch(*conn).value(), 9);
    ASSERT_TRUE(conn->exec("DROP TABLE meme_moves"));
    EXPECT_FALSE(meme::keep_move_batch(*conn));
}

TEST(DayOfMonth, TheDayOfACaptureTimeOrTheFirst) {
    // The day needs two characters that read as 1 to 31. A plus sign may be one of them, so "+7"
    // gives 7, but a lone "7" is too short and falls back to 1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"2024-03-07 10:00:00", 7}, {"2024-03-31", 31}, {"2024-03-32", 1}, {"2024-03-00", 1},
        {"2024-03-x7", 1},          {"2024-03-+7", 7},  {"2024-03-7", 1},  {"", 1},
    };
    for (const auto& [text, day] : cases) EXPECT_EQ(organize::day_of_month(text), day) << text;
}

}  // namespace
