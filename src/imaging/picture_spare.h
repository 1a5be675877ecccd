// A larger spare pixel buffer for threads that decode whole pictures one after another.
#pragma once

#include <cstddef>

namespace imaging {

// While one lives on a thread, that thread keeps a given-back buffer of up to `most` bytes
// instead of kMaxSparePixelBytes, so a worker that decodes camera-sized pictures in a row
// fills the same mapped memory each time instead of faulting in a fresh picture's worth of
// pages. Such a worker holds a picture that size while it decodes anyway. When it ends, a
// spare above the usual limit is let go, so a thread that lives on keeps no more than before.
// What a worker of whole pictures keeps: a 24 MP RGB picture.
inline constexpr std::size_t kWholePictureSpareBytes = std::size_t{80} << 20;

class WholePictureSpare {
  public:
    explicit WholePictureSpare(std::size_t most);
    ~WholePictureSpare();
    WholePictureSpare(const WholePictureSpare&) = delete;
    WholePictureSpare& operator=(const WholePictureSpare&) = delete;

  private:
    std::size_t before_;
};

}  // namespace imaging
