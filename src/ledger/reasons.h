// The sentences the ledger stores as an event's reason, one constant per kind of writer, so
// that every module words the same action the same way. A constant with "{}" marks is a fmt
// pattern: the values go in the order the name lists them.
#pragma once

namespace ledger::reasons {

// imported
inline constexpr const char kImported[] = "imported into the library";
// The ledger stores the finished sentence, not the constant's name, so rewording one changes later
// events only; rows already written keep the old wording.
inline constexpr const char kImportedVideo[] = "imported and filed as a video";
// States that the source stays where it was, unlike the plain import sentence, which says nothing
// about the source.
inline constexpr const char kImportedRawCopied[] =
    "imported by copying the RAW into the library — the source file was copied, never moved";
inline constexpr const char kImportedDeclinedOverride[] = "Imported anyway by you, from the Declined files screen.";
// The value lands between two full sentences, so it has to be a complete sentence with its own
// full stop.
inline constexpr const char kMoveModeKeptWhy[] =  // {why}
    "Move mode kept the source file. {} Nothing was lost; the file is in both places.";
inline constexpr const char kMoveModeKeptBinRefused[] =
    "Move mode kept the source file — the Trash did not take it. Nothing was lost; the file is in both places.";
// Here the value sits inside brackets in mid-sentence, so it should be a short phrase without a
// full stop. The pieces are joined by the compiler with nothing between them, which is why each
// one but the last ends in a space.
inline constexpr const char kMoveModeSourceChanged[] =  // {what differs}
    "Move mode kept the source file: it is not the file Orrerium copied any more ({}), so the copy in the library "
    "does not hold what it holds now. Nothing was removed.";
// The escapes are curly quotation marks around the file's name. Both slots take text, so swapping
// the two values would still format and only read wrongly.
inline constexpr const char kMoveModeCompanionKept[] =  // {name}, {what differs}
    "Its side file \u201c{}\u201d was kept where it is: it is not the file Orrerium copied beside the photo any more "
    "({}), so the copy in the library does not hold what it holds now.";
// Differs from the sentence above in which file changed: here it is the copy in the library, there
// the side file at the source.
inline constexpr const char kMoveModeCompanionCopyUnproven[] =  // {name}, {what differs}
    "Its side file \u201c{}\u201d was kept where it is: the copy Orrerium placed beside the photo does not hold "
    "it any more ({}), so the library may not hold it anywhere else.";
// Claims neither that the source was kept nor that it was recycled, because its folder no longer
// has it and the Trash does not show it.
inline constexpr const char kMoveModeSourceUnaccounted[] =
    "Move mode: the source file is no longer in its folder, but Orrerium finds nothing in the Trash that it sent "
    "there, so it is not reported as sent to the Trash. Its copy is in the library either way; nothing was lost.";
inline constexpr const char kMoveModeSourcePutBack[] =
    "Move mode: the source file went to the Trash and has been taken back out of it into its folder since, so "
    "Orrerium keeps it there and does not send it again. Its copy is in the library either way; nothing was lost.";
// Unlike the sentence for an unaccounted source, this one carries an error text and reports the
// file as kept.
inline constexpr const char kMoveModeUnconfirmed[] =  // {error}
    "Move mode: Orrerium could not confirm the source file left its folder ({}), so it is reported as kept. Its "
    "copy is in the library either way; nothing was lost.";

// held
inline constexpr const char kHeldForReview[] = "held for review — {}% like photo {}";  // {likeness}, {photo id}
// Has no slots, for a hold that has no photo id to name.
inline constexpr const char kHeldForReviewUnmatched[] = "held for review — no library photo was named as its match";
// The percent sign belongs to the pattern, so the likeness is passed as a bare number: 93 and 41
// give "93% like photo 41".
inline constexpr const char kHeldLinkedRaw[] =                                        // {likeness}, {photo id}
    "held for review — {}% like photo {}; a linked RAW is held where it lies";

// duplicate
inline constexpr const char kDuplicateKnownRaw[] =
    "an exact byte-duplicate of a RAW already known — recorded where it lies, nothing was moved";
// Takes the id of the matching photo; the next constant words the same outcome when there is no id
// to give.
inline constexpr const char kDuplicateArchived[] = "an exact duplicate of photo {} — archived";  // {photo id}
inline constexpr const char kDuplicateArchivedUnmatched[] =
    "an exact duplicate of a photo already imported — archived";
// Puts the code in brackets behind the sentence, so a reason ends in, for example,
// "(lower_quality)".
inline constexpr const char kDuplicateDeclined[] = "{} ({})";  // {decline sentence}, {reason code}
// These three codes are short fixed words meant for the bracketed slot above, not sentences to be
// shown alone.
inline constexpr const char kDeclineCodeExactDuplicate[] = "exact_duplicate";
inline constexpr const char kDeclineCodeLowerQuality[] = "lower_quality";
inline constexpr const char kDeclineCodeNotOpened[] = "not_opened";
inline constexpr const char kDuplicateRefusedHeld[] =  // {photo id}
    "you confirmed it was a duplicate of photo {} — moved out of review into the archive";

// routed / refiled
inline constexpr const char kSortingAction[] = "sorting action '{}', batch {}";  // {action}, {batch}
// The count comes first and the folder second: 12 and "2023" give "straightened 12 files in 2023
// into RAW / ...". The wording stays plural for a count of 1.
inline constexpr const char kStraightened[] =                                     // {count}, {root}
    "straightened {} files in {} into RAW / NON-RAW / Screenshots / Memes / Others";

// moved
inline constexpr const char kVideoMoveOut[] = "video move-out";
// Keeps the text of the uninterrupted move-out as its beginning, so a search for that beginning
// finds both.
inline constexpr const char kVideoMoveOutResumed[] = "video move-out (resumed)";
inline constexpr const char kVideoFolderMove[] = "video folder move";
inline constexpr const char kPairArchivedBesideRaw[] =
    "RAW+JPEG pair resolution — archived beside its RAW rather than deleted";
// Needs a destination; the constant after it is the same reason without one.
inline constexpr const char kRestructureTo[] = "library restructure to {}";  // {destination folder}
inline constexpr const char kRestructure[] = "library restructure";
// Begins with a space because it is appended to a finished restructure reason. It has no slots, so
// it can be joined on after formatting.
inline constexpr const char kRestructureAdoptedSuffix[] =
    " (adopted after an interrupted run had already moved the file)";
inline constexpr const char kCompanionFollowed[] =
    "its photograph moved, so the file that travels with it moved too";
inline constexpr const char kDngMovedAway[] =
    "the camera RAW file embedded in this DNG was recovered and checksum-verified, and you asked for the DNG to be "
    "moved";

// recycled / purged by mass deletions: {verb} by '{op}' — {note}, with a prefix per item
inline constexpr const char kMassArchivedDuplicate[] = "archived duplicate {} by '{}' — {}";
inline constexpr const char kMassHeldCandidate[] = "held candidate {} by '{}' — {}";
inline constexpr const char kMassMemeCandidate[] = "meme/screenshot candidate {} by '{}' — {}";
inline constexpr const char kMassPhoto[] = "{} by '{}' — {}";
// The verb and the note are chosen separately, so they have to agree: "recycled" fits the Trash
// and staging notes, "permanently deleted" fits only the note that says the Trash was bypassed.
inline constexpr const char kMassVerbRecycled[] = "recycled";
inline constexpr const char kMassVerbPurged[] = "permanently deleted";
inline constexpr const char kMassNoteSentToBin[] = "sent to the Trash";
inline constexpr const char kMassNoteStaged[] = "staged for one Trash trip";
inline constexpr const char kMassNotePurged[] = "bypassed the Trash — this cannot be undone by Orrerium";

// recycled
inline constexpr const char kArchiveDeleteOne[] =
    "archived duplicate removed one at a time — its copy was sent to the Trash";
// Says the linked original was left alone, so that the event is not read as a deletion outside the
// library.
inline constexpr const char kArchiveDeleteOneLinkedRaw[] =
    "archived duplicate removed one at a time — the linked RAW file outside the library was not touched";
// Covers files the program generated; the next constant covers files that arrived together with
// the copy, and the one after that the extra copy itself.
inline constexpr const char kDupSweepGenerated[] =
    "Duplicate cleanup: a generated file (a thumbnail, a working copy, or an information sidecar) that no surviving "
    "copy referenced any longer went to the Trash. It was never permanently deleted.";
inline constexpr const char kDupSweepCompanion[] =
    "Duplicate cleanup: a file that came into the library with a copy that has now gone to the Trash went "
    "with it. It was never permanently deleted.";
inline constexpr const char kDupCleanupExtraCopy[] =
    "Duplicate cleanup: an extra copy went to the Trash after its information had been merged into the copy "
    "being kept. It was never permanently deleted.";
inline constexpr const char kMoveModeDeclinedRecycled[] =
    "Move mode: a duplicate Orrerium declined to import went to the Trash after its metadata was harvested. It "
    "was never permanently deleted.";
// The wording gives the order of events: the copy is verified and in the catalog before the source
// goes to the Trash, so it must not describe a source sent earlier.
inline constexpr const char kMoveModeSourceRecycled[] =
    "Move mode: the source file went to the Trash after its verified copy was committed to the catalog";
inline constexpr const char kDeclinedRecycleRest[] =
    "You sent this declined file to the Trash from the Declined files screen. It was never permanently "
    "deleted.";
inline constexpr const char kPhotoDeleted[] = "deleted — its library files were sent to the Trash";
// Only the catalog entry goes here, while the sentence before it tells of library files sent to
// the Trash.
inline constexpr const char kPhotoDeletedLinkedRaw[] =
    "deleted from the catalog — the linked RAW file outside the library was not touched";
inline constexpr const char kRedactBlacken[] =
    "cut a region out first, proved it safe on disk, then blacked the region out on the best copy — the untouched "
    "best copy went to the Trash";
inline constexpr const char kDngRecycled[] =
    "the camera RAW file embedded in this DNG was recovered and checksum-verified, and you asked for the DNG to be "
    "sent to the Trash";

// restored
inline constexpr const char kUndoRestore[] = "restored by undo of journal {}";  // {entry id}
inline constexpr const char kUndoSortingBatch[] = "undid sorting batch {}";     // {batch}
inline constexpr const char kReimportedMissingCopy[] =
    "its library copy had gone missing; the same file was re-imported from the source folder and verified byte for "
    "byte";
inline constexpr const char kSidecarUndo[] = "undid the sidecar metadata embed — the file is byte-for-byte as it was";
inline constexpr const char kRedactUndo[] = "undid a black-out, so the best copy came back from the Trash";
// One sentence speaks of a return from the Trash, the next of a return to the old place, matching
// the two DNG reasons above: sent to the Trash, or moved.
inline constexpr const char kUndngUndoUnpack[] = "undid an unpack, so the DNG came back from the Trash";
inline constexpr const char kUndngUndoRecovery[] = "undid a recovery, so the DNG went back where it was";
inline constexpr const char kQuarantinePutBack[] =
    "quarantine sweep put-back — a recycle run was interrupted before these files reached the Bin";

// copied
inline constexpr const char kProtectedCopy[] = "copied into the protected copy and verified byte-for-byte";
inline constexpr const char kMetadataFromDuplicate[] =
    "added metadata found on a duplicate of this photo — nothing it already had was changed";
inline constexpr const char kSidecarEmbedded[] = "moved this photo's sidecar metadata into Orrerium's own copy of it";
// Claims a verified checksum, so it fits only a recovery in which one was present and matched; the
// next constant is for a DNG that carried none.
inline constexpr const char kDngRawRecovered[] = "recovered the camera RAW file embedded in this DNG, checksum verified";
inline constexpr const char kDngRawRecoveredNoChecksum[] =
    "recovered the camera RAW file embedded in this DNG (it carried no checksum)";
inline constexpr const char kDngXsideWritten[] =
    "wrote everything the DNG knew into an xside beside the unpacked camera RAW file";
// Keeps an xside without content from looking like a loss: the DNG had nothing to put in it.
inline constexpr const char kDngXsideEmpty[] =
    "wrote an xside beside the unpacked camera RAW file — the DNG carried no information of its own to put in it";
inline constexpr const char kDngJpegWritten[] =
    "wrote the camera's own full-quality JPEG beside the recovered camera RAW file, byte for byte - the RAW was not "
    "changed";

}  // namespace ledger::reasons
