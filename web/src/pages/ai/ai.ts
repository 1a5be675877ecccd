// The AI page's logic beside its markup: the answers it reads, the words of a model's state
// and of a download's phase, the download's percent and progress line, the labels of the
// model buttons, the Steward record's growth chart and its sentences.

import { formatBytes } from '../../lib/format';

export interface InstallProgress {
  running: boolean;
  model_id: string;
  model_name: string;
  phase: string;
  file_index: number;
  file_count: number;
  current_file: string;
  file_bytes_done: number;
  file_bytes_total: number;
  bytes_done: number;
  bytes_total: number;
  message: string;
  error: string;
  pinned_files: string[];
}

export interface ModelFileView {
  file_name: string;
  role_label: string;
  approx_bytes: number;
  hash_disclosure: string;
  url: string;
  state: { state: string; detail?: string };
}

export interface ModelView {
  id: string;
  name: string;
  feature: string;
  tier_label: string;
  tradeoff: string;
  licence: string;
  licence_note: string;
  publisher: string;
  repo: string;
  revision: string;
  embed_dim: number;
  approx_bytes: number;
  bytes_on_disk: number;
  state: string;
  files: ModelFileView[];
  folder: string;
  active: boolean;
  blocked_reason: string;
}

export interface AiSetup {
  store_dir: string;
  models: ModelView[];
  bytes_on_disk: number;
  active_model_id: string;
  active_enhance_model_id: string;
  install: InstallProgress | null;
  download_origin: string;
  download_origin_official: boolean;
  download_origin_note: string;
  nothing_leaves_note: string;
  face_models_note: string;
  siglip_note: string;
  enhance_honesty_note: string;
  enhance_models_note: string;
  runtime_available: boolean;
  runtime_detail: string;
  ai_enabled: boolean;
}

export interface AiStatus {
  enabled: boolean;
  capability: {
    available: boolean;
    cpu_device: boolean;
    gpu_device: boolean;
    detail: string;
    gpu_note: string;
    governance_note: string;
  };
  edition_label: string;
  mode: string;
  store_dir: string;
  models: unknown[];
  available_ram_bytes: number;
  memory_budget_bytes: number;
  governor_enabled: boolean;
  headline: string;
}

export interface SearchStatus {
  ready: boolean;
  model_id: string;
  model_name: string;
  eligible: number;
  indexed: number;
  remaining: number;
  detail: string;
  can_fix: string;
  speed_note: string;
}

// What `enhance_status` answers: the details panel's section reads the same record.
export type { EnhanceStatus } from '../../lib/photo/enhanced';

export interface TagStatus {
  ready: boolean;
  reason: string;
  model_id: string | null;
  download_bytes: number;
  scanned: number;
  remaining: number;
  suggested: number;
  floor: number;
  floor_note: string;
  privacy: string;
  law: string;
}

export interface AgreementPair {
  right: number;
  total: number;
}

export interface StewardBlock {
  enabled: boolean;
  corrections: number;
  corrections_total: number;
  forgotten: number;
  min_corrections: number;
  to_min_corrections: number;
  note: string;
  last_taught: string | null;
  series_available: boolean;
  taught: { bucket: string; count: number }[];
  agreement: { half: string; judges: string; applied: boolean; shipped: AgreementPair | null; learned: AgreementPair | null }[];
  moved_evidence: { code: string; moved_says: string }[];
  moved_signals: { code: string; moved_says: string }[];
  steward_version: string;
  domain: string;
}

export interface StewardStats {
  library: boolean;
  steward: StewardBlock;
  context_available: boolean;
  overruled: number;
  confirmed: number;
  by_kind: { kind: string; count: number }[];
  by_source: { source: string; count: number }[];
}

/** The empty download progress, as the back end keeps it before any download. */
export function emptyProgress(): InstallProgress {
  return {
    running: false,
    model_id: '',
    model_name: '',
    phase: '',
    file_index: 0,
    file_count: 0,
    current_file: '',
    file_bytes_done: 0,
    file_bytes_total: 0,
    bytes_done: 0,
    bytes_total: 0,
    message: '',
    error: '',
    pinned_files: [],
  };
}

const stateLabels: Record<string, string> = { ready: 'installed', partial: 'partly downloaded', damaged: 'damaged' };
const phaseLabels: Record<string, string> = {
  preparing: 'getting ready',
  downloading: 'downloading',
  checking: 'checking it runs',
  done: 'ready',
  paused: 'paused',
  cancelled: 'stopped',
  failed: 'did not finish',
};

export const modelStateLabel = (state: string): string => (Object.hasOwn(stateLabels, state) ? stateLabels[state] : 'not installed');
export const phaseLabel = (phase: string): string => (Object.hasOwn(phaseLabels, phase) ? phaseLabels[phase] : phase);
export const modelTone = (state: string): string => (state === 'ready' ? 'done' : state === 'damaged' ? 'failed' : 'neutral');
export const phaseTone = (phase: string): string => (phase === 'done' ? 'done' : phase === 'failed' ? 'failed' : 'neutral');

/** How much of the download is on disk, 0 to 100. */
export function downloadPercent(install: InstallProgress | null | undefined): number {
  if (!install || !(install.bytes_total > 0)) return 0;
  return Math.min(100, Math.round((install.bytes_done / install.bytes_total) * 100));
}

/** The line under the bar of a running download. */
export function progressLine(install: InstallProgress): string {
  if (!(install.bytes_total > 0)) return 'Working out what needs downloading…';
  const files = install.file_count > 0 ? ` · file ${install.file_index} of ${install.file_count}` : '';
  return `${formatBytes(install.bytes_done)} of ${formatBytes(install.bytes_total)}${files}`;
}

/**
 * The download block stays once a download has begun, until the next one starts; but a
 * finished one whose model has been removed since is not shown, since it would still say
 * the model is installed and working.
 */
export function showsDownload(
  install: InstallProgress | null | undefined,
  models: readonly Pick<ModelView, 'id' | 'state'>[] = [],
): install is InstallProgress {
  if (!install || !install.phase || !install.model_id) return false;
  return !(install.phase === 'done' && models.some((m) => m.id === install.model_id && m.state !== 'ready'));
}

/** The install button of a model that is not ready. */
export function installLabel(model: ModelView): string {
  const size = formatBytes(model.approx_bytes);
  if (model.state === 'partial') return `Finish downloading ${model.name} (${size})`;
  if (model.state === 'damaged') return 'Download it again';
  return `Install everything for ${model.name} (about ${size})`;
}

export const chooseLabel = (model: ModelView): string =>
  model.feature.startsWith('Make a cleaner') ? 'Use this one for enhancing' : 'Use this one for searching';

export const removeLabel = (model: ModelView): string => `Remove it and free ${formatBytes(model.bytes_on_disk)}`;
export const removedLine = (name: string, bytes: number): string => `“${name}” was removed. ${formatBytes(bytes)} is free again.`;
export const removedAllLine = (bytes: number): string => `Every downloaded model was removed. ${formatBytes(bytes)} is free again.`;

/**
 * Whether a folder text names a place on this computer the file manager can show: a path
 * from the root ("/…"), a drive letter with a slash or backslash, or two slashes or
 * backslashes at the start. "." (no usable data home) is not.
 */
export function isAbsoluteFolder(dir: string): boolean {
  return dir.startsWith('/') || /^[A-Za-z]:[\\/]/.test(dir) || /^[\\/]{2}/.test(dir);
}

/** A failure's sentence without a leading "Error: ". */
export const withoutErrorPrefix = (reason: unknown): string => (reason instanceof Error ? reason.message : String(reason)).replace(/^Error: /, '');

export interface GrowthChart {
  points: { x: string; y: string }[];
  largest: number;
  single: boolean;
  /** The line through the points, and the filled area under it. */
  line: string;
  area: string;
  firstDay: string;
  lastDay: string;
  label: string;
  caption: string;
}

/** The running total of decisions on record, day by day, in a 300 × 60 drawing. */
export function growthChart(taught: readonly { bucket: string; count: number }[]): GrowthChart | null {
  const n = taught.length;
  if (n === 0) return null;
  const totals: number[] = [];
  let sum = 0;
  for (const day of taught) {
    sum += day.count;
    totals.push(sum);
  }
  const last = totals[n - 1];
  const largest = last === 0 ? 1 : last;
  const points = totals.map((total, i) => ({
    x: (n === 1 ? 150 : (i / (n - 1)) * 296 + 2).toFixed(1),
    y: (56 - (total / largest) * 50).toFixed(1),
  }));
  const through = points.map((p) => `${p.x},${p.y}`).join(' ');
  const lastDay = taught[n - 1].bucket;
  return {
    points,
    largest,
    single: n === 1,
    line: n === 1 ? '' : through,
    area: n === 1 ? '' : `2,58 ${through} 298,58`,
    firstDay: taught[0].bucket,
    lastDay,
    label: `Running total of decisions on record: ${largest} by ${lastDay}, over ${n} days.`,
    caption: `${n} ${n === 1 ? 'day' : 'days'}. Days with none are left out, not drawn as zero.`,
  };
}

export const decisionsWord = (count: number): string => (count === 1 ? 'decision on record' : 'decisions on record');

const kindLabels: Record<string, string> = { screenshot: 'Screenshots', meme: 'Memes', unsure: 'Unsure', photo: 'Kept as pictures' };
const kindColours: Record<string, string> = { screenshot: 'accent', meme: 'purple', unsure: 'warn', photo: 'good' };
export const kindLabel = (kind: string): string => (Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : kind);
export const kindColour = (kind: string): string => (Object.hasOwn(kindColours, kind) ? kindColours[kind] : 'dim');

const sourceLabels: Record<string, string> = { unsure_editor: 'the Sorting queue', reclassify: 'a photo’s own panel' };

/** "Taught from the Sorting queue (4), a photo’s own panel (2) and x (1)." */
export function taughtFromLine(bySource: readonly { source: string; count: number }[]): string {
  const parts = bySource.map((s) => `${Object.hasOwn(sourceLabels, s.source) ? sourceLabels[s.source] : s.source} (${s.count})`);
  const list = parts.length <= 1 ? (parts[0] ?? '') : `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
  return `Taught from ${list}.`;
}

/** The first five sentences of a list, and the line for the rest. */
export function movedLines(list: readonly { moved_says: string }[]): { shown: string[]; more: string } {
  return {
    shown: list.slice(0, 5).map((m) => m.moved_says),
    more: list.length > 5 ? `and ${list.length - 5} more.` : '',
  };
}

/** The line of one half of Steward's check against the user's decisions. */
export function agreementLine(a: { shipped: AgreementPair | null; learned: AgreementPair | null }): string {
  if (!a.shipped || !a.learned) return 'Not measured yet.';
  return `What it shipped with agreed with you ${a.shipped.right} of ${a.shipped.total} times. What it learned from you: ${a.learned.right} of ${a.learned.total}.`;
}

// What the download client says when it could not get an answer at all, and the address it
// adds: words for a programmer, replaced by what the user can do.
const clientFailure = /[:(]\s*(error sending request|request or response body error|error following redirect|builder error)(?: for url \([^)]*\))?\)?\.?\s*$/;

/**
 * A failed install as the card of the model shows it: the back end's sentence without the
 * client's own words and the address they quote, and what to do about it.
 */
export function installFailureSentence(text: string | null | undefined): string {
  const plain = String(text ?? '')
    .replace(/^Error:\s*/, '')
    .trim();
  const found = clientFailure.exec(plain);
  if (!found) return plain;
  const head = plain
    .slice(0, found.index)
    .replace(/\s+\($/, '')
    .replace(/[\s:]+$/, '')
    .replace(/https?:\/\//g, '');
  const advice =
    found[1] === 'error sending request'
      ? 'Check that this computer is connected to the internet, then try again.'
      : 'The connection broke off; try again.';
  return `${head}. ${advice}`;
}
