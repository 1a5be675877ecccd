// The vault name rule, as the page checks it while the user types. The back end refuses
// with the same sentences when it creates the vault, so the page never promises a name the
// back end would turn down. The name is one folder on a Linux file system: Windows device
// names are ordinary names here.

/** A new vault's name becomes its folder's name; a later name is a display label only. */
export const VAULT_NAME_LIMIT = 100;
export const VAULT_DISPLAY_NAME_LIMIT = 80;
/** What one folder name holds on the file systems a vault may live on. */
export const VAULT_NAME_BYTES = 255;

const forbidden = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];

function lengthProblem(t: string, limit: number): string | null {
  if (t === '') return 'Give the vault a name.';
  if ([...t].length > limit) return `That name is too long. Keep it under ${limit} characters.`;
  return null;
}

// Control characters, and the characters that change the direction of the text around
// them (a name holding one displays as something other than it is).
function invisibleProblem(t: string): string | null {
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(t)) return 'A vault name cannot contain control characters.';
  if (/[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/.test(t))
    return 'A vault name cannot contain characters that change the direction of the text around them.';
  return null;
}

/** The first problem of a new vault's name, or null when it can be used. */
export function vaultNameProblem(name: string): string | null {
  const t = name.trim();
  const length = lengthProblem(t, VAULT_NAME_LIMIT);
  if (length) return length;
  for (const ch of t) {
    if (forbidden.includes(ch)) return `A vault name cannot contain \u201c${ch}\u201d. A name is one folder, not a path.`;
  }
  const invisible = invisibleProblem(t);
  if (invisible) return invisible;
  if (t.endsWith('.')) return 'A vault name cannot end with a period.';
  if (t.toLowerCase() === '_orrerium app data') return `\u201c${t}\u201d is Orrerium's own data folder, not a vault name.`;
  if (t.toLowerCase() === '.orrerium')
    return `\u201c${t}\u201d is the name of the folder every library keeps its catalog in, not a vault name.`;
  const bytes = new TextEncoder().encode(t).length;
  if (bytes > VAULT_NAME_BYTES)
    return `That name takes ${bytes} bytes as a folder name, and a folder name can hold at most ${VAULT_NAME_BYTES}. Use a shorter name.`;
  return null;
}

/** The first problem of a new display name for a vault, or null when it can be used. */
export function vaultDisplayNameProblem(name: string): string | null {
  const t = name.trim();
  return lengthProblem(t, VAULT_DISPLAY_NAME_LIMIT) ?? invisibleProblem(t);
}

/** The name the wizard creates: the typed name, or the suggestion when nothing is typed. */
export function effectiveName(typed: string, suggested: string): string {
  return typed.trim() || suggested.trim();
}

/** Where the vault will live: the drive's vault root joined with the name. */
export function folderPreview(root: string, name: string): string {
  if (!name) return root;
  return root.endsWith('/') ? root + name : `${root}/${name}`;
}
