import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, normalizeTheme, resolveThemeChoice, systemPrefersDark, themeCatalog } from './themes';

const css = readFileSync(fileURLToPath(new URL('../themes.css', import.meta.url)), 'utf8');

// The custom properties of one theme's rule in the style sheet.
function themeRule(id: string): Record<string, string> {
  const selector = id === 'dark' ? ':root {' : `:root[data-theme="${id}"] {`;
  const start = css.indexOf(selector);
  if (start < 0) return {};
  const body = css.slice(start + selector.length, css.indexOf('}', start));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

const everyThemeProperty = [
  '--bg', '--bg-panel', '--bg-raise', '--bg-hover', '--border', '--text', '--text-dim', '--accent', '--accent-soft',
  '--accent-on', '--good', '--warn', '--bad', '--focus-ring', '--qz-rainbow-1', '--qz-rainbow-2', '--qz-rainbow-3',
  '--qz-rainbow-4', '--qz-rainbow-5', '--qz-rainbow-6', '--qz-rainbow-sweep',
];

describe('theme catalogue', () => {
  it('has fourteen themes, seven dark then seven light, with unique ids', () => {
    expect(themeCatalog).toHaveLength(14);
    expect(themeCatalog.map((t) => t.kind)).toEqual([...Array(7).fill('dark'), ...Array(7).fill('light')]);
    expect(new Set(themeCatalog.map((t) => t.id)).size).toBe(14);
    expect(themeCatalog.map((t) => t.name)).toContain('Latte');
  });

  it.each(themeCatalog.map((t) => [t.id, t] as const))('%s: the style sheet defines every property, and the swatch matches it', (id, theme) => {
    const rule = themeRule(id);
    for (const property of everyThemeProperty) expect(rule[property], `${id} ${property}`).toBeDefined();
    expect(rule['--bg']).toBe(theme.bg);
    expect(rule['--bg-panel']).toBe(theme.panel);
    expect(rule['--accent']).toBe(theme.accent);
  });

  it('OLED Black has a pure black canvas', () => expect(themeRule('oled')['--bg']).toBe('#000000'));

  it.each([
    ['dark', 'dark'],
    ['oled', 'oled'],
    ['sand', 'sand'],
    ['purple', 'graphite'],
    ['', 'graphite'],
    [null, 'graphite'],
  ])('normalizeTheme(%s) → %s', (id, out) => expect(normalizeTheme(id)).toBe(out));

  it('applyTheme sets data-theme from the settings', () => {
    const attributes: Record<string, string> = {};
    const root = { setAttribute: (k: string, v: string) => (attributes[k] = v) } as unknown as HTMLElement;
    applyTheme({ theme: 'purple' }, root);
    expect(attributes['data-theme']).toBe('graphite');
    applyTheme({ theme: 'nord' }, root);
    expect(attributes['data-theme']).toBe('nord');
  });
});

describe('following the system', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a dark desktop', () => ({ matches: true }), 'graphite'],
    ['a light desktop', () => ({ matches: false }), 'fluent-light'],
    [
      'a query that fails',
      () => {
        throw new Error('no media queries here');
      },
      'fluent-light',
    ],
  ])('"system" on %s saves %s', (_case, matchMedia, theme) => {
    vi.stubGlobal('matchMedia', matchMedia);
    expect(resolveThemeChoice('system')).toBe(theme);
  });

  it('without a media query the desktop counts as light', () => {
    vi.stubGlobal('matchMedia', undefined);
    expect(systemPrefersDark()).toBe(false);
    expect(resolveThemeChoice('system')).toBe('fluent-light');
  });

  it('other words stay as they are', () => {
    expect(resolveThemeChoice('light')).toBe('light');
    expect(resolveThemeChoice('dark')).toBe('dark');
    expect(resolveThemeChoice('plum')).toBe('plum');
  });
});
