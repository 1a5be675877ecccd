// The folder-name rules of a category, rule by rule: the first rule broken decides, and each
// answers its one sentence.
#include <gtest/gtest.h>

#include "categories/folder_names.h"

namespace categories_folder_names_test {

using folder_names::OtherFolder;

// Four cases below get this answer: a drive path, a leading slash of either kind, and a colon
// inside a name. "Pets:2" is answered here and not with the refused-character sentence.
constexpr const char* kFullPath =
    "A category folder is a name inside your library, not a full path \u2014 that is what keeps a route on the same "
    "drive as your pictures.";
constexpr const char* kEmptyStep = "That folder name has an empty step in it. Take out the extra slash.";
// A step of two dots is refused wherever it stands, without working out where the path would end:
// "Pets/.." would only lead back to the library itself and still gets this sentence.
constexpr const char* kClimb = "A category folder cannot climb out of your library.";

// The argument is the one step that broke the rule, with its last character kept. For "Pets \Dogs"
// the sentence quotes "Pets " with the space, not the whole input.
std::string trailing(const std::string& step) {
    return "Windows quietly drops a trailing dot or space, so \u201c" + step +
           "\u201d would become a folder with a different name than the one you typed. Take the last character off.";
}
// The step is quoted as typed, extension and letter case included: "Sorted\con.txt" is answered
// with "con.txt".
std::string device(const std::string& step) {
    return "\u201c" + step +
           "\u201d is a reserved Windows device name \u2014 Windows will not create a folder called that. Pick another "
           "name.";
}
std::string refused_char(const std::string& c) {
    return "Windows does not allow \u201c" + c + "\u201d in a folder name. Try again without it.";
}
std::string too_close(const std::string& step) {
    return "\u201c" + step +
           "\u201d is too close to \u201cOrrerium Images Files\u201d, the name of your images folder itself \u2014 a "
           "category called that would nest one near-identical name inside the other. Pick a name that does not read "
           "as the library's own.";
}
// The name is passed in the library's own spelling, not the typed one: "raw vault" is answered
// with "RAW Vault". The size-folder and too-close sentences quote what was typed instead.
std::string own_folder(const std::string& name) {
    return "\u201c" + name +
           "\u201d is a folder Orrerium makes for itself at the top of your library. Pick another name for the "
           "category.";
}
std::string size_folder(const std::string& step) {
    return "\u201c" + step +
           "\u201d is the name Orrerium gives one of the three size folders inside every category (Originals, "
           "Quick-View Copies, Thumbnails). A category called that would sit one level above a folder with the same "
           "name. Pick another name.";
}

TEST(FolderNames, EachRuleRefusesWithItsSentenceAndTheFirstBrokenRuleDecides) {
    struct Case {
        std::string folder;
        std::string refusal;  // empty: accepted
    };
    // White space around the whole input is trimmed first, so "  Pets \t" passes while the inner
    // "Pets " of "Pets \Dogs" is refused. Device names, trailing dots or spaces and length are
    // checked in deeper steps too. The hidden, year, size-folder and closeness rules look at the
    // top step, which is why "Pets\2024" and "Pets\Originals" pass. For closeness, "Orrerium
    // Imeges Fils" is two edits away and refused, three edits pass. Length is counted in bytes:
    // 255 letters fit, 128 accented letters make 256 bytes and do not.
    const std::vector<Case> cases = {
        {"  Pets \t", ""},
        {"\u3000", "A category folder needs a name."},
        {"C:\\Pets", kFullPath},
        {"Pets:2", kFullPath},
        {"\\Pets", kFullPath},
        {"/home/me/Pets", kFullPath},
        {"Pets\\\\Dogs", kEmptyStep},
        {"Pets\\", kEmptyStep},
        {"Pets/ /Dogs", kEmptyStep},
        {"CON\\", kEmptyStep},  // the empty step is found before the device name
        {"Pets\\.\\Dogs", "\u201c.\u201d is not a folder name."},
        {"Pets\\..\\..\\Dogs", kClimb},
        {"Pets/..", kClimb},
        {"Pets?*", refused_char("?")},
        {"a<b>", refused_char("<")},
        {"say \"hi\"", refused_char("\"")},
        {"Pets|Dogs", refused_char("|")},
        {std::string("Pe\x01ts"), "That name contains a control character Windows will not accept in a folder name."},
        {std::string("Pe\x7fts"), "That name contains a control character Windows will not accept in a folder name."},
        {"Pets.", trailing("Pets.")},
        {"Pets \\Dogs", trailing("Pets ")},
        {"Pets\\ Dogs", "A folder name cannot start with a space."},
        {"CON", device("CON")},
        {"Sorted\\con.txt", device("con.txt")},
        {"Lpt1.old", device("Lpt1.old")},
        {"com0", device("com0")},
        {"COM10", ""},
        {"Console", ""},
        {".hidden",
         "\u201c.hidden\u201d would be hidden in the file manager, and \u201c.orrerium\u201d is the only hidden folder "
         "in your library. Give the category a visible name."},
        {"Pets\\.hidden", ""},
        {"2024",
         "\u201c2024\u201d is the name of a year folder. Every category files its photos into 2024-style year folders "
         "one level down, so a category called \u201c2024\u201d would read as a year to you and to every other program "
         "that looks at this drive. Pick a name that is not four digits."},
        {"Pets\\2024", ""},
        {"\uff12\uff10\uff12\uff14", ""},  // full-width digits are not a year folder
        {"originals", size_folder("originals")},
        {"QUICK-VIEW COPIES", size_folder("QUICK-VIEW COPIES")},
        {"Pets\\Originals", ""},
        {"raw vault", own_folder("RAW Vault")},
        {"Memes ARCHIVE", own_folder("Memes Archive")},
        {"videos\\Holiday", own_folder("Videos")},
        {"orrerium-images-files", too_close("orrerium-images-files")},
        {"OrreriumImagesFile", too_close("OrreriumImagesFile")},
        {"Orrerium Imeges Fils", too_close("Orrerium Imeges Fils")},  // two letters off
        {"Orrerium Image Fil", ""},                                   // three letters off
        {"Pets\\Orrerium Images Files", ""},
        {"Ünïcödé Fötös", ""},
        // One step longer than a folder name can be: refused at entry, in any step.
        {std::string(255, 'p'), ""},
        {"Pets\\" + std::string(300, 'p'),
         "One folder in that name is 300 bytes long, and a folder name can hold at most 255 bytes (a letter with an "
         "accent takes two, many other characters three or four), so no photo could ever be filed there. Shorten it."},
        {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\u00e9"; return s; }(),
         "One folder in that name is 256 bytes long, and a folder name can hold at most 255 bytes (a letter with an "
         "accent takes two, many other characters three or four), so no photo could ever be filed there. Shorten it."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.folder);
        // The list of other categories is empty, so a refusal here can come only from the rules on
        // the name itself.
        auto refusal = folder_names::check_category_folder(k.folder, {});
        // An accepted folder gives no value, which becomes the empty text. One comparison
        // therefore covers accepted and refused rows.
        EXPECT_EQ(refusal.value_or(""), k.refusal);
    }
}

TEST(FolderNames, AFolderAnotherCategoryUsesIsRefusedInAnyCaseAndWithEitherSlash) {
    // The second folder is stored with spaces around it and the third with a forward slash and
    // capitals, so the stored side has to be normalised before comparing, not just the typed side.
    const std::vector<OtherFolder> others = {{"Screenshots", "Screenshots"},
                                             {"Old pets", "  Sorted\\Pets  "},
                                             {"Straße", "STRASSE/Ärger"}};
    // The sentence quotes the other category's folder in its stored case and slashes but trimmed:
    // "sorted/pets" is answered with "Sorted\Pets".
    const auto refused_by = [](const std::string& display, const std::string& folder) {
        return "\u201c" + display + "\u201d already files its photos into \u201c" + folder +
               "\u201d. Two categories cannot share one folder \u2014 Windows would merge them.";
    };
    struct Case {
        std::string folder;
        std::string refusal;
    };
    // Only the same full path collides. A folder below a used one, "Sorted\Pets\Dogs", is
    // accepted, and so is "Screenshot", one letter short of "Screenshots": the closeness rule does
    // not reach other categories. The "strasse\ärger" row needs lower-casing beyond ASCII, because
    // Ä has to match ä.
    const std::vector<Case> cases = {
        {"screenshots", refused_by("Screenshots", "Screenshots")},
        {"sorted/pets", refused_by("Old pets", "Sorted\\Pets")},
        {"SORTED\\PETS", refused_by("Old pets", "Sorted\\Pets")},
        {"strasse\\ärger", refused_by("Straße", "STRASSE/Ärger")},
        {"Sorted\\Pets\\Dogs", ""},
        {"Screenshot", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.folder);
        EXPECT_EQ(folder_names::check_category_folder(k.folder, others).value_or(""), k.refusal);
    }
}

TEST(FolderNames, ClosenessCountsLettersAndDigitsOfAnyScript) {
    // The hyphen and the space drop out and the rest is lower-cased, leaving five code points.
    EXPECT_EQ(folder_names::letters_and_digits("Ab-Ç 1²"), U"abç1²");  // ² is a number too
    EXPECT_EQ(folder_names::edit_distance(U"", U"abc"), 3u);
    // Three edits: k becomes s, e becomes i, and a g is added.
    EXPECT_EQ(folder_names::edit_distance(U"kitten", U"sitting"), 3u);
    // The distance runs over code points. In UTF-8 bytes ä against a would cost two edits, here it
    // costs one.
    EXPECT_EQ(folder_names::edit_distance(U"äbc", U"abc"), 1u);
    // The key folds case and turns the forward slash into a backslash, so two spellings of one
    // path give equal keys.
    EXPECT_EQ(folder_names::collision_key("ÄRGER/Tür"), "ärger\\tür");
}

}  // namespace categories_folder_names_test
