/*
 * Builds the consent page's content as JSON and stores the photo-training switch, as two commands
 * that share no state but the settings. The disclosure takes its wording from constant tables and
 * adds only the current state of two switches from a settings copy; it changes nothing. The switch
 * command checks the typed word first, then proposes a whole changed copy of the settings and
 * reports what was really saved. The word it checks is also handed out by the disclosure, so the
 * two commands have to agree on it.
 */
#include "steward/training_consent.h"

#include "command/call_context.h"
#include "core/text.h"
#include "settings/change.h"
#include "settings/settings.h"
#include "steward/steward_adapter.h"

namespace training_consent {

namespace {

using core::Json;

// One disclosed lesson field. The pointers refer to string literals, which live as long as the
// program, so the table can be constexpr and owns no text.
struct Row {
    const char* key;
    const char* label;
    const char* example;
    const char* why;
};

// The order here is the order of the `fields` array in the answer. Each row needs all four texts:
// a row with fewer would still compile, with null pointers in place of the missing ones. The table
// is text only, so a change to what a lesson carries does not show up here by itself; the row has
// to be changed by hand.
constexpr Row kRows[] = {
    {"install_id", "The install number", "b3f2\u2026 (random, made once on this computer)",
     "so a thousand corrections from one person cannot be counted as a thousand people. It is not your name, your "
     "email, or anything about your computer \u2014 but it is the same number every time, so it is pseudonymous, not "
     "anonymous."},
    {"app_version", "The app version", "0.5.2",
     "which build the lesson describes. A correction from an old sorter and a new one are not the same evidence."},
    {"category", "The category you chose", "Screenshot",
     "the answer being learned. A category you made yourself is sent as the single word \u201ccustom\u201d, never by "
     "the name you gave it."},
    {"domain", "Which part of the app the lesson is about", "orrerium.sort",
     "so Mossgate can keep lessons from separate features apart instead of pooling everything into one "
     "undifferentiated model. Always this one fixed value in this build, never a name you chose."},
    {"signals_fired", "Which of its own clues were true", "no_exif, png_large, ui_chrome",
     "the sorter's reasoning, by clue name from a fixed built-in list. These describe what Orrerium noticed, not what "
     "your picture was of."},
    {"evidence", "Which meme/screenshot clues were found", "caption_band",
     "the presence half of the row below \u2014 the meme/screenshot check's own reasoning, by clue name from the same "
     "fixed built-in list. A clue that fired is evidence just as much as one that stayed silent."},
    {"signals_not_fired", "Which of its own clues were NOT true", "caption_band, text_density",
     "a clue that stayed silent is evidence too, and leaving it out made every lesson ambiguous \u2014 the trainer "
     "could not tell \u201cthis was false\u201d from \u201cthis build never checked\u201d."},
    {"evidence_not_present", "Which meme/screenshot clues were looked for and NOT found", "caption_band",
     "the same silence-is-evidence reason as the row above, kept for the second, separate list of clues the "
     "meme/screenshot check uses \u2014 without it, this build looked and found nothing would read the same as this "
     "build never looked at all."},
    {"confidence_bucket", "How sure it was \u2014 as a band, never the number", "60\u201380%",
     "the exact number is deliberately thrown away on this computer before anything is sent. A rare precise score "
     "would point at one install on its own, even with no name attached to it."},
    {"score_band", "How strongly its own sorter scored the photo \u2014 as a band", "60\u201380%",
     "the same coarse bands as the row above, for the score the sorter itself produced. The exact number is thrown "
     "away here too, before anything is sent, for the same reason."},
    {"threshold_band", "Where this computer's move threshold sits \u2014 as a band", "60\u201380%",
     "the threshold is a setting you can change, so the exact number would tag every lesson from a computer that "
     "moved it away from the default. It leaves as the same coarse band, never the number."},
    {"text_density_band", "How much of the photo was covered in readable text \u2014 as a band", "20\u201340%",
     "measured only when this build recognised text on the photo; a photo that was never checked for text sends "
     "nothing here, never a false \u201cnone\u201d. The exact coverage is thrown away before anything is sent, for the "
     "same reason as the two rows above."},
    {"folder", "Whether the photo was already filed, and where", "already sorted into a category, but not the one you picked",
     "three yes/no facts about Orrerium's own folders \u2014 never a folder's name, never a count, never how deep it "
     "sat. A correction on something already filed is different evidence from one on something nobody had touched."},
    {"day", "The day", "2026-09-08",
     "the day only, never the time of day \u2014 enough to put lessons in order, not enough to describe when you are "
     "at your computer."},
};

// Labels only: nothing here sorts a number into a band. The bands get narrower towards the top, 20
// points wide up to 80%, then 15, then 5, and their order is the order of `confidence_buckets`.
constexpr const char* kBands[] = {"under 20%", "20\u201340%", "40\u201360%", "60\u201380%", "80\u201395%", "95% or more"};

Result<Json> training_consent_disclosure(command::CallContext& ctx) {
    // Both switches below are read from this one copy, so they describe the same moment even if
    // the settings change while the answer is being built.
    const auto s = ctx.state.settings_copy();
    Json j = Json::object();
    j["alpha"] = true;
    j["release_flag"] = "TRAINING_PHOTOS_ALPHA_FLAG";
    Json fields = Json::array();
    for (const Row& r : kRows) {
        Json row = Json::object();
        row["key"] = r.key;
        row["label"] = r.label;
        row["example"] = r.example;
        row["why"] = r.why;
        fields.push_back(std::move(row));
    }
    j["fields"] = std::move(fields);
    j["never_line"] = "Never a name, a file path, or the picture itself.";
    Json bands = Json::array();
    for (const char* b : kBands) bands.push_back(b);
    j["confidence_buckets"] = std::move(bands);
    j["confidence_example"] = "60\u201380%";
    // A share of 0.72 is 72%, which falls in the 60–80% band given as the example above. The pair
    // belongs together: changing one value alone would show a score beside a band that does not
    // contain it.
    j["confidence_example_score"] = steward_adapter::float_json(0.72f);
    // The same word training_photos_set compares with. The two literals are separate, so changing
    // only one would hand out a phrase the command then refuses.
    j["share_phrase"] = "SHARE";
    j["lesson_sharing_on"] = settings::steward_sharing_in_use(s);
    j["photos_on"] = s.training_photos_opt_in;
    // The manual ships inside the program: its article is where the full detail is.
    j["doc_path"] = "Help \u203a What leaves this computer";
    return j;
}

// Turning the switch off needs no word; `confirm` is then ignored. For turning on, white space
// around the word is dropped but letter case counts: " SHARE " passes, while "share" and an empty
// text are refused before the settings are even copied.
Result<bool> training_photos_set(command::CallContext& ctx, bool on, std::string confirm) {
    if (on && core::trim_white_space(confirm) != "SHARE")
        return fail("Type SHARE to confirm. Nothing was turned on, and nothing was sent.");
    // The change is made on a copy, so a refused or failed save leaves the settings in use as they
    // were.
    auto proposed = ctx.state.settings_copy();
    proposed.training_photos_opt_in = on;
    settings::ChangeOptions options;
    // Set for this one change and only reached after the word check above, so the word has to stay
    // ahead of it.
    options.may_switch_training_photos_on = true;
    auto saved = settings::apply_settings_change(ctx.host, ctx.state, std::move(proposed), options);
    if (!saved) return fail(std::move(saved.error()));
    // Answers the switch as saved, not the `on` that was asked for, so the caller shows the real
    // state.
    return saved->training_photos_opt_in;
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&training_consent_disclosure>("training_consent_disclosure");
    table.bind<&training_photos_set>("training_photos_set");
}

}  // namespace training_consent
