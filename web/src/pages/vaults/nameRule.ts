// The vault name rule, as the page checks it while the user types. The back end refuses
// with the same sentences when it creates the vault, so the page never promises a name the
// back end would turn down. The name is one folder on a Linux file system: Windows device
// names are ordinary names here.

export const VAULT_NAME_LIMIT = 80;

const forbidden = ['\\', '/', ':', '*', '?', '"', '<', '>', '|'];

/** The first problem of a vault name, or null when it can be used. */
export function vaultNameProblem(name: string): string | null {
  const t = name.trim();
  if (t === '') return 'Give the vault a name.';
  if ([...t].length > VAULT_NAME_LIMIT) return `That name is too long. Keep it under ${VAULT_NAME_LIMIT} characters.`;
  for (const ch of t) {
    if (forbidden.includes(ch)) return `A vault name cannot contain \u201c${ch}\u201d. A name is one folder, not a path.`;
  }
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(t)) return 'A vault name cannot contain control characters.';
  if (t.endsWith('.')) return 'A vault name cannot end with a period.';
  if (t.toLowerCase() === '_orrerium app data') return `\u201c${t}\u201d is Orrerium's own data folder, not a vault name.`;
  return null;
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
