// The Home page's arithmetic: live beats from progress events, which one shows, and how
// runs, rates and durations read.

export interface Beat {
  key: string;
  label: string;
  unit: 'photos' | 'files';
  processed: number;
  total: number;
  bytes: number | null;
  stage: string;
  at: number;
}

export interface RunRecord {
  kind: string;
  source: string;
  files: number;
  bytes: number;
  secs: number | null;
  outcome: string;
  at: string;
}

export const BEAT_LIFETIME_MS = 10_000;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A folder or archive import's progress as a beat, or null when it is not scanning or running. */
export function importBeat(kind: 'folder' | 'archive', payload: Record<string, unknown>, at: number): Beat | null {
  const state = payload.state;
  if (state !== 'running' && state !== 'scanning') return null;
  const labels = {
    folder: { scanning: 'Looking through a folder', running: 'Importing from a folder' },
    archive: { scanning: 'Reading an archive', running: 'Importing from an archive' },
  };
  return {
    key: `${kind}-${String(payload.queue_id ?? '')}`,
    label: labels[kind][state],
    unit: 'photos',
    processed: num(payload.processed),
    total: num(payload.total),
    bytes: typeof payload.size_bytes === 'number' ? payload.size_bytes : null,
    stage: typeof payload.stage === 'string' ? payload.stage : '',
    at,
  };
}

/** A background job's progress as a beat, or null when it is not running. */
export function jobBeat(payload: { job_id: number; state: string; done: number; total: number }, at: number): Beat | null {
  if (payload.state !== 'running') return null;
  return { key: `job-${payload.job_id}`, label: 'Working through the library', unit: 'files', processed: num(payload.done), total: num(payload.total), bytes: null, stage: '', at };
}

/** The first of the beats that arrived less than ten seconds before `now`. */
export function showingBeat(beats: Array<Beat | null>, now: number): Beat | null {
  return beats.find((b) => b !== null && now - b.at < BEAT_LIFETIME_MS) ?? null;
}

export function percentOf(processed: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((processed / total) * 100)));
}

/** 100 or more rounded with grouping, below that one decimal. */
export function rateText(rate: number): string {
  return rate >= 100 ? Math.round(rate).toLocaleString() : rate.toFixed(1);
}

/** The Home cards' durations: "89s", "2m", "1h 59m". */
export function homeDuration(seconds: number): string {
  if (seconds < 90) return `${Math.round(seconds)}s`;
  if (seconds < 5400) return `${Math.round(seconds / 60)}m`;
  const whole = Math.floor(seconds / 60);
  return `${Math.floor(whole / 60)}h ${String(whole % 60).padStart(2, '0')}m`;
}

export function runRate(run: RunRecord): number | null {
  return run.secs !== null && run.secs > 0 && run.files > 0 ? run.files / run.secs : null;
}

export function runSummary(run: RunRecord): string {
  let text = `${run.files.toLocaleString()} ${plural(run.files, 'photo')}`;
  if (run.secs !== null && run.secs !== undefined) text += ` in ${homeDuration(run.secs)}`;
  const rate = runRate(run);
  if (rate !== null) text += ` · ${rateText(rate)}/s`;
  return text;
}

/** The last part of a source path, split at either slash. */
export function runName(source: string): string {
  const parts = source.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? source;
}

export const plural = (n: number, word: string) => `${word}${n === 1 ? '' : 's'}`;

export const counterLabels: Record<string, string> = {
  photos_ever_added: 'Photos ever added',
  duplicates_ever_removed: 'Duplicates ever removed',
  bytes_ever_reclaimed: 'Space ever reclaimed',
  files_ever_recycled: 'Files ever recycled',
  imports_ever_run: 'Imports ever run',
  undos_ever_run: 'Undos ever run',
};

const counterLabelsOfOne: Record<string, string> = {
  photos_ever_added: 'Photo ever added',
  duplicates_ever_removed: 'Duplicate ever removed',
  files_ever_recycled: 'File ever recycled',
  imports_ever_run: 'Import ever run',
  undos_ever_run: 'Undo ever run',
};

/** A counter's label as it reads after its figure: "1 Undo ever run", "3 Undos ever run". */
export const counterLabel = (key: string, value: number): string =>
  (value === 1 ? counterLabelsOfOne[key] : undefined) ?? counterLabels[key] ?? key;

export const bucketLabels: Record<string, string> = {
  photos: 'Photos',
  raw: 'RAW',
  screenshots: 'Screenshots',
  videos: 'Videos',
  other: 'Other',
  derived: 'Previews',
  catalog: 'Catalog',
};

export const imageBuckets = ['photos', 'raw', 'screenshots', 'videos', 'other'];

export interface LibraryBucket {
  bucket: string;
  files: number;
  bytes: number;
}

export type BucketRow = { label: string; files: number; bytes: number; sum: boolean };

/** The "In the library" rows: image buckets, "Images", the others, then "Everything". */
export function bucketRows(library: LibraryBucket[]): BucketRow[] {
  const images = library.filter((b) => imageBuckets.includes(b.bucket));
  const others = library.filter((b) => !imageBuckets.includes(b.bucket));
  const row = (b: LibraryBucket): BucketRow => ({ label: bucketLabels[b.bucket] ?? b.bucket, files: b.files, bytes: b.bytes, sum: false });
  const sum = (label: string, list: LibraryBucket[]): BucketRow => ({
    label,
    files: list.reduce((s, b) => s + b.files, 0),
    bytes: list.reduce((s, b) => s + b.bytes, 0),
    sum: true,
  });
  if (library.length === 0) return [];
  return [...images.map(row), ...(images.length > 0 ? [sum('Images', images)] : []), ...others.map(row), sum('Everything', library)];
}
