// Recording to the ledger: the row joins the caller's unit of work, and no failure of the
// write ever reaches the caller (it is one line on standard error).
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "catalog/schema_text.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "support/temp_dir.h"

namespace ledger_ledger_test {

using ledger::PhotoEvent;
using ledger::PhotoEventKind;

// Each test builds its own one of these, so counts start from an empty table. The connection is
// declared after the directory and is therefore destroyed first, while the directory object still
// lives.
struct Catalog {
    testing_support::TempDir dir;
    catalog::Connection conn;
    Catalog() {
        auto c = testing_support::fresh_catalog(dir / "library");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
    }
    // The query's result is unwrapped twice, once for success and once for the value. COUNT(*)
    // yields a row even on an empty table, so the second step has a value to take.
    int64_t count() { return **conn.query_int("SELECT COUNT(*) FROM photo_events"); }
};

TEST(Ledger, RowJoinsTheCallersSavepoint) {
    Catalog cat;
    PhotoEvent ev{.photo_id = 7, .hash = std::string(64, 'a'), .kind = PhotoEventKind::Moved, .reason = "x"};
    {
        // The inner braces set how long the savepoint lives. Its destructor at their end is what
        // undoes the row, so the count of 0 has to be read after the block.
        auto sp = catalog::Savepoint::begin(cat.conn);
        ASSERT_TRUE(sp);
        ledger::record_photo_event(cat.conn, ev);
        EXPECT_EQ(cat.count(), 1);  // visible inside the unit
    }  // dropped without release: rolled back
    EXPECT_EQ(cat.count(), 0);

    // The same event is recorded again, this time in a transaction that commits. A final count of
    // 1 rather than 2 also shows that the first row did not come back.
    auto tx = catalog::Transaction::begin(cat.conn);
    ASSERT_TRUE(tx);
    ledger::record_photo_event(cat.conn, ev);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(cat.count(), 1);
}

TEST(Ledger, AbsentFieldsAreNullAndAnEmptyReasonIsEmptyText) {
    Catalog cat;
    ledger::record_photo_event(cat.conn, PhotoEvent{.kind = PhotoEventKind::Purged});
    // The eight NULL tests are joined into one integer, which is 1 if all of them hold. GLOB
    // matches the whole text, so '2024-05-01 10:00:00' gives 1 and '2024-05-01T10:00:00' gives 0.
    auto st = cat.conn.prepare(
        "SELECT photo_id IS NULL AND hash IS NULL AND from_path IS NULL AND to_path IS NULL AND job_id IS NULL AND "
        "batch_id IS NULL AND ref_table IS NULL AND ref_id IS NULL, reason, kind, "
        "at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM photo_events");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 1);
    // NULL is ruled out separately, so the text comparison below need not tell a missing reason
    // from an empty one.
    EXPECT_FALSE(st->is_null(1));
    EXPECT_EQ(st->column_text(1), "");
    EXPECT_EQ(st->column_text(2), "purged");
    EXPECT_EQ(st->column_int(3), 1);
}

TEST(Ledger, EveryFieldIsStoredInItsColumn) {
    Catalog cat;
    // The fields are given by position, so this follows the member order of PhotoEvent. The four
    // numbers differ (3, 11, 12, 13), so two swapped columns would show.
    ledger::record_photo_event(cat.conn, PhotoEvent{3, "h", PhotoEventKind::Restored, "/a", "b/c",
                                                    ledger::reasons::kQuarantinePutBack, 11, 12, "undo_journal", 13});
    auto st = cat.conn.prepare(
        "SELECT photo_id, hash, kind, from_path, to_path, reason, job_id, batch_id, ref_table, ref_id FROM photo_events");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 3);
    EXPECT_EQ(st->column_text(1), "h");
    EXPECT_EQ(st->column_text(2), "restored");
    EXPECT_EQ(st->column_text(3), "/a");
    EXPECT_EQ(st->column_text(4), "b/c");
    EXPECT_EQ(st->column_text(5), ledger::reasons::kQuarantinePutBack);
    EXPECT_EQ(st->column_int(6), 11);
    EXPECT_EQ(st->column_int(7), 12);
    EXPECT_EQ(st->column_text(8), "undo_journal");
    EXPECT_EQ(st->column_int(9), 13);
}

// A catalog whose CHECK predates "purged", and one without the table: the write fails, the
// caller goes on, and standard error carries the one line.
TEST(Ledger, AFailedWriteOnlyLogs) {
    struct Case {
        const char* name;
        const char* setup;
        const char* error_part;
    };
    // Both setups drop the table. What sets the cases apart is the name, which the loop compares
    // to decide whether the older table is created, so renaming the first case would turn it into
    // the second.
    const Case cases[] = {
        {"old CHECK", "DROP TABLE photo_events", "CHECK constraint failed"},
        {"no table", "DROP TABLE photo_events", "no such table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog cat;
        ASSERT_TRUE(cat.conn.exec(c.setup));
        if (std::string(c.name) == "old CHECK") {
            ASSERT_TRUE(cat.conn.exec(catalog::schema_text::kPhotoEvents32));
        }
        // Capture starts after the setup and ends right after the one call, so the text holds what
        // the recording wrote and nothing from the preparation.
        testing::internal::CaptureStderr();
        ledger::record_photo_event(cat.conn, PhotoEvent{.kind = PhotoEventKind::Purged, .reason = "r"});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ledger: could not record a 'purged' event (the operation itself was unaffected): "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
        // Exactly one newline means the database's own error text adds no further line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

TEST(Ledger, KindTextsAndSortingMoves) {
    EXPECT_EQ(ledger::kind_text(PhotoEventKind::Held), "held");
    EXPECT_EQ(ledger::kind_from_text("purged"), PhotoEventKind::Purged);
    // Kind texts are matched with their case, and a text that is no kind gives an empty result
    // instead of a default kind.
    EXPECT_FALSE(ledger::kind_from_text("Purged"));
    EXPECT_FALSE(ledger::kind_from_text(""));
    EXPECT_EQ(ledger::sorting_move_kind("route_unsure"), PhotoEventKind::Routed);
    EXPECT_EQ(ledger::sorting_move_kind("route_screenshot"), PhotoEventKind::Routed);
    EXPECT_EQ(ledger::sorting_move_kind("to_pictures"), PhotoEventKind::Refiled);
}

}  // namespace
