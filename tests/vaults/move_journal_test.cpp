// The vault move's journal and pre-checks: the journal's name, its lines read back however
// damaged, exact keys, the file list (links, mounted file systems, the catalog's side files,
// names that are not UTF-8), linked RAW originals inside the vault, and the room check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "support/fake_system.h"
#include "platform/volumes.h"
#include "support/temp_dir.h"
#include "vaults/move_checks.h"
#include "vaults/move_journal.h"
#include "support/vault_env.h"

namespace vaults_move_journal_test {

namespace fs = std::filesystem;
using vaults::MoveEntry;

// Reads in binary, so line endings and bytes that are not UTF-8 come back unchanged and can be
// counted. A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders first, since a stream does not create them. The temporary stream
// closes at the end of its statement, so the text is in the file before the caller's next line
// looks at it. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// "vault-move-<name part>-<16 hex>.jsonl" cut into its name part and key part.
std::pair<std::string, std::string> name_parts(const std::string& file) {
    const std::string prefix = "vault-move-", suffix = ".jsonl";
    EXPECT_TRUE(file.starts_with(prefix) && file.ends_with(suffix)) << file;
    // The middle is cut from its end, as the name part may hold dashes itself: 17 is the 16 key
    // digits and the dash before them. "b--c-" plus 16 digits is 21 characters, so the name part
    // is the first 4, "b--c". A failed EXPECT above does not stop the helper, and a middle under
    // 16 characters makes substr throw.
    const std::string middle = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    return {middle.substr(0, middle.size() - 17), middle.substr(middle.size() - 16)};
}

// Dashes are neither merged nor trimmed. In the fourth case the accented letter, the space, the
// long dash and the next space give one dash each, hence four in a row. A long name is cut to 40
// characters.
TEST(MoveJournalName, NamePartKeepsAsciiLettersAndDigitsOnly) {
    testing_support::TempDir dir;
    const struct {
        std::string folder;
        std::string part;
    } cases[] = {
        {"Family Photos 2024", "Family-Photos-2024"},
        {std::string(50, 'a'), std::string(40, 'a')},
        {"\u00c9t\u00e9", "-t-"},                      // one "-" per character, not per byte
        {"Caf\u00e9 \u2014 R\u00e9sum\u00e9", "Caf----R-sum-"},
        {"a/b..c", "b--c"},                             // only the last component counts
    };
    for (const auto& c : cases) {
        // These folders are never created, so a name must also come out for a path that does not
        // exist.
        const auto [part, key] = name_parts(vaults::move_journal_name(dir.path() / c.folder));
        EXPECT_EQ(part, c.part) << c.folder;
        EXPECT_EQ(key.size(), 16u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    }
}

// The folders and the link are real here, because a link can only be resolved on disk. Different
// spellings of one folder must give the same journal, or an interrupted move would not find its
// earlier proofs again.
TEST(MoveJournalName, OneFolderOneJournalTwoFoldersTwo) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "disk1" / "Family");
    fs::create_directories(dir.path() / "disk2" / "Family");
    fs::create_symlink(dir.path() / "disk1", dir.path() / "link");
    const auto name = [&](const fs::path& p) { return vaults::move_journal_name(p); };
    const std::string one = name(dir.path() / "disk1" / "Family");
    EXPECT_EQ(name(dir.path() / "disk1" / "Family/"), one);
    EXPECT_EQ(name(dir.path() / "disk2" / ".." / "disk1" / "Family"), one);
    EXPECT_EQ(name(dir.path() / "link" / "Family"), one);
    // Both folders are called "Family", so the name parts are equal and the difference has to come
    // from the key, which depends on where the folder is.
    EXPECT_NE(name(dir.path() / "disk2" / "Family"), one);  // same name, other drive
    // Letter case names another folder on Linux.
    EXPECT_NE(name(dir.path() / "disk1" / "family"), one);
}

TEST(MoveJournalName, PathLivesInTheDataHomesJournalsFolder) {
    testing_support::TempHome home;
    auto path = vaults::move_journal_path(home.base() / "Family");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path(), home.data_home() / "journals");
    EXPECT_TRUE(fs::is_directory(home.data_home() / "journals"));
}

TEST(MoveJournalKey, IsTheExactRelativePath) {
    EXPECT_EQ(vaults::journal_key("2024/05/IMG_1.JPG"), "2024/05/IMG_1.JPG");
    EXPECT_NE(vaults::journal_key("2024/05/IMG_1.JPG"), vaults::journal_key("2024/05/img_1.jpg"));
    // The catalog's own path gives kCatalogKey, so code can pick the catalog out of the proofs by
    // comparing with that constant.
    EXPECT_EQ(vaults::journal_key(".orrerium/catalog.db"), vaults::kCatalogKey);
}

TEST(MoveJournalLines, EntriesReadAsObjectsOrArraysAndNothingElse) {
    const std::string hash(64, 'a');
    const MoveEntry e{"2024/05/a.jpg", 12, hash, "2026-03-05T10:00:00.000+01:00"};
    // The closing brace is left off on purpose: the cases below end the object in their own way,
    // plainly, with an extra key, or with a repeated one.
    const std::string obj = R"({"rel":"2024/05/a.jpg","bytes":12,"hash":")" + hash + R"(","at":"2026-03-05T10:00:00.000+01:00")";
    EXPECT_EQ(vaults::move_entry_line(e), obj + "}");
    EXPECT_EQ(vaults::parse_move_entry(obj + "}"), e);
    EXPECT_EQ(vaults::parse_move_entry(obj + R"(,"note":"kept for later"})"), e);  // unknown keys ignored
    // The array form has no keys, so position alone gives the meaning: path, size, hash, time.
    EXPECT_EQ(vaults::parse_move_entry(R"(["2024/05/a.jpg",12,")" + hash + R"(","2026-03-05T10:00:00.000+01:00"])"), e);

    // A refused line yields no entry at all, never a partly filled one. The last case is 2 to the
    // power of 64, one more than an unsigned 64-bit size can hold; it must be refused, not wrapped
    // to 0 or rounded.
    const std::string refused[] = {
        obj + R"(,"rel":"other.jpg"})",                                          // a key twice
        R"({"rel":"a.jpg","bytes":12,"hash":"h"})",                              // a key missing
        R"({"rel":"a.jpg","bytes":-1,"hash":"h","at":"t"})",                     // a negative size
        R"({"rel":"a.jpg","bytes":1.5,"hash":"h","at":"t"})",                    // not an integer
        R"({"rel":7,"bytes":1,"hash":"h","at":"t"})",                            // wrong type
        R"({"rel":"a.jpg","bytes":"12","hash":"h","at":"t"})",                   // a number as text
        R"({"rel":"a.jpg","bytes":1,"hash":"h","at":"t"} {"x":1})",              // something after it
        R"(["a.jpg",1,"h"])",                                                    // an array too short
        R"(["a.jpg",1,"h","t","extra"])",                                        // and too long
        R"({"rel":"a.jpg","bytes":1,"hash":"h","at":"t")",                       // cut off
        "null", "42", "\"text\"", "", "{",
        R"({"rel":"a.jpg","bytes":18446744073709551616,"hash":"h","at":"t"})",  // beyond 64 bits
    };
    for (const auto& line : refused) EXPECT_FALSE(vaults::parse_move_entry(line)) << line;
}

TEST(MoveJournalFile, ReadsTheValidEntriesTheLastOneWinning) {
    testing_support::TempDir dir;
    const fs::path journal = dir.path() / "j.jsonl";
    const std::string h1(64, '1'), h2(64, '2');
    // One journal mixes what the reader has to get through: blank lines, a carriage return before
    // the line feed, spaces around an entry, text that is not JSON, a start line and a torn last
    // line. A bad line costs only itself, and reading goes on after it.
    write(journal, "\n   \n"
                   R"({"rel":"a.jpg","bytes":1,"hash":")" + h1 + R"(","at":"t1"})" "\r\n"
                   "not json at all\n"
                   R"({"move_started":"t0","to":"/media/you/Disk/Orrerium/Family"})" "\n"
                   R"(  ["b.jpg",2,")" + h1 + R"(","t2"]  )" "\n"
                   R"({"rel":"a.jpg","bytes":3,"hash":")" + h2 + R"(","at":"t3"})" "\n"
                   R"({"rel":"c.jpg","bytes":4,"ha)");  // a line cut off by a crash
    const auto read_back = vaults::read_move_journal(journal);
    // Two proofs are left of the four entry lines: "a.jpg" appears twice and shares one key,
    // "b.jpg" counts once, and the torn "c.jpg" is dropped. The later "a.jpg" line replaces size 1
    // with size 3, along with its hash and time.
    ASSERT_EQ(read_back.proofs.size(), 2u);
    EXPECT_EQ(read_back.proofs.at("a.jpg"), (MoveEntry{"a.jpg", 3, h2, "t3"}));
    EXPECT_EQ(read_back.proofs.at("b.jpg").bytes, 2u);
    EXPECT_EQ(read_back.destinations, std::vector<std::string>{"/media/you/Disk/Orrerium/Family"});

    // Missing, a folder, or not UTF-8: no journal at all.
    EXPECT_TRUE(vaults::read_move_journal(dir.path() / "missing.jsonl").proofs.empty());
    EXPECT_TRUE(vaults::read_move_journal(dir.path()).proofs.empty());
    // The first line has the form of an entry, yet the bad bytes after it cost the whole file: the
    // encoding is judged for the journal, not line by line.
    write(journal, R"({"rel":"a.jpg","bytes":1,"hash":"h","at":"t"})" "\n\xff\xfe\n");
    EXPECT_TRUE(vaults::read_move_journal(journal).proofs.empty());
}

TEST(MoveJournalFile, AppendedLinesComeBackAndARetiredJournalIsGone) {
    testing_support::TempDir dir;
    const fs::path journal = dir.path() / "journals" / "vault-move-x-0123456789abcdef.jsonl";
    // The quotes and accented letters in the path must be escaped when written and come back
    // unchanged, since the path is the key under which the proof is looked up.
    const MoveEntry e{"2024/\u00e9t\u00e9 \"quoted\".jpg", 99, std::string(64, 'f'), "t"};
    // The "journals" folder does not exist yet, so the first append has to create it.
    ASSERT_TRUE(vaults::append_move_start(journal, "/dest/Family"));
    ASSERT_TRUE(vaults::append_move_entry(journal, e));
    const auto back = vaults::read_move_journal(journal);
    EXPECT_EQ(back.proofs.at(e.rel), e);
    EXPECT_EQ(back.destinations.size(), 1u);
    // Every line ends with a line feed.
    const std::string text = read(journal);
    // Two appends give exactly two line feeds, so neither record is spread over lines. The one at
    // the end matters as well: without it, the next append would join the last record and spoil
    // both.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_TRUE(text.ends_with("\n"));

    // Retiring renames the journal rather than deleting it. The folder then holds a single file,
    // the old name with ".done-" and a time stamp, so the record stays readable while the original
    // name is free again.
    vaults::retire_move_journal(journal);
    EXPECT_FALSE(fs::exists(journal));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(journal.parent_path())) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("vault-move-x-0123456789abcdef.jsonl.done-")) << names[0];
    // The time differs on each run, so only the length is compared, with a sample stamp of eight
    // digits, a dash and six digits.
    EXPECT_EQ(names[0].size(), std::string("vault-move-x-0123456789abcdef.jsonl.done-20260305-101500").size());
    // A later move of the same folder starts afresh.
    EXPECT_TRUE(vaults::read_move_journal(journal).proofs.empty());
}

// The start line names the source folder and what it was; the switch lines say how far the
// switch got, by their last; a start line of an older version still names its destination.
TEST(MoveJournalFile, TheStartKeepsWhatTheSourceWasAndTheSwitchItsLastStep) {
    testing_support::TempDir dir;
    const fs::path journal = dir.path() / "journals" / "vault-move-x-0123456789abcdef.jsonl";
    {
        fs::create_directories(journal.parent_path());
        std::ofstream(journal, std::ios::binary) << "{\"move_started\":\"t\",\"to\":\"/dest/Old\"}\n";
    }
    auto back = vaults::read_move_journal(journal);
    // A start line with just a destination is still accepted; the source stays empty and its
    // identity unset, so callers must allow for both being absent.
    EXPECT_EQ(back.destinations, std::vector<std::string>{"/dest/Old"});
    EXPECT_TRUE(back.source.empty());
    EXPECT_FALSE(back.source_identity);

    const vaults::VaultIdentity was{7, 42, "1111-aaaa", std::string(32, 'c')};
    // This second start line adds to the first: destinations pile up in file order, while the
    // source and its identity come from the line that has them.
    ASSERT_TRUE(vaults::append_move_start(journal, "/dest/Family", "/src/Family", was));
    back = vaults::read_move_journal(journal);
    EXPECT_EQ(back.destinations, (std::vector<std::string>{"/dest/Old", "/dest/Family"}));
    EXPECT_EQ(back.source, "/src/Family");
    EXPECT_EQ(back.source_identity, was);
    EXPECT_EQ(back.switch_towards("/dest/Family"), nullptr);

    using State = vaults::MoveSwitch::State;
    // The three states are appended to the same journal, so each round also shows that the newest
    // switch line hides the earlier ones.
    for (const State state : {State::Begun, State::Done, State::Reversed}) {
        ASSERT_TRUE(vaults::append_move_switch(journal, {state, "/src/Family", "/dest/Family", "Family"}));
        back = vaults::read_move_journal(journal);
        ASSERT_TRUE(back.last_switch);
        EXPECT_EQ(back.last_switch->state, state);
        EXPECT_EQ(back.last_switch->source, "/src/Family");
        EXPECT_EQ(back.last_switch->name, "Family");
        // The trailing slash must not matter when destinations are compared. Begun and Done both
        // count as a switch towards the destination, but Reversed gives a null pointer, as if no
        // switch had been made.
        const vaults::MoveSwitch* towards = back.switch_towards("/dest/Family/");
        EXPECT_EQ(towards != nullptr, state != State::Reversed);
        EXPECT_EQ(back.switch_towards("/dest/Elsewhere"), nullptr);
    }
    // None of these lines is a proof of a file.
    EXPECT_TRUE(back.proofs.empty());
}

// A copy's record: its placing line before the copy, its identity once proven, each read back
// under the destination file however it was spelt; neither is a proof, and an identity for a
// token never placed, or a placing without its token, is nothing.
TEST(MoveJournalFile, ACopysRecordComesBackByItsDestinationAndTokenAndIsNoProof) {
    testing_support::TempDir dir;
    const fs::path journal = dir.path() / "journals" / "vault-move-x-0123456789abcdef.jsonl";
    const vaults::MovePlacing first{"/dest/Family/2024/a.jpg", "t1", std::string(64, 'a'), 12, {}};
    const vaults::MovePlacing again{"/dest/Family/2024/a.jpg", "t2", std::string(64, 'b'), 13, {}};
    ASSERT_TRUE(vaults::append_move_placing(journal, first));
    // The doubled slash is another spelling of the placed file, so this identity must still reach
    // the placing with token "t1".
    ASSERT_TRUE(vaults::append_move_placed_identity(journal, "/dest/Family//2024/a.jpg", "t1", "5:77"));
    ASSERT_TRUE(vaults::append_move_placing(journal, again));
    ASSERT_TRUE(vaults::append_move_placed_identity(journal, "/dest/Family/2024/a.jpg", "t9", "5:78"));
    // Token "t1" exists, but for "a.jpg". Destination and token have to match together, so this
    // identity attaches to nothing and makes no record for "b.jpg".
    ASSERT_TRUE(vaults::append_move_placed_identity(journal, "/dest/Family/2024/b.jpg", "t1", "5:79"));
    {
        std::ofstream out(journal, std::ios::binary | std::ios::app);
        out << "{\"placing\":\"/dest/Family/2024/c.jpg\",\"hash\":\"x\",\"bytes\":1}\n";
        out << "{\"placing\":\"/dest/Family/2024/d.jpg\",\"token\":\"t3\",\"hash\":\"x\",\"bytes\":-1}\n";
    }
    const auto back = vaults::read_move_journal(journal);
    EXPECT_TRUE(back.proofs.empty());
    EXPECT_TRUE(back.destinations.empty());
    // One destination is left, with its two placings in file order. Only the first carries an
    // identity; the second keeps an empty one, because the identity written after it names the
    // unknown token "t9". The lines for "c.jpg" (no token) and "d.jpg" (negative size) leave
    // nothing.
    ASSERT_EQ(back.placings.size(), 1u);
    auto with_identity = first;
    with_identity.identity = "5:77";
    EXPECT_EQ(back.placings.begin()->second, (std::vector<vaults::MovePlacing>{with_identity, again}));
}

// ---- the file list

TEST(MoveFileList, EveryFileOnceSortedWithoutLinksMountsOrTheCatalogsSideFiles) {
    testing_support::TempDir dir;
    const fs::path vault = dir.path() / "Vault";
    const fs::path outside = dir.path() / "Outside";
    write(outside / "big.bin", "elsewhere");
    for (const char* rel : {"a-b/x.jpg", "a/b/y.jpg", "a/z.jpg", ".orrerium/catalog.db", ".orrerium/catalog.db-wal",
                            ".orrerium/catalog.db-shm", ".orrerium/catalog.db-journal", "mnt/kept-out.jpg"})
        write(vault / rel, rel);
    fs::create_directories(vault / "empty" / "deeper");
    fs::create_directory_symlink(outside, vault / "junction");
    fs::create_symlink(outside / "big.bin", vault / "a" / "link.bin");

    // "mnt" is another file system mounted inside the vault.
    testing_support::FakeSystem sys;
    // "mnt" is really an ordinary folder on the same disk. Only this made-up mount table, with its
    // second device number, makes it look like another file system.
    sys.set_mountinfo("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                      fmt::format("2 1 8:17 / {} rw - ext4 /dev/sdb1 rw\n", (vault / "mnt").string()));
    platform::set_volume_roots(platform::VolumeRoots{sys.roots(), sys.path() / "udev"});
    auto listed = vaults::move_file_list(vault);
    const auto walked = vaults::list_files_under(vault);
    // The fake roots stay in force until they are set again, so they are put back before the first
    // ASSERT, which could leave the test early and let later tests see them.
    platform::set_volume_roots(platform::VolumeRoots{});

    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> rels;
    for (const auto& r : *listed) rels.push_back(r.generic_string());
    // The order goes by path component, not by plain text: "a" sorts before "a-b", although "-"
    // comes before "/" as a character. Of the catalog's companions, "-wal" and "-shm" are left out
    // and "-journal" is kept. Empty folders add nothing.
    const std::vector<std::string> expected{".orrerium/catalog.db", ".orrerium/catalog.db-journal", "a/b/y.jpg",
                                            "a/z.jpg", "a-b/x.jpg"};
    EXPECT_EQ(rels, expected);
    // The plain listing keeps the side files (full paths, walk order).
    EXPECT_EQ(walked.size(), 7u);
    for (const auto& p : walked) EXPECT_TRUE(p.string().starts_with(vault.string() + "/")) << p;
}

TEST(MoveFileList, ANameThatIsNotUtf8IsRefusedByName) {
    testing_support::TempDir dir;
    write(dir.path() / "V" / "ok.jpg", "1");
    write(dir.path() / "V" / "sub" / "bad\xff.jpg", "2");
    auto listed = vaults::move_file_list(dir.path() / "V");
    ASSERT_FALSE(listed);
    // One bad name refuses the whole list, so "ok.jpg" is not returned either. The message shows
    // the invalid byte as the replacement character, which keeps the text itself valid UTF-8.
    EXPECT_NE(listed.error().find("sub/bad\xef\xbf\xbd.jpg: its name is not valid UTF-8"), std::string::npos)
        << listed.error();
}

TEST(MoveChecks, AlreadyMovedCountsListedFilesWithAProof) {
    vaults::MoveProofs proofs;
    proofs["a.jpg"] = MoveEntry{"a.jpg", 1, "h", "t"};
    proofs["gone.jpg"] = MoveEntry{"gone.jpg", 1, "h", "t"};
    // Only "a.jpg" counts: "A.jpg" differs in case, "b.jpg" has no proof, and the proof for
    // "gone.jpg" matches no listed file. None of them needs to exist on disk.
    const std::vector<fs::path> files{"a.jpg", "A.jpg", "b.jpg"};
    EXPECT_EQ(vaults::count_already_moved(files, proofs), 1u);
    EXPECT_EQ(vaults::count_already_moved(files, {}), 0u);
    EXPECT_TRUE(vaults::folder_has_entries(fs::path("/")));
    EXPECT_FALSE(vaults::folder_has_entries(fs::path("/no/such/folder")));
}

TEST(MoveChecks, LinkedRawOriginalInsideTheVaultOnly) {
    testing_support::TempDir dir;
    const fs::path vault = dir.path() / "Vault";
    const fs::path sibling = dir.path() / "Vault2";
    fs::create_directories(vault);
    EXPECT_EQ(vaults::first_linked_raw_inside(vault), std::nullopt);  // no catalog at all
    {
        auto conn = testing_support::fresh_catalog(vault);
        ASSERT_TRUE(conn) << conn.error();
        const auto add = [&](const std::string& original, int linked) {
            // The placeholders are numbered out of order: ?1 is the path and ?2 the linked flag,
            // which matches the order of the bind calls and not that of the columns.
            auto st = conn->prepare(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
                "original_abs_path) VALUES('h', 1, '2024-01-01', 2024, 1, 'r', 'n', ?2, ?1)");
            ASSERT_TRUE(st && st->bind(1, original).bind(2, linked).run());
        };
        // As text, "Vault2/IMG.NEF" begins with the vault's path, so the check has to compare
        // whole folder names or include the separator.
        add((sibling / "IMG.NEF").string(), 1);    // a sibling whose name begins like the vault's
        add("/elsewhere/IMG.CR2", 1);
        add((vault / "copied/IMG.CR3").string(), 0);  // a copy, not a linked original
        EXPECT_EQ(vaults::first_linked_raw_inside(vault), std::nullopt);
        add((vault / "raw/IMG_2.NEF").string(), 1);
        add((vault / "raw/IMG_3.NEF").string(), 1);
    }
    // Two linked originals now lie inside the vault, and the one inserted first is returned. The
    // block above has ended, so the test's own connection is closed before the catalog is
    // overwritten below.
    EXPECT_EQ(vaults::first_linked_raw_inside(vault), (vault / "raw/IMG_2.NEF").string());
    // A catalog that cannot be read holds no linked original.
    write(vault / ".orrerium" / "catalog.db", "this is not a database");
    // A write-ahead log left beside the file could still supply database pages, so it goes too.
    // fs::remove just returns false when there is none.
    fs::remove(vault / ".orrerium" / "catalog.db-wal");
    EXPECT_EQ(vaults::first_linked_raw_inside(vault), std::nullopt);
}

TEST(MoveChecks, RoomForTheVaultAndOneGibibyte) {
    constexpr uint64_t GiB = uint64_t{1} << 30;
    const std::string dest = "/media/you/Disk/Orrerium/Family";
    // The need is the vault's size plus 1 GiB, and an exact fit is enough: 10 + 1 = 11. One byte
    // less is refused, and since sizes are rounded to one decimal, the message then shows 11.0 GB
    // for both figures.
    EXPECT_TRUE(vaults::check_move_space("Family", dest, 10 * GiB, 11 * GiB));
    auto short_by_one = vaults::check_move_space("Family", dest, 10 * GiB, 11 * GiB - 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error(),
              "Moving \u201cFamily\u201d needs 11.0 GB at /media/you/Disk/Orrerium/Family, and only 11.0 GB is free. "
              "Clear some space, then move it.");
    auto unknown = vaults::check_move_space("Family", dest, 1, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Orrerium could not read how much space is free at /media/you/Disk/Orrerium/Family. It "
                               "will not start a move it cannot size.");
    // The margin never wraps around.
    EXPECT_FALSE(vaults::check_move_space("Family", dest, UINT64_MAX - 5, UINT64_MAX - 1));
    // An empty vault still needs the full margin.
    EXPECT_TRUE(vaults::check_move_space("Family", dest, 0, GiB));

    EXPECT_EQ(vaults::move_size_text(0), "0 bytes");
    EXPECT_EQ(vaults::move_size_text(1023), "1023 bytes");
    // Units step by 1024 in spite of their short names: 1536 / 1024 = 1.5. Below 1024 the count is
    // given in whole bytes, without a decimal.
    EXPECT_EQ(vaults::move_size_text(1536), "1.5 KB");
    EXPECT_EQ(vaults::move_size_text(3 * GiB / 2), "1.5 GB");
    EXPECT_EQ(vaults::move_size_text(2048 * GiB), "2.0 TB");
}

}  // namespace
