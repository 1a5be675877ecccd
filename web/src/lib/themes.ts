// The colour themes. Their values live in the style sheet (themes.css); the theme in force
// is the settings' `theme`, set on the root element as `data-theme`.

export type ThemeKind = 'dark' | 'light';

export interface ThemeEntry {
  id: string;
  name: string;
  kind: ThemeKind;
  bg: string;
  panel: string;
  accent: string;
}

/** In swatch order. bg, panel and accent equal the theme's --bg, --bg-panel and --accent. */
export const themeCatalog: readonly ThemeEntry[] = [
  { id: 'graphite', name: 'Graphite', kind: 'dark', bg: '#1e1e21', panel: '#232326', accent: '#4f8ef7' },
  { id: 'dark', name: 'Midnight', kind: 'dark', bg: '#101216', panel: '#171a20', accent: '#4f8ef7' },
  { id: 'oled', name: 'OLED Black', kind: 'dark', bg: '#000000', panel: '#0a0a0c', accent: '#4f8ef7' },
  { id: 'nord', name: 'Nord', kind: 'dark', bg: '#2e3440', panel: '#3b4252', accent: '#88c0d0' },
  { id: 'forest', name: 'Forest', kind: 'dark', bg: '#0f1713', panel: '#16211b', accent: '#4cc38a' },
  { id: 'espresso', name: 'Espresso', kind: 'dark', bg: '#1a1310', panel: '#241a15', accent: '#e08d4f' },
  { id: 'plum', name: 'Plum', kind: 'dark', bg: '#16101d', panel: '#1f1729', accent: '#a78bfa' },
  { id: 'fluent-light', name: 'Fluent Light', kind: 'light', bg: '#f3f3f3', panel: '#fbfbfb', accent: '#2865c0' },
  { id: 'light', name: 'Daylight', kind: 'light', bg: '#f4f5f8', panel: '#ffffff', accent: '#2f6fe4' },
  { id: 'paper', name: 'Paper', kind: 'light', bg: '#f7f3e9', panel: '#fffdf6', accent: '#a3641c' },
  { id: 'mint', name: 'Mint', kind: 'light', bg: '#eef6f1', panel: '#ffffff', accent: '#0f9d6a' },
  { id: 'rose', name: 'Rose', kind: 'light', bg: '#faf1f3', panel: '#ffffff', accent: '#d1476e' },
  { id: 'sky', name: 'Sky', kind: 'light', bg: '#eef4fb', panel: '#ffffff', accent: '#1d7fd6' },
  { id: 'sand', name: 'Latte', kind: 'light', bg: '#f5efe6', panel: '#fdfaf4', accent: '#8c5f3c' },
];

export const defaultTheme = 'graphite';

/** The id when the catalogue has it, else Graphite (an older or hand-edited value). */
export function normalizeTheme(id: unknown): string {
  return typeof id === 'string' && themeCatalog.some((t) => t.id === id) ? id : defaultTheme;
}

export function themeEntry(id: unknown): ThemeEntry {
  const found = normalizeTheme(id);
  return themeCatalog.find((t) => t.id === found)!;
}

/** Paints every page with the settings' theme. */
export function applyTheme(settings: { theme?: unknown }, root: HTMLElement | null = globalThis.document?.documentElement ?? null): void {
  root?.setAttribute('data-theme', normalizeTheme(settings.theme));
}

/** Whether the desktop prefers a dark colour scheme; false when that cannot be asked. */
export function systemPrefersDark(): boolean {
  try {
    return Boolean(globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches);
  } catch {
    return false;
  }
}

/** "system" becomes the theme that matches the desktop now; any other word stays. */
export function resolveThemeChoice(word: string): string {
  if (word !== 'system') return word;
  return systemPrefersDark() ? 'graphite' : 'fluent-light';
}

/** The choice buttons of the Theme section: the word each one stores. */
export const themeChoices = [
  { label: 'Light', word: 'light' },
  { label: 'Dark', word: 'dark' },
  { label: 'System', word: 'system' },
] as const;

export const followSystemHint =
  'Follow the system uses the light or dark setting of your desktop. Orrerium reads it when this page opens and when you choose. It does not repaint on its own while it is running. If you change your desktop now, reopen Orrerium to see it.';
