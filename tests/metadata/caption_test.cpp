// Where a photo's caption is read from, on files exiv2 writes here: the XMP sidecar first,
// then the XMP packet inside the file (a JPEG's, a PNG's), then EXIF ImageDescription; the
// name a camera's firmware writes into ImageDescription on every frame is no caption.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <optional>
#include <string>

#include "metadata/file_meta.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace metadata_caption_test {

namespace fs = std::filesystem;
using namespace meta_fixtures;
using testing_support::TempDir;

// Writes what is given of EXIF and of the XMP inside the file through exiv2.
void write_inside(const fs::path& p, const std::optional<std::string>& image_description,
                  const std::optional<std::string>& xmp_caption, const std::optional<std::string>& make = {}) {
    // Ownership of the file passes to the image when it is opened, so io must not be used
    // afterwards.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(p.string()));
    auto image = Exiv2::ImageFactory::open(io);
    // Reading first loads what the file already carries; otherwise writeMetadata would replace it
    // with just the fields set here.
    image->readMetadata();
    if (make) image->exifData()["Exif.Image.Make"] = *make;
    if (image_description) image->exifData()["Exif.Image.ImageDescription"] = *image_description;
    // The lang prefix is exiv2's notation for an entry of a language alternative, the type of
    // dc:description. It is not part of the caption that comes back.
    if (xmp_caption) image->xmpData()["Xmp.dc.description"] = "lang=\"x-default\" " + *xmp_caption;
    image->writeMetadata();
}

std::string sidecar(const std::string& inner) {
    // The inner text is inserted unescaped, so it must be well-formed XML. The dc prefix used by
    // it is declared on the surrounding rdf:Description.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           inner + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}
std::string alt(const std::string& name, const std::string& text) {
    return "<dc:" + name + "><rdf:Alt><rdf:li xml:lang=\"x-default\">" + text + "</rdf:li></rdf:Alt></dc:" + name + ">";
}

TEST(Caption, ReadFromTheSidecarThenTheFilesOwnXmpThenExif) {
    struct Case {
        const char* what;
        const char* name;  // a .jpg or a .png
        // An empty optional means that this source is not written at all, which differs from the
        // case holding blanks.
        std::optional<std::string> image_description, xmp_inside, sidecar_inner, make;
        std::optional<std::string> want;
        // In these cases it is true just where the file holds XMP and has no sidecar. In f.jpg it
        // stays false although the caption does come from inside.
        bool xmp_in_file;
    };
    // The cases move from one source to several, so each later one shows which wins. A sidecar
    // wins by having a caption, not by existing: with a title alone, reading goes on to the XMP
    // inside and then to EXIF. "NIKON" is refused when the Make field says the same.
    const Case cases[] = {
        {"EXIF ImageDescription alone", "a.jpg", "Harbour at dusk", {}, {}, {}, "Harbour at dusk", false},
        {"the XMP inside a JPEG", "b.jpg", {}, "Pier at noon", {}, {}, "Pier at noon", true},
        {"the XMP inside a PNG", "c.png", {}, "Screenshot of the ticket", {}, {}, "Screenshot of the ticket", true},
        {"the XMP inside the file before its EXIF", "d.jpg", "Old caption", "New caption", {}, {}, "New caption", true},
        {"the sidecar before both", "e.jpg", "From EXIF", "From inside", alt("description", "From the sidecar"), {},
         "From the sidecar", false},
        {"a sidecar without a caption leaves it to the XMP inside", "f.jpg", "From EXIF", "From inside",
         alt("title", "A title"), {}, "From inside", false},
        {"a sidecar without a caption leaves it to EXIF", "g.jpg", "From EXIF", {}, alt("title", "A title"), {},
         "From EXIF", false},
        {"the firmware's name is no caption", "h.jpg", "OLYMPUS DIGITAL CAMERA", {}, {}, {}, {}, false},
        {"nor is another firmware's", "i.jpg", "SONY DSC", {}, {}, {}, {}, false},
        {"nor the camera's make written there", "j.jpg", "NIKON", {}, {}, "NIKON", {}, false},
        {"blanks are no caption", "k.jpg", "   ", {}, {}, {}, {}, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.path() / c.name;
        if (fs::path(c.name).extension() == ".png") write_png(file);
        else write_jpeg(file);
        write_inside(file, c.image_description, c.xmp_inside, c.make);
        // The suffix is added to the full name, giving e.jpg.xmp and not e.xmp.
        if (c.sidecar_inner) write_file(fs::path(file.string() + ".xmp"), sidecar(*c.sidecar_inner));
        // The snapshot is taken after the metadata is written, so the later comparison covers
        // reading alone.
        const std::string before = read_file(file);

        const metadata::FileMeta meta = metadata::read_metadata(file, file);
        EXPECT_EQ(meta.description, c.want);
        EXPECT_EQ(meta.xmp_in_file, c.xmp_in_file);
        EXPECT_EQ(read_file(file), before) << "reading changed the file";
        // What goes into the photo row and into a merge carries it too.
        const auto carried = metadata::meta_sql_params(meta, c.name, dir.path().string());
        // The caption is expected as the last parameter; adding another one after it would make
        // this look at the wrong value. No caption travels as monostate, not as an empty string.
        const auto& value = carried.values.back();
        if (c.want) {
            ASSERT_TRUE(std::holds_alternative<std::string>(value));
            EXPECT_EQ(std::get<std::string>(value), *c.want);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
        }
    }
}

TEST(Caption, TheXmpInsideAJpegGivesItsOtherFieldsWithoutASidecar) {
    TempDir dir;
    const fs::path file = dir.path() / "rated.jpg";
    write_jpeg(file);
    {
        // The inner block destroys the image, and with it the open file, before the metadata is
        // read back.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
        auto image = Exiv2::ImageFactory::open(io);
        image->readMetadata();
        // The rating is written as text and must come back as the number 4.
        image->xmpData()["Xmp.xmp.Rating"] = "4";
        image->xmpData()["Xmp.dc.title"] = "lang=\"x-default\" Low tide";
        image->writeMetadata();
    }
    const metadata::FileMeta meta = metadata::read_metadata(file, file);
    EXPECT_EQ(meta.rating, 4);
    EXPECT_EQ(meta.title, "Low tide");
    EXPECT_TRUE(meta.xmp_in_file);
    // A title does not stand in for a missing caption.
    EXPECT_FALSE(meta.description);
}

}  // namespace metadata_caption_test
