/*
 * Reads a photo's bytes through the guard and decodes the picture from them, handing both back
 * together. The watch, if one is set, runs first, then the read, then the decode; a failed read
 * sets `refused`, a failed decode does not. The watch sits in one process-wide slot behind a
 * mutex.
 */
#include "imaging/proven_picture.h"

#include <memory>
#include <mutex>

#include "imaging/decode.h"

namespace imaging {

namespace {

using Watch = std::function<void(const proven_read::Source&)>;

std::mutex& watch_lock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Watch>& watch_slot() {
    static std::shared_ptr<const Watch> slot;
    return slot;
}

// Copies the pointer under the lock so that the watch runs outside it: a watch may then call
// watch_reads itself, and one replaced meanwhile lives until its call ends.
std::shared_ptr<const Watch> current_watch() {
    std::lock_guard lock(watch_lock());
    return watch_slot();
}

}  // namespace

void watch_reads(Watch watch) {
    std::lock_guard lock(watch_lock());
    watch_slot() = watch ? std::make_shared<const Watch>(std::move(watch)) : nullptr;
}

std::expected<ProvenPicture, PictureFailure> read_proven_picture(const proven_read::Source& source,
                                                              uint32_t at_least_long_edge, file_guard::Act act) {
    if (const auto watch = current_watch()) (*watch)(source);
    auto held = proven_read::read(source, act);
    if (!held) return std::unexpected(PictureFailure{true, std::move(held.error().sentence)});
    auto picture = decode::decode_held(*held, at_least_long_edge);
    if (!picture) return std::unexpected(PictureFailure{false, picture.error().sentence()});
    return ProvenPicture{std::move(*held), std::move(*picture)};
}

}  // namespace imaging
