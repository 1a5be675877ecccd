// The Settings frame's screens, sections and the rules that pick a place in them. Other
// pages reach a place in Settings by a focus key: a section key, a screen key or one of
// the aliases that name a part inside a screen.

import type { Settings } from '../../lib/settings';

export interface SettingsSection {
  key: string;
  label: string;
  icon: string;
  arrival?: boolean;
  searchTerms?: readonly string[];
}

export interface SettingsScreen {
  key: string;
  label: string;
  icon: string;
  family: string;
  purpose: string;
  sections: readonly SettingsSection[];
}

export const settingsScreens: readonly SettingsScreen[] = [
  {
    key: 'appearance',
    label: 'Appearance',
    icon: 'ovt-palette',
    family: 'photos',
    purpose: 'How Orrerium looks, and where it opens.',
    sections: [
      { key: 'appearance', label: 'Theme', icon: 'ovt-palette', arrival: true },
      { key: 'homescreen', label: 'Start screen', icon: 'ovt-home' },
    ],
  },
  {
    key: 'storage',
    label: 'Vault & folders',
    icon: 'storage',
    family: 'vaults',
    purpose: 'Where this vault and its files live.',
    sections: [
      { key: 'vault', label: 'This vault', icon: 'storage', arrival: true },
      { key: 'storage', label: 'Library folders', icon: 'folder' },
      { key: 'locations', label: 'Where everything is', icon: 'ovt-map' },
      { key: 'full-quality', label: 'Copies Orrerium makes', icon: 'image' },
      { key: 'rawreturn', label: 'Move RAW files back into the library', icon: 'ovt-restore', searchTerms: ['raw', 'raw vault'] },
    ],
  },
  {
    key: 'import',
    label: 'Import',
    icon: 'import',
    family: 'import',
    purpose: 'What happens to the files you bring in.',
    sections: [
      {
        key: 'import',
        label: 'What happens to the source files',
        icon: 'import',
        arrival: true,
        searchTerms: ['trash', 'recycle', 'move', 'clear out', 'delete the source'],
      },
      { key: 'videos', label: 'Videos', icon: 'video' },
      { key: 'watched', label: 'Watched folders', icon: 'ovt-watch' },
      { key: 'pipeline', label: 'What happens during processing', icon: 'ovt-pipeline' },
    ],
  },
  {
    key: 'sorting',
    label: 'Sorting & duplicates',
    icon: 'duplicates',
    family: 'cleanup',
    purpose: 'What a file is, what counts as a duplicate, and where each kind goes.',
    sections: [
      { key: 'duplicates', label: 'Duplicate sensitivity', icon: 'duplicates', arrival: true },
      { key: 'memes', label: 'Memes and screenshots', icon: 'memes' },
      { key: 'categories', label: 'Category folders', icon: 'ovt-folder', searchTerms: ['recycle', 'trash', 'auto recycle', 'own folder'] },
      { key: 'categorystore', label: 'Category store', icon: 'ovt-store' },
    ],
  },
  {
    key: 'power',
    label: 'Power',
    icon: 'ovt-power',
    family: 'import',
    purpose: 'How much of this computer Orrerium may use, and when.',
    sections: [
      { key: 'power', label: 'How much of this computer', icon: 'ovt-power', arrival: true },
      { key: 'device', label: 'Processing device', icon: 'ovt-chip' },
      // Linux has no built-in scanner to configure: this section helps with on-access
      // virus scanners such as ClamAV instead.
      { key: 'defender', label: 'Virus scanner', icon: 'ovt-shield', searchTerms: ['antivirus', 'clamav', 'exclusions'] },
    ],
  },
  {
    key: 'ai',
    label: 'Steward & AI',
    icon: 'sparkle',
    family: 'ai',
    purpose: 'Whether Orrerium uses AI features at all, then the sorter, its model, and text reading.',
    sections: [
      {
        key: 'aifeatures',
        label: 'AI features',
        icon: 'sparkle',
        arrival: true,
        searchTerms: ['ai', 'use ai', 'consent', 'opt in', 'models', 'steward', 'turn on ai', 'turn off ai'],
      },
      { key: 'stewardmodel', label: 'Steward model', icon: 'ovt-steward' },
      { key: 'stewardstats', label: 'What Steward has learned here', icon: 'stats' },
      { key: 'steward', label: 'Steward profile', icon: 'ovt-profile' },
      { key: 'text', label: 'Text in photos', icon: 'text', searchTerms: ['ocr', 'text recognition', 'read text', 'tesseract', 'language'] },
    ],
  },
  {
    key: 'privacy',
    label: 'What leaves this computer',
    icon: 'ovt-outbound',
    family: 'vaults',
    purpose: 'Every switch that sends or receives anything, in one place.',
    sections: [{ key: 'privacy', label: 'The list', icon: 'ovt-outbound', arrival: true }],
  },
  {
    key: 'updates',
    label: 'Updates',
    icon: 'update',
    family: 'import',
    purpose: 'Which version of Orrerium runs here, which edition it is, and how it stays up to date.',
    sections: [
      { key: 'updates', label: 'Updates', icon: 'update', arrival: true },
      { key: 'edition', label: 'Edition', icon: 'ovt-edition' },
    ],
  },
  {
    key: 'health',
    label: 'Health & tools',
    icon: 'health',
    family: 'photos',
    purpose: 'Checks, repairs, and one-off tools.',
    sections: [
      { key: 'health', label: 'Library health', icon: 'health', arrival: true },
      { key: 'verify', label: 'Check the library', icon: 'check', searchTerms: ['orphans', 'missing files', 'trash', 'recycle'] },
      { key: 'cleanup', label: 'Leftover clean-up', icon: 'ovt-broom' },
      { key: 'thumbnails', label: 'Missing thumbnails', icon: 'photos' },
      { key: 'straighten', label: 'Straighten a folder', icon: 'ovt-folder' },
      { key: 'tiffconvert', label: 'Convert TIFF scans to JPEG', icon: 'ovt-convert' },
      { key: 'sidecarview', label: 'Look inside an xside', icon: 'ovt-xside' },
      {
        key: 'stewardstampsrepair',
        label: 'Repair Steward marks',
        icon: 'ovt-steward',
        searchTerms: ['steward', 'back one', 'orphaned', 'marks', 'repair'],
      },
    ],
  },
  {
    key: 'danger',
    label: 'Remove all data',
    icon: 'trash',
    family: 'danger',
    purpose: 'Everything Orrerium made for this vault goes to the Trash.',
    sections: [{ key: 'danger', label: 'Remove all data', icon: 'trash', arrival: true, searchTerms: ['trash', 'recycle', 'delete', 'start over'] }],
  },
];

export interface SettingsGroup {
  key: string;
  label: string;
  icon: string;
  family: string;
  screens: readonly string[];
}

export const settingsGroups: readonly SettingsGroup[] = [
  { key: 'computer', label: 'This computer', icon: 'ovt-chip', family: 'import', screens: ['appearance', 'power'] },
  { key: 'library', label: 'Your library', icon: 'photos', family: 'photos', screens: ['storage', 'import', 'sorting'] },
  { key: 'steward', label: 'Steward & privacy', icon: 'ovt-steward', family: 'ai', screens: ['ai', 'privacy'] },
  { key: 'upkeep', label: 'Maintenance', icon: 'ovt-gauge', family: 'system', screens: ['health', 'updates', 'danger'] },
];

/** Focus keys that name a part inside a screen rather than one of its sections. */
export const settingsSectionAliases: Readonly<Record<string, string>> = {
  rawvault: 'storage',
  videofolder: 'import',
  cache: 'storage',
  autodescribe: 'storage',
  breakdown: 'storage',
  dispositions: 'sorting',
  governor: 'power',
  performance: 'power',
  optins: 'privacy',
};

/**
 * The screens this version of Orrerium has built, each a branch of the Settings page. Any
 * other screen of the list says in one line that it is not here yet, and no link leads to
 * it. A screen joins this list in the same change that adds its branch.
 */
export const builtSettingsScreens: ReadonlySet<string> = new Set(['appearance', 'power', 'storage', 'import', 'sorting', 'health', 'danger', 'ai', 'privacy', 'updates']);

/**
 * Sections of built screens whose commands this version does not have yet: they are not
 * drawn, not in the section bar and not offered by the search, since a control that leads to
 * something not built is not shown.
 */
export const unbuiltSettingsSections: ReadonlySet<string> = new Set([
  'breakdown',
  'health',
  'thumbnails',
]);

/** The sections of a screen that this version draws. */
export function builtSections(screen: SettingsScreen): SettingsSection[] {
  return screen.sections.filter((s) => !unbuiltSettingsSections.has(s.key));
}

export function isScreenBuilt(screenKey: string): boolean {
  return builtSettingsScreens.has(screenKey);
}

/** Whether a focus key leads to a place this version has: a built screen. */
export function settingsFocusBuilt(key: string | null | undefined): boolean {
  const place = resolveSettingsFocus(key);
  return place !== null && isScreenBuilt(place.screen) && !unbuiltSettingsSections.has(place.section);
}

export function screenOf(key: string): SettingsScreen | undefined {
  return settingsScreens.find((s) => s.key === key);
}

/** "Settings › <label>" for a screen, so that links follow the screen list. */
export function settingsPlace(screenKey: string): string {
  return `Settings › ${screenOf(screenKey)?.label ?? screenKey}`;
}

export const privacyPlace = settingsPlace('privacy');

export interface SettingsTreeNode {
  key: string;
  label: string;
  icon: string;
  family: string;
  items: { key: string; label: string; icon: string; family: string }[];
}

/** The screen tree's nodes; a group naming an unknown screen is a fault of the build. */
export function settingsTreeNodes(groups: readonly SettingsGroup[] = settingsGroups): SettingsTreeNode[] {
  return groups.map((g) => ({
    key: g.key,
    label: g.label,
    icon: g.icon,
    family: g.family,
    items: g.screens.map((key) => {
      const screen = screenOf(key);
      if (!screen) throw new Error(`Settings group "${g.key}" names a screen that does not exist: ${key}`);
      return { key, label: screen.label, icon: screen.icon, family: screen.family };
    }),
  }));
}

export interface SettingsFocus {
  screen: string;
  section: string;
}

/** Where a focus key leads: a screen and a section, or null for a key that names nothing. */
export function resolveSettingsFocus(key: string | null | undefined): SettingsFocus | null {
  if (!key) return null;
  // Only the table's own keys: "toString" names no place.
  const aliasScreen = Object.hasOwn(settingsSectionAliases, key) ? settingsSectionAliases[key] : undefined;
  if (aliasScreen) return { screen: aliasScreen, section: key };
  // A section key wins over a screen key of the same name: `storage` is "Library folders".
  for (const screen of settingsScreens) {
    if (screen.sections.some((s) => s.key === key)) return { screen: screen.key, section: key };
  }
  const screen = screenOf(key);
  if (screen) return { screen: screen.key, section: (screen.sections.find((s) => s.arrival) ?? screen.sections[0]).key };
  return null;
}

export interface SettingsSearchRow {
  screenKey: string;
  screenLabel: string;
  sectionKey: string;
  label: string;
  searchTerms: readonly string[];
}

export const settingsSearchRows: readonly SettingsSearchRow[] = settingsScreens.flatMap((screen) =>
  screen.sections.map((s) => ({
    screenKey: screen.key,
    screenLabel: screen.label,
    sectionKey: s.key,
    label: s.label,
    searchTerms: s.searchTerms ?? [],
  })),
);

export function matchesSettingsSearch(row: SettingsSearchRow, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return false;
  return [row.label, row.screenLabel, ...row.searchTerms].some((text) => text.toLowerCase().includes(q));
}

/** The matching rows grouped by screen, screens in the order they first match. */
export function searchSettings(query: string): { screenKey: string; screenLabel: string; rows: SettingsSearchRow[] }[] {
  const groups = new Map<string, { screenKey: string; screenLabel: string; rows: SettingsSearchRow[] }>();
  for (const row of settingsSearchRows) {
    if (!matchesSettingsSearch(row, query)) continue;
    let group = groups.get(row.screenKey);
    if (!group) {
      group = { screenKey: row.screenKey, screenLabel: row.screenLabel, rows: [] };
      groups.set(row.screenKey, group);
    }
    group.rows.push(row);
  }
  return [...groups.values()];
}

export interface SettingsSearchAnswer {
  /** Matches this version has, each a way to its screen and section. */
  built: { screenKey: string; screenLabel: string; rows: SettingsSearchRow[] }[];
  /** Matches in screens or sections this version does not have yet: named, never offered. */
  notYet: { screenKey: string; screenLabel: string; labels: string[] }[];
}

/**
 * A search split by what this version has. A word that names only settings still to come is
 * answered with where they will be, so the user learns they are not here yet rather than
 * that nothing is called that.
 */
export function searchSettingsHere(query: string): SettingsSearchAnswer {
  const answer: SettingsSearchAnswer = { built: [], notYet: [] };
  for (const group of searchSettings(query)) {
    const screenBuilt = isScreenBuilt(group.screenKey);
    const here = screenBuilt ? group.rows.filter((row) => !unbuiltSettingsSections.has(row.sectionKey)) : [];
    const later = group.rows.filter((row) => !here.includes(row));
    if (here.length > 0) answer.built.push({ ...group, rows: here });
    if (later.length > 0) answer.notYet.push({ screenKey: group.screenKey, screenLabel: group.screenLabel, labels: later.map((r) => r.label) });
  }
  return answer;
}

export type OpenMap = Readonly<Record<string, boolean>>;

export function isSectionOpen(open: OpenMap, key: string, arrival: boolean): boolean {
  return key in open ? open[key] : arrival;
}

export function toggleSection(open: OpenMap, key: string, arrival: boolean): OpenMap {
  return { ...open, [key]: !isSectionOpen(open, key, arrival) };
}

/** The record `set_settings` is sent: always the whole record, the patch laid over it. */
export function mergeSettingsPatch(current: Settings, patch: Partial<Settings>): Settings {
  return { ...current, ...patch } as Settings;
}

/** The data-home banner's sentences: each trimmed, empty ones dropped, a repeated one kept once. */
/** Whether a launch sentence says the library's catalog is gone (its folder or catalog missing). */
export function isLibraryGoneLine(line: string): boolean {
  return line.startsWith('The catalog of the library at ') && line.includes(' is gone: ');
}

/** The launch sentences that say the library at `root` is gone. */
export function libraryGoneLines(value: unknown, root: string | null | undefined): string[] {
  if (!root) return [];
  return cleanMigrationErrors(value).filter((line) => isLibraryGoneLine(line) && line.startsWith(`The catalog of the library at ${root} is gone: `));
}

export function cleanMigrationErrors(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  for (const item of value) {
    const text = String(item ?? '').trim();
    if (text) seen.add(text);
  }
  return [...seen];
}
