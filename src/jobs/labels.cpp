/*
 * Chooses the sentence and page shown for a piece of work. A caller's own sentence wins when it
 * reads like prose; otherwise the job kind is looked up in a constant table, and a kind not listed
 * there gets a general sentence and no area. Both public builders of a holder take this one path,
 * so they fall back alike.
 */
#include "jobs/labels.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace jobs {

namespace {

// The views point at string literals, so an area handed out of the table stays valid for the whole
// run.
struct Label {
    std::string_view kind, sentence, area;
};

// The size must match the rows: one row too many does not compile, while one too few leaves a
// blank entry that an empty kind would match.
constexpr std::array<Label, 30> kLabels{{
    {"export", "Exporting photos", "Photos"},
    {"export_convert", "Converting photos for export", "Photos"},
    {"correct_rotation", "Turning photos the right way up", "Photos"},
    {"catalog_export", "Exporting the catalog", "Albums"},
    {"import_plan", "Importing photos", "Import"},
    {"postprocess", "Processing your accepted photos", "Import"},
    {"thumb_regen", "Rebuilding thumbnails", "Import"},
    {"rescan", "Rescanning for duplicates", "Duplicates"},
    {"backfill", "Preparing duplicate data", "Duplicates"},
    {"dup_plan", "Cleaning up your duplicates", "Duplicates"},
    {"triage_scan", "Sorting your duplicates", "Duplicates"},
    {"apply_keep_review", "Applying your keep rule", "Duplicates"},
    {"resolve_pairs", "Resolving RAW + JPEG pairs", "Duplicates"},
    {"duplicate_move", "Moving duplicates into a folder", "Duplicates"},
    {"merge_dup_meta", "Merging duplicate metadata", "Duplicates"},
    // The desktop's bin is the Trash here.
    {"mass_recycle", "Sending photos to the Trash", "Duplicates"},
    {"undo_restore", "Putting back what was removed", "Duplicates"},
    {"meme_scan", "Scanning a folder for memes", "Memes"},
    {"meme_rescan", "Rescanning this vault for memes", "Memes"},
    {"pass_scan", "Looking for boarding passes and tickets", "Sorting"},
    {"ocr_scan", "Reading the text inside your photos", "Settings"},
    {"steward_share", "Sending what the sorter learned", "Settings"},
    {"raw_vault_move", "Moving RAW files back into the library", "Settings"},
    {"archive_straighten", "Straightening an archive folder", "Settings"},
    {"library_restructure", "Restructuring the library", "Settings"},
    {"relocate", "Writing the protected copy", "Protected copy"},
    {"video_folder_move", "Moving videos to the video folder", "Videos"},
    {"semantic_index", "Reading your photos so you can search them by description", "AI"},
    {"enhance", "Making enhanced copies of the photos you picked", "AI"},
    {"auto_tag", "Suggesting tags for your photos", "AI"},
}};

// One space, capital or punctuation mark is enough to make the text a sentence: "source_move"
// passes as an identifier, "Importing Trip" fails at its first letter. A lone lower-case word such
// as "export" passes too, and so does empty text, which is why the caller tests for that
// separately.
bool looks_like_identifier(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

KindLabel kind_label(std::string_view kind) {
    for (const auto& l : kLabels)
        if (l.kind == kind) return {std::string(l.sentence), l.area};
    return {"A background task", {}};
}

GateHolder new_gate_holder(std::string_view kind, std::string_view what, std::string_view page) {
    const auto trimmed = core::trim_white_space(what);
    // Only the test uses the trimmed text; the holder keeps the sentence as given, and the page
    // too, even when that is empty.
    if (!trimmed.empty() && !looks_like_identifier(trimmed))
        return GateHolder{std::string(kind), std::string(what), std::string(page), false};
    auto label = kind_label(kind);
    // A blank page gives way to the label's area: "rescan" with the sentence "source_move" and
    // page " " yields "Rescanning for duplicates" under "Duplicates".
    const bool page_given = !core::trim_white_space(page).empty();
    return GateHolder{std::string(kind), std::move(label.sentence),
                      page_given ? std::string(page) : std::string(label.area), false};
}

GateHolder job_headline(std::string_view kind, std::string_view what, std::string_view page) {
    return new_gate_holder(kind, what, page);
}

}  // namespace jobs
