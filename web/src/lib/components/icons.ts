// The app's icon set: outline drawings on a 24-unit grid, their default colour families,
// shades and accent dots.

export const familyHues: Record<string, string | null> = {
  photos: 'accent',
  import: 'good',
  cleanup: 'warn',
  danger: 'bad',
  ai: 'purple',
  vaults: 'teal',
  system: null,
};
export const neutralFamily = 'system';

const byFamily: Record<string, string[]> = {
  photos: 'photos video albums image ovt-palette ovt-home ovt-auto-rotate ovt-broom ovt-convert ovt-lookalike ovt-quickview ovt-similar ovt-star ovt-star-filled'.split(' '),
  import: 'import folder ovt-archive ovt-catalog ovt-chip ovt-copy ovt-edition ovt-finished ovt-move ovt-pipeline ovt-place ovt-power ovt-scan ovt-shield ovt-watch'.split(' '),
  cleanup: 'duplicates memes review ovt-folder ovt-batch ovt-declined ovt-review ovt-store ovt-unpack'.split(' '),
  danger: ['trash', 'ovt-flag'],
  ai: 'sparkle text ovt-accept-all ovt-steward ovt-lock ovt-model ovt-parcel ovt-process ovt-profile ovt-publish ovt-tag ovt-text-scan ovt-train ovt-waiting'.split(' '),
  vaults: 'originals aperture storage key ovt-restore ovt-drive-disconnected ovt-drive-fixed ovt-drive-off ovt-drive-removable ovt-map ovt-outbound ovt-photo-outbound ovt-sealed ovt-xside'.split(' '),
  system: 'warning settings help stats search update health link check close crown pause play undo ovt-arrow-left ovt-chevron-right ovt-clock ovt-gauge ovt-moon ovt-person ovt-rotate-180 ovt-rotate-left ovt-rotate-right ovt-select ovt-stop ovt-tick-all ovt-untick ovt-more-horizontal'.split(' '),
};

export const defaultFamilies: Record<string, string> = Object.fromEntries(
  Object.entries(byFamily).flatMap(([family, names]) => names.map((name) => [name, family])),
);

export const defaultShades: Record<string, number> = {
  duplicates: 500,
  memes: 300,
  review: 700,
  photos: 500,
  video: 300,
  albums: 700,
  originals: 500,
  storage: 700,
  'ovt-flag': 300,
  'ovt-lookalike': 300,
  'ovt-parcel': 700,
  'ovt-unpack': 500,
};

export const accentDots: Record<string, { cx: number; cy: number; r: number; color: string }> = {
  review: { cx: 19, cy: 5, r: 2.6, color: 'var(--teal-500)' },
  'ovt-unpack': { cx: 19, cy: 5, r: 2.6, color: 'var(--teal-500)' },
};

// Path data of the drawings the frame uses. A name without a drawing draws nothing.
export const drawings: Record<string, string> = {
  stats: 'M4 20V10M10 20V4M16 20v-7M21 20H3',
  photos: 'M3 6h18v13H3zM3 16l5-5 4 4 3-3 6 6M15.5 9.5h.01',
  image: 'M4 5h16v14H4zM4 15l4-4 5 5 2-2 5 5M15 9h.01',
  video: 'M3 6h13v12H3zM16 10l5-3v10l-5-3',
  albums: 'M5 4h14v16H5zM8 4v16M11 9h5M11 12h5',
  import: 'M12 3v12M7 10l5 5 5-5M4 19h16',
  duplicates: 'M8 8h12v12H8zM4 16V4h12',
  memes: 'M4 4h16v16H4zM9 10h.01M15 10h.01M8.5 14.5c2 2 5 2 7 0',
  'ovt-unpack': 'M4 8l8-4 8 4v8l-8 4-8-4zM4 8l8 4 8-4M12 12v8',
  review: 'M4 6h10M4 12h16M4 18h16',
  sparkle: 'M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM19 3v3M17.5 4.5h3',
  originals: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z',
  aperture: 'M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 3l3 7M21 12l-7 2M15 20l-4-6M5 18l5-5M4 9l7 1M12 3L9 10',
  link: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1',
  help: 'M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6V14M12 17.5h.01',
  settings: 'M12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6zM12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1L7 17M17 7l2.1-2.1',
  'ovt-broom': 'M14 3l-4 9M6 12h8l2 9H4zM8 16v5M12 16v5',
  'ovt-steward': 'M12 3a4 4 0 1 0 0 8 4 4 0 1 0 0-8zM4 21c0-4 3.6-7 8-7s8 3 8 7M17 4l2-1',
  'ovt-shield': 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6zM9 12l2 2 4-4',
  'ovt-chevron-right': 'M9 6l6 6-6 6',
  warning: 'M12 3l10 18H2zM12 10v5M12 18h.01',
  play: 'M7 4l13 8-13 8z',
  undo: 'M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3',
  check: 'M5 12l5 5 9-10',
  close: 'M6 6l12 12M18 6L6 18',
  pause: 'M8 5v14M16 5v14',
  'ovt-stop': 'M6 6h12v12H6z',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
};
