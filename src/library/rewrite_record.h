// What a rewrite in place records of the file it is about to replace, beside the intent's own
// payload keys (move_intent.h): read by the launch that finishes a rewrite a kill cut short.
#pragma once

namespace own_file {

// A payload key of a rewrite's intent: the whole identity (own_file::Identity::text) of the file
// that stood at the rewritten file's name when the new bytes were written beside it. A rewrite
// that trades the two names leaves that file at the temporary's name; a launch that finds the
// new bytes landed removes what stands there only as that very file, unchanged, and leaves any
// other (one another program put at the file's name after the proof, which the trade carried).
inline constexpr const char* kReplacedAs = "replaced_as";

}  // namespace own_file
