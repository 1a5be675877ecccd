// The move-to picker's rules: which photos it opens for, and the sentences of its toasts.

export interface MoveTarget {
  code: string;
  display: string;
  library: boolean;
  builtin: boolean;
}

export interface MoveOutcome {
  moved: number;
  unchanged: number;
  errors: string[];
  batch: number;
}

/** File endings of RAW files, which are never filed into a category by hand. */
export const RAW_ENDINGS: ReadonlySet<string> = new Set(
  'dng arw cr2 cr3 crw nef nrw orf rw2 raf srw pef sr2 srf mrw dcr kdc erf mef rwl ptx x3f 3fr fff iiq cap mos gpr'.split(' '),
);

/** Whether the picker may open for a photo: not a video, not a linked RAW file, not a RAW file. */
export function canMoveTo(photo: { name: string; is_video: boolean; raw_linked: boolean } | null | undefined): boolean {
  if (!photo || photo.is_video || photo.raw_linked) return false;
  const dot = photo.name.lastIndexOf('.');
  return dot < 0 || !RAW_ENDINGS.has(photo.name.slice(dot + 1).toLowerCase());
}

export const targetLabel = (t: MoveTarget) => (t.library ? 'Back to pictures' : t.display);

/** The toast after a move answered. */
export function movedText(name: string, target: MoveTarget, outcome: MoveOutcome): string {
  if (outcome.moved > 0) return target.library ? `“${name}” is back with your pictures.` : `“${name}” moved to ${target.display}.`;
  return target.library ? `“${name}” was already with your pictures.` : `“${name}” was already in ${target.display}.`;
}

/** How long a toast stays: 9 s, 12 s when it reports a failure. */
export const toastMillis = (bad: boolean) => (bad ? 12_000 : 9_000);

/** The menu's place: at the point, kept inside the window with an 8-pixel margin. */
export function keptInside(x: number, y: number, width: number, height: number, viewW: number, viewH: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(x, viewW - width - 8)), top: Math.max(8, Math.min(y, viewH - height - 8)) };
}
