// The outbox channels: files listed oldest first by name wherever they sit in the channel,
// and trimming that deletes from the oldest while the channel is over its cap, never the
// newest file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "outbox/outbox.h"
#include "support/temp_dir.h"

namespace outbox_outbox_test {

namespace fs = std::filesystem;

// A file of `size` bytes that takes no room on the disk.
void sized(const fs::path& file, uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    fs::resize_file(file, size);
}

TEST(OutboxChannel, FilesAreListedByNameWhereverTheyLie) {
    testing_support::TempDir dir;
    const fs::path channel = dir.path() / "outbox/bugs";
    EXPECT_TRUE(outbox::list_channel(dir.path(), "bugs").empty());
    sized(channel / "b.json", 3);
    sized(channel / "later/a.json", 5);
    sized(channel / "ab.json", 1);
    sized(channel / "B.json", 2);
    fs::create_symlink(channel / "b.json", channel / "c-link.json");
    auto files = outbox::list_channel(dir.path(), "bugs");
    std::vector<std::string> order;
    uint64_t total = 0;
    for (const auto& f : files) {
        order.push_back(f.file.filename().string());
        total += f.size;
        EXPECT_EQ(f.path, f.file.string());
    }
    // Byte order: capitals first, a shorter name before a longer one; links are not files.
    EXPECT_EQ(order, (std::vector<std::string>{"B.json", "a.json", "ab.json", "b.json"}));
    EXPECT_EQ(total, 11u);
}

TEST(OutboxChannel, TrimmingDeletesTheOldestWhileOverTheCapNeverTheNewest) {
    testing_support::TempDir dir;
    const fs::path channel = dir.path() / "outbox/suggestions";
    const uint64_t six = 6 * 1024 * 1024;
    sized(channel / "2024-01-01.jsonl", six);
    sized(channel / "2024-01-02.jsonl", six);
    sized(channel / "old/2024-01-03.jsonl", six);
    outbox::trim_to_cap(channel);
    auto left = outbox::list_channel(dir.path(), "suggestions");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].file.filename(), "2024-01-03.jsonl");

    // One file over the cap on its own stays.
    sized(channel / "old/2024-01-03.jsonl", 12 * 1024 * 1024);
    outbox::trim_to_cap(channel);
    EXPECT_EQ(outbox::list_channel(dir.path(), "suggestions").size(), 1u);

    // Exactly at the cap nothing goes.
    sized(channel / "2024-01-01.jsonl", outbox::kChannelCap - 10);
    sized(channel / "old/2024-01-03.jsonl", 10);
    outbox::trim_to_cap(channel);
    EXPECT_EQ(outbox::list_channel(dir.path(), "suggestions").size(), 2u);
    outbox::trim_to_cap(dir.path() / "outbox/none");  // a missing channel: nothing to do
}

}  // namespace outbox_outbox_test
