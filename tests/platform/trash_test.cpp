// Our freedesktop.org Trash: sending, listing and restoring on the home file system and on a
// second one, the directorysizes cache, refusals, hostile info files, and what Debian's
// trash-cli sees of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "platform/trash.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace platform_trash_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The items of the Trash sent from below `folder`, by original path.
// The items of every Trash that were sent from below `folder`: tests running beside this one
// send theirs to the same volume Trash folders (the one at the top of /tmp's file system).
std::vector<platform::TrashEntry> entries_from(const fs::path& folder) {
    std::vector<platform::TrashEntry> out;
    auto listed = platform::trash_list(platform::trash_places());
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return out;
    for (const auto& e : *listed)
        if (e.original.string().rfind(folder.string() + "/", 0) == 0) out.push_back(e);
    return out;
}

std::map<fs::path, platform::TrashEntry> items_from(const fs::path& folder) {
    std::map<fs::path, platform::TrashEntry> out;
    for (const auto& e : entries_from(folder)) out[e.original] = e;
    return out;
}

// The directorysizes lines of a trash folder, by decoded id.
std::map<std::string, std::string> directory_sizes(const fs::path& trash) {
    std::map<std::string, std::string> out;
    std::istringstream in(TrashEnv::read(trash / "directorysizes"));
    std::string size, mtime, name;
    while (in >> size >> mtime >> name) out[*platform::trash_decode_path(name)] = size + " " + mtime;
    return out;
}

fs::path volume_trash(const fs::path& on) {
    const auto mount = platform::mount_point_of(platform::trash_places(), on);
    EXPECT_TRUE(mount);
    return platform::trash_folder_for_mount(platform::trash_places(), mount.value_or("/")).value_or(fs::path());
}

TEST(TrashClient, SendsListsAndRestoresOnTheHomeAndASecondFileSystem) {
    TrashEnv env;
    if (!env.second()) GTEST_SKIP() << env.second_reason();
    const fs::path here = env.first();
    const fs::path there = *env.second();
    const fs::path photo = here / "Trip 2024/a b%.jpg";
    const fs::path album = here / "Album";
    const fs::path far_photo = there / "b.jpg";
    const fs::path far_folder = there / "Folder";
    TrashEnv::write(photo, "photo");
    TrashEnv::write(album / "x.jpg", std::string(5000, 'x'));
    TrashEnv::write(far_photo, "far");
    TrashEnv::write(far_folder / "c.jpg", std::string(7000, 'c'));

    const int64_t before = now_unix();
    auto sent = platform::trash_send(platform::trash_places(), {photo, album, far_photo, far_folder});
    ASSERT_TRUE(sent) << sent.error();
    for (const auto& p : {photo, album, far_photo, far_folder}) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;

    // The home file system's items are in the home Trash, with absolute encoded paths.
    const fs::path home = env.home_trash();
    EXPECT_EQ(TrashEnv::read(home / "files/a b%.jpg"), "photo");
    const std::string info = TrashEnv::read(home / "info/a b%.jpg.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + platform::trash_encode_path(photo.string()) + "\nDeletionDate="))
        << info;
    EXPECT_NE(info.find("%20b%25.jpg"), std::string::npos) << info;
    struct stat st{};
    ASSERT_EQ(::stat((home / "info/a b%.jpg.trashinfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The other file system's items stay on it, with paths relative to its top folder. That
    // Trash is every program's on that file system (another's "b.jpg" may hold the name), so
    // this test's items are found by where they came from, not by their names there.
    const fs::path far_trash = volume_trash(there);
    ASSERT_FALSE(far_trash.empty());
    EXPECT_NE(far_trash.string().find(".Trash"), std::string::npos);
    auto there_items = items_from(there);
    ASSERT_EQ(there_items.size(), 2u);
    const platform::TrashEntry far = there_items.at(far_photo);
    EXPECT_EQ(far.stored.parent_path(), far_trash / "files");
    EXPECT_EQ(far.info, far_trash / "info" / (far.stored.filename().string() + ".trashinfo"));
    EXPECT_EQ(TrashEnv::read(far.stored), "far");
    const std::string far_info = TrashEnv::read(far.info);
    EXPECT_NE(far_info.find("\nPath=" + platform::trash_encode_path(there.filename().string()) + "/b.jpg\n"),
              std::string::npos)
        << far_info;
    const std::string far_folder_id = there_items.at(far_folder).stored.filename().string();

    // Both folder items are in their Trash's directorysizes.
    EXPECT_TRUE(directory_sizes(home).count("Album"));
    EXPECT_TRUE(directory_sizes(far_trash).count(far_folder_id));
    EXPECT_GE(std::stoull(directory_sizes(home)["Album"]), 5000u);

    auto here_items = items_from(here);
    ASSERT_EQ(here_items.size(), 2u);
    for (const auto& [original, e] : here_items) {
        EXPECT_GE(e.deleted_at, before - 1);
        EXPECT_LE(e.deleted_at, now_unix() + 1);
        EXPECT_EQ(e.info.parent_path().parent_path(), home);
    }

    std::vector<fs::path> infos;
    for (const auto& m : {here_items, there_items})
        for (const auto& [original, e] : m) infos.push_back(e.info);
    auto restored = platform::trash_restore(platform::trash_places(), infos);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(TrashEnv::read(photo), "photo");
    EXPECT_EQ(TrashEnv::read(album / "x.jpg"), std::string(5000, 'x'));
    EXPECT_EQ(TrashEnv::read(far_photo), "far");
    EXPECT_EQ(TrashEnv::read(far_folder / "c.jpg"), std::string(7000, 'c'));
    EXPECT_TRUE(items_from(here).empty());
    EXPECT_TRUE(items_from(there).empty());
    EXPECT_FALSE(directory_sizes(home).count("Album"));
    EXPECT_FALSE(directory_sizes(far_trash).count(far_folder_id));
}

TEST(TrashClient, RestoreNeverOverwritesAndRefusesTheWholeCall) {
    TrashEnv env;
    const fs::path here = env.first();
    TrashEnv::write(here / "a.jpg", "first");
    TrashEnv::write(here / "b.jpg", "bee");
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {here / "a.jpg", here / "b.jpg"}));
    // The same name sent again takes the next id; both remember the same original place.
    TrashEnv::write(here / "a.jpg", "second");
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {here / "a.jpg"}));
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/a.2.jpg"), "second");

    const auto listed = entries_from(here);
    ASSERT_EQ(listed.size(), 3u);
    std::vector<fs::path> all;
    for (const auto& e : listed) all.push_back(e.info);

    // Two items for one place: the call is refused before anything moves.
    auto both = platform::trash_restore(platform::trash_places(), all);
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().find("already exists"), std::string::npos) << both.error();
    EXPECT_FALSE(fs::exists(here / "a.jpg"));
    EXPECT_FALSE(fs::exists(here / "b.jpg"));

    // A new file at the place: refused, and the new file is untouched.
    TrashEnv::write(here / "a.jpg", "new");
    const auto first = std::find_if(listed.begin(), listed.end(),
                                    [](const auto& e) { return e.stored.filename() == "a.jpg"; });
    auto taken = platform::trash_restore(platform::trash_places(), {first->info});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), fmt::format("{} already exists — Orrerium will not overwrite it with the item from the Trash",
                                         (here / "a.jpg").string()));
    EXPECT_EQ(TrashEnv::read(here / "a.jpg"), "new");
    EXPECT_EQ(TrashEnv::read(first->stored), "first");
    EXPECT_EQ(entries_from(here).size(), 3u);

    // Gone from under us, or not an item of a Trash at all: refused.
    fs::remove(here / "a.jpg");
    TrashEnv::write(here / "elsewhere/info/x.jpg.trashinfo", "[Trash Info]\nPath=/etc/passwd\n");
    TrashEnv::write(here / "elsewhere/files/x.jpg", "x");
    for (const fs::path& foreign : {here / "elsewhere/info/x.jpg.trashinfo",
                                    env.home_trash() / "info/../info/nothing.trashinfo", fs::path("info/a.jpg.trashinfo"),
                                    env.home_trash() / "files/a.jpg"}) {
        auto refused = platform::trash_restore(platform::trash_places(), {foreign});
        EXPECT_FALSE(refused) << foreign;
    }
    EXPECT_TRUE(fs::exists(here / "elsewhere/files/x.jpg"));
    ASSERT_TRUE(platform::trash_restore(platform::trash_places(), {first->info}));
    EXPECT_EQ(TrashEnv::read(here / "a.jpg"), "first");
}

TEST(TrashClient, AVolumeWithoutAUsableTrashIsRefusedAndNothingMoves) {
    TrashEnv env;
    testing_support::FakeDrives drives(env.base() / "drives");
    const fs::path ok = env.first() / "ok.jpg";
    TrashEnv::write(ok, "ok");
    for (const fs::path& far : {drives.nas() / "x.jpg", env.base() / "drives/nowhere/../nas/y.jpg"}) {
        TrashEnv::write(far, "far");
        auto sent = platform::trash_send(platform::trash_places(), {ok, far});
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find("cannot go to the Trash"), std::string::npos) << sent.error();
        EXPECT_NE(sent.error().find("nfs4 file system on another computer"), std::string::npos) << sent.error();
        EXPECT_EQ(TrashEnv::read(ok), "ok");
        EXPECT_EQ(TrashEnv::read(far), "far");
    }
    EXPECT_FALSE(fs::exists(env.home_trash() / "files"));
    // A path that is not there at all is refused the same way, before anything moves.
    auto missing = platform::trash_send(platform::trash_places(), {ok, env.first() / "gone.jpg"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
    EXPECT_TRUE(fs::exists(ok));
}

// Runs `body` as a user who may not write into folders owned by others (nobody, when the
// tests run as root) and answers its exit status.
int as_unprivileged_user(const std::vector<fs::path>& own, const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    for (const auto& p : own) EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(TrashClient, AFailureMidCallPutsBackWhatTheCallHadSent) {
    TrashEnv env;
    const fs::path here = env.first();
    TrashEnv::write(here / "a.jpg", "a");
    TrashEnv::write(here / "locked/b.jpg", "b");
    // b.jpg passes every check, yet its folder may not be changed: its rename fails after
    // a.jpg is already in the Trash, and a.jpg comes back.
    ::chmod((here / "locked").c_str(), 0555);
    const fs::path share = env.base() / "home/.local/share";
    const int status = as_unprivileged_user(
        {env.base(), env.base() / "home", env.base() / "home/.local", share, here, here / "a.jpg"}, [&] {
            auto sent = platform::trash_send(platform::trash_places(), {here / "a.jpg", here / "locked/b.jpg"});
            if (sent) return 1;
            if (sent.error().find("locked/b.jpg") == std::string::npos) return 2;
            if (sent.error().find("Permission denied") == std::string::npos) return 3;
            return 0;
        });
    ::chmod((here / "locked").c_str(), 0755);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(TrashEnv::read(here / "a.jpg"), "a");
    EXPECT_EQ(TrashEnv::read(here / "locked/b.jpg"), "b");
    EXPECT_TRUE(fs::is_empty(env.home_trash() / "files"));
    EXPECT_TRUE(fs::is_empty(env.home_trash() / "info"));
}

// A stamped path goes only while the file the caller stamped stands there: one another
// program renamed in, or rewrote in place, since fails the call, and what it had sent before
// comes back; an unstamped path and a stamp still true go.
TEST(TrashClient, AStampedPathGoesOnlyWhileItIsStillTheFileStamped) {
    TrashEnv env;
    const fs::path here = env.first();
    const struct {
        const char* name;
        std::function<void(const fs::path&)> meanwhile;  // done to b.jpg after its stamp
        bool sent;
    } cases[] = {
        {"left alone", [](const fs::path&) {}, true},
        {"another file renamed in", [&](const fs::path& b) {
             TrashEnv::write(here / "other.jpg", "b.jpg");
             fs::rename(here / "other.jpg", b);
         }, false},
        {"rewritten in place", [](const fs::path& b) {
             TrashEnv::write(b, "B.jpg");
             const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             ::utimensat(AT_FDCWD, b.c_str(), later, 0);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) TrashEnv::write(here / name, name);
        const auto a = platform::stamp_of(here / "a.jpg"), b = platform::stamp_of(here / "b.jpg");
        ASSERT_TRUE(a && b);
        c.meanwhile(here / "b.jpg");
        auto sent = platform::trash_send(platform::trash_places(), {here / "a.jpg", here / "b.jpg", here / "c.jpg"}, {a, b});
        if (c.sent) {
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(entries_from(here).size(), 3u);
            fs::remove_all(env.home_trash());
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find("did not send " + (here / "b.jpg").string() + " to the Trash"), std::string::npos)
            << sent.error();
        EXPECT_EQ(TrashEnv::read(here / "a.jpg"), "a.jpg");
        EXPECT_TRUE(fs::exists(here / "b.jpg"));
        EXPECT_EQ(TrashEnv::read(here / "c.jpg"), "c.jpg");
        EXPECT_TRUE(entries_from(here).empty());
    }
}

// A folder stamped is the folder it is, whatever is added inside it: it goes while it stands at
// its path, and another folder put there since (a copy of it, say) stays.
TEST(TrashClient, AStampedFolderGoesOnlyWhileItIsStillTheFolderStamped) {
    TrashEnv env;
    const fs::path here = env.first();
    TrashEnv::write(here / "Vault/2024/a.jpg", "a");
    EXPECT_FALSE(platform::folder_stamp_of(here / "Vault/2024/a.jpg")) << "a file is no folder";
    auto stamp = platform::folder_stamp_of(here / "Vault");
    ASSERT_TRUE(stamp);
    TrashEnv::write(here / "Vault/2024/b.jpg", "b");  // a file added inside changes nothing
    fs::rename(here / "Vault", here / "Vault (real)");
    fs::copy(here / "Vault (real)", here / "Vault", fs::copy_options::recursive);
    auto sent = platform::trash_send(platform::trash_places(), {here / "Vault"}, {stamp});
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("did not send " + (here / "Vault").string() + " to the Trash"), std::string::npos)
        << sent.error();
    EXPECT_EQ(TrashEnv::read(here / "Vault/2024/b.jpg"), "b");
    EXPECT_TRUE(entries_from(here).empty());

    fs::remove_all(here / "Vault");
    fs::rename(here / "Vault (real)", here / "Vault");
    sent = platform::trash_send(platform::trash_places(), {here / "Vault"}, {stamp});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/Vault/2024/b.jpg"), "b");
}

TEST(TrashClient, NestedAndRepeatedPathsGoOnceAndTheTrashCannotBeSentToItself) {
    TrashEnv env;
    const fs::path here = env.first();
    TrashEnv::write(here / "a.jpg", "a");
    TrashEnv::write(here / "Set/c.jpg", "c");
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {here / "Set/c.jpg", here / "Set", here / "./Set/"}));
    EXPECT_EQ(TrashEnv::read(env.home_trash() / "files/Set/c.jpg"), "c");
    EXPECT_EQ(items_from(here).size(), 1u);
    for (const fs::path& inside : {env.home_trash(), env.home_trash() / "files/Set", env.base() / "home/.local"}) {
        auto sent = platform::trash_send(platform::trash_places(), {here / "a.jpg", inside});
        EXPECT_FALSE(sent) << inside;
    }
    EXPECT_TRUE(fs::exists(here / "a.jpg"));
}

TEST(TrashClient, HostileInfoFilesAreLeftOutOfTheListing) {
    TrashEnv env;
    const fs::path trash = env.home_trash();
    const fs::path here = env.first();
    TrashEnv::write(here / "good.jpg", "g");
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {here / "good.jpg"}));
    struct Case {
        const char* id;
        std::string info;
    };
    const std::vector<Case> cases = {
        {"dots", "[Trash Info]\nPath=/tmp/../etc/passwd\nDeletionDate=2024-01-01T00:00:00\n"},
        {"escape", "[Trash Info]\nPath=/tmp/%G1\n"},
        {"cut", "[Trash Info]\nPath=/tmp/a%2\n"},
        {"nul", "[Trash Info]\nPath=/tmp/a%00b\n"},
        {"nogroup", "Path=/tmp/x\n"},
        {"othergroup", "[Desktop Entry]\nPath=/tmp/x\n"},
        {"nopath", "[Trash Info]\nDeletionDate=2024-01-01T00:00:00\n"},
        {"empty", "[Trash Info]\nPath=\n"},
        {"root", "[Trash Info]\nPath=/\n"},
        {"huge", "[Trash Info]\nPath=/tmp/x\n" + std::string(100 * 1024, '#')},
    };
    for (const auto& c : cases) {
        TrashEnv::write(trash / "files" / c.id, "x");
        TrashEnv::write(trash / "info" / (std::string(c.id) + ".trashinfo"), c.info);
    }
    // An info file without its item, and a link in place of an info file.
    TrashEnv::write(trash / "info/orphan.trashinfo", "[Trash Info]\nPath=/tmp/orphan\n");
    TrashEnv::write(trash / "files/linked", "x");
    TrashEnv::write(here / "real.trashinfo", "[Trash Info]\nPath=/tmp/linked\n");
    fs::create_symlink(here / "real.trashinfo", trash / "info/linked.trashinfo");
    // A date that cannot be read still lists the item, with no time.
    TrashEnv::write(trash / "files/undated", "x");
    TrashEnv::write(trash / "info/undated.trashinfo", "[Trash Info]\r\nPath=/tmp/un%20dated\r\nDeletionDate=soon\r\n");

    auto listed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(listed);
    std::map<std::string, platform::TrashEntry> by_id;
    for (const auto& e : *listed)
        if (e.info.parent_path().parent_path() == trash) by_id[e.stored.filename().string()] = e;
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id.at("good.jpg").original, here / "good.jpg");
    EXPECT_EQ(by_id.at("undated").original, fs::path("/tmp/un dated"));
    EXPECT_EQ(by_id.at("undated").deleted_at, 0);
}

TEST(TrashClient, DirectorySizesKeepOnlyFoldersStillInTheTrash) {
    TrashEnv env;
    const fs::path here = env.first();
    const fs::path trash = env.home_trash();
    TrashEnv::write(here / "Kept/a.jpg", std::string(3000, 'a'));
    TrashEnv::write(here / "Going/b.jpg", "b");
    TrashEnv::write(here / "c.jpg", "c");
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {here / "Kept", here / "Going"}));
    // Lines another program left, good and bad: only lines of folders still there survive.
    TrashEnv::write(trash / "files/Other Folder/x", "x");
    const std::string kept_line = fmt::format("{}\n", [&] {
        std::istringstream in(TrashEnv::read(trash / "directorysizes"));
        std::string line;
        while (std::getline(in, line))
            if (line.ends_with(" Kept")) return line;
        return std::string();
    }());
    TrashEnv::write(trash / "directorysizes", kept_line + "99 1 Other%20Folder\n" + "5 5 Vanished\n" +
                                                  "garbage\n" + "7 7 ..%2F..%2Fetc\n" + "1 2 bad%zz\n" +
                                                  "8 8 c.jpg\n");
    TrashEnv::write(trash / "files/c.jpg", "not a folder");
    auto listed = items_from(here);
    ASSERT_TRUE(platform::trash_restore(platform::trash_places(), {listed.at(here / "Going").info}));
    const auto sizes = directory_sizes(trash);
    EXPECT_EQ(sizes.size(), 2u);
    EXPECT_TRUE(sizes.count("Kept"));
    EXPECT_EQ(sizes.count("Other Folder") ? sizes.at("Other Folder") : "", "99 1");
    EXPECT_TRUE(fs::exists(here / "Going/b.jpg"));
}

TEST(TrashInfo, PathsAreEncodedAndDecodedByteForByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/me/a b.jpg", "/home/me/a%20b.jpg"},
        {"/x/100%#?.jpg", "/x/100%25%23%3F.jpg"},
        {"/ph\xC3\xB6to/\xFF.jpg", "/ph%C3%B6to/%FF.jpg"},
        {"rel/a-b_c.d~e", "rel/a-b_c.d~e"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(platform::trash_encode_path(plain), encoded);
        EXPECT_EQ(platform::trash_decode_path(encoded), plain);
    }
    EXPECT_EQ(platform::trash_decode_path("/a%2fb%2Fc+d"), "/a/b/c+d");
    for (const char* bad : {"%", "%2", "a%zz", "%%41"}) EXPECT_FALSE(platform::trash_decode_path(bad)) << bad;

    auto fields = platform::parse_trashinfo("# note\n\n[Trash Info]\nDeletionDate=2024-05-01T10:00:00\nPath=/a\nPath=/b\n"
                                            "[Trash Info]\nPath=/c\n");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->path, "/a");
    EXPECT_EQ(fields->deletion_date, "2024-05-01T10:00:00");
}

// What a user sees with Debian's trash-cli: our items are listed, and come back.
TEST(TrashClient, TrashCliListsAndRestoresWhatOrreriumSent) {
    if (std::system("command -v trash-list >/dev/null 2>&1 && command -v trash-restore >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "trash-cli is not installed (scripts/bootstrap installs it)";
    TrashEnv env;
    std::vector<fs::path> folders{env.first()};
    if (env.second()) folders.push_back(*env.second());
    else std::fprintf(stderr, "only the home Trash is checked: %s\n", env.second_reason().c_str());

    auto run = [&env](const std::string& command) {
        const std::string line = fmt::format("cd '{}' && XDG_DATA_HOME='{}' HOME='{}' {} 2>&1", env.base().string(),
                                             (env.base() / "home/.local/share").string(),
                                             (env.base() / "home").string(), command);
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };

    for (const auto& folder : folders) {
        const fs::path photo = folder / "From Orrerium" / "sent photo.jpg";
        TrashEnv::write(photo, "keep me");
        ASSERT_TRUE(platform::trash_send(platform::trash_places(), {photo}));
        const std::string listing = run("trash-list");
        EXPECT_NE(listing.find(" " + photo.string() + "\n"), std::string::npos) << listing;

        const std::string restored = run(fmt::format("printf '0\\n' | trash-restore '{}'", photo.parent_path().string()));
        EXPECT_EQ(TrashEnv::read(photo), "keep me") << restored;
        EXPECT_TRUE(items_from(folder).empty());
    }
}

}  // namespace
