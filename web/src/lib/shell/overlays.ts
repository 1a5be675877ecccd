// The redaction overlay's place in the frame. Any component asks for it by dispatching the
// window event "qz:redact" with the photo's id; the shell hands the id to the overlay, which
// plugs itself in like a page does: a `web/src/pages/<name>/overlay.ts` whose default export
// is `{ kind: 'redaction', component }`. The component takes `onopenchange` (called with
// whether it is open) and exports `openFor(photoId)`. Until one is present, the event is
// answered by nothing.

import type { Component } from 'svelte';

export const REDACT_EVENT = 'qz:redact';

export interface RedactionOverlay {
  openFor(photoId: number): void;
}

export interface OverlayEntry {
  kind: 'redaction';
  component: Component<{ onopenchange: (open: boolean) => void }, RedactionOverlay>;
}

/** The photo id a "qz:redact" event asks for, or null when its detail names none. */
export function redactPhotoIdOf(event: Event): number | null {
  const detail: unknown = (event as CustomEvent).detail;
  if (!detail || typeof detail !== 'object') return null;
  const id = (detail as { photoId?: unknown }).photoId;
  return typeof id === 'number' && Number.isFinite(id) ? id : null;
}

export function findRedactionOverlay(found: Record<string, { default: OverlayEntry }>): OverlayEntry | null {
  for (const [path, module] of Object.entries(found)) {
    const entry = module.default;
    if (entry?.kind === 'redaction' && (entry.component as unknown)) return entry;
    console.error(`${path} does not name an overlay Orrerium knows; it is left out.`);
  }
  return null;
}

const modules = import.meta.glob<{ default: OverlayEntry }>('../../pages/*/overlay.ts', { eager: true });

export const redactionOverlay: OverlayEntry | null = findRedactionOverlay(modules);
