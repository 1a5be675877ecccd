// The shared rules of mass deletions: what a rule must never recycle (in the order the
// checks decide), the last-copy test of an archived duplicate, the left-alone tally, the
// category codes, the files that leave with a photo, and the open-group totals and slices.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "massdelete/group_totals.h"
#include "recycle/photo_files.h"
#include "library/protected_copy.h"
#include "platform/digest.h"
#include "recycle/refusals.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/undo_fixture.h"

namespace recycle_rules_test {

namespace fs = std::filesystem;
using namespace massdelete;
using namespace recycle;
using namespace library;

// Folders are made first because an ofstream creates none and would fail without a word. Binary
// mode keeps the file byte for byte the string, so a length or hash taken from the string also
// holds for the file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(RecycleRefusal, TheFirstCheckThatAppliesDecides) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    // Two rows meet two checks at once and so pin their order. A linked RAW that is also filed as
    // unsure must get the RAW sentence, and an unknown photo that also has a kept mark must get
    // the folder's sentence, not the best copy's. Reordering the checks in recycle_refusal breaks
    // exactly these rows.
    const struct {
        const char* name;
        std::string set;  // columns of the photo row
        // Whether the photo also gets a resolved group of its own that marks it as kept.
        bool kept;
        const char* sentence_has;  // empty: nothing refuses
    } cases[] = {
        {"linked RAW filed as unsure", "raw_linked=1, routed_kind='unsure'", false, "your own RAW file"},
        {"unsure", "routed_kind='unsure'", false, "Unsure folder, which is never a delete queue"},
        {"unknown", "routed_kind='unknown'", true, "Unknown folder"},
        {"capital Unsure passes", "routed_kind='Unsure'", false, ""},
        {"a user's own code passes", "routed_kind='receipts'", false, ""},
        {"kept best copy", "routed_kind='memes'", true, "\u201cIMG.jpg\u201d is the best copy Orrerium kept"},
        {"kept with an empty name", "original_name=''", true, "\u201c\u201d is the best copy"},
        {"nothing in the way", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = lib.add_photo("2024/05/IMG.jpg", "h", 1);
        // An empty set would leave an UPDATE with no columns, which is not valid SQL, so that case
        // keeps the row as it was added.
        if (!c.set.empty()) lib.exec(fmt::format("UPDATE photos SET {} WHERE id={}", c.set, id));
        // A kept mark counts in any group, resolved or not.
        if (c.kept)
            lib.exec(fmt::format("INSERT INTO dup_groups(id, kind, resolved_at) VALUES ({0}, 'exact', '2024-01-01'); "
                                 "INSERT INTO dup_members(group_id, photo_id, kept) VALUES ({0}, {0}, 1)",
                                 id));
        auto refused = recycle::recycle_refusal(lib.conn, lib.root, id);
        // The answer is empty when nothing refuses and otherwise holds the sentence for the user,
        // so an empty expectation asks for no answer at all, not for an empty sentence.
        if (*c.sentence_has == '\0') {
            EXPECT_FALSE(refused) << *refused;
        } else {
            // Must be an ASSERT: the next line reads the sentence, which is not there when nothing
            // refused.
            ASSERT_TRUE(refused);
            EXPECT_NE(refused->find(c.sentence_has), std::string::npos) << *refused;
        }
    }
    // An id without a row is refused too, so a stale id is never taken for a photo with nothing in
    // its way.
    EXPECT_EQ(recycle::recycle_refusal(lib.conn, lib.root, 987654), "There is no photo 987654 in the catalog.");
}

// The photo is asked about twice. The first answer lets it go, so the refusal after the drop can
// come only from the failed read.
TEST(RecycleRefusal, AKeptMarkThatCannotBeReadKeepsThePhoto) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    const int64_t id = lib.add_photo("2024/a.jpg", "h1", 1);
    EXPECT_FALSE(recycle::recycle_refusal(lib.conn, lib.root, id));
    // With the table gone the query fails instead of finding no rows. The two must stay apart: no
    // rows means no kept mark, a failure means that nobody knows.
    lib.exec("DROP TABLE dup_members");
    const auto refused = recycle::recycle_refusal(lib.conn, lib.root, id);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("could not read whether"), std::string::npos) << *refused;
}

TEST(RecycleRefusal, APhotoInsideTheProtectedCopyIsRefusedAndAnEmptyPathIsNotTested) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    settings::Settings s;
    s.originals_vault_dir = (lib.root / "Originals").string();
    fs::create_directories(lib.root / "Originals/orrerium/pictures/originals");
    // The managed roots are state outside the catalog and the library: recycle_refusal is handed
    // neither these settings nor the folder, yet its answer depends on them. They must therefore
    // be set before the question is asked.
    settings::refresh_managed_roots(s);
    const int64_t inside = lib.add_photo("Originals/orrerium/pictures/originals/a.jpg", "h1", 1);
    const int64_t empty = lib.add_photo("", "h2", 1);
    auto refused = recycle::recycle_refusal(lib.conn, lib.root, inside);
    // The roots are put back before the first ASSERT, since a failing one leaves the test at once
    // and later tests in the same process would still see this library's folder as protected.
    settings::refresh_managed_roots(settings::Settings{});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("Originals"), std::string::npos) << *refused;
    EXPECT_FALSE(recycle::recycle_refusal(lib.conn, lib.root, empty));
}

TEST(LiveCopyOfHash, OnlyAnotherFileProvenToHoldTheBytesCounts) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    // Five bytes, the size most rows below carry. The file "other" is five bytes long as well, so
    // a comparison of lengths cannot tell the two apart and only the content can.
    const std::string bytes = "bytes";
    const std::string h = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const fs::path archived = lib.dir / "archive" / "a.jpg";
    write(archived, bytes);
    // A hash of blanks names no content, so it finds no copy.
    EXPECT_FALSE(recycle::live_copy_of_hash(lib.conn, lib.root, "   ", archived));

    // The photo whose row climbs out of the library to the archived file itself.
    lib.add_photo("../archive/a.jpg", h, 5);
    // This row has the right hash and size, and its file holds the right bytes, but it is the very
    // file being asked about. Counting it would make a file its own spare copy, and the last one
    // could then be recycled.
    EXPECT_FALSE(recycle::live_copy_of_hash(lib.conn, lib.root, h, archived));

    // An empty file, and a file of the length with other bytes, are passed over; the next
    // photo proven to hold the bytes is the live copy.
    lib.add_photo("2024/empty.jpg", h, 0);
    write(lib.root / "2024/empty.jpg", "");
    lib.add_photo("2024/other.jpg", h, 5);
    write(lib.root / "2024/other.jpg", "other");
    // Three rows now claim the hash and none counts: the archived file itself, the empty file and
    // the one with other bytes. The hash in a row is only a claim until the file bears it out.
    EXPECT_FALSE(recycle::live_copy_of_hash(lib.conn, lib.root, h, archived));
    lib.add_photo("2024/live.jpg", h, 5);
    write(lib.root / "2024/live.jpg", bytes);
    // The blanks around the hash are trimmed before the lookup. The answer is the full path below
    // the library root, not the relative one in the row.
    EXPECT_EQ(recycle::live_copy_of_hash(lib.conn, lib.root, " " + h + " ", archived), lib.root / "2024/live.jpg");
}

TEST(TallyLeftAlone, KeepsTwentyFourReasonsAndTheFirstItemOfEach) {
    recycle::LeftAloneTally tally;
    // Fills the tally with 24 different reasons, the most it keeps apart. The number is padded to
    // two digits, so the fourth key reads "reason 03".
    for (int i = 0; i < 24; ++i) recycle::tally_left_alone(tally, fmt::format("reason {:02}", i), fmt::format("first {}", i));
    // A reason already in the tally still counts when the tally is full: it goes up to 2 and keeps
    // "first 3" as its example.
    recycle::tally_left_alone(tally, "reason 03", "second");
    // New reasons past the 24th share one entry. These two bring its count to 2 with "x", the
    // earlier item, as the example, and the size to 24 + 1 = 25.
    recycle::tally_left_alone(tally, "a 25th reason", "x");
    recycle::tally_left_alone(tally, "a 26th reason", "y");
    EXPECT_EQ(tally.size(), 25u);
    EXPECT_EQ(tally["reason 03"], std::make_pair(uint64_t{2}, std::string("first 3")));
    const auto& other = tally.at(
        "Left alone for other reasons \u2014 open the group itself to see what Orrerium said about each copy.");
    EXPECT_EQ(other, std::make_pair(uint64_t{2}, std::string("x")));
}

TEST(CategoryCodes, BuiltInCodesStayAndOthersAreNonRaw) {
    EXPECT_EQ(recycle::normalize_kind("boarding_passes"), "boarding_passes");
    EXPECT_EQ(recycle::normalize_kind("unknown"), "unknown");
    // The match is by exact case: the capital letter alone turns this into a code that is not
    // built in.
    EXPECT_EQ(recycle::normalize_kind("Memes"), "non_raw");
    // A user's own code is folded into non_raw here, so the result cannot tell such categories
    // apart. sweep_disposition, which must honour what is stored for each of them, still answers
    // for "receipts" by its own name.
    EXPECT_EQ(recycle::normalize_kind("receipts"), "non_raw");
}

TEST(SweepDisposition, TheStoredDispositionDecidesAndTheTwoLawFoldersAlwaysKeep) {
    using categories::Disposition;
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    // Built-in defaults where nothing is stored.
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "memes"), Disposition::move);
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "non_raw"), Disposition::keep);
    // A code that has no row and no default is kept, so a misspelt or deleted category is never
    // swept.
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "no_such_category"), Disposition::keep);
    // What the user set, including on a category of their own.
    ASSERT_TRUE(lib.conn.exec("INSERT INTO categories(code, display, folder, disposition, builtin) VALUES "
                              "('receipts', 'Receipts', 'Receipts', 'recycle', 0) ON CONFLICT(code) DO UPDATE SET "
                              "disposition='recycle'; UPDATE categories SET disposition='recycle' WHERE code IN "
                              "('unsure', 'unknown', 'non_raw'); UPDATE categories SET disposition='keep' WHERE "
                              "code='memes'"));
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "receipts"), Disposition::recycle);
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "non_raw"), Disposition::recycle);
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "memes"), Disposition::keep);
    // The update above stored recycle for unsure and unknown as well. For these two the stored
    // value is overruled, while for non_raw it is obeyed.
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "unsure"), Disposition::keep);
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "unknown"), Disposition::keep);
    // A catalog that cannot be read never sweeps on a guess.
    ASSERT_TRUE(lib.conn.exec("DROP TABLE categories"));
    // The same code answered recycle a moment ago, so the change to keep comes from the missing
    // table alone.
    EXPECT_EQ(recycle::sweep_disposition(lib.conn, "receipts"), Disposition::keep);
}

TEST(PhotoFiles, SharedDerivedFilesStayAndBlankPathsAreLeftOut) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    const int64_t shared = lib.add_photo("2024/a.jpg", "hashA", 5, 1);
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0}, 'thumb', "
                         "'.orrerium/thumbs/ha/hashA.jpg', 2), ({0}, 'hq', '   ', 3)",
                         shared));
    // This archived duplicate has the same hash as the photo, and the thumbnail is named by that
    // hash. Removing it along with the photo would take it from the duplicate too.
    lib.exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('hashA', 5, "
             "'a.jpg', '/x', '/arch/a.jpg')");
    auto item = recycle::list_photo_files(lib.conn, lib.root, shared);
    ASSERT_TRUE(item) << item.error();
    const auto& it = std::get<recycle::ResolvedItem>(*item);
    // Only the photo's own file is left. The shared thumbnail stays behind, and the blank path is
    // dropped: trimmed and joined to the root, it would name the library folder itself.
    ASSERT_EQ(it.files.size(), 1u);
    EXPECT_EQ(it.files[0].path, lib.root / "2024/a.jpg");
    EXPECT_EQ(it.linked, 1u);
    EXPECT_EQ(std::get<recycle::LibraryPhotoTarget>(it.target).hash, "hashA");

    // No duplicate shares this hash, so the thumbnail leaves with the photo. It is listed after
    // the photo's own file, and the blanks around its stored path are trimmed.
    const int64_t alone = lib.add_photo("2024/b.jpg", "hashB", 5);
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'thumb', "
                         "' .orrerium/thumbs/ha/hashB.jpg ', 2)",
                         alone));
    auto both = recycle::list_photo_files(lib.conn, lib.root, alone);
    ASSERT_TRUE(both);
    ASSERT_EQ(std::get<recycle::ResolvedItem>(*both).files.size(), 2u);
    EXPECT_EQ(std::get<recycle::ResolvedItem>(*both).files[1].path, lib.root / ".orrerium/thumbs/ha/hashB.jpg");

    // A photo that is gone is an answer of its own, not an error: the outer result succeeds and
    // holds PhotoGone, which callers must look for before they take out a ResolvedItem.
    EXPECT_TRUE(std::holds_alternative<recycle::PhotoGone>(*recycle::list_photo_files(lib.conn, lib.root, 4242)));

    EXPECT_FALSE(recycle::library_file_path(lib.root, "  \t "));
    // Only the ends are trimmed; a blank inside a name is part of it.
    EXPECT_EQ(recycle::library_file_path(lib.root, " a b.jpg "), lib.root / "a b.jpg");
    // Both paths are filled in, and the absolute one wins: a linked RAW is the user's file outside
    // the library, so the root is not put before it.
    catalog::GroupMemberRow linked;
    linked.photo_id = 3;
    linked.is_raw_linked = 1;
    linked.original_abs_path = "/home/me/raw/a.cr2";
    linked.rel_path = "2024/a.cr2";
    EXPECT_EQ(recycle::group_member_file(lib.root, linked), fs::path("/home/me/raw/a.cr2"));
    // A member known only by its duplicate id has no path to build from, and gets no file.
    catalog::GroupMemberRow archived;
    archived.duplicate_id = 4;
    EXPECT_FALSE(recycle::group_member_file(lib.root, archived));
}

TEST(GroupTotals, UnsureAndUnknownMembersAreNotCountedAndClosedGroupsNotMeasured) {
    undo_test::Library lib;
    lib.consistency.opt_out("the disposal rules only read rows that stand for files the test never writes");
    const int64_t unsure = lib.add_photo("a.jpg", "a", 1);
    const int64_t mine = lib.add_photo("b.jpg", "b", 1);
    const int64_t unknown = lib.add_photo("c.jpg", "c", 1);
    lib.exec(fmt::format("UPDATE photos SET routed_kind='unsure' WHERE id={}; UPDATE photos SET routed_kind='receipts' "
                         "WHERE id={}; UPDATE photos SET routed_kind='unknown' WHERE id={}",
                         unsure, mine, unknown));
    lib.exec("INSERT INTO dup_groups(id, kind) VALUES (1, 'exact'), (2, 'similar'), (3, 'exact');"
             "INSERT INTO dup_groups(id, kind, resolved_at) VALUES (4, 'exact', '2024-01-01');"
             "INSERT INTO dup_groups(id, kind, note) VALUES (5, 'similar', 'edited_derivative');");
    // Members without a photo have no photos row and so no routed_kind, yet they must count. A
    // query that drops them would lose 30 bytes of group 1 and the whole of group 3.
    lib.exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes) VALUES "
                         "(1, {0}, NULL, 100), (1, {1}, NULL, 20), (1, NULL, 7, 30),"
                         "(2, {0}, NULL, 5), (2, {2}, NULL, 5),"
                         "(3, NULL, 8, 0), (4, NULL, 9, 50), (5, NULL, 10, 50)",
                         unsure, mine, unknown));
    auto totals = massdelete::open_group_totals(lib.conn);
    ASSERT_TRUE(totals) << totals.error();
    // Group 1 leaves out the unsure photo's 100 bytes and counts 20 + 30 = 50 over two members.
    // Group 2 has only unsure and unknown members, so it is absent. Group 3 has a member of 0
    // bytes and stays: no bytes is not the same as no members. Group 4 is resolved, and group 5 is
    // left out by its note although it is open.
    EXPECT_EQ(*totals, (std::vector<massdelete::GroupTotal>{{1, 2, 50}, {3, 1, 0}}));
}

TEST(GroupSlices, LargestFirstUnderTheBudgetAndTheMemberLimit) {
    constexpr uint64_t GiB = 1ull << 30;
    const auto ids = [](const std::vector<massdelete::GroupSlice>& slices) {
        std::vector<std::vector<int64_t>> out;
        for (const auto& s : slices) out.push_back(slice_group_ids(s));
        return out;
    };
    // Taken by size the groups are 8, 3 and 1 GiB. 8 + 3 passes the budget of 10, so group 3
    // begins a new slice and group 1 joins it. Group 1 would also have fitted beside the 8, but a
    // slice once closed is not filled up again.
    EXPECT_EQ(ids(massdelete::slice_groups_for_bin({{1, 1, 1 * GiB}, {2, 1, 8 * GiB}, {3, 1, 3 * GiB}}, 10 * GiB)),
              (std::vector<std::vector<int64_t>>{{2}, {3, 1}}));
    // A group larger than the budget is a slice of its own, never dropped; a zero budget
    // gives every group with bytes its own slice, while groups of 0 bytes still join.
    EXPECT_EQ(ids(massdelete::slice_groups_for_bin({{1, 2, 50}, {2, 1, 5}}, 10)), (std::vector<std::vector<int64_t>>{{1}, {2}}));
    // Group 2 comes last, after a slice whose 4 bytes are already over the budget of 0, so it
    // begins its own. A group of 0 bytes joins where the sum stays within the budget, as 5 + 0
    // does in the next check.
    EXPECT_EQ(ids(massdelete::slice_groups_for_bin({{1, 1, 5}, {2, 1, 0}, {3, 1, 4}}, 0)),
              (std::vector<std::vector<int64_t>>{{1}, {3}, {2}}));
    EXPECT_EQ(ids(massdelete::slice_groups_for_bin({{1, 1, 5}, {2, 0, 0}}, 5)), (std::vector<std::vector<int64_t>>{{1, 2}}));
    EXPECT_TRUE(massdelete::slice_groups_for_bin({}, 10).empty());

    std::vector<massdelete::GroupTotal> many;
    // The budget is out of reach for 30000 bytes, so only the member limit can cut. With one
    // member to a group, the first slice closes at 20000 members and the second takes the other
    // 10000.
    for (int64_t i = 1; i <= 30000; ++i) many.push_back({i, 1, 1});
    const auto slices = massdelete::slice_groups_for_bin(many, UINT64_MAX);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].size(), 20000u);
    EXPECT_EQ(slices[1].size(), 10000u);
    EXPECT_EQ(slices[0].front().group_id, 1);
}

}  // namespace
