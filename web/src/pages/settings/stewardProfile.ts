// The sentence after a Steward profile was imported.

export interface ImportResult {
  added: number;
  already_known: number;
  unknown_domains: string[];
}

export function importedSentence(r: ImportResult): string {
  const n = (v: number) => v.toLocaleString();
  let text = `Imported ${n(r.added)} new correction${r.added === 1 ? '' : 's'}`;
  if (r.already_known > 0) text += `, ${n(r.already_known)} already known`;
  text += '.';
  if (r.unknown_domains.length > 0)
    text += ` The file also carried ${r.unknown_domains.join(', ')}, which this version does not use. Orrerium kept it for a version that does.`;
  return text;
}
