// What the three library-layout cards of the Protected copy page show: the records the back
// end answers, and the sentences, times and choices the cards make of them. Every check and
// every move is the back end's.

export interface LayoutOption {
  value: string;
  label: string;
  is_current: boolean;
}

export interface LayoutStatus {
  current: string;
  current_label: string;
  options: LayoutOption[];
  freely_changeable: boolean;
  photos: number;
}

export interface CannotRow {
  reason: string;
  count: number;
  samples: string[];
}

export interface LayoutChangePlan {
  library_path: string;
  current_layout: string;
  current_layout_label: string;
  target_layout: string;
  target_layout_label: string;
  photos_scanned: number;
  already_filed: number;
  to_move: number;
  to_move_bytes: number;
  place_roots: string[];
  cannot_move: number;
  cannot: CannotRow[];
  bytes_required: number;
  free_bytes: number;
  fits: boolean;
}

export interface ConformChange {
  name: string;
  from: string;
  to: string;
}

export interface ConformReport {
  library_path: string;
  layout_label: string;
  photos_scanned: number;
  conformant: number;
  to_move: number;
  to_move_bytes: number;
  wrong_folder: number;
  wrong_date: number;
  changes: ConformChange[];
  cannot_move: number;
  cannot: CannotRow[];
  bytes_required: number;
  free_bytes: number;
  fits: boolean;
}

/** The report of a `library_restructure` job. */
export interface RestructureReport {
  phase: string;
  from_layout: string;
  to_layout: string;
  current: string;
  photos_total: number;
  photos_done: number;
  moved: number;
  recovered: number;
  already_filed: number;
  not_dated: number;
  skipped: number;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
  layout_now_settable: boolean;
}

export interface RestructureRun {
  id: number;
  from_layout: string;
  to_layout: string;
  from_label: string;
  to_label: string;
  holding: string;
  state: string;
  marked: number;
  held: number;
  placed: number;
  restored: number;
  failed: number;
  bytes: number;
  note: string;
  started_at: string;
  finished_at: string | null;
  live: boolean;
  decidable: boolean;
}

export interface UndoEstimate {
  run_id: number;
  items: number;
  bytes: number;
  device: string;
  same_volume: boolean;
  seconds: number;
  show_progress: boolean;
  basis: string;
}

export interface ApplyOutcome {
  run_id: number;
  folders_recycled: number;
  preflight: string;
  note: string;
}

/** A count with the user's digit grouping. */
export function n(value: number | null | undefined): string {
  return Number(value ?? 0).toLocaleString();
}

export const notEnoughRoom = 'Not enough room to move safely. Nothing would be moved.';

export const folderStructureHelp =
  'How the library files photos into folders. Changing it moves every file, so it is a job rather than a switch. You can pause it, resume it and undo it. Before the first import you can choose freely. After the first import, changing it means moving every file.';

export const conformHelp =
  'The panel above changes the dated folders. This one leaves the dates alone and checks the rest. Every photograph should be filed under its category and size folder, then its date. So a picture you moved to Memes should be sitting in the Memes folder. A photograph whose category changed before that rule existed is still in its old folder, and nothing else in Orrerium would ever notice. This finds those and moves them, one at a time. It records every move so the whole run can be undone. Nothing is deleted and nothing leaves your library folder. Videos, linked RAW files and your protected copy are never touched.';

export const holdingHelp =
  'Every photograph goes through a holding area inside the library on its way to its new folder, and the catalog follows it at every step. Orrerium empties the holding area every time it closes and again when it starts: a photograph it finds there is taken home to the folder it came from, never deleted.';

export function placeRootsLine(roots: string[]): string {
  return roots.length > 0 ? `Files move within: ${roots.join(' · ')}` : '';
}

/** "(showing 12 of 40)", or empty when everything is listed. */
export function showingLine(shown: number, total: number): string {
  return total > shown ? `(showing ${shown} of ${total})` : '';
}

export function restructureConfirm(plan: Pick<LayoutChangePlan, 'to_move' | 'current_layout_label' | 'target_layout_label'>): string {
  return `Move ${plan.to_move} photos from ${plan.current_layout_label} into ${plan.target_layout_label}. Every move is recorded, so the whole reorganisation can be undone.`;
}

export function conformConfirm(report: Pick<ConformReport, 'to_move'>): string {
  return `Move ${report.to_move} photographs into the folders your categories and dates name. Nothing is deleted, and every move is recorded so the whole run can be undone.`;
}

export function conformFoldersLine(report: Pick<ConformReport, 'layout_label' | 'library_path'>): string {
  return `Dated folders stay as they are: ${report.layout_label}. Files only ever move within ${report.library_path}.`;
}

export function stoppedEarlyWarning(photographs: boolean): string {
  return photographs
    ? 'Stopped early. Everything it did move is recorded and consistent. Run it again to finish. Photographs already in the right folder are skipped.'
    : 'Stopped early. Everything it did move is recorded and consistent. Run it again to finish. Photos already in the new folders are skipped.';
}

/**
 * Whether the page saves `library_layout` after a restructure job: only when it ended done
 * and the job says the setting may now change.
 */
export function saveLayoutAfter(state: string, report: Pick<RestructureReport, 'layout_now_settable'> | null): boolean {
  return state === 'done' && report?.layout_now_settable === true;
}

/** Seconds as the card shows them: "4.2s" under a minute, else "3m 07s"; "—" when unknown. */
export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const tenths = Math.round(seconds * 10) / 10;
  if (tenths < 60) return `${tenths.toFixed(1)}s`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}m ${String(whole % 60).padStart(2, '0')}s`;
}

export function runningLine(elapsedMs: number): string {
  return `Running for ${durationText(elapsedMs / 1000)}. Nothing has been deleted.`;
}

export function estimateLine(e: Pick<UndoEstimate, 'seconds' | 'basis'>): string {
  return `Undoing this would take about ${durationText(e.seconds)} — ${e.basis}`;
}

/** The run the card follows: the first live one, else the newest. */
export function followedRun(runs: RestructureRun[]): RestructureRun | null {
  return runs.find((r) => r.live) ?? runs[0] ?? null;
}

export type StagedView = 'decide' | 'live' | 'start';

export function stagedView(run: RestructureRun | null): StagedView {
  if (run?.decidable) return 'decide';
  if (run?.live) return 'live';
  return 'start';
}

export function stagedStartConfirm(currentLabel: string, targetLabel: string): string {
  return `Move every photograph from ${currentLabel} into ${targetLabel} through the holding area. Nothing is deleted. At the end you choose whether to apply or undo.`;
}

export function stagingLine(marked: number): string {
  return `Moving ${marked} photographs through the holding area…`;
}

export function applyConfirm(placed: number): string {
  return `Apply the updates. ${placed} photographs stay where they are now. The empty folders they came out of go to the Trash, and the undo for this job is retired. This is the point of no return.`;
}

export function undoConfirm(placed: number): string {
  return `Put all ${placed} photographs back exactly where they started. Nothing is deleted.`;
}

/** The label of the layout with this value among the options, else the value itself. */
export function labelOf(status: LayoutStatus | null, value: string): string {
  return status?.options.find((o) => o.value === value)?.label ?? value;
}
