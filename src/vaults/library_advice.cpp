/*
 * Builds the advice on where vaults live and what a backup covers. library_advice looks up the
 * vault parent and the data home and works out whether the second lies inside the first;
 * library_advice_paragraphs turns those facts into text and touches no disk. A lookup that fails
 * is not reported: a general phrase takes the place of the path, so the page still gets its
 * paragraphs.
 */
#include "vaults/library_advice.h"

#include "core/paths.h"
#include "platform/data_home.h"
#include "vaults/places.h"

namespace vaults {

namespace fs = std::filesystem;

std::vector<std::string> library_advice_paragraphs(const std::string& place, const fs::path& data_home,
                                                   bool data_home_inside_place) {
    std::vector<std::string> p;
    // `place` lands in the middle of the sentence, so it must read as a noun phrase there: a path,
    // or the general phrase library_advice starts with.
    p.push_back("Every vault lives in " + place +
                ", one folder per vault, and that is not something you can point somewhere else. You choose a "
                "vault's NAME; Orrerium decides the path.");
    p.push_back(
        "That means the drive your Pictures folder is on needs room to grow: a vault holds a copy of every "
        "photograph you import, videos are copied into your video folder, and only RAW files found loose in a "
        "folder are linked where they sit rather than copied.");
    p.push_back(
        "If your Pictures folder is inside a folder that a sync client keeps in step (Nextcloud, Dropbox, "
        "Syncthing and the like), your vaults are synced too \u2014 Orrerium follows wherever your desktop's "
        "user folders say Pictures is. A sync client can lock a file mid-import and will try to upload the whole "
        "library. Leave Pictures out of the sync if that is not what you want.");
    p.push_back(
        "Leave the staging folder empty, or on the same drive. That makes the final placement of each photo an "
        "instant, atomic move instead of a second copy.");
    p.push_back(
        "A vault made by Orrerium 0.6.1 or earlier can be anywhere. It still opens, and it is flagged here \u2014 "
        "but it will not take new photographs until you move it, and the import itself refuses, not just this "
        "screen. The button above copies it under the root, proves every file byte for byte, and only then "
        "removes the old copies.");
    const std::string home = data_home.empty() ? std::string("Orrerium's own data folder")
                                               : "Orrerium's own data folder, " + data_home.string();
    // "That one folder" is `place` from the first paragraph, so the order matters. With `place`
    // "/p/Orrerium" and the data home "/p/Orrerium/data" the text says it is inside too; with
    // "/h/data" it asks for a second copy.
    p.push_back("Backing up that one folder backs up every vault and every catalog. Your settings, your list of vaults "
                "and the AI models are in " +
                home +
                (data_home_inside_place ? ", which is inside that folder too."
                                        : ", so copy that folder too if you want them back after a fresh install.") +
                " Your linked RAW files are the exception, by design: they stay where you keep them and are not part "
                "of it.");
    return p;
}

Result<std::vector<std::string>> library_advice(command::CallContext&) {
    std::string place = "your Pictures/Orrerium folder";
    fs::path parent;
    if (auto p = default_vault_parent()) {
        parent = *p;
        place = p->string();
    }
    fs::path home;
    if (auto h = platform::data_home_dir()) home = *h;
    // Both paths must be known before they are compared. If either is missing the answer is false,
    // and the text then advises copying the data folder as well.
    const bool inside = !parent.empty() && !home.empty() && core::path_within(home.string(), parent.string());
    return library_advice_paragraphs(place, home, inside);
}

}  // namespace vaults
