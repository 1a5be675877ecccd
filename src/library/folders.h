// Where the library keeps things: the derived-copies folders, the two-character bucket
// paths of files named by a key, the library-relative texts of the catalog's `rel_path`
// columns, the folders whose files the library manages itself, free space, and the sorting
// of file names into pictures, videos and other files. The video folder, RAW vault,
// duplicates archive and protected-copy folder come from the settings' own folder rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/folder_identity.h"
#include "library/held_folder.h"
#include "settings/settings.h"

namespace library {

using std::filesystem::path;

// <library>/.orrerium/derived; absent without a library folder.
std::optional<path> derived_dir(const settings::Settings& s);
// <RAW vault>/.orrerium/derived; absent when there is no RAW vault.
std::optional<path> raw_vault_derived_dir(const settings::Settings& s);

// <folder>/<first two characters of the key>/<key>.jpg. A key shorter than two characters
// is padded with "_" for its bucket; a "/" in the key becomes "_", so the result always lies
// inside the folder.
path bucketed_path(const path& folder, std::string_view key);

// The root a picture is filed under and the thumbnail folder that belongs to it: the RAW
// vault and its thumbnails for a file whose original name has a RAW extension while the RAW
// vault is enabled, else the library and its own (taken from the settings' library folder,
// or from `library_root` when the settings name none).
struct FilingRoot {
    path root;
    path thumbs;
};
FilingRoot picture_filing_root(const path& library_root, const settings::Settings& s, std::string_view original_name);

// The given folder (the library, or empty when none), the video folder, the RAW vault and,
// when its setting is filled in, the protected copy's folder, each in comparable form;
// empty entries dropped.
std::vector<std::string> managed_folders(std::string_view given, const settings::Settings& s);
// True when the path is one of the folders or lies below one, judged by what the folders are
// (library/folder_identity.h); a loop over many paths keeps a `PlaceSet` instead.
bool is_under_any(const std::vector<std::string>& folders, const path& p);

// A folder the library files photos into, with the words a sentence names it by ("the
// library's memes folder").
struct FilingFolder {
    enum class Kind {
        Library, Staging, DuplicatesArchive, RawVault, VideoFolder, Memes, MemesArchive, Screenshots, Unsure, Review,
        ProtectedCopy
    };
    path folder;
    std::string what;
    Kind kind = Kind::Library;
};
// Every folder this library files photos into, wherever the settings put it: the library
// itself, its staging folder and duplicates archive, the RAW vault, the video folder, the memes
// folder and its archive, the screenshots and Unsure folders, the review folder and the
// protected copy. A folder set outside the library is the library's all the same: a photo's
// row names the files in it. Each folder once, in that order (blank settings stand for their
// places in the library).
std::vector<FilingFolder> filing_folders(const settings::Settings& s);
// The same folders as places that many paths are tested against (PlaceSet): a file in one
// is a library photo's own file, never a source's copy to send away.
PlaceSet filing_places(const settings::Settings& s);
// How a folder meets one of them, judged by what the folders are (device and inode of each
// folder on the way, links resolved), not by how their paths are written.
struct FilingMeeting {
    FilingFolder folder;
    bool inside = false;  // the folder is that one or lies inside it; else it holds that one
    bool same = false;    // the folder is that very one
};
// The first filing folder that `p` is, lies inside or holds; none when it meets none of them.
std::optional<FilingMeeting> meets_filing_folder(const settings::Settings& s, const path& p);

// The path's remainder below `root` when it lies under it (compared name by name, repeated
// separators counting as one), else the whole path; as text, invalid UTF-8 replaced.
std::string rel_path_under(const path& root, const path& p);

// Bytes free to this user on the file system of the path or, when the path does not exist
// yet, of its nearest existing folder; absent when nothing along it exists.
std::optional<uint64_t> free_space_at(const path& p);

// The hidden folder in which Orrerium keeps a vault's catalog, previews and working files
// (the RAW vault and the video folder have one for their thumbnails too). Nothing in one is
// ever a photograph of the user's, whichever vault it belongs to.
inline constexpr std::string_view kOwnFolderName = ".orrerium";
// True when a name along the path (the last one included) is that folder's.
bool lies_in_own_folder(const path& p);

// Makes `folder` and the folders missing on its way, but never a library folder or the
// library's own `.orrerium` folder again. The folder that must already be there: for a folder
// inside `<library_root>/.orrerium`, that `.orrerium` (the catalog made it when the library was
// set up); inside another `.orrerium` (a RAW vault's, a video folder's) the vault's folder that
// holds it; else `library_root` for a folder below it. Without a library at hand
// (`library_root` empty) any `.orrerium` on the way must be there itself, for it may be a
// library's, and is opened from the folder that holds it without following a link. A library deleted (or its drive pulled) under a run is told, never made again where
// it was: "The library folder <root> is not there any more, so nothing was placed in it and it
// was not made again." (Orrerium's own folder named instead when it alone is gone). A folder that
// must be there inside the library is reached from `library_root` one name at a time, never
// through a link. Below that folder the missing ones are made one at a time, never through a link. A folder under none of
// these is made as asked.
Status make_folder_in_library(const path& library_root, const path& folder);
// The same folder held open (made first when `make`): below the folder that must be there each
// name is opened from its parent without following a link, so what is then created or renamed
// through the descriptor lands in the very folder this walk checked, whatever is put at its path
// afterwards. A link or a file at one of the names is refused ("a link or a file stands where a
// folder belongs"). A folder under none of these is opened as its path leads. With
// `Mounts::AnchorsOwn` every folder below the one that must be there is on that folder's own
// mount: a drive or another folder mounted at one of the names is refused ("another drive or
// folder is mounted where a folder belongs"), for a folder judged once by where it is must not
// lead the writes below it to another place.
enum class Mounts { Any, AnchorsOwn };
Result<HeldFolder> hold_folder_in_library(const path& library_root, const path& folder, bool make = false,
                                          Mounts mounts = Mounts::Any);
// Whether `folder`, reached from the library as hold_folder_in_library reaches it (nothing
// made), is still the very folder `held`: a row names a file made through `held` by its path,
// so once that folder was renamed away, or another folder or a link put at its name, the path no
// longer leads to what was made there.
bool still_at_its_path(const path& library_root, const path& folder, const HeldFolder& held);

// The same walks with the folders of the settings' set outside the library (`outside`, as
// `outside_folders` gives them): a folder below one of them is reached from that folder, the
// innermost it lies in, which is opened as the user named it (it may be a link of theirs) and
// held; below it every folder is made and opened one name at a time, never through a link (a
// link or a file at a dated folder's name is refused with "a link or a file stands where a folder
// belongs"). One that is gone is told as `settings_folder_there` tells it, and not made again.
Status make_folder_in_library(const path& library_root, const std::vector<FilingFolder>& outside, const path& folder);
Result<HeldFolder> hold_folder_in_library(const path& library_root, const std::vector<FilingFolder>& outside,
                                          const path& folder, bool make = false, Mounts mounts = Mounts::Any);
bool still_at_its_path(const path& library_root, const std::vector<FilingFolder>& outside, const path& folder,
                       const HeldFolder& held);
// The folders the settings file photos into outside the library at `library_root` (the settings'
// library when empty), with their words; and the same for a mover's other roots, without words.
std::vector<FilingFolder> outside_folders(const path& library_root, const settings::Settings& s);
std::vector<FilingFolder> outside_folders(const std::vector<path>& others);

// A folder that is no library but that folders are made below from, with the words a sentence
// names it by when it is gone ("Orrerium's data folder"): it is opened as its path leads (the
// user's own link at its name is followed), and below it as below a library, one name at a time,
// never through a link. When it is not there nothing is made: "<what> <folder> is not there any
// more, so nothing was placed in it and it was not made again."
struct WalkRoot {
    path folder;
    std::string what;
};
Status make_folder_from(const WalkRoot& root, const path& folder);
Result<HeldFolder> hold_folder_from(const WalkRoot& root, const path& folder, bool make = false);

// A folder the settings name outside the library (the video folder, the RAW vault, the
// duplicates archive, a sorting folder...) is the user's own, often on a drive of its own: when
// it is missing, its drive may be unplugged and its path now lead onto the system disk (an empty
// mount point), so it is never made again where the path leads. None when `folder` lies in no such
// folder, or in one that stands (a folder of the library, the library's own ones included, keeps
// the library's rule); else, with nothing made: "<Which folder> <path> is not there (its drive may
// not be connected, or the folder was moved or deleted), so nothing was put in it and it was not
// made again. Connect its drive, or choose another folder for it in Settings." A folder first
// chosen is made by the settings when it is chosen.
Status settings_folder_there(const path& library_root, const settings::Settings& s, const path& folder);
// The same among the folders given (a mover's roots beside the library; a folder without its
// words is "The folder <path>").
Status settings_folder_there(const path& library_root, const std::vector<FilingFolder>& folders, const path& folder);
// `folder` made for filing into it (make_folder_in_library), once `settings_folder_there` finds
// the folder of the settings it lies in standing.
Status make_filing_folder(const path& library_root, const settings::Settings& s, const path& folder);
// The same folder held open for filing into it (`hold_folder_in_library`, made first when
// missing). A folder the settings set outside the library is judged once held by what it is: one
// that leads into the library or into another folder the library files photos into (a link put
// at its path, say) is not the folder the settings mean, and is refused with "<Which folder>
// <path> now leads into <the other folder> (a link may stand at its place), so nothing was put
// in it. Choose the folder again in Settings."
Result<HeldFolder> hold_filing_folder(const path& library_root, const settings::Settings& s, const path& folder);

// A folder the settings name, made by a save of them (settings::FolderMaker). One the save
// chose (`chosen`: its setting names it anew), or one inside the library while the library is
// set up in a folder just chosen (`setting_up`), is made where its path leads (choosing a folder
// is asking for it), each new folder made durable in its parent; a folder chosen inside a library
// that stands is walked from the library folder (make_folder_in_library). One the save keeps as
// it was is made only as the filing makes it (make_filing_folder): a folder of the library walked
// from the library folder, and a missing folder of the settings' outside the library left as it
// is, its sentence the answer. None once the folder stands; an error when it could not be made.
Result<std::optional<std::string>> make_settings_folder(const settings::Settings& s, const path& library_root,
                                                        const path& folder, bool chosen, bool setting_up);

enum class MediaKind { Picture, Video, Other };
// Sorted by the extension of the file name (ASCII case ignored). Videos only when wanted.
MediaKind media_kind(const path& p, bool want_videos);

}  // namespace library
