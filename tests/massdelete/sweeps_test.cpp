// Clearing many duplicate groups at once: the starting commands' refusals in their order and
// the selectors they store, the sweep and keep-only-best dry runs with their law refusals,
// real dispositions, figures, sentences and Trash slices, and a sweep job that refuses what
// it cannot do safely and otherwise works through one slice.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "massdelete/sweeps.h"
#include "platform/digest.h"
#include "support/dup_library.h"
#include "massdelete/resolve.h"
#include "massdelete/resolve_duplicates.h"
#include "settings/settings.h"

namespace massdelete_sweeps_test {

namespace fs = std::filesystem;
using core::Json;
using dup_test::Library;

// The ull suffix keeps the arithmetic in 64 bits. 100 * kGiB is 107374182400, the quota_bytes
// expected below, and would overflow a 32-bit int.
constexpr uint64_t kGiB = 1ull << 30;

// One volume at "/" whose Trash holds `used` of `size` bytes, or has no Trash at all.
class Volume final : public trashroom::BinProbe {
  public:
    // These fields are public so that a test can refill or remove the Trash between two calls on
    // the same object. The defaults describe an empty Trash on a 100 GiB volume.
    uint64_t size = 100 * kGiB;
    uint64_t used = 0;
    bool has_trash = true;
    // An absolute path belongs to "/" whether or not it exists; a relative one belongs to no
    // volume.
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (!path.is_absolute()) return std::nullopt;
        return "/";
    }
    // This is the one place where has_trash counts: a missing Trash shows itself as an error here,
    // while the usage and size queries still answer.
    Result<fs::path> trash_folder(const std::string&) const override {
        if (!has_trash) return fail("read-only file system");
        return fs::path("/.Trash-test");
    }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override {
        return trashroom::BinUsage{used, 1};
    }
    Result<uint64_t> volume_size(const std::string&) const override { return size; }
};

TEST(SweepCommands, ArgumentsThenGateThenConfirmationThenTheStoredSelector) {
    Library lib;
    // An ASSERT inside the lambda leaves the lambda and not the test, so the remaining refusals
    // are still tried after a failure. Only the start of the message is compared.
    const auto refused = [&](const std::string& command, Json args, std::string_view starts) {
        auto a = lib.call(command, std::move(args));
        ASSERT_FALSE(a) << command;
        EXPECT_TRUE(a.error().starts_with(starts)) << a.error();
    };
    // Arguments: a sliceIndex that is negative, a fraction, too big or text is refused while reading.
    for (const Json& bad : {Json(-1), Json(1.5), Json("0"), Json::parse("18446744073709551616")})
        refused("sweep_duplicates", Json{{"rule", "smart"}, {"confirm", "DELETE"}, {"permanent", false}, {"sliceIndex", bad}},
                "invalid args `sliceIndex` for command `sweep_duplicates`");
    // The confirmation is valid here, so the missing permanent flag is what gets reported.
    refused("sweep_duplicates", Json{{"rule", "smart"}, {"confirm", "DELETE"}, {"sliceIndex", 0}},
            "invalid args `permanent` for command `sweep_duplicates`");
    // One element of the wrong type refuses the whole list; the valid 1 is not used on its own.
    refused("keep_only_best", Json{{"rule", "smart"}, {"groupIds", Json::array({1, "2"})}, {"confirm", "DELETE"}},
            "invalid args `groupIds` for command `keep_only_best`");
    // For keep_only_best a missing confirm is already an argument error. For apply_keep it is
    // optional and leads to the "Type DELETE" refusal further down.
    refused("keep_only_best", Json{{"rule", "smart"}}, "invalid args `confirm` for command `keep_only_best`");
    refused("apply_keep", Json{{"groupIds", nullptr}}, "invalid args `rule` for command `apply_keep`");
    refused("apply_keep", Json{{"rule", 3}, {"groupIds", Json::array({1})}}, "invalid args `rule` for command `apply_keep`");

    // The gate before the confirmation.
    lib.c->state.work_gate->store(true);
    // The confirmation is wrong as well, so getting the import message proves that the gate is
    // looked at first.
    refused("sweep_duplicates", Json{{"rule", "smart"}, {"confirm", "nope"}, {"permanent", true}, {"sliceIndex", 0}},
            "An import is running \u2014 pause it before deleting.");
    // A list of groups needs no confirmation, yet the gate still stops it.
    refused("apply_keep", Json{{"rule", "smart"}, {"groupIds", Json::array({1})}},
            "An import is running \u2014 pause it before deleting.");
    // Left closed, the gate would refuse the calls below before they reached the confirmation.
    lib.c->state.work_gate->store(false);

    // The typed confirmation: trimmed and upper-cased.
    const struct {
        // Trimming covers the no-break space and the tab as well as plain blanks, but a blank
        // inside the word is not removed. The last entry has a Greek capital epsilon in place of
        // E: it looks the same and must still be refused.
        Json confirm;
        bool accepted;
    } confirms[] = {{" delete ", true}, {"Delete", true}, {"\u00a0DELETE\t", true}, {"DELETE!", false},
                    {"", false},        {"DEL ETE", false}, {"D\u0395LETE", false}};
    for (const auto& c : confirms) {
        SCOPED_TRACE(c.confirm.dump());
        // The empty list gives an accepted job no group to work on, so the confirmation can be
        // tried repeatedly on the same library.
        auto a = lib.call("keep_only_best", Json{{"rule", "smart"}, {"groupIds", Json::array()}, {"confirm", c.confirm}});
        if (c.accepted) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_TRUE(a->is_number_integer());
            // The job runs in the background; waiting here ends it before the next confirmation is
            // tried.
            lib.wait(a->get<int64_t>());
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), "Type DELETE to confirm. Nothing has been touched.");
        }
    }
    // Every open group through apply_keep asks for it too; a list of groups does not.
    refused("apply_keep", Json{{"rule", "smart"}, {"groupIds", nullptr}}, "Type DELETE to confirm.");
    // Leaving groupIds out counts like null, that is every open group, so it needs the
    // confirmation too.
    refused("apply_keep", Json{{"rule", "smart"}}, "Type DELETE to confirm.");
    refused("apply_keep", Json{{"rule", "smart"}, {"confirm", "yes"}}, "Type DELETE to confirm.");

    // Clears the rows left by the confirmations accepted above.
    lib.exec("DELETE FROM jobs");
    // The rule is stored as given: "whatever" is accepted at the start without being checked.
    // Repeated group ids stay, and a missing groupIds and a null one are both stored as null,
    // while an empty list stays empty and so never widens to every open group.
    const struct {
        const char* command;
        Json args;
        const char* selector;
    } starts[] = {
        {"apply_keep", Json{{"rule", "largest"}, {"groupIds", Json::array({5, 5, 2})}},
         R"({"group_ids":[5,5,2],"op":"apply_keep","rule":"largest"})"},
        {"apply_keep", Json{{"rule", "whatever"}, {"confirm", "delete"}},
         R"({"group_ids":null,"op":"apply_keep","rule":"whatever"})"},
        {"keep_only_best", Json{{"rule", "smart"}, {"confirm", "DELETE"}},
         R"({"group_ids":null,"op":"keep_only_best","rule":"smart"})"},
        {"keep_only_best", Json{{"rule", "smart"}, {"groupIds", nullptr}, {"confirm", "DELETE"}},
         R"({"group_ids":null,"op":"keep_only_best","rule":"smart"})"},
        {"keep_only_best", Json{{"rule", "smart"}, {"groupIds", Json::array()}, {"confirm", "DELETE"}},
         R"({"group_ids":[],"op":"keep_only_best","rule":"smart"})"},
        {"sweep_duplicates", Json{{"rule", "largest"}, {"confirm", "DELETE"}, {"permanent", false}, {"sliceIndex", 7}},
         R"({"op":"sweep_duplicates","permanent":false,"rule":"largest","slice_index":7})"},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.args.dump());
        auto a = lib.call(s.command, s.args);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(a->is_number_integer());
        const int64_t job = a->get<int64_t>();
        // The job is finished before its row is read, so the comparison also shows that running it
        // left the stored selector as it was.
        lib.wait(job);
        EXPECT_EQ(lib.text(fmt::format("SELECT params_json FROM jobs WHERE id={}", job)),
                  std::string(R"({"selector":)") + s.selector + "}");
    }
    // The slice past the last one was accepted by the command and refused by its job.
    EXPECT_EQ(lib.text("SELECT state || ': ' || COALESCE(error, '') FROM jobs WHERE params_json LIKE "
                       "'%slice_index\":7%'"),
              "done: ")
        << "with no open group there is nothing to slice";
}

// Open groups whose members fall into several categories.
void categorised(Library& lib) {
    // A category that is not built in, set to recycle. The dry run below still counts its photo
    // under non_raw with the disposition keep.
    lib.exec("INSERT INTO categories(code, display, folder, disposition, builtin) VALUES ('receipts', 'Receipts', "
             "'Receipts', 'recycle', 0)");
    lib.exec("UPDATE categories SET disposition='recycle' WHERE code='screenshots'");
    // Group 1: a photograph (kept by default) and a screenshot set to recycle.
    lib.group(1);
    // The same size is given to the photo and to its group member, so the byte figures in the
    // tests can be added up from either.
    lib.member(10, 1, lib.photo("a.jpg", 100, "routed_kind='others'"), 100);
    lib.member(11, 1, lib.photo("shot.png", 300, "routed_kind='screenshots'"), 300);
    // Group 2: an Unsure photo, one of the user's own category and an archived copy.
    lib.group(2, "similar");
    lib.member(20, 2, lib.photo("u.jpg", 50, "routed_kind='unsure'"), 50);
    lib.member(21, 2, lib.photo("r.jpg", 70, "routed_kind='receipts'"), 70);
    const std::string copy = "archived!";  // nine bytes, in the library's archive
    const fs::path archived = lib.root / "Duplicates Archive/d.jpg";
    dup_test::TrashEnv::write(archived, copy);
    // The hash and size are computed from the bytes just written, so the catalog row agrees with
    // the file in the archive.
    lib.exec(fmt::format("INSERT INTO duplicates(id, hash, size, archive_path, original_name, source_path) VALUES (4, "
                         "'{}', {}, '{}', 'archived.jpg', '/card/d.jpg')",
                         platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(copy.data()), copy.size())),
                         copy.size(), archived.string()));
    // This member points at the archived copy through duplicate_id, where the others point at a
    // photo. Its nine bytes and the 70 of r.jpg make the 79 bytes expected under non_raw.
    lib.member(22, 2, 0, 9, "duplicate_id=4");
    // Neither a resolved group nor one with a note is counted.
    lib.group(3, "exact", "resolved_at='2024-01-01'");
    // The 1000 bytes here and in group 4 would stand out in every total if either group were
    // counted by mistake.
    lib.member(30, 3, lib.photo("gone.jpg", 1000), 1000);
    lib.group(4, "exact", "note='edited_derivative'");
    lib.member(40, 4, lib.photo("noted.jpg", 1000), 1000);
}

// The figures follow from the groups made above. Recyclable members are 2 + 1 + 1 = 4 and their
// bytes 79 + 100 + 300 = 479, with the Unsure photo left out. Three of the four sit in categories
// set to keep, hence against_disposition 3. One survivor for each of the two open groups gives 2.
TEST(SweepPreflight, CategoriesWithLawRefusalsRealDispositionsFiguresAndSlices) {
    Library lib;
    categorised(lib);
    Volume room;
    auto p = sweeps::compute_sweep_preflight(lib.conn, lib.root, room);
    ASSERT_TRUE(p) << p.error();
    Json j = *p;
    // The bin payload of 400 is 100 + 300, both members of group 1. The plan counts the copy that
    // will be kept too, so it is an upper bound on what goes to the Trash.
    EXPECT_EQ(j.dump(),
              Json::parse(R"({"open_groups":2,"slices":[)"
                          R"({"code":"non_raw","display":"Non-RAW files","disposition":"keep","members":2,"bytes":79,)"
                          R"("law_refusal":"","example":"r.jpg"},)"
                          R"({"code":"others","display":"Photographs","disposition":"keep","members":1,"bytes":100,)"
                          R"("law_refusal":"","example":"a.jpg"},)"
                          R"({"code":"screenshots","display":"Screenshots","disposition":"recycle","members":1,)"
                          R"("bytes":300,"law_refusal":"","example":"shot.png"},)"
                          R"({"code":"unsure","display":"Unsure","disposition":"keep","members":1,"bytes":50,)"
                          R"("law_refusal":"This is in the Unsure folder, which is never a delete queue. Say what it )"
                          R"(is first \u2014 then recycle it from that folder.","example":"u.jpg"}],)"
                          R"("recyclable_members":4,"recyclable_bytes":479,"survivors_kept":2,"against_disposition":3,)"
                          R"("nothing_because":"","confirm_phrase":"DELETE","destination":"the Trash",)"
                          R"("permanent_destination":"permanently deleted \u2014 bypassing the Trash. This cannot be )"
                          R"(undone by Orrerium.","bin":{"fits":true,"quota_bytes":107374182400,"used_bytes":0,)"
                          R"("payload_bytes":400,"slices":[{"files":2,"bytes":400}]}})")
                  .dump());
    // Group 2 is a look-alike set whose members share no bytes: a sweep leaves it to the user,
    // so the Trash plan leaves it out. Once two of its members are the same file, they count
    // (but for the one in Unsure, which no rule recycles).
    lib.exec("UPDATE photos SET hash=(SELECT hash FROM photos WHERE original_name='r.jpg') WHERE original_name='u.jpg'");
    p = sweeps::compute_sweep_preflight(lib.conn, lib.root, room);
    ASSERT_TRUE(p);
    // Group 1 gives 400 as before and group 2 now adds the 70 bytes of r.jpg. The archived copy's
    // nine bytes stay out, since its contents match neither of the others.
    EXPECT_EQ(p->bin.payload_bytes, 470u);

    // A full Trash: every group a slice of its own, largest first; no Trash at all: no plan.
    room.used = room.size - kGiB / 2;
    p = sweeps::compute_sweep_preflight(lib.conn, lib.root, room);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->bin.fits);
    // The size is asserted before the slices are indexed, so a shorter plan stops the test here
    // and is not read past its end.
    ASSERT_EQ(p->bin.slices.size(), 2u);
    EXPECT_EQ(p->bin.slices[0].bytes, 400u);
    EXPECT_EQ(p->bin.slices[0].files, 2u);
    EXPECT_EQ(p->bin.slices[1].bytes, 70u);
    room.has_trash = false;
    // Emptying the Trash again leaves its absence as the one reason for fits being false.
    room.used = 0;
    p = sweeps::compute_sweep_preflight(lib.conn, lib.root, room);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->bin.fits);
    EXPECT_EQ(p->bin.slices.size(), 2u) << "the slices are cut whatever the verdict";

    // The keep-only-best dry run counts only what a Recycle category governs.
    auto k = sweeps::compute_keep_only_best_preflight(lib.conn);
    ASSERT_TRUE(k);
    Json kj = *k;
    // The screenshot is the single member in a category set to recycle among the open groups. With
    // one such copy and two groups that each keep a copy, it could itself be a survivor, which is
    // why the sentence warns that nothing may go.
    EXPECT_EQ(kj["recyclable_members"], 1);
    EXPECT_EQ(kj["recyclable_bytes"], 300);
    EXPECT_EQ(kj["nothing_because"],
              "Every one of the 1 copy(s) a Recycle category governs may turn out to be the best copy of its own set, "
              "and the best copy is never deleted. This could well delete nothing.");
    EXPECT_EQ(kj["slices"], j["slices"]);
    // Counting the keys makes an added or dropped field fail here, even one that no other line
    // looks at.
    EXPECT_EQ(kj.size(), 8u);
    EXPECT_EQ(kj["destination"], "the Trash");
}

TEST(SweepPreflight, TheSentenceSaysWhyNothingOrPossiblyNothingWouldGo) {
    // The two sentences hold the expected beginnings for the sweep and for keep-only-best, which
    // can differ on the same library: with everything in Unsure, the second one complains that no
    // category is set to Recycle.
    const struct {
        const char* what;
        std::function<void(Library&)> make;
        const char* sweep;
        const char* best;
    } cases[] = {
        {"no open group", [](Library&) {},
         "There are no open duplicate sets in this library, so there is nothing to delete. Run a rescan on this page "
         "if you expected some.",
         "There are no open duplicate sets in this library, so there is nothing to keep the best of. Run a rescan on "
         "this page if you expected some."},
        {"all in Unsure",
         [](Library& l) {
             l.group(1);
             l.member(10, 1, l.photo("a.jpg", 5, "routed_kind='unsure'"), 5);
             l.member(11, 1, l.photo("b.jpg", 5, "routed_kind='unsure'"), 5);
         },
         "Every copy in your duplicate sets is still waiting in Unsure or Unknown, and Orrerium never deletes one of "
         "those automatically. Sort them on the Sorting page first. Nothing will be deleted.",
         "None of your categories is set to Recycle"},
        {"three groups, three copies beside Unknown ones",
         [](Library& l) {
             // With every category on recycle the disposition holds nothing back, so both dry runs
             // count the same copies.
             l.exec("UPDATE categories SET disposition='recycle'");
             // Each group gets one deletable copy and one in Unknown, which is never deleted
             // automatically. Three copies against three groups means each may be its group's
             // survivor, so possibly nothing goes.
             for (int64_t g = 1; g <= 3; ++g) {
                 l.group(g);
                 l.member(g * 10, g, l.photo(fmt::format("a{}.jpg", g)), 5);
                 l.member(g * 10 + 1, g, l.photo(fmt::format("u{}.jpg", g), 9, "routed_kind='unknown'"), 5);
             }
         },
         "Every one of the 3 copy(s) here may turn out to be the best copy of its own set",
         "Every one of the 3 copy(s) a Recycle category governs"},
        {"two groups, five copies",
         [](Library& l) {
             // Five copies in two groups: at most two survive, so at least three must go and no
             // warning is due.
             l.exec("UPDATE categories SET disposition='recycle'");
             l.group(1);
             for (int i = 0; i < 3; ++i) l.member(10 + i, 1, l.photo(fmt::format("a{}.jpg", i)), 5);
             l.group(2);
             for (int i = 0; i < 2; ++i) l.member(20 + i, 2, l.photo(fmt::format("b{}.jpg", i)), 5);
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh library for each case keeps the groups and dispositions of one from reaching the
        // next.
        Library lib;
        c.make(lib);
        auto sweep = lib.call("sweep_duplicates_preflight");
        ASSERT_TRUE(sweep) << sweep.error();
        EXPECT_TRUE((*sweep)["nothing_because"].get<std::string>().starts_with(c.sweep)) << sweep->dump();
        // One copy is kept for each open group, and with no open group both figures are zero.
        EXPECT_EQ((*sweep)["survivors_kept"], (*sweep)["open_groups"]);
        EXPECT_EQ((*sweep)["confirm_phrase"], "DELETE");
        auto best = lib.call("keep_only_best_preflight");
        ASSERT_TRUE(best) << best.error();
        EXPECT_TRUE((*best)["nothing_because"].get<std::string>().starts_with(c.best)) << best->dump();
        // An empty prefix matches any text, so where no sentence is expected the sweep's is
        // compared again in full.
        if (std::string_view(c.sweep).empty()) EXPECT_EQ((*sweep)["nothing_because"], "");
    }
    Library none;
    // Settings are changed by taking a copy, editing it and putting it back whole. Without a
    // library root neither dry run has anything to read.
    auto s = none.c->state.settings_copy();
    s.library_root.reset();
    none.c->state.replace_settings(s);
    for (const char* command : {"sweep_duplicates_preflight", "keep_only_best_preflight"}) {
        // An argument that the command does not know is passed over; the refusal is still the one
        // about the missing library.
        auto a = none.call(command, Json{{"ignored", "'; DROP TABLE photos"}});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), "no library configured");
    }
}

TEST(SweepJob, RefusesWithoutATrashAndPastTheLastSliceAndOtherwiseTakesOneSlice) {
    Library lib;
    lib.exec("UPDATE categories SET disposition='keep'");  // a sweep goes by the protection rules alone
    for (int64_t g = 1; g <= 3; ++g) {
        lib.group(g);
        // The recorded member sizes grow with the group number, 15, 30 and 45 bytes in total, so
        // "largest first" has one clear order: group 3, 2, 1.
        lib.member(g * 10, g, lib.photo(fmt::format("keep{}.jpg", g), 10), 10 * g);
        lib.member(g * 10 + 1, g, lib.photo(fmt::format("copy{}.jpg", g), 5), 5 * g);
    }
    // Neither flag is ever raised here, so resolving runs to its end without stopping or pausing.
    std::atomic<bool> stop{false}, pause{false};
    const std::function<void(uint64_t, uint64_t, Json)> progress = [](uint64_t, uint64_t, Json) {};
    const jobs::PrepareContext context{stop, pause, progress};
    std::vector<std::string> items;
    // The sink stands where the real work would begin: it notes which group was handed over and
    // returns success, so the resolver goes on to the next. Other kinds of target are not noted.
    const recycle::ItemSink sink = [&](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
        if (auto* g = std::get_if<recycle::GroupResolutionTarget>(&item.target))
            items.push_back(fmt::format("group {}", g->group_id));
        return {};
    };
    recycle::MassOutcome outcome;
    Volume volume;
    const auto sweep = [&](uint64_t slice, bool permanent = false) {
        // Without this the list would add up over several calls and the comparisons below would
        // see earlier slices.
        items.clear();
        return massdelete::resolve_selector(lib.conn, lib.root, massdelete::SweepDuplicates{"largest", permanent, slice},
                                            context, outcome, sink, &volume);
    };
    // Even the first slice is refused when the volume has no Trash; the check comes before
    // anything is handed to the sink.
    volume.has_trash = false;
    auto refused = sweep(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Refusing: there is no Trash on / \u2014 anything sent there would be gone for good. "
                               "Nothing was touched.");
    // A permanent sweep never asks the Trash and covers every open group.
    ASSERT_TRUE(sweep(99, true));
    EXPECT_EQ(items.size(), 3u);

    // Room for one group at a time: three slices, largest first.
    volume.has_trash = true;
    // This leaves 1 GiB and 20 bytes free. The expected result is that no two of the groups, with
    // 45, 30 and 15 bytes, share a slice.
    volume.used = volume.size - kGiB - 20;
    // Slices are numbered from 0, so with three of them 3 is the first number past the end.
    auto past = sweep(3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "slice 3 does not exist \u2014 this sweep only needs 3 slice(s) right now");
    ASSERT_TRUE(sweep(0));
    EXPECT_EQ(items, std::vector<std::string>{"group 3"});
    // The last slice holds the smallest group. Because nothing is really deleted between calls,
    // the plan is the same each time and the numbers stay comparable.
    ASSERT_TRUE(sweep(2));
    EXPECT_EQ(items, std::vector<std::string>{"group 1"});
    // Three groups of two photos each: the six rows are all still there.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 6) << "resolving changes nothing";
}

}  // namespace

namespace massdelete_sweeps_test {

// Every content in the test's Trash.
std::multiset<std::string> trashed(const Library& lib) {
    // A multiset keeps two trashed files with equal contents apart, so a file trashed twice would
    // be noticed. Contents are compared, not names: a fixture photo holds its size in x characters
    // followed by its name, which identifies it whatever it is called in the Trash.
    std::multiset<std::string> found;
    std::error_code ec;
    // The error-code form turns a Trash folder that does not exist yet into an empty result, where
    // the plain constructor would throw.
    for (fs::recursive_directory_iterator it(lib.env.home_trash() / "files", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) found.insert(dup_test::TrashEnv::read(it->path()));
    return found;
}

// Two jobs run in turn on one library: the first obeys the dispositions and leaves group 2 open,
// and the sweep then starts from that state. Their order matters, since a sweep run first would
// have closed both groups.
TEST(SweepJob, KeepOnlyBestFollowsDispositionsAndASweepSlicesIntoTheTrash) {
    Library lib;
    lib.exec("UPDATE categories SET disposition='recycle' WHERE code='screenshots'");
    // Group 1: the kept copy and a screenshot copy (set to recycle); group 2: the kept copy and
    // an ordinary photograph copy (kept by its category).
    lib.group(1);
    // At 500 bytes against 100, the "largest" rule has one clear survivor in each group.
    lib.member(10, 1, lib.photo("best1.jpg", 500), 500);
    lib.member(11, 1, lib.photo("shot1.png", 100, "routed_kind='screenshots'"), 100);
    lib.group(2);
    lib.member(20, 2, lib.photo("best2.jpg", 500), 500);
    lib.member(21, 2, lib.photo("photo2.jpg", 100, "routed_kind='others'"), 100);

    // No groupIds are given, so the job covers both open groups.
    auto best = lib.call("keep_only_best", Json{{"rule", "largest"}, {"confirm", "delete"}});
    ASSERT_TRUE(best) << best.error();
    ASSERT_EQ(lib.wait(best->get<int64_t>()), "done") << lib.job_error(best->get<int64_t>());
    // The copy photo2.jpg is absent because its category is set to keep.
    EXPECT_EQ(trashed(lib), (std::multiset<std::string>{std::string(100, 'x') + "shot1.png"}));
    // A group whose copy was left alone by its disposition is not marked resolved, which is what
    // allows the sweep below to find it.
    EXPECT_EQ(lib.text("SELECT group_concat(id) FROM dup_groups WHERE resolved_at IS NULL"), "2");
    const Json out = Json::parse(lib.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", best->get<int64_t>())));
    EXPECT_EQ(out["left_by_disposition"], 1);

    // The dry run now sees one open group whose copy is kept by its category; a sweep goes
    // against that and takes it, in one slice of the Trash.
    auto dry = lib.call("sweep_duplicates_preflight");
    ASSERT_TRUE(dry) << dry.error();
    EXPECT_EQ((*dry)["open_groups"], 1);
    // Both members of group 2 are counted, since the dry run does not yet choose the survivor; the
    // sweep itself takes only one of them.
    EXPECT_EQ((*dry)["against_disposition"], 2);
    EXPECT_EQ((*dry)["bin"]["slices"].size(), 1u);
    EXPECT_EQ((*dry)["bin"]["fits"], true);
    // The command starts the job without checking the slice number. The plan is made when the job
    // runs, so the refusal arrives as the job's error and not as the command's.
    auto past = lib.call("sweep_duplicates", Json{{"rule", "largest"}, {"confirm", "DELETE"}, {"permanent", false},
                                                   {"sliceIndex", 1}});
    ASSERT_TRUE(past) << past.error();
    ASSERT_EQ(lib.wait(past->get<int64_t>()), "failed");
    EXPECT_EQ(lib.job_error(past->get<int64_t>()),
              "slice 1 does not exist \u2014 this sweep only needs 1 slice(s) right now");
    auto sweep = lib.call("sweep_duplicates", Json{{"rule", "largest"}, {"confirm", "DELETE"}, {"permanent", false},
                                                    {"sliceIndex", 0}});
    ASSERT_TRUE(sweep) << sweep.error();
    ASSERT_EQ(lib.wait(sweep->get<int64_t>()), "done") << lib.job_error(sweep->get<int64_t>());
    // The screenshot from the first job is still in the Trash, so the set grows by exactly one
    // file.
    EXPECT_EQ(trashed(lib), (std::multiset<std::string>{std::string(100, 'x') + "shot1.png",
                                                        std::string(100, 'x') + "photo2.jpg"}));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL"), 0);
    // Two entries for three jobs: the one that failed on its slice number left nothing to undo.
    EXPECT_EQ(lib.text("SELECT group_concat(summary, ' | ') FROM undo_journal ORDER BY id"),
              "Kept the best copy of each duplicate set \u2014 1 copy sent to the Trash | Swept the duplicate sets \u2014 "
              "1 copy sent to the Trash");
    EXPECT_TRUE(fs::exists(lib.root / "2024/best1.jpg"));
    EXPECT_TRUE(fs::exists(lib.root / "2024/best2.jpg"));
}

}  // namespace
