// Turning convertible TIFF scans into JPEG copies in a folder outside the library: pixels
// read with libtiff (at most 2^28 of them, as every decode), written by libjpeg as a baseline
// JPEG (full-resolution colour, the standard tables scaled by the quality) that keeps the
// TIFF's colour profile (a grey scan with a grey profile becomes a grey JPEG, the only kind
// that can carry it), its EXIF and its XMP (in the file and as a side file). A TIFF is never
// changed, moved or removed.
//
// A scan is proven to be the file its photo row means before a byte of it is read, and its
// bytes are then held sealed in memory: its directories, its pixels, its EXIF and its packet
// are all read from those bytes, its XMP side file from the folder the proof holds, and the
// hash handed back is the one proven. A scan whose name no longer leads to that file,
// unchanged, by the time its JPEG would take its name gives no conversion.
//
// A JPEG takes its name with a rename that refuses an existing file: a name taken in the
// meantime moves the copy on to the next free name, and nothing is ever overwritten. Every
// file is made, renamed and removed through the destination folder the command checked and
// holds open, so a folder along its path swapped meanwhile cannot lead a copy elsewhere.
// Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/held_folder.h"
#include "library/file_acts.h"
#include "library/file_guard.h"

namespace tiffconvert {

// One scan to convert: its file, and the proof that it is the photo's (the guard's, by the
// photo's row), taken right before the scan is read.
struct Scan {
    std::filesystem::path path;
    std::function<file_guard::Guarded<file_guard::Proven>()> prove;
    // Its XMP side file as the catalog pairs it with the photo (read from the catalog with the
    // scan's row): its name in the scan's folder, with the length and hash its row records when
    // it records them. None: the scan has no side file, and only its own packet travels.
    struct Side {
        std::string name;
        std::optional<std::pair<uint64_t, std::string>> recorded;
    };
    std::optional<Side> side;
};

struct ConvertedTiff {
    std::filesystem::path source;
    std::filesystem::path jpeg;
    std::string jpeg_hash;
    std::string source_hash;  // of the scan's bytes the JPEG was made from, as proven
};

struct KeptTiff {
    std::filesystem::path path;
    std::vector<std::string> reasons;
    std::vector<std::string> plain;  // the same in plain words
};

struct ConvertReport {
    std::vector<ConvertedTiff> converted;  // conversions whose JPEG could be hashed
    std::vector<KeptTiff> kept;
    std::vector<std::pair<std::filesystem::path, std::string>> errors;
    uint64_t scanned = 0;
    uint64_t converted_count = 0;  // every finished conversion, hashed or not
    // The destination was refused when the first copy was about to be written: the run
    // stopped there and wrote nothing.
    std::optional<std::string> refusal;
};

// The folder the copies go into, held the first time a copy is about to be written (so a run
// that converts nothing makes no folder), or why not: `refusal` when the folder is refused
// outright, else the system's error number, which fails that one TIFF.
struct DestinationHold {
    const library::HeldFolder* folder = nullptr;
    std::optional<std::string> refusal;
    int error = 0;
};
using HoldDestination = std::function<DestinationHold()>;

// "<stem>.<ext>" when nothing is there in `folder`, else "<stem> (n).<ext>" for the first free
// n up to 9999, else "<stem>.<process id>.<ext>" untested. A JPEG's name is free only while
// nothing stands at its side files' names either (`metadata::side_file_names_taken`).
std::string free_name(const library::HeldFolder& folder, std::string_view stem, std::string_view ext);

// Renames `tmp` (made in its folder by `file_acts::temporary_in`) to the name `choose` gives,
// never over an existing file: a name taken in the meantime is chosen again (a few times). The
// name it took, or the system's error number.
std::expected<std::string, int> place_without_replacing(file_acts::Temporary& tmp,
                                                        const std::function<std::string()>& choose);

// The point a test swaps a conversion's temporary at: the JPEG written into it and forced to
// disk, not yet read back or placed. Process-wide; none is set in the program.
void observe_temporary_written(std::function<void(const std::filesystem::path& temporary)> observer);
// The point a test swaps a scan at: proven, its bytes held and judged convertible, its pixels
// not yet decoded. Process-wide; none is set in the program.
void observe_decoding(std::function<void(const std::filesystem::path& scan)> observer);

// Each TIFF ends in exactly one of converted (or converted_count alone), kept and errors. The
// EXIF and XMP are written into the JPEG's bytes in memory; the file is created new, read back
// through the descriptor it was written with, and placed only while its temporary name still
// leads to it (the converted hash is of those bytes) and the scan's name still leads to the
// file proven, unchanged. The run ends at a refused destination (`refusal`).
ConvertReport convert_tiffs(const std::vector<Scan>& tiffs, const HoldDestination& hold, uint8_t quality);
ConvertReport convert_tiffs(const std::vector<Scan>& tiffs, const library::HeldFolder& dest, uint8_t quality);

}  // namespace tiffconvert
