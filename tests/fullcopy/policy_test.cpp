// The working-copy policy: which rule decides, what a measurement and the free-space floor
// change, and what is recorded on the photo's row and in working_copy_decisions.
#include <gtest/gtest.h>

#include <fstream>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "fullcopy/fullcopy.h"
#include "settings/settings.h"

namespace fullcopy_policy_test {

namespace fs = std::filesystem;

// The defaults describe a photo that gets no second copy: a .jpg rated high and not routed
// anywhere. A case names just the fields it changes, in the order declared here, as designated
// initializers require.
struct Photo {
    std::string name = "IMG_1.jpg";
    // 4000 x 3000 is 12,000,000 pixels, on the edge of a rule: with a width of 4001 the product is
    // 12,003,000 and the plan turns from no_copy to persist.
    std::optional<int64_t> width = 4000, height = 3000;
    std::optional<std::string> routed, tier = "high";
};

class WorkingCopyPolicy : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    // Declared after dir, so it is destroyed first and lets go of the catalog before the folder's
    // owner goes.
    catalog::Connection c;
    void SetUp() override {
        auto conn = testing_support::fresh_catalog(dir.path());
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    // Rows share the hash 'h', and ?1 fills both rel_path and original_name, so the returned id is
    // what tells two photos with the same name apart.
    int64_t add(const Photo& p) {
        auto st = c.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, width, height, "
            "routed_kind, quality_auto_tier) VALUES ('h', 1, '2024-01-01 00:00:00', 2024, 1, ?1, ?1, '/src', ?2, ?3, "
            "?4, ?5)");
        EXPECT_TRUE(st);
        st->bind(1, p.name).bind(2, p.width).bind(3, p.height).bind(4, p.routed).bind(5, p.tier);
        EXPECT_TRUE(st->run());
        return c.last_insert_rowid();
    }
    // A failed lookup is reported and an empty decision returned, so the test goes on to its
    // comparisons instead of dereferencing an error.
    fullcopy_policy::WorkingCopyDecision decide(int64_t id, std::optional<uint64_t> ms = {}, bool pressure = false) {
        auto d = fullcopy_policy::full_copy_reason(c, dir.path(), id, ms, pressure);
        EXPECT_TRUE(d) << d.error();
        return d ? *d : fullcopy_policy::WorkingCopyDecision{};
    }
    std::string text(const std::string& sql) {
        auto v = c.query_text(sql);
        return v && *v ? **v : "<null>";
    }
};

TEST_F(WorkingCopyPolicy, RulesInTheirOrder) {
    struct Case {
        Photo photo;
        std::optional<uint64_t> ms;
        bool pressure;
        const char* plan;
        const char* rule;
        const char* why_part;
    };
    // Several cases pit one rule against another. The first photo comes with 900 ms and disk
    // pressure, yet its category decides. The NEF is persisted for its kind until 150 ms is
    // measured, under the 200 ms limit; the photo of unknown width moves from on_demand_only to
    // persist at 500 ms, over it.
    const Case cases[] = {
        {{.routed = "screenshots"}, 900, true, "no_copy", "category", "never needs a second copy"},
        {{.routed = "memes"}, {}, false, "no_copy", "category", "never needs"},
        {{.tier = "low"}, {}, false, "no_copy", "category", "never needs"},
        {{.name = "D.NEF", .width = 6000, .height = 4000, .tier = {}}, {}, false, "persist", "expensive_decode",
         "A RAW file has to be developed"},
        {{.name = "D.NEF", .width = 6000, .height = 4000, .tier = {}}, 150, false, "no_copy", "measured",
         "took 150 ms on this computer, inside"},
        {{.name = "P.HEIC"}, {}, false, "persist", "expensive_decode", "A .heic file is slow to open"},
        {{}, {}, false, "no_copy", "original_is_the_working_copy", "opens quickly"},
        {{.width = 4001}, {}, false, "persist", "expensive_decode", "At 12 megapixels"},
        {{.width = {}}, {}, false, "on_demand_only", "original_is_the_working_copy", "does not know this file's size"},
        {{.width = {}}, 500, false, "persist", "measured", "took 500 ms on this computer \u2014 over"},
        {{.width = 5000, .height = 4000}, {}, true, "persist", "expensive_decode", "so the copy is still made."},
        {{.tier = {}}, 100, true, "no_copy", "measured", "inside Orrerium's 200 ms limit"},
    };
    for (const auto& k : cases) {
        const auto d = decide(add(k.photo), k.ms, k.pressure);
        EXPECT_EQ(d.plan, k.plan) << k.photo.name << " " << k.why_part;
        EXPECT_EQ(d.rule, k.rule) << k.why_part;
        EXPECT_NE(d.why.find(k.why_part), std::string::npos) << d.why;
        // A category decision drops the measurement: the first case passes 900 and expects none.
        // The other rules hand back what was passed, empty when nothing was measured.
        EXPECT_EQ(d.measured_ms, d.rule == "category" ? std::nullopt : k.ms);
    }
    EXPECT_EQ(fullcopy_policy::full_copy_reason(c, dir.path(), 999, {}, false).error(),
              "There is no photo 999 in the catalog.");
}

TEST_F(WorkingCopyPolicy, AdoptedPreviewGivesWayUnderPressureAndStatesAreWrittenOnce) {
    const int64_t id = add({});
    fs::create_directories(dir / "full");
    std::ofstream(dir / "full/a.jpg") << "jpeg";
    testing_support::record_derived_copy(c, dir.path(), id, "full", "full/a.jpg");
    EXPECT_EQ(decide(id).rule, "preview_adopted");
    // 900 ms is over the limit, yet pressure decides once a copy has been adopted; the measurement
    // is still handed back.
    const auto d = decide(id, 900, true);
    EXPECT_EQ(d.plan, "on_demand_only");
    EXPECT_EQ(d.rule, "disk_pressure");
    EXPECT_EQ(d.measured_ms, 900u);

    // Applying records the decision; persist with a copy on disk is "present".
    settings::Settings s;
    auto applied = fullcopy::apply_policy(c, dir.path(), s, id, {}, false);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->second, "present");
    EXPECT_EQ(text("SELECT plan || '|' || rule || '|' || rule_number FROM working_copy_decisions WHERE photo_id=" +
                   std::to_string(id)),
              "persist|preview_adopted|1");

    // A no_copy decision applied twice writes the state once.
    const int64_t plain = add({.routed = "screenshots"});
    // Applied once before the trigger exists, so the first write of the state is not counted.
    ASSERT_TRUE(fullcopy::apply_policy(c, dir.path(), s, plain, {}, false));
    // An UPDATE OF trigger fires even when the column is set to the value it already holds, so a
    // count of 0 shows that no row was updated at all. TEMP objects belong to one connection, so c
    // has to do both the setup and the applying.
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE temp_writes(x); CREATE TEMP TRIGGER count_writes AFTER UPDATE OF "
                       "fullcopy_state ON photos BEGIN INSERT INTO temp_writes VALUES (1); END;"));
    ASSERT_TRUE(fullcopy::apply_policy(c, dir.path(), s, plain, {}, false));
    EXPECT_EQ(text("SELECT fullcopy_state FROM photos WHERE id=" + std::to_string(plain)), "policy_excluded");
    EXPECT_EQ(text("SELECT COUNT(*) FROM temp_writes"), "0");

    // A full copy whose file went away is dropped, and the wanted copy is pending again.
    fs::remove(dir / "full/a.jpg");
    const int64_t raw = add({.name = "R.CR2", .tier = {}});
    // The row names a file this test does not write, which stands for a copy that went away.
    ASSERT_TRUE(c.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality) VALUES (" +
                       std::to_string(raw) + ", 'full', 'full/gone.jpg', 4, 'q92')"));
    // An unmeasured RAW wants a copy, so losing the row leads to pending and not to
    // policy_excluded, as for the screenshot.
    auto state = fullcopy::ensure_full_copy(c, dir.path(), s, raw);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "pending");
    EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND photo_id=" + std::to_string(raw)), "0");
}

TEST_F(WorkingCopyPolicy, CategoryOfAPhoto) {
    // An unknown routed kind counts as "others", which wants copies; a category switched to
    // want none turns the photo's copy off.
    const int64_t odd = add({.routed = "no_such_code'; DROP TABLE photos; --"});
    auto facts = fullcopy_policy::photo_facts(c, dir.path(), odd);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->category, "others");
    EXPECT_EQ(fullcopy_policy::category_needs_full_copy(c, "others"), true);
    EXPECT_EQ(fullcopy_policy::category_needs_full_copy(c, "raw"), false);
    // A code without a category answers false, unlike an unknown routed kind on a photo, which
    // falls back to others.
    EXPECT_EQ(fullcopy_policy::category_needs_full_copy(c, "nonexistent"), false);
    ASSERT_TRUE(c.exec("UPDATE categories SET needs_full_copy=0 WHERE code='others'"));
    // The photo's tier is high, so a low rating cannot be the cause: the switched-off category is.
    EXPECT_EQ(decide(odd).rule, "category");
}

}  // namespace
