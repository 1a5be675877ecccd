// The names of the side files of a photo, composed from its path alone.
#include <gtest/gtest.h>

#include "metadata/side_files.h"

namespace metadata_side_files_test {

namespace fs = std::filesystem;

// Keeps both order and duplicates, because the tests below compare whole lists and the position of
// a name in them matters.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// The list is in order of preference: first the lower-case ending with the photo's extension
// replaced, then with it appended, then the same two in upper case.
TEST(SidecarNames, FourCandidatesLowerCaseAndReplacedExtensionFirst) {
    EXPECT_EQ(texts(metadata::sidecar_candidates("/in/IMG_1.JPG")),
              (std::vector<std::string>{"/in/IMG_1.xmp", "/in/IMG_1.JPG.xmp", "/in/IMG_1.XMP", "/in/IMG_1.JPG.XMP"}));
    // With no extension to replace, replacing and appending give the same name. The duplicates
    // stay in, so the list still has four entries at fixed positions.
    EXPECT_EQ(texts(metadata::sidecar_candidates("/in/scan")),
              (std::vector<std::string>{"/in/scan.xmp", "/in/scan.xmp", "/in/scan.XMP", "/in/scan.XMP"}));
    // Only the last extension is replaced: a.b.tif becomes a.b.xmp, not a.xmp.
    EXPECT_EQ(texts(metadata::sidecar_candidates("/in/a.b.tif"))[0], "/in/a.b.xmp");
    EXPECT_EQ(texts(metadata::sidecar_candidates("IMG_1.jpg"))[1], "IMG_1.jpg.xmp");
}

TEST(TakeoutNames, UploadNamesForEditedCopiesAndNumberedDuplicates) {
    struct Case {
        const char* path;
        std::vector<std::string> names;
    };
    // Each list is complete and in search order. A known edit suffix adds the three names of the
    // unedited photo after the copy's own; the match is case-sensitive, so "-Edited" adds none. A
    // number in brackets moves behind the extension, IMG_1(2).jpg giving IMG_1.jpg(2).json, while
    // "(x)" does not count as a number. A path without a file name, or one that is not valid
    // UTF-8, gives an empty list and no error.
    const std::vector<Case> cases = {
        {"/t/IMG_1.jpg", {"/t/IMG_1.jpg.json", "/t/IMG_1.jpg.supplemental-metadata.json", "/t/IMG_1.json"}},
        {"/t/IMG_1-edited.jpg",
         {"/t/IMG_1-edited.jpg.json", "/t/IMG_1-edited.jpg.supplemental-metadata.json", "/t/IMG_1-edited.json",
          "/t/IMG_1.jpg.json", "/t/IMG_1.jpg.supplemental-metadata.json", "/t/IMG_1.json"}},
        {"/t/IMG_1-bearbeitet.jpg",
         {"/t/IMG_1-bearbeitet.jpg.json", "/t/IMG_1-bearbeitet.jpg.supplemental-metadata.json",
          "/t/IMG_1-bearbeitet.json", "/t/IMG_1.jpg.json", "/t/IMG_1.jpg.supplemental-metadata.json", "/t/IMG_1.json"}},
        {"/t/IMG_1-modifi\xC3\xA9.jpg",
         {"/t/IMG_1-modifi\xC3\xA9.jpg.json", "/t/IMG_1-modifi\xC3\xA9.jpg.supplemental-metadata.json",
          "/t/IMG_1-modifi\xC3\xA9.json", "/t/IMG_1.jpg.json", "/t/IMG_1.jpg.supplemental-metadata.json",
          "/t/IMG_1.json"}},
        {"/t/IMG_1-Edited.jpg",
         {"/t/IMG_1-Edited.jpg.json", "/t/IMG_1-Edited.jpg.supplemental-metadata.json", "/t/IMG_1-Edited.json"}},
        {"/t/IMG_1(2).jpg",
         {"/t/IMG_1(2).jpg.json", "/t/IMG_1(2).jpg.supplemental-metadata.json", "/t/IMG_1(2).json",
          "/t/IMG_1.jpg(2).json"}},
        {"/t/IMG_1(x).jpg",
         {"/t/IMG_1(x).jpg.json", "/t/IMG_1(x).jpg.supplemental-metadata.json", "/t/IMG_1(x).json"}},
        {"/t/scan-edited",
         {"/t/scan-edited.json", "/t/scan-edited.supplemental-metadata.json", "/t/scan-edited.json", "/t/scan..json",
          "/t/scan..supplemental-metadata.json", "/t/scan.json"}},
        {"/", {}},
        {"/t/bad\xFF.jpg", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(metadata::takeout_json_for(c.path)), c.names) << c.path;
}

}  // namespace
