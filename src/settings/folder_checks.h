// Where a folder the program writes into, and shows files from, may be: never the top of a
// file system, never inside a system folder, never Orrerium's own data folder nor a folder
// holding it. The library folder of a vault and every folder setting go through these
// rules, so that no setting can make the program file photos into, or show the page files
// from, the system or its own settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.h"

namespace settings {

// The folders nothing of the user's may be put in, in comparable form, with their labels:
// the system folders of the file-system tree and the data home.
std::vector<std::pair<std::string, std::string>> protected_system_folders(const std::filesystem::path& data_home);

// What is wrong with a place for a folder of the user's, the first rule broken wins.
struct PlaceProblem {
    enum class Kind { NotFullPath, DriveRoot, InsideSystemFolder, InsideDataHome, HoldsDataHome } kind;
    std::string label;  // the protected folder's label ("the system folder /etc", "Orrerium's own data folder")
};
// `path` is judged as written (white space trimmed) and in its comparable form (links
// followed where it exists). A place under a system folder that is the user's own (a home
// below /var/home, media below /run/media) is not refused for that.
std::optional<PlaceProblem> folder_place_problem(std::string_view path, const std::filesystem::path& data_home);

// Every folder setting of `s` that is set, in the order the page lists them, with the words
// that name it ("the duplicates archive") and the folder the program writes into: the trimmed
// text, and for the protected copy its root below the folder chosen.
struct NamedFolder {
    std::string label;
    std::filesystem::path path;
    bool library = false;  // the library folder itself
};
std::vector<NamedFolder> set_folder_settings(const Settings& s);

// The other vaults the program knows of (name, folder), for the rule that one vault's folders
// never lie inside another vault's folder nor hold it. The vault registry installs it; without
// it no vault is known.
struct KnownVault {
    std::string name;
    std::string path;
};
void install_known_vaults_provider(std::function<std::vector<KnownVault>()> provider);
// The vaults the installed provider knows of now (none without one).
std::vector<KnownVault> known_vaults();

// Where the protected copy made below the folder `chosen` stands against the library folder
// of `s`, judged by what the folders are now (links and mounts followed): inside the library it
// would be lost with it, and holding it would take the library's files for copies. The choice
// is judged when it is made, and every run judges what stands at the path again.
enum class CopyOverlap { None, InsideLibrary, HoldsLibrary };
CopyOverlap protected_copy_overlap(const Settings& s, std::string_view chosen);

// The first folder setting of `s` in a place no folder may be, as the sentence the user
// reads; none when every set folder is acceptable. Blank settings are not judged (they
// stand for the library's own folders). The protected copy is also refused at the top of a
// drive, inside the library folder of `s` and around it. No folder lies inside another known
// vault's folder (one whose folder is not the library folder of `s`) or holds one.
std::optional<std::string> folder_settings_refusal(const Settings& s, const std::filesystem::path& data_home);

// The place rules for a folder or archive from outside that Orrerium reads photographs from
// (`noun`: "folder" or "archive"), as every scan of one checks it: a full path without a NUL
// byte, not the top of the system, not in a system folder (the system's own file systems
// mounted there, /proc and /sys among them) nor in Orrerium's own data folder. The top of
// another file system (a memory card) is a fine source, and so is /srv, where a computer keeps
// its people's data. None when it may be read.
std::optional<std::string> source_place_refusal(std::string_view path, std::string_view noun);

// Whether a folder may be handed to the page's file scope: a full path in an acceptable place.
bool may_show_files_from(const std::filesystem::path& folder, const std::filesystem::path& data_home);

}  // namespace settings
