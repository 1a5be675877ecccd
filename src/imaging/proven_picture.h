// The picture of a photo as a job that records what it sees in it reads it: the photo's file,
// or the derived copy it reads in its place, proven against its row, its bytes held
// (library/proven_read.h) and decoded from those bytes alone. What a decoder, an EXIF reader or
// a recogniser then reads of it is the file proven, never what stands at its name by now.
// Synchronous; safe on any thread; reads no catalog.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "library/proven_read.h"
#include "umbra/picture.h"

namespace imaging {

struct ProvenPicture {
    proven_read::Held held;  // the bytes decoded: `held.path()` for any reader that goes by a name
    umbra::Picture picture;
};

// Why there is no picture: the guard refused the file (`refused`: a link, another file, one
// changed, nothing there), or it holds no picture the decoders can read. `sentence` says which,
// for the user.
struct PictureFailure {
    bool refused = false;
    std::string sentence;
};

// The source proven for `act` (file_guard::Act::Examine where what is found is recorded as the
// photo's) and decoded; the guard's sentence when it is not the file its row means, or the
// decoder's sentence (decode.h) when it holds no picture Orrerium can read.
std::expected<ProvenPicture, PictureFailure> read_proven_picture(const proven_read::Source& source,
                                                              uint32_t at_least_long_edge = 0,
                                                              file_guard::Act act = file_guard::Act::Examine);

// For tests that hold a job in the middle of its work: `watch` is called on the reading thread
// with each source just before it is proven and read; an empty one ends the watch.
void watch_reads(std::function<void(const proven_read::Source&)> watch);

}  // namespace imaging
