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
  system: 'warning settings help stats search update health link check close crown file pause play undo ovt-arrow-left ovt-calendar ovt-chevron-right ovt-clock ovt-gauge ovt-moon ovt-person ovt-rotate-180 ovt-rotate-left ovt-rotate-right ovt-select ovt-stop ovt-tick-all ovt-untick ovt-more-horizontal'.split(' '),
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

// A circle as path data, so every drawing stays one path.
function circle(cx: number, cy: number, r: number): string {
  return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0z`;
}
const folder = 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z';
const drive = 'M3 14l2.5-8h13L21 14v5H3zM3 14h18M17 16.5h.01M14 16.5h.01';
const star = 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3l-5.6 2.9 1.1-6.2L3 9.6l6.2-.9z';

// Path data of every drawing. A name without a drawing draws nothing.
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
  'ovt-calendar': 'M4 6H20V20H4ZM4 10H20M8 3V7M16 3V7',
  'ovt-chevron-right': 'M9 6l6 6-6 6',
  warning: 'M12 3l10 18H2zM12 10v5M12 18h.01',
  play: 'M7 4l13 8-13 8z',
  undo: 'M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3',
  check: 'M5 12l5 5 9-10',
  close: 'M6 6l12 12M18 6L6 18',
  pause: 'M8 5v14M16 5v14',
  'ovt-stop': 'M6 6h12v12H6z',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  // Photos.
  'ovt-palette': 'M12 3a9 9 0 1 0 0 18c1.2 0 1.7-1 1.2-1.9-.5-1 .2-2.1 1.3-2.1H17a4 4 0 0 0 4-4c0-5.5-4-10-9-10zM7.5 11.5h.01M9.5 7.5h.01M14.5 7.5h.01',
  'ovt-home': 'M3 11l9-7 9 7M5 9.5V20h5v-6h4v6h5V9.5',
  'ovt-auto-rotate': 'M20 12a8 8 0 1 1-2.3-5.7M20 3v4h-4M9.5 15.5l2.5-6.5 2.5 6.5M10.4 13.5h3.2',
  'ovt-convert': 'M4 8h14l-3-3M20 16H6l3 3',
  'ovt-lookalike': `${circle(9, 12, 5.5)}${circle(15, 12, 5.5)}`,
  'ovt-quickview': `M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z${circle(12, 12, 3)}`,
  'ovt-similar': 'M3 5h8v8H3zM13 5h8v8h-8zM4 18c1.3-1.3 2.7-1.3 4 0s2.7 1.3 4 0 2.7-1.3 4 0 2.7 1.3 4 0',
  'ovt-star': star,
  'ovt-star-filled': `${star}M12 8.6l1.1 2.2 2.4.4-1.7 1.7.4 2.4-2.2-1.1-2.2 1.1.4-2.4-1.7-1.7 2.4-.4z`,
  // Import.
  folder,
  'ovt-archive': 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
  'ovt-catalog': 'M5 5a2 2 0 0 1 2-2h12v15H7a2 2 0 0 0-2 2zM5 20a2 2 0 0 0 2 1h12v-3M9 7h6M9 10h4',
  'ovt-chip': 'M7 3h8l4 4v13a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zM10 6v3M13 6v3M9 14h6',
  'ovt-copy': 'M9 9h11v11H9zM5 15H4V4h11v1',
  'ovt-edition': `${circle(12, 9, 5.5)}M9 13.8L8 21l4-2 4 2-1-7.2`,
  'ovt-finished': `${circle(12, 12, 9)}M8 12l3 3 5-6`,
  'ovt-move': 'M3 12h11M10 8l4 4-4 4M17 5h4v14h-4',
  'ovt-pipeline': `${circle(5, 12, 2)}${circle(12, 12, 2)}${circle(19, 12, 2)}M7 12h3M14 12h3`,
  'ovt-place': `M12 21s-7-6.2-7-11.5a7 7 0 0 1 14 0C19 14.8 12 21 12 21z${circle(12, 9.5, 2.5)}`,
  'ovt-power': 'M12 3v9M7 6.5a7 7 0 1 0 10 0',
  'ovt-scan': 'M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M4 12h16',
  'ovt-watch': `${folder}M8.5 13.5s1.4-2 3.5-2 3.5 2 3.5 2-1.4 2-3.5 2-3.5-2-3.5-2z`,
  // Clean up.
  'ovt-folder': `${folder}M8 13h8`,
  'ovt-batch': 'M12 3l9 5-9 5-9-5zM3 12l9 5 9-5M3 16l9 5 9-5',
  'ovt-declined': `${circle(12, 12, 9)}M5.6 5.6l12.8 12.8`,
  'ovt-review': 'M10 6h10M10 12h10M10 18h10M4 6l1.2 1.2L7.5 5M4 12l1.2 1.2 2.3-2.2M4 18h3',
  'ovt-store': 'M4 9l1.5-5h13L20 9zM4 9a2.7 2.7 0 0 0 5.3 0 2.7 2.7 0 0 0 5.4 0 2.7 2.7 0 0 0 5.3 0M5 11v9h14v-9M10 20v-5h4v5',
  // Danger.
  'ovt-flag': 'M5 21V4M5 4h13l-2.5 4.5L18 13H5',
  // AI.
  text: 'M5 7V4h14v3M12 4v16M9 20h6',
  'ovt-accept-all': 'M2 12.5l4.5 4.5L15 7.5M11 16l1 1 9.5-9.5',
  'ovt-lock': 'M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4M12 15v2',
  'ovt-model': 'M7 7h10v10H7zM10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4M10 10h4v4h-4z',
  'ovt-parcel': 'M3 8l9-5 9 5v8l-9 5-9-5zM3 8l9 5 9-5M12 13v8M7.5 5.5l9 5',
  'ovt-process': 'M4.5 12a7.5 7.5 0 0 1 13.3-4.7M19.5 12a7.5 7.5 0 0 1-13.3 4.7M18 3v4.5h-4.5M6 21v-4.5h4.5',
  'ovt-profile': `M3 5h18v14H3zM14 10h4M14 14h4${circle(8.5, 10, 2)}M5.5 16.5c.5-1.7 1.6-2.7 3-2.7s2.5 1 3 2.7`,
  'ovt-publish': 'M7 18a4 4 0 0 1-.6-8A6 6 0 0 1 18 11.5a3.5 3.5 0 0 1-1 6.5M12 13v8M9 16l3-3 3 3',
  'ovt-tag': 'M3 3h8l10 10-8 8L3 11zM7.5 7.5h.01',
  'ovt-text-scan': 'M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M8 9h8M8 12h8M8 15h5',
  'ovt-train': 'M2 9l10-5 10 5-10 5zM6 11v5c3 2.5 9 2.5 12 0v-5M22 9v5',
  'ovt-waiting': 'M6 3h12M6 21h12M7 3c0 4 5 6 5 9s-5 5-5 9M17 3c0 4-5 6-5 9s5 5 5 9',
  // Vaults.
  storage: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
  key: `${circle(7.5, 15.5, 4.5)}M10.7 12.3L20 3M16 7l3 3M13.5 9.5l2 2`,
  'ovt-restore': 'M3.5 12a8.5 8.5 0 1 0 2.5-6M3 4v5h5M12 8v4l3 2',
  'ovt-drive-fixed': drive,
  'ovt-drive-removable': 'M7 10h10v11H7zM9 3h6v7H9zM11 5.5v1.5M13 5.5v1.5M10 17h4',
  'ovt-drive-disconnected': 'M3 14h18v6H3zM16 17h.01M9 3v3M15 3v3M8 6h8v2a4 4 0 0 1-8 0z',
  'ovt-drive-off': `${drive}M3 3l18 18`,
  'ovt-map': 'M3 6l6-3 6 3 6-3v15l-6 3-6-3-6 3zM9 3v15M15 6v15',
  'ovt-outbound': 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  'ovt-photo-outbound': 'M3 5h10v13H3zM3 15l3-3 4 4M16 11h6M19 8l3 3-3 3',
  'ovt-sealed': `M3 6h18v12H3zM3 6l9 6.5L21 6${circle(17, 16, 2.5)}`,
  'ovt-xside': 'M6 3h8l4 4v14H6zM14 3v4h4M9.5 11l5 6M14.5 11l-5 6',
  // System.
  // A sheet with a folded corner: any file, whatever is in it.
  file: 'M6 3h8l4 4v14H6zM14 3v4h4',
  search: `${circle(11, 11, 7)}M16 16l5 5`,
  update: 'M20 12a8 8 0 1 1-2.4-5.7M20 3v4h-4M12 8v7M9 12l3 3 3-3',
  health: 'M3 12h4l2-5 4 10 2-5h6',
  crown: 'M3 7l4.5 5L12 5l4.5 7L21 7l-2 12H5z',
  'ovt-arrow-left': 'M20 12H4M10 6l-6 6 6 6',
  'ovt-clock': `${circle(12, 12, 9)}M12 7v5l3 2`,
  'ovt-gauge': 'M4 17a8 8 0 1 1 16 0M12 17l4-5M12 17h.01',
  'ovt-moon': 'M20 14.5A8 8 0 1 1 9.5 4 6.5 6.5 0 0 0 20 14.5z',
  'ovt-person': `${circle(12, 8, 4)}M4 21c0-4 3.6-7 8-7s8 3 8 7`,
  'ovt-rotate-180': 'M4 15a8 8 0 0 1 16 0M17 12l3 3 3-3M12 15v5',
  'ovt-rotate-left': 'M4.5 10a8 8 0 1 1 1.6 7M4 4v6h6',
  'ovt-rotate-right': 'M19.5 10a8 8 0 1 0-1.6 7M20 4v6h-6',
  'ovt-select': 'M4 7V4h3M10 4h4M17 4h3v3M20 10v2M4 10v4M4 17v3h3M10 20h2M13 13l7 3-3 1-1 3z',
  'ovt-tick-all': 'M4 4h16v16H4zM8 12l3 3 5-6',
  'ovt-untick': 'M4 4h16v16H4zM8 12h8',
  'ovt-more-horizontal': `${circle(5, 12, 1)}${circle(12, 12, 1)}${circle(19, 12, 1)}`,
  // Without a default family.
  'ovt-check': 'M4 12.5l5 5L20 6.5',
};

