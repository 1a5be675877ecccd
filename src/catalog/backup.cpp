/*
 * Gives the backups folder of a library and recognises an older backup temporary purely by its
 * name, without touching the disk.
 */
#include "catalog/backup.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace catalog {

namespace fs = std::filesystem;

namespace {

// "catalog.<unpredictable>.qz_<pid>_0.tmp": the temporary an older version wrote a backup
// through, named as library/temporaries.h reads a writer's id.
constexpr std::string_view kTemporaryBefore = "catalog.";
constexpr std::string_view kTemporaryWriter = ".qz_";
constexpr std::string_view kTemporaryAfter = ".tmp";

// An empty piece fails, so a name lacking its hex part or one of its numbers is not recognised.
bool all_of(std::string_view text, bool (*ok)(char)) { return !text.empty() && std::all_of(text.begin(), text.end(), ok); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

fs::path backups_folder(const fs::path& library_root) { return library_root / ".orrerium" / "backups"; }

bool is_backup_temporary(std::string_view name) {
    if (!name.starts_with(kTemporaryBefore) || !name.ends_with(kTemporaryAfter)) return false;
    name.remove_prefix(kTemporaryBefore.size());
    name.remove_suffix(kTemporaryAfter.size());
    const auto mark = name.find(kTemporaryWriter);
    // Only lower-case hex digits pass, and since these include no dot, nothing else can stand
    // before the first writer mark.
    if (mark == std::string_view::npos || !all_of(name.substr(0, mark), hex_digit)) return false;
    const std::string_view writer = name.substr(mark + kTemporaryWriter.size());
    // Splits at the first underscore: "412_0" gives 412 and 0, while "412_0_1" is refused because
    // "0_1" is not all digits.
    const auto joint = writer.find('_');
    return joint != std::string_view::npos && all_of(writer.substr(0, joint), digit) &&
           all_of(writer.substr(joint + 1), digit);
}

}  // namespace catalog
