// The browser preview's made-up ledger: a few imports, a hold, a sorting move and a recycle,
// paged and filtered the way the back end pages and filters them.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import type { ActivityFilter, ActivityPage, PhotoEventRow } from './activity';

const lib = '/media/you/Photos/Photo Library';
const row = (id: number, fields: Partial<PhotoEventRow>): PhotoEventRow => ({
  id, photo_id: null, hash: null, kind: 'imported', from_path: null, to_path: null, reason: '', job_id: null,
  batch_id: null, ref_table: null, ref_id: null, at: '2026-03-07 10:00:00', ...fields,
});

const events: PhotoEventRow[] = [
  row(1, { photo_id: 1, hash: 'a'.repeat(64), batch_id: 1, from_path: '/media/you/CARD/DCIM/IMG_0001.JPG', to_path: `${lib}/2026/03/IMG_0001.JPG`, reason: 'imported into the library', at: '2026-03-07 10:01:00' }),
  row(2, { photo_id: 2, hash: 'b'.repeat(64), batch_id: 1, from_path: '/media/you/CARD/DCIM/IMG_0002.JPG', to_path: `${lib}/2026/03/IMG_0002.JPG`, reason: 'imported into the library', at: '2026-03-07 10:01:05' }),
  row(3, { kind: 'held', hash: 'c'.repeat(64), batch_id: 1, from_path: '/media/you/CARD/DCIM/IMG_0003.JPG', to_path: `${lib}/.orrerium/review/IMG_0003.JPG`, reason: 'held for review — 99% like photo 2', at: '2026-03-07 10:01:09' }),
  row(4, { kind: 'routed', photo_id: 2, hash: 'b'.repeat(64), from_path: '2026/03/IMG_0002.JPG', to_path: 'Memes/IMG_0002.JPG', reason: "sorting action 'route', batch 4", ref_table: 'meme_moves', ref_id: 1, at: '2026-03-08 09:12:00' }),
  row(5, { kind: 'recycled', photo_id: 1, hash: 'a'.repeat(64), from_path: `${lib}/2026/03/IMG_0001.JPG`, reason: 'deleted — its library files were sent to the Trash', at: '2026-03-09 18:30:00' }),
];

const day = (at: string) => at.slice(0, 10);

registerPreviewAnswers({
  list_batches: () => [{ id: 1, started_at: '2026-03-07 10:00:00' }],
  activity_feed: (args) => {
    const filter = (args.filter ?? {}) as Partial<ActivityFilter>;
    const before = typeof args.beforeId === 'number' ? args.beforeId : null;
    const limit = Math.min(200, Math.max(1, Number(args.limit)));
    const known = ['imported', 'held', 'duplicate', 'routed', 'refiled', 'moved', 'recycled', 'restored', 'copied', 'purged'];
    if (filter.kind != null && !known.includes(filter.kind))
      throw new Error(`'${filter.kind}' is not one of the ten recognised activity kinds`);
    const matching = events
      .filter((e) => before === null || e.id < before)
      .filter((e) => filter.kind == null || e.kind === filter.kind)
      .filter((e) => filter.batch_id == null || e.batch_id === filter.batch_id)
      .filter((e) => filter.since == null || day(e.at) >= filter.since)
      .filter((e) => filter.until == null || day(e.at) <= filter.until)
      .sort((a, b) => b.id - a.id);
    const rows = matching.slice(0, limit).map((e) => ({ ...e, thumb: null }));
    const page: ActivityPage = { rows, next_before_id: matching.length > limit ? rows[rows.length - 1].id : null };
    return page;
  },
  photo_history: (args) => {
    const id = Number(args.photoId);
    const hashes = new Set(events.filter((e) => e.photo_id === id && e.hash).map((e) => e.hash));
    return events.filter((e) => e.photo_id === id || (e.hash !== null && hashes.has(e.hash)));
  },
});
