// The exports as the Photos and Albums pages start them: the destination check and its
// sentences, the folder structure, originals copied byte for byte with their CRLF manifest
// and found again on a second run, the destination going away, re-encoding per format, and
// the catalog export compared byte for byte. Nothing a user or an earlier export left in
// the folder is ever overwritten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>

#include <fmt/format.h>

#include "core/utf8.h"
#include "export/catalog_export.h"
#include "export/export_copy.h"
#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "support/scoped_env.h"
#include "support/library_consistency.h"
#include "export/export_files.h"
#include "export/export_format.h"
#include "fullcopy/srgb_icc.h"
#include "jobs/clock.h"
#include "jobs/runner.h"
#include "library/destination.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/recorded_write.h"
#include "library/own_file.h"
#include "platform/digest.h"
#include "support/job_fixture.h"
#include "support/picture_files.h"
#include "support/second_mount.h"
#include "support/temp_dir.h"

namespace export_export_test {

namespace fs = std::filesystem;
using core::Json;
using export_files::ExportStructure;
using testing_support::JobCommands;
using testing_support::JobLibrary;

// Drives the export commands against a temporary library and compares what they leave on disk, in
// the job row and in the manifest. ExportLibrary holds the library, its photo rows and the job
// bodies; its run() starts a command, waits for the job to end and returns the stored progress.
// Hooks cut into a running export: on_emit at a progress report, the observers at a step inside,
// SwapWhenItAppears from a second thread. They hold references to the test's locals, so they are
// cleared before those go. Smaller tests call the path, text, manifest and encoding functions
// directly.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates missing parent folders and truncates an existing file in place, so a hard link to the
// same file would change with it. A test that needs a different file at a name, not new content in
// the old one, removes the old file first.
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Adds the program's own job bodies to a JobLibrary, with helpers to add photos and run exports.
// The folder out is only named here and not created, so a test can also check that a refused
// export leaves it absent.
struct ExportLibrary : JobLibrary {
    fs::path root = dir / "library";
    fs::path out = dir / "out";
    ExportLibrary() {
        JobCommands page(*this);  // registering the commands installs the bodies
        // Taken after the registration above, since before it the table may not hold the export
        // bodies yet.
        bodies = jobs::program_kind_table();
        install();
    }
    // Adds a photo whose file, row and library-copy row agree: both size columns come from the
    // bytes written, and describe_file gets the same bytes once the row exists. A test that later
    // changes the file alone sees the export refuse it. taken_at is 2021-03-01 whatever year and
    // month are passed. The values go into the SQL as text, so rel and source must hold no single
    // quote.
    void photo(int64_t id, const std::string& rel, const std::string& bytes, int year = 2021, int month = 3,
               const std::string& source = "") {
        spit(root / rel, bytes);
        const auto name = fs::path(rel).filename().string();
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                         "source_path) VALUES ({}, 'h{}', {}, '2021-03-01 10:00:00', {}, {}, '{}', '{}', {})",
                         id, id, bytes.size(), year, month, rel, name,
                         source.empty() ? "NULL" : "'" + source + "'"));
        // The row of its library copy, as the import writes it.
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})",
                         id, rel, bytes.size()));
        auto conn = catalog();
        testing_support::describe_file(conn, id, bytes);
    }
    // The command answers with the job id while the work goes on in the background, hence the wait
    // for the gate before the row is read. A refused start fails the test and gives an empty Json,
    // leaving *id as it was. A failed, paused or cancelled job still returns its progress, so
    // callers look at job_state for the outcome.
    Json run(JobCommands& page, const std::string& command, Json args, int64_t* id = nullptr) {
        auto started = page.call(command, std::move(args));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        wait_gate_free();
        if (!started) return Json();
        if (id) *id = started->get<int64_t>();
        return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", started->get<int64_t>())));
    }
};

// ---- the destination check ----------------------------------------------------------------

TEST(ExportDestination, RefusalsAndAcceptedFoldersAsThePreflightAnswers) {
    ExportLibrary lib;
    JobCommands page(lib);
    const fs::path vault = lib.dir / "vault";
    // Made on disk below the folder the settings will name as the vault. Its 2021 subfolder is not
    // made, and a destination there must be refused all the same.
    fs::create_directories(vault / "orrerium/pictures/originals");
    auto s = lib.state.settings_copy();
    s.originals_vault_dir = vault.string();
    lib.state.replace_settings(s);
    const std::string root = lib.root.string();
    struct Case {
        std::string dest;
        std::string refusal;  // empty: accepted
    };
    // root + "2" shares the library's text prefix but is a sibling folder, so it must pass, while
    // root + "/2021/../2021" resolves back into the library. Blanks around a path are cut off, and
    // a path of blanks alone counts as no choice at all.
    const std::vector<Case> cases = {
        {"   ", export_files::kChooseFolder},
        {"", export_files::kChooseFolder},
        {"Exports", export_files::kNotFullPath},
        {"./Exports", export_files::kNotFullPath},
        {"~/Exports", export_files::kNotFullPath},
        {root, export_files::kInsideLibrary},
        {root + "/", export_files::kInsideLibrary},
        {root + "/2021/../2021", export_files::kInsideLibrary},
        {root + "/2021", export_files::kInsideLibrary},
        {(vault / "orrerium/pictures/originals").string(), export_files::kInsideProtectedCopy},
        {(vault / "orrerium/pictures/originals/2021").string(), export_files::kInsideProtectedCopy},
        {root + "2", ""},
        {"  " + (lib.dir / "out").string() + "  ", ""},
        {lib.dir.path().string(), ""},  // a parent of the library may receive an export
        {"/", "/ is the top of the whole system. Pick a folder of your own."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        auto a = page.call("export_preflight", Json{{"filter", Json::object()}, {"dest", c.dest}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(a) << a.error();
            // The library has no photos, so where the free space is known only the headroom has to
            // be there.
            EXPECT_EQ(a->at("fits"), true);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), c.refusal);
        }
    }
    // The refusal writes nothing and starts nothing.
    auto refused = page.call("export_start", Json{{"filter", Json::object()}, {"dest", root + "/x"}, {"structure", "flat"}});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(lib.root / "x"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

// Places built here that read as somewhere else but lead into the library, or onto a drive
// that is not connected: every export command refuses them, writes nothing and starts nothing.
TEST(ExportDestination, EveryExportRefusesALinkOrADetourIntoTheLibraryAndAMissingDrive) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.photo(1, "2021/a.jpg", "aaaa");
    // The link stands outside the library and its name does not show where it leads, so a
    // comparison of the paths as text would accept it.
    fs::create_directory_symlink(lib.root, lib.dir / "shortcut");
    // The second place climbs out of folders that do not exist: x/nonexistent/../../library/new is
    // library/new by its text, although the system could not walk that way. In the third,
    // shortcut/2021/.. is the library itself, reached through the link. The check has to handle
    // both kinds, whatever exists on disk.
    const std::vector<std::pair<std::string, std::string>> places = {
        {(lib.dir / "shortcut" / "new").string(), export_files::kInsideLibrary},
        {(lib.dir / "x" / "nonexistent" / ".." / ".." / "library" / "new").string(), export_files::kInsideLibrary},
        {(lib.dir / "shortcut" / "2021" / ".." / "new").string(), export_files::kInsideLibrary},
        {"/media/orrerium-no-such-drive-7d2a/Exports",
         "/media/orrerium-no-such-drive-7d2a/Exports cannot be reached right now."},
    };
    for (const auto& [dest, refusal] : places) {
        const std::vector<std::pair<std::string, Json>> calls = {
            {"export_preflight", Json{{"filter", Json::object()}, {"dest", dest}}},
            {"export_start", Json{{"filter", Json::object()}, {"dest", dest}, {"structure", "flat"}}},
            {"export_format_preflight", Json{{"filter", Json::object()}, {"dest", dest}}},
            {"export_format_start", Json{{"filter", Json::object()},
                                         {"dest", dest},
                                         {"format", Json{{"kind", "jpeg"}, {"quality", 80}}},
                                         {"structure", "flat"}}},
            {"catalog_export", Json{{"dest", dest}, {"format", "csv"}}},
        };
        for (const auto& [command, args] : calls) {
            SCOPED_TRACE(command + " " + dest);
            auto a = page.call(command, args);
            ASSERT_FALSE(a);
            EXPECT_TRUE(a.error().starts_with(refusal)) << a.error();
        }
    }
    EXPECT_FALSE(fs::exists(lib.root / "new"));
    // Looking at a destination must not create the folders on the way to it. Neither the made-up x
    // nor anything at the missing drive's place may appear, as a folder made there would later
    // pass for the drive.
    EXPECT_FALSE(fs::exists(lib.dir / "x"));
    EXPECT_FALSE(fs::exists("/media/orrerium-no-such-drive-7d2a"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

// The five export commands with `dest`.
std::vector<std::pair<std::string, Json>> export_calls(const std::string& dest) {
    // The order is relied on: AParentSwappedForALinkToTheLibraryNeverLeadsAnExportIntoIt takes
    // entry 1 for export_start and entry 3 for export_format_start by their index.
    return {
        {"export_preflight", Json{{"filter", Json::object()}, {"dest", dest}}},
        {"export_start", Json{{"filter", Json::object()}, {"dest", dest}, {"structure", "flat"}}},
        {"export_format_preflight", Json{{"filter", Json::object()}, {"dest", dest}}},
        {"export_format_start",
         Json{{"filter", Json::object()}, {"dest", dest}, {"format", Json{{"kind", "jpeg"}, {"quality", 80}}},
              {"structure", "flat"}}},
        {"catalog_export", Json{{"dest", dest}, {"format", "csv"}}},
    };
}

// The library reached under a second name, as a drive mounted twice or a bind mount of the
// user's Pictures gives one (or, where the test may not mount, through a linked parent): every
// export refuses a folder in it as the library, writes nothing and starts nothing.
TEST(ExportDestination, EveryExportRefusesTheLibraryReachedThroughASecondMount) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.photo(1, "2021/a.jpg", "aaaa");
    const auto before = testing_support::files_below(lib.root);
    const fs::path point = lib.dir / "x" / "lib";
    fs::create_directories(point);
    // This may run in a child process that sees the second mount, so the results have to come back
    // as text. It returns one JSON object that maps each command to its refusal, or to "accepted",
    // and the parent judges it.
    const auto answers = [&](const fs::path& library) {
        JobCommands own(lib);  // the child's own command threads
        Json said = Json::object();
        for (const auto& [command, args] : export_calls((library / "out").string())) {
            auto a = own.call(command, args);
            said[command] = a ? std::string("accepted") : a.error();
        }
        return said.dump();
    };
    std::string said = testing_support::in_second_mount(lib.root, point, answers);
    // Where mounting is not allowed, x becomes a link to the folder above the library, so
    // x/library is the library through a linked parent. The folders made for the mount point must
    // go first because the link takes the name x.
    if (testing_support::skipped(said)) {
        fs::remove_all(lib.dir / "x");
        fs::create_directory_symlink(lib.dir.path(), lib.dir / "x");
        said = answers(lib.dir / "x" / "library");
    }
    // Parsed without exceptions: text that is not JSON becomes a discarded value, which fails the
    // is_object check and shows the text itself.
    const Json a = Json::parse(said, nullptr, false);
    ASSERT_TRUE(a.is_object()) << said;
    // Called with an empty destination just for the command names. A command missing from the
    // answer reads as an empty string and fails the comparison too.
    for (const auto& [command, args] : export_calls("")) EXPECT_EQ(a.value(command, ""), export_files::kInsideLibrary) << command;
    EXPECT_FALSE(fs::exists(lib.root / "out"));
    EXPECT_EQ(testing_support::files_below(lib.root), before);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// A destination <mine>/par/Out whose `par` is renamed aside and replaced by a link to the
// library while the job runs: between the check and the opening of the folder the job refuses it
// as the library; once the job holds the folder, every file still goes into the folder it holds.
// Either way nothing lands in the library.
TEST(ExportDestination, AParentSwappedForALinkToTheLibraryNeverLeadsAnExportIntoIt) {
    struct Case {
        const char* command;
        library::HoldPoint at;
        const char* state;         // the job's end
        bool files_in_the_folder;  // the photos reached the folder the job held
    };
    const std::vector<Case> cases = {
        {"export_start", library::HoldPoint::Checked, "failed", false},
        {"export_format_start", library::HoldPoint::Checked, "failed", false},
        // The copy export looks before every photo whether its path still leads to the folder it
        // holds (a drive unplugged leaves an empty folder behind): it finds the library there now.
        {"export_start", library::HoldPoint::Held, "failed", false},
        {"export_format_start", library::HoldPoint::Held, "done", true},
    };
    // One library serves all the cases, so a file that one of them put into it would fail the
    // comparison with before in the later ones as well.
    ExportLibrary lib;
    JobCommands page(lib);
    // The bytes must be a real JPEG because export_format_start decodes them; the copy export
    // would take any content.
    const auto jpeg = picture_files::jpeg_bytes(8, 8);
    for (int i = 1; i <= 3; ++i) lib.photo(i, fmt::format("2021/p{}.jpg", i), std::string(jpeg.begin(), jpeg.end()));
    const auto before = testing_support::files_below(lib.root);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.at == library::HoldPoint::Checked ? " checked" : " held"));
        const fs::path mine = lib.dir / fmt::format("mine{}", ++n);
        fs::create_directories(mine / "par");
        const fs::path dest = mine / "par" / "Out";
        bool swapped = false;
        library::observe_hold([&](library::HoldPoint point, const fs::path& given) {
            // Acts once, at the chosen point and for this destination only. A second pass would
            // find par already a link and rename that instead of the folder.
            if (point != c.at || given != dest || swapped) return;
            swapped = true;
            // A rename keeps an open folder valid: a descriptor on Out goes on reaching it below
            // aside, while the path par/Out leads into the library from the next line on.
            fs::rename(mine / "par", mine / "aside");
            fs::create_directory_symlink(lib.root, mine / "par");
        });
        Json args = export_calls(dest.string())[c.command == std::string("export_start") ? 1 : 3].second;
        int64_t id = 0;
        (void)lib.run(page, c.command, args, &id);
        // The observer refers to locals of this round, which end with it, so it is cleared before
        // the next round begins.
        library::observe_hold(nullptr);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(lib.job_state(id), c.state);
        if (std::string(c.state) == "failed")
            EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", id)), export_files::kInsideLibrary);
        EXPECT_EQ(testing_support::files_below(lib.root), before);
        // Counts photos only, since a manifest may lie in the same folder. If the job was stopped
        // before it made Out, the folder is absent and the count stays 0.
        std::size_t jpegs = 0;
        if (fs::exists(mine / "aside" / "Out"))
            for (const auto& e : fs::directory_iterator(mine / "aside" / "Out")) jpegs += e.path().extension() == ".jpg";
        EXPECT_EQ(jpegs, c.files_in_the_folder ? 3u : 0u);
        fs::remove(mine / "par");  // the link, before the library is judged
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

TEST(ExportDestination, PreflightCountsBytesAndTellsWhetherTheyFit) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.photo(1, "2021/a.jpg", "aaaa");
    lib.photo(2, "2021/b.jpg", "bbbbbb");
    // A destination that does not exist yet reports no free space, and an unknown amount is not a
    // refusal, so fits is true beside the null. The 10 bytes are the 4 and 6 of the two photos.
    auto missing = page.call("export_preflight", Json{{"filter", Json::object()}, {"dest", (lib.dir / "nope").string()}});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->dump(), R"({"files":2,"bytes":10,"free_bytes":null,"fits":true})");
    EXPECT_FALSE(fs::exists(lib.dir / "nope"));
    auto here = page.call("export_format_preflight", Json{{"filter", Json::object()}, {"dest", lib.dir.path().string()}});
    ASSERT_TRUE(here);
    // The amount differs from machine to machine, so the test asks just for a number.
    EXPECT_TRUE(here->at("free_bytes").is_number());
    // The 64 MiB of headroom decides.
    EXPECT_EQ(export_files::preflight_record(1, 10LL << 30, (10ULL << 30) + (50ULL << 20))["fits"], false);
    // Exactly the headroom left over is still enough: for 10 GiB to write, 10 GiB + 64 MiB free is
    // accepted and 10 GiB + 50 MiB is not, so the comparison includes equality.
    EXPECT_EQ(export_files::preflight_record(1, 10LL << 30, (10ULL << 30) + (64ULL << 20))["fits"], true);
}

TEST(ExportDestination, BadStructureAndFormatArgumentsAreRefusedBeforeAnythingStarts) {
    ExportLibrary lib;
    JobCommands page(lib);
    const std::string dest = lib.out.string();
    struct Case {
        std::string command;
        Json args;
        std::string starts_with;
    };
    // Each row spoils one argument. Variant names count with their case, the object form of a
    // structure may hold just one key and no value of its own, jpeg needs a quality, and 0 and 101
    // are the first values outside its range on either side.
    const std::vector<Case> cases = {
        {"export_start", Json{{"filter", Json::object()}, {"dest", dest}, {"structure", "Flat"}},
         "invalid args `structure` for command `export_start`: unknown variant `Flat`"},
        {"export_start", Json{{"filter", Json::object()}, {"dest", dest}, {"structure", Json{{"flat", nullptr}, {"year_month", nullptr}}}},
         "invalid args `structure` for command `export_start`"},
        {"export_start", Json{{"filter", Json::object()}, {"dest", dest}, {"structure", Json{{"mirror_source", 1}}}},
         "invalid args `structure` for command `export_start`"},
        {"export_format_start", Json{{"filter", Json::object()}, {"dest", dest}, {"format", Json{{"kind", "jpeg"}}}, {"structure", "flat"}},
         "invalid args `format` for command `export_format_start`: missing field `quality`"},
        {"export_format_start", Json{{"filter", Json::object()}, {"dest", dest}, {"format", Json{{"kind", "gif"}}}, {"structure", "flat"}},
         "invalid args `format` for command `export_format_start`: unknown variant `gif`"},
        {"export_format_start", Json{{"filter", Json::object()}, {"dest", dest}, {"format", Json{{"kind", "jpeg"}, {"quality", 0}}}, {"structure", "flat"}},
         "Quality must be between 1 and 100."},
        {"export_format_start", Json{{"filter", Json::object()}, {"dest", dest}, {"format", Json{{"kind", "webp_lossy"}, {"quality", 101}}}, {"structure", "flat"}},
         "Quality must be between 1 and 100."},
        {"catalog_export", Json{{"dest", dest}, {"format", "CSV"}}, "invalid args `format` for command `catalog_export`"},
        {"catalog_export", Json{{"dest", "relative"}, {"format", "csv"}}, export_files::kNotFullPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto a = page.call(c.command, c.args);
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().starts_with(c.starts_with)) << a.error();
    }
    // The fixture never made out, so its absence shows that the arguments are judged before the
    // destination is created.
    EXPECT_FALSE(fs::exists(lib.out));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    // The one-key object form is read, and png ignores a stray quality.
    EXPECT_EQ(export_files::structure_from_arg(Json{{"year_month", nullptr}}).value(), ExportStructure::YearMonth);
    EXPECT_EQ(export_format::format_from_value(Json{{"kind", "png"}, {"quality", 50}})->kind, export_format::Kind::Png);
}

// ---- the folder structure ---------------------------------------------------------------

TEST(ExportStructureRule, SubfoldersNeverLeaveTheDestination) {
    struct Case {
        ExportStructure s;
        int64_t year, month;
        std::string source, rel, want;
        const char* layout = nullptr;  // the library's layout setting; none is the default
        std::string taken_at = "2021-03-17 10:00:00";
    };
    // Builds a source path 30 folders deep and the result expected of it. The D of the drive and
    // d1 to d23 make 24 parts, and the deeper folders are left out.
    std::string deep;
    for (int i = 1; i <= 30; ++i) deep += fmt::format("/d{}", i);
    std::string deep_want = "D";
    for (int i = 1; i <= 23; ++i) deep_want += fmt::format("/d{}", i);
    // Dates out of range are forced into it rather than refused: month 0 becomes 01, month 13
    // becomes 12 and year -5 becomes 0000. An empty taken_at gives day 01. In a mirrored source
    // the . and .. parts are dropped without being resolved, so /a/../../etc/./x/ gives a/etc/x,
    // and ? and : within a name turn into _. A blank source falls back on the folder of the
    // library path.
    const std::vector<Case> cases = {
        {ExportStructure::Flat, 2021, 3, "/x/y.jpg", "2021/y.jpg", ""},
        // Year / month is the dated folder the library itself files into.
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021/03 MAR"},
        {ExportStructure::YearMonth, 987, 0, "", "", "0987/01 JAN"},
        {ExportStructure::YearMonth, 2021, 13, "", "", "2021/12 DEC"},
        {ExportStructure::YearMonth, -5, 3, "", "", "0000/03 MAR"},
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021/03", "yyyy_mm"},
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021/MAR", "yyyy_mmm"},
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021/03 MAR/17", "yyyy_mm_mmm_dd"},
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021/03/01", "yyyy_mm_dd", ""},
        {ExportStructure::YearMonth, 2021, 3, "", "", "2021", "yyyy"},
        {ExportStructure::MirrorSource, 0, 0, "D:\\DCIM\\100CANON\\IMG_0001.JPG", "", "D/DCIM/100CANON"},
        {ExportStructure::MirrorSource, 0, 0, "/media/me/card/DCIM/IMG.JPG", "", "media/me/card/DCIM"},
        {ExportStructure::MirrorSource, 0, 0, "/a/../../etc/./x/IMG.JPG", "", "a/etc/x"},
        {ExportStructure::MirrorSource, 0, 0, "..\\..\\IMG.JPG", "", ""},
        {ExportStructure::MirrorSource, 0, 0, "/what?/a:b/IMG.JPG", "", "what_/a_b"},
        {ExportStructure::MirrorSource, 0, 0, "   ", "2021/03 MAR/IMG.JPG", "2021/03 MAR"},
        {ExportStructure::MirrorSource, 0, 0, "", "IMG.JPG", ""},
        {ExportStructure::MirrorSource, 0, 0, "D:" + deep + "/IMG.JPG", "", deep_want},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " | " + c.rel);
        // A row without a layout passes an empty optional, which stands for a setting that was
        // never made, and not an empty string.
        const auto layout =
            organize::LibraryLayout::parse(c.layout ? std::optional<std::string>(c.layout) : std::nullopt);
        const fs::path got =
            export_files::structure_subfolder(c.s, layout, {c.year, c.month, c.taken_at}, c.source, c.rel);
        EXPECT_EQ(got.generic_string(), c.want);
        // Checked part by part besides the expected text, so that a row added later with a wrong
        // expectation still cannot accept a way out of the destination.
        for (const auto& part : got) EXPECT_NE(part, "..");
        EXPECT_FALSE(got.is_absolute());
    }
}

// ---- small text rules ---------------------------------------------------------------------

TEST(ExportText, CsvCellsNumbersAndTheCappedErrorList) {
    // Spreadsheets may run a cell that begins with =, +, -, @ or a tab as a formula, so such text
    // gets an apostrophe in front. Quoting comes after that and encloses the apostrophe: -1,5 is
    // quoted for its comma and becomes "'-1,5".
    const std::vector<std::pair<std::string, std::string>> cells = {
        {"", ""},
        {"plain", "plain"},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"-1,5", "\"'-1,5\""},
        {"@x", "'@x"},
        {"+1", "'+1"},
        {"\tx", "'\tx"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
    };
    for (const auto& [in, want] : cells) EXPECT_EQ(catalog_export::csv_field(in), want) << in;
    // Each row holds a value, its CSV text and its JSON text. The CSV writes the digits out
    // without an exponent, for programs that would read one as text. The JSON keeps .0 on whole
    // numbers and uses an exponent for 1e-6 and 1e16, while 0.0001 stays plain. Minus zero keeps
    // its sign in both.
    const std::vector<std::tuple<double, std::string, std::string>> numbers = {
        {50.0, "50", "50.0"},   {0.0, "0", "0.0"},         {-0.0, "-0", "-0.0"},
        {0.0001, "0.0001", "0.0001"}, {1e-6, "0.000001", "1e-6"}, {1e-7, "0.0000001", "1e-7"},
        {1e16, "10000000000000000", "1e16"}, {1.5e20, "150000000000000000000", "1.5e20"}, {2.8, "2.8", "2.8"},
    };
    for (const auto& [v, csv, json] : numbers) {
        EXPECT_EQ(catalog_export::csv_number(v), csv) << v;
        EXPECT_EQ(catalog_export::json_number(v), json) << v;
    }
    // Only a JSON array made of strings counts as a keyword list, with blanks around it allowed.
    // Other text gives no list at all, not a list of one: in the golden catalog further down the
    // keywords 'plain' come out empty.
    EXPECT_EQ(catalog_export::parse_keyword_list(" [\"a\",\"b\"] "), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(catalog_export::parse_keyword_list("a, b"));
    EXPECT_FALSE(catalog_export::parse_keyword_list("[\"a\", 1]"));

    std::vector<std::string> errors;
    uint64_t count = 0;
    // Of 150 messages the first 100 are kept and entry 101 is a single note that others were left
    // out. The count goes on to 150, so the true number of failures is not lost with the texts.
    for (int i = 1; i <= 150; ++i) export_files::push_error_capped(errors, count, fmt::format("e{}", i));
    EXPECT_EQ(count, 150u);
    ASSERT_EQ(errors.size(), 101u);
    EXPECT_EQ(errors[99], "e100");
    EXPECT_EQ(errors[100], export_files::kErrorsOmitted);
}

TEST(ExportManifestFile, FlushKeepsLinesOnFailureAndNeverCreatesAnEmptyFile) {
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path();
    // Makes the folder and opens it, because a manifest is written through a held folder and not
    // through its path. A failed open is reported and yields an empty HeldFolder, so that the
    // lambda still has something to return.
    const auto hold = [](const fs::path& folder) {
        fs::create_directories(folder);
        auto held = library::HeldFolder::open(folder);
        EXPECT_TRUE(held) << folder;
        return std::make_shared<const library::HeldFolder>(held ? std::move(*held) : library::HeldFolder());
    };
    export_files::ExportManifest m{dir / "m.csv", hold(dir), "m.csv", {}};
    // With no line pending a flush succeeds without touching the disk.
    ASSERT_TRUE(export_files::flush_manifest(m));
    EXPECT_FALSE(fs::exists(dir / "m.csv"));
    // This only queues the line; nothing reaches the disk before the next flush.
    export_files::push_manifest_row(m, dir / "a,b.jpg", 7, "=x.jpg", "jpeg", 12, "written");
    // A folder gone from under the held descriptor takes no new file.
    m.folder = hold(dir / "gone");
    // The descriptor stays valid after its folder is removed, but the system refuses new entries
    // in it. That makes the flush fail for root as well, which a folder without write permission
    // would not.
    fs::remove(dir / "gone");
    EXPECT_FALSE(export_files::flush_manifest(m));
    // A line leaves the queue only once it is written, so the next flush into a working folder
    // puts it down, and puts it down once.
    EXPECT_EQ(m.pending.size(), 1u);
    m.folder = hold(dir);
    ASSERT_TRUE(export_files::flush_manifest(m));
    // Shows the cell rules working in a manifest: the path is quoted for its comma, =x.jpg gets an
    // apostrophe, and the line ends in CRLF.
    EXPECT_EQ(slurp(dir / "m.csv"), fmt::format("\"{}\",7,'=x.jpg,jpeg,12,written\r\n", (dir / "a,b.jpg").string()));
    // An existing file of the manifest's name is a user's: a numbered name is taken instead.
    spit(dir / "orrerium-export-5.csv", "mine");
    auto made = export_files::create_manifest(hold(dir), "orrerium-export-5.csv", "h\r\n");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path.filename(), "orrerium-export-5_0001.csv");
    EXPECT_EQ(slurp(dir / "orrerium-export-5.csv"), "mine");
    EXPECT_EQ(slurp(made->path), "h\r\n");
}

// ---- export of originals ------------------------------------------------------------------

// "Year / month" lays the export out as the vault lays out its own dated folders, whichever
// layout the library uses.
TEST(ExportOriginals, YearMonthFollowsTheLibrarysLayout) {
    for (const auto& [layout, folder] : std::vector<std::pair<std::string, std::string>>{
             {"yyyy_mm_mmm", "2021/03 MAR"}, {"yyyy_mm_mmm_dd", "2021/03 MAR/01"}, {"yyyy_mm", "2021/03"}}) {
        SCOPED_TRACE(layout);
        ExportLibrary lib;
        JobCommands page(lib);
        auto s = lib.state.settings_copy();
        s.library_layout = layout;
        lib.state.replace_settings(s);
        // photo() stores taken_at as 2021-03-01, which is where the day folder 01 of the second
        // layout comes from. The file lies in a folder of the same name in the library, but the
        // export's folder is built from the date and the layout.
        lib.photo(1, "Photographs/Originals/" + folder + "/IMG_0001.JPG", "first photo");
        const Json args{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "year_month"}};
        int64_t id = 0;
        const Json p = lib.run(page, "export_start", args, &id);
        EXPECT_EQ(lib.job_state(id), "done");
        EXPECT_EQ(p["files_copied"], 1);
        EXPECT_EQ(slurp(lib.out / folder / "IMG_0001.JPG"), "first photo");
    }
}

TEST(ExportOriginals, CopiesByteForByteWritesTheManifestAndFindsEverythingOnTheSecondRun) {
    ExportLibrary lib;
    JobCommands page(lib);
    // Photos 1 and 2 share a name and, with folders by month, the folder too. The user's file will
    // hold the plain name there, so the copies take _0001 and _0002 in the order of their ids.
    lib.photo(1, "2021/a/IMG_0001.JPG", "first photo");
    lib.photo(2, "2021/b/IMG_0001.JPG", "second photo, other bytes");
    lib.photo(3, "2021/c.png", "third", 2020, 12);
    // The comma makes the manifest quote this name, but it gets no apostrophe, because the = is
    // not its first character.
    lib.exec("UPDATE photos SET original_name='x,=y.png' WHERE id=3");
    // A video without a file on disk. files_total stays at 3 below, so an export with an empty
    // filter does not take it in.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
             "VALUES (4, 'h4', 3, '2021-03-01', 2021, 3, '2021/v.mp4', 'v.mp4', 1)");
    // A user's file of the first photo's name, with other content, stays as it is.
    spit(lib.out / "2021/03 MAR/IMG_0001.JPG", "the user's own file");

    int64_t id = 0;
    const Json args{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "year_month"}};
    Json p = lib.run(page, "export_start", args, &id);
    EXPECT_EQ(lib.job_state(id), "done");
    EXPECT_EQ(p["files_total"], 3);
    EXPECT_EQ(p["files_copied"], 3);
    EXPECT_EQ(p["files_already_present"], 0);
    // The lengths of the three photos' contents. The user's file, which already lay in the folder,
    // adds nothing.
    EXPECT_EQ(p["bytes_copied"], 11 + 25 + 5);
    EXPECT_EQ(slurp(lib.out / "2021/03 MAR/IMG_0001.JPG"), "the user's own file");
    EXPECT_EQ(slurp(lib.out / "2021/03 MAR/IMG_0001_0001.JPG"), "first photo");
    EXPECT_EQ(slurp(lib.out / "2021/03 MAR/IMG_0001_0002.JPG"), "second photo, other bytes");
    EXPECT_EQ(slurp(lib.out / "2020/12 DEC/x,=y.png"), "third");
    const fs::path manifest = lib.out / fmt::format("orrerium-export-{}.csv", id);
    EXPECT_EQ(p["manifest_path"], manifest.string());
    const std::string text = slurp(manifest);
    const std::string header = "exported_path,source_photo_id,original_name,hash,bytes,status\r\n";
    ASSERT_TRUE(text.starts_with(header)) << text;
    // The hashes are computed anew from the contents, because the manifest lists what was really
    // exported: the hash column of these rows holds nothing but h1, h2 and h3.
    auto blake = [](const std::string& s) {
        platform::Blake3 h;
        h.update(s);
        return h.hex();
    };
    const std::string want =
        header +
        fmt::format("{},1,IMG_0001.JPG,{},11,copied\r\n", (lib.out / "2021/03 MAR/IMG_0001_0001.JPG").string(), blake("first photo")) +
        fmt::format("{},2,IMG_0001.JPG,{},25,copied\r\n", (lib.out / "2021/03 MAR/IMG_0001_0002.JPG").string(),
                    blake("second photo, other bytes")) +
        fmt::format("\"{}\",3,\"x,=y.png\",{},5,copied\r\n", (lib.out / "2020/12 DEC/x,=y.png").string(), blake("third"));
    EXPECT_EQ(text, want);
    // No temporary file is left anywhere below the destination.
    for (const auto& e : fs::recursive_directory_iterator(lib.out))
        EXPECT_FALSE(e.path().filename().string().starts_with(".qz_")) << e.path();

    // Second run: everything already there, listed with the first run's paths and hashes,
    // in a manifest of its own that overwrites nothing.
    spit(lib.out / fmt::format("orrerium-export-{}.csv", id + 1), "a user's file of that name");
    // Job ids follow one another, so the id + 1 used above is the id this run will get, and the
    // manifest name it wants is already taken.
    int64_t id2 = 0;
    Json p2 = lib.run(page, "export_start", args, &id2);
    EXPECT_EQ(lib.job_state(id2), "done");
    EXPECT_EQ(p2["files_copied"], 0);
    EXPECT_EQ(p2["files_already_present"], 3);
    EXPECT_EQ(slurp(lib.out / fmt::format("orrerium-export-{}.csv", id2)), "a user's file of that name");
    const fs::path manifest2 = lib.out / fmt::format("orrerium-export-{}_0001.csv", id2);
    EXPECT_EQ(p2["manifest_path"], manifest2.string());
    std::string want2 = want;
    // The expected second manifest is the first one with another status in each line, so the
    // numbered paths must be found again and not the plain name tried anew. 9 is the length of
    // ",copied" with its CRLF, and the new text does not contain the one searched for, so the loop
    // ends.
    for (std::size_t at; (at = want2.find(",copied\r\n")) != std::string::npos;)
        want2.replace(at, 9, ",already_present\r\n");
    EXPECT_EQ(slurp(manifest2), want2);
    EXPECT_EQ(slurp(manifest), want);
}

TEST(ExportOriginals, EveryMissingSourceFailsTheJobSayingNothingWasLost) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.photo(1, "2021/a.jpg", "a");
    fs::remove(lib.root / "2021/a.jpg");
    // A linked RAW whose original_abs_path is not set. There is no path to name, so the second
    // error below ends right after its colon.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked) "
             "VALUES (2, 'h2', 1, '2021-03-01', 2021, 3, '2021/b.nef', 'b.nef', 1)");
    int64_t id = 0;
    Json p = lib.run(page, "export_start",
                     Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
    EXPECT_EQ(lib.job_state(id), "failed");
    // A job in which no file at all could be done is failed. One that succeeds for some photos
    // ends as done and lists the errors, as the test with the stranger's file shows further down.
    EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", id)),
              "Nothing could be done: all 2 files failed. Nothing was lost \u2014 see the details below for why, fix "
              "it, and press Resume.");
    EXPECT_EQ(p["files_missing_source"], 2);
    EXPECT_EQ(p["errors"][1], "source file missing: ");
}

// Takes the place of the reporter a running job is given, so that write_export can be called
// directly with a WaitPolicy and flags of the test's choosing.
struct NullReporter {
    jobs::ProgressReporter reporter{"export", 0, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock()};
};

TEST(ExportOriginals, ADestinationThatCannotBeMadeWaitsThenPausesWithItsReason) {
    ExportLibrary lib;
    lib.photo(1, "2021/a.jpg", "a");
    // blocker is a file, so blocker/out cannot be created however often it is tried, and not by
    // root either.
    spit(lib.dir / "blocker", "a file where the folder should be");
    const fs::path dest = lib.dir / "blocker" / "out";
    auto conn = lib.catalog();
    NullReporter r;
    const auto t0 = std::chrono::steady_clock::now();
    // The policy gives the first delay, the longest delay and the number of waits; the delay
    // doubles until it meets the limit. When the waits are used up the run ends as Paused and not
    // as failed, so it can be taken up again once the folder can be reached.
    auto outcome = export_copy::write_export(conn, lib.root, lib.state.settings_copy(), {}, dest, ExportStructure::Flat, 9,
                                             export_copy::WaitPolicy{std::chrono::milliseconds(5),
                                                                     std::chrono::milliseconds(20), 4},
                                             core::make_flag(), core::make_flag(), r.reporter);
    EXPECT_EQ(outcome.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(outcome.progress["phase"], "paused");
    EXPECT_EQ(outcome.progress["paused_reason"], export_copy::unreachable_reason(dest));
    // 5 + 10 + 20 + 20 ms of waiting, not the program's minute.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));

    // Pausing while it waits ends at once, with no reason of its own.
    auto pause = core::make_flag(true);
    // The pause flag is raised before the call, so the run must notice it without sitting out the
    // default policy's much longer waits. The reason stays null so that a pause somebody asked for
    // is not shown as trouble with the destination.
    auto paused = export_copy::write_export(conn, lib.root, lib.state.settings_copy(), {}, dest, ExportStructure::Flat, 9,
                                            export_copy::WaitPolicy{},
                                            core::make_flag(), pause, r.reporter);
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_TRUE(paused.progress["paused_reason"].is_null());
}

// A destination on a file system the test mounts and takes away mid-run: the run must not
// write on into the empty mount point left on the system disk.
TEST(ExportOriginals, ADestinationUnmountedMidRunPausesWithItsReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; run the tests as root to cover this";
    ExportLibrary lib;
    // 400 photos of 200,000 bytes make 80 MB. That fits the 200 MB file system below, so the run
    // cannot stop for lack of room, and it takes long enough for the unmount to land in the
    // middle.
    for (int i = 1; i <= 400; ++i) lib.photo(i, fmt::format("2021/p{}.jpg", i), std::string(200000, char('a' + i % 26)));
    const fs::path mnt = lib.dir / "mnt";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=200m") != 0)
        GTEST_SKIP() << "could not mount a tmpfs (" << std::strerror(errno) << "); this run cannot cover it";
    auto conn = lib.catalog();
    NullReporter r;
    std::atomic<bool> unmounted{false};
    // Waits for the 50th copy so that the file system goes while copies are under way. After 2000
    // × 2 ms = 4 s it stops waiting and unmounts whatever has been copied.
    std::thread taker([&] {
        for (int i = 0; i < 2000 && !fs::exists(mnt / "out" / "p50.jpg"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // MNT_DETACH takes the mount away at once although the export has a folder open on it; a
        // plain unmount would be refused as busy.
        unmounted = ::umount2(mnt.c_str(), MNT_DETACH) == 0;
    });
    auto outcome = export_copy::write_export(conn, lib.root, lib.state.settings_copy(), {}, mnt / "out",
                                             ExportStructure::Flat, 1,
                                             export_copy::WaitPolicy{std::chrono::milliseconds(5),
                                                                     std::chrono::milliseconds(10), 3},
                                             core::make_flag(), core::make_flag(), r.reporter);
    // The thread uses mnt and unmounted by reference, and unmounted is final only once it has
    // ended.
    taker.join();
    ASSERT_TRUE(unmounted);
    EXPECT_EQ(outcome.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(outcome.progress["paused_reason"], export_copy::unreachable_reason(mnt / "out"));
    // With all 400 copied the unmount would have come too late and the test would have shown
    // nothing.
    EXPECT_LT(outcome.progress["files_copied"].get<int>(), 400);
    // Nothing landed on the disk under the mount point.
    EXPECT_FALSE(fs::exists(mnt / "out" / "p400.jpg"));
}

// Every file below `dir` whose name is a temporary one of the exports.
std::vector<std::string> temporaries(const fs::path& dir) {
    // Looks for both forms of temporary name, the .qz_ prefix and the staging form. A directory
    // walk has no fixed order, so callers that expect more than one name sort the result first.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (const std::string name = e.path().filename().string();
            name.starts_with(".qz_") || own_file::is_staging_name(name))
            out.push_back(e.path().string());
    return out;
}

// Raises the stop flag at the first progress report of `phase`, which an export sends right
// after its first photo (or, for the catalog, at its first counted rows).
void stop_at_first(JobLibrary& lib, const std::string& phase, int64_t rows = -1) {
    // Reports that are not about a running job, or that belong to another phase, are passed over.
    // With rows below 0 the count is not looked at. The hook stays installed after the stop and
    // raises the flag again at later matches, which changes nothing. It holds lib by reference,
    // and callers clear it after the run.
    lib.host.on_emit = [&lib, phase, rows](std::string_view event, const Json& p) {
        if (event != "job_progress" || p["state"] != "running") return;
        if (p["detail"].value("phase", "") != phase) return;
        if (rows >= 0 && p["done"] != rows) return;
        lib.state.stop_requested->store(true);
    };
}

TEST(ExportOriginals, AStopKeepsWhatWasCopiedListedAndLeavesNoTemporaryFile) {
    ExportLibrary lib;
    JobCommands page(lib);
    for (int i = 1; i <= 3; ++i) lib.photo(i, fmt::format("2021/p{}.jpg", i), std::string(1000 * i, 'p'));
    stop_at_first(lib, "copying");
    int64_t id = 0;
    Json p = lib.run(page, "export_start",
                     Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
    lib.host.on_emit = nullptr;
    EXPECT_EQ(lib.job_state(id), "cancelled");
    EXPECT_EQ(p["phase"], "cancelled");
    EXPECT_EQ(p["stopped_early"], true);
    // The name of the file being worked on is emptied at the end, so a stopped job does not look
    // as if it were still busy with one.
    EXPECT_EQ(p["current"], "");
    EXPECT_EQ(p["files_copied"], 1);
    // The line of the one copied file reached the manifest before the job ended.
    const std::string manifest = slurp(p["manifest_path"].get<std::string>());
    // Two line ends: the header and the single photo copied before the stop.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
    EXPECT_NE(manifest.find("p1.jpg"), std::string::npos);
    EXPECT_EQ(temporaries(lib.out), std::vector<std::string>{});
}

TEST(ExportOriginals, TheAlreadyPresentSearchEndsAtTheFirstFreeName) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.photo(1, "2021/IMG.JPG", "the photo");
    spit(lib.out / "IMG.JPG", "someone else's");
    spit(lib.out / "IMG_0002.JPG", "the photo");  // beyond the gap: not looked at
    int64_t id = 0;
    // IMG.JPG holds other content and IMG_0001.JPG is free, so the search ends there and the photo
    // is copied to that name, although an equal file lies at IMG_0002.JPG. Copies made by one
    // export follow each other without gaps, so looking further would mean reading files for
    // little gain.
    Json p = lib.run(page, "export_start",
                     Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
    EXPECT_EQ(p["files_already_present"], 0);
    EXPECT_EQ(p["files_copied"], 1);
    EXPECT_EQ(slurp(lib.out / "IMG_0001.JPG"), "the photo");
    EXPECT_EQ(slurp(lib.out / "IMG.JPG"), "someone else's");
}

// Files another program put at names of the forms an export copies a photo under first (an
// earlier version's temporary, the run's own form with a token of its own) are not the run's:
// they stay as they are, and the photo is copied all the same, a name of the longest the
// library gives included.
TEST(ExportOriginals, FilesAtTemporaryLikeNamesStayAndThePhotoIsCopiedStill) {
    // 196 letters and the extension make 200 characters, and _0001 brings the final name to 205.
    // The temporary name adds its own parts to that and still has to stay within the 255 bytes
    // Linux file systems commonly allow.
    const std::string longest = std::string(196, 'n') + ".JPG";
    for (const std::string& name : {std::string("IMG.JPG"), longest}) {
        SCOPED_TRACE(name.size());
        ExportLibrary lib;
        JobCommands page(lib);
        lib.photo(1, "2021/" + name, "the photo");
        // The photo's name taken too: the copy goes under a numbered one, its longest form.
        spit(lib.out / name, "someone else's photo");
        // The first name uses this process's id and the first 40 characters of the photo's name,
        // the second a token fixed here. The run chooses its own token, so it can tell by that,
        // and not by the form of a name, which temporary it may remove.
        const std::vector<fs::path> squatters = {
            lib.out / fmt::format(".qz_{}.{}-1.partial", name.substr(0, 40), ::getpid()),
            own_file::staging_path(lib.out / name, "0123456789abcdef0123456789abcdef"),
        };
        for (const auto& s : squatters) spit(s, "someone else's file");
        int64_t id = 0;
        Json p = lib.run(page, "export_start",
                         Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
        EXPECT_EQ(lib.job_state(id), "done");
        EXPECT_EQ(p["files_copied"], 1);
        EXPECT_EQ(p["error_count"], 0) << p["errors"].dump();
        // The last four characters are the extension, and the number goes in front of it.
        const std::string numbered = name.substr(0, name.size() - 4) + "_0001.JPG";
        EXPECT_EQ(slurp(lib.out / numbered), "the photo");
        EXPECT_EQ(slurp(lib.out / name), "someone else's photo");
        std::vector<std::string> left;
        for (const auto& s : squatters) {
            EXPECT_EQ(slurp(s), "someone else's file");
            left.push_back(s.string());
        }
        // The two files laid here must be the only temporary names left: the run's own is gone and
        // the others are untouched. Both lists are sorted because the walk gives no fixed order.
        std::vector<std::string> found = temporaries(lib.out);
        std::sort(found.begin(), found.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(found, left);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
    }
}

// A temporary an export gives up goes only as the file it wrote: another file that took the
// name since (the first removed, or renamed aside, by another program) stays, and the export
// is told so.
TEST(ExportOriginals, AnUnplacedTemporaryGoesOnlyAsTheFileTheRunWrote) {
    const testing_support::TempDir dir;
    auto held = library::HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    const export_files::Folder folder = std::make_shared<const library::HeldFolder>(std::move(*held));
    // Either nobody interferes, or the name changes hands before remove() is called, or the file
    // is replaced inside remove() just before it goes. A check followed by a plain delete would
    // pass the second course and fail the third.
    enum class Meanwhile { Nothing, AnotherTookTheName, ReplacedInTheInstant };
    for (const auto meanwhile : {Meanwhile::Nothing, Meanwhile::AnotherTookTheName, Meanwhile::ReplacedInTheInstant}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        const std::string name = own_file::staging_path("a.jpg", "0123456789abcdef0123456789abcdef").string();
        const fs::path at = dir.path() / name;
        spit(at, "the export's bytes");
        // The guard gets the identity of the file just written, since the name alone cannot tell
        // it from another file put there later.
        const auto made = own_file::identity_of(at);
        ASSERT_TRUE(made);
        export_files::PartialOutputGuard guard;
        guard.arm(folder, name, *made);
        if (meanwhile == Meanwhile::AnotherTookTheName) {
            fs::remove(at);
            spit(at, "someone else's");
        }
        // An optional, so that the hook is installed in one of the rounds only and is gone again
        // when that round ends.
        std::optional<file_acts::BeforeRemovalForTests> between;
        if (meanwhile == Meanwhile::ReplacedInTheInstant)
            between.emplace([&](const fs::path& going) {
                fs::remove(going);
                spit(going, "someone else's");
            });
        // Nothing is returned when the file was removed, and otherwise a sentence that names the
        // file left in place. The guard is disarmed in either case, so it has no claim on the name
        // afterwards.
        const auto left = guard.remove();
        EXPECT_FALSE(guard.armed());
        if (meanwhile == Meanwhile::Nothing) {
            EXPECT_FALSE(left);
            EXPECT_FALSE(fs::exists(at));
        } else {
            ASSERT_TRUE(left);
            EXPECT_NE(left->find(core::path_text(at)), std::string::npos) << *left;
            EXPECT_EQ(slurp(at), "someone else's");
            fs::remove(at);
        }
    }
    // Each round leaves the folder empty, so a file that remove() had moved aside under some other
    // name would show here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// An export's temporary whose removal the system refuses (a drive pulled out as the export gave
// it up) keeps its record once the export lets go of it, so the next launch removes that very
// file; one removed has its record ended with it.
TEST(ExportOriginals, AnUnplacedTemporaryWhoseRemovalFailedStaysRecorded) {
    // Registered before anything is recorded: recover_home further down has to know how to settle
    // a record of this kind.
    recorded_write::register_settler();
    // The value is the error the removal is made to meet: 0 lets it go through, and EIO is what a
    // failing drive gives.
    for (const int refused : {0, EIO}) {
        SCOPED_TRACE(refused);
        const testing_support::TempDir home, dir;
        // Directs the records of this round to a store below the temporary home, the one opened
        // further down, and away from the data of whoever runs the tests.
        const testing_support::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
        const fs::path library = home.path() / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        auto held = library::HeldFolder::open(dir.path());
        ASSERT_TRUE(held);
        const export_files::Folder folder = std::make_shared<const library::HeldFolder>(std::move(*held));
        // Creates the temporary and its record together, before any content is written. If the
        // program died right after this, the record would still lead the next launch to the file.
        auto record = recorded_write::Temporary::make(*folder, "a.jpg", O_RDWR);
        ASSERT_TRUE(record) << record.error();
        const fs::path at = dir.path() / record->name();
        ASSERT_EQ(::write(record->fd(), "encoded", 7), 7);
        ::close(record->fd());
        const auto made = own_file::identity_of(at);
        ASSERT_TRUE(made);
        {
            // The inner block matters: the guard takes the record over, and what becomes of the
            // record is settled when the guard goes at the closing brace. The store is read after
            // that.
            export_files::PartialOutputGuard guard;
            guard.arm(folder, record->name(), *made);
            guard.keep_record(std::move(*record));
            const file_acts::RemovalRefusedForTests refusing([&](const fs::path& going) { return going == at ? refused : 0; });
            // Nothing is reported in either round, not even for the refused removal: that one is
            // left to the record, which the next launch works from.
            EXPECT_FALSE(guard.remove());
        }
        auto store = move_intent::open_home_store(home.path() / "Orrerium");
        ASSERT_TRUE(store) << store.error();
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        // File and record must go together. A file left without its record would stay in the
        // user's folder for good, and a record without its file would give the next launch
        // something to settle that is no longer there.
        EXPECT_EQ(fs::exists(at), refused != 0);
        ASSERT_EQ(pending->size(), refused ? 1u : 0u);
        if (refused) {
            // Plays the next launch: it finds the one record, removes the file it names and ends
            // the record, so the store is empty afterwards.
            const auto settled = move_intent::recover_home(home.path() / "Orrerium");
            EXPECT_EQ(settled.completed, 1);
            EXPECT_FALSE(fs::exists(at));
            pending = move_intent::pending(*store);
            ASSERT_TRUE(pending);
            EXPECT_TRUE(pending->empty());
        }
        EXPECT_TRUE(fs::is_empty(dir.path()));
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

// Another program that, the moment a file appears at `at`, puts a second name of `target` there
// in its place; `swapped` once it has. Stops looking when dropped. Given a folder and a file's
// name instead, it waits for the first of the run's own temporaries for that file there (its
// name holds a token no one can foresee) and tells where it found it (`found`).
struct SwapWhenItAppears {
    // Atomic because the test's thread sets quit and may read swapped while the swapper runs.
    // found is a plain path, so it may be read only after stop(), or once swapped has been seen
    // true.
    std::atomic<bool> swapped{false}, quit{false};
    fs::path found;
    // Declared after the flags and found, because members are initialised in this order and the
    // thread starts using them as soon as it exists.
    std::thread swapper;
    SwapWhenItAppears(fs::path at, fs::path target)
        : SwapWhenItAppears([at = std::move(at)]() -> std::optional<fs::path> {
              std::error_code ec;
              if (fs::exists(at, ec)) return at;
              return std::nullopt;
          }, std::move(target)) {}
    SwapWhenItAppears(fs::path folder, std::string file, fs::path target)
        : SwapWhenItAppears([folder = std::move(folder), file = std::move(file)]() -> std::optional<fs::path> {
              std::error_code ec;
              // The destination may not exist when the looking begins. With the error code a
              // folder that cannot be opened is an empty range, and the next round looks again.
              for (const auto& e : fs::directory_iterator(folder, ec)) {
                  const std::string name = e.path().filename().string();
                  if (own_file::is_staging_name(name) && name.ends_with("-" + file)) return e.path();
              }
              return std::nullopt;
          }, std::move(target)) {}
    SwapWhenItAppears(std::function<std::optional<fs::path>()> look, fs::path target)
        : swapper([this, look = std::move(look), target = std::move(target)] {
              // Looks again without a pause, because the temporary name may exist for a very short
              // time. It returns after the first file found, so later temporaries are left alone.
              while (!quit) {
                  std::error_code ec;
                  if (const auto at = look()) {
                      // Only the result of the link matters: it fails if the old file is still at
                      // the name, so a failed removal shows there too. In that case swapped stays
                      // false and the test's own assertion reports it.
                      fs::remove(*at, ec);
                      fs::create_hard_link(target, *at, ec);
                      found = *at;
                      swapped = !ec;
                      return;
                  }
              }
          }) {}
    // Also covers a test left early by an ASSERT: destroying a std::thread that was not joined
    // ends the whole program. Calling stop() before this does no harm, as the second call finds
    // nothing left to join.
    ~SwapWhenItAppears() { stop(); }
    void stop() {
        quit = true;
        if (swapper.joinable()) swapper.join();
    }
};

// The copy is written under a temporary name and takes the photo's name at the end: a file put
// at the temporary's name while the copy is written (a second name of another library photo)
// never takes the photo's name in its stead, nor is it listed as the photo. The photo is said
// not exported, and the file put there stays where it was put.
TEST(ExportOriginals, AFileSwappedInForTheCopyNeverTakesThePhotosName) {
    ExportLibrary lib;
    JobCommands page(lib);
    // Long enough to copy that the swap lands while the copy is written.
    std::string big(48u << 20, '\0');
    // Block n of 4096 bytes begins with the byte n modulo 256, so the file is not one long run of
    // zeros and two neighbouring blocks that changed places would alter its content.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    lib.photo(1, "2021/big.tif", big);
    lib.photo(2, "2021/small.jpg", "the small photo");
    // Started before the job so that the temporary cannot come and go unseen. It reacts to the
    // temporary of big.tif alone, and the copy of small.jpg goes through undisturbed.
    SwapWhenItAppears other(lib.out, "big.tif", lib.root / "2021/small.jpg");
    int64_t id = 0;
    const Json p = lib.run(page, "export_start",
                           Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
    other.stop();
    // Guards the test itself: had the swap not landed while the copy was written, the checks below
    // would hold without proving anything.
    ASSERT_TRUE(other.swapped);
    const fs::path next = other.found;
    // The one file counted is small.jpg under its own name. big.tif was written in full, but to a
    // file that no longer has a name, so it must not be counted.
    EXPECT_EQ(p["files_copied"], 1) << p.dump();
    EXPECT_FALSE(fs::exists(lib.out / "big.tif"));
    EXPECT_EQ(slurp(next), "the small photo");
    EXPECT_EQ(slurp(lib.root / "2021/small.jpg"), "the small photo");
    const std::string manifest = slurp(p["manifest_path"].get<std::string>());
    EXPECT_EQ(manifest.find("big.tif"), std::string::npos) << manifest;
    ASSERT_EQ(p["errors"].size(), 1u) << p["errors"].dump();
    EXPECT_NE(p["errors"][0].get<std::string>().find("big.tif"), std::string::npos) << p["errors"].dump();
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// The manifest is written at the start and its lines appended later, by its name: a file put at
// that name in between (a second name of a library photo, a file of the user's) is never
// written into. The photo keeps its bytes, the other file stays as it was, and the run says its
// list could not be written.
TEST(ExportOriginals, AFilePutAtTheManifestsNameMidRunIsNeverWrittenInto) {
    enum class Put { SecondNameOfAPhoto, UsersFile };
    for (const Put put : {Put::SecondNameOfAPhoto, Put::UsersFile}) {
        SCOPED_TRACE(static_cast<int>(put));
        ExportLibrary lib;
        JobCommands page(lib);
        lib.photo(1, "2021/a.jpg", "the first photo");
        lib.photo(2, "2021/b.jpg", "the second photo");
        const fs::path users = lib.dir / "notes.txt";
        spit(users, "my notes");
        bool swapped = false;
        // Waits for the first copying report that carries a manifest path. By then the manifest
        // exists with its header, and the lines of the photos are still to be appended.
        lib.host.on_emit = [&](std::string_view event, const Json& e) {
            if (swapped || event != "job_progress" || e["detail"].value("phase", "") != "copying") return;
            const fs::path manifest = e["detail"].value("manifest_path", "");
            if (manifest.empty()) return;
            fs::remove(manifest);
            // The second name makes the manifest and the library's photo one and the same file, so
            // a line appended by name would end up in the photo itself.
            if (put == Put::SecondNameOfAPhoto) fs::create_hard_link(lib.root / "2021/a.jpg", manifest);
            else fs::copy_file(users, manifest);
            swapped = true;
        };
        int64_t id = 0;
        const Json p = lib.run(page, "export_start",
                               Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"structure", "flat"}}, &id);
        lib.host.on_emit = nullptr;
        ASSERT_TRUE(swapped);
        EXPECT_EQ(lib.job_state(id), "done");
        // Both photos reach the folder and only their list is lost, so the job ends as done with a
        // single error and not as failed.
        EXPECT_EQ(p["files_copied"], 2);
        const fs::path manifest = p["manifest_path"].get<std::string>();
        EXPECT_EQ(slurp(manifest), put == Put::SecondNameOfAPhoto ? "the first photo" : "my notes");
        EXPECT_EQ(slurp(lib.root / "2021/a.jpg"), "the first photo");
        ASSERT_EQ(p["errors"].size(), 1u) << p["errors"].dump();
        EXPECT_NE(p["errors"][0].get<std::string>().find(core::path_text(manifest)), std::string::npos)
            << p["errors"].dump();
        EXPECT_EQ(slurp(lib.out / "a.jpg"), "the first photo");
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
    }
}

TEST(ExportOriginals, AJobsOwnParametersAreReadWithTheirDefaults) {
    ExportLibrary lib;
    lib.photo(1, "2021/a.jpg", "a", 2019, 7);
    lib.photo(2, "2021/b.jpg", "b", 2020, 1);
    struct Case {
        Json params;
        std::string state, error;
    };
    // A job's stored parameters are read more leniently than the arguments of a command: an
    // unreadable filter or an unknown structure falls back on the default, where export_start
    // refuses it. The destination gets no such leniency, because a wrong one could lead into the
    // library.
    const std::vector<Case> cases = {
        // No filter and no structure: every photo, by year and month.
        {Json{{"dest", lib.out.string()}}, "done", ""},
        {Json{{"dest", lib.out.string()}, {"filter", "not a filter"}, {"structure", "sideways"}}, "done", ""},
        {Json{{"dest", 5}}, "failed", export_files::kChooseFolder},
        {Json{{"dest", lib.root.string()}}, "failed", export_files::kInsideLibrary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        // Both successful rounds write the same files. Left in place, those of the first would
        // count as already present and hide what the second does.
        fs::remove_all(lib.out);
        // Starts the job from its parameters, past the command and its argument checks, so a bad
        // destination shows up as a failed job and not as a refused start.
        auto id = jobs::start_job(lib.state, "export", c.params);
        ASSERT_TRUE(id) << id.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(*id), c.state);
        if (!c.error.empty()) {
            EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", *id)), c.error);
            continue;
        }
        // The rows say 2019/7 and 2020/1 while taken_at is in 2021 for both, so the folders come
        // from the year and month columns.
        EXPECT_EQ(slurp(lib.out / "2019/07 JUL/a.jpg"), "a");
        EXPECT_EQ(slurp(lib.out / "2020/01 JAN/b.jpg"), "b");
    }
}

// ---- re-encoding --------------------------------------------------------------------------

umbra::Picture picture(umbra::PixelLayout layout, uint32_t w = 6, uint32_t h = 4) {
    // The buffer gets exactly the size the layout asks for, since from_buffer is dereferenced at
    // the end without a check. A new layout has to work with the byte pattern below or get a fill
    // of its own.
    std::vector<uint8_t> data(*umbra::picture_bytes(w, h, layout));
    // Byte i is i × 37 + 11 modulo 256, so byte 7 is 270 - 256 = 14. Neighbouring channels differ
    // and alpha is not simply opaque, so a lost or swapped channel changes the picture.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    // The byte pattern read as floats would give wild magnitudes or NaN, so these layouts are
    // filled again with values from 0.0 to 0.9.
    if (layout == umbra::PixelLayout::Rgb32F || layout == umbra::PixelLayout::Rgba32F) {
        auto* f = reinterpret_cast<float*>(data.data());
        for (std::size_t i = 0; i < data.size() / 4; ++i) f[i] = static_cast<float>(i % 10) / 10.f;
    }
    return *umbra::Picture::from_buffer(w, h, layout, std::move(data));
}

// What libvips reads back from an encoded file. The defaults stand for a file that could not be
// loaded: 0 bands is a number no case expects.
struct Loaded {
    int bands = 0;
    VipsBandFormat format = VIPS_FORMAT_UCHAR;
    std::vector<uint8_t> icc;
};
// Checks the encoder through an independent reader instead of trusting the flags it returns. Bytes
// that libvips cannot open give the defaults, so the band count fails in the caller.
Loaded load(const std::vector<uint8_t>& bytes) {
    Loaded l;
    VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!im) return l;
    l.bands = vips_image_get_bands(im);
    l.format = vips_image_get_format(im);
    const void* data = nullptr;
    size_t size = 0;
    // The profile is looked for first, because a file without one is a valid result here. The blob
    // belongs to the image, so it is copied before the reference is given up.
    if (vips_image_get_typeof(im, VIPS_META_ICC_NAME) && vips_image_get_blob(im, VIPS_META_ICC_NAME, &data, &size) == 0)
        l.icc.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    g_object_unref(im);
    return l;
}

TEST(ExportReencoding, EachFormatKeepsOrDropsAlphaAndDepthAndCarriesTheSrgbProfile) {
    using L = umbra::PixelLayout;
    using K = export_format::Kind;
    struct Case {
        K kind;
        L in;
        int bands;
        VipsBandFormat format;
        bool alpha_dropped, reduced;
    };
    // bands counts the colour channels and alpha. JPEG has neither alpha nor more than 8 bits, PNG
    // and TIFF keep 16 bits, and WebP keeps alpha but only 8 bits. The Rgb32F row comes out with 4
    // bands although its source has no alpha, which is no reason to set alpha_dropped.
    const std::vector<Case> cases = {
        {K::Jpeg, L::Rgba8, 3, VIPS_FORMAT_UCHAR, true, false},
        {K::Jpeg, L::Rgb16, 3, VIPS_FORMAT_UCHAR, false, true},
        {K::Png, L::Rgba8, 4, VIPS_FORMAT_UCHAR, false, false},
        {K::Png, L::Rgb16, 3, VIPS_FORMAT_USHORT, false, false},
        {K::Png, L::La16, 2, VIPS_FORMAT_USHORT, false, false},
        {K::Png, L::Rgb32F, 4, VIPS_FORMAT_UCHAR, false, true},
        {K::Tiff, L::Rgba16, 4, VIPS_FORMAT_USHORT, false, false},
        {K::Tiff, L::L8, 1, VIPS_FORMAT_UCHAR, false, false},
        {K::WebpLossless, L::Rgba16, 4, VIPS_FORMAT_UCHAR, false, true},
        {K::WebpLossless, L::Rgb8, 3, VIPS_FORMAT_UCHAR, false, false},
        {K::WebpLossy, L::Rgba8, 4, VIPS_FORMAT_UCHAR, false, false},
        {K::WebpLossy, L::Rgb16, 3, VIPS_FORMAT_UCHAR, false, true},
    };
    const auto srgb = fullcopy::srgb_icc_profile();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from layout {}", export_format::kind_name(c.kind), static_cast<int>(c.in)));
        auto e = export_format::encode(picture(c.in), c.kind, 90);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->alpha_dropped, c.alpha_dropped);
        EXPECT_EQ(e->depth_reduced, c.reduced);
        const Loaded l = load(e->bytes);
        EXPECT_EQ(l.bands, c.bands);
        EXPECT_EQ(l.format, c.format);
        // PNG cannot carry an RGB profile on a grey picture; grey stays grey, without one.
        const bool grey = c.in == L::L8 || c.in == L::La8 || c.in == L::L16 || c.in == L::La16;
        if (c.kind == K::Png && grey) EXPECT_TRUE(l.icc.empty());
        else EXPECT_EQ(l.icc, srgb);
    }
}

TEST(ExportReencoding, LossyWebpChunksComeInTheirOrderWithTheProfileFlag) {
    for (auto layout : {umbra::PixelLayout::Rgb8, umbra::PixelLayout::Rgba8}) {
        auto e = export_format::encode(picture(layout, 17, 9), export_format::Kind::WebpLossy, 80);
        ASSERT_TRUE(e) << e.error();
        const auto& b = e->bytes;
        // 12 bytes of RIFF header, 8 of the first chunk's header and its 10 of content: the reads
        // below go that far without checking again.
        ASSERT_GE(b.size(), 30u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WEBP");
        // The size is little-endian and counts what follows the tag and the size field, hence the
        // - 8. The top byte is widened before its shift because a shift by 24 in a signed int
        // could reach the sign bit.
        const uint32_t riff = b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24;
        EXPECT_EQ(riff, b.size() - 8);
        std::vector<std::string> chunks;
        std::size_t at = 12;
        // Steps from chunk to chunk by the sizes in the file, as a reader does, so one wrong size
        // throws off everything after it.
        while (at + 8 <= b.size()) {
            const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | uint32_t(b[at + 7]) << 24;
            chunks.emplace_back(b.begin() + at, b.begin() + at + 4);
            if (chunks.size() == 1) {
                EXPECT_EQ(size, 10u);
                // 0x20 is the flag for an ICC profile in the VP8X chunk. A reader that goes by the
                // flags would pass over the ICCP chunk if it were not set.
                EXPECT_TRUE(b[at + 8] & 0x20);
                // Width and height are stored as 24-bit little-endian numbers less one: a width of
                // 17 stands in the file as 16.
                const uint32_t w = (b[at + 12] | b[at + 13] << 8 | b[at + 14] << 16) + 1;
                const uint32_t h = (b[at + 15] | b[at + 16] << 8 | b[at + 17] << 16) + 1;
                EXPECT_EQ(w, 17u);
                EXPECT_EQ(h, 9u);
            }
            // A chunk of odd size is followed by one pad byte that its size leaves out, so 7 bytes
            // of content take up 8. Ending exactly at the end of the file shows that each size and
            // each pad is right.
            at += 8 + size + (size & 1);
        }
        EXPECT_EQ(at, b.size());
        // At least these three: with alpha, a chunk for it may stand between the profile and the
        // picture, so the picture is looked for at the end and not at index 2.
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[0], "VP8X");
        EXPECT_EQ(chunks[1], "ICCP");
        EXPECT_EQ(chunks.back(), "VP8 ");
    }
}

TEST(ExportReencoding, PreparedPixelsAreUprightAndAdobeRgbIsConvertedKeepingAlpha) {
    bool reduced = false;
    // Orientation 6 is a quarter turn, so 6 × 4 comes out as 4 × 6. Turning moves pixels without
    // changing their depth. The three calls share the flag, and it is still false before the last
    // one, so the true at the end comes from the conversion there.
    auto tall = export_format::prepare_pixels(picture(umbra::PixelLayout::Rgb8, 6, 4), 6, std::nullopt, std::nullopt,
                                              reduced);
    EXPECT_EQ(tall.width, 4u);
    EXPECT_EQ(tall.height, 6u);
    EXPECT_FALSE(reduced);
    // No profile and no note: left as it is.
    auto same = export_format::prepare_pixels(picture(umbra::PixelLayout::Rgb16), 1, std::nullopt, std::string("1"),
                                              reduced);
    EXPECT_EQ(same.layout, umbra::PixelLayout::Rgb16);
    EXPECT_FALSE(reduced);
    // An Adobe RGB note converts to 8-bit sRGB and keeps the alpha beside it.
    const auto src = picture(umbra::PixelLayout::Rgba16);
    auto adobe = export_format::prepare_pixels(src, 1, std::nullopt, std::string("2"), reduced);
    EXPECT_EQ(adobe.layout, umbra::PixelLayout::Rgba8);
    EXPECT_TRUE(reduced);
    const auto want_alpha = umbra::to_rgba8(src);
    // Alpha is each fourth byte, starting at index 3. It is compared with a plain 8-bit conversion
    // of the same picture, because the colour conversion must leave it alone.
    for (std::size_t i = 3; i < adobe.data.size(); i += 4) EXPECT_EQ(adobe.data[i], want_alpha.data[i]);
}

TEST(ExportInFormat, ConvertsThroughTheJobAndFindsItsFilesOnTheSecondRun) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "2021");
    // The last argument gives this card an alpha channel, which a JPEG cannot hold: it is the 1 in
    // files_alpha_dropped below.
    ASSERT_TRUE(picture_files::write_card(lib.root / "2021/IMG_0001.PNG", 12, 8, 4));
    // These rows are written without describe_file and their size is not that of the file, yet the
    // photos are exported. The refusal of a stranger's file is tested with photo(), which adds
    // those details.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
             "VALUES (1, 'h1', 10, '2021-03-01', 2021, 3, '2021/IMG_0001.PNG', 'IMG_0001.PNG')");
    // A second photo of the same name, and a third whose file is gone.
    ASSERT_TRUE(picture_files::write_card(lib.root / "2021/IMG_0001.JPG", 10, 6));
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
             "VALUES (2, 'h2', 10, '2021-03-01', 2021, 3, '2021/IMG_0001.JPG', 'IMG_0001.JPG')");
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
             "VALUES (3, 'h3', 10, '2021-04-01', 2021, 4, '2021/IMG_0003.JPG', 'IMG_0003.JPG')");
    // A file of the user's already has the name the first photo would take.
    const fs::path mine = lib.out / "2021/03 MAR/IMG_0001.jpg";
    spit(mine, "my own notes, not a photo");
    const Json args{{"filter", Json::object()}, {"dest", lib.out.string()},
                    {"format", Json{{"kind", "jpeg"}, {"quality", 85}}}, {"structure", "year_month"}};
    int64_t id = 0;
    Json p = lib.run(page, "export_format_start", args, &id);
    EXPECT_EQ(lib.job_state(id), "done");
    // Neither photo is taken for exported because a file of another's holds its name: each
    // goes under the next free name.
    EXPECT_EQ(p["files_written"], 2);
    EXPECT_EQ(p["files_alpha_dropped"], 1);
    EXPECT_EQ(p["files_already_present"], 0);
    EXPECT_EQ(p["files_missing_source"], 1);
    EXPECT_EQ(p["errors"][0], "source file missing for IMG_0003.JPG");
    EXPECT_EQ(slurp(mine), "my own notes, not a photo");
    const fs::path first = lib.out / "2021/03 MAR/IMG_0001_0001.jpg", second = lib.out / "2021/03 MAR/IMG_0001_0002.jpg";
    const auto bytes = picture_files::read_file(first), bytes2 = picture_files::read_file(second);
    ASSERT_GE(bytes.size(), 3u);
    // A JPEG begins with FF D8. The source is a PNG, so the file was really encoded anew and not
    // copied under another extension.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_NE(bytes, bytes2);
    const std::string manifest = slurp(lib.out / fmt::format("orrerium-export-{}.csv", id));
    EXPECT_EQ(manifest, "exported_path,source_photo_id,original_name,format,bytes,status\r\n" +
                            fmt::format("{},1,IMG_0001.PNG,jpeg,{},written\r\n{},2,IMG_0001.JPG,jpeg,{},written\r\n",
                                        first.string(), bytes.size(), second.string(), bytes2.size()));

    // The second run knows each photo's file by the first run's manifest.
    int64_t id2 = 0;
    Json p2 = lib.run(page, "export_format_start", args, &id2);
    EXPECT_EQ(p2["files_written"], 0);
    EXPECT_EQ(p2["files_already_present"], 2);
    EXPECT_EQ(picture_files::read_file(first), bytes);
    EXPECT_EQ(picture_files::read_file(second), bytes2);
    EXPECT_EQ(slurp(mine), "my own notes, not a photo");

    // Without any manifest, a file is still the photo's own when it holds exactly the bytes
    // this export makes of it; a file of another length under its name is not.
    for (const auto& e : fs::directory_iterator(lib.out))
        if (e.path().extension() == ".csv") fs::remove(e.path());
    // Photo 2 now has neither a manifest line nor a file with its content. On its way to a free
    // name it passes the user's IMG_0001.jpg, photo 1's _0001 and this file at _0002, and ends at
    // _0003.
    spit(second, "a different file");
    int64_t id3 = 0;
    // Recognising a file by its content works only while the encoder gives the same bytes for the
    // same picture each time. Photo 1 is found that way, and the copy of photo 2 made now equals
    // the bytes of its first one.
    Json p3 = lib.run(page, "export_format_start", args, &id3);
    EXPECT_EQ(p3["files_already_present"], 1);
    EXPECT_EQ(p3["files_written"], 1);
    EXPECT_EQ(picture_files::read_file(lib.out / "2021/03 MAR/IMG_0001_0003.jpg"), bytes2);
    EXPECT_EQ(slurp(second), "a different file");
}

// A photo's new file is written under a temporary name and takes the photo's name later: a file
// put at the temporary's name meanwhile (a second name of a library photo) never takes the
// photo's name nor its manifest line, and stays where it was put.
TEST(ExportInFormat, AFileSwappedInForTheNewFileNeverTakesThePhotosName) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "2021");
    ASSERT_TRUE(picture_files::write_card(lib.root / "2021/IMG_0001.PNG", 1200, 900, 4));
    const std::string png = slurp(lib.root / "2021/IMG_0001.PNG");
    lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                         "VALUES (1, 'h1', {}, '2021-03-01', 2021, 3, '2021/IMG_0001.PNG', 'IMG_0001.PNG')",
                         png.size()));
    {
        // The details are recorded from the very bytes on disk, so the photo itself passes the
        // export's check of its source and the run gets as far as writing the temporary.
        auto conn = lib.catalog();
        testing_support::describe_file(conn, 1, png);
    }
    lib.photo(2, "2022/other.jpg", "another photo");  // 2022: a folder of its own in the export
    // The swap lands once the new file is written and before it is held: a small JPEG is written
    // in an instant, which a watcher of the folder may miss on a busy machine.
    fs::path next;
    bool swapped = false;
    export_format::observe_temporary_written([&](const fs::path& temporary) {
        // Only the first temporary is swapped. next doubles as the mark that this has happened and
        // as the path the checks after the run look at.
        if (!next.empty()) return;
        next = temporary;
        std::error_code ec;
        // The name stays the same and the file behind it changes, so the export can notice only by
        // comparing the file's identity with that of the one it wrote.
        fs::remove(temporary, ec);
        fs::create_hard_link(lib.root / "2022/other.jpg", temporary, ec);
        swapped = !ec;
    });
    int64_t id = 0;
    const Json p = lib.run(page, "export_format_start",
                           Json{{"filter", Json::object()}, {"dest", lib.out.string()},
                                {"format", Json{{"kind", "jpeg"}, {"quality", 85}}}, {"structure", "year_month"}},
                           &id);
    // The observer outlives this test unless it is cleared, and it refers to next and swapped,
    // which end here.
    export_format::observe_temporary_written({});
    ASSERT_TRUE(swapped);
    ASSERT_EQ(next.parent_path(), lib.out / "2021/03 MAR");
    EXPECT_EQ(p["files_written"], 0) << p.dump();
    EXPECT_FALSE(fs::exists(lib.out / "2021/03 MAR/IMG_0001.jpg"));
    EXPECT_EQ(slurp(next), "another photo");
    EXPECT_EQ(slurp(lib.root / "2022/other.jpg"), "another photo");
    const std::string manifest = slurp(p["manifest_path"].get<std::string>());
    EXPECT_EQ(manifest.find("IMG_0001"), std::string::npos) << manifest;
    // (The other photo is no picture: it is said undecodable.)
    EXPECT_NE(p["errors"].dump().find(core::path_text(next)), std::string::npos) << p["errors"].dump();
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

TEST(ExportInFormat, AStopEndsBeforeTheNextPhotoWithTheManifestOfThoseDone) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "2021");
    for (int i = 1; i <= 3; ++i) {
        const std::string name = fmt::format("IMG_{}.PNG", i);
        ASSERT_TRUE(picture_files::write_card(lib.root / "2021" / name, 8, 6));
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                             "VALUES ({0}, 'h{0}', 10, '2021-03-01', 2021, 3, '2021/{1}', '{1}')",
                             i, name));
    }
    stop_at_first(lib, "converting");
    int64_t id = 0;
    Json p = lib.run(page, "export_format_start",
                     Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"format", Json{{"kind", "png"}}},
                          {"structure", "flat"}},
                     &id);
    lib.host.on_emit = nullptr;
    EXPECT_EQ(lib.job_state(id), "cancelled");
    EXPECT_EQ(p["phase"], "cancelled");
    EXPECT_EQ(p["stopped_early"], true);
    EXPECT_EQ(p["files_written"], 1);
    EXPECT_TRUE(fs::exists(lib.out / "IMG_1.png"));
    // Later pictures may already be in the making on other workers when the stop is seen. They
    // must neither take their names nor leave a temporary behind.
    EXPECT_FALSE(fs::exists(lib.out / "IMG_2.png"));
    const std::string manifest = slurp(p["manifest_path"].get<std::string>());
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
    EXPECT_EQ(temporaries(lib.out), std::vector<std::string>{});
}

// The pictures are made on several workers, the first photo's far larger than the others so
// that later ones finish first: the files, the manifest, the errors and the counts still come
// out as one photo after another makes them; a name an earlier photo took is another photo's
// file, so the later photo goes under the next free name.
TEST(ExportInFormat, PhotosMadeOnSeveralWorkersComeOutInSelectionOrder) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "2021");
    // file tells what lies on disk under the photo's name: a small or large picture, text that
    // cannot be decoded, or nothing.
    struct Photo {
        std::string name;
        enum { Card, BigCard, Garbage, Missing } file;
    };
    // Pairs with the same stem compete for one name. Only a photo that is really written uses its
    // name up, so C.png and D.png go to the later photo of their pairs, A.JPG fails after A.png is
    // taken, and the second E becomes E_0001.png. E.PNG and E.png are two files in the library, so
    // the test needs a file system that tells case apart.
    const std::vector<Photo> photos = {
        {"A.PNG", Photo::BigCard}, {"A.JPG", Photo::Garbage},  // A.png is the first one's: read, undecodable
        {"B.PNG", Photo::Card},    {"C.JPG", Photo::Garbage},  // undecodable, so C.png is still free
        {"C.PNG", Photo::Card},    {"D.PNG", Photo::Missing},  {"D.JPG", Photo::Card},
        {"E.PNG", Photo::Card},    {"E.png", Photo::Card},     {"F.PNG", Photo::Card},
        {"G.PNG", Photo::Card},    {"H.PNG", Photo::Card},
    };
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const fs::path file = lib.root / "2021" / photos[i].name;
        if (photos[i].file == Photo::BigCard) ASSERT_TRUE(picture_files::write_card(file, 900, 700));
        // The width is 8 + 2i, so no two small cards encode to the same bytes. Otherwise one
        // photo's file could pass for another's already present one.
        if (photos[i].file == Photo::Card) ASSERT_TRUE(picture_files::write_card(file, 8 + 2 * int(i), 6));
        if (photos[i].file == Photo::Garbage) spit(file, "not a picture");
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                             "VALUES ({0}, 'h{0}', 10, '2021-03-01', 2021, 3, '2021/{1}', '{1}')",
                             i + 1, photos[i].name));
    }
    int64_t id = 0;
    const Json p = lib.run(page, "export_format_start",
                           Json{{"filter", Json::object()}, {"dest", lib.out.string()},
                                {"format", Json{{"kind", "png"}}}, {"structure", "flat"}},
                           &id);
    EXPECT_EQ(lib.job_state(id), "done");
    // Twelve photos less two that cannot be decoded and one without a file.
    EXPECT_EQ(p["files_written"], 9);
    EXPECT_EQ(p["files_already_present"], 0);
    EXPECT_EQ(p["files_undecodable"], 2);
    EXPECT_EQ(p["files_missing_source"], 1);
    ASSERT_EQ(p["errors"].size(), 3u);
    // The errors follow the selection, photos 2, 4 and 6, and not the order in which the workers
    // came upon them.
    EXPECT_TRUE(p["errors"][0].get<std::string>().starts_with("A.JPG: ")) << p["errors"][0];
    EXPECT_TRUE(p["errors"][1].get<std::string>().starts_with("C.JPG: ")) << p["errors"][1];
    EXPECT_EQ(p["errors"][2], "source file missing for D.PNG");

    // Photo ids count from 1 and the vector from 0. The size is read from the file on disk, so the
    // bytes column is held against what was really written.
    auto line = [&](int photo_id, const std::string& file, const char* status) {
        const fs::path out = lib.out / file;
        return fmt::format("{},{},{},png,{},{}\r\n", out.string(), photo_id, photos[photo_id - 1].name,
                           fs::file_size(out), status);
    };
    std::string expected = "exported_path,source_photo_id,original_name,format,bytes,status\r\n";
    for (const auto& [photo_id, file, status] : std::vector<std::tuple<int, std::string, const char*>>{
             {1, "A.png", "written"}, {3, "B.png", "written"}, {5, "C.png", "written"},
             {7, "D.png", "written"}, {8, "E.png", "written"}, {9, "E_0001.png", "written"},
             {10, "F.png", "written"}, {11, "G.png", "written"},
             {12, "H.png", "written"}})
        expected += line(photo_id, file, status);
    EXPECT_EQ(slurp(p["manifest_path"].get<std::string>()), expected);
    // The big card is the one in A.png: the second A never replaced it.
    VipsImage* im = vips_image_new_from_file((lib.out / "A.png").c_str(), nullptr);
    ASSERT_TRUE(im);
    EXPECT_EQ(vips_image_get_width(im), 900);
    g_object_unref(im);
    EXPECT_EQ(temporaries(lib.out), std::vector<std::string>{});
}

// A pause while later photos are being made on the workers: none of them is put in place and
// their temporary files go; the resumed run finds the first photo's file and makes the rest.
TEST(ExportInFormat, APauseKeepsOnlyWhatWasInPlaceAndTheResumeFinishesTheRest) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "2021");
    for (int i = 1; i <= 8; ++i) {
        const std::string name = fmt::format("IMG_{}.PNG", i);
        ASSERT_TRUE(picture_files::write_card(lib.root / "2021" / name, 300, 200));
        lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                             "VALUES ({0}, 'h{0}', 10, '2021-03-01', 2021, 3, '2021/{1}', '{1}')",
                             i, name));
    }
    lib.host.on_emit = [&lib](std::string_view event, const Json& p) {
        if (event == "job_progress" && p["state"] == "running" && p["detail"].value("phase", "") == "converting")
            lib.state.pause_requested->store(true);
    };
    const Json args{{"filter", Json::object()}, {"dest", lib.out.string()}, {"format", Json{{"kind", "webp_lossless"}}},
                    {"structure", "flat"}};
    int64_t id = 0;
    Json p = lib.run(page, "export_format_start", args, &id);
    // Cleared before the resume, since the hook would otherwise raise the pause flag at the
    // resumed job's first report as well.
    lib.host.on_emit = nullptr;
    EXPECT_EQ(lib.job_state(id), "paused");
    EXPECT_EQ(p["phase"], "paused");
    EXPECT_EQ(p["files_written"], 1);
    // The folder is listed whole and not merely searched for temporaries: a picture a worker
    // finished but that was not put in place must not show up under any name.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(lib.out)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"IMG_1.webp", fmt::format("orrerium-export-{}.csv", id)}));

    // A resume makes a new job with an id of its own, so the state and progress are read under
    // that id. Its 7 written files and the 1 already present make up the 8 photos.
    auto resumed = page.call("job_resume", Json{{"id", id}});
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    const int64_t again = resumed->get<int64_t>();
    EXPECT_EQ(lib.job_state(again), "done");
    const Json done = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", again)));
    EXPECT_EQ(done["files_written"], 7);
    EXPECT_EQ(done["files_already_present"], 1);
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(fs::exists(lib.out / fmt::format("IMG_{}.webp", i))) << i;
    EXPECT_EQ(temporaries(lib.out), std::vector<std::string>{});
}

TEST(ExportInFormat, ARawComesFromItsFullCopyAsItIsOrIsToldWhyNot) {
    ExportLibrary lib;
    JobCommands page(lib);
    fs::create_directories(lib.root / "copies");
    ASSERT_TRUE(picture_files::write_card(lib.root / "copies/a.png", 10, 6));
    // Both RAW files are plain text, so nothing can be decoded from them. a.NEF can come out only
    // through its recorded copy, and b.NEF has neither a copy nor a preview to fall back on.
    spit(lib.root / "2021/a.NEF", "a RAW whose copy stands in for it");
    spit(lib.root / "2021/b.NEF", "no picture and no preview inside");
    // The first is recorded as turned on its side: its copy is upright already.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, orientation) VALUES "
             "(1, 'h1', 10, '2021-03-01', 2021, 3, '2021/a.NEF', 'a.NEF', 6),"
             "(2, 'h2', 10, '2021-03-01', 2021, 3, '2021/b.NEF', 'b.NEF', NULL)");
    // Linked, but without a path to its original, so it counts as a missing source and not as
    // undecodable.
    lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
             "original_abs_path) VALUES (3, 'h3', 10, '2021-03-01', 2021, 3, '2021/c.CR2', 'c.CR2', 1, NULL)");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, lib.root, 1, "full", "copies/a.png");
    }
    int64_t id = 0;
    Json p = lib.run(page, "export_format_start",
                     Json{{"filter", Json::object()}, {"dest", lib.out.string()}, {"format", Json{{"kind", "png"}}},
                          {"structure", "flat"}},
                     &id);
    EXPECT_EQ(lib.job_state(id), "done");
    EXPECT_EQ(p["files_written"], 1);
    EXPECT_EQ(p["files_undecodable"], 1);
    EXPECT_EQ(p["files_missing_source"], 1);
    EXPECT_EQ(p["errors"], Json::array({"b.NEF: this RAW has no Quick-View Copy yet and Orrerium could not find an "
                                        "embedded preview to fall back to",
                                        "source file missing for c.CR2"}));
    VipsImage* im = vips_image_new_from_file((lib.out / "a.png").c_str(), nullptr);
    ASSERT_TRUE(im);
    // The shape of the copy as it was written. Had the photo's orientation 6 been applied to it as
    // well, the picture would be 6 × 10.
    EXPECT_EQ(vips_image_get_width(im), 10);
    EXPECT_EQ(vips_image_get_height(im), 6);
    g_object_unref(im);
}

// A photo's file replaced by a stranger (another picture at its place, or a link to the user's
// own file) is never exported as the photo: no copy of the original and no picture in a format
// is written for it, the manifest never lists the stranger's hash as the photo's, and the job
// says why; the other photo leaves as usual. With the photo's own bytes back, it is exported.
TEST(ExportOriginals, AStrangerAtAPhotosPlaceIsNeverExportedAsThePhoto) {
    ExportLibrary lib;
    // The library is inconsistent by intent while the test runs, so the fixture's own check is
    // turned off and library_is_consistent is called at the end, when the photo is back.
    lib.consistency.opt_out("photo 1's file is a stranger on purpose until the end; checked below once it is back");
    JobCommands page(lib);
    const fs::path made = lib.dir / "cards";
    fs::create_directories(made);
    // Three different shapes, so the three files differ in bytes and hash, and an exported file
    // can be matched to the one it came from.
    ASSERT_TRUE(picture_files::write_card(made / "own.png", 12, 8));
    ASSERT_TRUE(picture_files::write_card(made / "stranger.png", 10, 6));
    ASSERT_TRUE(picture_files::write_card(made / "second.png", 8, 8));
    const auto own = picture_files::read_file(made / "own.png");
    const auto second = picture_files::read_file(made / "second.png");
    lib.photo(1, "2021/a.png", std::string(own.begin(), own.end()));
    lib.photo(2, "2021/b.png", std::string(second.begin(), second.end()));
    const fs::path place = lib.root / "2021/a.png";
    const std::string stranger_hash = *platform::blake3_file(made / "stranger.png");

    struct Case {
        const char* name;
        bool link;
        const char* why;
    };
    // The last value is a word the error must contain: other content and a link are refused for
    // different reasons, and the sentence has to tell which.
    const Case cases[] = {
        {"another picture at the photo's place", false, "holds"},
        {"a link to the user's own picture", true, "link"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(place);
        if (k.link) fs::create_symlink(made / "stranger.png", place);
        else fs::copy_file(made / "stranger.png", place);
        // Each round exports into a folder of its own. In a shared one b.png would be already
        // present the second time and files_copied would be 0.
        const fs::path dest = lib.out / std::to_string(++n);
        fs::create_directories(dest);

        int64_t id = 0;
        Json p = lib.run(page, "export_start",
                         Json{{"filter", Json::object()}, {"dest", (dest / "copies").string()}, {"structure", "flat"}}, &id);
        EXPECT_EQ(lib.job_state(id), "done");
        EXPECT_EQ(p["files_copied"], 1);
        ASSERT_EQ(p["errors"].size(), 1u) << p.dump();
        const std::string copy_error = p["errors"][0].get<std::string>();
        EXPECT_TRUE(copy_error.starts_with("a.png: Orrerium did not export")) << copy_error;
        EXPECT_NE(copy_error.find(k.why), std::string::npos) << copy_error;
        EXPECT_FALSE(fs::exists(dest / "copies/a.png"));
        EXPECT_EQ(picture_files::read_file(dest / "copies/b.png"), second);
        const std::string manifest = slurp(dest / "copies" / fmt::format("orrerium-export-{}.csv", id));
        // The two searches differ: the hash would show the stranger under any name and id, and the
        // second text would show a line for photo 1 whatever hash or status it carries.
        EXPECT_EQ(manifest.find(stranger_hash), std::string::npos) << manifest;
        EXPECT_EQ(manifest.find(",1,a.png,"), std::string::npos) << manifest;

        // The export in a format reads the photo by a way of its own, to decode it, so the same
        // stranger is tried there too. A PNG made from it would look like a good export of the
        // photo.
        p = lib.run(page, "export_format_start",
                    Json{{"filter", Json::object()}, {"dest", (dest / "converted").string()},
                         {"format", Json{{"kind", "png"}}}, {"structure", "flat"}},
                    &id);
        EXPECT_EQ(lib.job_state(id), "done");
        EXPECT_EQ(p["files_written"], 1);
        ASSERT_EQ(p["errors"].size(), 1u) << p.dump();
        const std::string format_error = p["errors"][0].get<std::string>();
        EXPECT_TRUE(format_error.starts_with("a.png: Orrerium did not export")) << format_error;
        EXPECT_FALSE(fs::exists(dest / "converted/a.png"));
        EXPECT_TRUE(fs::exists(dest / "converted/b.png"));
        // The stranger is left as it stands.
        EXPECT_EQ(picture_files::read_file(made / "stranger.png"), picture_files::read_file(place));
    }

    // Takes away the link of the last round and not the picture it leads to. If the link stayed,
    // writing to this path would go through it and put the photo's bytes into the user's own file.
    fs::remove(place);
    picture_files::write_file(place, own);
    int64_t id = 0;
    Json p = lib.run(page, "export_start",
                     Json{{"filter", Json::object()}, {"dest", (lib.out / "back").string()}, {"structure", "flat"}}, &id);
    // With its own bytes back the photo is exported without any other repair, so the refusals left
    // no mark on it in the catalog.
    EXPECT_EQ(p["files_copied"], 2);
    EXPECT_EQ(picture_files::read_file(lib.out / "back/a.png"), own);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// A RAW's recorded Quick-View Copy replaced by another picture is not exported as the RAW (nor
// does the export fall back on anything else for it): the job says the copy is not the file
// Orrerium made, and writes nothing under the RAW's name. The copy as recorded is exported.
TEST(ExportInFormat, ARawsQuickViewCopyReplacedByAnotherPictureIsNotExported) {
    ExportLibrary lib;
    lib.consistency.opt_out("the RAW's Quick-View Copy is another picture on purpose until the end; checked below");
    JobCommands page(lib);
    fs::create_directories(lib.root / "copies");
    const fs::path copy = lib.root / "copies/a.jpg";
    ASSERT_TRUE(picture_files::write_card(copy, 20, 90));
    const auto recorded = picture_files::read_file(copy);
    lib.photo(1, "2021/DSC_0001.NEF", "a RAW whose copy stands in for it");
    // The size and hash are those of the copy as first made, and they are recorded before it is
    // replaced: they are what gives the other picture away.
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES "
                         "(1, 'full', 'copies/a.jpg', {}, '{}')",
                         recorded.size(), *platform::blake3_file(copy)));
    const fs::path other = lib.dir / "other.jpg";
    // The same width and height as the recorded copy, so its shape cannot give it away. The
    // assertion below makes sure that the bytes do differ.
    ASSERT_TRUE(picture_files::write_card(other, 20, 90, 1));
    ASSERT_NE(picture_files::read_file(other), recorded);
    fs::remove(copy);
    fs::copy_file(other, copy);
    const Json args{{"filter", Json::object()}, {"dest", lib.out.string()}, {"format", Json{{"kind", "jpeg"}, {"quality", 85}}},
                    {"structure", "flat"}};
    int64_t id = 0;
    Json p = lib.run(page, "export_format_start", args, &id);
    EXPECT_EQ(p["files_written"], 0);
    ASSERT_EQ(p["errors"].size(), 1u) << p.dump();
    const std::string error = p["errors"][0].get<std::string>();
    // The sentence begins with the photo's name and then names the copy, since the RAW itself is
    // in order and the copy is the file to look at.
    EXPECT_TRUE(error.starts_with("DSC_0001.NEF: Orrerium did not export copies/a.jpg")) << error;
    EXPECT_FALSE(fs::exists(lib.out / "DSC_0001.jpg"));
    EXPECT_EQ(picture_files::read_file(copy), picture_files::read_file(other));

    fs::remove(copy);
    picture_files::write_file(copy, recorded);
    p = lib.run(page, "export_format_start", args, &id);
    EXPECT_EQ(p["files_written"], 1);
    VipsImage* im = vips_image_new_from_file((lib.out / "DSC_0001.jpg").c_str(), nullptr);
    ASSERT_TRUE(im);
    // The shape of the recorded copy: the RAW is plain text, so the picture can have come from
    // nowhere else.
    EXPECT_EQ(vips_image_get_width(im), 20);
    EXPECT_EQ(vips_image_get_height(im), 90);
    g_object_unref(im);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// ---- catalog export -----------------------------------------------------------------------

struct CatalogLibrary : ExportLibrary {
    // Two photos chosen for the edges of the format. The first has a title like a formula, a line
    // break, a tiny and a huge number and keywords as a JSON list. The second has many columns
    // null, an empty date, a comma in its name, keywords and details that are not JSON, and a file
    // linked from outside the library. The golden texts below spell these rows out, so both must
    // change together.
    CatalogLibrary() {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, "
             "imported_at, batch_id, width, height, phash, camera_make, focal_len, focal_len_35, f_number, "
             "exposure_time, iso, flash_fired, orientation, gps_lat, gps_lon, gps_alt, tz_offset_min, rating, "
             "keywords, title, description, meta_json) VALUES "
             "(1, 'aa', 100, '2021-03-01 10:00:00', 2021, 3, '2021/03 MAR/a.jpg', 'a.jpg', '/media/card/DCIM/a.jpg', "
             "'2024-01-02 03:04:05', 7, 40, 30, -5, 'Canon', 50.0, 80, 2.8, 0.000001, 200, 0, 6, 51.5, -0.125, "
             "1e20, -300, 4, '[\"a\",\"b\"]', '=HYPERLINK(\"x\")', 'two\nlines', '{\"b\":1,\"a\":0.5}')");
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, imported_at, "
             "is_video, raw_linked, original_abs_path, keywords, title, meta_json) VALUES "
             "(2, 'bb', 5, '', 0, 0, 'v/b.nef', 'b,1.nef', '2024-01-02 03:04:05', 0, 1, '/raw/b.nef', 'plain', "
             "'-1,5', 'not json')");
        exec("INSERT INTO photo_text(photo_id, text) VALUES (1, 'EXIT\nNOW'), (2, '')");
        // The ids are not in the order of the names, so the list Alpha, beta, gamma in the golden
        // files shows that albums are sorted by name.
        exec("INSERT INTO albums(id, name) VALUES (1, 'beta'), (2, 'Alpha'), (3, 'gamma')");
        exec("INSERT INTO album_photos(album_id, photo_id) VALUES (1, 1), (2, 1), (3, 1)");
    }
};

// The cells of a row are matched to these names by position, so a new column has to be added here
// and at the same place in the golden rows. Lines end in a bare LF, unlike the CRLF of the export
// manifests.
const std::string kCatalogHeader =
    "photo_id,name,current_location,original_source,date_taken,imported_at,import_batch_id,is_video,raw_linked,"
    "size_bytes,width,height,hash_blake3,phash,camera_make,camera_model,lens_model,focal_len_mm,focal_len_35mm,"
    "f_number,exposure_time_sec,exposure_label,iso,flash_fired,orientation,gps_lat,gps_lon,gps_alt,tz_offset_min,"
    "subsec_ms,software,artist,copyright,color_space,bit_depth,rating,keywords,label,title,description,"
    "meta_json_extra,ocr_text,albums\n";

TEST(CatalogExport, BothFilesMatchTheGoldenBytesAndRedactionEmptiesEveryLocation) {
    CatalogLibrary lib;
    JobCommands page(lib);
    int64_t id = 0;
    Json p = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "both"}}, &id);
    ASSERT_EQ(lib.job_state(id), "done");
    EXPECT_EQ(p["rows_total"], 2);
    EXPECT_EQ(p["rows_written"], 2);
    const std::string loc1 = (lib.root / "2021/03 MAR/a.jpg").string();
    // A null and an empty text look alike in the CSV: photo 2's empty date and its missing
    // description are both empty cells, which only the JSON keeps apart. Its linked file gives
    // /raw/b.nef as the location, whereas photo 1 gets the library folder in front of its path.
    const std::string csv_want =
        kCatalogHeader +
        "1,a.jpg," + loc1 + ",/media/card/DCIM/a.jpg,2021-03-01 10:00:00,2024-01-02 03:04:05,7,false,false,100,40,30,"
        "aa,-5,Canon,,,50,80,2.8,0.000001,,200,false,6,51.5,-0.125,100000000000000000000,-300,,,,,,,4,a; b,,"
        "\"'=HYPERLINK(\"\"x\"\")\",\"two\nlines\",\"{\"\"b\"\":1,\"\"a\"\":0.5}\",\"EXIT\nNOW\",Alpha; beta; gamma\n"
        "2,\"b,1.nef\",/raw/b.nef,,,2024-01-02 03:04:05,,false,true,5,,,bb,,,,,,,,,,,,,,,,,,,,,,,0,,,\"'-1,5\",,"
        "not json,,\n";
    EXPECT_EQ(slurp(p["csv_path"].get<std::string>()), csv_want);
    EXPECT_EQ(p["csv_path"], (lib.out / fmt::format("orrerium-catalog-{}.csv", id)).string());
    // The keys stand in alphabetical order. Stored details are parsed and written anew, so
    // {"b":1,"a":0.5} comes out with a first, while the CSV keeps the text as stored. Details that
    // do not parse are null here and plain text there.
    const std::string json_want =
        "[\n{\"albums\":[\"Alpha\",\"beta\",\"gamma\"],\"artist\":null,\"bit_depth\":null,\"camera_make\":\"Canon\","
        "\"camera_model\":null,\"color_space\":null,\"copyright\":null,\"current_location\":\"" + loc1 + "\","
        "\"date_taken\":\"2021-03-01 10:00:00\",\"description\":\"two\\nlines\",\"exposure_label\":null,"
        "\"exposure_time_sec\":1e-6,\"f_number\":2.8,\"flash_fired\":false,\"focal_len_35mm\":80,\"focal_len_mm\":50.0,"
        "\"gps_alt\":1e20,\"gps_lat\":51.5,\"gps_lon\":-0.125,\"hash_blake3\":\"aa\",\"height\":30,"
        "\"import_batch_id\":7,\"imported_at\":\"2024-01-02 03:04:05\",\"is_video\":false,\"iso\":200,"
        "\"keywords\":[\"a\",\"b\"],\"label\":null,\"lens_model\":null,\"meta_json_extra\":{\"a\":0.5,\"b\":1},"
        "\"name\":\"a.jpg\",\"ocr_text\":\"EXIT\\nNOW\",\"orientation\":6,\"original_source\":\"/media/card/DCIM/a.jpg\","
        "\"phash\":-5,\"photo_id\":1,\"rating\":4,\"raw_linked\":false,\"size_bytes\":100,\"software\":null,"
        "\"subsec_ms\":null,\"title\":\"=HYPERLINK(\\\"x\\\")\",\"tz_offset_min\":-300,\"width\":40},\n"
        "{\"albums\":[],\"artist\":null,\"bit_depth\":null,\"camera_make\":null,\"camera_model\":null,"
        "\"color_space\":null,\"copyright\":null,\"current_location\":\"/raw/b.nef\",\"date_taken\":\"\","
        "\"description\":null,\"exposure_label\":null,\"exposure_time_sec\":null,\"f_number\":null,"
        "\"flash_fired\":null,\"focal_len_35mm\":null,\"focal_len_mm\":null,\"gps_alt\":null,\"gps_lat\":null,"
        "\"gps_lon\":null,\"hash_blake3\":\"bb\",\"height\":null,\"import_batch_id\":null,"
        "\"imported_at\":\"2024-01-02 03:04:05\",\"is_video\":false,\"iso\":null,\"keywords\":[],\"label\":null,"
        "\"lens_model\":null,\"meta_json_extra\":null,\"name\":\"b,1.nef\",\"ocr_text\":\"\",\"orientation\":null,"
        "\"original_source\":null,\"phash\":null,\"photo_id\":2,\"rating\":0,\"raw_linked\":true,\"size_bytes\":5,"
        "\"software\":null,\"subsec_ms\":null,\"title\":\"-1,5\",\"tz_offset_min\":null,\"width\":null}\n]";
    EXPECT_EQ(slurp(p["json_path"].get<std::string>()), json_want);

    // JSON only: the same file, and no CSV written.
    int64_t only_json = 0;
    Json j = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "json"}}, &only_json);
    ASSERT_EQ(lib.job_state(only_json), "done");
    EXPECT_TRUE(j["csv_path"].is_null());
    EXPECT_EQ(slurp(j["json_path"].get<std::string>()), json_want);
    EXPECT_FALSE(fs::exists(lib.out / fmt::format("orrerium-catalog-{}.csv", only_json)));

    // Redacted, CSV only, into a folder where a user's file already has the name it wants.
    spit(lib.out / fmt::format("orrerium-catalog-{}.csv", only_json + 1), "keep me");
    // The file laid above bears the id this job is about to get, so the export finds its first
    // choice of name taken.
    int64_t id2 = 0;
    Json r = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "csv"}, {"redact", true}}, &id2);
    ASSERT_EQ(lib.job_state(id2), "done");
    EXPECT_TRUE(r["json_path"].is_null());
    EXPECT_EQ(slurp(lib.out / fmt::format("orrerium-catalog-{}.csv", id2)), "keep me");
    EXPECT_EQ(r["csv_path"], (lib.out / fmt::format("orrerium-catalog-{}_0001.csv", id2)).string());
    // The expected text is the full one with some cells emptied, so redaction must leave
    // everything else as it was, down to the album names and the text read from the picture.
    std::string redacted = csv_want;
    // A text that is not found fails the test. A change to the golden rows can therefore not turn
    // a cut into nothing and leave a location in the expected file unnoticed.
    auto cut = [&](const std::string& from, const std::string& to) {
        const auto at = redacted.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        redacted.replace(at, from.size(), to);
    };
    // The commas stay so that the columns do not shift: two empty cells between three commas here,
    // and three between four for the coordinates.
    cut("," + loc1 + ",/media/card/DCIM/a.jpg,", ",,,");
    cut(",51.5,-0.125,100000000000000000000,", ",,,,");
    cut(",/raw/b.nef,", ",,");
    EXPECT_EQ(slurp(r["csv_path"].get<std::string>()), redacted);
    EXPECT_FALSE(fs::exists(lib.out / fmt::format("orrerium-catalog-{}.json", id2)));
    for (const auto& e : fs::directory_iterator(lib.out))
        EXPECT_FALSE(e.path().filename().string().starts_with(".qz_")) << e.path();
}

TEST(CatalogExport, AnEmptyCatalogGivesAHeaderAndAnEmptyArray) {
    ExportLibrary lib;
    JobCommands page(lib);
    int64_t id = 0;
    Json p = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "both"}}, &id);
    ASSERT_EQ(lib.job_state(id), "done");
    EXPECT_EQ(slurp(p["csv_path"].get<std::string>()), kCatalogHeader);
    // The line end after the opening bracket is there even without rows, so an empty catalog still
    // gives a valid array.
    EXPECT_EQ(slurp(p["json_path"].get<std::string>()), "[\n]");
    EXPECT_EQ(p["rows_total"], 0);
}


TEST(CatalogExport, AStopRemovesBothUnfinishedFilesAndKeepsTheLastReportedCount) {
    ExportLibrary lib;
    JobCommands page(lib);
    // These rows have no files behind them, which does not matter to an export that writes out
    // rows. 2500 of them make sure that the report at 2000 comes while there are still rows to
    // write.
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
             "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
             "SELECT i, 'h' || i, 1, '2021-03-01', 2021, 3, 'r/' || i || '.jpg', i || '.jpg' FROM n");
    stop_at_first(lib, "exporting", 2000);
    int64_t id = 0;
    Json p = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "both"}}, &id);
    lib.host.on_emit = nullptr;
    EXPECT_EQ(lib.job_state(id), "cancelled");
    EXPECT_EQ(p["phase"], "cancelled");
    EXPECT_EQ(p["rows_total"], 2500);
    // The count stays at the last one reported, although a few more rows may have been written
    // before the stop was seen.
    EXPECT_EQ(p["rows_written"], 2000);
    EXPECT_TRUE(fs::is_empty(lib.out));
}


// A file another program puts at an unfinished catalog file's name while it is written is not
// the export's: the stop removes only the files the export made, and leaves that one.
TEST(CatalogExport, AStopLeavesAFileThatTookAnUnfinishedFilesName) {
    ExportLibrary lib;
    JobCommands page(lib);
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
             "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
             "SELECT i, 'h' || i, 1, '2021-03-01', 2021, 3, 'r/' || i || '.jpg', i || '.jpg' FROM n");
    std::vector<fs::path> taken;
    lib.host.on_emit = [&](std::string_view event, const Json& p) {
        if (event != "job_progress" || p["state"] != "running") return;
        if (p["detail"].value("phase", "") != "exporting" || p["done"] != 2000 || !taken.empty()) return;
        // The names are read from the folder because the run chooses them itself. Removing a file
        // leaves the run's open descriptor valid, so it goes on writing to a file without a name
        // and notices nothing until it looks at the name again.
        for (const auto& t : temporaries(lib.out)) {
            fs::remove(t);
            spit(t, "someone else's");
            taken.push_back(t);
        }
        // Raised after both names have changed hands, so that the cleanup after the stop is sure
        // to meet the other files.
        lib.state.stop_requested->store(true);
    };
    int64_t id = 0;
    Json p = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "both"}}, &id);
    lib.host.on_emit = nullptr;
    EXPECT_EQ(lib.job_state(id), "cancelled");
    // One temporary for the CSV and one for the JSON, so both removals are put to the test.
    ASSERT_EQ(taken.size(), 2u);
    std::vector<std::string> names;
    for (const auto& t : taken) {
        EXPECT_EQ(slurp(t), "someone else's");
        names.push_back(t.string());
    }
    auto left = temporaries(lib.out);
    std::sort(left.begin(), left.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(left, names);
}

// The catalog's files are written under temporary names and take their names at the end: a file
// put at a temporary's name meanwhile (a second name of a library photo, a file of the user's)
// never takes the export's name in its stead, nor is it moved; the job fails saying so, rather
// than reporting a file written that holds something else.
TEST(CatalogExport, AFileSwappedInForAnUnfinishedFileNeverTakesItsName) {
    enum class Put { SecondNameOfAPhoto, UsersFile };
    for (const Put put : {Put::SecondNameOfAPhoto, Put::UsersFile}) {
        SCOPED_TRACE(static_cast<int>(put));
        ExportLibrary lib;
        JobCommands page(lib);
        lib.photo(1, "2021/a.jpg", "the photo");
        lib.exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                 "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                 "SELECT i, 'h' || i, 1, '2021-03-01', 2021, 3, 'r/' || i || '.jpg', i || '.jpg' FROM n");
        std::vector<fs::path> taken;
        // No stop is raised this time: the export has to run to its end, where each temporary
        // would take its final name, as that is the step that must notice the other file.
        lib.host.on_emit = [&](std::string_view event, const Json& p) {
            if (event != "job_progress" || p["state"] != "running") return;
            if (p["detail"].value("phase", "") != "exporting" || p["done"] != 2000 || !taken.empty()) return;
            for (const auto& t : temporaries(lib.out)) {
                fs::remove(t);
                if (put == Put::SecondNameOfAPhoto) fs::create_hard_link(lib.root / "2021/a.jpg", t);
                else spit(t, "someone else's");
                taken.push_back(t);
            }
        };
        int64_t id = 0;
        // With the CSV alone there is a single temporary, so the error can name just one file.
        lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "csv"}}, &id);
        lib.host.on_emit = nullptr;
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(lib.job_state(id), "failed");
        const std::string error = lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", id));
        EXPECT_NE(error.find(core::path_text(taken[0])), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(lib.out / fmt::format("orrerium-catalog-{}.csv", id)));
        EXPECT_EQ(slurp(taken[0]), put == Put::SecondNameOfAPhoto ? "the photo" : "someone else's");
        EXPECT_EQ(slurp(lib.root / "2021/a.jpg"), "the photo");
        // The filler rows have no files and would fail the consistency check, so only the real
        // photo is left for it.
        lib.exec("DELETE FROM photos WHERE id > 1");
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
    }
}

TEST(CatalogExport, StoredDetailsNestedBeyondReasonAreWrittenAsTextAndNull) {
    ExportLibrary lib;
    JobCommands page(lib);
    // Valid JSON, 200,000 levels deep, so it is the depth alone that makes the value null below. A
    // parser that calls itself once for each level could run out of stack on it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    lib.photo(1, "2021/a.jpg", "a");
    auto conn = lib.catalog();
    auto st = conn.prepare("UPDATE photos SET meta_json = ?1 WHERE id = 1");
    ASSERT_TRUE(st);
    st->bind(1, deep);
    ASSERT_TRUE(st->run());
    int64_t id = 0;
    Json p = lib.run(page, "catalog_export", Json{{"dest", lib.out.string()}, {"format", "both"}}, &id);
    ASSERT_EQ(lib.job_state(id), "done");
    // The CSV cell takes the stored text without parsing it, so the depth does not matter there
    // and nothing is lost. The JSON file would have to nest the value and writes null instead, and
    // the job still ends as done.
    EXPECT_NE(slurp(p["csv_path"].get<std::string>()).find(deep), std::string::npos);
    EXPECT_NE(slurp(p["json_path"].get<std::string>()).find("\"meta_json_extra\":null"), std::string::npos);
}

}  // namespace export_export_test
