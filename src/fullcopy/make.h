// Making (or finding, deferring or declining) one photo's full-quality copy and recording it
// in the catalog, and the per-thread list through which Go puts renders off until its pool
// makes them in parallel.
//
// Threads: runs on its caller's thread with the caller's connection. The deferral list is the
// calling thread's own: only a thread that opened one defers, every other thread renders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "fullcopy/render.h"
#include "settings/settings.h"

namespace fullcopy {

// One copy put off for the full-copy pool.
struct DeferredFullCopy {
    std::filesystem::path source;
    std::string hash;
    int64_t photo_id = 0;
    bool in_raw_vault = false;
};

// Opens this thread's deferral list (keeping one already open), closes it (dropping what it
// holds), tells whether it is open, and takes what it holds (leaving it open and empty).
void open_deferral_list();
void close_deferral_list();
bool deferral_list_open();
std::vector<DeferredFullCopy> take_deferred_copies();
std::size_t deferred_count();

// While alive, this thread renders instead of deferring (its deferral list is set aside and
// given back, with nothing lost, at the end): a step that cannot go on without the copy, as
// a RAW+JPEG pair waiting on its RAW's Quick-View Copy, needs it now.
class RenderNow {
public:
    RenderNow();
    ~RenderNow();
    RenderNow(const RenderNow&) = delete;
    RenderNow& operator=(const RenderNow&) = delete;

private:
    std::optional<std::vector<DeferredFullCopy>> held_;
};

// Whether a photo's policy wants a copy made: 0 yes; 1, 2 or 3 no (no tier, category or low
// tier, medium tier); the facts' error sentence when the photo cannot be read.
Result<int> plan_for_photo(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t photo_id);

// Makes the photo's copy from `source` (its file on disk) named by `hash`, records it
// (artifacts row, embedded XMP for a JPEG copy, `fullcopy_state`) and the working-copy
// decision after a render attempt. Every failure is a Failed result.
FullCopyResult make_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const settings::Settings& s, int64_t photo_id, const std::filesystem::path& source,
                              const std::string& hash);

// The same for a photo read from the catalog (its file and hash); NotApplicable when its
// facts cannot be read.
FullCopyResult make_full_copy_for_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                                        const settings::Settings& s, int64_t photo_id);

// Writes the photo's tier 'full' row for the copy made at `made.path`, with the bytes standing
// there, while they are the bytes made (their length, and their hash when the render kept it).
// A camera JPEG the row keeps as the copy, still at its place, keeps the row. False when no row
// was written (another file stands there, the camera JPEG stays, or the catalog refused).
bool record_full_row(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t photo_id,
                     const FullCopyMade& made, settings::FullCopyQuality quality);

}  // namespace fullcopy
