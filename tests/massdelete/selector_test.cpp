// The mass selector: what the program writes reads back equal for every operation, and the
// reader refuses every malformed form with a reason naming the fault, touching nothing.
#include <gtest/gtest.h>

#include "massdelete/selector.h"

namespace massdelete_selector_test {

using core::Json;
using namespace massdelete;

TEST(MassSelector, EveryOperationWrittenReadsBackEqual) {
    // Each of the eleven operations appears, ApplyKeep twice so that a missing group list and an
    // empty one are both written. The values sit at the edges: a negative import id, repeated ids
    // that must not be merged, and UINT64_MAX, which a signed 64-bit number cannot hold.
    const massdelete::MassSelector all[] = {massdelete::EmptyArchive{},
                                massdelete::RecycleOrphans{},
                                massdelete::DeleteFolder{12},
                                massdelete::DeleteImport{-3},
                                massdelete::ApplyKeep{"smart", std::nullopt},
                                massdelete::ApplyKeep{"largest", std::vector<int64_t>{}},
                                massdelete::RecycleMemes{{4, 4, 9}},
                                massdelete::RecycleMemeFiles{{1}},
                                massdelete::TriagePattern{"exact|same|same|small|same|same"},
                                massdelete::KeepOnlyBest{"smart", std::vector<int64_t>{7, 7}},
                                massdelete::RecycleAllDuplicates{true},
                                massdelete::SweepDuplicates{"smart", false, UINT64_MAX}};
    for (const auto& s : all) {
        const Json written = massdelete::selector_to_json(s);
        SCOPED_TRACE(written.dump());
        // Sorted keys would put "folder_id" before "op", so this holds only while the JSON object
        // keeps the order in which its keys were added.
        EXPECT_EQ(written.begin().key(), "op");
        // Going through text makes the parser choose the number types afresh, so UINT64_MAX has to
        // come back unsigned and -3 signed.
        auto back = massdelete::read_selector(Json::parse(written.dump()));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(massdelete::selector_to_json(massdelete::DeleteFolder{12}).dump(), R"({"op":"delete_folder","folder_id":12})");
    // A missing group list is written as an explicit null; the key is not dropped.
    EXPECT_EQ(massdelete::selector_to_json(massdelete::ApplyKeep{"smart", std::nullopt}).dump(),
              R"({"op":"apply_keep","rule":"smart","group_ids":null})");
    EXPECT_EQ(massdelete::selector_to_json(massdelete::EmptyArchive{}).dump(), R"({"op":"empty_archive"})");
}

TEST(MassSelector, ListsAndExtraKeysAreReadAsTheyStand) {
    // The operation is found by key, not by position, and a folder_id that empty_archive has no
    // use for is passed over without an error.
    auto extra = massdelete::read_selector(core::Json::parse(R"({"folder_id":5,"op":"empty_archive"})"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(*extra, massdelete::MassSelector(massdelete::EmptyArchive{}));

    const struct {
        const char* text;
        // No key and a null both give nullopt, while [] gives a list that is present but empty.
        // Callers can therefore tell "no list given" from "a list of no groups". Order and repeats
        // survive: [3,1,3] stays [3,1,3].
        std::optional<std::vector<int64_t>> groups;
    } lists[] = {{R"({"op":"apply_keep","rule":"x"})", std::nullopt},
                 {R"({"op":"apply_keep","rule":"x","group_ids":null})", std::nullopt},
                 {R"({"op":"apply_keep","rule":"x","group_ids":[]})", std::vector<int64_t>{}},
                 {R"({"op":"apply_keep","rule":"x","group_ids":[3,1,3]})", std::vector<int64_t>{3, 1, 3}}};
    for (const auto& c : lists) {
        auto s = massdelete::read_selector(core::Json::parse(c.text));
        ASSERT_TRUE(s) << c.text << ": " << s.error();
        EXPECT_EQ(std::get<massdelete::ApplyKeep>(*s).group_ids, c.groups) << c.text;
    }

    // An array is accepted too: its first element names the operation and the rest fill the fields
    // in order, here rule, permanent and slice_index.
    auto positional = massdelete::read_selector(core::Json::parse(R"(["sweep_duplicates","smart",true,2])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, massdelete::MassSelector(massdelete::SweepDuplicates{"smart", true, 2}));
}

TEST(MassSelector, MalformedSelectorsAreRefusedNamingTheFault) {
    // Numbers are judged by their JSON type, so 12.0 is refused although it is whole, and
    // 9223372036854775808 is refused for being one above the largest int64. In the array form the
    // length counts what follows the name: ["delete_folder"] has length 0 and
    // ["delete_folder",1,2] has length 2, where one field is needed.
    const struct {
        const char* text;
        const char* reason_has;
    } cases[] = {
        {"null", "invalid type: null"},
        {"7", "invalid type"},
        {R"("delete_folder")", "invalid type"},
        {R"({})", "missing field `op`"},
        {R"({"op":5})", "invalid type"},
        {R"({"op":{"delete_folder":null},"folder_id":1})", "invalid type"},
        {R"({"op":"Delete_folder","folder_id":1})", "unknown variant `Delete_folder`"},
        {R"({"op":"delete_folder"})", "missing field `folder_id`"},
        {R"({"op":"delete_folder","folder_id":12.0})", "expected i64"},
        {R"({"op":"delete_folder","folder_id":"12"})", "expected i64"},
        {R"({"op":"delete_import","batch_id":9223372036854775808})", "expected i64"},
        {R"({"op":"sweep_duplicates","rule":"smart","permanent":true})", "missing field `slice_index`"},
        {R"({"op":"sweep_duplicates","rule":"smart","slice_index":0})", "missing field `permanent`"},
        {R"({"op":"sweep_duplicates","rule":"smart","permanent":false,"slice_index":-1})", "expected u64"},
        {R"({"op":"recycle_all_duplicates","permanent":1})", "expected a boolean"},
        {R"({"op":"apply_keep","rule":3})", "expected a string"},
        {R"({"op":"recycle_memes","photo_ids":[1,2.5]})", "expected i64"},
        {R"({"op":"recycle_memes","photo_ids":{"a":1}})", "expected a sequence"},
        {R"(["delete_folder"])", "invalid length 0"},
        {R"(["delete_folder",1,2])", "invalid length 2"},
        {R"([])", "invalid length 0"},
    };
    for (const auto& c : cases) {
        auto s = massdelete::read_selector(core::Json::parse(c.text));
        ASSERT_FALSE(s) << c.text;
        // The fragment may stand anywhere in the reason, so wording around it can change without
        // breaking the test.
        EXPECT_NE(s.error().find(c.reason_has), std::string::npos) << c.text << " -> " << s.error();
    }
    // The reason of an unknown operation lists the eleven names in their order.
    auto unknown = massdelete::read_selector(core::Json::parse(R"({"op":"wipe"})"));
    ASSERT_FALSE(unknown);
    // Three names matched as one string pin their order and separators; the last name is checked
    // for presence.
    EXPECT_NE(unknown.error().find("`empty_archive`, `recycle_orphans`, `delete_folder`"), std::string::npos)
        << unknown.error();
    EXPECT_NE(unknown.error().find("`sweep_duplicates`"), std::string::npos);
}

}  // namespace
