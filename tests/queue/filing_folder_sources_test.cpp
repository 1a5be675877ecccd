// Every folder the library files photos into is the library's, wherever the settings put it:
// offered as a source through the queue or the watch list, each such folder (the library
// itself, a sorting folder set outside it, a folder inside one, a folder holding one, a link
// leading to one) is refused with a sentence naming that folder, and nothing is queued or
// watched. A folder beside them is a source like any other. The fixture ends each case with
// the library consistency check.
#include <fmt/format.h>

#include "support/photo_fixtures.h"
#include "support/queue_fixtures.h"
#include "queue/queue.h"
#include "settings/settings.h"

namespace queue_filing_folder_sources_test {

namespace fs = std::filesystem;
using queue_fixtures::QueueTest;
using testing_support::touch;

constexpr const char* kWhy =
    "Orrerium files your library's photos there, so the files in it are already your library's photographs.";

std::string is(const std::string& what, const fs::path& folder) {
    return fmt::format("That folder is {} ({}). {} Pick a source folder that is not one of the library's.", what,
                       folder.string(), kWhy);
}
std::string lies_inside(const std::string& what, const fs::path& folder) {
    return fmt::format("That folder lies inside {} ({}). {} Pick a source folder that is not one of the library's.",
                       what, folder.string(), kWhy);
}
std::string holds(const std::string& what, const fs::path& folder) {
    return fmt::format("That folder contains {} ({}). {} Pick a folder that does not hold it.", what, folder.string(),
                       kWhy);
}

class FilingFolderSources : public QueueTest {};

TEST_F(FilingFolderSources, NoFolderTheLibraryFilesPhotosIntoIsASource) {
    // The memes folder and the screenshots folder set outside the library, each holding photos
    // the library filed there; the Unsure folder deep inside a folder of the user's own.
    const fs::path memes = sources / "Memes";
    const fs::path screenshots = sources / "Shots";
    const fs::path holder = sources / "Sorting";
    const fs::path unsure = holder / "Later" / "Unsure";
    touch(memes / "funny.jpg");
    touch(memes / "2024" / "cat.jpg");
    touch(screenshots / "shot.png");
    fs::create_directories(unsure);
    fs::create_directory_symlink(memes, sources / "Memes link");
    fs::create_directory_symlink(sources.path(), sources / "Back");
    set([&](settings::Settings& s) {
        s.memes_dir = memes.string();
        s.screenshots_dir = screenshots.string();
        s.unsure_dir = unsure.string();
    });
    fs::create_directories(lib / "2024");

    struct Case {
        const char* name;
        fs::path folder;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"the library root", lib, queue::kInsideLibrary},
        {"a folder inside the library", lib / "2024", queue::kInsideLibrary},
        {"the memes folder outside the library", memes, is("your library's memes folder", memes)},
        {"a folder inside the memes folder", memes / "2024", lies_inside("your library's memes folder", memes)},
        {"the screenshots folder", screenshots, is("your library's screenshots folder", screenshots)},
        {"a folder holding the Unsure folder", holder, holds("your library's Unsure folder", unsure)},
        {"a link to the memes folder", sources / "Memes link", is("your library's memes folder", memes)},
        {"the memes folder reached through a link above it", sources / "Back" / "Memes",
         is("your library's memes folder", memes)},
    };
    const int64_t queued = count("import_queue");
    for (const auto& k : cases) {
        ASSERT_TRUE(fs::is_directory(k.folder)) << k.name;
        EXPECT_EQ(refused("queue_add", {{"path", k.folder.string()}}), k.refusal) << k.name;
        EXPECT_EQ(refused("watched_folder_add", {{"path", k.folder.string()}}), k.refusal) << k.name;
        EXPECT_EQ(count("import_queue"), queued) << k.name;
        EXPECT_TRUE(c.state.settings_copy().watched_folders.empty()) << k.name;
    }
    // The photos filed there are where they were.
    EXPECT_TRUE(fs::is_regular_file(memes / "funny.jpg"));
    EXPECT_TRUE(fs::is_regular_file(screenshots / "shot.png"));

    // A folder beside them that holds none of them is a source like any other.
    const fs::path trip = sources / "Trip";
    touch(trip / "a.jpg");
    EXPECT_EQ(ok("queue_add", {{"path", trip.string()}})["state"], "queued");
    EXPECT_EQ(ok("watched_folder_add", {{"path", trip.string()}}).size(), 1u);
}

}  // namespace queue_filing_folder_sources_test
