// The sidecar viewer's record and its wording.

export interface SidecarViewField {
  code: string;
  label: string;
  value: string | null;
  portable: boolean;
}

export interface SidecarViewGroup {
  code: string;
  label: string;
  fields: SidecarViewField[];
}

export interface SidecarView {
  found: boolean;
  sidecar_path: string | null;
  groups: SidecarViewGroup[];
  total: number;
  empty: boolean;
  notice: string | null;
  checked_at: string;
}

/** What a field shows: its value, or "not present". */
export function fieldValue(f: SidecarViewField): string {
  return f.value === null ? 'not present' : f.value;
}

/** A present value that only the sidecar can hold carries the badge; a missing one never does. */
export function sidecarOnly(f: SidecarViewField): boolean {
  return f.value !== null && !f.portable;
}

export type ViewerState =
  | { kind: 'none' }
  | { kind: 'reading'; name: string }
  | { kind: 'failed'; name: string }
  | { kind: 'shown'; name: string; view: SidecarView };

/** The line that stands for the result area, when it is not a list of groups. */
export function resultLine(state: ViewerState): string | null {
  switch (state.kind) {
    case 'none':
      return 'Choose a photo above to inspect its sidecar.';
    case 'reading':
      return `Reading ${state.name}'s sidecar…`;
    case 'failed':
      return `The sidecar of ${state.name} could not be read just now. Try Refresh in a moment.`;
    case 'shown':
      if (!state.view.found) return `No .xmp sidecar was found for ${state.name}.`;
      if (state.view.empty)
        return `A sidecar exists for ${state.name}, but it holds no rating, keywords, text, location or edit data Orrerium recognises.`;
      return null;
  }
}
