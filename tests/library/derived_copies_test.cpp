// A derived copy retired with its row: set aside under a name of the act's own, only as the very
// copy its row proves, before the row goes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/guarded_library.h"
#include "library/own_file.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"

namespace library_derived_copies_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;
using guarded_library::digest_of;

// Another program puts a file of its own at the copy's name between the last look at it and the
// rename that sets it aside: that file goes back where it stood and stays there, nothing is set
// aside under the act's own name, and the row goes alone, saying why the file stayed.
TEST(RetireDerivedCopy, OnlyTheCopyProvenIsSetAside) {
    for (const bool meanwhile : {false, true}) {
        SCOPED_TRACE(meanwhile ? "another file put at the copy's name after the last look" : "nothing meanwhile");
        guarded_library::Library lib;
        const int64_t id = lib.photo("2024/a.jpg", "photo A");
        const std::string copy = "photo A's Quick-View Copy";
        const std::string rel = ".orrerium/derived/full/a.jpg";
        const fs::path place = lib.root / rel, aside = lib.dir / "aside.jpg";
        write(place, copy);
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'full', "
                             "'{}', {}, '{}')",
                             id, rel, copy.size(), digest_of(copy)));
        bool acted = false;
        const file_acts::BeforeProvenRenameForTests between([&] {
            if (!meanwhile) return;
            acted = true;
            fs::rename(place, aside);
            write(place, "another program's file");
        });
        auto retired = library::retire_derived_copy(lib.conn, lib.roots, id, "full");
        ASSERT_TRUE(retired) << retired.error();
        EXPECT_EQ(acted, meanwhile) << "the copy was set aside without a last look at it";
        EXPECT_TRUE(retired->row_gone);
        EXPECT_EQ(retired->file_gone, !meanwhile);
        EXPECT_EQ(retired->kept.empty(), !meanwhile) << retired->kept;
        EXPECT_EQ(lib.text(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='full'", id)), "0");
        for (const auto& e : fs::directory_iterator(place.parent_path()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        EXPECT_EQ(lib.text("SELECT COUNT(*) FROM file_intents"), "0");
        if (meanwhile) {
            EXPECT_EQ(read(place), "another program's file");
            EXPECT_EQ(read(aside), copy);
            // The other program takes its file away again, for the check.
            fs::remove(place);
        } else {
            EXPECT_FALSE(fs::exists(place));
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

}  // namespace library_derived_copies_test
