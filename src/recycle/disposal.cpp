/*
 * Answers the questions around removing a source file once the library holds its copy: which vault
 * owns a path, whether the copy's file system allows the removal, which small files beside the
 * source belong to it, and how to tell the user why a file stayed. Nothing here moves or deletes
 * anything; the results are verdicts, names and lists for a caller to act on. A SourceDisposal
 * carries a verdict from the check to its wording, and a VaultPlaces holds the known vault
 * locations so that many paths can be judged against one reading of them.
 */
#include "recycle/disposal.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/folder_identity.h"
#include "platform/data_home.h"
#include "platform/place.h"
#include "metadata/side_files.h"
#include "vaults/places.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

// Cuts spaces, tabs and line ends only; text made of nothing else comes back empty, which
// other_vault_name takes as having no name.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// The stem of a file name: all of it without a dot, with its only dot first, or "..".
std::string stem_of(const std::string& name) {
    // Only the last dot counts, so "a.b.jpg" gives "a.b". A name such as ".thm" is kept whole, as
    // cutting it would leave an empty stem.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return name;
    return name.substr(0, dot);
}

// Empty text is refused, so a prefix with nothing after it does not pass as numbered. Comparing
// with '0' and '9' directly keeps the test to ASCII digits whatever the locale.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The meaning of text depends on the kind: a cause for Refused, CopyUnproven and
// FilesystemUnknown, a drive for NotNtfs, a vault's name for the two vault kinds. Whoever builds a
// verdict must fill it to match, or the sentence will not make sense. An empty result stands for
// Dispose, where no file was kept and there is nothing to explain.
std::string source_kept_reason(const SourceDisposal& v) {
    switch (v.kind) {
        case DisposalKind::CopyMode: return "Copy mode \u2014 your source file was left where it is.";
        case DisposalKind::VerifyCopiesOff:
            return "Your source file was kept: Move needs \"Verify copies\" switched on, so Orrerium can prove its copy "
                   "is identical before removing anything.";
        case DisposalKind::RawCataloguedInPlace:
            return "Your RAW was kept where it is: with the RAW vault switched off, Orrerium catalogues a RAW in place "
                   "rather than copying it, so that file IS the photograph \u2014 there is no second copy to move away "
                   "from.";
        case DisposalKind::InsideArchive:
            return "The source file was kept: it came from inside a ZIP or RAR, which is not a file that can be moved on "
                   "its own.";
        case DisposalKind::InsideManagedFolder:
            return "The source file was kept: it already lives inside a folder Orrerium manages.";
        case DisposalKind::Refused: return "The source file was kept: " + v.text;
        case DisposalKind::CopyUnproven:
            return "The source file was kept because Orrerium could not re-prove its own copy: " + v.text;
        case DisposalKind::NotNtfs:
            return fmt::format(
                "Your source file was kept where it is: Orrerium's copy of it landed on {0}, which is formatted {1}, "
                "not ext4, xfs, btrfs, f2fs, zfs or NTFS. A copy on {1} can lose what is kept beside a file, or the "
                "whole file with the drive \u2014 and the copy reports success anyway \u2014 so Orrerium will not delete "
                "a source file on the strength of that copy. Move needs a library on one of those file systems. Nothing "
                "was lost; the file is in both places.",
                v.text, v.filesystem);
        case DisposalKind::FilesystemUnknown:
            return fmt::format(
                "Your source file was kept where it is: Orrerium could not confirm what the drive holding its own copy "
                "is formatted as ({}), and Move only removes a source file once it knows the copy landed on a file "
                "system it keeps libraries on. Nothing was lost; the file is in both places.",
                v.text);
        case DisposalKind::SourceGone: return "The source file was not there to move \u2014 nothing was removed.";
        case DisposalKind::OtherVaultOpen:
            return fmt::format(
                "The file was kept: it belongs to your {} vault, and Orrerium never removes one vault's photographs "
                "while another one is open. Open that vault to work on its files.",
                v.text);
        case DisposalKind::OtherVault:
            return fmt::format(
                "The source file was kept: it belongs to your {} vault. Moving it out would leave that vault's own "
                "catalog pointing at a file that is no longer there. Open that vault to work on its files.",
                v.text);
        case DisposalKind::Dispose: return {};
    }
    return {};
}

// Without a data home there are no registered roots, but the allowed roots are still worked out
// from the empty list. The registered roots must be loaded first because the allowed roots are
// derived from them.
VaultPlaces vault_places() {
    VaultPlaces places;
    if (auto home = platform::data_home_dir()) {
        places.data_home = *home;
        places.registered = vaults::load_vault_roots(*home).roots;
    }
    places.allowed_roots = vaults::allowed_roots(places.registered);
    if (auto parent = vaults::default_vault_parent()) places.default_vault_parent = *parent;
    places.data_home_candidate = platform::pictures_data_home(platform::Environment::from_process());
    return places;
}

// Gives the name of the vault that holds the path, or nothing when the path is in the open library
// or under no known vault root. Being nameless is not the same as being free: a path in a vault
// whose name cannot be told gets "other", so a caller can still refuse to touch it.
std::optional<std::string> other_vault_name(const std::vector<fs::path>& library_folders, const fs::path& path,
                                            const VaultPlaces& places) {
    // A folder of a vault bound at another path leads there through its second name only: the
    // vault is judged where the file system holds it.
    if (const auto main = platform::main_mount_path(path))
        if (auto vault = other_vault_name(library_folders, *main, places)) return vault;
    // Every folder by what it is: the open library reached by a second name is still the open
    // library, and a vault's folder reached by one is still that vault's.
    const library::Place place = library::Place::of(path);
    // This test must come before the search through the roots, since the open library may itself
    // lie under one of them and would otherwise be taken for another vault.
    if (library::PlaceSet(library_folders).holds(path)) return std::nullopt;
    // Looks for the nearest root above the path, meaning the one that leaves the fewest names
    // below it. If one root leaves three names and another inside it leaves two, the second wins.
    // On a tie the root listed first is kept.
    std::optional<std::vector<std::string>> below;
    fs::path kept_root;
    for (const auto& root : places.allowed_roots) {
        if (root.empty()) continue;
        auto names = place.names_below(library::Place::of(root));
        if (!names) continue;
        if (!below || names->size() < below->size()) {
            below = std::move(names);
            kept_root = root;
        }
    }
    if (!below) return std::nullopt;
    // The data home lives in the default place, yet it is nobody's vault.
    if (places.data_home && places.default_vault_parent &&
        library::Place::of(kept_root).same_as(library::Place::of(*places.default_vault_parent))) {
        // Applies only when the nearest root is the default vault parent. It must run before the
        // naming below, which would otherwise present the data home's folder as a vault.
        if (place.within(library::Place::of(*places.data_home))) return std::nullopt;
        if (places.data_home_candidate && place.within(library::Place::of(*places.data_home_candidate)))
            return std::nullopt;
    }
    // On an added drive the drive names the vault: its mount point, and its label when it has one.
    const std::string p = core::normalize_path(path);
    // A registered root supplies the name first. Otherwise it is the first folder under the
    // nearest root, and when the path is that root itself, or the folder's name is blank, the
    // answer is "other".
    if (auto entry = vaults::root_entry_for_path(p, places.registered)) return vaults::root_display_name(*entry);
    const std::string component = below->empty() ? std::string() : trimmed(below->front());
    return component.empty() ? std::string("other") : core::utf8_lossy(component);
}

// Gathers the vault places anew on each call, so a loop over many files should call vault_places
// once and use the other overload.
std::optional<std::string> other_vault_name(const std::vector<fs::path>& library_folders, const fs::path& path) {
    return other_vault_name(library_folders, path, vault_places());
}

// Judges the drive of the library's copy, not that of the source, because the copy is what remains
// after a removal. Each doubt has its own verdict: no copy named, no facts from the system, or an
// unsuitable file system. Dispose is returned only when the facts are there and the flag is set.
SourceDisposal check_copy_filesystem(const std::optional<fs::path>& library_copy) {
    if (!library_copy) return {DisposalKind::CopyUnproven, "the catalog row does not name a library file", {}};
    auto facts = vaults::drive_space(library_copy->string(), vaults::FloorRule{});
    if (!facts)
        return {DisposalKind::FilesystemUnknown,
                fmt::format("the system did not report a file system for {}", core::utf8_lossy(library_copy->string())),
                {}};
    if (facts->is_ntfs) return {DisposalKind::Dispose, {}, {}};
    std::string drive = core::fold_path_text(facts->drive);
    // Both fallbacks, "/" here and "Unknown" below, keep the NotNtfs sentence from having a gap
    // where the drive or the format should be.
    if (drive.empty()) drive = "/";
    return {DisposalKind::NotNtfs, std::move(drive), facts->filesystem.empty() ? "Unknown" : facts->filesystem};
}

// Builds the lower-case names a companion of this file could have, without touching the disk. The
// map keeps one entry for each name, and a later rule replaces the kind set by an earlier one. For
// "IMG_1.JPG" the fixed rules add "img_1.thm", "img_1.aae" and "img_1.jpg.aae".
std::vector<std::pair<CompanionKind, std::string>> companion_candidates(std::string_view file_name) {
    const std::string name(file_name);
    const std::string stem = stem_of(name);
    std::map<std::string, CompanionKind> names;
    for (const auto& c : metadata::sidecar_candidates(fs::path(name)))
        names[core::ascii_lower(c.filename().string())] = CompanionKind::Xmp;
    for (const auto& c : metadata::takeout_json_for(fs::path(name)))
        names[core::ascii_lower(c.filename().string())] = CompanionKind::TakeoutJson;
    names[core::ascii_lower(stem + ".thm")] = CompanionKind::Thumbnail;
    names[core::ascii_lower(stem + ".aae")] = CompanionKind::Edit;
    names[core::ascii_lower(name + ".aae")] = CompanionKind::Edit;
    // An edited iPhone photo IMG_E<digits> keeps its edit in the original's IMG_<digits>.AAE.
    const std::string_view s(stem);
    // The length test makes sure something follows the five-character prefix. "IMG_E1234" leaves
    // "1234" and adds "img_1234.aae", while "IMG_EDIT" leaves "DIT" and adds nothing.
    if (s.size() > 5 && (s.starts_with("IMG_E") || s.starts_with("img_e")) && all_digits(s.substr(5)))
        names["img_" + stem.substr(5) + ".aae"] = CompanionKind::Edit;
    std::vector<std::pair<CompanionKind, std::string>> out;
    for (auto& [n, kind] : names) out.emplace_back(kind, n);
    return out;
}

// Lists the companions that really exist beside the source. An unusable or non-UTF-8 name gives an
// empty list, and so does a folder that cannot be opened. If reading the folder breaks off midway,
// the companions found up to then are returned, so a short list is not proof that there are no
// more.
std::vector<SourceCompanion> source_companions(const fs::path& source) {
    const std::string name = source.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::utf8_valid(name)) return {};
    std::map<std::string, CompanionKind> wanted;
    for (auto& [kind, n] : companion_candidates(name)) wanted[n] = kind;

    // Names on disk keep whatever letter case the camera or the editor gave them, and this
    // file system tells two cases apart: so the folder is read and its names compared in
    // lower case, rather than the lower-case candidates looked up one by one.
    const fs::path folder = source.parent_path();
    std::vector<SourceCompanion> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // The source can match its own candidates: "IMG_1.AAE" produces "img_1.aae". Without this
        // line it would be listed as its own companion. The comparison is exact, so a neighbour
        // that differs only in letter case still counts.
        if (entry == name) continue;
        const std::string lower = core::ascii_lower(entry);
        auto match = wanted.find(lower);
        if (match == wanted.end()) continue;
        const fs::path place = folder.empty() ? fs::path(entry) : folder / entry;
        if (!core::is_plain_file(place)) continue;
        // The path keeps the spelling on disk so the file can be opened, while the name is the
        // lower-case form used for matching. Two files that differ only in case are both listed.
        out.push_back({place.string(), lower, match->second});
    }
    // A directory is read in no fixed order, so sorting makes the result repeatable; the path
    // decides between entries whose lower-case names are equal.
    std::sort(out.begin(), out.end(),
              [](const SourceCompanion& a, const SourceCompanion& b) { return std::tie(a.name, a.path) < std::tie(b.name, b.path); });
    return out;
}

}  // namespace recycle
