// This build's version and the stage of its release. The version badge, the update line and
// every sentence that names the stage ("during the beta") read them here, so that the badge and
// the text never name two different stages.

export const VERSION = '0.7.5';
export const RELEASE_STAGE = 'Beta';
export const RELEASE_LABEL = `${RELEASE_STAGE} V ${VERSION}`;
/** The stage as a sentence names it: "during the beta", "Photos for training (beta)". */
export const STAGE_WORD = RELEASE_STAGE.toLowerCase();

/** How a version is written: this build's label for the running version, else "v" and the number. */
export function versionLabel(version: string): string {
  return version === VERSION ? RELEASE_LABEL : `v${version}`;
}
