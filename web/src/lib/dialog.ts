// Open and save dialogs. Inside Orrerium's native window the window's own file chooser
// answers (through the shell's /shell/dialog routes); in a browser tab the page shows its
// own picker over the shell's read-only folder listing.

import { inShell, shellFacts } from './shell';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string | null;
  defaultPath?: string | null;
  filters?: DialogFilter[];
}

/** null when cancelled, one path, or several paths when `multiple` was asked for. */
export type DialogAnswer = string | string[] | null;

function body(options: DialogOptions) {
  return JSON.stringify({
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
  });
}

async function nativeDialog(kind: 'open' | 'save', options: DialogOptions): Promise<DialogAnswer> {
  const response = await fetch('/shell/dialog/' + kind, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body(options),
    credentials: 'same-origin',
  });
  const value: unknown = await response.json().catch(() => null);
  if (!response.ok) {
    throw typeof value === 'string' ? value : `Orrerium could not show the file chooser (HTTP ${response.status}).`;
  }
  return value as DialogAnswer;
}

// Outside Orrerium (the preview) the picker walks made-up folders: nothing on the
// computer is read.
async function pagePicker(kind: 'open' | 'save', options: DialogOptions): Promise<DialogAnswer> {
  const { showPicker } = await import('./picker/picker');
  if (inShell) return showPicker(kind, options);
  const { previewListing } = await import('./preview/folders');
  return showPicker(kind, options, previewListing);
}

export async function open(options: DialogOptions): Promise<DialogAnswer> {
  if (shellFacts()?.window) return nativeDialog('open', options);
  return pagePicker('open', options);
}

export async function save(options: DialogOptions): Promise<string | null> {
  if (shellFacts()?.window) {
    const answer = await nativeDialog('save', options);
    return Array.isArray(answer) ? (answer[0] ?? null) : answer;
  }
  const answer = await pagePicker('save', options);
  return Array.isArray(answer) ? (answer[0] ?? null) : answer;
}
