// libvips pieces shared by the decoding and encoding modules: an owning handle on a
// VipsImage and the error text of the last failed call. Internal to src/imaging/.
#pragma once

#include <vips/vips.h>

#include <expected>
#include <string>
#include <utility>

#include "umbra/picture.h"

namespace imaging {

class VipsRef {
  public:
    VipsRef() = default;
    explicit VipsRef(VipsImage* image) : image_(image) {}
    ~VipsRef() { reset(); }
    VipsRef(VipsRef&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
    VipsRef& operator=(VipsRef&& other) noexcept {
        if (this != &other) {
            reset();
            image_ = std::exchange(other.image_, nullptr);
        }
        return *this;
    }
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;

    VipsImage* get() const { return image_; }
    VipsImage** out() {
        reset();
        return &image_;
    }
    explicit operator bool() const { return image_ != nullptr; }
    void reset() {
        if (image_) g_object_unref(image_);
        image_ = nullptr;
    }

  private:
    VipsImage* image_ = nullptr;
};

// libvips keeps one error buffer for the whole process, and loaders leave words in it even
// when they recover. So a caller marks the buffer before its call and, on failure, takes
// only what was added since, tidied to one line. Under concurrent failures a text can still
// carry another thread's words; it is only ever shown as a detail.
std::size_t vips_error_mark();
std::string take_vips_error(std::size_t mark);

// The pixels of a loaded image as a picture: coded and non-RGB colour spaces brought to
// sRGB, sample formats narrowed to 8 bits, 16 bits or float, and bands to grey, grey+alpha,
// RGB or RGBA. Refuses pictures needing more than `max_bytes`.
std::expected<umbra::Picture, std::string> to_picture(VipsImage* image, std::size_t max_bytes);

}  // namespace imaging

namespace imaging {

// Bringing any loaded image to 8-bit RGBA: the step that failed and the library's words.
struct RgbaFailure {
    enum class Step : uint8_t { Convert, Pixels, WrongSize };
    Step step = Step::Convert;
    std::string text;
};
// `opaque_as_rgb` leaves a picture without an alpha band in 8-bit RGB: every reader of a
// picture takes RGB where it lies, while an alpha band of 255s costs a pass to add, a quarter
// more memory, and a whole-picture conversion back at each reader that wants RGB.
std::expected<umbra::Picture, RgbaFailure> to_rgba8(VipsImage* image, bool opaque_as_rgb = false);

// `path` as libvips's and ImageMagick's file loaders must be given it. Both read a name that
// ends in "]" as a name followed by load options ("photo [2]" would be "photo " with option
// "2"), and neither has a way to escape it. Such a file is opened here and handed over as
// /proc/self/fd/N, which ends in a digit; the descriptor stays open while this lives, so keep
// it until the image has been read. Any other name is passed through untouched.
class VipsFileName {
  public:
    explicit VipsFileName(const std::string& path);
    ~VipsFileName();
    VipsFileName(const VipsFileName&) = delete;
    VipsFileName& operator=(const VipsFileName&) = delete;
    const char* c_str() const { return name_.c_str(); }

  private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace imaging
