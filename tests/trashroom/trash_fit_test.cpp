// The Trash facts of the one volume that holds a path.
#include <gtest/gtest.h>

#include "trashroom/trash_fit.h"

namespace trashroom_trash_fit_test {

namespace fs = std::filesystem;

class TwoVolumes final : public trashroom::BinProbe {
  public:
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        // Tested before is_absolute, which is also true for these paths and would put them on "/".
        if (path.string().starts_with("/nas/")) return "/nas";
        if (path.is_absolute()) return "/";
        return std::nullopt;
    }
    Result<fs::path> trash_folder(const std::string& root) const override {
        if (root == "/nas") return fail("/nas is a nfs4 file system on another computer");
        return fs::path("/home/me/.local/share/Trash");
    }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path&) const override { return trashroom::BinUsage{300, 2}; }
    Result<uint64_t> volume_size(const std::string&) const override { return 5000; }
};

TEST(BinFitForPath, FactsOfTheVolumeOrNoVolumeAtAll) {
    TwoVolumes probe;
    auto home = trashroom::bin_fit_for_path(probe, "/home/me/Pictures/a.jpg");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->root, "/");
    // The quota is the 5000 that volume_size answers.
    EXPECT_EQ(home->quota_bytes, 5000u);
    EXPECT_EQ(home->used_bytes, 300u);
    EXPECT_EQ(home->used_items, 2u);
    EXPECT_FALSE(home->estimated);
    EXPECT_FALSE(home->no_bin);
    EXPECT_EQ(home->quota_source, trashroom::QuotaSource::MaxCapacity);

    auto nas = trashroom::bin_fit_for_path(probe, "/nas/photos/a.jpg");
    ASSERT_TRUE(nas);
    EXPECT_TRUE(nas->no_bin);
    // Zero although volume_size would answer 5000 for this root too: a volume without a Trash has
    // no quota. The call still succeeds, with no_bin set.
    EXPECT_EQ(nas->quota_bytes, 0u);
    EXPECT_EQ(nas->quota_source, trashroom::QuotaSource::NoBin);

    // Having no volume is an error, unlike having no Trash.
    auto none = trashroom::bin_fit_for_path(probe, "photos/a.jpg");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "photos/a.jpg has no volume behind it — there is no Trash for it");
}

}  // namespace
