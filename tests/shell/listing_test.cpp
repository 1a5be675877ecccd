// The read-only folder listing behind the browser tab's picker: what it shows of one
// folder, and which folders it refuses to look into.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>

#include "app/app_config.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "shell/listing.h"
#include "shell/server.h"
#include "support/fake_system.h"
#include "support/temp_dir.h"

namespace shell_listing_test {

namespace fs = std::filesystem;
using core::Json;

// Missing parent folders are not created, and a failed open passes without a word, so the folder
// has to exist first. Empty bytes still leave a file of size 0.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// home/ (allowed) with photos, a link out to elsewhere/ (not allowed), and a media root.
struct Tree {
    // Declared first because members are initialised in the order they are declared, and the three
    // paths below are built from it.
    testing_support::TempDir dir;
    fs::path home = dir / "home";
    fs::path media = dir / "media";
    fs::path elsewhere = dir / "elsewhere";
    std::vector<fs::path> roots;

    Tree() {
        fs::create_directories(home / "Pictures" / "2024");
        fs::create_directories(home / "Pictures" / "archive");
        write_file(home / "Pictures" / "b.jpg", "12345");
        write_file(home / "Pictures" / "A.jpg", "");
        write_file(home / "Pictures" / "c.zip", "zz");
        fs::create_directories(media / "me" / "Card" / "DCIM");
        // The folder behind the link really exists, so the case "below a link leading out" is
        // refused for its place (403) and not because nothing is there (404).
        fs::create_directories(elsewhere / "secret");
        fs::create_directory_symlink(elsewhere, home / "out");
        fs::create_directory_symlink(home / "Pictures" / "2024", home / "year");
        // Nothing ever creates home/missing, so this link leads nowhere. The listing of Pictures
        // is expected to leave it out.
        fs::create_symlink(home / "missing", home / "Pictures" / "dangling");
        // Set by hand instead of through listing_roots, whose list ends with "/" in a later test.
        // With that root in it, elsewhere would be inside an allowed place and the 403 cases would
        // have nothing to refuse.
        roots = {home, media};
    }
};

TEST(FolderListing, ListsOneFolderFoldersFirstWithSizesOfFilesOnly) {
    Tree t;
    auto listing = shell::list_folder((t.home / "Pictures").string(), t.roots);
    ASSERT_TRUE(listing) << listing.error().sentence;
    EXPECT_EQ(listing->path, (t.home / "Pictures").string());
    EXPECT_EQ(listing->parent, t.home.string());
    // The dangling link is missing from the entries but is not counted here. The count is for
    // names that are not UTF-8, as a later test shows.
    EXPECT_EQ(listing->skipped, 0u);
    Json entries = Json(*listing)["entries"];
    // Size null marks a folder, while the empty A.jpg has size 0, so a reader of the JSON can tell
    // "no size" from "no bytes".
    EXPECT_EQ(entries, Json::parse(R"([
        {"name":"2024","kind":"folder","size":null},
        {"name":"archive","kind":"folder","size":null},
        {"name":"A.jpg","kind":"file","size":0},
        {"name":"b.jpg","kind":"file","size":5},
        {"name":"c.zip","kind":"file","size":2}])"));
}

TEST(FolderListing, TopOfAnAllowedPlaceHasNoParent) {
    Tree t;
    auto listing = shell::list_folder(t.home.string(), t.roots);
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->parent.has_value());
    // A link is shown as what it leads to; whether it may be opened is decided on arrival.
    std::vector<std::string> names;
    for (const auto& e : listing->entries) names.push_back(e.name + (e.folder ? "/" : ""));
    // The order ignores case: by plain byte value "Pictures" would come before "out". The link out
    // is listed here although opening it is refused in the next test.
    EXPECT_EQ(names, (std::vector<std::string>{"out/", "Pictures/", "year/"}));
}

TEST(FolderListing, RefusesWhatLiesOutsideOrCannotBeListed) {
    Tree t;
    struct Case {
        std::string name;
        std::string path;
        int status;
        std::string sentence_part;
    };
    // The statuses divide the reasons: 400 for a path that is malformed or no folder, 403 for a
    // place outside the roots, 404 for nothing there. The sibling is outside the roots too, yet
    // gives 404 while it does not exist. The NUL case passes its length, 14 (1 for the NUL, 4 for
    // "/../", 9 for "elsewhere"), because a plain literal would end at the NUL and leave just the
    // allowed home folder.
    const std::vector<Case> cases = {
        {"relative path", "Pictures", 400, "full path"},
        {"empty path", "", 400, "full path"},
        {"outside every root", t.elsewhere.string(), 403, "home folder"},
        {"the file system root", "/", 403, "home folder"},
        {"dot-dot climbing out", (t.home / ".." / "elsewhere").string(), 403, "home folder"},
        {"link leading out", (t.home / "out").string(), 403, "home folder"},
        {"below a link leading out", (t.home / "out" / "secret").string(), 403, "home folder"},
        {"a sibling sharing the prefix", t.home.string() + "-not", 404, "could not find"},
        {"missing folder", (t.home / "nope").string(), 404, "could not find"},
        {"a file", (t.home / "Pictures" / "b.jpg").string(), 400, "not a folder"},
        {"not UTF-8", t.home.string() + "/\xff", 400, "UTF-8"},
        {"a NUL inside", t.home.string() + std::string("\0/../elsewhere", 14), 400, "NUL"},
    };
    for (const auto& c : cases) {
        auto listing = shell::list_folder(c.path, t.roots);
        ASSERT_FALSE(listing) << c.name;
        EXPECT_EQ(listing.error().status, c.status) << c.name;
        EXPECT_NE(listing.error().sentence.find(c.sentence_part), std::string::npos)
            << c.name << ": " << listing.error().sentence;
    }
    // A sibling whose name starts like an allowed root is refused, not listed.
    fs::create_directories(t.home.string() + "-not");
    // The same path gave 404 in the table above. Now that the folder exists the answer turns to
    // 403, which proves that roots are matched by whole folder names and not by the leading
    // characters of the text.
    auto sibling = shell::list_folder(t.home.string() + "-not", t.roots);
    ASSERT_FALSE(sibling);
    EXPECT_EQ(sibling.error().status, 403);
}

TEST(FolderListing, LinksInsideAnAllowedPlaceAreFollowedToTheirCanonicalFolder) {
    Tree t;
    auto listing = shell::list_folder((t.home / "year").string(), t.roots);
    ASSERT_TRUE(listing) << listing.error().sentence;
    // The answer carries the folder the link leads to, not home/year as it was asked for, so a
    // page going on from this path works with the real location.
    EXPECT_EQ(listing->path, (t.home / "Pictures" / "2024").string());
    // The second root counts as much as the first: this folder lies under media and nowhere under
    // home.
    auto media = shell::list_folder((t.media / "me" / "Card").string(), t.roots);
    ASSERT_TRUE(media);
    ASSERT_EQ(media->entries.size(), 1u);
    EXPECT_EQ(media->entries[0].name, "DCIM");
}

TEST(FolderListing, NamesThatAreNotUtf8AreSkippedAndCounted) {
    Tree t;
    write_file(t.home / "Pictures" / "bad\xff.jpg", "x");
    // The byte c3 opens a two-byte character, but 28 is an ordinary "(" and cannot continue it.
    // With the file above, that makes one bad file and one bad folder, hence the count of 2.
    fs::create_directories(t.home / "Pictures" / "\xc3\x28 folder");
    write_file(t.home / "Pictures" / "caf\xc3\xa9.jpg", "x");
    auto listing = shell::list_folder((t.home / "Pictures").string(), t.roots);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->skipped, 2u);
    bool found = false;
    for (const auto& e : listing->entries) found |= e.name == "caf\xc3\xa9.jpg";
    EXPECT_TRUE(found);
}

TEST(FolderListing, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The valid texts cover characters of one to four bytes. The others fail for different
    // reasons: ff never occurs in UTF-8, c3 alone and e2 82 are cut short, c3 28 lacks its
    // continuation byte, c0 af is an overlong "/", ed a0 80 is the surrogate U+D800, and f4 90 80
    // 80 is U+110000, one past the last code point.
    const std::vector<Case> cases = {
        {"plain", true},          {"caf\xc3\xa9", true},  {"\xe2\x82\xac", true}, {"\xf0\x9f\x93\xb7", true},
        {"\xff", false},          {"\xc3", false},        {"\xc3\x28", false},    {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},
    };
    // PrintToString escapes the bytes, so a failure message stays readable for texts that are not
    // valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(shell::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(FolderListing, RootsAreTheHomeFolderAndExistingMediaFolders) {
    testing_support::TempDir dir;
    auto roots = shell::listing_roots(dir.path().c_str());
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), dir.path());
    for (const auto& root : roots) EXPECT_TRUE(fs::is_directory(root));
    // A home that is not an absolute path is no place to list.
    for (const auto& root : shell::listing_roots("relative")) EXPECT_NE(root, fs::canonical(".") / "relative");
    // A null pointer is what getenv returns when HOME is not set. The call has to cope with it,
    // and must not bring back the home given to an earlier call.
    for (const auto& root : shell::listing_roots(nullptr)) EXPECT_NE(root, dir.path());
}

// A drive mounted outside the home and media folders is reachable and offered as a place of
// its own; the system's top folder comes last, as "Computer", once whatever the mounts say.
TEST(FolderListing, DrivesMountedElsewhereAreRootsAndPlacesAndTheTopFolderComesLast) {
    testing_support::TempDir dir;
    // Made canonical before use, since the roots are compared as exact paths and the temporary
    // folder might itself be reached through a link.
    const fs::path home = fs::canonical(dir.path()) / "home";
    const fs::path drive = fs::canonical(dir.path()) / "srv" / "Photos";
    fs::create_directories(home);
    fs::create_directories(drive / "2019");
    // Two of the three mounts repeat what is a root anyway: "/" and the home folder spelled with a
    // dot-dot. Each may appear just once in the result.
    const auto roots = shell::listing_roots(home.c_str(), {drive, "/", home / ".." / "home"});
    EXPECT_NE(std::ranges::find(roots, drive), roots.end());
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.back(), fs::path("/"));
    EXPECT_EQ(std::ranges::count(roots, fs::path("/")), 1);
    EXPECT_EQ(std::ranges::count(roots, home), 1);
    auto listing = shell::list_folder((drive / "2019").string(), roots);
    ASSERT_TRUE(listing) << listing.error().sentence;
    EXPECT_EQ(listing->parent, drive.string());
    const auto places = shell::listing_places(roots, home);
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.front().name, "Home");
    EXPECT_TRUE(std::ranges::any_of(places, [&](const shell::ListedPlace& p) {
        return p.name == "Photos" && p.path == drive.string();
    }));
    EXPECT_EQ(places.back().name, "Computer");
    EXPECT_EQ(places.back().path, "/");
}

// Photos kept in a folder of the system's own disk (/srv/photos, /data), with no drive of their
// own, are reachable from the top folder; the kernel's views are neither listed nor opened,
// however the path reaches them.
TEST(FolderListing, FoldersOnTheSystemsOwnDiskAreReachableButNotTheKernelsViews) {
    testing_support::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path home = base / "home";
    const fs::path photos = base / "srv" / "photos";
    fs::create_directories(home);
    fs::create_directories(photos / "2019");
    fs::create_directory_symlink("/proc", home / "to-proc");
    fs::create_directory_symlink("/", home / "to-root");
    const auto roots = shell::listing_roots(home.c_str());

    auto listing = shell::list_folder(photos.string(), roots);
    ASSERT_TRUE(listing) << listing.error().sentence;
    // No drive is passed in, so photos is no root of its own and has a parent to go up to. The
    // drive in the test above is a root, and the walk up from a root ends there.
    EXPECT_EQ(listing->parent, photos.parent_path().string());
    auto top = shell::list_folder((home / "to-root").string(), roots);
    ASSERT_TRUE(top) << top.error().sentence;
    // Reached through the link in home, the top folder still answers with its canonical path, and
    // as the top of an allowed place it has no parent.
    EXPECT_EQ(top->path, "/");
    EXPECT_FALSE(top->parent.has_value());
    for (const auto& entry : top->entries)
        for (const char* view : {"proc", "sys", "dev", "run"}) EXPECT_NE(entry.name, view);

    // The last path climbs seven levels from photos. Going up from "/" stays at "/", so surplus
    // steps do no harm. Under a temporary folder too deep for seven, the path would lead somewhere
    // else.
    for (const std::string& refused : std::vector<std::string>{
             "/proc", "/proc/self", "/sys", "/sys/kernel", "/dev", "/run", (home / "to-proc").string(),
             (home / "to-root").string() + "/proc/1", (photos / ".." / ".." / ".." / ".." / ".." / ".." / ".." / "sys").string()}) {
        auto refusal = shell::list_folder(refused, roots);
        ASSERT_FALSE(refusal) << refused;
        // A machine may lack one of these folders. It must still be refused, but the status and
        // sentence are checked only where the folder exists.
        if (!fs::exists(refused)) continue;
        EXPECT_EQ(refusal.error().status, 403) << refused;
        EXPECT_NE(refusal.error().sentence.find("system's own folders"), std::string::npos) << refusal.error().sentence;
    }
}

// Every mounted file system that holds the user's files is reachable, read from the mount
// table as the platform layer reads it; the kernel's views, the run-time folders, the top
// folder and mount points that are not plain absolute paths never are.
TEST(FolderListing, EveryMountedDriveIsReachableFromTheMountTableButNotTheKernelsViews) {
    testing_support::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path home = base / "home";
    const fs::path data = base / "data";
    const fs::path second = base / "second disk";
    const fs::path on_home = home / "usb";
    for (const auto& d : {home, data / "2019", second, on_home}) fs::create_directories(d);
    fs::create_directory_symlink("/", base / "to-root");
    testing_support::FakeSystem sys;
    // The fifth field of each row is the mount point, with a space written as \040. Rows 8, 10 and
    // 11 name an ordinary ext4 file system on purpose: their type gives no reason to drop them, so
    // the path must, being a link to "/", a dot-dot path ending in /etc, or a folder below /proc.
    sys.set_mountinfo(fmt::format(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 0:5 / /proc rw - proc proc rw\n"
        "3 1 0:6 / /sys rw - sysfs sysfs rw\n"
        "4 1 0:7 / /dev rw - devtmpfs udev rw\n"
        "5 1 0:30 / /run/user/1000 rw - tmpfs tmpfs rw\n"
        "6 1 8:3 / {} rw - ext4 /dev/sda3 rw\n"
        "7 1 8:17 / {} rw - xfs /dev/sdb1 rw\n"
        "8 1 8:18 / {} rw - ext4 /dev/sdb2 rw\n"
        "9 1 8:19 / {} rw - ext4 /dev/sdb3 rw\n"
        "10 1 8:20 / {}/../../../../../../../../etc rw - ext4 /dev/sdb4 rw\n"
        "11 1 0:31 / /proc/sys/fs/binfmt_misc rw - ext4 /dev/sdb5 rw\n",
        data.string(), (base / "second\\040disk").string(), (base / "to-root").string(), on_home.string(),
        data.string()));
    const auto mounts = shell::mounted_drives(platform::VolumeRoots{sys.roots(), sys.path() / "udev"});
    const auto roots = shell::listing_roots(home.c_str(), mounts);
    EXPECT_NE(std::ranges::find(roots, data), roots.end());
    EXPECT_NE(std::ranges::find(roots, second), roots.end()) << "a mount point with a space";
    // The usb folder is in this list for another reason than the rest: it lies under home, so it
    // can be reached already and needs no root of its own.
    for (const fs::path& never : {fs::path("/proc"), fs::path("/sys"), fs::path("/dev"),
                                 fs::path("/run/user/1000"), fs::path("/etc"), fs::path("/proc/sys/fs/binfmt_misc"), on_home})
        EXPECT_EQ(std::ranges::find(roots, never), roots.end()) << never;
    EXPECT_EQ(std::ranges::count(roots, home), 1);

    ASSERT_TRUE(shell::list_folder((data / "2019").string(), roots));
    for (const std::string& refused : std::vector<std::string>{"/proc/self", "/sys", "/dev"}) {
        auto listing = shell::list_folder(refused, roots);
        ASSERT_FALSE(listing) << refused;
        EXPECT_EQ(listing.error().status, 403) << refused;
    }
    const auto places = shell::listing_places(roots, home);
    EXPECT_TRUE(std::ranges::any_of(places, [&](const shell::ListedPlace& p) { return p.path == data.string() && p.name == "data"; }));
    EXPECT_TRUE(std::ranges::any_of(places, [&](const shell::ListedPlace& p) { return p.path == second.string(); }));
    // The top folder is offered once, although row 1 mounts it and row 8 has a mount point that
    // links to it.
    EXPECT_EQ(std::ranges::count_if(places, [](const shell::ListedPlace& p) { return p.path == "/"; }), 1);
}

TEST(FolderListing, RouteNeedsTheKeyAndAnswersJson) {
    // HOME is set before the server's threads exist: they read it while serving.
    testing_support::TempDir home;
    fs::create_directories(home / "Pictures");
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may make the pointer from getenv invalid. Afterwards old_home
    // serves only to tell whether HOME was set at all.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);

    // Each object is handed to ones declared further down, ending with the server. Locals are
    // destroyed in reverse order, so the server goes before everything it was given.
    app::AppState state;
    command::MigrationNotice notice;
    shell::EventHub events;
    shell::AssetScope scope;
    shell::ShellHost host{events, scope};
    // Left empty: the listing is answered by a route of its own and needs no command.
    command::CommandTable table;
    app::Dispatcher dispatcher(table, command::CallContext{state, notice, host});
    const std::string key = "0123456789abcdefghij";
    shell::Server server(dispatcher, events, scope,
                         shell::ServerConfig{key, app::page_policy(app::build_app_config(), {}),
                                             shell::embedded_assets()});
    shell::install_listing_routes(server);
    ASSERT_TRUE(server.start(0, false));

    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(5, 0);
    const httplib::Headers cookie{{"Cookie", "orrerium_key=" + key}};

    // Sent without the cookie, so the key check has to answer before any folder is looked at.
    auto refused = client.Get("/shell/list");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    auto listed = client.Get("/shell/list", cookie);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << listed->body;
    Json body = Json::parse(listed->body);
    // With no path in the request, the home folder is the one listed.
    EXPECT_EQ(body["path"], home.path().string());
    EXPECT_EQ(body["entries"][0]["name"], "Pictures");
    EXPECT_EQ(body["places"][0], (Json{{"name", "Home"}, {"path", home.path().string()}}));

    // The kernel's views stay shut however the path is spelled.
    for (const char* view : {"%2Fproc%2Fself", "%2Fetc%2F..%2Fsys", "%2F%2Fdev"}) {
        // The views are percent-encoded, %2F being "/": they arrive as /proc/self, /etc/../sys and
        // //dev.
        auto outside = client.Get(std::string("/shell/list?path=") + view, cookie);
        ASSERT_TRUE(outside);
        EXPECT_EQ(outside->status, 403) << view;
        // A refusal's body is a bare JSON string, unlike the object of a successful listing, so a
        // caller has to look at the status first.
        EXPECT_TRUE(Json::parse(outside->body).is_string()) << view;
    }
    auto top = client.Get("/shell/list?path=%2F", cookie);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->status, 200) << top->body;
    EXPECT_EQ(Json::parse(top->body)["places"].back(), (Json{{"name", "Computer"}, {"path", "/"}}));

    // Stopped before HOME is put back, because the serving threads read it.
    server.stop();
    // An unset HOME and an empty one both leave saved empty, so old_home decides between setting
    // the variable again and removing it.
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

}  // namespace
