// The registry client's own files: what reads as a whole record and what counts as absent,
// the exact text and modes written, a save that cannot finish leaving the old file and no
// temporary one, the merge of rows, and the carry-over of an enrolment an older version
// kept inside a library or vault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "catregistry/local_state.h"
#include "platform/durable.h"
#include "support/temp_dir.h"
#include "vaults/records.h"

namespace catregistry_local_state_test {

namespace fs = std::filesystem;
using catregistry::EnrolmentRecord;
using catregistry::RegistryMirror;
using catregistry::RegistryRow;

// Missing parent folders are made first, so a test can place a file before the registry code has
// created its folder. Binary mode keeps a carriage return or byte-order mark exactly as given, and
// opening truncates what an earlier call left. The unnamed stream is closed at the end of its
// statement, so the bytes are on file when the caller goes on.
void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as the empty string, the same as an empty file, so a
// comparison with expected text fails instead of throwing.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the nine permission bits are kept; the file-type bits would spoil a comparison with 0600.
// The structure starts zeroed, so a file that cannot be examined gives 0 and fails that comparison
// too.
unsigned mode_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 0777;
}

// The parentheses matter: with braces, 64 and 'a' would be taken as a list of two characters
// instead of a count and a fill.
const std::string kSecret(64, 'a');

// The loads run first on a bare folder, then on one file rewritten for each case, and last on a
// folder standing in the file's place.
TEST(RegistryFiles, AnEnrolmentReadsOnlyWhenWhole) {
    testing_support::TempDir dir;
    const fs::path base = dir.path();
    EXPECT_FALSE(catregistry::load_enrolment(base));
    EXPECT_EQ(catregistry::load_mirror(base), RegistryMirror{});
    EXPECT_FALSE(catregistry::load_pending_secret(base));
    // Loading must leave no trace: the three reads above may not create the registry's folder.
    EXPECT_FALSE(fs::exists(base / "category-registry"));

    struct Case {
        const char* name;
        std::string text;
        bool whole;
    };
    // A record is whole when app, secret and time are all there, each once and of the right type.
    // Unknown keys are passed over, and a list is read by position as app, secret, time. Nothing
    // but white space may stand around the value, so a second value after it makes the record
    // absent.
    const Case cases[] = {
        {"whole", R"({"app":"a1","secret":"00ff","enrolled_at_unix":1700000000})", true},
        {"an extra key", R"({"app":"a1","note":[1,{}],"secret":"00ff","enrolled_at_unix":5})", true},
        {"the values as a list", R"(["a1","00ff",5])", true},
        {"white space around it", "\r\n\t {\"app\":\"a1\",\"secret\":\"00ff\",\"enrolled_at_unix\":5} \n", true},
        {"no time", R"({"app":"a1","secret":"00ff"})", false},
        {"the time as text", R"({"app":"a1","secret":"00ff","enrolled_at_unix":"5"})", false},
        {"the time as a fraction", R"({"app":"a1","secret":"00ff","enrolled_at_unix":5.5})", false},
        {"a null app", R"({"app":null,"secret":"00ff","enrolled_at_unix":5})", false},
        {"a key twice", R"({"app":"a1","app":"a2","secret":"00ff","enrolled_at_unix":5})", false},
        {"a byte-order mark", "\xEF\xBB\xBF{\"app\":\"a1\",\"secret\":\"00ff\",\"enrolled_at_unix\":5}", false},
        {"text after it", R"({"app":"a1","secret":"00ff","enrolled_at_unix":5} {})", false},
        {"a short list", R"(["a1","00ff"])", false},
        {"empty", "", false},
    };
    // Each case overwrites the file of the one before, so the order of the cases does not matter
    // and no clean-up is needed between them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(base / "category-registry/enrolment.json", c.text);
        auto e = catregistry::load_enrolment(base);
        // This expectation does not end the test, so the remaining cases still run. The next line
        // therefore has to check that a record was read before looking inside it.
        EXPECT_EQ(e.has_value(), c.whole);
        if (e && c.whole) EXPECT_EQ(e->app, "a1");
    }
    // A folder where the file should be counts as no file.
    fs::remove(base / "category-registry/enrolment.json");
    // The file has to be removed beforehand, since a folder cannot be created where a regular file
    // stands.
    fs::create_directories(base / "category-registry/enrolment.json");
    EXPECT_FALSE(catregistry::load_enrolment(base));
}

TEST(RegistryFiles, AMirrorWithoutRowsIsTheEmptyMirror) {
    testing_support::TempDir dir;
    const fs::path base = dir.path();
    // Without the rows key the other two values are dropped as well: the 42 and the true do not
    // survive, and the result equals a mirror that was never filled.
    write(base / "category-registry/mirror.json", R"({"last_fetch_unix":42,"last_fetch_ok":true})");
    EXPECT_EQ(catregistry::load_mirror(base), RegistryMirror{});

    // The reverse case: rows alone are enough, and the two fetch fields may be left out.
    write(base / "category-registry/mirror.json", R"({"rows":[{"slug":"s","name":"n","root":"Other","created_on":"c"}]})");
    auto m = catregistry::load_mirror(base);
    ASSERT_EQ(m.rows.size(), 1u);
    EXPECT_FALSE(m.last_fetch_unix);
    // This asks whether a value is held, not what it is; a stored false would fail here.
    EXPECT_FALSE(m.last_fetch_ok);

    // An explicit null reads like a missing key, while false is a value of its own. Comparing with
    // an optional that holds false tells a failed fetch from one never recorded.
    write(base / "category-registry/mirror.json", R"({"rows":[],"last_fetch_unix":null,"last_fetch_ok":false})");
    EXPECT_EQ(catregistry::load_mirror(base).last_fetch_ok, std::optional<bool>(false));
}

TEST(RegistryFiles, SavesWriteTheExactTextAndKeepTheSecretToThisUser) {
    testing_support::TempDir dir;
    const fs::path base = dir.path();
    const fs::path folder = base / "category-registry";

    ASSERT_TRUE(catregistry::save_mirror(base, RegistryMirror{}));
    // Absent values are written as null and their keys are kept. An empty list stays on one line,
    // the indent is two spaces, and no newline follows the last brace.
    EXPECT_EQ(read(folder / "mirror.json"), "{\n  \"rows\": [],\n  \"last_fetch_unix\": null,\n  \"last_fetch_ok\": null\n}");

    // The row's values are in the order slug, name, root, created_on; the time and the result of
    // the last fetch follow the rows.
    RegistryMirror m{{{"s1", "Ferries", "Boarding Passes", "2026"}}, 1700000000, true};
    ASSERT_TRUE(catregistry::save_mirror(base, m));
    EXPECT_EQ(read(folder / "mirror.json"),
              "{\n  \"rows\": [\n    {\n      \"slug\": \"s1\",\n      \"name\": \"Ferries\",\n      \"root\": \"Boarding "
              "Passes\",\n      \"created_on\": \"2026\"\n    }\n  ],\n  \"last_fetch_unix\": 1700000000,\n  "
              "\"last_fetch_ok\": true\n}");
    EXPECT_EQ(catregistry::load_mirror(base), m);

    ASSERT_TRUE(catregistry::save_enrolment(base, EnrolmentRecord{"app-1", kSecret, 1700000001}));
    EXPECT_EQ(read(folder / "enrolment.json"),
              "{\n  \"app\": \"app-1\",\n  \"secret\": \"" + kSecret + "\",\n  \"enrolled_at_unix\": 1700000001\n}");
    // The mode is compared whole: read and write for the owner, nothing for the group or others.
    // One extra bit, as in 0640, would fail.
    EXPECT_EQ(mode_of(folder / "enrolment.json"), 0600u);

    ASSERT_TRUE(catregistry::save_pending_secret(base, kSecret));
    EXPECT_EQ(read(folder / "pending-secret.json"), "{\n  \"secret\": \"" + kSecret + "\"\n}");
    EXPECT_EQ(mode_of(folder / "pending-secret.json"), 0600u);
    EXPECT_EQ(catregistry::load_pending_secret(base), kSecret);
    catregistry::clear_pending_secret(base);
    EXPECT_FALSE(fs::exists(folder / "pending-secret.json"));
    catregistry::clear_pending_secret(base);  // absent: nothing to say

    // Successful saves must clean up too. The check comes after all three kinds of file have been
    // saved.
    for (const char* tmp : {"mirror.tmp", "enrolment.tmp", "pending-secret.tmp"}) EXPECT_FALSE(fs::exists(folder / tmp));
}

// No temporary of a failed save is left beside the registry's files.
bool no_temporary_in(const fs::path& folder) {
    // Only direct entries are looked at, and the text may stand anywhere in the name, so a
    // temporary with something after .tmp is also found. The folder has to exist, or the iterator
    // throws.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos) return false;
    return true;
}

TEST(RegistryFiles, ASaveThatCannotFinishKeepsTheOldFileAndLeavesNoTemporary) {
    testing_support::TempDir dir;
    const fs::path base = dir.path();
    const fs::path folder = base / "category-registry";

    // A folder at the file's name is never replaced.
    fs::create_directories(folder / "mirror.json/inside");
    // The folder at that name also has an entry inside, so the later check can tell that it was
    // kept and not removed and made again.
    auto renamed = catregistry::save_mirror(base, RegistryMirror{});
    ASSERT_FALSE(renamed);
    // Only the start of the message is fixed: the words and the full path. What follows the colon
    // is left open.
    EXPECT_TRUE(renamed.error().starts_with("could not write " + (folder / "mirror.json").string() + ": "))
        << renamed.error();
    EXPECT_TRUE(fs::exists(folder / "mirror.json/inside"));
    EXPECT_TRUE(no_temporary_in(folder));

    // The write itself fails (a full disk): the old file stays, naming the file.
    ASSERT_TRUE(catregistry::save_enrolment(base, EnrolmentRecord{"app-1", kSecret, 1}));
    {
        // The predicate picks the enrolment by file name alone, and the object lives only for this
        // block, around the one save that is meant to fail.
        const platform::ReplacementFailureForTests full_disk(
            [](const fs::path& target) { return target.filename() == "enrolment.json"; });
        // A different app and time from the first save, so the record read afterwards shows which
        // of the two is on file.
        auto written = catregistry::save_enrolment(base, EnrolmentRecord{"app-2", kSecret, 2});
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with("could not write " + (folder / "enrolment.json").string() + ": "))
            << written.error();
    }
    EXPECT_EQ(catregistry::load_enrolment(base)->app, "app-1");
    EXPECT_TRUE(no_temporary_in(folder));

    // A link at the file's name is replaced itself, never written through.
    const fs::path elsewhere = base / "elsewhere.txt";
    write(elsewhere, "untouched");
    // The link's target exists and holds known text, so a save that wrote through the link would
    // show as changed text in the target.
    fs::create_symlink(elsewhere, folder / "pending-secret.json");
    ASSERT_TRUE(catregistry::save_pending_secret(base, kSecret));
    EXPECT_EQ(read(elsewhere), "untouched");
    // symlink_status looks at the entry itself; a plain status would follow a link and could not
    // tell that one was still there.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder / "pending-secret.json")));

    // A link at the registry's folder is not followed: nothing is written where it leads.
    testing_support::TempDir linked;
    // A second temporary folder is needed because the first already has a real category-registry
    // folder where the link has to go.
    fs::create_directories(linked.path() / "users-folder");
    fs::create_directory_symlink(linked.path() / "users-folder", linked.path() / "category-registry");
    EXPECT_FALSE(catregistry::save_mirror(linked.path(), RegistryMirror{}));
    // Emptiness covers more than the mirror: a temporary file left behind the link would fail here
    // as well.
    EXPECT_TRUE(fs::is_empty(linked.path() / "users-folder"));

    // No folder can be made where a file stands: the refusal names it.
    testing_support::TempDir other;
    write(other.path() / "category-registry", "a file");
    auto no_folder = catregistry::save_mirror(other.path(), RegistryMirror{});
    ASSERT_FALSE(no_folder);
    // The path may stand anywhere in the message; its wording is not fixed here.
    EXPECT_NE(no_folder.error().find((other.path() / "category-registry").string()), std::string::npos)
        << no_folder.error();
}

TEST(RegistryMerge, RowsAreKeyedBySlugAndOrderedByRootThenLowerCasedName) {
    // The last value differs between the two lists, so the result shows which side each row came
    // from.
    const std::vector<RegistryRow> existing{{"a", "Alpha", "Other", "1"}, {"c", "alpha", "Other", "1"}};
    const std::vector<RegistryRow> incoming{{"a", "beta", "Other", "2"}, {"b", "Zulu", "Boarding Passes", "2"}};
    // Row a is in both lists and the incoming one wins, which changes its name from Alpha to beta.
    // Boarding Passes sorts before Other, so b leads; within Other, alpha comes before beta, so c
    // precedes a. Lower case serves only for comparing: Zulu keeps its capital.
    EXPECT_EQ(catregistry::merge_rows(existing, incoming),
              (std::vector<RegistryRow>{{"b", "Zulu", "Boarding Passes", "2"}, {"c", "alpha", "Other", "1"},
                                        {"a", "beta", "Other", "2"}}));

    // Ties on root and lower-cased name keep slug order; later rows of one slug win.
    EXPECT_EQ(catregistry::merge_rows({{"z", "Same", "Other", "1"}, {"y", "same", "Other", "1"}, {"z", "SAME", "Other", "9"}}, {}),
              (std::vector<RegistryRow>{{"y", "same", "Other", "1"}, {"z", "SAME", "Other", "9"}}));
    // The later row of a slug also wins within the incoming list. The accented name follows eve
    // because its first UTF-8 byte, 0xC3, is above the 0x65 of the letter e, whether or not the
    // accent's letter is lower-cased.
    EXPECT_EQ(catregistry::merge_rows({}, {{"x", "Élan", "Other", "1"}, {"w", "eve", "Other", "1"}, {"x", "Éclair", "Other", "2"}}),
              (std::vector<RegistryRow>{{"w", "eve", "Other", "1"}, {"x", "Éclair", "Other", "2"}}));
}

// The temporary folder has to stay the first member: members are initialised in the order
// declared, and the four paths are built from it. The paths are only names until a helper creates
// something there.
struct Places {
    testing_support::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path library = dir.path() / "library";
    fs::path vault_a = dir.path() / "vault-a";
    fs::path vault_b = dir.path() / "vault-b";

    // A library's or vault's own folder as an older version left it: the library (or vault) is
    // there, for a record is never written where it is gone.
    static fs::path older(const fs::path& folder) {
        // Creating a folder that exists does nothing, so a test can call this again merely to get
        // the path. The inner folder it returns is not created here.
        fs::create_directories(folder);
        return folder / ".orrerium";
    }
    // The method shares its name with the namespace, but a name before :: is looked up only among
    // namespaces and types, so vaults::Registry still finds the namespace. Records keep the order
    // of the paths given, which decides which vault comes first. A failed assertion here ends this
    // helper, not the calling test.
    void vaults(std::vector<fs::path> paths) {
        vaults::Registry r;
        for (auto& p : paths) r.vaults.push_back(vaults::VaultRecord{p.string(), p.filename().string(), "", {}, "active"});
        fs::create_directories(home);
        ASSERT_TRUE(vaults::save_registry(home, r));
    }
};

TEST(RegistryCarryOver, AnOlderEnrolmentMovesIntoTheDataHomeAndItsPlainCopyGoes) {
    Places p;
    const RegistryMirror older_mirror{{{"s1", "Trains", "Other", "c"}}, 100, true};
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.library), EnrolmentRecord{"old-app", kSecret, 7}));
    ASSERT_TRUE(catregistry::save_mirror(Places::older(p.library), older_mirror));
    // The older place gets all three files, so the test can show a different fate for each:
    // enrolment moved, mirror copied, pending secret dropped.
    ASSERT_TRUE(catregistry::save_pending_secret(Places::older(p.library), std::string(64, 'b')));

    // No helper has made the data home in this test, so the carry-over has to manage without
    // finding one there.
    EXPECT_EQ(catregistry::carry_over_into(p.home, p.library), p.home);
    auto carried = catregistry::load_enrolment(p.home);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->app, "old-app");
    EXPECT_EQ(carried->secret, kSecret);
    // The carried secret must be as private as a freshly saved one.
    EXPECT_EQ(mode_of(p.home / "category-registry/enrolment.json"), 0600u);
    EXPECT_EQ(catregistry::load_mirror(p.home), older_mirror);
    EXPECT_FALSE(catregistry::load_pending_secret(p.home));
    // No secret stays in the clear inside the library; its mirror holds none and stays.
    const fs::path old_folder = Places::older(p.library) / "category-registry";
    EXPECT_FALSE(fs::exists(old_folder / "enrolment.json"));
    EXPECT_FALSE(fs::exists(old_folder / "pending-secret.json"));
    EXPECT_TRUE(fs::exists(old_folder / "mirror.json"));
}

TEST(RegistryCarryOver, TheFirstPlaceWinsAndADataHomeMirrorWithRowsStays) {
    Places p;
    // Vault a is listed before vault b, and that order alone decides between two whole enrolments.
    p.vaults({p.vault_a, p.vault_b});
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.vault_a), EnrolmentRecord{"from-a", kSecret, 1}));
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.vault_b), EnrolmentRecord{"from-b", kSecret, 2}));
    ASSERT_TRUE(catregistry::save_mirror(Places::older(p.vault_a), RegistryMirror{{{"s1", "A", "Other", "c"}}, 1, true}));
    const RegistryMirror home_mirror{{{"h1", "Home", "Other", "c"}}, std::nullopt, std::nullopt};
    ASSERT_TRUE(catregistry::save_mirror(p.home, home_mirror));
    // A damaged enrolment in the data home counts as none.
    write(p.home / "category-registry/enrolment.json", "{\"app\":");

    // With no library given, the places come from the vaults registered in the data home.
    catregistry::carry_over_into(p.home, std::nullopt);
    EXPECT_EQ(catregistry::load_enrolment(p.home)->app, "from-a");
    // Vault a supplied the enrolment but not its mirror, since the data home already had rows. The
    // two files are decided separately.
    EXPECT_EQ(catregistry::load_mirror(p.home), home_mirror);
    // The place that was not chosen is left as it was, its enrolment included.
    EXPECT_TRUE(fs::exists(Places::older(p.vault_b) / "category-registry/enrolment.json"));

    // Once enrolled, no older place is read again.
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.library), EnrolmentRecord{"from-library", kSecret, 3}));
    // The library would come ahead of the vaults in a first search, so its enrolment staying
    // unused shows that the one in the data home settles the matter.
    catregistry::carry_over_into(p.home, p.library);
    EXPECT_EQ(catregistry::load_enrolment(p.home)->app, "from-a");
}

TEST(RegistryCarryOver, TheLibraryComesBeforeTheVaultsAndRelativePlacesAreNotRead) {
    Places p;
    p.vaults({p.vault_a, fs::path("relative-vault")});
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.vault_a), EnrolmentRecord{"from-vault", kSecret, 1}));
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(p.library), EnrolmentRecord{"from-library", kSecret, 2}));
    // The trailing slash is deliberate: such a path has an empty last component, and the library
    // must still be found.
    catregistry::carry_over_into(p.home, fs::path(p.library.string() + "/"));
    EXPECT_EQ(catregistry::load_enrolment(p.home)->app, "from-library");

    // A relative folder would be read against wherever the program runs: here, a folder
    // that does hold an enrolment.
    Places q;
    q.vaults({fs::path("relative-vault")});
    // Each relative place gets a real enrolment at the spot it would resolve to once the working
    // folder changes: relative-vault for the listed vault, and .orrerium directly below for the
    // empty library path. Without them the final check would pass even if relative places were
    // read.
    ASSERT_TRUE(catregistry::save_enrolment(Places::older(q.dir.path() / "relative-vault"), EnrolmentRecord{"here", kSecret, 1}));
    ASSERT_TRUE(catregistry::save_enrolment(q.dir.path() / ".orrerium", EnrolmentRecord{"here", kSecret, 1}));
    // The working folder belongs to the whole process, so it is put back before the check and
    // before the temporary folder is removed.
    const fs::path was = fs::current_path();
    fs::current_path(q.dir.path());
    // An empty path is not the same as no library: the optional holds a value here, and that value
    // has to be turned down as relative.
    catregistry::carry_over_into(q.home, fs::path(""));
    fs::current_path(was);
    EXPECT_FALSE(catregistry::load_enrolment(q.home));
}

}  // namespace catregistry_local_state_test
