// The one check of a place the page names for the program to write into: an export's
// folder, a converted copy's folder, where source files or videos are moved out to, where a
// profile or a backup file is saved. The place is judged where a write will really land:
// resolved name by name as the system resolves it once its missing folders are made (links
// followed, ".." after a missing folder undoing it), and as its text reads once tidied, so
// neither a link into the library nor a detour through a folder that does not exist gets
// past. Refused: a blank or relative path, a NUL byte, a place inside the library or a
// folder the library keeps its files in, inside the protected copy or Orrerium's own data
// folder, the top of the system or a system folder, and a place below where removable
// drives are mounted whose drive is not connected (writing there would fill the system disk
// instead). Reads the disk, never changes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace library {

enum class DestinationKind { Folder, File };

struct DestinationRules {
    DestinationKind kind = DestinationKind::Folder;
    // For moves that keep files in the library's own care (moving duplicates aside into the
    // duplicates archive): the library's folders are allowed, everything else still refused.
    bool library_allowed = false;
};

struct CheckedDestination {
    std::filesystem::path given;     // white space trimmed, as the page gave it
    std::filesystem::path resolved;  // where it leads, in comparable form
};

struct DestinationRefusal {
    enum class Why {
        Blank,
        Nul,
        NotFullPath,
        InsideProtectedCopy,
        InsideLibrary,
        InsideDataHome,
        SystemFolder,
        DriveMissing,
        Exists,
        NotAFile
    } why;
    std::string place;     // the folder it lies in, as the settings or the system name it
    std::string sentence;  // what the user reads, naming the path as given
};

std::expected<CheckedDestination, DestinationRefusal> check_destination(const settings::Settings& s,
                                                                       std::string_view given,
                                                                       DestinationRules rules = {});

// For a file to be written whole at `given` (a profile, a backup): the check above on the
// file's place, judged both where a link at that name leads and where the name itself lies,
// then what is there now. Nothing there is fine; a folder or anything but a plain file is
// refused; a plain file is refused unless the user confirmed replacing this one file.
std::expected<CheckedDestination, DestinationRefusal> check_file_destination(const settings::Settings& s,
                                                                            std::string_view given,
                                                                            bool replace_confirmed);

// The folders whose files the library keeps: the library, the staging folder, the duplicates
// archive, the RAW vault, the memes folders, the screenshots and Unsure folders and the video
// folder, each as the settings name it (blank settings stand for their places in the library).
std::vector<std::filesystem::path> library_places(const settings::Settings& s);

}  // namespace library
