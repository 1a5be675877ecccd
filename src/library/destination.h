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
// instead). The library, the protected copy and the data home are compared by what their
// folders are (library/folder_identity.h), so a second name for one of them (a second mount,
// a bind mount) is refused as the first is. The checks read the disk, never change it.
//
// A writer does not write by the checked path: it holds the destination (`hold_destination`),
// which opens the folder, proves by the open descriptor that it still lies in no place the
// check refuses, and writes everything through that descriptor (library/held_folder.h).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "library/held_folder.h"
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
        NotAFile,
        Unreachable  // the folder could not be opened or made (`code` says why)
    } why;
    std::string place;     // the folder it lies in, as the settings or the system name it
    std::string sentence;  // what the user reads, naming the path as given
    int code = 0;          // Unreachable: the system's error number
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

// The destination checked, then held: the folder opened (its missing folders made first, one
// name at a time through the folder above, when `make`) and proven by its descriptor to lie in
// none of the places the check refuses, before anything is made inside a refused place. A
// folder along the path swapped between the check and the opening is judged where it leads
// then; one swapped later changes nothing, the writes go through the descriptor.
struct HeldDestination {
    CheckedDestination checked;
    HeldFolder folder;
};
std::expected<HeldDestination, DestinationRefusal> hold_destination(const settings::Settings& s,
                                                                    std::string_view given, DestinationRules rules = {},
                                                                    bool make = true);

// A file to be written whole at `given`, checked as `check_file_destination` checks it, and
// its folder held as above (made when `make_folder`); what stands at the name is looked at
// again through the held folder. The file is written as a temporary in `folder` and renamed
// to `name` there.
struct HeldFile {
    CheckedDestination checked;
    HeldFolder folder;
    std::string name;
};
std::expected<HeldFile, DestinationRefusal> hold_file_destination(const settings::Settings& s, std::string_view given,
                                                                  bool replace_confirmed, bool make_folder);

// The points a test stops a hold at: the destination passed the check by its path and is about
// to be opened (Checked), or it is held and proven and nothing has been written yet (Held).
// Process-wide, on the holding thread; none is set in the program.
enum class HoldPoint { Checked, Held };
void observe_hold(std::function<void(HoldPoint, const std::filesystem::path& given)> observer);

// The folders whose files the library keeps: the library, the staging folder, the duplicates
// archive, the RAW vault, the memes folders, the screenshots and Unsure folders and the video
// folder, each as the settings name it (blank settings stand for their places in the library).
std::vector<std::filesystem::path> library_places(const settings::Settings& s);

}  // namespace library
