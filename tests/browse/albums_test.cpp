// The nine album commands through the dispatcher, as the Albums page and the detail panel
// call them: names, membership counts, pages, ordering, refusals that change nothing, and a
// deletion that takes the album and its memberships together.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "browse/albums.h"
#include "browse/generated_library.h"
#include "catalog/catalog.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp below so
// that the child gets the same environment as the test.
extern char** environ;

namespace browse_albums_test {

using core::Json;

// GoogleTest builds a new fixture for each test, so albums made in one are never seen by another.
// The helpers create and add go through the commands and not the tables, so the tests prepare
// their data along the path they check.
class Albums : public browse_test::GeneratedLibrary {
  protected:
    void SetUp() override {
        // The base class is set up first, because generate() fills the library it prepares. The
        // generated rows are then available in photos, from which several tests work out what they
        // expect.
        GeneratedLibrary::SetUp();
        generate(60);
    }
    int64_t create(const std::string& name) { return ok("album_create", Json{{"name", name}})["id"].get<int64_t>(); }
    // Returns the command's answer, the number of memberships really added, which tests compare
    // directly with an integer.
    Json add(int64_t album, std::vector<int64_t> ids) {
        return ok("album_add", Json{{"albumId", album}, {"photoIds", ids}});
    }
    // Everything the album tables hold, to show a refusal changed nothing.
    std::string tables() {
        // A connection opened for this call reads what is committed in the catalog, not the state
        // of an unfinished transaction elsewhere.
        auto conn = catalog();
        std::string out;
        for (const char* sql : {"SELECT group_concat(id || ':' || name || ':' || created_at, '|') FROM albums",
                                "SELECT group_concat(album_id || ':' || photo_id, '|') FROM album_photos"}) {
            auto v = conn.query_text(sql);
            out += (v && *v ? **v : std::string("-")) + "\n";
        }
        return out;
    }
    int64_t first_video() {
        for (const auto& p : photos)
            if (p.is_video) return p.id;
        // FAIL and ASSERT return without a value and so cannot be used in a function that returns
        // an id; ADD_FAILURE records the failure and lets it go on to return 0.
        ADD_FAILURE() << "no video generated";
        return 0;
    }
};

TEST_F(Albums, CreateTrimsTheNameAndAnswersTheAlbum) {
    // The name is padded with a no-break space and a tab as well as ordinary spaces, so trimming
    // only ASCII spaces would not pass.
    const Json a = ok("album_create", Json{{"name", "  \u00a0Summer 2024\t "}});
    EXPECT_EQ(a["name"], "Summer 2024");
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // The keys are compared in the order they are sent, which is not alphabetical, so the order is
    // part of the answer's form.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at"}));
    EXPECT_EQ(a["created_at"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS

    const Json list = ok("album_list");
    ASSERT_EQ(list.size(), 1u);
    // The list adds photo_count to those three fields, and an album without members has 0 there,
    // not null.
    EXPECT_EQ(list[0], Json({{"id", a["id"]}, {"name", "Summer 2024"}, {"created_at", a["created_at"]}, {"photo_count", 0}}));
}

// The sqlite3 program holding the catalog's write lock, as another program on the computer
// might: started on the catalog, inside BEGIN IMMEDIATE until it is let go.
class HeldCatalog {
  public:
    // Starts sqlite3 with its input and output on two pipes, sends the script, and waits for its
    // reply. held_ becomes true only after that reply, and pid_ stays at -1 when the program could
    // not be started, so a test can tell the two apart.
    explicit HeldCatalog(const std::filesystem::path& db) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the parent's ends of the pipes. With its own copy of the write
        // end open it would never see the end of its input, and the wait in let_go() would not
        // return.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = "sqlite3", file = db.string();
        // posix_spawnp takes writable character pointers, so the arguments live in local strings;
        // the array must end with a null pointer.
        char* argv[] = {program.data(), file.data(), nullptr};
        const int rc = posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // posix_spawnp returns the error number itself, and after a failure the process id has no
        // defined value, so it is reset here.
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // The update leaves the values as they are but is still a write inside the transaction.
        // The .print line comes last, so its output means the statements before it have been
        // processed. There is no COMMIT, and the lock stays until the input ends.
        const std::string script = "BEGIN IMMEDIATE;\nUPDATE schema_meta SET value=value;\n.print held\n";
        if (::write(to_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return;
        char reply[5] = {};
        // The read blocks until the child answers, which keeps the test from going on before the
        // lock is taken. The fifth byte stays zero and ends the string.
        held_ = ::read(from_, reply, 4) == 4 && std::string(reply) == "held";
    }
    ~HeldCatalog() { let_go(); }
    // Closing the input ends sqlite3, and its unfinished transaction is rolled back. The wait
    // comes after the closes, so the lock is gone on return. The fields are reset to -1, which
    // makes a second call, such as the destructor's, do nothing.
    void let_go() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool held_ = false;
};

// Another program holding the catalog's write lock: a command waits as long as the launch's
// session does, then says in the program's words which program holds the catalog and what to do;
// SQLite's own words never reach the page. Once it lets go the same command goes through.
TEST_F(Albums, ACatalogAnotherProgramHoldsIsNamedInTheRefusalAndNothingChanges) {
    {
        // Checks the real waiting time on an ordinary connection before it is shortened below. The
        // block closes this connection before the other program takes the lock.
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        EXPECT_EQ(**conn->query_int("PRAGMA busy_timeout"), catalog::kBusyTimeoutMs);
        EXPECT_EQ(catalog::kBusyTimeoutMs, 30000);
    }
    const std::string before = tables();
    HeldCatalog holder(catalog::catalog_path(lib));
    // A computer without sqlite3 skips the test, while a program that started but did not get the
    // lock fails it on the next line.
    if (holder.pid() < 0) GTEST_SKIP() << "the sqlite3 program is not installed";
    ASSERT_TRUE(holder.held());
    {
        // Cuts the wait from 30 seconds to 200 milliseconds, which the message shows as 0.2
        // seconds. The object's scope covers just the refused command.
        const catalog::BusyTimeoutForTests shortened(200);
        const std::string refusal = refused("album_create", Json{{"name", "Trip"}});
        EXPECT_EQ(refusal.find("database is locked"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(fmt::format("the library's catalog is busy: \u201csqlite3\u201d (process {}) has kept "
                                           "it locked for more than 0.2 seconds, so nothing could be written to it. Wait until that "
                                           "program is done or close it, then try again",
                                           holder.pid())),
                  std::string::npos)
            << refusal;
    }
    holder.let_go();
    // Compared after the lock is released, so it covers both the refused command and the other
    // program's rolled-back update.
    EXPECT_EQ(tables(), before);
    create("Trip");
}

TEST_F(Albums, NamesAreRefusedWithASentenceAndNothingChanges) {
    const int64_t id = create("Trip");
    add(id, {1, 2});
    const std::string before = tables();
    const std::string long_name(201, 'x');
    // Trimming comes before counting: 200 spaces followed by 201 letters is refused for its
    // letters. The ideographic space U+3000 counts as white space, so a name made only of such
    // characters is empty.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"name", ""}}, "Album name can't be empty."},
        {Json{{"name", " \t\n\u3000 "}}, "Album name can't be empty."},
        {Json{{"name", long_name}}, "Album name is too long (200 characters max)."},
        {Json{{"name", std::string(200, ' ') + long_name}}, "Album name is too long (200 characters max)."},
    };
    for (const auto& [args, sentence] : cases) {
        EXPECT_EQ(refused("album_create", args), sentence) << args.dump();
        // The rename uses the same arguments plus an id, so both commands are held to the same
        // rules and sentences.
        Json rename = args;
        rename["id"] = id;
        EXPECT_EQ(refused("album_rename", rename), sentence) << args.dump();
    }
    EXPECT_EQ(refused("album_rename", Json{{"id", id + 100}, {"name", "Other"}}),
              "Album " + std::to_string(id + 100) + " does not exist.");
    EXPECT_EQ(refused("album_rename", Json{{"id", -1}, {"name", "Other"}}), "Album -1 does not exist.");
    EXPECT_EQ(tables(), before);
}

TEST_F(Albums, NameLengthIsCountedInCharacters) {
    std::string accented;
    // In UTF-8 these 200 characters take 400 bytes and the 200 emoji below take 800, so a limit
    // counted in bytes would refuse both.
    for (int i = 0; i < 200; ++i) accented += "\u00e9";
    std::string emoji;
    for (int i = 0; i < 200; ++i) emoji += "\U0001F600";
    EXPECT_EQ(ok("album_create", Json{{"name", std::string(200, 'a')}})["name"].get<std::string>().size(), 200u);
    EXPECT_EQ(ok("album_create", Json{{"name", accented}})["name"], accented);
    EXPECT_EQ(ok("album_create", Json{{"name", emoji}})["name"], emoji);
    // One more letter makes 201 characters, the first length that is refused.
    EXPECT_EQ(refused("album_create", Json{{"name", accented + "e"}}), "Album name is too long (200 characters max).");
    // Text that looks like SQL is a name like any other.
    const std::string hostile = "x'); DROP TABLE albums; --";
    EXPECT_EQ(ok("album_create", Json{{"name", hostile}})["name"], hostile);
    // The length is given because a plain literal would be cut at the zero byte. The name must
    // come back with all three characters.
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(ok("album_create", Json{{"name", with_nul}})["name"], with_nul);
    // Five names were accepted and one refused. That the list still answers also shows the
    // SQL-like name was stored as text and not run.
    EXPECT_EQ(ok("album_list").size(), 5u);
}

TEST_F(Albums, ListAndPhotoAlbumsAreOrderedByNameIgnoringAsciiCaseThenId) {
    const int64_t b1 = create("beach");
    const int64_t a = create("Alps");
    const int64_t b2 = create("Beach");
    const int64_t e = create("\u00c9t\u00e9");   // letters outside ASCII sort by their codes, after z
    const int64_t z = create("zoo");
    const int64_t b3 = create("beach");
    for (int64_t id : {b1, a, b2, e, z, b3}) add(id, {5});
    // The three spellings of beach are equal once case is ignored, so their ids decide: b1, b2,
    // b3. A comparison that respected case would put Beach ahead of both others.
    std::vector<int64_t> want{a, b1, b2, b3, z, e};
    std::vector<int64_t> listed, for_photo;
    for (const auto& x : ok("album_list")) listed.push_back(x["id"].get<int64_t>());
    for (const auto& x : ok("albums_for_photo", Json{{"photoId", 5}})) for_photo.push_back(x["id"].get<int64_t>());
    EXPECT_EQ(listed, want);
    EXPECT_EQ(for_photo, want);
    // A photo in no album gives an empty array, not null or a refusal.
    EXPECT_EQ(ok("albums_for_photo", Json{{"photoId", 6}}), Json::array());
    const Json one = ok("albums_for_photo", Json{{"photoId", 5}})[0];
    std::vector<std::string> keys;
    for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at"}));
}

TEST_F(Albums, AddAndRemoveCountOnlyWhatChanged) {
    const int64_t id = create("Trip");
    EXPECT_EQ(add(id, {7}), 1);
    // Photo 7 is already a member and 5 is named twice, so one new membership is counted.
    EXPECT_EQ(add(id, {5, 5, 7}), 1);
    EXPECT_EQ(add(id, {}), 0);
    EXPECT_EQ(refused("album_add", Json{{"albumId", id + 1}, {"photoIds", {1}}}),
              "Album " + std::to_string(id + 1) + " does not exist.");
    // Removing from an album that does not exist is no error and counts 0, unlike adding to one,
    // which is refused just above.
    EXPECT_EQ(ok("album_remove", Json{{"albumId", id + 1}, {"photoIds", {5}}}), 0);
    // The second 5 finds nothing left to remove and 99 was never a member, so the count is 1 and
    // only photo 7 remains.
    EXPECT_EQ(ok("album_remove", Json{{"albumId", id}, {"photoIds", {5, 5, 99}}}), 1);
    EXPECT_EQ(ok("album_photos_count", Json{{"albumId", id}}), 1);
}

// A video and a photo no longer in the catalog are memberships the grid never shows: the
// album's card in the list counts what its grid shows, never more.
TEST_F(Albums, VideosAndVanishedPhotosAreMembersTheListAndTheGridLeaveOut) {
    const int64_t id = create("Mixed");
    const int64_t video = first_video();
    std::vector<int64_t> stills;
    for (const auto& p : photos)
        if (!p.is_video && stills.size() < 2) stills.push_back(p.id);
    // All four are stored and counted, including an id with no photo behind it. Adding checks that
    // the album exists, not that the photos do.
    EXPECT_EQ(add(id, {stills[0], stills[1], video, 999999}), 4);
    // Two of the four members are left: the video and the missing photo are not counted.
    EXPECT_EQ(ok("album_list")[0]["photo_count"], 2);
    EXPECT_EQ(ok("album_photos_count", Json{{"albumId", id}}), 2);
    const Json page = ok("album_photos_page", Json{{"albumId", id}, {"offset", 0}, {"limit", 100}});
    std::set<int64_t> shown;
    for (const auto& t : page) shown.insert(t["id"].get<int64_t>());
    EXPECT_EQ(shown, (std::set<int64_t>{stills[0], stills[1]}));
}

TEST_F(Albums, PagesComeNewestFirstWithClampedLimits) {
    const int64_t id = create("All");
    std::vector<int64_t> all;
    for (const auto& p : photos) all.push_back(p.id);
    add(id, all);
    // These pointers refer to elements of photos, so that vector must not grow or be reordered
    // while they are in use.
    std::vector<const browse_test::GenPhoto*> stills;
    for (const auto& p : photos)
        if (!p.is_video) stills.push_back(&p);
    browse_test::grid_order(stills);
    std::vector<int64_t> want;
    for (const auto* p : stills) want.push_back(p->id);

    EXPECT_EQ(ok("album_photos_count", Json{{"albumId", id}}), static_cast<int64_t>(want.size()));
    std::vector<int64_t> walked;
    for (int64_t offset = 0;; offset += 7) {
        const Json page = ok("album_photos_page", Json{{"albumId", id}, {"offset", offset}, {"limit", 7}});
        for (const auto& t : page) walked.push_back(t["id"].get<int64_t>());
        // A page with fewer than 7 tiles is the last one. If the number of stills is a multiple of
        // 7, the walk ends on an empty page instead.
        if (page.size() < 7) break;
    }
    EXPECT_EQ(walked, want);
    // A limit of 0 is raised to 1, and below a negative offset is treated as 0, so neither is
    // refused.
    EXPECT_EQ(ok("album_photos_page", Json{{"albumId", id}, {"offset", 0}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok("album_photos_page", Json{{"albumId", id}, {"offset", 0}, {"limit", 5000}}).size(), want.size());
    EXPECT_EQ(ok("album_photos_page", Json{{"albumId", id}, {"offset", -5}, {"limit", 1}})[0]["id"], want[0]);
    // The tiles are the grid's own.
    EXPECT_EQ(ok("album_photos_page", Json{{"albumId", id}, {"offset", 3}, {"limit", 4}}),
              ok("gallery_page", Json{{"offset", 3}, {"limit", 4}}));
}

TEST_F(Albums, DeleteTakesTheAlbumAndItsMembershipsAndNothingElse) {
    const int64_t keep = create("Keep");
    const int64_t gone = create("Gone");
    add(keep, {1, 2});
    // Photo 2 is in both albums, so a deletion that went by photo instead of album would also
    // remove it from Keep.
    add(gone, {2, 3});
    const int64_t photos_before = ok("gallery_count").get<int64_t>();
    EXPECT_EQ(ok("album_delete", Json{{"id", gone}}), nullptr);
    EXPECT_EQ(ok("album_delete", Json{{"id", gone}}), nullptr);  // again: nothing to do
    EXPECT_EQ(ok("album_delete", Json{{"id", 424242}}), nullptr);
    // Skips the line for the albums table and compares the memberships alone: Keep still has
    // photos 1 and 2, and nothing of Gone is left.
    EXPECT_EQ(tables().substr(tables().find('\n') + 1), std::to_string(keep) + ":1|" + std::to_string(keep) + ":2\n");
    EXPECT_EQ(ok("album_list").size(), 1u);
    EXPECT_EQ(ok("gallery_count"), photos_before);
    // A fresh album never reuses the deleted id.
    EXPECT_GT(create("New"), gone);
}

TEST_F(Albums, DeleteIsAllOrNothing) {
    const int64_t id = create("Locked");
    add(id, {1, 2, 3});
    // A catalog that refuses the second deletion (as a damaged or foreign catalog might)
    // must keep the memberships as well.
    exec("CREATE TRIGGER keep_albums BEFORE DELETE ON albums BEGIN SELECT RAISE(ABORT, 'albums are read-only'); END");
    const std::string before = tables();
    // The trigger stops the removal of the album row, and its own message comes back as the
    // refusal. Memberships removed in the same command must return with it, as the comparison
    // below checks.
    EXPECT_EQ(refused("album_delete", Json{{"id", id}}), "albums are read-only");
    EXPECT_EQ(tables(), before);
}

TEST_F(Albums, RenameKeepsTheIdAndAcceptsTheSameName) {
    const int64_t id = create("Trip");
    // An album's current name is not treated as a conflict with itself, and success is answered
    // with null.
    EXPECT_EQ(ok("album_rename", Json{{"id", id}, {"name", "Trip"}}), nullptr);
    EXPECT_EQ(ok("album_rename", Json{{"id", id}, {"name", "  Road trip "}}), nullptr);
    EXPECT_EQ(ok("album_list")[0]["name"], "Road trip");
    EXPECT_EQ(ok("album_list")[0]["id"], id);
}

TEST_F(Albums, AFailingAddChangesNoMembership) {
    const int64_t id = create("Trip");
    add(id, {1});
    exec("CREATE TRIGGER no_nine BEFORE INSERT ON album_photos WHEN NEW.photo_id = 9 BEGIN "
         "SELECT RAISE(ABORT, 'photo 9 is refused'); END");
    const std::string before = tables();
    // 2 and 3 stand before the refused 9 in the list, so an add that saved photos one at a time
    // would leave them behind. The whole request has to be undone.
    EXPECT_EQ(refused("album_add", Json{{"albumId", id}, {"photoIds", {2, 3, 9, 4}}}), "photo 9 is refused");
    EXPECT_EQ(tables(), before);
}

TEST(AlbumNames, TrimAndCount) {
    // Calls the rule directly, without a catalog. The em space U+2003 and the no-break space are
    // trimmed like ordinary ones.
    EXPECT_EQ(albums::validate_name("\u2003 Hi \u00a0"), "Hi");
    EXPECT_EQ(albums::validate_name("\u200b").value_or("?"), "\u200b");  // a zero-width space is not white space
    // The next-line character U+0085 and the line separator U+2028 are both white space, so
    // nothing is left after trimming and the name is refused.
    EXPECT_FALSE(albums::validate_name("\u0085\u2028"));
}

}  // namespace
