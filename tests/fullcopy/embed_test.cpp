// Embedding the catalog's values into a full copy: the rewrite proven and put in place, the
// fingerprint that spares an unchanged photo any file access, the refusals that leave the copy
// and its row as they were, and the detail panel seeing the copy as written afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/derived_rows.h"
#include "support/meta_fixtures.h"
#include "command/call_context.h"
#include "fullcopy/commands.h"
#include "fullcopy/embed.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_frame.h"
#include "fullcopy/jpeg_xmp.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "metadata/xmp.h"
#include "settings/published.h"
#include "support/killed_at_record.h"
#include "support/library_test.h"
#include "support/test_child.h"

namespace fullcopy_embed_test {

namespace fs = std::filesystem;
using core::Json;

std::string bytes_of(const fs::path& p) { return meta_fixtures::read_file(p); }
std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class EmbedXmp : public testing_support::LibraryTest {
  protected:
    bool switch_was = settings::AUTO_DESCRIBE_ACTIVE.load();
    catalog::Connection conn;
    fs::path copy;

    void SetUp() override {
        LibraryTest::SetUp();
        settings::AUTO_DESCRIBE_ACTIVE = false;
        conn = catalog();
        copy = lib / "cache" / "full" / "abc.jpg";
        meta_fixtures::write_file(copy, std::string_view(reinterpret_cast<const char*>(meta_fixtures::kJpeg),
                                                         sizeof meta_fixtures::kJpeg));
    }
    void TearDown() override {
        settings::AUTO_DESCRIBE_ACTIVE = switch_was;
        LibraryTest::TearDown();
    }

    void photo(int64_t id, const std::string& values, const std::string& rel = "cache/full/abc.jpg") {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (" +
             std::to_string(id) + ", 'h', 1, '2023-07-07 19:05:00', 2023, 7, 'r', 'IMG.CR3')");
        if (!values.empty()) set(id, values);
        // The row describes the copy written for it, as the program records the copies it makes.
        std::error_code ec;
        const auto bytes = fs::file_size(lib / rel, ec);
        testing_support::record_derived_copy(conn, lib, id, "full", rel, static_cast<int64_t>(ec ? 0 : bytes));
        before_act();
    }
    void set(int64_t id, const std::string& values) {
        exec("UPDATE photos SET " + values + " WHERE id=" + std::to_string(id));
    }
    std::optional<std::string> stored_fp(int64_t id) {
        auto st = conn.prepare("SELECT xmp_fp FROM artifacts WHERE photo_id=?1 AND tier='full'");
        st->bind(1, id);
        EXPECT_TRUE(*st->step());
        return st->column_opt_text(0);
    }
    int64_t stored_bytes(int64_t id) {
        auto st = conn.prepare("SELECT bytes FROM artifacts WHERE photo_id=?1 AND tier='full'");
        st->bind(1, id);
        EXPECT_TRUE(*st->step());
        return st->column_int(0);
    }
    // A temporary of a rewrite, or a rewrite's intent, still there (the user's own files, named
    // in `theirs`, aside).
    bool leftovers(const std::map<std::string, std::string>& theirs = {}) {
        for (const auto& e : fs::directory_iterator(copy.parent_path()))
            if (const auto name = e.path().filename().string(); own_file::is_staging_name(name) && !theirs.contains(name))
                return true;
        auto intents = conn.query_int("SELECT COUNT(*) FROM file_intents");
        return !intents || !*intents || **intents != 0;
    }
    // Every file beside the copy (the copy included) with its bytes.
    std::map<std::string, std::string> beside_the_copy() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(copy.parent_path()))
            out[e.path().filename().string()] = bytes_of(e.path());
        return out;
    }
};

TEST_F(EmbedXmp, WritesProvesAndRecordsThenSkipsAnUnchangedPhoto) {
    photo(1, "rating=4, label='Red', keywords='[\"beach\",\"caf\u00e9 <&>\"]', title='Dusk', "
             "description='Line one\nline two', artist='Ann', copyright='\u00a9 Ann'");
    const std::string before = bytes_of(copy);
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));

    const std::string after = bytes_of(copy);
    const auto packet = fullcopy_xmp::extract_jpeg_xmp(span_of(after));
    ASSERT_TRUE(packet);
    const auto fields = fullcopy_xmp::xmp_fields_for_photo(conn, 1);
    EXPECT_EQ(*packet, fullcopy_xmp::build_xmp_packet(*fields));
    const auto read = xmp::parse_packet(*packet);
    EXPECT_EQ(read.rating, 4);
    EXPECT_EQ(read.keywords, R"(["beach","café <&>"])");
    EXPECT_EQ(read.description, "Line one\nline two");
    EXPECT_EQ(fullcopy_xmp::jpeg_frame_info(span_of(after)), fullcopy_xmp::jpeg_frame_info(span_of(before)));
    // The picture itself is untouched: everything from the first scan on is byte for byte the same.
    EXPECT_EQ(after.substr(after.size() - 20), before.substr(before.size() - 20));
    EXPECT_EQ(stored_fp(1), fullcopy_xmp::xmp_fingerprint(*fields));
    EXPECT_EQ(stored_bytes(1), static_cast<int64_t>(after.size()));
    EXPECT_FALSE(leftovers());

    // Unchanged values: answered from the row alone, without opening the file.
    const fs::path kept = copy.parent_path() / "kept";
    fs::rename(copy, kept);
    EXPECT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_FALSE(fs::exists(copy));
    fs::rename(kept, copy);
}

TEST_F(EmbedXmp, ChangedValuesReplaceTheOldPacket) {
    photo(1, "rating=2, title='Old'");
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    set(1, "rating=5, title='New'");
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    const std::string after = bytes_of(copy);
    const auto read = xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(span_of(after)));
    EXPECT_EQ(read.rating, 5);
    EXPECT_EQ(read.title, "New");
    // One XMP segment only.
    const auto header = fullcopy_xmp::jpeg_segments(span_of(after));
    int packets = 0;
    for (const auto& s : header->segments) packets += fullcopy_xmp::is_xmp_segment(span_of(after), s);
    EXPECT_EQ(packets, 1);
}

TEST_F(EmbedXmp, RefusalsLeaveTheCopyAndItsRowAsTheyWere) {
    struct Case {
        const char* what;
        std::string values;
        std::string copy_bytes;  // empty: the grey JPEG
    };
    const std::string tiff = "II*\0\x08\0\0\0\0\0\0\0";
    const Case cases[] = {
        {"no values at all", "", ""},
        {"a rating out of range is no value", "rating=6", ""},
        {"a title that would be read back trimmed", "title=' Dusk '", ""},
        {"a TIFF copy", "rating=3", std::string(tiff.data(), 12)},
        {"a damaged JPEG", "rating=3", "\xFF\xD8\xFF\xE0\x00\xFF"},
        {"a packet too long for one segment", "description='" + std::string(4000, 'x') + "', keywords='[" + [] {
             std::string k;
             for (int i = 0; i < 350; ++i) k += (i ? "," : "") + std::string("\"") + std::string(190, 'k') + "\"";
             return k;
         }() + "]'", ""},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        if (!c.copy_bytes.empty()) meta_fixtures::write_file(copy, c.copy_bytes);
        else
            meta_fixtures::write_file(copy, std::string_view(reinterpret_cast<const char*>(meta_fixtures::kJpeg),
                                                             sizeof meta_fixtures::kJpeg));
        photo(id, c.values);
        const std::string before = bytes_of(copy);
        EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, id, copy));
        EXPECT_EQ(bytes_of(copy), before);
        EXPECT_EQ(stored_fp(id), std::nullopt);
        EXPECT_EQ(stored_bytes(id), static_cast<int64_t>(before.size()));
        EXPECT_FALSE(leftovers());
        // The next case writes another file at the same place for its own row.
        exec("DELETE FROM artifacts WHERE photo_id=" + std::to_string(id));
    }
    EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, 999, copy));  // no such photo
}

TEST_F(EmbedXmp, ClearingEveryValueTakesThePacketOut) {
    photo(1, "rating=3, keywords='[\"beach\"]'");
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    ASSERT_TRUE(fullcopy_xmp::extract_jpeg_xmp(span_of(bytes_of(copy))));

    set(1, "rating=0, keywords='[]'");
    EXPECT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    const std::string after = bytes_of(copy);
    EXPECT_FALSE(fullcopy_xmp::extract_jpeg_xmp(span_of(after)));
    EXPECT_EQ(after, std::string(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg));
    EXPECT_EQ(stored_fp(1), std::nullopt);
    EXPECT_EQ(stored_bytes(1), static_cast<int64_t>(after.size()));
    EXPECT_FALSE(leftovers());
    // Nothing left to take out: the file is not touched again.
    EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, 1, copy));
}

TEST_F(EmbedXmp, MachineDescriptionIsFlaggedAndTheDetailPanelSeesItWritten) {
    photo(1, "camera_make='Canon', camera_model='Canon EOS R5', width=6000, height=4000, description='My caption'");
    const auto off_fp = fullcopy_xmp::xmp_fingerprint(*fullcopy_xmp::xmp_fields_for_photo(conn, 1));
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    settings::AUTO_DESCRIBE_ACTIVE = true;
    EXPECT_EQ(ok("photo_description", Json{{"photoId", 1}})["embed"]["state"], "not_written_yet");

    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_NE(stored_fp(1), off_fp);
    const auto packet = *fullcopy_xmp::extract_jpeg_xmp(span_of(bytes_of(copy)));
    EXPECT_NE(packet.find("<qz:AutoDescription>"), std::string::npos);
    EXPECT_EQ(xmp::parse_packet(packet).description, "My caption");
    EXPECT_EQ(ok("photo_description", Json{{"photoId", 1}})["embed"]["state"], "written");
}

TEST_F(EmbedXmp, AFileThatIsNotTheCopyItsRowMeansIsNeitherRewrittenNorRecorded) {
    const std::string grey(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg);
    // Another JPEG of another length: a picture the user put there, not the copy the row means.
    const std::string other = grey.substr(0, 2) + std::string("\xFF\xFE\x00\x07other", 9) + grey.substr(2);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path asked;  // the path the caller hands over; the copy when empty
    };
    const fs::path elsewhere = lib / "cache" / "full" / "zzz.jpg";
    const Case cases[] = {
        {"another file of another length at the copy's place", [&] { meta_fixtures::write_file(copy, other); }, {}},
        {"a link at the copy's place",
         [&] {
             meta_fixtures::write_file(elsewhere, grey);
             fs::remove(copy);
             fs::create_symlink(elsewhere, copy);
         },
         {}},
        {"a path that is not the one the row names", [&] { meta_fixtures::write_file(elsewhere, grey); }, elsewhere},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        meta_fixtures::write_file(copy, grey);
        photo(id, "rating=4, title='Dusk'");
        c.arrange();
        const fs::path asked = c.asked.empty() ? copy : c.asked;
        const std::string before = bytes_of(asked);
        EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, id, asked));
        EXPECT_EQ(bytes_of(asked), before);
        EXPECT_FALSE(fullcopy_xmp::extract_jpeg_xmp(span_of(bytes_of(asked))));
        EXPECT_EQ(stored_fp(id), std::nullopt);
        EXPECT_EQ(stored_bytes(id), static_cast<int64_t>(grey.size()));
        EXPECT_FALSE(leftovers());
        std::error_code ec;
        fs::remove(copy, ec);
        fs::remove(elsewhere, ec);
        exec("DELETE FROM artifacts WHERE photo_id=" + std::to_string(id));
    }
}

TEST_F(EmbedXmp, ACopyIsRewrittenOnlyWhenItsRowFollowsInTheSameStep) {
    photo(1, "rating=4, title='Dusk'");
    const std::string before = bytes_of(copy);
    // The row's update fails: the copy must not hold bytes its row does not describe.
    exec("CREATE TRIGGER no_copy_update BEFORE UPDATE ON artifacts BEGIN SELECT RAISE(ABORT, 'busy'); END");
    EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_EQ(bytes_of(copy), before);
    EXPECT_EQ(stored_bytes(1), static_cast<int64_t>(before.size()));
    EXPECT_FALSE(leftovers());

    // Once the row can follow, the rewritten copy is the one its row means: the guard proves it
    // for the next rewrite, which goes through.
    exec("DROP TRIGGER no_copy_update");
    before_act();
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_EQ(stored_bytes(1), static_cast<int64_t>(bytes_of(copy).size()));
    EXPECT_TRUE(file_guard::prove_artifact(file_guard::Roots::library_only(lib),
                                           *file_guard::read_artifact(conn, 1, "full"), file_guard::Act::Overwrite));
    set(1, "rating=2");
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_EQ(xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(span_of(bytes_of(copy)))).rating, 2);

    // Another file of the same length in the copy's place is not the copy: the next rewrite
    // leaves it as it is.
    const std::string ours = bytes_of(copy);
    std::string other = ours;
    other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x55);
    meta_fixtures::write_file(copy, other);
    set(1, "rating=4");
    EXPECT_FALSE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_EQ(bytes_of(copy), other);
    meta_fixtures::write_file(copy, ours);
}

TEST(EmbedXmpKillChild, RefreshesTheDetails) {
    const char* lib = std::getenv("ORR_EMBED_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    fullcopy_xmp::observe_rewrite_steps([](fullcopy_xmp::RewriteStep) { ::kill(::getpid(), SIGKILL); });
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(fullcopy_xmp::embed_xmp(*conn, 1, fs::path(lib) / "cache" / "full" / "abc.jpg"));
}

TEST_F(EmbedXmp, AKillBeforeTheRewriteIsPlacedLeavesOnlyItsOwnTemporaryWhichTheNextLaunchRemoves) {
    photo(1, "rating=4, title='Dusk'");
    const std::string before = bytes_of(copy);
    // The user's own files under names like the rewrite's temporaries: never the run's.
    const std::map<std::string, std::string> theirs = {
        {own_file::staging_path(copy, std::string(32, '0')).filename().string(), "a look-alike staging name"},
        {"abc.qz_xmp_tmp.jpg", "the old temporary's name"},
        {"abc.qz_xmp_tmp.0123456789abcdef.jpg", "the old temporary's name with a token"},
    };
    for (const auto& [name, bytes] : theirs) meta_fixtures::write_file(copy.parent_path() / name, bytes);
    setup_done();
    auto expected = theirs;
    expected["abc.jpg"] = before;

    const int status = testing_support::run_test_child("EmbedXmpKillChild.RefreshesTheDetails",
                                                       {"ORR_EMBED_CHILD_LIBRARY=" + lib.string()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The kill came with the new bytes written beside the copy, before the rename.
    auto left = beside_the_copy();
    ASSERT_EQ(left.size(), expected.size() + 1);
    for (const auto& [name, bytes] : expected) EXPECT_EQ(left[name], bytes) << name;

    // The next launch removes the run's own temporary, by its record, and nothing else.
    {
        command::CommandTable table;
        fullcopy::register_commands(table);
    }
    auto relaunch = catalog();
    const auto recovered = move_intent::recover(relaunch, file_guard::Roots::of(lib, c.state.settings_copy()));
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(beside_the_copy(), expected);
    EXPECT_EQ(stored_bytes(1), static_cast<int64_t>(before.size()));
    EXPECT_EQ(stored_fp(1), std::nullopt);
    EXPECT_FALSE(leftovers(theirs));

    // The refresh goes through when it runs again.
    before_act();
    ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, 1, copy));
    EXPECT_EQ(xmp::parse_packet(*fullcopy_xmp::extract_jpeg_xmp(span_of(bytes_of(copy)))).rating, 4);
    EXPECT_FALSE(leftovers(theirs));
    for (const auto& [name, bytes] : theirs) EXPECT_EQ(bytes_of(copy.parent_path() / name), bytes) << name;
}

// A kill right after the new bytes were renamed over the copy, before its row followed: the
// next launch finds exactly those bytes there and records them with the details they carry,
// so the copy is not taken for refreshed with old details, nor refreshed again for nothing.
TEST_F(EmbedXmp, AKillAfterTheRewriteIsPlacedIsRecordedWithItsDetailsAtTheNextLaunch) {
    struct Case {
        const char* name;
        std::string values;        // set before the killed refresh
        bool embedded_first;       // the copy already carries a packet of ours
        bool carries_packet;       // after the refresh
    };
    const Case cases[] = {
        {"details refreshed", "rating=3, title='Harbour'", false, true},
        {"every value cleared", "rating=0, title=NULL", true, false},
    };
    {
        command::CommandTable table;
        fullcopy::register_commands(table);
    }
    int64_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string rel = fmt::format("cache/full/copy{}.jpg", id);
        const fs::path at = lib / rel;
        meta_fixtures::write_file(at, std::string_view(reinterpret_cast<const char*>(meta_fixtures::kJpeg),
                                                       sizeof meta_fixtures::kJpeg));
        photo(id, "rating=4, title='Dusk'", rel);
        if (k.embedded_first) ASSERT_TRUE(fullcopy_xmp::embed_xmp(conn, id, at));
        set(id, k.values);
        before_act();
        const auto repaired = testing_support::killed_after_the_rename_then_repaired(
            lib, c.state.settings_copy(), [&](catalog::Connection& child) {
                (void)fullcopy_xmp::embed_xmp(child, id, at);
                ::_exit(5);
            });
        EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(repaired.stuck, 0);
        const std::string now = bytes_of(at);
        EXPECT_EQ(fullcopy_xmp::extract_jpeg_xmp(span_of(now)).has_value(), k.carries_packet);
        EXPECT_EQ(stored_bytes(id), static_cast<int64_t>(now.size()));
        const auto fields = fullcopy_xmp::xmp_fields_for_photo(conn, id);
        ASSERT_TRUE(fields);
        EXPECT_EQ(stored_fp(id), k.carries_packet ? std::optional(fullcopy_xmp::xmp_fingerprint(*fields)) : std::nullopt);
        EXPECT_FALSE(leftovers());
        // Nothing is left to refresh: the copy is not written again.
        before_act();
        (void)fullcopy_xmp::embed_xmp(conn, id, at);
        EXPECT_EQ(bytes_of(at), now);
        EXPECT_EQ(stored_fp(id), k.carries_packet ? std::optional(fullcopy_xmp::xmp_fingerprint(*fields)) : std::nullopt);
        ++id;
    }
}

}  // namespace
