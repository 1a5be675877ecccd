// A failed plan row's reason, from its recorded text and the system error number stored with
// it: the program's own refusals, the Linux error numbers, the wordings of rows written
// without a number, and the sentence shown for anything else.
#include <gtest/gtest.h>

#include <cerrno>

#include "importwizard/failure_reasons.h"

namespace importwizard_failure_reasons_test {

using importwizard::classify_failed_row;

// One row of the table below: the two inputs to classify_failed_row and the reason code it must
// give back.
struct Case {
    // Printed only when the row fails, so it has to tell the row apart from its neighbours.
    const char* name;
    std::string text;
    // nullopt stands for a row written without a system error number, which leaves the text as the
    // only evidence.
    std::optional<int> os_errno;
    const char* code;
};

// Every row goes through the same call, so the table as a whole pins down which evidence wins: the
// program's own refusals come before the stored number, a number that explains the failure comes
// before the wording, and the wording decides the rest. A new rule in the classifier can upset
// rows far from the one it was written for.
TEST(FailureReasons, TextAndErrorNumberGiveOneReason) {
    // Only the first half of the refusal; the rows add the ending, because the ending picks the
    // reason. With "99:1700000100 now" the file is still there but different, giving
    // changed_since_scan, while "0:0 now" gives missing. The curly quotes matter too: the row that
    // has the same words without them falls to other.
    const std::string changed = "Refused: \u201cIMG_1.jpg\u201d is not the file this plan decided about: it was 120:1700000000";
    // Shared by two rows: once padded with white space, which must not prevent the match, and once
    // stored with ENOSPC, where the refusal must still win over no_room. A third row spells it out
    // with "photo" for "file" and gets other, so near matches do not count.
    const std::string not_decided =
        "Refused: the scan never finished deciding this file, so there is no decision to act on. Scan again.";
    // Neighbouring rows often differ in one input to show what decides. "copy failed: something
    // (os error 28)" without a stored number is unreadable, yet "copy failed: File name too long"
    // with ENAMETOOLONG is other, so that number overrides the "copy failed" wording. EINVAL does
    // not, and its row is still settled as check_failed by the text.
    const std::vector<Case> cases = {
        {"changed file", changed + " and it is 99:1700000100 now.", std::nullopt, "changed_since_scan"},
        {"changed file gone", changed + " and it is 0:0 now.", std::nullopt, "missing"},
        {"changed file without its quote", "Refused: IMG_1.jpg is not the file this plan decided about", std::nullopt,
         "other"},
        {"own refusal, padded", "  " + not_decided + "\n", std::nullopt, "not_decided"},
        {"own refusal, one word changed",
         "Refused: the scan never finished deciding this photo, so there is no decision to act on. Scan again.",
         std::nullopt, "other"},
        {"own refusal beats a number", not_decided, ENOSPC, "not_decided"},
        {"archive entry gone",
         "Refused: this entry is not in the archive any more \u2014 the archive has changed since the plan was made, or "
         "the entry is password-protected and cannot be opened. Nothing was done to this row and nothing was written. "
         "Scan the archive again to plan it afresh.",
         std::nullopt, "missing"},
        {"unreadable decline",
         "Refused: this photograph was to be declined in favour of the copy already in the library, but only after "
         "the details it carries had been taken into that copy \u2014 and its contents could not be read, so there "
         "was nothing to take. Nothing was declined and nothing was lost. Scan again to decide it afresh.",
         std::nullopt, "unreadable"},
        // The Linux error numbers.
        {"EBUSY", "copy failed: Device or resource busy", EBUSY, "in_use"},
        {"ETXTBSY", "copy failed", ETXTBSY, "in_use"},
        {"ENOSPC", "copy failed", ENOSPC, "no_room"},
        {"EDQUOT", "copy failed", EDQUOT, "no_room"},
        {"ENOENT", "copy failed", ENOENT, "missing"},
        {"ENOTDIR", "copy failed", ENOTDIR, "missing"},
        {"ENODEV", "copy failed", ENODEV, "missing"},
        {"ESTALE", "copy failed", ESTALE, "missing"},
        {"ENOTCONN", "copy failed", ENOTCONN, "missing"},
        {"EACCES", "copy failed", EACCES, "no_access"},
        {"EPERM", "copy failed", EPERM, "no_access"},
        {"EROFS", "copy failed", EROFS, "no_access"},
        {"EIO", "verification read failed", EIO, "unreadable"},
        // A number about the name, not the file: the text is what explains it.
        {"ENAMETOOLONG", "copy failed: File name too long", ENAMETOOLONG, "other"},
        // The number decides, whatever the words around it say.
        {"number over words", "copy failed: permission denied", ENOSPC, "no_room"},
        // A number that says nothing about the file leaves the row to its text.
        {"EINVAL", "verification failed: bytes differ at 4096", EINVAL, "check_failed"},
        // Numbers in the text are never read: only the stored number counts.
        {"a number in the text", "copy failed: something (os error 28)", std::nullopt, "unreadable"},
        {"Windows number in the text", "the operation failed (os error 32)", std::nullopt, "other"},
        // Rows written without a number fall back on the system's wording.
        {"wording: busy", "Open failed: Device or resource busy", std::nullopt, "in_use"},
        {"wording: full", "write: No space left on device", std::nullopt, "no_room"},
        {"wording: gone", "open: No such file or directory", std::nullopt, "missing"},
        {"wording: denied", "open: Permission denied", std::nullopt, "no_access"},
        {"wording: read-only", "rename: Read-only file system", std::nullopt, "no_access"},
        // Archives.
        {"archive, number", "\u201ca/b.jpg\u201d could not be taken out of the archive: open failed", EACCES,
         "no_access"},
        {"archive, wording", "\u201ca/b.jpg\u201d could not be taken out of the archive: Permission denied",
         std::nullopt, "no_access"},
        {"archive, broken", "\u201ca/b.jpg\u201d could not be taken out of the archive: truncated zip input",
         std::nullopt, "damaged_in_archive"},
        // The copy pipeline's own texts.
        {"empty", "EMPTY FILE", std::nullopt, "empty"},
        {"empty and more", "empty file found", std::nullopt, "other"},
        {"verification", "Verification Failed: hash differs", std::nullopt, "check_failed"},
        {"archive read", "archive read failed: bad header", std::nullopt, "damaged_in_archive"},
        {"re-open", "Orrerium could not re-open the copy to check it", std::nullopt, "unreadable"},
        {"raw", "could not read RAW file", std::nullopt, "unreadable"},
        {"nothing", "", std::nullopt, "other"},
        {"white space", " \t\n", std::nullopt, "other"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    for (const auto& c : cases) EXPECT_EQ(classify_failed_row(c.text, c.os_errno).code, c.code) << c.name;
}

// Covers the sentence shown to the user: other is the reason that quotes the recorded text, so its
// clean-up and length limit are checked here.
TEST(FailureReasons, OtherCarriesWhatWasRecorded) {
    const auto& other = importwizard::reason_by_code("other");
    // Text that is nothing but white space counts as no text, so the "What it recorded" part is
    // dropped instead of being left dangling.
    EXPECT_EQ(importwizard::failure_sentence(other, "  \n "), "Orrerium could not copy this file.");
    // Each run of tabs, spaces and newlines becomes one space and both ends are trimmed, which
    // keeps the sentence on one line.
    EXPECT_EQ(importwizard::failure_sentence(other, " disk\t\tsaid \n no "),
              "Orrerium could not copy this file. What it recorded: disk said no");
    // Cut at 300 characters, never inside one.
    std::string long_text;
    // In UTF-8 this letter takes two bytes, so 310 of them make 620 bytes. A limit that counted
    // bytes would stop after 150 letters and fail the comparison below.
    for (int i = 0; i < 310; ++i) long_text += "\u00e9";
    const std::string got = importwizard::failure_sentence(other, long_text);
    std::string want = "Orrerium could not copy this file. What it recorded: ";
    // 300 whole letters are kept and the last 10 are dropped.
    for (int i = 0; i < 300; ++i) want += "\u00e9";
    // The ellipsis marks the cut and comes on top of the 300 characters, not out of them.
    EXPECT_EQ(got, want + "\u2026");
    // Other reasons show their own sentence alone.
    EXPECT_EQ(importwizard::failure_sentence(importwizard::reason_by_code("no_room"), "No space left on device"),
              "The library drive ran out of room before Orrerium could copy this file.");
}

// Ties reason_index, which gives a reason its slot in the array, to reasons_with_counts, which
// turns the slots back into codes and labels.
TEST(FailureReasons, CountsAreListedInTableOrder) {
    // The braces set every slot to zero; without them the untouched slots would hold indeterminate
    // values and could show up in the list.
    std::array<int64_t, importwizard::kReasonCount> counts{};
    // Filled before missing on purpose: the list must follow the reason table, not the order in
    // which counts arrive.
    counts[importwizard::reason_index(importwizard::reason_by_code("no_access"))] = 1;
    counts[importwizard::reason_index(importwizard::reason_by_code("missing"))] = 9;
    const auto listed = importwizard::reasons_with_counts(counts);
    // Two slots are above zero, so two entries come back and reasons with no rows are left out.
    // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].code, "missing");
    EXPECT_EQ(listed[0].label, "Not there any more");
    EXPECT_EQ(listed[0].count, 9);
    EXPECT_EQ(listed[1].code, "no_access");
}

}  // namespace
