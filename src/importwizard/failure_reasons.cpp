/*
 * Sorts the recorded error of a failed import row into one of a fixed list of reasons, then words
 * and counts the result. classify_failed_row weighs the evidence from the most specific to the
 * loosest: known refusals, the system error number, system error wordings, and last the way the
 * text starts. The tables hold only reason codes, which are resolved through reason_by_code. The
 * order of the reason list is shared state of a kind, since reason_index and reasons_with_counts
 * both use a reason's position as its slot.
 */
#include "importwizard/failure_reasons.h"

#include <cerrno>

#include "core/text.h"
#include "core/utf8.h"
#include "queue/archive_walk.h"

namespace importwizard {

// "other" has to stay last, because both lookups fall back to the final entry. A code used in the
// tables below but absent here would turn into "other" without any error. Moving an entry also
// moves its slot in the count arrays.
const std::array<FailedReason, kReasonCount> kFailedReasons{{
    {"changed_since_scan", "Changed after the scan",
     "This file changed after the scan, so Orrerium left it where it was."},
    {"missing", "Not there any more", "This file was gone when Orrerium came to copy it."},
    {"unreadable", "Could not be read", "Orrerium could not read this file. It may be damaged."},
    {"in_use", "In use", "Another program had this file open, so Orrerium could not copy it."},
    {"no_room", "Drive full", "The library drive ran out of room before Orrerium could copy this file."},
    {"damaged_in_archive", "Damaged in the archive",
     "This file is damaged inside the archive, so Orrerium could not unpack it."},
    {"check_failed", "Copy did not match",
     "The copy did not match the source file byte for byte, so Orrerium threw the copy away."},
    {"empty", "Empty file", "This file has nothing in it, so Orrerium had nothing to copy."},
    {"no_access", "No permission",
     "The computer would not let Orrerium open this file, so Orrerium could not copy it."},
    {"not_decided", "Not decided by the scan",
     "The scan never finished deciding about this file, so Orrerium did not copy it."},
    {"other", "Other", "Orrerium could not copy this file."},
}};

namespace {

const FailedReason& by(std::string_view code) { return reason_by_code(code); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The system error numbers that say something about the file, by the reason they stand for.
// A number in no row here (EINVAL, say) leaves the row to its text.
struct ErrnoReason {
    int number;
    std::string_view code;
};
constexpr ErrnoReason kErrnoReasons[] = {
    // Another program holds the file.
    {EBUSY, "in_use"},
    {ETXTBSY, "in_use"},
    // The library's drive is full, or the user's share of it is used up.
    {ENOSPC, "no_room"},
    {EDQUOT, "no_room"},
    // The file, its folder or the drive it was on went away.
    {ENOENT, "missing"},
    {ENOTDIR, "missing"},
    {ENODEV, "missing"},
    {ENXIO, "missing"},
    {ENOMEDIUM, "missing"},
    {ESTALE, "missing"},
    {ENOTCONN, "missing"},
    {ENOLINK, "missing"},
    {EHOSTDOWN, "missing"},
    {EHOSTUNREACH, "missing"},
    {ENETDOWN, "missing"},
    {ENETUNREACH, "missing"},
    // The system would not let us read the file or write the copy.
    {EACCES, "no_access"},
    {EPERM, "no_access"},
    {EROFS, "no_access"},
    // The medium itself failed while being read.
    {EIO, "unreadable"},
    {EUCLEAN, "unreadable"},
    // Known, and about the name rather than the file: the recorded text says what happened,
    // which no other reason's sentence would.
    {ENAMETOOLONG, "other"},
    {ELOOP, "other"},
    {EFBIG, "other"},
};

// Wordings of system errors, for rows recorded without a number; tested in this order.
struct Phrase {
    std::string_view code;
    std::string_view text;
};
// The phrases are in lower case because they are searched for in lowered text; one with a capital
// letter would never match.
constexpr Phrase kPhrases[] = {
    {"in_use", "being used by another process"},
    {"in_use", "sharing violation"},
    {"in_use", "device or resource busy"},
    {"in_use", "text file busy"},
    {"no_room", "not enough space"},
    {"no_room", "no space left"},
    {"no_room", "disk is full"},
    {"no_room", "disk quota exceeded"},
    {"missing", "cannot find the file"},
    {"missing", "cannot find the path"},
    {"missing", "no such file"},
    {"missing", "no such device"},
    {"missing", "no medium found"},
    {"missing", "device is not ready"},
    {"missing", "stale file handle"},
    {"missing", "transport endpoint is not connected"},
    {"missing", "network path was not found"},
    {"missing", "network name is no longer available"},
    {"no_access", "access is denied"},
    {"no_access", "permission denied"},
    {"no_access", "operation not permitted"},
    {"no_access", "read-only file system"},
    {"unreadable", "input/output error"},
};

// These are compared with the whole trimmed text, so a wording has to agree with the recorded one
// byte for byte, long dashes included. A changed wording drops through to the looser tests.
constexpr std::string_view kExactRefusals[][2] = {
    {"Refused: this row carries an action Go has no meaning for, so nothing was done to it.", "not_decided"},
    {"Refused: the scan never finished deciding this file, so there is no decision to act on. Scan again.",
     "not_decided"},
    {"Refused: this entry is not in the archive any more \u2014 the archive has changed since the plan was made, or "
     "the entry is password-protected and cannot be opened. Nothing was done to this row and nothing was written. "
     "Scan the archive again to plan it afresh.",
     "missing"},
    {"Refused: this file's contents are not what they were when the plan decided about it \u2014 Orrerium copied "
     "it, re-read every byte, and the fingerprint did not match the one the plan recorded. The copy was thrown away "
     "and the file is exactly where its owner left it. Scan again to decide it afresh.",
     "changed_since_scan"},
    {"Refused: this photograph was to be declined in favour of the copy already in the library, but only after the "
     "details it carries had been taken into that copy \u2014 and its contents could not be read, so there was "
     "nothing to take. Nothing was declined and nothing was lost. Scan again to decide it afresh.",
     "unreadable"},
    {"Refused: this entry's contents are not what they were when the plan decided about it \u2014 Orrerium "
     "extracted it, read every byte, and the fingerprint did not match the one the plan recorded. The copy was "
     "thrown away, the archive is untouched, and nothing entered the library. Scan the archive again to decide it "
     "afresh.",
     "changed_since_scan"},
    {queue::kEntryEmpty, "empty"},
};

// Lower-case openings, tested only when neither a number nor a system wording has named the cause.
// None of them is the start of another, so their order does not matter.
constexpr std::string_view kPipelineStarts[][2] = {
    {"verification failed", "check_failed"},       {"archive read failed", "damaged_in_archive"},
    {"copy failed", "unreadable"},                 {"verification read failed", "unreadable"},
    {"could not read raw file", "unreadable"},     {"orrerium could not re-open the copy", "unreadable"},
};

}  // namespace

// The reference points into the constant table, so callers may keep it. An unknown code yields the
// last entry.
const FailedReason& reason_by_code(std::string_view code) {
    for (const auto& r : kFailedReasons)
        if (r.code == code) return r;
    return kFailedReasons.back();
}

// Compares codes rather than addresses, so a copy of a reason finds its slot too.
std::size_t reason_index(const FailedReason& reason) {
    for (std::size_t i = 0; i < kFailedReasons.size(); ++i)
        if (kFailedReasons[i].code == reason.code) return i;
    return kFailedReasons.size() - 1;
}

// An empty result differs from "other": it means the number says nothing and the text should be
// tried. ENAMETOOLONG gives "other" and ends the classification, while EINVAL gives nothing and
// lets the wording decide.
std::optional<std::reference_wrapper<const FailedReason>> os_failure_reason(int os_errno) {
    for (const auto& e : kErrnoReasons)
        if (e.number == os_errno) return std::cref(by(e.code));
    return std::nullopt;
}

// The caller lowers the text beforehand; nothing here folds case. The first phrase found wins,
// wherever it stands in the text.
std::optional<std::reference_wrapper<const FailedReason>> classify_os_error_text(std::string_view lower) {
    for (const auto& p : kPhrases)
        if (contains(lower, p.text)) return std::cref(by(p.code));
    return std::nullopt;
}

// The order of the tests is the rule here: each returns as soon as it matches, so a later one sees
// only what the earlier ones left.
const FailedReason& classify_failed_row(std::string_view error, std::optional<int> os_errno) {
    const std::string_view t = core::trim_white_space(error);

    // The changed-file refusal names the file between curly quotes and its size and time.
    constexpr std::string_view kChangedStart = "Refused: \u201c";
    // The name and figures vary, so only the fixed parts are matched. The start is 12 bytes in
    // UTF-8: nine up to the blank and three for the quote. A present state of 0:0 is filed as
    // missing; "and it is 120:0 now" does not contain that phrase and stays changed_since_scan.
    if (t.size() >= 12 && t.starts_with(kChangedStart) && contains(t, "is not the file this plan decided about"))
        return by(contains(t, "and it is 0:0 now") ? "missing" : "changed_since_scan");

    // Refusals are tested ahead of the number, so a number recorded with one does not override its
    // reason.
    for (const auto& refusal : kExactRefusals)
        if (t == refusal[0]) return by(refusal[1]);

    const std::optional<std::reference_wrapper<const FailedReason>> by_number =
        os_errno ? os_failure_reason(*os_errno) : std::nullopt;

    constexpr std::string_view kArchivePhrase = "could not be taken out of the archive";
    // Archive failures form their own branch because their default differs: with no other cause
    // found, the entry counts as damaged. A row with ENOSPC still becomes no_room.
    if (const auto at = t.find(kArchivePhrase); at != std::string_view::npos) {
        if (by_number) return *by_number;
        // Only the text from the phrase onwards is searched, so words in front of it cannot decide
        // the reason.
        if (auto by_text = classify_os_error_text(core::ascii_lower(t.substr(at)))) return *by_text;
        return by("damaged_in_archive");
    }

    if (by_number) return *by_number;
    const std::string lower = core::ascii_lower(t);
    // Wordings go before the pipeline openings because they name the cause more closely. "Copy
    // failed: no space left on device" becomes no_room here, while a bare "Copy failed" reaches
    // the openings and becomes unreadable.
    if (auto by_text = classify_os_error_text(lower)) return *by_text;

    // The whole text has to match, so a longer message that merely mentions an empty file is not
    // taken for one.
    if (lower == "empty file") return by("empty");
    for (const auto& start : kPipelineStarts)
        if (lower.starts_with(start[0])) return by(start[1]);
    return by("other");
}

// Only "other" quotes the recorded text, since its own sentence says nothing about the cause.
std::string failure_sentence(const FailedReason& reason, std::string_view error) {
    if (reason.code != "other") return std::string(reason.sentence);
    // Every run of white space becomes one blank; none is left at either end.
    std::string collapsed;
    bool pending_space = false;
    // Steps by whole UTF-8 characters, so the white-space test never sees part of a multi-byte
    // one.
    for (std::size_t i = 0; i < error.size();) {
        const std::size_t len = core::utf8_char_length(error, i);
        const std::string_view ch = error.substr(i, len);
        i += len;
        if (core::trim_white_space(ch).empty()) {
            // A blank is only noted here and written when a further character follows. Leading
            // white space notes nothing and trailing white space is never written, so "  a \n b "
            // becomes "a b".
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed += ch;
    }
    // An error that is empty or all white space gives the plain sentence, with no quotation after
    // it.
    if (collapsed.empty()) return std::string(reason.sentence);
    const std::string_view cut = core::utf8_prefix(collapsed, 300);
    std::string text(cut);
    // The ellipsis appears only when the cut dropped something.
    if (cut.size() < collapsed.size()) text += "\u2026";
    return std::string(reason.sentence) + " What it recorded: " + text;
}

// The counts have to be indexed as reason_index numbers the reasons. The result follows table
// order, not size, and leaves out zeros: 2 in slot 1 and 5 in slot 10 give missing with 2, then
// other with 5.
std::vector<ReasonCount> reasons_with_counts(const std::array<int64_t, kReasonCount>& counts) {
    std::vector<ReasonCount> out;
    for (std::size_t i = 0; i < kReasonCount; ++i)
        if (counts[i] > 0) out.push_back(ReasonCount{kFailedReasons[i].code, kFailedReasons[i].label, counts[i]});
    return out;
}

}  // namespace importwizard
