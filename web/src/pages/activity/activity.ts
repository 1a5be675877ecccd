// The Activity page's wording: kind labels, the sentences shown for sorting moves, the
// display name and paths line of an event row, and the filter the feed is asked with.

export type PhotoEventRow = {
  id: number;
  photo_id: number | null;
  hash: string | null;
  kind: string;
  from_path: string | null;
  to_path: string | null;
  reason: string;
  job_id: number | null;
  batch_id: number | null;
  ref_table: string | null;
  ref_id: number | null;
  at: string;
};
export type ActivityEntry = PhotoEventRow & { thumb: string | null };
export type ActivityPage = { rows: ActivityEntry[]; next_before_id: number | null };
export type ActivityFilter = { kind: string | null; batch_id: number | null; since: string | null; until: string | null };

/** The kinds the filter offers, in order, with their labels ("purged" is shown as its text). */
export const kindLabels: [string, string][] = [
  ['imported', 'Imported'],
  ['held', 'Held for review'],
  ['duplicate', 'Marked a duplicate'],
  ['routed', 'Filed into a category folder'],
  ['refiled', 'Filed back into pictures'],
  ['moved', 'Moved'],
  ['recycled', 'Sent to the Trash'],
  ['restored', 'Restored'],
  ['copied', 'Copied'],
];

export function kindLabel(kind: string): string {
  return kindLabels.find(([k]) => k === kind)?.[1] ?? kind;
}

const sortingSentences: Record<string, string> = {
  route: 'Orrerium filed it with the memes',
  route_screenshot: 'Orrerium filed it with the screenshots',
  route_unsure: 'Orrerium could not tell, so it set this one aside',
  to_pictures: 'You filed it back into your pictures',
  to_memes: 'You filed it with the memes',
  to_screenshots: 'You filed it with the screenshots',
  to_boarding_passes: 'You filed it with the boarding passes',
  to_tickets: 'You filed it with the tickets',
  to_category: 'You filed it into a category folder',
  archive: 'Orrerium moved it into the archive',
};

/**
 * The reason as the user reads it. The ledger keeps some reasons in a recorded form that other
 * code reads back (a sorting move's action, a declined file's reason code, the undo entry that
 * restored a file); each of those becomes a plain sentence here, and every other reason is
 * shown as stored.
 */
export function reasonText(reason: string): string {
  const trimmed = reason.trim();
  const match = /^sorting action '([a-z_]+)', batch [0-9]+$/.exec(trimmed);
  if (match && Object.hasOwn(sortingSentences, match[1])) return sortingSentences[match[1]];
  if (/^restored by undo of journal [0-9]+$/.test(trimmed)) return 'Undo put it back where it was.';
  // A declined file's sentence carries its reason code in brackets at the end.
  const declined = /^([\s\S]*\S)\s*\((?:exact_duplicate|lower_quality|not_opened)\)$/.exec(trimmed);
  if (declined) return declined[1];
  return reason;
}

/** The last component of a path written with either separator; a path of separators only is kept whole. */
export function lastComponent(path: string | null): string {
  if (!path) return '';
  const pieces = path.replaceAll('\\', '/').replace(/\/+$/, '').split('/');
  const last = pieces[pieces.length - 1];
  return last === '' ? path : last;
}

export function displayName(row: PhotoEventRow): string {
  const name = lastComponent(row.to_path) || lastComponent(row.from_path);
  if (name) return name;
  return row.photo_id !== null ? `Photo #${row.photo_id}` : 'Unnamed';
}

export function pathsLine(row: PhotoEventRow): string {
  if (row.from_path && row.to_path) return `${row.from_path}  →  ${row.to_path}`;
  if (row.to_path) return `→  ${row.to_path}`;
  if (row.from_path) return `${row.from_path}  →`;
  return '';
}

export function feedFilter(kind: string, batch: string, since: string, until: string): ActivityFilter {
  return {
    kind: kind === '' ? null : kind,
    batch_id: batch === '' ? null : Number(batch),
    since: since === '' ? null : since,
    until: until === '' ? null : until,
  };
}
