// Whether this page is served by Orrerium's shell or opened without the back end (the
// Vite dev server, or any address carrying the `demo` switch). Decided once, from the
// facts only the shell serves, and never changed afterwards.

export interface ShellFacts {
  product: string;
  version: string;
  /** True when a native window hosts the page and its file chooser can be used. */
  window: boolean;
}

/** True once the shell has been found; false in the browser preview and until decided. */
export let inShell = false;
let facts: ShellFacts | null = null;
let deciding: Promise<boolean> | null = null;

/** The value of the page address's `demo` switch, or null when there is none. */
export function demoSwitch(): string | null {
  if (typeof location === 'undefined') return null;
  return new URLSearchParams(location.search).get('demo');
}

async function readFacts(): Promise<ShellFacts | null> {
  if (typeof location === 'undefined' || typeof fetch === 'undefined') return null;
  if (demoSwitch() !== null) return null;
  try {
    const response = await fetch('/shell/facts', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    if (!response.ok) return null;
    const value: unknown = await response.json();
    if (value && typeof value === 'object' && (value as ShellFacts).product === 'Orrerium') return value as ShellFacts;
  } catch {
    // A dev server answers with its HTML page or not at all: no shell here.
  }
  return null;
}

/** Resolves with `inShell`; the facts are read on the first call only. */
export function decideShell(): Promise<boolean> {
  deciding ??= readFacts().then((found) => {
    facts = found;
    inShell = found !== null;
    return inShell;
  });
  return deciding;
}

/** The shell's facts, or null in the preview or before `decideShell` has finished. */
export function shellFacts(): ShellFacts | null {
  return facts;
}
