/*
 * Decides whether a folder text typed for a category may be used, answering with a ready sentence
 * of refusal or nothing when it is acceptable. The text is trimmed, turned away if it is a full
 * path, split at both kinds of slash, and then judged step by step, with extra rules for the first
 * step. Last it is compared with the folders of the other categories, which the caller gathers
 * from the catalog beforehand, so the check itself reads no database. No state is kept between
 * calls, and nothing here touches the disk.
 */
#include "categories/folder_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "categories/categories.h"
#include "core/text.h"

namespace folder_names {

namespace {


constexpr std::array<std::string_view, 3> kSizeFolders = {"Originals", "Quick-View Copies", "Thumbnails"};
// Matched against the first step only, so "Trips/Videos" passes where "Videos" is refused.
constexpr std::array<std::string_view, 6> kOwnFolders = {".orrerium",     "RAW Vault", "Duplicates Archive",
                                                         "Memes Archive", "Videos",    "Orrerium Images Files"};
constexpr std::string_view kImagesFolder = "Orrerium Images Files";
constexpr std::string_view kHiddenFolder = ".orrerium";

// Returns an owned copy, so it may be given a view of a short-lived character, as the
// refused-character message does.
std::string curly_quoted(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}

// CON, PRN, AUX, NUL, COM0-COM9 and LPT0-LPT9, in any ASCII case.
bool device_name(std::string_view stem) {
    const std::string s = core::ascii_lower(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
    return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '0' && s[3] <= '9';
}

// Slashes are absent because the text has already been split at them.
bool refused_character(char c) {
    return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

bool control_character(char c) {
    // Without the cast, a platform with signed char would see the bytes of accented letters as
    // negative, below 0x20, and refuse them as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Steps split at every "\" and "/", empty ones kept.
std::vector<std::string_view> split_steps(std::string_view text) {
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    // Running one past the end emits the last step through the same branch: "a//b" gives "a", ""
    // and "b", "a/" gives "a" and "", and an empty text gives one empty step. The views point into
    // the caller's text, which must outlive them.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\\' || text[i] == '/') {
            steps.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return steps;
}

bool four_ascii_digits(std::string_view s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    // U8_NEXT moves i past each sequence and sets c negative for malformed UTF-8, which is dropped
    // here.
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c >= 0) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// The rules of one step, in their order; `first` adds those of the folder directly under the
// library root.
constexpr std::size_t kMaxNameBytes = 255;

// The step must not be empty, since front() and back() are read below; check_category_folder turns
// blank steps away first. The first broken rule gives the answer, so the order decides which
// sentence the user sees.
std::optional<std::string> check_step(std::string_view step, bool first) {
    if (step == ".") return std::string("\u201c.\u201d is not a folder name.");
    if (step == "..") return std::string(kClimbsOut);
    for (char c : step)
        if (refused_character(c))
            return fmt::format("Windows does not allow {} in a folder name. Try again without it.",
                               curly_quoted(std::string_view(&c, 1)));
    if (std::any_of(step.begin(), step.end(), control_character))
        return std::string("That name contains a control character Windows will not accept in a folder name.");
    // The file systems a library lives on hold at most 255 bytes in one name: a longer step
    // would be accepted here and then fail every move into it.
    if (step.size() > kMaxNameBytes)
        return fmt::format("One folder in that name is {} bytes long, and a folder name can hold at most {} bytes "
                           "(a letter with an accent takes two, many other characters three or four), so no photo "
                           "could ever be filed there. Shorten it.",
                           step.size(), kMaxNameBytes);
    // The whole text arrives trimmed, so a trailing space is met only before a slash, as in "Trips
    // /Rome"; a trailing dot can be met in any step.
    if (step.back() == '.' || step.back() == ' ')
        return fmt::format("Windows quietly drops a trailing dot or space, so {} would become a folder with a "
                           "different name than the one you typed. Take the last character off.",
                           curly_quoted(step));
    if (step.front() == ' ') return std::string("A folder name cannot start with a space.");
    // Only the part before the first dot counts, so "con.old" and "NUL .x" are refused while
    // "console" passes.
    if (device_name(core::trim_white_space(step.substr(0, step.find('.')))))
        return fmt::format("{} is a reserved Windows device name \u2014 Windows will not create a folder called that. "
                           "Pick another name.",
                           curly_quoted(step));
    if (!first) return std::nullopt;

    if (step.front() == '.')
        return fmt::format("{} would be hidden in the file manager, and {} is the only hidden folder in your library. "
                           "Give the category a visible name.",
                           curly_quoted(step), curly_quoted(kHiddenFolder));
    // Only the top step is barred from looking like a year: "2024" is refused, "Trips/2024" is
    // not.
    if (four_ascii_digits(step))
        return fmt::format("{0} is the name of a year folder. Every category files its photos into {1}-style year "
                           "folders one level down, so a category called {0} would read as a year to you and to every "
                           "other program that looks at this drive. Pick a name that is not four digits.",
                           curly_quoted(step), step);
    for (auto size : kSizeFolders)
        if (same_ignoring_ascii_case(step, size))
            return fmt::format("{} is the name Orrerium gives one of the three size folders inside every category "
                               "({}). A category called that would sit one level above a folder with the same name. "
                               "Pick another name.",
                               curly_quoted(step), fmt::join(kSizeFolders, ", "));
    for (auto own : kOwnFolders)
        if (same_ignoring_ascii_case(step, own))
            return fmt::format("{} is a folder Orrerium makes for itself at the top of your library. Pick another "
                               "name for the category.",
                               curly_quoted(own));
    const auto mine = letters_and_digits(step);
    const auto images = letters_and_digits(kImagesFolder);
    // Case, spaces and punctuation are gone by now. "Orrerium Image File" becomes
    // "orreriumimagefile", two deletions from "orreriumimagesfiles", and is refused; "Orrerium
    // Images" is five away and passes.
    if (mine == images || edit_distance(mine, images) < 3)
        return fmt::format("{} is too close to {}, the name of your images folder itself \u2014 a category called "
                           "that would nest one near-identical name inside the other. Pick a name that does not read "
                           "as the library's own.",
                           curly_quoted(step), curly_quoted(kImagesFolder));
    return std::nullopt;
}

}  // namespace

Result<std::vector<OtherFolder>> other_category_folders(catalog::Connection& conn, std::string_view code) {
    auto list = categories::list_categories(conn);
    if (!list) return fail(std::move(list.error()));
    std::vector<OtherFolder> out;
    for (auto& c : *list) {
        // Leaving out the category being edited lets it keep its present folder without colliding
        // with itself. Switched-off categories stay in the list, so their folders remain taken.
        if (c.code == code || categories::is_virtual(c.code)) continue;
        if (core::trim_white_space(c.folder).empty()) continue;
        out.push_back(OtherFolder{std::move(c.display), std::move(c.folder)});
    }
    return out;
}

bool is_full_path(std::string_view folder) {
    return folder.find(':') != std::string_view::npos || folder.starts_with('\\') || folder.starts_with('/');
}

bool climbs_out(std::string_view folder) {
    const auto steps = split_steps(folder);
    // Whole steps are compared, so "a/../b" climbs out and "a..b" does not.
    return std::any_of(steps.begin(), steps.end(), [](std::string_view step) { return step == ".."; });
}

// "Trips/Rome" and "trips\rome" give the same key. White space is left in, so callers trim first.
std::string collision_key(std::string_view folder) {
    std::string slashes(folder);
    std::replace(slashes.begin(), slashes.end(), '/', '\\');
    return core::unicode_lower(slashes);
}

std::u32string letters_and_digits(std::string_view text) {
    std::string kept;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        // U8_NEXT advances i, so the start is remembered to copy the character's original bytes.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c >= 0 && letter_or_digit(c)) kept.append(text.substr(start, i - start));
    }
    return code_points(core::unicode_lower(kept));
}

// Counts the fewest insertions, deletions and substitutions turning a into b, keeping a single row
// of the table. After pass i, row[j] is the distance from the first i characters of a to the first
// j of b. For "ab" and "b" the row goes from 0,1 to 1,1 to 2,1, giving 1.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before being overwritten, because the next column needs it as
            // its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::optional<std::string> check_category_folder(std::string_view folder, const std::vector<OtherFolder>& others) {
    const std::string_view text = core::trim_white_space(folder);
    if (text.empty()) return std::string("A category folder needs a name.");
    // Tested before splitting, since a leading slash would otherwise be reported as an empty step.
    if (is_full_path(text)) return std::string(kFullPath);
    const auto steps = split_steps(text);
    for (auto step : steps)
        if (core::trim_white_space(step).empty())
            return std::string("That folder name has an empty step in it. Take out the extra slash.");
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (auto refusal = check_step(steps[i], i == 0)) return refusal;

    // Whole paths are compared, so "Trips" and "Trips/Rome" do not collide.
    const std::string key = collision_key(text);
    for (const auto& other : others) {
        const std::string_view theirs = core::trim_white_space(other.folder);
        if (collision_key(theirs) == key)
            return fmt::format("{} already files its photos into {}. Two categories cannot share one folder \u2014 "
                               "Windows would merge them.",
                               curly_quoted(other.display), curly_quoted(theirs));
    }
    return std::nullopt;
}

}  // namespace folder_names
