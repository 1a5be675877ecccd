// The Declined files screen's rules: loading a run's whole list, filtering and paging it on
// screen, what "the rest" is, what can be ticked, and where each file stands now.

import { formatDay } from '../../lib/format';

export interface DeclinedRow {
  id: number;
  run_id: number;
  source_path: string;
  reason: string;
  reason_code: string;
  matched_photo_id: number | null;
  disposition: string;
  harvested?: boolean;
  declined_at?: string;
  overridden_at: string | null;
}

export type DeclinedFilter = 'all' | 'exact_duplicate' | 'lower_quality';

export const SCREEN_PAGE = 50;
export const MAX_COMMAND_PAGES = 500;

export const inArchive = (r: DeclinedRow): boolean => r.source_path.includes('::');

export function allInArchives(rows: DeclinedRow[]): boolean {
  return rows.length > 0 && rows.every(inArchive);
}

export function filterRows(rows: DeclinedRow[], filter: DeclinedFilter): DeclinedRow[] {
  return filter === 'all' ? rows : rows.filter((r) => r.reason_code === filter);
}

export function pageCount(filtered: number): number {
  return Math.max(1, Math.ceil(filtered / SCREEN_PAGE));
}

export function pageRows(filtered: DeclinedRow[], page: number): DeclinedRow[] {
  return filtered.slice(page * SCREEN_PAGE, page * SCREEN_PAGE + SCREEN_PAGE);
}

/** A row that can still be ticked: not in the Trash and not imported anyway. */
export const tickable = (r: DeclinedRow): boolean => r.disposition !== 'recycled' && r.overridden_at === null;

/**
 * A row the import cleared out to the Trash that can still be brought back and imported: it
 * cannot be ticked with the others, so it gets a way of its own.
 */
export const rescuable = (r: DeclinedRow): boolean => r.disposition === 'recycled' && r.overridden_at === null && !inArchive(r);

/** Why a row's tick box is off, for its tooltip; null when it can be ticked. */
export function untickableWhy(r: DeclinedRow): string | null {
  if (r.overridden_at) return 'You already imported this file anyway.';
  if (r.disposition === 'recycled') return 'This file is in the Trash, so it cannot be ticked with the others. Use "Bring it back and import it…" in its row.';
  return null;
}

/** The question before one file is brought back from the Trash and imported. */
export function rescueQuestion(r: DeclinedRow): string {
  return `Bring “${fileNameOf(r.source_path)}” back from the Trash and import it? It goes back to ${folderOf(r.source_path)} first, as Restore in your file manager would do, and is then copied into your library as a new photo marked "imported anyway by you". Its duplicate stays in your library too.`;
}

/** The files "Send the rest" means: left in place, not imported anyway, not ticked, not inside an archive. */
export function restOf(rows: DeclinedRow[], ticked: ReadonlySet<number>): DeclinedRow[] {
  return rows.filter((r) => r.disposition === 'left_in_place' && r.overridden_at === null && !ticked.has(r.id) && !inArchive(r));
}

function parts(path: string): string[] {
  return path.split(/[\\/]/).filter((p) => p !== '');
}

export function fileNameOf(path: string): string {
  const p = parts(path);
  return p.length > 0 ? p[p.length - 1] : path;
}

export function folderOf(path: string): string {
  const p = parts(path);
  const folder = p.slice(0, -1).join('/');
  return path.startsWith('/') ? `/${folder}` : folder;
}

export function whereItStands(r: DeclinedRow): { text: string; danger: boolean } {
  if (r.overridden_at) return { text: `Imported anyway on ${formatDay(r.overridden_at)}`, danger: false };
  if (inArchive(r)) return { text: 'Inside the archive (never changed)', danger: false };
  if (r.disposition === 'recycled') return { text: 'In the Trash', danger: false };
  if (r.disposition === 'recycle_failed') return { text: `Could not be sent to the Trash — still in ${folderOf(r.source_path)}`, danger: true };
  return { text: `Still in ${folderOf(r.source_path)}`, danger: false };
}

const grouped = (v: number) => v.toLocaleString();

export function subtitleOf(runId: number, sourcePath: string, rows: DeclinedRow[]): string {
  const k = rows.filter((r) => r.overridden_at).length;
  let text = `Import #${runId}`;
  if (sourcePath) text += ` · ${sourcePath}`;
  text += rows.length === 1 ? ' · 1 file was declined' : ` · ${grouped(rows.length)} files were declined`;
  if (k > 0) text += ` · ${grouped(k)} of them you imported anyway`;
  return text;
}

/**
 * Reads a run's whole list: pages until the total is gathered, a page comes back empty or
 * 500 pages were asked. A failure throws, with the rows gathered so far on the error.
 */
export async function loadAll(
  fetchPage: (page: number) => Promise<{ rows: DeclinedRow[]; total: number }>,
): Promise<DeclinedRow[]> {
  const rows: DeclinedRow[] = [];
  for (let page = 0; page < MAX_COMMAND_PAGES; page++) {
    let answer: { rows: DeclinedRow[]; total: number };
    try {
      answer = await fetchPage(page);
    } catch (reason) {
      throw Object.assign(new Error(String(reason).replace(/^Error:\s*/, '')), { partial: rows });
    }
    if (answer.rows.length === 0) break;
    rows.push(...answer.rows);
    if (rows.length >= answer.total) break;
  }
  return rows;
}

export function overrideResultLine(imported: number): string {
  return imported === 1 ? '1 file is now in your library.' : `${grouped(imported)} files are now in your library.`;
}

export function recycleResultLine(recycled: number): string {
  return recycled === 1 ? '1 file is in the Trash.' : `${grouped(recycled)} files are in the Trash.`;
}
