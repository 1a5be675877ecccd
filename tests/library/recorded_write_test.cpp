// A file written whole into a folder of the user's goes through a temporary recorded before it is
// made; the launch after a kill takes for that temporary only the file the record tells as the
// one made, and leaves any other file at its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/recorded_write.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"

namespace library_recorded_write_test {

namespace fs = std::filesystem;
using file_fixtures::read;
using file_fixtures::write;

// The record a write leaves from the moment it begins, as a kill leaves it: the temporary's name,
// and (once the write recorded it) the identity of the file made there. A temporary made and cut
// off before it was recorded as made is still empty under the name recorded for it, and goes.
TEST(RecordedWrite, TheLaunchRemovesOnlyTheTemporaryItsRecordTellsAsTheOneMade) {
    struct Case {
        const char* name;
        bool made;              // the write had made its temporary
        bool recorded;          // and recorded it as made
        const char* cut_short;  // what the write had put into it
        const char* theirs;     // what another program put at the temporary's name since
        bool removed;
    };
    const Case cases[] = {
        {"killed as it was written", true, true, "half a prof", nullptr, true},
        {"killed once its temporary was made, before it was recorded as made", true, false, "", nullptr, true},
        {"killed before anything was made, another program's file there since", false, false, nullptr,
         "their own file", false},
        {"made, then another program's file put at its name", true, true, "", "their own file", false},
    };
    recorded_write::register_settler();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir home, user;
        const fs::path library = home / "library";
        ASSERT_TRUE(testing_support::fresh_catalog(library));
        const fs::path target = user / "Orrerium.stewardprofile";
        const std::string whole = "half a profile, and the rest of it";
        move_intent::Intent intent;
        {
            auto store = move_intent::open_home_store(home.path());
            ASSERT_TRUE(store) << store.error();
            auto token = own_file::new_token();
            ASSERT_TRUE(token);
            const fs::path temporary = own_file::staging_path(target, *token);
            intent.kind = recorded_write::kTemporaryKind;
            intent.from_path = temporary.string();
            intent.to_path = target.string();
            intent.token = *token;
            intent.size = whole.size();
            ASSERT_TRUE(move_intent::begin(*store, intent));
            if (k.made) {
                const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                const auto made = own_file::identity_of_fd(fd);
                ASSERT_TRUE(made);
                if (!made->birth_ns) {
                    ::close(fd);
                    GTEST_SKIP() << "this file system keeps no birth times";
                }
                if (k.recorded) ASSERT_TRUE(move_intent::note_identity(*store, intent.id, *made));
                const std::string some = k.cut_short;
                ASSERT_EQ(::write(fd, some.data(), some.size()), static_cast<ssize_t>(some.size()));
                ::close(fd);
            }
            if (k.theirs) {
                if (k.made) fs::remove(temporary);
                write(temporary, k.theirs);
            }
        }
        const fs::path temporary(intent.from_path);
        const auto settled = move_intent::recover_home(home.path());
        const std::string said = fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.completed, 1) << said;
        EXPECT_EQ(fs::exists(temporary), !k.removed) << said;
        if (k.theirs) EXPECT_EQ(read(temporary), k.theirs);
        EXPECT_FALSE(fs::exists(target));
        auto store = move_intent::open_home_store(home.path(), /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        EXPECT_TRUE(testing_support::library_is_consistent(library));
    }
}

}  // namespace library_recorded_write_test
