// The TIFF structure reader and everything built on it: directories, tag readers, the pick,
// preview bytes, the uncompressed preview and the sensor rendering.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fullcopy/jpeg_frame.h"
#include "imaging/decode_tiff.h"

// Puts the input into a memory-backed file, reads its directories and follows the path the pick
// chooses: preview bytes or sensor rendering. Input the reader refuses ends the run early and
// counts as a pass, while a result outside the expected limits aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int file = memfd_create("fuzz-tiff", MFD_CLOEXEC);
    if (file < 0) std::abort();
    // The file is reused between inputs, so it is emptied first; otherwise a shorter input would
    // keep the tail of a longer one. Writing at offset 0 ignores the file position, which
    // duplicated descriptors share.
    if (ftruncate(file, 0) != 0 || (size && pwrite(file, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
    // Hands over a duplicate, so closing it leaves the static descriptor open for the next input.
    auto tiff = decode::read_tiff_directories_fd(dup(file));
    if (!tiff) return 0;
    if (tiff->directories.size() > 64) std::abort();
    for (const auto& dir : tiff->directories) {
        for (const auto& [tag, entry] : dir)
            if (entry.value.size() > 262144) std::abort();
        (void)decode::is_preview_directory(tiff->order, dir);
        for (uint16_t tag : {tiff_tags::StripOffsets, tiff_tags::BlackLevel, tiff_tags::AsShotNeutral})
            (void)decode::tiff_reals(dir, tiff->order, tag);
    }
    const auto pick = decode::pick_tiff_directory(tiff->order, tiff->directories);
    if (pick.kind == decode::TiffPick::Kind::Preview) {
        if (auto bytes = decode::preview_bytes(*tiff, pick.index)) {
            if (decode::is_jpeg_preview(tiff->order, tiff->directories[pick.index]))
                (void)fullcopy_xmp::jpeg_frame_info(*bytes);
            else if (auto p = decode::uncompressed_rgb_preview(tiff->order, tiff->directories[pick.index], *bytes))
                if (p->data.size() != std::size_t{p->width} * p->height * 3) std::abort();
        }
    } else if (pick.kind == decode::TiffPick::Kind::RawSensor) {
        if (auto p = decode::render_cfa(*tiff, pick.index))
            if (p->width > 1024 || p->width < 16 || p->data.size() != std::size_t{p->width} * p->height * 3) std::abort();
    }
    return 0;
}
