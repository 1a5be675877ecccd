// The sentence and page that name a piece of work for the user.
#include <gtest/gtest.h>

#include "jobs/labels.h"

namespace jobs_labels_test {

TEST(JobLabels, HolderTakesTheCallersSentenceOrFallsBackToTheKindsLabel) {
    struct Case {
        std::string kind, what, page;
        std::string expected_what, expected_page;
    };
    // A sentence that is empty, blank or itself a kind key is replaced by the label of the job's
    // own kind: "export" given "export_convert" reads "Exporting photos". Unicode blanks count as
    // blank too. Other text is kept untrimmed, and the page falls back independently of the
    // sentence. Kinds match exactly, so "Export" and "export " are unknown and get the general
    // sentence with no page.
    const std::vector<Case> cases = {
        {"ocr_scan", "", "", "Reading the text inside your photos", "Settings"},
        {"ocr_scan", "ocr_scan", "Import", "Reading the text inside your photos", "Import"},
        {"source_move", "Moving your source files", "Import", "Moving your source files", "Import"},
        {"thumb_regen", "   ", "", "Rebuilding thumbnails", "Import"},
        {"thumb_regen", "\u00a0\u2003", " \u3000", "Rebuilding thumbnails", "Import"},
        {"relocate", "", "", "Writing the protected copy", "Protected copy"},
        {"mass_recycle", "", "", "Sending photos to the Trash", "Duplicates"},
        {"no_such_kind", "", "", "A background task", ""},
        {"export", "Export", "", "Export", ""},
        {"export", "export_convert", "", "Exporting photos", "Photos"},
        {"export", "  Exporting  ", " Albums ", "  Exporting  ", " Albums "},
        {"export", "", " Albums ", "Exporting photos", " Albums "},
        {"Export", "", "", "A background task", ""},
        {"export ", "", "", "A background task", ""},
    };
    for (const auto& c : cases) {
        auto h = jobs::new_gate_holder(c.kind, c.what, c.page);
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.what, c.expected_what) << c.kind << " / " << c.what;
        EXPECT_EQ(h.page, c.expected_page) << c.kind << " / " << c.what;
        EXPECT_FALSE(h.allows_manual_changes);
        // Both functions must apply the same fallback, so that a job's headline and a gate refusal
        // name the work alike.
        auto same = jobs::job_headline(c.kind, c.what, c.page);
        EXPECT_EQ(same.what, h.what);
        EXPECT_EQ(same.page, h.page);
    }
}

TEST(JobLabels, EveryPersistedKindHasItsOwnLabel) {
    // Kept by hand: a new kind is covered by this test only once it is added here.
    const std::vector<std::string> kinds = {
        "backfill",         "rescan",           "meme_scan",     "mass_recycle",       "apply_keep_review",
        "undo_restore",     "export",           "raw_vault_move", "resolve_pairs",     "merge_dup_meta",
        "thumb_regen",      "triage_scan",      "meme_rescan",   "ocr_scan",           "video_folder_move",
        "catalog_export",   "relocate",         "library_restructure", "duplicate_move", "archive_straighten",
        "semantic_index",   "enhance",          "pass_scan",     "auto_tag",           "steward_share",
        "dup_plan",         "import_plan",      "postprocess",   "correct_rotation",   "export_convert"};
    std::set<std::string> sentences;
    for (const auto& k : kinds) {
        auto l = jobs::kind_label(k);
        // An unknown kind ends up without a page in the test above, so an empty area here points
        // to a kind that lacks its own label.
        EXPECT_FALSE(l.area.empty()) << k;
        // insert reports false for a sentence already in the set, which catches two kinds sharing
        // one text, such as "export" and "export_convert".
        EXPECT_TRUE(sentences.insert(l.sentence).second) << k;
    }
}

}  // namespace
