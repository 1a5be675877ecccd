// The words of the likeness slider, shown on the Import page and in Settings › Sorting alike: an
// import skips a look-alike only when a closer look at both pictures shows the same photograph,
// so the words must not promise that everything above the threshold is skipped.

const moveTransfer =
  'With the source files set to be cleared out, a skipped photo goes to the Trash once the copy it matched is proved to be in your library. A RAW file always stays where it is.';
const copyTransfer = 'Your source files stay where they are.';

export const likenessLabel = (pct: number): string => `Look closer at photos that are ${pct}% or more alike to one you already have`;

/** The sentence under the slider; `move` when the source files are set to be cleared out. */
export function likenessSentence(pct: number, move: boolean): string {
  if (pct >= 100) {
    const same = 'Orrerium skips only a photo that is the same picture as one it already holds.';
    return move ? `${same} ${moveTransfer}` : same;
  }
  return (
    `Orrerium skips a photo that is ${pct}% or more alike to one it already holds only when a closer look at both pictures shows the same photograph; ` +
    "it keeps the best copy and adds the skipped photo's dates, places, keywords and captions to it. " +
    'A copy it cannot be sure of waits for your judgement, and a look-alike that is another photograph comes in as a photo of its own. ' +
    (move ? moveTransfer : copyTransfer)
  );
}

/** What a screen reader says for the slider. */
export function likenessSpoken(pct: number): string {
  if (pct >= 100) return '100%, only the same picture';
  if (pct >= 98) return `${pct}%, a closer look at copies that are resized, re-saved or very slightly edited`;
  return `${pct}%, a closer look also at lighter edits`;
}
