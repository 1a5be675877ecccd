// Durable writes: a rename that must not replace, and whole-file replacement of our own files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/durable.h"
#include "support/temp_dir.h"

namespace platform_durable_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

TEST(Durable, RenameNeverReplacesAnExistingName) {
    testing_support::TempDir dir;
    std::ofstream(dir / "a") << "new";
    std::ofstream(dir / "b") << "precious";
    auto refused = platform::rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::strerror(EEXIST));
    EXPECT_EQ(slurp(dir / "b"), "precious");
    EXPECT_EQ(slurp(dir / "a"), "new");
    ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(slurp(dir / "c"), "new");
}

TEST(Durable, ReplaceWritesTheWholeFileAndLeavesNoTemporary) {
    testing_support::TempDir dir;
    const fs::path target = dir / "state.json";
    std::ofstream(target) << "old content that is longer";
    ASSERT_TRUE(platform::replace_file_durably(target, "new", /*private_file=*/true));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // a write that cannot happen keeps the old content
    auto failed = platform::replace_file_durably(dir / "missing-folder/state.json", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::strerror(ENOENT));
}

}  // namespace
