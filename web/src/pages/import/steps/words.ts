// Whether an import reads the words in its photos as they come in, as the Import step says it.

/** The part of `ocr_status` the line is made from. */
export interface WordsStatus {
  capability: { available: boolean };
  on_import: boolean;
  on_import_effective: boolean;
}

const later = 'Settings › Steward & AI › Text in photos';

/** The "Words:" line of the Import step. */
export function wordsAtImport(s: WordsStatus): string {
  if (!s.on_import) return `Read later, when you choose, from ${later}.`;
  if (!s.capability.available) return `Not read: this computer has no text-recognition language yet. ${later} says what to install.`;
  if (!s.on_import_effective) return `Not read during imports while Settings › Power is on Low power. Read them later from ${later}.`;
  return 'Read as each photo comes in, in the photos that have writing on them. A photo without writing costs the import no reading.';
}
