import { describe, expect, it } from 'vitest';
import { accentDots, defaultFamilies, defaultShades, drawings } from './icons';

describe('the icon set', () => {
  const names = [...Object.keys(defaultFamilies), 'ovt-check'];

  it('draws every name it knows, and nothing it does not', () => {
    expect(new Set(names).size).toBe(99);
    const missing = names.filter((name) => !drawings[name]);
    expect(missing).toEqual([]);
    expect(Object.keys(drawings).filter((name) => !names.includes(name))).toEqual([]);
  });

  it('keeps every drawing on the 24-unit grid as plain path data', () => {
    for (const name of names) {
      const path = drawings[name];
      expect(path, name).toMatch(/^M[-0-9.,\sMmLlHhVvCcSsQqTtAaZz]*$/);
      // Absolute coordinates stay on the grid.
      for (const [, x, y] of path.matchAll(/[ML]\s?(-?[\d.]+)[ ,](-?[\d.]+)/g)) {
        expect(Number(x), `${name} x`).toBeGreaterThanOrEqual(0);
        expect(Number(x), `${name} x`).toBeLessThanOrEqual(24);
        expect(Number(y), `${name} y`).toBeGreaterThanOrEqual(0);
        expect(Number(y), `${name} y`).toBeLessThanOrEqual(24);
      }
    }
  });

  it('gives shades and dots only to names it draws', () => {
    for (const name of [...Object.keys(defaultShades), ...Object.keys(accentDots)]) expect(drawings[name], name).toBeTruthy();
    expect(accentDots.review).toEqual({ cx: 19, cy: 5, r: 2.6, color: 'var(--teal-500)' });
  });
});
