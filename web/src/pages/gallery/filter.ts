// The Photos page's filter as it is edited and as it is sent: every key null (or blank text)
// means "any", and a filter with every key unset is the whole library.

export interface PhotoFilter {
  camera_make: string | null;
  camera_model: string | null;
  lens_model: string | null;
  date_from: string | null;
  date_to: string | null;
  iso_min: number | null;
  iso_max: number | null;
  rating_min: number | null;
  has_gps: boolean | null;
  is_raw: boolean | null;
  has_text: boolean | null;
  folder_id: number | null;
  batch_id: number | null;
  text: string | null;
  photo_text: string | null;
}

export const emptyFilter = (): PhotoFilter => ({
  camera_make: null, camera_model: null, lens_model: null, date_from: null, date_to: null,
  iso_min: null, iso_max: null, rating_min: null, has_gps: null, is_raw: null, has_text: null,
  folder_id: null, batch_id: null, text: null, photo_text: null,
});

const isSet = (value: unknown) => value !== null && value !== undefined && !(typeof value === 'string' && value.trim() === '');

/**
 * How many filter values are set (the "Filters" badge). The camera is one choice in the
 * panel even though it is sent as a make and a model, so it counts once.
 */
export function filterCount(filter: PhotoFilter): number {
  const { camera_make, camera_model, ...rest } = filter;
  return Object.values(rest).filter(isSet).length + (isSet(camera_make) || isSet(camera_model) ? 1 : 0);
}

export const filterIsEmpty = (filter: PhotoFilter) => filterCount(filter) === 0;

/** The filter as sent: blank texts become null, numbers that are not numbers become null. */
export function filterToSend(filter: PhotoFilter): PhotoFilter {
  const out = { ...filter };
  for (const key of ['text', 'photo_text', 'date_from', 'date_to'] as const) {
    const value = out[key];
    out[key] = typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
  }
  for (const key of ['iso_min', 'iso_max'] as const) {
    const value = out[key];
    out[key] = typeof value === 'number' && Number.isFinite(value) && value >= 0 ? Math.floor(value) : null;
  }
  return out;
}

/** Whether the filter finds photos only by the words Orrerium read inside them. */
export const readsPhotoText = (filter: PhotoFilter) => isSet(filter.photo_text) || filter.has_text === true;

/**
 * What the "No matches" state suggests, for the filter that found nothing: with a search of
 * the words inside photos while no photo has had its words read (`textsRead` 0), that reading
 * is what is missing; a date range can be widened only when one is set.
 */
export function noMatchesBody(filter: PhotoFilter, textsRead: number | null): string {
  if (readsPhotoText(filter) && textsRead === 0)
    return 'Orrerium has not read the words inside any photo yet, so a search of photo text cannot find anything. Read them under Settings › Steward & AI › Text in photos, or clear the filter.';
  if (isSet(filter.date_from) || isSet(filter.date_to)) return 'Try widening the date range, or clear a filter.';
  if (isSet(filter.text) || isSet(filter.photo_text)) return 'Try other words, or clear a filter.';
  return 'Try another filter, or clear the filters.';
}

/** The count is an estimate while a text search is set. */
export const countIsEstimate = (filter: PhotoFilter) => isSet(filter.text) || isSet(filter.photo_text);

export interface BatchChoice {
  id: number;
  /** The back end keeps the sources as JSON text of a list of paths. */
  sources?: string | string[] | null;
  total?: number | null;
  /** The import's photos in the library now: what choosing it shows, counted as a folder's are. */
  photos_now?: number | null;
}

function sourceList(sources: BatchChoice['sources']): string[] {
  if (Array.isArray(sources)) return sources.map(String);
  if (typeof sources !== 'string' || sources.trim() === '') return [];
  try {
    const parsed: unknown = JSON.parse(sources);
    if (Array.isArray(parsed)) return parsed.map(String);
  } catch {
    // A plain path rather than a list.
  }
  return [sources];
}

/** "#12 — /media/card +2 more (340)" */
export function batchLabel(batch: BatchChoice): string {
  const sources = sourceList(batch.sources);
  let label = `#${batch.id}`;
  if (sources.length > 0) {
    label += ` — ${sources[0]}`;
    if (sources.length > 1) label += ` +${sources.length - 1} more`;
  }
  // The count is what choosing the import shows: its photos now, as the Folder list counts them.
  const shown = typeof batch.photos_now === 'number' ? batch.photos_now : batch.total;
  if (typeof shown === 'number') label += ` (${shown.toLocaleString()})`;
  return label;
}

/** Debounces calls: only the last call of a burst runs, `ms` after it. */
export function debounce(ms: number, run: () => void): { poke: () => void; cancel: () => void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    poke() {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        run();
      }, ms);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
