// What the sharing consent section says, from the consent disclosure the back end gives.

export interface ConsentField {
  key: string;
  label: string;
  example: string;
  why: string;
}

export interface ConsentDisclosure {
  fields?: ConsentField[];
  never_line?: string;
  doc_path?: string;
  confidence_buckets?: string[];
  confidence_example?: string;
  confidence_example_score?: number | string;
}

export interface PhotoChannelStatus {
  line: string;
}

export const shareWord = 'SHARE';
export const defaultNeverLine = 'Never a name, a file path, or the picture itself.';
/** Where every field of a lesson is written out in full: the Help article on what leaves this computer. */
export const privacyArticle = { page: 'help', topic: 'privacy', label: 'Help › What leaves this computer' } as const;
export const saveFailed =
  'Orrerium could not save that. Nothing changed. Try again, and if it keeps happening, restart Orrerium.';

/** The typed word counts once the spaces around it are set aside; its letters must be capitals. */
export function shareWordMatches(entry: string): boolean {
  return entry.trim() === shareWord;
}

/** The sentence on confidence bands, or null when the disclosure lists none. */
export function bandsSentence(d: ConsentDisclosure | null): { lead: string; example: string; tail: string } | null {
  const bands = d?.confidence_buckets ?? [];
  if (bands.length === 0) return null;
  return {
    lead: `A confidence is rounded into one of ${bands.length} bands on this computer before anything is sent — ${bands.join(' · ')} — so a score of ${d?.confidence_example_score ?? ''} leaves as `,
    example: d?.confidence_example ?? '',
    tail: ' and never as the number itself.',
  };
}
